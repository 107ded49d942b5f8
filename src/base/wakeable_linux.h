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

// Owns `fd` and its wake eventfd. The descriptor is released only when no call is inside
// Enter/Leave, so a closed number is never reused under a running call.
class Wakeable {
 public:
  Wakeable(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~Wakeable() { Close(); }
  Wakeable(const Wakeable&) = delete;
  Wakeable& operator=(const Wakeable&) = delete;

  // False once Close has begun; otherwise the caller must Leave.
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    if (--active_ == 0) idle_.notify_all();
  }
  // Inside Enter/Leave only. False once Close has begun.
  bool Wait(short events) { return PollOrWake(fd_, wake_, events); }

  // Wakes every waiter, waits until no call is inside, closes both descriptors.
  // Returns -1 when it was closed already, else the errno of closing fd (0 on success).
  int Close() {
    std::unique_lock lk(mu_);
    if (closed_) return -1;
    closed_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    idle_.wait(lk, [&] { return active_ == 0; });
    int rc = ::close(fd_);
    int e = rc == 0 ? 0 : errno;
    ::close(wake_);
    return e;
  }
  int fd() const { return fd_; }

 private:
  const int fd_;
  const int wake_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace base
#endif
