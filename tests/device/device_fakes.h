// Small stand-ins for the TUN device and the bind, with failure injection and
// call records, and a log capture that can wait for a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "device/logger.h"
#include "tun/tun.h"

namespace devicetest {

inline std::tm FixedTime() {
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 9;
  tm.tm_min = 4;
  tm.tm_sec = 11;
  return tm;
}

// Records log lines as "D message" / "E message".
class LogCapture {
 public:
  device::Logger Logger(int level = 2) {
    return device::NewLogger(
        level, "",
        [this](std::string_view line) {
          std::string s(line);
          const std::string stamp = "2031/05/17 09:04:11 ";
          std::string tag = s.rfind("DEBUG: ", 0) == 0 ? "D " : "E ";
          s = s.substr(7);
          if (s.rfind(stamp, 0) == 0) s = s.substr(stamp.size());
          if (!s.empty() && s.back() == '\n') s.pop_back();
          {
            std::lock_guard lk(mu_);
            lines_.push_back(tag + s);
          }
          cv_.notify_all();
        },
        FixedTime);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines other than worker start/stop lines, in order.
  std::vector<std::string> StateLines() {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find("Routine:") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (auto& l : Lines()) n += l == line;
    return n;
  }
  bool WaitFor(const std::string& line, int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      int n = 0;
      for (auto& l : lines_) n += l == line;
      return n >= times;
    });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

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

class FakeBind : public conn::Bind {
 public:
  int batch = 1;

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
    r.port = port ? port : 51820;
    r.fns.push_back({Receiver(gen), "example.org/conn.(*FakeBind).receiveIPv4-fm"});
    r.fns.push_back({Receiver(gen), "v6"});
    return r;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view) override {
    return {nullptr, base::Error::New("no endpoints here")};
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
    return {};
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

  struct Sent {
    std::string to;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent;
  base::Error sendErr;
  base::Error openErr;
  base::Error closeErr;
  std::vector<uint16_t> opens;
  std::vector<uint32_t> marks;
  int closes = 0;

 private:
  conn::ReceiveFn Receiver(uint64_t gen) {
    return [this, gen](std::span<const std::span<uint8_t>>, std::span<int64_t>,
                       std::span<conn::EndpointPtr>) -> base::Result<int64_t> {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return generation_ != gen; });
      return {0, base::Errorf("receive: %w", conn::ErrNetClosed())};
    };
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint64_t generation_ = 0;
};

}  // namespace devicetest
