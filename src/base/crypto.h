// Cryptographic primitives for the whole engine. This is the only module that
// touches libsodium, libb2 and libcrypto (with base/testing's seeded source, for
// tests and fuzzers only); everything else calls these wrappers.
//
// Every function is allocation-free and thread-safe (ChaChaPolyKey allocates
// its contexts, never per message). Fixed-size keys and
// nonces are fixed-extent spans so a wrong length fails to compile. Functions
// that produce output into a caller buffer require the exact size noted; a
// mismatch is a programming error and returns false (or aborts where the
// function has no failure value).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace base::crypto {

inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kXAeadNonceSize = 24;
inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sBlockSize = 64;
inline constexpr size_t kBlake2sMaxKeySize = 32;

using ConstBytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;
using Key32 = std::span<const uint8_t, 32>;
using Nonce12 = std::span<const uint8_t, kAeadNonceSize>;
using Nonce24 = std::span<const uint8_t, kXAeadNonceSize>;

// Initialise the libraries. Called implicitly on first use by every function
// below; calling it early only moves the one-time cost. Returns false when the
// library cannot initialise (no usable random source).
bool Init();

// --- X25519 ---------------------------------------------------------------

// out = scalar * point. Returns false when the result is all zero (the point
// has small order); out is then zero and must not be used as a secret.
[[nodiscard]] bool X25519(std::span<uint8_t, 32> out, Key32 scalar, Key32 point);
// out = scalar * basepoint (the public key of a private key).
void X25519Base(std::span<uint8_t, 32> out, Key32 scalar);

// --- ChaCha20-Poly1305 (IETF, 12-byte nonce) -------------------------------

// The nonce of a transport counter: four zero bytes, then the counter
// little-endian.
std::array<uint8_t, kAeadNonceSize> CounterNonce(uint64_t counter);

// Seals plaintext into dst (dst.size() == plaintext.size() + 16: ciphertext
// then tag). dst.data() may equal plaintext.data() for sealing in place; any
// other overlap is not allowed. Returns false only on a size mismatch.
bool ChaChaPolySeal(MutableBytes dst, Key32 key, Nonce12 nonce, ConstBytes plaintext, ConstBytes ad);
// Opens ciphertext||tag into dst (dst.size() == ciphertext.size() - 16).
// In place allowed as above. Returns false when authentication fails or the
// sizes are wrong; dst is then zeroed.
[[nodiscard]] bool ChaChaPolyOpen(MutableBytes dst, Key32 key, Nonce12 nonce, ConstBytes ciphertext, ConstBytes ad);

// One ChaCha20-Poly1305 key sealing and opening many messages, each under its
// own nonce, on any number of threads at once: the transport ciphers. Same
// output as ChaChaPolySeal/ChaChaPolyOpen under that key, from libcrypto's
// vectorised code. The key goes into a cipher context once; a message sets
// only its nonce. Each thread sealing or opening at the same moment takes a
// context of its own from the key's list (made once, kept until the key
// goes), so no lock is taken and nothing is allocated per message; a thread
// takes the same context again while it is free, so its state stays in that
// core's cache. The contexts are freed and the key wiped when the key is
// destroyed.
class ChaChaPolyKey {
 public:
  // The all-zero key, as a value-initialised key would be.
  ChaChaPolyKey();
  explicit ChaChaPolyKey(Key32 key);
  ~ChaChaPolyKey();
  ChaChaPolyKey(const ChaChaPolyKey&) = delete;
  ChaChaPolyKey& operator=(const ChaChaPolyKey&) = delete;

  // As ChaChaPolySeal and ChaChaPolyOpen (sizes, in place, a failed open
  // zeroes dst).
  bool Seal(MutableBytes dst, Nonce12 nonce, ConstBytes plaintext, ConstBytes ad) const;
  [[nodiscard]] bool Open(MutableBytes dst, Nonce12 nonce, ConstBytes ciphertext, ConstBytes ad) const;

 private:
  struct Context;
  // role 0 seals, 1 opens: a thread that does both under two keys keeps a context of each.
  Context* claim(int role) const;
  Context* fresh() const;

