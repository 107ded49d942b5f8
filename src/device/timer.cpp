#include "device/timer.h"

#include <system_error>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/threadname.h"
#include "base/wakeups.h"

namespace device {

namespace timerdetail {

constexpr size_t kNotInHeap = std::numeric_limits<size_t>::max();

// The state of one timer, shared by its Timer handle and, while it is armed,
// queued or firing, by the service, so a queued firing never touches freed
// memory.
struct Core {
  explicit Core(Timer::Expiry fn) : expiry(std::move(fn)) {}

  std::shared_mutex modifyingLock;
  std::mutex runningLock;
  // Guarded by modifyingLock.
  int64_t duration = 0;
  bool detached = false;  // the Timer handle is gone: never call expiry again
  // Bumped by every arm and disarm; written under modifyingLock and the
  // service lock, so either is enough to read it. A firing goes ahead only if
  // no arm or disarm came after the arming that became due.
  uint64_t gen = 0;
  const Timer::Expiry expiry;

  // Guarded by the service lock.
  int64_t deadline = 0;
  size_t heapIndex = kNotInHeap;
  uint64_t fireGen = 0;   // gen of the arming that became due
  bool queued = false;    // in the run queue
  bool running = false;   // its firing procedure is executing
  bool refire = false;    // became due again while running
};

namespace {

// The timer whose firing procedure the current thread is executing.
thread_local const Core* t_firing = nullptr;

// Firing procedure: the running lock is held across the expiry function; the
// duration is read and cleared under the modifying lock so that a concurrent
// Mod or Del either wins (no firing) or loses (one firing with the duration
// that was armed).
void Fire(Core& c, uint64_t g) {
  std::lock_guard running(c.runningLock);
  int64_t d = 0;
  {
    std::unique_lock m(c.modifyingLock);
    if (!c.detached && c.gen == g) {
      d = c.duration;
      c.duration = 0;
    }
  }
  if (d == 0) return;
  c.expiry(d);
}

int64_t SaturatingDeadline(int64_t now, int64_t d) {
  if (d > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
  return now + d;
}

}  // namespace
}  // namespace timerdetail

using timerdetail::Core;
using timerdetail::kNotInHeap;

std::shared_ptr<TimerService> TimerService::Create(Options options) {
  std::shared_ptr<TimerService> s(new TimerService(options));
  if (!s->clock_->Realtime()) {
    TimerService* raw = s.get();
    s->watch_ = s->clock_->Watch([raw] {
      std::lock_guard lk(raw->mu_);
      raw->dispatchCv_.notify_all();
    });
  }
  s->dispatcher_ = std::thread(&TimerService::Dispatcher, s.get());
  return s;
}

TimerService::TimerService(Options options)
    : clock_(options.clock ? options.clock : &base::SystemClock()), opt_(options) {
  if (opt_.maxWorkers == 0) opt_.maxWorkers = 1;
  if (opt_.minWorkers > opt_.maxWorkers) opt_.minWorkers = opt_.maxWorkers;
}

TimerService::~TimerService() { Close(); }

void TimerService::Close() {
  std::unique_lock lk(mu_);
  if (closing_) {
    // A concurrent Close finishes the work; wait for it.
    idleCv_.wait(lk, [&] { return closed_; });
    return;
  }
  closing_ = true;
  lk.unlock();
  dispatchCv_.notify_all();
  workCv_.notify_all();
  if (watch_) clock_->Unwatch(watch_);
  if (dispatcher_.joinable()) dispatcher_.join();

  lk.lock();
  std::list<std::thread> workers = std::move(workers_);
  std::vector<std::thread> finished = std::move(finished_);
  std::vector<std::shared_ptr<Core>> heap = std::move(heap_);
  std::deque<std::shared_ptr<Core>> runq = std::move(runq_);
  for (auto& c : heap) c->heapIndex = kNotInHeap;
  for (auto& c : runq) c->queued = false;
  lk.unlock();

  auto join = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  for (auto& t : workers) join(t);
  for (auto& t : finished) join(t);
  heap.clear();
  runq.clear();

  lk.lock();
  closed_ = true;
  lk.unlock();
  idleCv_.notify_all();
}

size_t TimerService::Workers() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

size_t TimerService::Armed() const {
  std::lock_guard lk(mu_);
  return heap_.size();
}

bool TimerService::SettledLocked(int64_t now) const {
  return runq_.empty() && running_ == 0 && (heap_.empty() || heap_[0]->deadline > now);
}

void TimerService::Settle() {
  std::unique_lock lk(mu_);
  idleCv_.wait(lk, [&] { return closing_ || SettledLocked(clock_->Now()); });
}

int64_t TimerService::NextDeadline() const {
  std::lock_guard lk(mu_);
  return heap_.empty() ? INT64_MAX : heap_[0]->deadline;
}

// The wait for a running firing is a condition wait rather than an acquisition
// of the running lock. The running lock is held across the expiry function, so
// taking it in DelSync would put it below every lock a stopping caller holds
// and above every lock the expiry takes, a lock-order cycle for callers that
// stop peers under device locks. Waiting on the firing state orders nothing;
// callers still must not hold a lock the expiry function needs.
void TimerService::WaitNotFiring(const Core& c) {
  std::unique_lock lk(mu_);
  idleCv_.wait(lk, [&] { return !c.running; });
}

void TimerService::Register() {
  std::lock_guard lk(mu_);
  ++timers_;
  if (heap_.capacity() < timers_) heap_.reserve(std::max(timers_, 2 * heap_.capacity()));
}

void TimerService::Unregister() {
  std::lock_guard lk(mu_);
  --timers_;
}

void TimerService::Arm(const std::shared_ptr<Core>& c, int64_t d) {
  std::lock_guard lk(mu_);
  c->gen++;
  c->refire = false;
  if (closing_) return;
  c->deadline = timerdetail::SaturatingDeadline(clock_->Now(), d);
  if (c->heapIndex == kNotInHeap) {
    c->heapIndex = heap_.size();
    heap_.push_back(c);
    HeapUp(c->heapIndex);
  } else {
    size_t i = c->heapIndex;
    HeapUp(i);
    HeapDown(c->heapIndex);
  }
  // The dispatcher wakes by itself at the deadline it sleeps towards; only an earlier one needs
  // it now. Re-arming a busy peer's timers moves them later and wakes nobody.
  if (c->heapIndex == 0 && c->deadline < dispatcherWakes_) {
    base::CountWakeup();
    dispatchCv_.notify_one();
  }
}

void TimerService::Disarm(const std::shared_ptr<Core>& c) {
  std::lock_guard lk(mu_);
  c->gen++;
  c->refire = false;
  if (c->heapIndex != kNotInHeap) HeapRemove(c->heapIndex);
}

void TimerService::HeapUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (heap_[parent]->deadline <= heap_[i]->deadline) break;
    std::swap(heap_[parent], heap_[i]);
    heap_[parent]->heapIndex = parent;
    heap_[i]->heapIndex = i;
    i = parent;
  }
}

