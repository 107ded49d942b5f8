// genprofile: every profile it draws is a file the tool takes without a word and a set the engine
// takes, with header ranges apart and signature datagrams that parse as the protocol they imitate.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/conf.h"
#include "ctl/genprofile.h"
#include "ctl/sync.h"
#include "device/device.h"
#include "device/obf.h"
#include "device/uapi.h"
#include "device/datapath_fixture.h"
#include "device/uintrange.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

namespace {

using ctl::ProfileLike;

// The test's own replayable source (splitmix64), so a failing seed can be drawn again.
ctl::RandomFill seeded(uint64_t seed) {
  return [state = seed](std::span<uint8_t> out) mutable {
    for (uint8_t& b : out) {
      uint64_t z = (state += 0x9e3779b97f4a7c15);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      b = static_cast<uint8_t>(z ^ (z >> 31));
    }
  };
}

// A profile as a failure message may show it: the header protection key is a secret.
std::string redacted(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.starts_with("header_protection_key")) line = "header_protection_key = (withheld)";
    out += line + "\n";
  }
  return out;
}

class StringReader : public device::IpcReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == s_.size()) return {0, device::ErrEndOfStream()};
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::memcpy(buf.data(), s_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

class StringWriter : public device::IpcWriter {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string out;
};

uint32_t be(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

// Each returns what is wrong with the datagram as the protocol reads it; empty when nothing is.
std::string checkDtlsClientHello(const std::vector<uint8_t>& b) {
  if (b.size() < 13 + 12 + 38) return "too short";
  if (b[0] != 0x16 || be(b, 1, 2) != 0xfeff) return "not a DTLS handshake record";
  if (be(b, 11, 2) != b.size() - 13) return "record length is not the rest of the datagram";
  if (b[13] != 1) return "not a client_hello";
  uint32_t len = be(b, 14, 3);
  if (len != b.size() - 25 || be(b, 22, 3) != len || be(b, 19, 3) != 0) return "handshake lengths disagree";
  size_t at = 25;
  if (be(b, at, 2) != 0xfefd) return "client_version is not DTLS 1.2";
  at += 2 + 32;
  at += 1 + b.at(at);  // session id
  at += 1 + b.at(at);  // cookie
  uint32_t suites = be(b, at, 2);
  if (suites == 0 || suites % 2) return "cipher suite list";
  at += 2 + suites;
  at += 1 + b.at(at);  // compression methods
  uint32_t ext = be(b, at, 2);
  at += 2;
  if (at + ext != b.size()) return "extensions do not end at the datagram's end";
  while (at < b.size()) {
    if (at + 4 > b.size()) return "truncated extension";
    at += 4 + be(b, at + 2, 2);
  }
  return at == b.size() ? "" : "an extension runs past the end";
}

std::string checkQuicInitial(const std::vector<uint8_t>& b) {
  if (b.size() < 1200) return "a client's Initial is padded to 1200 bytes";
  if ((b[0] & 0xf0) != 0xc0) return "not a long-header Initial packet";
  if (be(b, 1, 4) != 1) return "not QUIC version 1";
  size_t at = 5;
  if (b[at] != 8) return "destination connection ID is not 8 bytes";
  at += 1 + b[at];
  if (b[at] != 0 && b[at] != 8) return "source connection ID length";
  at += 1 + b[at];
  if (b[at] != 0) return "a token in a first Initial";
  at += 1;
  uint32_t len = be(b, at, 2);
  if ((len >> 14) != 1) return "length is not a 2-byte varint";
  at += 2;
  return at + (len & 0x3fff) == b.size() ? "" : "length is not the rest of the datagram";
}

std::string checkDnsQuery(const std::vector<uint8_t>& b) {
  if (b.size() < 12 + 2 + 4 + 11) return "too short";
  if ((be(b, 2, 2) & 0x8000) != 0) return "not a query";
  if (be(b, 4, 2) != 1 || be(b, 6, 2) != 0 || be(b, 8, 2) != 0 || be(b, 10, 2) != 1) return "record counts";
  size_t at = 12;
  int labels = 0;
  while (b.at(at) != 0) {
    uint8_t n = b[at];
    if (n > 63) return "label longer than 63";
    for (size_t i = 1; i <= n; ++i) {
      if (!std::isalpha(b.at(at + i))) return "a name of letters only was meant";
    }
    at += 1 + n;
    ++labels;
  }
  if (labels < 2) return "a name under a top-level domain";
  at += 1;
  uint32_t qtype = be(b, at, 2);
  if ((qtype != 1 && qtype != 28) || be(b, at + 2, 2) != 1) return "question type or class";
  at += 4;
  if (b.at(at) != 0 || be(b, at + 1, 2) != 41) return "no OPT record";
  at += 1 + 2 + 2 + 4;
  uint32_t rdlen = be(b, at, 2);
  return at + 2 + rdlen == b.size() ? "" : "OPT data is not the rest of the datagram";
}

struct Checked {
  ctl::Conf conf;
  std::map<std::string, std::string> values;
};

// Everything a profile must be, checked without the engine.
void checkProfile(const std::string& text, const ctl::ProfileOptions& opt, Checked& out) {
  auto [conf, err] = ctl::ParseConf(text, "profile.conf", nullptr);
  ASSERT_FALSE(err) << err.Message() << "\n" << redacted(text);
  EXPECT_TRUE(conf.warnings.empty()) << conf.warnings.front() << "\n" << redacted(text);
  EXPECT_TRUE(conf.peers.empty());
  for (const ctl::ConfLine& l : conf.device) out.values[l.key] = l.value;

  // Every setting has its comment right above it.
  for (const ctl::ConfLine& l : conf.device) {
    size_t at = text.find("\n" + l.key + " = ");
    ASSERT_NE(at, std::string::npos) << l.key;
    size_t prev = text.rfind('\n', at - 1);
    EXPECT_EQ(text[prev + 1], '#') << l.key << " has no comment above it";
  }

  std::vector<device::UintRange> h;
  for (const char* k : {"h1", "h2", "h3", "h4"}) {
    ASSERT_TRUE(out.values.count(k)) << k;
    auto [r, rerr] = device::UintRange::FromString(out.values[k]);
    ASSERT_FALSE(rerr);
    EXPECT_GE(r.Lo(), 5u) << k << " reaches the plain kind numbers";
    EXPECT_GE(uint64_t{r.Hi()} - r.Lo() + 1, ctl::kMinHeaderRangeWidth) << k;
    h.push_back(r);
  }
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      EXPECT_FALSE(h[i].Overlap(h[j])) << "h" << i + 1 << " and h" << j + 1;
    }
  }

  const uint32_t msg[3] = {148, 92, 64};
  std::set<uint32_t> lengths;
  for (int i = 0; i < 4; ++i) {
    std::string k = "s" + std::to_string(i + 1);
    ASSERT_TRUE(out.values.count(k)) << k;
    uint32_t s = static_cast<uint32_t>(std::stoul(out.values[k]));
    if (opt.headerProtection) {
      EXPECT_GE(s, 12u) << k;
    }
    if (i < 3) lengths.insert(s + msg[i]);
  }
  EXPECT_EQ(lengths.size(), 3u) << "two handshake kinds in datagrams of one length";
  EXPECT_EQ(out.values.count("header_protection_key"), opt.headerProtection ? 1u : 0u);
  EXPECT_EQ(out.values["random_trailers"], "true");
  ASSERT_TRUE(out.values.count("content_padding_addition"));
  for (const char* k : {"jc", "jmin", "jmax"}) EXPECT_TRUE(out.values.count(k)) << k;
  EXPECT_GT(std::stoul(out.values["jc"]), 0u);

  size_t templates = 0;
  for (const char* k : {"i1", "i2", "i3", "i4", "i5"}) {
    if (!out.values.count(k)) continue;
    ++templates;
    auto [chain, terr] = device::newObfChain(out.values[k]);
    ASSERT_FALSE(terr) << terr.Message();
    ASSERT_TRUE(chain);
    std::vector<uint8_t> d = chain->SignaturePacket();
    EXPECT_LE(d.size(), 1472u) << k << " larger than a 1500-byte path carries";
    std::string wrong;
    if (opt.like == ProfileLike::kTls) wrong = checkDtlsClientHello(d);
    if (opt.like == ProfileLike::kQuic) wrong = checkQuicInitial(d);
    if (opt.like == ProfileLike::kDns) wrong = checkDnsQuery(d);
    EXPECT_EQ(wrong, "") << k << " = " << out.values[k];
  }
  const size_t want[] = {1, 1, 2, 0};  // tls, quic, dns, none
  EXPECT_EQ(templates, want[static_cast<int>(opt.like)]);
  out.conf = std::move(conf);
}

