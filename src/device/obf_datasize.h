// Tag "dz": the data length as a big-endian number of a fixed width; higher bits are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "device/obf.h"

namespace device {

class dataSizeObf final : public obf {
 public:
  explicit dataSizeObf(size_t width) : length(width) {}
  size_t ObfuscatedLen(size_t) const override { return length; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;

  size_t length;
};

base::Result<std::unique_ptr<obf>> newDataSizeObf(std::string_view arg);

}  // namespace device
