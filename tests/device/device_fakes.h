// Small stand-ins for the TUN device and the bind, with failure injection and
// call records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netip.h"
#include "conn/conn.h"
#include "device/log_capture.h"
#include "device/logger.h"
#include "tun/tun.h"

namespace devicetest {

// An endpoint that counts ClearSrc calls.
class FakeEndpoint : public conn::Endpoint {
 public:
  explicit FakeEndpoint(std::string dst) : dst_(std::move(dst)) {}
  void ClearSrc() override { ++clears; }
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return dst_; }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
  base::Addr DstIP() const override { return {}; }
  base::Addr SrcIP() const override { return {}; }
  int clears = 0;

 private:
  std::string dst_;
};

class FakeTun : public tun::Device {
 public:
  int batch = 1;
  base::Result<int> mtu{1420, {}};

  int BatchSize() override { return batch; }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      ++closes;
    }
    cv_.notify_all();
    events_.Close();
    return {};
  }
  tun::EventQueue& Events() override { return events_; }
  base::Result<int> MTU() override {
    std::lock_guard lk(mu_);
    return mtu;
  }
  base::Result<std::string> Name() override { return {"fake0", {}}; }
  base::Result<int> Read(std::span<const std::span<uint8_t>>, std::span<int>, int offset) override {
    std::unique_lock lk(mu_);
    lastOffset = offset;
    cv_.wait(lk, [this] { return closed_ || !readErrors_.empty(); });
    if (!readErrors_.empty()) {
      base::Error e = readErrors_.front();
      readErrors_.pop_front();
      return {0, e};
    }
    return {0, tun::ErrClosedFile()};
  }
  base::Result<int> Write(std::span<const std::span<uint8_t>> bufs, int) override {
    return {static_cast<int>(bufs.size()), {}};
  }

  void SetMTU(base::Result<int> r) {
    std::lock_guard lk(mu_);
    mtu = r;
  }
  void FailRead(base::Error e) {
    {
      std::lock_guard lk(mu_);
      readErrors_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  void Send(tun::Event e) { events_.Push(e); }

  int closes = 0;
  int lastOffset = -1;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<base::Error> readErrors_;
  tun::EventQueue events_{16};
};

// The tests' one stand-in bind: records opens, sends and marks, fails them on demand, and
// parses "a.b.c.d:port" and "[v6]:port" endpoints. With `receivers` set, Open hands out two
// receive functions that block until Close; otherwise none (a device with no receive workers).
// The first one ("v4") returns the errors in `receiveErrors` in order before it blocks.
class FakeBind : public conn::Bind {
 public:
  class Endpoint final : public conn::Endpoint {
   public:
    explicit Endpoint(base::AddrPort dst) : dst_(std::move(dst)) {}
    void ClearSrc() override {}
    std::string SrcToString() const override { return {}; }
    std::string DstToString() const override { return dst_.String(); }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
    base::Addr DstIP() const override { return dst_.addr(); }
    base::Addr SrcIP() const override { return {}; }

   private:
    base::AddrPort dst_;
  };

  int batch = 1;
  bool receivers = true;
  std::deque<base::Error> receiveErrors;  // set before the device opens the bind
  uint16_t anyPort = 51820;  // the port Open(0) reports

  int BatchSize() override { return batch; }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      ++closes;
      open_ = false;
      ++generation_;
    }
    cv_.notify_all();
    return closeErr;
  }
  conn::OpenResult Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    opens.push_back(port);
    if (openErr) return {{}, 0, openErr};
    if (open_) return {{}, 0, conn::ErrBindAlreadyOpen()};
    open_ = true;
    const uint64_t gen = generation_;
    conn::OpenResult r;
    r.port = port ? port : anyPort;
    if (receivers) {
      r.fns.push_back({Receiver(gen, true), "example.org/conn.(*FakeBind).receiveIPv4-fm"});
      r.fns.push_back({Receiver(gen, false), "v6"});
    }
    return r;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto [ap, err] = base::AddrPort::Parse(text);
    if (err) return {nullptr, err};
    return {std::make_shared<Endpoint>(ap), {}};
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) override {
    std::lock_guard lk(mu_);
    if (sendErr) return sendErr;
    for (auto& b : bufs) sent.push_back({ep.DstToString(), std::vector<uint8_t>(b.begin(), b.end())});
    return {};
  }
  base::Error SetMark(uint32_t mark) override {
    std::lock_guard lk(mu_);
    marks.push_back(mark);
    return markErr;
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

  // Locked forms of the records, for use while the device runs.
  void FailOpen(base::Error e) {
    std::lock_guard lk(mu_);
    openErr = std::move(e);
  }
  void FailSetMark(base::Error e) {
    std::lock_guard lk(mu_);
    markErr = std::move(e);
  }
  std::vector<uint16_t> Opens() {
    std::lock_guard lk(mu_);
    return opens;
  }
  std::vector<uint32_t> Marks() {
    std::lock_guard lk(mu_);
    return marks;
  }
  // Calls of the "v4" receive function.
  int ReceiveCalls() {
    std::lock_guard lk(mu_);
    return receiveCalls_;
  }

  struct Sent {
    std::string to;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent;
  base::Error sendErr;
  base::Error openErr;
  base::Error closeErr;
  base::Error markErr;
  std::vector<uint16_t> opens;
  std::vector<uint32_t> marks;
  int closes = 0;

 private:
  conn::ReceiveFn Receiver(uint64_t gen, bool scripted) {
    return [this, gen, scripted](std::span<const std::span<uint8_t>>, std::span<int64_t>,
                                 std::span<conn::EndpointPtr>) -> base::Result<int64_t> {
      std::unique_lock lk(mu_);
      if (scripted) {
        ++receiveCalls_;
        if (!receiveErrors.empty()) {
          base::Error e = std::move(receiveErrors.front());
          receiveErrors.pop_front();
          return {0, e};
        }
      }
      cv_.wait(lk, [&] { return generation_ != gen; });
      return {0, base::Errorf("receive: %w", conn::ErrNetClosed())};
    };
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint64_t generation_ = 0;
  int receiveCalls_ = 0;
};

}  // namespace devicetest
