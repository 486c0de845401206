// sparse::SparseLmmWorkspace::fill_values: one pass of a row-by-row Givens QR of the weighted
// [X y - centre] for the change of basis of the fixed-effect columns and the least-squares fit
// that recentres the response, then one pass for every weighted cross-product the structure
// keeps (Z'W[X~ y], [X~ y]'W[X~ y], family blocks, family-to-crossed couplings, crossed pairs) of
// the recentred response. Every sum starts from zero and runs in row order.
#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "lmm/kernel/tiles.h"
#include "sparse/workspace.h"

namespace veltra::sparse {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails the first comparison, so NaN, zero, negative values and infinity are all rejected by
// these two tests.
bool positive_finite(double v) { return v > 0.0 && v < std::numeric_limits<double>::infinity(); }

// R (p x p row-major in qr.r_work) of the weighted design by Givens rotations, row by row in
// row order, with Q'(response) rotated alongside (the response centred by `shift`, whose
// coefficients must be clear); then U = D^-1 R and D = diag(R), and the least-squares
// coefficients R^-1 Q'(response) in shift.coef. When a pivot is not finite and > 0: the identity
// and no coefficients.
void givens_change_of_basis(lmm::kernel::DesignQr& qr, lmm::kernel::ResponseShift& shift,
                            linalg::MatView design, std::span<const double> y, std::size_t n,
                            std::size_t p, std::optional<std::span<const double>> row_factors) {
  std::vector<double>& r = qr.r_work;
  // The R scratch and the tile may be larger than needed, but the coefficient vector must have
  // exactly p entries because it is cleared and scanned whole.
  if (r.size() < p * p || qr.tile.size() < lmm::kernel::TILE_ROWS * p || shift.coef.size() != p) {
    throw Fault("sparse fill: change-of-basis scratch shorter than p");
  }
  // One vector plays two parts: it accumulates Q'y during the row pass, then back substitution
  // turns it into the coefficients in place. Until then its contents are not coefficients.
  std::vector<double>& qty = shift.coef;
  std::fill(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(p * p), 0.0);
  std::fill(qty.begin(), qty.end(), 0.0);
  for (std::size_t start = 0; start < n; start += lmm::kernel::TILE_ROWS) {
    const std::size_t rows = std::min(lmm::kernel::TILE_ROWS, n - start);
    lmm::kernel::load_tile(design, start, rows, qr.tile);
    for (std::size_t i = 0; i < rows; ++i) {
      double* v = qr.tile.data() + i * p;
      const double s = row_factors ? (*row_factors)[start + i] : 1.0;
      // The shift takes the unweighted response and the unweighted row, so this must come before
      // the loop that scales v by s.
      double yv = s * shift.apply(y[start + i], v);
      for (std::size_t k = 0; k < p; ++k) v[k] *= s;
      for (std::size_t k = 0; k < p; ++k) {
        // A zero needs no rotation, and skipping it also avoids 0/0 when the pivot is still zero.
        // A NaN is not equal to zero, so it goes on into the pivot and is caught by the check
        // after the pass.
        if (v[k] == 0.0) continue;
        double* rk = r.data() + k * p;
        // With pivot 3 and entry 4, rho = 5, c = 0.6 and sn = 0.8: the pivot becomes 5 and the
        // entry would become 0, which is not stored because nothing reads it again. A pivot still
        // at 0 gives c = 0 and sn = +-1, which moves the row into R with a non-negative diagonal.
        const double rho = std::sqrt(rk[k] * rk[k] + v[k] * v[k]);
        const double c = rk[k] / rho;
        const double sn = v[k] / rho;
        rk[k] = rho;
        for (std::size_t j = k + 1; j < p; ++j) {
          // Both old values are copied first, since each of the two updates needs the pair as it
          // was before the rotation.
          const double a = rk[j];
          const double b = v[j];
          rk[j] = c * a + sn * b;
          v[j] = c * b - sn * a;
        }
        const double a = qty[k];
        qty[k] = c * a + sn * yv;
        // What remains of yv after the last column is the part of the response outside the column
        // space, and it is dropped.
        yv = c * yv - sn * a;
      }
    }
  }
  bool ok = true;
  // A column that is zero in every row, or n < p, leaves a pivot at exactly 0. There is no
  // tolerance here: a tiny positive pivot passes.
  for (std::size_t k = 0; k < p; ++k) ok = ok && positive_finite(r[k * p + k]);
  if (!ok) {
    qr.reset_identity();
    std::fill(qty.begin(), qty.end(), 0.0);
    return;
  }
  // beta = R^-1 Q'y, R upper (row k at k*p).
  for (std::size_t k = p; k-- > 0;) {
    // Entries above k already hold coefficients while entry k still holds Q'y. For R = [2 1; 0 4]
    // and Q'y = (5, 4): the last is 4/4 = 1, then the first is (5 - 1)/2 = 2.
    double v = qty[k];
    for (std::size_t j = k + 1; j < p; ++j) v -= r[k * p + j] * qty[j];
    qty[k] = v / r[k * p + k];
  }
  bool finite = true;
  for (double b : qty) finite = finite && std::isfinite(b);
  // Valid pivots can still give an overflowing quotient. In that case only the coefficients are
  // discarded; the change of basis below is kept.
  shift.has_coef = finite;
  if (!finite) std::fill(qty.begin(), qty.end(), 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    const auto ki = static_cast<Eigen::Index>(k);
    const double rkk = r[k * p + k];
    qr.col_scale(ki) = rkk;
    qr.unit_r(ki, ki) = 1.0;
    // Row (2, 1) of R becomes scale 2 and unit row (1, 0.5). Only the diagonal and the entries
    // right of it are written.
    for (std::size_t j = k + 1; j < p; ++j) qr.unit_r(ki, static_cast<Eigen::Index>(j)) = r[k * p + j] / rkk;
  }
  qr.is_identity = false;
}

}  // namespace

