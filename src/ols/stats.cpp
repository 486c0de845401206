/*
 * Gathers least-squares sums and triangular factors from blocks of design rows. The sums for X'X
 * and X'y grow tile by tile, through the dense kernels or through Eigen. The two Givens routines
 * go around the Gram matrix: they copy design rows into scratch, because the rotation they share
 * destroys its input row, and fold them one at a time into a zeroed row-major triangle. The pivot
 * ratio only reads a finished lower factor.
 */
#include "ols/stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <Eigen/Core>

#include "fault.h"
#include "linalg/transpose.h"

namespace veltra::ols {

// Adds to what the views already hold, so the caller zeroes them before the first block. The
// length of xty sets p; further columns of x are ignored.
void OlsSuffStats::add_rows(linalg::MatView x, std::span<const double> y) {
  const std::size_t m = x.rows;
  const std::size_t p = xty.size();
  if (x.cols < p) throw Fault("OlsSuffStats::add_rows: x has fewer than p columns");
  if (y.size() < m) throw Fault("OlsSuffStats::add_rows: y shorter than the rows of x");
  if (x_panel.size() < kTileRows * p || y_panel.size() < kTileRows) {
    throw Fault("OlsSuffStats::add_rows: panels shorter than one tile");
  }
  if (xtx.rows < p || xtx.cols < p) throw Fault("OlsSuffStats::add_rows: xtx smaller than p x p");

  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  Eigen::Map<Eigen::MatrixXd, 0, Stride> g(xtx.data, static_cast<Eigen::Index>(p),
                                           static_cast<Eigen::Index>(p),
                                           Stride(xtx.col_stride, xtx.row_stride));
  Eigen::Map<Eigen::VectorXd> c(xty.data(), static_cast<Eigen::Index>(p));

  // With room for the tile's rows one after another, X'X comes from the dense kernels' rank
  // update of them (which subtracts: the lower triangle is negated around the tiles, exactly);
  // without, from Eigen's.
  const bool dense = x_rows.size() >= kTileRows * p && xtx.row_stride == 1 &&
                     xtx.col_stride >= static_cast<std::ptrdiff_t>(p) && m > 0;
  linalg::DenseLlt own;
  linalg::DenseLlt& kernels = kernel != nullptr ? *kernel : own;
  auto negate_lower = [&g, p]() {
    for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(p); ++j) {
      g.col(j).tail(static_cast<Eigen::Index>(p) - j) *= -1.0;
    }
  };
  // An entry of 5 that gains 3 from the tiles goes to -5, then -8, and comes back as 8. The two
  // flips must stay paired, since the rank updates between them work on the negated sum.
  if (dense) negate_lower();
  // Column-major x with its columns as they are: the dense kernels' rows and X'y read the tile
  // where it is (Eigen's product over a strided block adds in the same order as over a copy).
  const bool in_place = dense && x.row_stride == 1 && x.col_stride >= 0;
  for (std::size_t f = 0; f < m; f += kTileRows) {
    const std::size_t t = std::min(kTileRows, m - f);
    for (std::size_t r = 0; r < t; ++r) {
      const double v = y[f + r];
      y_panel[r] = v;
      yty += v * v;
      y_sum += v;
    }
    Eigen::Map<const Eigen::VectorXd> yt(y_panel.data(), static_cast<Eigen::Index>(t));
    if (in_place) {
      const double* first = &x(f, 0);
      const auto ld = static_cast<std::size_t>(x.col_stride);
      linalg::transpose(first, t, p, ld, x_rows.data(), p);
      kernels.rank_update(xtx.data, p, p, static_cast<std::size_t>(xtx.col_stride), x_rows.data(),
                          t, p);
      const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> block(
          first, static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(p),
          Eigen::OuterStride<>(x.col_stride));
      c.noalias() += block.transpose() * yt;
      continue;
    }
    for (std::size_t j = 0; j < p; ++j) {
      // Columns are packed t apart, not kTileRows apart: in a last tile of 88 rows column j starts
      // at 88 * j, as the map and the transpose below expect.
      double* dst = x_panel.data() + j * t;
      for (std::size_t r = 0; r < t; ++r) dst[r] = x(f + r, j);
    }
    Eigen::Map<const Eigen::MatrixXd> panel(x_panel.data(), static_cast<Eigen::Index>(t),
                                            static_cast<Eigen::Index>(p));
    if (dense) {
      linalg::transpose(x_panel.data(), t, p, t, x_rows.data(), p);
      kernels.rank_update(xtx.data, p, p, static_cast<std::size_t>(xtx.col_stride), x_rows.data(),
                          t, p);
    } else {
      g.selfadjointView<Eigen::Lower>().rankUpdate(panel.transpose());
    }
    c.noalias() += panel.transpose() * yt;
  }
  if (dense) negate_lower();
  rows += m;
}

