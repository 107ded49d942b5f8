#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#include "base/readyset.h"

namespace {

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

}  // namespace
