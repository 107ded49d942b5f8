#include <gtest/gtest.h>

#include <vector>

#include "device/cookie.h"

namespace {

using namespace device;

constexpr int64_t kSecond = 1'000'000'000;

// A receiver (the checker, keyed by its own public key) and a sender's
// generator for that receiver, sharing one fake clock.
struct CookiePair {
  base::ManualClock clock{5 * kSecond};
  NoisePublicKey receiverKey = newPrivateKey().value.publicKey();
  CookieChecker checker{&clock};
  CookieGenerator generator{&clock};
  const std::vector<uint8_t> src = {198, 18, 0, 1, 0x1f, 0x90};
  const std::vector<uint8_t> otherSrc = {198, 18, 0, 2, 0x1f, 0x90};

  CookiePair() {
    checker.Init(receiverKey);
    generator.Init(receiverKey);
  }

  // A handshake message with MACs as the sender puts it on the wire.
  std::vector<uint8_t> Message(size_t size = MessageInitiationSize, uint8_t fill = 0x42) {
    std::vector<uint8_t> m(size, fill);
    std::fill(m.end() - 32, m.end(), 0);
    EXPECT_TRUE(generator.AddMacs(m));
    return m;
  }
  static bool HasMAC2(const std::vector<uint8_t>& m) {
    return !std::all_of(m.end() - 16, m.end(), [](uint8_t b) { return b == 0; });
  }
  // The receiver answers `m` with a cookie for `src`; the sender takes it.
  bool Exchange(const std::vector<uint8_t>& m) {
    auto reply = checker.CreateReply(m, 0x01020304, src, MessageCookieReplyType);
    EXPECT_FALSE(reply.err);
    EXPECT_EQ(reply.value.Receiver, 0x01020304u);
    MessageCookieReply decoded;
    EXPECT_TRUE(MessageCookieReply::Unmarshal(reply.value.Bytes(), decoded));
    return generator.ConsumeReply(decoded);
  }
};

TEST(Cookie, MAC1CoversEverythingBeforeIt) {
  for (size_t size : {MessageInitiationSize, MessageResponseSize}) {
    SCOPED_TRACE(size);
    CookiePair p;
    auto m = p.Message(size);
    EXPECT_TRUE(p.checker.CheckMAC1(m));
    // Any byte before MAC1 (the drawn type value included) or of MAC1 itself breaks it; MAC2 does not.
    for (size_t at : {size_t{0}, size_t{4}, size - 33, size - 32, size - 17}) {
      auto bad = m;
      bad[at] ^= 0x01;
      EXPECT_FALSE(p.checker.CheckMAC1(bad)) << at;
    }
    auto mac2Changed = m;
    mac2Changed[size - 1] ^= 0x01;
    EXPECT_TRUE(p.checker.CheckMAC1(mac2Changed));

    // A checker for another key rejects it.
    CookieChecker other;
    other.Init(newPrivateKey().value.publicKey());
    EXPECT_FALSE(other.CheckMAC1(m));
  }
  CookieChecker c;
  EXPECT_FALSE(c.CheckMAC1(std::vector<uint8_t>(31)));
}

TEST(Cookie, ReplyGrantsMAC2ForThatSource) {
  CookiePair p;
  auto m = p.Message();
  EXPECT_FALSE(CookiePair::HasMAC2(m));
  EXPECT_FALSE(p.checker.CheckMAC2(m, p.src));  // no secret yet

  ASSERT_TRUE(p.Exchange(m));
  auto m2 = p.Message(MessageInitiationSize, 0x43);
  ASSERT_TRUE(CookiePair::HasMAC2(m2));
  EXPECT_TRUE(p.checker.CheckMAC1(m2));
  EXPECT_TRUE(p.checker.CheckMAC2(m2, p.src));
  EXPECT_FALSE(p.checker.CheckMAC2(m2, p.otherSrc));
  auto tampered = m2;
  tampered[10] ^= 1;
  EXPECT_FALSE(p.checker.CheckMAC2(tampered, p.src));

  // Re-initialising the checker (a device key change) forgets the secret.
  p.checker.Init(p.receiverKey);
  EXPECT_FALSE(p.checker.CheckMAC2(m2, p.src));
}

TEST(Cookie, ReplyMustAnswerTheLastMessage) {
  CookiePair p;
  CookieGenerator fresh;
  fresh.Init(p.receiverKey);
  auto m = p.Message();
  auto reply = p.checker.CreateReply(m, 1, p.src, MessageCookieReplyType);
  ASSERT_FALSE(reply.err);
  EXPECT_FALSE(fresh.ConsumeReply(reply.value));  // never sent anything

  auto newer = p.Message(MessageInitiationSize, 0x77);
  EXPECT_FALSE(p.generator.ConsumeReply(reply.value));  // answers the older message
  auto forNewer = p.checker.CreateReply(newer, 1, p.src, MessageCookieReplyType);
  MessageCookieReply tampered = forNewer.value;
  tampered.Cookie[5] ^= 1;
  EXPECT_FALSE(p.generator.ConsumeReply(tampered));
  // The type value is not examined.
  forNewer.value.Type = 0xdeadbeef;
  EXPECT_TRUE(p.generator.ConsumeReply(forNewer.value));
}

TEST(Cookie, Lifetimes) {
  struct Case {
    int64_t after;
    bool generatorAddsMAC2;
  } cases[] = {{0, true},
               {120 * kSecond, true},
               {120 * kSecond + 1, false},
               {121 * kSecond, false},
               {-kSecond, false}};  // the clock stepped back past the cookie's arrival
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.after);
    CookiePair p;
    ASSERT_TRUE(p.Exchange(p.Message()));
    p.clock.Set(p.clock.Now() + tc.after);
    auto m = p.Message(MessageInitiationSize, 0x55);
    EXPECT_EQ(CookiePair::HasMAC2(m), tc.generatorAddsMAC2);
  }

  // The checker's secret: valid for 120 s after it was drawn, replaced by the next reply after that.
  CookiePair p;
  ASSERT_TRUE(p.Exchange(p.Message()));
  auto m = p.Message(MessageInitiationSize, 0x56);
  p.clock.Advance(120 * kSecond);
  EXPECT_TRUE(p.checker.CheckMAC2(m, p.src));
  p.clock.Set(p.clock.Now() - 121 * kSecond);  // stepped back before the secret was drawn
  EXPECT_FALSE(p.checker.CheckMAC2(m, p.src));
  p.clock.Advance(121 * kSecond + 1);
  EXPECT_FALSE(p.checker.CheckMAC2(m, p.src));
  ASSERT_TRUE(p.Exchange(m));  // rotates the secret
  auto m2 = p.Message(MessageInitiationSize, 0x57);
  EXPECT_TRUE(p.checker.CheckMAC2(m2, p.src));
}

}  // namespace
