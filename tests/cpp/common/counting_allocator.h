// Counts every global allocation of the program that includes it, so a test or benchmark can
// check that a loop allocates nothing: read `allocation_count()` before and after.
//
// Replacement allocation functions may be defined only once per program: include this header
// from exactly one translation unit of an executable. Eigen's own buffers come from malloc and
// are not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace veltra::testing {

inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace veltra::testing

// The replacement pair below allocates with malloc and frees with free, which GCC cannot see
// through at inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  veltra::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The non-throwing form too (std::stable_sort uses it), so every delete meets a malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  veltra::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
