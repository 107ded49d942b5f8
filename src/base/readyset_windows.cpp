#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/readyset.h"

namespace base {

namespace {

constexpr DWORD kChanged = 0;  // slot of the event that makes a Wait pick up Add and Remove
constexpr DWORD kPoked = 1;
constexpr DWORD kOwn = 2;
static_assert(ReadySet::kMaxHandles + kOwn == MAXIMUM_WAIT_OBJECTS);

// After a failed wait that no handle of the set explains: how long the set's own events stand in
// for the whole set before it tries again, so a lasting failure costs a wake-up now and then
// instead of a spinning thread.
constexpr DWORD kFailedRetryMs = 20;

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool Watchable(intptr_t h) {
  // -1 is also the current process' pseudo handle, which a wait would accept.
  return h != 0 && h != -1 && WaitForSingleObject(AsHandle(h), 0) != WAIT_FAILED;
}

DWORD Remaining(bool forever, ULONGLONG deadline) {
  if (forever) return INFINITE;
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
}

struct Entry {
  intptr_t handle;
  uint64_t tag;
};

}  // namespace

// The waiter copies the entries into its own list and waits on that without the lock; a Remove
// waits until the waiter has let go of the list it took, so a handle is never waited on once its
// owner may have closed it.
struct ReadySet::Waits {
  HANDLE changed = nullptr;  // auto-reset
  HANDLE poke = nullptr;     // auto-reset: a wait that sees it takes it

  std::mutex mu;
  std::condition_variable released;
  std::vector<Entry> entries;  // under mu
  uint64_t version = 0;        // under mu: moves on with every change of entries
  bool waiting = false;        // under mu: a Wait holds a list taken at `waitVersion`
  uint64_t waitVersion = 0;

  // The waiter's own.
  uint64_t listVersion = ~uint64_t{0};
  HANDLE list[MAXIMUM_WAIT_OBJECTS] = {};
  DWORD listSize = 0;
  bool ready[MAXIMUM_WAIT_OBJECTS] = {};
  std::vector<intptr_t> readyHandles;

  // With mu held.
  void takeList() {
    if (listVersion != version) {
      list[kChanged] = changed;
      list[kPoked] = poke;
      listSize = kOwn;
      for (const Entry& e : entries) list[listSize++] = AsHandle(e.handle);
      listVersion = version;
    }
    waiting = true;
    waitVersion = version;
  }

  // With mu held: ends the use of the list, for the Removes waiting on it.
  void releaseList() {
    waiting = false;
    released.notify_all();
  }

