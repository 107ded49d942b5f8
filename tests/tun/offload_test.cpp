/*
 * Checks the joining of TCP segments into super-packets, and the splitting of such packets,
 * against packets built by hand and a checksum written separately here. Segments from makeSegment
 * go through Coalescer::Plan, groupBytes lays out a group as the device would write it, and split
 * takes it apart again; the result must equal the input byte for byte. Splitting is also tried on
 * a packet as the network stack hands it over, into separate buffers and in place. A checksum may
 * be finished at once or left in a PendingChecksum for later, and both ways must give the same
 * packet.
 */
#include "tun/offload.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tun::VirtioNetHdr;

// The Internet checksum the plain way, one 16-bit word at a time, apart from the code under test.
uint32_t onesSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
  // When sums are chained, only the last piece may therefore be of odd length. 32 bits hold 65537
  // words of 0xffff, more than any buffer here has.
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
// One pass may carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// True when the IPv4 header checksum (if IPv4) and the TCP or UDP checksum of `p` hold.
bool checksumsValid(const Bytes& p) {
  const bool v6 = (p[0] >> 4) == 6;
  // The low four bits of an IPv4 packet's first byte count 32-bit words: 0x45 gives 5 * 4 = 20
  // bytes. IPv6 is taken to have its fixed 40 bytes and no extension headers.
  const size_t ip = v6 ? 40 : size_t{p[0] & 0xfu} * 4;
  // The stored checksum is part of the sum, so an intact header folds to 0xffff.
  if (!v6 && fold(onesSum(p.data(), ip)) != 0xffff) return false;
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t upper = p.size() - ip;
  // The sum starts with the pseudo-header: both addresses, 32 bytes from offset 8 in IPv6 or 8
  // bytes from offset 12 in IPv4, then the protocol and the length.
  uint32_t sum = v6 ? onesSum(p.data() + 8, 32) : onesSum(p.data() + 12, 8);
  sum += proto + static_cast<uint32_t>(upper >> 16) + static_cast<uint32_t>(upper & 0xffff);
  return fold(onesSum(p.data() + ip, upper, sum)) == 0xffff;
}

// Writes the low 16 bits in network order and drops the rest; put32 relies on that for its second
// half.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

// The defaults give one valid IPv4 segment with only ACK set, so a test names just what it
// changes.
struct Seg {
  bool v6 = false;
  uint32_t seq = 1000;
  size_t payload = 1000;
  uint8_t flags = kAck;
  uint16_t id = 7;
  uint16_t srcPort = 40000;
  Bytes options;  // a multiple of 4
  // Start of the payload pattern; run() gives each segment another one, so payloads put in the
  // wrong order do not compare equal.
  uint8_t fill = 0;
  bool badChecksum = false;
};

