/*
 * Replaces libsodium's random source with a repeatable stream. The installed functions all draw
 * from one shared seededSource, whose Fill derives its output from the seed and a call counter.
 * UseSeededRandom resets that state first, so the final ReseedFastRand already draws from the new
 * seed.
 */
#include "base/testing/seeded_random.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/rand.h"

namespace base::testing {
namespace {

struct seededSource {
  std::mutex mu;
  uint8_t key[randombytes_SEEDBYTES] = {};
  uint64_t calls = 0;

  void Fill(void* out, size_t n) {
    std::lock_guard lk(mu);
    uint8_t k[randombytes_SEEDBYTES];
    std::memcpy(k, key, sizeof k);
    // Mixing in the counter gives successive calls different streams: with seed 5, the first key
    // byte is 5, then 4, then 7.
    for (int i = 0; i < 8; ++i) k[i] ^= static_cast<uint8_t>(calls >> (8 * i));
    ++calls;
    randombytes_buf_deterministic(out, n, k);
    sodium_memzero(k, sizeof k);
  }
};

seededSource& seeded() {
  static seededSource* s = new seededSource();  // used until the process ends
  return *s;
}

const char* seededName() { return "seeded"; }
uint32_t seededRandom() {
  uint32_t v;
  seeded().Fill(&v, sizeof v);
  return v;
}
void seededStir() {}
void seededBuf(void* const buf, const size_t size) { seeded().Fill(buf, size); }

}  // namespace

void UseSeededRandom(uint64_t seed) {
  {
    // Released before the steps below, because draws go through Fill, which takes this same
    // non-recursive mutex.
    std::lock_guard lk(seeded().mu);
    for (int i = 0; i < 8; ++i) seeded().key[i] = static_cast<uint8_t>(seed >> (8 * i));
    seeded().calls = 0;
  }
  // Installed once; a later call only restarts the stream (a fuzzer does so per input).
  static const bool installed = [] {
    static randombytes_implementation impl = {seededName, seededRandom, seededStir, nullptr, seededBuf, nullptr};
    randombytes_set_implementation(&impl);
    return crypto::Init();
  }();
  (void)installed;
  ReseedFastRand();
}

}  // namespace base::testing
