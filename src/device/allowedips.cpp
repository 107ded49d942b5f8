/*
 * Compares and masks key bits for the trie, and spreads reader threads over the lock's shards.
 */
#include "device/allowedips.h"

#include <atomic>

namespace device::allowedips_internal {

int CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() == 4 && b.size() == 4) return CommonBitsN<4>(a.data(), b.data());
  if (a.size() == 16 && b.size() == 16) return CommonBitsN<16>(a.data(), b.data());
  base::Fatal("Wrong size bit string");
}

void MaskPrefix(std::span<uint8_t> bits, int cidr) {
  const size_t whole = static_cast<size_t>(cidr) / 8;
  if (whole >= bits.size()) return;
  // For cidr 20, whole is 2 and 0xFF00 >> 4 leaves 0xF0, keeping four bits.
  bits[whole] &= static_cast<uint8_t>(0xFF00u >> (cidr % 8));
  for (size_t i = whole + 1; i < bits.size(); ++i) bits[i] = 0;
}

size_t ShardedSharedMutex::ReaderShard() {
  static std::atomic<size_t> next{0};
  // Fixed per thread, so unlock_shared releases the shard lock_shared took.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

}  // namespace device::allowedips_internal
