// Every fuzzer runs on seeded random sources, so a crash input replays exactly:
// OSKAVEL_FUZZ_SEED (a decimal number, default 1) picks the stream.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/testing/seeded_random.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* env = std::getenv("OSKAVEL_FUZZ_SEED");
  const uint64_t seed = env && *env ? std::strtoull(env, nullptr, 10) : 1;
  base::testing::UseSeededRandom(seed);
  return 0;
}
