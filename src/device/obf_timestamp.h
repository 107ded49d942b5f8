// Tag "t": the current Unix time in seconds, low 32 bits, big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "device/obf.h"

namespace device {

class timestampObf final : public obf {
 public:
  size_t ObfuscatedLen(size_t) const override { return 4; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;
};

base::Result<std::unique_ptr<obf>> newTimestampObf(std::string_view arg);

}  // namespace device
