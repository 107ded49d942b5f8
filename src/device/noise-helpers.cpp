/*
 * Derives the handshake's keys and running hash with BLAKE2s-256. The KDFs condense a key and an
 * input into a temporary t0, then chain HMACs under t0 to get their outputs; mixHash and mixKey
 * fold new data into a hash or chaining key in place. InitialNoise supplies the values a handshake
 * begins with.
 */
#include "device/noise-helpers.h"

#include "base/crypto.h"

namespace device {

namespace crypto = base::crypto;

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

NoiseInitial NoiseInitial::ForIdentifier(std::span<const uint8_t> identifier) {
  NoiseInitial v;
  crypto::Blake2s256(v.chainKey, bytesOf(NoiseConstruction));
  crypto::Blake2s256(v.hash, v.chainKey, identifier);
  return v;
}

const NoiseInitial& InitialNoise() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is const afterwards.
  static const NoiseInitial v = NoiseInitial::ForIdentifier(bytesOf(NoiseIdentifier));
  return v;
}

void HMAC1(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  crypto::HmacBlake2s(out, key, {input});
}

void HMAC2(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> input1,
           std::span<const uint8_t> input2) {
  crypto::HmacBlake2s(out, key, {input1, input2});
}

void KDF1(std::span<uint8_t, 32> t1, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  NoiseHash t0;
  // t0 takes in key and input before t1 is written, which is what lets mixKey pass ck as both key
  // and output.
  HMAC1(t0, key, input);
  static constexpr uint8_t one[1] = {0x1};
  HMAC1(t1, t0, one);
  setZero(t0);
}

void KDF2(std::span<uint8_t, 32> t1, std::span<uint8_t, 32> t2, std::span<const uint8_t> key,
          std::span<const uint8_t> input) {
  NoiseHash t0;
  HMAC1(t0, key, input);
  static constexpr uint8_t one[1] = {0x1}, two[1] = {0x2};
  HMAC1(t1, t0, one);
  // t1 is read back as input here, so t1 and t2 must not share storage.
  HMAC2(t2, t0, t1, two);
  setZero(t0);
}

void KDF3(std::span<uint8_t, 32> t1, std::span<uint8_t, 32> t2, std::span<uint8_t, 32> t3,
          std::span<const uint8_t> key, std::span<const uint8_t> input) {
  NoiseHash t0;
  HMAC1(t0, key, input);
  static constexpr uint8_t one[1] = {0x1}, two[1] = {0x2}, three[1] = {0x3};
  HMAC1(t1, t0, one);
  HMAC2(t2, t0, t1, two);
  HMAC2(t3, t0, t2, three);
  setZero(t0);
}

void mixHash(std::span<uint8_t, 32> h, std::span<const uint8_t> data) {
  NoiseHash next;
  // Hashed into a separate buffer, so h is not both input and output of one call.
  crypto::Blake2s256(next, h, data);
  std::copy(next.begin(), next.end(), h.begin());
  setZero(next);
}

void mixKey(std::span<uint8_t, 32> ck, std::span<const uint8_t> data) { KDF1(ck, ck, data); }

bool isZero(std::span<const uint8_t> data) { return crypto::IsZero(data); }

void setZero(std::span<uint8_t> data) { crypto::Wipe(data); }

}  // namespace device
