// The fixed-effect Schur complement of the penalized system per layout, and its covariance.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Cholesky>

#include "fault.h"
#include "glmm/pirls/packed.h"
#include "glmm/se/se.h"
#include "glmm/pirls/structured.h"
#include "ols/stats.h"

namespace veltra::glmm::se {
namespace {

// Stands in for the first pivot ratio until a factor exists; rx_schur_llt records that ratio only
// when the first factorisation succeeded, so this placeholder is not published.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A design-basis factor whose smallest pivot ratio is below this is refactored in the
// orthogonalised basis (squared multiple correlation of a column above 0.999).
constexpr double kOrthogonaliseBelow = 0.001;

// Shape and range violations throw Fault, while a factor that is numerically unusable is reported
// by false or nullopt, which callers can recover from.
void require(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}

// Reuses the buffer when it has enough rows and the exact column count, so a 100 x 3 buffer asked
// for 80 x 3 stays 100 x 3 and its last 20 rows are stale. Loops over such a buffer must therefore
// stop at n, nu or p, not at rows(). A resize discards the old contents.
Eigen::MatrixXd& sized(Eigen::MatrixXd& m, std::size_t rows, std::size_t cols) {
  const auto r = static_cast<Eigen::Index>(std::max<std::size_t>(rows, 1));
  const auto c = static_cast<Eigen::Index>(cols);
  if (m.rows() < r || m.cols() != c) m.resize(r, c);
  return m;
}

// S = R'WR + N'N over the first n rows of R and nu rows of N, both triangles.
void accumulate_schur(workspace::GlmmWorkspace& ws, std::size_t n, std::size_t nu, std::size_t p) {
  Eigen::MatrixXd& r = ws.se.r;
  Eigen::MatrixXd& nn = ws.se.n_mat;
  require(static_cast<std::size_t>(r.rows()) >= n && static_cast<std::size_t>(nn.rows()) >= nu,
          "schur_fill: R or N shorter than the rows");
  Eigen::MatrixXd& s = sized(ws.se.s, p, p);
  const std::span<const double> w = ws.pirls.weights;
  require(w.size() >= n, "schur_fill: working weights shorter than n");
  for (std::size_t a = 0; a < p; ++a) {
    const auto ai = static_cast<Eigen::Index>(a);
    for (std::size_t b = 0; b <= a; ++b) {
      const auto bi = static_cast<Eigen::Index>(b);
      // With A = I + (Z Lambda)'W(Z Lambda), this sum equals X'WX - N'AN but avoids subtracting
      // two nearly equal matrices. For x = (1, 1), one mode with entries (1, 1) and unit weights:
      // A = 3, M = 2, N = 2/3, R = (1/3, 1/3), so S = 2/9 + 4/9 = 2/3, the same as 2 - 4/3.
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<Eigen::Index>(i);
        acc += (w[i] * r(ii, ai)) * r(ii, bi);
      }
      for (std::size_t v = 0; v < nu; ++v) {
        const auto vi = static_cast<Eigen::Index>(v);
        acc += nn(vi, ai) * nn(vi, bi);
      }
      // One computed value fills both triangles, so S is exactly symmetric.
      s(ai, bi) = acc;
      s(bi, ai) = acc;
    }
  }
}

// One row of Z Lambda: its entries as (mode, value) pairs, at most the buffers' length.
struct ZlRow {
  std::vector<std::size_t> modes;
  std::vector<double> values;
  // Setting this to 0 empties the row without releasing the buffers. add() does not check it
  // against their length, so a row callback must stay within the width given to schur_from_rows. A
  // mode added twice is harmless, since both passes sum over the entries.
  std::size_t count = 0;
  void add(std::size_t mode, double value) {
    modes[count] = mode;
    values[count] = value;
    ++count;
  }
};

// The steps every layout shares: M = X'W Z Lambda (p x nu); N = A^-1 M' by `solve(m, nn)`, with
// the factors of the last solve (false: no usable factor); R = X - Z Lambda N; S. `row(i, zl)`
// adds the entries of row i of Z Lambda, at most `width` of them.
template <class Row, class Solve>
bool schur_from_rows(workspace::GlmmWorkspace& ws, linalg::MatView xt, std::size_t n,
                     std::size_t p, std::size_t nu, std::size_t width, Row&& row, Solve&& solve) {
  Eigen::MatrixXd& m = sized(ws.se.m, p, nu);
  Eigen::MatrixXd& nn = sized(ws.se.n_mat, nu, p);
  Eigen::MatrixXd& r = sized(ws.se.r, n, p);
  // M is accumulated with += into a reused buffer, so old values must go first; N and R are
  // assigned instead.
  m.setZero();
  const std::span<const double> w = ws.pirls.weights;
  ZlRow zl{std::vector<std::size_t>(width), std::vector<double>(width)};
  for (std::size_t i = 0; i < n; ++i) {
    zl.count = 0;
    row(i, zl);
    for (std::size_t j = 0; j < p; ++j) {
      const auto ji = static_cast<Eigen::Index>(j);
      const double t = w[i] * xt.at(i, j);
      for (std::size_t e = 0; e < zl.count; ++e)
        m(ji, static_cast<Eigen::Index>(zl.modes[e])) += t * zl.values[e];
    }
  }
  // On false, R and S have not been refilled and may still hold an earlier call's values, so they
  // must not be read.
  if (!solve(m, nn)) return false;
  // The rows of Z Lambda are generated a second time instead of being stored, so `row` has to give
  // the same entries for the same i in both passes.
  for (std::size_t i = 0; i < n; ++i) {
    zl.count = 0;
    row(i, zl);
    for (std::size_t j = 0; j < p; ++j) {
      const auto ji = static_cast<Eigen::Index>(j);
      double x = xt.at(i, j);
      for (std::size_t e = 0; e < zl.count; ++e)
        x -= zl.values[e] * nn(static_cast<Eigen::Index>(zl.modes[e]), ji);
      r(static_cast<Eigen::Index>(i), ji) = x;
    }
  }
  accumulate_schur(ws, n, nu, p);
  return true;
}

// Mode k of cluster c is number c q + k: with q = 2, cluster 3 owns modes 6 and 7. A row touches
// its own cluster's modes alone, so q entries per row suffice and each cluster can be solved
// separately.
void fill_blocked(workspace::GlmmWorkspace& ws, linalg::MatView xt,
                  std::span<const std::uint32_t> codes, std::size_t n, std::size_t p) {
  const std::size_t g = ws.groupings.n_groups, q = ws.groupings.q, nu = g * q;
  const auto row = [&](std::size_t i, ZlRow& zl) {
    const std::size_t c = codes[i];
    require(c < g, "schur_fill: cluster code out of range");
    // This call throws for q above 8, before the loop below could read past the array.
    const std::array<double, 8> z = blocked_m_row(ws, i);
    for (std::size_t k = 0; k < q; ++k) zl.add(c * q + k, z[k]);
  };
  // N = A^-1 M' cluster by cluster with the factors L_c of the last solve.
  const auto solve = [&](const Eigen::MatrixXd& m, Eigen::MatrixXd& nn) {
    std::vector<double> v(q);
    const std::span<const double> factors = ws.pirls.blocks;
    require(factors.size() >= g * q * q, "schur_fill: cluster factors shorter than G q q");
    for (std::size_t c = 0; c < g; ++c) {
      // Cluster c's factor takes q q consecutive values: with q = 2, cluster 3 uses entries 12 to
      // 15.
      const std::span<const double> lc = factors.subspan(c * q * q, q * q);
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k < q; ++k)
          v[k] = m(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(c * q + k));
        workspace::glmm_block_solve<double>(lc, q, v);
        for (std::size_t k = 0; k < q; ++k)
          nn(static_cast<Eigen::Index>(c * q + k), static_cast<Eigen::Index>(j)) = v[k];
      }
    }
    return true;
  };
  // The result can be dropped because this solve returns only true; its shape check throws.
  schur_from_rows(ws, xt, n, p, nu, q, row, solve);
}

