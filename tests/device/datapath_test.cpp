#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/readyset.h"
#include "base/threadname.h"
#include "datapath_fixture.h"
#include "tun/offload.h"
#include "tun/tun.h"

namespace {

using namespace datapathtest;

TEST(DatapathTest, FirstPacketStartsTheHandshakeAndArrivesWhole) {
  DevicePair pair;
  pair.Start();
  const Bytes v4 = pair.V4(pair.a, pair.b, 100, 7);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, v4));
  const Bytes v6 = pair.V6(pair.b, pair.a, 333, 8);
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, v6));
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{v4});
  EXPECT_EQ(pair.a.tun->Written(), std::vector<Bytes>{v6});
}

// Thousands of packets both ways at once, IPv4 and IPv6 mixed, batches of 16 and of the Linux
// platform's 128, up to four workers of each kind: every packet arrives, unchanged and in
// order; the workers started for the load end once it is over, down to one of each.
class BothWaysTest : public testing::TestWithParam<int> {};

TEST_P(BothWaysTest, InOrderWithAllWorkersBusy) {
  PairOptions opts;
  opts.workers = 4;
  opts.workerIdle = 100ms;
  opts.batch = GetParam();
  opts.logLevel = 1;
  opts.net.socket_queue = 1 << 16;
  DevicePair pair(opts);
  pair.Start();
  Warm(pair);

  constexpr uint32_t kCount = 4000;
  auto make = [&](DevicePair::Side& from, DevicePair::Side& to, uint32_t i) {
    const size_t size = 40 + (i * 37) % 1380;
    return i % 3 == 0 ? pair.V6(from, to, std::max<size_t>(size, 48), i) : pair.V4(from, to, size, i);
  };
  auto blast = [&](DevicePair::Side& from, DevicePair::Side& to) {
    for (uint32_t i = 0; i < kCount; ++i) from.tun->Inject(make(from, to, i));
  };
  std::thread ab([&] { blast(pair.a, pair.b); });
  std::thread ba([&] { blast(pair.b, pair.a); });
  ab.join();
  ba.join();
  ASSERT_TRUE(pair.b.tun->WaitWritten(kCount + 1, 30s)) << pair.b.tun->PacketsWritten();
  ASSERT_TRUE(pair.a.tun->WaitWritten(kCount + 1, 30s)) << pair.a.tun->PacketsWritten();

  for (auto [from, to] : {std::pair{&pair.a, &pair.b}, std::pair{&pair.b, &pair.a}}) {
    const auto written = to->tun->Written();
    ASSERT_EQ(written.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(written[i], make(*from, *to, i)) << "packet " << i;
    }
  }
  EXPECT_EQ(pair.Net().Stats().queue_full, 0u);
  for (auto* side : {&pair.a, &pair.b}) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (side->dev->runningQueueWorkers() > 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(side->dev->runningQueueWorkers(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Datapath, BothWaysTest, testing::Values(16, 128));

// Four workers, batches of 16, quiet logs, and socket queues that never drop a burst.
PairOptions BulkOptions() {
  PairOptions opts;
  opts.workers = 4;
  opts.batch = 16;
  opts.logLevel = 1;
  opts.net.socket_queue = 1 << 16;
  return opts;
}

// Bursts from one packet to a full batch: a small one with nothing queued ahead is sealed by the
// TUN reader and opened by the receive worker, the rest by the workers, and no batch overtakes
// another, whichever thread finishes first.
TEST(DatapathTest, BatchesDoneInPlaceAndByWorkersStayInOrder) {
  DevicePair pair(BulkOptions());
  pair.Start();
  Warm(pair);

  constexpr std::array<uint32_t, 7> kBursts{1, 16, 2, 9, 3, 1, 5};
  uint32_t count = 0;
  for (uint32_t burst = 0; burst < 700; ++burst) {
    for (uint32_t i = 0; i < kBursts[burst % kBursts.size()]; ++i, ++count) {
      pair.a.tun->Inject(pair.V4(pair.a, pair.b, 60 + (count * 53) % 1300, count));
    }
    // Now and then the reader catches up, so that the next burst finds nothing queued.
    if (burst % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The warm-up packet counts too.
  ASSERT_TRUE(pair.b.tun->WaitWritten(count + 1, 30s)) << pair.b.tun->PacketsWritten() << " of " << count + 1;
  const auto written = pair.b.tun->Written();
  ASSERT_EQ(written.size(), count);
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(SeqOf(written[i]), i) << "packet " << i;
}

// A TUN write that takes long holds up only what comes after it: the checks of later batches go
// on meanwhile (their bytes are counted), stop once enough wait for the write, start again as
// the write drains them, and every packet arrives, in order.
TEST(DatapathTest, ChecksGoOnWhileTheTUNWriteIsHeld) {
  DevicePair pair(BulkOptions());
  Gate gate;
  OpenOnExit openOnExit{&gate};
  pair.Start();
  Warm(pair);

  // Held on a decryption worker: one held on the receive worker (a small batch it opened itself)
  // would stop the receiving too.
  std::atomic<bool> held{false};
  std::atomic<uint64_t> bytesAtHold{0};
  pair.b.tun->SetWriteHook([&](std::span<const uint8_t>) {
    if (base::ThreadName().starts_with("osk-open-") && !held.exchange(true)) {
      bytesAtHold = pair.b.peer->rxBytes();
      gate.Pass();
    }
  });
  gate.Close();

  uint32_t count = 0;
  auto send = [&](uint32_t n) {
    for (uint32_t end = count + n; count < end; ++count) {
      ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 1000 + (count * 53) % 300, count)));
    }
  };
  // Bursts until a worker's write is held, then many more batches than may wait for it.
  for (int i = 0; i < 200 && !gate.Waiting(); ++i) {
    send(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); })) << pair.Logs();
  send(2000);
  EXPECT_TRUE(Eventually([&] { return pair.b.peer->rxBytes() > bytesAtHold.load(); }));
  // Behind the writes that may wait, the rest waits unchecked.
  EXPECT_TRUE(Eventually([&] { return Insides(pair.b.peer).queue().inbound->c.Size() > 0; }));
  EXPECT_TRUE(gate.Waiting());

  gate.Open();
  ASSERT_TRUE(pair.b.tun->WaitWritten(count + 1, 30s)) << pair.b.tun->PacketsWritten() << "\n" << pair.Logs();
  const auto written = pair.b.tun->Written();
  ASSERT_EQ(written.size(), count);
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(SeqOf(written[i]), i) << "packet " << i;
  EXPECT_EQ(pair.Net().Stats().queue_full, 0u);
}

