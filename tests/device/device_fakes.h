// Small stand-ins for the TUN device and an endpoint, with failure injection and call records
// (the bind is fakes::MemBind).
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

// A TUN device that never delivers a packet: Read blocks until an error is queued or the device is
// closed.
class FakeTun : public tun::Device {
 public:
  int batch = 1;
  // A test may assign this directly before the device is created; afterwards it goes through
  // SetMTU, since the device's threads read it under the lock.
  base::Result<int> mtu{1420, {}};

  int BatchSize() override { return batch; }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      // Only the first Close counts and closes the event queue; later calls return without an
      // error.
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
    // Recorded before the wait, so a Read that is still blocked has already left its offset here.
    lastOffset = offset;
    cv_.wait(lk, [this] { return closed_ || !readErrors_.empty(); });
    // Queued errors go before the closed state: one queued ahead of Close is still returned, and
    // ErrClosedFile follows once the queue is empty.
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

  // Both are written under the lock but read by tests without it, so read them after the device's
  // Close has returned.
  int closes = 0;
  int lastOffset = -1;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<base::Error> readErrors_;
  tun::EventQueue events_{16};
};

}  // namespace devicetest