std::pair<std::uint32_t, double> min_pivot_ratio(linalg::MatView l, std::size_t k) {
  if (k == 0) return {0, std::numeric_limits<double>::infinity()};
  if (l.rows < k || l.cols < k) throw Fault("min_pivot_ratio: k larger than the factor");
  double best = std::numeric_limits<double>::infinity();
  std::uint32_t best_col = 0;
  // A row (3, 4) has s = 25 and h = 16, so its ratio is 0.64.
  for (std::size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j <= i; ++j) s += l(i, j) * l(i, j);
    const double h = l(i, i) * l(i, i);
    // The negated test also catches a NaN sum, for which the comparison is false. The first such
    // row ends the scan.
    if (!(s > 0.0 && std::isfinite(s)) || !std::isfinite(h)) {
      return {static_cast<std::uint32_t>(i), 0.0};
    }
    const double r = h / s;
    if (r < best) {
      best = r;
      best_col = static_cast<std::uint32_t>(i);
    }
  }
  return {best_col, best};
}

namespace {

// Two doubles as one value of the compiler's generic vectors (one SSE2 register on x86-64).
typedef double Pair __attribute__((vector_size(16)));

// Rotates the row v (p entries, destroyed) into the upper-triangular R (row-major p x p):
// for each column k with v_k != 0, (R_kk, v_k) -> (h, 0) with h = sqrt(R_kk^2 + v_k^2).
void rotate_row_in(double* r, double* v, std::size_t p) {
  for (std::size_t k = 0; k < p; ++k) {
    const double b = v[k];
    // Also keeps c and s defined: a zero pivot with a zero entry would give h = 0 and two NaN
    // quotients.
    if (b == 0.0) continue;
    double* rk = r + k * p;
    const double a = rk[k];
    // For a = 3 and b = 4 this gives h = 5, c = 0.6 and s = 0.8. hypot avoids overflow from
    // squaring large entries.
    const double h = std::hypot(a, b);
    const double c = a / h;
    const double s = b / h;
    rk[k] = h;
    v[k] = 0.0;
    // Two entries at a time: the same products and sums per entry, so the same values.
    const Pair cc = {c, c};
    const Pair ss = {s, s};
    std::size_t j = k + 1;
    for (; j + 2 <= p; j += 2) {
      // Loaded by memcpy because rk + j and v + j need not lie on a 16-byte boundary. Both results
      // come from the old pair before either is stored.
      Pair rj;
      Pair vj;
      std::memcpy(&rj, rk + j, sizeof rj);
      std::memcpy(&vj, v + j, sizeof vj);
      const Pair r_new = cc * rj + ss * vj;
      const Pair v_new = cc * vj - ss * rj;
      std::memcpy(rk + j, &r_new, sizeof r_new);
      std::memcpy(v + j, &v_new, sizeof v_new);
    }
    for (; j < p; ++j) {
      const double rj = rk[j];
      const double vj = v[j];
      rk[j] = c * rj + s * vj;
      v[j] = c * vj - s * rj;
    }
  }
}

}  // namespace

bool givens_basis(lmm::kernel::DesignQr& qr, linalg::MatView x) {
  const std::size_t p = qr.dim();
  if (x.cols < p) throw Fault("givens_basis: x has fewer than p columns");
  if (qr.r_work.size() < p * p || qr.tile.size() < 64 * p) {
    throw Fault("givens_basis: change-of-basis scratch too small");
  }
  // Done before the rotations so that a false return leaves qr as the identity.
  qr.reset_identity();
  double* r = qr.r_work.data();
  std::fill(r, r + p * p, 0.0);
  const std::size_t m = x.rows;
  for (std::size_t f = 0; f < m; f += 64) {
    const std::size_t t = std::min<std::size_t>(64, m - f);
    for (std::size_t i = 0; i < t; ++i) {
      double* row = qr.tile.data() + i * p;
      for (std::size_t j = 0; j < p; ++j) row[j] = x(f + i, j);
    }
    for (std::size_t i = 0; i < t; ++i) rotate_row_in(r, qr.tile.data() + i * p, p);
  }
  // A row can fill at most one empty pivot, so fewer than p rows leave a zero here and the answer
  // is false. NaN and infinite pivots fail too.
  for (std::size_t k = 0; k < p; ++k) {
    if (!std::isnormal(r[k * p + k]) || r[k * p + k] < 0.0) return false;
  }
  for (std::size_t k = 0; k < p; ++k) {
    const double d = r[k * p + k];
    qr.col_scale(static_cast<Eigen::Index>(k)) = d;
    // A row of R with 4 on the diagonal and 2 beside it gives the scale 4 and the unit row 1, 0.5.
    for (std::size_t j = 0; j < p; ++j) {
      qr.unit_r(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) =
          j < k ? 0.0 : (j == k ? 1.0 : r[k * p + j] / d);
    }
  }
  qr.is_identity = false;
  return true;
}

void givens_triangle(std::span<double> r, std::span<double> row, linalg::MatView x,
                     std::span<const std::uint32_t> order) {
  const std::size_t q = x.cols;
  if (r.size() < q * q || row.size() < q) throw Fault("givens_triangle: scratch too small");
  std::fill(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(q * q), 0.0);
  // Only listed rows enter, and an index listed twice enters twice. Pivots are not tested:
  // dependent columns can leave zeros on the diagonal.
  for (std::uint32_t i : order) {
    if (i >= x.rows) throw Fault("givens_triangle: row index out of range");
    for (std::size_t j = 0; j < q; ++j) row[j] = x(i, j);
    rotate_row_in(r.data(), row.data(), q);
  }
}

}  // namespace veltra::ols
