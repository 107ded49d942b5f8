// The worker queues: three device-wide work queues that close when their last
// writer lets go, and the per-peer in-order queues that return whatever they
// still hold to the pools when they are released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"
#include "device/pools.h"

namespace device {

inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
// The most bytes a batch may carry for the thread holding it to seal or open it itself when its
// peer has nothing queued: below this a worker's wake-up costs more time than the crypto. A few
// full-sized packets, or a whole batch of acknowledgements.
inline constexpr size_t SealHereMaxBytes = 8192;

// True when the elements' packets come to at most SealHereMaxBytes.
template <class Elements>
bool smallEnoughToDoHere(const Elements& elems) {
  size_t bytes = 0;
  for (const auto* e : elems) {
    bytes += e->packet.size();
    if (bytes > SealHereMaxBytes) return false;
  }
  return true;
}

using base::ClosedEvent;
using base::WaitGroup;

// Writer count of a device-wide queue. It starts at 1 (the device's own hold);
// the queue is closed when it reaches zero. Going below zero is a broken invariant.
class queueWriters {
 public:
  explicit queueWriters(std::function<void()> closeQueue) : close_(std::move(closeQueue)) {}
  void Add(int delta);
  void Done() { Add(-1); }
  int64_t count() const { return count_.load(); }

 private:
  std::atomic<int64_t> count_{1};
  std::function<void()> close_;
};

// The workers of one device-wide queue, sized to the work: worker 1 runs from the start until
// its queue is closed and drained; others start while items wait and no worker is free for
// them, up to the bound, and each ends after an idle spell. Worker 1 alone keeps an open queue
// served, so no item waits for a worker that has gone.
class queueWorkerSet {
 public:
  static constexpr std::chrono::milliseconds kIdle{5000};

  // `enlist` does the bookkeeping of one more worker before its thread starts (worker counts,
  // queue writer counts), `discharge` undoes it as the worker's last step; `run(id)` is its
  // work, a loop on Next.
  queueWorkerSet(int max, std::function<void()> enlist, std::function<void(int)> run, std::function<void()> discharge,
                 std::chrono::nanoseconds idle = kIdle);
  ~queueWorkerSet() { Join(); }
  queueWorkerSet(const queueWorkerSet&) = delete;
  queueWorkerSet& operator=(const queueWorkerSet&) = delete;

  // Starts worker 1; throws std::system_error when it gets no thread.
  void Start();

  // The next item for worker `id`, or nullopt when the worker is to end: its queue closed and
  // drained, or, for a worker other than 1, an idle spell with nothing queued.
  template <class T>
  std::optional<T> Next(base::BoundedQueue<T>& q, int id) {
    for (;;) {
      waiting_.fetch_add(1);
      size_t left = 0;
      std::optional<T> v = id == 1 ? q.Pop(&left) : q.PopFor(idle_, &left);
      const int others = waiting_.fetch_sub(1) - 1;
      if (v) {
        if (left > 0 && others == 0 && running_.load() < max_) grow();
        return v;
      }
      // Pushed just as the spell ran out: the push saw this worker waiting and started none.
      if (id == 1 || q.Closed() || q.Size() == 0) return std::nullopt;
    }
  }

  // After an item was queued: starts a worker when none is free to take it.
  void Queued() {
    if (waiting_.load() == 0 && running_.load() < max_) grow();
  }

  // Joins every worker; call once the queue is closed and every worker's run has returned
  // (or is returning). No worker starts afterwards.
  void Join();
  // Workers now running.
  int Running() const { return running_.load(); }

 private:
  void grow();
  // With mu_ held. False when no thread could be had.
  bool startLocked();

  const int max_;
  const std::chrono::nanoseconds idle_;
  std::function<void()> enlist_;
  std::function<void(int)> run_;
  std::function<void()> discharge_;
  // Workers in Next waiting for an item, and those started but not there yet.
  std::atomic<int> waiting_{0};
  std::atomic<int> running_{0};
  std::mutex mu_;
  bool stopped_ = false;  // worker 1 has ended, or Join ran
  bool joining_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;  // ended, to be joined
  std::vector<int> ids_;                                    // ids of ended workers, for reuse
  int nextId_ = 1;
};

using OutboundContainerQueue = base::BoundedQueue<QueueOutboundElementsContainer*>;
using InboundContainerQueue = base::BoundedQueue<QueueInboundElementsContainer*>;

// Device-wide encryption queue and its workers (set by the device; told of every push).
struct outboundQueue {
  OutboundContainerQueue c{QueueOutboundSize};
  queueWriters wg{[this] { c.Close(); }};
  std::unique_ptr<queueWorkerSet> workers;
};

// Device-wide decryption queue; as above.
struct inboundQueue {
  InboundContainerQueue c{QueueInboundSize};
  queueWriters wg{[this] { c.Close(); }};
  std::unique_ptr<queueWorkerSet> workers;
};

// Device-wide handshake queue; elements travel by value and own their buffer.
struct handshakeQueue {
  base::BoundedQueue<QueueHandshakeElement> c{QueueHandshakeSize};
  queueWriters wg{[this] { c.Close(); }};
  std::unique_ptr<queueWorkerSet> workers;
};

std::unique_ptr<outboundQueue> newOutboundQueue();
std::unique_ptr<inboundQueue> newInboundQueue();
std::unique_ptr<handshakeQueue> newHandshakeQueue();

// A peer's in-order outbound queue. A null entry is the stop marker. When the
// queue is destroyed, every container it still holds is flushed to `pools`,
// which must outlive it.
struct autodrainingOutboundQueue {
  explicit autodrainingOutboundQueue(DevicePools* p) : pools(p) {}
  ~autodrainingOutboundQueue();
  autodrainingOutboundQueue(const autodrainingOutboundQueue&) = delete;
  autodrainingOutboundQueue& operator=(const autodrainingOutboundQueue&) = delete;

  // Slots come as the queue first fills: an idle peer costs a few.
  OutboundContainerQueue c{QueueOutboundSize, 64};
  DevicePools* pools;
};

// A peer's in-order inbound queue; as above.
struct autodrainingInboundQueue {
  explicit autodrainingInboundQueue(DevicePools* p) : pools(p) {}
  ~autodrainingInboundQueue();
  autodrainingInboundQueue(const autodrainingInboundQueue&) = delete;
  autodrainingInboundQueue& operator=(const autodrainingInboundQueue&) = delete;

  InboundContainerQueue c{QueueInboundSize, 64};
  DevicePools* pools;
};

std::unique_ptr<autodrainingOutboundQueue> newAutodrainingOutboundQueue(DevicePools* pools);
std::unique_ptr<autodrainingInboundQueue> newAutodrainingInboundQueue(DevicePools* pools);

// Takes every container without waiting until the queue is empty; for each waits on its
// latch (the parallel worker finishes first), then returns its elements, buffers and itself.
void flushOutboundQueue(DevicePools& pools, autodrainingOutboundQueue& q);
void flushInboundQueue(DevicePools& pools, autodrainingInboundQueue& q);

}  // namespace device
