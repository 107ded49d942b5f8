// Transport sealing and opening per packet size, and one whole handshake.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/crypto.h"
#include "device/cookie.h"
#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise-protocol.h"

namespace {

using namespace device;

// Keys and buffers are set up before the timed loops, except where making a key is itself what is
// timed. The sealing and opening benchmarks work in place on one buffer with room for the tag, and
// those that report a byte rate count payload only. The handshake benchmark keeps both ends on one
// thread and hands each message straight from one to the other.
std::array<uint8_t, 32> benchKey() {
  std::array<uint8_t, 32> k;
  base::crypto::RandomBytes(k);
  return k;
}

void BM_TransportSeal(benchmark::State& state) {
  AEAD aead(benchKey());
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + AEAD::Overhead);
  uint64_t counter = 0;
  for (auto _ : state) {
    // In place: the payload is the first n bytes and the tag takes the rest. Each pass seals the
    // ciphertext of the last one, which costs the same as fresh data, and the counter moves on so
    // that no nonce repeats under the key.
    aead.Seal(buf, counter++, std::span(buf).first(n));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TransportSeal)->Arg(0)->Arg(64)->Arg(1420)->Arg(1984);

void BM_TransportOpen(benchmark::State& state) {
  AEAD aead(benchKey());
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(n + AEAD::Overhead), buf(n + AEAD::Overhead);
  aead.Seal(sealed, 5, std::span(sealed).first(n));
  for (auto _ : state) {
    // Opening in place overwrites the ciphertext, so each pass needs a fresh copy. The copy is
    // part of the measured time; the sizes are equal, so it does not allocate.
    buf = sealed;
    benchmark::DoNotOptimize(aead.Open(std::span(buf).first(n), 5, buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TransportOpen)->Arg(64)->Arg(1420);

// The same two on libsodium, the library the transport used before: in one run the ratio between the two
// is what the machine's load leaves of each.
void BM_SodiumSeal(benchmark::State& state) {
  const auto key = benchKey();
  const std::array<uint8_t, 12> nonce{};
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + AEAD::Overhead);
  for (auto _ : state) {
    base::crypto::ChaChaPolySeal(buf, key, nonce, std::span(buf).first(n), {});
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SodiumSeal)->Arg(0)->Arg(64)->Arg(1420)->Arg(1984);

void BM_SodiumOpen(benchmark::State& state) {
  const auto key = benchKey();
  const std::array<uint8_t, 12> nonce{};
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(n + AEAD::Overhead), buf(n + AEAD::Overhead);
  base::crypto::ChaChaPolySeal(sealed, key, nonce, std::span(sealed).first(n), {});
  for (auto _ : state) {
    // The same copy as in BM_TransportOpen, so both results carry the same extra cost and can be
    // compared.
    buf = sealed;
    benchmark::DoNotOptimize(base::crypto::ChaChaPolyOpen(std::span(buf).first(n), key, nonce, buf, {}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SodiumOpen)->Arg(64)->Arg(1420);

// A handshake seals or opens once per key: a libcrypto key made for one small message (its context
// allocated and keyed) against libsodium's one-shot function on the same sizes (BM_SodiumSeal/0, /64).
void BM_KeyForOneMessage(benchmark::State& state) {
  const auto key = benchKey();
  const std::array<uint8_t, 12> nonce{};
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + AEAD::Overhead);
  for (auto _ : state) {
    // Built and destroyed inside the loop on purpose: outside it, only the seal would be measured.
    const base::crypto::ChaChaPolyKey k(key);
    k.Seal(buf, nonce, std::span(buf).first(n), {});
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_KeyForOneMessage)->Arg(0)->Arg(64);

void BM_HeaderKeystream(benchmark::State& state) {
  auto key = benchKey();
  std::array<uint8_t, 12> nonce{};
  // 16 bytes are less than one 64-byte ChaCha20 block, so each call still computes a whole block.
  std::array<uint8_t, 16> mask;
  for (auto _ : state) {
    base::crypto::ChaCha20Stream(mask, key, nonce);
    benchmark::DoNotOptimize(mask.data());
  }
}
BENCHMARK(BM_HeaderKeystream);

void BM_CheckMAC1(benchmark::State& state) {
  NoisePublicKey pk = newPrivateKey().value.publicKey();
  CookieChecker checker;
  checker.Init(pk);
  CookieGenerator gen;
  gen.Init(pk);
  std::vector<uint8_t> m(MessageInitiationSize, 1);
  // Generator and checker start from the same public key, so the MAC written here is the one the
  // loop checks.
  gen.AddMacs(m);
  for (auto _ : state) benchmark::DoNotOptimize(checker.CheckMAC1(m));
}
BENCHMARK(BM_CheckMAC1);

// Initiation, consumption, response, consumption and both session derivations.
void BM_Handshake(benchmark::State& state) {
  // The env points into its own Side, so a and b must stay where they are.
  struct Side {
    StaticIdentity identity;
    IndexTable table;
    Handshake hs;
    Keypairs keypairs;
    NoiseEnv env;
    uint64_t ticks = 0;
  } a, b;
  for (Side* s : {&a, &b}) {
    s->identity.privateKey = newPrivateKey().value;
    s->identity.publicKey = s->identity.privateKey.publicKey();
    s->env.identity = &s->identity;
    s->env.indexTable = &s->table;
    // Counts 1, 2, 3 instead of reading a clock: the protocol has a responder refuse an initiation
    // whose timestamp is not newer than the last.
    s->env.timestampNow = [s] { return tai64n::Stamp(static_cast<int64_t>(++s->ticks), 0); };
  }
  base::ManualClock clock(0);
  b.env.clock = &clock;
  a.hs.remoteStatic = b.identity.publicKey;
  // Both ends compute this secret ahead, so its key agreement is not in the measured handshake.
  a.hs.precomputedStaticStatic = a.identity.privateKey.sharedSecret(b.identity.publicKey).value;
  b.hs.remoteStatic = a.identity.publicKey;
  b.hs.precomputedStaticStatic = b.identity.privateKey.sharedSecret(a.identity.publicKey).value;
  PeerLookup lookup = [&b](const NoisePublicKey&) { return PeerRef{nullptr, &b.hs}; };

  for (auto _ : state) {
    // Moves b's clock past the minimum spacing of initiations; without it, rounds this close
    // together would count as a flood.
    clock.Advance(HandshakeInitiationRate + 1);
    auto m1 = CreateMessageInitiation(a.env, nullptr, a.hs, MessageInitiationType);
    auto c = ConsumeMessageInitiation(b.env, m1.value, lookup);
    auto m2 = CreateMessageResponse(b.env, nullptr, b.hs, MessageResponseType);
    // b can derive its session keys once its response is made; a must first consume that response,
    // as only then do both ends hold the same secrets.
    BeginSymmetricSession(b.env, b.hs, b.keypairs);
    auto r = ConsumeMessageResponse(a.env, m2.value);
    BeginSymmetricSession(a.env, a.hs, a.keypairs);
    if (!c || !r) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_Handshake);

}  // namespace

BENCHMARK_MAIN();
