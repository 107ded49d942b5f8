/*
 * Draws from the fast random source in bulk and checks its range, its spread and that threads get
 * different streams. The limits are statistical: they sit several standard deviations out, so
 * chance alone almost never fails them.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "base/rand.h"

namespace {

TEST(FastRand, StaysInRange) {
  // 2^31 + 1 and 2^63 + 1 lie just past half of the 32-bit and 64-bit ranges, where careless
  // scaling of a raw draw shows most.
  const uint64_t bounds[] = {1, 2, 3, 7, 1000, 0x80000001u, (uint64_t{1} << 63) + 1, UINT64_MAX};
  for (uint64_t n : bounds) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(base::FastRandN(n), n) << n;
  }
  EXPECT_EQ(base::FastRandN(0), 0u);
  EXPECT_EQ(base::FastRandN(1), 0u);
}

TEST(FastRand, RoughlyUniform) {
  constexpr int kDraws = 60000;
  std::array<int, 6> buckets{};
  for (int i = 0; i < kDraws; ++i) ++buckets[base::FastRandN(6)];
  for (int b : buckets) {
    // Expected 10000 with a standard deviation near 91.
    EXPECT_GT(b, 9500);
    EXPECT_LT(b, 10500);
  }
}

TEST(FastRand, NoModuloBiasOnLargeBounds) {
  // With n = 3 * 2^62, reducing a 64-bit draw modulo n would put half the results below 2^62.
  const uint64_t n = 3 * (uint64_t{1} << 62);
  constexpr int kDraws = 30000;
  int low = 0;
  for (int i = 0; i < kDraws; ++i) low += base::FastRandN(n) < (uint64_t{1} << 62);
  EXPECT_NEAR(static_cast<double>(low) / kDraws, 1.0 / 3, 0.02);
}

TEST(FastRand, BitsVaryAndThreadsDiffer) {
  // A bit stuck at 0 stays 0 in the OR; a bit stuck at 1 stays 1 in the AND.
  uint32_t or32 = 0, and32 = ~0u;
  uint64_t or64 = 0, and64 = ~uint64_t{0};
  for (int i = 0; i < 256; ++i) {
    uint32_t a = base::FastRandUint32();
    uint64_t b = base::FastRandUint64();
    or32 |= a;
    and32 &= a;
    or64 |= b;
    and64 &= b;
  }
  EXPECT_EQ(or32, ~0u);
  EXPECT_EQ(and32, 0u);
  EXPECT_EQ(or64, ~uint64_t{0});
  EXPECT_EQ(and64, 0u);

  std::set<uint64_t> firsts;
  for (int i = 0; i < 4; ++i) {
    // Each thread is joined before the next starts, so the set needs no lock.
    std::thread([&] { firsts.insert(base::FastRandUint64()); }).join();
  }
  EXPECT_EQ(firsts.size(), 4u);
}

}  // namespace