// Checksums the TUN device left pending are completed before the packets are sealed, whether the
// reader seals them (a lone packet) or the workers do (full batches); a packet with nothing
// pending goes as it is.
TEST(DatapathTest, PendingChecksumsAreCompletedBeforeSealing) {
  PairOptions opts;
  opts.workers = 4;
  opts.batch = 128;
  opts.logLevel = 1;
  opts.net.socket_queue = 1 << 16;
  DevicePair pair(opts);
  pair.Start();
  Warm(pair);

  std::vector<Bytes> want;
  for (uint32_t i = 0; i < 1000; ++i) {
    const bool v6 = i % 2 == 1;
    Bytes p = v6 ? pair.V6(pair.a, pair.b, 1200 + i % 100, i) : pair.V4(pair.a, pair.b, 1300 + i % 50, i);
    const tun::PendingChecksum at{static_cast<uint16_t>(v6 ? 40 : 20), 16};
    // The field holds what the stack leaves there: the pseudo-header sum.
    p[at.start + 16] = static_cast<uint8_t>(i);
    p[at.start + 17] = 0x5a;
    Bytes done = p;
    if (i % 7 == 3) {
      ASSERT_TRUE(pair.a.tun->Inject(p));
    } else {
      tun::CompleteChecksum(done, at);
      ASSERT_NE(done, p);
      ASSERT_TRUE(pair.a.tun->InjectPending(p, at));
    }
    want.push_back(done);
    // The first ones one at a time: each is the reader's to seal.
    if (i < 5) {
      ASSERT_TRUE(pair.b.tun->WaitWritten(i + 2, 10s));
    }
  }
  ASSERT_TRUE(pair.b.tun->WaitWritten(want.size() + 1, 30s)) << pair.b.tun->PacketsWritten();
  EXPECT_EQ(pair.b.tun->Written(), want);
}

