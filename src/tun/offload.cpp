#include "tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.h"
#include "base/wire.h"

namespace tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPSyn = 0x02;
constexpr uint8_t kTCPRst = 0x04;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPAck = 0x10;
constexpr uint8_t kTCPCwr = 0x80;
// Open flows tracked at once while planning; beyond them a packet starts a group of its own.
constexpr size_t kMaxOpenFlows = 16;

// Header fields at offsets the caller has checked against the packet's length.
uint16_t be16(const uint8_t* p) { return base::LoadBE16(base::Bytes2(p, 2)); }
uint32_t be32(const uint8_t* p) { return base::LoadBE32(base::Bytes4(p, 4)); }
void put16(uint8_t* p, uint16_t v) { base::StoreBE16(std::span<uint8_t, 2>(p, 2), v); }
void put32(uint8_t* p, uint32_t v) { base::StoreBE32(std::span<uint8_t, 4>(p, 4), v); }

uint16_t addFold(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Recomputes the IPv4 header checksum of the 20-byte header at `ip`.
void fixIPv4Checksum(uint8_t* ip, size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~ChecksumFold({ip, ihl})));
}

// The layout of a TCP packet: IP header length, TCP header length. False when it is none.
bool tcpLayout(std::span<const uint8_t> pkt, bool* v6, size_t* ipLen, size_t* tcpLen) {
  if (pkt.empty()) return false;
  const uint8_t version = pkt[0] >> 4;
  if (version == 4) {
    if (pkt.size() < 20) return false;
    *ipLen = size_t{pkt[0] & 0x0fu} * 4;
    if (*ipLen < 20 || pkt[9] != kProtoTCP) return false;
    *v6 = false;
  } else if (version == 6) {
    // Extension headers are not looked through: such packets are not segmented here.
    if (pkt.size() < 40 || pkt[6] != kProtoTCP) return false;
    *ipLen = 40;
    *v6 = true;
  } else {
    return false;
  }
  if (pkt.size() < *ipLen + 20) return false;
  *tcpLen = static_cast<size_t>(pkt[*ipLen + 12] >> 4) * 4;
  return *tcpLen >= 20 && pkt.size() >= *ipLen + *tcpLen;
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(std::span<const uint8_t, kVirtioNetHdrLen> b) {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = base::LoadLE16(b.subspan<2, 2>());
  h.gsoSize = base::LoadLE16(b.subspan<4, 2>());
  h.csumStart = base::LoadLE16(b.subspan<6, 2>());
  h.csumOffset = base::LoadLE16(b.subspan<8, 2>());
  return h;
}

void VirtioNetHdr::Encode(std::span<uint8_t, kVirtioNetHdrLen> b) const {
  b[0] = flags;
  b[1] = gsoType;
  base::StoreLE16(b.subspan<2, 2>(), hdrLen);
  base::StoreLE16(b.subspan<4, 2>(), gsoSize);
  base::StoreLE16(b.subspan<6, 2>(), csumStart);
  base::StoreLE16(b.subspan<8, 2>(), csumOffset);
}

uint16_t ChecksumFold(std::span<const uint8_t> data, uint16_t initial) {
  // The ones' complement sum is the same whatever the width of the words added and in whatever
  // byte order, as long as every carry comes back in: eight bytes go in at a time as a word in
  // the host's order, and the folded sum is turned to network order at the end.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  const auto swap16 = [](uint16_t v) { return static_cast<uint16_t>(v >> 8 | v << 8); };
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t a = kLittle ? swap16(initial) : initial, b = 0;
  uint64_t ca = 0, cb = 0;
  auto load = [](const uint8_t* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  while (n >= 16) {
    const uint64_t x = load(p), y = load(p + 8);
    a += x;
    ca += a < x;
    b += y;
    cb += b < y;
    p += 16;
    n -= 16;
  }
  if (n) {
    // The tail, padded with zeros as the checksum pads an odd last byte.
    uint8_t last[16] = {};
    std::memcpy(last, p, n);
    const uint64_t x = load(last), y = load(last + 8);
    a += x;
    ca += a < x;
    b += y;
    cb += b < y;
  }
  // Two 64-bit sums and their carries, each below 2^64: folded with their carries to 16 bits.
  uint64_t sum = (a & 0xffffffff) + (a >> 32) + (b & 0xffffffff) + (b >> 32) + ca + cb;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<uint16_t>(sum);
  return kLittle ? swap16(folded) : folded;
}

uint16_t PseudoHeaderSum(std::span<const uint8_t> ip, uint8_t protocol, uint32_t upperLength) {
  uint16_t s;
  if ((ip[0] >> 4) == 6) {
    s = ChecksumFold(ip.subspan(8, 32));
  } else {
    s = ChecksumFold(ip.subspan(12, 8));
  }
  s = addFold(s, protocol);
  s = addFold(s, upperLength >> 16);
  return addFold(s, upperLength & 0xffff);
}

base::Result<size_t> SegmentCount(const VirtioNetHdr& h, std::span<const uint8_t> pkt) {
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~kVirtioNetHdrGSOECN);
  if (type == kVirtioNetHdrGSONone) {
    if ((h.flags & kVirtioNetHdrFNeedsCsum) && size_t{h.csumStart} + h.csumOffset + 2 > pkt.size()) {
      return {0, base::Errorf("checksum offset %d+%d beyond a %d-byte packet", h.csumStart, h.csumOffset,
                              pkt.size())};
    }
    return {1, {}};
  }
  if (type != kVirtioNetHdrGSOTCPv4 && type != kVirtioNetHdrGSOTCPv6) {
    return {0, base::Errorf("unsupported segmentation type %d", h.gsoType)};
  }
  bool v6;
  size_t ipLen, tcpLen;
  if (!tcpLayout(pkt, &v6, &ipLen, &tcpLen) || v6 != (type == kVirtioNetHdrGSOTCPv6)) {
    return {0, base::Errorf("segmentation type %d on a packet that is not TCP of that family", h.gsoType)};
  }
  if (h.gsoSize == 0) return {0, base::Error::New("segmentation without a segment size")};
  const size_t payload = pkt.size() - ipLen - tcpLen;
  if (payload == 0) return {1, {}};
  return {(payload + h.gsoSize - 1) / h.gsoSize, {}};
}

base::Result<size_t> WriteSegment(const VirtioNetHdr& h, std::span<const uint8_t> pkt, size_t index,
                                  std::span<uint8_t> out, PendingChecksum* pending) {
  if (pending) *pending = {};
  auto [count, err] = SegmentCount(h, pkt);
  if (err) return {0, err};
  if (index >= count) return {0, base::Errorf("segment %d of %d", index, count)};
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~kVirtioNetHdrGSOECN);
  if (type == kVirtioNetHdrGSONone || count == 1) {
    if (pkt.size() > out.size()) return {0, base::Errorf("a %d-byte packet in %d bytes", pkt.size(), out.size())};
    std::memcpy(out.data(), pkt.data(), pkt.size());
    if (h.flags & kVirtioNetHdrFNeedsCsum) {
      // The field holds the pseudo-header sum; the sum over the rest completes it.
      const size_t at = size_t{h.csumStart} + h.csumOffset;
      if (at + 2 > pkt.size()) return {0, base::Error::New("checksum offset beyond the packet")};
      if (pending && h.csumStart != 0) {
        *pending = {h.csumStart, h.csumOffset};
        return {pkt.size(), {}};
      }
      const uint16_t sum = ChecksumFold(std::span<const uint8_t>(out.data(), pkt.size()).subspan(h.csumStart));
      put16(out.data() + at, static_cast<uint16_t>(~sum));
    }
    return {pkt.size(), {}};
  }
  // SegmentCount checked the layout already.
  bool v6 = false;
  size_t ipLen = 0, tcpLen = 0;
  (void)tcpLayout(pkt, &v6, &ipLen, &tcpLen);
  const size_t hdr = ipLen + tcpLen;
  const size_t payload = pkt.size() - hdr;
  const size_t from = index * h.gsoSize;
  const size_t len = std::min<size_t>(h.gsoSize, payload - from);
  if (hdr + len > out.size()) return {0, base::Errorf("a %d-byte segment in %d bytes", hdr + len, out.size())};
  std::memcpy(out.data() + hdr, pkt.data() + hdr + from, len);
  return {FinishSegmentInPlace(pkt.first(hdr), index, count, h.gsoSize, len, out, pending), {}};
}

