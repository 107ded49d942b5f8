// Packet memory: the message buffer, the three element records, the two
// batch containers and the pool that recycles all of them.
//
// Ownership: an object taken with Get belongs to the taker until it is Put
// back (or handed on with its container). A buffer or element is owned by
// exactly one party at a time; ownership moves with the container.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/wakeups.h"
#include "conn/conn.h"
#include "device/messages.h"
#include "tun/tun.h"

namespace device {

class Peer;
struct Keypair;

using MessageBuffer = std::array<uint8_t, MaxMessageSize>;

// One outgoing transport message.
struct QueueOutboundElement {
  MessageBuffer* buffer = nullptr;
  std::span<uint8_t> packet;  // the inner packet in buffer; after encryption the whole datagram
  uint64_t nonce = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;  // keeps a removed peer valid while this is in flight
  uint32_t padding = 0;        // random prefix length in front of the header
  bool isKeepalive = false;
  tun::PendingChecksum checksum;  // left by the TUN device, completed before sealing

  void clearPointers() {
    buffer = nullptr;
    packet = {};
    keypair.reset();
    peer.reset();
  }
};

// One received transport message.
struct QueueInboundElement {
  MessageBuffer* buffer = nullptr;
  std::span<uint8_t> packet;  // the message from its header on; after decryption the plaintext, empty on failure
  uint64_t counter = 0;
  // Held by the container (its `keypairs`): a reference per element made every datagram bump a
  // count that the thread releasing the batch bumps back, a cache line bouncing per packet.
  Keypair* keypair = nullptr;
  conn::EndpointPtr endpoint;
  uint32_t padding = 0;
  bool checksumValid = false;  // set when opened: the inner packet is TCP with a valid checksum

