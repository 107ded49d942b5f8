#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device/timer_timings.h"

namespace device {
namespace {

constexpr int64_t kSec = kNanosPerSecond;
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// Also the expected result where a time would overflow: three times kU32Max seconds is about
// 1.29e19 ns, above the int64 limit of about 9.22e18, while twice that many seconds still fits.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Whole seconds, or a count for attempts. Only 0-0 selects the default; 0-1 is a real setting that
// can yield zero.
struct Range {
  uint32_t lo = 0, hi = 0;  // 0-0: unset
};
// Both bounds are inclusive, and equal bounds mean that each draw must give that one value.
struct Span {
  int64_t min, max;  // expected bounds, nanoseconds (or a count)
};

// The ranges are inputs, the spans bound the drawn results, and the int64 fields are exact
// nanoseconds.
struct TimingCase {
  const char* name;
  Range rekeyAfter, rekeyTimeout, rejectAfter, keepalive, attempts;
  Span retransmit, sendKeepalive, newHandshake, refreshSending, refreshReceiving, maxAttempts;
  int64_t rekeyMin, keychainExpire, zeroKeys, resendAge;
};

Span Secs(int64_t lo, int64_t hi) { return {lo * kSec, hi * kSec}; }
Span Secs(int64_t v) { return Secs(v, v); }
Span Count(int64_t lo, int64_t hi) { return {lo, hi}; }

void Set(UintRange& a, Range r) { a = UintRange(r.lo, r.hi); }

// Draws `fn` many times: every value lies within `want`, and for narrow spans
// both ends occur (the draw is fresh at every call and covers the range).
void ExpectDraws(const char* what, const std::function<int64_t()>& fn, Span want) {
  SCOPED_TRACE(what);
  int64_t lo = kI64Max, hi = std::numeric_limits<int64_t>::min();
  // For a uniform draw over 101 values, the chance of missing a given end in 3000 tries is about 1
  // in 10^13, so the checks on both ends are effectively stable.
  for (int i = 0; i < 3000; i++) {
    int64_t v = fn();
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, want.min);
  EXPECT_LE(hi, want.max);
  // Tells nanoseconds from counts by size, so that width is measured in steps of the draw: 85 to
  // 185 s is 100 steps and has its ends checked, while 0 to kU32Max seconds is too wide for that.
  const int64_t unit = want.max > 100'000 ? kSec : 1;
  if ((want.max - want.min) / unit <= 100) {
    EXPECT_EQ(lo, want.min);
    EXPECT_EQ(hi, want.max);
  }
}

TEST(TimerTimings, DerivedTimesFromRanges) {
  // With the defaults, a new handshake comes after 10 + 5 = 15 s and a receiving refresh after 180
  // - 10 - 5 = 165 s. With ranges, the first adds the drawn rekey timeout to the high end of the
  // keepalive, so 8-20 and 5-9 give 25-29 s. The second subtracts both low ends from the drawn
  // reject time: 10-12 less 8 and 5 is negative and becomes 0. Key expiry is the high reject end,
  // zeroing three times that, and the resend age is the low rekey timeout plus 1 s.
  const std::vector<TimingCase> cases = {
      {"all defaults", {}, {}, {}, {}, {},
       Secs(5), Secs(10), Secs(15), Secs(120), Secs(165), Count(18, 18),
       5 * kSec, 180 * kSec, 540 * kSec, 6 * kSec},
      {"rekey timeout 2-4", {}, {2, 4}, {}, {}, {},
       Secs(2, 4), Secs(10), Secs(12, 14), Secs(120), Secs(168), Count(18, 18),
       2 * kSec, 180 * kSec, 540 * kSec, 3 * kSec},
      {"reject after 100-200", {}, {}, {100, 200}, {}, {},
       Secs(5), Secs(10), Secs(15), Secs(120), Secs(85, 185), Count(18, 18),
       5 * kSec, 200 * kSec, 600 * kSec, 6 * kSec},
      {"keepalive 20-30: default applies to the rekey term only", {}, {}, {}, {20, 30}, {},
       Secs(5), Secs(20, 30), Secs(35), Secs(120), Secs(155), Count(18, 18),
       5 * kSec, 180 * kSec, 540 * kSec, 6 * kSec},
      {"low ends above the drawn reject time clamp to zero", {}, {5, 9}, {10, 12}, {8, 20}, {},
       Secs(5, 9), Secs(8, 20), Secs(25, 29), Secs(120), Secs(0), Count(18, 18),
       5 * kSec, 12 * kSec, 36 * kSec, 6 * kSec},
      {"rekey after 60-90, attempts 3", {60, 90}, {}, {}, {}, {3, 3},
       Secs(5), Secs(10), Secs(15), Secs(60, 90), Secs(165), Count(3, 3),
       5 * kSec, 180 * kSec, 540 * kSec, 6 * kSec},
      {"ranges starting at zero are set, not defaults", {}, {0, 1}, {}, {}, {0, 2},
       Secs(0, 1), Secs(10), Secs(10, 11), Secs(120), Secs(170, 170), Count(0, 2),
       0, 180 * kSec, 540 * kSec, 1 * kSec},
      {"largest settings do not overflow", {kU32Max, kU32Max}, {kU32Max, kU32Max}, {kU32Max, kU32Max},
       {0, kU32Max}, {kU32Max, kU32Max},
       Secs(kU32Max), Secs(0, kU32Max), Secs(2 * int64_t{kU32Max}), Secs(kU32Max), Secs(0, 0),
       Count(kU32Max, kU32Max), kU32Max * kSec, kU32Max * kSec, kI64Max, (int64_t{kU32Max} + 1) * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so no setting carries over from the previous one.
    Timings t;
    Set(t.rekeyAfterTimeSec, c.rekeyAfter);
    Set(t.rekeyTimeoutSec, c.rekeyTimeout);
    Set(t.rejectAfterTimeSec, c.rejectAfter);
    Set(t.keepaliveTimeoutSec, c.keepalive);
    Set(t.maxHandshakeAttemps, c.attempts);
    ExpectDraws("retransmitHandshakeTimeout", [&] { return retransmitHandshakeTimeout(t); }, c.retransmit);
    ExpectDraws("sendKeepaliveTimeout", [&] { return sendKeepaliveTimeout(t); }, c.sendKeepalive);
    ExpectDraws("newHandshakeTimeout", [&] { return newHandshakeTimeout(t); }, c.newHandshake);
    ExpectDraws("keyRefreshTimeoutSending", [&] { return keyRefreshTimeoutSending(t); }, c.refreshSending);
    ExpectDraws("keyRefreshTimeoutReceiving", [&] { return keyRefreshTimeoutReceiving(t); }, c.refreshReceiving);
    ExpectDraws("maxHandshakeAttemps", [&] { return int64_t{maxHandshakeAttemps(t)}; }, c.maxAttempts);
    // These four come from fixed ends of the ranges, not from draws, so one call each is enough.
    EXPECT_EQ(rekeyMinTimeout(t), c.rekeyMin);
    EXPECT_EQ(keychainExpireTime(t), c.keychainExpire);
    EXPECT_EQ(zeroKeyMaterialTimeout(t), c.zeroKeys);
    EXPECT_EQ(handshakeResendAge(t), c.resendAge);
  }
}

// Every change shows at the very next use; storing the zero range restores the
// default.
TEST(TimerTimings, SettingChangesApplyAtNextUse) {
  Timings t;
  EXPECT_EQ(retransmitHandshakeTimeout(t), 5 * kSec);
  t.rekeyTimeoutSec = UintRange(7, 7);
  EXPECT_EQ(retransmitHandshakeTimeout(t), 7 * kSec);
  EXPECT_EQ(newHandshakeTimeout(t), 17 * kSec);
  t.rekeyTimeoutSec = UintRange();
  EXPECT_EQ(retransmitHandshakeTimeout(t), 5 * kSec);
}

TEST(TimerTimings, JitterIsWholeMillisecondsUpTo333) {
  // Starting hi below zero and lo at the maximum lets the first draw replace both.
  int64_t lo = kI64Max, hi = -1;
  // There are 334 possible values, 0 to 333 ms, so 20,000 uniform draws practically always include
  // both ends.
  for (int i = 0; i < 20000; i++) {
    int64_t j = timerJitter();
    ASSERT_EQ(j % kNanosPerMilli, 0) << j;
    lo = std::min(lo, j);
    hi = std::max(hi, j);
  }
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 333 * kNanosPerMilli);
}

}  // namespace
}  // namespace device
