/*
 * Copies the data buffer through unchanged, which makes this run zero bytes long in a signature
 * datagram.
 */
#include "device/obf_data.h"

#include <algorithm>

namespace device {

void dataObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const {
  std::copy(data.begin(), data.end(), dst.begin());
}

base::Result<std::unique_ptr<obf>> newDataObf(std::string_view) { return {std::make_unique<dataObf>(), {}}; }

}  // namespace device
