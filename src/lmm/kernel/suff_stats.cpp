/*
 * Reduces the rows of a mixed model to weighted running sums, then reworks those sums.
 * with_groupings sizes the buffers; add_rows_multi checks its input, copies U and the lower Gram
 * triangle into flat scratch, lets accumulate_rows fold in the rows tile by tile, and copies the
 * triangle back. least_squares_shift and rotate_to_kernel_basis work on finished sums and borrow
 * the same row buffer. When the former returns true the sums still belong to the old response
 * shift, so reset and a second accumulation must come before the rotation.
 */
#include "lmm/kernel/suff_stats.h"

#include <algorithm>
#include <cmath>

#include "fault.h"
#include "lmm/kernel/tiles.h"
#include "lmm/scratch.h"

namespace veltra::lmm::kernel {
namespace {

// dst += a * src; N > 0 fixes the length at compile time.
template <std::size_t N>
inline void axpy(double* dst, const double* src, double a, std::size_t len) {
  // The fixed-length branch ignores len, so a caller passing N > 0 must pass len == N.
  if constexpr (N > 0) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < N; ++i) dst[i] += a * src[i];
  } else {
    for (std::size_t i = 0; i < len; ++i) dst[i] += a * src[i];
  }
}

struct RowPass {
  linalg::MatView x;
  std::span<const double> y;
  std::span<const std::uint32_t> primary;
  std::span<const std::vector<std::uint32_t>> extra;
  std::optional<std::span<const double>> weights;
};