void TimerService::HeapDown(size_t i) {
  const size_t n = heap_.size();
  for (;;) {
    size_t l = 2 * i + 1;
    if (l >= n) break;
    size_t m = l;
    if (l + 1 < n && heap_[l + 1]->deadline < heap_[l]->deadline) m = l + 1;
    if (heap_[i]->deadline <= heap_[m]->deadline) break;
    std::swap(heap_[i], heap_[m]);
    heap_[i]->heapIndex = i;
    heap_[m]->heapIndex = m;
    i = m;
  }
}

// HeapRemove drops entry i. The caller keeps its own reference if it needs the
// timer afterwards; the core itself outlives the call through the Timer handle
// or the caller.
void TimerService::HeapRemove(size_t i) {
  heap_[i]->heapIndex = kNotInHeap;
  const size_t last = heap_.size() - 1;
  if (i != last) {
    std::swap(heap_[i], heap_[last]);
    heap_[i]->heapIndex = i;
  }
  heap_.pop_back();
  if (i < heap_.size()) {
    if (i > 0 && heap_[i]->deadline < heap_[(i - 1) / 2]->deadline) {
      HeapUp(i);
    } else {
      HeapDown(i);
    }
  }
}

void TimerService::Due(std::shared_ptr<Core> c) {
  c->fireGen = c->gen;
  if (c->running) {
    c->refire = true;
  } else if (!c->queued) {
    EnqueueLocked(std::move(c));
  }
}

void TimerService::EnqueueLocked(std::shared_ptr<Core> c) {
  c->queued = true;
  runq_.push_back(std::move(c));
  if (idle_ > 0) {
    base::CountWakeup();
    workCv_.notify_one();
  } else if (workers_.size() < opt_.minWorkers) {
    SpawnLocked();
  } else {
    // Every thread is busy: the dispatcher adds one if none of them makes
    // progress within a stall interval.
    dispatchCv_.notify_one();
  }
}

void TimerService::SpawnLocked() {
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  try {
    *it = std::thread(&TimerService::Worker, this, it);
  } catch (const std::system_error&) {
    // No thread to be had: the firing stays queued for the threads there are, and the
    // dispatcher tries again at its next stall check.
    workers_.erase(it);
  }
}

bool TimerService::JoinFinished(std::unique_lock<std::mutex>& lk) {
  if (finished_.empty()) return false;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lk.unlock();
  for (auto& t : done) t.join();
  lk.lock();
  return true;
}

