#if defined(_WIN32)
#include <sodium/utils.h>

#include "base/secretpages.h"

namespace base {

// Windows has no per-page exclusion from a process dump: the bytes live on the heap.
SecretPages::SecretPages(size_t size) : size_(size) {
  if (size) data_ = new uint8_t[size]();
}

SecretPages::~SecretPages() {
  if (!data_) return;
  // The library's own wipe: this floor stands below the core and links none of it.
  sodium_memzero(data_, size_);
  delete[] data_;
}

}  // namespace base
#else
#error "secretpages_windows.cpp is built only on Windows"
#endif
