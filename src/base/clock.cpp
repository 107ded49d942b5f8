/*
 * Supplies time in nanoseconds, either from the system clocks or from a clock moved by hand. The
 * manual one guards its two readings with one lock and its callbacks with another. Moving it
 * updates both readings first, then runs the callbacks.
 */
#include "base/clock.h"

#include <chrono>
#include <utility>

namespace base {

namespace {

class SteadyClock final : public Clock {
 public:
  int64_t Now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t UnixNano() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool Realtime() const override { return true; }
  // The callback is dropped and never called, since no explicit step moves this clock.
  uint64_t Watch(std::function<void()>) override { return 0; }
  void Unwatch(uint64_t) override {}
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock(int64_t start, int64_t unixStart) : now_(start), unix_(unixStart) {}

int64_t ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

int64_t ManualClock::UnixNano() const {
  std::lock_guard lk(mu_);
  return unix_;
}

uint64_t ManualClock::Watch(std::function<void()> wake) {
  std::lock_guard lk(watchMu_);
  uint64_t h = nextHandle_++;
  watchers_.emplace(h, std::move(wake));
  return h;
}

void ManualClock::Unwatch(uint64_t handle) {
  std::lock_guard lk(watchMu_);
  watchers_.erase(handle);
}

// mu_ is released before the callbacks run, so they can read the clock; they must not call Watch
// or Unwatch, which take the held watchMu_. Zero or negative ns leaves time alone but still wakes.
void ManualClock::Advance(int64_t ns) {
  if (ns > 0) {
    std::lock_guard lk(mu_);
    now_ += ns;
    unix_ += ns;
  }
  std::lock_guard lk(watchMu_);
  for (auto& [h, wake] : watchers_) wake();
}

void ManualClock::Set(int64_t now) {
  {
    std::lock_guard lk(mu_);
    // Needs the old now_: going from 100 to 40 takes 60 off unix_ too.
    unix_ += now - now_;
    now_ = now;
  }
  std::lock_guard lk(watchMu_);
  for (auto& [h, wake] : watchers_) wake();
}

}  // namespace base