// A TCP segment from 198.18.0.1 (2001:db8::1) to 198.18.0.2 (2001:db8::2) with valid checksums.
Bytes makeSegment(const Seg& s) {
  const size_t ip = s.v6 ? 40 : 20;
  const size_t tcp = 20 + s.options.size();
  Bytes p(ip + tcp + s.payload);
  uint8_t* h = p.data();
  if (s.v6) {
    h[0] = 0x60;
    // The IPv6 length leaves out the 40-byte header, while the IPv4 length below covers the whole
    // packet.
    put16(h + 4, static_cast<uint32_t>(tcp + s.payload));
    h[6] = 6;
    h[7] = 64;
    h[8] = 0x20, h[9] = 0x01, h[10] = 0x0d, h[11] = 0xb8, h[23] = 1;
    h[24] = 0x20, h[25] = 0x01, h[26] = 0x0d, h[27] = 0xb8, h[39] = 2;
  } else {
    h[0] = 0x45;
    put16(h + 2, static_cast<uint32_t>(p.size()));
    put16(h + 4, s.id);
    h[6] = 0x40;  // DF
    h[8] = 64;
    h[9] = 6;
    h[12] = 198, h[13] = 18, h[14] = 0, h[15] = 1;
    h[16] = 198, h[17] = 18, h[18] = 0, h[19] = 2;
    // Done after the other header fields are set, with the checksum field itself still zero.
    put16(h + 10, static_cast<uint16_t>(~fold(onesSum(h, 20))));
  }
  uint8_t* t = h + ip;
  put16(t, s.srcPort);
  put16(t + 2, 5201);
  put32(t + 4, s.seq);
  put32(t + 8, 77);
  // The header length goes in the high four bits, in 32-bit words: 32 bytes give 8, stored as
  // 0x80. This is why options must be a multiple of 4 bytes.
  t[12] = static_cast<uint8_t>((tcp / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, 512);
  if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
  for (size_t i = 0; i < s.payload; ++i) t[tcp + i] = static_cast<uint8_t>(s.fill + i * 7);
  uint32_t sum = s.v6 ? onesSum(h + 8, 32) : onesSum(h + 12, 8);
  sum += 6 + static_cast<uint32_t>(tcp + s.payload);
  put16(t + 16, static_cast<uint16_t>(~fold(onesSum(t, tcp + s.payload, sum))));
  // Flips one bit of the finished TCP checksum; the IP header stays valid.
  if (s.badChecksum) t[16] ^= 0x01;
  return p;
}

// `n` segments of one flow in sequence, each `size` bytes, the last `last` bytes.
std::vector<Seg> run(size_t n, size_t size, size_t last, bool v6 = false) {
  std::vector<Seg> out;
  uint32_t seq = 1000;
  for (size_t i = 0; i < n; ++i) {
    Seg s;
    s.v6 = v6;
    s.seq = seq;
    s.payload = i + 1 == n ? last : size;
    s.id = static_cast<uint16_t>(7 + i);
    s.fill = static_cast<uint8_t>(i);
    // Sequence numbers follow from the sizes given here, so a test that later shortens a segment
    // must renumber those after it.
    seq += static_cast<uint32_t>(s.payload);
    out.push_back(s);
  }
  return out;
}

// The bytes of a planned group as the device writes them: the header, the first packet, the
// payloads of the others.
Bytes groupBytes(const tun::Coalescer& c, const tun::WriteGroup& g, const std::vector<Bytes>& pkts, Bytes* hdrOut) {
  Bytes hdr(tun::kVirtioNetHdrLen);
  g.hdr.Encode(std::span<uint8_t, tun::kVirtioNetHdrLen>(hdr.data(), tun::kVirtioNetHdrLen));
  *hdrOut = hdr;
  Bytes out;
  // A group is a stretch of the shared members() list, which holds packet indexes. Only the first
  // packet keeps its headers; the others add their payload. The packets must be the ones given to
  // Plan, which got writable views of them.
  for (size_t k = 0; k < g.count; ++k) {
    const size_t i = c.members()[g.memberStart + k];
    const size_t skip = k == 0 ? 0 : c.headerLength(i);
    out.insert(out.end(), pkts[i].begin() + static_cast<std::ptrdiff_t>(skip), pkts[i].end());
  }
  return out;
}

// Splits what the stack hands over (header and packet) back into packets.
std::vector<Bytes> split(const Bytes& hdrBytes, const Bytes& pkt) {
  const VirtioNetHdr h =
      VirtioNetHdr::Decode(std::span<const uint8_t, tun::kVirtioNetHdrLen>(hdrBytes.data(), tun::kVirtioNetHdrLen));
  auto [n, err] = tun::SegmentCount(h, pkt);
  EXPECT_FALSE(err) << err.Message();
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes buf(2016);
    auto [len, werr] = tun::WriteSegment(h, pkt, i, buf);
    EXPECT_FALSE(werr) << werr.Message();
    buf.resize(len);
    // Left pending and completed later, the same packet; pending only where a checksum was left.
    Bytes later(2016);
    // Starts as something other than zero, so the check below also shows that WriteSegment clears
    // it when no checksum is left.
    tun::PendingChecksum pending{1, 1};
    auto [len2, err2] = tun::WriteSegment(h, pkt, i, later, &pending);
    EXPECT_FALSE(err2) << err2.Message();
    later.resize(len2);
    // A checksum is left when the packet is cut into several segments or the header asks for one.
    // A start of 0 means none, and CompleteChecksum then changes nothing.
    const bool left = n > 1 || (h.flags & tun::kVirtioNetHdrFNeedsCsum);
    EXPECT_EQ(pending.start != 0, left) << "segment " << i;
    tun::CompleteChecksum(later, pending);
    EXPECT_EQ(later, buf) << "segment " << i;
    out.push_back(buf);
  }
  return out;
}

