#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>

#include "base/stdout.h"

namespace base {

// The C library opens stdout in text mode. The mode is set on every call, not once, because
// descriptor 1 may have been replaced since (a redirection takes the new descriptor's mode).
void WriteStdout(std::string_view bytes) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace base
#else
#error "stdout_windows.cpp is built only on Windows"
#endif
