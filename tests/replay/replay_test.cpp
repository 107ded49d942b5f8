#include "replay/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <type_traits>
#include <vector>

namespace {

constexpr uint64_t kLimit = 0xFFFFFFFFFFFFDFFFULL;  // the session's message limit

// Plays counters against one filter; each step expects accept or reject.
struct Step {
  uint64_t counter;
  bool want;
  bool reset_before = false;
};

void Play(const char* name, const std::vector<Step>& steps, uint64_t limit = kLimit) {
  replay::Filter f;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].reset_before) f.Reset();
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, limit), steps[i].want)
        << name << ": step " << i << ", counter " << steps[i].counter;
  }
}

TEST(ReplayFilter, Scenarios) {
  Play("zero on empty", {{0, true}, {0, false}});
  Play("window edge", {{10000, true}, {1872, true}, {1872, false}, {1871, false}, {10000, false}});
  Play("out of order inside", {{100, true}, {50, true}, {99, true}, {100, false}, {50, false}, {101, true}});
  Play("limit", {{kLimit, false}, {kLimit - 1, true}, {kLimit - 1, false}, {UINT64_MAX, false}});
  Play("small limit", {{99, true}, {100, false}, {98, true}}, 100);
  Play("big jump", {{5, true}, {64 * 500, true}, {64 * 500, false}, {64 * 500 - 1, true}, {5, false},
                    {64 * 500 - 8128, true}, {64 * 500 - 8129, false}});
  Play("reset", {{0, true}, {1, true}, {2, true}, {0, true, true}, {1, true}, {1, false}});
  Play("reset after a long run", {{50000, true}, {0, true, true}, {50000, true}, {41872, true}});
  // Stale bits from before a reset: the block is cleared as the window moves onto it.
  Play("stale block after reset", {{64 * 3 + 5, true}, {64 * 3 + 10, true, true}, {64 * 3 + 5, true}});
  // A full lap of the ring: the slot of block b is reused for block b + 128.
  Play("ring lap", {{64 * 2 + 1, true}, {64 * 130 + 1, true}, {64 * 2 + 1, false}, {64 * 130, true},
                    {64 * 129 + 1, true}});
  Play("jump within one block", {{1, true}, {63, true}, {2, true}, {62, true}, {1, false}});
}

TEST(ReplayFilter, InOrderRunThenEveryRepeatRejected) {
  replay::Filter f;
  constexpr uint64_t kTop = 20000;
  for (uint64_t c = 0; c <= kTop; ++c) ASSERT_TRUE(f.ValidateCounter(c, kLimit)) << c;
  for (uint64_t c = kTop - replay::windowSize; c <= kTop; ++c) ASSERT_FALSE(f.ValidateCounter(c, kLimit)) << c;
  EXPECT_FALSE(f.ValidateCounter(kTop - replay::windowSize - 1, kLimit));
  EXPECT_TRUE(f.ValidateCounter(kTop + 1, kLimit));
}

// Reference: a counter is fresh if unseen, below the limit and at most windowSize behind the highest.
TEST(ReplayFilter, MatchesReferenceModelOnRandomTraffic) {
  std::mt19937_64 rng(20260814);
  for (int run = 0; run < 20; ++run) {
    replay::Filter f;
    std::set<uint64_t> seen;
    uint64_t last = 0;
    uint64_t next = 0;
    for (int i = 0; i < 20000; ++i) {
      if (rng() % 5000 == 0) {
        f.Reset();
        seen.clear();
        last = 0;
        next = 0;
      }
      uint64_t c;
      switch (rng() % 8) {
        case 0: c = next + rng() % 20000; break;              // jumps ahead, some past the ring
        case 1: c = last >= 9000 ? last - 9000 + rng() % 1000 : rng() % 1000; break;  // near the window edge
        case 2: c = last >= 8200 ? last - 8200 + rng() % 144 : 0; break;              // right on the edge
        default: c = next + rng() % 128 - std::min<uint64_t>(next, 64); break;        // mostly in order, some late
      }
      const bool want = !seen.count(c) && (c > last || last - c <= replay::windowSize);
      ASSERT_EQ(f.ValidateCounter(c, kLimit), want) << "run " << run << " step " << i << " counter " << c;
      if (want) {
        seen.insert(c);
        if (c > last) last = c;
      }
      if (c >= next) next = c + 1;
    }
  }
}

static_assert(std::is_trivially_copyable_v<replay::Filter>, "the filter lives inline in a keypair");
static_assert(replay::windowSize == 8128);

}  // namespace
