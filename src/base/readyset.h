// A set of handles to wait on together, for threads that serve more than one source (a TUN
// device and sockets) from one wait. Handles are the platform's: descriptors on Linux. A
// platform without it answers Supported() false, and its callers keep one thread per source.
#pragma once

#include <cstdint>
#include <span>

namespace base {

class ReadySet {
 public:
  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  bool Supported() const;
  // Reports `tag` while `handle` is readable (level-triggered). A handle that closes leaves the
  // set by itself. False when the handle cannot be watched. Safe from any thread, also while
  // another waits.
  bool Add(intptr_t handle, uint64_t tag);
  void Remove(intptr_t handle);
  // Ends the current (or the next) Wait early. Safe from any thread.
  void Poke();
  // Waits up to `timeoutMs` (negative: without limit) for readable handles or a poke; puts the
  // ready handles' tags into `tags` and returns how many: 0 when only poked, -1 when timed out.
  // `poked`, when given, tells whether a poke was taken, also one that came with ready handles.
  int Wait(std::span<uint64_t> tags, int timeoutMs, bool* poked = nullptr);

 private:
  int ep_ = -1;
  int poke_ = -1;
};

// A handle for a ReadySet that is readable while set, for sources that are no descriptor of
// their own (in-memory devices). Set and Clear are for one owner at a time (under its lock).
// Handle() is -1 where ReadySet is not supported.
class ReadyEvent {
 public:
  ReadyEvent();
  ~ReadyEvent();
  ReadyEvent(const ReadyEvent&) = delete;
  ReadyEvent& operator=(const ReadyEvent&) = delete;

  void Set();
  void Clear();
  intptr_t Handle() const;

 private:
  int fd_ = -1;
  bool set_ = false;
};

}  // namespace base
