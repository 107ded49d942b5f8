#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "device/timer.h"
#include "fakes/eventually.h"

namespace device {
namespace {

using base::Clock;
using base::ManualClock;
using base::SystemClock;

// Durations and clock readings are int64 nanoseconds throughout, so 20 * kMs is 20,000,000.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

using fakes::Eventually;

// One-shot latch between a test and its callbacks. Once open it stays open, so a Wait that comes
// after Open returns at once and the order of the two does not matter.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up after ten seconds, so a failing test ends instead of hanging.
  void Wait() {
    std::unique_lock lk(mu_);
    // A timeout looks the same to the caller as an opened gate, so tests rely on the assertions
    // that follow, not on Wait itself.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records every expiry: the duration it was given and the clock's time.
struct Recorder {
  explicit Recorder(Clock& c) : clock(c) {}
  // The returned function captures this, so a Recorder has to outlive the timers using it and must
  // not move. Tests declare it before its timer, which makes it the later of the two to be
  // destroyed.
  Timer::Expiry Fn() {
    return [this](int64_t d) {
      std::lock_guard lk(mu);
      fired.push_back({d, clock.Now()});
    };
  }
  // Returns a copy made under the lock, so callers can iterate over it while expiries are still
  // being recorded.
  std::vector<std::pair<int64_t, int64_t>> Fired() {
    std::lock_guard lk(mu);
    return fired;
  }
  Clock& clock;
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> fired;
};

class TimerServiceTest : public ::testing::Test {
 protected:
  // Must run before Advance, which dereferences svc_. A second call in one test would replace
  // svc_, and TearDown would then close only the newer service.
  std::shared_ptr<TimerService> Service(unsigned maxWorkers = 64) {
    TimerService::Options o;
    o.clock = &clock_;
    o.maxWorkers = maxWorkers;
    svc_ = TimerService::Create(o);
    return svc_;
  }
  // For tests with no blocked callback: once it returns, the expiries that became due have run and
  // their effects can be asserted.
  void Advance(int64_t ns) {
    clock_.Advance(ns);
    svc_->Settle();
  }
  void TearDown() override {
    if (svc_) svc_->Close();
  }

  // Declared before svc_ so that it is destroyed after it: the service is given a plain pointer to
  // this clock.
  ManualClock clock_;
  std::shared_ptr<TimerService> svc_;
};

// Each case is a script of operations on one timer and the durations its
// expiry function must receive, in order.
struct Step {
  enum Op { kMod, kDel, kDelSync, kAdvance } op;
  // Nanoseconds: the duration for kMod, the step for kAdvance. kDel and kDelSync ignore it.
  int64_t value = 0;
};
struct ScriptCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int64_t> fired;
  bool pendingAtEnd;
};

TEST_F(TimerServiceTest, ScriptedModDelSemantics) {
  using S = Step;
  // Re-arming, traced from a case's start: Mod(5 s) at 0, then Mod(10 s) at 3 s moves the deadline
  // to 13 s. Advancing by 9 s reaches only 12 s, so nothing has fired and the timer is pending;
  // advancing by 10 s instead fires it once, with 10 s and not 5 s.
  const std::vector<ScriptCase> cases = {
      {"fires once after its duration",
       {{S::kMod, 5 * kSec}, {S::kAdvance, 5 * kSec - 1}, {S::kAdvance, 1}, {S::kAdvance, 60 * kSec}},
       {5 * kSec},
       false},
      {"not yet due stays pending", {{S::kMod, 5 * kSec}, {S::kAdvance, 5 * kSec - 1}}, {}, true},
      {"re-arm replaces the deadline and the duration",
       {{S::kMod, 5 * kSec}, {S::kAdvance, 3 * kSec}, {S::kMod, 10 * kSec}, {S::kAdvance, 9 * kSec}},
       {},
       true},
      {"re-armed timer fires once with the last duration",
       {{S::kMod, 5 * kSec}, {S::kAdvance, 3 * kSec}, {S::kMod, 10 * kSec}, {S::kAdvance, 10 * kSec}},
       {10 * kSec},
       false},
      {"re-arm to an earlier deadline", {{S::kMod, 50 * kSec}, {S::kMod, 1 * kSec}, {S::kAdvance, kSec}}, {kSec}, false},
      {"del disarms", {{S::kMod, 5 * kSec}, {S::kDel}, {S::kAdvance, 60 * kSec}}, {}, false},
      {"delsync disarms", {{S::kMod, 5 * kSec}, {S::kDelSync}, {S::kAdvance, 60 * kSec}}, {}, false},
      {"zero duration never fires", {{S::kMod, 0}, {S::kAdvance, 60 * kSec}}, {}, false},
      {"negative duration never fires", {{S::kMod, -kSec}, {S::kAdvance, 60 * kSec}}, {}, false},
      {"zero duration disarms an armed timer", {{S::kMod, 5 * kSec}, {S::kMod, 0}, {S::kAdvance, 60 * kSec}}, {}, false},
      {"fired timer can be armed again",
       {{S::kMod, kSec}, {S::kAdvance, kSec}, {S::kMod, 2 * kSec}, {S::kAdvance, 2 * kSec}},
       {kSec, 2 * kSec},
       false},
      {"del after firing is harmless", {{S::kMod, kSec}, {S::kAdvance, kSec}, {S::kDel}}, {kSec}, false},
      {"huge duration saturates instead of wrapping",
       {{S::kMod, INT64_MAX}, {S::kAdvance, 3600 * kSec}},
       {},
       true},
  };
  // The service and clock are shared by all cases and time is not reset between them, so only
  // times relative to a case's start matter. The INT64_MAX case needs saturation because any
  // positive clock reading plus that duration exceeds int64.
  auto svc = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec(clock_);
    // Destroyed at the end of each iteration, so a timer left pending by one case cannot fire
    // during the next.
    Timer t(svc, rec.Fn());
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Step::kMod: t.Mod(s.value); break;
        case Step::kDel: t.Del(); break;
        case Step::kDelSync: t.DelSync(); break;
        case Step::kAdvance: Advance(s.value); break;
      }
    }
    std::vector<int64_t> got;
    for (auto& [d, at] : rec.Fired()) got.push_back(d);
    EXPECT_EQ(got, c.fired);
    EXPECT_EQ(t.IsPending(), c.pendingAtEnd);
  }
}

