#include "ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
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
