#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "base/stdout.h"

namespace base {

// The handle is written directly, past the C library's text mode; whatever the C library
// still buffers for stdout goes first, so the order of output is kept.
void WriteStdout(std::string_view bytes) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fflush(stdout);
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace base
#else
#error "stdout_windows.cpp is built only on Windows"
#endif
