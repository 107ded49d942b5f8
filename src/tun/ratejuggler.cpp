/*
 * Callers add to one shared byte count, and the one that closes a period turns it into the rate
 * shouldSpin tests.
 */
#include "tun/ratejuggler.h"

namespace tun {

void rateJuggler::update(uint64_t n, int64_t now) {
  const uint64_t total = nextByteCount.fetch_add(n) + n;
  const uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(nextStartTime.load());
  if (elapsed < static_cast<uint64_t>(kRatePeriodNanos)) return;
  bool expected = false;
  if (!changing.compare_exchange_strong(expected, true)) return;
  nextStartTime.store(now);
  // 100000000 bytes over 500000000 ns give 200000000 bytes per second; elapsed is never zero here.
  current.store(total * 1000000000 / elapsed);
  nextByteCount.store(0);
  changing.store(false);
}

bool rateJuggler::shouldSpin(int64_t now) const {
  // A `now` before the start wraps to a huge age, giving false.
  return current.load() >= kSpinThresholdBytesPerSecond &&
         static_cast<uint64_t>(now) - static_cast<uint64_t>(nextStartTime.load()) <= kRateFreshnessNanos;
}

}  // namespace tun
