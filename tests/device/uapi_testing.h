// In-memory byte streams for configuration protocol tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "conn/conn.h"
#include "device/log_capture.h"
#include "device/logger.h"
#include "device/uapi.h"
#include "fakes/mem_bind.h"

namespace device::testing {

// One direction of a pipe. Each Write is kept as one chunk and a Read returns
// from one chunk only, so bytes written together are read together, as on a
// byte-mode pipe whose reader offers enough room.
class PipeQueue {
 public:
  base::Error Push(std::span<const uint8_t> data) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error::New("write on closed pipe");
    chunks_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
    return {};
  }
  base::Result<size_t> Pop(std::span<uint8_t> out,
                           std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !chunks_.empty() || closed_ || broken_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return {0, base::Errorf("read: %w", ErrDeadlineExceeded())};
    }
    if (broken_) return {0, base::Error::New("read on closed pipe")};
    if (chunks_.empty()) return {0, ErrEndOfStream()};
    auto& front = chunks_.front();
    const size_t n = std::min(out.size(), front.size() - offset_);
    std::memcpy(out.data(), front.data() + offset_, n);
    offset_ += n;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    return {n, {}};
  }
  IpcConn::Input Peek() {
    std::lock_guard lock(mu_);
    if (!chunks_.empty()) return IpcConn::Input::kPending;
    return closed_ || broken_ ? IpcConn::Input::kEnded : IpcConn::Input::kNothing;
  }
  // The writer is done: readers see the rest, then the end of the stream.
  void CloseWrite() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The reader is gone: pending and later reads fail.
  void Break() {
    std::lock_guard lock(mu_);
    broken_ = closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t offset_ = 0;
  bool closed_ = false;
  bool broken_ = false;
};

// One end of an in-memory pipe pair.
class PipeEnd final : public IpcConn {
 public:
  PipeEnd(std::shared_ptr<PipeQueue> in, std::shared_ptr<PipeQueue> out) : in_(std::move(in)), out_(std::move(out)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_->Pop(buf, deadline()); }
  base::Error Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lock(mu_);
      ++writes_;
      if (failWrites_) return base::Error::New("broken pipe");
      // A stalled reader: the write waits for the deadline (or for ever).
      if (stallWrites_) {
        const auto d = deadline_;
        if (d == std::chrono::steady_clock::time_point::max()) {
          stallCv_.wait(lock, [&] { return !stallWrites_; });
        } else if (!stallCv_.wait_until(lock, d, [&] { return !stallWrites_; })) {
          return base::Errorf("write: %w", ErrDeadlineExceeded());
        }
      }
    }
    return out_->Push(data);
  }
  void SetDeadline(std::chrono::steady_clock::time_point d) override {
    std::lock_guard lock(mu_);
    deadline_ = d;
  }
  Input PeekInput() const override { return in_->Peek(); }
  // The exchange's idle hooks: GiveWay answers as set, is asked every `check`, and each
  // call is counted, as are the idle waits begun and ended.
  void SetGiveWay(bool on, std::chrono::nanoseconds check = std::chrono::milliseconds(20)) {
    giveWayCheck_.store(check);
    giveWay_.store(on);
  }
  bool GiveWay() override {
    ++giveWayAsked_;
    return giveWay_.load();
  }
  std::chrono::nanoseconds IdleCheck() const override { return giveWayCheck_.load(); }
  void Idle(bool idle) override { idle ? ++idleBegun_ : ++idleEnded_; }
  int giveWayAsked() const { return giveWayAsked_.load(); }
  int idleBegun() const { return idleBegun_.load(); }
  int idleEnded() const { return idleEnded_.load(); }
  // Writes block (until the deadline) while stalled, as to a client that stopped reading.
  void StallWrites(bool on) {
    std::lock_guard lock(mu_);
    stallWrites_ = on;
    stallCv_.notify_all();
  }
  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      ++closes_;
      stallWrites_ = false;
      stallCv_.notify_all();
    }
    in_->Break();
    out_->CloseWrite();
    return {};
  }

  base::Error Send(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  void CloseWrite() { out_->CloseWrite(); }
  // Everything the other end writes until it closes.
  std::string ReadAll() {
    std::string all;
    uint8_t buf[65536];
    for (;;) {
      auto [n, err] = Read(buf);
      if (err) return all;
      all.append(reinterpret_cast<const char*>(buf), n);
    }
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::chrono::steady_clock::time_point deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }

  std::shared_ptr<PipeQueue> in_;
  std::shared_ptr<PipeQueue> out_;
  std::mutex mu_;
  std::condition_variable stallCv_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool stallWrites_ = false;
  std::atomic<bool> giveWay_{false};
  std::atomic<std::chrono::nanoseconds> giveWayCheck_{std::chrono::nanoseconds::max()};
  std::atomic<int> giveWayAsked_{0}, idleBegun_{0}, idleEnded_{0};
  int writes_ = 0;
  int closes_ = 0;
  bool failWrites_ = false;
};

// Two connected ends: what one writes, the other reads.
inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> PipePair() {
  auto a = std::make_shared<PipeQueue>();
  auto b = std::make_shared<PipeQueue>();
  return {std::make_unique<PipeEnd>(a, b), std::make_unique<PipeEnd>(b, a)};
}

using LogCapture = devicetest::LogCapture;

// The configuration tests' bind: alone, without receive workers, on port 40000 when any port will do.
inline std::shared_ptr<fakes::MemBind> NewBind() {
  return std::make_shared<fakes::MemBind>(fakes::MemBindOptions{.any_port = 40000, .receive_functions = false});
}

// Runs one connection to its end: the client writes each chunk as one write,
// then ends its side; the device serves it; the client's view is returned.
template <class Dev>
std::string Exchange(Dev& device, const std::vector<std::string>& chunks) {
  auto [client, server] = PipePair();
  for (const auto& c : chunks) client->Send(c);
  client->CloseWrite();
  device.IpcHandle(*server);
  return client->ReadAll();
}

}  // namespace device::testing