struct LikeCase {
  ProfileLike like;
  bool headerProtection;
};
void PrintTo(const LikeCase& c, std::ostream* os) {
  *os << "--like " << ctl::ProfileLikeName(c.like) << (c.headerProtection ? "" : " --no-header-protection");
}

class CtlGenProfile : public testing::TestWithParam<LikeCase> {};

TEST_P(CtlGenProfile, EverySeedGivesAProfileTheToolAndTheEngineTake) {
  const ctl::ProfileOptions opt{GetParam().like, GetParam().headerProtection};
  fakes::BindPair pair;
  auto dev = device::NewDevice(std::make_shared<fakes::MemTun>(), pair.a, device::Logger(nullptr, nullptr), {});
  std::set<std::string> h1s;
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string text = ctl::GenerateProfile(opt, seeded(seed));
    EXPECT_EQ(text, ctl::GenerateProfile(opt, seeded(seed))) << "the profile is not the source's alone";
    Checked c;
    checkProfile(text, opt, c);
    if (HasFatalFailure()) return;
    h1s.insert(c.values["h1"]);

    // setconf's request, without its first line, is what the engine's set operation reads.
    std::string req = ctl::SetConfRequest(c.conf);
    ASSERT_TRUE(req.starts_with("set=1\n"));
    StringReader r(req.substr(6));
    base::Error serr = dev->IpcSetOperation(r);
    ASSERT_FALSE(serr) << serr.Message() << "\n" << redacted(text);
    StringWriter w;
    ASSERT_FALSE(dev->IpcGetOperation(w));
    const std::string got = "\n" + w.out;
    for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4", "i1", "i2",
                          "content_padding_addition"}) {
      if (!c.values.count(k)) {
        EXPECT_EQ(got.find("\n" + std::string(k) + "="), std::string::npos) << k << " set but not in the profile";
        continue;
      }
      EXPECT_NE(got.find("\n" + std::string(k) + "=" + c.values[k] + "\n"), std::string::npos)
          << k << " is not in force as the profile has it";
    }
  }
  EXPECT_EQ(h1s.size(), 150u) << "profiles of different seeds repeat";
  dev->Close();
}

