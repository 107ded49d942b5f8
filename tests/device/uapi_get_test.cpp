// The get operation's output, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "device/device_test_peer.h"
#include "device/uapi_fixture.h"

namespace device {
namespace {

using testing::HexKey;
using testing::PipePair;
using testing::UapiTest;

// The whole reply of a device on which nothing was set. The four header values and the two
// switches print their defaults, while unset keys such as listen_port, jc or s1 print no line at
// all, and the empty line after errno ends the reply. Tests below compare against it whole, so one
// extra or reordered line fails them.
const std::string kFreshGet =
    "h1=1\nh2=2\nh3=3\nh4=4\n"
    "random_trailers=0\ndisable_cookies=0\n"
    "errno=0\n\n";

TEST_F(UapiTest, GetOfFreshDevice) {
  EXPECT_EQ(Get(), kFreshGet);
  // No private key and no header protection key: neither line appears.
  EXPECT_EQ(log.Errors(), std::vector<std::string>{});
}

// Each request is its own chunk and the two replies come back joined, so the sum holds only if the
// connection outlives the first reply.
TEST_F(UapiTest, SecondGetOnSameConnection) {
  EXPECT_EQ(testing::Exchange(*dev, {"get=1\n\n", "get=1\n\n"}), kFreshGet + kFreshGet);
}

TEST_F(UapiTest, GetOfConfiguredDevice) {
  const std::string pub = HexKey("a1");
  ASSERT_EQ(Set("private_key=" + HexKey("ff") +
                "\n"
                "listen_port=51820\nfwmark=7\njc=3\njmin=50\njmax=60\n"
                "s1=40\ns2=30\ns3=20\ns4=16\n"
                "h1=100-200\nh2=300\nh3=400-500\nh4=1000-4000000000\n"
                "i1=<b 0xab><t>\ni3=<r 16> trailing text\n"
                "header_protection_key=" +
                HexKey("0f") +
                "\n"
                "content_padding_addition=8-64\n"
                "rekey_after_time=100-140\nrekey_timeout=5\nreject_after_time=170-190\n"
                "keepalive_timeout=9-11\nmax_handshake_attempts=10-20\n"
                "random_trailers=true\ndisable_cookies=1\n"
                "public_key=" +
                pub + "\npreshared_key=" + HexKey("5A") +
                "\n"
                "endpoint=198.18.0.2:51820\npersistent_keepalive_interval=20-30\n"
                "allowed_ip=10.1.2.3/8\nallowed_ip=2001:db8:0:0::/32\nallowed_ip=198.18.0.5/32\n"),
            "errno=0\n\n");
  auto peer = PeerFor(pub);
  ASSERT_NE(peer, nullptr);
  // One nanosecond value prints as two lines: 1700000000123456789 gives 1700000000 seconds and
  // 123456789 nanoseconds. No line of the set above carries the time or the byte counters, so they
  // are stored straight on the peer.
  peer->setLastHandshakeNano(1700000000123456789);
  device::Insides(peer).txBytes() = 1000;
  device::Insides(peer).rxBytes() = 2000;

  // Clamping turns the first byte ff into f8 and the last into 7f; the 30 bytes between keep their
  // 60 digits. protocol_version appears although no line set it.
  const std::string want =
      // The private key comes back clamped.
      "private_key=f8" + std::string(60, 'f') +
      "7f\n"
      "listen_port=51820\nfwmark=7\njc=3\njmin=50\njmax=60\n"
      "s1=40\ns2=30\ns3=20\ns4=16\n"
      "h1=100-200\nh2=300\nh3=400-500\nh4=1000-4000000000\n"
      "i1=<b 0xab><t>\ni3=<r 16> trailing text\n"
      "header_protection_key=" +
      HexKey("0f") +
      "\n"
      "content_padding_addition=8-64\n"
      "rekey_after_time=100-140\nrekey_timeout=5\nreject_after_time=170-190\n"
      "keepalive_timeout=9-11\nmax_handshake_attempts=10-20\n"
      "random_trailers=1\ndisable_cookies=1\n"
      "public_key=" +
      pub + "\npreshared_key=" + HexKey("5a") +
      "\n"
      "protocol_version=1\nendpoint=198.18.0.2:51820\n"
      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123456789\n"
      "tx_bytes=1000\nrx_bytes=2000\n"
      "persistent_keepalive_interval=20-30\n"
      "allowed_ip=10.0.0.0/8\nallowed_ip=2001:db8::/32\nallowed_ip=198.18.0.5/32\n"
      "errno=0\n\n";
  EXPECT_EQ(Get(), want);
}

// A peer with only a key still prints its preshared key, handshake time and byte counters. The
// endpoint, keepalive interval and allowed_ip lines are left out.
TEST_F(UapiTest, GetOfBarePeer) {
  const std::string pub = HexKey("b2");
  ASSERT_EQ(Set("public_key=" + pub + "\n"), "errno=0\n\n");
  EXPECT_EQ(Get(), "h1=1\nh2=2\nh3=3\nh4=4\nrandom_trailers=0\ndisable_cookies=0\n"
                   "public_key=" + pub + "\npreshared_key=" + std::string(64, '0') +
                       "\nprotocol_version=1\n"
                       "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                       "tx_bytes=0\nrx_bytes=0\n"
                       "errno=0\n\n");
}

TEST_F(UapiTest, GetListsEveryPeer) {
  std::string lines;
  for (const char* b : {"11", "22", "33"}) lines += "public_key=" + HexKey(b) + "\n";
  ASSERT_EQ(Set(lines), "errno=0\n\n");
  const std::string got = Get();
  for (const char* b : {"11", "22", "33"}) {
    // No order among the peers is asserted, so each is looked for alone.
    EXPECT_NE(got.find("public_key=" + HexKey(b) + "\npreshared_key="), std::string::npos) << b;
  }
}

TEST_F(UapiTest, TemplateSlotSetThenCleared) {
  ASSERT_EQ(Set("i1=<b 0x01>\ni2=<rd 4>\n"), "errno=0\n\n");
  ASSERT_NE(Get().find("i1=<b 0x01>\ni2=<rd 4>\n"), std::string::npos);
  // An empty value, or one without any tag, empties the slot.
  ASSERT_EQ(Set("i1=\ni2=no tags here\n"), "errno=0\n\n");
  EXPECT_EQ(Get(), kFreshGet);
}

TEST_F(UapiTest, GetWriteFailure) {
  struct failingWriter final : IpcWriter {
    base::Error Write(std::span<const uint8_t>) override { return base::Error::New("pipe is being closed"); }
  } w;
  base::Error err = dev->IpcGetOperation(w);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<IPCError>(), nullptr);
  EXPECT_EQ(err.As<IPCError>()->ErrorCode(), -5);
  EXPECT_EQ(err.Message(), "IPC error -5: failed to write output: pipe is being closed");
}

TEST_F(UapiTest, LargeGetReplyIsOneWrite) {
  std::string lines;
  // The keys run from 01 to 28 in hex. A peer that has only its key prints 249 bytes, so 40 of
  // them give 9960, more than twice the 4096 checked below.
  for (int i = 0; i < 40; ++i) lines += "public_key=" + HexKey(base::Sprintf("%02x", i + 1).c_str()) + "\n";
  ASSERT_EQ(Set(lines), "errno=0\n\n");

  auto [client, server] = PipePair();
  client->Send("get=1\n\n");
  // IpcHandle runs on this thread and goes on to the next operation after a reply, so the input
  // has to end first or the call would wait for more.
  client->CloseWrite();
  dev->IpcHandle(*server);
  // The reply, well over the 4096-byte write buffer, arrives as one write; the errno line follows.
  EXPECT_EQ(server->writes(), 2);
  std::vector<uint8_t> buf(1 << 20);
  auto [n, err] = client->Read(buf);
  ASSERT_FALSE(err);
  const std::string first(reinterpret_cast<const char*>(buf.data()), n);
  EXPECT_GT(first.size(), 4096u);
  EXPECT_TRUE(first.starts_with("h1=1\n"));
  EXPECT_TRUE(first.ends_with("rx_bytes=0\n"));
  EXPECT_EQ(client->ReadAll(), "errno=0\n\n");
}

}  // namespace
}  // namespace device
