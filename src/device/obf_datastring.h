// Tag "ds": the data buffer in unpadded standard base64.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "device/obf.h"

namespace device {

class dataStringObf final : public obf {
 public:
  size_t ObfuscatedLen(size_t n) const override { return n / 3 * 4 + (n % 3 * 8 + 5) / 6; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;
};

base::Result<std::unique_ptr<obf>> newDataStringObf(std::string_view arg);

}  // namespace device
