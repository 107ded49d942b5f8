#include "base/rand.h"

#include "base/crypto.h"

namespace base {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// xoshiro256**: small state, fast, good statistical quality. Trivially destructible on
// purpose: a thread_local with a destructor crashes at thread exit in the static mingw-w64
// runtime. Zero-initialised, it seeds itself on its first draw.
class Xoshiro256 {
 public:
  uint64_t Next() {
    if (left_ == 0) Reseed();
    --left_;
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

  void Reseed() {
    crypto::RandomBytes(crypto::MutableBytes(reinterpret_cast<uint8_t*>(s_), sizeof s_));
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the all-zero state is a fixed point
    left_ = kFastRandReseedDraws;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t s_[4];
  uint64_t left_;  // draws before the next reseed
};

Xoshiro256& Generator() {
  thread_local Xoshiro256 g{};
  return g;
}

}  // namespace

void ReseedFastRand() { Generator().Reseed(); }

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
