// TAI64N timestamps: the 12-byte clock reading a handshake initiation carries. Big-endian seconds
// since the TAI64 epoch label, then nanoseconds coarsened so that the reading says little about the clock.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/clock.h"

namespace tai64n {

inline constexpr size_t TimestampSize = 12;
// 2^62 + 10: the TAI64 label of the Unix epoch.
inline constexpr uint64_t taiBase = 0x400000000000000aULL;
// The low 24 bits of the nanoseconds are cleared (about 16.78 ms of granularity).
inline constexpr uint32_t whitenerMask = 0x1000000 - 1;

struct Timestamp {
  std::array<uint8_t, TimestampSize> bytes{};

  static Timestamp FromBytes(std::span<const uint8_t, TimestampSize> b);
  // Strictly later: the bytes compare greater, unsigned and lexicographically.
  bool After(const Timestamp& other) const { return bytes > other.bytes; }
  // The local date and time it denotes, "2006-01-02 15:04:05.123 +0300 MSK" (fraction trimmed).
  std::string String() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The timestamp of a Unix time (seconds may be negative); nanoseconds above 999999999 carry into seconds.
Timestamp Stamp(int64_t unix_seconds, uint32_t nanoseconds);
Timestamp Stamp(std::chrono::system_clock::time_point t);

// The timestamp of the system's wall clock, or of `clock`'s wall time.
Timestamp Now();
Timestamp Now(const base::Clock& clock);

}  // namespace tai64n
