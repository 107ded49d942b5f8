// Configuration files: what a good file becomes, and the file:line text of every error.
#include <gtest/gtest.h>

#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/format.h"
#include "ctl/conf.h"

namespace {

// Runs configuration text through ctl::ParseConf and checks what comes out: normalised values, an
// error that starts with the file name and line, or warnings beside a usable result. Parsing goes
// through parse, which fixes the file name to "tunnel.conf" and replaces host lookup with
// fakeResolve, so no network is needed. The table tests pair a short text with the message it must
// give, and the line numbers in those messages count from the start of that text. The later tests
// cover the size bound on input and keep rejected secrets out of error text.
const std::string kPriv = "aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tMDE=";  // 32 bytes, base64
// The public keys use the 64-digit hex spelling instead of base64. They are already lower case, so
// the parser's output can be compared with them directly.
const std::string kPubA = std::string(64, 'a');
const std::string kPubB = std::string(64, 'b');

base::Result<std::string> fakeResolve(std::string_view host, std::string_view port) {
  if (host == "peer.example") return {"198.18.0.2:" + std::string(port), {}};
  return {{}, base::Errorf("no such host")};
}

base::Result<ctl::Conf> parse(const std::string& text) { return ctl::ParseConf(text, "tunnel.conf", fakeResolve); }

TEST(CtlConf, AFullFileBecomesProtocolValues) {
  // Section and key names are written in mixed case, and "=" appears with and without spaces,
  // because the lookups below use the lower-case names whatever the file's spelling.
  auto [c, err] = parse(
      "# a comment\n"
      "[Device]\n"
      "Private_Key = " + kPriv + "\n"
      "listen_port=51820\n"
      "address = 198.18.1.1/24, 2001:db8:1::1/64\n"
      "mtu = 1380\n"
      "jc = 4\njmin = 40\njmax = 120\n"
      "s1 = 32\ns2 = 40\ns3 = 24\ns4 = 16\n"
      "h1 = 1136000000-1136999999\nh2 = 7-7\n"
      "i1 = <b 0x16030100><t><r 28>\n"
      "header_protection_key = " + std::string(64, 'F') + "\n"
      "random_trailers = 1\n"
      "\n"
      "[peer]\n"
      "public_key = " + kPubA + "\n"
      "endpoint = peer.example:51820\n"
      "allowed_ip = 198.18.1.2/32, 198.18.9.7/24\n"
      "allowed_ip = 2001:db8:1::2/128\n"
      "persistent_keepalive_interval = 15\n"
      "[peer]\n"
      "public_key = " + kPubB + "\n"
      "endpoint = [2001:db8::7]:4000\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.Device("private_key")->value, "686a9df33491070a8721b644700e88cc238ad44f4f32e9b75a1f30dae82dae50");
  EXPECT_EQ(c.Device("private_key")->line, 3);
  // A range whose two ends are equal is stored as one number, so 7-7 becomes 7.
  EXPECT_EQ(c.Device("h2")->value, "7");
  // Hex keys come out in lower case, and on the next line a boolean written as 1 comes out as
  // "true".
  EXPECT_EQ(c.Device("header_protection_key")->value, std::string(64, 'f'));
  EXPECT_EQ(c.Device("random_trailers")->value, "true");
  EXPECT_EQ(c.Device("i1")->value, "<b 0x16030100><t><r 28>");
  EXPECT_EQ(c.addresses, (std::vector<std::string>{"198.18.1.1/24", "2001:db8:1::1/64"}));
  EXPECT_EQ(c.mtu, 1380);
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(c.peers[0].endpoint, "198.18.0.2:51820");
  // A second allowed_ip line adds to the list and does not replace it; the order is that of the
  // file.
  EXPECT_EQ(c.peers[0].allowedIPs, (std::vector<std::string>{"198.18.1.2/32", "198.18.9.0/24", "2001:db8:1::2/128"}));
  EXPECT_EQ(c.peers[0].persistentKeepalive, "15");
  EXPECT_EQ(c.peers[1].endpoint, "[2001:db8::7]:4000");
  // A peer without preshared_key leaves the field unset, which is not the same as an empty or zero
  // key.
  EXPECT_FALSE(c.peers[1].presharedKey);
}

TEST(CtlConf, EveryErrorNamesFileLineAndWhatIsWrong) {
  const std::string dev = "[device]\n";
  const std::string peer = "[peer]\npublic_key = " + kPubA + "\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {dev + "s1 = 70000\n", "tunnel.conf:2: s1 must be a number from 0 to 1868"},
      {dev + "s4 = -1\n", "tunnel.conf:2: s4 must be a number from 0 to 1984"},
      {dev + "jc = 129\n", "tunnel.conf:2: jc must be a number from 0 to 128"},
      {dev + "listen_port = 65536\n", "tunnel.conf:2: listen_port must be a number from 0 to 65535"},
      {dev + "\n\njc=1\njc = 2\n", "tunnel.conf:5: jc given twice (also on line 4)"},
      {dev + "h3 = 10-5\n",
       "tunnel.conf:2: h3 must be a number or a range low-high of numbers from 0 to 4294967295 (wrong range specified)"},
      {dev + "h1 = 5-10\nh2 = 8\n", "tunnel.conf:3: h1 (5-10) and h2 (8) must not overlap"},
      {dev + "header_protection_key = " + std::string(64, '1') + "\ns1 = 12\n",
       "tunnel.conf:2: header_protection_key needs s2 of at least 12 bytes"},
      {dev + "random_trailers = yes\n", "tunnel.conf:2: random_trailers must be true or false"},
      {dev + "i2 = <b 0xzz>\n", "tunnel.conf:2: i2 is not a valid signature template: "},
      {dev + "wat = 1\n", "tunnel.conf:2: unknown key \"wat\" in [device]"},
      {dev + "replace_peers = true\n", "tunnel.conf:2: replace_peers is not a file key"},
      {dev + "mtu = 100\n", "tunnel.conf:2: mtu must be a number from 576 to 65535"},
      {dev + "address = 198.18.1.1\n", "tunnel.conf:2: address must be an IP address with its prefix length"},
      {dev + "endpoint = 1.2.3.4:5\n", "tunnel.conf:2: endpoint belongs in a [peer] section"},
      {"jc = 1\n", "tunnel.conf:1: jc is outside [device] and [peer]"},
      {"[tunnel]\n", "tunnel.conf:1: unknown section [tunnel]"},
      {dev + "[device]\n", "tunnel.conf:2: [device] given twice"},
      {"[peer]\nendpoint = 1.2.3.4:5\n", "tunnel.conf:1: [peer] without public_key"},
      {peer + "jc = 3\n", "tunnel.conf:3: jc belongs in the [device] section"},
      {peer + "endpoint = nowhere.example:1\n", "tunnel.conf:3: endpoint host \"nowhere.example\" does not resolve"},
      {peer + "endpoint = 198.18.0.2\n", "tunnel.conf:3: endpoint must be host:port or [IPv6]:port"},
      {peer + "endpoint = 198.18.0.2:99999\n", "tunnel.conf:3: the endpoint's port must be a number from 0 to 65535"},
      {peer + "allowed_ip = 198.18.1.300/32\n", "tunnel.conf:3: allowed_ip must be an IP prefix"},
      {peer + "persistent_keepalive_interval = 1-2-3\n", "tunnel.conf:3: persistent_keepalive_interval must be"},
      {peer + "[peer]\npublic_key = " + kPubA + "\n", "tunnel.conf:4: this public_key has a [peer] already (line 2)"},
      {"[peer]\npublic_key = abc\n", "tunnel.conf:2: public_key must be a key: 44 base64 characters or 64 hex digits"},
      {"", "tunnel.conf: nothing to apply: there is no [device] or [peer] section"},
      {"# only a comment\n; and another\n\n   \n", "tunnel.conf: nothing to apply"},
      {"\xEF\xBB\xBF# a marked file with nothing in it\n", "tunnel.conf: nothing to apply"},
      {dev + "jmin = 100\njmax = 99\n", "tunnel.conf:3: jmin (100) must not be above jmax (99)"},
      {dev + "jmax = 50\n\njmin = 51\n", "tunnel.conf:4: jmin (51) must not be above jmax (50)"},
      {dev + "private_key = " + std::string(64, '0') + "\n", "tunnel.conf:2: private_key is all zeros"},
      {dev + "private_key = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", "tunnel.conf:2: private_key is all zeros"},
      {dev + "jc = 4 ; not a comment after a value\n", "tunnel.conf:2: jc must be a number"},
  };
  for (const Case& c : cases) {
    auto [conf, err] = parse(c.text);
    // A text that parses without error ends the test here, since there would be no message to
    // compare.
    ASSERT_TRUE(err) << c.text;
    // rfind from position 0 matches only at the start, so a row may give just the beginning of a
    // message. The i2 row uses this: it stops at the colon, before the detail about the template.
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << "got: " << err.Message() << "\nwant: " << c.error;
  }
}

TEST(CtlConf, AByteOrderMarkAndCommentsAfterValuesAreSkipped) {
  auto [c, err] = parse(
      "\xEF\xBB\xBF[device] # the laptop\n"
      "private_key = " + kPriv + "   # kept in a safe\n"
      "jc = 4#four\n"
      "jmin = 40\njmax = 40\n"
      "i1 = <b 0x16030100><r 8> # a TLS-looking start\n"
      "address = 198.18.1.1/24 # the tunnel side\n"
      "[peer]# home\n"
      "public_key = " + kPubA + " # home router\n"
      "allowed_ip = 198.18.1.2/32, 2001:db8::2/128 # its two addresses\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.Device("private_key")->value, "686a9df33491070a8721b644700e88cc238ad44f4f32e9b75a1f30dae82dae50");
  // A "#" ends the value even with no space before it. A ";" after a value does not: the error
  // table expects "4 ; not a comment after a value" to be refused as a number.
  EXPECT_EQ(c.Device("jc")->value, "4");
  // Spaces inside the template survive; only those between the value and the comment are dropped.
  EXPECT_EQ(c.Device("i1")->value, "<b 0x16030100><r 8>");
  EXPECT_EQ(c.addresses, std::vector<std::string>{"198.18.1.1/24"});
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(c.peers[0].publicKey, kPubA);
  EXPECT_EQ(c.peers[0].allowedIPs, (std::vector<std::string>{"198.18.1.2/32", "2001:db8::2/128"}));
  EXPECT_TRUE(c.warnings.empty());
}

// Clearing a tunnel stays possible, on purpose: an explicit [device] with nothing in it.
TEST(CtlConf, AnEmptyDeviceSectionIsSomethingToApply) {
  // The second text puts a byte order mark and a comment before the section and another comment
  // after it. Compare the error table, where a text with no section at all gives "nothing to
  // apply".
  for (const std::string& text : {std::string("[device]\n"), std::string("\xEF\xBB\xBF# clear it\n[Device] # all\n")}) {
    auto [c, err] = parse(text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(c.device.empty());
    EXPECT_TRUE(c.peers.empty());
  }
}

// Junk lengths run from jmin to jmax - 1 (jmin when equal); a 1500-byte IPv4 path carries
// 1472 bytes of UDP payload; messages are 148, 92, 64 and 32 + the inner packet.
TEST(CtlConf, DatagramsLargerThanACommonPathAreWarnedAbout) {
  const std::string dev = "[device]\n";
  const std::string tail = " a 1500-byte path carries";
  // The transport rows assume mtu 1420 when the file sets none: s4 = 21 gives 21 + 32 + 1420 =
  // 1473, one byte too many, so mtu 1419 is suggested. For s4 = 1000 the total is 2452 and a
  // fitting mtu would be 440, below the 576 that the mtu key accepts, so that message suggests
  // none. With jc = 0 no junk is sent, and its sizes raise no warning.
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {dev + "jc = 4\njmin = 40\njmax = 1473\n", {}},
      {dev + "jc = 4\njmin = 40\njmax = 1474\n",
       {"tunnel.conf:4: junk datagrams of up to 1473 bytes are larger than the 1472" + tail}},
      {dev + "jc = 4\njmin = 1480\njmax = 1480\n",
       {"tunnel.conf:3: junk datagrams of up to 1480 bytes are larger than the 1472" + tail}},
      {dev + "jc = 4\njmax = 9000\n", {"tunnel.conf:3: junk datagrams of up to 2016 bytes are larger than the 1472" + tail}},
      {dev + "jc = 0\njmin = 1600\njmax = 1700\n", {}},
      {dev + "s1 = 1324\ns2 = 1380\ns3 = 1408\ns4 = 20\n", {}},
      {dev + "s1 = 1325\n", {"tunnel.conf:2: s1 = 1325 makes handshake initiations of 1473 bytes, larger than the 1472" + tail}},
      {dev + "s2 = 1381\n", {"tunnel.conf:2: s2 = 1381 makes handshake responses of 1473 bytes, larger than the 1472" + tail}},
      {dev + "s3 = 1409\n", {"tunnel.conf:2: s3 = 1409 makes cookie replies of 1473 bytes, larger than the 1472" + tail}},
      {dev + "s4 = 21\n",
       {"tunnel.conf:2: s4 = 21 makes full transport packets of 1473 bytes at mtu 1420 (mtu 1419 would fit), larger "
        "than the 1472" + tail}},
      {dev + "mtu = 1380\ns4 = 60\n", {}},
      {dev + "mtu = 1380\ns4 = 61\n",
       {"tunnel.conf:3: s4 = 61 makes full transport packets of 1473 bytes at mtu 1380 (mtu 1379 would fit), larger "
        "than the 1472" + tail}},
      {dev + "s4 = 1000\n",
       {"tunnel.conf:2: s4 = 1000 makes full transport packets of 2452 bytes at mtu 1420, larger than the 1472" + tail}},
      {dev + "jc = 2\njmin = 1500\njmax = 1500\ns1 = 1400\n",
       {"tunnel.conf:3: junk datagrams of up to 1500 bytes are larger than the 1472" + tail,
        "tunnel.conf:5: s1 = 1400 makes handshake initiations of 1548 bytes, larger than the 1472" + tail}},
  };
  for (const Case& c : cases) {
    auto [conf, err] = parse(c.text);
    // A warning never turns into an error: each of these files must still parse.
    ASSERT_FALSE(err) << c.text << err.Message();
    // The whole list is compared, so an extra warning or a different order fails too.
    EXPECT_EQ(conf.warnings, c.warnings) << c.text;
  }
}

// A stream that never ends, like `yes`.
class Endless : public std::streambuf {
 protected:
  int_type underflow() override {
    // Offers the same buffer again each time it runs out and never returns end of file, so a
    // reader without its own limit would not stop. The returned character has to match the first
    // one in the buffer, as the streambuf contract asks.
    setg(buf_, buf_, buf_ + sizeof buf_);
    return 'y';
  }

 private:
  char buf_[4096] = {'y'};
};

TEST(CtlConf, AnEndlessStreamIsReadOnlyUpToTheBound) {
  Endless endless;
  std::istream in(&endless);
  // Reading one byte past the bound makes it possible to tell an input of exactly kMaxConfBytes
  // from a longer one.
  EXPECT_EQ(ctl::ReadAtMost(in, ctl::kMaxConfBytes + 1).size(), ctl::kMaxConfBytes + 1);
  std::istringstream small("[device]\njc = 1\n");
  // An input shorter than the limit comes back whole, with no padding.
  EXPECT_EQ(ctl::ReadAtMost(small, ctl::kMaxConfBytes + 1), "[device]\njc = 1\n");
}

// What the bound was chosen for: a 10,000-peer file with every peer key fits, with room.
TEST(CtlConf, TenThousandPeersFitTheBound) {
  std::string text = "[device]\nprivate_key = " + kPriv + "\nlisten_port = 51820\n";
  for (int i = 0; i < 10000; ++i) {
    // Public keys must differ, because a second [peer] with the same key is an error; i + 1 in 64
    // hex digits makes them unique and keeps the first from being all zeros.
    text += base::Sprintf("\n[peer]\npublic_key = %064x\npreshared_key = %s\nendpoint = [2001:db8:%x::%x]:51820\n", i + 1,
                          kPriv, i, i);
    for (int j = 0; j < 4; ++j) {
      text += base::Sprintf("allowed_ip = 198.%d.%d.%d/32, 2001:db8:%x:%x::/64\n", 18 + (i >> 16), (i >> 8) & 255,
                            i & 255, i, j);
    }
    text += "persistent_keepalive_interval = 25\n";
  }
  // Doubling the size demands that the file fill less than half of the bound.
  EXPECT_LT(text.size() * 2, ctl::kMaxConfBytes) << text.size();
  auto [c, err] = parse(text);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.peers.size(), 10000u);
}

// A secret written wrongly must not come back in the error, whatever the mistake.
TEST(CtlConf, ErrorsNeverEchoASecret) {
  // The marker has the 64 characters of a hex key but contains letters that are not hex digits, so
  // it gets past a length check and fails on its content.
  const std::string marker = "SECRETMARKER0123456789abcdefSECRETMARKER0123456789abcdef01234567";
  // The mistakes are a missing "=", a bad digit, a colon in place of "=", and a key one character
  // too long in a [peer] section.
  for (const std::string& text : {
           "[device]\nprivate_key " + marker + "\n",
           "[device]\nprivate_key = " + marker + "\n",
           "[device]\nheader_protection_key: " + marker + "\n",
           "[peer]\npublic_key = " + kPubA + "\npreshared_key = " + marker + "x\n",
       }) {
    auto [conf, err] = parse(text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find("SECRETMARKER"), std::string::npos) << err.Message();
  }
}

}  // namespace
