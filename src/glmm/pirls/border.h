// glmm::pirls border of the profiled fixed effects: the p x p system (S, g) of one profile step,
// its accumulator and its solve.
//
// - `BorderAcc`: a fixed-size accumulator (16 gradient sums, then the packed lower triangle of
//   a p x p matrix, p <= 16, entry (l, i), i <= l, at l(l+1)/2 + i) into which row tiles of at
//   most 128 rows add sum_r (w_r x_rl) x_ri and sum_r z_r x_rl. Two summation orders: the 2-lane
//   path keeps four partial sums over the rows r mod 4 (the last row of an odd tile added
//   after them), the scalar path two (even rows including an odd tile's last, then odd rows).
//   On the 2-lane path a tile of at most three columns is summed in one pass over its rows,
//   each sum in the same order and with the same bits as column by column.
// - `border_cols`: the columns of a column-major matrix as slices.
// - `llt_factor`, `llt_solve`: in-place Cholesky of a small dense matrix and its solve.
// - `border_solve`: the beta step. Without the exact-profile buffers the Newton step S^-1 g;
//   with them a step on S + C (C the log-determinant curvature) inside the trust radius of
//   `TrustState`, by the More-Sorensen search on the diagonal shift lambda of
//   (S + C + lambda I) s = g (at most 30 factorizations), with the secular-equation Newton
//   update lambda += ((|s| - Delta) (|s| / |L^-1 s|)^2) / Delta and safeguards
//   max(sqrt(lo hi), lo + 0.01 (hi - lo)).
//
// Reference: More & Sorensen, "Computing a trust region step", SIAM J. Sci. Stat. Comput. 4
// (1983); Nocedal & Wright, Numerical Optimization (2nd ed.), algorithm 4.3.
// Inputs: matrices are column-major with unit row stride. Memory: the accumulator is two fixed
// arrays; the solve works in the caller's matrices and the buffers of `ExactProfileBufs`; nothing
// allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "fault.h"
#include "glmm/pirls/pirls.h"
#include "linalg/view.h"

namespace veltra::glmm::pirls {

inline constexpr std::size_t kBorderMaxCols = 16;
inline constexpr std::size_t kBorderTile = 128;

struct BorderAcc {
  std::array<double, kBorderMaxCols> gradient{};
  std::array<double, kBorderMaxCols * (kBorderMaxCols + 1) / 2> triangle{};

  void reset() {
    gradient.fill(0.0);
    triangle.fill(0.0);
  }

  // n = w.size() rows (at most 128), p = cols.size() columns (at most 16); z optional.
  void add_tile(std::span<const std::span<const double>> cols, std::span<const double> w,
                std::optional<std::span<const double>> z);

  // M(i, j) = M(j, i) = triangle entry (i, j) for i, j < p; g_out[0 .. p) = gradient when given.
  void write(std::size_t p, linalg::MutMatView m, std::optional<std::span<double>> g_out) const;

  // Rows 0 .. n - 1 in tiles of 128, weight(r) and value(r) per row.
  template <class WeightFn, class ValueFn>
  void add_rows(std::span<const std::span<const double>> cols, std::size_t n, WeightFn weight,
                ValueFn value) {
    std::array<double, kBorderTile> w, z;  // written before read, row by row
    std::array<std::span<const double>, kBorderMaxCols> tile{};
    if (cols.size() > kBorderMaxCols) throw Fault("BorderAcc::add_rows: more than 16 columns");
    for (std::size_t b = 0; b < n; b += kBorderTile) {
      const std::size_t m = n - b < kBorderTile ? n - b : kBorderTile;
      for (std::size_t r = 0; r < m; ++r) {
        w[r] = weight(b + r);
        z[r] = value(b + r);
      }
      for (std::size_t j = 0; j < cols.size(); ++j) {
        if (cols[j].size() < b + m) throw Fault("BorderAcc::add_rows: column shorter than the rows");
        tile[j] = cols[j].subspan(b, m);
      }
      add_tile(std::span<const std::span<const double>>(tile.data(), cols.size()),
               std::span<const double>(w.data(), m), std::span<const double>(z.data(), m));
    }
  }

  // The instance of the blocked loop: weight 1 for every row, values from a vector.
  void add_rows(std::span<const std::span<const double>> cols, std::size_t n,
                std::span<const double> values) {
    add_rows(cols, n, [](std::size_t) { return 1.0; },
             [values](std::size_t r) {
               if (r >= values.size()) throw Fault("BorderAcc::add_rows: value index out of range");
               return values[r];
             });
  }
};

// Test-only: forces the scalar summation order of add_tile (false restores the run-time choice).
void force_scalar_border(bool on);
// Test-only: on the 2-lane path, forces the column-by-column sums for p <= 3 too (false restores
// the one-pass sums, whose bits are the same).
void force_column_border(bool on);
// Whether add_tile takes the 2-lane path.
bool border_two_lane();

// The columns of x as slices of x.rows values; false when x has more than 16 columns, or has
// columns and a row stride other than 1.
bool border_cols(linalg::MatView x, std::span<std::span<const double>, kBorderMaxCols> out);

// In-place lower Cholesky factor of the square matrix m (lower triangle read and written);
// false at a pivot that is not a finite number > 0.
bool llt_factor(linalg::MutMatView m, std::span<double> scratch);
// x <- (L L')^-1 x with the factor of llt_factor.
void llt_solve(linalg::MatView m, std::span<double> x);

// The per-solve trust-region record of the beta step.
struct TrustState {
  double radius = std::numeric_limits<double>::infinity();
  double slope = 0.0;       // g.s of the returned step before scaling
  double curvature = 0.0;   // s'(S + C)s = g.s - lambda s.s
  double step_norm = 0.0;   // |s| before scaling
  double step_scale = 1.0;  // t applied to s (the loop halves it further when damping)
  double step_change = std::numeric_limits<double>::infinity();  // |s - s0| / |s| of the probe
  std::uint32_t solves = 0;
  std::uint8_t stepped = 0;
  std::uint8_t limited = 0;
  std::uint8_t exact_on = 0;
  std::uint8_t radius_cut = 0;
  std::uint8_t compare = 0;
};

// Shrink: the radius becomes 0.25 step_scale step_norm (the length of the step actually taken)
// when that is a positive finite number; radius_cut is then set.
void shrink_radius(TrustState& trust);

// The ratio test after an exact-mode point that was not restarted: reads and clears `stepped`;
// with a finite objective_acc, trust_active and a step taken, compares the actual reduction
// objective_acc - objective_new with the predicted 2 t slope - t^2 curvature (ratio 1 when they
// differ by at most `allowed`): below 0.25 shrinks, above 0.75 on the boundary doubles.
void judge_step(TrustState& trust, double objective_new, double objective_acc, double allowed,
                bool trust_active);

// The switching of the curvature K on every exact-mode profile step; `keep` is carried from one
// solve to the next. triggered: the radius was cut, the ninth evaluation is reached, the
// restart or the damping is on. Returns whether K is computed (else it is zero).
bool curvature_control(TrustState& trust, std::uint8_t& keep, bool triggered);

// h: the p x p border (consumed); g: the right-hand side on entry, the step on return. False
// when no step could be produced.
bool border_solve(linalg::MutMatView h, std::span<double> g, std::span<double> scratch,
                  ExactProfileBufs* exact, TrustState& trust);

}  // namespace veltra::glmm::pirls
