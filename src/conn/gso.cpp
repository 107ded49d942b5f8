/*
 * Plans segmented sends and measures the pieces of coalesced receives. PlanGSO makes one greedy
 * pass, and since a group starts with a count of 1, the pass always advances and puts each
 * datagram in exactly one group.
 */
#include "conn/gso.h"

#include <algorithm>

namespace conn {

void PlanGSO(std::span<const std::span<const uint8_t>> datagrams, std::vector<GSOGroup>& out, size_t maxSegments,
             size_t maxBytes) {
  out.clear();
  size_t i = 0;
  while (i < datagrams.size()) {
    const size_t size = datagrams[i].size();
    GSOGroup g{i, 1, 0};
    size_t bytes = size;
    // Empty datagrams and those that fill a group alone are never segmented.
    if (size > 0 && size <= 0xffff) {
      while (i + g.count < datagrams.size() && g.count < maxSegments) {
        const size_t next = datagrams[i + g.count].size();
        // Sizes 1200, 1200, 800, 1200 give a group of three, then a group of one.
        if (next == 0 || next > size || bytes + next > maxBytes) break;
        bytes += next;
        ++g.count;
        if (next < size) break;  // a shorter one ends the group
      }
    }
    if (g.count > 1) g.segmentSize = static_cast<uint16_t>(size);
    out.push_back(g);
    i += g.count;
  }
}

size_t GROSegmentLength(size_t total, size_t segmentSize, size_t index) {
  if (segmentSize == 0) return index == 0 ? total : 0;
  // With total 2500 and segments of 1200, index 2 starts at 2400 and yields 100; index 3 yields 0.
  const size_t from = index * segmentSize;
  if (from >= total) return 0;
  return std::min(segmentSize, total - from);
}

}  // namespace conn
