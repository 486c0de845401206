// sparse::gather_scatter_available: whether this processor runs the 8-lane gather/scatter
// routes of the Schur downdate and the supernode scatter (AVX-512F with its VL forms); the
// scalar loops, which take the same multiply and add per entry, serve otherwise.
#pragma once

namespace veltra::sparse {

inline bool gather_scatter_available() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

}  // namespace veltra::sparse
