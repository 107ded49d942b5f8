#include "replay/replay.h"

namespace replay {

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / blockBits;
  if (counter > last_) {
    const uint64_t lastBlock = last_ / blockBits;
    uint64_t diff = block - lastBlock;
    if (diff > ringBlocks) diff = ringBlocks;
    // Blocks the window moves onto may hold bits from a lap ago (or from before a Reset).
    for (uint64_t i = lastBlock + 1; i <= lastBlock + diff; ++i) ring_[i % ringBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > windowSize) {
    return false;
  }
  uint64_t& word = ring_[block % ringBlocks];
  const uint64_t bit = uint64_t{1} << (counter % blockBits);
  const bool fresh = (word & bit) == 0;
  word |= bit;
  return fresh;
}

void Filter::Reset() {
  last_ = 0;
  ring_[0] = 0;
}

}  // namespace replay
