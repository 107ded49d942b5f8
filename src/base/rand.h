// Fast uniform random numbers for choosing values inside configured ranges, lengths and timer
// jitter. Not for anything that reaches the wire as random content or becomes key material:
// that comes from the secure source in base/crypto.h.
#pragma once

#include <cstdint>

namespace base {

// Each thread has its own generator, seeded from std::random_device on first use.
uint32_t FastRandUint32();
uint64_t FastRandUint64();
// Uniform in [0, n) without modulo bias; 0 when n is 0.
uint64_t FastRandN(uint64_t n);
// Replays: generators made after this call derive their state from `seed` and the order
// in which threads first draw. For fuzzers and reproductions only.
void SeedFastRandForTesting(uint64_t seed);

}  // namespace base
