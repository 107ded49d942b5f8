// The peer timers between two running devices. Most run in virtual time: both devices read one
// manual clock, and the test steps it from timer deadline to timer deadline, letting each
// step's traffic through before the next, so seconds of protocol time take milliseconds. The
// streams across key renewals run in real time, where concurrency with real timers is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "datapath_fixture.h"

namespace {

using namespace datapathtest;
using Clock = std::chrono::steady_clock;

template <class D>
double Seconds(D d) {
  return std::chrono::duration<double>(d).count();
}

// A pair on the virtual clock.
PairOptions Virtual() {
  PairOptions opts;
  opts.injectClock = true;
  return opts;
}

// Message types on an unobfuscated wire (the first byte of each datagram).
enum : uint8_t { kInitiation = 1, kResponse = 2, kTransport = 4 };

// Watches every datagram between the two sides: when each one passed (on the pair's virtual
// clock), its type and size, and drops what a direction is told to drop (a silent peer or a
// cut link).
class Wire {
 public:
  struct Event {
    std::chrono::nanoseconds at;
    bool fromA;
    uint8_t type;
    size_t size;
  };

  explicit Wire(DevicePair& pair) : net_(pair.Net()), a_(pair.a.bind->Addr4()), pair_(pair) {
    net_.SetHook([this](fakes::Datagram& d) {
      const bool fromA = d.src.addr() == a_;
      {
        std::lock_guard lk(mu_);
        events_.push_back({pair_.Now(), fromA, d.data.empty() ? uint8_t{0} : d.data[0], d.data.size()});
      }
      const bool drop = fromA ? dropFromA.load() : dropFromB.load();
      return drop ? fakes::MemNetwork::Verdict::kDrop : fakes::MemNetwork::Verdict::kPass;
    });
  }
  ~Wire() { net_.SetHook({}); }

  // The datagrams of one type from one side, oldest first; keepalives are the 32-byte transports.
  std::vector<Event> Of(bool fromA, uint8_t type, size_t size = 0) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.fromA == fromA && e.type == type && (size == 0 || e.size == size)) out.push_back(e);
    }
    return out;
  }
  size_t Count(bool fromA, uint8_t type, size_t size = 0) { return Of(fromA, type, size).size(); }

  std::atomic<bool> dropFromA{false}, dropFromB{false};

 private:
  fakes::MemNetwork& net_;
  const base::Addr a_;
  DevicePair& pair_;
  std::mutex mu_;
  std::vector<Event> events_;
};

constexpr size_t kKeepaliveSize = 32;

std::string PeerLine(const DevicePair::Side& s, const std::string& text) {
  return "D " + s.peer->String() + " - " + text;
}

// One packet each way: A initiates, B responds, both hold a current session.
// Each side's timers are through with a packet before the next one goes, so B's answer
// leaves after the keepalive it would have owed.
void WarmSettled(DevicePair& pair) {
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 60)));
  ASSERT_TRUE(pair.Settle());
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 60)));
  ASSERT_TRUE(pair.Settle());
  pair.a.tun->TakeWritten();
  pair.b.tun->TakeWritten();
}

