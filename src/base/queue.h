// Bounded blocking queue for many producers and many consumers, closable once.
// After Close, Push fails and Pop drains what is left, then reports closed.
// The slots are allocated at construction (all of them, or `initial` of them, the rest
// doubling in as the queue first grows past them): once a queue has reached a length, Push and
// Pop up to that length never allocate. A queue that is mostly empty so costs little memory.
// A side notifies the other only when a thread of it waits. A waiting consumer parks on its
// own thread's wake-up (base/parker.h) and a producer wakes the one parked last, so a push
// never waits for another thread to be scheduled.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/parker.h"
#include "base/wakeups.h"

namespace base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : BoundedQueue(capacity, capacity) {}
  BoundedQueue(size_t capacity, size_t initial)
      : capacity_(capacity ? capacity : 1),
        alloc_(std::clamp<size_t>(initial, 1, capacity_)),
        slots_(std::make_unique<std::optional<T>[]>(alloc_)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. Returns false (and leaves `v` untouched) when closed.
  bool Push(T&& v) {
    std::unique_lock lk(mu_);
    if (!closed_ && size_ >= capacity_) {
      ++pushWaiters_;
      not_full_.wait(lk, [&] { return closed_ || size_ < capacity_; });
      --pushWaiters_;
    }
    if (closed_) return false;
    PutLocked(std::move(v));
    wakePopLocked(lk);
    return true;
  }
  bool Push(const T& v) {
    T copy = v;
    return Push(std::move(copy));
  }

  // As Push, but while full it gives up (returns false, leaves `v` untouched) once `giveUp()`
  // holds, looking again at least every `recheck`. With room it pushes at once, never asking.
  template <class GiveUp>
  bool PushUnless(T&& v, GiveUp&& giveUp, std::chrono::nanoseconds recheck) {
    std::unique_lock lk(mu_);
    while (!closed_ && size_ >= capacity_) {
      if (giveUp()) return false;
      ++pushWaiters_;
      not_full_.wait_for(lk, recheck);
      --pushWaiters_;
    }
    if (closed_) return false;
    PutLocked(std::move(v));
    wakePopLocked(lk);
    return true;
  }

  // Never blocks. Returns false (and leaves `v` untouched) when full or closed.
  bool TryPush(T&& v) {
    std::unique_lock lk(mu_);
    if (closed_ || size_ >= capacity_) return false;
    PutLocked(std::move(v));
    wakePopLocked(lk);
    return true;
  }

  // Blocks while empty and open. nullopt once closed and drained. `left`, when given, is set
  // to the items still queued behind the one taken.
  std::optional<T> Pop(size_t* left = nullptr) {
    std::unique_lock lk(mu_);
    while (!closed_ && size_ == 0) parkLocked(lk, std::chrono::nanoseconds(-1));
    return takeAndWakeLocked(lk, left);
  }

  // As Pop, but waits at most `timeout`: nullopt also when nothing came in time.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout, size_t* left = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    while (!closed_ && size_ == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      parkLocked(lk, deadline - now);
    }
    return takeAndWakeLocked(lk, left);
  }

  // Never blocks. nullopt when empty (closed or not).
  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return takeAndWakeLocked(lk, nullptr);
  }

  // Idempotent. When it returns, blocked Push calls have failed (or will) and blocked Pop calls
  // return the remaining items, then nullopt.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (Parker* p : parked_) p->Wake();
      parked_.clear();
    }
    not_full_.notify_all();
  }

  // Allocates the slots for `n` items now (at most the capacity), so that the queue will not
  // allocate below that length.
  void Reserve(size_t n) {
    std::lock_guard lk(mu_);
    while (alloc_ < std::min(n, capacity_)) growLocked();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return size_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  // With the lock held: waits without it until a producer or Close wakes this thread, or
  // `timeout` (negative: no limit) passes, or spuriously; the caller looks again.
  void parkLocked(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout) {
    Parker& me = ThisThreadsParker();
    me.Arm();
    parked_.push_back(&me);
    lk.unlock();
    me.Wait(timeout);
    lk.lock();
    // A waker takes the parker off the list; otherwise it is still there.
    if (!me.Woken()) {
      auto it = std::find(parked_.begin(), parked_.end(), &me);
      if (it != parked_.end()) parked_.erase(it);
    }
  }
  // With the lock held (released here): the consumer parked last, if any, is woken. It is woken
  // before the lock goes, so that its thread is sure to be still waiting.
  void wakePopLocked(std::unique_lock<std::mutex>& lk) {
    if (!parked_.empty()) {
      Parker* p = parked_.back();
      parked_.pop_back();
      CountWakeup();
      p->Wake();
    }
    lk.unlock();
  }
  std::optional<T> takeAndWakeLocked(std::unique_lock<std::mutex>& lk, size_t* left) {
    if (size_ == 0) {
      if (left) *left = 0;
      return std::nullopt;
    }
    std::optional<T> v = TakeLocked();
    if (left) *left = size_;
    const bool wake = pushWaiters_ > 0;
    lk.unlock();
    if (wake) {
      CountWakeup();
      not_full_.notify_one();
    }
    return v;
  }

  void PutLocked(T&& v) {
    if (size_ == alloc_) growLocked();
    size_t tail = head_ + size_;
    if (tail >= alloc_) tail -= alloc_;
    slots_[tail].emplace(std::move(v));
    ++size_;
  }
  std::optional<T> TakeLocked() {
    std::optional<T> v(std::move(*slots_[head_]));
    slots_[head_].reset();
    if (++head_ == alloc_) head_ = 0;
    --size_;
    return v;
  }

  // Only below capacity_ (Put checks): the items move, in order, to slots twice as many.
  void growLocked() {
    const size_t next = std::min(capacity_, alloc_ * 2);
    auto bigger = std::make_unique<std::optional<T>[]>(next);
    for (size_t i = 0; i < size_; ++i) {
      size_t at = head_ + i;
      if (at >= alloc_) at -= alloc_;
      bigger[i].emplace(std::move(*slots_[at]));
    }
    slots_ = std::move(bigger);
    alloc_ = next;
    head_ = 0;
  }

  const size_t capacity_;
  size_t alloc_;  // slots allocated, capacity_ at most
  mutable std::mutex mu_;
  std::vector<Parker*> parked_;  // consumers waiting in Pop or PopFor, the latest last
  std::condition_variable not_full_;
  std::unique_ptr<std::optional<T>[]> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t pushWaiters_ = 0;  // threads blocked in Push or PushUnless
  bool closed_ = false;
};

}  // namespace base
