// The peer keys of the set operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "device/device_test_peer.h"
#include "device/uapi_fixture.h"
#include "device/uapi_set.h"

namespace device {
namespace {

using testing::HexKey;
using testing::UapiTest;

const std::string kA = HexKey("a1");
const std::string kB = HexKey("b2");
const std::string kC = HexKey("c3");

// The display form of the peer with this key, from its base64 text.
std::string Display(const std::string& hexKey) {
  auto [bytes, err] = base::HexDecode(hexKey);
  const std::string b64 = base::Base64Encode(bytes);
  return "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";
}

std::string AllowedIPs(const std::string& get) {
  std::string out;
  size_t pos = 0;
  while ((pos = get.find("allowed_ip=", pos)) != std::string::npos) {
    const size_t end = get.find('\n', pos);
    out += get.substr(pos + 11, end - pos - 11) + " ";
    pos = end;
  }
  return out;
}

TEST_F(UapiTest, RefusedPeerLines) {
  struct Case {
    std::string lines;
    std::string message;
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"public_key=zz", "failed to get peer by public key: ", true},
      {"public_key=" + std::string(62, 'a'), "failed to get peer by public key: hex string does not fit the slice"},
      {"public_key=" + std::string(63, 'a'), "failed to get peer by public key: ", true},
      {"public_key=" + kA + "\nremove=false", "failed to set remove, invalid value: false"},
      {"public_key=" + kA + "\nupdate_only=1", "failed to set update only, invalid value: 1"},
      {"public_key=" + kA + "\nendpoint=198.18.0.1", "failed to set endpoint 198.18.0.1: ", true},
      {"public_key=" + kA + "\nendpoint=", "failed to set endpoint : ", true},
      {"public_key=" + kA + "\nallowed_ip=10.0.0.0", "failed to set allowed ip: ", true},
      {"public_key=" + kA + "\nallowed_ip=10.0.0.0/33", "failed to set allowed ip: ", true},
      {"public_key=" + kA + "\nallowed_ip=-", "failed to set allowed ip: ", true},
      {"public_key=" + kA + "\nallowed_ip=--10.0.0.0/8", "failed to set allowed ip: ", true},
      {"public_key=" + kA + "\nreplace_allowed_ips=yes", "failed to replace allowedips, invalid value: yes"},
      {"public_key=" + kA + "\npreshared_key=abc", "failed to set preshared key: ", true},
      {"public_key=" + kA + "\npreshared_key=" + std::string(66, '0'),
       "failed to set preshared key: hex string does not fit the slice"},
      {"public_key=" + kA + "\nprotocol_version=2", "invalid protocol version: 2"},
      {"public_key=" + kA + "\nprotocol_version=", "invalid protocol version: "},
      {"public_key=" + kA + "\npersistent_keepalive_interval=5-1",
       "failed to set persistent keepalive interval: wrong range specified"},
      {"public_key=" + kA + "\npersistent_keepalive_interval=", "failed to set persistent keepalive interval: ", true},
      {"public_key=" + kA + "\nlisten_port=1", "invalid UAPI peer key: listen_port"},
      {"public_key=" + kA + "\nPublic_Key=" + kB, "invalid UAPI peer key: Public_Key"},
      // A removed peer's lines are still checked.
      {"public_key=" + kA + "\nremove=true\nallowed_ip=nonsense", "failed to set allowed ip: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Reset();
    EXPECT_EQ(Set(c.lines + "\n"), "errno=-22\n\n");
    const auto errors = log.Errors();
    ASSERT_EQ(errors.size(), 2u);
    const std::string want = "IPC error -22: " + c.message;
    if (c.prefixOnly) {
      EXPECT_TRUE(errors[0].starts_with(want)) << errors[0];
    } else {
      EXPECT_EQ(errors[0], want);
    }
  }
}

TEST_F(UapiTest, OwnPublicKeyChangesNothing) {
  NoisePrivateKey sk;
  ASSERT_FALSE(sk.FromMaybeZeroHex(HexKey("11")));
  const std::string own = sk.publicKey().ToHex();
  ASSERT_EQ(Set("private_key=" + HexKey("11") + "\n"), "errno=0\n\n");
  const std::string before = Get();

  EXPECT_EQ(Set("public_key=" + own +
                "\nendpoint=198.18.0.9:1\nallowed_ip=10.0.0.0/8\npreshared_key=" + HexKey("77") +
                "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nupdate_only=true\n"),
            "errno=0\n\n");
  EXPECT_EQ(PeerCount(), 0u);
  EXPECT_EQ(Get(), before);
  // Its lines are still checked.
  EXPECT_EQ(Set("public_key=" + own + "\nendpoint=not an endpoint\n"), "errno=-22\n\n");
}

TEST_F(UapiTest, UpdateOnly) {
  // Of a peer that does not exist: it is not created, and its lines change nothing.
  ASSERT_EQ(Set("public_key=" + kA + "\nupdate_only=true\nallowed_ip=10.0.0.0/8\nendpoint=198.18.0.1:1\n"),
            "errno=0\n\n");
  EXPECT_EQ(PeerCount(), 0u);
  EXPECT_EQ(Get().find("allowed_ip"), std::string::npos);
  // Of an existing one: the lines update it.
  ASSERT_EQ(Set("public_key=" + kA + "\n"), "errno=0\n\n");
  ASSERT_EQ(Set("public_key=" + kA + "\nupdate_only=true\nallowed_ip=10.0.0.0/8\nendpoint=198.18.0.1:1\n"),
            "errno=0\n\n");
  const std::string got = Get();
  EXPECT_NE(got.find("endpoint=198.18.0.1:1\n"), std::string::npos);
  EXPECT_EQ(AllowedIPs(got), "10.0.0.0/8 ");
}

TEST_F(UapiTest, RemovePeer) {
  ASSERT_EQ(Set("public_key=" + kA + "\nallowed_ip=10.0.0.0/8\npublic_key=" + kB + "\nallowed_ip=10.1.0.0/16\n"),
            "errno=0\n\n");
  // The lines after "remove" are checked and dropped, up to the next public key.
  ASSERT_EQ(Set("public_key=" + kA + "\nremove=true\nallowed_ip=10.9.0.0/16\nendpoint=198.18.0.1:1\npublic_key=" +
                kB + "\nallowed_ip=10.2.0.0/16\n"),
            "errno=0\n\n");
  EXPECT_EQ(PeerFor(kA), nullptr);
  ASSERT_NE(PeerFor(kB), nullptr);
  const std::string got = Get();
  EXPECT_EQ(AllowedIPs(got), "10.1.0.0/16 10.2.0.0/16 ");
  EXPECT_EQ(got.find("endpoint="), std::string::npos);
  // Removing a peer that is not there creates nothing.
  ASSERT_EQ(Set("public_key=" + kC + "\nremove=true\n"), "errno=0\n\n");
  EXPECT_EQ(PeerFor(kC), nullptr);
}

TEST_F(UapiTest, AllowedIPEdits) {
  ASSERT_EQ(Set("public_key=" + kA + "\nallowed_ip=10.0.0.0/8\nallowed_ip=192.168.0.0/16\nallowed_ip=2001:db8::/48\n"
                "public_key=" + kB + "\nallowed_ip=172.16.0.0/12\n"),
            "errno=0\n\n");
  struct Case {
    std::string lines;
    std::string a;  // A's prefixes afterwards
    std::string b;  // B's
  };
  const Case steps[] = {
      {"public_key=" + kA + "\nallowed_ip=-192.168.0.0/16", "10.0.0.0/8 2001:db8::/48 ", "172.16.0.0/12 "},
      // Host bits do not matter; a prefix of another peer is left alone.
      {"public_key=" + kA + "\nallowed_ip=-10.1.2.3/8\nallowed_ip=-172.16.0.0/12", "2001:db8::/48 ",
       "172.16.0.0/12 "},
      // Taking a prefix from another peer moves it.
      {"public_key=" + kA + "\nallowed_ip=172.16.0.0/12", "2001:db8::/48 172.16.0.0/12 ", ""},
      {"public_key=" + kA + "\nreplace_allowed_ips=true\nallowed_ip=198.18.0.0/15\nallowed_ip=::/0",
       "198.18.0.0/15 ::/0 ", ""},
      {"public_key=" + kA + "\nreplace_allowed_ips=true", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.lines);
    ASSERT_EQ(Set(s.lines + "\n"), "errno=0\n\n");
    std::string a, b;
    Insides(dev).allowedips().EntriesForPeer(PeerFor(kA).get(), [&](const base::Prefix& p) {
      a += p.String() + " ";
      return true;
    });
    Insides(dev).allowedips().EntriesForPeer(PeerFor(kB).get(), [&](const base::Prefix& p) {
      b += p.String() + " ";
      return true;
    });
    EXPECT_EQ(a, s.a);
    EXPECT_EQ(b, s.b);
  }
}

TEST_F(UapiTest, PresharedKeyFailureKeepsOldKey) {
  ASSERT_EQ(Set("public_key=" + kA + "\npreshared_key=" + HexKey("31") + "\n"), "errno=0\n\n");
  EXPECT_EQ(Set("public_key=" + kA + "\npreshared_key=" + HexKey("32").substr(2) + "\n"), "errno=-22\n\n");
  EXPECT_NE(Get().find("preshared_key=" + HexKey("31") + "\n"), std::string::npos);
}

TEST_F(UapiTest, PeerLogLines) {
  const std::string a = Display(kA);
  ASSERT_EQ(Set("public_key=" + kA +
                "\nendpoint=198.18.0.1:5\nallowed_ip=10.0.0.0/8\nallowed_ip=-10.0.0.0/8\n"
                "replace_allowed_ips=true\npreshared_key=" + HexKey("01") +
                "\npersistent_keepalive_interval=5\nprotocol_version=1\nupdate_only=true\nremove=true\n"
                "endpoint=198.18.0.1:6\n"),
            "errno=0\n\n");
  const std::vector<std::string> want = {
      a + " - UAPI: Created",
      a + " - UAPI: Updating endpoint",
      a + " - UAPI: Adding allowedip",
      a + " - UAPI: Removing allowedip",
      a + " - UAPI: Removing all allowedips",
      a + " - UAPI: Updating preshared key",
      a + " - UAPI: Updating persistent keepalive interval",
      // update_only of a newly created peer removes it silently; remove then acts on the placeholder.
      "peer(AAAA\xE2\x80\xA6" "AAAA) - UAPI: Updating endpoint",
  };
  auto verbose = log.Verbose();
  ASSERT_GE(verbose.size(), want.size());
  verbose.resize(want.size());
  EXPECT_EQ(verbose, want);
  EXPECT_EQ(PeerFor(kA), nullptr);

  // A line that fails its check has still logged what it was about to do.
  Reset();
  EXPECT_EQ(Set("public_key=" + kA + "\nreplace_allowed_ips=no\n"), "errno=-22\n\n");
  EXPECT_EQ(log.Verbose(), (std::vector<std::string>{a + " - UAPI: Created", a + " - UAPI: Removing all allowedips"}));
  Reset();
  ASSERT_EQ(Set("public_key=" + kA + "\n"), "errno=0\n\n");
  log.Clear();
  ASSERT_EQ(Set("public_key=" + kA + "\nremove=true\n"), "errno=0\n\n");
  EXPECT_EQ(log.Verbose().front(), a + " - UAPI: Removing");
}

TEST_F(UapiTest, PostConfigurationStartsPeersOnAnUpDevice) {
  // Down: created, not started; the device's own start-up starts it later.
  ASSERT_EQ(Set("public_key=" + kA + "\n"), "errno=0\n\n");
  EXPECT_FALSE(PeerFor(kA)->isRunning());

  BringUp();
  EXPECT_TRUE(PeerFor(kA)->isRunning());
  // Up: the first peer is finished before the second key is looked at, even when that key fails.
  EXPECT_EQ(Set("public_key=" + kB + "\npublic_key=zz\n"), "errno=-22\n\n");
  EXPECT_TRUE(PeerFor(kB)->isRunning());
  // A set that fails on a line leaves its current peer unstarted.
  EXPECT_EQ(Set("public_key=" + kC + "\nbogus=1\n"), "errno=-22\n\n");
  ASSERT_NE(PeerFor(kC), nullptr);
  EXPECT_FALSE(PeerFor(kC)->isRunning());
  // A successful one starts it.
  EXPECT_EQ(Set("public_key=" + kC + "\n"), "errno=0\n\n");
  EXPECT_TRUE(PeerFor(kC)->isRunning());
}

TEST_F(UapiTest, KeepaliveTurnedOn) {
  struct Step {
    std::string key;    // "public_key" or "persistent_keepalive_interval"
    std::string value;
    bool turnedOn;      // the flag afterwards
  };
  const Step steps[] = {
      {"public_key", kA, false},
      {"persistent_keepalive_interval", "25", true},
      {"persistent_keepalive_interval", "30", false},
      {"persistent_keepalive_interval", "0", false},
      {"persistent_keepalive_interval", "10-20", true},
      // The flag outlives a public key line: the next peer gets a keepalive too...
      {"public_key", kB, true},
      {"public_key", kC, true},
      // ...unless its own interval line clears it.
      {"persistent_keepalive_interval", "0", false},
      {"public_key", kA, false},
      // A(10-20) to 0-0 and back on counts again.
      {"persistent_keepalive_interval", "0-0", false},
      {"persistent_keepalive_interval", "0-5", true},
  };
  ipcSetPeer rec;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + "=" + s.value.substr(0, 8));
    base::Error err = s.key == "public_key" ? dev->handlePublicKeyLine(rec, s.value)
                                            : dev->handlePeerLine(rec, s.key, s.value);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rec.keepaliveTurnedOn, s.turnedOn);
  }
}

