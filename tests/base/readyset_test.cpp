#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/readyset.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint64_t> Sorted(std::span<const uint64_t> tags) {
  std::vector<uint64_t> v(tags.begin(), tags.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Four events tagged 1 to 4, set as a case says, with or without a poke.
TEST(ReadySetTest, OneWaitReportsWhatIsReady) {
  struct Case {
    const char* name;
    std::vector<int> set;  // indexes of the events set
    bool poke;
    size_t room;  // tags the caller has room for
    int want;
    std::vector<uint64_t> tags;  // sorted; empty when `want` leaves it open which
  };
  const Case cases[] = {
      {"nothing ready", {}, false, 4, -1, {}},
      {"one ready, reported with its tag", {1}, false, 4, 1, {2}},
      {"the last one alone", {3}, false, 4, 1, {4}},
      {"several ready, all reported", {0, 2, 3}, false, 4, 3, {1, 3, 4}},
      {"more ready than room: as many as fit", {0, 1, 2, 3}, false, 2, 2, {}},
      {"only poked", {}, true, 4, 0, {}},
      {"poked beside two ready", {1, 3}, true, 4, 2, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ReadySet set;
    if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
    std::array<base::ReadyEvent, 4> evs;
    for (size_t i = 0; i < evs.size(); ++i) ASSERT_TRUE(set.Add(evs[i].Handle(), i + 1));
    for (int i : c.set) evs[static_cast<size_t>(i)].Set();
    if (c.poke) set.Poke();
    std::vector<uint64_t> tags(c.room);
    bool poked = !c.poke;  // the wait must set it either way
    const int n = set.Wait(tags, 0, &poked);
    ASSERT_EQ(n, c.want);
    EXPECT_EQ(poked, c.poke);
    if (!c.tags.empty()) {
      EXPECT_EQ(Sorted(std::span(tags).first(static_cast<size_t>(n))), c.tags);
    }
    // Level-triggered: what was set is still reported; the poke was taken.
    if (!c.set.empty()) {
      EXPECT_EQ(set.Wait(tags, 0, &poked), static_cast<int>(std::min(c.set.size(), c.room)));
      EXPECT_FALSE(poked);
    }
  }
}

TEST(ReadySetTest, ReportsReadableHandlesPokesAndTimeouts) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  base::ReadyEvent a, b;
  ASSERT_TRUE(set.Add(a.Handle(), 1));
  ASSERT_TRUE(set.Add(b.Handle(), 2));
  std::array<uint64_t, 4> tags{};
  EXPECT_EQ(set.Wait(tags, 0), -1);  // nothing readable

  b.Set();
  ASSERT_EQ(set.Wait(tags, 0), 1);
  EXPECT_EQ(tags[0], 2u);
  ASSERT_EQ(set.Wait(tags, 0), 1);  // level-triggered: still set, still reported

  a.Set();
  EXPECT_EQ(set.Wait(tags, 0), 2);
  b.Clear();
  a.Clear();
  EXPECT_EQ(set.Wait(tags, 0), -1);

  a.Set();
  set.Remove(a.Handle());
  EXPECT_EQ(set.Wait(tags, 0), -1);  // removed handles are not watched
  EXPECT_TRUE(set.Add(a.Handle(), 7));
  EXPECT_TRUE(set.Add(a.Handle(), 8));  // a second Add retags
  ASSERT_EQ(set.Wait(tags, 0), 1);
  EXPECT_EQ(tags[0], 8u);
  EXPECT_FALSE(set.Add(-1, 3));
}

TEST(ReadySetTest, APokeEndsAWaitFromAnotherThread) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  std::array<uint64_t, 1> tags{};
  std::thread poker([&] { set.Poke(); });
  EXPECT_EQ(set.Wait(tags, -1), 0);
  poker.join();
  EXPECT_EQ(set.Wait(tags, 0), -1);  // the poke was taken
  set.Poke();                         // before the wait: the next wait ends at once
  EXPECT_EQ(set.Wait(tags, -1), 0);
}

// A poke that comes with a ready handle is taken by the same wait: the caller must hear of it.
TEST(ReadySetTest, APokeBesideAReadyHandleIsReported) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  base::ReadyEvent ev;
  ASSERT_TRUE(set.Add(ev.Handle(), 5));
  ev.Set();
  set.Poke();
  std::array<uint64_t, 4> tags{};
  bool poked = false;
  ASSERT_EQ(set.Wait(tags, -1, &poked), 1);
  EXPECT_EQ(tags[0], 5u);
  EXPECT_TRUE(poked);
  ASSERT_EQ(set.Wait(tags, 0, &poked), 1);  // level-triggered handle, the poke gone
  EXPECT_FALSE(poked);
}

// What Wait does with the set while another thread changes it: an Add or Remove is taken up by the
// wait in progress, which goes on waiting.
TEST(ReadySetTest, ChangesDuringAWaitTakeEffectWithoutEndingIt) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  base::ReadyEvent a, later;
  ASSERT_TRUE(set.Add(a.Handle(), 1));
  std::array<uint64_t, 4> tags{};
  std::atomic<int> returned{-2};
  std::thread waiter([&] { returned = set.Wait(tags, -1); });
  std::this_thread::sleep_for(20ms);  // the wait has started (if not, the checks below still hold)
  ASSERT_TRUE(set.Add(later.Handle(), 9));
  set.Remove(a.Handle());
  a.Set();  // removed: not a reason to return
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), -2) << "the wait returned for a change of the set";
  later.Set();
  waiter.join();
  ASSERT_EQ(returned.load(), 1);
  EXPECT_EQ(tags[0], 9u);
}

