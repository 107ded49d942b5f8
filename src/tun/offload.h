// TCP segmentation offload between a TUN device and the tunnel, without any OS header:
// the 10-byte virtio-net header a Linux TUN with IFF_VNET_HDR puts in front of every packet,
// splitting a TCP super-packet from the stack into MTU-sized segments with correct checksums,
// and coalescing consecutive in-order TCP segments of a flow into one super-packet on write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tun/tun.h"

namespace tun {

inline constexpr size_t kVirtioNetHdrLen = 10;
inline constexpr uint8_t kVirtioNetHdrFNeedsCsum = 1;
inline constexpr uint8_t kVirtioNetHdrGSONone = 0;
inline constexpr uint8_t kVirtioNetHdrGSOTCPv4 = 1;
inline constexpr uint8_t kVirtioNetHdrGSOTCPv6 = 4;
inline constexpr uint8_t kVirtioNetHdrGSOECN = 0x80;
// The largest IP packet a super-packet may be.
inline constexpr size_t kMaxSuperPacket = 65535;

// The header's fields in host byte order, as the TUN device reads and writes them.
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(std::span<const uint8_t, kVirtioNetHdrLen> b);
  void Encode(std::span<uint8_t, kVirtioNetHdrLen> b) const;
};

// The one's complement sum of `data` (big-endian 16-bit words, an odd last byte padded with
// zero) added to `initial`, folded to 16 bits; not inverted.
uint16_t ChecksumFold(std::span<const uint8_t> data, uint16_t initial = 0);
// The pseudo-header sum of an IPv4 or IPv6 packet's addresses, protocol and upper-layer length.
uint16_t PseudoHeaderSum(std::span<const uint8_t> ipPacket, uint8_t protocol, uint32_t upperLength);

// How many packets the TUN packet `pkt` with header `h` becomes: 1 without segmentation,
// else the number of TCP segments. Error for a header or packet that does not add up.
base::Result<size_t> SegmentCount(const VirtioNetHdr& h, std::span<const uint8_t> pkt);
// Writes packet `index` (below SegmentCount) of `pkt` into `out` and returns its length: the
// packet itself with a pending checksum completed, or a TCP segment with its own IP length,
// IPv4 identification and header checksum, sequence number, flags (FIN and PSH only on the
// last, CWR only on the first) and full TCP checksum. Error when it does not fit `out`.
// With `pending`, the transport checksum is left for CompleteChecksum and *pending says where
// (start 0 when nothing was left).
base::Result<size_t> WriteSegment(const VirtioNetHdr& h, std::span<const uint8_t> pkt, size_t index,
                                  std::span<uint8_t> out, PendingChecksum* pending = nullptr);

// The length of the IP and TCP headers of a super-packet whose first bytes are `head` (for
// a header that segments), 0 when they are not a TCP packet of the header's family.
size_t SegmentHeaderLength(const VirtioNetHdr& h, std::span<const uint8_t> head);
// As WriteSegment, for a super-packet read scattered so that segment `index`'s `len` payload
// bytes already sit in `out` behind room for the headers: copies `headers` (the super-packet's
// own IP and TCP headers, as read) in front of them and finishes the segment as WriteSegment
// does (with `pending`, as WriteSegment too). `out` may be where `headers` lie. Returns the
// segment's length.
size_t FinishSegmentInPlace(std::span<const uint8_t> headers, size_t index, size_t count, size_t gsoSize, size_t len,
                            std::span<uint8_t> out, PendingChecksum* pending = nullptr);

// True when `pkt`, a whole IPv4 or IPv6 packet, is TCP with a valid checksum.
bool TCPChecksumValid(std::span<const uint8_t> pkt);

// One write to the TUN device: `count` packets from `first`, in order, in `members`.
// A group of one is written as it is; a larger group is its first packet (headers rewritten by
// Plan for the whole group) followed by the payloads of the others, under `hdr`.
struct WriteGroup {
  VirtioNetHdr hdr;
  size_t memberStart = 0;  // into Coalescer::members()
  size_t count = 0;
};

// Plans the writes of a batch of IP packets. Packets of one TCP flow that follow each other in
// sequence, with the same size (the last may be shorter), identical headers but for length,
// identification and sequence, only ACK (and PSH on the last) set, and a valid checksum, join
// one group; every other packet is a group of its own. Groups are ordered by their first
// packet, so each flow keeps its order. The planner keeps its storage between calls: after the
// first batches a plan allocates nothing. Not thread-safe: one per writer.
class Coalescer {
 public:
  // Rewrites the IP and TCP headers of each group's first packet in place.
  // `checked`, empty or one per packet: true where the packet's checksum is known valid
  // (TCPChecksumValid was true for it as it is now), so Plan need not sum it again.
  void Plan(std::span<const std::span<uint8_t>> packets, std::span<const uint8_t> checked = {});
  std::span<const WriteGroup> groups() const { return groups_; }
  // Packet indices of every group, group after group.
  std::span<const size_t> members() const { return members_; }
  // Bytes of IP and TCP header of packet `i` of the last plan (the part a group's later
  // members leave out); 0 for packets that are no TCP segment.
  size_t headerLength(size_t i) const { return info_[i].hdrLen; }

 private:
  struct segment {
    bool tcp = false;
    bool v6 = false;
    uint16_t ipLen = 0;
    uint16_t hdrLen = 0;
    uint32_t payload = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
  };
  struct open {
    size_t group;    // index into groups_
    size_t first;    // packet index
    size_t last;     // packet index of the last member
    uint32_t nextSeq;
    uint32_t total;  // payload bytes so far
    bool closed;
  };
  bool joins(const open& o, std::span<const std::span<uint8_t>> packets, size_t i) const;
  void finish(const open& o, std::span<const std::span<uint8_t>> packets);

  std::vector<segment> info_;
  std::vector<WriteGroup> groups_;
  std::vector<size_t> members_;
  std::vector<std::vector<size_t>> groupMembers_;
  std::vector<open> open_;
};

}  // namespace tun
