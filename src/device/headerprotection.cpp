#include "device/headerprotection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "device/noise-types.h"

namespace device {

HeaderCipherKey::~HeaderCipherKey() { base::crypto::Wipe(bytes); }

base::Result<HeaderCipherKey> HeaderCipherKey::FromHex(std::string_view text) {
  base::Result<HeaderCipherKey> out;
  // Decoded straight into the result: no other copy of the key is made here.
  out.err = loadExactHex(out.value.bytes, text);
  if (out.err) base::crypto::Wipe(out.value.bytes);
  return out;
}

std::string HeaderCipherKey::Hex() const { return base::HexEncode(bytes); }

bool HeaderCipherKey::IsZero() const {
  // Asked for every datagram: the words are or-ed together, with no branch on their value.
  uint64_t any = 0;
  for (size_t i = 0; i < bytes.size(); i += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, sizeof w);
    any |= w;
  }
  return any == 0;
}

// Compares in constant time, so the duration does not tell how many leading bytes match.
bool HeaderCipherKey::Equals(const HeaderCipherKey& other) const {
  return base::crypto::ConstantTimeEqual(bytes, other.bytes);
}

// IsZero reads the key in 8-byte steps and Load and Store copy it as words, so the size must stay
// at 32 bytes.
static_assert(sizeof(HeaderCipherKey::bytes) == 4 * sizeof(uint64_t));

static_assert(std::is_trivially_destructible_v<std::atomic<uint64_t>>);

HeaderProtection::HeaderProtection() {
  uint8_t* at = pages_.Bytes().data();
  words_ = reinterpret_cast<std::atomic<uint64_t>*>(at);
  for (size_t i = 0; i < kWords; ++i) new (at + i * sizeof(std::atomic<uint64_t>)) std::atomic<uint64_t>(0);
}

HeaderProtection::HeaderProtection(const HeaderProtection& other) : HeaderProtection() { Store(other.Load()); }

HeaderProtection& HeaderProtection::operator=(const HeaderProtection& other) {
  if (this != &other) Store(other.Load());
  return *this;
}

HeaderProtection::~HeaderProtection() {
  for (size_t i = 0; i < kWords; ++i) words_[i].store(0, std::memory_order_relaxed);
}

// A sequence lock over atomic words: acquire loads of the words keep the second read of the
// count behind them, and release stores keep the odd count ahead of any word a reader can see.
HeaderCipherKey HeaderProtection::Load() const {
  HeaderCipherKey key;
  std::array<uint64_t, kWords> w;
  for (;;) {
    // An odd count means a writer is midway. Say a reader sees 4 and a writer then moves to 5 and
    // 6: the second read differs from 4, and the possibly mixed words are read again.
    const uint32_t before = seq_.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i < kWords; ++i) w[i] = words_[i].load(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) break;
  }
  std::memcpy(key.bytes.data(), w.data(), sizeof w);
  base::crypto::Wipe(w);
  return key;
}

