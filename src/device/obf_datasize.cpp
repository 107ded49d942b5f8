#include "device/obf_datasize.h"

namespace device {

void dataSizeObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const {
  uint64_t v = data.size();
  // The last byte holds the lowest 8 bits; bytes beyond 8 from the end are zero.
  for (size_t i = dst.size(); i-- > 0;) {
    dst[i] = static_cast<uint8_t>(v);
    v = v >> 8;
  }
}

base::Result<std::unique_ptr<obf>> newDataSizeObf(std::string_view arg) {
  auto n = parseObfLength(arg);
  if (n.err) return {nullptr, n.err};
  return {std::make_unique<dataSizeObf>(n.value), {}};
}

}  // namespace device
