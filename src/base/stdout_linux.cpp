#if defined(__linux__)
#include <cstdio>

#include "base/stdout.h"

namespace base {

// stdio's own lock keeps one fwrite whole against the others.
void WriteStdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace base
#else
#error "stdout_linux.cpp is built only on Linux"
#endif