void fill_structured(workspace::GlmmWorkspace& ws, linalg::MatView xt,
                     std::span<const std::uint32_t> codes, std::size_t n, std::size_t p) {
  using pirls::blocked_extras::StructuredDims;
  const StructuredDims dims = StructuredDims::of(ws.groupings);
  const std::size_t g = dims.g, q = dims.q, np = dims.np, d = dims.d(), t = dims.t;
  const std::size_t nu = dims.n_modes();
  // Maps slot s of cluster c to its mode number: the first q slots of all clusters come first,
  // then the remaining np per cluster. With g = 10, q = 2, np = 3, cluster 4 has slot 1 at mode 9
  // and slot 3 at 20 + 12 + 1 = 33.
  const auto upos = [&](std::size_t c, std::size_t s) {
    return s < q ? c * q + s : g * q + c * np + (s - q);
  };
  const std::span<const double> zl_rows = ws.structured.zl;
  const std::span<const double> lam = ws.structured.extra_lambdas;
  const workspace::StructuredPattern& pat = ws.pattern;
  require(zl_rows.size() >= n * d && pat.extra_counts.size() >= n && pat.extra_cols.size() >= 6 * n,
          "schur_fill: structured rows shorter than n");
  const auto row = [&](std::size_t i, ZlRow& zl) {
    const std::size_t c = codes[i];
    require(c < g, "schur_fill: cluster code out of range");
    const std::size_t e_count = pat.extra_counts[i];
    // Six is both the stride of extra_cols and the room reserved in the row buffers beyond d, so a
    // longer row would overrun both.
    require(e_count <= 6 && e_count <= lam.size(), "schur_fill: more than 6 crossed entries");
    for (std::size_t s = 0; s < d; ++s) zl.add(upos(c, s), zl_rows[i * d + s]);
    // The scale lam[e] is chosen by position within the row, so the pattern must list a row's
    // crossed columns in the order of extra_lambdas.
    for (std::size_t e = 0; e < e_count; ++e) zl.add(g * d + pat.extra_cols[6 * i + e], lam[e]);
  };
  // N = A^-1 M' column by column, gathered into the factor's order and scattered back.
  const auto solve = [&](const Eigen::MatrixXd& m, Eigen::MatrixXd& nn) {
    std::vector<double> x_buf(std::max<std::size_t>(nu, 1));
    const workspace::StructuredScratch& sb = ws.structured;
    // With a sparse tail in use the tail buffer holds S and the factor lives in the structure.
    workspace::StructuredSchur* const tail_sparse = workspace::tail_in_use(ws.pattern);
    // The factor wants all d slots of a cluster side by side, unlike the mode numbering. In the
    // example above, with d = 5, slot 3 of cluster 4 moves from mode 33 to position 4 * 5 + 3 = 23
    // and back after the solve.
    for (std::size_t j = 0; j < p; ++j) {
      const auto ji = static_cast<Eigen::Index>(j);
      for (std::size_t c = 0; c < g; ++c)
        for (std::size_t s = 0; s < d; ++s)
          x_buf[c * d + s] = m(ji, static_cast<Eigen::Index>(upos(c, s)));
      // Crossed modes start at g d in both orders, so they are copied without renumbering.
      for (std::size_t k = 0; k < t; ++k) x_buf[g * d + k] = m(ji, static_cast<Eigen::Index>(g * d + k));
      pirls::blocked_extras::structured_ainv_solve<double>(
          dims, std::span<const double>(sb.blocks), std::span<const double>(sb.coupling),
          std::span<const double>(sb.tail), pat.coupling_cols, pat.coupling_ptr, tail_sparse,
          std::span<double>(x_buf.data(), nu));
      for (std::size_t c = 0; c < g; ++c)
        for (std::size_t s = 0; s < d; ++s)
          nn(static_cast<Eigen::Index>(upos(c, s)), ji) = x_buf[c * d + s];
      for (std::size_t k = 0; k < t; ++k) nn(static_cast<Eigen::Index>(g * d + k), ji) = x_buf[g * d + k];
    }
    return true;
  };
  schur_from_rows(ws, xt, n, p, nu, d + 6, row, solve);
}