TEST_F(TimerServiceTest, PendingUntilTheExpiryTakesTheDuration) {
  auto svc = Service();
  Gate release;
  // Starts as true so that the test also fails if the callback never runs.
  std::atomic<bool> pendingInside{true};
  // The lambda needs a pointer to the timer it is being passed to, so the pointer is filled in
  // after construction and before arming.
  Timer* self = nullptr;
  Timer t(svc, [&](int64_t) {
    pendingInside = self->IsPending();
    release.Open();
  });
  self = &t;
  t.Mod(kSec);
  EXPECT_TRUE(t.IsPending());
  Advance(kSec);
  // The callback opens the gate after storing its result, so the value read below is the one it
  // saw.
  release.Wait();
  EXPECT_FALSE(pendingInside.load());
  EXPECT_FALSE(t.IsPending());
}

// Many timers with random arms and disarms against a model of when each must
// fire; checks the heap's ordering and that each arming fires at most once.
TEST_F(TimerServiceTest, ManyTimersFireAtTheirDeadlinesOnly) {
  auto svc = Service();
  constexpr int kTimers = 3000;
  // The fixed seed repeats the same operations in every run, so a reported timer and round can be
  // reproduced.
  std::mt19937_64 rng(7);
  // Held by pointer because the callbacks keep each Recorder's address, which must survive growth
  // of the vector.
  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<Timer> timers;
  std::vector<std::optional<int64_t>> due(kTimers);       // model deadline
  std::vector<int64_t> armedWith(kTimers, 0);
  std::vector<std::vector<int64_t>> expected(kTimers);   // durations, in order
  for (int i = 0; i < kTimers; i++) {
    recs.push_back(std::make_unique<Recorder>(clock_));
    timers.emplace_back(svc, recs.back()->Fn());
  }
  for (int round = 0; round < 40; round++) {
    // 750 operations per round on randomly picked timers. One timer may be picked several times,
    // and its last operation decides the model's deadline.
    for (int k = 0; k < kTimers / 4; k++) {
      int i = static_cast<int>(rng() % kTimers);
      if (rng() % 4 == 0) {
        timers[i].Del();
        due[i].reset();
      } else {
        // From 1 ns to 20 s. Zero is excluded because Mod(0) disarms, which the model would
        // wrongly record as a deadline.
        int64_t d = static_cast<int64_t>(1 + rng() % (20 * kSec));
        timers[i].Mod(d);
        due[i] = clock_.Now() + d;
        armedWith[i] = d;
      }
    }
    const int64_t step = static_cast<int64_t>(rng() % (3 * kSec));
    Advance(step);
    const int64_t now = clock_.Now();
    for (int i = 0; i < kTimers; i++) {
      // The boundary is inclusive: a deadline equal to the current time has already fired.
      if (due[i] && *due[i] <= now) {
        expected[i].push_back(armedWith[i]);
        due[i].reset();
      }
      ASSERT_EQ(timers[i].IsPending(), due[i].has_value()) << "timer " << i << " round " << round;
    }
  }
  // Longer than the largest duration of 20 s, so whatever is still armed fires here.
  Advance(30 * kSec);
  for (int i = 0; i < kTimers; i++) {
    if (due[i]) expected[i].push_back(armedWith[i]);
    std::vector<int64_t> got;
    for (auto& [d, at] : recs[i]->Fired()) got.push_back(d);
    ASSERT_EQ(got, expected[i]) << "timer " << i;
  }
  EXPECT_EQ(svc->Armed(), 0u);
}

