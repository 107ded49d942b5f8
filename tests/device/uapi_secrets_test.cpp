// Rejected control lines that carry keys: whatever the log level, no part of
// the key reaches a log line or a reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/uapi.h"
#include "device/uapi_testing.h"
#include "fakes/mem_tun.h"

namespace device {
namespace {

using testing::Exchange;
using testing::LogCapture;

// Marked fake secrets: 64 hex digits and their base64 form (not keys of anything).
const std::string kSecretHex = "5ec8efd5167a9814ec8005449d985b328d3aed6c2265913b6bf052e0518bffe9";
// The same 32 bytes take 44 characters in base64. The = at the end matters below: it makes even a
// bare key parse as a name and a value.
const std::string kSecretB64 = "XsYq/j31bpt+W42W7s0W578kgr9wuzseRIHgMeuIBiK=";
// A well-formed public key that opens a peer section. It shares no run of 12 characters with the
// secret, so seeing it in a log is no leak.
const std::string kPeerHex(64, 'a');

// True when any 12 consecutive characters of `secret` occur in `text`.
bool Leaks(const std::string& text, const std::string& secret) {
  // Steps a 12-character window along the secret, so 64 digits give 53 windows. A secret shorter
  // than 12 would never match, and adding on the left keeps the unsigned size from wrapping.
  for (size_t i = 0; i + 12 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 12)) != std::string::npos) return true;
  }
  return false;
}


TEST(UapiSecretsTest, RejectedLinesNeverShowTheKey) {
  // The chunks are sent just as they stand, so a case can leave out set=1 or the final line feed.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string reply;  // the whole reply; empty: closed without one
  };
  const std::string set = "set=1\n";
  const std::string peer = "public_key=" + kPeerHex + "\n";
  // The reply follows from where the line breaks. Without an = there is no name to look up and the
  // code is -71; with one, a wrong name or value gives -22, as the bare base64 key does through
  // its final =. Text that is not an operation line, or that never ends, closes the connection
  // without a reply.
  const Case cases[] = {
      {"colon instead of =", {set + "private_key:" + kSecretHex + "\n\n"}, "errno=-71\n\n"},
      {"space instead of =", {set + "private_key " + kSecretHex + "\n\n"}, "errno=-71\n\n"},
      {"upper case, colon", {set + "PRIVATE_KEY: " + kSecretHex + "\n\n"}, "errno=-71\n\n"},
      {"bare key line", {set + kSecretHex + "\n\n"}, "errno=-71\n\n"},
      {"bare base64 key", {set + kSecretB64 + "\n\n"}, "errno=-22\n\n"},
      {"space before =", {set + "private_key " + kSecretHex + "=1\n\n"}, "errno=-22\n\n"},
      {"preshared key, no =", {set + peer + "preshared_key " + kSecretHex + "\n\n"}, "errno=-71\n\n"},
      {"preshared key name mangled", {set + peer + "preshared-key " + kSecretHex + "=\n\n"}, "errno=-22\n\n"},
      {"header key, colon", {set + "header_protection_key:" + kSecretHex + "\n\n"}, "errno=-71\n\n"},
      {"no set=1", {"private_key=" + kSecretHex + "\n\n"}, ""},
      {"no set=1, CR line end", {"private_key=" + kSecretHex + "\r\n\n"}, ""},
      {"endless operation line", {"private_key=" + kSecretHex + std::string(5000, '0')}, ""},
      {"bad hex", {set + "private_key=" + kSecretHex.substr(0, 63) + "z\n\n"}, "errno=-22\n\n"},
      {"too long", {set + "private_key=" + kSecretHex + "00\n\n"}, "errno=-22\n\n"},
      {"too short", {set + "private_key=" + kSecretHex.substr(0, 62) + "\n\n"}, "errno=-22\n\n"},
      {"trailing CRs", {set + "private_key=" + kSecretHex + "\r\r\n\n"}, "errno=-22\n\n"},
      {"base64 value", {set + "private_key=" + kSecretB64 + "\n\n"}, "errno=-22\n\n"},
      {"bad preshared key", {set + peer + "preshared_key=" + kSecretHex + "0\n\n"}, "errno=-22\n\n"},
      {"bad header key", {set + "header_protection_key=" + kSecretHex + "\r\r\n\n"}, "errno=-22\n\n"},
      {"private key as peer key", {set + peer + "private_key:" + kSecretHex + "\n\n"}, "errno=-71\n\n"},
  };
  // Each case runs at all three levels, because verbose logging has more places that could print
  // the line and silent must print nothing.
  for (int level : {LogLevelSilent, LogLevelError, LogLevelVerbose}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("level " + std::to_string(level) + ": " + c.name);
      LogCapture cap;  // outlives the device
      Logger log = NewLogger(level, "(tun) ", cap.Writer());
      DeviceOptions options;
      options.workers = 1;
      auto dev = NewDevice(std::make_shared<fakes::MemTun>(), testing::NewBind(), log, options);
      // Up returns an error, so false means the device started.
      ASSERT_FALSE(dev->Up());
      const std::string reply = Exchange(*dev, c.chunks);
      // Closing before the captured lines are read puts the shutdown lines under the same checks.
      dev->Close();
      EXPECT_EQ(reply, c.reply);
      std::string all;
      int errorLines = 0;
      for (const auto& line : cap.Lines()) {
        all += line;
        errorLines += line.starts_with("ERROR: ");
      }
      // The failure was reported (so the path under test really ran).
      if (level >= LogLevelError) {
        EXPECT_GE(errorLines, 1) << all;
      } else {
        EXPECT_EQ(all, "");
      }
      EXPECT_FALSE(Leaks(all, kSecretHex)) << all;
      EXPECT_FALSE(Leaks(all, kSecretB64)) << all;
      EXPECT_FALSE(Leaks(reply, kSecretHex));
    }
  }
}