TEST_F(UapiTest, KeepaliveSentAtPostConfiguration) {
  BringUp();
  // Keepalives sent to each peer, told by their log lines.
  auto sent = [&](const std::string& key) {
    int n = 0;
    for (const auto& l : log.Verbose()) n += l == Display(key) + " - Sending keepalive packet";
    return n;
  };
  // A keepalive waits in the staging queue for a session, and while one waits no other is
  // queued; empty it so that a wrong second keepalive would show.
  auto drain = [&](const std::string& key) { PeerFor(key)->FlushStagedPackets(); };

  ASSERT_EQ(Set("public_key=" + kA + "\npersistent_keepalive_interval=25\n"), "errno=0\n\n");
  EXPECT_EQ(sent(kA), 1);
  drain(kA);
  ASSERT_EQ(Set("public_key=" + kA + "\npersistent_keepalive_interval=30\n"), "errno=0\n\n");
  EXPECT_EQ(sent(kA), 1);
  drain(kA);
  // The next peer of the same operation gets one too.
  ASSERT_EQ(Set("public_key=" + kB + "\npersistent_keepalive_interval=25\npublic_key=" + kC + "\n"), "errno=0\n\n");
  EXPECT_EQ(sent(kB), 1);
  EXPECT_EQ(sent(kC), 1);
}

TEST_F(UapiTest, NewPeerFailure) {
  dev->Close();
  EXPECT_EQ(Set("public_key=" + kA + "\n"), "errno=-22\n\n");
  EXPECT_EQ(log.Errors().front(), "IPC error -22: failed to create new peer: device closed");
}

}  // namespace
}  // namespace device
