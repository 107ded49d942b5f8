// syncconf sends only what differs; setconf and addconf send what their names say.
#include <gtest/gtest.h>

#include <string>

#include "ctl/conf.h"
#include "ctl/state.h"
#include "ctl/sync.h"

namespace {

// Keys of 64 hex digits, which the file parser takes as well as base64; the same constant can
// therefore stand in a file, a reply and a request.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
const std::string kC = std::string(64, 'c');

// What an engine reports after being given the base file below.
std::string runningReply() {
  // Also reports values that kBase leaves out, such as h1 to h4 and disable_cookies. They equal
  // the defaults, so they must not count as differences.
  return "listen_port=51820\njc=4\njmin=40\njmax=120\nh1=1\nh2=2\nh3=3\nh4=4\nrandom_trailers=1\ndisable_cookies=0\n"
         "public_key=" + kA + "\npreshared_key=" + std::string(64, '0') + "\nendpoint=198.18.0.2:51820\n"
         "persistent_keepalive_interval=15\nallowed_ip=198.18.1.2/32\nallowed_ip=198.18.5.0/24\n"
         "public_key=" + kB + "\npreshared_key=" + std::string(64, '0') + "\nendpoint=198.18.0.3:51820\n"
         "allowed_ip=198.18.1.3/32\n";
}

// Must describe the same state as runningReply: if only one of the two changes, every case below
// gains extra lines. It is built from kA and kB and has to stand after them, because globals of
// one file are initialised in order.
const std::string kBase =
    "[device]\nlisten_port = 51820\njc = 4\njmin = 40\njmax = 120\nrandom_trailers = true\n"
    "[peer]\npublic_key = " + kA + "\nendpoint = 198.18.0.2:51820\npersistent_keepalive_interval = 15\n"
    "allowed_ip = 198.18.1.2/32, 198.18.5.0/24\n"
    "[peer]\npublic_key = " + kB + "\nendpoint = 198.18.0.3:51820\nallowed_ip = 198.18.1.3/32\n";

// Compares a file with the running state and returns the request that would be sent, without a
// device or a channel.
std::string sync(const std::string& file) {
  auto [conf, err] = ctl::ParseConf(file, "t.conf", nullptr);
  EXPECT_FALSE(err) << err.Message();
  auto [cur, perr] = ctl::ParseGetReply(runningReply());
  EXPECT_FALSE(perr);
  return ctl::SyncConfRequest(conf, cur);
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // Only the first match is changed, so `from` must be long enough to pick the right peer. The
  // check catches a text that no longer occurs in kBase.
  size_t pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return s.replace(pos, from.size(), to);
}

// Leaving a key out does not mean the same everywhere: a keepalive or a device key goes back to
// its default, while an endpoint stays, as the peer may have moved since the file was written.
TEST(CtlSync, TheMinimalChangeForEachKindOfEdit) {
  struct Case {
    const char* what;
    std::string file;
    // The exact text: set=1, then for a peer its public_key to select it and only the keys that
    // differ, then an empty line. An allowed IP with a minus sign is taken away, so a swap needs
    // one line to remove and one to add. No difference gives no request at all, not even set=1.
    std::string request;
  } cases[] = {
      {"nothing changed", kBase, ""},
      {"one peer's keepalive", replaced(kBase, "interval = 15", "interval = 25"),
       "set=1\npublic_key=" + kA + "\npersistent_keepalive_interval=25\n\n"},
      {"keepalive dropped from the file turns it off", replaced(kBase, "persistent_keepalive_interval = 15\n", ""),
       "set=1\npublic_key=" + kA + "\npersistent_keepalive_interval=0\n\n"},
      {"an allowed IP swapped", replaced(kBase, "198.18.5.0/24", "198.18.6.0/24"),
       "set=1\npublic_key=" + kA + "\nallowed_ip=-198.18.5.0/24\nallowed_ip=198.18.6.0/24\n\n"},
      {"a new endpoint", replaced(kBase, "198.18.0.3:51820", "198.18.0.9:51820"),
       "set=1\npublic_key=" + kB + "\nendpoint=198.18.0.9:51820\n\n"},
      {"an endpoint left out keeps the roamed one", replaced(kBase, "endpoint = 198.18.0.3:51820\n", ""), ""},
      {"a peer gone", kBase.substr(0, kBase.rfind("[peer]")), "set=1\npublic_key=" + kB + "\nremove=true\n\n"},
      {"a peer added", kBase + "[peer]\npublic_key = " + kC + "\nallowed_ip = 198.18.1.4/32\n",
       "set=1\npublic_key=" + kC + "\nallowed_ip=198.18.1.4/32\n\n"},
      {"a preshared key added", replaced(kBase, "[peer]\npublic_key = " + kB, "[peer]\npublic_key = " + kB + "\npreshared_key = " + std::string(64, '7')),
       "set=1\npublic_key=" + kB + "\npreshared_key=" + std::string(64, '7') + "\n\n"},
      {"a device key changed", replaced(kBase, "jc = 4", "jc = 6"), "set=1\njc=6\n\n"},
      {"a device key left out returns to its default", replaced(kBase, "random_trailers = true\n", ""),
       "set=1\nrandom_trailers=false\n\n"},
      {"a range written long compares by value", replaced(kBase, "jc = 4", "h1 = 1-1\njc = 4"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sync(c.file), c.request) << c.what;
}

TEST(CtlSync, SetConfReplacesEverythingAndAddConfAddsOnly) {
  auto [conf, err] = ctl::ParseConf("[device]\njc = 2\n[peer]\npublic_key = " + kA + "\nallowed_ip = 198.18.1.2/32\n",
                                    "t.conf", nullptr);
  ASSERT_FALSE(err);
  // Every device key the file leaves out is sent with its default, so no earlier value survives.
  // Device keys and replace_peers stand before the first public_key, because the lines after that
  // belong to the peer.
  EXPECT_EQ(ctl::SetConfRequest(conf),
            "set=1\njc=2\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\ni1=\ni2=\ni3=\ni4=\ni5=\n"
            "header_protection_key=" + std::string(64, '0') + "\ncontent_padding_addition=0\nrekey_after_time=0\n"
            "rekey_timeout=0\nreject_after_time=0\nkeepalive_timeout=0\nmax_handshake_attempts=0\n"
            "random_trailers=false\ndisable_cookies=false\nreplace_peers=true\n"
            "public_key=" + kA + "\nreplace_allowed_ips=true\nallowed_ip=198.18.1.2/32\n\n");
  // Only what the file says is sent, without the replace lines, so other peers and addresses stay.
  EXPECT_EQ(ctl::AddConfRequest(conf), "set=1\njc=2\npublic_key=" + kA + "\nallowed_ip=198.18.1.2/32\n\n");
}

}  // namespace