// Once Remove returns, the owner may close the handle, and the next object may get its value:
// no wait looks at the old handle again, nor reports the new object.
TEST(ReadySetTest, AHandleRemovedAndClosedDuringAWaitIsNeverLookedAtAgain) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  auto doomed = std::make_unique<base::ReadyEvent>();
  base::ReadyEvent keep;
  const intptr_t doomedHandle = doomed->Handle();
  ASSERT_TRUE(set.Add(doomedHandle, 1));
  ASSERT_TRUE(set.Add(keep.Handle(), 2));
  std::array<uint64_t, 4> tags{};
  auto wait = std::async(std::launch::async, [&] { return set.Wait(tags, -1); });
  std::this_thread::sleep_for(20ms);
  set.Remove(doomedHandle);
  doomed.reset();
  // Likely to be given the closed handle's value.
  std::vector<std::unique_ptr<base::ReadyEvent>> successors;
  for (int i = 0; i < 4; ++i) {
    successors.push_back(std::make_unique<base::ReadyEvent>());
    successors.back()->Set();
  }
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout) << "the wait ended without a ready handle";
  keep.Set();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(wait.get(), 1);
  EXPECT_EQ(tags[0], 2u);
}

// A handle closed while still in the set (its owner forgot the Remove) is dropped: the waits go
// on, neither failing nor returning at once, and the rest of the set is still watched.
TEST(ReadySetTest, AHandleClosedWithoutRemoveIsDroppedAndTheWaitsGoOn) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  auto closed = std::make_unique<base::ReadyEvent>();
  base::ReadyEvent other;
  ASSERT_TRUE(set.Add(closed->Handle(), 1));
  ASSERT_TRUE(set.Add(other.Handle(), 2));
  closed->Set();
  closed.reset();
  std::array<uint64_t, 4> tags{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(set.Wait(tags, 60), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms) << "the wait returned at once";

  auto wait = std::async(std::launch::async, [&] { return set.Wait(tags, -1); });
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout) << "an unbounded wait returned";
  other.Set();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(wait.get(), 1);
  EXPECT_EQ(tags[0], 2u);
}

// Handles come and go (added set, removed, closed) while one thread keeps waiting: no wait fails,
// none reports a tag that was never added, and every Remove returns.
TEST(ReadySetTest, ChurnBesideAWaitingThread) {
  base::ReadySet set;
  if (!set.Supported()) GTEST_SKIP() << "no shared wait on this platform";
  constexpr uint64_t kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread waiter([&] {
    std::array<uint64_t, 8> tags{};
    while (!stop.load()) {
      const int n = set.Wait(tags, -1);
      if (n < 0) ++bad;
      for (int i = 0; i < n; ++i) {
        if (tags[static_cast<size_t>(i)] == 0 || tags[static_cast<size_t>(i)] > kRounds) ++bad;
      }
    }
  });
  for (uint64_t round = 1; round <= kRounds; ++round) {
    base::ReadyEvent ev;
    ASSERT_TRUE(set.Add(ev.Handle(), round));
    if (round % 2) ev.Set();
    if (round % 3 == 0) std::this_thread::yield();
    set.Remove(ev.Handle());
  }
  stop = true;
  set.Poke();
  waiter.join();
  EXPECT_EQ(bad.load(), 0);
}

// One wait takes a bounded number of handles; the set says no beyond it rather than failing later.
TEST(ReadySetTest, AFullSetRefusesMoreAndWatchesItsLastSlot) {
#if !defined(_WIN32)
  GTEST_SKIP() << "an epoll set has no such bound";
#else
  base::ReadySet set;
  ASSERT_TRUE(set.Supported());
  std::vector<std::unique_ptr<base::ReadyEvent>> evs;
  for (int i = 0; i <= base::ReadySet::kMaxHandles; ++i) evs.push_back(std::make_unique<base::ReadyEvent>());
  for (int i = 0; i < base::ReadySet::kMaxHandles; ++i) {
    ASSERT_TRUE(set.Add(evs[static_cast<size_t>(i)]->Handle(), static_cast<uint64_t>(i) + 1)) << i;
  }
  EXPECT_FALSE(set.Add(evs.back()->Handle(), 100));
  EXPECT_TRUE(set.Add(evs.front()->Handle(), 50));  // retagging takes no slot
  evs[base::ReadySet::kMaxHandles - 1]->Set();
  evs.front()->Set();
  std::array<uint64_t, 4> tags{};
  ASSERT_EQ(set.Wait(tags, 0), 2);
  EXPECT_EQ(Sorted(std::span(tags).first(2)), (std::vector<uint64_t>{50, base::ReadySet::kMaxHandles}));
  set.Remove(evs.front()->Handle());
  EXPECT_TRUE(set.Add(evs.back()->Handle(), 100));  // a freed slot can be taken
#endif
}

}  // namespace
