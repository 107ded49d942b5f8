// A set of handles to wait on together, for threads that serve more than one source (a TUN
// device and sockets) from one wait. Handles are the platform's: descriptors on Linux, waitable
// handles on Windows (cast to intptr_t). A platform without it answers Supported() false, and its
// callers keep one thread per source.
//
// The contract with a source is level-triggered: its handle is readable (signalled) while
// something is queued. Wait never changes a handle, so on Windows it must be one a wait leaves as
// it is (a manual-reset event, not an auto-reset one); a source's non-blocking read leaves its
// handle unreadable only when it found nothing, and makes it readable again when something
// arrives or was left queued. One exception: a read that filled every slot it was given may
// leave more behind that the handle does not show (the rest of a coalesced datagram, of a split
// super-packet), so after a full read a caller reads again before it waits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace base {

class ReadySet {
 public:
  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  bool Supported() const;
  // Reports `tag` while `handle` is readable (level-triggered); adding a handle again retags it.
  // False when the handle cannot be watched, or (Windows) when the set already holds as many as
  // one wait can take (kMaxHandles). Safe from any thread, also while another waits: a Wait in
  // progress takes the change up without returning.
  bool Add(intptr_t handle, uint64_t tag);
  // Once Remove returns, no Wait looks at the handle or reports its tag again, so its owner may
  // close it. Remove a handle before closing it: Windows reuses a closed handle's value for the
  // next object, which the set would then watch. (A closed handle still in the set is dropped at
  // the next Wait, as epoll drops a closed descriptor.) Safe from any thread, also while another
  // waits.
  void Remove(intptr_t handle);
  // Ends the current (or the next) Wait early. Safe from any thread.
  void Poke();
  // Waits up to `timeoutMs` (negative: without limit) for readable handles or a poke; puts the
  // ready handles' tags into `tags` and returns how many: 0 when only poked, -1 when timed out.
  // `poked`, when given, tells whether a poke was taken, also one that came with ready handles.
  // For one thread at a time.
  int Wait(std::span<uint64_t> tags, int timeoutMs, bool* poked = nullptr);

  // Windows: what one WaitForMultipleObjects takes, less the set's own two events.
  static constexpr int kMaxHandles = 62;

 private:
#if defined(_WIN32)
  struct Waits;
  std::unique_ptr<Waits> w_;
#else
  int ep_ = -1;
  int poke_ = -1;
#endif
};

// A handle for a ReadySet that is readable while set, for sources that have no handle of their
// own (in-memory devices): an eventfd on Linux, a manual-reset event on Windows. Set and Clear
// are for one owner at a time (under its lock). Handle() is -1 where ReadySet is not supported.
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
#if defined(_WIN32)
  void* event_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool set_ = false;
};

}  // namespace base
