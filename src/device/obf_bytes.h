// Tag "b": fixed bytes given in hexadecimal, optionally after "0x".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "device/obf.h"

namespace device {

class bytesObf final : public obf {
 public:
  explicit bytesObf(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  size_t ObfuscatedLen(size_t) const override { return data.size(); }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> input) const override;

  std::vector<uint8_t> data;
};

base::Result<std::unique_ptr<obf>> newBytesObf(std::string_view arg);

}  // namespace device