// Takes two passes over the rows, because the basis and the fit depend on every row before any
// cross-product can be formed in them. A Fault raised inside the second pass leaves the sums
// partly accumulated.
void SparseLmmWorkspace::fill_values(linalg::MatView design, std::span<const std::uint32_t> primary,
                                     std::span<const std::vector<std::uint32_t>> extra,
                                     std::span<const double> y,
                                     std::optional<std::span<const double>> row_factors,
                                     std::optional<std::size_t> ones_column) {
  const lmm::LmmGroupings& g = groupings;
  const std::size_t G = g.n_groups;
  const std::size_t q = g.q;
  const std::size_t qn = q_nested();
  const std::size_t np = g.nested ? g.np : 0;
  const std::size_t m = p + 1;
  if (design.rows < n || design.cols < p) throw Fault("sparse fill: design smaller than n x p");
  if (y.size() < n || primary.size() < n || (row_factors && row_factors->size() < n)) {
    throw Fault("sparse fill: response, codes or row factors shorter than n");
  }
  if (extra.size() != g.n_extra()) throw Fault("sparse fill: one code column per extra grouping");
  for (const auto& col : extra) {
    if (col.size() < n) throw Fault("sparse fill: extra code column shorter than n");
  }
  // Slope columns are checked against the full design width, not p, because a slope may use a
  // column that is not among the first p.
  auto check_col = [&](std::size_t col) {
    if (col >= design.cols) throw Fault("sparse fill: slope column beyond the design");
    return col;
  };

  // 1. Zero every sum.
  std::fill(zt_xy.begin(), zt_xy.end(), 0.0);
  xy_gram.setZero();
  std::fill(fam_blocks.begin(), fam_blocks.end(), 0.0);
  std::fill(coupling.begin(), coupling.end(), 0.0);
  std::fill(a22_values.begin(), a22_values.end(), 0.0);

  // 2. Response shift and change of basis.
  response_shift.centre_on_roots(y.first(n), row_factors, ones_column);
  // Must follow the centring and precede the cross-products, which read both the shift and the
  // basis it sets.
  givens_change_of_basis(design_qr, response_shift, design, y, n, p, row_factors);

  // 3. Cross-products, row by row.
  const std::size_t stride = fam_stride();
  std::vector<double>& xi = xi_row;
  if (xi.size() < m) throw Fault("sparse fill: row buffer shorter than p + 1");
  auto find_pair = [this](std::uint32_t row, std::uint32_t col) -> std::size_t {
    const auto it = std::lower_bound(
        a22_pairs.begin(), a22_pairs.end(), std::make_pair(row, col),
        [](const auto& a, const auto& b) {
          // Pairs are ordered by column first, then row; a22_pairs must be sorted the same way or
          // the binary search fails.
          return a.second != b.second ? a.second < b.second : a.first < b.first;
        });
    if (it == a22_pairs.end() || it->first != row || it->second != col) {
      throw Fault("row's crossed block pair is in the A22 pattern");
    }
    return static_cast<std::size_t>(it - a22_pairs.begin());
  };
  for (std::size_t w = 0; w < n; ++w) {
    // Both factors of each product below carry s once, so a row with s = 2 counts with weight 4.
    const double s = row_factors ? (*row_factors)[w] : 1.0;
    const std::uint32_t c = primary[w];
    if (c >= G) throw Fault("sparse fill: primary code out of range");

    // 3.1 Row entries of s z.
    row_entries.clear();
    // Push order matters: the q primary entries come first, then each extra grouping in turn, and
    // the later steps find them by position.
    row_entries.emplace_back(c, s);
    for (std::size_t j = 1; j < q; ++j) {
      // Primary indices run by coefficient, then group: with G = 3, group 1 has its intercept at 1
      // and its first slope at 4. Extra groupings instead keep the coefficients of one level
      // adjacent.
      row_entries.emplace_back(c + j * G, s * design(w, check_col(g.primary_slopes.at(j - 1))));
    }
    for (std::size_t i = 0; i < g.n_extra(); ++i) {
      const std::size_t k = g.extra_q[i];
      const std::size_t base = g.extra_offsets[i] + std::size_t{extra[i][w]} * k;
      row_entries.emplace_back(base, s);
      for (std::size_t j = 1; j < k; ++j) {
        row_entries.emplace_back(base + j, s * design(w, check_col(g.extra_slopes.at(i).at(j - 1))));
      }
    }

    // 3.2 The row in the kernel basis.
    for (std::size_t j = 0; j < p; ++j) x_row[j] = design(w, j);
    // The shift needs the original row, so it runs before solve_row overwrites x_row.
    xi[p] = s * response_shift.apply(y[w], x_row.data());
    design_qr.solve_row(x_row);
    for (std::size_t j = 0; j < p; ++j) xi[j] = s * x_row[j];

    // 3.3-3.4 Z'W[X~ y] and [X~ y]'W[X~ y] (lower triangle; mirrored below).
    for (const auto& [i, v] : row_entries) {
      if (i >= g.n_re) throw Fault("sparse fill: random-effect index out of range");
      double* dst = zt_xy.data() + i * m;
      for (std::size_t k = 0; k < m; ++k) dst[k] += v * xi[k];
    }
    for (std::size_t k = 0; k < m; ++k) {
      const double a = xi[k];
      for (std::size_t l = k; l < m; ++l) {
        xy_gram(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(k)) += xi[l] * a;
      }
    }

    // 3.5 Primary block.
    double* fam = fam_blocks.data() + std::size_t{c} * stride;
    for (std::size_t a = 0; a < q; ++a) {
      for (std::size_t b = 0; b < q; ++b) fam[a * q + b] += row_entries[a].second * row_entries[b].second;
    }
    // 3.6 Nested slot.
    std::size_t slot = 0;
    if (g.nested) {
      const std::size_t ne = g.nested->extra;
      const std::size_t code = extra[ne][w];
      // Each primary group owns np consecutive nested codes: with np = 4, group 2 owns 8 to 11,
      // and code 10 is slot 2.
      if (code < std::size_t{c} * np || code >= (std::size_t{c} + 1) * np) {
        throw Fault("sparse fill: nested code outside its primary group");
      }
      slot = code - std::size_t{c} * np;
      // A family holds its q x q block, then for each slot a qn x q coupling followed by a qn x qn
      // block. With q = 2, qn = 1 and slot 2, the coupling starts at 4 + 2 * 3 = 10 and the block
      // at 12.
      double* part = fam + q * q + slot * qn * (q + qn);
      const auto* ev = row_entries.data() + code_offsets[ne];
      for (std::size_t j = 0; j < qn; ++j) {
        for (std::size_t a = 0; a < q; ++a) part[j * q + a] += ev[j].second * row_entries[a].second;
      }
      double* blk = part + qn * q;
      for (std::size_t j = 0; j < qn; ++j) {
        for (std::size_t j2 = 0; j2 < qn; ++j2) blk[j * qn + j2] += ev[j].second * ev[j2].second;
      }
    }
    // 3.7 Crossed groupings.
    const auto clique_lo = clique.begin() + static_cast<std::ptrdiff_t>(clique_ptr[c]);
    const auto clique_hi = clique.begin() + static_cast<std::ptrdiff_t>(clique_ptr[c + 1]);
    for (std::size_t e = 0; e < g.crossed.size(); ++e) {
      const std::size_t ex = g.crossed[e].extra;
      const std::size_t kb = g.crossed[e].q;
      // Crossed levels share one block numbering: code 3 of a grouping whose first block is 5 is
      // block 8.
      const auto b = static_cast<std::uint32_t>(extra[ex][w] + crossed_first_block[e]);
      const auto it = std::lower_bound(clique_lo, clique_hi, b);
      if (it == clique_hi || *it != b) throw Fault("row's crossed block is in its family clique");
      // The position is counted from the start of the whole clique array, not of this family's
      // range, because member_coupling runs parallel to it.
      const std::size_t o = member_coupling[static_cast<std::size_t>(it - clique.begin())];
      const auto* ev = row_entries.data() + code_offsets[ex];
      for (std::size_t mm = 0; mm < kb; ++mm) {
        for (std::size_t a = 0; a < q; ++a) coupling[o + mm * q + a] += ev[mm].second * row_entries[a].second;
      }
      if (g.nested) {
        const auto* nv = row_entries.data() + code_offsets[g.nested->extra];
        // The kb x q primary part comes first, then one kb x qn part per nested slot.
        double* part = coupling.data() + o + kb * (q + qn * slot);
        for (std::size_t mm = 0; mm < kb; ++mm) {
          for (std::size_t j = 0; j < qn; ++j) part[mm * qn + j] += ev[mm].second * nv[j].second;
        }
      }
      {
        double* blk = a22_values.data() + a22_offsets[find_pair(b, b)];
        for (std::size_t mm = 0; mm < kb; ++mm) {
          for (std::size_t m2 = 0; m2 < kb; ++m2) blk[mm * kb + m2] += ev[mm].second * ev[m2].second;
        }
      }
      // Taking only earlier groupings visits each unordered pair once.
      for (std::size_t e2 = 0; e2 < e; ++e2) {
        const std::size_t ex2 = g.crossed[e2].extra;
        const std::size_t kb2 = g.crossed[e2].q;
        const auto b2 = static_cast<std::uint32_t>(extra[ex2][w] + crossed_first_block[e2]);
        const auto* ev2 = row_entries.data() + code_offsets[ex2];
        // Only the pair with the larger block as row is looked up, so the row and column entries
        // and their sizes swap together. Blocks 8 (size 2) and 3 (size 1) add to a 2 x 1 block at
        // (8, 3).
        const bool b_larger = b > b2;
        const auto* rv = b_larger ? ev : ev2;
        const auto* cv = b_larger ? ev2 : ev;
        const std::size_t kr = b_larger ? kb : kb2;
        const std::size_t kc = b_larger ? kb2 : kb;
        double* blk = a22_values.data() + a22_offsets[find_pair(std::max(b, b2), std::min(b, b2))];
        for (std::size_t r = 0; r < kr; ++r) {
          for (std::size_t cc = 0; cc < kc; ++cc) blk[r * kc + cc] += rv[r].second * cv[cc].second;
        }
      }
    }
  }
  for (std::size_t k = 0; k < m; ++k) {
    // Mirroring waits until all rows are summed, since the row loop adds to the lower triangle
    // alone.
    for (std::size_t l = k + 1; l < m; ++l) {
      xy_gram(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l)) =
          xy_gram(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(k));
    }
  }

  // 4. Nothing of an earlier evaluation survives.
  sigma2 = kNaN;
  ranef.clear();
  recovery_bufs.reset();
}

}  // namespace veltra::sparse
