// Tag "d": the data buffer itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "device/obf.h"

namespace device {

// Holds no state: length and content both come from the buffer given in each call.
class dataObf final : public obf {
 public:
  size_t ObfuscatedLen(size_t n) const override { return n; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;
};

// Ignores arg, which is there only to match the obfBuilder signature.
base::Result<std::unique_ptr<obf>> newDataObf(std::string_view arg);

}  // namespace device
