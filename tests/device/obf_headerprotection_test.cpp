#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "device/headerprotection.h"

namespace device {
namespace {

// Bytes count up from `seed`, wrapping at 256. Among 32 consecutive values at most one is zero, so
// no seed yields the all-zero key that would turn masking off.
HeaderCipherKey keyOf(uint8_t seed) {
  HeaderCipherKey k;
  for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<uint8_t>(seed + i);
  return k;
}

void setKey(HeaderProtection& hp, const HeaderCipherKey& k) { hp.Store(k); }

// A message datagram: random-looking prefix, then a message whose first 4 bytes are `value`.
std::vector<uint8_t> build(size_t prefix, size_t size, size_t trailer, uint32_t value) {
  // The filler depends only on the index, so equal arguments give equal datagrams and a result can
  // be compared with a second copy. When a key is used, the first bytes of the prefix act as the
  // nonce.
  std::vector<uint8_t> d(prefix + size + trailer);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int i = 0; i < 4; ++i) d[prefix + i] = static_cast<uint8_t>(value >> (8 * i));
  return d;
}

TEST(HeaderCipherKey, FromHexAndZero) {
  // Upper and lower case digits are both read, and Hex() writes lower case, so "Ab" returns as
  // "ab".
  auto k = HeaderCipherKey::FromHex(std::string(62, '0') + "Ab");
  ASSERT_FALSE(k.err);
  EXPECT_EQ(k.value.bytes[31], 0xab);
  EXPECT_FALSE(k.value.IsZero());
  EXPECT_EQ(k.value.Hex(), std::string(62, '0') + "ab");
  auto zero = HeaderCipherKey::FromHex(std::string(64, '0'));
  ASSERT_FALSE(zero.err);
  EXPECT_TRUE(zero.value.IsZero());
  EXPECT_TRUE(HeaderCipherKey{}.IsZero());
  EXPECT_TRUE(keyOf(1).Equals(keyOf(1)));
  EXPECT_FALSE(keyOf(1).Equals(keyOf(2)));

  // 62 and 66 digits are valid hex of 31 and 33 bytes, so they fail on size. The next two fail as
  // hex: an odd digit count, and a 64-character string ending in "g".
  EXPECT_EQ(HeaderCipherKey::FromHex(std::string(62, '0')).err.Message(), "hex string does not fit the slice");
  EXPECT_EQ(HeaderCipherKey::FromHex(std::string(66, '0')).err.Message(), "hex string does not fit the slice");
  EXPECT_TRUE(HeaderCipherKey::FromHex(std::string(63, '0')).err);
  EXPECT_TRUE(HeaderCipherKey::FromHex(std::string(63, '0') + "g").err);
}

// No copy of a key outlives its object, and a refused text leaves no half-decoded key behind.
TEST(HeaderCipherKey, CopiesWipeThemselves) {
  alignas(HeaderCipherKey) unsigned char storage[sizeof(HeaderCipherKey)];
  auto* k = new (storage) HeaderCipherKey(keyOf(0x40));
  ASSERT_FALSE(k->IsZero());
  k->~HeaderCipherKey();
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }));

  for (const std::string& bad : {std::string(60, 'a') + "zz11", std::string(66, 'a'), std::string(63, 'a')}) {
    auto r = HeaderCipherKey::FromHex(bad);
    EXPECT_TRUE(r.err) << bad.size();
    EXPECT_TRUE(r.value.IsZero()) << bad.size();
  }
}

TEST(HeaderCipher, KeystreamContinuesAcrossCalls) {
  HeaderCipherKey k = keyOf(9);
  std::array<uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<uint8_t> want(200);
  // The reference comes from a single call. `got` starts as zeros, so XOR leaves the bare
  // keystream in it and the two can be compared directly.
  base::crypto::ChaCha20Stream(want, k.bytes, nonce);
  HeaderCipher c(k, nonce);
  std::vector<uint8_t> got(200, 0);
  // Pieces that cross the 64-byte block boundaries at odd places.
  size_t at = 0;
  // The pieces add up to 200 and end at 4, 148, 149 and 200. The second crosses the boundaries at
  // 64 and 128, the last the one at 192, so a cipher that restarted its block on each call would
  // differ.
  for (size_t piece : {4, 144, 1, 51}) {
    c.XORKeyStream(std::span(got).subspan(at, piece));
    at += piece;
  }
  EXPECT_EQ(got, want);
}

