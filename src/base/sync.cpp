#include "base/sync.h"

#include "base/fatal.h"

namespace base {

void WaitGroup::Add(int64_t n) {
  // Notifying under the lock: a waiter may destroy the group as soon as it sees zero.
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) Fatal("sync: negative WaitGroup counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  zero_.wait(lk, [&] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool ClosedEvent::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();  // under the lock: a woken waiter may destroy the event
  return true;
}

bool ClosedEvent::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void ClosedEvent::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool ClosedEvent::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(mu_);
  if (timeout <= std::chrono::nanoseconds::zero()) return closed_;
  // Keep now() + timeout representable.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  if (timeout > kLongest) timeout = kLongest;
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

}  // namespace base
