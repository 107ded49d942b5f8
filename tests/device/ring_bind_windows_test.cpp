// Two devices over ring binds on the Registered I/O stand-in: they handshake, carry packets both
// ways (one side's peer over IPv4, the other's over IPv6, so all four rings are in use), carry
// whole batches in order, take a burst, and closing them in its midst ends the receive workers
// that wait on the rings and releases every ring.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conn/bind_windows.h"
#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/noise-types.h"
#include "device/uapi_testing.h"
#include "fakes/eventually.h"
#include "fakes/mem_tun.h"
#include "fakes/rio_standin_windows.h"
#include "net_testing_windows.h"

namespace {

using namespace std::chrono_literals;

using devtest::FreePort;
using devtest::IPv4Packet;

// Two devices on ring binds of the stand-in, A at 198.18.1.1 and B at 198.18.2.1, each reaching
// the other on loopback of its own family (A over IPv4, B over IPv6), so all four rings are in use.
struct RingDevicePair {
  fakes::RioStandin& standin = fakes::RioStandin::Get();
  fakes::RioStandin::Live before = standin.live();
  std::shared_ptr<fakes::MemTun> tuns[2] = {std::make_shared<fakes::MemTun>("osk-rio-a"),
                                            std::make_shared<fakes::MemTun>("osk-rio-b")};
  std::shared_ptr<device::Device> devs[2];

  // Configures both and brings them up; false (with a failure recorded) if either refused.
  bool Start() {
    device::NoisePrivateKey keys[2] = {device::newPrivateKey().value, device::newPrivateKey().value};
    const uint16_t ports[2] = {FreePort(), FreePort()};
    const char* prefixes[2] = {"198.18.1.0/24", "198.18.2.0/24"};
    // The burst from A lands on B's IPv4 ring: the load under which receives started on the
    // devices' own threads corrupted Wine's heap (over IPv6 it never showed), which the
    // stand-in's own thread for Winsock calls is there to prevent.
    const char* hosts[2] = {"127.0.0.1", "[::1]"};
    for (int i = 0; i < 2; ++i) {
      devs[i] = device::NewDevice(tuns[i], std::make_shared<conn::WinRingBind>(standin.table()),
                                  device::NewLogger(0, ""));
      const std::string set =
          base::Sprintf("set=1\nprivate_key=%s\nlisten_port=%d\npublic_key=%s\nendpoint=%s:%d\nallowed_ip=%s\n\n",
                        keys[i].ToHex(), ports[i], keys[1 - i].publicKey().ToHex(), hosts[i], ports[1 - i],
                        prefixes[1 - i]);
      EXPECT_EQ(device::testing::Exchange(*devs[i], {set}), "errno=0\n\n");
      if (base::Error err = devs[i]->Up()) {
        ADD_FAILURE() << err.Message();
        return false;
      }
    }
    return true;
  }

