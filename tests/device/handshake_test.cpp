#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "datapath_fixture.h"
#include "device/device_test_peer.h"

namespace {

using namespace datapathtest;

TEST(HandshakeTest, CompletesAndTheFirstKeepalivePromotesTheResponder) {
  DevicePair pair;
  pair.Start();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));

  // The initiator's keypair is current at once; the responder's waits in next until the
  // initiator's keepalive arrives under it.
  ASSERT_TRUE(Eventually([&] { return pair.b.peer->keypairs().Current() != nullptr; }));
  auto ka = pair.a.peer->keypairs().Current();
  auto kb = pair.b.peer->keypairs().Current();
  ASSERT_TRUE(ka);
  EXPECT_TRUE(ka->isInitiator);
  EXPECT_FALSE(kb->isInitiator);
  EXPECT_EQ(pair.b.peer->keypairs().Next(), nullptr);
  EXPECT_EQ(ka->remoteIndex, kb->localIndex);
  EXPECT_EQ(kb->remoteIndex, ka->localIndex);

  EXPECT_TRUE(pair.a.log.WaitFor("D " + pair.a.peer->String() + " - Received handshake response"));
  EXPECT_TRUE(pair.b.log.WaitFor("D " + pair.b.peer->String() + " - Received handshake initiation"));
  EXPECT_TRUE(pair.b.log.WaitFor("D " + pair.b.peer->String() + " - Receiving keepalive packet"));
  // 148 bytes of initiation and 32 of keepalive on B, 92 of response on A.
  EXPECT_TRUE(Eventually([&] { return pair.b.peer->rxBytes() == 148 + 32; }));
  EXPECT_EQ(pair.a.peer->rxBytes(), 92u);
}

}  // namespace