  // With mu held: forgets the handles a wait refuses (closed without a Remove); true if any.
  bool dropDead() {
    const size_t before = entries.size();
    std::erase_if(entries, [](const Entry& e) { return WaitForSingleObject(AsHandle(e.handle), 0) == WAIT_FAILED; });
    if (entries.size() == before) return false;
    ++version;
    return true;
  }
};

ReadySet::ReadySet() : w_(std::make_unique<Waits>()) {
  w_->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w_->poke = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  w_->entries.reserve(kMaxHandles);
  w_->readyHandles.reserve(kMaxHandles);
}

ReadySet::~ReadySet() {
  if (w_->changed) CloseHandle(w_->changed);
  if (w_->poke) CloseHandle(w_->poke);
}

bool ReadySet::Supported() const { return w_->changed && w_->poke; }

bool ReadySet::Add(intptr_t handle, uint64_t tag) {
  if (!Supported() || !Watchable(handle)) return false;
  Waits& w = *w_;
  std::lock_guard lk(w.mu);
  auto it = std::find_if(w.entries.begin(), w.entries.end(), [&](const Entry& e) { return e.handle == handle; });
  if (it != w.entries.end()) {
    it->tag = tag;  // the waiter reads tags under the lock: its list needs no change
    return true;
  }
  if (w.entries.size() >= static_cast<size_t>(kMaxHandles)) return false;
  w.entries.push_back({handle, tag});
  ++w.version;
  if (w.waiting) SetEvent(w.changed);
  return true;
}

void ReadySet::Remove(intptr_t handle) {
  if (!Supported()) return;
  Waits& w = *w_;
  std::unique_lock lk(w.mu);
  const size_t before = w.entries.size();
  std::erase_if(w.entries, [&](const Entry& e) { return e.handle == handle; });
  if (w.entries.size() == before) return;
  const uint64_t version = ++w.version;
  if (!w.waiting) return;
  SetEvent(w.changed);
  w.released.wait(lk, [&] { return !w.waiting || w.waitVersion >= version; });
}

void ReadySet::Poke() {
  if (Supported()) SetEvent(w_->poke);
}

int ReadySet::Wait(std::span<uint64_t> tags, int timeoutMs, bool* poked) {
  if (poked) *poked = false;
  if (!Supported()) return 0;
  Waits& w = *w_;
  const bool forever = timeoutMs < 0;
  const ULONGLONG deadline = forever ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  std::unique_lock lk(w.mu);
  for (;;) {
    w.takeList();
    lk.unlock();
    const DWORD r = WaitForMultipleObjects(w.listSize, w.list, FALSE, Remaining(forever, deadline));
    // The first signalled slot is what the wait reports; the ones behind it are asked one by one,
    // while the list is still held (no Remove has returned, so every handle in it is open).
    bool gotPoke = false;
    DWORD first = w.listSize;
    if (r < WAIT_OBJECT_0 + w.listSize) {
      first = r - WAIT_OBJECT_0;
    } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + w.listSize) {
      first = r - WAIT_ABANDONED_0;
    }
    for (DWORD i = first; i < w.listSize; ++i) {
      const bool on = i == first || WaitForSingleObject(w.list[i], 0) == WAIT_OBJECT_0;
      if (i == kPoked) {
        gotPoke = on;
      } else if (i >= kOwn) {
        w.ready[i] = on;
      }
    }
    lk.lock();
    w.releaseList();
    // Tags as they are now: a handle removed meanwhile is not reported, one retagged has its new tag.
    int out = 0;
    for (DWORD i = std::max(first, kOwn); i < w.listSize; ++i) {
      if (!w.ready[i]) continue;
      w.ready[i] = false;
      if (static_cast<size_t>(out) >= tags.size()) continue;
      const intptr_t h = reinterpret_cast<intptr_t>(w.list[i]);
      auto it = std::find_if(w.entries.begin(), w.entries.end(), [&](const Entry& e) { return e.handle == h; });
      if (it != w.entries.end()) tags[static_cast<size_t>(out++)] = it->tag;
    }
    if (gotPoke && poked) *poked = true;
    if (out > 0 || gotPoke) return out;
    if (r == WAIT_TIMEOUT) return -1;
    if (r == WAIT_FAILED && !w.dropDead()) {
      // Nothing in the set explains it: wait on the own events alone for a while, then try again.
      lk.unlock();
      HANDLE own[kOwn] = {w.changed, w.poke};
      const DWORD wait = std::min(Remaining(forever, deadline), kFailedRetryMs);
      const DWORD o = WaitForMultipleObjects(kOwn, own, FALSE, wait);
      if (o == WAIT_FAILED) Sleep(wait);
      lk.lock();
      if (o == WAIT_OBJECT_0 + kPoked) {
        if (poked) *poked = true;
        return 0;
      }
    }
    // A change only asks for the list to be taken again, also past the deadline (one more look).
    if (!forever && Remaining(false, deadline) == 0 && r != WAIT_OBJECT_0 + kChanged) return -1;
  }
}

ReadyEvent::ReadyEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ReadyEvent::~ReadyEvent() {
  if (event_) CloseHandle(event_);
}

void ReadyEvent::Set() {
  if (set_ || !event_) return;
  set_ = SetEvent(event_) != 0;
}

void ReadyEvent::Clear() {
  if (!set_) return;
  ResetEvent(event_);
  set_ = false;
}

intptr_t ReadyEvent::Handle() const { return event_ ? reinterpret_cast<intptr_t>(event_) : -1; }

}  // namespace base
#endif
