#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "base/clock.h"
#include "device/timers.h"
#include "device_fakes.h"
#include "fakes/mem_bind.h"

namespace {

using devicetest::FakeEndpoint;
using devicetest::FakeTun;
using devicetest::LogCapture;

constexpr int64_t kSec = device::kNanosPerSecond;
constexpr int64_t kMs = device::kNanosPerMilli;
// Upper bound of the random extra the tests allow on handshake deadlines. An interval of 5 s may
// therefore fire anywhere from 5 s to 5.333 s.
constexpr int64_t kJitter = 333 * kMs;

device::NoisePublicKey PeerKey() {
  device::NoisePublicKey k;
  // Gives a fixed key, so the peer's name in log lines is the same on every run. The cast wraps
  // modulo 256: bytes 0, 1 and 2 are 3, 14 and 25, and byte 23 is 256, stored as 0.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 11 + 3);
  return k;
}

// One up device with one running peer; the timers run on a manual clock.
struct Fixture {
  Fixture() {
    device::DeviceOptions opts;
    opts.workers = 1;
    // The clock must be in the options before the device is created, or the timers would not
    // follow the test's virtual time.
    opts.clock = &clock;
    bind = std::make_shared<fakes::MemBind>();
    dev = device::NewDevice(std::make_shared<FakeTun>(), bind, log.Logger(), opts);
    EXPECT_FALSE(dev->Up());
    auto [p, err] = dev->NewPeer(PeerKey());
    EXPECT_FALSE(err) << err.Message();
    peer = p;
    peer->Start();
    // Drops what bringing up the device and peer logged, so a test's comparisons see just the
    // lines it caused.
    log.Clear();
  }
  ~Fixture() { dev->Close(); }

