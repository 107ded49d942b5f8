#include "device/obf_tags.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/wire.h"

namespace device {

const std::unordered_map<std::string_view, obfBuilder>& obfBuilders() {
  static const std::unordered_map<std::string_view, obfBuilder> table = {
      {"b", newBytesObf},         {"t", newTimestampObf},   {"r", newRandObf},
      {"rc", newRandCharObf},     {"rd", newRandDigitsObf}, {"d", newDataObf},
      {"ds", newDataStringObf},   {"dz", newDataSizeObf},
  };
  return table;
}

// Tag "b"
void bytesObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  std::copy(data.begin(), data.end(), dst.begin());
}

base::Result<std::unique_ptr<obf>> newBytesObf(std::string_view arg) {
  if (arg.starts_with("0x")) arg.remove_prefix(2);
  if (arg.empty()) return {nullptr, base::Error::New("empty argument")};
  if (arg.size() % 2 != 0) return {nullptr, base::Error::New("odd amount of symbols")};
  auto bytes = base::HexDecode(arg);
  if (bytes.err) return {nullptr, bytes.err};
  return {std::make_unique<bytesObf>(std::move(bytes.value)), {}};
}

// Tag "t"
void timestampObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(secs.count()));
  if (dst.size() < 4) return;
  base::StoreBE32(dst.first<4>(), v);
}

base::Result<std::unique_ptr<obf>> newTimestampObf(std::string_view) { return {std::make_unique<timestampObf>(), {}}; }

// Tag "r"
void randObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const { base::crypto::RandomBytes(dst); }

base::Result<std::unique_ptr<obf>> newRandObf(std::string_view arg) {
  auto n = parseObfLength(arg);
  if (n.err) return {nullptr, n.err};
  return {std::make_unique<randObf>(n.value), {}};
}

// Tag "rc"
void randCharObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  base::crypto::RandomBytes(dst);
  for (auto& b : dst) b = static_cast<uint8_t>(kAlphabet[b % kAlphabet.size()]);
}

base::Result<std::unique_ptr<obf>> newRandCharObf(std::string_view arg) {
  auto n = parseObfLength(arg);
  if (n.err) return {nullptr, n.err};
  return {std::make_unique<randCharObf>(n.value), {}};
}

// Tag "rd"
void randDigitObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const {
  constexpr std::string_view kAlphabet = "0123456789";
  base::crypto::RandomBytes(dst);
  for (auto& b : dst) b = static_cast<uint8_t>(kAlphabet[b % kAlphabet.size()]);
}

base::Result<std::unique_ptr<obf>> newRandDigitsObf(std::string_view arg) {
  auto n = parseObfLength(arg);
  if (n.err) return {nullptr, n.err};
  return {std::make_unique<randDigitObf>(n.value), {}};
}

// Tag "d"
void dataObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const {
  std::copy(data.begin(), data.end(), dst.begin());
}

base::Result<std::unique_ptr<obf>> newDataObf(std::string_view) { return {std::make_unique<dataObf>(), {}}; }

// Tag "ds"
void dataStringObf::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const {
  if (data.empty()) return;
  std::string text = base::Base64Encode(data, /*pad=*/false);
  std::copy(text.begin(), text.end(), dst.begin());
}

base::Result<std::unique_ptr<obf>> newDataStringObf(std::string_view) {
  return {std::make_unique<dataStringObf>(), {}};
}

// Tag "dz"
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
