#include "ctl/genprofile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"

namespace ctl {
namespace {

// Uniform numbers from the random bytes. A 64-bit draw reduced modulo a bound of at most
// 2^32 is off uniform by less than 2^-32, and needs no rejection loop a broken source could
// keep going forever.
class Draw {
 public:
  explicit Draw(const RandomFill& fill) : fill_(fill) {}
  uint64_t Below(uint64_t n) {
    std::array<uint8_t, 8> b{};
    fill_(b);
    uint64_t r = 0;
    for (uint8_t x : b) r = (r << 8) | x;
    return n == 0 ? 0 : r % n;
  }
  // Inclusive.
  uint32_t Between(uint32_t lo, uint32_t hi) { return lo + static_cast<uint32_t>(Below(uint64_t{hi} - lo + 1)); }
  void Fill(std::span<uint8_t> out) { fill_(out); }

 private:
  const RandomFill& fill_;
};

// The largest UDP payload a 1500-byte IPv4 path carries whole (the tool warns above it).
constexpr uint32_t kPathPayload = 1500 - 20 - 8;
// The adapter MTU a file gets when it names none; a transport datagram is s4 + 32 + MTU.
constexpr uint32_t kDefaultMtu = 1420;

// A signature template assembled from fixed bytes and tags, with the length its datagram has.
// Adjacent fixed bytes become one <b> tag.
class Template {
 public:
  Template& U8(uint32_t v) { return Bytes({static_cast<uint8_t>(v)}); }
  Template& U16(uint32_t v) { return Bytes({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  Template& U24(uint32_t v) {
    return Bytes({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  Template& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
  Template& Bytes(std::initializer_list<uint8_t> b) { return Bytes(std::vector<uint8_t>(b)); }
  Template& Bytes(const std::vector<uint8_t>& b) {
    if (parts_.empty() || !parts_.back().tag.empty()) parts_.emplace_back();
    parts_.back().bytes.insert(parts_.back().bytes.end(), b.begin(), b.end());
    size_ += b.size();
    return *this;
  }
  Template& Text(std::string_view s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  Template& Random(size_t n) { return Tag(base::Sprintf("<r %d>", n), n); }
  Template& Letters(size_t n) { return Tag(base::Sprintf("<rc %d>", n), n); }
  Template& Time() { return Tag("<t>", 4); }
  Template& Append(const Template& other) {
    for (const Part& p : other.parts_) {
      if (p.tag.empty()) {
        Bytes(p.bytes);
      } else {
        Tag(p.tag, p.size);
      }
    }
    return *this;
  }
  size_t Size() const { return size_; }
  std::string Text() const {
    std::string out;
    for (const Part& p : parts_) out += p.tag.empty() ? "<b 0x" + base::HexEncode(p.bytes) + ">" : p.tag;
    return out;
  }

 private:
  struct Part {
    std::vector<uint8_t> bytes;  // fixed bytes, when tag is empty
    std::string tag;
    size_t size = 0;  // the tag's output length
  };
  Template& Tag(const std::string& tag, size_t n) {
    parts_.push_back({{}, tag, n});
    size_ += n;
    return *this;
  }
  std::vector<Part> parts_;
  size_t size_ = 0;
};

// A DTLS 1.2 ClientHello in one record, as a client's first datagram. Its random begins with
// the client's time in seconds, as TLS 1.2 clients commonly still send it.
Template dtlsClientHello(Draw& d) {
  // Cipher suites of a current client: ECDHE with AES-GCM and ChaCha20-Poly1305, then the
  // CBC fallbacks; a few are left out at random so profiles differ.
  const uint16_t suites[] = {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013, 0xc014};
  std::vector<uint16_t> chosen;
  for (uint16_t s : suites) {
    if (chosen.size() < 4 || d.Below(4) != 0) chosen.push_back(s);
  }
  chosen.push_back(0x00ff);  // the renegotiation signalling suite
  Template ext;
  ext.U16(0x0017).U16(0);                                           // extended_master_secret
  ext.U16(0xff01).U16(1).U8(0);                                     // renegotiation_info
  ext.U16(0x000a).U16(8).U16(6).U16(0x001d).U16(0x0017).U16(0x0018);  // supported_groups
  ext.U16(0x000b).U16(2).U8(1).U8(0);                               // ec_point_formats
  const uint16_t sigalgs[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
  ext.U16(0x000d).U16(2 + 2 * std::size(sigalgs)).U16(2 * std::size(sigalgs));  // signature_algorithms
  for (uint16_t a : sigalgs) ext.U16(a);
  ext.U16(0x000e).U16(5).U16(2).U16(0x0001).U8(0);  // use_srtp, for a media client

  Template body;
  body.U16(0xfefd).Time().Random(28);  // client_version, random (time, 28 bytes)
  body.U8(0).U8(0);                    // no session id, no cookie yet
  body.U16(static_cast<uint32_t>(2 * chosen.size()));
  for (uint16_t s : chosen) body.U16(s);
  body.U8(1).U8(0);  // compression: null only
  body.U16(static_cast<uint32_t>(ext.Size())).Append(ext);

  const uint32_t bodyLen = static_cast<uint32_t>(body.Size());
  Template t;
  // Record: handshake, DTLS 1.0 in the first record's version as clients send it, epoch 0,
  // sequence number 0, length.
  t.U8(0x16).U16(0xfeff).U16(0).U16(0).U32(0).U16(12 + bodyLen);
  // Handshake: client_hello, length, message_seq 0, fragment offset 0, fragment length.
  t.U8(0x01).U24(bodyLen).U16(0).U24(0).U24(bodyLen);
  return t.Append(body);
}

// A QUIC version 1 Initial packet from a client, padded as clients must to 1200 bytes or more.
// Behind the header everything is encrypted, and the packet number and the low bits of the
// first byte are masked, so they are random here.
Template quicInitial(Draw& d) {
  const uint32_t pnLen = d.Between(1, 4);
  const uint32_t total = d.Between(1200, 1280);
  const uint32_t scidLen = d.Below(2) ? 8 : 0;
  Template t;
  t.U8(0xc0 | (pnLen - 1) | (d.Below(4) << 2)).U32(1);  // long header, Initial; version 1
  t.U8(8).Random(8);                                    // destination connection ID
  t.U8(scidLen);
  if (scidLen) t.Random(scidLen);
  t.U8(0);  // no token
  // The length field (a 2-byte varint) counts the packet number and the payload.
  const uint32_t rest = total - static_cast<uint32_t>(t.Size()) - 2;
  t.U16(0x4000 | rest).Random(rest);
  return t;
}

// A recursive resolver's query for a name under a common top-level domain, with an EDNS
// record carrying a client cookie as current resolvers send. The name's letters are random
// and in mixed case, as resolvers that randomise case send them.
Template dnsQuery(Draw& d, uint16_t qtype) {
  static const char* kTlds[] = {"com", "net", "org", "io", "de", "ru"};
  Template t;
  t.Random(2).U16(0x0120);  // ID; flags: recursion desired, authentic data
  t.U16(1).U16(0).U16(0).U16(1);
  const uint32_t labels = d.Between(1, 2);
  for (uint32_t i = 0; i < labels; ++i) {
    uint32_t n = d.Between(3, 14);
    t.U8(n).Letters(n);
  }
  std::string_view tld = kTlds[d.Below(std::size(kTlds))];
  t.U8(static_cast<uint32_t>(tld.size())).Text(tld).U8(0);
  t.U16(qtype).U16(1);  // class IN
  // OPT: root name, type 41, 1232-byte payload, no extended flags, the cookie option.
  t.U8(0).U16(41).U16(1232).U32(0).U16(12).U16(10).U16(8).Random(8);
  return t;
}

struct Setting {
  std::string comment;
  std::string key;
  std::string value;
};

std::string rangeText(uint32_t lo, uint32_t hi) { return lo == hi ? std::to_string(lo) : base::Sprintf("%d-%d", lo, hi); }

}  // namespace

std::optional<ProfileLike> ParseProfileLike(std::string_view name) {
  for (ProfileLike l : {ProfileLike::kTls, ProfileLike::kQuic, ProfileLike::kDns, ProfileLike::kNone}) {
    if (name == ProfileLikeName(l)) return l;
  }
  return std::nullopt;
}

std::string_view ProfileLikeName(ProfileLike like) {
  switch (like) {
    case ProfileLike::kTls: return "tls";
    case ProfileLike::kQuic: return "quic";
    case ProfileLike::kDns: return "dns";
    case ProfileLike::kNone: return "none";
  }
  return "none";
}

std::string GenerateProfile(const ProfileOptions& opt, const RandomFill& random) {
  Draw d(random);
  std::vector<Setting> out;

  const uint32_t jc = d.Between(3, 8);
  const uint32_t jmin = d.Between(40, 200);
  const uint32_t jmax = d.Between(jmin + 50, std::min(jmin + 900, kPathPayload));
  out.push_back({"Junk datagrams of random bytes sent before every handshake initiation.", "jc", std::to_string(jc)});
  out.push_back({"Shortest junk datagram, in bytes.", "jmin", std::to_string(jmin)});
  out.push_back({"Junk datagrams are shorter than this (jmin up to jmax - 1 bytes).", "jmax", std::to_string(jmax)});

  // Random prefixes. Header protection takes its nonce from the first 12 bytes of each, so
  // then none is shorter. s4 goes before every data packet: it stays small so that a full
  // packet at the default MTU still fits a 1500-byte path.
  const uint32_t low = opt.headerProtection ? 12 : 4;
  uint32_t s[4] = {d.Between(low, 64), d.Between(low, 64), d.Between(low, 64),
                   d.Between(low, kPathPayload - 32 - kDefaultMtu)};
  // No two handshake kinds in datagrams of one length, so the receiver's classification never
  // has two readings of one datagram to weigh.
  const uint32_t msg[3] = {148, 92, 64};
  for (int i = 1; i < 3; ++i) {
    // At most two earlier lengths to step past, so three steps always suffice.
    for (int step = 0; step < 3; ++step) {
      bool clash = false;
      for (int j = 0; j < i; ++j) clash = clash || s[i] + msg[i] == s[j] + msg[j];
      if (!clash) break;
      s[i] = s[i] == 64 ? low : s[i] + 1;
    }
  }
  const char* kinds[4] = {"handshake initiation", "handshake response", "cookie reply", "data packet"};
  for (int i = 0; i < 4; ++i) {
    out.push_back({base::Sprintf("Random bytes before each %s.", kinds[i]), base::Sprintf("s%d", i + 1),
                   std::to_string(s[i])});
  }

  // Header values: the range of 2^32 - 5 values above the plain kinds 1 to 4 in four lanes;
  // each kind gets a lane in random order and a random stretch of it.
  constexpr uint64_t kSpan = (uint64_t{1} << 32) - 5;
  constexpr uint64_t kLaneSize = kSpan / 4;
  std::array<uint32_t, 4> lane = {0, 1, 2, 3};
  for (uint32_t i = 3; i > 0; --i) std::swap(lane[i], lane[d.Below(i + 1)]);
  for (int i = 0; i < 4; ++i) {
    uint64_t width = kMinHeaderRangeWidth + d.Below(kLaneSize / 2 - kMinHeaderRangeWidth);
    uint64_t lo = 5 + lane[i] * kLaneSize + d.Below(kLaneSize - width + 1);
    out.push_back({base::Sprintf("Header values of each %s are drawn from this range.", kinds[i]),
                   base::Sprintf("h%d", i + 1),
                   rangeText(static_cast<uint32_t>(lo), static_cast<uint32_t>(lo + width - 1))});
  }

  std::vector<std::pair<std::string, Template>> sig;
  switch (opt.like) {
    case ProfileLike::kTls:
      sig.push_back({"A DTLS 1.2 ClientHello (time and random fresh each time)", dtlsClientHello(d)});
      break;
    case ProfileLike::kQuic:
      sig.push_back({"A QUIC version 1 Initial packet from a client", quicInitial(d)});
      break;
    case ProfileLike::kDns:
      sig.push_back({"A DNS query for an A record (ID, name and cookie fresh each time)", dnsQuery(d, 1)});
      sig.push_back({"A DNS query for an AAAA record, as resolvers ask for both", dnsQuery(d, 28)});
      break;
    case ProfileLike::kNone:
      break;
  }
  for (size_t i = 0; i < sig.size(); ++i) {
    out.push_back({base::Sprintf("Signature datagram %d before each initiation: %s, %d bytes.", i + 1, sig[i].first,
                                 sig[i].second.Size()),
                   base::Sprintf("i%d", i + 1), sig[i].second.Text()});
  }

  if (opt.headerProtection) {
    std::array<uint8_t, 32> key{};
    d.Fill(key);
    out.push_back({"Masks each message's header with a keystream: a secret, the same on both ends.",
                   "header_protection_key", base::HexEncode(key)});
    base::crypto::Wipe(key);
  }
  const uint32_t padLo = d.Between(0, 16);
  const uint32_t padHi = d.Between(padLo + 16, padLo + 128);
  out.push_back({"Random padding added inside each data packet, in bytes (never beyond the MTU).",
                 "content_padding_addition", rangeText(padLo, padHi)});
  out.push_back({"Random bytes behind handshake messages, so their datagrams vary in size.", "random_trailers",
                 "true"});

  std::string text = base::Sprintf("# oskavelctl genprofile --like %s%s\n", ProfileLikeName(opt.like),
                                   opt.headerProtection ? "" : " --no-header-protection");
  text += "# Obfuscation settings for both ends of one tunnel: put the same lines into the [device]\n";
  text += "# section of each side's file. Both ends must have exactly these values.\n";
  if (opt.headerProtection) text += "# It holds a secret (header_protection_key): keep the files private.\n";
  if (sig.empty()) text += "# --like none: no signature datagrams imitate a protocol.\n";
  text += "[device]\n";
  for (Setting& st : out) {
    text += "# " + st.comment + "\n" + st.key + " = " + st.value + "\n";
    base::crypto::Wipe(st.value.data(), st.value.size());
  }
  return text;
}

}  // namespace ctl
