// Staging, counter exhaustion, key age and peer restarts on the data path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "datapath_fixture.h"
#include "device/device_test_peer.h"

namespace {

using namespace datapathtest;

// A container of packets for `dev`, as the TUN reader would stage it.
device::QueueOutboundElementsContainer* Batch(device::Device& dev, const std::vector<Bytes>& packets) {
  auto* c = dev.GetOutboundElementsContainer();
  for (const Bytes& p : packets) {
    device::QueueOutboundElement* e = dev.NewOutboundElement();
    const size_t off = e->padding + 16;
    std::memcpy(e->buffer->data() + off, p.data(), p.size());
    e->packet = std::span<uint8_t>(*e->buffer).subspan(off, p.size());
    c->elems.push_back(e);
  }
  return c;
}

uint32_t FirstSeq(device::QueueOutboundElementsContainer* c) {
  const auto& p = c->elems.at(0)->packet;
  return SeqOf(Bytes(p.begin(), p.end()));
}

// At the send-counter limit a keypair numbers nothing more: the rest of the batch goes back
// to staging, a handshake follows and the rest leaves under the new session, in order.
TEST(DatapathEdgeTest, CounterLimitRestagesTheRestAndRenewsTheSession) {
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start();
  Warm(pair);
  auto old = pair.a.peer->keypairs().Current();
  ASSERT_TRUE(old);
  old->sendNonce.store(device::kRejectAfterMessages - 2);
  pair.Advance(6s);  // past the minimum interval since the first initiation, with a later timestamp

  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 4; ++i) packets.push_back(pair.V4(pair.a, pair.b, 100, i));
  pair.a.peer->StagePackets(Batch(*pair.a.dev, packets));
  pair.a.peer->SendStagedPackets();

  ASSERT_TRUE(pair.b.tun->WaitWritten(1 + 4, 10s)) << pair.Logs();
  EXPECT_EQ(pair.b.tun->Written(), packets);
  EXPECT_EQ(old->sendNonce.load(), device::kRejectAfterMessages);
  auto renewed = pair.a.peer->keypairs().Current();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, old);
  EXPECT_EQ(renewed->sendNonce.load(), 2u);
}

// Without a keypair 128 batches wait; the 129th and 130th push out the oldest ones.
TEST(DatapathEdgeTest, StagingKeepsTheNewest128Batches) {
  DevicePair pair;
  pair.Start();
  device::Device& dev = *pair.a.dev;
  // The TUN reader and the two receive workers hold one buffer each once they have started.
  ASSERT_TRUE(Eventually([&] { return Insides(dev).pool().messageBuffers->outstanding() == 3; }));
  const int64_t buffersBefore = Insides(dev).pool().messageBuffers->outstanding();
  const int64_t elemsBefore = Insides(dev).pool().outboundElements->outstanding();
  for (uint32_t i = 0; i < 130; ++i) pair.a.peer->StagePackets(Batch(dev, {pair.V4(pair.a, pair.b, 40, i)}));
  ASSERT_EQ(Insides(pair.a.peer).queue().staged.Size(), 128u);
  auto oldest = Insides(pair.a.peer).queue().staged.TryPop();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(FirstSeq(*oldest), 2u);
  Insides(dev).pool().releaseOutbound(*oldest);
  pair.a.peer->FlushStagedPackets();
  EXPECT_EQ(Insides(pair.a.peer).queue().staged.Size(), 0u);
  EXPECT_EQ(Insides(dev).pool().messageBuffers->outstanding(), buffersBefore);
  EXPECT_EQ(Insides(dev).pool().outboundElements->outstanding(), elemsBefore);
}

