#include "device/obf_datastring.h"

#include <algorithm>

#include "base/encoding.h"

namespace device {

void dataStringObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const {
  if (data.empty()) return;
  std::string text = base::Base64Encode(data, /*pad=*/false);
  std::copy(text.begin(), text.end(), dst.begin());
}

base::Result<std::unique_ptr<obf>> newDataStringObf(std::string_view) {
  return {std::make_unique<dataStringObf>(), {}};
}

}  // namespace device
