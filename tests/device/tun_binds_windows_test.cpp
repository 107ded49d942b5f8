// Two devices over the Windows TUN device on the wintun.dll stand-in (beside this program, never
// beside the engine), once over each Windows bind: the ring bind on the Registered I/O stand-in
// and the standard bind. Whole batches go into both adapters' receive rings at once; the other
// adapter must write each packet once, in order. Closing both devices with bursts on their way
// must hand back every buffer: the pools', the rings' and the adapters' sessions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conn/bind_std.h"
#include "conn/bind_windows.h"
#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/noise-types.h"
#include "device/uapi_testing.h"
#include "fakes/eventually.h"
#include "fakes/rio_standin_windows.h"
#include "net_testing_windows.h"
#include "tun/tun_windows.h"
#include "tun/wintun_standin/standin_channel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the sequence number sits: just past the IPv4 header, in what the engine carries untouched.
constexpr uint32_t kSeqAt = 20;

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

const uint8_t kAddrs[2][4] = {{198, 18, 1, 1}, {198, 18, 2, 1}};

// Packet `seq` from adapter `from`'s side to the other's, `size` bytes.
std::vector<uint8_t> packet(int from, size_t size, uint32_t seq) {
  std::vector<uint8_t> p = devtest::IPv4Packet(kAddrs[from], kAddrs[1 - from], size, 0);
  for (size_t i = kSeqAt; i < size; ++i) p[i] = static_cast<uint8_t>(i * 13 + size);
  for (int i = 0; i < 4; ++i) p[kSeqAt + i] = static_cast<uint8_t>(seq >> (8 * i));
  return p;
}

uint32_t seqOf(const std::string& p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[kSeqAt + i])} << (8 * i);
  return v;
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Runs `f`; a fault that leaves it blocked ends the program within `limit` rather than stalling
// the suite until its timeout.
void within(const char* what, std::chrono::seconds limit, const std::function<void()>& f) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = Clock::now() + limit;
    while (!done.load()) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  f();
  done = true;
  watchdog.join();
}

struct BindKind {
  const char* name;
  bool ring;
  std::shared_ptr<conn::Bind> (*make)();
};

void PrintTo(const BindKind& k, std::ostream* os) { *os << k.name; }

const BindKind kBinds[] = {
    {"Ring", true,
     []() -> std::shared_ptr<conn::Bind> {
       return std::make_shared<conn::WinRingBind>(fakes::RioStandin::Get().table());
     }},
    {"Standard", false, []() -> std::shared_ptr<conn::Bind> { return std::make_shared<conn::StdNetBind>(); }},
};

bool liveIsZero(const fakes::RioStandin::Live& l) {
  return l.buffers == 0 && l.completionQueues == 0 && l.requestQueues == 0;
}