// A stream of numbered packets both ways across several key renewals: the initiator renews
// its session every rekey_after_time, the responder never starts one, and not one packet is
// lost, changed or reordered by a key change.
TEST(TimersTraffic, StreamSurvivesRepeatedRekeys) {
  PairOptions opts;
  opts.workers = 2;
  opts.batch = 4;
  opts.net.socket_queue = 1 << 16;
  DevicePair pair(opts);
  pair.Start("rekey_after_time=2\nrekey_timeout=1\nreject_after_time=5\nkeepalive_timeout=1\n");
  WarmSettled(pair);
  const std::shared_ptr<device::Keypair> firstSession = pair.a.peer->keypairs().Current();
  ASSERT_TRUE(firstSession);

  constexpr auto kRun = 9s;
  constexpr auto kGap = 1ms;
  auto make = [&](DevicePair::Side& from, DevicePair::Side& to, uint32_t i) {
    const size_t size = 48 + (i * 131) % 1300;
    return i % 4 == 1 ? pair.V6(from, to, size, i) : pair.V4(from, to, size, i);
  };
  const auto start = Clock::now();
  std::atomic<uint32_t> sentAB{0}, sentBA{0};
  auto stream = [&](DevicePair::Side& from, DevicePair::Side& to, std::atomic<uint32_t>& sent) {
    for (uint32_t i = 0;; ++i) {
      const auto at = start + i * kGap;
      if (at >= start + kRun) break;
      std::this_thread::sleep_until(at);
      ASSERT_TRUE(from.tun->Inject(make(from, to, i)));
      sent = i + 1;
    }
  };
  // When each of the initiator's sessions was derived, sampled while the stream runs. (Derived,
  // not completed: the age that triggers a renewal counts from there.)
  std::mutex sampledMu;
  std::vector<int64_t> handshakes{firstSession->created};
  auto sampled = [&] {
    std::lock_guard lk(sampledMu);
    return handshakes;
  };
  std::atomic<bool> streaming{true};
  std::thread sampler([&] {
    std::shared_ptr<device::Keypair> last = firstSession;
    while (streaming.load()) {
      std::shared_ptr<device::Keypair> k = pair.a.peer->keypairs().Current();
      if (k && k != last) {
        last = k;
        std::lock_guard lk(sampledMu);
        handshakes.push_back(k->created);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread ab([&] { stream(pair.a, pair.b, sentAB); });
  std::thread ba([&] { stream(pair.b, pair.a, sentBA); });
  ab.join();
  ba.join();
  ASSERT_TRUE(pair.b.tun->WaitWritten(sentAB.load() + 1, 15s)) << pair.b.tun->PacketsWritten();
  ASSERT_TRUE(pair.a.tun->WaitWritten(sentBA.load() + 1, 15s)) << pair.a.tun->PacketsWritten();
  const auto elapsed = Clock::now() - start;
  // A renewal started by the last packets may still be under way; once it is through, every
  // initiation A sent was answered once and completed once, and B started none.
  const auto line = [&](DevicePair::Side& s, const char* text) { return s.log.Count(PeerLine(s, text)); };
  int completed = 0, initiations = 0, responsesIn = 0, responsesOut = 0, initiationsB = 0;
  const bool settled = Eventually([&] {
    completed = static_cast<int>(sampled().size());
    initiations = line(pair.a, "Sending handshake initiation");
    responsesIn = line(pair.a, "Received handshake response");
    responsesOut = line(pair.b, "Sending handshake response");
    initiationsB = line(pair.b, "Sending handshake initiation");
    return initiations == completed && responsesIn == completed && responsesOut == completed && initiationsB == 0;
  });
  streaming = false;
  sampler.join();
  EXPECT_TRUE(settled) << "sessions " << completed << ", A initiations " << initiations << ", A responses in "
                       << responsesIn << ", B responses out " << responsesOut << ", B initiations " << initiationsB;

  for (auto [from, to, sent] :
       {std::tuple{&pair.a, &pair.b, sentAB.load()}, std::tuple{&pair.b, &pair.a, sentBA.load()}}) {
    const auto written = to->tun->Written();
    ASSERT_EQ(written.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(written[i], make(*from, *to, i)) << "packet " << i;
  }
  EXPECT_EQ(pair.Net().Stats().queue_full, 0u);

  // Every renewal comes after the session reached rekey_after_time, and soon after.
  const std::vector<int64_t> sessions = sampled();
  ASSERT_GE(sessions.size(), 4u) << "at least three renewals in " << Seconds(elapsed) << " s";
  for (size_t i = 1; i < sessions.size(); ++i) {
    const double gap = static_cast<double>(sessions[i] - sessions[i - 1]) / 1e9;
    EXPECT_GE(gap, 2.0) << "renewal " << i;
    EXPECT_LT(gap, 3.0) << "renewal " << i;
  }
}

// Sets persistent_keepalive_interval on side `s` for its peer.
void SetPersistentKeepalive(DevicePair::Side& s, const DevicePair::Side& other, const std::string& range) {
  const std::string set = "set=1\npublic_key=" + other.key.publicKey().ToHex() +
                          "\npersistent_keepalive_interval=" + range + "\n\n";
  ASSERT_EQ(device::testing::Exchange(*s.dev, {set}), "errno=0\n\n");
}

// The seconds from `t0` to each event.
std::vector<double> Since(std::chrono::nanoseconds t0, const std::vector<Wire::Event>& events) {
  std::vector<double> out;
  for (const auto& e : events) {
    if (e.at >= t0) out.push_back(Seconds(e.at - t0));
  }
  return out;
}

// Each time in `got` lies within [want, want + slack] of its counterpart.
void ExpectTimes(const std::vector<double>& got, const std::vector<double>& want, double slack) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i], want[i]) << "event " << i;
    EXPECT_LE(got[i], want[i] + slack) << "event " << i;
  }
}

// The same with the lower bounds checked on `early` (the same events timed from an earlier origin).
void ExpectTimes(const std::vector<double>& early, const std::vector<double>& got, const std::vector<double>& want,
                 double slack) {
  ASSERT_EQ(early.size(), got.size());
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(early[i], want[i]) << "event " << i;
    EXPECT_LE(got[i], want[i] + slack) << "event " << i;
  }
}

