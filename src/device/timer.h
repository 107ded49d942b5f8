// One-shot re-armable timers on a shared timer service.
//
// TimerService keeps every armed timer in one indexed min-heap (one entry per
// timer, so memory grows with the number of timers, never with the number of
// re-arms). A dispatcher thread waits for the earliest deadline and hands due
// timers to a pool of expiry threads. The pool grows by a thread whenever queued
// firings wait while every thread is stuck (no firing finished for a
// millisecond), up to a cap, and idle extra threads end; so a slow expiry
// function holds back no other timer unless the cap is reached. One timer's
// expiry function never runs twice at once.
//
// Timer is the per-peer timer: a duration guarded by the modifying lock and a
// running lock held while the expiry function runs. Lock order: running lock,
// then whatever the expiry function takes; modifying lock, then the service's
// own lock (a leaf).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace device {

namespace timerdetail {
struct Core;
}

class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  struct Options {
    base::Clock* clock = nullptr;  // nullptr: base::SystemClock()
    unsigned minWorkers = 2;
    unsigned maxWorkers = 64;
    // An expiry thread beyond minWorkers that finds no work for this long (real
    // time, whatever the clock) ends.
    std::chrono::milliseconds idleRetire{5000};
  };

  // Create starts the dispatcher thread. The clock must outlive the service.
  static std::shared_ptr<TimerService> Create(Options options);
  static std::shared_ptr<TimerService> Create() { return Create(Options{}); }
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Close stops the service: due timers no longer fire and arming does nothing.
  // When it returns, no expiry function runs on the service and its threads have
  // ended. Idempotent. Must not be called from an expiry function.
  void Close();

  base::Clock& clock() const { return *clock_; }

  // Settle waits until no armed timer is due and no expiry is queued or running
  // (for tests driven by a ManualClock; with a blocked expiry it never returns).
  void Settle();
  // The clock reading at which the earliest armed timer is due; INT64_MAX when none is
  // armed. With Settle, what a test stepping a ManualClock jumps to.
  int64_t NextDeadline() const;

  // Number of expiry threads now alive.
  size_t Workers() const;
  // Number of armed timers in the heap.
  size_t Armed() const;

 private:
  friend class Timer;
  explicit TimerService(Options options);

  // A timer was made / let go: the heap keeps room for every timer, so arming never allocates.
  void Register();
  void Unregister();
  // Called with the timer's modifying lock held exclusively.
  void Arm(const std::shared_ptr<timerdetail::Core>& c, int64_t d);
  void Disarm(const std::shared_ptr<timerdetail::Core>& c);
  // Returns once no firing procedure of `c` is executing.
  void WaitNotFiring(const timerdetail::Core& c);

  void Dispatcher();
  void Worker(std::list<std::thread>::iterator self);
  void Due(std::shared_ptr<timerdetail::Core> c);  // mu_ held
  void EnqueueLocked(std::shared_ptr<timerdetail::Core> c);
  void SpawnLocked();
  void HeapRemove(size_t i);
  void HeapUp(size_t i);
  void HeapDown(size_t i);
  bool SettledLocked(int64_t now) const;
  bool JoinFinished(std::unique_lock<std::mutex>& lk);

  base::Clock* clock_;
  Options opt_;
  uint64_t watch_ = 0;

  mutable std::mutex mu_;
  std::condition_variable dispatchCv_;  // heap top changed, clock stepped, closing
  std::condition_variable workCv_;      // work queued, closing
  std::condition_variable idleCv_;      // an expiry finished or a dispatch round ended
  std::vector<std::shared_ptr<timerdetail::Core>> heap_;
  size_t timers_ = 0;  // timers made on this service and not let go
  std::deque<std::shared_ptr<timerdetail::Core>> runq_;  // each timer at most once
  size_t running_ = 0;
  // The clock time the dispatcher sleeps until (max: until notified; min: awake).
  int64_t dispatcherWakes_ = std::numeric_limits<int64_t>::min();
  uint64_t completed_ = 0;  // firings finished, to tell a stalled pool from a busy one
  size_t idle_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::thread dispatcher_;
  std::list<std::thread> workers_;
  std::vector<std::thread> finished_;  // retired threads waiting to be joined
};

class Timer {
 public:
  // The expiry function receives the duration the timer was armed with.
  using Expiry = std::function<void(int64_t duration)>;

  // A null timer: every operation does nothing, IsPending is false.
  Timer() = default;
  // An idle timer on `service`.
  Timer(std::shared_ptr<TimerService> service, Expiry expiry);
  // Stops the timer. When it returns the expiry function is not running and will
  // not be called again, except when the timer is destroyed by its own expiry
  // function (which is then left to finish).
  ~Timer();
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Mod arms the timer to fire after `d` nanoseconds, replacing any earlier
  // arming. A duration of 0 or less leaves it disarmed (not pending, no firing).
  void Mod(int64_t d);
  // Del disarms the timer; an expiry function already running is not waited for.
  void Del();
  // DelSync disarms the timer and waits for a running expiry function of this
  // timer to return. Called from the timer's own expiry function it does not wait.
  // The caller must not hold a lock that the expiry function takes (it would
  // wait for ever).
  void DelSync();
  // IsPending is true while the timer is armed with a positive duration that has
  // not fired yet.
  bool IsPending() const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void Release();
  std::shared_ptr<TimerService> service_;
  std::shared_ptr<timerdetail::Core> core_;
};

}  // namespace device