  void Advance(int64_t ns) {
    clock.Advance(ns);
    Insides(dev).timerService()->Settle();
  }
  void SetRange(device::AtomicUintRange& r, uint32_t lo, uint32_t hi) { r.Store(device::UintRange(lo, hi)); }
  void SetTiming(device::UintRange device::Timings::*field, uint32_t lo, uint32_t hi) {
    Insides(dev).editProfile([&](device::WireProfile& p) { p.timings.*field = device::UintRange(lo, hi); });
  }
  std::string Line(const std::string& text) { return "D " + peer->String() + " - " + text; }
  // The lines the timers log, without what the handshake and data path log.
  std::vector<std::string> TimerLines() {
    std::vector<std::string> out;
    for (auto& l : log.Lines()) {
      for (const char* m : {"Handshake did not complete", "Retrying handshake", "Removing all keys"}) {
        if (l.find(m) != std::string::npos) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }
  std::vector<device::Timer*> All() {
    auto& t = peer->timers();
    return {&t.retransmitHandshake, &t.sendKeepalive, &t.newHandshake, &t.zeroKeyMaterial, &t.persistentKeepalive};
  }
  int PendingCount() {
    int n = 0;
    for (auto* t : All()) n += t->IsPending();
    return n;
  }
  // A keypair installed as the current one, as an initiator's finished handshake leaves it.
  void InstallKeypair() {
    std::array<uint8_t, 32> a{}, b{};
    auto k = std::make_shared<device::Keypair>(a, b);
    k->isInitiator = true;
    auto [index, err] = Insides(dev).indexTable().NewIndexForHandshake(peer, &peer->handshake());
    ASSERT_FALSE(err);
    k->localIndex = index;
    Insides(dev).indexTable().SwapIndexForKeypair(index, k);
    peer->keypairs().Install(k, Insides(dev).indexTable());
  }

  base::ManualClock clock;  // outlives the device's timer service
  // Declared before the device, so it is destroyed after it and can still take lines logged during
  // shutdown.
  LogCapture log;
  std::shared_ptr<fakes::MemBind> bind;
  std::shared_ptr<device::Device> dev;
  std::shared_ptr<device::Peer> peer;
};

using Hook = void (*)(device::Peer&);

struct ArmCase {
  const char* name;
  std::function<void(Fixture&)> configure;
  Hook hook;
  int timer;                            // index into Fixture::All()
  // Equal bounds mean a fixed interval, which the test tries once. Different bounds mean a random
  // part, which it tries six times.
  int64_t earliest, latest;             // the timer fires in [earliest, latest]
};

// Each hook arms its timer for the interval its settings give; the timer is
// still pending just before the earliest time and has fired by the latest.
TEST(PeerTimers, HooksArmTheirTimerForTheConfiguredInterval) {
  enum { kRetransmit, kKeepalive, kNewHandshake, kZeroKeys, kPersistent };
  auto none = [](Fixture&) {};
  const std::vector<ArmCase> cases = {
      {"data sent: new handshake after keepalive + rekey timeout + jitter", none, device::timersDataSent,
       kNewHandshake, 15 * kSec, 15 * kSec + kJitter},
      {"data sent with keepalive 20-30: high end of keepalive",
       [](Fixture& f) { f.SetTiming(&device::Timings::keepaliveTimeoutSec, 20, 30); }, device::timersDataSent,
       kNewHandshake, 35 * kSec, 35 * kSec + kJitter},
      {"data received: keepalive after the keepalive timeout", none, device::timersDataReceived, kKeepalive,
       10 * kSec, 10 * kSec},
      {"handshake initiated: retransmit after rekey timeout + jitter", none, device::timersHandshakeInitiated,
       kRetransmit, 5 * kSec, 5 * kSec + kJitter},
      {"handshake initiated with rekey timeout 2-4",
       [](Fixture& f) { f.SetTiming(&device::Timings::rekeyTimeoutSec, 2, 4); }, device::timersHandshakeInitiated,
       kRetransmit, 2 * kSec, 4 * kSec + kJitter},
      {"session derived: keys wiped after three reject times", none, device::timersSessionDerived,
       kZeroKeys, 540 * kSec, 540 * kSec},
      {"session derived with reject after 100-200: the high end counts",
       [](Fixture& f) { f.SetTiming(&device::Timings::rejectAfterTimeSec, 100, 200); }, device::timersSessionDerived,
       kZeroKeys, 600 * kSec, 600 * kSec},
      {"traversal with persistent keepalive 25",
       [](Fixture& f) { f.SetRange(f.peer->persistentKeepaliveInterval(), 25, 25); },
       device::timersAnyAuthenticatedPacketTraversal, kPersistent, 25 * kSec, 25 * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ranged intervals are drawn afresh at every arming: try several.
    const int reps = c.earliest == c.latest ? 1 : 6;
    for (int rep = 0; rep < reps; rep++) {
      Fixture f;
      c.configure(f);
      c.hook(*f.peer);
      device::Timer& t = *f.All()[c.timer];
      ASSERT_TRUE(t.IsPending());
      EXPECT_EQ(f.PendingCount(), 1);
      f.Advance(c.earliest - 1);
      EXPECT_TRUE(t.IsPending()) << "fired before " << c.earliest;
      f.Advance(c.latest - c.earliest + 1);
      EXPECT_FALSE(t.IsPending()) << "not fired by " << c.latest;
    }
  }
}

TEST(PeerTimers, HooksDoNothingWhileInactive) {
  const std::vector<std::pair<const char*, Hook>> hooks = {
      {"timersDataSent", device::timersDataSent},
      {"timersDataReceived", device::timersDataReceived},
      {"timersHandshakeInitiated", device::timersHandshakeInitiated},
      {"timersSessionDerived", device::timersSessionDerived},
      {"timersAnyAuthenticatedPacketTraversal", device::timersAnyAuthenticatedPacketTraversal},
  };
  const std::vector<std::pair<const char*, std::function<void(Fixture&)>>> states = {
      {"device down", [](Fixture& f) { ASSERT_FALSE(f.dev->Down()); }},
      {"peer stopped", [](Fixture& f) { f.peer->Stop(); }},
  };
  for (const auto& [stateName, makeInactive] : states) {
    for (const auto& [hookName, hook] : hooks) {
      SCOPED_TRACE(std::string(stateName) + ": " + hookName);
      Fixture f;
      f.SetRange(f.peer->persistentKeepaliveInterval(), 25, 25);
      makeInactive(f);
      ASSERT_FALSE(device::timersActive(*f.peer));
      hook(*f.peer);
      EXPECT_EQ(f.PendingCount(), 0);
    }
  }
}

TEST(PeerTimers, HandshakeCompleteResetsTheSeriesEvenWhileInactive) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "peer stopped");
    Fixture f;
    f.SetTiming(&device::Timings::maxHandshakeAttemps, 3, 3);
    device::timersHandshakeInitiated(*f.peer);
    if (!active) f.peer->Stop();
    f.peer->timers().handshakeAttempts = 7;
    f.peer->timers().maxHandshakeAttempts = 18;
    f.peer->timers().sentLastMinuteHandshake = true;
    f.Advance(kSec);
    device::timersHandshakeComplete(*f.peer);
    EXPECT_FALSE(f.peer->timers().retransmitHandshake.IsPending());
    EXPECT_EQ(f.peer->timers().handshakeAttempts.load(), 0u);
    EXPECT_EQ(f.peer->timers().maxHandshakeAttempts.load(), 3u);
    EXPECT_FALSE(f.peer->timers().sentLastMinuteHandshake.load());
    EXPECT_EQ(f.peer->lastHandshakeNano(), f.clock.UnixNano());
  }
}

TEST(PeerTimers, AuthenticatedTrafficDisarms) {
  Fixture f;
  device::timersDataReceived(*f.peer);
  device::timersDataSent(*f.peer);
  ASSERT_TRUE(f.peer->timers().sendKeepalive.IsPending());
  ASSERT_TRUE(f.peer->timers().newHandshake.IsPending());
  device::timersAnyAuthenticatedPacketSent(*f.peer);
  EXPECT_FALSE(f.peer->timers().sendKeepalive.IsPending());
  EXPECT_TRUE(f.peer->timers().newHandshake.IsPending());
  device::timersAnyAuthenticatedPacketReceived(*f.peer);
  EXPECT_FALSE(f.peer->timers().newHandshake.IsPending());
}

// More data sent while the new-handshake timer runs does not push it back:
// silence is measured from the first unanswered send.
TEST(PeerTimers, DataSentKeepsAnArmedNewHandshakeDeadline) {
  Fixture f;
  device::timersDataSent(*f.peer);
  f.Advance(10 * kSec);
  device::timersDataSent(*f.peer);
  f.Advance(5 * kSec + kJitter);
  EXPECT_FALSE(f.peer->timers().newHandshake.IsPending());
  EXPECT_TRUE(f.log.WaitFor(f.Line("Retrying handshake because we stopped hearing back after 15 seconds")));
}

TEST(PeerTimers, DataReceivedDuringKeepaliveWaitAsksForOneMore) {
  Fixture f;
  auto& t = f.peer->timers();
  device::timersDataReceived(*f.peer);
  f.Advance(3 * kSec);
  device::timersDataReceived(*f.peer);
  EXPECT_TRUE(t.needAnotherKeepalive.load());
  f.Advance(7 * kSec);  // the first deadline holds: 10 s after the first packet
  EXPECT_FALSE(t.needAnotherKeepalive.load());
  ASSERT_TRUE(t.sendKeepalive.IsPending()) << "re-armed for the second keepalive";
  f.Advance(10 * kSec);
  EXPECT_FALSE(t.sendKeepalive.IsPending()) << "re-armed only once";
}

TEST(PeerTimers, PersistentKeepaliveFollowsEveryTraversal) {
  Fixture f;
  device::timersAnyAuthenticatedPacketTraversal(*f.peer);
  EXPECT_FALSE(f.peer->timers().persistentKeepalive.IsPending()) << "interval 0 is off";

  f.SetRange(f.peer->persistentKeepaliveInterval(), 25, 25);
  device::timersAnyAuthenticatedPacketTraversal(*f.peer);
  f.Advance(20 * kSec);
  device::timersAnyAuthenticatedPacketTraversal(*f.peer);  // pushed back to 25 s from now
  f.Advance(25 * kSec - 1);
  EXPECT_TRUE(f.peer->timers().persistentKeepalive.IsPending());
  f.Advance(1);
  EXPECT_FALSE(f.peer->timers().persistentKeepalive.IsPending());
}

struct RetransmitCase {
  const char* name;
  // The counter as it stands before the expiry, and the limit. The cases retry while attempts <=
  // limit, so 18 of 18 retries and 19 of 18 gives up. A retry is reported as attempts + 2 (18
  // gives try 20), a give-up as attempts + 1 (19 gives 20 attempts).
  uint32_t attempts, limit;
  // Logged in whole seconds, rounded down: 5.2 s reads as 5 and 4.999 s as 4.
  int64_t duration;
  std::string line;
  uint32_t attemptsAfter;
  bool givesUp;
};

TEST(PeerTimers, RetransmitExpiryRetriesThenGivesUp) {
  const std::vector<RetransmitCase> cases = {
      {"first retry", 0, 18, 5 * kSec + 200 * kMs,
       "Handshake did not complete after 5 seconds, retrying (try 2)", 1, false},
      {"last retry of the default series", 18, 18, 5 * kSec,
       "Handshake did not complete after 5 seconds, retrying (try 20)", 19, false},
      {"default series gives up", 19, 18, 5 * kSec, "Handshake did not complete after 20 attempts, giving up", 19,
       true},
      {"limit 3 reports 5 attempts", 4, 3, 2 * kSec, "Handshake did not complete after 5 attempts, giving up", 4,
       true},
      {"limit 0 still retries once", 0, 0, 4 * kSec + 999 * kMs,
       "Handshake did not complete after 4 seconds, retrying (try 2)", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto endpoint = std::make_shared<FakeEndpoint>("198.18.0.2:51820");
    f.peer->SetEndpoint(endpoint);
    auto* staged = f.dev->GetOutboundElementsContainer();
    ASSERT_TRUE(Insides(f.peer).queue().staged.TryPush(std::move(staged)));
    device::timersDataReceived(*f.peer);  // a pending keepalive, which giving up cancels
    f.peer->timers().handshakeAttempts = c.attempts;
    f.peer->timers().maxHandshakeAttempts = c.limit;

    device::expiredRetransmitHandshake(*f.peer, c.duration);

    EXPECT_EQ(f.TimerLines(), std::vector<std::string>{f.Line(c.line)});
    EXPECT_EQ(f.peer->timers().handshakeAttempts.load(), c.attemptsAfter);
    bool clearSrc;
    {
      std::lock_guard lk(Insides(f.peer).endpoint().mu);
      clearSrc = Insides(f.peer).endpoint().clearSrcOnTx;
    }
    EXPECT_EQ(clearSrc, !c.givesUp);
    EXPECT_EQ(Insides(f.peer).queue().staged.Size(), c.givesUp ? 0u : 1u);
    EXPECT_EQ(f.peer->timers().sendKeepalive.IsPending(), !c.givesUp);
    EXPECT_EQ(f.peer->timers().zeroKeyMaterial.IsPending(), c.givesUp);
    if (c.givesUp) {
      f.Advance(540 * kSec - 1);
      EXPECT_TRUE(f.peer->timers().zeroKeyMaterial.IsPending());
      f.Advance(1);
      EXPECT_FALSE(f.peer->timers().zeroKeyMaterial.IsPending());
    }
  }
}

TEST(PeerTimers, GivingUpKeepsAnArmedKeyWipe) {
  Fixture f;
  device::timersSessionDerived(*f.peer);
  f.Advance(500 * kSec);
  f.peer->timers().handshakeAttempts = 19;
  f.peer->timers().maxHandshakeAttempts = 18;
  device::expiredRetransmitHandshake(*f.peer, 5 * kSec);
  f.Advance(40 * kSec);  // the wipe armed 540 s ago is due, not pushed back
  EXPECT_TRUE(f.log.WaitFor(f.Line("Removing all keys, since we haven't received a new one in 540 seconds")));
}

TEST(PeerTimers, KeyWipeDropsKeypairsAndLogs) {
  Fixture f;
  f.InstallKeypair();
  ASSERT_NE(f.peer->keypairs().Current(), nullptr);
  f.SetTiming(&device::Timings::rejectAfterTimeSec, 60, 60);
  device::timersSessionDerived(*f.peer);
  f.Advance(180 * kSec);
  EXPECT_EQ(f.TimerLines(),
            std::vector<std::string>{f.Line("Removing all keys, since we haven't received a new one in 180 seconds")});
  EXPECT_EQ(f.peer->keypairs().Current(), nullptr);
}

TEST(PeerTimers, StartResetsAndStopDisarmsEverything) {
  Fixture f;
  f.SetTiming(&device::Timings::maxHandshakeAttemps, 7, 7);
  f.SetRange(f.peer->persistentKeepaliveInterval(), 25, 25);
  device::timersHandshakeInitiated(*f.peer);
  device::timersDataReceived(*f.peer);
  device::timersDataSent(*f.peer);
  device::timersSessionDerived(*f.peer);
  device::timersAnyAuthenticatedPacketTraversal(*f.peer);
  ASSERT_EQ(f.PendingCount(), 5);
  f.peer->timers().handshakeAttempts = 5;
  f.peer->timers().needAnotherKeepalive = true;
  f.peer->timers().sentLastMinuteHandshake = true;

  f.peer->Stop();
  EXPECT_EQ(f.PendingCount(), 0);
  f.Advance(3600 * kSec);
  EXPECT_EQ(f.TimerLines(), std::vector<std::string>{});

  f.peer->Start();
  EXPECT_EQ(f.peer->timers().handshakeAttempts.load(), 0u);
  EXPECT_EQ(f.peer->timers().maxHandshakeAttempts.load(), 7u);
  EXPECT_FALSE(f.peer->timers().needAnotherKeepalive.load());
  EXPECT_FALSE(f.peer->timers().sentLastMinuteHandshake.load());
}

// The derived retransmit interval varies within its range from one arming to
// the next, and the expiry reports each armed duration in whole seconds.
TEST(PeerTimers, RetransmitIntervalIsDrawnAtEachArming) {
  Fixture f;
  f.SetTiming(&device::Timings::rekeyTimeoutSec, 2, 4);
  std::set<std::string> seen;
  for (int i = 0; i < 60; i++) {
    f.log.Clear();
    f.peer->timers().handshakeAttempts = 0;
    device::timersHandshakeInitiated(*f.peer);
    f.Advance(2 * kSec - 1);
    ASSERT_TRUE(f.peer->timers().retransmitHandshake.IsPending());
    f.Advance(2 * kSec + kJitter + 1);
    ASSERT_FALSE(f.peer->timers().retransmitHandshake.IsPending());
    for (const auto& l : f.TimerLines()) seen.insert(l);
  }
  EXPECT_EQ(seen, (std::set<std::string>{
                      f.Line("Handshake did not complete after 2 seconds, retrying (try 2)"),
                      f.Line("Handshake did not complete after 3 seconds, retrying (try 2)"),
                      f.Line("Handshake did not complete after 4 seconds, retrying (try 2)"),
                  }));
}

// A whole series against a peer that never answers: the first initiation, one
// retry per retransmit interval until the attempt limit, the give-up line
// counting every initiation sent, then the key wipe.
TEST(PeerTimers, UnansweredHandshakeSeriesGivesUpAndWipesKeys) {
  struct SeriesCase {
    const char* name;
    uint32_t limit;  // 0: unset (18)
    int initiations;
  };
  for (const SeriesCase& c : {SeriesCase{"default limit", 0, 20}, SeriesCase{"limit 3", 3, 5}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.limit) f.SetTiming(&device::Timings::maxHandshakeAttemps, c.limit, c.limit);
    device::NoisePrivateKey sk;
    for (size_t i = 0; i < sk.size(); ++i) sk[i] = static_cast<uint8_t>(i * 5 + 9);
    sk.clamp();
    ASSERT_FALSE(f.dev->SetPrivateKey(sk));
    f.peer->SetEndpoint(std::make_shared<FakeEndpoint>("198.18.0.2:51820"));
    f.log.Clear();
    ASSERT_FALSE(f.peer->SendHandshakeInitiation(false));
    for (int i = 0; i < c.initiations + 3; i++) f.Advance(6 * kSec);  // > 5 s + jitter per retry

    std::vector<std::string> want;
    for (int tryNo = 2; tryNo <= c.initiations; tryNo++) {
      want.push_back(f.Line("Handshake did not complete after 5 seconds, retrying (try " + std::to_string(tryNo) + ")"));
    }
    want.push_back(f.Line("Handshake did not complete after " + std::to_string(c.initiations) +
                          " attempts, giving up"));
    EXPECT_EQ(f.TimerLines(), want);
    EXPECT_EQ(f.log.Count(f.Line("Sending handshake initiation")), c.initiations);
    EXPECT_EQ(f.bind->Sent().size(), static_cast<size_t>(c.initiations));
    EXPECT_FALSE(f.peer->timers().retransmitHandshake.IsPending());

    f.Advance(540 * kSec);
    want.push_back(f.Line("Removing all keys, since we haven't received a new one in 540 seconds"));
    EXPECT_EQ(f.TimerLines(), want);
    EXPECT_EQ(f.bind->Sent().size(), static_cast<size_t>(c.initiations));
  }
}

}  // namespace
