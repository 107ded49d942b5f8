/*
 * Exercises an inclusive range made of two unsigned 32-bit bounds. Text is parsed into a range and
 * compared with its bounds, its printed form and its packed 64-bit form; random picks are counted
 * in buckets to show that they stay inside the range and spread evenly. The atomic holder is
 * driven from one thread, so its test covers the values and not concurrent access.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "device/uintrange.h"

namespace device {
namespace {

TEST(UintRange, FromStringAndBack) {
  struct Case {
    std::string text;
    uint32_t lo, hi;
    std::string err;   // substring of the error, empty for success
    std::string back;  // ToString of the result
  } cases[] = {
      {"7", 7, 7, "", "7"},
      {"0", 0, 0, "", "0"},
      {"100-200", 100, 200, "", "100-200"},
      {"5-5", 5, 5, "", "5"},
      {"0-4294967295", 0, 4294967295u, "", "0-4294967295"},
      {"10-5", 0, 0, "wrong range specified", ""},
      {"1-2-3", 0, 0, "wrong format", ""},
      {"1--3", 0, 0, "wrong format", ""},
      {"", 0, 0, "invalid syntax", ""},
      {"-5", 0, 0, "invalid syntax", ""},
      {"5-", 0, 0, "invalid syntax", ""},
      {"+5", 0, 0, "invalid syntax", ""},
      {" 5", 0, 0, "invalid syntax", ""},
      {"4294967296", 0, 0, "out of range", ""},
      {"1-4294967296", 0, 0, "out of range", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = UintRange::FromString(c.text);
    // Error rows stop inside this branch, so their zero bounds and empty text are fillers that
    // nothing compares.
    if (!c.err.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Message().find(c.err), std::string::npos) << r.err.Message();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.Lo(), c.lo);
    EXPECT_EQ(r.value.Hi(), c.hi);
    EXPECT_EQ(r.value.ToString(), c.back);
    // The braces widen hi before the shift, because shifting a 32-bit value by 32 is undefined.
    // For 100-200 the expected value is 200 * 2^32 + 100.
    EXPECT_EQ(r.value.Packed(), uint64_t{c.hi} << 32 | c.lo);
  }
}

TEST(UintRange, ContainsOverlapZero) {
  UintRange r(10, 20);
  EXPECT_TRUE(r.Contains(10));
  EXPECT_TRUE(r.Contains(20));
  EXPECT_FALSE(r.Contains(9));
  EXPECT_FALSE(r.Contains(21));
  EXPECT_TRUE(r.Overlap(UintRange(20, 30)));
  EXPECT_TRUE(UintRange(20, 30).Overlap(r));
  EXPECT_TRUE(r.Overlap(UintRange(12, 13)));
  EXPECT_FALSE(r.Overlap(UintRange(21, 30)));
  EXPECT_FALSE(UintRange(0, 9).Overlap(r));
  EXPECT_TRUE(UintRange().IsZero());
  EXPECT_TRUE(UintRange(0, 0).IsZero());
  EXPECT_FALSE(UintRange(0, 1).IsZero());
  EXPECT_EQ(r.Hi(), 20u);
}

TEST(UintRange, PickOneStaysInRangeAndReachesBothEnds) {
  UintRange r(1000, 1003);
  std::array<int, 4> seen{};
  for (int i = 0; i < 4000; ++i) {
    uint32_t v = r.PickOne();
    ASSERT_TRUE(r.Contains(v)) << v;
    // The containment assertion also guards this index: only 1000 to 1003 map to slots 0 to 3.
    ++seen[v - 1000];
  }
  // With 4000 even picks a slot's standard deviation is about 27, so 700 lies some eleven
  // deviations under the mean and chance will hardly trip it.
  for (int n : seen) EXPECT_GT(n, 700);  // about 1000 each
  EXPECT_EQ(UintRange(42, 42).PickOne(), 42u);
  EXPECT_EQ(UintRange(4294967295u, 4294967295u).PickOne(), 4294967295u);
}

// The count of the full range (2^32) does not fit 32 bits; a 32-bit count
// would wrap to 0 and always give the lower bound.
TEST(UintRange, PickOneFullRangeIsUniform) {
  UintRange full(0, 4294967295u);
  std::array<int, 4> quarters{};
  // The shift keeps the top two bits, so the index is 0 to 3; 4294967295 lands in slot 3.
  for (int i = 0; i < 4000; ++i) ++quarters[full.PickOne() >> 30];
  for (int n : quarters) EXPECT_GT(n, 700);
  // This range holds 2^32 - 1 values, the largest count that still fits 32 bits.
  UintRange upper(1, 4294967295u);
  std::array<int, 2> halves{};
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = upper.PickOne();
    ASSERT_GE(v, 1u);
    ++halves[v >> 31];
  }
  EXPECT_GT(halves[0], 800);
  EXPECT_GT(halves[1], 800);
}

TEST(RandBelow, Bounds) {
  EXPECT_EQ(RandBelow(0), 0u);
  EXPECT_EQ(RandBelow(1), 0u);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(RandBelow(7), 7u);
}

TEST(AtomicUintRange, LoadStoreSwap) {
  AtomicUintRange a(UintRange(1, 1));
  EXPECT_EQ(a.Load(), UintRange(1, 1));
  a.Store(UintRange(5, 4294967295u));
  EXPECT_EQ(a.Load().Lo(), 5u);
  EXPECT_EQ(a.Load().Hi(), 4294967295u);
  EXPECT_EQ(a.Swap(UintRange(2, 3)), UintRange(5, 4294967295u));
  EXPECT_EQ(a.Load(), UintRange(2, 3));
  EXPECT_TRUE(AtomicUintRange().Load().IsZero());
}

}  // namespace
}  // namespace device
