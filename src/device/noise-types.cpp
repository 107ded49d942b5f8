/*
 * Converts hex text and random bytes into 32-byte keys and runs X25519 on them, with all zero
 * standing for an unset key. Text passes through loadExactHex, and FromMaybeZeroHex and
 * newPrivateKey then clamp the result. Public-key and shared-secret derivation test for the unset
 * key before any curve arithmetic.
 */
#include "device/noise-types.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"

namespace device {

namespace crypto = base::crypto;

const base::Error& ErrHexLength() {
  static const base::Error e = base::Error::New("hex string does not fit the slice");
  return e;
}

const base::Error& ErrInvalidPublicKey() {
  static const base::Error e = base::Error::New("invalid public key");
  return e;
}

base::Error loadExactHex(std::span<uint8_t> dst, std::string_view text) {
  std::vector<uint8_t> decoded;
  if (base::Error err = base::HexDecode(text, decoded)) return err;
  base::Error err;
  // For a 32-byte key, 62 digits decode to 31 bytes and end here with dst untouched.
  if (decoded.size() != dst.size()) {
    err = ErrHexLength();
  } else {
    std::memcpy(dst.data(), decoded.data(), dst.size());
  }
  // The text may be a private key.
  crypto::Wipe(decoded);
  return err;
}

template <class Self>
bool NoiseKey<Self>::IsZero() const {
  return crypto::IsZero(*this);
}

template <class Self>
bool NoiseKey<Self>::Equals(const Self& other) const {
  return crypto::ConstantTimeEqual(*this, other);
}

template <class Self>
std::string NoiseKey<Self>::ToHex() const {
  return base::HexEncode(*this);
}

// The member templates are defined in this source file, so a new key type needs its own
// instantiation here to link.
template struct NoiseKey<NoisePublicKey>;
template struct NoiseKey<NoisePrivateKey>;
template struct NoiseKey<NoisePresharedKey>;

// Each copy wipes its own bytes when destroyed.
NoisePresharedKey::~NoisePresharedKey() { crypto::Wipe(data(), size()); }
NoisePrivateKey::~NoisePrivateKey() { crypto::Wipe(data(), size()); }

void NoisePrivateKey::clamp() {
  (*this)[0] &= 248;
  (*this)[31] = static_cast<uint8_t>(((*this)[31] & 127) | 64);
}

base::Error NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  if (base::Error err = loadExactHex(*this, text)) return err;
  // Clamping zero would set byte 31 to 64, and IsZero would no longer recognise the key as unset.
  if (!IsZero()) clamp();
  return {};
}

NoisePublicKey NoisePrivateKey::publicKey() const {
  NoisePublicKey pub;
  if (!IsZero()) crypto::X25519Base(pub, *this);
  return pub;
}

base::Result<std::array<uint8_t, 32>> NoisePrivateKey::sharedSecret(const NoisePublicKey& pub) const {
  base::Result<std::array<uint8_t, 32>> r;
  if (IsZero()) {
    r.err = ErrInvalidPublicKey();
  } else if (!crypto::X25519(r.value, *this, pub)) {
    r.err = ErrInvalidPublicKey();
  }
  return r;
}

base::Result<NoisePrivateKey> newPrivateKey() {
  base::Result<NoisePrivateKey> r;
  crypto::RandomBytes(r.value);
  r.value.clamp();
  return r;
}

// Keys sharing these bytes only collide; equality still compares all 32. The memcpy avoids an
// unaligned read.
size_t NoisePublicKeyHash::operator()(const NoisePublicKey& k) const noexcept {
  // Public keys are uniformly distributed; their first bytes are a good hash.
  size_t h;
  std::memcpy(&h, k.data(), sizeof(h));
  return h;
}

}  // namespace device