  std::array<uint8_t, kAeadKeySize> key_{};
  // Never reused in the process, so a thread's note of the context it last took here cannot
  // be mistaken for one of a key since destroyed.
  uint64_t id_;
  // Grows while more threads use the key at once; an entry is never taken out before the
  // destructor, so walking the list needs no lock.
  mutable std::atomic<Context*> contexts_{nullptr};
};

// --- XChaCha20-Poly1305 (24-byte nonce) ------------------------------------

bool XChaChaPolySeal(MutableBytes dst, Key32 key, Nonce24 nonce, ConstBytes plaintext, ConstBytes ad);
[[nodiscard]] bool XChaChaPolyOpen(MutableBytes dst, Key32 key, Nonce24 nonce, ConstBytes ciphertext, ConstBytes ad);

// --- raw ChaCha20 keystream --------------------------------------------------

// data ^= ChaCha20(key, nonce) starting at block `counter` (0 for the first
// 64 bytes of keystream).
void ChaCha20Xor(MutableBytes data, Key32 key, Nonce12 nonce, uint32_t counter = 0);
// out = ChaCha20(key, nonce) keystream from block 0.
void ChaCha20Stream(MutableBytes out, Key32 key, Nonce12 nonce);

// --- BLAKE2s ------------------------------------------------------------------

// Incremental BLAKE2s with an optional key (up to 32 bytes) and a digest of
// 1..32 bytes. The state lives inline; no allocation. Wiped on destruction.
class Blake2s {
 public:
  explicit Blake2s(size_t digestSize = kBlake2sSize, ConstBytes key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void Update(ConstBytes data);
  // Writes the digest; out.size() must equal the digest size. The state is
  // spent afterwards.
  void Final(MutableBytes out);

 private:
  alignas(16) unsigned char state_[256];
  size_t digestSize_;
};

// out = BLAKE2s-256(data).
void Blake2s256(std::span<uint8_t, 32> out, ConstBytes data);
// out = BLAKE2s-256(a || b), without copying.
void Blake2s256(std::span<uint8_t, 32> out, ConstBytes a, ConstBytes b);
// Keyed BLAKE2s; the digest size is out.size() (1..32), key 1..32 bytes.
void Blake2sKeyed(MutableBytes out, ConstBytes key, ConstBytes data);
// out = HMAC-BLAKE2s-256(key, parts[0] || parts[1] || ...). Any key size.
void HmacBlake2s(std::span<uint8_t, 32> out, ConstBytes key, std::initializer_list<ConstBytes> parts);

// --- SipHash-2-4 ---------------------------------------------------------------

inline constexpr size_t kShortHashKeySize = 16;
// A keyed 64-bit hash for tables whose keys come from the network: without the
// key nobody can choose inputs that share a bucket. Not a MAC.
uint64_t ShortHash(std::span<const uint8_t, kShortHashKeySize> key, ConstBytes data);

// --- randomness, comparison, wiping ------------------------------------------

// Fills out from the system's cryptographically secure source.
void RandomBytes(MutableBytes out);
uint32_t RandomUint32();
uint64_t RandomUint64();
// Fills out from a per-thread ChaCha20 generator keyed from the secure source, rekeyed from
// its own output after every block (so earlier output cannot be recomputed) and from the
// secure source every MiB: one system call per MiB instead of one per datagram. For bytes that
// only have to be unpredictable to an observer: prefixes, junk, trailers, padding, and with
// them the header-protection nonce, the prefix's first 12 bytes. That nonce only has to be
// unguessable and rarely repeat: 96 such bits meet again under one key after some 2^48
// datagrams, and a repeat unmasks no more than those two headers. Never for keys, AEAD
// nonces, receiver indices or cookie secrets.
void FastRandomBytes(MutableBytes out);

// Constant-time equality (in the contents; sizes are public). False when the
// sizes differ.
bool ConstantTimeEqual(ConstBytes a, ConstBytes b);
// Constant-time test for all zero bytes.
bool IsZero(ConstBytes a);
// Overwrites with zeros in a way the compiler may not elide.
void Wipe(void* p, size_t n);
inline void Wipe(MutableBytes b) { Wipe(b.data(), b.size()); }
template <class T, size_t N>
void Wipe(std::array<T, N>& a) {
  Wipe(a.data(), sizeof(T) * N);
}

}  // namespace base::crypto
