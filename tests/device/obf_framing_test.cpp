#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "device/obf_framing.h"

namespace device {
namespace {

// Defaults describe plain framing: no prefixes, one header value per kind (1 to 4) and exact
// lengths. A test changes just the fields it is about, so the other kinds stay recognisable by
// their default values.
struct Settings {
  uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  UintRange h1{1, 1}, h2{2, 2}, h3{3, 3}, h4{4, 4};
  bool trailers = false;
};

// A datagram of `len` bytes (filler 0xEE) with `value` written little-endian at `off`, XORed with `mask`.
std::vector<uint8_t> datagram(size_t len, size_t off, uint32_t value, std::array<uint8_t, 4> mask = {}) {
  std::vector<uint8_t> d(len, 0xEE);
  // Lowest byte first: 1500 is 0x5DC, so the bytes at `off` become DC 05 00 00 before the mask.
  // The caller must leave room for four bytes after `off`; there is no bounds check here.
  for (int i = 0; i < 4; ++i) d[off + i] = static_cast<uint8_t>(value >> (8 * i)) ^ mask[i];
  return d;
}

PacketTypeAndPadding classify(const Settings& s, const std::vector<uint8_t>& d, std::array<uint8_t, 4> mask = {}) {
  HeaderRanges headers;
  PrefixPaddings paddings;
  headers.init = s.h1;
  headers.response = s.h2;
  headers.cookie = s.h3;
  headers.transport = s.h4;
  paddings.init = s.s1;
  paddings.response = s.s2;
  paddings.cookie = s.s3;
  paddings.transport = s.s4;
  return DeterminePacketTypeAndPadding(d, mask, headers, paddings, s.trailers);
}

TEST(DeterminePacketTypeAndPadding, FramingTable) {
  Settings defaults;
  Settings prefixed;  // every kind with its own prefix and range
  // Lengths in the table follow from these: an initiation is 40 + 148 = 188 bytes, a response 13 +
  // 92 = 105, a cookie 7 + 64 = 71, and a transport message at least 20 + 32 = 52.
  prefixed.s1 = 40, prefixed.s2 = 13, prefixed.s3 = 7, prefixed.s4 = 20;
  prefixed.h1 = {1000, 2000}, prefixed.h2 = {3000, 3999}, prefixed.h3 = {5, 9}, prefixed.h4 = {70000, 80000};
  Settings trailers = prefixed;
  trailers.trailers = true;
  Settings coincide;  // s1 + 148 == s2 + 92: the header value decides
  // Both sums are 158, so length alone cannot separate the two kinds. The value is read at offset
  // 10 for one and at 66 for the other; 150 at offset 66 matches neither, as that place needs 200
  // to 299.
  coincide.s1 = 10, coincide.s2 = 66;
  coincide.h1 = {100, 199}, coincide.h2 = {200, 299};
  coincide.h3 = {300, 300}, coincide.h4 = {400, 400};

  // `want` holds message size, kind and prefix length, and {} means no kind matched. For transport
  // the size is the 32-byte minimum, not the real length. `s` is a reference, so the settings
  // above must outlive the table.
  struct Case {
    const char* name;
    const Settings& s;
    std::vector<uint8_t> d;
    PacketTypeAndPadding want;
  } cases[] = {
      {"plain initiation", defaults, datagram(148, 0, 1), {148, 1, 0}},
      {"plain response", defaults, datagram(92, 0, 2), {92, 2, 0}},
      {"plain cookie", defaults, datagram(64, 0, 3), {64, 3, 0}},
      {"plain keepalive", defaults, datagram(32, 0, 4), {32, 4, 0}},
      {"transport of handshake size", defaults, datagram(148, 0, 4), {32, 4, 0}},
      {"unknown value", defaults, datagram(148, 0, 5), {}},
      {"initiation value at wrong length", defaults, datagram(149, 0, 1), {}},
      {"prefixed initiation", prefixed, datagram(188, 40, 1500), {148, 1, 40}},
      {"prefixed initiation low bound", prefixed, datagram(188, 40, 1000), {148, 1, 40}},
      {"prefixed initiation high bound", prefixed, datagram(188, 40, 2000), {148, 1, 40}},
      {"prefixed initiation out of range", prefixed, datagram(188, 40, 2001), {}},
      {"value at offset 0 ignored", prefixed, datagram(188, 0, 1500), {}},
      {"prefixed response", prefixed, datagram(105, 13, 3500), {92, 2, 13}},
      {"prefixed cookie", prefixed, datagram(71, 7, 9), {64, 3, 7}},
      {"prefixed transport", prefixed, datagram(1000, 20, 70000), {32, 4, 20}},
      {"transport s4+32", prefixed, datagram(52, 20, 80000), {32, 4, 20}},
      {"transport s4+31", prefixed, datagram(51, 20, 80000), {}},
      {"trailer off: s1+149", prefixed, datagram(189, 40, 1500), {}},
      {"trailer on: s1+149", trailers, datagram(189, 40, 1500), {148, 1, 40}},
      {"trailer on: response", trailers, datagram(400, 13, 3000), {92, 2, 13}},
      {"trailer on: cookie", trailers, datagram(499, 7, 5), {64, 3, 7}},
      {"trailer on: short of message", trailers, datagram(187, 40, 1500), {}},
      {"coincide: initiation", coincide, datagram(158, 10, 150), {148, 1, 10}},
      {"coincide: response", coincide, datagram(158, 66, 250), {92, 2, 66}},
      {"coincide: neither", coincide, datagram(158, 66, 150), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.s, c.d), c.want);
  }
}

TEST(DeterminePacketTypeAndPadding, CandidatesInOrder) {
  // Ranges that overlap (the configuration refuses them) show the order: the first candidate wins.
  Settings s;
  // With trailers on, a length only has to reach the minimum, so each datagram rules out the
  // larger kinds: 600 fits all four, 100 is below 148, 70 is below 92, and 40 is below 64, which
  // leaves transport.
  s.trailers = true;
  s.h1 = {4, 4}, s.h2 = {4, 4}, s.h3 = {4, 4}, s.h4 = {4, 4};
  EXPECT_EQ(classify(s, datagram(600, 0, 4)).kind, kKindInitiation);
  EXPECT_EQ(classify(s, datagram(100, 0, 4)).kind, kKindResponse);
  EXPECT_EQ(classify(s, datagram(70, 0, 4)).kind, kKindCookieReply);
  EXPECT_EQ(classify(s, datagram(40, 0, 4)).kind, kKindTransport);
}

TEST(DeterminePacketTypeAndPadding, MaskIsRemovedBeforeTheRangeTest) {
  Settings s;
  s.s1 = 16;
  s.h1 = {1000, 1000};
  std::array<uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
  // 1000 is stored as E8 03 00 00, and the mask turns it into FA 37 56 78. Read without the mask,
  // that is far outside 1000 to 1000, so the second check must find no kind.
  auto d = datagram(164, 16, 1000, mask);
  EXPECT_EQ(classify(s, d, mask), (PacketTypeAndPadding{148, 1, 16}));
  EXPECT_EQ(classify(s, d), PacketTypeAndPadding{});
}

TEST(DeterminePacketTypeAndPadding, HugePrefixesDoNotWrap) {
  // 32-bit sums would wrap these to small lengths and read far outside the datagram.
  Settings s;
  // In 32 bits these prefixes plus their message sizes would come to 47, 91, 0 and 16, lengths
  // that the datagrams below could satisfy. Trailers are on because a minimum-length test is the
  // one such a small sum would pass.
  s.s1 = 0xFFFFFFFF - 100, s.s2 = 0xFFFFFFFF, s.s3 = 0xFFFFFFC0, s.s4 = 0xFFFFFFF0;
  s.trailers = true;
  for (size_t len : {32, 48, 64, 100, 2016}) {
    EXPECT_EQ(classify(s, datagram(len, 0, 1)), PacketTypeAndPadding{}) << len;
  }
}

TEST(DeterminePacketTypeAndPadding, ShortDatagramsAreNone) {
  Settings s;
  // 31 is one byte short of the smallest message, and 0, 1 and 3 cannot even hold the four header
  // bytes.
  for (size_t len : {0, 1, 3, 4, 31}) {
    std::vector<uint8_t> d(len, 4);
    EXPECT_EQ(classify(s, d).kind, kKindNone) << len;
  }
}

// The upper setting is exclusive, so 50 to 60 yields 50 to 59, while equal settings yield that one
// value. The cap of 2016 is itself reachable, which is why 2000 to 5000 may return 2016.
TEST(JunkLength, Table) {
  struct Case {
    uint32_t jmin, jmax, lo, hi;  // result in [lo, hi]
  } cases[] = {
      {50, 60, 50, 59},
      {50, 50, 50, 50},
      {50, 51, 50, 50},
      {0, 0, 0, 0},
      {0, 1, 0, 0},
      {50, 40, 50, 50},            // jmax below jmin: exactly jmin, no wrap
      {100, 0, 100, 100},
      {2000, 5000, 2000, 2016},    // capped at the largest datagram
      {3000, 4000, 2016, 2016},
      {0, 4294967295u, 0, 2016},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jmin << "-" << c.jmax);
    uint32_t seenLo = UINT32_MAX, seenHi = 0;
    for (int i = 0; i < 400; ++i) {
      uint32_t n = JunkLength(c.jmin, c.jmax);
      seenLo = std::min(seenLo, n);
      seenHi = std::max(seenHi, n);
    }
    // The sample only has to stay inside the limits. It need not touch both ends, so a wide range
    // cannot fail by chance.
    EXPECT_GE(seenLo, c.lo);
    EXPECT_LE(seenHi, c.hi);
  }
  // Both ends of a range are reached; the largest datagram is reachable.
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(JunkLength(50, 60));
  EXPECT_EQ(seen, (std::set<uint32_t>{50, 51, 52, 53, 54, 55, 56, 57, 58, 59}));
  bool top = false;
  for (int i = 0; i < 2000 && !top; ++i) top = JunkLength(2010, 9000) == 2016;
  EXPECT_TRUE(top);
}