size_t SegmentHeaderLength(const VirtioNetHdr& h, std::span<const uint8_t> head) {
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~kVirtioNetHdrGSOECN);
  bool v6;
  size_t ipLen, tcpLen;
  if (!tcpLayout(head, &v6, &ipLen, &tcpLen) || v6 != (type == kVirtioNetHdrGSOTCPv6)) return 0;
  return ipLen + tcpLen;
}

size_t FinishSegmentInPlace(std::span<const uint8_t> headers, size_t index, size_t count, size_t gsoSize, size_t len,
                            std::span<uint8_t> out, PendingChecksum* pending) {
  bool v6;
  size_t ipLen, tcpLen;
  tcpLayout(headers, &v6, &ipLen, &tcpLen);
  const size_t hdr = ipLen + tcpLen;
  const size_t from = index * gsoSize;
  uint8_t* o = out.data();
  const uint8_t* pkt = headers.data();
  // Fields of the super-packet read before they are overwritten, as `out` may hold them. The
  // sums come from the source too: reading back headers just stored into `out` stalls on them.
  const uint16_t id = be16(pkt + 4);
  const uint32_t seq = be32(pkt + ipLen + 4);
  const uint16_t pseudo = PseudoHeaderSum({pkt, hdr}, kProtoTCP, static_cast<uint32_t>(tcpLen + len));
  uint32_t ipSum = 0;  // the IPv4 header but its length, identification and checksum
  if (!v6) {
    for (size_t w = 0; w < ipLen / 2; ++w) {
      if (w != 1 && w != 2 && w != 5) ipSum += be16(pkt + 2 * w);
    }
  }
  if (o != pkt) std::memcpy(o, pkt, hdr);

  if (v6) {
    put16(o + 4, static_cast<uint16_t>(tcpLen + len));
  } else {
    const auto newId = static_cast<uint16_t>(id + index);
    put16(o + 2, static_cast<uint16_t>(hdr + len));
    put16(o + 4, newId);
    put16(o + 10, static_cast<uint16_t>(~addFold(ipSum, static_cast<uint32_t>(hdr + len) + newId)));
  }
  uint8_t* tcp = o + ipLen;
  put32(tcp + 4, seq + static_cast<uint32_t>(from));
  if (index + 1 < count) tcp[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
  if (index > 0) tcp[13] &= static_cast<uint8_t>(~kTCPCwr);
  put16(tcp + 16, 0);
  if (pending) {
    put16(tcp + 16, pseudo);
    *pending = {static_cast<uint16_t>(ipLen), 16};
  } else {
    put16(tcp + 16, static_cast<uint16_t>(~ChecksumFold({tcp, tcpLen + len}, pseudo)));
  }
  return hdr + len;
}

bool Coalescer::joins(const open& o, std::span<const std::span<uint8_t>> packets, size_t i) const {
  if (o.closed) return false;
  const segment& f = info_[o.first];
  const segment& s = info_[i];
  if (s.v6 != f.v6 || s.hdrLen != f.hdrLen || s.ipLen != f.ipLen) return false;
  if (s.seq != o.nextSeq || s.payload > f.payload) return false;
  if (size_t{f.hdrLen} + o.total + s.payload > kMaxSuperPacket) return false;
  const uint8_t* a = packets[o.first].data();
  const uint8_t* b = packets[i].data();
  const uint8_t* l = packets[o.last].data();
  if (f.v6) {
    // Traffic class, flow label, next header, hop limit and both addresses.
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    // Everything but the total length, identification and header checksum.
    if (a[1] != b[1] || a[6] != b[6] || a[7] != b[7] || std::memcmp(a + 8, b + 8, 2) != 0 ||
        std::memcmp(a + 12, b + 12, f.ipLen - 12) != 0) {
      return false;
    }
    // Identifications count up, as splitting makes them again.
    if (be16(b + 4) != static_cast<uint16_t>(be16(l + 4) + 1)) return false;
  }
  const uint8_t* ta = a + f.ipLen;
  const uint8_t* tb = b + f.ipLen;
  // Ports; acknowledgment, offset, window, urgent pointer and options; flags but PSH.
  if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 5) != 0 ||
      std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 18, tb + 18, f.hdrLen - f.ipLen - 18) != 0) {
    return false;
  }
  return (ta[13] & ~kTCPPsh) == (tb[13] & ~kTCPPsh);
}