// The row loop of add_rows_multi; P > 0 fixes p at compile time, P = 0 reads it at run time.
template <std::size_t P>
void accumulate_rows(LmmSuffStats& st, const RowPass& in) {
  const std::size_t p = P > 0 ? P : st.p();
  const std::size_t m = p + 1;
  const auto& lay = st.groupings;
  const std::size_t q = lay.q;
  const std::size_t G = lay.n_groups;
  const std::size_t W = lay.n_re;
  const std::size_t h = lay.primary_nested_width();
  const std::size_t n = in.x.rows;
  const std::size_t n_extra = in.extra.size();
  const auto& weights = in.weights;
  const auto& primary = in.primary;
  const auto& extra = in.extra;
  const auto& y = in.y;
  const bool identity = st.design_qr.is_identity;
  const ResponseShift& shift = st.response_shift;
  const bool slopes = q >= 2;
  const bool has_crossed = W > h;
  double* xyz = st.xy_z.data();
  // x_z is 0 x 0 without slopes, so xz may be used only under the slopes test.
  double* xz = slopes ? st.x_z.data() : nullptr;
  double* lw = st.level_weight.data();
  double* gram = st.gram_scratch.data();
  const double* uq = st.qr_scratch.data();
  std::size_t starts[1 + MAX_EXTRA_GROUPINGS];
  // Starting from the stored count keeps n_primary_seen a maximum over several calls.
  std::size_t max_g = st.n_primary_seen;
  double* rowp = st.row.data();
  double* raw = st.raw_row.data();

  for (std::size_t r0 = 0; r0 < n; r0 += TILE_ROWS) {
    const std::size_t rows = std::min(TILE_ROWS, n - r0);
    load_tile(in.x, r0, rows, st.tile);
    for (std::size_t ti = 0; ti < rows; ++ti) {
      const std::size_t i = r0 + ti;
      const double* xr = st.tile.data() + ti * p;
      const double w = weights ? (*weights)[i] : 1.0;
      const double s = weights ? std::sqrt(w) : 1.0;
      const std::size_t g = primary[i];
      // The id checks precede every write for this row, but earlier rows are already in xy_z and
      // level_weight; after a Fault the record needs reset() before reuse.
      if (g >= G) throw Fault("add_rows_multi: primary id beyond the layout");
      starts[0] = g;
      const std::size_t n_starts = 1 + n_extra;
      for (std::size_t k = 0; k < n_extra; ++k) {
        // With offset 40, width 1 and level 3 the row's intercept column is 43.
        const std::size_t b = lay.extra_offsets[k] + lay.extra_q[k] * extra[k][i];
        if (b >= W) throw Fault("add_rows_multi: extra id beyond the layout");
        starts[k + 1] = b;
      }
      for (std::size_t j = 0; j < n_starts; ++j) lw[starts[j]] += w;

      // x~ = x U^-1 by forward substitution (row i of qr_scratch is column i of U).
#pragma GCC unroll 8
      for (std::size_t j = 0; j < p; ++j) {
        // U has a unit diagonal, so no division is needed, and rowp[k] for k < j is already final.
        // For p = 2, U(0,1) = 3 and x = (1, 5), x~ is (1, 5 - 1*3) = (1, 2).
        double v = xr[j];
        if (!identity) {
          const double* ucol = uq + j * p;
          for (std::size_t k = 0; k < j; ++k) v -= rowp[k] * ucol[k];
        }
        rowp[j] = v;
      }
      // The shift coefficients are in the design basis, so the shift takes the raw row xr, not x~.
      const double yi = shift.apply(y[i], xr);
      rowp[p] = yi;
      if (weights) {
#pragma GCC unroll 8
        // Scaling waits until the substitution and the shift have used unscaled values. With w = 4
        // each entry doubles, so a product of two entries carries the weight 4 once.
        for (std::size_t j = 0; j < m; ++j) rowp[j] *= s;
      }
      // Slope columns and x_z are defined on the untransformed design, so a second scaled copy of
      // the row is kept beside x~.
      if (slopes) {
        if (weights) {
#pragma GCC unroll 8
          for (std::size_t j = 0; j < p; ++j) raw[j] = s * xr[j];
          raw[p] = s * yi;
        } else {
#pragma GCC unroll 8
          for (std::size_t j = 0; j < p; ++j) raw[j] = xr[j];
          raw[p] = yi;
        }
      }
      for (std::size_t j = 0; j < n_starts; ++j) {
        // rowp already carries s, and the factor s completes the weight w. P = 0 must map to
        // length 0, the run-time case; P + 1 would give 1 and add only the first entry.
        axpy<P == 0 ? 0 : P + 1>(xyz + starts[j] * m, rowp, s, m);
        if (slopes) axpy<P>(xz + starts[j] * p, raw, s, p);
      }
#pragma GCC unroll 8
      // Row j of the scratch is column j of the lower triangle of xy_gram, so k starts at j and
      // each pair is added once.
      for (std::size_t j = 0; j < m; ++j) {
        double* gr = gram + j * m;
        const double a = rowp[j];
#pragma GCC unroll 8
        for (std::size_t k = j; k < m; ++k) gr[k] += a * rowp[k];
      }
      if (has_crossed) {
        for (std::size_t k = 0; k < n_starts; ++k) {
          // Only crossed columns are stored, shifted down by h; primary and nested levels appear
          // there as rows.
          if (starts[k] < h) continue;
          const std::size_t c = starts[k] - h;
          double* col = st.crossed_zz.data() + c * W;
          // The level's product with itself is left out: that is its own weight, which
          // level_weight holds.
          for (std::size_t j = 0; j < n_starts; ++j)
            if (j != k) col[starts[j]] += w;
          if (slopes) {
            double* scol = st.crossed_slope_zz.data() + c * W;
            // s times the scaled raw value is w*x, the product of the primary slope column with
            // the crossed intercept.
            for (std::size_t t = 1; t < q; ++t)
              scol[t * G + g] += s * raw[lay.primary_slopes[t - 1]];
          }
        }
      }
      if (slopes) {
        for (std::size_t t = 1; t < q; ++t) {
          const std::size_t c = t * G + g;
          // v is s*x and rowp is s*(x~, y), so their product has the weight once, without a
          // further factor s.
          const double v = raw[lay.primary_slopes[t - 1]];
          axpy<P == 0 ? 0 : P + 1>(xyz + c * m, rowp, v, m);
          axpy<P>(xz + c * p, raw, v, p);
        }
      }
      // This records the highest id plus one, not the number of distinct groups: ids 0 and 5 give
      // 6.
      max_g = std::max(max_g, g + 1);
    }
  }
  st.n_primary_seen = max_g;
}

}  // namespace