// A peer that never answers: the initiator retries every rekey_timeout (plus jitter), gives
// up after max_handshake_attempts + 2 initiations and drops the packet that waited for the
// session, so a later session carries only what was sent after it.
TEST(TimersTraffic, SilentPeerSeriesRetriesGivesUpAndDropsStagedPackets) {
  DevicePair pair(Virtual());
  Wire wire(pair);
  wire.dropFromA = true;
  pair.Start("rekey_timeout=1\nmax_handshake_attempts=3\n");
  ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 80, 1)));
  ASSERT_TRUE(Eventually([&] { return Insides(pair.a.peer).queue().staged.Size() == 1; }));
  const std::string giveUp = PeerLine(pair.a, "Handshake did not complete after 5 attempts, giving up");
  pair.RunUntil([&] { return pair.a.log.Count(giveUp) > 0; }, 20s);
  ASSERT_TRUE(pair.a.log.WaitFor(giveUp));

  const auto inits = wire.Of(true, kInitiation);
  ASSERT_EQ(inits.size(), 5u);
  for (size_t i = 1; i < inits.size(); ++i) {
    const double gap = Seconds(inits[i].at - inits[i - 1].at);
    EXPECT_GE(gap, 1.0) << "retry " << i;
    EXPECT_LE(gap, 1.333 + 0.5) << "retry " << i;
  }
  std::vector<std::string> want;
  for (int t = 2; t <= 5; ++t) {
    want.push_back(PeerLine(pair.a, "Handshake did not complete after 1 seconds, retrying (try " +
                                        std::to_string(t) + ")"));
  }
  want.push_back(giveUp);
  std::vector<std::string> got;
  for (const auto& l : pair.a.log.Lines()) {
    if (l.find("Handshake did not complete") != std::string::npos) got.push_back(l);
  }
  EXPECT_EQ(got, want);
  // The line comes first; the staged packets go and the key wipe is armed right after it.
  EXPECT_TRUE(Eventually([&] {
    return Insides(pair.a.peer).queue().staged.Size() == 0 && pair.a.peer->timers().zeroKeyMaterial.IsPending();
  }));
  EXPECT_FALSE(pair.a.peer->timers().retransmitHandshake.IsPending());

  wire.dropFromA = false;
  const Bytes later = pair.V4(pair.a, pair.b, 80, 2);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, later));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{later});
}

struct KeepaliveCase {
  const char* name;
  std::vector<double> dataAt;        // seconds at which A sends B a data packet
  std::vector<double> keepalivesAt;  // when B's keepalives leave (lower bounds)
};

void PrintTo(const KeepaliveCase& c, std::ostream* os) { *os << c.name; }