void Coalescer::finish(const open& o, std::span<const std::span<uint8_t>> packets) {
  WriteGroup& g = groups_[o.group];
  if (groupMembers_[o.group].size() < 2) return;
  const segment& f = info_[o.first];
  uint8_t* a = packets[o.first].data();
  const size_t total = size_t{f.hdrLen} + o.total;
  if (f.v6) {
    put16(a + 4, static_cast<uint16_t>(total - 40));
  } else {
    put16(a + 2, static_cast<uint16_t>(total));
    fixIPv4Checksum(a, f.ipLen);
  }
  uint8_t* tcp = a + f.ipLen;
  tcp[13] = static_cast<uint8_t>((tcp[13] & ~kTCPPsh) | (info_[o.last].flags & kTCPPsh));
  // The stack completes the checksum from the pseudo-header sum left in the field.
  const uint32_t tcpLength = static_cast<uint32_t>(f.hdrLen - f.ipLen + o.total);
  put16(tcp + 16, PseudoHeaderSum({a, f.ipLen}, kProtoTCP, tcpLength));
  g.hdr.flags = kVirtioNetHdrFNeedsCsum;
  g.hdr.gsoType = f.v6 ? kVirtioNetHdrGSOTCPv6 : kVirtioNetHdrGSOTCPv4;
  g.hdr.hdrLen = f.hdrLen;
  g.hdr.gsoSize = static_cast<uint16_t>(f.payload);
  g.hdr.csumStart = f.ipLen;
  g.hdr.csumOffset = 16;
}