// Writers exclude one another through the count itself: moving it from even to odd claims the
// lock. From 4, the winner sets 5, writes the words and ends with 6, while another writer yields
// until the count is even.
void HeaderProtection::Store(const HeaderCipherKey& key) {
  uint32_t s = seq_.load(std::memory_order_relaxed);
  for (;;) {
    if (s & 1) {
      std::this_thread::yield();
      s = seq_.load(std::memory_order_relaxed);
    } else if (seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
  }
  std::array<uint64_t, kWords> w;
  std::memcpy(w.data(), key.bytes.data(), sizeof w);
  for (size_t i = 0; i < kWords; ++i) words_[i].store(w[i], std::memory_order_release);
  base::crypto::Wipe(w);
  // The release order makes the new words visible to a reader that sees this even count.
  seq_.store(s + 2, std::memory_order_release);
}

HeaderCipher::HeaderCipher(const HeaderCipherKey& key, std::span<const uint8_t, kHeaderNonceSize> nonce)
    : key_(key.bytes) {
  std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

// The source loses its key and block, so it must not be used for keystream after the move.
HeaderCipher::HeaderCipher(HeaderCipher&& other) noexcept
    : key_(other.key_), nonce_(other.nonce_), block_(other.block_), nextBlock_(other.nextBlock_), used_(other.used_) {
  base::crypto::Wipe(other.key_);
  base::crypto::Wipe(other.block_);
}

HeaderCipher::~HeaderCipher() {
  base::crypto::Wipe(key_);
  base::crypto::Wipe(block_);
}

// The stream position carries over between calls: 4 bytes and then 12 use the same keystream as 16
// at once. Splitting a region is fine, but the order of its bytes has to be kept.
void HeaderCipher::XORKeyStream(std::span<uint8_t> data) {
  for (auto& b : data) {
    if (used_ == block_.size()) {
      // ChaCha20Xor works in place, so XOR over zeros leaves the bare keystream in the block.
      block_.fill(0);
      base::crypto::ChaCha20Xor(block_, key_, nonce_, nextBlock_++);
      used_ = 0;
    }
    b ^= block_[used_++];
  }
}

// Takes one copy of the key, so datagrams handled with this object share it even if Store runs
// meanwhile. on_ is computed from key_, which must therefore be declared first in the class.
BatchHeaderKey::BatchHeaderKey(const HeaderProtection& hp) : key_(hp.Load()), on_(!key_.IsZero()) {}

BatchHeaderKey::~BatchHeaderKey() { base::crypto::Wipe(key_.bytes); }

namespace {
base::Error nonceSizeError(size_t size) {
  return base::Errorf("header cipher nonce of %d bytes, want %d", size, kHeaderNonceSize);
}
}  // namespace

base::Result<std::optional<HeaderCipher>> HeaderProtectionCipher(const HeaderProtection& hp,
                                                                 std::span<const uint8_t> nonce) {
  const BatchHeaderKey key(hp);
  return HeaderProtectionCipher(key.get(), nonce);
}

base::Result<std::optional<HeaderCipher>> HeaderProtectionCipher(const HeaderCipherKey* key,
                                                                 std::span<const uint8_t> nonce) {
  base::Result<std::optional<HeaderCipher>> out;
  if (!key) return out;
  if (nonce.size() != kHeaderNonceSize) {
    out.err = nonceSizeError(nonce.size());
  } else {
    out.value.emplace(*key, nonce.first<kHeaderNonceSize>());
  }
  return out;
}

base::Error MaskHeader(const HeaderProtection& hp, std::span<uint8_t> datagram, size_t prefix, size_t maskedLen) {
  const BatchHeaderKey key(hp);
  return MaskHeader(key.get(), datagram, prefix, maskedLen);
}

base::Error MaskHeader(const HeaderCipherKey* key, std::span<uint8_t> datagram, size_t prefix, size_t maskedLen) {
  if (datagram.size() < prefix || datagram.size() - prefix < maskedLen) {
    return base::Errorf("datagram of %d bytes has no room for %d masked bytes after a %d-byte prefix",
                        datagram.size(), maskedLen, prefix);
  }
  auto cipher = HeaderProtectionCipher(key, datagram.first(std::min(datagram.size(), kHeaderNonceSize)));
  if (cipher.err) return cipher.err;
  if (!cipher.value) return {};
  if (prefix < kHeaderNonceSize) {
    return base::Errorf("prefix of %d bytes is shorter than the %d-byte header cipher nonce", prefix,
                        kHeaderNonceSize);
  }
  cipher.value->XORKeyStream(datagram.subspan(prefix, maskedLen));
  return {};
}

// Last step before sending; the message must already be complete. For kinds other than transport
// the datagram must hold at least prefix plus message size, and what lies beyond becomes the
// random trailer. Transport bytes after the header are left as they are.
base::Error FinishMessageDatagram(const HeaderProtection& hp, std::span<uint8_t> datagram, uint32_t kind,
                                  size_t prefix) {
  if (MessageSize(kind) == 0) return base::Errorf("unknown message kind %d", kind);
  if (auto err = MaskHeader(hp, datagram, prefix, MaskedLength(kind))) return err;
  if (kind != kKindTransport) base::crypto::FastRandomBytes(datagram.subspan(prefix + MessageSize(kind)));
  return {};
}

InboundHeader ClassifyAndUnmask(std::span<uint8_t> datagram, const HeaderProtection& hp, const HeaderRanges& headers,
                                const PrefixPaddings& paddings, bool randomTrailers, KindProbe plausible) {
  const BatchHeaderKey key(hp);
  return ClassifyAndUnmask(datagram, key.get(), headers, paddings, randomTrailers, plausible);
}

// A null key means masking is off. A datagram matching no kind gives an empty result without an
// error; one too short for the nonce is an error when a key is set.
InboundHeader ClassifyAndUnmask(std::span<uint8_t> datagram, const HeaderCipherKey* key, const HeaderRanges& headers,
                                const PrefixPaddings& paddings, bool randomTrailers, KindProbe plausible) {
  std::optional<HeaderCipher> cipher;
  if (key) {
    if (datagram.size() < kHeaderNonceSize) {
      return {{}, nonceSizeError(datagram.size())};
    }
    cipher.emplace(*key, datagram.first<kHeaderNonceSize>());
  }
  // Keystream for the masked region, drawn only as far as needed (usually 4 bytes).
  // Zeroed as it is drawn: without a key the mask is zero, with one the keystream itself.
  std::array<uint8_t, MessageInitiationSize> ks;
  size_t drawn = 0;
  // Extends the keystream to upTo bytes and keeps what was drawn before: after draw(4), draw(16)
  // adds 12. The length must not exceed the size of ks.
  auto draw = [&](size_t upTo) {
    if (upTo > drawn) {
      const std::span<uint8_t> more = std::span(ks).subspan(drawn, upTo - drawn);
      std::fill(more.begin(), more.end(), uint8_t{0});
      if (cipher) cipher->XORKeyStream(more);
      drawn = upTo;
    }
  };
  // The keystream begins at the message, not at the datagram, so these 4 bytes unmask the type
  // field at whichever padding is being tried.
  draw(4);
  const std::array<uint8_t, 4> mask{ks[0], ks[1], ks[2], ks[3]};
  PacketCandidates c = DeterminePacketCandidates(datagram, mask, headers, paddings, randomTrailers);
  if (c.count == 0) return {{}, {}};

  // With several candidates the first one the probe accepts wins. Without a probe, or if it
  // accepts none, the first candidate stands.
  PacketTypeAndPadding type = c.kinds[0];
  if (c.count > 1 && plausible.fn != nullptr) {
    // Trial unmasking goes into a copy, so a rejected candidate leaves the datagram unchanged.
    std::array<uint8_t, MessageInitiationSize> message{};
    for (size_t k = 0; k < c.count; ++k) {
      const size_t len = MaskedLength(c.kinds[k].kind);
      draw(len);
      const auto src = datagram.subspan(c.kinds[k].padding, len);
      for (size_t i = 0; i < len; ++i) message[i] = src[i] ^ ks[i];
      if (plausible(c.kinds[k].kind, std::span<const uint8_t>(message).first(len))) {
        type = c.kinds[k];
        break;
      }
    }
  }

  // Only the chosen kind's masked region is changed, reusing the keystream drawn so far. Without a
  // key the bytes are already clear.
  if (cipher) {
    auto region = datagram.subspan(type.padding, MaskedLength(type.kind));
    draw(region.size());
    for (size_t i = 0; i < region.size(); ++i) region[i] ^= ks[i];
  }
  return {type, {}};
}

}  // namespace device