// A key pasted into the wrong field is rejected by that field's parser, whose error would
// quote it: each rejected value is shown as ipcLogSafe shows a line, and the rest of the
// message stays.
TEST(UapiSecretsTest, KeyShapedValueInAnyOtherFieldIsWithheld) {
  // One key and the part of its error that must survive. The peer flag puts a public_key line in
  // front, for keys that belong to a peer section; public_key opens that section itself and so has
  // it false.
  struct Field {
    std::string key;
    bool peer;
    std::string message;  // what the error line still says
  };
  const Field fields[] = {
      {"listen_port", false, "failed to parse listen_port"},
      {"fwmark", false, "invalid fwmark"},
      {"jc", false, "failed to parse jc"},
      {"jmin", false, "failed to parse jmin"},
      {"jmax", false, "failed to parse jmax"},
      {"s1", false, "failed to parse s1"},
      {"s4", false, "failed to parse s4"},
      {"h1", false, "failed to parse H1"},
      {"h4", false, "failed to parse H4"},
      {"i1", false, "failed to parse I1"},
      {"i5", false, "failed to parse I5"},
      {"content_padding_addition", false, "failed to parse content_padding_addition"},
      {"rekey_after_time", false, "failed to parse rekey after time"},
      {"max_handshake_attempts", false, "failed to parse max handshake attempts"},
      {"disable_cookies", false, "failed to parse disable cookies"},
      {"random_trailers", false, "failed to parse random trailers"},
      {"replace_peers", false, "failed to set replace_peers"},
      {"public_key", false, "failed to get peer by public key"},
      {"endpoint", true, "failed to set endpoint"},
      {"allowed_ip", true, "failed to set allowed ip"},
      {"remove", true, "failed to set remove"},
      {"update_only", true, "failed to set update only"},
      {"replace_allowed_ips", true, "failed to replace allowedips"},
      {"protocol_version", true, "invalid protocol version"},
      {"persistent_keepalive_interval", true, "failed to set persistent keepalive interval"},
  };
  // Templates take plain text: theirs is a tag that fails; 64 hex digits are a public key.
  const std::vector<std::string> values = {kSecretHex, kSecretB64, "198.18.0.1:" + kSecretHex};
  // Each holds a tag that cannot parse: z is no hex digit, and base64 text is not hex. The second
  // puts a good tag in front of the bad one.
  const std::vector<std::string> templates = {"<b 0x" + kSecretHex + "z>", "<t><b " + kSecretB64 + ">"};
  const std::vector<std::string> notHex = {kSecretB64, "198.18.0.1:" + kSecretHex};
  for (const Field& f : fields) {
    // The first letter i picks out i1 and i5 here; a new field starting with i would get the
    // template values too. public_key skips the plain hex value, which it would accept.
    for (const std::string& value : f.key[0] == 'i' ? templates : f.key == "public_key" ? notHex : values) {
      SCOPED_TRACE(f.key + "=" + value.substr(0, 12));
      LogCapture cap;  // outlives the device
      DeviceOptions options;
      options.workers = 1;
      auto dev = NewDevice(std::make_shared<fakes::MemTun>(), testing::NewBind(),
                           NewLogger(LogLevelVerbose, "(tun) ", cap.Writer()), options);
      const std::string lines = (f.peer ? "public_key=" + kPeerHex + "\n" : "") + f.key + "=" + value + "\n";
      EXPECT_EQ(Exchange(*dev, {"set=1\n" + lines + "\n"}), "errno=-22\n\n");
      dev->Close();
      std::string errors;
      for (const auto& line : cap.Lines()) {
        // Only error lines are searched here, as that is where the wording of the field's parser
        // ends up.
        if (line.starts_with("ERROR: ")) errors += line;
      }
      EXPECT_NE(errors.find(f.message), std::string::npos) << errors;
      EXPECT_FALSE(Leaks(errors, kSecretHex)) << errors;
      EXPECT_FALSE(Leaks(errors, kSecretB64)) << errors;
    }
  }
}

TEST(UapiSecretsTest, LogSafeText) {
  struct Case {
    std::string in, out;
  };
  // The counts include the separator: a colon or space and 64 digits make 65, and 44 base64
  // characters and a line feed make 45. A key name in front is kept. Length alone does not cause
  // withholding, since the 29 characters of persistent_keepalive_interval pass unchanged, as do
  // short values and line ends.
  const Case cases[] = {
      {"private_key:" + kSecretHex, "private_key[65 bytes withheld]"},
      {"x Preshared_Key " + kSecretHex, "x Preshared_Key[65 bytes withheld]"},
      {kSecretB64 + "\n", "[45 bytes withheld]"},
      {"listen_port 51820", "listen_port 51820"},
      {"persistent_keepalive_interval", "persistent_keepalive_interval"},
      {"get=1\r\n", "get=1\r\n"},
      {"endpoint:198.18.0.1:51820", "endpoint:198.18.0.1:51820"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ipcLogSafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace device
