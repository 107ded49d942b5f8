// Inclusive unsigned 32-bit ranges, the value type of header ranges, content
// padding and timings. The packed form (lower bound in the low half, upper in
// the high half) is what settings store atomically; packed 0 means "not set".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace device {

// A uniform draw from 0 to n - 1; 0 when n is 0. n may be 2^32 (a full range),
// whose count does not fit 32 bits. Fast generator: for choosing values and
// lengths only, never for bytes that go on the wire.
uint32_t RandBelow(uint64_t n);

class UintRange {
 public:
  constexpr UintRange() = default;
  // The caller keeps lower <= upper; FromString is the checked way in.
  constexpr UintRange(uint32_t lower, uint32_t upper) : packed_(uint64_t{upper} << 32 | lower) {}
  static constexpr UintRange FromPacked(uint64_t packed) {
    UintRange r;
    r.packed_ = packed;
    return r;
  }

  // "N" or "L-H" (decimal, digits only). Errors: "wrong format" for three or
  // more parts, "wrong range specified" for H below L, a number error for an
  // empty or malformed part.
  static base::Result<UintRange> FromString(std::string_view text);

  constexpr uint64_t Packed() const { return packed_; }
  constexpr uint32_t Lo() const { return static_cast<uint32_t>(packed_); }
  constexpr uint32_t Hi() const { return static_cast<uint32_t>(packed_ >> 32); }
  constexpr bool IsZero() const { return packed_ == 0; }
  constexpr bool Contains(uint32_t v) const { return Lo() <= v && v <= Hi(); }
  constexpr bool Overlap(UintRange o) const { return Lo() <= o.Hi() && o.Lo() <= Hi(); }

  // Uniform over [Lo, Hi], including the full range 0 to 2^32 - 1.
  uint32_t PickOne() const;

  std::string ToString() const;
  std::string String() const { return ToString(); }

  friend constexpr bool operator==(UintRange, UintRange) = default;

 private:
  uint64_t packed_ = 0;
};

// One atomic word: readers always see a whole range.
class AtomicUintRange {
 public:
  constexpr AtomicUintRange() = default;
  constexpr explicit AtomicUintRange(UintRange r) : v_(r.Packed()) {}
  AtomicUintRange(const AtomicUintRange&) = delete;
  AtomicUintRange& operator=(const AtomicUintRange&) = delete;

  UintRange Load() const { return UintRange::FromPacked(v_.load(std::memory_order_relaxed)); }
  void Store(UintRange r) { v_.store(r.Packed(), std::memory_order_relaxed); }
  UintRange Swap(UintRange r) { return UintRange::FromPacked(v_.exchange(r.Packed(), std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> v_{0};
};

}  // namespace device
