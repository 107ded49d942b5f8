#include <gtest/gtest.h>

#include <string>

#include "device/noise-helpers.h"
#include "device/noise-types.h"

namespace {

using namespace device;

TEST(NoiseTypes, LoadExactHex) {
  const std::string digits64 = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  struct Case {
    std::string text;
    const char* err;  // nullptr: success
  } cases[] = {
      {digits64, nullptr},
      {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A", nullptr},
      {digits64.substr(0, 63), "encoding/hex: odd length hex string"},
      {digits64 + "0", "encoding/hex: odd length hex string"},
      {digits64.substr(0, 62), "hex string does not fit the slice"},
      {digits64 + "00", "hex string does not fit the slice"},
      {"", "hex string does not fit the slice"},
      {"zz" + digits64.substr(2), "encoding/hex: invalid byte at position 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    NoisePublicKey k;
    k.fill(0xaa);
    base::Error err = k.FromHex(tc.text);
    if (tc.err == nullptr) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(k.ToHex(), digits64);
    } else {
      EXPECT_EQ(err.Message(), tc.err);
      EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0xaa; }));  // untouched
    }
  }
  NoisePublicKey k;
  EXPECT_TRUE(k.FromHex(std::string(62, '0')).Is(ErrHexLength()));
}

TEST(NoiseTypes, PrivateKeyClampingAndZero) {
  NoisePrivateKey k;
  EXPECT_TRUE(k.IsZero());  // declared keys start unset
  // Zero means unset and skips clamping, which would otherwise set byte 31 to 0x40 and make the
  // key look set.
  ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, '0')));
  EXPECT_TRUE(k.IsZero());

  ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, 'f')));
  // Clamping clears the low three bits of byte 0, 0xff to 0xf8, and in byte 31 clears bit 7 and
  // sets bit 6, 0xff to 0x7f.
  EXPECT_EQ(k[0], 0xf8);
  EXPECT_EQ(k[31], 0x7f);
  EXPECT_EQ(k[15], 0xff);
  ASSERT_FALSE(k.FromMaybeZeroHex("01" + std::string(62, '0')));
  // The single set bit is among those cleared in byte 0, and byte 31 goes from 0 to 0x40.
  EXPECT_EQ(k[0], 0x00);
  EXPECT_EQ(k[31], 0x40);
  EXPECT_TRUE(k.FromMaybeZeroHex("0"));  // an error leaves the key as it was
  EXPECT_EQ(k[31], 0x40);

  for (int i = 0; i < 4; i++) {
    NoisePrivateKey r = newPrivateKey().value;
    EXPECT_EQ(r[0] & 7, 0);
    EXPECT_EQ(r[31] & 0xc0, 0x40);
  }
}

TEST(NoiseTypes, PublicKeyAgreementAndEquality) {
  NoisePrivateKey alice, bob;
  ASSERT_FALSE(alice.FromMaybeZeroHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_FALSE(bob.FromMaybeZeroHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(alice.publicKey().ToHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto ab = alice.sharedSecret(bob.publicKey());
  auto ba = bob.sharedSecret(alice.publicKey());
  ASSERT_FALSE(ab.err || ba.err);
  EXPECT_EQ(ab.value, ba.value);

  // A small-order point, and an unset private key, agree on nothing.
  NoisePublicKey zero;
  NoisePrivateKey unset;
  // The value is zeroed on failure, so a caller that overlooks the error does not get a plausible
  // secret.
  for (auto r : {alice.sharedSecret(zero), unset.sharedSecret(bob.publicKey())}) {
    EXPECT_TRUE(r.err.Is(ErrInvalidPublicKey()));
    EXPECT_TRUE(isZero(r.value));
  }
  EXPECT_TRUE(unset.publicKey().IsZero());

  NoisePublicKey p1 = alice.publicKey(), p2 = alice.publicKey(), p3 = bob.publicKey();
  EXPECT_TRUE(p1.Equals(p2));
  EXPECT_TRUE(p1 == p2);
  EXPECT_FALSE(p1.Equals(p3));
  EXPECT_NE(NoisePublicKeyHash{}(p1), NoisePublicKeyHash{}(p3));
}

TEST(NoiseHelpers, KdfChainsAndAliasing) {
  // KDF2's first output is KDF1's; KDF3's first two are KDF2's.
  std::array<uint8_t, 32> key{}, in{};
  key.fill(3);
  in.fill(9);
  NoiseHash k1, a1, a2, b1, b2, b3;
  KDF1(k1, key, in);
  KDF2(a1, a2, key, in);
  KDF3(b1, b2, b3, key, in);
  EXPECT_EQ(k1, a1);
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
  EXPECT_NE(b2, b3);
  // t2 = HMAC(t0, t1 || 0x02) with t0 = HMAC(key, input).
  NoiseHash t0, t2;
  HMAC1(t0, key, in);
  const uint8_t two[1] = {2};
  // a1 stands for t1, the first KDF2 output, so this rebuilds the second output by hand.
  HMAC2(t2, t0, a1, two);
  EXPECT_EQ(t2, a2);

  // Writing over the key gives the same result.
  NoiseHash ck = key;
  // ck is both key and destination here, so the key must be consumed before the output is written.
  mixKey(ck, in);
  EXPECT_EQ(ck, k1);

  // The identifier is 34 bytes; the starting hash depends on it.
  NoiseInitial mine = InitialNoise();
  const uint8_t otherId[] = {'x'};
  NoiseInitial other = NoiseInitial::ForIdentifier(otherId);
  // The identifier enters the hash but not the chaining key. Two ends with different identifiers
  // therefore start with different hashes and cannot complete a handshake.
  EXPECT_EQ(mine.chainKey, other.chainKey);
  EXPECT_NE(mine.hash, other.hash);
  EXPECT_EQ(NoiseIdentifier, "oskavel-engine handshake v1 tunnel");
}

}  // namespace
