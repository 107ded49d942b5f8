// Segmentation offload for UDP, without any OS header: which datagrams of a send go down as one
// segmented super-datagram, and how a coalesced received one falls apart again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace conn {

// The kernel's limits for one segmented send.
inline constexpr size_t kGSOMaxSegments = 64;
inline constexpr size_t kGSOMaxBytes = 65000;

// `count` datagrams from `first` sent as one: every one `segmentSize` bytes but the last, which
// may be shorter. A group of one has segmentSize 0 and goes out as a plain datagram.
struct GSOGroup {
  size_t first = 0;
  size_t count = 0;
  uint16_t segmentSize = 0;
};

// Groups consecutive datagrams of equal size (the last of a group may be shorter), at most
// maxSegments and maxBytes a group, keeping their order. `out` is cleared first.
void PlanGSO(std::span<const std::span<const uint8_t>> datagrams, std::vector<GSOGroup>& out,
             size_t maxSegments = kGSOMaxSegments, size_t maxBytes = kGSOMaxBytes);

// The length of datagram `index` in a received coalesced datagram of `total` bytes made of
// `segmentSize`-byte segments (the last may be shorter); 0 past the end. A segmentSize of 0
// means one datagram of `total` bytes.
size_t GROSegmentLength(size_t total, size_t segmentSize, size_t index);

}  // namespace conn
