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
  std::vector<intptr_t> readyHandles;  // reported by the last wait, in list order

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

  // With mu held: the entries of readyHandles go behind the others, keeping their order.
  void moveToEnd() {
    Entry moved[kMaxHandles];
    size_t m = 0, kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry e = entries[i];
      if (std::find(readyHandles.begin(), readyHandles.end(), e.handle) == readyHandles.end()) {
        entries[kept++] = e;
      } else {
        moved[m++] = e;
      }
    }
    std::copy(moved, moved + m, entries.begin() + static_cast<std::ptrdiff_t>(kept));
    ++version;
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
    // The wait names the first signalled slot; the ones behind it are looked for with waits that
    // do not block, while the list is still held (no Remove has returned, so each handle is open).
    bool gotPoke = false;
    DWORD first = w.listSize;
    for (DWORD base = 0, got = r; base < w.listSize;) {
      const DWORD left = w.listSize - base;
      DWORD at;
      if (got < WAIT_OBJECT_0 + left) {
        at = base + (got - WAIT_OBJECT_0);
      } else if (got >= WAIT_ABANDONED_0 && got < WAIT_ABANDONED_0 + left) {
        at = base + (got - WAIT_ABANDONED_0);
      } else {
        break;
      }
      if (first == w.listSize) first = at;
      if (at == kPoked) gotPoke = true;
      w.ready[at] = at >= kOwn;
      base = at + 1;
      if (base < w.listSize) got = WaitForMultipleObjects(w.listSize - base, w.list + base, FALSE, 0);
    }
    lk.lock();
    w.releaseList();
    // Tags as they are now: a handle removed meanwhile is not reported, one retagged has its new tag.
    int out = 0;
    bool reorder = false;  // a slot that was not ready behind one that was reported
    w.readyHandles.clear();
    for (DWORD i = std::max(first, kOwn); i < w.listSize; ++i) {
      if (!w.ready[i]) {
        reorder = reorder || !w.readyHandles.empty();
        continue;
      }
      w.ready[i] = false;
      if (static_cast<size_t>(out) >= tags.size()) {
        reorder = true;
        continue;
      }
      const intptr_t h = reinterpret_cast<intptr_t>(w.list[i]);
      auto it = std::find_if(w.entries.begin(), w.entries.end(), [&](const Entry& e) { return e.handle == h; });
      if (it == w.entries.end()) continue;
      tags[static_cast<size_t>(out++)] = it->tag;
      w.readyHandles.push_back(h);
    }
    // What was reported goes to the end of the list: a source that keeps being the one ready is
    // then the wait's last slot, with nothing behind it to look for, and the ones left out for
    // want of room come first next time.
    if (reorder) w.moveToEnd();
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
