// Replay window for the 64-bit counters of one session: a counter is accepted once, and only
// while it is at most windowSize behind the highest counter accepted so far.
#pragma once

#include <array>
#include <cstdint>

namespace replay {

inline constexpr uint64_t blockBits = 64;
inline constexpr uint64_t ringBlocks = 128;
// One block is always the one being refilled, so the usable window is one block short of the ring.
inline constexpr uint64_t windowSize = (ringBlocks - 1) * blockBits;  // 8128

// Not locked: one session's counters are checked by one thread at a time. The zero value is an
// empty filter. No allocation; a forward jump clears at most ringBlocks words.
class Filter {
 public:
  // True if `counter` is below `limit`, not seen before and inside the window; it is then recorded.
  bool ValidateCounter(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, ringBlocks> ring_{};
};

}  // namespace replay
