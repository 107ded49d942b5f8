/*
 * Fills the slice with random bytes, then replaces each in place by an ASCII digit chosen from its
 * value.
 */
#include "device/obf_randdigits.h"

#include <string_view>

#include "base/crypto.h"

namespace device {

void randDigitObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  constexpr std::string_view kAlphabet = "0123456789";
  base::crypto::RandomBytes(dst);
  // A random byte of 57 gives index 7 and is stored as '7'.
  for (auto& b : dst) b = static_cast<uint8_t>(kAlphabet[b % kAlphabet.size()]);
}

base::Result<std::unique_ptr<obf>> newRandDigitsObf(std::string_view arg) {
  auto n = parseObfLength(arg);
  if (n.err) return {nullptr, n.err};
  return {std::make_unique<randDigitObf>(n.value), {}};
}

}  // namespace device