class ReceivedDataKeepalive : public ::testing::TestWithParam<KeepaliveCase> {};

// A side that receives data and has nothing to send answers with a keepalive after
// keepalive_timeout, timed from the first packet it has not answered yet.
//
// Data arriving while that keepalive waits sets needAnotherKeepalive, and the expiry re-arms
// the timer once; but the keepalive it has just queued is itself an authenticated send, and
// its in-order sender usually disarms the timer again. The second keepalive is therefore
// optional (it would acknowledge nothing the first did not).
TEST_P(ReceivedDataKeepalive, BAnswersAfterKeepaliveTimeout) {
  const KeepaliveCase& c = GetParam();
  DevicePair pair(Virtual());
  Wire wire(pair);
  pair.Start("keepalive_timeout=1\n");
  WarmSettled(pair);
  // Lets A's own keepalive for the warm-up packet pass first.
  ASSERT_TRUE(pair.RunUntil([&] { return wire.Count(true, kTransport, kKeepaliveSize) >= 1; }, 10s));
  ASSERT_EQ(wire.Count(false, kTransport, kKeepaliveSize), 0u);

  auto& timers = pair.b.peer->timers();
  const auto t0 = pair.Now();
  auto at = [&](double seconds) {
    return t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  };
  bool askedForAnother = false;
  for (size_t i = 0; i < c.dataAt.size(); ++i) {
    pair.RunTo(at(c.dataAt[i]));
    const bool waiting = timers.sendKeepalive.IsPending();
    ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 100, static_cast<uint32_t>(i))));
    EXPECT_EQ(timers.needAnotherKeepalive.load(), waiting) << "packet " << i;
    askedForAnother |= waiting;
  }
  pair.RunTo(at(c.keepalivesAt.back() + 1.5));
  std::vector<double> got = Since(t0, wire.Of(false, kTransport, kKeepaliveSize));
  if (askedForAnother && got.size() == c.keepalivesAt.size() + 1) {
    EXPECT_GE(got.back(), c.keepalivesAt.back() + 1.0) << "the extra keepalive is one timeout later";
    got.pop_back();
  }
  ExpectTimes(got, c.keepalivesAt, 0.5);
  EXPECT_FALSE(timers.needAnotherKeepalive.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedDataKeepalive,
    ::testing::Values(KeepaliveCase{"OnePacket", {0}, {1}},
                      KeepaliveCase{"SecondPacketWhileWaiting", {0, 0.5}, {1}},
                      KeepaliveCase{"SecondPacketAfterTheKeepalive", {0, 1.4}, {1, 2.4}}),
    [](const auto& p) { return std::string(p.param.name); });


struct PersistentCase {
  const char* name;
  const char* interval;
  bool aSends, bSends;            // data every 300 ms, which re-arms A's timer at each traversal
  std::vector<double> keepalives; // when A's keepalives leave (lower bounds)
};

void PrintTo(const PersistentCase& c, std::ostream* os) { *os << c.name; }

class PersistentKeepalive : public ::testing::TestWithParam<PersistentCase> {};

// A's persistent keepalive goes out one interval after the last authenticated packet sent or
// received, so it is heard only on an idle link.
TEST_P(PersistentKeepalive, FollowsTheLastAuthenticatedPacket) {
  const PersistentCase& c = GetParam();
  DevicePair pair(Virtual());
  Wire wire(pair);
  pair.Start();
  WarmSettled(pair);
  const auto tSet = pair.Now();
  SetPersistentKeepalive(pair.a, pair.b, c.interval);
  // A nonzero interval sends one keepalive at once when set; the intervals count from it.
  auto t0 = pair.Now();
  if (std::string(c.interval) != "0") {
    ASSERT_TRUE(Eventually([&] { return wire.Count(true, kTransport, kKeepaliveSize) >= 1; }));
    t0 = wire.Of(true, kTransport, kKeepaliveSize)[0].at;
  }
  for (int i = 1; i * 300ms < 3500ms; ++i) {
    pair.RunTo(t0 + i * 300ms);
    if (c.aSends) {
      ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 60, static_cast<uint32_t>(i))));
    }
    if (c.bSends) {
      ASSERT_TRUE(pair.b.tun->Inject(pair.V4(pair.b, pair.a, 60, static_cast<uint32_t>(i))));
    }
  }
  pair.RunTo(t0 + 3500ms);
  // Each interval runs from the previous keepalive's arming, a little before its datagram
  // passed the wire: the lower bounds count from before the set, the upper ones from the wire.
  std::vector<Wire::Event> events;
  for (const auto& e : wire.Of(true, kTransport, kKeepaliveSize)) {
    if (e.at > t0) events.push_back(e);  // not the one sent when set
  }
  ExpectTimes(Since(tSet, events), Since(t0, events), c.keepalives, 0.4);
}

