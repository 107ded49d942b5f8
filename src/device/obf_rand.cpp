/*
 * Draws new random bytes at every call, while the number of bytes is fixed when the tag is parsed.
 */
#include "device/obf_rand.h"

#include "base/crypto.h"

namespace device {

void randObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const { base::crypto::RandomBytes(dst); }

base::Result<std::unique_ptr<obf>> newRandObf(std::string_view arg) {
  auto n = parseObfLength(arg);
  if (n.err) return {nullptr, n.err};
  return {std::make_unique<randObf>(n.value), {}};
}

}  // namespace device
