// The worker queues: three device-wide work queues that close when their last
// writer lets go, and the per-peer in-order queues that return whatever they
// still hold to the pools when they are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/queue.h"
#include "base/sync.h"
#include "device/pools.h"

namespace device {

inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;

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

using OutboundContainerQueue = base::BoundedQueue<QueueOutboundElementsContainer*>;
using InboundContainerQueue = base::BoundedQueue<QueueInboundElementsContainer*>;

// Device-wide encryption queue.
struct outboundQueue {
  OutboundContainerQueue c{QueueOutboundSize};
  queueWriters wg{[this] { c.Close(); }};
};

// Device-wide decryption queue.
struct inboundQueue {
  InboundContainerQueue c{QueueInboundSize};
  queueWriters wg{[this] { c.Close(); }};
};

// Device-wide handshake queue; elements travel by value and own their buffer.
struct handshakeQueue {
  base::BoundedQueue<QueueHandshakeElement> c{QueueHandshakeSize};
  queueWriters wg{[this] { c.Close(); }};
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
