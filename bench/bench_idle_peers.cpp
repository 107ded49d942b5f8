// What idle peers cost: 10,000 running peers with no traffic on one device, counted in threads
// and resident memory against the same device with none. Goals: no thread per peer, at most
// 16 KiB per idle peer.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/peer.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

namespace {

using namespace device;

// Measures the footprint of idle peers by taking a thread count and a resident size before and
// after creating them. Both readings come from the proc file system, so they cover the whole
// process and the difference is what gets charged to the peers. BM_IdlePeers brings the device up
// first, which keeps its own threads and buffers in the baseline, and divides the growth by the
// number of peers.
size_t threadCount() {
  size_t n = 0;
  // Each entry of this directory is one thread of the process; names starting with a dot are the
  // directory links and are not counted.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. A failed open or parse gives 0.
size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_IdlePeers(benchmark::State& state) {
  const size_t peers = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto tunDev = std::make_shared<fakes::MemTun>();
    fakes::BindPair binds;
    auto dev = NewDevice(tunDev, binds.a, NewLogger(0, ""));
    if (dev->SetPrivateKey(newPrivateKey().value) || dev->Up()) {
      state.SkipWithError("device did not come up");
      return;
    }
    const size_t threads0 = threadCount();
    const size_t rss0 = residentBytes();
    std::vector<std::shared_ptr<Peer>> made;
    // Reserving avoids regrowth, which would leave discarded blocks in the reading; the pointers
    // themselves still count toward the growth.
    made.reserve(peers);
    for (size_t i = 0; i < peers; ++i) {
      auto [peer, err] = dev->NewPeer(newPrivateKey().value.publicKey());
      if (err || peer->Start()) {
        state.SkipWithError("peer did not start");
        return;
      }
      made.push_back(peer);
    }
    const size_t threads1 = threadCount();
    const size_t rss1 = residentBytes();
    state.counters["threads_without_peers"] = static_cast<double>(threads0);
    state.counters["threads_with_peers"] = static_cast<double>(threads1);
    state.counters["threads_per_peer"] = static_cast<double>(threads1 - threads0) / static_cast<double>(peers);
    // The sizes are unsigned, so a resident size that shrank is reported as 0 instead of wrapping
    // to a huge number.
    state.counters["bytes_per_peer"] = static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / static_cast<double>(peers);
    made.clear();
    dev->Close();
  }
}
// One iteration is enough, as the result lies in the counters and not in the time.
BENCHMARK(BM_IdlePeers)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
