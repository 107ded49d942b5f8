// A thread's own wake-up, for waits that a list of waiters serves one by one (base/queue.h).
// Only its thread waits on it, and Wake never waits for another thread. A condition variable
// shared by many waiters may make the waking thread wait until an earlier-woken waiter has been
// scheduled: a producer (often the one thread that reads a socket or a device) then stalls for
// as long as another thread takes to run, while its input piles up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

class Parker {
 public:
  // Before the thread lists itself where wakers look (under the lock that guards the list):
  // a Wake from then on ends the next Wait.
  void Arm() { state_.store(0, std::memory_order_relaxed); }
  // Returns once woken since Arm, after `timeout` (negative: no limit), or spuriously.
  void Wait(std::chrono::nanoseconds timeout);
  // Ends the Wait of the thread. The waker must know that thread still waits or is about to
  // (it took the parker off a list under that list's lock, and wakes before letting go).
  void Wake();
  bool Woken() const { return state_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<uint32_t> state_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

// The calling thread's parker.
inline Parker& ThisThreadsParker() {
  thread_local Parker p;
  return p;
}

}  // namespace base
