// Header protection: the leading bytes of every message are XORed with a
// ChaCha20 keystream (RFC 8439, counter from 0) keyed by the configured
// 32-byte key and nonced by the datagram's first 12 bytes, which are random
// prefix bytes. An all-zero key turns it off.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secretpages.h"
#include "device/obf_framing.h"

namespace device {

inline constexpr size_t kHeaderNonceSize = 12;

// The 32-byte header protection key; all zero means off. Every copy wipes
// itself when it goes.
struct HeaderCipherKey {
  std::array<uint8_t, 32> bytes{};

  HeaderCipherKey() = default;
  HeaderCipherKey(const HeaderCipherKey&) = default;
  HeaderCipherKey& operator=(const HeaderCipherKey&) = default;
  ~HeaderCipherKey();

  // Exactly 64 hexadecimal digits of either case. Errors: the hex decoder's,
  // or "hex string does not fit the slice" for any other length.
  static base::Result<HeaderCipherKey> FromHex(std::string_view text);
  std::string Hex() const;  // 64 lower-case digits; a secret the caller wipes, never log it
  bool IsZero() const;      // constant time
  bool Equals(const HeaderCipherKey& other) const;  // constant time
};

// The key of a WireProfile. Load copies it under a sequence count and reads again when a
// Store ran meanwhile, so a datagram never sees half of one key and half of another. A copy
// holds the same key in pages of its own. The key words sit in pages kept out of core dumps
// where the system allows.
class HeaderProtection {
 public:
  HeaderProtection();
  ~HeaderProtection();
  HeaderProtection(const HeaderProtection& other);
  HeaderProtection& operator=(const HeaderProtection& other);

  // The key now set; a secret, wipe the copy when done.
  HeaderCipherKey Load() const;
  // Safe beside Load and other Store calls.
  void Store(const HeaderCipherKey& key);

 private:
  static constexpr size_t kWords = 4;
  std::atomic<uint32_t> seq_{0};  // odd while a Store is writing
  base::SecretPages pages_{sizeof(std::atomic<uint64_t>) * kWords};
  std::atomic<uint64_t>* words_;  // kWords of them, in pages_
};

// A keystream private to one datagram. Successive XORKeyStream calls continue
// the keystream where the previous call stopped. Holds a copy of the key and
// wipes it on destruction.
class HeaderCipher {
 public:
  HeaderCipher(const HeaderCipherKey& key, std::span<const uint8_t, kHeaderNonceSize> nonce);
  ~HeaderCipher();
  HeaderCipher(const HeaderCipher&) = delete;
  HeaderCipher& operator=(const HeaderCipher&) = delete;
  HeaderCipher(HeaderCipher&& other) noexcept;
  HeaderCipher& operator=(HeaderCipher&&) = delete;

  void XORKeyStream(std::span<uint8_t> data);

 private:
  std::array<uint8_t, 32> key_;
  std::array<uint8_t, kHeaderNonceSize> nonce_;
  std::array<uint8_t, 64> block_{};
  uint32_t nextBlock_ = 0;
  size_t used_ = 64;  // bytes of block_ already consumed
};

// The key loaded once for a batch of received datagrams, rather than per datagram; wiped
// when it goes. get(): the key, or null when header protection is off.
class BatchHeaderKey {
 public:
  explicit BatchHeaderKey(const HeaderProtection& hp);
  ~BatchHeaderKey();
  BatchHeaderKey(const BatchHeaderKey&) = delete;
  BatchHeaderKey& operator=(const BatchHeaderKey&) = delete;
  const HeaderCipherKey* get() const { return on_ ? &key_ : nullptr; }

