// VELTRA_LANE_CHECK: bounds checks for the vector routes' masked, gathered and scattered
// accesses, which AddressSanitizer does not instrument (it sees plain vector loads and stores
// but not a masked load or store, a gather or a scatter). In the sanitizer build
// (VELTRA_CHECK_LANES defined) a failed check prints what was checked, where, and aborts, as a
// sanitizer report would; in every other build it compiles to nothing, so the kernels keep
// their speed.
//
// Checks are written before the instruction they guard: for a masked access, that the first
// and one-past-last element of the active lanes lie in the buffer; for a gather or scatter,
// that every active index is below the buffer's length.
#pragma once

#include <cstddef>

#if defined(VELTRA_CHECK_LANES)
#include <cstdio>
#include <cstdlib>

namespace veltra::linalg::detail {

[[noreturn]] inline void lane_check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "veltra lane check failed: %s at %s:%d\n", what, file, line);
  std::abort();
}

}  // namespace veltra::linalg::detail

#define VELTRA_LANE_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) ::veltra::linalg::detail::lane_check_failed(#cond, __FILE__, __LINE__); \
  } while (0)
#else
#define VELTRA_LANE_CHECK(cond) \
  do {                          \
  } while (0)
#endif