// Every length and start offset around the word sizes, a long run of 0xff bytes (carries on
// every add) and a super-packet's length, with and without a starting sum.
TEST(Offload, ChecksumFoldMatchesTheWordByWordSum) {
  // The 64 spare bytes leave room for the start offsets: the furthest read ends at 3 + 65535.
  Bytes data(65536 + 64);
  uint32_t x = 12345;
  for (auto& b : data) {
    // A fixed generator, so every run sums the same bytes. Bits 16 to 23 are taken because the low
    // bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  const Bytes ones(70000, 0xff);
  struct Case {
    const Bytes* buf;
    size_t off, len;
  };
  std::vector<Case> cases;
  for (size_t off = 0; off < 9; ++off) {
    for (size_t len = 0; len < 80; ++len) cases.push_back({&data, off, len});
  }
  cases.push_back({&data, 3, 65535});
  cases.push_back({&data, 0, 65536});
  cases.push_back({&ones, 1, 69999});
  cases.push_back({&ones, 0, 33});
  for (const Case& c : cases) {
    // The starting sum is tried as nothing, as an ordinary value and as all ones, which makes the
    // first non-zero word carry.
    for (uint16_t initial : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xffff}}) {
      const uint8_t* p = c.buf->data() + c.off;
      const uint16_t want = fold(onesSum(p, c.len, initial));
      EXPECT_EQ(tun::ChecksumFold({p, c.len}, initial), want) << "offset " << c.off << " length " << c.len
                                                              << " initial " << initial;
    }
  }
}