// The firing was handed to the (only, busy) expiry thread but has not checked
// the duration yet when Del or Mod comes: it must do nothing.
TEST_F(TimerServiceTest, DisarmBetweenExpiryAndFiringDoesNothing) {
  // With a single expiry thread, the blocked callback keeps a and b queued after they fall due.
  auto svc = Service(/*maxWorkers=*/1);
  Gate started, release;
  Timer blocker(svc, [&](int64_t) {
    started.Open();
    release.Wait();
  });
  Recorder deleted(clock_), rearmed(clock_);
  Timer a(svc, deleted.Fn());
  Timer b(svc, rearmed.Fn());

  blocker.Mod(kSec);
  a.Mod(2 * kSec);
  b.Mod(2 * kSec);
  clock_.Advance(kSec);
  started.Wait();
  clock_.Advance(kSec);
  // Armed drops to zero once due timers are handed over, even though their callbacks have not run.
  ASSERT_TRUE(Eventually([&] { return svc->Armed() == 0; }));  // both queued behind the blocker
  a.Del();
  // The clock stands at 2 s, so the new deadline is 12 s. The queued firing must not consume the
  // new duration; the Advance below reaches 12 s and gives exactly one expiry.
  b.Mod(10 * kSec);
  release.Open();
  svc->Settle();
  EXPECT_TRUE(deleted.Fired().empty());
  EXPECT_TRUE(rearmed.Fired().empty()) << "re-armed timer fired early";
  EXPECT_TRUE(b.IsPending());
  Advance(10 * kSec);
  ASSERT_EQ(rearmed.Fired().size(), 1u);
  EXPECT_EQ(rearmed.Fired()[0].first, 10 * kSec);
  EXPECT_TRUE(deleted.Fired().empty());
}

