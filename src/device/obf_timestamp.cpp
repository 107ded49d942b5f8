/*
 * Reads the clock at each call, so a stored template writes the time of sending out its bytes, not
 * of parsing.
 */
#include "device/obf_timestamp.h"

#include <chrono>

#include "base/wire.h"

namespace device {

void timestampObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(secs.count()));
  // first<4>() requires at least four bytes, so a shorter dst is left untouched.
  if (dst.size() < 4) return;
  base::StoreBE32(dst.first<4>(), v);
}

base::Result<std::unique_ptr<obf>> newTimestampObf(std::string_view) { return {std::make_unique<timestampObf>(), {}}; }

}  // namespace device