  // The receive workers wait on the rings' ports; Close wakes them and returns once they ended,
  // and every ring is released.
  void Close() {
    for (auto& d : devs) {
      if (d) d->Close();
    }
    const auto after = standin.live();
    EXPECT_EQ(after.buffers, before.buffers);
    EXPECT_EQ(after.completionQueues, before.completionQueues);
    EXPECT_EQ(after.requestQueues, before.requestQueues);
  }
};

const uint8_t kAddrA[4] = {198, 18, 1, 1}, kAddrB[4] = {198, 18, 2, 1};

TEST(RingBindDevices, HandshakeTrafficBothWaysAndCloseDuringABurst) {
  RingDevicePair p;
  ASSERT_TRUE(p.Start());
  auto& tuns = p.tuns;
  const auto toB = IPv4Packet(kAddrA, kAddrB, 1420, 0x11);
  const auto toA = IPv4Packet(kAddrB, kAddrA, 100, 0x22);
  tuns[0]->Inject(toB);
  ASSERT_TRUE(tuns[1]->WaitWritten(1, 10s));
  tuns[1]->Inject(toA);
  ASSERT_TRUE(tuns[0]->WaitWritten(1, 10s));
  // In rounds small enough for a loopback socket's buffer: UDP may drop what overflows it.
  for (size_t round = 1; round <= 10; ++round) {
    for (int i = 0; i < 30; ++i) {
      tuns[0]->Inject(toB);
      tuns[1]->Inject(toA);
    }
    ASSERT_TRUE(tuns[1]->WaitWritten(1 + round * 30, 10s)) << tuns[1]->PacketsWritten();
    ASSERT_TRUE(tuns[0]->WaitWritten(1 + round * 30, 10s)) << tuns[0]->PacketsWritten();
  }
  // Then a burst far beyond a socket's buffer, so that receives complete in quick succession
  // and many datagrams are still arriving when the devices close; what overflows is dropped.
  const uint64_t sent = tuns[1]->PacketsWritten();
  for (int i = 0; i < 600; ++i) tuns[0]->Inject(toB);
  EXPECT_TRUE(tuns[1]->WaitWritten(sent + 1, 10s));
  for (const auto& pk : tuns[1]->Written()) ASSERT_EQ(pk, toB);
  for (const auto& pk : tuns[0]->Written()) ASSERT_EQ(pk, toA);
  p.Close();
}

// Whole batches both ways at once: the TUN devices hand over the bind's batch size at a time,
// and every packet arrives, in the order sent, on both sides. Packets are small enough that a
// batch in flight fits a loopback socket's buffer, so a loss here is the bind's own.
TEST(RingBindDevices, FullBatchesArriveWholeAndInOrderBothWays) {
  RingDevicePair p;
  for (auto& t : p.tuns) t->SetBatchSize(conn::kRingBatchSize);
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(p.devs[0]->BatchSize(), conn::kRingBatchSize);
  auto packet = [](const uint8_t* src, const uint8_t* dst, uint32_t seq) {
    auto pk = IPv4Packet(src, dst, 60 + seq % 200, static_cast<uint8_t>(seq));
    std::memcpy(pk.data() + 20, &seq, sizeof seq);
    return pk;
  };
  // The handshake first, so that no packet waits for it.
  p.tuns[0]->Inject(packet(kAddrA, kAddrB, 0));
  ASSERT_TRUE(p.tuns[1]->WaitWritten(1, 10s));
  p.tuns[1]->TakeWritten();
  constexpr uint32_t kRounds = 8;
  const uint32_t batch = conn::kRingBatchSize;
  for (uint32_t round = 0; round < kRounds; ++round) {
    for (uint32_t i = 0; i < batch; ++i) {
      const uint32_t seq = 1 + round * batch + i;
      p.tuns[0]->Inject(packet(kAddrA, kAddrB, seq));
      p.tuns[1]->Inject(packet(kAddrB, kAddrA, seq));
    }
    ASSERT_TRUE(p.tuns[1]->WaitWritten(1 + (round + 1) * batch, 10s)) << "round " << round;
    ASSERT_TRUE(p.tuns[0]->WaitWritten((round + 1) * batch, 10s)) << "round " << round;
  }
  const struct {
    int side;
    const uint8_t* src;
    const uint8_t* dst;
  } sides[] = {{1, kAddrA, kAddrB}, {0, kAddrB, kAddrA}};
  for (const auto& side : sides) {
    SCOPED_TRACE(side.side);
    const auto got = p.tuns[side.side]->Written();
    ASSERT_EQ(got.size(), kRounds * batch);
    for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], packet(side.src, side.dst, 1 + i)) << "packet " << i;
  }
  p.Close();
}

// A's sender waits on a full send ring whose sends never complete, holding the net lock shared.
// Closing the device, or reopening its bind, still returns: the sender is sent away with an
// error before the lock is taken. A closed device gives back every buffer, its own and the
// rings'; a reopened bind carries traffic again.
TEST(RingBindDevices, CloseOrReopenReturnsWhileASenderWaitsOnAFullRing) {
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "BindUpdate" : "Close");
    RingDevicePair p;
    ASSERT_TRUE(p.Start());
    const auto toB = IPv4Packet(kAddrA, kAddrB, 100, 0x33);
    p.tuns[0]->Inject(toB);
    ASSERT_TRUE(p.tuns[1]->WaitWritten(1, 10s));
    const size_t armed = p.standin.armedQueues();
    p.standin.HoldSends(true);
    const uint64_t posted = p.standin.requests().sends;
    for (uint32_t i = 0; i < conn::kRingSlots + 200; ++i) p.tuns[0]->Inject(toB);
    ASSERT_TRUE(fakes::Eventually([&] {
      return p.standin.requests().sends >= posted + conn::kRingSlots && p.standin.armedQueues() > armed;
    })) << p.standin.requests().sends;

    std::atomic<bool> returned{false};
    base::Error err;
    std::thread closer([&] {
      if (reopen) {
        err = p.devs[0]->BindUpdate();
      } else {
        p.devs[0]->Close();
      }
      returned = true;
    });
    if (!fakes::Eventually([&] { return returned.load(); })) {
      p.standin.HoldSends(false);  // frees the sender, so the test ends
      closer.join();
      FAIL() << "the closer hung behind the sender waiting on the full ring";
    }
    closer.join();
    EXPECT_FALSE(err) << err.Message();
    p.standin.HoldSends(false);
    if (reopen) {
      const size_t before = p.tuns[1]->PacketsWritten();
      ASSERT_TRUE(fakes::Eventually([&] {
        p.tuns[0]->Inject(toB);
        return p.tuns[1]->PacketsWritten() > before;
      }));
    } else {
      auto& pool = device::DeviceTestPeer(*p.devs[0]).pool();
      EXPECT_EQ(pool.messageBuffers->outstanding(), 0);
      EXPECT_EQ(pool.outboundElements->outstanding(), 0);
      EXPECT_EQ(pool.outboundElementsContainer->outstanding(), 0);
    }
    p.Close();
  }
}

}  // namespace
