/*
 * Keeps one xoshiro256** generator per thread and takes 64-bit, 32-bit and bounded draws from it,
 * so a draw needs no lock. A generator fills its state when it is constructed, on the thread's
 * first draw: from std::random_device, or from fixedSeed plus a per-thread step when fixedSeed is
 * nonzero. Reseeding replaces the calling thread's generator alone; other threads that have
 * already drawn keep their state.
 */
#include "base/rand.h"

#include <atomic>
#include <random>

namespace base {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// xoshiro256**: small state, fast, good statistical quality.
std::atomic<uint64_t> fixedSeed{0};
std::atomic<uint64_t> seededThreads{0};

class Xoshiro256 {
 public:
  Xoshiro256() {
    if (const uint64_t fixed = fixedSeed.load()) {
      uint64_t seed = fixed + seededThreads.fetch_add(1) * 0x9e3779b97f4a7c15ULL;
      for (auto& w : s_) w = seed = SplitMix(seed);
      if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
      return;
    }
    std::random_device rd;
    uint64_t seed = 0;
    for (auto& w : s_) {
      seed = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ (seed * 0x9e3779b97f4a7c15ULL);
      w = SplitMix(seed);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the all-zero state is a fixed point
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t SplitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }

  uint64_t s_[4];
};

Xoshiro256& Generator() {
  thread_local Xoshiro256 g;
  return g;
}

}  // namespace

void SeedFastRandForTesting(uint64_t seed) {
  // Zero in fixedSeed means "not seeded", so the low bit is forced on. Seeds 4 and 5 therefore
  // give the same sequence.
  fixedSeed.store(seed | 1);
  seededThreads.store(0);
  Generator() = Xoshiro256();
}

uint64_t FastRandUint64() { return Generator().Next(); }

uint32_t FastRandUint32() { return static_cast<uint32_t>(Generator().Next() >> 32); }

uint64_t FastRandN(uint64_t n) {
  if (n == 0) return 0;
  // Lemire's multiply-and-reject: the high word of x * n, rejecting the few low words that bias it.
  auto& g = Generator();
  Uint128 m = static_cast<Uint128>(g.Next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    // 0 - n wraps to 2^64 - n, so this is 2^64 mod n: 6 for n = 10. It is below n, which is why
    // low >= n can skip the division.
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<Uint128>(g.Next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace base
