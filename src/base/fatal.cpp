/*
 * Prints the message by explicit length, then flushes because abort may not.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
