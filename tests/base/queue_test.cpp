#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"

#if defined(__GNUC__) && !defined(__clang__)
// The replacement pair below is malloc/free by design; GCC flags every inlined new/delete pair otherwise.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts heap allocations made by the calling thread, to show the queue's steady state allocates nothing.
namespace {
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using base::BoundedQueue;

TEST(BoundedQueue, FifoAcrossWrapAround) {
  BoundedQueue<int> q(3);
  int next_in = 0, next_out = 0;
  // Uneven push/pop steps walk head and tail around the ring many times.
  for (int round = 0; round < 50; ++round) {
    int pushes = 1 + round % 3;
    for (int i = 0; i < pushes && q.Size() < q.Capacity(); ++i) ASSERT_TRUE(q.TryPush(next_in++));
    if (q.Size() == q.Capacity()) {
      EXPECT_FALSE(q.TryPush(-1));
    }
    int pops = 1 + (round + 1) % 3;
    for (int i = 0; i < pops; ++i) {
      auto v = q.TryPop();
      if (!v) break;
      EXPECT_EQ(*v, next_out++);
    }
  }
  while (auto v = q.TryPop()) EXPECT_EQ(*v, next_out++);
  EXPECT_EQ(next_in, next_out);
  EXPECT_GT(next_in, 30);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(BoundedQueue<int>(0).Capacity(), 1u);
}

TEST(BoundedQueue, CloseRefusesPushesAndDrains) {
  BoundedQueue<std::unique_ptr<std::string>> q(4);
  ASSERT_TRUE(q.Push(std::make_unique<std::string>("a")));
  ASSERT_TRUE(q.Push(std::make_unique<std::string>("b")));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  auto keep = std::make_unique<std::string>("c");
  EXPECT_FALSE(q.Push(std::move(keep)));
  ASSERT_TRUE(keep) << "a refused value must stay with the caller";
  EXPECT_FALSE(q.TryPush(std::move(keep)));
  ASSERT_TRUE(keep);
  EXPECT_EQ(**q.Pop(), "a");
  EXPECT_EQ(**q.TryPop(), "b");
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, LeftoversDestroyedWithQueue) {
  auto token = std::make_shared<int>(1);
  {
    BoundedQueue<std::shared_ptr<int>> q(8);
    for (int i = 0; i < 5; ++i) q.Push(token);
    q.Pop();
    EXPECT_EQ(token.use_count(), 5);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(BoundedQueue, CloseWakesBlockedConsumersAndProducers) {
  {
    BoundedQueue<int> q(1);
    std::atomic<int> ended{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
      consumers.emplace_back([&] {
        EXPECT_FALSE(q.Pop().has_value());
        ++ended;
      });
    }
    q.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(ended.load(), 4);
  }
  {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.Push(0));
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) {
      producers.emplace_back([&, i] {
        if (!q.Push(i + 1)) ++refused;
      });
    }
    q.Close();
    for (auto& t : producers) t.join();
    // Close came before any producer could find room: every blocked Push fails, the first item stays.
    EXPECT_EQ(refused.load(), 4);
    EXPECT_EQ(q.Pop(), 0);
    EXPECT_FALSE(q.Pop().has_value());
  }
}

TEST(BoundedQueue, PushUnlessGivesUpOnlyWhileFull) {
  using namespace std::chrono_literals;
  BoundedQueue<std::unique_ptr<int>> q(1);
  std::atomic<bool> giveUp{true};
  auto stop = [&] { return giveUp.load(); };

  // With room it pushes without asking, and without allocating.
  auto first = std::make_unique<int>(1);
  const size_t before = g_allocations;
  ASSERT_TRUE(q.PushUnless(std::move(first), stop, 1ms));
  EXPECT_EQ(g_allocations - before, 0u);

  // Full: a producer waits until told to give up, and keeps its item.
  giveUp = false;
  auto second = std::make_unique<int>(2);
  std::thread producer([&] {
    EXPECT_FALSE(q.PushUnless(std::move(second), stop, 1ms));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
  });
  std::this_thread::sleep_for(20ms);
  giveUp = true;
  producer.join();
  EXPECT_EQ(q.Size(), 1u);

  // Full: room made while it waits lets the push through.
  giveUp = false;
  std::thread waiter([&] { EXPECT_TRUE(q.PushUnless(std::make_unique<int>(3), stop, 1s)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(**q.Pop(), 1);
  waiter.join();
  EXPECT_EQ(**q.Pop(), 3);

  q.Close();
  auto last = std::make_unique<int>(4);
  EXPECT_FALSE(q.PushUnless(std::move(last), stop, 1ms));
  EXPECT_TRUE(last);
}

TEST(BoundedQueue, ManyProducersManyConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  BoundedQueue<int> q(8);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = q.Pop()) got[c].push_back(*v);
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& list : got) {
    std::vector<int> last(kProducers, -1);
    for (int v : list) {
      ++seen[v];
      // Each consumer sees one producer's items in the order they were pushed.
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

// A waiting consumer parks on its own thread's wake-up, whichever queue it waits on: several
// consumers that each wait on two queues in turn, with short timeouts, get every item of both,
// each queue's in order, while producers push into both.
TEST(BoundedQueue, ConsumersWaitingOnSeveralQueuesInTurnGetEverything) {
  using namespace std::chrono_literals;
  constexpr int kConsumers = 3, kPerQueue = 4000;
  BoundedQueue<int> a(4), b(4);
  std::vector<std::vector<int>> fromA(kConsumers), fromB(kConsumers);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (taken.load() < 2 * kPerQueue) {
        if (auto v = a.PopFor(200us)) {
          fromA[c].push_back(*v);
          ++taken;
        }
        if (auto v = b.PopFor(200us)) {
          fromB[c].push_back(*v);
          ++taken;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPerQueue; ++i) ASSERT_TRUE(a.Push(int{i}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerQueue; ++i) {
      ASSERT_TRUE(b.Push(int{i}));
      if (i % 512 == 0) std::this_thread::sleep_for(1ms);  // consumers time out and park anew
    }
  });
  for (auto& t : threads) t.join();
  for (auto* lists : {&fromA, &fromB}) {
    std::vector<int> seen(kPerQueue, 0);
    for (const auto& list : *lists) {
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      for (int v : list) ++seen[static_cast<size_t>(v)];
    }
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
  }
}

TEST(BoundedQueue, SteadyStateDoesNotAllocate) {
  BoundedQueue<std::unique_ptr<int>> q(16);
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 16; ++i) items.push_back(std::make_unique<int>(i));
  const size_t before = g_allocations;
  for (int round = 0; round < 100; ++round) {
    for (auto& p : items) ASSERT_TRUE(q.Push(std::move(p)));
    for (auto& p : items) p = std::move(*q.Pop());
  }
  EXPECT_EQ(g_allocations - before, 0u);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(*items[i], i);
}

}  // namespace

namespace {

// A queue that starts small grows to its capacity, keeping the order across a wrapped ring, and
// once grown allocates nothing more.
TEST(BoundedQueue, GrowsFromFewSlotsInOrder) {
  BoundedQueue<int> q(100, 2);
  ASSERT_TRUE(q.TryPush(0));
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_EQ(q.TryPop(), 0);  // the head is now in the middle of the ring
  for (int i = 2; i < 101; ++i) ASSERT_TRUE(q.TryPush(int{i})) << i;
  EXPECT_FALSE(q.TryPush(101));
  for (int i = 1; i < 101; ++i) ASSERT_EQ(q.TryPop(), i);
  const size_t before = g_allocations;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.TryPush(int{i}));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q.TryPop(), i);
  }
  EXPECT_EQ(g_allocations - before, 0u);
}

}  // namespace
