// The inner-packet checks on any payload: they read only inside it, and what they let through
// is an IP packet of the version its first byte names whose length fits the payload and whose
// source lies at that version's offset.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/innerpacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> pt(data, size);
  const device::InnerPacket got = device::CheckInnerPacket(pt);
  switch (got.verdict) {
    case device::InnerPacket::kKeepalive:
      if (size != 0 && data[0] != 0) __builtin_trap();
      break;
    case device::InnerPacket::kData: {
      const bool v4 = data[0] >> 4 == 4;
      if (!v4 && data[0] >> 4 != 6) __builtin_trap();
      if (got.length > size || got.length < (v4 ? 20u : 40u)) __builtin_trap();
      if (got.source.data() != data + (v4 ? 12 : 8) || got.source.size() != (v4 ? 4u : 16u)) __builtin_trap();
      break;
    }
    case device::InnerPacket::kBadVersion:
      if (size == 0 || data[0] >> 4 == 4 || data[0] >> 4 == 6) __builtin_trap();
      break;
    case device::InnerPacket::kMalformed:
      if (size == 0 || (data[0] >> 4 != 4 && data[0] >> 4 != 6)) __builtin_trap();
      break;
  }
  return 0;
}
