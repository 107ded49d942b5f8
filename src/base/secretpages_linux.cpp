/*
 * Rounds the request up to whole pages and maps them privately, falling back to zeroed heap memory
 * when mapping fails; mapped_ records which it was, so the destructor releases it the matching
 * way.
 */
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include <sodium/utils.h>

#include "base/secretpages.h"

namespace base {

SecretPages::SecretPages(size_t size) : size_(size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 1 byte takes 4096 and 4097 bytes take 8192; 0 leaves data_ null.
  const size_t length = (size + page - 1) / page * page;
  if (length == 0) return;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    data_ = new uint8_t[size]();
    return;
  }
  data_ = static_cast<uint8_t*>(p);
  mapped_ = length;
  excluded_ = madvise(p, length, MADV_DONTDUMP) == 0;
}

SecretPages::~SecretPages() {
  if (!data_) return;
  // The library's own wipe: this floor stands below the core and links none of it.
  sodium_memzero(data_, size_);
  if (mapped_) {
    munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
}

}  // namespace base
#else
#error "secretpages_linux.cpp is built only on Linux"
#endif
