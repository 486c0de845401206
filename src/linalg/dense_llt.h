// linalg::DenseLlt: in-place lower Cholesky factor of a large dense symmetric matrix.
//
// The sparse LMM kernel meets a dense trailing block of a few hundred to a few thousand
// columns at every deviance evaluation, so this one factorisation dominates its run time. It is
// the blocked right-looking algorithm (Golub & Van Loan, Matrix Computations, 4th ed., section
// 4.2.9) with panels of 64 columns: factor the diagonal block, solve the panel below it, then
// update the trailing lower triangle C -= P P' with a register-blocked 8 x 4 kernel on a packed
// copy of the panel. The kernel uses 4-lane fused multiply-adds when the processor offers them
// (checked at run time); otherwise the whole factorisation is Eigen's blocked LLT.
//
// The two routes round differently (fused versus separate multiply and add), so results agree
// to rounding, not bit for bit, between processors.
// Inputs: column-major storage, only the lower triangle is read and written.
// Memory: the packing buffer belongs to the object (sized by `reserve`); factorising allocates
// nothing on the fused route.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace veltra::linalg {

class DenseLlt {
 public:
  // Room for matrices up to n x n.
  void reserve(std::size_t n);
  // Plain: Eigen's blocked LLT; Fused: 4-lane fused multiply-adds.
  enum class Route { Plain, Fused };
  // The route this processor takes.
  static Route route();

  // a (n x n, leading dimension lda) <- its lower Cholesky factor L (A = L L'). False when a
  // pivot is not a finite number > 0; the matrix then holds a partial factor. `forced` takes
  // another route than the processor's (tests; Fused only where the processor has it).
  bool factor(double* a, std::size_t n, std::size_t lda, std::optional<Route> forced = std::nullopt);

 private:
  std::vector<double> pack_;
};

}  // namespace veltra::linalg