INSTANTIATE_TEST_SUITE_P(Likes, CtlGenProfile,
                         testing::Values(LikeCase{ProfileLike::kTls, true}, LikeCase{ProfileLike::kQuic, true},
                                         LikeCase{ProfileLike::kDns, true}, LikeCase{ProfileLike::kNone, true},
                                         LikeCase{ProfileLike::kQuic, false}, LikeCase{ProfileLike::kNone, false}),
                         [](const testing::TestParamInfo<LikeCase>& p) {
                           return std::string(ctl::ProfileLikeName(p.param.like)) +
                                  (p.param.headerProtection ? "" : "_without_header_protection");
                         });

// Two devices set up with one profile handshake and carry packets both ways, and the initiator's
// batch is what the profile says: its signature datagrams, jc junk datagrams, the initiation.
TEST_P(CtlGenProfile, TwoDevicesWithOneProfilePassTraffic) {
  const ctl::ProfileOptions opt{GetParam().like, GetParam().headerProtection};
  for (uint64_t seed : {7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string text = ctl::GenerateProfile(opt, seeded(seed));
    Checked c;
    checkProfile(text, opt, c);
    if (HasFatalFailure()) return;
    std::string lines;
    for (const ctl::ConfLine& l : c.conf.device) lines += l.key + "=" + l.value + "\n";

    datapathtest::DevicePair pair;
    pair.Net().StartCapture();
    pair.Start(lines);
    if (HasFatalFailure()) return;
    const datapathtest::Bytes ab = pair.V4(pair.a, pair.b, 600, 1);
    ASSERT_TRUE(pair.Deliver(pair.a, pair.b, ab)) << "no packet a -> b";
    const datapathtest::Bytes ba = pair.V6(pair.b, pair.a, 1200, 2);
    ASSERT_TRUE(pair.Deliver(pair.b, pair.a, ba)) << "no packet b -> a";
    EXPECT_EQ(pair.b.tun->Written(), std::vector<datapathtest::Bytes>{ab});
    EXPECT_EQ(pair.a.tun->Written(), std::vector<datapathtest::Bytes>{ba});

    std::vector<size_t> fromA;
    for (const fakes::Datagram& d : pair.Net().Captured()) {
      if (d.src.addr() == pair.a.bind->Addr4()) fromA.push_back(d.data.size());
    }
    std::vector<size_t> sigs;
    for (const char* k : {"i1", "i2", "i3", "i4", "i5"}) {
      if (c.values.count(k)) sigs.push_back(device::newObfChain(c.values[k]).value->ObfuscatedLen(0));
    }
    const size_t jc = std::stoul(c.values["jc"]), jmin = std::stoul(c.values["jmin"]),
                 jmax = std::stoul(c.values["jmax"]), s1 = std::stoul(c.values["s1"]);
    ASSERT_GE(fromA.size(), sigs.size() + jc + 1);
    for (size_t i = 0; i < sigs.size(); ++i) EXPECT_EQ(fromA[i], sigs[i]) << "signature datagram " << i + 1;
    for (size_t i = sigs.size(); i < sigs.size() + jc; ++i) {
      EXPECT_GE(fromA[i], jmin) << "junk datagram " << i - sigs.size();
      EXPECT_LT(fromA[i], jmax) << "junk datagram " << i - sigs.size();
    }
    const size_t init = fromA[sigs.size() + jc];
    EXPECT_GE(init, s1 + 148);
    EXPECT_LT(init, 500u) << "the trailer keeps the initiation below the first window";
  }
}

// A source stuck at one value still gives a valid profile: nothing loops waiting for variety.
TEST(CtlGenProfileSource, AConstantSourceStillGivesAValidProfile) {
  for (uint8_t v : {uint8_t{0x00}, uint8_t{0xff}}) {
    for (ProfileLike like : {ProfileLike::kTls, ProfileLike::kQuic, ProfileLike::kDns}) {
      const ctl::ProfileOptions opt{like, true};
      std::string text = ctl::GenerateProfile(opt, [v](std::span<uint8_t> b) { std::memset(b.data(), v, b.size()); });
      Checked c;
      checkProfile(text, opt, c);
    }
  }
}

TEST(CtlGenProfileCommand, DrawsFromTheSystemSourceAndRefusesBadArguments) {
  ctl::Io a, b;
  ASSERT_EQ(ctl::Run({"genprofile", "--like", "dns"}, a), 0) << a.err;
  ASSERT_EQ(ctl::Run({"genprofile", "--like=dns"}, b), 0) << b.err;
  EXPECT_NE(a.out, b.out) << "two runs gave one profile";
  Checked c;
  checkProfile(a.out, {ProfileLike::kDns, true}, c);
  EXPECT_TRUE(a.out.starts_with("# oskavelctl genprofile --like dns\n"));

  ctl::Io plain;
  ASSERT_EQ(ctl::Run({"genprofile", "--no-header-protection"}, plain), 0) << plain.err;
  Checked p;
  checkProfile(plain.out, {ProfileLike::kQuic, false}, p);

  const std::vector<std::vector<std::string>> bad = {
      {"genprofile", "--like"}, {"genprofile", "--like", "http"}, {"genprofile", "--like=", "quic"},
      {"genprofile", "--header-protection"}, {"genprofile", "quic"}};
  for (const auto& args : bad) {
    ctl::Io io;
    EXPECT_EQ(ctl::Run(args, io), 2) << args.back();
    EXPECT_EQ(io.out, "") << args.back();
    EXPECT_NE(io.err.find("genprofile"), std::string::npos) << args.back();
  }
}

}  // namespace