// The only layout whose fill can return false, because it checks whether the last solve's factor
// is usable.
bool fill_packed(workspace::GlmmWorkspace& ws, linalg::MatView xt, std::size_t n, std::size_t p) {
  const std::size_t nu = ws.n_modes, k = ws.packed.stride;
  const auto nui = static_cast<Eigen::Index>(nu);
  const std::vector<std::uint32_t>& cols = ws.packed.cols;
  const std::vector<double>& vals = ws.packed.m_vals;
  require(cols.size() >= n * k && vals.size() >= n * k, "schur_fill: packed rows shorter than n");
  // Slots whose column is past the modes carry no random effect.
  const auto row = [&](std::size_t i, ZlRow& zl) {
    for (std::size_t s = 0; s < k; ++s)
      if (cols[i * k + s] < nu) zl.add(cols[i * k + s], vals[i * k + s]);
  };
  // N = A^-1 M' with the factor of A that the last solve left (sparse, or dense lower).
  const auto solve = [&](const Eigen::MatrixXd& m, Eigen::MatrixXd& nn) {
    pirls::packed::PackedFactor f;
    f.n_modes = nu;
    if (ws.packed.sparse) {
      if (!ws.packed.sparse->factor_ok) return false;
      f.sparse = ws.packed.sparse.get();
    } else {
      const Eigen::MatrixXd& l = ws.packed.factor;
      require(l.rows() >= nui && l.cols() >= nui, "schur_fill: packed factor smaller than the modes");
      // The solve divides by the diagonal. The negated comparison also rejects NaN, and isfinite
      // rejects infinity.
      for (Eigen::Index c = 0; c < nui; ++c)
        if (!(l(c, c) > 0.0) || !std::isfinite(l(c, c))) return false;
      f.factor = &ws.packed.factor;
    }
    auto nblock = nn.topRows(nui);
    nblock = m.transpose();
    f.solve_columns(nblock);
    return true;
  };
  return schur_from_rows(ws, xt, n, p, nu, k, row, solve);
}

}  // namespace

