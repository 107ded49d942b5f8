// StdNetBind on loopback: one datagram sent and received per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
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

// How fast one thread can take datagrams off one socket, full batches at a time, while two
// senders keep it loaded with segmented sends of 64 datagrams: all of one peer's traffic comes to
// one socket, so this bounds what one peer can carry. Bytes per second are of what was received;
// the receiving thread's CPU time beside the real time tells whether it, not the senders, was
// the bound. The slots cycle through 64 batches' worth, about what a device's pool spreads over.
void BM_StdNetBindReceiveCeiling(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  conn::StdNetBind rx;
  auto rr = rx.Open(0);
  if (rr.err) {
    state.SkipWithError("cannot open the receiving bind");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  auto sender = [&] {
    conn::StdNetBind tx;
    // A failed sender closes the receiver, so its wait for datagrams ends.
    if (tx.Open(0).err) {
      failed.store(true);
      rx.Close();
      return;
    }
    auto ep = tx.ParseEndpoint(base::Sprintf("127.0.0.1:%d", rr.port)).value;
    std::vector<std::vector<uint8_t>> payloads(64, std::vector<uint8_t>(size, 0x5A));
    std::vector<std::span<const uint8_t>> out(payloads.begin(), payloads.end());
    while (!stop.load(std::memory_order_relaxed)) {
      if (tx.Send(out, *ep)) {
        failed.store(true);
        rx.Close();
        return;
      }
    }
    tx.Close();
  };
  std::thread s1(sender), s2(sender);
  const size_t slots = static_cast<size_t>(rx.BatchSize());
  constexpr size_t sets = 64;
  std::vector<std::vector<uint8_t>> bufs(slots * sets, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> in(bufs.begin(), bufs.end());
  size_t set = 0;
  std::vector<int64_t> sizes(slots);
  std::vector<conn::EndpointPtr> eps(slots);
  const auto& recv = rr.fns[0];
  int64_t bytes = 0, datagrams = 0, calls = 0;
  for (auto _ : state) {
    auto r = recv.fn(std::span(in).subspan(set * slots, slots), sizes, eps);
    set = (set + 1) % sets;
    if (r.err) {
      if (!failed.load()) state.SkipWithError("receive failed");
      break;
    }
    for (size_t i = 0; i < static_cast<size_t>(r.value); ++i) bytes += sizes[i];
    datagrams += static_cast<int64_t>(r.value);
    ++calls;
  }
  // A full receive buffer drops datagrams rather than holding a sender up, so they end.
  stop.store(true);
  s1.join();
  s2.join();
  rx.Close();
  if (failed.load()) state.SkipWithError("a sender failed");
  state.SetBytesProcessed(bytes);
  state.counters["datagrams/call"] = calls ? static_cast<double>(datagrams) / static_cast<double>(calls) : 0;
}
BENCHMARK(BM_StdNetBindReceiveCeiling)->Arg(1428)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