TEST_F(TimerServiceTest, SlowExpiryDoesNotHoldBackOtherTimers) {
  auto svc = Service();
  Gate started, release;
  Timer slow(svc, [&](int64_t) {
    started.Open();
    release.Wait();
  });
  std::atomic<int> others{0};
  std::vector<Timer> fast;
  for (int i = 0; i < 8; i++) fast.emplace_back(svc, [&](int64_t) { others++; });

  slow.Mod(kSec);
  clock_.Advance(kSec);
  started.Wait();
  for (auto& t : fast) t.Mod(kSec);
  clock_.Advance(kSec);
  // Checked before release opens, so all eight ran while the slow callback was still blocked.
  EXPECT_TRUE(Eventually([&] { return others.load() == 8; }));
  release.Open();
  svc->Settle();
  EXPECT_EQ(others.load(), 8);
}

TEST_F(TimerServiceTest, OneTimerNeverRunsTwiceAtOnce) {
  auto svc = Service();
  Gate started, release;
  std::atomic<int> inside{0}, maxInside{0}, runs{0};
  Timer t(svc, [&](int64_t) {
    int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    // Only the first run blocks; a second one started too early would pass straight through and
    // show up in runs and maxInside.
    if (++runs == 1) {
      started.Open();
      release.Wait();
    }
    --inside;
  });
  t.Mod(kSec);
  clock_.Advance(kSec);
  started.Wait();
  t.Mod(kSec);  // due again while the first run is still inside
  clock_.Advance(kSec);
  ASSERT_TRUE(Eventually([&] { return svc->Armed() == 0; }));
  EXPECT_EQ(runs.load(), 1);
  release.Open();
  svc->Settle();
  // The second firing was postponed until the first run ended, not dropped.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(maxInside.load(), 1);
}

TEST_F(TimerServiceTest, DelSyncWaitsForItsOwnRunningExpiryOnly) {
  auto svc = Service();
  Gate started, release;
  std::atomic<bool> finished{false};
  Timer running(svc, [&](int64_t) {
    started.Open();
    release.Wait();
    finished = true;
  });
  Timer other(svc, [](int64_t) {});
  running.Mod(kSec);
  other.Mod(5 * kSec);
  clock_.Advance(kSec);
  started.Wait();

  other.DelSync();  // a different timer: must not wait for the running one
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(other.IsPending());

  std::atomic<bool> returned{false};
  bool finishedAtReturn = false;
  std::thread stopper([&] {
    running.DelSync();
    // Sampled as soon as DelSync returns, to show that the callback had finished by then. The
    // plain bool is read only after join, which orders the two accesses.
    finishedAtReturn = finished.load();
    returned = true;
  });
  // Gives DelSync time to return too early. A slow thread start could hide such a failure but
  // cannot cause a false one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  release.Open();
  stopper.join();
  EXPECT_TRUE(finishedAtReturn);
}

TEST_F(TimerServiceTest, ExpiryMayReArmAndStopItself) {
  auto svc = Service();
  std::atomic<int> runs{0};
  Timer* self = nullptr;
  Timer t(svc, [&](int64_t d) {
    if (++runs < 3) {
      self->Mod(d);
    } else {
      self->DelSync();  // from inside: must not wait for itself
    }
  });
  self = &t;
  t.Mod(kSec);
  // Settling after each second lets the callback re-arm before the next step. It fires at 1, 2 and
  // 3 s; the last two steps find nothing armed.
  for (int i = 0; i < 5; i++) Advance(kSec);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_FALSE(t.IsPending());
}

TEST_F(TimerServiceTest, DestroyedTimerNeverCallsItsExpiry) {
  auto svc = Service(/*maxWorkers=*/1);
  Gate started, release;
  Timer blocker(svc, [&](int64_t) {
    started.Open();
    release.Wait();
  });
  // Shared with the callbacks, so the counter stays valid for as long as either of them exists.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto victim = std::make_unique<Timer>(svc, [calls](int64_t) { (*calls)++; });
  auto armedVictim = std::make_unique<Timer>(svc, [calls](int64_t) { (*calls)++; });
  blocker.Mod(kSec);
  victim->Mod(2 * kSec);
  armedVictim->Mod(50 * kSec);
  clock_.Advance(kSec);
  started.Wait();
  clock_.Advance(kSec);
  ASSERT_TRUE(Eventually([&] { return svc->Armed() == 1; }));  // victim is queued
  // Covers two states: victim is destroyed while queued for the busy thread, armedVictim while
  // still waiting for its deadline.
  victim.reset();
  armedVictim.reset();
  EXPECT_EQ(svc->Armed(), 0u);
  release.Open();
  Advance(60 * kSec);
  EXPECT_EQ(calls->load(), 0);
}

