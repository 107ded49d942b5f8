#include "device/obf_timestamp.h"

#include <chrono>

namespace device {

void timestampObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(secs.count()));
  dst[0] = static_cast<uint8_t>(v >> 24);
  dst[1] = static_cast<uint8_t>(v >> 16);
  dst[2] = static_cast<uint8_t>(v >> 8);
  dst[3] = static_cast<uint8_t>(v);
}

base::Result<std::unique_ptr<obf>> newTimestampObf(std::string_view) { return {std::make_unique<timestampObf>(), {}}; }

}  // namespace device
