// Remote-caused log lines: a few a second of each kind, then a count of the rest.
#include <gtest/gtest.h>

#include <chrono>

#include "device/lograte.h"
#include "datapath_fixture.h"

namespace {

using namespace std::chrono_literals;
using device::RemoteLine;
using device::RemoteLogLimiter;
using namespace datapathtest;

TEST(RemoteLogLimiterTest, WindowsAndHeldCounts) {
  RemoteLogLimiter lim;
  constexpr int64_t s = RemoteLogLimiter::kWindowNano;
  int64_t t = 5 * s;
  uint64_t held = 99;
  for (uint32_t i = 0; i < RemoteLogLimiter::kPerWindow; ++i) {
    ASSERT_TRUE(lim.Admit(RemoteLine::UnknownType, t + i, held));
    EXPECT_EQ(held, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(lim.Admit(RemoteLine::UnknownType, t + s - 1, held));
  // Another kind has a budget of its own.
  EXPECT_TRUE(lim.Admit(RemoteLine::InvalidMAC, t + 10, held));
  EXPECT_EQ(held, 0u);
  // The next window: the first line carries the count of the held-back ones, once.
  ASSERT_TRUE(lim.Admit(RemoteLine::UnknownType, t + s, held));
  EXPECT_EQ(held, 1000u);
  ASSERT_TRUE(lim.Admit(RemoteLine::UnknownType, t + s + 1, held));
  EXPECT_EQ(held, 0u);
  // A clock that steps back opens a window instead of silencing the kind for good.
  for (int i = 0; i < 10; ++i) lim.Admit(RemoteLine::Replay, t, held);
  EXPECT_TRUE(lim.Admit(RemoteLine::Replay, t - 100 * s, held));
  EXPECT_EQ(held, 5u);
}

// A flood of datagrams of no kind through the real receive path writes five lines, and the
// next second's first line says how many were held back.
TEST(RemoteLogLimiterTest, FloodOfUnknownDatagrams) {
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start();
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) pair.Net().Inject({pair.a.bind->Local4(), pair.b.bind->Local4(), Bytes(40, 0xee)});
  // Queued behind the flood on the same socket: once it is logged, the flood was handled.
  Bytes badInit(148, 0);
  badInit[0] = 1;
  pair.Net().Inject({pair.a.bind->Local4(), pair.b.bind->Local4(), badInit});
  ASSERT_TRUE(pair.b.log.WaitFor("D Received packet with invalid mac1"));
  EXPECT_EQ(pair.b.log.Count("D Received message with unknown type"), 5);
  pair.Advance(1s);
  pair.Net().Inject({pair.a.bind->Local4(), pair.b.bind->Local4(), Bytes(40, 0xee)});
  ASSERT_TRUE(pair.b.log.WaitFor("D Received message with unknown type: suppressed 295"));
  ASSERT_TRUE(pair.b.log.WaitFor("D Received message with unknown type", 6));
}

}  // namespace