TEST(JunkPackets, CountLengthsAndRandomContent) {
  JunkSettings junk;
  EXPECT_TRUE(JunkPackets(junk).empty());
  // Default settings produce no junk at all; a count has to be set first.
  junk.count = 3, junk.min = 50, junk.max = 60;
  auto train = JunkPackets(junk);
  ASSERT_EQ(train.size(), 3u);
  for (const auto& d : train) {
    EXPECT_GE(d.size(), 50u);
    EXPECT_LT(d.size(), 60u);
  }
  // Equal limits give a known length, so any difference between two datagrams must come from their
  // content.
  junk.min = 64, junk.max = 64;
  train = JunkPackets(junk);
  ASSERT_EQ(train.size(), 3u);
  for (const auto& d : train) ASSERT_EQ(d.size(), 64u);
  EXPECT_NE(train[0], train[1]);
  EXPECT_NE(train[0], std::vector<uint8_t>(64, 0));
  // Zero length does not lower the count: three datagrams still come back, each empty.
  junk.min = 0, junk.max = 0;
  train = JunkPackets(junk);
  ASSERT_EQ(train.size(), 3u);
  EXPECT_TRUE(train[2].empty());
}

TEST(JunkPackets, HugeCountIsCapped) {
  JunkSettings junk;
  junk.count = 4294967295u, junk.min = 10, junk.max = 10;
  EXPECT_EQ(JunkPackets(junk).size(), kMaxJunkCount);
}

