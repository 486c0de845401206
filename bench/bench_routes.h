// The vector routes a benchmark program runs, from the environment, so that one build measures
// both what an AVX-512 machine does and what a machine without it does:
//   VELTRA_BENCH_ROUTES=narrow  the scalar gather/scatter loops and the 4-lane dense route
//                               (what an AVX2 + FMA machine takes)
//   VELTRA_BENCH_ROUTES=plain   the scalar loops and Eigen's blocked LLT (no AVX2 either)
//   VELTRA_BENCH_ROUTES=scalar  the scalar gather/scatter loops with the machine's dense route
//   unset or anything else      the machine's own routes
// The choice is made before main (a static object) and printed to stderr once.
//
// Include from exactly one translation unit of each benchmark program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linalg/dense_llt.h"
#include "sparse/gather_scatter.h"

namespace bench_routes {

inline const char* apply_from_environment() {
  const char* v = std::getenv("VELTRA_BENCH_ROUTES");
  using veltra::linalg::DenseLlt;
  if (v != nullptr && std::strcmp(v, "narrow") == 0) {
    veltra::sparse::force_scalar_gather_scatter(true);
    DenseLlt::force_route(DenseLlt::Route::Fused);
    return "narrow (scalar gather/scatter, 4-lane dense)";
  }
  if (v != nullptr && std::strcmp(v, "plain") == 0) {
    veltra::sparse::force_scalar_gather_scatter(true);
    DenseLlt::force_route(DenseLlt::Route::Plain);
    return "plain (scalar gather/scatter, Eigen's LLT)";
  }
  if (v != nullptr && std::strcmp(v, "scalar") == 0) {
    veltra::sparse::force_scalar_gather_scatter(true);
    return "scalar gather/scatter, the machine's dense route";
  }
  return "the machine's own";
}

inline const bool applied = [] {
  std::fprintf(stderr, "vector routes: %s\n", apply_from_environment());
  return true;
}();

}  // namespace bench_routes
