// Replaces the program's global allocation functions with ones that tell CountAllocation of every
// allocation first (the nothrow forms are not counted: nothing on the data path uses them).
// Include it in exactly one file of a program, which defines CountAllocation.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// The program's counter; called on the allocating thread, so it must not allocate itself.
void CountAllocation(size_t size);

namespace counting_new {

// msvcrt has no aligned_alloc; its aligned blocks need their own free.
#if defined(_WIN32)
inline void* alignedAlloc(size_t a, size_t n) { return _aligned_malloc(n, a); }
inline void alignedFree(void* p) { _aligned_free(p); }
#else
inline void* alignedAlloc(size_t a, size_t n) { return std::aligned_alloc(a, n); }
inline void alignedFree(void* p) { std::free(p); }
#endif

inline void* alloc(size_t n) {
  CountAllocation(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

inline void* alignedCounted(size_t n, std::align_val_t al) {
  CountAllocation(n);
  const size_t a = static_cast<size_t>(al);
  if (void* p = alignedAlloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace counting_new

void* operator new(size_t n) { return counting_new::alloc(n); }
void* operator new[](size_t n) { return counting_new::alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(size_t n, std::align_val_t a) { return counting_new::alignedCounted(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return counting_new::alignedCounted(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counting_new::alignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counting_new::alignedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counting_new::alignedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counting_new::alignedFree(p); }
