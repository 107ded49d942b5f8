// Lookup cost of the allowed-IP table at 100,000 prefixes, half IPv4, half IPv6.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "device/allowedips.h"

namespace {

// Times lookups against a table filled once and then only read. Shared builds one Fixture per size
// on its first call, each holding a populated table and a list of query addresses drawn from the
// same random stream. BM_Lookup then walks that list from several threads at once, all on the same
// Fixture, so contention inside Lookup shows up in the four-thread runs. Building the table stays
// outside the timed loop.
struct BenchPeer {
  int id;
};
using Table = device::AllowedIPsT<BenchPeer>;

struct Query {
  std::array<uint8_t, 16> bytes;
  size_t len;
};

struct Fixture {
  Table table;
  std::vector<Query> queries;  // half inside an inserted prefix, half anywhere
  // Holds the summed sizes of the two node lists, not the number of inserted prefixes; it is
  // reported as trie_nodes.
  size_t prefixes = 0;

  explicit Fixture(size_t count) {
    std::mt19937_64 rng(20261222);
    std::vector<std::shared_ptr<BenchPeer>> peers;
    for (int i = 0; i < 1000; ++i) peers.push_back(std::make_shared<BenchPeer>(BenchPeer{i}));
    std::vector<Query> inserted;
    for (size_t i = 0; i < count; ++i) {
      Query q{};
      int cidr;
      if (i % 2 == 0) {
        q.len = 4;
        for (size_t k = 0; k < 4; ++k) q.bytes[k] = static_cast<uint8_t>(rng());
        // The remainder is 0 to 16, so IPv4 lengths run from /16 to /32; the IPv6 branch likewise
        // gives 40 + 0..88, which is /40 to /128.
        cidr = 16 + static_cast<int>(rng() % 17);
      } else {
        q.len = 16;
        q.bytes = {0x20, 0x01, 0x0d, 0xb8};
        for (size_t k = 4; k < 16; ++k) q.bytes[k] = static_cast<uint8_t>(rng());
        cidr = 40 + static_cast<int>(rng() % 89);
      }
      table.Insert(std::span<const uint8_t>(q.bytes.data(), q.len), cidr, peers[rng() % peers.size()]);
      inserted.push_back(q);
    }
    prefixes = table.Nodes(false).size() + table.Nodes(true).size();
    // The count, 16384, has to stay a power of two because BM_Lookup wraps its index with a mask
    // of size - 1.
    for (size_t i = 0; i < 1 << 14; ++i) {
      Query q = inserted[rng() % inserted.size()];
      if (i % 2 == 1) {
        // IPv6 queries keep their first four bytes, so even the random ones share the leading 32
        // bits of the inserted prefixes and descend into the populated part of the table.
        for (size_t k = q.len == 4 ? 0 : 4; k < q.len; ++k) q.bytes[k] = static_cast<uint8_t>(rng());
      } else {
        q.bytes[q.len - 1] ^= static_cast<uint8_t>(rng() & 1);
      }
      queries.push_back(q);
    }
  }
};

// Both tables are built on the first call, whichever size is asked for, and initialization of
// local statics is thread-safe, so benchmark threads may arrive together.
Fixture& Shared(size_t count) {
  static Fixture big(100000);
  static Fixture small(16);
  return count == 16 ? small : big;
}

void BM_Lookup(benchmark::State& state) {
  Fixture& f = Shared(static_cast<size_t>(state.range(0)));
  // Starts each thread at a different query, so the threads do not walk the same addresses in
  // step.
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  size_t hits = 0;
  for (auto _ : state) {
    const Query& q = f.queries[i++ & (f.queries.size() - 1)];
    auto peer = f.table.Lookup(std::span<const uint8_t>(q.bytes.data(), q.len));
    hits += peer != nullptr;
    benchmark::DoNotOptimize(peer);
  }
  // Each thread reports its own ratio; averaging over threads keeps the sum from growing with the
  // thread count.
  state.counters["hit_ratio"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kAvgThreads);
  state.counters["trie_nodes"] = benchmark::Counter(static_cast<double>(f.prefixes), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
// 100,000 prefixes is the figure that matters; 16 shows the fixed cost (lock and reference count).
BENCHMARK(BM_Lookup)->Arg(100000)->Arg(16)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