  void clearPointers() {
    buffer = nullptr;
    packet = {};
    keypair = nullptr;
    endpoint.reset();
  }
};

// One received handshake-class message, passed by value. `buffer` belongs to the
// element: whoever takes it from the queue returns it to the pool.
struct QueueHandshakeElement {
  uint32_t msgType = 0;  // 1 initiation, 2 response, 3 cookie reply
  std::span<uint8_t> packet;
  conn::EndpointPtr endpoint;
  MessageBuffer* buffer = nullptr;
};

// A lock that may be released by a thread other than the one that took it.
// Containers use it as a completion latch between the parallel worker and the
// peer's in-order worker; it is not for mutual exclusion of the list.
class completionLatch {
 public:
  void Lock() {
    std::unique_lock lk(mu_);
    if (locked_) {
      ++waiters_;
      cv_.wait(lk, [this] { return !locked_; });
      --waiters_;
    }
    locked_ = true;
  }
  // Notifies under the lock: the woken side may recycle the container at once.
  void Unlock() {
    std::lock_guard lk(mu_);
    locked_ = false;
    if (waiters_ > 0) {
      base::CountWakeup();
      cv_.notify_all();
    }
  }
  // Takes the lock if it is free; never waits.
  bool TryLock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  // Only for an object nobody else can see (a container just taken from its pool).
  void reset() {
    std::lock_guard lk(mu_);
    locked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;
  bool locked_ = false;
};

struct QueueOutboundElementsContainer {
  completionLatch latch;
  std::vector<QueueOutboundElement*> elems;  // capacity: the device's batch size
  std::shared_ptr<Peer> peer;  // whose in-order sender takes it; set when it is queued
  void Lock() { latch.Lock(); }
  bool TryLock() { return latch.TryLock(); }
  void Unlock() { latch.Unlock(); }
};

// Checked batches the TUN writer takes at a time: the first one's write list holds them all.
inline constexpr size_t kWriteTogether = 4;

struct QueueInboundElementsContainer {
  completionLatch latch;
  std::vector<QueueInboundElement*> elems;
  std::vector<std::shared_ptr<Keypair>> keypairs;  // every keypair an element names, once each
  std::shared_ptr<Peer> peer;  // whose in-order receiver takes it; set when it is queued
  // Left by the in-order receiver for the TUN write: the packets that passed its checks and,
  // beside them, whether decryption found each one's TCP checksum valid.
  std::vector<std::span<uint8_t>> writes;
  std::vector<uint8_t> checked;
  void Lock() { latch.Lock(); }
  bool TryLock() { return latch.TryLock(); }
  void Unlock() { latch.Unlock(); }
};

// WaitPool recycles objects of one kind. With max 0 Get never waits; otherwise
// Get waits while max objects are handed out. Objects come back as the last user
// left them: callers clear what must not survive. Safe for concurrent Get and Put.
//
// Built with OSKAVEL_NO_POOL every Get is a new allocation and every Put frees,
// so sanitizers see a use after Put.
template <class T>
class WaitPool {
 public:
  WaitPool(uint32_t max, std::function<T*()> ctor) : max_(max), ctor_(std::move(ctor)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;
  ~WaitPool() {
    for (T* p : pool_) delete p;
  }

  // The caller owns the result until Put.
  T* Get() {
    if (max_ != 0) {
      std::unique_lock lk(lock_);
      cond_.wait(lk, [this] { return count_ < max_; });
      ++count_;
    }
#ifndef OSKAVEL_NO_POOL
    {
      std::lock_guard lk(poolMu_);
      if (!pool_.empty()) {
        T* p = pool_.back();
        pool_.pop_back();
        outstanding_.fetch_add(1, std::memory_order_relaxed);
        return p;
      }
    }
#endif
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    return ctor_();
  }

  // Takes ownership back; `p` must come from this pool's Get.
  void Put(T* p) {
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
#ifdef OSKAVEL_NO_POOL
    delete p;
#else
    {
      std::lock_guard lk(poolMu_);
      pool_.push_back(p);
    }
#endif
    if (max_ != 0) {
      {
        std::lock_guard lk(lock_);
        --count_;
      }
      cond_.notify_one();
    }
  }

  // As Get for each slot of `out`, under one lock where the pool does not wait.
  void GetAll(std::span<T*> out) {
#ifndef OSKAVEL_NO_POOL
    if (max_ == 0) {
      size_t i = 0;
      {
        std::lock_guard lk(poolMu_);
        for (; i < out.size() && !pool_.empty(); ++i) {
          out[i] = pool_.back();
          pool_.pop_back();
        }
      }
      outstanding_.fetch_add(static_cast<int64_t>(out.size()), std::memory_order_relaxed);
      for (; i < out.size(); ++i) out[i] = ctor_();
      return;
    }
#endif
    for (T*& p : out) p = Get();
  }

  // As Put for each of `ps`, under one lock where the pool does not wait.
  void PutAll(std::span<T* const> ps) {
#ifndef OSKAVEL_NO_POOL
    if (max_ == 0) {
      outstanding_.fetch_sub(static_cast<int64_t>(ps.size()), std::memory_order_relaxed);
      std::lock_guard lk(poolMu_);
      pool_.insert(pool_.end(), ps.begin(), ps.end());
      return;
    }
#endif
    for (T* p : ps) Put(p);
  }

  // Objects handed out and not yet returned.
  int64_t outstanding() const { return outstanding_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex poolMu_;
  std::vector<T*> pool_;
  std::condition_variable cond_;
  mutable std::mutex lock_;
  uint32_t count_ = 0;
  std::atomic<int64_t> outstanding_{0};
  const uint32_t max_;
  std::function<T*()> ctor_;
};

template <class T>
std::unique_ptr<WaitPool<T>> NewWaitPool(uint32_t max, std::function<T*()> ctor) {
  return std::make_unique<WaitPool<T>>(max, std::move(ctor));
}

// The device's five pools (the `pool` group of Device) and their operations.
// Every Get hands ownership to the caller; every Put takes it back.
class DevicePools {
 public:
  // Creates the five pools, unbounded; containers are made with room for `batchSize` elements.
  void PopulatePools(int batchSize);

  MessageBuffer* GetMessageBuffer() { return messageBuffers->Get(); }
  void PutMessageBuffer(MessageBuffer* b) { messageBuffers->Put(b); }

  QueueOutboundElement* GetOutboundElement() { return outboundElements->Get(); }
  // Drops the element's references (buffer, packet, keypair, peer) and returns it; the buffer is not returned.
  void PutOutboundElement(QueueOutboundElement* e) {
    e->clearPointers();
    outboundElements->Put(e);
  }

  QueueInboundElement* GetInboundElement() { return inboundElements->Get(); }
  // Drops the element's references (buffer, packet, keypair, endpoint) and returns it; the buffer is not returned.
  void PutInboundElement(QueueInboundElement* e) {
    e->clearPointers();
    inboundElements->Put(e);
  }

  // An empty container with its latch unlocked.
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  // Empties the list (the elements are not returned) and returns the container.
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);
  QueueInboundElementsContainer* GetInboundElementsContainer();
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);

  // Returns every element with its buffer, then the container. The latch must be held or never taken.
  void releaseOutbound(QueueOutboundElementsContainer* c);
  void releaseInbound(QueueInboundElementsContainer* c);

  std::unique_ptr<WaitPool<QueueInboundElementsContainer>> inboundElementsContainer;
  std::unique_ptr<WaitPool<QueueOutboundElementsContainer>> outboundElementsContainer;
  std::unique_ptr<WaitPool<MessageBuffer>> messageBuffers;
  std::unique_ptr<WaitPool<QueueInboundElement>> inboundElements;
  std::unique_ptr<WaitPool<QueueOutboundElement>> outboundElements;
};

}  // namespace device