void TimerService::Dispatcher() {
  base::SetThreadName("osk-timers");
  using Steady = std::chrono::steady_clock;
  // A queued firing that no busy thread gets to within this interval (real
  // time) makes the pool grow by one thread. Short enough not to matter for
  // protocol timers, long enough that a burst of quick expiries is served by
  // the threads already there.
  constexpr auto kStallInterval = std::chrono::milliseconds(1);
  bool stallWatch = false;
  uint64_t stallCompleted = 0;
  Steady::time_point stallCheck{};

  std::unique_lock lk(mu_);
  while (!closing_) {
    const int64_t now = clock_->Now();
    while (!heap_.empty() && heap_[0]->deadline <= now) {
      std::shared_ptr<Core> c = heap_[0];
      HeapRemove(0);
      Due(std::move(c));
    }
    if (!runq_.empty() && idle_ == 0 && workers_.size() < opt_.maxWorkers) {
      const auto t = Steady::now();
      if (!stallWatch || completed_ != stallCompleted) {
        stallWatch = true;
        stallCompleted = completed_;
        stallCheck = t + kStallInterval;
      } else if (t >= stallCheck) {
        SpawnLocked();
        stallCheck = t + kStallInterval;  // keep watching: the new thread may get stuck too
      }
    } else {
      stallWatch = false;
    }
    idleCv_.notify_all();
    // The lock was dropped while joining: look at the heap again.
    if (JoinFinished(lk)) continue;

    constexpr int64_t kMaxWait = int64_t{3600} * 1'000'000'000;  // re-check a far deadline hourly
    int64_t wait = -1;                                             // none: until notified
    if (!heap_.empty() && clock_->Realtime()) wait = std::min(heap_[0]->deadline - now, kMaxWait);
    if (stallWatch) {
      const int64_t untilCheck =
          std::chrono::duration_cast<std::chrono::nanoseconds>(stallCheck - Steady::now()).count();
      wait = wait < 0 ? std::max<int64_t>(untilCheck, 0) : std::min(wait, std::max<int64_t>(untilCheck, 0));
    }
    dispatcherWakes_ = wait < 0 ? std::numeric_limits<int64_t>::max() : now + wait;
    if (wait < 0) {
      dispatchCv_.wait(lk);
    } else {
      dispatchCv_.wait_for(lk, std::chrono::nanoseconds(wait));
    }
    // Awake: the heap is looked at again before the next wait.
    dispatcherWakes_ = std::numeric_limits<int64_t>::min();
  }
}

void TimerService::Worker(std::list<std::thread>::iterator self) {
  base::SetThreadName("osk-timer-work");
  std::unique_lock lk(mu_);
  for (;;) {
    if (closing_) return;
    if (runq_.empty()) {
      ++idle_;
      const bool timedOut = workCv_.wait_for(lk, opt_.idleRetire) == std::cv_status::timeout;
      --idle_;
      if (closing_) return;
      if (runq_.empty()) {
        if (timedOut && workers_.size() > opt_.minWorkers) {
          // The dispatcher joins retired threads.
          finished_.push_back(std::move(*self));
          workers_.erase(self);
          dispatchCv_.notify_one();
          return;
        }
        continue;
      }
    }
    std::shared_ptr<Core> c = std::move(runq_.front());
    runq_.pop_front();
    c->queued = false;
    c->running = true;
    ++running_;
    const uint64_t g = c->fireGen;
    lk.unlock();

    timerdetail::t_firing = c.get();
    timerdetail::Fire(*c, g);
    timerdetail::t_firing = nullptr;

    lk.lock();
    c->running = false;
    --running_;
    ++completed_;
    if (c->refire) {
      c->refire = false;
      if (!closing_ && !c->queued) EnqueueLocked(c);
    }
    idleCv_.notify_all();
    // The last reference may be ours; its expiry captures are released
    // outside the service lock.
    lk.unlock();
    c.reset();
    lk.lock();
  }
}

Timer::Timer(std::shared_ptr<TimerService> service, Expiry expiry)
    : service_(std::move(service)), core_(std::make_shared<Core>(std::move(expiry))) {
  if (service_) service_->Register();
}

Timer::~Timer() { Release(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Release();
    service_ = std::move(other.service_);
    core_ = std::move(other.core_);
  }
  return *this;
}

void Timer::Release() {
  if (!core_) return;
  {
    std::unique_lock m(core_->modifyingLock);
    core_->duration = 0;
    core_->detached = true;
    service_->Disarm(core_);
  }
  if (timerdetail::t_firing != core_.get()) service_->WaitNotFiring(*core_);
  service_->Unregister();
  core_.reset();
  service_.reset();
}

void Timer::Mod(int64_t d) {
  if (!core_) return;
  std::unique_lock m(core_->modifyingLock);
  if (d <= 0) {
    core_->duration = 0;
    service_->Disarm(core_);
    return;
  }
  core_->duration = d;
  service_->Arm(core_, d);
}

void Timer::Del() {
  if (!core_) return;
  std::unique_lock m(core_->modifyingLock);
  core_->duration = 0;
  service_->Disarm(core_);
}

void Timer::DelSync() {
  if (!core_) return;
  Del();
  if (timerdetail::t_firing == core_.get()) return;
  service_->WaitNotFiring(*core_);
  Del();
}

bool Timer::IsPending() const {
  if (!core_) return false;
  std::shared_lock m(core_->modifyingLock);
  return core_->duration > 0;
}

}  // namespace device