INSTANTIATE_TEST_SUITE_P(Cases, PersistentKeepalive,
                         ::testing::Values(PersistentCase{"Off", "0", false, false, {}},
                                           PersistentCase{"IdleLink", "1", false, false, {1, 2, 3}},
                                           PersistentCase{"ASendsData", "1", true, false, {}},
                                           PersistentCase{"AReceivesData", "1", false, true, {}}),
                         [](const auto& p) { return std::string(p.param.name); });

// With data sent and nothing heard back for keepalive_timeout + rekey_timeout (plus jitter),
// the sender starts a new handshake; the receiver's keepalive, due earlier, prevents it.
TEST(TimersTraffic, NewHandshakeOnlyWhenThePeerFallsSilent) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "B silent" : "B answers");
    DevicePair pair(Virtual());
    Wire wire(pair);
    pair.Start("keepalive_timeout=1\nrekey_timeout=1\n");
    WarmSettled(pair);
    ASSERT_TRUE(pair.RunUntil([&] { return wire.Count(true, kTransport, kKeepaliveSize) >= 1; }, 10s));
    wire.dropFromB = silent;
    const auto t0 = pair.Now();
    ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 100)));
    const std::string retry = PeerLine(pair.a, "Retrying handshake because we stopped hearing back after 2 seconds");
    if (!silent) {
      pair.RunTo(t0 + 3s);
      EXPECT_EQ(pair.a.log.Count(retry), 0);
      EXPECT_EQ(wire.Count(true, kInitiation), 1u);
      continue;
    }
    pair.RunUntil([&] { return pair.a.log.Count(retry) > 0; }, 10s);
    ASSERT_TRUE(pair.a.log.WaitFor(retry));
    ASSERT_TRUE(Eventually([&] { return wire.Count(true, kInitiation) >= 2; }));  // it follows the line
    const auto inits = Since(t0, wire.Of(true, kInitiation));
    EXPECT_GE(inits[0], 2.0);
    EXPECT_LE(inits[0], 2.333 + 0.5);
  }
}

// Keys not renewed for three times reject_after_time are wiped on both sides; the next packet
// then starts a fresh handshake and arrives. (rekey_timeout stays below the wipe time, so the
// last initiation does not hold back the next one.)
TEST(TimersTraffic, KeysWipedAfterThreeRejectTimes) {
  DevicePair pair(Virtual());
  pair.Start("reject_after_time=1\nrekey_timeout=1\n");
  const auto t0 = pair.Now();
  WarmSettled(pair);
  for (DevicePair::Side* s : {&pair.a, &pair.b}) ASSERT_TRUE(s->peer->keypairs().Current()) << s->v4;
  const std::string wiped = "Removing all keys, since we haven't received a new one in 3 seconds";
  pair.RunUntil([&] { return pair.a.log.Count(PeerLine(pair.a, wiped)) && pair.b.log.Count(PeerLine(pair.b, wiped)); },
                10s);
  for (DevicePair::Side* s : {&pair.a, &pair.b}) {
    ASSERT_TRUE(s->log.WaitFor(PeerLine(*s, wiped)));
  }
  EXPECT_GE(Seconds(pair.Now() - t0), 3.0);
  for (DevicePair::Side* s : {&pair.a, &pair.b}) {
    // The line comes first, the wipe right after it.
    EXPECT_TRUE(Eventually([&] {
      std::shared_lock lk(s->peer->keypairs().mutex);
      return !s->peer->keypairs().current && !s->peer->keypairs().previous && !s->peer->keypairs().nextLocked();
    })) << s->v4;
  }
  const Bytes again = pair.V4(pair.a, pair.b, 90, 9);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, again));
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{again});
  EXPECT_EQ(pair.a.log.Count(PeerLine(pair.a, "Sending handshake initiation")), 2);
}