TEST(HeaderProtectionCipher, NoneWithoutKeyErrorOnBadNonce) {
  HeaderProtection hp;
  std::vector<uint8_t> nonce(12, 7);
  // A missing key is not an error: the caller gets an empty optional and must check it before use.
  // Once a key is set, a nonce of 11 bytes is an error instead.
  auto none = HeaderProtectionCipher(hp, nonce);
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.value.has_value());
  setKey(hp, keyOf(1));
  EXPECT_TRUE(HeaderProtectionCipher(hp, nonce).value.has_value());
  EXPECT_TRUE(HeaderProtectionCipher(hp, std::span(nonce).first(11)).err);
}

TEST(MaskHeader, RoundTripPerKind) {
  HeaderProtection send, recv;
  setKey(send, keyOf(1));
  setKey(recv, keyOf(1));
  HeaderRanges headers;
  headers.init = {100, 200};
  headers.response = {300, 400};
  headers.cookie = {500, 600};
  headers.transport = {700, 800};
  PrefixPaddings paddings;
  paddings.init = 12, paddings.response = 20, paddings.cookie = 33, paddings.transport = 14;
  struct Case {
    uint32_t kind;
    size_t prefix, size, trailer;
    uint32_t value;
  } cases[] = {
      {kKindInitiation, 12, 148, 0, 150},
      {kKindInitiation, 12, 148, 77, 200},
      {kKindResponse, 20, 92, 5, 300},
      {kKindCookieReply, 33, 64, 0, 555},
      {kKindTransport, 14, 1000, 0, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto plain = build(c.prefix, c.size, c.trailer, c.value);
    auto wire = plain;
    ASSERT_FALSE(MaskHeader(send, wire, c.prefix, MaskedLength(c.kind)));
    // Prefix, unmasked content and trailer are untouched; the masked region changed.
    size_t maskedEnd = c.prefix + MaskedLength(c.kind);
    EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + c.prefix, plain.begin()));
    EXPECT_TRUE(std::equal(wire.begin() + maskedEnd, wire.end(), plain.begin() + maskedEnd));
    EXPECT_FALSE(std::equal(wire.begin() + c.prefix, wire.begin() + c.prefix + 4, plain.begin() + c.prefix));

    auto in = ClassifyAndUnmask(wire, recv, headers, paddings, /*randomTrailers=*/c.trailer > 0);
    ASSERT_FALSE(in.err);
    EXPECT_EQ(in.type.kind, c.kind);
    EXPECT_EQ(in.type.padding, c.prefix);
    EXPECT_EQ(wire, plain);
  }
}

TEST(MaskHeader, MasksDifferPerKeyAndNonce) {
  auto plain = build(16, 148, 0, 1);
  // Masks one datagram with the given key and first prefix byte, and returns only what follows the
  // 16-byte prefix. The changed nonce byte is left out, so any difference in the results comes
  // from the mask itself.
  auto maskWith = [&](const HeaderCipherKey& k, uint8_t nonceByte) {
    HeaderProtection hp;
    setKey(hp, k);
    auto d = plain;
    d[0] = nonceByte;
    EXPECT_FALSE(MaskHeader(hp, d, 16, 148));
    return std::vector<uint8_t>(d.begin() + 16, d.end());
  };
  // `a` and `b` differ only in key, `a` and `c` only in nonce. Repeating the inputs of `a` must
  // repeat its output, since the receiver has to derive the same keystream.
  auto a = maskWith(keyOf(1), 0), b = maskWith(keyOf(2), 0), c = maskWith(keyOf(1), 1);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, maskWith(keyOf(1), 0));

  // Under another key the datagram does not classify, and stays as received.
  HeaderProtection other;
  setKey(other, keyOf(2));
  HeaderRanges headers;
  PrefixPaddings paddings;
  paddings.init = 16;
  HeaderProtection right;
  setKey(right, keyOf(1));
  auto wire = plain;
  ASSERT_FALSE(MaskHeader(right, wire, 16, 148));
  auto copy = wire;
  EXPECT_EQ(ClassifyAndUnmask(wire, other, headers, paddings, false).type.kind, kKindNone);
  EXPECT_EQ(wire, copy);
}

// Without a key both directions succeed and change no byte, and no nonce is taken, so an empty
// prefix is accepted. Classification still works on the plain header value.
TEST(MaskHeader, ZeroKeyChangesNothing) {
  HeaderProtection hp;
  HeaderRanges headers;
  PrefixPaddings paddings;
  auto d = build(0, 148, 0, 1);
  auto copy = d;
  EXPECT_FALSE(MaskHeader(hp, d, 0, 148));  // a prefix under 12 is fine without a key
  EXPECT_EQ(d, copy);
  auto in = ClassifyAndUnmask(d, hp, headers, paddings, false);
  EXPECT_FALSE(in.err);
  EXPECT_EQ(in.type, (PacketTypeAndPadding{148, 1, 0}));
  EXPECT_EQ(d, copy);
}

