#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "device/channels.h"

namespace {

using namespace device;

// Fills a container of `n` elements whose nonces say which batch they belong to.
QueueOutboundElementsContainer* Batch(DevicePools& pools, uint64_t id, int n) {
  auto* c = pools.GetOutboundElementsContainer();
  for (int i = 0; i < n; ++i) {
    auto* e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    e->nonce = id;
    e->isKeepalive = false;
    c->elems.push_back(e);
  }
  return c;
}

// Parallel workers finish out of order; the in-order worker still sees batches in queue
// order, and only after their worker has finished with them.
TEST(CompletionLatch, InOrderWorkerKeepsPeerOrder) {
  DevicePools pools;
  pools.PopulatePools(4);
  auto work = newOutboundQueue();
  auto peerQueue = newAutodrainingOutboundQueue(&pools);

  constexpr int kBatches = 6;
  std::mutex mu;
  std::vector<uint64_t> finished;  // the order the parallel workers finished in
  // Batch 0 is held back until every later batch has finished.
  std::atomic<int> laterDone{0};

  auto worker = [&] {
    while (auto c = work->c.Pop()) {
      QueueOutboundElementsContainer* batch = *c;
      const uint64_t id = batch->elems[0]->nonce;
      if (id == 0) {
        while (laterDone.load() < kBatches - 1) std::this_thread::yield();
      }
      for (auto* e : batch->elems) e->isKeepalive = true;  // "processed"
      {
        std::lock_guard lk(mu);
        finished.push_back(id);
      }
      if (id != 0) ++laterDone;
      batch->Unlock();
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back(worker);

  for (uint64_t id = 0; id < kBatches; ++id) {
    auto* c = Batch(pools, id, 4);
    c->Lock();
    ASSERT_TRUE(peerQueue->c.Push(c));
    ASSERT_TRUE(work->c.Push(c));
  }

  std::vector<uint64_t> delivered;
  for (int i = 0; i < kBatches; ++i) {
    QueueOutboundElementsContainer* c = *peerQueue->c.Pop();
    c->Lock();
    for (auto* e : c->elems) {
      EXPECT_TRUE(e->isKeepalive) << "batch taken before its worker finished";
      EXPECT_EQ(e->nonce, c->elems[0]->nonce);
    }
    delivered.push_back(c->elems[0]->nonce);
    pools.releaseOutbound(c);
  }
  work->wg.Done();
  for (auto& t : workers) t.join();

  EXPECT_EQ(delivered, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(finished.back(), 0u);  // batch 0 really finished last
  EXPECT_EQ(pools.outboundElements->outstanding(), 0);
  EXPECT_EQ(pools.messageBuffers->outstanding(), 0);
  EXPECT_EQ(pools.outboundElementsContainer->outstanding(), 0);
}

TEST(AutodrainingQueue, FlushReturnsEverything) {
  DevicePools pools;
  pools.PopulatePools(4);
  {
    auto q = newAutodrainingOutboundQueue(&pools);
    flushOutboundQueue(pools, *q);  // empty: returns at once
    for (uint64_t id = 0; id < 3; ++id) {
      auto* c = Batch(pools, id, 4);
      c->Lock();
      ASSERT_TRUE(q->c.Push(c));
      c->Unlock();  // its parallel worker has finished
    }
    ASSERT_TRUE(q->c.Push(nullptr));  // a stop marker is skipped
    // A batch whose parallel worker is still busy: the flush waits for it.
    QueueOutboundElementsContainer* busy = Batch(pools, 9, 2);
    busy->Lock();
    ASSERT_TRUE(q->c.Push(busy));
    EXPECT_EQ(pools.outboundElements->outstanding(), 14);
    std::atomic<bool> released{false};
    std::thread parallel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      released = true;
      busy->Unlock();
    });
    flushOutboundQueue(pools, *q);
    EXPECT_TRUE(released.load());
    parallel.join();
    EXPECT_EQ(q->c.Size(), 0u);
  }
  EXPECT_EQ(pools.outboundElements->outstanding(), 0);
  EXPECT_EQ(pools.messageBuffers->outstanding(), 0);
  EXPECT_EQ(pools.outboundElementsContainer->outstanding(), 0);
}

TEST(AutodrainingQueue, ReleasingTheQueueFlushesIt) {
  DevicePools pools;
  pools.PopulatePools(2);
  {
    auto in = newAutodrainingInboundQueue(&pools);
    for (int b = 0; b < 3; ++b) {
      auto* c = pools.GetInboundElementsContainer();
      for (int i = 0; i < 2; ++i) {
        auto* e = pools.GetInboundElement();
        e->buffer = pools.GetMessageBuffer();
        c->elems.push_back(e);
      }
      ASSERT_TRUE(in->c.Push(c));  // never latched: flushing must not wait
    }
    EXPECT_EQ(pools.inboundElements->outstanding(), 6);
  }
  EXPECT_EQ(pools.inboundElements->outstanding(), 0);
  EXPECT_EQ(pools.messageBuffers->outstanding(), 0);
  EXPECT_EQ(pools.inboundElementsContainer->outstanding(), 0);
}

// Writers let go one by one; the queue closes with the last, and every consumer ends.
TEST(DeviceQueue, ClosesWhenLastWriterLeaves) {
  auto q = newHandshakeQueue();
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 200;
  q->wg.Add(kProducers);

  std::atomic<int> consumed{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      while (auto e = q->c.Pop()) {
        EXPECT_EQ(e->msgType, 1u);
        ++consumed;
      }
    });
  }
  q->wg.Done();  // the device's own hold
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        QueueHandshakeElement e;
        e.msgType = 1;
        EXPECT_TRUE(q->c.Push(std::move(e)));
      }
    });
  }
  for (auto& t : producers) t.join();
  q->wg.Done();
  q->wg.Done();
  EXPECT_FALSE(q->c.Closed());  // one writer is still there
  QueueHandshakeElement last;
  last.msgType = 1;
  EXPECT_TRUE(q->c.Push(std::move(last)));
  q->wg.Done();
  for (auto& t : consumers) t.join();
  EXPECT_TRUE(q->c.Closed());
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer + 1);
  EXPECT_EQ(q->wg.count(), 0);
}

}  // namespace