// A one-way stream into the initiator: its send path never renews (rekey_after_time is the
// default 120 s), so the receive path does, once the session is older than reject_after_time
// minus keepalive_timeout minus rekey_timeout (5 - 1 - 2 = 2 s). Nothing is lost.
TEST(TimersTraffic, InitiatorRenewsFromTheReceivePath) {
  PairOptions opts;
  opts.net.socket_queue = 1 << 16;
  DevicePair pair(opts);
  pair.Start("reject_after_time=5\nkeepalive_timeout=1\nrekey_timeout=2\n");
  WarmSettled(pair);
  std::vector<int64_t> handshakes{pair.a.peer->lastHandshakeNano()};
  const auto start = Clock::now();
  uint32_t sent = 0;
  for (; Clock::now() < start + 5500ms; ++sent) {
    std::this_thread::sleep_until(start + sent * 2ms);
    ASSERT_TRUE(pair.b.tun->Inject(pair.V4(pair.b, pair.a, 200, sent)));
    const int64_t t = pair.a.peer->lastHandshakeNano();
    if (t != handshakes.back()) handshakes.push_back(t);
  }
  ASSERT_TRUE(pair.a.tun->WaitWritten(sent + 1, 15s));
  const auto written = pair.a.tun->Written();
  ASSERT_EQ(written.size(), sent);
  for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(written[i], pair.V4(pair.b, pair.a, 200, i)) << "packet " << i;

  ASSERT_GE(handshakes.size(), 3u);
  for (size_t i = 1; i < handshakes.size(); ++i) {
    const double gap = static_cast<double>(handshakes[i] - handshakes[i - 1]) / 1e9;
    EXPECT_GE(gap, 2.0) << "renewal " << i;
    EXPECT_LT(gap, 3.0) << "renewal " << i;
  }
  EXPECT_EQ(pair.b.log.Count(PeerLine(pair.b, "Sending handshake initiation")), 0);
}

// Keepalives come from other threads than the TUN reader (the timers, the handshake worker,
// the in-order receiver), each of which also sends what is staged. Sent while a stream flows,
// they leave the stream's order alone.
TEST(TimersTraffic, KeepalivesFromOtherThreadsKeepTheStreamInOrder) {
  PairOptions opts;
  opts.workers = 4;
  opts.logLevel = 1;
  opts.net.socket_queue = 1 << 16;
  DevicePair pair(opts);
  pair.Start();
  WarmSettled(pair);
  // As many keepalives as the thread can send: the wire drops them, so they cannot crowd the
  // data out of B's socket queue.
  pair.Net().SetHook([](fakes::Datagram& d) {
    return d.data.size() == kKeepaliveSize ? fakes::MemNetwork::Verdict::kDrop : fakes::MemNetwork::Verdict::kPass;
  });
  constexpr uint32_t kCount = 30000;
  std::atomic<bool> done{false};
  std::vector<std::thread> keepalives;
  for (int t = 0; t < 2; ++t) {
    keepalives.emplace_back([&] {
      while (!done.load()) pair.a.peer->SendKeepalive();
    });
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 60, i)));
    if (i % 64 == 0) std::this_thread::yield();
  }
  const bool all = pair.b.tun->WaitWritten(kCount + 1, 30s);  // and the warm-up packet
  done = true;
  for (auto& t : keepalives) t.join();
  ASSERT_TRUE(all) << pair.b.tun->PacketsWritten();
  const auto written = pair.b.tun->Written();
  ASSERT_EQ(written.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(SeqOf(written[i]), i);
  EXPECT_EQ(pair.Net().Stats().queue_full, 0u);
}

