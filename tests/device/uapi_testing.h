// In-memory byte streams for configuration protocol tests.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/logger.h"
#include "device/uapi.h"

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
  base::Result<size_t> Pop(std::span<uint8_t> out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || closed_ || broken_; });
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

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_->Pop(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      ++writes_;
      if (failWrites_) return base::Error::New("broken pipe");
    }
    return out_->Push(data);
  }
  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      ++closes_;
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
  // Reads up to and including the next empty line (one reply), or to the end.
  std::string ReadReply() {
    std::string reply;
    uint8_t c;
    while (!reply.ends_with("\n\n")) {
      auto [n, err] = in_->Pop(std::span<uint8_t>(&c, 1));
      if (err) break;
      reply += static_cast<char>(c);
    }
    return reply;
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
  std::shared_ptr<PipeQueue> in_;
  std::shared_ptr<PipeQueue> out_;
  std::mutex mu_;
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

// Collects log lines as "DEBUG: msg" / "ERROR: msg".
class LogCapture {
 public:
  Logger MakeLogger() {
    return Logger([this](std::string_view m) { Add("DEBUG: ", m); }, [this](std::string_view m) { Add("ERROR: ", m); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.starts_with("ERROR: ")) out.push_back(l.substr(7));
    return out;
  }
  std::vector<std::string> Verbose() {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.starts_with("DEBUG: ")) out.push_back(l.substr(7));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void Add(const char* prefix, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.push_back(prefix + std::string(m));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace device::testing
