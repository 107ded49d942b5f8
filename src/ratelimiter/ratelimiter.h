// Per-source token buckets for handshake messages under load: 20 messages a
// second per address with a burst of 5, and a worker that forgets sources idle
// for more than a second. Sources are spoofable, so the table is hashed with a
// key of its own and holds at most Capacity() of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/netip.h"

namespace ratelimiter {


class Ratelimiter {
 public:
  static constexpr int64_t kPacketCost = 1'000'000'000 / 20;  // ns of allowance per message
  static constexpr int64_t kMaxTokens = kPacketCost * 5;      // bucket capacity (burst of 5)
  static constexpr std::chrono::nanoseconds kIdleTime = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kCleanupPeriod = std::chrono::seconds(1);
  static constexpr size_t kDefaultCapacity = size_t{1} << 16;

  Ratelimiter() = default;
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;
  ~Ratelimiter() { Close(); }

  // Replaces the clock (base::SystemClock() by default; it must outlive the limiter) and,
  // for tests, the period of the cleanup worker's ticker. Call before Init.
  void SetClock(const base::Clock* clock);
  void SetCleanupPeriod(std::chrono::nanoseconds period);
  // Replaces the bound on tracked sources (at least 1; kDefaultCapacity by default). Call
  // before Init.
  void SetCapacity(size_t capacity);

  // Init empties the table, draws a new hash key and starts the cleanup worker. Called
  // again, it stops and joins the previous worker first.
  void Init();

  // Allow reports whether a message from `ip` may be processed now, charging
  // its bucket when it may. Each address (zone included; an IPv4 address and
  // its IPv4-mapped IPv6 form are distinct) has its own bucket. Never blocks on
  // the cleanup worker. A new source that finds the table full first evicts
  // the least recently seen eighth of it; an evicted source that comes back
  // starts with a new bucket.
  bool Allow(const base::Addr& ip);

  // Close stops the cleanup worker; when it returns the worker has ended and
  // touches the limiter no more. Idempotent.
  void Close();

  // One pass of the cleanup worker: forgets every source idle for more than
  // kIdleTime and reports whether the table is now empty.
  bool Cleanup();

  // Number of sources currently tracked.
  size_t Size() const;
  size_t Capacity() const;

  // The most sources that share one bucket chain of the table.
  size_t LongestChainForTesting() const;

 private:
  struct Entry {
    std::mutex mu;
    int64_t lastTime = 0;  // monotonic nanoseconds
    int64_t tokens = 0;
  };
  // Wakes the cleanup worker: a pending restart of its ticker, or the end.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool restart = false;
    bool closed = false;
  };

  using Table = std::unordered_map<base::Addr, std::shared_ptr<Entry>, base::AddrHash>;

  void routineCleanup(std::shared_ptr<Signal> signal, std::chrono::nanoseconds period);
  void stopWorker();
  void evictOldestLocked();

  std::mutex lifecycleMu_;  // serialises Init and Close (joining happens outside mu_)
  std::thread worker_;

  mutable std::shared_mutex mu_;  // guards table_, stopReset_ and clock_
  const base::Clock* clock_ = &base::SystemClock();
  std::chrono::nanoseconds cleanupPeriod_ = kCleanupPeriod;
  size_t capacity_ = kDefaultCapacity;
  std::shared_ptr<Signal> stopReset_;
  Table table_;
};

}  // namespace ratelimiter