// Each case lists its segments and the groups expected of them, as indexes into that list.
TEST(Offload, CoalesceThenSplitGivesBackEverySegment) {
  const Bytes ts = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};  // NOP NOP timestamps
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    std::vector<std::vector<size_t>> groups;
  };
  std::vector<Case> cases;
  {
    auto s = run(5, 1000, 1000);
    // A push ends a group, but the segment carrying it still joins.
    s[4].flags |= kPsh;
    cases.push_back({"IPv4, push on the last", s, {{0, 1, 2, 3, 4}}});
  }
  cases.push_back({"IPv6, short last segment", run(4, 1200, 300, true), {{0, 1, 2, 3}}});
  {
    auto s = run(6, 1000, 1000);
    s[3].payload = 400;
    // Renumbers the segments after the short one, in order, since each builds on the one before:
    // 4000 + 400 gives 4400, then 5400. What splits the group is then the size and not a gap.
    for (size_t i = 4; i < 6; ++i) s[i].seq = s[i - 1].seq + static_cast<uint32_t>(s[i - 1].payload);
    cases.push_back({"a short segment ends its group", s, {{0, 1, 2, 3}, {4, 5}}});
  }
  {
    auto s = run(4, 1000, 1000);
    s[1].flags |= kPsh;
    cases.push_back({"push in the middle", s, {{0, 1}, {2, 3}}});
  }
  {
    auto s = run(4, 1000, 1000);
    // FIN may neither join a group nor be followed in one, so the last segment is alone as well.
    s[2].flags |= kFin;
    cases.push_back({"FIN stays alone", s, {{0, 1}, {2}, {3}}});
  }
  {
    auto s = run(4, 1000, 1000);
    // Both move by the same amount, so there is one gap and they still join each other.
    s[2].seq += 1000;
    s[3].seq += 1000;
    cases.push_back({"a sequence gap", s, {{0, 1}, {2, 3}}});
  }
  {
    auto s = run(3, 1000, 1000);
    for (auto& x : s) x.options = ts;
    cases.push_back({"identical options", s, {{0, 1, 2}}});
    // Byte 7 is the lowest byte of the timestamp value. The case above already holds its own copy
    // of the segments, so changing them here is harmless.
    s[1].options[7] = 10;
    s[2].options[7] = 10;
    cases.push_back({"options that change", s, {{0}, {1, 2}}});
  }
  {
    // Groups come in the order of their first packets, and segments of another flow in between do
    // not end a group.
    auto a = run(2, 1000, 1000), b = run(2, 1000, 1000);
    for (auto& x : b) x.srcPort = 40001;
    cases.push_back({"two flows interleaved", {a[0], b[0], a[1], b[1]}, {{0, 2}, {1, 3}}});
  }
  {
    auto s = run(4, 1000, 1000);
    // The last segment is intact but does not follow on from segment 1, so it cannot join the
    // first group either.
    s[2].badChecksum = true;
    cases.push_back({"a damaged segment", s, {{0, 1}, {2}, {3}}});
  }
  {
    auto s = run(3, 1000, 1000);
    // The identifications run 7, 8 and should go on with 9.
    s[2].id = 99;
    cases.push_back({"identification out of step", s, {{0, 1}, {2}}});
  }
  {
    auto s = run(2, 1000, 1000);
    s[1].flags |= kCwr;
    cases.push_back({"congestion window reduced", s, {{0}, {1}}});
  }

  // One planner serves all cases, so anything left over from an earlier plan would show.
  tun::Coalescer c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Bytes> original;
    for (const auto& s : tc.segs) original.push_back(makeSegment(s));
    // Plan gets writable views, so it works on a copy and `original` stays as the reference.
    std::vector<Bytes> pkts = original;
    // The checks the decryption does ahead (TCPChecksumValid) agree with the independent sum,
    // and a plan told of them groups the same.
    std::vector<uint8_t> checked;
    for (const Bytes& p : original) {
      checked.push_back(tun::TCPChecksumValid(p) ? 1 : 0);
      EXPECT_EQ(checked.back() != 0, checksumsValid(p));
    }
    for (const bool told : {true, false}) {
      std::vector<Bytes> again = original;
      std::vector<std::span<uint8_t>> spans(again.begin(), again.end());
      // An empty list of flags tells the plan nothing, and it has to find the damaged segment
      // itself.
      c.Plan(spans, told ? std::span<const uint8_t>(checked) : std::span<const uint8_t>{});
      ASSERT_EQ(c.groups().size(), tc.groups.size()) << told;
    }
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    c.Plan(spans, checked);
    ASSERT_EQ(c.groups().size(), tc.groups.size());
    for (size_t g = 0; g < tc.groups.size(); ++g) {
      const tun::WriteGroup& wg = c.groups()[g];
      ASSERT_EQ(wg.count, tc.groups[g].size()) << "group " << g;
      for (size_t k = 0; k < wg.count; ++k) EXPECT_EQ(c.members()[wg.memberStart + k], tc.groups[g][k]);
      Bytes hdr;
      const Bytes super = groupBytes(c, wg, pkts, &hdr);
      // A packet that found no partner goes out unchanged and with no segmentation type.
      if (wg.count == 1) {
        EXPECT_EQ(wg.hdr.gsoType, tun::kVirtioNetHdrGSONone);
        EXPECT_EQ(super, original[tc.groups[g][0]]);
        continue;
      }
      const auto back = split(hdr, super);
      ASSERT_EQ(back.size(), wg.count);
      for (size_t k = 0; k < back.size(); ++k) {
        // Byte for byte, so lengths, identifications, flags and checksums must all come back and
        // not just the payload.
        EXPECT_EQ(back[k], original[tc.groups[g][k]]) << "group " << g << " segment " << k;
        EXPECT_TRUE(checksumsValid(back[k]));
      }
    }
  }
}

