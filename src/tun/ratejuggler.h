// rateJuggler: the adapter's recent throughput, kept by reads and writes without a lock, so that a
// busy reader polls the ring briefly instead of going to sleep between packets.
#pragma once

#include <atomic>
#include <cstdint>

namespace tun {

inline constexpr int64_t kRatePeriodNanos = 500000000;
inline constexpr uint64_t kSpinThresholdBytesPerSecond = 100000000;  // 800 Mbit/s
inline constexpr uint64_t kRateFreshnessNanos = 1000000000;           // two periods

struct rateJuggler {
  // Counts n bytes moved at monotonic time `now` (ns); the first caller past the end of a period
  // closes it and publishes its rate.
  void update(uint64_t n, int64_t now);
  // True when the last closed period reached the threshold and ended no longer than the freshness
  // window before `now`.
  bool shouldSpin(int64_t now) const;

  std::atomic<uint64_t> current{0};
  std::atomic<uint64_t> nextByteCount{0};
  std::atomic<int64_t> nextStartTime{0};
  std::atomic<bool> changing{false};
};

}  // namespace tun
