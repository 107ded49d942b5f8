#if defined(_WIN32)
#include "base/readyset.h"

namespace base {

// The Windows sources (Wintun's read event, the sockets' completions) are not handles one wait
// serves here yet: callers keep a thread per source.
ReadySet::ReadySet() = default;
ReadySet::~ReadySet() = default;
bool ReadySet::Supported() const { return false; }
bool ReadySet::Add(intptr_t, uint64_t) { return false; }
void ReadySet::Remove(intptr_t) {}
void ReadySet::Poke() {}
int ReadySet::Wait(std::span<uint64_t>, int, bool* poked) {
  if (poked) *poked = false;
  return -1;
}

ReadyEvent::ReadyEvent() = default;
ReadyEvent::~ReadyEvent() = default;
void ReadyEvent::Set() { set_ = true; }
void ReadyEvent::Clear() { set_ = false; }
intptr_t ReadyEvent::Handle() const { return fd_; }

}  // namespace base
#endif