// The decryption tells the TUN device which packets are TCP with a valid checksum: a damaged
// segment, or one that is not TCP, is never passed as checked.
TEST(DatapathTest, OnlyValidTCPChecksumsArePassedAsChecked) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  const auto tcp = [&](bool v6, size_t size, uint32_t seq) {
    Bytes p = v6 ? pair.V6(pair.a, pair.b, size, seq) : pair.V4(pair.a, pair.b, size, seq);
    const size_t ip = v6 ? 40 : 20;
    p[v6 ? 6 : 9] = 6;
    p[ip + 12] = 0x50;  // a 20-byte TCP header, no options
    const uint16_t pseudo = tun::PseudoHeaderSum(p, 6, static_cast<uint32_t>(p.size() - ip));
    p[ip + 16] = static_cast<uint8_t>(pseudo >> 8);
    p[ip + 17] = static_cast<uint8_t>(pseudo);
    tun::CompleteChecksum(p, {static_cast<uint16_t>(ip), 16});
    return p;
  };
  Bytes damaged = tcp(false, 300, 3);
  damaged[120] ^= 0x40;
  const std::vector<std::pair<Bytes, uint8_t>> cases = {
      {tcp(false, 200, 1), 1}, {tcp(true, 400, 2), 1}, {damaged, 0}, {pair.V4(pair.a, pair.b, 100, 4), 0}};
  const size_t before = pair.b.tun->CheckedFlags().size();
  for (const auto& [p, flag] : cases) {
    (void)flag;
    ASSERT_TRUE(pair.Deliver(pair.a, pair.b, p));
  }
  std::vector<uint8_t> want;
  for (const auto& c : cases) want.push_back(c.second);
  const auto flags = pair.b.tun->CheckedFlags();
  ASSERT_EQ(flags.size(), before + cases.size());
  EXPECT_EQ(std::vector<uint8_t>(flags.begin() + static_cast<std::ptrdiff_t>(before), flags.end()), want);
}

// Datagram sizes without any obfuscation: 16 header bytes, content padded to 16 within the
// MTU (1420), 16 tag bytes.
// A quiet tunnel carries a lone exchange on one thread per side: the thread that reads the
// request from A's TUN device also writes the answer to it, and the one that writes the request
// to B's TUN device also reads B's answer, so no other thread is woken for it.
TEST(DatapathTest, ALoneExchangeStaysOnOneThreadPerSide) {
  if (!base::ReadySet().Supported()) GTEST_SKIP() << "no wait shared by the TUN device and the sockets here";
  DevicePair pair;
  pair.Start();
  std::mutex mu;
  std::thread::id aWriter, bWriter;
  pair.b.tun->SetWriteHook([&](std::span<const uint8_t> pkt) {
    {
      std::lock_guard lk(mu);
      bWriter = std::this_thread::get_id();
    }
    // The host answers before the write returns, as a kernel does.
    pair.b.tun->Inject(pair.V4(pair.b, pair.a, pkt.size(), SeqOf(Bytes(pkt.begin(), pkt.end())) + 1));
  });
  pair.a.tun->SetWriteHook([&](std::span<const uint8_t>) {
    std::lock_guard lk(mu);
    aWriter = std::this_thread::get_id();
  });
  auto exchange = [&](uint32_t seq) {
    const size_t before = pair.a.tun->PacketsWritten();
    pair.a.tun->Inject(pair.V4(pair.a, pair.b, 84, seq));
    return pair.a.tun->WaitWritten(before + 1, 10s);
  };
  // Quiet on both sides before each request: every socket has gone to its TUN reader's wait, and
  // the reader that wrote the last answer has finished with its socket. A request read while
  // the answer's socket is still being served makes its own answer a second datagram in a row
  // there, which counts as a busy socket and goes back to its worker.
  auto quiet = [&] {
    return Insides(pair.a.dev).lanesRestWithTUNReader() && Insides(pair.b.dev).lanesRestWithTUNReader();
  };
  ASSERT_TRUE(exchange(1));  // the handshake; the receive workers still hold the sockets
  for (uint32_t seq = 10; seq < 13; ++seq) {
    ASSERT_TRUE(Eventually(quiet)) << "exchange " << seq << "\n" << pair.Logs();
    ASSERT_TRUE(exchange(seq)) << pair.Logs();
    std::lock_guard lk(mu);
    EXPECT_EQ(pair.a.tun->LastReader(), aWriter) << "exchange " << seq;
    EXPECT_EQ(pair.b.tun->LastReader(), bWriter) << "exchange " << seq;
  }
  std::vector<Bytes> got = pair.a.tun->Written();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(SeqOf(got[i]), 10 + i);
}

