// The published Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s vector (cacophony), run
// through the handshake steps with its prologue in place of the identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "device/keypair.h"
#include "device/noise-helpers.h"
#include "device/noise-protocol.h"

namespace {

using namespace device;

// Decodes hex of whatever length the vector has. A bad string marks the test failed but still
// returns a value, since gtest's ASSERT cannot be used in a function that returns one.
std::vector<uint8_t> H(const char* hex) {
  auto r = base::HexDecode(hex);
  EXPECT_FALSE(r.err) << hex;
  return r.value;
}

template <class Key>
Key K(const char* hex) {
  // The key type fixes the length, so FromHex also catches a vector string of the wrong size.
  Key k;
  EXPECT_FALSE(k.FromHex(hex));
  return k;
}

// Joins the separately produced fields in wire order, so they can be compared with a whole
// ciphertext of the vector. The spans are views that need to last just for the call.
std::vector<uint8_t> Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Inputs and expected outputs. The first two messages are the handshake, and their ciphertexts
// include the public keys sent along. The other four are transport messages, payload plus tag.
struct Vector {
  const char* prologue = "4a6f686e2047616c74";
  const char* psk = "54686973206973206d7920417573747269616e20706572737065637469766521";
  const char* initStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
  const char* initEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
  const char* respStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
  const char* respEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
  const char* initRemoteStatic = "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";
  const char* handshakeHash = "f5191b875290abcd41347ac3622d9679688a7e980229cb937ef748336cfde0e5";
  struct Message {
    const char* payload;
    const char* ciphertext;
  } messages[6] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad57527207feb56253c9c94a9e496"
       "782ecfcb2a75fbcaf1b52948cc48daefe660c62119ab5000980c84831215f2441eba616548e832985464cf17e51ee93109008399a21f7e1"
       "3f"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843cb765f2caef0751b8f007572dab0322217755c0632f36571"
       "7edbf34d33e87a"},
      {"462e20412e20486179656b", "8153ca9833bc3c1b91a7e66e5f4d4f5b59bf9e64c2f20d15f0bba7"},
      {"4361726c204d656e676572", "07af0c9c86e1b4e80f36b04ff7688d51141af3debd0332f0a705ef"},
      {"4a65616e2d426170746973746520536179", "6ab1467c0448cc78394494abaaf23afce0e234315d6e2624dcbfa8a21c1c4d073d"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "dfc346c0d2296ae6cf1acf6f12b8456a1dba228cf8d8b774aacf1c47fc53aa80ebc7a4c292"},
  };
};

