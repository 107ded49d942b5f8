// The one time source of the engine: monotonic time for every age, deadline and rate
// (timers, keypair ages, handshake intervals, cookie secrets, the rate limiter) and wall time
// only where the protocol carries it (TAI64N timestamps, the last handshake's time in get).
// Everything reads time through a Clock handed down from the device's options, so tests drive
// a whole device with a ManualClock instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time in nanoseconds. Only differences are meaningful.
  virtual int64_t Now() const = 0;
  // Wall-clock time in nanoseconds since the Unix epoch.
  virtual int64_t UnixNano() const = 0;
  // True when Now() advances by itself, so a waiter may sleep until a deadline;
  // false for a clock that moves only when stepped, which then calls the
  // watchers instead.
  virtual bool Realtime() const = 0;

  // Watch registers `wake` to be called after every step of a stepped clock
  // (never for a real-time clock). `wake` runs on the stepping thread and must
  // not call back into the clock. Returns a handle for Unwatch.
  virtual uint64_t Watch(std::function<void()> wake) = 0;
  // Unwatch removes a watcher; when it returns, that watcher is not running and
  // will not be called again.
  virtual void Unwatch(uint64_t handle) = 0;
};

// SystemClock is the process clock: steady_clock for Now() (so a deadline can
// be handed to condition-variable waits directly) and system_clock for UnixNano().
Clock& SystemClock();

// ManualClock moves only when Advance is called. It must outlive everything built on it.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary large monotonic value and at a fixed wall time, so
  // that "now minus a few seconds" stays positive.
  explicit ManualClock(int64_t start = int64_t{1} << 40, int64_t unixStart = 1'700'000'000'000'000'000);

  int64_t Now() const override;
  int64_t UnixNano() const override;
  bool Realtime() const override { return false; }
  uint64_t Watch(std::function<void()> wake) override;
  void Unwatch(uint64_t handle) override;

  // Advance moves both times forward by `ns` (negative values are ignored) and
  // wakes the watchers. Timers that became due are dispatched asynchronously;
  // TimerService::Settle waits for them.
  void Advance(int64_t ns);
  // Set puts the monotonic time at `now` and moves the wall time by as much, then wakes
  // the watchers. Unlike Advance it may go back, for tests of a clock that was stepped.
  void Set(int64_t now);

 private:
  mutable std::mutex mu_;
  int64_t now_;
  int64_t unix_;
  std::mutex watchMu_;  // held while watchers run, so Unwatch can wait them out
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t nextHandle_ = 1;
};

}  // namespace base
