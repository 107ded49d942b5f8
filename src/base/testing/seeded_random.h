// Replayable random sources, so a fuzzer's crash input or a test's draw repeats exactly.
#pragma once

#if !defined(OSKAVEL_SEEDED_RANDOM)
#error "seeded random sources are for tests and fuzzers only"
#endif

#include <cstdint>

namespace base::testing {

// From now on the secure source (base/crypto.h) is a deterministic stream derived from
// `seed` (ChaCha20 under the seed, a counter per call), and the calling thread's fast
// generator (base/rand.h) is reseeded from it; other threads' fast generators follow at
// their next reseed. The first call must come before anything else in the process uses the
// secure source; each later call starts the stream again from its beginning.
void UseSeededRandom(uint64_t seed);

}  // namespace base::testing
