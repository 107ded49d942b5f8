// Memory for long-lived secrets that live apart from everything else, so that
// the pages holding them can be left out of core dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// SecretPages: whole pages of its own, zeroed, for `size` bytes; on Linux
// marked so that no core dump contains them (MADV_DONTDUMP). Where that is
// not possible (no pages to be had, another system) the memory is still
// usable and ExcludedFromDumps() tells. Wiped before it is released. Not
// thread-safe itself; the bytes are the owner's to guard.
class SecretPages {
 public:
  explicit SecretPages(size_t size);
  ~SecretPages();
  SecretPages(const SecretPages&) = delete;
  SecretPages& operator=(const SecretPages&) = delete;

  std::span<uint8_t> Bytes() const { return {data_, size_}; }
  bool ExcludedFromDumps() const { return excluded_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped as pages; 0 when on the heap
  bool excluded_ = false;
};

}  // namespace base
