// Tag "rc": random ASCII letters (a-z, A-Z), one secure random byte each.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "device/obf.h"

namespace device {

class randCharObf final : public obf {
 public:
  explicit randCharObf(size_t n) : length(n) {}
  size_t ObfuscatedLen(size_t) const override { return length; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;

  size_t length;
};

base::Result<std::unique_ptr<obf>> newRandCharObf(std::string_view arg);

}  // namespace device
