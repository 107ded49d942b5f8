// The wire framing with every obfuscation setting in force, checked on the captured
// datagrams, and traffic still flowing through it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "datapath_fixture.h"
#include "device/device_test_peer.h"
#include "device/headerprotection.h"

namespace {

using namespace datapathtest;

uint32_t LE32(const Bytes& b, size_t off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 24;
}
uint64_t LE64(const Bytes& b, size_t off) { return uint64_t{LE32(b, off)} | uint64_t{LE32(b, off + 4)} << 32; }

// The message of a datagram as its sender built it: `len` bytes after `prefix`, unmasked
// with `key` when one is given.
Bytes Unmask(const fakes::Datagram& d, size_t prefix, size_t len, const std::optional<device::HeaderCipherKey>& key) {
  Bytes msg(d.data.begin() + static_cast<ptrdiff_t>(prefix), d.data.begin() + static_cast<ptrdiff_t>(prefix + len));
  if (key) {
    device::HeaderCipher c(*key, std::span<const uint8_t, 12>(d.data.data(), 12));
    c.XORKeyStream(msg);
  }
  return msg;
}

constexpr size_t S1 = 20, S2 = 24, S3 = 28, S4 = 32;

std::string ObfLines(const std::string& keyHex) {
  std::string lines =
      "jc=3\njmin=40\njmax=60\n"
      "s1=20\ns2=24\ns3=28\ns4=32\n"
      "h1=100-200\nh2=300-400\nh3=500-600\nh4=1000-1999\n"
      "i1=<b 0xdeadbeef><r 10>\ni3=<b 0x0102><rc 6>\n"
      "content_padding_addition=0-64\nrandom_trailers=true\n";
  if (!keyHex.empty()) lines += "header_protection_key=" + keyHex + "\n";
  return lines;
}

struct FramingCase {
  const char* name;
  bool withKey;
};

class ObfuscatedFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ObfuscatedFramingTest, EveryDatagramHasItsFramingAndTrafficFlows) {
  const bool withKey = GetParam().withKey;
  std::optional<device::HeaderCipherKey> key;
  std::string keyHex;
  if (withKey) {
    keyHex = std::string(62, '7') + "a1";
    auto [k, err] = device::HeaderCipherKey::FromHex(keyHex);
    ASSERT_FALSE(err);
    key = k;
  }
  DevicePair pair;
  pair.Net().StartCapture();
  pair.Start(ObfLines(keyHex));
  // A's TUN reader has been waiting since before the settings arrived: its first packet still
  // leaves with the new prefix length.

  const Bytes ab = pair.V4(pair.a, pair.b, 700, 1);
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, ab)) << pair.Logs();
  const Bytes ba = pair.V6(pair.b, pair.a, 900, 2);
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, ba)) << pair.Logs();
  EXPECT_EQ(pair.b.tun->Written(), std::vector<Bytes>{ab});
  EXPECT_EQ(pair.a.tun->Written(), std::vector<Bytes>{ba});

  std::vector<fakes::Datagram> fromA, fromB;
  for (auto& d : pair.Net().Captured()) {
    (d.src.addr() == pair.a.bind->Addr4() ? fromA : fromB).push_back(d);
  }
  // A: i1, i3, three junk datagrams, the initiation, then the packet.
  ASSERT_GE(fromA.size(), 7u);
  EXPECT_EQ(fromA[0].data.size(), 14u);
  EXPECT_EQ(Bytes(fromA[0].data.begin(), fromA[0].data.begin() + 4), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(fromA[1].data.size(), 8u);
  EXPECT_EQ(Bytes(fromA[1].data.begin(), fromA[1].data.begin() + 2), (Bytes{0x01, 0x02}));
  for (int i = 2; i < 5; ++i) {
    EXPECT_GE(fromA[i].data.size(), 40u);
    EXPECT_LT(fromA[i].data.size(), 60u);
  }
  const fakes::Datagram& init = fromA[5];
  // The trailer keeps the datagram below the initial window of 500 bytes.
  EXPECT_GE(init.data.size(), S1 + 148);
  EXPECT_LT(init.data.size(), 500u);
  const Bytes initMsg = Unmask(init, S1, 148, key);
  EXPECT_GE(LE32(initMsg, 0), 100u);
  EXPECT_LE(LE32(initMsg, 0), 200u);
  EXPECT_TRUE(Insides(pair.b.dev).cookieChecker().CheckMAC1(initMsg));
  if (withKey) {
    EXPECT_NE(Bytes(init.data.begin() + S1, init.data.begin() + S1 + 148), initMsg);
  }

  // B: the response, no signature or junk datagrams before it.
  ASSERT_GE(fromB.size(), 2u);
  const fakes::Datagram& resp = fromB[0];
  EXPECT_GE(resp.data.size(), S2 + 92);
  EXPECT_LT(resp.data.size(), 500u);
  const Bytes respMsg = Unmask(resp, S2, 92, key);
  EXPECT_GE(LE32(respMsg, 0), 300u);
  EXPECT_LE(LE32(respMsg, 0), 400u);
  EXPECT_TRUE(Insides(pair.a.dev).cookieChecker().CheckMAC1(respMsg));
  EXPECT_EQ(LE32(respMsg, 8), LE32(initMsg, 4));  // receiver = initiation's sender

  // Transport both ways: header value from h4, receiver index of the other side's keypair,
  // counters from 0 up, content padded by 0 to 64 bytes.
  auto checkTransport = [&](const std::vector<fakes::Datagram>& ds, size_t first, const device::Keypair& receiver,
                            std::vector<size_t> inner) {
    ASSERT_EQ(ds.size() - first, inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      const fakes::Datagram& d = ds[first + i];
      const Bytes header = Unmask(d, S4, 16, key);
      EXPECT_GE(LE32(header, 0), 1000u);
      EXPECT_LE(LE32(header, 0), 1999u);
      EXPECT_EQ(LE32(header, 4), receiver.localIndex);
      EXPECT_EQ(LE64(header, 8), i);
      const size_t content = d.data.size() - S4 - 32;
      EXPECT_GE(content, inner[i]);
      EXPECT_LE(content, inner[i] + 64);
    }
  };
  auto kb = pair.b.peer->keypairs().Current();
  auto ka = pair.a.peer->keypairs().Current();
  ASSERT_TRUE(ka && kb);
  // The staged packet goes out first under the new session, so no keepalive is needed.
  checkTransport(fromA, 6, *kb, {ab.size()});
  checkTransport(fromB, 1, *ka, {ba.size()});
}

