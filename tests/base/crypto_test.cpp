/*
 * Checks the functions of base::crypto against published vectors, against each other and against
 * definitions worked out by hand. Small helpers turn hex, counting sequences and text into byte
 * vectors, and Fixed lends those to calls that take fixed-size spans. The AEAD tests follow one
 * path: seal, compare with the expected bytes, open, then change something and require both a
 * refusal and a zeroed destination. Output buffers are often filled with a marker byte first, so
 * that a function which wrote nothing cannot pass. Random inputs come from generators with fixed
 * seeds, so a failing case repeats; the tests of the random sources themselves rely on odds too
 * small to matter.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace c = base::crypto;

// Takes two digits at a time, so "0011" gives the bytes 00 and 11. A last digit without a partner
// is dropped by the loop bound, and a pair that starts with no hex digit makes std::stoi throw,
// which fails the test.
std::vector<uint8_t> H(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Counts up from `start` and wraps at 256 through the cast: Seq(32, 0x80) is 80 to 9f, the key of
// several vectors below.
std::vector<uint8_t> Seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// Borrows the vector's storage, so the vector must outlive the span, and it must hold exactly N
// bytes: a mismatch is recorded as a test failure but does not stop the caller.
template <size_t N>
std::span<const uint8_t, N> Fixed(const std::vector<uint8_t>& v) {
  EXPECT_EQ(v.size(), N);
  return std::span<const uint8_t, N>(v.data(), N);
}

// 114 bytes, so the cipher runs through one full 64-byte block and a partial one of 50.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Crypto, X25519KnownAnswers) {
  struct Case {
    const char *scalar, *point, *want;
  } cases[] = {
      // RFC 7748 section 5.2, first vector.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // RFC 7748 section 6.1: both directions of the shared secret.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& tc : cases) {
    auto s = H(tc.scalar), p = H(tc.point);
    std::array<uint8_t, 32> out{};
    ASSERT_TRUE(c::X25519(out, Fixed<32>(s), Fixed<32>(p)));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), H(tc.want)) << tc.scalar;
  }

  // The same two key pairs as in the shared-secret cases above: each public key derived here is
  // the point that the other side's scalar multiplies there.
  struct BaseCase {
    const char *priv, *pub;
  } bases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& tc : bases) {
    auto priv = H(tc.priv);
    std::array<uint8_t, 32> pub{};
    c::X25519Base(pub, Fixed<32>(priv));
    EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.end()), H(tc.pub));
  }
}

// The points with u = 0 and u = 1 have small order, and a clamped scalar is a multiple of 8, so
// the shared secret is zero whatever the private key. Accepting it would give a secret that does
// not depend on the key, hence the false result.
TEST(Crypto, X25519RejectsSmallOrderPoint) {
  auto s = H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  std::array<uint8_t, 32> zeroPoint{}, onePoint{}, out{};
  onePoint[0] = 1;
  for (auto* point : {&zeroPoint, &onePoint}) {
    // The marker shows that the zeros found below were written by this call and not left from the
    // initialisation or the previous point.
    out.fill(0xaa);
    EXPECT_FALSE(c::X25519(out, Fixed<32>(s), *point));
    EXPECT_TRUE(c::IsZero(out));
  }
}

TEST(Crypto, ChaChaPolyRfc8439Vector) {
  auto key = Seq(32, 0x80);
  auto nonce = H("070000004041424344454647");
  auto ad = H("50515253c0c1c2c3c4c5c6c7");
  auto pt = Text(kSunscreen);
  auto want = H(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6"
      "a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  // The sealed form is the ciphertext, as long as the plaintext, followed by the 16-byte tag: 114
  // + 16 = 130 bytes here.
  std::vector<uint8_t> sealed(pt.size() + 16);
  ASSERT_TRUE(c::ChaChaPolySeal(sealed, Fixed<32>(key), Fixed<12>(nonce), pt, ad));
  EXPECT_EQ(sealed, want);

  // In place: plaintext followed by room for the tag.
  std::vector<uint8_t> buf = pt;
  buf.resize(pt.size() + 16);
  ASSERT_TRUE(c::ChaChaPolySeal(buf, Fixed<32>(key), Fixed<12>(nonce), std::span(buf).first(pt.size()), ad));
  EXPECT_EQ(buf, want);
  // Source and destination start at the same address: all 130 bytes go in, and the destination is
  // just the first 114, which is why only those are compared.
  ASSERT_TRUE(c::ChaChaPolyOpen(std::span(buf).first(pt.size()), Fixed<32>(key), Fixed<12>(nonce), buf, ad));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + pt.size()), pt);

  // Any flipped bit (ciphertext, tag or associated data) or a wrong size fails and leaves no plaintext behind.
  struct Tamper {
    const char* name;
    // Zero is a real index, so the largest size_t stands for "leave this input alone".
    size_t ctByte;  // SIZE_MAX: none
    size_t adByte;
  } tampers[] = {{"ciphertext", 0, SIZE_MAX}, {"tag", want.size() - 1, SIZE_MAX}, {"ad", SIZE_MAX, 3}};
  for (const auto& t : tampers) {
    // Fresh copies for each case, so that exactly one bit differs from the valid message.
    auto ct = want;
    auto a = ad;
    if (t.ctByte != SIZE_MAX) ct[t.ctByte] ^= 1;
    if (t.adByte != SIZE_MAX) a[t.adByte] ^= 0x80;
    std::vector<uint8_t> out(pt.size(), 0x55);
    EXPECT_FALSE(c::ChaChaPolyOpen(out, Fixed<32>(key), Fixed<12>(nonce), ct, a)) << t.name;
    EXPECT_TRUE(c::IsZero(out)) << t.name;
  }
  // One byte too short for the plaintext; used for both opening and sealing, which must refuse it
  // instead of writing past the end.
  std::vector<uint8_t> small(pt.size() - 1);
  EXPECT_FALSE(c::ChaChaPolyOpen(small, Fixed<32>(key), Fixed<12>(nonce), want, ad));
  std::vector<uint8_t> none;
  // 15 bytes cannot even hold a tag. Taking 16 from that length in unsigned arithmetic would wrap
  // to a huge plaintext size, so the length has to be tested first.
  EXPECT_FALSE(c::ChaChaPolyOpen(none, Fixed<32>(key), Fixed<12>(nonce), std::span(want).first(15), ad));
  EXPECT_FALSE(c::ChaChaPolySeal(small, Fixed<32>(key), Fixed<12>(nonce), pt, ad));
}

// Keeps the low byte of each draw. The result depends on how much was drawn from `rng` before, so
// reordering calls in a test changes its inputs. For test data only: the generator is predictable.
std::vector<uint8_t> RandomVector(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ChaChaPolyKey, Rfc8439VectorSealedAndOpenedInPlace) {
  auto key = Seq(32, 0x80);
  auto nonce = H("070000004041424344454647");
  auto ad = H("50515253c0c1c2c3c4c5c6c7");
  auto pt = Text(kSunscreen);
  auto want = H(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6"
      "a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  const c::ChaChaPolyKey k(Fixed<32>(key));

  std::vector<uint8_t> sealed(pt.size() + 16);
  ASSERT_TRUE(k.Seal(sealed, Fixed<12>(nonce), pt, ad));
  EXPECT_EQ(sealed, want);
  // Twice under one key: the second message starts from a clean state, not where the first ended.
  std::vector<uint8_t> buf = pt;
  buf.resize(pt.size() + 16);
  ASSERT_TRUE(k.Seal(buf, Fixed<12>(nonce), std::span(buf).first(pt.size()), ad));
  EXPECT_EQ(buf, want);
  // Opening in place overwrites the message, so each round starts from a new copy of the sealed
  // bytes. The second round shows that an open, too, leaves nothing behind in the key object.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> inPlace = want;
    ASSERT_TRUE(k.Open(std::span(inPlace).first(pt.size()), Fixed<12>(nonce), inPlace, ad)) << round;
    EXPECT_EQ(std::vector<uint8_t>(inPlace.begin(), inPlace.begin() + pt.size()), pt) << round;
  }
  std::vector<uint8_t> small(pt.size() - 1);
  EXPECT_FALSE(k.Seal(small, Fixed<12>(nonce), pt, ad));
  EXPECT_FALSE(k.Open(small, Fixed<12>(nonce), want, ad));
  std::vector<uint8_t> none;
  EXPECT_FALSE(k.Open(none, Fixed<12>(nonce), std::span(want).first(15), ad));
}

// The transport key is libcrypto's and the one-shot functions are libsodium's: either one opens what
// the other sealed, byte for byte, at every length a block boundary or the largest datagram makes
// interesting, with and without associated data.
TEST(ChaChaPolyKey, InteroperatesWithOneShotFunctionsAtEveryLength) {
  std::mt19937 rng(8439);
  // 15, 16 and 17 surround a Poly1305 block, 63, 64 and 65 a ChaCha20 block. At length 0 the
  // sealed message is the tag alone.
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1420, 65535}) {
    for (size_t adSize : {0, 13}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << ", ad " << adSize);
      const auto key = RandomVector(rng, 32), nonce = RandomVector(rng, 12), ad = RandomVector(rng, adSize);
      const auto pt = RandomVector(rng, n);
      const c::ChaChaPolyKey k(Fixed<32>(key));

      std::vector<uint8_t> byKey(n + 16), byOneShot(n + 16);
      ASSERT_TRUE(k.Seal(byKey, Fixed<12>(nonce), pt, ad));
      ASSERT_TRUE(c::ChaChaPolySeal(byOneShot, Fixed<32>(key), Fixed<12>(nonce), pt, ad));
      // Sealing is deterministic for a given key, nonce, plaintext and associated data, so two
      // correct implementations must agree on the tag as well as the ciphertext.
      EXPECT_EQ(byKey, byOneShot);

      std::vector<uint8_t> out(n, 0xee);
      ASSERT_TRUE(c::ChaChaPolyOpen(out, Fixed<32>(key), Fixed<12>(nonce), byKey, ad));
      EXPECT_EQ(out, pt);
      // Without the refill the plaintext from the first open would still be there, and a second
      // open that wrote nothing would pass.
      std::fill(out.begin(), out.end(), 0xee);
      ASSERT_TRUE(k.Open(out, Fixed<12>(nonce), byOneShot, ad));
      EXPECT_EQ(out, pt);
    }
  }
}

// Whatever was changed, opening fails and dst holds no plaintext, also when it opened in place (the
// ciphertext was already decrypted when the tag was found wrong).
TEST(ChaChaPolyKey, RejectsWrongTagCounterCiphertextAndAd) {
  std::mt19937 rng(7539);
  const auto key = RandomVector(rng, 32), pt = RandomVector(rng, 1420), ad = RandomVector(rng, 8);
  const c::ChaChaPolyKey k(Fixed<32>(key));
  const auto nonce = c::CounterNonce(41);
  std::vector<uint8_t> sealed(pt.size() + 16);
  ASSERT_TRUE(k.Seal(sealed, nonce, pt, ad));

  // With 1420 bytes of plaintext the sealed message has 1436: index 1435 is the last tag byte and
  // 1419 the last ciphertext byte. The case with bit 56 set differs from counter 41 only in the
  // last nonce byte, so it catches a counter cut to its low bits.
  struct Case {
    const char* name;
    size_t flip;  // byte of the sealed message, SIZE_MAX: none
    uint64_t counter;
    size_t adFlip;  // SIZE_MAX: none
  } cases[] = {
      {"tag", pt.size() + 15, 41, SIZE_MAX},
      {"first ciphertext byte", 0, 41, SIZE_MAX},
      {"last ciphertext byte", pt.size() - 1, 41, SIZE_MAX},
      {"counter one ahead", SIZE_MAX, 42, SIZE_MAX},
      {"counter in the high bytes", SIZE_MAX, 41 | (uint64_t{1} << 56), SIZE_MAX},
      {"associated data", SIZE_MAX, 41, 7},
  };
  for (const auto& tc : cases) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(::testing::Message() << tc.name << (inPlace ? ", in place" : ""));
      auto msg = sealed;
      auto a = ad;
      if (tc.flip != SIZE_MAX) msg[tc.flip] ^= 0x20;
      if (tc.adFlip != SIZE_MAX) a[tc.adFlip] ^= 1;
      std::vector<uint8_t> separate(pt.size(), 0x55);
      // In place, the destination is the front of the altered message itself. It holds ciphertext
      // before the call, so finding zeros afterwards means it was cleared.
      const std::span<uint8_t> dst = inPlace ? std::span(msg).first(pt.size()) : std::span(separate);
      EXPECT_FALSE(k.Open(dst, c::CounterNonce(tc.counter), msg, a));
      EXPECT_TRUE(c::IsZero(dst));
    }
  }
  // A failed open leaves the key's context fit for the next message.
  std::vector<uint8_t> out(pt.size());
  ASSERT_TRUE(k.Open(out, nonce, sealed, ad));
  EXPECT_EQ(out, pt);
}

// Threads sealing and opening under one key at the same moment each get a context of their own: every
// result is the one-shot function's.
TEST(ChaChaPolyKey, ManyThreadsAtOnceUnderOneKey) {
  std::mt19937 rng(1420);
  const auto key = RandomVector(rng, 32), pt = RandomVector(rng, 700);
  const c::ChaChaPolyKey k(Fixed<32>(key));
  constexpr int kThreads = 6;
  constexpr uint64_t kMessages = 300;
  std::atomic<int> ready{0};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A start line: each thread announces itself and yields until all six have, so that the
      // loops below overlap instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Buffers belong to the thread; the key object, key bytes and plaintext are shared and only
      // read.
      std::vector<uint8_t> sealed(pt.size() + 16), want(pt.size() + 16), opened(pt.size());
      for (uint64_t i = 0; i < kMessages; ++i) {
        // The shift binds before the OR, so thread 2 at message 5 uses counter 0x0000000200000005.
        // No two messages share a nonce, and as key and plaintext are the same everywhere, a
        // context mixed up between threads shows as a wrong ciphertext.
        const auto nonce = c::CounterNonce(uint64_t(t) << 32 | i);
        (void)k.Seal(sealed, nonce, pt, {});
        (void)c::ChaChaPolySeal(want, Fixed<32>(key), nonce, pt, {});
        // Counts at most one per message, since the conditions stop at the first that holds; the
        // total is checked once the threads have been joined.
        if (sealed != want || !k.Open(opened, nonce, sealed, {}) || opened != pt) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(Crypto, CounterNonceIsZeroPrefixedLittleEndian) {
  // Eight different byte values, so any swapped or misplaced byte changes the result: four zero
  // bytes, then 08 down to 01.
  auto n = c::CounterNonce(0x0102030405060708ull);
  EXPECT_EQ(std::vector<uint8_t>(n.begin(), n.end()), H("000000000807060504030201"));
  auto z = c::CounterNonce(0);
  EXPECT_TRUE(c::IsZero(z));
}

TEST(Crypto, XChaChaPolyDraftVector) {
  auto key = Seq(32, 0x80);
  auto nonce = Seq(24, 0x40);
  auto ad = H("50515253c0c1c2c3c4c5c6c7");
  auto pt = Text(kSunscreen);
  auto want = H(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb"
      "96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> sealed(pt.size() + 16);
  ASSERT_TRUE(c::XChaChaPolySeal(sealed, Fixed<32>(key), Fixed<24>(nonce), pt, ad));
  EXPECT_EQ(sealed, want);

  std::vector<uint8_t> opened(pt.size());
  ASSERT_TRUE(c::XChaChaPolyOpen(opened, Fixed<32>(key), Fixed<24>(nonce), sealed, ad));
  EXPECT_EQ(opened, pt);
  // Byte 10 lies in the ciphertext. `opened` still holds the correct plaintext from the call
  // above, so the zero check proves that the failed open erased it.
  sealed[10] ^= 4;
  EXPECT_FALSE(c::XChaChaPolyOpen(opened, Fixed<32>(key), Fixed<24>(nonce), sealed, ad));
  EXPECT_TRUE(c::IsZero(opened));
}

TEST(Crypto, ChaCha20KeystreamFromBlockZero) {
  struct Case {
    std::vector<uint8_t> key, nonce;
    const char* want;
  } cases[] = {
      // RFC 8439 A.1, test vector 1: all-zero key and nonce, block 0.
      {std::vector<uint8_t>(32), std::vector<uint8_t>(12),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc3"
       "87b669b2ee6586"},
      // RFC 8439 2.6.2: the one-time Poly1305 key is the first 32 bytes of block 0.
      {Seq(32, 0x80), H("000000000001020304050607"),
       "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
  };
  for (const auto& tc : cases) {
    auto want = H(tc.want);
    // The expected value sets how much keystream is asked for: 64 bytes, one whole block, in the
    // first case and 32, half a block, in the second.
    std::vector<uint8_t> ks(want.size(), 0xee);
    c::ChaCha20Stream(ks, Fixed<32>(tc.key), Fixed<12>(tc.nonce));
    EXPECT_EQ(ks, want);

    // XOR twice restores the data; XOR once equals data ^ keystream.
    std::vector<uint8_t> data = Seq(want.size(), 7), orig = data;
    c::ChaCha20Xor(data, Fixed<32>(tc.key), Fixed<12>(tc.nonce));
    for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(data[i], orig[i] ^ want[i]) << i;
    c::ChaCha20Xor(data, Fixed<32>(tc.key), Fixed<12>(tc.nonce));
    EXPECT_EQ(data, orig);
  }

  // Starting at block 1 continues the stream where block 0 ended.
  std::vector<uint8_t> key(32, 3), nonce(12, 9), two(128), second(64);
  c::ChaCha20Stream(two, Fixed<32>(key), Fixed<12>(nonce));
  // `second` starts as zeros, and XOR with zeros leaves the bare keystream. Block 1 covers bytes
  // 64 to 127 of the stream, the second half of `two`.
  c::ChaCha20Xor(second, Fixed<32>(key), Fixed<12>(nonce), 1);
  EXPECT_EQ(second, std::vector<uint8_t>(two.begin() + 64, two.end()));
}

TEST(Crypto, Blake2sKnownAnswers) {
  std::array<uint8_t, 32> out{};
  // RFC 7693 appendix B.
  c::Blake2s256(out, Text("abc"));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()),
            H("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));

  // Incremental updates split anywhere, and the two-part form, give the same digest.
  c::Blake2s inc;
  inc.Update(Text("a"));
  // An empty update must change nothing, including when it falls between two parts of the message.
  inc.Update({});
  inc.Update(Text("bc"));
  std::array<uint8_t, 32> out2{};
  inc.Final(out2);
  EXPECT_EQ(out2, out);
  c::Blake2s256(out2, Text("ab"), Text("c"));
  EXPECT_EQ(out2, out);

  // BLAKE2 reference keyed KAT: key 00..1f, input 00..(n-1).
  struct Keyed {
    size_t n;
    const char* want;
  } keyed[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
  };
  auto key = Seq(32);
  for (const auto& tc : keyed) {
    std::vector<uint8_t> got(32);
    c::Blake2sKeyed(got, key, Seq(tc.n));
    EXPECT_EQ(got, H(tc.want)) << tc.n;
  }

  // The digest length is part of the parameter block: a 16-byte digest is not a truncated 32-byte one.
  std::vector<uint8_t> mac16(16), full(32);
  c::Blake2sKeyed(mac16, key, Seq(2));
  c::Blake2sKeyed(full, key, Seq(2));
  EXPECT_NE(mac16, std::vector<uint8_t>(full.begin(), full.begin() + 16));
  std::vector<uint8_t> again(16);
  // The incremental object takes the digest length up front, because it enters the initial state,
  // and must then agree with the one-shot call.
  c::Blake2s keyed16(16, key);
  keyed16.Update(Seq(2));
  keyed16.Final(again);
  EXPECT_EQ(again, mac16);
}

TEST(Crypto, HmacBlake2s) {
  // HMAC by its definition over BLAKE2s-256 with a 64-byte block.
  auto hmacByHand = [](std::vector<uint8_t> key, const std::vector<uint8_t>& msg) {
    // Only a key longer than the block is hashed. A 64-byte key is used as it is, while one of 65
    // bytes becomes a 32-byte digest and is then padded with zeros to 64; the cases below cover
    // both sides of that limit.
    if (key.size() > 64) {
      std::array<uint8_t, 32> k{};
      c::Blake2s256(k, key);
      key.assign(k.begin(), k.end());
    }
    key.resize(64, 0);
    std::vector<uint8_t> ipad(64), opad(64);
    for (size_t i = 0; i < 64; i++) {
      ipad[i] = key[i] ^ 0x36;
      opad[i] = key[i] ^ 0x5c;
    }
    std::array<uint8_t, 32> inner{}, outer{};
    c::Blake2s256(inner, ipad, msg);
    c::Blake2s256(outer, opad, inner);
    return std::vector<uint8_t>(outer.begin(), outer.end());
  };
  struct Case {
    size_t keyLen, msgLen;
  } cases[] = {{32, 0}, {32, 33}, {0, 5}, {64, 1}, {65, 100}};
  for (const auto& tc : cases) {
    auto key = Seq(tc.keyLen, 1), msg = Seq(tc.msgLen, 50);
    std::array<uint8_t, 32> got{};
    // Split the message to exercise the multi-part form.
    size_t half = msg.size() / 2;
    // A 33-byte message is passed as 16 and 17 bytes, a 1-byte one as an empty part and the byte,
    // and an empty one as two empty parts; the MAC must not depend on the split.
    c::HmacBlake2s(got, key, {std::span(msg).first(half), std::span(msg).subspan(half)});
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), hmacByHand(key, msg)) << tc.keyLen << "/" << tc.msgLen;
  }
  // Different keys, different MACs.
  std::array<uint8_t, 32> a{}, b{};
  c::HmacBlake2s(a, Seq(32, 1), {Text("x")});
  c::HmacBlake2s(b, Seq(32, 2), {Text("x")});
  EXPECT_NE(a, b);
}

TEST(Crypto, CompareZeroWipeRandom) {
  struct Case {
    std::vector<uint8_t> a, b;
    bool equal;
  } cases[] = {
      {H("0011"), H("0011"), true}, {H("0011"), H("0111"), false}, {H("0011"), H("0010"), false},
      {H("0011"), H("00"), false},  {{}, {}, true},
  };
  // The unequal pairs differ in the first byte, in the last byte and in length, so a comparison
  // that skips either end or reads only the common prefix fails.
  for (const auto& tc : cases) EXPECT_EQ(c::ConstantTimeEqual(tc.a, tc.b), tc.equal);

  EXPECT_TRUE(c::IsZero(std::vector<uint8_t>(32)));
  // Only the last byte is nonzero, so a scan that stops early would call it zero.
  EXPECT_FALSE(c::IsZero(H("0000000000000080")));

  std::array<uint8_t, 40> secret;
  secret.fill(0x5a);
  c::Wipe(secret);
  EXPECT_TRUE(c::IsZero(secret));

  // Two 32-byte draws colliding or coming out zero means the source is broken.
  std::array<uint8_t, 32> r1{}, r2{};
  c::RandomBytes(r1);
  c::RandomBytes(r2);
  EXPECT_FALSE(c::IsZero(r1));
  EXPECT_NE(r1, r2);
  uint32_t orAll = 0;
  // A single draw may rightly be zero, once in 2^32. Eight are combined so that a zero result, at
  // odds of 1 in 2^256, can only mean a broken source.
  for (int i = 0; i < 8; i++) orAll |= c::RandomUint32();
  EXPECT_NE(orAll, 0u);
}

}  // namespace

namespace {

// The per-thread generator for wire padding: output across block boundaries in odd-sized pieces
// never repeats itself, is balanced, and another thread's stream is another stream.
TEST(FastRandomBytes, FreshBalancedAndPerThread) {
  auto draw = [] {
    std::vector<uint8_t> out(65536);
    size_t at = 0, piece = 1;
    while (at < out.size()) {
      // The last piece is cut to what is left, so the pieces add up to exactly 65536 bytes.
      const size_t n = std::min(piece, out.size() - at);
      base::crypto::FastRandomBytes(std::span(out).subspan(at, n));
      at += n;
      // The remainder plus one stays between 1 and 5003, so the loop always advances. After 1093
      // come 3280 and then 4838, a request larger than a whole block.
      piece = piece * 3 % 5003 + 1;  // 1, 4, 13, 40, ... across the 4 KiB blocks
    }
    return out;
  };
  const std::vector<uint8_t> a = draw();
  std::set<std::string> chunks;
  size_t ones = 0;
  // The set merges equal chunks, so a full count of 4096 means that no 16-byte stretch came twice.
  // Among random chunks a repeat has odds of about 1 in 2^105.
  for (size_t i = 0; i < a.size(); i += 16) chunks.insert(std::string(a.begin() + i, a.begin() + i + 16));
  for (uint8_t b : a) ones += static_cast<size_t>(std::popcount(b));
  EXPECT_EQ(chunks.size(), a.size() / 16);
  const double share = static_cast<double>(ones) / (8.0 * a.size());
  // Over 524288 bits the share of ones has a standard deviation of about 0.0007, so these limits
  // lie some 14 deviations away and a sound generator does not trip them.
  EXPECT_GT(share, 0.49);
  EXPECT_LT(share, 0.51);

  std::vector<uint8_t> b;
  // Joined within the same statement, so `b` is complete before it is read below.
  std::thread([&] { b = draw(); }).join();
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 64), std::vector<uint8_t>(b.begin(), b.begin() + 64));
  // A later draw on the same thread must go on with the stream and not start it again.
  EXPECT_NE(a, draw());
}

}  // namespace
