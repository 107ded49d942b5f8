// The eight template tags, each an obf element with its builder, and the table that names them
// (obfBuilders in obf.h). A tag's builder parses the text between its name and the closing ">".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/obf.h"

namespace device {

// Tag "b": fixed bytes given in hexadecimal, optionally after "0x".
class bytesObf final : public obf {
 public:
  explicit bytesObf(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  size_t ObfuscatedLen(size_t) const override { return data.size(); }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> input) const override;

  std::vector<uint8_t> data;
};

base::Result<std::unique_ptr<obf>> newBytesObf(std::string_view arg);

// Tag "t": the current Unix time in seconds, low 32 bits, big-endian.
class timestampObf final : public obf {
 public:
  size_t ObfuscatedLen(size_t) const override { return 4; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;
};

base::Result<std::unique_ptr<obf>> newTimestampObf(std::string_view arg);

// Tag "r": a run of bytes from the secure random source.
class randObf final : public obf {
 public:
  explicit randObf(size_t n) : length(n) {}
  size_t ObfuscatedLen(size_t) const override { return length; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;

  size_t length;
};

base::Result<std::unique_ptr<obf>> newRandObf(std::string_view arg);

// Tag "rc": random ASCII letters (a-z, A-Z), one secure random byte each.
class randCharObf final : public obf {
 public:
  explicit randCharObf(size_t n) : length(n) {}
  size_t ObfuscatedLen(size_t) const override { return length; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;

  size_t length;
};

base::Result<std::unique_ptr<obf>> newRandCharObf(std::string_view arg);

// Tag "rd": random ASCII digits, one secure random byte each.
class randDigitObf final : public obf {
 public:
  explicit randDigitObf(size_t n) : length(n) {}
  size_t ObfuscatedLen(size_t) const override { return length; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;

  size_t length;
};

base::Result<std::unique_ptr<obf>> newRandDigitsObf(std::string_view arg);

// Tag "d": the data buffer itself.
class dataObf final : public obf {
 public:
  size_t ObfuscatedLen(size_t n) const override { return n; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;
};

base::Result<std::unique_ptr<obf>> newDataObf(std::string_view arg);

// Tag "ds": the data buffer in unpadded standard base64.
class dataStringObf final : public obf {
 public:
  size_t ObfuscatedLen(size_t n) const override { return n / 3 * 4 + (n % 3 * 8 + 5) / 6; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;
};

base::Result<std::unique_ptr<obf>> newDataStringObf(std::string_view arg);

// Tag "dz": the data length as a big-endian number of a fixed width; higher bits are dropped.
class dataSizeObf final : public obf {
 public:
  explicit dataSizeObf(size_t width) : length(width) {}
  size_t ObfuscatedLen(size_t) const override { return length; }
  void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const override;

  size_t length;
};

base::Result<std::unique_ptr<obf>> newDataSizeObf(std::string_view arg);

}  // namespace device
