// The 32-byte key types of the handshake. All zero means "not set"; keys are
// compared in constant time; the text form is 64 hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;

// "hex string does not fit the slice"
const base::Error& ErrHexLength();
// "invalid public key"
const base::Error& ErrInvalidPublicKey();

// loadExactHex decodes `text` (either letter case) into `dst`, which must
// come out exactly dst.size() bytes long. Errors: the hex decoder's own error
// for a bad digit or odd length, ErrHexLength for any other length. `dst` is
// written only on success.
base::Error loadExactHex(std::span<uint8_t> dst, std::string_view text);

template <class Self>
struct NoiseKey : std::array<uint8_t, 32> {
  // Always starts all zero ("not set"), however the key is declared.
  NoiseKey() : std::array<uint8_t, 32>{} {}

  bool IsZero() const;
  // Constant time in the key contents.
  bool Equals(const Self& other) const;
  // 64 lower-case hex digits.
  std::string ToHex() const;
  // loadExactHex into this key.
  base::Error FromHex(std::string_view text) { return loadExactHex(*this, text); }

  friend bool operator==(const Self& a, const Self& b) { return a.Equals(b); }
};

struct NoisePublicKey : NoiseKey<NoisePublicKey> {};

struct NoisePresharedKey : NoiseKey<NoisePresharedKey> {
  NoisePresharedKey() = default;
  NoisePresharedKey(const NoisePresharedKey&) = default;
  NoisePresharedKey& operator=(const NoisePresharedKey&) = default;
  ~NoisePresharedKey();
};

struct NoisePrivateKey : NoiseKey<NoisePrivateKey> {
  NoisePrivateKey() = default;
  NoisePrivateKey(const NoisePrivateKey&) = default;
  NoisePrivateKey& operator=(const NoisePrivateKey&) = default;
  ~NoisePrivateKey();

  // Clears bits 0-2 of byte 0 and bit 7 of byte 31, sets bit 6 of byte 31.
  void clamp();
  // loadExactHex, then clamp unless the key is all zero (all zero stays "no key").
  base::Error FromMaybeZeroHex(std::string_view text);
  // The all-zero (unset) key has the all-zero public key.
  NoisePublicKey publicKey() const;
  // X25519 with `pub`. A small-order point, or this key being unset, gives
  // the all-zero result together with ErrInvalidPublicKey, so no handshake
  // runs on a device without a key. The result is a secret the caller wipes.
  base::Result<std::array<uint8_t, 32>> sharedSecret(const NoisePublicKey& pub) const;
};

// A fresh clamped private key from the secure random source.
base::Result<NoisePrivateKey> newPrivateKey();

struct NoisePublicKeyHash {
  size_t operator()(const NoisePublicKey& k) const noexcept;
};

}  // namespace device