// A keepalive while packets wait adds nothing; the staged packets go out once a keypair exists.
TEST(DatapathEdgeTest, KeepaliveWhileStagedSendsTheStagedPackets) {
  DevicePair pair;
  pair.Start();
  pair.Net().SetHook([](fakes::Datagram&) { return fakes::MemNetwork::Verdict::kDrop; });
  const Bytes p = pair.V4(pair.a, pair.b, 90, 5);
  pair.a.peer->StagePackets(Batch(*pair.a.dev, {p}));
  pair.a.peer->SendKeepalive();  // no keypair: starts a handshake, which the wire drops
  EXPECT_EQ(Insides(pair.a.peer).queue().staged.Size(), 1u);
  EXPECT_EQ(pair.a.log.Count("D " + pair.a.peer->String() + " - Sending keepalive packet"), 0);
  pair.Net().SetHook({});
  {
    std::unique_lock lk(pair.a.peer->handshake().mutex);
    pair.a.peer->handshake().lastSentHandshake = 0;  // allow the next initiation at once
  }
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(pair.b.tun->WaitWritten(1, 10s));
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{p});
}

// A transport message under a keypair older than the reject-after time is dropped before
// it is decrypted; the same keypair, young again, carries the next one.
TEST(DatapathEdgeTest, MessageUnderAnExpiredKeypairIsDropped) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  auto kb = pair.b.peer->keypairs().Current();
  ASSERT_TRUE(kb);
  const uint64_t rx = pair.b.peer->rxBytes();
  kb->created -= 181 * device::kNanosPerSecond;
  const uint64_t sent = pair.Net().Stats().sent;
  pair.a.tun->Inject(pair.V4(pair.a, pair.b, 80, 1));
  // A datagram of no kind behind it on the same socket marks the first one handled.
  ASSERT_TRUE(Eventually([&] { return pair.Net().Stats().sent > sent; }));
  pair.Net().Inject({pair.a.bind->Local4(), pair.b.bind->Local4(), Bytes(40, 0xee)});
  ASSERT_TRUE(pair.b.log.WaitFor("D Received message with unknown type"));
  EXPECT_EQ(pair.b.peer->rxBytes(), rx);
  kb->created += 181 * device::kNanosPerSecond;
  const Bytes next = pair.V4(pair.a, pair.b, 80, 2);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, next));
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{next});
}

// Stop wipes the session and the staged packets; Start gives fresh workers that handshake
// again for the next packet.
TEST(DatapathEdgeTest, StopAndStartGiveAWorkingPeer) {
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start();
  Warm(pair);
  // Initiation timestamps a second apart, so the responder takes the new one as fresh.
  pair.Advance(1s);
  pair.a.peer->StagePackets(Batch(*pair.a.dev, {pair.V4(pair.a, pair.b, 50, 99)}));
  pair.a.peer->Stop();
  EXPECT_EQ(pair.a.peer->keypairs().Current(), nullptr);
  EXPECT_EQ(Insides(pair.a.peer).queue().staged.Size(), 0u);
  pair.a.peer->Start();
  const Bytes ab = pair.V6(pair.a, pair.b, 200, 1);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, ab)) << pair.Logs();
  const Bytes ba = pair.V6(pair.b, pair.a, 200, 2);
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, ba)) << pair.Logs();
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{ab});
  EXPECT_EQ(pair.a.tun->Written(), std::vector<Bytes>{ba});
}

// A sender in the middle of queueing a batch holds the keypair it took at the start; Stop
// waits for it, so nothing staged after the restart can leave under the wiped session.
TEST(DatapathEdgeTest, StopWaitsForABatchBeingQueued) {
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start();
  Warm(pair);
  pair.Advance(1s);
  std::atomic<bool> stopped{false};
  std::thread stopper;
  {
    std::unique_lock turn(Insides(pair.a.peer).queue().dispatching);
    stopper = std::thread([&] {
      pair.a.peer->Stop();
      stopped.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return !pair.a.peer->isRunning(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stopped.load());
  }
  stopper.join();
  EXPECT_EQ(pair.a.peer->keypairs().Current(), nullptr);
  pair.a.peer->Start();
  const Bytes ab = pair.V6(pair.a, pair.b, 200, 1);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, ab)) << pair.Logs();
  // The answer comes back only under the session A has now.
  const Bytes ba = pair.V6(pair.b, pair.a, 200, 2);
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, ba)) << pair.Logs();
  EXPECT_EQ(pair.b.peer->keypairs().Current()->localIndex, pair.a.peer->keypairs().Current()->remoteIndex);
}

}  // namespace