struct AgeCase {
  const char* name;
  std::chrono::seconds age;  // of the session when the packet goes
  bool fromInitiator;        // A sends it; otherwise B does and A receives it
  bool renews;               // A starts a new handshake
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

class SessionAge : public ::testing::TestWithParam<AgeCase> {};

// With the default times on an injected clock: the initiator renews when it sends under a
// session older than 120 s, or receives under one older than 180 - 10 - 5 = 165 s; the
// responder never starts a renewal for age.
TEST_P(SessionAge, OnlyTheInitiatorRenewsAnOldSession) {
  const AgeCase& c = GetParam();
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start();
  WarmSettled(pair);
  const int64_t first = pair.a.peer->lastHandshakeNano();
  // A's sender checks the session's age after each send it made; the warm-up packet's check
  // must be over before the clock moves, and no timer may be due at the jump (B has heard
  // back, A has answered), so only the packet below can start a renewal.
  const std::string heard = PeerLine(pair.b, "Receiving keepalive packet");
  auto keepaliveThrough = [&] {
    const int before = pair.b.log.Count(heard);
    pair.a.peer->SendKeepalive();
    return pair.b.log.WaitFor(heard, before + 1);
  };
  ASSERT_TRUE(keepaliveThrough());
  // A's keepalive timer, armed by the warm-up data, may have been armed after that keepalive.
  auto& ta = pair.a.peer->timers();
  auto& tb = pair.b.peer->timers();
  ASSERT_TRUE(Eventually([&] {
    if (ta.sendKeepalive.IsPending() && !keepaliveThrough()) return false;
    return !ta.sendKeepalive.IsPending() && !ta.newHandshake.IsPending() && !tb.sendKeepalive.IsPending() &&
           !tb.newHandshake.IsPending();
  }));
  // B logs the keepalive before A's sender may have checked its age. A keepalive whose send
  // fails is not checked, and its error line means the sender is through with everything
  // before it.
  pair.a.bind->SetSendError(base::Error::New("held back"));
  pair.a.peer->SendKeepalive();
  ASSERT_TRUE(pair.a.log.WaitFor("E " + pair.a.peer->String() + " - Failed to send data packets: held back"));
  pair.a.bind->SetSendError({});
  pair.Advance(c.age);
  DevicePair::Side& from = c.fromInitiator ? pair.a : pair.b;
  DevicePair::Side& to = c.fromInitiator ? pair.b : pair.a;
  const Bytes packet = pair.V4(from, to, 120, 5);
  ASSERT_TRUE(pair.Deliver(from, to, packet));
  EXPECT_EQ(to.tun->Written(), std::vector<Bytes>{packet});
  const std::string response = PeerLine(pair.a, "Received handshake response");
  if (c.renews) {
    const int64_t renewed = first + std::chrono::nanoseconds(c.age).count();
    ASSERT_TRUE(Eventually([&] { return pair.a.peer->lastHandshakeNano() == renewed; }));
    EXPECT_EQ(pair.a.log.Count(response), 2);
  } else {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pair.a.log.Count(response), 1);
  }
  EXPECT_EQ(pair.a.log.Count(PeerLine(pair.a, "Sending handshake initiation")), c.renews ? 2 : 1);
  EXPECT_EQ(pair.b.log.Count(PeerLine(pair.b, "Sending handshake initiation")), 0);
}

INSTANTIATE_TEST_SUITE_P(Defaults, SessionAge,
                         ::testing::Values(AgeCase{"InitiatorSendsAt119s", 119s, true, false},
                                           AgeCase{"InitiatorSendsAt121s", 121s, true, true},
                                           AgeCase{"InitiatorReceivesAt121s", 121s, false, false},
                                           AgeCase{"InitiatorReceivesAt164s", 164s, false, false},
                                           AgeCase{"InitiatorReceivesAt166s", 166s, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