// Adapter i and its device at kAddrs[i]; device 0 is told to reach 1 over IPv4 loopback, 1 to
// reach 0 over IPv6, so both families' sockets are in use.
class TunBinds : public testing::TestWithParam<BindKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(channel.Ok());
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    wsaStarted_ = true;
    // Nothing of an earlier test's rings: a request queue lives on until its last request ended.
    if (GetParam().ring) {
      ASSERT_TRUE(fakes::Eventually([] { return liveIsZero(fakes::RioStandin::Get().live()); }));
    }
    const char* names[2] = {"osk-cls-a", "osk-cls-b"};
    std::shared_ptr<tun::Device> tuns[2];
    for (int i = 0; i < 2; ++i) {
      auto [dev, err] = tun::CreateTUNFromLibrary(tun::kWintunLibrary, names[i], nullptr, 0);
      ASSERT_FALSE(err) << err.Message();
      tuns[i] = std::move(dev);
      // One adapter at a time, so the next 'A' is this one's.
      auto a = channel.Next('A');
      ASSERT_TRUE(a);
      ASSERT_TRUE(channel.Next('S'));
      adapters[i] = a->from;
    }
    const device::NoisePrivateKey keys[2] = {device::newPrivateKey().value, device::newPrivateKey().value};
    const uint16_t ports[2] = {devtest::FreePort(), devtest::FreePort()};
    const char* hosts[2] = {"127.0.0.1", "[::1]"};
    for (int i = 0; i < 2; ++i) {
      devs[i] = device::NewDevice(tuns[i], GetParam().make(), device::NewLogger(0, ""));
      const std::string set = base::Sprintf(
          "set=1\nprivate_key=%s\nlisten_port=%d\npublic_key=%s\nendpoint=%s:%d\nallowed_ip=198.18.%d.0/24\n\n",
          keys[i].ToHex(), ports[i], keys[1 - i].publicKey().ToHex(), hosts[i], ports[1 - i], 2 - i);
      ASSERT_EQ(device::testing::Exchange(*devs[i], {set}), "errno=0\n\n");
      base::Error err = devs[i]->Up();
      ASSERT_FALSE(err) << err.Message();
    }
    batch = static_cast<uint32_t>(devs[0]->BatchSize());
    ASSERT_GT(batch, 1u);
    ASSERT_EQ(batch, static_cast<uint32_t>(tun::NativeTun::kBatchSize));
    ASSERT_EQ(static_cast<uint32_t>(devs[1]->BatchSize()), batch);
  }

  void TearDown() override {
    // A test that failed with sends held would otherwise leave Close waiting for them.
    if (GetParam().ring) fakes::RioStandin::Get().HoldSends(false);
    closeBoth();
    for (auto& d : devs) d.reset();
    if (wsaStarted_) WSACleanup();
  }

  void closeBoth() {
    within("closing the devices", 30s, [this] {
      for (auto& d : devs) {
        if (d) d->Close();
      }
    });
  }

  // Puts `count` numbered copies from `first` on into adapter `from`'s receive ring at once.
  bool burst(int from, size_t size, uint32_t count, uint32_t first) {
    channel.Target(adapters[from]);
    return channel.NumberedBurst(packet(from, size, 0), count, first, kSeqAt);
  }

  // The packets adapter i wrote (so those from the other side) land in got[i], in the order
  // written; waits until each has at least want[i], or `limit` passes.
  void collect(std::vector<std::string> (&got)[2], const size_t (&want)[2], std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (got[0].size() < want[0] || got[1].size() < want[1]) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      auto d = channel.Next('P', left);
      if (!d) return;
      take(got, *d);
    }
  }
  // What the channel already holds, without waiting.
  void collectQueued(std::vector<std::string> (&got)[2]) {
    while (auto d = channel.Next('P', 0ms)) take(got, *d);
  }
  void take(std::vector<std::string> (&got)[2], const standin::Datagram& d) {
    for (int i = 0; i < 2; ++i) {
      if (sameAddress(d.from, adapters[i])) {
        got[i].push_back(d.payload);
        return;
      }
    }
    ADD_FAILURE() << "a packet from no adapter of this test";
  }

  // One packet each way, one way at a time, so that no burst waits for a handshake.
  void handshake() {
    for (int from = 0; from < 2; ++from) {
      channel.Target(adapters[from]);
      channel.Inject(packet(from, 60, 0));
      std::vector<std::string> got[2];
      size_t want[2] = {0, 0};
      want[1 - from] = 1;
      collect(got, want);
      ASSERT_EQ(got[1 - from].size(), 1u) << "no handshake from adapter " << from;
      ASSERT_EQ(got[from].size(), 0u);
      ASSERT_EQ(got[1 - from][0], text(packet(from, 60, 0)));
    }
  }

  standin::Channel channel;
  sockaddr_in adapters[2]{};
  std::shared_ptr<device::Device> devs[2];
  uint32_t batch = 0;

 private:
  bool wsaStarted_ = false;
};

// Bursts of a whole batch into both rings at once, round after round at sizes from the smallest
// that holds a number to the MTU; then a lone packet each way, which must come right after the
// last batch (nothing repeated ahead of it).
TEST_P(TunBinds, FullBatchesBothWaysArriveOnceAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(handshake());
  const size_t sizes[] = {24, 1420, 333, 60, 1420, 801};
  uint64_t out0[2], elems0[2];
  for (int i = 0; i < 2; ++i) {
    out0[i] = device::Insides(devs[i]).outboundBatches().containers.load();
    elems0[i] = device::Insides(devs[i]).outboundBatches().elements.load();
  }
  uint32_t next = 1;
  for (const size_t size : sizes) {
    SCOPED_TRACE(base::Sprintf("packets of %d bytes from %d on", size, next));
    for (int from = 0; from < 2; ++from) ASSERT_TRUE(burst(from, size, batch, next)) << "adapter " << from;
    std::vector<std::string> got[2];
    const size_t want[2] = {batch, batch};
    collect(got, want);
    for (int to = 0; to < 2; ++to) {
      SCOPED_TRACE(base::Sprintf("written by adapter %d", to));
      ASSERT_EQ(got[to].size(), batch);
      for (uint32_t k = 0; k < batch; ++k) {
        ASSERT_EQ(got[to][k], text(packet(1 - to, size, next + k)))
            << "packet " << k << " of the batch carries " << (got[to][k].size() >= kSeqAt + 4 ? seqOf(got[to][k]) : 0);
      }
    }
    next += batch;
  }
  for (int from = 0; from < 2; ++from) {
    channel.Target(adapters[from]);
    channel.Inject(packet(from, 100, next));
  }
  std::vector<std::string> got[2];
  const size_t want[2] = {1, 1};
  collect(got, want);
  for (int to = 0; to < 2; ++to) {
    ASSERT_EQ(got[to].size(), 1u) << "adapter " << to;
    EXPECT_EQ(got[to][0], text(packet(1 - to, 100, next))) << "adapter " << to;
  }
  // Each burst was whole in the ring before the reader could see any of it, so each went on as
  // one container.
  for (int i = 0; i < 2; ++i) {
    const uint64_t containers = device::Insides(devs[i]).outboundBatches().containers.load() - out0[i];
    const uint64_t elements = device::Insides(devs[i]).outboundBatches().elements.load() - elems0[i];
    EXPECT_EQ(elements, std::size(sizes) * batch + 1) << "device " << i;
    EXPECT_EQ(containers, std::size(sizes) + 1) << "device " << i << ": " << elements << " packets in " << containers
                                                << " containers";
  }
}

