#include "ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ratelimiter {
namespace {

using std::chrono::nanoseconds;

using StepClock = base::ManualClock;

base::Addr A(std::string_view text) {
  auto r = base::Addr::Parse(text);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

class RatelimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rl.SetClock(&clock);
    rl.Init();
  }
  StepClock clock;
  Ratelimiter rl;
};

TEST_F(RatelimiterTest, TokensAreCountedExactly) {
  constexpr int64_t kSecond = 1'000'000'000;
  const struct {
    int64_t advance;  // ns before the message
    bool allowed;
  } steps[] = {
      {0, true},  // new source: charged one message, 200,000,000 left
      {0, true},
      {0, true},
      {0, true},  // 50,000,000 left: not more than the cost
      {0, false},
      {1, true},  // 50,000,001 is; 1 left
      {0, false},
      {49'999'999, false},  // exactly 50,000,000 again
      {1, true},
      // However long the silence, the bucket holds five messages and the
      // fifth is refused for want of one nanosecond.
      {10 * kSecond, true},
      {0, true},
      {0, true},
      {0, true},
      {0, false},
      {3'155'760'000 * kSecond, true},  // a century
      {0, true},
      {0, true},
      {0, true},
      {0, false},
      {-5 * kSecond, false},  // a clock stepping back earns nothing
      {0, false},
      {50'000'001, true},
  };
  const base::Addr src = A("198.18.0.1");
  int i = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(rl.Allow(src), s.allowed) << "step " << i;
    ++i;
  }
}

TEST_F(RatelimiterTest, EveryAddressHasItsOwnBucket) {
  const char* sources[] = {"192.0.2.1",  "::ffff:192.0.2.1", "192.0.2.2",
                           "fe80::1",    "fe80::1%osk-a",    "fe80::1%osk-b",
                           "2001:db8::1"};
  for (const char* s : sources) {
    SCOPED_TRACE(s);
    const base::Addr ip = A(s);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(rl.Allow(ip));
    EXPECT_FALSE(rl.Allow(ip));
  }
  EXPECT_EQ(rl.Size(), std::size(sources));
}

// IPv6 sources that an unkeyed hash folding the two address halves with the
// splitmix finaliser sends to one hash value, hence one chain: for each upper
// half the lower half is solved so the last fold sees the same input.
std::vector<base::Addr> SharedChainUnderUnkeyedMix(size_t count) {
  auto finalise = [](uint64_t v) {
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    return v ^ (v >> 31);
  };
  auto mixInput = [](uint64_t h, uint64_t v) { return v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  constexpr uint64_t kTarget = 0x2001'0db8'0000'0001ULL;
  std::vector<base::Addr> out;
  for (uint64_t n = 0; out.size() < count; ++n) {
    const uint64_t upper = 0xb80d0120ULL | (n << 32);  // 2001:db8:: and a counter, little-endian
    const uint64_t h = finalise(mixInput(128, upper));
    const uint64_t lower = kTarget - 0x9e3779b97f4a7c15ULL - (h << 6) - (h >> 2);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &upper, 8);
    std::memcpy(b.data() + 8, &lower, 8);
    out.push_back(base::Addr::V6(b));
  }
  return out;
}

TEST_F(RatelimiterTest, CraftedSourcesDoNotShareOneChain) {
  const auto sources = SharedChainUnderUnkeyedMix(4096);
  ASSERT_EQ(sources.front().String().substr(0, 9), "2001:db8:");
  for (const auto& ip : sources) EXPECT_TRUE(rl.Allow(ip));
  EXPECT_EQ(rl.Size(), sources.size());
  // A load factor of at most one gives chains of a handful.
  EXPECT_LE(rl.LongestChainForTesting(), 16u);
}