TEST(NoiseVector, IKpsk2Cacophony) {
  const Vector v;
  const NoiseInitial initial = NoiseInitial::ForIdentifier(H(v.prologue));
  const auto initPriv = K<NoisePrivateKey>(v.initStatic);
  const auto initEph = K<NoisePrivateKey>(v.initEphemeral);
  const auto respPriv = K<NoisePrivateKey>(v.respStatic);
  const auto respEph = K<NoisePrivateKey>(v.respEphemeral);
  const auto psk = K<NoisePresharedKey>(v.psk);
  const NoisePublicKey initPub = initPriv.publicKey();
  const NoisePublicKey respPub = respPriv.publicKey();
  // Ties the vector's two forms of the responder key together. If this failed, later mismatches
  // would say nothing about the handshake steps.
  ASSERT_EQ(respPub, K<NoisePublicKey>(v.initRemoteStatic));

  // Message 1, initiator to responder.
  NoiseHash ih, ick;
  // Both ends start from the responder's static key, which the initiator must know beforehand. The
  // responder makes the same call below on its own hash and chaining key.
  noisesteps::begin(initial, respPub, ih, ick);
  auto ss = initPriv.sharedSecret(respPub);
  ASSERT_FALSE(ss.err);
  auto payload1 = H(v.messages[0].payload);
  std::array<uint8_t, 32> e1;
  std::array<uint8_t, 48> encStatic;
  std::vector<uint8_t> encPayload1 = payload1;
  // This buffer is both input and output: the plaintext sits in front and is sealed in place, and
  // the 16 extra bytes take the tag. With a 16-byte payload it grows to 32.
  encPayload1.resize(payload1.size() + 16);
  ASSERT_TRUE(noisesteps::writeInitiation(ih, ick, initEph, respPub, initPub, ss.value, e1, encStatic, encPayload1));
  EXPECT_EQ(Cat({e1, encStatic, encPayload1}), H(v.messages[0].ciphertext));

  NoiseHash rh, rck;
  noisesteps::begin(initial, respPub, rh, rck);
  NoisePublicKey seenStatic;
  // Reading takes two steps because the responder learns who is calling from the first one. The
  // static-static agreement needed to open the payload can be computed once seenStatic is known.
  ASSERT_TRUE(noisesteps::readInitiationStatic(rh, rck, respPriv, e1, encStatic, seenStatic));
  EXPECT_EQ(seenStatic, initPub);
  auto rss = respPriv.sharedSecret(seenStatic);
  std::vector<uint8_t> got1(payload1.size());
  ASSERT_TRUE(noisesteps::readInitiationPayload(rh, rck, rss.value, encPayload1, got1));
  EXPECT_EQ(got1, payload1);
  // Hash and chaining key must match at both ends here, because the second message is sealed under
  // values derived from them.
  EXPECT_EQ(rh, ih);
  EXPECT_EQ(rck, ick);

  // Message 2, responder to initiator.
  NoisePublicKey initEphPub;
  // The ephemeral key arrived as plain bytes; the response step wants it as a public key.
  std::copy(e1.begin(), e1.end(), initEphPub.begin());
  auto payload2 = H(v.messages[1].payload);
  std::array<uint8_t, 32> e2;
  std::vector<uint8_t> encPayload2(payload2.size() + 16);
  // The response takes its plaintext and its output as separate buffers, unlike the initiation. It
  // is also where the preshared key comes in.
  ASSERT_TRUE(noisesteps::writeResponse(rh, rck, respEph, initEphPub, seenStatic, psk, e2, payload2, encPayload2));
  EXPECT_EQ(Cat({e2, encPayload2}), H(v.messages[1].ciphertext));

  std::vector<uint8_t> got2(payload2.size());
  ASSERT_TRUE(noisesteps::readResponse(ih, ick, initEph, initPriv, e2, psk, encPayload2, got2));
  EXPECT_EQ(got2, payload2);
  // The final hash covers the whole exchange, so this one comparison catches a step that was
  // skipped or done in another order.
  EXPECT_EQ(std::vector<uint8_t>(ih.begin(), ih.end()), H(v.handshakeHash));
  EXPECT_EQ(rh, ih);

  // Transport: the initiator sends the odd-numbered of the remaining
  // messages, the responder the others; each direction counts from 0.
  std::array<uint8_t, 32> iSend, iRecv, rSend, rRecv;
  noisesteps::split(ick, iSend, iRecv);
  // The outputs are swapped for the responder: the first key carries initiator to responder, so it
  // is the sending key at one end and the receiving key at the other.
  noisesteps::split(rck, rRecv, rSend);
  AEAD initiatorSend(iSend), initiatorReceive(iRecv), responderSend(rSend), responderReceive(rRecv);
  uint64_t counters[2] = {0, 0};
  for (int i = 2; i < 6; i++) {
    // Indexes start at 0, so 2 and 4 are the third and fifth messages and come from the initiator,
    // while 3 and 5 come from the responder.
    bool fromInitiator = i % 2 == 0;
    const AEAD& sender = fromInitiator ? initiatorSend : responderSend;
    const AEAD& receiver = fromInitiator ? responderReceive : initiatorReceive;
    // A reference, so that the increment at the end of the loop is kept. Each direction uses 0 and
    // then 1, and one shared counter would give wrong nonces from the second transport message on.
    uint64_t& counter = counters[fromInitiator ? 0 : 1];
    auto pt = H(v.messages[i].payload);
    std::vector<uint8_t> ct(pt.size() + AEAD::Overhead);
    ASSERT_TRUE(sender.Seal(ct, counter, pt));
    // Comparing with the vector also pins how the counter is encoded in the nonce, which a round
    // trip alone would not reveal.
    EXPECT_EQ(ct, H(v.messages[i].ciphertext)) << "message " << i;
    std::vector<uint8_t> back(pt.size());
    ASSERT_TRUE(receiver.Open(back, counter, ct)) << "message " << i;
    EXPECT_EQ(back, pt);
    counter++;
  }
}

}  // namespace
