/*
 * Exercises a counter that threads wait on until it reaches zero, an event that closes once and
 * stays closed, and a guard that runs a function once. Threads report through atomics, and each is
 * joined before the locals it refers to go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsAfterEveryWorkerIsDone) {
  base::WaitGroup wg;
  wg.Wait();  // zero: returns at once
  constexpr int kWorkers = 8;
  std::atomic<int> finished{0};
  std::atomic<bool> go{false};
  // The whole count is added before any worker starts, so no early Done can bring it to zero while
  // others are still to come.
  wg.Add(kWorkers);
  EXPECT_EQ(wg.Count(), kWorkers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    // Workers spin on the flag, so the check that nobody has been released yet cannot race with
    // them.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      ++finished;
      wg.Done();
    });
  }
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    wg.Wait();
    EXPECT_EQ(finished.load(), kWorkers);
    waited = true;
  });
  EXPECT_FALSE(waited.load());  // no worker has run yet
  go = true;
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupDeathTest, NegativeCountStops) {
  // This style runs the death test in a freshly executed process instead of a bare fork, which
  // matters in a binary that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

TEST(ClosedEvent, CloseOnceWakesEveryWaiter) {
  base::ClosedEvent ev;
  EXPECT_FALSE(ev.IsClosed());
  EXPECT_FALSE(ev.WaitFor(0ns));
  EXPECT_FALSE(ev.WaitFor(1ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    // Odd waiters use the unlimited wait, even ones the largest possible limit, which would
    // overflow if simply added to the current time.
    waiters.emplace_back([&, i] {
      if (i % 2) {
        ev.Wait();
        ++woken;
      } else if (ev.WaitFor(std::chrono::nanoseconds::max())) {
        ++woken;
      }
    });
  }
  // Some waiters may not have begun waiting yet; they must still return, because the closed state
  // persists.
  EXPECT_TRUE(ev.Close());
  EXPECT_FALSE(ev.Close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 6);
  EXPECT_TRUE(ev.IsClosed());
  EXPECT_TRUE(ev.WaitFor(0ns));
  ev.Wait();  // later waiters return at once
}

TEST(ClosedEvent, ConcurrentCloseHasOneWinner) {
  base::ClosedEvent ev;
  std::atomic<int> winners{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      if (ev.Close()) ++winners;
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(Once, RunsOnceAndLaterCallersSeeItsEffect) {
  base::Once once;
  std::atomic<int> runs{0};
  int value = 0;  // written inside the run, read by every caller without other synchronisation
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Callers that arrive during the sleep must block until the run ends, or they would read
      // value as 0.
      once.Do([&] {
        std::this_thread::sleep_for(1ms);
        value = 42;
        ++runs;
      });
      if (value == 42) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
