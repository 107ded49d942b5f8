#if defined(_WIN32)
#include <windows.h>

#include "base/parker.h"

namespace base {

void Parker::Wait(std::chrono::nanoseconds timeout) {
  if (Woken()) return;
  DWORD ms = INFINITE;
  if (timeout.count() >= 0) {
    // Rounded up, so that a short wait does not turn into a busy one; below INFINITE.
    const int64_t up = (timeout.count() + 999'999) / 1'000'000;
    ms = static_cast<DWORD>(up >= INFINITE ? INFINITE - 1 : up);
  }
  uint32_t unwoken = 0;
  // Returns at once when the word is no longer 0; timeouts are the caller's to judge.
  (void)WaitOnAddress(&state_, &unwoken, sizeof unwoken, ms);
}

void Parker::Wake() {
  state_.store(1, std::memory_order_release);
  WakeByAddressSingle(&state_);
}

}  // namespace base
#endif