TEST(MaskHeader, RefusesWhatCannotBeUnmasked) {
  HeaderProtection hp;
  setKey(hp, keyOf(3));
  struct Case {
    size_t len, prefix, masked;
  } cases[] = {
      {148 + 11, 11, 148},  // masking would overwrite the nonce bytes
      {100, 12, 148},       // region beyond the datagram
      {5, 0, 16},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.len, 0x5a);
    auto copy = d;
    EXPECT_TRUE(MaskHeader(hp, d, c.prefix, c.masked)) << c.len << "/" << c.prefix;
    // A refused call must leave the datagram as it was, not half masked.
    EXPECT_EQ(d, copy);
  }
  HeaderRanges headers;
  PrefixPaddings paddings;
  // With a key set, 8 bytes cannot supply a 12-byte nonce. That is reported as an error, unlike a
  // datagram that merely matches no kind.
  std::vector<uint8_t> tiny(8, 0);
  EXPECT_TRUE(ClassifyAndUnmask(tiny, hp, headers, paddings, false).err);
}


TEST(HeaderProtection, KeyReplacedWhileDatagramsAreMasked) {
  HeaderProtection hp;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Every third store clears the key, so masking also meets the change between key and no key.
    // The number of stores is finite, so the join below returns even if the main loop stops early.
    for (int i = 0; i < 1000; ++i) setKey(hp, i % 3 ? keyOf(static_cast<uint8_t>(i)) : HeaderCipherKey{});
    stop = true;
  });
  std::vector<uint8_t> d(200, 1);
  bool ok = true;
  while (!stop && ok) ok = !MaskHeader(hp, d, 12, 148);
  writer.join();
  EXPECT_TRUE(ok);
}

// Sets race the data path: every datagram is masked under exactly one whole key (A, B or
// none), never a mix of two, and every key read is one of them.
TEST(HeaderProtection, SetRacesTrafficAndNoKeyIsTorn) {
  HeaderProtection hp;
  // The keys hold bytes 0x10 to 0x2F, 0x80 to 0x9F, and zeros. They share no byte value, so a mix
  // of any two equals none of the three and can be recognised.
  const HeaderCipherKey a = keyOf(0x10), b = keyOf(0x80), none{};
  std::atomic<bool> stop{false};
  std::atomic<int> masked{0};
  std::thread writer([&] {
    // Enough sets to interleave with the readers, and never fewer than a few hundred.
    for (int i = 0; i < 300 || (masked.load() < 2000 && i < 2'000'000); ++i) {
      // The loop goes on until the readers have masked 2000 datagrams, with a ceiling of two
      // million stores so it ends even if they make no progress.
      hp.Store(i % 3 == 0 ? a : i % 3 == 1 ? b : none);
    }
    stop = true;
  });
  // Runs until the writer stops and counts, in its own counter, every key or datagram that does
  // not belong to one whole key. The lambda returns nothing, which ASSERT_FALSE requires; a failed
  // assertion ends only this reader.
  auto readers = [&](int* torn) {
    std::vector<uint8_t> plain(60);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    while (!stop.load()) {
      const HeaderCipherKey k = hp.Load();
      if (!k.Equals(a) && !k.Equals(b) && !k.IsZero()) ++*torn;
      std::vector<uint8_t> d = plain;
      if (MaskHeader(hp, d, 12, 32)) {
        ++*torn;
        continue;
      }
      bool undone = false;
      // Masking twice under the same key cancels out, and the 12-byte nonce is still readable in
      // the unmasked prefix. So one of the three keys must restore `plain`; the empty key does so
      // when the datagram was never masked.
      for (const HeaderCipherKey* key : {&a, &b, &none}) {
        HeaderProtection fixed;
        fixed.Store(*key);
        std::vector<uint8_t> u = d;
        ASSERT_FALSE(MaskHeader(fixed, u, 12, 32));  // the keystream is its own inverse
        undone = undone || u == plain;
      }
      if (!undone) ++*torn;
      masked.fetch_add(1);
    }
  };
  int torn[2] = {0, 0};
  // One reader runs on a second thread and one on this thread. Each has its own slot in `torn`, so
  // plain ints are enough as long as the join comes before the sum.
  std::thread other(readers, &torn[1]);
  readers(&torn[0]);
  other.join();
  writer.join();
  EXPECT_EQ(torn[0] + torn[1], 0);
  EXPECT_GT(masked.load(), 0);
}

}  // namespace
}  // namespace device

