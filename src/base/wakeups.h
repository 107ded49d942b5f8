// Thread wake-ups the engine asks for: each notify that finds a thread waiting on it counts
// one. A figure for benchmarks (wake-ups per packet); counted only where a wake-up is paid for
// anyway, so the counter costs nothing on a path that wakes nobody.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

alignas(64) inline std::atomic<uint64_t> wakeupCount{0};

inline void CountWakeup() { wakeupCount.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t Wakeups() { return wakeupCount.load(std::memory_order_relaxed); }

}  // namespace base
