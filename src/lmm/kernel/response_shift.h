// lmm::kernel::ResponseShift: the response the LMM kernels accumulate, y - x'b, instead of y.
//
// The profiled deviance reads r^2, the penalised residual sum of squares, from a Cholesky factor
// of [X y]'W[X y]: r^2 is y'Wy minus what the model explains. When y sits far from zero (or
// along any fixed-effect direction) y'Wy is huge and r^2 a small difference of large numbers:
// adding 1e7 to a response with unit residuals leaves no correct digit. The kernels therefore
// accumulate the shifted response y - x'b, where x is the row of the fixed-effect design the
// kernel reads (the standardized one) and b any vector. This is exact for every design: the
// fixed effects are linear in the response, so the fit of y - Xb has the fixed effects beta - b,
// the same random effects, theta, residual variance and deviance; `add_to` puts b back.
//
// b has two parts, applied in this order so that the large part cancels exactly:
// - `centre` on the design's column of ones: the response value nearest the (weighted) mean
//   among about 1024 rows spread over the data. Being one of the data, picked by position and
//   distance, it moves with a constant added to y, and y_i - centre is the same number whatever
//   the constant whenever y + constant is exact: the fit then sees the same data to the last
//   bit. It costs one pass over y.
// - `coef`, a first least-squares fit of the centred response, for what the centre cannot
//   remove (no column of ones, or fixed effects that explain nearly all of the response).
//
// Reference: Higham (2002), Accuracy and Stability of Numerical Algorithms, 2nd ed., chapters
// 1-2 (cancellation; Sterbenz's lemma: the difference of two doubles within a factor 2 of each
// other is exact).
// Inputs: the column of ones holds exactly 1.0 in every row (the standardized design leaves its
// intercept column alone); design rows passed to `apply` have p entries.
// Memory: `coef` is sized once (`for_dims`); nothing here allocates afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace veltra::lmm::kernel {

struct ResponseShift {
  std::optional<std::size_t> ones_column;  // the design column of ones that carries `centre`
  double centre = 0.0;                     // 0 without a column of ones
  std::vector<double> coef;                // p, design basis; read only when `has_coef`
  // sum w (eps y)^2 over the response before the shift (0 when no centring ran): forming
  // y - x'b rounds each value at about eps |y|, so a residual sum of squares near this is noise.
  // Scaled by eps before squaring, it overflows for no finite response.
  double rounding_ss = 0.0;
  bool has_coef = false;

  static ResponseShift for_dims(std::size_t p);

  // No shift at all.
  void clear();
  // Centres on a value of y near its (weighted) mean when the design has a column of ones
  // (0 otherwise, and when the mean overflows); sets rounding_ss; clears `coef`. weights: at least
  // y.size() entries, or none.
  void centre_on(std::span<const double> y, std::optional<std::span<const double>> weights,
                 std::optional<std::size_t> ones_column);
  // The same with the square roots of the weights (row factors) given instead of the weights.
  void centre_on_roots(std::span<const double> y, std::optional<std::span<const double>> roots,
                       std::optional<std::size_t> ones_column);

  // The rounding level of an accumulated residual sum of squares: cancellation in the kernel,
  // relative to the accumulated (shifted) yy, or the rounding of the shift itself (up to m
  // roundings of one value, m = p + 1). factor: the number of terms the kernel's factor sums.
  double rounding_floor(double yy, double factor) const;

  // The accumulated response of a row: (y - centre) - x'coef. x: the row's p design values.
  double apply(double y, const double* x) const {
    double v = y - centre;
    if (has_coef) {
      for (std::size_t j = 0; j < coef.size(); ++j) v -= x[j] * coef[j];
    }
    return v;
  }

  // beta (design basis, p entries) += coef, and centre on the column of ones.
  void add_to(std::span<double> beta) const;
};

}  // namespace veltra::lmm::kernel
