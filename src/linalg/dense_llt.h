// linalg::DenseLlt: in-place lower Cholesky factor of a large dense symmetric matrix.
//
// The sparse LMM kernel meets a dense trailing block of a few hundred to a few thousand
// columns at every deviance evaluation, so this one factorisation dominates its run time. It is
// the blocked right-looking algorithm (Golub & Van Loan, Matrix Computations, 4th ed., section
// 4.2.9) with panels of 128 columns: factor the diagonal block, solve the panel below it, then
// update the trailing lower triangle C -= P P' with a register-blocked kernel on a packed copy of
// the panel: 16 x 8 with 8-lane fused multiply-adds where the processor has AVX-512, 12 x 4 with
// 4-lane ones where it has AVX2 and FMA (checked at run time); otherwise the whole factorisation
// is Eigen's blocked LLT. The two vector routes give every entry the same fused multiply-adds in
// the same order, so they agree bit for bit.
//
// Extra rows: rows n .. rows-1 below the matrix ride along as B and come out as B L^-T, the
// forward solve of L X = B' done inside the factorisation's own kernels (the trailing update of
// B's own block is skipped).
//
// The plain route rounds differently (separate multiply and add, other summation orders), so
// results agree to rounding, not bit for bit, between it and the vector routes.
// Inputs: column-major storage, only the lower triangle is read and written.
// Memory: the packing buffer belongs to the object (sized by `reserve`); factorising allocates
// nothing on the vector routes once `reserve` has been called for the row count.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace veltra::linalg {

class DenseLlt {
 public:
  // Room for matrices up to n x n.
  void reserve(std::size_t n);
  // Plain: Eigen's blocked LLT; Fused: 4-lane fused multiply-adds; Wide: 8-lane (AVX-512).
  enum class Route { Plain, Fused, Wide };
  // The route this processor takes: the widest it has, or the one `force_route` set.
  static Route route();
  // Test-only switch: until switched back with nullopt, every call without its own `forced`
  // route takes `r` where the processor has it (its widest otherwise), so that whole fits run
  // the narrower routes on a machine that would pick a wider one.
  static void force_route(std::optional<Route> r);
  // Whether this processor can take `r`.
  static bool available(Route r);

  // a (n x n, leading dimension lda) <- its lower Cholesky factor L (A = L L'). False when a
  // pivot is not a finite number > 0; the matrix then holds a partial factor. `forced` takes
  // another route than the processor's (tests; a route the processor lacks falls back to its
  // own).
  bool factor(double* a, std::size_t n, std::size_t lda, std::optional<Route> forced = std::nullopt) {
    return factor_rows(a, n, n, lda, forced);
  }
  // The same with extra rows: rows n .. rows-1 of the first n columns (B) become B L^-T
  // (lda >= rows).
  bool factor_rows(double* a, std::size_t n, std::size_t rows, std::size_t lda,
                   std::optional<Route> forced = std::nullopt);

  // The trailing update on its own: the lower part of C (rows x n, rows n .. rows-1 below the
  // triangle, leading dimension ldc) -= P P', P rows x k (leading dimension ldp).
  void rank_update(double* c, std::size_t n, std::size_t rows, std::size_t ldc, const double* p,
                   std::size_t k, std::size_t ldp, std::optional<Route> forced = std::nullopt);

 private:
  std::vector<double> pack_;
};

}  // namespace veltra::linalg
