#include "device/headerprotection.h"

#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"

namespace device {

base::Result<HeaderCipherKey> HeaderCipherKey::FromHex(std::string_view text) {
  HeaderCipherKey key;
  std::vector<uint8_t> raw;
  if (auto err = base::HexDecode(text, raw)) return {key, err};
  if (raw.size() != key.bytes.size()) {
    base::crypto::Wipe(raw);
    return {key, base::Error::New("hex string does not fit the slice")};
  }
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  base::crypto::Wipe(raw);
  return {key, {}};
}

std::string HeaderCipherKey::Hex() const { return base::HexEncode(bytes); }

bool HeaderCipherKey::IsZero() const { return base::crypto::IsZero(bytes); }

bool HeaderCipherKey::Equals(const HeaderCipherKey& other) const {
  return base::crypto::ConstantTimeEqual(bytes, other.bytes);
}

HeaderCipher::HeaderCipher(const HeaderCipherKey& key, std::span<const uint8_t, kHeaderNonceSize> nonce)
    : key_(key.bytes) {
  std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

HeaderCipher::HeaderCipher(HeaderCipher&& other) noexcept
    : key_(other.key_), nonce_(other.nonce_), block_(other.block_), nextBlock_(other.nextBlock_), used_(other.used_) {
  base::crypto::Wipe(other.key_);
  base::crypto::Wipe(other.block_);
}

HeaderCipher::~HeaderCipher() {
  base::crypto::Wipe(key_);
  base::crypto::Wipe(block_);
}

void HeaderCipher::XORKeyStream(std::span<uint8_t> data) {
  for (auto& b : data) {
    if (used_ == block_.size()) {
      block_.fill(0);
      base::crypto::ChaCha20Xor(block_, key_, nonce_, nextBlock_++);
      used_ = 0;
    }
    b ^= block_[used_++];
  }
}

base::Result<std::optional<HeaderCipher>> HeaderProtectionCipher(const HeaderProtection& hp,
                                                                 std::span<const uint8_t> nonce) {
  std::shared_lock lock(hp.mu);
  if (hp.key.IsZero()) return {std::nullopt, {}};
  if (nonce.size() != kHeaderNonceSize) {
    return {std::nullopt, base::Errorf("header cipher nonce of %d bytes, want %d", nonce.size(), kHeaderNonceSize)};
  }
  base::Result<std::optional<HeaderCipher>> out;
  out.value.emplace(hp.key, nonce.first<kHeaderNonceSize>());
  return out;
}

base::Error MaskHeader(const HeaderProtection& hp, std::span<uint8_t> datagram, size_t prefix, size_t maskedLen) {
  if (datagram.size() < prefix || datagram.size() - prefix < maskedLen) {
    return base::Errorf("datagram of %d bytes has no room for %d masked bytes after a %d-byte prefix",
                        datagram.size(), maskedLen, prefix);
  }
  auto cipher = HeaderProtectionCipher(hp, datagram.first(std::min(datagram.size(), kHeaderNonceSize)));
  if (cipher.err) return cipher.err;
  if (!cipher.value) return {};
  if (prefix < kHeaderNonceSize) {
    return base::Errorf("prefix of %d bytes is shorter than the %d-byte header cipher nonce", prefix,
                        kHeaderNonceSize);
  }
  cipher.value->XORKeyStream(datagram.subspan(prefix, maskedLen));
  return {};
}

base::Error FinishMessageDatagram(const HeaderProtection& hp, std::span<uint8_t> datagram, uint32_t kind,
                                  size_t prefix) {
  if (MessageSize(kind) == 0) return base::Errorf("unknown message kind %d", kind);
  if (auto err = MaskHeader(hp, datagram, prefix, MaskedLength(kind))) return err;
  if (kind != kKindTransport) base::crypto::RandomBytes(datagram.subspan(prefix + MessageSize(kind)));
  return {};
}

InboundHeader ClassifyAndUnmask(std::span<uint8_t> datagram, const HeaderProtection& hp, const HeaderRanges& headers,
                                const PrefixPaddings& paddings, bool randomTrailers) {
  auto cipher = HeaderProtectionCipher(hp, datagram.first(std::min(datagram.size(), kHeaderNonceSize)));
  if (cipher.err) return {{}, cipher.err};
  std::array<uint8_t, 4> mask{};
  if (cipher.value) cipher.value->XORKeyStream(mask);
  PacketTypeAndPadding type = DeterminePacketTypeAndPadding(datagram, mask, headers, paddings, randomTrailers);
  if (cipher.value && type.kind != kKindNone) {
    auto region = datagram.subspan(type.padding, MaskedLength(type.kind));
    for (size_t i = 0; i < mask.size(); ++i) region[i] ^= mask[i];
    cipher.value->XORKeyStream(region.subspan(mask.size()));
  }
  return {type, {}};
}

}  // namespace device
