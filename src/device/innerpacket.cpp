/*
 * Sorts a payload by its first byte, then checks the length its IP header claims against the bytes
 * present. An early return inside either IP case leaves the verdict at its kMalformed default.
 */
#include "device/innerpacket.h"

#include "base/wire.h"

namespace device {

namespace {

constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv6HeaderSize = 40;

}  // namespace

InnerPacket CheckInnerPacket(std::span<const uint8_t> payload) {
  InnerPacket out;
  if (payload.empty() || payload[0] == 0) {
    out.verdict = InnerPacket::kKeepalive;
    return out;
  }
  uint16_t field = 0;
  switch (payload[0] >> 4) {
    case 4:
      // The total length, header included.
      if (payload.size() < kIPv4HeaderSize || !base::BE16At(payload, 2, &field)) return out;
      if (field < kIPv4HeaderSize || field > payload.size()) return out;
      out.length = field;
      out.source = payload.subspan(12, 4);
      break;
    case 6:
      // The payload length, the fixed header not included.
      if (payload.size() < kIPv6HeaderSize || !base::BE16At(payload, 4, &field)) return out;
      // Bytes may be left over but not missing: with a 48-byte payload, a field of 8 gives 48 and
      // passes, while 9 gives 49 and is refused.
      if (size_t{field} + kIPv6HeaderSize > payload.size()) return out;
      out.length = size_t{field} + kIPv6HeaderSize;
      out.source = payload.subspan(8, 16);
      break;
    default: out.verdict = InnerPacket::kBadVersion; return out;
  }
  out.verdict = InnerPacket::kData;
  return out;
}

}  // namespace device
