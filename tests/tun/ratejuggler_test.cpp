/*
 * Feeds a byte-rate estimator made-up timestamps, so the expected values follow from arithmetic
 * and not from a real clock. Byte counts add up until about half a second has passed; then the
 * rate is stored and the count restarts from the closing time. A separate check decides from the
 * stored rate and its age whether to spin.
 */
#include "tun/ratejuggler.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t t0 = 100 * kSecond;  // a monotonic clock well past its start

TEST(RateJugglerTest, PeriodsCloseEveryHalfSecondWithTheirRate) {
  tun::rateJuggler r;
  r.update(1000, t0);  // the first period ran from 0: a negligible rate, but closed
  // 1000 bytes over the 100 s since time 0 come to 10 bytes per second.
  EXPECT_EQ(r.current.load(), 1000 * 1000000000ull / static_cast<uint64_t>(t0));
  EXPECT_EQ(r.nextStartTime.load(), t0);
  EXPECT_EQ(r.nextByteCount.load(), 0u);

  r.update(30000000, t0 + kSecond / 4);
  r.update(20000000, t0 + kSecond / 2 - 1);  // still inside the period
  EXPECT_EQ(r.nextByteCount.load(), 50000000u);
  EXPECT_EQ(r.nextStartTime.load(), t0);
  r.update(10000000, t0 + kSecond / 2 + 100);
  // 60 MB over 0.5 s + 100 ns, integer division.
  EXPECT_EQ(r.current.load(), 60000000ull * 1000000000ull / (kSecond / 2 + 100));
  EXPECT_EQ(r.nextStartTime.load(), t0 + kSecond / 2 + 100);
  EXPECT_EQ(r.nextByteCount.load(), 0u);
}

TEST(RateJugglerTest, AnotherThreadClosingThePeriodLeavesItAlone) {
  tun::rateJuggler r;
  r.update(0, t0);
  r.changing.store(true);
  r.update(500, t0 + kSecond);
  EXPECT_EQ(r.nextStartTime.load(), t0);
  EXPECT_EQ(r.nextByteCount.load(), 500u);
  r.changing.store(false);
  // The 500 bytes counted while the flag was set are kept, so this call closes the period with
  // 1000 bytes over 1 s.
  r.update(500, t0 + kSecond);
  EXPECT_EQ(r.current.load(), 1000u);
  EXPECT_EQ(r.nextStartTime.load(), t0 + kSecond);
}

TEST(RateJugglerTest, SpinsOnlyWhenTheLastRateWasHighAndFresh) {
  struct Case {
    uint64_t current;
    int64_t sincePeriodStart;
    bool spin;
  };
  // Both limits are inclusive: a rate of 100000000 and an age of exactly one second still spin,
  // while one byte per second less or one nanosecond more does not.
  const Case cases[] = {
      {100000000, 0, true},
      {100000000, kSecond, true},
      {100000000, kSecond + 1, false},
      {99999999, 0, false},
      {5000000000, kSecond / 2, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    tun::rateJuggler r;
    r.current.store(c.current);
    r.nextStartTime.store(t0);
    EXPECT_EQ(r.shouldSpin(t0 + c.sincePeriodStart), c.spin) << c.current << " after " << c.sincePeriodStart;
  }
}

}  // namespace