namespace {

using Datagrams = std::vector<fakes::Datagram>;

Datagrams From(DevicePair& pair, const DevicePair::Side& side) {
  Datagrams out;
  for (auto& d : pair.Net().Captured()) {
    if (d.src.addr() == side.bind->Addr4()) out.push_back(d);
  }
  return out;
}

size_t CountSized(const Datagrams& ds, size_t size) {
  return static_cast<size_t>(std::count_if(ds.begin(), ds.end(), [&](auto& d) { return d.data.size() == size; }));
}

std::string Dst(const DevicePair::Side& side) { return side.bind->Local4().String(); }

void Configure(DevicePair::Side& side, const std::string& lines) {
  ASSERT_EQ(device::testing::Exchange(*side.dev, {"set=1\n" + lines + "\n"}), "errno=0\n\n");
}

class InvalidMac1Test : public ::testing::TestWithParam<bool> {};

// A broken MAC1 is dropped before anything else, also under load: no cookie reply.
TEST_P(InvalidMac1Test, DroppedBeforeAnyOtherCheck) {
  DevicePair pair;
  pair.Start();
  if (GetParam()) Insides(pair.b.dev).rate().underLoadUntil.store(INT64_MAX);
  pair.Net().SetHook([](fakes::Datagram& d) {
    if (d.data.size() == 148) d.data[120] ^= 1;
    return fakes::MemNetwork::Verdict::kPass;
  });
  pair.Net().StartCapture();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(pair.b.log.WaitFor("D Received packet with invalid mac1"));
  EXPECT_TRUE(From(pair, pair.b).empty());
  EXPECT_EQ(pair.b.peer->keypairs().Next(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Load, InvalidMac1Test, ::testing::Bool());

TEST(CookieTest, UnderLoadAnInitiationWithoutMac2GetsACookieAndTheNextOneIsAnswered) {
  PairOptions opts;
  opts.injectClock = true;
  opts.workers = 1;  // one handshake worker: each side's handshake queue is handled in order
  DevicePair pair(opts);
  pair.Start();
  Insides(pair.b.dev).rate().underLoadUntil.store(pair.clock.Now() + 1000 * device::kNanosPerSecond);
  pair.Net().StartCapture();

  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(pair.a.log.WaitFor("D Receiving cookie response from " + Dst(pair.b)));
  EXPECT_EQ(pair.b.log.Count("D Sending cookie response for denied handshake message for " + Dst(pair.a)), 1);
  EXPECT_EQ(pair.a.log.Count("D Could not decrypt invalid cookie response"), 0);
  const Datagrams replies = From(pair, pair.b);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data.size(), 64u);
  EXPECT_EQ(pair.b.peer->keypairs().Next(), nullptr);
  // The reply's line comes before its cookie is taken; a broken message behind it marks that done.
  Bytes badInit(148, 0);
  badInit[0] = 1;
  pair.Net().Inject({pair.b.bind->Local4(), pair.a.bind->Local4(), badInit});
  ASSERT_TRUE(pair.a.log.WaitFor("D Received packet with invalid mac1"));

  // The retry carries a MAC2 made with the cookie and passes.
  pair.Advance(6s);
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(Eventually([&] { return pair.b.peer->keypairs().Current() != nullptr; }));
  EXPECT_TRUE(pair.a.peer->keypairs().Current());
  EXPECT_EQ(pair.b.log.Count("D Sending cookie response for denied handshake message for " + Dst(pair.a)), 1);
}

struct CookieSizeCase {
  const char* name;
  std::string lines;  // set on both sides
  bool replied;
  size_t refused = 0;  // the reply's length when it is not sent
  friend void PrintTo(const CookieSizeCase& c, std::ostream* os) { *os << c.name; }
};

class CookieSizeTest : public ::testing::TestWithParam<CookieSizeCase> {};

// Under load, the cookie reply is no longer than the initiation that caused it (a spoofed
// source gets back no more than was sent in its name), and the initiator still takes a reply
// whose trailer was cut; one that would be longer is not sent.
TEST_P(CookieSizeTest, ReplyIsNoLongerThanItsTrigger) {
  const CookieSizeCase& c = GetParam();
  PairOptions opts;
  opts.workers = 1;
  DevicePair pair(opts);
  pair.Start();
  Configure(pair.a, c.lines);
  Configure(pair.b, c.lines);
  Insides(pair.b.dev).rate().underLoadUntil.store(INT64_MAX);
  pair.Net().StartCapture();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  if (c.replied) {
    ASSERT_TRUE(pair.a.log.WaitFor("D Receiving cookie response from " + Dst(pair.b))) << pair.Logs();
    EXPECT_EQ(pair.a.log.Count("D Could not decrypt invalid cookie response"), 0);
  } else {
    ASSERT_TRUE(pair.b.log.WaitFor("D Sending cookie response blocked for " + Dst(pair.a) + ": a reply of " +
                                   std::to_string(c.refused) + " bytes exceeds the 148-byte message"))
        << pair.Logs();
  }
  const Datagrams sent = From(pair, pair.a), replies = From(pair, pair.b);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(replies.size(), c.replied ? 1u : 0u);
  if (c.replied) {
    EXPECT_LE(replies[0].data.size(), sent[0].data.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CookieSizeTest,
    ::testing::Values(CookieSizeCase{"TrailersCut", "random_trailers=true\n", true},
                      CookieSizeCase{"PrefixFitsExactly", "s3=84\n", true},
                      CookieSizeCase{"PrefixAndTrailers", "s1=200\ns3=20\nrandom_trailers=true\n", true},
                      CookieSizeCase{"PrefixTooLong", "s3=85\n", false, 149},
                      CookieSizeCase{"LargePrefix", "s3=1400\n", false, 1464}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(CookieTest, DisabledCookiesSendNothingUnderLoad) {
  DevicePair pair;
  pair.Start();
  Configure(pair.b, "disable_cookies=true\n");
  Insides(pair.b.dev).rate().underLoadUntil.store(INT64_MAX);
  pair.Net().StartCapture();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(pair.b.log.WaitFor("D Sending cookie response blocked for " + Dst(pair.a) + " due to disabled cookies"));
  EXPECT_TRUE(From(pair, pair.b).empty());
  EXPECT_EQ(pair.b.peer->keypairs().Next(), nullptr);
}

// A cookie reply for an index nobody holds is dropped without a line. One handshake worker
// handles the queue in order, so the MAC1 line of the message behind it marks it done.
TEST(CookieTest, ReplyForAnUnknownIndexIsDroppedSilently) {
  PairOptions opts;
  opts.workers = 1;
  DevicePair pair(opts);
  pair.Start();
  Bytes reply(64, 0x33);
  reply[0] = 3;
  reply[1] = reply[2] = reply[3] = 0;
  Bytes badInit(148, 0);
  badInit[0] = 1;
  pair.Net().Inject({pair.b.bind->Local4(), pair.a.bind->Local4(), reply});
  pair.Net().Inject({pair.b.bind->Local4(), pair.a.bind->Local4(), badInit});
  ASSERT_TRUE(pair.a.log.WaitFor("D Received packet with invalid mac1"));
  EXPECT_EQ(pair.a.log.Count("D Receiving cookie response from " + Dst(pair.b)), 0);
}

// Under load, initiations with a valid MAC2 still pass the per-source limiter: while its clock
// stands still it grants a fresh source its burst and then nothing.
TEST(CookieTest, UnderLoadTheRateLimiterCapsValidInitiations) {
  PairOptions opts;
  opts.injectClock = true;
  opts.workers = 1;
  base::ManualClock frozen;  // the limiter's own clock, never moved; it outlives the devices
  DevicePair pair(opts);
  pair.Start();
  Insides(pair.b.dev).rate().limiter.SetClock(&frozen);
  Insides(pair.b.dev).rate().limiter.Init();
  Insides(pair.b.dev).rate().underLoadUntil.store(pair.clock.Now() + 1000 * device::kNanosPerSecond);

  // A's retransmissions run on the same clock: only the test's own initiations may reach B.
  auto sendOnce = [&] {
    base::Error err = pair.a.peer->SendHandshakeInitiation(false);
    pair.a.peer->timers().retransmitHandshake.Del();
    return err;
  };
  ASSERT_FALSE(sendOnce());
  ASSERT_TRUE(pair.a.log.WaitFor("D Receiving cookie response from " + Dst(pair.b)));
  Bytes badInit(148, 0);
  badInit[0] = 1;
  // The reply's line comes before its cookie is taken; a broken message behind it marks that done.
  pair.Net().Inject({pair.b.bind->Local4(), pair.a.bind->Local4(), badInit});
  ASSERT_TRUE(pair.a.log.WaitFor("D Received packet with invalid mac1"));
  pair.Net().StartCapture();
  for (int i = 1; i <= 7; ++i) {
    pair.Advance(6s);  // past the minimum interval and the flood window, with a later timestamp
    ASSERT_FALSE(sendOnce());
    // B's one handshake worker takes its queue in order: this line marks the initiation handled.
    pair.Net().Inject({pair.a.bind->Local4(), pair.b.bind->Local4(), badInit});
    ASSERT_TRUE(pair.b.log.WaitFor("D Received packet with invalid mac1", i));
  }
  // What a limiter on the same frozen clock grants one source out of seven.
  ratelimiter::Ratelimiter reference;
  reference.SetClock(&frozen);
  reference.Init();
  int granted = 0;
  for (int i = 0; i < 7; ++i) granted += reference.Allow(pair.a.bind->Addr4());
  reference.Close();
  ASSERT_LT(granted, 7);
  EXPECT_EQ(pair.b.log.Count("D " + pair.b.peer->String() + " - Received handshake initiation"), granted)
      << pair.Logs();
  EXPECT_EQ(CountSized(From(pair, pair.b), 92), static_cast<size_t>(granted));
}

struct IntervalCase {
  const char* name;
  std::string lines;
  size_t initiations;
};

class MinimumIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

// Two initiations one second apart: the second leaves only when the rekey timeout's lower
// bound (5 s when unset) has passed.
TEST_P(MinimumIntervalTest, HoldsBackAnInitiationTooSoonAfterTheLast) {
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start(GetParam().lines);
  pair.Net().StartCapture();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  pair.Advance(1s);
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  EXPECT_EQ(CountSized(From(pair, pair.a), 148), GetParam().initiations);
}

INSTANTIATE_TEST_SUITE_P(RekeyTimeout, MinimumIntervalTest,
                         ::testing::Values(IntervalCase{"Unset", "", 1}, IntervalCase{"OneToThree", "rekey_timeout=1-3\n", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HandshakeTest, AResponseToAFinishedHandshakeIsRefusedAndNotAnswered) {
  DevicePair pair;
  pair.Net().StartCapture();
  pair.Start();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(pair.b.log.WaitFor("D " + pair.b.peer->String() + " - Receiving keepalive packet"));
  const Datagrams fromB = From(pair, pair.b);
  ASSERT_EQ(fromB.size(), 1u);
  ASSERT_EQ(fromB[0].data.size(), 92u);
  pair.Net().Inject(fromB[0]);
  ASSERT_TRUE(pair.a.log.WaitFor("D Received invalid response message from " + Dst(pair.b)));
  EXPECT_EQ(CountSized(From(pair, pair.a), 32), 1u);
}

TEST(HandshakeTest, WithoutAHeaderKeyTheInitiationFollowsItsPrefixInTheClear) {
  DevicePair pair;
  pair.Start("s1=8\nh1=7-9\n");
  pair.Net().StartCapture();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  // The first datagram; the keepalive that follows a quick response may already be behind it.
  const Datagrams fromA = From(pair, pair.a);
  ASSERT_GE(fromA.size(), 1u);
  ASSERT_EQ(fromA[0].data.size(), 8u + 148);
  EXPECT_EQ(CountSized(fromA, 8u + 148), 1u);
  const Bytes msg(fromA[0].data.begin() + 8, fromA[0].data.end());
  const uint32_t type = uint32_t{msg.at(0)} | uint32_t{msg.at(1)} << 8 | uint32_t{msg.at(2)} << 16;
  EXPECT_GE(type, 7u);
  EXPECT_LE(type, 9u);
  EXPECT_TRUE(Insides(pair.b.dev).cookieChecker().CheckMAC1(msg));
  ASSERT_TRUE(Eventually([&] { return pair.b.peer->keypairs().Current() != nullptr; }));
}

}  // namespace