// Several batches into both rings, and both devices close with them on their way: what the
// rings, the workers and the sockets still hold must all come back. Over the ring bind the send
// rings are held full first, so batches wait inside both devices when Close begins; over the
// standard bind the devices close as soon as the first packet is through.
TEST_P(TunBinds, CloseWithBurstsInFlightReturnsEveryBuffer) {
  ASSERT_NO_FATAL_FAILURE(handshake());
  auto& rio = fakes::RioStandin::Get();
  const bool pin = GetParam().ring;
  // Over the ring bind, more than a send ring holds.
  const uint32_t bursts = pin ? conn::kRingSlots / batch + 2 : 4;
  uint64_t read0[2];
  for (int i = 0; i < 2; ++i) read0[i] = device::Insides(devs[i]).outboundBatches().elements.load();
  if (pin) rio.HoldSends(true);
  for (int from = 0; from < 2; ++from) {
    for (uint32_t b = 0; b < bursts; ++b) ASSERT_TRUE(burst(from, 1420, batch, 1 + b * batch));
  }
  std::vector<std::string> got[2];
  std::thread release;
  if (pin) {
    auto readAll = [&](int i) {
      return device::Insides(devs[i]).outboundBatches().elements.load() - read0[i] == bursts * batch;
    };
    ASSERT_TRUE(fakes::Eventually([&] { return rio.requests().sends == 2 * conn::kRingSlots && readAll(0) && readAll(1); }))
        << rio.requests().sends << " sends in flight";
    // Close waits for a sender stuck on a full send ring (the sender holds the lock that closing
    // the bind takes), so the held sends complete once Close has begun, as a network would.
    release = std::thread([&] {
      fakes::Eventually([&] { return devs[0]->isClosed(); });
      rio.HoldSends(false);
    });
  } else {
    collect(got, {1, 0});
    ASSERT_FALSE(got[1].empty()) << "nothing came through before the close";
  }
  closeBoth();
  if (release.joinable()) release.join();

  for (int i = 0; i < 2; ++i) {
    const auto& pools = device::Insides(devs[i]).pool();
    const struct {
      const char* name;
      int64_t outstanding;
    } held[] = {
        {"message buffers", pools.messageBuffers->outstanding()},
        {"outbound elements", pools.outboundElements->outstanding()},
        {"inbound elements", pools.inboundElements->outstanding()},
        {"outbound containers", pools.outboundElementsContainer->outstanding()},
        {"inbound containers", pools.inboundElementsContainer->outstanding()},
    };
    for (const auto& h : held) EXPECT_EQ(h.outstanding, 0) << "device " << i << ": " << h.name;
  }
  if (GetParam().ring) {
    EXPECT_TRUE(fakes::Eventually([&] { return liveIsZero(rio.live()); }))
        << "buffers " << rio.live().buffers << ", completion queues " << rio.live().completionQueues
        << ", request queues " << rio.live().requestQueues;
  }
  // Each adapter's datagrams arrive in the order sent, so once its session has ended, all it
  // wrote is on hand.
  for (const char type : {'E', 'C'}) {
    bool seen[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
      auto d = channel.Next(type);
      ASSERT_TRUE(d) << "no '" << type << "' from the " << (k ? "second" : "first") << " adapter";
      for (int i = 0; i < 2; ++i) seen[i] = seen[i] || sameAddress(d->from, adapters[i]);
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "'" << type << "' twice from one adapter";
  }
  // What did come through is still each packet at most once, in order.
  collectQueued(got);
  for (int to = 0; to < 2; ++to) {
    SCOPED_TRACE(base::Sprintf("written by adapter %d", to));
    uint32_t last = 0;
    for (const auto& p : got[to]) {
      ASSERT_EQ(p.size(), 1420u);
      const uint32_t seq = seqOf(p);
      ASSERT_GT(seq, last) << "repeated or out of order";
      ASSERT_LE(seq, bursts * batch);
      ASSERT_EQ(p, text(packet(1 - to, 1420, seq)));
      last = seq;
    }
  }
  std::printf("[ info     ] %zu and %zu of %u packets each way came through\n", got[1].size(), got[0].size(),
              bursts * batch);
}

INSTANTIATE_TEST_SUITE_P(WindowsBinds, TunBinds, testing::ValuesIn(kBinds),
                         [](const testing::TestParamInfo<BindKind>& p) { return std::string(p.param.name); });

}  // namespace