LmmSuffStats LmmSuffStats::with_groupings(std::size_t p, LmmGroupings groupings) {
  LmmSuffStats s;
  s.groupings = std::move(groupings);
  const std::size_t m = p + 1;
  const auto mi = static_cast<Eigen::Index>(m);
  const auto pi = static_cast<Eigen::Index>(p);
  const std::size_t w = s.groupings.n_re;
  const std::size_t h = s.groupings.primary_nested_width();
  const auto wi = static_cast<Eigen::Index>(w);
  // The min keeps the unsigned difference from wrapping should h exceed w.
  const auto wci = static_cast<Eigen::Index>(w - std::min(w, h));
  s.xy_dim = m;
  s.xy_gram = Eigen::MatrixXd::Zero(mi, mi);
  s.xy_z = Eigen::MatrixXd::Zero(mi, wi);
  s.level_weight = Eigen::VectorXd::Zero(wi);
  // Without crossed columns both matrices stay 0 x 0, matching has_crossed in accumulate_rows,
  // which then never touches them.
  if (w != h) {
    s.crossed_zz = Eigen::MatrixXd::Zero(wi, wci);
    s.crossed_slope_zz = Eigen::MatrixXd::Zero(wi, wci);
  }
  s.row.assign(m, 0.0);
  s.raw_row.assign(m, 0.0);
  if (s.groupings.q >= 2) s.x_z = Eigen::MatrixXd::Zero(pi, wi);
  s.design_qr = DesignQr::identity(p);
  s.response_shift = ResponseShift::for_dims(p);
  s.tile.assign(TILE_ROWS * p, 0.0);
  s.gram_scratch.assign(m * m, 0.0);
  s.qr_scratch.assign(p * p, 0.0);
  return s;
}

// setZero keeps the matrix sizes, so the record can be refilled without allocating. The scratch
// vectors need no clearing, because add_rows_multi and the row loop write the entries they use
// before reading them.
void LmmSuffStats::reset() {
  xy_gram.setZero();
  xy_z.setZero();
  level_weight.setZero();
  x_z.setZero();
  crossed_zz.setZero();
  crossed_slope_zz.setZero();
  design_qr.reset_identity();
  rotated = false;
  n_rows = 0;
  n_primary_seen = 0;
}

void LmmSuffStats::add_rows_multi(linalg::MatView x, std::span<const double> y,
                                  std::span<const std::uint32_t> primary,
                                  std::span<const std::vector<std::uint32_t>> extra,
                                  std::optional<std::span<const double>> weights) {
  const std::size_t n = x.rows;
  const std::size_t p = this->p();
  const std::size_t m = xy_dim;
  const auto& lay = groupings;
  const std::size_t q = lay.q;
  const std::size_t n_extra = extra.size();
  if (x.cols != p) throw Fault("add_rows_multi: design has the wrong number of columns");
  if (n_extra > MAX_EXTRA_GROUPINGS || n_extra != lay.n_extra())
    throw Fault("add_rows_multi: extra id vectors do not match the layout");
  if (y.size() < n || primary.size() < n || (weights && weights->size() < n))
    throw Fault("add_rows_multi: per-row input shorter than the design");
  for (const auto& e : extra)
    if (e.size() < n) throw Fault("add_rows_multi: per-row input shorter than the design");
  if (lay.extra_slopes_any) throw Fault("add_rows_multi: extra grouping with slopes in the dense kernel");
  if (q > MAX_PRIMARY_Q) throw Fault("add_rows_multi: primary block larger than 8");
  // Slope columns index the raw row, whose entry p is the response; a column must therefore be
  // below p.
  for (std::size_t t = 1; t < q; ++t)
    if (lay.primary_slopes[t - 1] >= p) throw Fault("add_rows_multi: slope column beyond the design");
  if (response_shift.coef.size() != p) {
    throw Fault("add_rows_multi: response shift sized for another p");
  }
  // An empty batch still passes through the checks above, then leaves the sums and counters as
  // they are.
  if (n == 0) return;

  // Storing column i of U as a contiguous row lets the substitution for each data row read it in
  // sequence.
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j)
      qr_scratch[i * p + j] = design_qr.unit_r(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i));
  // Loading the current sums makes this call continue them, so rows may arrive in several batches.
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = j; k < m; ++k)
      gram_scratch[j * m + k] = xy_gram(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j));
  RowPass pass{x, y, primary, extra, weights};
  // Copies with p fixed at compile time unroll the per-row loops; identical arithmetic.
  switch (p) {
    case 2: accumulate_rows<2>(*this, pass); break;
    case 3: accumulate_rows<3>(*this, pass); break;
    case 4: accumulate_rows<4>(*this, pass); break;
    case 5: accumulate_rows<5>(*this, pass); break;
    case 6: accumulate_rows<6>(*this, pass); break;
    // p = 0, p = 1 and p above 6 take the run-time length.
    default: accumulate_rows<0>(*this, pass); break;
  }
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = j; k < m; ++k)
      xy_gram(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = gram_scratch[j * m + k];
  n_rows += n;
}

