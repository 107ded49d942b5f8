// Per-datagram obfuscation costs: classification (allocation-free, a few
// compares and reads), classification with header protection (one keystream
// block), masking on send, and the per-initiation extras.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "device/headerprotection.h"
#include "device/obf.h"
#include "device/obf_framing.h"
#include "device/wireprofile.h"

namespace {

using namespace device;

struct Fixture {
  HeaderRanges headers;
  PrefixPaddings paddings;
  HeaderProtection hp;
  std::vector<uint8_t> transport = std::vector<uint8_t>(1452, 0x11);

  explicit Fixture(bool key) {
    headers.init = {100, 199};
    headers.response = {200, 299};
    headers.cookie = {300, 399};
    headers.transport = {400, 499};
    paddings.init = paddings.response = paddings.cookie = paddings.transport = 20;
    if (key) {
      HeaderCipherKey k;
      k.bytes.fill(7);
      hp.Store(k);
    }
    transport[20] = 144;  // 400 little-endian
    transport[21] = 1;
    transport[22] = 0;
    transport[23] = 0;
    (void)MaskHeader(hp, transport, 20, 16);
  }
};

void BM_Classify(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    auto t = DeterminePacketTypeAndPadding(f.transport, {}, f.headers, f.paddings, true);
    if (t.kind != kKindTransport) state.SkipWithError("not classified");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Classify);

void BM_ClassifyAndUnmaskWithKey(benchmark::State& state) {
  Fixture f(true);
  std::vector<uint8_t> d = f.transport;
  for (auto _ : state) {
    std::copy(f.transport.begin(), f.transport.begin() + 36, d.begin());
    auto in = ClassifyAndUnmask(d, f.hp, f.headers, f.paddings, true);
    if (in.type.kind != kKindTransport) state.SkipWithError("not classified");
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyAndUnmaskWithKey);

// As the receive worker does it: the key loaded once for a batch of 64.
void BM_ClassifyAndUnmaskBatchKey(benchmark::State& state) {
  Fixture f(true);
  std::vector<uint8_t> d = f.transport;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    const BatchHeaderKey key(f.hp);
    for (int i = 0; i < kBatch; ++i) {
      std::copy(f.transport.begin(), f.transport.begin() + 36, d.begin());
      auto in = ClassifyAndUnmask(d, key.get(), f.headers, f.paddings, true);
      if (in.type.kind != kKindTransport) state.SkipWithError("not classified");
      benchmark::DoNotOptimize(in);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ClassifyAndUnmaskBatchKey);

void BM_MaskTransportHeader(benchmark::State& state) {
  Fixture f(true);
  std::vector<uint8_t> d = f.transport;
  for (auto _ : state) {
    (void)MaskHeader(f.hp, d, 20, 16);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MaskTransportHeader);

// As above from several threads at once on one device's key, as the workers mask: the key is
// read per datagram, so what that read costs shows as the threads add up.
void BM_MaskTransportHeaderShared(benchmark::State& state) {
  static Fixture shared(true);
  std::vector<uint8_t> d = shared.transport;
  for (auto _ : state) {
    (void)MaskHeader(shared.hp, d, 20, 16);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MaskTransportHeaderShared)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_JunkTrain(benchmark::State& state) {
  JunkSettings junk;
  junk.count = static_cast<uint32_t>(state.range(0));
  junk.min = 40;
  junk.max = 1200;
  for (auto _ : state) benchmark::DoNotOptimize(JunkPackets(junk));
}
BENCHMARK(BM_JunkTrain)->Arg(8)->Arg(128);

void BM_SignaturePacket(benchmark::State& state) {
  auto chain = newObfChain("<b 0xc0ffee><t><r 32><rc 16><rd 8><dz 2>").value;
  for (auto _ : state) benchmark::DoNotOptimize(chain->SignaturePacket());
}
BENCHMARK(BM_SignaturePacket);

// The settings a batch takes: a reader's view (one load of the generation while nothing is
// published) against taking the shared profile itself, on threads sharing one device's cell.
WireProfileCell sharedProfile;

void BM_ProfileViewRefresh(benchmark::State& state) {
  WireProfileView view;
  for (auto _ : state) benchmark::DoNotOptimize(view.Refresh(sharedProfile).paddings.transport);
}
BENCHMARK(BM_ProfileViewRefresh)->Threads(1)->Threads(4)->UseRealTime();

void BM_ProfileCellLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sharedProfile.Load()->paddings.transport);
}
BENCHMARK(BM_ProfileCellLoad)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
