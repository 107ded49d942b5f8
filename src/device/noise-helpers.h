// Key derivation and the running hash of the handshake: HMAC and HKDF over
// BLAKE2s-256, mixHash/mixKey, and the fixed starting values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace device {

using NoiseHash = std::array<uint8_t, 32>;
using NoiseSymmetricKey = std::array<uint8_t, 32>;

inline constexpr std::string_view NoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// Hashed in where Noise hashes the prologue; engines interoperate only when it matches.
inline constexpr std::string_view NoiseIdentifier = "oskavel-engine handshake v1 tunnel";
static_assert(NoiseIdentifier.size() == 34);

// The chaining key and hash every handshake starts from.
struct NoiseInitial {
  NoiseHash chainKey{};
  NoiseHash hash{};

  // chainKey = BLAKE2s(construction), hash = BLAKE2s(chainKey || identifier).
  static NoiseInitial ForIdentifier(std::span<const uint8_t> identifier);
};

// The process-wide values for NoiseIdentifier, computed once.
const NoiseInitial& InitialNoise();

// HMAC-BLAKE2s of input (HMAC2: of input1 || input2).
void HMAC1(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> input);
void HMAC2(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> input1,
           std::span<const uint8_t> input2);

// HKDF with one, two or three outputs. An output may be the key it derives from.
void KDF1(std::span<uint8_t, 32> t1, std::span<const uint8_t> key, std::span<const uint8_t> input);
void KDF2(std::span<uint8_t, 32> t1, std::span<uint8_t, 32> t2, std::span<const uint8_t> key,
          std::span<const uint8_t> input);
void KDF3(std::span<uint8_t, 32> t1, std::span<uint8_t, 32> t2, std::span<uint8_t, 32> t3,
          std::span<const uint8_t> key, std::span<const uint8_t> input);

// h = BLAKE2s(h || data).
void mixHash(std::span<uint8_t, 32> h, std::span<const uint8_t> data);
// ck = KDF1(ck, data).
void mixKey(std::span<uint8_t, 32> ck, std::span<const uint8_t> data);

// Constant time.
bool isZero(std::span<const uint8_t> data);
void setZero(std::span<uint8_t> data);

}  // namespace device
