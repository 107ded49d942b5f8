/*
 * Cuts the name to 15 bytes plus the terminator, because pthread_setname_np rejects longer names
 * instead of shortening them.
 */
#if defined(__linux__)
#include <pthread.h>

#include <cstring>

#include "base/threadname.h"

namespace base {

void detail::SetNativeThreadName(const char* name) {
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace base
#endif