// Factors the Gram of design and response by Cholesky, column by column, in gram_scratch, and
// solves for the coefficients from its last row. response_shift is written only after every test
// has passed, so each false return leaves it unchanged.
bool LmmSuffStats::least_squares_shift(double ratio) {
  const std::size_t p = this->p();
  const std::size_t m = xy_dim;
  if (gram_scratch.size() < m * m || row.size() < m || response_shift.coef.size() != p) {
    throw Fault("least_squares_shift: scratch shorter than the statistics");
  }
  auto g = [this](std::size_t r, std::size_t c) {
    return xy_gram(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
  };
  // The negated comparison also turns away a NaN sum of squares.
  const double yy = g(p, p);
  if (p == 0 || n_rows == 0 || !(yy > 0.0) || !std::isfinite(yy)) return false;
  // [X~ y]'W[X~ y] = L L' (L lower, column-major in gram_scratch): its last pivot is the
  // least-squares residual sum of squares, its last row L_X beta~.
  double* l = gram_scratch.data();
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t r = c; r < m; ++r) {
      double v = g(r, c);
      for (std::size_t k = 0; k < c; ++k) v -= l[k * m + r] * l[k * m + c];
      if (r == c) {
        if (c == p) {
          // With yy = 1e6 and ratio = 1e-6 the limit is 1: a residual of 2 returns false, one of
          // 0.5 goes on to the shift. A negative or NaN pivot also goes on, since the comparison
          // is then false.
          if (v > ratio * yy) return false;
          break;
        }
        // A design pivot that is not positive means dependent columns at this precision, so there
        // are no coefficients to shift by.
        if (!(v > 0.0) || !std::isfinite(v)) return false;
        v = std::sqrt(v);
      } else {
        v /= l[c * m + c];
      }
      l[c * m + r] = v;
    }
  }
  // L_X' beta~ = L[p, 0..p-1]', then beta = U^-1 beta~ in the design basis.
  std::span<double> beta(row.data(), p);
  // Back substitution from the last coefficient up; l[i * m + j] is L(j, i), so walking column i
  // of L reads row i of L'.
  for (std::size_t i = p; i-- > 0;) {
    double v = l[i * m + p];
    for (std::size_t j = i + 1; j < p; ++j) v -= l[i * m + j] * beta[j];
    beta[i] = v / l[i * m + i];
  }
  design_qr.map_beta(beta);
  for (std::size_t j = 0; j < p; ++j) {
    if (!std::isfinite(beta[j])) return false;
  }
  // The accumulated response already had the old shift removed, so beta is a correction: a
  // coefficient of 2 with beta 0.5 becomes 2.5.
  for (std::size_t j = 0; j < p; ++j) response_shift.coef[j] += beta[j];
  response_shift.has_coef = true;
  return true;
}

bool LmmSuffStats::rotate_to_kernel_basis() {
  const std::size_t p = this->p();
  const auto pi = static_cast<Eigen::Index>(p);
  if (!design_qr.is_identity || rotated) throw Fault("rotate_to_kernel_basis: statistics already in a kernel basis");
  // The factorization comes before any write to the sums, so a failure can return with the record
  // intact.
  if (!design_qr.set_from_gram(linalg::view_of(xy_gram))) return false;
  // Response row: sum w y x~ = (sum w y x) U^-1.
  std::vector<double>& buf = row;
  // The response row is strided in the column-major matrix, so it is copied into contiguous
  // storage for solve_row.
  for (std::size_t j = 0; j < p; ++j) buf[j] = xy_gram(pi, static_cast<Eigen::Index>(j));
  design_qr.solve_row(buf);
  for (std::size_t j = 0; j < p; ++j) xy_gram(pi, static_cast<Eigen::Index>(j)) = buf[j];
  for (Eigen::Index j = 0; j < pi; ++j) {
    // In the new basis the design columns are orthogonal, so the block is set to the exact
    // diagonal instead of being computed with rounding. The response's own entry (p, p) does not
    // depend on the basis and stays.
    for (Eigen::Index i = j; i < pi; ++i) xy_gram(i, j) = 0.0;
    xy_gram(j, j) = design_qr.col_scale(j) * design_qr.col_scale(j);
  }
  // Only the first p entries of each column are mapped; entry p belongs to the response. x_z stays
  // in the design basis.
  for (Eigen::Index c = 0; c < xy_z.cols(); ++c)
    design_qr.solve_row(std::span<double>(xy_z.data() + c * xy_z.rows(), p));
  rotated = true;
  return true;
}

}  // namespace veltra::lmm::kernel