namespace device {
namespace {

void putValue(std::vector<uint8_t>& d, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t valueAt(const std::vector<uint8_t>& d, size_t off) {
  // Each byte is widened to uint32_t before the shift. A plain uint8_t would be promoted to int,
  // and a byte of 0x80 or more shifted by 24 would not fit in it.
  return uint32_t{d[off]} | uint32_t{d[off + 1]} << 8 | uint32_t{d[off + 2]} << 16 | uint32_t{d[off + 3]} << 24;
}

TEST(MessageDatagram, PrefixedInitiationWithoutKey) {
  HeaderProtection hp;
  HeaderRanges headers;
  headers.init = {1000, 2000};
  PrefixPaddings paddings;
  paddings.init = 40;
  auto d = NewMessageDatagram(40, MessageInitiationSize, -1);
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.value.size(), 188u);
  EXPECT_NE(std::vector<uint8_t>(d.value.begin(), d.value.begin() + 40), std::vector<uint8_t>(40, 0));
  putValue(d.value, 40, headers.init.PickOne());
  ASSERT_FALSE(FinishMessageDatagram(hp, d.value, kKindInitiation, 40));
  uint32_t v = valueAt(d.value, 40);
  EXPECT_GE(v, 1000u);
  EXPECT_LE(v, 2000u);
  EXPECT_EQ(ClassifyAndUnmask(d.value, hp, headers, paddings, false).type, (PacketTypeAndPadding{148, 1, 40}));
}

TEST(MessageDatagram, TrailersAreRandomAndUnmasked) {
  HeaderProtection hp;
  setKey(hp, keyOf(4));
  HeaderRanges headers;
  PrefixPaddings paddings;
  paddings.cookie = 12;
  auto d = NewMessageDatagram(12, MessageCookieReplySize, 300);
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.value.size(), 12 + 64 + 300u);
  putValue(d.value, 12, 3);
  ASSERT_FALSE(FinishMessageDatagram(hp, d.value, kKindCookieReply, 12));
  // The trailer starts at 12 + 64 = 76. This copy is taken after masking and compared again after
  // unmasking, so the receiving side is shown to leave it alone too.
  std::vector<uint8_t> trailer(d.value.begin() + 76, d.value.end());
  EXPECT_NE(trailer, std::vector<uint8_t>(300, 0));
  auto in = ClassifyAndUnmask(d.value, hp, headers, paddings, true);
  EXPECT_EQ(in.type, (PacketTypeAndPadding{64, 3, 12}));
  EXPECT_EQ(valueAt(d.value, 12), 3u);
  EXPECT_EQ(std::vector<uint8_t>(d.value.begin() + 76, d.value.end()), trailer);
}

TEST(MessageDatagram, TransportContentIsNotMasked) {
  HeaderProtection hp;
  setKey(hp, keyOf(5));
  auto d = NewMessageDatagram(12, 100, -1);
  ASSERT_FALSE(d.err);
  // The masked part of a transport message is its first 16 bytes, offsets 12 to 27. Known content
  // is written from 28 on so that any masking beyond that point would show.
  for (size_t i = 28; i < d.value.size(); ++i) d.value[i] = static_cast<uint8_t>(i);
  auto before = d.value;
  ASSERT_FALSE(FinishMessageDatagram(hp, d.value, kKindTransport, 12));
  EXPECT_TRUE(std::equal(d.value.begin() + 28, d.value.end(), before.begin() + 28));
  EXPECT_FALSE(std::equal(d.value.begin() + 12, d.value.begin() + 28, before.begin() + 12));
}

TEST(MessageDatagram, RefusesWhatDoesNotFit) {
  // 1868 + 148 is exactly 2016 and fits. One byte more does not, nor does 1800 + 148 + 100 = 2048,
  // so the trailer counts towards the limit.
  EXPECT_FALSE(NewMessageDatagram(1868, MessageInitiationSize, -1).err);
  EXPECT_TRUE(NewMessageDatagram(1869, MessageInitiationSize, -1).err);
  EXPECT_TRUE(NewMessageDatagram(1800, MessageInitiationSize, 100).err);
  EXPECT_TRUE(NewMessageDatagram(65535, MessageResponseSize, 0).err);
  HeaderProtection hp;
  std::vector<uint8_t> d(100);
  // An unknown kind is refused even when no key is set and there would be nothing to mask.
  EXPECT_TRUE(FinishMessageDatagram(hp, d, 9, 0));
}

}  // namespace
}  // namespace device