INSTANTIATE_TEST_SUITE_P(Keys, ObfuscatedFramingTest,
                         ::testing::Values(FramingCase{"HeaderProtection", true}, FramingCase{"NoKey", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ObfuscationMismatchTest, DifferentHeaderProtectionKeysMakeTheHandshakeFail) {
  DevicePair pair;
  const std::string linesB = ObfLines(std::string(64, 'b'));
  pair.Start(ObfLines(std::string(64, 'a')), &linesB);
  pair.a.tun->Inject(pair.V4(pair.a, pair.b, 100));
  // Three junk datagrams and the initiation, none of them recognisable under B's key.
  ASSERT_TRUE(pair.b.log.WaitFor("D Received message with unknown type", 4));
  EXPECT_EQ(pair.b.log.Count("D " + pair.b.peer->String() + " - Received handshake initiation"), 0);
  EXPECT_EQ(pair.b.peer->keypairs().Next(), nullptr);
  EXPECT_EQ(pair.a.peer->keypairs().Current(), nullptr);
  EXPECT_EQ(pair.b.tun->PacketsWritten(), 0u);
}

}  // namespace

namespace {

// The window that bounds random trailers follows what is sealed and opened: a transport datagram
// of 1000 bytes before padding lets the next initiation grow up to 999 bytes. Later datagrams from
// the same address, each with an endpoint object of its own, keep the window where traffic raised it.
TEST(UdpWindowTest, RaisedByTrafficAndKeptWhileTheEndpointStays) {
  PairOptions opts;
  opts.injectClock = true;
  DevicePair pair(opts);
  pair.Start("random_trailers=true\n");
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 60)));
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 60)));
  EXPECT_EQ(pair.a.peer->udpWindow().load(), 500u);

  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 968)));
  EXPECT_EQ(pair.a.peer->udpWindow().load(), 1000u);
  // Opened: plaintext (968 and its padding) + 16; the batch's endpoint names A as before.
  EXPECT_GE(pair.b.peer->udpWindow().load(), 984u);
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 60)));
  EXPECT_EQ(pair.a.peer->udpWindow().load(), 1000u);

  pair.Net().StartCapture();
  pair.Advance(6s);
  ASSERT_FALSE(pair.a.peer->SendHandshakeInitiation(false));
  const auto captured = pair.Net().Captured();
  ASSERT_GE(captured.size(), 1u);
  EXPECT_GE(captured[0].data.size(), 148u);
  EXPECT_LT(captured[0].data.size(), 1000u);
  ASSERT_TRUE(Eventually([&] { return pair.a.log.Count("D " + pair.a.peer->String() + " - Received handshake response") == 2; }));
  EXPECT_EQ(pair.a.peer->udpWindow().load(), 1000u);
}

}  // namespace