TEST(DatapathTest, TransportDatagramSizes) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  struct Case {
    size_t inner;
    size_t datagram;
  };
  const Case cases[] = {{20, 64}, {100, 144}, {1419, 1452}, {1420, 1452}, {1421, 1468}, {1984, 2016}};
  for (const Case& c : cases) {
    pair.Net().StartCapture();
    const size_t before = pair.Net().Captured().size();
    ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, c.inner)));
    const auto captured = pair.Net().Captured();
    ASSERT_EQ(captured.size(), before + 1) << c.inner;
    EXPECT_EQ(captured.back().data.size(), c.datagram) << c.inner;
  }
}

// What the TUN reader drops: short or unknown packets, packets to no peer, packets that
// cannot be sealed whole in one buffer.
TEST(DatapathTest, TunReaderDropsWhatItCannotRoute) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  Bytes shortV4 = pair.V4(pair.a, pair.b, 20);
  shortV4.resize(19);
  Bytes shortV6 = pair.V6(pair.a, pair.b, 40);
  shortV6.resize(39);
  Bytes version5 = pair.V4(pair.a, pair.b, 60);
  version5[0] = 0x55;
  const Bytes nobody = IPv4(pair.a.v4, "198.19.77.1", 60);
  const Bytes tooLong = pair.V4(pair.a, pair.b, 1985);
  for (const Bytes& p : {shortV4, shortV6, version5, nobody, tooLong}) pair.a.tun->Inject(p);
  const Bytes good = pair.V4(pair.a, pair.b, 1984, 9);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, good));
  EXPECT_TRUE(pair.a.tun->WaitDrained(5s));
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{good});
  EXPECT_EQ(pair.a.log.Count("D Received packet with unknown IP version"), 1);
}

// Destinations taking turns within one read, a peer's and nobody's, over both families: each
// packet goes by its own destination.
TEST(DatapathTest, OneReadRoutesEachPacketByItsOwnDestination) {
  PairOptions opts;
  opts.batch = 16;
  DevicePair pair(opts);
  Gate gate;
  OpenOnExit openOnExit{&gate};
  pair.Start();
  Warm(pair);

  // The first packet's datagram is held wherever it is sent from. A quiet TUN reader seals and
  // sends a lone packet itself, and then finds the rest queued when it reads again; under load
  // an encryption worker or the peer's sender may take the packet instead, and the reader
  // goes on. Either way each packet must go by its own destination, in order. (A keepalive
  // is 32 bytes; the data datagrams are longer.)
  gate.Close();
  std::atomic<bool> held{false};
  pair.Net().SetHook([&](fakes::Datagram& d) {
    if (d.src.addr() == pair.a.bind->Addr4() && d.data.size() > device::MessageKeepaliveSize &&
        !held.exchange(true)) {
      gate.Pass();
    }
    return fakes::MemNetwork::Verdict::kPass;
  });
  const Bytes first = pair.V4(pair.a, pair.b, 60, 1);
  pair.a.tun->Inject(first);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  const Bytes nobody4 = IPv4(pair.a.v4, "198.19.77.1", 60), nobody6 = IPv6(pair.a.v6, "2001:db8:77::1", 60);
  const Bytes g2 = pair.V4(pair.a, pair.b, 60, 2), g3 = pair.V4(pair.a, pair.b, 60, 3),
              g4 = pair.V6(pair.a, pair.b, 60, 4);
  const uint64_t readBefore = pair.a.tun->PacketsRead();
  for (const Bytes& p : {nobody4, g2, g3, nobody4, g4, nobody6, g2}) pair.a.tun->Inject(p);
  gate.Open();
  ASSERT_TRUE(pair.b.tun->WaitWritten(6, 5s));
  EXPECT_TRUE(pair.a.tun->WaitDrained(5s));
  EXPECT_EQ(pair.a.tun->PacketsRead() - readBefore, 7u);
  EXPECT_EQ(pair.b.tun->Written(), (std::vector<Bytes>{first, g2, g3, g4, g2}));
}

