// Blocking descriptor calls that a Close on another thread ends: every wait polls the
// descriptor together with an eventfd that Close makes readable for good. For the Linux
// platform files only.
#pragma once
#if defined(__linux__)
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

// Waits until `fd` is ready for `events` (true) or `wake` became readable (false).
inline bool PollOrWake(int fd, int wake, short events) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents) return false;
    if (r > 0) return true;
  }
}

// As PollOrWake, giving up after `timeoutMs` (negative: never): 1 ready, 0 woken, -1 timed out.
inline int PollOrWakeFor(int fd, int wake, short events, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents) return 0;
    if (r > 0) return 1;
    if (r == 0) return -1;
  }
}

// Owns `fd` and its wake eventfd. Calls run inside a WakeableCall; the descriptor is
// released only when no call is inside, so a closed number is never reused under a
// running call.
class Wakeable {
 public:
  Wakeable(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~Wakeable() { Close(); }
  Wakeable(const Wakeable&) = delete;
  Wakeable& operator=(const Wakeable&) = delete;

  // Refuses new calls and wakes every waiter, for good; returns at once. The descriptors
  // stay open (a device that vanished still needs its Close).
  void Shut() {
    std::lock_guard lk(mu_);
    shutLocked();
  }

  // Shut, then waits until no call is inside. When it returns no call runs and none will
  // start; the descriptors are still open.
  void Drain() {
    std::unique_lock lk(mu_);
    shutLocked();
    idle_.wait(lk, [&] { return active_ == 0; });
  }

  // Drain, then closes both descriptors. Returns -1 when they were closed already, else
  // the errno of closing fd (0 on success).
  int Close() {
    Drain();
    std::lock_guard lk(mu_);
    if (released_) return -1;
    released_ = true;
    int rc = ::close(fd_);
    int e = rc == 0 ? 0 : errno;
    ::close(wake_);
    return e;
  }

  int fd() const { return fd_; }
  // For a helper thread that waits on another descriptor but ends with this one.
  bool WaitOther(int other, short events) const { return PollOrWake(other, wake_, events); }

 private:
  friend class WakeableCall;

  void shutLocked() {
    if (shut_) return;
    shut_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  bool enter() {
    std::lock_guard lk(mu_);
    if (shut_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--active_ == 0) idle_.notify_all();
  }

  const int fd_;
  const int wake_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool shut_ = false;
  bool released_ = false;
};

// One call inside a Wakeable: entered on construction (false once the Wakeable was shut),
// left on destruction, whatever the exit path.
class WakeableCall {
 public:
  explicit WakeableCall(Wakeable& w) : w_(w), in_(w.enter()) {}
  ~WakeableCall() {
    if (in_) w_.leave();
  }
  WakeableCall(const WakeableCall&) = delete;
  WakeableCall& operator=(const WakeableCall&) = delete;

  explicit operator bool() const { return in_; }
  int fd() const { return w_.fd(); }
  // Waits until the descriptor is ready for `events` (true) or the Wakeable was shut (false).
  bool Wait(short events) { return PollOrWake(w_.fd_, w_.wake_, events); }
  // As Wait, giving up after `timeoutMs` (negative: never): 1 ready, 0 shut, -1 timed out.
  int WaitFor(short events, int timeoutMs) { return PollOrWakeFor(w_.fd_, w_.wake_, events, timeoutMs); }

 private:
  Wakeable& w_;
  const bool in_;
};

}  // namespace base
#endif
