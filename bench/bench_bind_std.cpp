// StdNetBind on loopback: one datagram sent and received per iteration.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/format.h"
#include "conn/bind_std.h"

namespace {

void BM_StdNetBindLoopback(benchmark::State& state) {
  conn::StdNetBind a, b;
  auto ra = a.Open(0);
  auto rb = b.Open(0);
  if (ra.err || rb.err) {
    state.SkipWithError("cannot open the binds");
    return;
  }
  const bool v6 = state.range(1) != 0;
  auto ep = b.ParseEndpoint(v6 ? base::Sprintf("[::1]:%d", ra.port) : base::Sprintf("127.0.0.1:%d", ra.port)).value;
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
  std::span<const uint8_t> out[1] = {payload};
  std::vector<uint8_t> buf(2016);
  std::span<uint8_t> in[1] = {buf};
  int64_t sizes[1];
  conn::EndpointPtr eps[1];
  const auto& recv = ra.fns[v6 ? 1 : 0];
  for (auto _ : state) {
    if (b.Send(out, *ep)) {
      state.SkipWithError("send failed");
      break;
    }
    auto r = recv.fn(in, sizes, eps);
    benchmark::DoNotOptimize(r.value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdNetBindLoopback)->Args({1420, 0})->Args({1420, 1})->Args({64, 0});

}  // namespace

BENCHMARK_MAIN();