// Inner packets whose length or source the receiver must not accept. The sender's inner
// packet is rewritten on its way into A's TUN reader, so it is sealed as given.
TEST(DatapathTest, ReceiverChecksInnerLengthAndSource) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  const std::string peerB = pair.b.peer->String();

  Bytes v4Long = pair.V4(pair.a, pair.b, 60);
  v4Long[3] = 65;  // one byte more than the padded plaintext (64) holds
  Bytes v4Short = pair.V4(pair.a, pair.b, 60);
  v4Short[3] = 19;
  Bytes v6Huge = pair.V6(pair.a, pair.b, 100);
  v6Huge[4] = 0xff;
  v6Huge[5] = 0xff;
  const Bytes spoof4 = IPv4("198.19.2.9", pair.b.v4, 60);  // B's own prefix
  const Bytes spoof6 = IPv6("2001:db8:c::1", pair.b.v6, 60);
  // Claims 40 bytes: the receiver delivers only those, without the trailing bytes.
  Bytes padded = pair.V4(pair.a, pair.b, 52, 3);
  padded[3] = 40;

  const uint64_t rxBefore = pair.b.peer->rxBytes();
  for (const Bytes& p : {v4Long, v4Short, v6Huge, spoof4, spoof6, padded}) pair.a.tun->Inject(p);
  // The padded packet comes last, so when it is written everything before it was handled.
  ASSERT_TRUE(pair.b.tun->WaitWritten(2, 5s));
  // Dropped packets were authenticated: they count as received (padded plaintext plus 32).
  EXPECT_EQ(pair.b.peer->rxBytes() - rxBefore, 5u * 64 + 112 + 6 * 32);
  Bytes cut(padded.begin(), padded.begin() + 40);
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{cut});
  EXPECT_EQ(pair.b.log.Count("D IPv4 packet with disallowed source address from " + peerB), 1);
  EXPECT_EQ(pair.b.log.Count("D IPv6 packet with disallowed source address from " + peerB), 1);
}

TEST(DatapathTest, ReplayedTransportDatagramIsNotDelivered) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  pair.Net().StartCapture();
  const Bytes first = pair.V4(pair.a, pair.b, 80, 1);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, first));
  const auto captured = pair.Net().Captured();
  ASSERT_EQ(captured.size(), 1u);
  pair.Net().Inject(captured[0]);
  pair.Net().Inject(captured[0]);
  const Bytes second = pair.V4(pair.a, pair.b, 80, 2);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, second));
  // The replays were received before the second packet, in one order on one socket.
  EXPECT_EQ(pair.b.tun->Written(), (std::vector<Bytes>{first, second}));
}

TEST(DatapathTest, AShortDatagramOrAnUnknownIndexIsIgnored) {
  DevicePair pair;
  pair.Start();
  Warm(pair);
  pair.Net().StartCapture();
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 80, 1)));
  fakes::Datagram d = pair.Net().Captured().at(0);
  fakes::Datagram cut = d;
  cut.data.resize(31);
  fakes::Datagram stranger = d;
  stranger.data[4] ^= 0x5a;  // receiver index no one holds
  pair.Net().Inject(cut);
  pair.Net().Inject(stranger);
  const Bytes next = pair.V4(pair.a, pair.b, 80, 2);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, next));
  EXPECT_EQ(pair.b.tun->Written().size(), 2u);
  EXPECT_EQ(pair.b.log.Count("D Received message with unknown type"), 0);
}

}  // namespace

namespace {

// With trailers on, every transport datagram also passes the handshake length tests, and
// its bytes where a handshake header would sit are ciphertext. With header ranges covering
// most of the 32-bit space those bytes land in H1..H3 for most datagrams; the receiver must
// still take them as the transport messages they are.
TEST(DatapathTest, WideHeaderRangesWithTrailersLoseNoTransportMessage) {
  PairOptions opts;
  opts.logLevel = 1;
  opts.net.socket_queue = 1 << 14;
  DevicePair pair(opts);
  const std::string lines =
      "s1=20\ns2=28\ns3=36\ns4=12\n"
      "h1=0-1073741823\nh2=1073741824-2147483647\nh3=2147483648-3221225471\nh4=3221225472-4294967295\n"
      "random_trailers=true\nheader_protection_key=" +
      std::string(64, '7') + "\n";
  pair.Start(lines);
  Warm(pair);

  constexpr uint32_t kCount = 1500;
  const size_t before = pair.b.tun->PacketsWritten();
  for (uint32_t i = 0; i < kCount; ++i) pair.a.tun->Inject(pair.V4(pair.a, pair.b, 60 + i % 900, i));
  ASSERT_TRUE(pair.b.tun->WaitWritten(before + kCount, 30s))
      << pair.b.tun->PacketsWritten() - before << " of " << kCount;
  const auto written = pair.b.tun->Written();
  ASSERT_EQ(written.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(written[i], pair.V4(pair.a, pair.b, 60 + i % 900, i)) << i;
}

}  // namespace
