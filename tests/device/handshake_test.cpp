#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "datapath_fixture.h"

namespace {

using namespace datapathtest;

// Polls `cond` for up to 10 s.
template <class F>
bool Eventually(F&& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(HandshakeTest, CompletesAndTheFirstKeepalivePromotesTheResponder) {
  DevicePair pair;
  pair.Start();
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));

  // The initiator's keypair is current at once; the responder's waits in next until the
  // initiator's keepalive arrives under it.
  ASSERT_TRUE(Eventually([&] { return pair.b.peer->keypairs.Current() != nullptr; }));
  auto ka = pair.a.peer->keypairs.Current();
  auto kb = pair.b.peer->keypairs.Current();
  ASSERT_TRUE(ka);
  EXPECT_TRUE(ka->isInitiator);
  EXPECT_FALSE(kb->isInitiator);
  EXPECT_EQ(pair.b.peer->keypairs.Next(), nullptr);
  EXPECT_EQ(ka->remoteIndex, kb->localIndex);
  EXPECT_EQ(kb->remoteIndex, ka->localIndex);

  EXPECT_TRUE(pair.a.log.WaitFor("D " + pair.a.peer->String() + " - Received handshake response"));
  EXPECT_TRUE(pair.b.log.WaitFor("D " + pair.b.peer->String() + " - Received handshake initiation"));
  EXPECT_TRUE(pair.b.log.WaitFor("D " + pair.b.peer->String() + " - Receiving keepalive packet"));
  // 148 bytes of initiation and 32 of keepalive on B, 92 of response on A.
  EXPECT_TRUE(Eventually([&] { return pair.b.peer->rxBytes.load() == 148 + 32; }));
  EXPECT_EQ(pair.a.peer->rxBytes.load(), 92u);
}

}  // namespace
