// The set operation's device keys, the staged merge and the failure rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "device/device_test_peer.h"
#include "device/uapi_fixture.h"

namespace device {
namespace {

using testing::HexKey;
using testing::UapiTest;

// What a set logs once its merge goes through, in this order. The merge stores all of these values
// again, whether or not a line named them, so a change to its order has to be made here too.
const std::vector<std::string> kMergeLog = {
    "UAPI: Updating h1 padding", "UAPI: Updating h2 padding", "UAPI: Updating h3 padding",
    "UAPI: Updating h4 padding", "UAPI: Updating s1 padding", "UAPI: Updating s2 padding",
    "UAPI: Updating s3 padding", "UAPI: Updating s4 padding", "UAPI: Updating header protection key",
};

TEST_F(UapiTest, RefusedLines) {
  struct Case {
    std::string lines;
    int code;
    std::string message;  // after "IPC error %d: "
    bool prefixOnly = false;  // the rest is a parser's own wording
  };
  const std::string hpKey = HexKey("42");
  // A line without = is -71, and a bad key or value is -22 on its own line. Values that are each
  // fine can still fail together at the merge: h1=5-10 and h2=8 overlap because 8 lies in the
  // first range. The padding limits sit one above the last accepted value, 1869 against 1868 for
  // s1.
  const Case cases[] = {
      {"h1=5-10\nh2=8", -22, "failed to merge with device: headers must not overlap"},
      {"h2=4\n", -22, "failed to merge with device: headers must not overlap"},  // meets the default h4
      {"h3=10-5", -22, "failed to parse H3: wrong range specified"},
      {"h3=1-2-3", -22, "failed to parse H3: wrong format"},
      {"h3=", -22, "failed to parse H3: ", true},
      {"h4=-5", -22, "failed to parse H4: ", true},
      {"header_protection_key=" + hpKey, -22,
       "failed to merge with device: S1 must be more then 12 to use headerProtection"},
      {"header_protection_key=" + hpKey + "\ns1=12\ns2=12\ns3=11\ns4=40", -22,
       "failed to merge with device: S3 must be more then 12 to use headerProtection"},
      {"s1=70000", -22, "failed to parse s1: ", true},
      {"s4=+1", -22, "failed to parse s4: ", true},
      {"replace_peers=false", -22, "failed to set replace_peers, invalid value: false"},
      {"replace_peers=True", -22, "failed to set replace_peers, invalid value: True"},
      {"public_key=" + HexKey("01") + "\nlisten_port=1", -22, "invalid UAPI peer key: listen_port"},
      {"foo", -71, "failed to parse line \"foo\""},
      {"jc=4\nno equals\tsign", -71, "failed to parse line \"no equals\\tsign\""},
      {"bogus=1", -22, "invalid UAPI device key: bogus"},
      {"JC=1", -22, "invalid UAPI device key: JC"},
      {"=1", -22, "invalid UAPI device key: "},
      {"private_key=abc", -22, "failed to set private_key: ", true},
      {"private_key=" + std::string(62, '1'), -22, "failed to set private_key: hex string does not fit the slice"},
      {"private_key=" + std::string(66, '1'), -22, "failed to set private_key: hex string does not fit the slice"},
      {"listen_port=65536", -22, "failed to parse listen_port: ", true},
      {"listen_port= 1", -22, "failed to parse listen_port: ", true},
      {"fwmark=x", -22, "invalid fwmark: ", true},
      {"fwmark=4294967296", -22, "invalid fwmark: ", true},
      {"jc=", -22, "failed to parse jc: ", true},
      {"jmin=1.5", -22, "failed to parse jmin: ", true},
      {"jmax=4294967296", -22, "failed to parse jmax: ", true},
      {"i1=<x 1>", -22, "failed to parse I1: unknown tag <x>"},
      {"i5=<b 01", -22, "failed to parse I5: missing enclosing >"},
      {"i3=<x><y>", -22, "failed to parse I3: unknown tag <x>\nunknown tag <y>"},
      {"i6=<b 01>", -22, "invalid UAPI device key: i6"},
      {"header_protection_key=zz", -22, "failed to set header_protection_key: ", true},
      {"content_padding_addition=5-1", -22, "failed to parse content_padding_addition: wrong range specified"},
      {"rekey_after_time=x", -22, "failed to parse rekey after time: ", true},
      {"rekey_timeout=1-2-3", -22, "failed to parse rekey timeout: wrong format"},
      {"reject_after_time=9-8", -22, "failed to parse reject after time: wrong range specified"},
      {"keepalive_timeout=", -22, "failed to parse keepalive timeout: ", true},
      {"max_handshake_attempts=-1", -22, "failed to parse max handshake attempts: ", true},
      {"disable_cookies=yes", -22, "failed to parse disable cookies: ", true},
      {"random_trailers=2", -22, "failed to parse random trailers: ", true},
      // Values no datagram can carry.
      {"jc=100000", -22, "invalid jc: ", true},
      {"jmin=3000", -22, "invalid jmin: ", true},
      {"s1=1869", -22, "invalid s1: ", true},
      {"s2=1925", -22, "invalid s2: ", true},
      {"s3=1953", -22, "invalid s3: ", true},
      {"s4=1985", -22, "invalid s4: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each case begins again from a fresh device, so the two error lines counted below are its own
    // and no earlier value can cause the refusal.
    Reset();
    EXPECT_EQ(Set(c.lines + "\n"), base::Sprintf("errno=%d\n\n", c.code));
    const std::string want = base::Sprintf("IPC error %d: ", c.code) + c.message;
    const auto errors = log.Errors();
    // Logged once by the set operation and once by the exchange loop.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], errors[1]);
    if (c.prefixOnly) {
      EXPECT_TRUE(errors[0].starts_with(want)) << errors[0];
      EXPECT_GT(errors[0].size(), want.size());
    } else {
      EXPECT_EQ(errors[0], want);
    }
  }
}

TEST_F(UapiTest, AcceptedLines) {
  struct Case {
    std::string lines;
    std::string shows;  // lines the following get holds, in this order
  };
  const std::string hpKey = HexKey("42");
  // Checks that span lines run on the final values: h1=2 with h2=1 passes although the first line
  // alone meets the default h2. A padding of exactly 12 is enough for header protection. A range
  // with equal ends prints as one number, 10-10 as 10, and of two lines with the same key the last
  // wins. A private key made of 0x11 bytes is clamped to 10 at the front and 51 at the end.
  const Case cases[] = {
      {"jc=4", "jc=4\n"},
      {"jc=4\r\njmin=10\r\njmax=20\r", "jc=4\njmin=10\njmax=20\n"},
      // Equal bounds: every junk datagram has that length.
      {"jmin=60\njmax=60", "jmin=60\njmax=60\n"},
      {"jc=0\njmin=0", "h1=1\n"},
      {"h1=100-200", "h1=100-200\nh2=2\nh3=3\nh4=4\n"},
      {"h1=5\nh2=6-9\nh3=10-10\nh4=11-4294967295", "h1=5\nh2=6-9\nh3=10\nh4=11-4294967295\n"},
      {"h1=2\nh2=1", "h1=2\nh2=1\nh3=3\n"},
      {"s1=1868\ns2=1924\ns3=1952\ns4=1984", "s1=1868\ns2=1924\ns3=1952\ns4=1984\n"},
      {"header_protection_key=" + hpKey + "\ns1=12\ns2=12\ns3=12\ns4=12",
       "s1=12\ns2=12\ns3=12\ns4=12\nh1=1\nh2=2\nh3=3\nh4=4\nheader_protection_key=" + hpKey + "\n"},
      {"header_protection_key=" + HexKey("00"), "h4=4\nrandom_trailers=0\n"},
      {"header_protection_key=" + HexKey("AB") + "\ns1=99\ns2=12\ns3=12\ns4=12",
       "header_protection_key=" + HexKey("ab") + "\n"},
      {"private_key=" + HexKey("00"), "h1=1\n"},
      {"private_key=" + HexKey("11"), "private_key=10" + std::string(60, '1') + "51\n"},
      {"listen_port=0", "h1=1\n"},
      {"listen_port=65535\nfwmark=4294967295", "listen_port=65535\nfwmark=4294967295\n"},
      {"i2=<b 0xAB><rc 8>", "i2=<b 0xAB><rc 8>\n"},
      {"i1=x=<b 01>=y", "i1=x=<b 01>=y\n"},
      {"content_padding_addition=0-64", "content_padding_addition=0-64\n"},
      {"rekey_after_time=0", "h4=4\nrandom_trailers=0\n"},
      {"rekey_timeout=1-2\nmax_handshake_attempts=3", "rekey_timeout=1-2\nmax_handshake_attempts=3\n"},
      {"random_trailers=T\ndisable_cookies=True", "random_trailers=1\ndisable_cookies=1\n"},
      {"random_trailers=t\nrandom_trailers=FALSE", "random_trailers=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Reset();
    EXPECT_EQ(Set(c.lines + "\n"), "errno=0\n\n");
    const std::string got = Get();
    // The text is searched as one unbroken run, so h4=4 followed by random_trailers=0 also proves
    // that nothing is printed between them, such as a rekey_after_time of 0.
    EXPECT_NE(got.find(c.shows), std::string::npos) << got;
    EXPECT_EQ(log.Errors(), std::vector<std::string>{});
  }
}

TEST_F(UapiTest, ZeroKeysPrintNothing) {
  // Both keys are set first so that the second set has something to take away. The four paddings
  // of 12 let the header protection key through the merge.
  ASSERT_EQ(Set("private_key=" + HexKey("11") + "\nheader_protection_key=" + HexKey("22") +
                "\ns1=12\ns2=12\ns3=12\ns4=12\n"),
            "errno=0\n\n");
  ASSERT_EQ(Set("private_key=" + HexKey("00") + "\nheader_protection_key=" + HexKey("00") + "\n"), "errno=0\n\n");
  const std::string got = Get();
  EXPECT_EQ(got.find("private_key"), std::string::npos);
  EXPECT_EQ(got.find("header_protection_key"), std::string::npos);
}

TEST_F(UapiTest, LogLinesOfNowKeys) {
  struct Case {
    std::string line;
    std::string logged;  // first verbose line; the merge lines follow
  };
  const Case cases[] = {
      {"private_key=" + HexKey("11"), "UAPI: Updating private key"},
      {"listen_port=1", "UAPI: Updating listen port"},
      {"fwmark=1", "UAPI: Updating fwmark"},
      {"replace_peers=true", "UAPI: Removing all peers"},
      {"jc=1", "UAPI: Updating junk count"},
      // Staged, but logged as their lines are read (a lone jmin=1 would be above jmax).
      {"jmin=0", "UAPI: Updating junk min"},
      {"jmax=1", "UAPI: Updating junk max"},
      {"content_padding_addition=1", "UAPI: Updating content padding addition"},
      {"rekey_after_time=1", "UAPI: Updating rekey after time"},
      {"rekey_timeout=1", "UAPI: Updating rekey timeout"},
      {"reject_after_time=1", "UAPI: Updating reject after time"},
      {"keepalive_timeout=1", "UAPI: Updating keepalive timeout"},
      {"max_handshake_attempts=1", "UAPI: Updating max handshake attempts"},
      {"disable_cookies=1", "UAPI: Updating disable cookies"},
      {"random_trailers=1", "UAPI: Updating random trailers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Reset();
    ASSERT_EQ(Set(c.line + "\n"), "errno=0\n\n");
    // Comparing the whole list also fails on a second message of the key or on one logged after
    // the merge.
    std::vector<std::string> want = {c.logged};
    want.insert(want.end(), kMergeLog.begin(), kMergeLog.end());
    EXPECT_EQ(log.Verbose(), want);
  }
  // Staged keys log nothing of their own; an empty set still merges.
  for (const std::string& line : std::vector<std::string>{"s1=1", "h1=9", "i1=<t>", "header_protection_key=" + HexKey("00"), ""}) {
    SCOPED_TRACE(line);
    Reset();
    ASSERT_EQ(Set(line.empty() ? "" : line + "\n"), "errno=0\n\n");
    EXPECT_EQ(log.Verbose(), kMergeLog);
  }
}

TEST_F(UapiTest, FailedLineKeepsEarlierNowEffects) {
  ASSERT_EQ(Set("jc=4\njmin=5\njmax=8\nrandom_trailers=1\n"), "errno=0\n\n");
  // A line fails: the now effect before it stays, the staged values (the junk bounds among
  // them) go, nothing after it runs.
  EXPECT_EQ(Set("jc=7\njmin=6\ns1=20\nh1=100\njunk=1\njmax=9\n"), "errno=-22\n\n");
  const std::string got = Get();
  // jc moved from 4 to 7 because it applies as it is read. jmin stays 5 and h1 stays 1, since the
  // staged 6 and 100 are dropped when junk=1 is refused as an unknown key; jmax=9 is never
  // reached.
  EXPECT_NE(got.find("jc=7\njmin=5\njmax=8\nh1=1\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("s1="), std::string::npos);
  EXPECT_EQ(got.find("jmax=9"), std::string::npos);
  EXPECT_NE(got.find("random_trailers=1\n"), std::string::npos);
}

TEST_F(UapiTest, MergeFailures) {
  ASSERT_EQ(Set("h1=10-20\ns1=30\n"), "errno=0\n\n");
  // Overlap: nothing of the staged values is stored.
  EXPECT_EQ(Set("h1=100-200\nh2=150\ns1=40\n"), "errno=-22\n\n");
  EXPECT_NE(Get().find("s1=30\nh1=10-20\nh2=2\n"), std::string::npos);
  // Prefix too short for header protection: the header ranges are already in force, the rest is not.
  EXPECT_EQ(Set("h1=100-200\ns1=40\nheader_protection_key=" + HexKey("77") + "\n"), "errno=-22\n\n");
  const std::string got = Get();
  // The merge stores the headers before it tests the paddings against the key, so h1 has moved
  // while s1 is still 30. The error names S2 because the staged s1 of 40 is long enough and s2 was
  // never set.
  EXPECT_NE(got.find("s1=30\nh1=100-200\nh2=2\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("header_protection_key"), std::string::npos);
  EXPECT_EQ(log.Errors().back(),
            "IPC error -22: failed to merge with device: S2 must be more then 12 to use headerProtection");
}

// The junk bounds are held to jmin <= jmax on the values a set ends with; a refused set leaves
// every value the merge stores as it was, while the lines applied at once (jc) stay.
TEST_F(UapiTest, JunkBoundsAreCheckedOnTheFinalValues) {
  struct Case {
    const char* name;
    std::string before;  // set first, on a fresh device
    std::string lines;
    std::string refusal;  // the merge failure, empty when accepted
    std::string shows;    // the device's jc, jmin, jmax, h1 and s1 lines afterwards
  };
  // The bounds may cross while lines are read: jmax=50 then jmin=100 is reversed until jmax=150
  // arrives, and the set passes. Where one bound is named, the other comes from the device, so
  // jmax=5 is held against the stored jmin of 10. In the row with jc=3 the refusal leaves h1 at 1,
  // so this check comes before the merge stores the headers, unlike the header protection check.
  const Case cases[] = {
      {"reversed in one set", "", "jmin=100\njmax=50", "jmin 100 is above jmax 50", "h1=1\n"},
      {"jmin alone above the unset jmax", "", "jmin=50", "jmin 50 is above jmax 0", "h1=1\n"},
      {"jmin raised first, then jmax", "jmin=10\njmax=20", "jmin=50\njmax=60", "", "jmin=50\njmax=60\nh1=1\n"},
      {"jmax passes jmin and comes back", "", "jmax=50\njmin=100\njmax=150", "", "jmin=100\njmax=150\nh1=1\n"},
      {"jmax lowered to the current jmin", "jmin=10\njmax=20", "jmax=10", "", "jmin=10\njmax=10\nh1=1\n"},
      {"jmax lowered below the current jmin", "jmin=10\njmax=20", "jmax=5", "jmin 10 is above jmax 5",
       "jmin=10\njmax=20\nh1=1\n"},
      {"jmin raised above the current jmax", "jmin=10\njmax=20", "jmin=30", "jmin 30 is above jmax 20",
       "jmin=10\njmax=20\nh1=1\n"},
      {"both reversed last, after being right", "", "jmin=10\njmax=20\njmin=30", "jmin 30 is above jmax 20",
       "h1=1\n"},
      {"nothing else staged is stored", "jc=1\njmin=10\njmax=20\ns1=8",
       "jc=3\nh1=100-200\ns1=40\njmin=90\njmax=80", "jmin 90 is above jmax 80",
       "jc=3\njmin=10\njmax=20\ns1=8\nh1=1\n"},
      {"back to both unset", "jmin=10\njmax=20", "jmin=0\njmax=0", "", "h1=1\n"},
  };
  // Keeps only the lines a case compares. They stay in the order of the reply, which puts s1
  // before h1 whatever the order of the keys in the loop.
  auto junkLines = [](const std::string& get) {
    std::string out;
    for (size_t at = 0; at < get.size();) {
      const size_t end = get.find('\n', at);
      const std::string line = get.substr(at, end - at + 1);
      for (const char* key : {"jc=", "jmin=", "jmax=", "h1=", "s1="}) {
        if (line.starts_with(key)) out += line;
      }
      // When no line feed is left, end is npos and adding 1 would wrap to 0 and start the walk
      // again, so the size is taken instead.
      at = end == std::string::npos ? get.size() : end + 1;
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (!c.before.empty()) {
      ASSERT_EQ(Set(c.before + "\n"), "errno=0\n\n");
    }
    log.Clear();
    if (c.refusal.empty()) {
      EXPECT_EQ(Set(c.lines + "\n"), "errno=0\n\n");
      EXPECT_EQ(log.Errors(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Set(c.lines + "\n"), "errno=-22\n\n");
      const std::string want = "IPC error -22: failed to merge with device: " + c.refusal;
      EXPECT_EQ(log.Errors(), (std::vector<std::string>{want, want}));
    }
    EXPECT_EQ(junkLines(Get()), c.shows);
  }
}

TEST_F(UapiTest, StagedValuesStartFromTheDevice) {
  ASSERT_EQ(Set("header_protection_key=" + HexKey("33") + "\ns1=12\ns2=12\ns3=12\ns4=12\nh4=40-50\n"),
            "errno=0\n\n");
  // A later set that names none of them merges them back unchanged.
  ASSERT_EQ(Set("jc=1\n"), "errno=0\n\n");
  // s1 is the only line, yet the stored key is checked against all four paddings. It passes
  // because s2 to s4 start at the device's 12; starting from the defaults, it would be refused.
  ASSERT_EQ(Set("s1=20\n"), "errno=0\n\n");
  const std::string got = Get();
  EXPECT_NE(got.find("s1=20\ns2=12\ns3=12\ns4=12\nh1=1\nh2=2\nh3=3\nh4=40-50\nheader_protection_key=" +
                     HexKey("33") + "\n"),
            std::string::npos)
      << got;
  // Lowering a prefix below 12 while the key stays is refused.
  EXPECT_EQ(Set("s4=11\n"), "errno=-22\n\n");
}

TEST_F(UapiTest, ReplacePeersRemovesEveryPeer) {
  ASSERT_EQ(Set("public_key=" + HexKey("01") + "\nallowed_ip=10.0.0.0/8\npublic_key=" + HexKey("02") + "\n"),
            "errno=0\n\n");
  ASSERT_EQ(PeerCount(), 2u);
  // The removal happens as its line is read, so the public_key line after it adds to an empty
  // device and that peer stays.
  ASSERT_EQ(Set("replace_peers=true\npublic_key=" + HexKey("03") + "\n"), "errno=0\n\n");
  EXPECT_EQ(PeerCount(), 1u);
  EXPECT_NE(PeerFor(HexKey("03")), nullptr);
  EXPECT_EQ(Get().find("allowed_ip"), std::string::npos);
}

TEST_F(UapiTest, ListenPortAndMarkOnAnUpDevice) {
  // The device is up so that its bind is in use: the open on port 0 comes from here and the one on
  // 5000 from the set.
  BringUp();
  ASSERT_EQ(Set("listen_port=5000\nfwmark=9\n"), "errno=0\n\n");
  // Opened on the device's way up, then again on the new port.
  EXPECT_EQ(bind->Opens(), (std::vector<uint16_t>{0, 5000}));
  EXPECT_NE(Get().find("listen_port=5000\nfwmark=9\n"), std::string::npos);
  EXPECT_EQ(bind->Marks(), std::vector<uint32_t>{9});

  bind->SetOpenError(base::Error::New("address already in use"));
  // jc=1 comes after the refused port and so is never applied. Both bind failures below answer
  // -98, whatever the bind's own reason, which is kept in the message.
  EXPECT_EQ(Set("listen_port=6000\njc=1\n"), "errno=-98\n\n");
  EXPECT_EQ(log.Errors().back(), "IPC error -98: failed to set listen_port: address already in use");
  EXPECT_EQ(Get().find("jc="), std::string::npos);

  bind->SetMarkError(base::Error::New("operation not permitted"));
  EXPECT_EQ(Set("fwmark=10\n"), "errno=-98\n\n");
  EXPECT_EQ(log.Errors().back(), "IPC error -98: failed to update fwmark: operation not permitted");
}

// The 70000 characters have no line feed and run past what the line reader takes. s1 is a staged
// value and is kept all the same, so a failed read still runs the merge, unlike a refused line. Of
// the three errors, the set logs one, the exchange loop repeats it, and the rest of the run fails
// as an operation line without adding a reply.
TEST_F(UapiTest, OverlongLineAfterAppliedLines) {
  // The lines before the failed read are applied and merged, then the read error is the answer.
  const std::string reply = testing::Exchange(*dev, {"set=1\njc=4\ns1=20\n" + std::string(70000, 'x')});
  EXPECT_EQ(reply, "errno=-5\n\n");
  const auto errors = log.Errors();
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "IPC error -5: failed to read input: line too long");
  EXPECT_EQ(errors[1], errors[0]);
  // What the line reader had not taken yet is read as the next operation line.
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_NE(Get().find("jc=4\ns1=20\n"), std::string::npos);
}

TEST_F(UapiTest, SetWithoutEmptyLineEndsAtEndOfInputAfterALineFeed) {
  // End of input counts as the end of the set only after a whole line. A torn jc=6 could be the
  // start of jc=60, so it is refused with -5, while jc=5 before it was complete.
  EXPECT_EQ(testing::Exchange(*dev, {"set=1\njc=4\n"}), "errno=0\n\n");
  EXPECT_NE(Get().find("jc=4\n"), std::string::npos);
  // A last line without its line feed is torn: the lines before it stay, it is not applied.
  EXPECT_EQ(testing::Exchange(*dev, {"set=1\njc=5\njc=6"}), "errno=-5\n\n");
  EXPECT_NE(Get().find("jc=5\n"), std::string::npos);
  EXPECT_EQ(log.Errors().back(), "IPC error -5: failed to read input: input ended in the middle of a line");
}

// A get in the same chunk as the set is lost, and one reply comes back instead of two. In the
// second exchange it is a chunk of its own; the 16 characters compared are 9 for the errno line
// and the empty one, 5 for jc=5 and its line feed, and 2 for h1.
TEST_F(UapiTest, GetSentWithSetIsDroppedWithIt) {
  EXPECT_EQ(testing::Exchange(*dev, {"set=1\njc=4\n\nget=1\n\n"}), "errno=0\n\n");
  // Sent after the reply, the same get is answered.
  EXPECT_EQ(testing::Exchange(*dev, {"set=1\njc=5\n\n", "get=1\n\n"}).substr(0, 16), "errno=0\n\njc=5\nh1");
}

TEST_F(UapiTest, GetsNeverSeeHalfASet) {
  // Two whole configurations, set in turn; every get sees one of them, never a mix.
  const std::string a = "jc=1\ns1=12\ns2=12\ns3=12\ns4=12\nh1=10-20\nh2=30\nh3=40\nh4=50-60\n";
  // No line here equals its partner in the other text, so a reply mixed from both matches neither.
  // Both are written in the order and form a get prints, and their paddings are all at least 12,
  // so the header protection key passes with either.
  const std::string b = "jc=2\ns1=20\ns2=21\ns3=22\ns4=23\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n";
  const std::string key = "header_protection_key=" + HexKey("5c") + "\n";
  // The key is set once and then carried along by each merge. Its line comes right after h4, which
  // lets the getters cut the reply there and compare the part before it whole.
  ASSERT_EQ(Set(a + key), "errno=0\n\n");
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, seen{0};
  std::vector<std::thread> getters;
  for (int g = 0; g < 3; ++g) {
    // Each getter does at least one get, even if done is already true. Mismatches are only counted
    // here and asserted after the threads have joined.
    getters.emplace_back([&] {
      do {
        const std::string got = Get();
        const std::string body = got.substr(0, got.find("header_protection_key"));
        if (body != a && body != b) ++mixed;
        ++seen;
      } while (!done);
    });
  }
  // The sets begin once the getters run and go on until gets have overlapped them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until three gets are through, so the sets do not finish before the getters run. The
  // deadline bounds both loops.
  while (seen < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int before = seen;
  // At least 200 sets while time allows, and more until 20 gets have finished meanwhile, since a
  // quick run of sets could pass with hardly a get among them. The first set is b because a is in
  // force.
  for (int i = 0; (i < 200 || seen - before < 20) && std::chrono::steady_clock::now() < deadline; ++i) {
    Set(i % 2 ? a : b);
  }
  done = true;
  const int during = seen - before;
  for (auto& t : getters) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GE(during, 20) << "too few gets ran while the sets did";
}

// What the data path loads for a batch is one whole set, never part of the next.
TEST_F(UapiTest, DataPathNeverSeesHalfASet) {
  // jc applies as its line is read, the paddings and headers only at the merge. A reader must
  // still see them change in one step, which is why each text holds both kinds.
  const std::string a = "jc=1\ns1=12\ns4=12\nh1=10-20\nh4=50-60\ncontent_padding_addition=1\n";
  const std::string b = "jc=2\ns1=20\ns4=23\nh1=100-200\nh4=500-600\ncontent_padding_addition=2\n";
  ASSERT_EQ(Set(a), "errno=0\n\n");
  const auto whole = [](const WireProfile& p) {
    // The junk count tells which text the profile should be, and the other values must then belong
    // to that text. A count that is neither 1 nor 2 is also a mix. The single number 1 is held as
    // the range 1 to 1.
    if (p.junk.count == 1) {
      return p.paddings.init == 12 && p.paddings.transport == 12 && p.headers.init == UintRange(10, 20) &&
             p.headers.transport == UintRange(50, 60) && p.contentPaddingAddition == UintRange(1, 1);
    }
    return p.junk.count == 2 && p.paddings.init == 20 && p.paddings.transport == 23 &&
           p.headers.init == UintRange(100, 200) && p.headers.transport == UintRange(500, 600) &&
           p.contentPaddingAddition == UintRange(2, 2);
  };
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, seen{0};
  std::thread reader([&] {
    WireProfileView view;
    const DeviceTestPeer in(*dev);
    do {
      if (!whole(view.Refresh(in.profileCell()))) ++mixed;
      ++seen;
    } while (!done);
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Set(i % 2 ? a : b), "errno=0\n\n");
  done = true;
  // Joined before the counters are read, so the last pass is included. The loop body runs at least
  // once, which keeps seen above zero even if the sets finish first.
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace device