// Each pair of rows sits on both sides of a limit. Prefix limits are 2016 less the message size:
// 1868 for 148, 1924 for 92, 1952 for 64 and 1984 for 32. Kind 5 is refused even with length 0.
TEST(SetTimeChecks, Table) {
  struct Case {
    const char* name;
    base::Error err;
    bool wantErr;
  } cases[] = {
      {"jc 0", CheckJunkCount(0), false},
      {"jc 128", CheckJunkCount(128), false},
      {"jc 129", CheckJunkCount(129), true},
      {"jmin 2016", CheckJunkMin(2016), false},
      {"jmin 2017", CheckJunkMin(2017), true},
      {"s1 1868", CheckPrefixLength(1, 1868), false},
      {"s1 1869", CheckPrefixLength(1, 1869), true},
      {"s2 1924", CheckPrefixLength(2, 1924), false},
      {"s2 1925", CheckPrefixLength(2, 1925), true},
      {"s3 1952", CheckPrefixLength(3, 1952), false},
      {"s3 1953", CheckPrefixLength(3, 1953), true},
      {"s4 1984", CheckPrefixLength(4, 1984), false},
      {"s4 1985", CheckPrefixLength(4, 1985), true},
      {"s4 65535", CheckPrefixLength(4, 65535), true},
      {"kind 5", CheckPrefixLength(5, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(c.err), c.wantErr) << c.name << ": " << c.err.Message();
  }
  EXPECT_EQ(CheckPrefixLength(1, 1869).Message(),
            "S1 of 1869 bytes leaves no room for its message in a 2016-byte datagram (at most 1868)");
  EXPECT_EQ(CheckJunkCount(129).Message(), "junk count 129 is above the limit of 128");
  // Room is 2016 - 32 less the prefix, and it stops at zero: a prefix of 5000 gives 0 rather than
  // a wrapped large number.
  EXPECT_EQ(TransportPayloadRoom(0), 1984u);
  EXPECT_EQ(TransportPayloadRoom(1984), 0u);
  EXPECT_EQ(TransportPayloadRoom(5000), 0u);
}

}  // namespace
}  // namespace device