TEST_F(TimerServiceTest, TimerDestroyedByItsOwnExpiry) {
  auto svc = Service();
  std::atomic<bool> ran{false};
  // The callback owns the holder, which owns the timer, which owns the callback. This cycle lasts
  // until the callback resets the holder.
  auto holder = std::make_shared<std::unique_ptr<Timer>>();
  *holder = std::make_unique<Timer>(svc, [holder, &ran](int64_t) {
    ran = true;
    // Destroys the timer from inside its own callback, so destruction must not wait for this run,
    // and the callable has to stay alive until it returns.
    holder->reset();
  });
  (*holder)->Mod(kSec);
  std::weak_ptr<std::unique_ptr<Timer>> weak = holder;
  holder.reset();  // now only the timer's own expiry keeps it
  Advance(kSec);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST_F(TimerServiceTest, CloseWaitsForRunningExpiryAndStopsFiring) {
  auto svc = Service();
  Gate started, release;
  std::atomic<bool> finished{false};
  Timer running(svc, [&](int64_t) {
    started.Open();
    release.Wait();
    finished = true;
  });
  Recorder rec(clock_);
  Timer later(svc, rec.Fn());
  running.Mod(kSec);
  later.Mod(2 * kSec);
  clock_.Advance(kSec);
  started.Wait();
  // Close blocks until the running callback ends, so it needs its own thread while this one opens
  // the gate.
  std::thread closer([&] { svc->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.Open();
  closer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(svc->Workers(), 0u);
  // Arming after Close must have no effect; the final check covers both this arming and the
  // earlier one for 2 s.
  later.Mod(kSec);
  clock_.Advance(10 * kSec);
  svc->Settle();
  EXPECT_TRUE(rec.Fired().empty());
  svc->Close();  // idempotent
}

TEST(TimerServiceIdle, ExtraExpiryThreadsRetire) {
  ManualClock clock;
  TimerService::Options o;
  o.clock = &clock;
  o.minWorkers = 1;
  o.maxWorkers = 8;
  o.idleRetire = std::chrono::milliseconds(1);
  auto svc = TimerService::Create(o);
  Gate release;
  std::atomic<int> inside{0};
  std::vector<Timer> timers;
  for (int i = 0; i < 6; i++) {
    timers.emplace_back(svc, [&](int64_t) {
      inside++;
      release.Wait();
    });
    // Armed before the next emplace_back, which may reallocate the vector, so relocating a Timer
    // must preserve its arming.
    timers.back().Mod(kSec);
  }
  clock.Advance(kSec);
  // Six callbacks blocked at the same time need six threads, above the minimum of one that the
  // pool must shrink back to.
  ASSERT_TRUE(Eventually([&] { return inside.load() == 6; }));
  EXPECT_GE(svc->Workers(), 6u);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return svc->Workers() == 1; }));
  svc->Close();
}

TEST(TimerServiceRealClock, FiresOnTheSystemClock) {
  auto svc = TimerService::Create();
  Gate fired;
  std::atomic<int64_t> elapsed{0};
  // Read before arming, so the measured time cannot fall below the duration. There is no upper
  // bound because a busy machine may fire late.
  const int64_t start = SystemClock().Now();
  Timer t(svc, [&](int64_t) {
    elapsed = SystemClock().Now() - start;
    fired.Open();
  });
  t.Mod(20 * kMs);
  fired.Wait();
  EXPECT_GE(elapsed.load(), 20 * kMs);
  svc->Close();
}

}  // namespace
}  // namespace device
