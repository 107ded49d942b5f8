#include "base/threadname.h"

namespace base {

namespace {
thread_local std::string threadName;
}  // namespace

void SetThreadName(const char* name) {
  threadName = name;
  detail::SetNativeThreadName(name);
}

const std::string& ThreadName() { return threadName; }

}  // namespace base