 private:
  HeaderCipherKey key_;
  bool on_;
};

// HeaderProtectionCipher: a cipher for the datagram whose first 12 bytes are
// `nonce`, or none when the key is all zero. Takes no lock. Error: a
// nonce that is not 12 bytes.
base::Result<std::optional<HeaderCipher>> HeaderProtectionCipher(const HeaderProtection& hp,
                                                                 std::span<const uint8_t> nonce);
// The same with a key loaded beforehand (BatchHeaderKey::get; null: no header protection).
base::Result<std::optional<HeaderCipher>> HeaderProtectionCipher(const HeaderCipherKey* key,
                                                                 std::span<const uint8_t> nonce);

// Bytes masked from the start of each kind's message: the whole handshake
// messages, the 16-byte transport header. 0 for an unknown kind.
constexpr size_t MaskedLength(uint32_t kind) {
  return kind == kKindTransport ? MessageTransportHeaderSize : MessageSize(kind);
}

// MaskHeader (sending): masks `maskedLen` bytes at offset `prefix` of a
// finished datagram (prefix in place, message built, MACs added or content
// sealed; trailer bytes are filled only afterwards and never masked). Without
// a key nothing changes and no error is returned. Errors, with the datagram
// unchanged: the datagram is shorter than prefix + maskedLen, or the prefix is
// shorter than the 12-byte nonce (masking would destroy the nonce the
// receiver needs; this can happen only while a key and the prefix lengths
// are being changed).
base::Error MaskHeader(const HeaderProtection& hp, std::span<uint8_t> datagram, size_t prefix, size_t maskedLen);
// The same with a key loaded beforehand, as for a batch (BatchHeaderKey::get; null: no key).
base::Error MaskHeader(const HeaderCipherKey* key, std::span<uint8_t> datagram, size_t prefix, size_t maskedLen);

// FinishMessageDatagram: the last step of sending a message built with
// NewMessageDatagram (or any datagram of that framing): masks the kind's
// region at `prefix` when a key is set, then fills every byte behind the
// message with secure random bytes (the trailer, never masked). For transport
// the sealed content follows the header and nothing is filled. Errors as for
// MaskHeader; the caller sends nothing then.
base::Error FinishMessageDatagram(const HeaderProtection& hp, std::span<uint8_t> datagram, uint32_t kind,
                                  size_t prefix);

// ClassifyAndUnmask (receiving): derives the 4-byte mask from the datagram's
// first 12 bytes, classifies it (DeterminePacketTypeAndPadding) and, for a
// recognised kind with a key set, unmasks its region in place so the message
// reads as the sender built it. An unrecognised datagram is left as it was.
// Error (kind none): a datagram shorter than the 12-byte nonce while a key is
// set; the caller logs "Failed to initialize header cipher" and drops it.
//
// A datagram can fit several kinds: with trailers on, every datagram longer
// than a handshake message passes that kind's length test, and the bytes read
// as its header value are then random (prefix or ciphertext), landing in the
// kind's range with a chance of the range's share of 2^32 -- with wide ranges
// most transport and response datagrams would be misread and dropped. When
// `plausible` is given and more than one kind fits, the first kind (in the
// usual order) whose unmasked message passes `plausible` wins; if none does,
// the first kind that fits, as without it.
struct InboundHeader {
  PacketTypeAndPadding type;
  base::Error err;
};
// plausible(kind, message): a cheap check that `message` (unmasked; for
// transport the 16-byte header, otherwise the whole fixed-size message) is
// really of that kind, e.g. a valid MAC1 or a receiver index in use.
struct KindProbe {
  bool (*fn)(const void* ctx, uint32_t kind, std::span<const uint8_t> message) = nullptr;
  const void* ctx = nullptr;
  bool operator()(uint32_t kind, std::span<const uint8_t> message) const {
    return fn != nullptr && fn(ctx, kind, message);
  }
};
InboundHeader ClassifyAndUnmask(std::span<uint8_t> datagram, const HeaderProtection& hp, const HeaderRanges& headers,
                                const PrefixPaddings& paddings, bool randomTrailers, KindProbe plausible = {});
// The same with a key loaded beforehand (BatchHeaderKey::get; null: no header protection).
InboundHeader ClassifyAndUnmask(std::span<uint8_t> datagram, const HeaderCipherKey* key, const HeaderRanges& headers,
                                const PrefixPaddings& paddings, bool randomTrailers, KindProbe plausible = {});

}  // namespace device