// Entry j is the sum over k >= j of z_k lambda[k q + j], Lambda being lower triangular and stored
// by rows. For q = 2, slope 3 and lambda = (2, 0, 0.5, 1), the row is (1 * 2 + 3 * 0.5, 3 * 1) =
// (3.5, 3). Entries from q on stay 0.
std::array<double, 8> blocked_m_row(const workspace::GlmmWorkspace& ws, std::size_t i) {
  std::array<double, 8> z{};
  const std::size_t q = ws.groupings.q;
  require(q <= 8, "blocked_m_row: q <= 8");
  if (q == 0) return z;
  const std::span<const double> lambda = ws.pirls.lambda;
  const std::span<const double> slopes = ws.z_slopes;
  for (std::size_t j = 0; j < q; ++j) {
    double acc = 0.0;
    for (std::size_t k = j; k < q; ++k) {
      // The intercept is implied and not stored, so each row has q - 1 slopes: for q = 3, row 4
      // and k = 2 the index is 4 * 2 + 1 = 9.
      const double zk = k == 0 ? 1.0 : slopes[i * (q - 1) + k - 1];
      acc += zk * lambda[k * q + j];
    }
    z[j] = acc;
  }
  return z;
}

// Relies on the weights, Lambda values and factor left in ws by the last inner solve, which must
// all belong to the same point. It overwrites M, N, R and S in ws.se. The rows in xt may be in
// another basis than the fit's design, as in the second call from rx_schur_llt.
bool schur_fill(workspace::GlmmWorkspace& ws, linalg::MatView xt,
                std::span<const std::uint32_t> cluster_codes, std::size_t n) {
  const std::size_t p = xt.cols;
  require(xt.rows >= n && ws.pirls.weights.size() >= n, "schur_fill: design or weights shorter than n");
  if (ws.layout == workspace::kLayoutBlocked) {
    require(cluster_codes.size() >= n, "schur_fill: cluster codes shorter than n");
    fill_blocked(ws, xt, cluster_codes, n, p);
    return true;
  }
  if (ws.layout == workspace::kLayoutStructured) {
    require(cluster_codes.size() >= n, "schur_fill: cluster codes shorter than n");
    fill_structured(ws, xt, cluster_codes, n, p);
    return true;
  }
  return fill_packed(ws, xt, n, p);
}

