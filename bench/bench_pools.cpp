// Packet memory and the in-order hand-off: the per-packet costs of the pools
// and of one batch travelling through a peer queue and a work queue.
#include <benchmark/benchmark.h>

#include <thread>

#include "device/channels.h"
#include "device/pools.h"

namespace {

void BM_MessageBufferGetPut(benchmark::State& state) {
  device::DevicePools pools;
  pools.PopulatePools(1);
  for (auto _ : state) {
    device::MessageBuffer* b = pools.GetMessageBuffer();
    benchmark::DoNotOptimize(b);
    pools.PutMessageBuffer(b);
  }
}
BENCHMARK(BM_MessageBufferGetPut);

// One batch of `range(0)` packets: taken from the pools, latched, queued twice, released by
// a parallel worker, taken in order and returned.
void BM_BatchThroughQueues(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  device::DevicePools pools;
  pools.PopulatePools(batch);
  auto work = device::newOutboundQueue();
  auto peerQueue = device::newAutodrainingOutboundQueue(&pools);
  std::thread worker([&] {
    while (auto c = work->c.Pop()) (*c)->Unlock();
  });
  for (auto _ : state) {
    auto* c = pools.GetOutboundElementsContainer();
    for (int i = 0; i < batch; ++i) {
      auto* e = pools.GetOutboundElement();
      e->buffer = pools.GetMessageBuffer();
      c->elems.push_back(e);
    }
    c->Lock();
    (void)peerQueue->c.Push(c);
    (void)work->c.Push(c);
    auto taken = *peerQueue->c.Pop();
    taken->Lock();
    pools.releaseOutbound(taken);
  }
  work->wg.Done();
  worker.join();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BatchThroughQueues)->Arg(1)->Arg(8)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
