// Two devices in one process, each on a MemTun, joined by a MemNetwork bind
// pair, each configured with the other as its only peer. Inner addresses:
// side A owns 198.19.1.0/24 and 2001:db8:a::/48, side B 198.19.2.0/24 and
// 2001:db8:b::/48.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "device/uapi_testing.h"
#include "device_fakes.h"
#include "fakes/eventually.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

namespace datapathtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Holds whoever passes while closed.
class Gate {
 public:
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
  }
  bool Waiting() {
    std::lock_guard lk(mu_);
    return waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Opens the gates when it goes, so that a failed assertion never leaves a device thread held in
// one while the devices close: declared after the DevicePair, it goes first.
class OpenOnExit {
 public:
  explicit OpenOnExit(std::initializer_list<Gate*> gates) : gates_(gates) {}
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;
  ~OpenOnExit() {
    for (Gate* g : gates_) g->Open();
  }

 private:
  std::vector<Gate*> gates_;
};

using fakes::Eventually;

inline base::Addr Addr(const char* text) {
  auto [a, err] = base::Addr::Parse(text);
  EXPECT_FALSE(err) << text;
  return a;
}

inline base::Prefix Prefix(const char* text) {
  auto [p, err] = base::Prefix::Parse(text);
  EXPECT_FALSE(err) << text;
  return p;
}

// An IPv4 packet of `total` bytes (at least 20) whose payload starts with `seq`.
inline Bytes IPv4(const char* src, const char* dst, size_t total, uint32_t seq = 0) {
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  const base::Addr srcAddr = Addr(src);
  const base::Addr dstAddr = Addr(dst);
  auto s = srcAddr.Bytes();
  auto d = dstAddr.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  for (size_t i = 20; i < total; ++i) p[i] = static_cast<uint8_t>(i * 7 + seq);
  for (size_t i = 0; i < 4 && 20 + i < total; ++i) p[20 + i] = static_cast<uint8_t>(seq >> (8 * (3 - i)));
  return p;
}

// An IPv6 packet of `total` bytes (at least 40) whose payload starts with `seq`.
inline Bytes IPv6(const char* src, const char* dst, size_t total, uint32_t seq = 0) {
  Bytes p(total, 0);
  p[0] = 0x60;
  const size_t payload = total - 40;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  const base::Addr srcAddr = Addr(src);
  const base::Addr dstAddr = Addr(dst);
  auto s = srcAddr.Bytes();
  auto d = dstAddr.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  for (size_t i = 40; i < total; ++i) p[i] = static_cast<uint8_t>(i * 5 + seq);
  for (size_t i = 0; i < 4 && 40 + i < total; ++i) p[40 + i] = static_cast<uint8_t>(seq >> (8 * (3 - i)));
  return p;
}

// The sequence number IPv4/IPv6 wrote into a packet.
inline uint32_t SeqOf(const Bytes& p) {
  const size_t off = (p.at(0) >> 4) == 4 ? 20 : 40;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | p.at(off + i);
  return v;
}

inline device::NoisePrivateKey FreshKey() {
  auto [k, err] = device::newPrivateKey();
  EXPECT_FALSE(err);
  return k;
}

struct PairOptions {
  int workers = 2;
  std::chrono::milliseconds workerIdle{0};  // how long extra workers stay idle; 0 = the default
  int batch = 1;              // batch size of both TUN devices and binds
  int logLevel = 2;
  bool injectClock = false;   // both devices read `now` instead of the system clock
  fakes::MemNetwork::Options net{};
};

class DevicePair {
 public:
  struct Side {
    // First, so it outlives the device whose workers still log while it closes.
    devicetest::LogCapture log;
    std::shared_ptr<fakes::MemTun> tun;
    std::shared_ptr<fakes::MemBind> bind;
    std::shared_ptr<device::Device> dev;
    std::shared_ptr<device::Peer> peer;  // the other side
    device::NoisePrivateKey key;
    const char* v4 = nullptr;   // an address inside this side's prefixes
    const char* v6 = nullptr;
  };

  explicit DevicePair(PairOptions opts = {}) : opts_(opts), binds_(opts.net) {
    a.bind = binds_.a;
    b.bind = binds_.b;
    a.v4 = "198.19.1.1";
    a.v6 = "2001:db8:a::1";
    b.v4 = "198.19.2.1";
    b.v6 = "2001:db8:b::1";
    for (Side* s : {&a, &b}) {
      s->tun = std::make_shared<fakes::MemTun>(s == &a ? "osk-a" : "osk-b");
      s->tun->SetBatchSize(opts.batch);
      s->bind->SetBatchSize(opts.batch);
      device::DeviceOptions dopts;
      dopts.workers = opts.workers;
      dopts.workerIdle = opts.workerIdle;
      if (opts.injectClock) dopts.clock = &clock;
      s->dev = device::NewDevice(s->tun, s->bind, s->log.Logger(opts.logLevel), dopts);
      s->key = FreshKey();
    }
  }

  ~DevicePair() {
    a.dev->Close();
    b.dev->Close();
  }

  // Brings both devices up, then configures each over the configuration protocol: its key,
  // `deviceLines` (obfuscation settings; both sides must agree) and the other side as its
  // only peer with endpoint and prefixes. `deviceLinesB` replaces the lines for side B.
  void Start(const std::string& deviceLines = {}, const std::string* deviceLinesB = nullptr) {
    for (Side* s : {&a, &b}) ASSERT_FALSE(s->dev->Up());
    Connect(a, b, deviceLines, {"198.19.2.0/24", "2001:db8:b::/48"});
    Connect(b, a, deviceLinesB ? *deviceLinesB : deviceLines, {"198.19.1.0/24", "2001:db8:a::/48"});
  }

  // Sends one packet from side `from` and waits until `to` has written one more packet.
  bool Deliver(Side& from, Side& to, const Bytes& packet, std::chrono::nanoseconds t = 10s) {
    const size_t before = to.tun->PacketsWritten();
    from.tun->Inject(packet);
    return to.tun->WaitWritten(before + 1, t);
  }

  // A packet from side `from` to side `to`.
  Bytes V4(const Side& from, const Side& to, size_t size, uint32_t seq = 0) const {
    return IPv4(from.v4, to.v4, size, seq);
  }
  Bytes V6(const Side& from, const Side& to, size_t size, uint32_t seq = 0) const {
    return IPv6(from.v6, to.v6, size, seq);
  }

  // Both logs, for failure messages.
  std::string Logs() {
    std::string all;
    for (auto& l : a.log.Lines()) all += "A " + l + "\n";
    for (auto& l : b.log.Lines()) all += "B " + l + "\n";
    return all;
  }

  fakes::MemNetwork& Net() { return *binds_.net; }
  void Advance(std::chrono::nanoseconds d) { clock.Advance(d.count()); }

  // Virtual time (PairOptions::injectClock). Settle waits until what the present moment
  // started is through on both sides: no timer due or firing, no datagram waiting in a
  // socket, nothing in a device or peer queue, and no count (datagrams, packets, log lines)
  // moving for a few milliseconds of real time. False after 10 s.
  bool Settle() {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + 10s;
    uint64_t last = ~uint64_t{0};
    int quiet = 0;
    while (steady_clock::now() < deadline) {
      for (Side* s : {&a, &b}) Insides(s->dev).timerService()->Settle();
      const uint64_t seen = Activity();
      quiet = seen == last && QueuesEmpty() ? quiet + 1 : 0;
      // Longer than a handshake message takes a worker, the one step that changes no count
      // while it runs.
      if (quiet >= 5) return true;
      last = seen;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Moves virtual time forward by up to `max`, stopping at every timer deadline on the way and
  // settling there, so every timer fires at its own time and what it sends is through before
  // the clock moves on. Ends early, true, once `cond` holds at a settled moment; false when it
  // never did (or the devices never settled).
  template <class F>
  bool RunUntil(F&& cond, std::chrono::nanoseconds max) {
    const int64_t end = clock.Now() + max.count();
    for (int steps = 0; steps < 100000; ++steps) {
      if (!Settle()) {
        ADD_FAILURE() << "still busy at " << clock.Now();
        return false;
      }
      if (cond()) return true;
      const int64_t now = clock.Now();
      if (now >= end) return false;
      int64_t next = end;
      for (Side* s : {&a, &b}) next = std::min(next, Insides(s->dev).timerService()->NextDeadline());
      clock.Advance(std::max<int64_t>(next - now, 1));
    }
    ADD_FAILURE() << "timers kept firing without end";
    return false;
  }
  void RunFor(std::chrono::nanoseconds d) {
    RunUntil([] { return false; }, d);
  }
  // Runs virtual time up to `at` (a reading of Now()).
  void RunTo(std::chrono::nanoseconds at) {
    if (at > Now()) RunFor(at - Now());
  }
  std::chrono::nanoseconds Now() const { return std::chrono::nanoseconds(clock.Now()); }

  // Before the sides: it outlives both devices.
  base::ManualClock clock;
  Side a, b;

 private:
  void Connect(Side& self, Side& other, const std::string& deviceLines, std::vector<const char*> prefixes) {
    std::string set = "set=1\nprivate_key=" + self.key.ToHex() + "\n" + deviceLines;
    set += "public_key=" + other.key.publicKey().ToHex() + "\n";
    set += "endpoint=" + other.bind->Local4().String() + "\n";
    for (const char* p : prefixes) set += std::string("allowed_ip=") + p + "\n";
    const std::string reply = device::testing::Exchange(*self.dev, {set + "\n"});
    ASSERT_EQ(reply, "errno=0\n\n");
    self.peer = self.dev->LookupPeer(other.key.publicKey());
    ASSERT_TRUE(self.peer);
    ASSERT_TRUE(self.peer->isRunning());
  }

  uint64_t Activity() {
    const auto st = Net().Stats();
    uint64_t n = st.sent + st.received;
    for (Side* s : {&a, &b}) {
      n += s->tun->PacketsRead() + s->tun->PacketsWritten() + s->log.Lines().size();
      n += static_cast<uint64_t>(Insides(s->dev).pool().messageBuffers->outstanding());
    }
    return n;
  }
  bool QueuesEmpty() {
    const auto st = Net().Stats();
    if (st.delivered != st.received) return false;
    for (Side* s : {&a, &b}) {
      const auto& q = Insides(s->dev).queue();
      if (q.handshake->c.Size() || q.encryption->c.Size() || q.decryption->c.Size()) return false;
      if (s->peer && Insides(s->peer).queue().outbound && Insides(s->peer).queue().outbound->c.Size()) return false;
      if (s->peer && Insides(s->peer).queue().inbound && Insides(s->peer).queue().inbound->c.Size()) return false;
      // Batches between queues: every inbound container is back, every outbound one is staged.
      const auto& pool = Insides(s->dev).pool();
      if (pool.inboundElementsContainer->outstanding() != 0) return false;
      const int64_t staged = s->peer ? static_cast<int64_t>(Insides(s->peer).queue().staged.Size()) : 0;
      if (pool.outboundElementsContainer->outstanding() != staged) return false;
    }
    return true;
  }

  PairOptions opts_;
  fakes::BindPair binds_;
};

// Completes the handshake by sending one packet each way; what arrived is taken away.
inline void Warm(DevicePair& pair) {
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 60)));
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 60)));
  pair.a.tun->TakeWritten();
  pair.b.tun->TakeWritten();
}

}  // namespace datapathtest