// Factors S in the given basis first and accepts that when the smallest pivot ratio is at least
// kOrthogonaliseBelow. Otherwise it rebuilds S from orthogonalised rows and factors again. The
// returned factor belongs to the returned basis, so a caller must apply both together.
std::optional<RxFactor> rx_schur_llt(workspace::GlmmWorkspace& ws, linalg::MatView x,
                                     std::span<const std::uint32_t> cluster_codes, std::size_t n) {
  const std::size_t p = x.cols;
  const auto pp = static_cast<Eigen::Index>(p);
  if (!schur_fill(ws, x, cluster_codes, n)) return std::nullopt;
  // The S buffer may have more than p rows, hence the corner.
  std::optional<linalg::SeqLlt> first =
      linalg::SeqLlt::make(linalg::view_of(ws.se.s.topLeftCorner(pp, pp)));
  std::pair<std::uint32_t, double> first_ratio{0, kNaN};
  if (first) {
    first_ratio = ols::min_pivot_ratio(linalg::view_of(first->factor()), p);
    // A ratio of 0.02 returns here, while 0.0005 goes on to the change of basis; a NaN ratio fails
    // the comparison and goes on too.
    if (first_ratio.second >= kOrthogonaliseBelow) {
      ws.estimates.pivot_column = first_ratio.first;
      ws.estimates.pivot_ratio = first_ratio.second;
      return RxFactor{std::move(*first), std::nullopt};
    }
  }
  require(ws.prior_weights.size() >= n, "rx_schur_llt: prior weights shorter than n");
  // The change of basis from the Givens R factor of the rows sqrt(w_i) x_i; xt holds those rows
  // first and then the rows of X in the new basis.
  Eigen::MatrixXd xt = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(std::max<std::size_t>(n, 1)), pp);
  for (std::size_t i = 0; i < n; ++i) {
    // Prior weights shape only the basis. Any invertible U gives the same covariance apart from
    // rounding, so they need not match the working weights in S.
    const double sw = std::sqrt(ws.prior_weights[i]);
    for (std::size_t j = 0; j < p; ++j)
      xt(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = sw * x.at(i, j);
  }
  lmm::kernel::DesignQr qr = lmm::kernel::DesignQr::identity(p);
  if (!ols::givens_basis(qr, linalg::view_of(xt))) {
    // Without a new basis the poorly conditioned first factor is still used if there is one, and
    // its low ratio is recorded.
    if (!first) return std::nullopt;
    ws.estimates.pivot_column = first_ratio.first;
    ws.estimates.pivot_ratio = first_ratio.second;
    return RxFactor{std::move(*first), std::nullopt};
  }
  std::vector<double> row(p);
  for (std::size_t i = 0; i < n; ++i) {
    // The original row is read from x, because xt still holds the weighted rows and is overwritten
    // one row at a time.
    for (std::size_t j = 0; j < p; ++j) row[j] = x.at(i, j);
    qr.solve_row(row);
    for (std::size_t j = 0; j < p; ++j) xt(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
  }
  // From here on M, R, N and S in ws.se refer to the new basis, not to the columns of x.
  if (!schur_fill(ws, linalg::view_of(xt), cluster_codes, n)) return std::nullopt;
  std::optional<linalg::SeqLlt> second =
      linalg::SeqLlt::make(linalg::view_of(ws.se.s.topLeftCorner(pp, pp)));
  if (!second) return std::nullopt;
  // The ratio is measured on a mapped copy, so the factor that is returned stays in the new basis.
  Eigen::MatrixXd mapped = second->factor();
  qr.map_factor(linalg::mut_view_of(mapped));
  const auto ratio = ols::min_pivot_ratio(linalg::view_of(mapped), p);
  ws.estimates.pivot_column = ratio.first;
  ws.estimates.pivot_ratio = ratio.second;
  return RxFactor{std::move(*second), std::move(qr)};
}

// On false neither out nor covariance_root has been written; joint_hessian_cov_at then fills both
// with NaN. On success covariance_root keeps B, with B'B equal to out.
bool rx_cov_into(workspace::GlmmWorkspace& ws, linalg::MatView x,
                 std::span<const std::uint32_t> cluster_codes, std::size_t p, std::size_t n,
                 Eigen::MatrixXd& out) {
  const auto pp = static_cast<Eigen::Index>(p);
  require(out.rows() == pp && out.cols() == pp, "rx_cov_into: out is not p x p");
  std::optional<RxFactor> f = rx_schur_llt(ws, x, cluster_codes, n);
  if (!f) return false;
  Eigen::MatrixXd& b = ws.estimates.covariance_root;
  require(b.rows() == pp && b.cols() == pp, "rx_cov_into: covariance factor is not p x p");
  // B = L^-1 U^-T (U = I without the change of basis): B'B = U^-1 (L L')^-1 U^-T = S^-1.
  b.setIdentity();
  if (f->basis) {
    // Column s of U^-T is the solve applied to the s-th unit vector, which is why v is reset each
    // time.
    std::vector<double> v(p);
    for (std::size_t s = 0; s < p; ++s) {
      std::fill(v.begin(), v.end(), 0.0);
      v[s] = 1.0;
      f->basis->solve_row(v);
      for (std::size_t i = 0; i < p; ++i)
        b(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(s)) = v[i];
    }
  }
  f->factor.factor().triangularView<Eigen::Lower>().solveInPlace(b);
  for (Eigen::Index i = 0; i < pp; ++i) {
    for (Eigen::Index j = 0; j <= i; ++j) {
      // As a product of B with itself, the diagonal is a sum of squares and cannot turn negative
      // by rounding. For S = 2/3, B = sqrt(3/2) and the variance is 1.5. There is no factor 2
      // here, unlike the inverse of a deviance Hessian in joint_hessian_cov_at.
      const double v = b.col(i).dot(b.col(j));
      out(i, j) = v;
      out(j, i) = v;
    }
  }
  return true;
}

}  // namespace veltra::glmm::se