namespace {

// Closing both devices while traffic streams both ways ends every worker and returns
// every buffer: nothing waits on a queue that no one drains any more.
TEST(DatapathEdgeTest, CloseUnderTrafficEndsEverything) {
  for (int round = 0; round < 3; ++round) {
    PairOptions opts;
    opts.workers = 2;
    opts.batch = 8;
    opts.logLevel = 1;
    opts.net.socket_queue = 1 << 14;
    DevicePair pair(opts);
    pair.Start();
    Warm(pair);
    for (uint32_t i = 0; i < 3000; ++i) {
      pair.a.tun->Inject(pair.V4(pair.a, pair.b, 1200, i));
      pair.b.tun->Inject(pair.V6(pair.b, pair.a, 1200, i));
    }
    // Some of it is on its way when the devices go.
    ASSERT_TRUE(pair.b.tun->WaitWritten(50, 10s));
    std::thread closeA([&] { pair.a.dev->Close(); });
    pair.b.dev->Close();
    closeA.join();
    for (auto* side : {&pair.a, &pair.b}) {
      EXPECT_TRUE(side->dev->isClosed());
      EXPECT_EQ(Insides(side->dev).queue().encryption->wg.count(), 0);
      EXPECT_EQ(Insides(side->dev).queue().decryption->wg.count(), 0);
      EXPECT_EQ(Insides(side->dev).queue().handshake->wg.count(), 0);
      EXPECT_EQ(Insides(side->dev).pool().messageBuffers->outstanding(), 0);
      EXPECT_EQ(Insides(side->dev).pool().outboundElements->outstanding(), 0);
      EXPECT_EQ(Insides(side->dev).pool().inboundElements->outstanding(), 0);
    }
  }
}

// Closing while a lone packet is in the hands of the thread that read it: B's delivery waits in
// its TUN write, A's TUN reader in the send of what it sealed. Both closes end once those go on,
// with every worker ended and every buffer back.
TEST(DatapathEdgeTest, CloseWhileALonePacketIsDeliveredOnTheThreadThatHasIt) {
  PairOptions opts;
  opts.batch = 1;
  opts.logLevel = 1;
  Gate tunWrite, send;
  DevicePair pair(opts);
  OpenOnExit openOnExit{&tunWrite, &send};
  pair.Start();
  Warm(pair);

  pair.b.tun->SetWriteHook([&](std::span<const uint8_t>) { tunWrite.Pass(); });
  tunWrite.Close();
  ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 100, 1)));
  ASSERT_TRUE(Eventually([&] { return tunWrite.Waiting(); })) << pair.Logs();

  const base::AddrPort fromA = pair.a.bind->Local4();
  pair.Net().SetHook([&](fakes::Datagram& d) {
    if (d.src == fromA) send.Pass();
    return fakes::MemNetwork::Verdict::kPass;
  });
  send.Close();
  ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 100, 2)));
  ASSERT_TRUE(Eventually([&] { return send.Waiting(); })) << pair.Logs();

  std::thread closeA([&] { pair.a.dev->Close(); });
  std::thread closeB([&] { pair.b.dev->Close(); });
  ASSERT_TRUE(Eventually([&] { return pair.a.dev->isClosed() && pair.b.dev->isClosed(); }));
  send.Open();
  tunWrite.Open();
  closeA.join();
  closeB.join();
  pair.Net().SetHook({});
  for (auto* side : {&pair.a, &pair.b}) {
    EXPECT_EQ(Insides(side->dev).queue().encryption->wg.count(), 0);
    EXPECT_EQ(Insides(side->dev).queue().decryption->wg.count(), 0);
    EXPECT_EQ(Insides(side->dev).pool().messageBuffers->outstanding(), 0);
    EXPECT_EQ(Insides(side->dev).pool().outboundElements->outstanding(), 0);
    EXPECT_EQ(Insides(side->dev).pool().inboundElements->outstanding(), 0);
  }
}

}  // namespace
