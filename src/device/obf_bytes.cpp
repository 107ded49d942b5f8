/*
 * Decodes the hexadecimal argument once at build time, then copies the same bytes out on each
 * call, whatever the data buffer holds.
 */
#include "device/obf_bytes.h"

#include <algorithm>

#include "base/encoding.h"

namespace device {

void bytesObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  std::copy(data.begin(), data.end(), dst.begin());
}

base::Result<std::unique_ptr<obf>> newBytesObf(std::string_view arg) {
  // Stripped before the checks below, so "0x" alone is refused as empty.
  if (arg.starts_with("0x")) arg.remove_prefix(2);
  if (arg.empty()) return {nullptr, base::Error::New("empty argument")};
  if (arg.size() % 2 != 0) return {nullptr, base::Error::New("odd amount of symbols")};
  auto bytes = base::HexDecode(arg);
  if (bytes.err) return {nullptr, bytes.err};
  return {std::make_unique<bytesObf>(std::move(bytes.value)), {}};
}

}  // namespace device