namespace {

using namespace device;

// Waits up to ten seconds for `cond`.
template <class Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// A worker set over an int queue whose items block while `hold` is set, recording how many
// run at once and how many were handled.
struct WorkerSetRig {
  explicit WorkerSetRig(int max, std::chrono::milliseconds idle)
      : set(
            max, [this] { enlisted.fetch_add(1); },
            [this](int id) {
              while (auto v = set.Next(q, id)) {
                const int now = inside.fetch_add(1) + 1;
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                {
                  std::unique_lock lk(mu);
                  cv.wait(lk, [this] { return !hold; });
                }
                inside.fetch_sub(1);
                handled.fetch_add(1);
              }
            },
            [this] { enlisted.fetch_sub(1); }, idle) {}
  void push(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(q.Push(i));
      set.Queued();
    }
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }

  base::BoundedQueue<int> q{256};
  std::atomic<int> enlisted{0}, handled{0}, inside{0}, most{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  queueWorkerSet set;  // last: its workers go before the rest
};

// One worker while idle; more while items wait and every worker is busy, never above the bound;
// back to one after an idle spell; worker 1 alone still serves the queue.
TEST(QueueWorkerSet, GrowsToItsBoundWhileWorkWaitsAndShrinksWhenIdle) {
  WorkerSetRig r(3, std::chrono::milliseconds(30));
  r.set.Start();
  EXPECT_EQ(r.set.Running(), 1);
  EXPECT_EQ(r.enlisted.load(), 1);

  r.push(20);
  ASSERT_TRUE(eventually([&] { return r.inside.load() == 3; }));
  EXPECT_EQ(r.set.Running(), 3);
  EXPECT_EQ(r.enlisted.load(), 3);
  r.push(5);  // every worker busy and at the bound: none more
  EXPECT_EQ(r.set.Running(), 3);
  r.release();
  // A worker's bookkeeping is undone as its last step, just after it stops counting as running.
  ASSERT_TRUE(eventually([&] {
    return r.handled.load() == 25 && r.set.Running() == 1 && r.enlisted.load() == 1;
  }));
  EXPECT_EQ(r.most.load(), 3);

  r.push(5);
  ASSERT_TRUE(eventually([&] { return r.handled.load() == 30; }));
  r.q.Close();
  ASSERT_TRUE(eventually([&] { return r.set.Running() == 0 && r.enlisted.load() == 0; }));
  r.set.Join();
}

// Closing the queue while items wait behind busy workers: every item is still handled, every
// worker ends, and a push seen after that starts none.
TEST(QueueWorkerSet, CloseWhileWorkWaitsLosesNothing) {
  WorkerSetRig r(2, std::chrono::milliseconds(5000));
  r.set.Start();
  r.push(40);
  ASSERT_TRUE(eventually([&] { return r.inside.load() == 2; }));
  r.q.Close();
  r.release();
  ASSERT_TRUE(eventually([&] { return r.set.Running() == 0 && r.enlisted.load() == 0; }));
  EXPECT_EQ(r.handled.load(), 40);
  r.set.Queued();
  EXPECT_EQ(r.set.Running(), 0);
  r.set.Join();
}

// Bursts around the idle spell: workers end while items keep coming; none is lost and the
// set never goes above its bound.
TEST(QueueWorkerSet, WorkersEndingAsItemsArriveLoseNothing) {
  WorkerSetRig r(4, std::chrono::milliseconds(1));
  r.release();
  r.set.Start();
  int pushed = 0;
  for (int round = 0; round < 200; ++round) {
    r.push(1 + round % 7);
    pushed += 1 + round % 7;
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (round % 20)));
  }
  ASSERT_TRUE(eventually([&] { return r.handled.load() == pushed; }));
  EXPECT_LE(r.most.load(), 4);
  ASSERT_TRUE(eventually([&] { return r.set.Running() == 1; }));
  r.q.Close();
  ASSERT_TRUE(eventually([&] { return r.set.Running() == 0; }));
  r.set.Join();
  EXPECT_EQ(r.handled.load(), pushed);
}

}  // namespace