TEST(Ratelimiter, FullTableGivesUpItsLeastRecentlySeenSources) {
  StepClock clock;
  Ratelimiter rl;
  rl.SetClock(&clock);
  rl.SetCapacity(16);
  rl.Init();
  auto src = [](int i) { return base::Addr::V4({198, 18, 2, static_cast<uint8_t>(i)}); };
  // Sources 0..15 in order, 1 ms apart; then 0 and 1 come back (drained), so 2 and 3 are
  // the least recently seen.
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(rl.Allow(src(i)));
    clock.Advance(1'000'000);
  }
  for (int i : {0, 1}) {
    for (int k = 0; k < 10; ++k) rl.Allow(src(i));
    EXPECT_FALSE(rl.Allow(src(i)));
  }
  EXPECT_EQ(rl.Size(), 16u);

  // Each new source beyond the bound evicts two (an eighth of 16).
  EXPECT_TRUE(rl.Allow(src(100)));
  EXPECT_EQ(rl.Size(), 15u);
  EXPECT_TRUE(rl.Allow(src(101)));
  EXPECT_EQ(rl.Size(), 16u);
  EXPECT_FALSE(rl.Allow(src(0))) << "a recently seen source keeps its drained bucket";
  EXPECT_FALSE(rl.Allow(src(1)));
  // Source 2 was evicted: it comes back as new (evicting 4 and 5) with four messages.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(rl.Allow(src(2)));
  EXPECT_FALSE(rl.Allow(src(2)));

  // A flood of new sources never grows the table past its bound.
  for (int i = 0; i < 2000; ++i) {
    rl.Allow(base::Addr::V4({198, 19, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
    ASSERT_LE(rl.Size(), 16u) << i;
  }
  rl.Close();
}

TEST_F(RatelimiterTest, CleanupForgetsSourcesIdleForMoreThanASecond) {
  const base::Addr idle = A("198.18.0.1"), busy = A("198.18.0.2");
  for (int k = 0; k < 5; ++k) rl.Allow(idle);  // drained
  EXPECT_FALSE(rl.Allow(idle));

  clock.Advance(1'000'000'000);
  rl.Allow(busy);
  EXPECT_FALSE(rl.Cleanup());  // exactly one second is not idle enough
  EXPECT_EQ(rl.Size(), 2u);

  clock.Advance(1);
  EXPECT_FALSE(rl.Cleanup());  // busy is fresh
  EXPECT_EQ(rl.Size(), 1u);

  clock.Advance(1'000'000'000);
  EXPECT_TRUE(rl.Cleanup());
  EXPECT_EQ(rl.Size(), 0u);

  // Back as a new source: allowed, with the tokens of a new entry.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(rl.Allow(idle));
  EXPECT_FALSE(rl.Allow(idle));
}

TEST_F(RatelimiterTest, ConcurrentMessagesFromOneSourceShareOneBucket) {
  const base::Addr src = A("2001:db8::7");
  ASSERT_TRUE(rl.Allow(src));  // the entry exists: three more with a frozen clock
  std::atomic<int> allowed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      const base::Addr other = base::Addr::V4({198, 18, 1, static_cast<uint8_t>(t)});
      for (int k = 0; k < 50; ++k) {
        if (rl.Allow(src)) allowed.fetch_add(1);
        rl.Allow(other);
        if (k % 10 == 0) rl.Cleanup();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(allowed.load(), 3);
  EXPECT_EQ(rl.Size(), 9u);
}

// Polls (bounded) until the table is empty.
bool DrainsWithin(const Ratelimiter& rl, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (rl.Size() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Ratelimiter, WorkerCleansWhileTheTableHasEntries) {
  StepClock clock;
  Ratelimiter rl;
  rl.SetClock(&clock);
  rl.SetCleanupPeriod(std::chrono::milliseconds(2));
  rl.Init();
  for (int round = 0; round < 3; ++round) {  // the ticker stops when empty and restarts on the next source
    rl.Allow(A("198.18.0.1"));
    rl.Allow(A("198.18.0.2"));
    EXPECT_EQ(rl.Size(), 2u);
    clock.Advance(1'000'000'001);
    EXPECT_TRUE(DrainsWithin(rl, std::chrono::seconds(10))) << "round " << round;
  }

  // Init again: a new worker and an empty table.
  rl.Allow(A("198.18.0.3"));
  rl.Init();
  EXPECT_EQ(rl.Size(), 0u);
  rl.Allow(A("198.18.0.3"));
  clock.Advance(1'000'000'001);
  EXPECT_TRUE(DrainsWithin(rl, std::chrono::seconds(10)));
  rl.Close();
  rl.Close();
}

TEST(Ratelimiter, RealClockGivesTheFifthMessageItsSliver) {
  Ratelimiter rl;
  rl.Init();
  const base::Addr src = A("198.18.0.9");
  // Between the first and the fifth message a little time passes, so the bucket
  // holds a little more than the cost; the sixth comes far less than 50 ms later.
  std::vector<bool> got;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 6; ++k) got.push_back(rl.Allow(src));
  if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50)) {
    GTEST_SKIP() << "the thread stalled for a whole message cost";
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, true, true, false}));
  rl.Close();
}

}  // namespace
}  // namespace ratelimiter
