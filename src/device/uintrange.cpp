/*
 * Parses and prints inclusive 32-bit ranges and draws values from them; PickOne adds an offset
 * from RandBelow to the lower bound, and what ToString prints, FromString reads back as the same
 * range.
 */
#include "device/uintrange.h"

#include "base/rand.h"
#include "base/strconv.h"

namespace device {

uint32_t RandBelow(uint64_t n) {
  if (n == 0) return 0;
  // The cast loses nothing even for n = 2^32, whose largest draw is 2^32 - 1.
  return static_cast<uint32_t>(base::FastRandN(n));
}

uint32_t UintRange::PickOne() const {
  // The count is taken in 64 bits: 0 to 2^32 - 1 has 2^32 values.
  return Lo() + RandBelow(uint64_t{Hi()} - Lo() + 1);
}

std::string UintRange::ToString() const {
  if (Lo() == Hi()) return std::to_string(Lo());
  return std::to_string(Lo()) + "-" + std::to_string(Hi());
}

namespace {

base::Result<uint32_t> parseBound(std::string_view text) {
  auto n = base::ParseUint64(text, 32);
  return {static_cast<uint32_t>(n.value), n.err};
}

}  // namespace

base::Result<UintRange> UintRange::FromString(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto n = parseBound(text);
    if (n.err) return {{}, n.err};
    return {UintRange(n.value, n.value), {}};
  }
  if (text.find('-', dash + 1) != std::string_view::npos) return {{}, base::Error::New("wrong format")};
  // In "-5" the dash is at 0, so the lower part is empty and fails as a number.
  auto lo = parseBound(text.substr(0, dash));
  if (lo.err) return {{}, lo.err};
  auto hi = parseBound(text.substr(dash + 1));
  if (hi.err) return {{}, hi.err};
  if (hi.value < lo.value) return {{}, base::Error::New("wrong range specified")};
  return {UintRange(lo.value, hi.value), {}};
}

}  // namespace device