// A super-packet as the stack hands it over: one TCP header, 3500 bytes, segment size 1448.
TEST(Offload, SplitSuperPacket) {
  // Both families share one set of expectations, apart from the header length and the IPv4
  // identification.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Seg s;
    s.v6 = v6;
    s.payload = 3500;
    s.flags = kAck | kPsh | kFin | kCwr;
    s.options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};
    Bytes pkt = makeSegment(s);
    // 20 bytes of TCP header and 12 of options make 32, so the headers take 52 bytes in IPv4 and
    // 72 in IPv6.
    const size_t ip = v6 ? 40 : 20, hdr = ip + 32;
    // The stack leaves only the pseudo-header sum in the checksum field.
    put16(pkt.data() + ip + 16, 0x1234);
    VirtioNetHdr h;
    h.flags = tun::kVirtioNetHdrFNeedsCsum;
    // The IPv4 round also sets the ECN bit, so the type has to be recognised with that bit
    // present.
    h.gsoType = v6 ? tun::kVirtioNetHdrGSOTCPv6 : (tun::kVirtioNetHdrGSOTCPv4 | tun::kVirtioNetHdrGSOECN);
    h.hdrLen = static_cast<uint16_t>(hdr);
    h.gsoSize = 1448;
    h.csumStart = static_cast<uint16_t>(ip);
    // Counted from csumStart: the checksum field is 16 bytes into the TCP header.
    h.csumOffset = 16;
    Bytes hb(tun::kVirtioNetHdrLen);
    h.Encode(std::span<uint8_t, tun::kVirtioNetHdrLen>(hb.data(), tun::kVirtioNetHdrLen));
    const auto segs = split(hb, pkt);
    ASSERT_EQ(segs.size(), 3u);
    // 3500 = 1448 + 1448 + 604.
    const size_t sizes[] = {1448, 1448, 604};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const Bytes& g = segs[k];
      ASSERT_EQ(g.size(), hdr + sizes[k]);
      // The 0x1234 put in the checksum field is not the true pseudo-header sum, so valid segments
      // show that each sum is worked out afresh.
      EXPECT_TRUE(checksumsValid(g));
      const uint8_t* t = g.data() + ip;
      // The sequence number grows by the payload already sent: 1000, 2448, 3896.
      EXPECT_EQ(uint32_t(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]), 1000 + 1448 * k);
      const uint8_t flags = t[13];
      // CWR belongs to the first segment only, PSH and FIN to the last only, and ACK to all of
      // them.
      EXPECT_EQ((flags & kCwr) != 0, k == 0);
      EXPECT_EQ((flags & (kPsh | kFin)) != 0, k == 2);
      EXPECT_TRUE(flags & kAck);
      EXPECT_EQ(std::memcmp(g.data() + hdr, pkt.data() + hdr + 1448 * k, sizes[k]), 0);
      if (!v6) {
        // IPv4 identifications count up from the super-packet's: 7, 8, 9. IPv6 has no such field.
        EXPECT_EQ(g[4] << 8 | g[5], 7 + static_cast<int>(k));
      }
    }

    // Read scattered, each segment's payload already behind room for its headers, the first
    // where the super-packet's headers are: finished in place, the same segments.
    EXPECT_EQ(tun::SegmentHeaderLength(h, pkt), hdr);
    const Bytes headers(pkt.begin(), pkt.begin() + hdr);
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      // The first buffer already holds the headers, and the call below reads them from that same
      // buffer while finishing it. The others start as 0xAA with five bytes to spare, so a header
      // byte left unwritten shows and the returned length cannot simply be the buffer's size.
      Bytes out(k == 0 ? Bytes(pkt.begin(), pkt.begin() + hdr + sizes[k]) : Bytes(hdr + sizes[k] + 5, 0xAA));
      if (k > 0) std::memcpy(out.data() + hdr, pkt.data() + hdr + 1448 * k, sizes[k]);
      const size_t n = tun::FinishSegmentInPlace(k == 0 ? std::span<const uint8_t>(out.data(), hdr) : headers, k, 3,
                                                 1448, sizes[k], out);
      ASSERT_EQ(n, segs[k].size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), segs[k]);

      // The same again with the checksum left pending, starting from fresh buffers because the
      // first ones are already finished.
      Bytes later(k == 0 ? Bytes(pkt.begin(), pkt.begin() + hdr + sizes[k]) : Bytes(hdr + sizes[k] + 5, 0xAA));
      if (k > 0) std::memcpy(later.data() + hdr, pkt.data() + hdr + 1448 * k, sizes[k]);
      tun::PendingChecksum pending;
      const size_t m = tun::FinishSegmentInPlace(k == 0 ? std::span<const uint8_t>(later.data(), hdr) : headers, k,
                                                 3, 1448, sizes[k], later, &pending);
      ASSERT_EQ(m, n);
      EXPECT_EQ(pending.start, ip);
      EXPECT_EQ(pending.offset, 16);
      later.resize(m);
      tun::CompleteChecksum(later, pending);
      EXPECT_EQ(later, segs[k]);
    }
    VirtioNetHdr udp = h;
    // On the IPv6 packet this type contradicts the version in the header, and the length comes
    // back as 0.
    udp.gsoType = tun::kVirtioNetHdrGSOTCPv4;
    EXPECT_EQ(tun::SegmentHeaderLength(udp, pkt), v6 ? 0u : hdr) << "family against the header's type";
  }
}

