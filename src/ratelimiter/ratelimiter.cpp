#include "ratelimiter/ratelimiter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/threadname.h"

namespace ratelimiter {

namespace {

// The clock is only replaced before Init, so it is read without the table lock.
int64_t nowOf(const base::Clock* clock) { return clock->Now(); }

}  // namespace

void Ratelimiter::SetClock(const base::Clock* clock) {
  std::unique_lock lock(mu_);
  clock_ = clock ? clock : &base::SystemClock();
}

void Ratelimiter::SetCleanupPeriod(std::chrono::nanoseconds period) {
  std::unique_lock lock(mu_);
  cleanupPeriod_ = period;
}

void Ratelimiter::SetCapacity(size_t capacity) {
  std::unique_lock lock(mu_);
  capacity_ = std::max<size_t>(capacity, 1);
}

void Ratelimiter::Init() {
  std::lock_guard life(lifecycleMu_);
  stopWorker();
  base::AddrHash::Key key;
  base::crypto::RandomBytes(key);
  std::unique_lock lock(mu_);
  stopReset_ = std::make_shared<Signal>();
  table_ = Table(0, base::AddrHash(key));
  worker_ = std::thread(&Ratelimiter::routineCleanup, this, stopReset_, cleanupPeriod_);
}

void Ratelimiter::Close() {
  std::lock_guard life(lifecycleMu_);
  stopWorker();
}

// The old worker may be waiting for mu_ inside Cleanup, so it is joined with
// mu_ released.
void Ratelimiter::stopWorker() {
  std::shared_ptr<Signal> signal;
  {
    std::unique_lock lock(mu_);
    signal = std::move(stopReset_);
  }
  if (signal) {
    std::lock_guard lock(signal->mu);
    signal->closed = true;
    signal->cv.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

bool Ratelimiter::Allow(const base::Addr& ip) {
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = table_.find(ip); it != table_.end()) entry = it->second;
  }
  if (entry) {
    std::lock_guard lock(entry->mu);
    const int64_t now = nowOf(clock_);
    // A clock that steps back earns nothing; a long silence earns at most a full bucket.
    const int64_t elapsed = std::clamp<int64_t>(now - entry->lastTime, 0, kMaxTokens);
    entry->lastTime = now;
    entry->tokens = std::min(entry->tokens + elapsed, kMaxTokens);
    if (entry->tokens > kPacketCost) {
      entry->tokens -= kPacketCost;
      return true;
    }
    return false;
  }

  auto fresh = std::make_shared<Entry>();
  fresh->tokens = kMaxTokens - kPacketCost;
  fresh->lastTime = nowOf(clock_);
  std::shared_ptr<Signal> wake;
  {
    std::unique_lock lock(mu_);
    if (table_.size() >= capacity_ && !table_.contains(ip)) evictOldestLocked();
    table_[ip] = std::move(fresh);
    if (table_.size() == 1) wake = stopReset_;
  }
  // The worker is told outside mu_: it may itself be waiting for mu_ in Cleanup.
  if (wake) {
    std::lock_guard lock(wake->mu);
    wake->restart = true;
    wake->cv.notify_all();
  }
  return true;
}

bool Ratelimiter::Cleanup() {
  std::unique_lock lock(mu_);
  const int64_t now = nowOf(clock_);
  for (auto it = table_.begin(); it != table_.end();) {
    bool idle;
    {
      std::lock_guard entryLock(it->second->mu);
      idle = now - it->second->lastTime > kIdleTime.count();
    }
    it = idle ? table_.erase(it) : std::next(it);
  }
  return table_.empty();
}

// An eighth at a time, so a flood of new sources costs one pass over the table per
// capacity/8 insertions rather than one per insertion.
void Ratelimiter::evictOldestLocked() {
  std::vector<std::pair<int64_t, Table::iterator>> byAge;
  byAge.reserve(table_.size());
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    std::lock_guard entryLock(it->second->mu);
    byAge.emplace_back(it->second->lastTime, it);
  }
  const size_t n = std::clamp<size_t>(capacity_ / 8, 1, byAge.size());
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(n - 1), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) table_.erase(byAge[i].second);
}

size_t Ratelimiter::Size() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

size_t Ratelimiter::Capacity() const {
  std::shared_lock lock(mu_);
  return capacity_;
}

size_t Ratelimiter::LongestChainForTesting() const {
  std::shared_lock lock(mu_);
  size_t longest = 0;
  for (size_t b = 0; b < table_.bucket_count(); ++b) longest = std::max(longest, table_.bucket_size(b));
  return longest;
}

// routineCleanup runs Cleanup every `period` while the table has entries and
// sleeps otherwise; a restart request (the table became non-empty) starts a
// fresh period, closing the signal ends the worker.
void Ratelimiter::routineCleanup(std::shared_ptr<Signal> signal, std::chrono::nanoseconds period) {
  base::SetThreadName("osk-ratelimit");
  using Clock = std::chrono::steady_clock;
  bool ticking = false;
  Clock::time_point nextTick;
  std::unique_lock lock(signal->mu);
  for (;;) {
    if (signal->closed) return;
    if (signal->restart) {
      signal->restart = false;
      ticking = true;
      nextTick = Clock::now() + period;
      continue;
    }
    if (!ticking) {
      signal->cv.wait(lock);
      continue;
    }
    if (Clock::now() < nextTick) {
      signal->cv.wait_until(lock, nextTick);
      continue;
    }
    lock.unlock();
    const bool empty = Cleanup();
    lock.lock();
    if (empty) {
      ticking = false;
    } else {
      nextTick += period;
      if (const auto now = Clock::now(); nextTick < now) nextTick = now + period;
    }
  }
}

}  // namespace ratelimiter
