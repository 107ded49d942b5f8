// Small synchronisation helpers: a count of running workers, a one-way closed event, a run-once guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace base {

// Counts running workers. Add before starting one, Done when it ends, Wait for the count to reach zero.
// A count below zero is a broken invariant and stops the process.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n);
  void Done() { Add(-1); }
  // Returns once the count is zero (at once if it already is).
  void Wait();
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

// Starts open and closes once; every waiter, present and future, sees it closed.
class ClosedEvent {
 public:
  ClosedEvent() = default;
  ClosedEvent(const ClosedEvent&) = delete;
  ClosedEvent& operator=(const ClosedEvent&) = delete;

  // Idempotent; true only for the call that closed it.
  bool Close();
  bool IsClosed() const;
  void Wait() const;
  // True if closed within `timeout` (a zero or negative timeout only looks).
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Runs a function at most once across threads; later callers wait until the first run finished.
class Once {
 public:
  template <class F>
  void Do(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace base