// What the TCP check accepts: whole TCP packets of either family with a valid checksum; a
// checksum told valid is not summed again by the plan, so a wrong flag shows in the grouping.
TEST(Offload, TCPChecksumValidAndPlansToldOfIt) {
  Seg v6;
  v6.v6 = true;
  const Bytes good4 = makeSegment(Seg{}), good6 = makeSegment(v6);
  Seg bad;
  bad.badChecksum = true;
  const Bytes bad4 = makeSegment(bad);
  Bytes notTcp = good4;
  notTcp[9] = 17;
  // Thirty bytes hold the IP header and only half of the TCP header.
  const Bytes shortPkt(good4.begin(), good4.begin() + 30);
  struct Case {
    const char* name;
    const Bytes* pkt;
    bool valid;
  };
  const Case cases[] = {{"IPv4", &good4, true},     {"IPv6", &good6, true},        {"damaged", &bad4, false},
                        {"not TCP", &notTcp, false}, {"cut short", &shortPkt, false}};
  for (const Case& c : cases) EXPECT_EQ(tun::TCPChecksumValid(*c.pkt), c.valid) << c.name;

  auto segs = run(3, 1000, 1000);
  segs[1].badChecksum = true;
  tun::Coalescer planner;
  struct Told {
    // One flag per packet, 1 for a checksum already found valid. With 0 for the damaged middle
    // one, the outer two do not follow on from each other, which makes three groups.
    std::array<uint8_t, 3> checked;
    size_t groups;
  };
  // Told wrongly that the damaged one is valid, the plan believes it (the flag is a promise).
  for (const Told& t : {Told{{1, 1, 1}, 1}, Told{{1, 0, 1}, 3}, Told{{0, 0, 0}, 3}}) {
    // Built anew for each round, because Plan may write to the packets it is given.
    std::vector<Bytes> pkts;
    for (const auto& x : segs) pkts.push_back(makeSegment(x));
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    planner.Plan(spans, t.checked);
    EXPECT_EQ(planner.groups().size(), t.groups);
  }
}

