/*
 * Waits on many descriptors through one epoll instance, which also holds an eventfd under a
 * reserved tag so that Poke can end a wait. Add stores the caller's tag in the kernel's event
 * data, and Wait copies it back out, filtering the reserved one. ReadyEvent is an eventfd of its
 * own whose readability follows set_.
 */
#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/readyset.h"

namespace base {

namespace {
constexpr uint64_t kPokeTag = ~uint64_t{0};
constexpr int kMaxEvents = 16;
}  // namespace

ReadySet::ReadySet() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  poke_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ < 0 || poke_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kPokeTag;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, poke_, &ev) != 0) {
    ::close(ep_);
    // Makes Supported() false and keeps the destructor from closing the same number twice; poke_
    // is still closed there.
    ep_ = -1;
  }
}

ReadySet::~ReadySet() {
  if (ep_ >= 0) ::close(ep_);
  if (poke_ >= 0) ::close(poke_);
}

bool ReadySet::Supported() const { return ep_ >= 0 && poke_ >= 0; }

bool ReadySet::Add(intptr_t handle, uint64_t tag) {
  if (!Supported() || handle < 0 || tag == kPokeTag) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, static_cast<int>(handle), &ev) == 0) return true;
  // A handle already in the set gets the new tag instead of failing.
  return errno == EEXIST && epoll_ctl(ep_, EPOLL_CTL_MOD, static_cast<int>(handle), &ev) == 0;
}

void ReadySet::Remove(intptr_t handle) {
  if (Supported() && handle >= 0) (void)epoll_ctl(ep_, EPOLL_CTL_DEL, static_cast<int>(handle), nullptr);
}

void ReadySet::Poke() {
  if (poke_ < 0) return;
  uint64_t one = 1;
  (void)!write(poke_, &one, sizeof one);
}

int ReadySet::Wait(std::span<uint64_t> tags, int timeoutMs, bool* poked) {
  if (poked) *poked = false;
  if (!Supported()) return 0;
  epoll_event evs[kMaxEvents];
  int n;
  do {
    n = epoll_wait(ep_, evs, kMaxEvents, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return -1;
  int out = 0;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kPokeTag) {
      // The read resets the counter, so pokes made before it merge into one. Left unread, the
      // eventfd would end the next wait too.
      uint64_t v;
      (void)!read(poke_, &v, sizeof v);
      if (poked) *poked = true;
      continue;
    }
    // Tags beyond the span are dropped, but a handle that stays readable is reported again by a
    // later Wait.
    if (static_cast<size_t>(out) < tags.size()) tags[static_cast<size_t>(out++)] = evs[i].data.u64;
  }
  return out;
}

ReadyEvent::ReadyEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadyEvent::~ReadyEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadyEvent::Set() {
  if (set_ || fd_ < 0) return;
  uint64_t one = 1;
  // Stays false when the write fails, so a later Set tries again.
  set_ = write(fd_, &one, sizeof one) == sizeof one;
}

void ReadyEvent::Clear() {
  if (!set_) return;
  uint64_t v;
  (void)!read(fd_, &v, sizeof v);
  set_ = false;
}

intptr_t ReadyEvent::Handle() const { return fd_; }

}  // namespace base
#endif
