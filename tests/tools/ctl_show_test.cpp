// The views of a get reply: human, dump, JSON and configuration file; none shows a secret
// except the configuration file.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "ctl/conf.h"
#include "ctl/state.h"
#include "ctl/sync.h"

namespace {

// Keys are in hex as in a get reply, while the views print base64. The three secrets differ, so a
// failed search tells which one leaked.
const std::string kPrivHex = "e0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e4f";
const std::string kPskHex = "7373737373737373737373737373737373737373737373737373737373737373";
const std::string kHpHex = "6868686868686868686868686868686868686868686868686868686868686868";
const std::string kPeerHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Device keys come first; public_key opens the peer and the lines after it belong to that peer. i1
// and i3 are set without i2, so the views must cope with a gap, and h1 is a range while the other
// headers are single values.
std::string reply() {
  return "private_key=" + kPrivHex + "\n"
         "listen_port=51820\njc=4\njmin=40\njmax=120\ns1=32\ns2=40\ns3=24\ns4=16\n"
         "h1=1136000000-1136999999\nh2=2\nh3=3\nh4=4\ni1=<b 0x16030100><t><r 28>\ni3=<r 8>\n"
         "header_protection_key=" + kHpHex + "\n"
         "content_padding_addition=0-16\nrandom_trailers=1\ndisable_cookies=0\n"
         "public_key=" + kPeerHex + "\n"
         "preshared_key=" + kPskHex + "\n"
         "protocol_version=1\nendpoint=198.18.0.2:51820\n"
         "last_handshake_time_sec=1000\nlast_handshake_time_nsec=5\n"
         "tx_bytes=3565158\nrx_bytes=1268776\npersistent_keepalive_interval=15\n"
         "allowed_ip=198.18.1.2/32\nallowed_ip=2001:db8:1::2/128\n"
         "errno=0\n";
}

ctl::DeviceState state() {
  auto [s, err] = ctl::ParseGetReply(reply());
  EXPECT_FALSE(err);
  // The reply holds no adapter name, so it is filled in here for the views that print one.
  s.name = "osk0";
  return s;
}

TEST(CtlShow, HumanViewOfADeviceAndItsPeer) {
  ASSERT_TRUE(base::crypto::Init());
  std::string pub = ctl::PublicFromPrivate(kPrivHex);
  // The options are colour off and a current time of 1064: with the handshake at 1000 the age is
  // 64 seconds, printed as 1 minute, 4 seconds. Both transfer figures need rounding: 1268776 /
  // 1048576 is just under 1.21 and 3565158 / 1048576 just under 3.40, so cutting off digits would
  // print 1.20 and 3.39.
  EXPECT_EQ(ctl::FormatShow(state(), {false, 1064}),
            "interface: osk0\n"
            "  public key: " + pub + "\n"
            "  listening port: 51820\n"
            "  obfuscation: junk train of 4 datagrams, 40-120 bytes; signature datagrams i1 i3; header protection on; "
            "padding 0-16 bytes; random trailers on\n"
            "  prefixes and headers: prefixes 32/40/24/16 bytes, header ranges 1136000000-1136999999 / 2 / 3 / 4\n"
            "\n"
            "peer: AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n"
            "  preshared key: (hidden)\n"
            "  endpoint: 198.18.0.2:51820\n"
            "  allowed ips: 198.18.1.2/32, 2001:db8:1::2/128\n"
            "  latest handshake: 1 minute, 4 seconds ago\n"
            "  transfer: 1.21 MiB received, 3.40 MiB sent\n"
            "  persistent keepalive: every 15 seconds\n");
}

TEST(CtlShow, ColourOnlyWhenAsked) {
  EXPECT_EQ(ctl::FormatShow(state(), {false, 0}).find('\x1b'), std::string::npos);
  // Only the word is wrapped, in bold green followed by a reset, so the text after it keeps the
  // terminal's own colour.
  EXPECT_NE(ctl::FormatShow(state(), {true, 0}).find("\x1b[32;1minterface\x1b[0m"), std::string::npos);
}

TEST(CtlShow, DurationsAndSizes) {
  // Units that are zero are left out: 3601 has no minutes part. 90061 is 86400 + 3600 + 60 + 1 and
  // shows all four units, and a year counts as 365 days, or 31536000 seconds.
  struct {
    int64_t s;
    const char* text;
  } durations[] = {{0, "now"},        {1, "1 second"},  {59, "59 seconds"},
                   {60, "1 minute"},  {64, "1 minute, 4 seconds"}, {3601, "1 hour, 1 second"},
                   {90061, "1 day, 1 hour, 1 minute, 1 second"}, {2 * 31536000 + 120, "2 years, 2 minutes"}};
  for (const auto& d : durations) EXPECT_EQ(ctl::HumanDuration(d.s), d.text) << d.s;
  // 1023 and 1024 stand on either side of the first change of unit. The last entry is shifted as a
  // 64-bit value because 5 << 40 does not fit an int.
  struct {
    uint64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KiB"}, {1268776, "1.21 MiB"}, {3565158, "3.40 MiB"},
               {uint64_t{5} << 40, "5.00 TiB"}};
  for (const auto& s : sizes) EXPECT_EQ(ctl::HumanBytes(s.n), s.text) << s.n;
}

TEST(CtlShow, APeerWithoutHandshakeEndpointOrAllowedIPs) {
  // A handshake time of 0 means that none took place, so the view says never instead of an age
  // counted from 1970.
  auto [s, err] = ctl::ParseGetReply("listen_port=1\npublic_key=" + kPeerHex + "\npreshared_key=" +
                                     std::string(64, '0') + "\nlast_handshake_time_sec=0\ntx_bytes=0\nrx_bytes=0\n");
  ASSERT_FALSE(err);
  std::string out = ctl::FormatShow(s, {false, 100});
  EXPECT_NE(out.find("  allowed ips: (none)\n  latest handshake: never\n  transfer: 0 B received, 0 B sent\n"),
            std::string::npos)
      << out;
  // The human view drops a line that has nothing to tell.
  EXPECT_EQ(out.find("endpoint"), std::string::npos);
  EXPECT_EQ(out.find("preshared"), std::string::npos);
  EXPECT_EQ(out.find("keepalive"), std::string::npos);
  // The dump keeps every column and fills the empty ones with (none), 0 or off, so a script can
  // count on their positions. With false as second argument the rows carry no adapter name.
  EXPECT_EQ(ctl::FormatDump(s, false), "(none)\t1\toff\nAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n");
}

TEST(CtlShow, NoViewButTheConfigurationShowsASecret) {
  ctl::DeviceState s = state();
  // Each secret is listed in hex and in base64, since a view could leak either form.
  std::vector<std::string> secrets = {kPrivHex, kPskHex, kHpHex, ctl::HexToBase64(kPrivHex), ctl::HexToBase64(kPskHex),
                                      ctl::HexToBase64(kHpHex)};
  for (const std::string& view : {ctl::FormatShow(s, {true, 0}), ctl::FormatDump(s, true), ctl::FormatJSON(s)}) {
    for (const std::string& secret : secrets) EXPECT_EQ(view.find(secret), std::string::npos) << view;
  }
  std::string conf = ctl::FormatConf(s);
  // Finding the base64 text here also shows that the searches above look for the form in which a
  // key would be printed.
  EXPECT_NE(conf.find("private_key = " + ctl::HexToBase64(kPrivHex)), std::string::npos);
  EXPECT_NE(conf.find("preshared_key = " + ctl::HexToBase64(kPskHex)), std::string::npos);
}

TEST(CtlShow, JsonAndDumpCarryTheState) {
  std::string json = ctl::FormatJSON(state());
  for (const char* part : {"\"interface\":\"osk0\"", "\"listen_port\":51820", "\"jc\":4", "\"s4\":16",
                           "\"h1\":{\"min\":1136000000,\"max\":1136999999}", "\"h2\":2", "\"jmax\":120",
                           "\"content_padding_addition\":{\"min\":0,\"max\":16}", "\"signatures\":[\"i1\",\"i3\"]",
                           "\"header_protection\":true", "\"random_trailers\":true", "\"preshared_key\":true",
                           "\"allowed_ips\":[\"198.18.1.2/32\",\"2001:db8:1::2/128\"]", "\"latest_handshake\":1000",
                           "\"rx_bytes\":1268776", "\"persistent_keepalive_interval\":15"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  // No number hides in a string, neither alone nor as a range of two.
  for (size_t q = json.find(":\""); q != std::string::npos; q = json.find(":\"", q + 1)) {
    std::string value = json.substr(q + 2, json.find('"', q + 2) - q - 2);
    EXPECT_FALSE(!value.empty() && value.find_first_not_of("0123456789-") == std::string::npos) << value;
  }
  std::string dump = ctl::FormatDump(state(), true);
  EXPECT_NE(dump.find("osk0\tAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\t(hidden)\t198.18.0.2:51820\t198.18.1.2/32,"
                      "2001:db8:1::2/128\t1000\t1268776\t3565158\t15\n"),
            std::string::npos)
      << dump;
}

// showconf prints a file that, applied with syncconf, changes nothing.
TEST(CtlShow, TheConfigurationFileReadsBackAsTheSameState) {
  // The state goes out through FormatConf, back in through ParseConf and is compared with itself.
  // A value that either side dropped or wrote differently would turn up as a line in the request.
  ctl::DeviceState s = state();
  auto [conf, err] = ctl::ParseConf(ctl::FormatConf(s), "running.conf", nullptr);
  ASSERT_FALSE(err) << err.Message() << "\n" << ctl::FormatConf(s);
  EXPECT_EQ(ctl::SyncConfRequest(conf, s), "");
}

}  // namespace
