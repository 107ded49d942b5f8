// Timer service at the largest configuration: 65,536 peers with five timers each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/timer.h"

namespace {

constexpr int kTimers = 65536 * 5;
constexpr int64_t kSec = 1'000'000'000;

// Re-arming one timer among all armed ones (the hot path: every sent or
// received batch re-arms or disarms a timer).
void BM_ModAmongAllArmed(benchmark::State& state) {
  base::ManualClock clock;
  device::TimerService::Options o;
  o.clock = &clock;
  auto svc = device::TimerService::Create(o);
  std::vector<device::Timer> timers;
  timers.reserve(kTimers);
  for (int i = 0; i < kTimers; i++) {
    timers.emplace_back(svc, [](int64_t) {});
    timers.back().Mod(kSec + i);
  }
  uint64_t i = 0;
  for (auto _ : state) {
    timers[i % kTimers].Mod(static_cast<int64_t>(kSec + (i * 7919) % (100 * kSec)));
    i++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  timers.clear();
  svc->Close();
}
BENCHMARK(BM_ModAmongAllArmed);

void BM_ModDelPair(benchmark::State& state) {
  auto svc = device::TimerService::Create();
  device::Timer t(svc, [](int64_t) {});
  for (auto _ : state) {
    t.Mod(10 * kSec);
    t.Del();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  svc->Close();
}
BENCHMARK(BM_ModDelPair);

// Every timer due at once: dispatch plus expiry throughput.
void BM_FireAll(benchmark::State& state) {
  base::ManualClock clock;
  device::TimerService::Options o;
  o.clock = &clock;
  auto svc = device::TimerService::Create(o);
  std::atomic<int64_t> fired{0};
  std::vector<device::Timer> timers;
  timers.reserve(kTimers);
  for (int i = 0; i < kTimers; i++) timers.emplace_back(svc, [&](int64_t) { fired.fetch_add(1); });
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& t : timers) t.Mod(kSec);
    state.ResumeTiming();
    clock.Advance(kSec);
    svc->Settle();
  }
  state.SetItemsProcessed(fired.load());
  state.counters["workers"] = static_cast<double>(svc->Workers());
  timers.clear();
  svc->Close();
}
BENCHMARK(BM_FireAll)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
