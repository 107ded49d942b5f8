// Fast uniform random numbers for choosing values inside configured ranges, lengths and timer
// jitter. Not for anything that reaches the wire as random content or becomes key material:
// that comes from the secure source in base/crypto.h.
#pragma once

#include <cstdint>

namespace base {

// Each thread has its own generator, seeded from the secure source (base/crypto.h) on first
// use and again after every kFastRandReseedDraws draws, so what an observer learns of one
// state tells nothing about the values after the next reseed.
inline constexpr uint64_t kFastRandReseedDraws = uint64_t{1} << 16;

uint32_t FastRandUint32();
uint64_t FastRandUint64();
// Uniform in [0, n) without modulo bias; 0 when n is 0.
uint64_t FastRandN(uint64_t n);
// Seeds the calling thread's generator from the secure source now.
void ReseedFastRand();

}  // namespace base