TEST(Offload, SinglePacketsAndBadHeaders) {
  // A UDP packet whose checksum the stack left to finish.
  Bytes udp(20 + 8 + 30, 0);
  udp[0] = 0x45;
  put16(udp.data() + 2, static_cast<uint32_t>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  udp[12] = 198, udp[13] = 18, udp[15] = 1, udp[16] = 198, udp[17] = 18, udp[19] = 2;
  put16(udp.data() + 10, static_cast<uint16_t>(~fold(onesSum(udp.data(), 20))));
  // The UDP length covers its own 8 header bytes and the 30 of payload.
  put16(udp.data() + 24, 38);
  for (size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<uint8_t>(i);
  const uint32_t pseudo = onesSum(udp.data() + 12, 8) + 17 + 38;
  // Stored as the plain folded sum and not its complement, the form in which a checksum is left
  // for a later stage to finish.
  put16(udp.data() + 26, fold(pseudo));
  VirtioNetHdr h;
  h.flags = tun::kVirtioNetHdrFNeedsCsum;
  // Summing starts at byte 20, and the result goes 6 bytes further on, at byte 26.
  h.csumStart = 20;
  h.csumOffset = 6;
  Bytes out(2016);
  auto [n, err] = tun::WriteSegment(h, udp, 0, out);
  ASSERT_FALSE(err) << err.Message();
  out.resize(n);
  EXPECT_TRUE(checksumsValid(out));
  EXPECT_EQ(tun::SegmentCount(VirtioNetHdr{}, udp).value, 1u);
  // Left pending, the field keeps the pseudo-header sum until completed; a pending checksum
  // outside the packet, or none, changes nothing.
  Bytes later(2016);
  tun::PendingChecksum pending;
  ASSERT_EQ(tun::WriteSegment(h, udp, 0, later, &pending).value, udp.size());
  later.resize(udp.size());
  EXPECT_EQ(later, udp);
  EXPECT_EQ(pending.start, 20);
  EXPECT_EQ(pending.offset, 6);
  // The second one points to byte 20 + 60 = 80 of a 58-byte packet.
  for (const tun::PendingChecksum ignored : {tun::PendingChecksum{}, tun::PendingChecksum{20, 60}}) {
    Bytes same = later;
    tun::CompleteChecksum(same, ignored);
    EXPECT_EQ(same, later);
  }
  tun::CompleteChecksum(later, pending);
  EXPECT_EQ(later, out);

  const Bytes tcp4 = makeSegment(Seg{});
  struct Bad {
    const char* name;
    VirtioNetHdr h;
    const Bytes* pkt;
  };
  // Each header is wrong in one way, so a refusal can be traced to one rule. For the last, 50 + 10
  // lies beyond the 58 bytes of the UDP packet.
  VirtioNetHdr noSize, wrongFamily, udpL4, offsetOut;
  noSize.gsoType = tun::kVirtioNetHdrGSOTCPv4;
  wrongFamily.gsoType = tun::kVirtioNetHdrGSOTCPv6;
  wrongFamily.gsoSize = 500;
  udpL4.gsoType = 5;
  udpL4.gsoSize = 500;
  offsetOut.flags = tun::kVirtioNetHdrFNeedsCsum;
  offsetOut.csumStart = 50;
  offsetOut.csumOffset = 10;
  const Bad bad[] = {{"no segment size", noSize, &tcp4},
                     {"IPv6 type on IPv4", wrongFamily, &tcp4},
                     {"UDP segmentation", udpL4, &tcp4},
                     {"checksum beyond the packet", offsetOut, &udp}};
  for (const auto& b : bad) {
    // Both calls must refuse, since WriteSegment may not count on SegmentCount having been asked
    // first.
    EXPECT_TRUE(tun::SegmentCount(b.h, *b.pkt).err) << b.name;
    Bytes o(2016);
    EXPECT_TRUE(tun::WriteSegment(b.h, *b.pkt, 0, o).err) << b.name;
  }
  // A segment that does not fit its buffer is refused, not cut.
  Bytes small(100);
  // The packet is 1040 bytes long: 20 + 20 of headers and 1000 of payload.
  EXPECT_TRUE(tun::WriteSegment(VirtioNetHdr{}, tcp4, 0, small).err);
}

}  // namespace
