#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/parker.h"

namespace base {

namespace {
uint32_t* word(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }
}  // namespace

void Parker::Wait(std::chrono::nanoseconds timeout) {
  if (Woken()) return;
  timespec ts{};
  timespec* limit = nullptr;
  if (timeout.count() >= 0) {
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
    limit = &ts;
  }
  // Returns at once when the word is no longer 0; EINTR and timeouts are the caller's to judge.
  (void)syscall(SYS_futex, word(&state_), FUTEX_WAIT_PRIVATE, 0u, limit, nullptr, 0);
}

void Parker::Wake() {
  state_.store(1, std::memory_order_release);
  (void)syscall(SYS_futex, word(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace base
#endif
