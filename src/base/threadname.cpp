#include "base/threadname.h"

#include <cstring>

namespace base {

namespace {
// Trivially destructible: a thread_local with a destructor crashes at thread exit in the static
// mingw-w64 runtime.
thread_local char threadName[64];
}  // namespace

void SetThreadName(const char* name) {
  std::strncpy(threadName, name, sizeof threadName - 1);
  threadName[sizeof threadName - 1] = '\0';
  detail::SetNativeThreadName(name);
}

std::string_view ThreadName() { return threadName; }

}  // namespace base