bool TCPChecksumValid(std::span<const uint8_t> pkt) {
  bool v6;
  size_t ipLen, tcpLen;
  if (!tcpLayout(pkt, &v6, &ipLen, &tcpLen)) return false;
  const uint16_t pseudo = PseudoHeaderSum(pkt, kProtoTCP, static_cast<uint32_t>(pkt.size() - ipLen));
  return ChecksumFold(pkt.subspan(ipLen), pseudo) == 0xffff;
}

void Coalescer::Plan(std::span<const std::span<uint8_t>> packets, std::span<const uint8_t> checked) {
  info_.assign(packets.size(), segment{});
  groups_.clear();
  members_.clear();
  open_.clear();
  size_t used = 0;  // groupMembers_ entries in use; their capacity is kept
  auto newGroup = [&](size_t i) {
    if (used == groupMembers_.size()) groupMembers_.emplace_back();
    groupMembers_[used].clear();
    groupMembers_[used].push_back(i);
    groups_.push_back(WriteGroup{});
    return used++;
  };

  for (size_t i = 0; i < packets.size(); ++i) {
    const std::span<const uint8_t> pkt = packets[i];
    segment& s = info_[i];
    bool v6;
    size_t ipLen, tcpLen;
    bool ok = tcpLayout(pkt, &v6, &ipLen, &tcpLen);
    if (ok && !v6) {
      // Whole, unfragmented, no IP options.
      ok = ipLen == 20 && be16(pkt.data() + 2) == pkt.size() && (be16(pkt.data() + 6) & 0x3fff) == 0;
    }
    if (ok && v6) ok = size_t{be16(pkt.data() + 4)} + 40 == pkt.size();
    if (ok) {
      const uint8_t flags = pkt[ipLen + 13];
      ok = (flags & ~(kTCPAck | kTCPPsh)) == 0 && (flags & kTCPAck) && pkt.size() > ipLen + tcpLen;
      s.flags = flags;
    }
    // A damaged segment is left to the stack to drop, never folded into a good one.
    if (ok && (checked.size() <= i || !checked[i])) {
      const uint16_t pseudo = PseudoHeaderSum(pkt, kProtoTCP, static_cast<uint32_t>(pkt.size() - ipLen));
      ok = ChecksumFold(pkt.subspan(ipLen), pseudo) == 0xffff;
    }
    if (!ok) {
      newGroup(i);
      continue;
    }
    s.tcp = true;
    s.v6 = v6;
    s.ipLen = static_cast<uint16_t>(ipLen);
    s.hdrLen = static_cast<uint16_t>(ipLen + tcpLen);
    s.payload = static_cast<uint32_t>(pkt.size() - ipLen - tcpLen);
    s.seq = be32(pkt.data() + ipLen + 4);

    // The open group of this flow, if any: same addresses and ports.
    auto sameFlow = [&](const open& o) {
      const segment& f = info_[o.first];
      if (f.v6 != v6 || f.ipLen != ipLen) return false;
      const uint8_t* a = packets[o.first].data();
      const size_t addr = v6 ? 8 : 12, addrLen = v6 ? 32 : 8;
      return std::memcmp(a + addr, pkt.data() + addr, addrLen) == 0 &&
             std::memcmp(a + ipLen, pkt.data() + ipLen, 4) == 0;
    };
    auto it = std::find_if(open_.begin(), open_.end(), sameFlow);
    if (it != open_.end() && joins(*it, packets, i)) {
      groupMembers_[it->group].push_back(i);
      it->last = i;
      it->nextSeq += s.payload;
      it->total += s.payload;
      // A shorter segment or a push ends what may follow in this group.
      if (s.payload < info_[it->first].payload || (s.flags & kTCPPsh)) it->closed = true;
      continue;
    }
    const open fresh{newGroup(i), i, i, s.seq + s.payload, s.payload, (s.flags & kTCPPsh) != 0};
    if (it != open_.end()) {
      // Later segments of the flow must not join the older group: they would overtake this one.
      finish(*it, packets);
      *it = fresh;
    } else if (open_.size() < kMaxOpenFlows) {
      open_.push_back(fresh);
    }
  }
  for (const open& o : open_) finish(o, packets);
  for (size_t g = 0; g < groups_.size(); ++g) {
    groups_[g].memberStart = members_.size();
    groups_[g].count = groupMembers_[g].size();
    members_.insert(members_.end(), groupMembers_[g].begin(), groupMembers_[g].end());
  }
}

}  // namespace tun
