#include "inference/contest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Cholesky>

#include "fault.h"
#include "inference/evd.h"
#include "inference/row_rank.h"
#include "linalg/dense_llt.h"
#include "linalg/view.h"
#include "ostrel/dist/continuous.h"

namespace veltra::inference::contest {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The double epsilon: an eigen-direction of L V L' (over independent rows) below this fraction
// of the largest, times the row count, is lost in the rounding of the product.
constexpr double kRoundingCut = 0x1p-52;

// The positions of w's entries other than 0 when they are at most a quarter of its length,
// else nothing: a coefficient's own test, or a term's row over its own and its containing terms'
// columns, touches few coefficients, and a table of many terms would otherwise read all k^2
// entries of V (and of every jacobian) once per row.
std::vector<Eigen::Index> few_entries(const Eigen::Ref<const Eigen::VectorXd>& w) {
  std::vector<Eigen::Index> nz;
  const Eigen::Index limit = w.size() / 4;
  for (Eigen::Index i = 0; i < w.size(); ++i) {
    if (w[i] == 0.0) continue;
    if (static_cast<Eigen::Index>(nz.size()) == limit) return {};
    nz.push_back(i);
  }
  if (nz.empty() && w.size() > 0) nz.push_back(0);  // w = 0: one zero entry gives the 0
  return nz;
}

// w'Mw, over the entries `nz` of w when it names them (`few_entries`), else over all; jw is scratch.
double quadratic(const Eigen::MatrixXd& m, const Eigen::Ref<const Eigen::VectorXd>& w,
                 const std::vector<Eigen::Index>& nz, Eigen::VectorXd& jw) {
  if (nz.empty()) {
    jw.noalias() = m * w;
    return w.dot(jw);
  }
  double sum = 0.0;
  for (Eigen::Index b : nz) {
    double col = 0.0;
    for (Eigen::Index a : nz) col += m(a, b) * w[a];
    sum += col * w[b];
  }
  return sum;
}

// h'Ah with h_m = w' J_m w / v, v = w'Vw: the relative variance of the estimated variance, so
// that nu = 2 / s. Minus zero when there is no jacobian, so that a caller without variance
// parameters sees a negative infinite df rather than a plausible number. w is in the
// coordinates of V, nz its entries as `quadratic` reads them; g and jw are the caller's scratch.
double variance_of_variance(const View& view, const Eigen::Ref<const Eigen::VectorXd>& w,
                            const std::vector<Eigen::Index>& nz, double v, Eigen::VectorXd& g,
                            Eigen::VectorXd& jw) {
  const auto m = static_cast<Eigen::Index>(view.jacobians.size());
  if (m == 0) return -0.0;
  if (view.a.rows() != m || view.a.cols() != m) {
    throw Fault("contest: A must be m x m for m jacobians");
  }
  g.resize(m);
  for (Eigen::Index i = 0; i < m; ++i) {
    const Eigen::MatrixXd& j = view.jacobians[static_cast<std::size_t>(i)];
    if (j.rows() != w.size() || j.cols() != w.size()) {
      throw Fault("contest: every jacobian must be k x k");
    }
    g(i) = quadratic(j, w, nz, jw) / v;
  }
  return g.dot(view.a * g);
}

// The width of V: k, or the basis's columns.
Eigen::Index check_shapes(const View& view, Eigen::Index k) {
  Eigen::Index r = k;
  if (view.basis != nullptr) {
    if (view.basis->rows() != k) throw Fault("contest: the basis must have k rows");
    r = view.basis->cols();
  }
  if (view.v.rows() != r || view.v.cols() != r) throw Fault("contest: V must be r x r (the basis's width, k without one)");
  return r;
}

// c'b over the common length of c and b.
double estimate(const View& view, const Eigen::Ref<const Eigen::VectorXd>& c) {
  const Eigen::Index n = std::min(c.size(), view.beta.size());
  return c.head(n).dot(view.beta.head(n));
}

// Rows from which a test without variance parameters takes its sum from a Cholesky factor
// (`all_kept_sum`): below them the eigen-decomposition costs less than forming L V L', and the
// tests of few rows keep the decomposition's rounding.
constexpr Eigen::Index kFactorRows = 32;

// S = L V L' (lower triangle) as P P' with P = L W, V = W W' its Cholesky factor: the factor and
// the product P P' take the dense factor's vector route, and L W half the products of L V. Worth
// it where L has at least a quarter as many rows as V has columns (the factor costs r^3 / 3);
// false, S untouched, when the rows are fewer or V is not positive definite.
bool factored_product(const Eigen::MatrixXd& lw, const Eigen::MatrixXd& v, Eigen::MatrixXd& s) {
  const Eigen::Index q = lw.rows();
  const Eigen::Index r = lw.cols();
  if (q < kFactorRows || 4 * q < r) return false;
  Eigen::MatrixXd w = v;
  linalg::DenseLlt llt;
  llt.reserve(static_cast<std::size_t>(std::max(q, r)));
  if (!llt.factor(w.data(), static_cast<std::size_t>(r), static_cast<std::size_t>(r))) return false;
  const Eigen::MatrixXd p = lw * w.triangularView<Eigen::Lower>();
  s.setZero();
  // The lower triangle of -P P'.
  llt.rank_update(s.data(), static_cast<std::size_t>(q), static_cast<std::size_t>(q),
                  static_cast<std::size_t>(q), p.data(), static_cast<std::size_t>(r),
                  static_cast<std::size_t>(q));
  s = -s;
  return true;
}

// The sum over the kept eigen-directions u of S = L V L' of (u'Lb)^2 / l, when every direction
// is kept: then it is (Lb)' S^-1 (Lb), from a Cholesky factor in place of the eigen-decomposition
// (which, with its vectors, costs some ten times the factor). Every direction is kept when
// l_min is far above the cut l_max 2^-52 q; trace(S) trace(S^-1) >= l_max / l_min bounds it,
// and the bound is asked to stay 2^12 above the cut, beyond the eigenvalues' own rounding.
// Nothing when the bound does not hold or S is not positive definite: the decomposition decides.
std::optional<double> all_kept_sum(const Eigen::MatrixXd& s, const Eigen::MatrixXd& rows,
                                   const View& view) {
  const Eigen::Index q = s.rows();
  const Eigen::LLT<Eigen::MatrixXd> llt(s);
  if (llt.info() != Eigen::Success) return std::nullopt;
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Identity(q, q);
  llt.matrixL().solveInPlace(inverse);  // L^-1: trace(S^-1) is its squared norm
  const double bound = s.trace() * inverse.squaredNorm();
  if (!(bound <= 0x1p40 / static_cast<double>(q))) return std::nullopt;
  const Eigen::Index n = std::min(rows.cols(), view.beta.size());
  Eigen::VectorXd z = rows.leftCols(n) * view.beta.head(n);
  llt.matrixL().solveInPlace(z);
  const double sum = z.squaredNorm();
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

}  // namespace

double t_p_value(double t, double df) {
  if (std::isnan(t) || !(std::isfinite(df) && df > 0.0)) return kNaN;
  if (std::isinf(t)) return 0.0;
  const double tail = ostrel::dist::continuous::StudentT::halves(df, std::fabs(t)).tail;
  return std::fmin(2.0 * tail, 1.0);
}

double f_p_value(double f, double num_df, double den_df) {
  if (std::isnan(f) || !(num_df > 0.0) || !(std::isfinite(den_df) && den_df > 0.0)) return kNaN;
  if (f <= 0.0) return 1.0;
  if (std::isinf(f)) return 0.0;
  return ostrel::dist::continuous::FisherF{num_df, den_df}.cdf_sf(f).sf;
}

double combine_den_df(std::span<const double> nu) {
  const std::size_t q = nu.size();
  if (q == 0) return kNaN;
  if (q == 1) return nu[0];
  bool equal = true;
  for (std::size_t i = 1; i < q && equal; ++i) equal = std::fabs(nu[i] - nu[i - 1]) < 1e-8;
  if (equal) {
    double sum = 0.0;
    for (double x : nu) sum += x;
    return sum / static_cast<double>(q);
  }
  for (double x : nu) {
    if (x <= 2.0) return 2.0;
  }
  double e = 0.0;
  for (double x : nu) e += x / (x - 2.0);
  return 2.0 * e / (e - static_cast<double>(q));
}

ContrastT contest_1d(const View& view, std::span<const double> c) {
  const auto k = static_cast<Eigen::Index>(c.size());
  check_shapes(view, k);
  const Eigen::Map<const Eigen::VectorXd> cv(c.data(), k);
  Eigen::VectorXd mapped;
  if (view.basis != nullptr) mapped.noalias() = view.basis->transpose() * cv;
  const Eigen::Ref<const Eigen::VectorXd> w =
      view.basis != nullptr ? Eigen::Ref<const Eigen::VectorXd>(mapped)
                            : Eigen::Ref<const Eigen::VectorXd>(cv);

  ContrastT out;
  out.estimate = estimate(view, cv);
  const std::vector<Eigen::Index> nz = few_entries(w);
  Eigen::VectorXd g;
  Eigen::VectorXd jw;
  const double v = quadratic(view.v, w, nz, jw);
  if (std::isinf(v)) {
    // A variance past the largest double is no evidence of size 0 (t 0, p 1): no finite test.
    out.se = out.df = out.t = out.p_value = kNaN;
    return out;
  }
  const double s = variance_of_variance(view, w, nz, v, g, jw);
  out.se = std::sqrt(v);
  out.t = out.estimate / out.se;
  out.df = 2.0 / s;
  out.p_value = t_p_value(out.t, out.df);
  return out;
}

ContrastF contest_md(const View& view, const Eigen::MatrixXd& rows) {
  const Eigen::Index q0 = rows.rows();
  const Eigen::Index k = rows.cols();
  check_shapes(view, k);
  // As many directions as the rows span by the fit's rank rule: each is a direction of estimated
  // coefficients, tested however large its variance. They are the leading eigen-directions of
  // L V L' over all the rows (the rest are round-off of the dependent rows).
  const auto rank = static_cast<Eigen::Index>(row_rank::independent_rows(rows).size());
  // The rows in the coordinates of V.
  Eigen::MatrixXd mapped;
  if (view.basis != nullptr) mapped.noalias() = rows * *view.basis;
  const Eigen::MatrixXd& lw = view.basis != nullptr ? mapped : rows;

  // S = L V L' from its lower triangle (half the products of the whole, or the factored product
  // for many rows), mirrored, so that it is exactly symmetric and the decomposition sees one
  // matrix.
  Eigen::MatrixXd s(q0, q0);
  if (!factored_product(lw, view.v, s)) {
    const Eigen::MatrixXd lv = lw * view.v;
    s.triangularView<Eigen::Lower>() = lv * lw.transpose();
  }
  for (Eigen::Index j = 1; j < q0; ++j) {
    for (Eigen::Index i = 0; i < j; ++i) s(i, j) = s(j, i);
  }

  ContrastF out{kNaN, kNaN, kNaN, kNaN};
  // An infinite covariance (a coefficient's variance past the largest double) would read as no
  // evidence at all, F 0 and p 1: there is no finite test. NaN leaves the decomposition to fail.
  if (s.array().isInf().any()) return out;
  std::vector<double> nu;
  if (rank == 0) {
    out.num_df = 0.0;
    return out;
  }
  if (view.jacobians.empty() && rank == q0 && q0 >= kFactorRows) {
    if (const std::optional<double> sum = all_kept_sum(s, rows, view)) {
      // Every direction gets variance_of_variance's minus zero, as in the loop below.
      nu.assign(static_cast<std::size_t>(q0), 2.0 / -0.0);
      out.f = *sum / static_cast<double>(q0);
      out.num_df = static_cast<double>(q0);
      out.den_df = combine_den_df(nu);
      out.p_value = f_p_value(out.f, out.num_df, out.den_df);
      return out;
    }
  }
  auto eig = evd::sym_eigen(linalg::view_of(s), true);
  if (!eig) return out;
  if (!eig->vectors) throw Fault("sym_eigen was asked for vectors");
  const std::vector<double>& values = eig->values;
  const Eigen::MatrixXd& u = *eig->vectors;

  // Only a direction whose variance is lost in the rounding of L V L' is left out.
  const double lmax = values.back();
  const double tol = std::fmax(lmax * kRoundingCut * static_cast<double>(q0), 0.0);
  nu.reserve(static_cast<std::size_t>(q0));
  // The kept directions, largest eigenvalue first (the decomposition returns them ascending).
  Eigen::Index taken = 0;
  while (taken < rank && values[static_cast<std::size_t>(q0 - 1 - taken)] > tol) ++taken;
  // Every kept direction's coefficient row L'u and its row in V's coordinates in one product
  // each, not one matrix-vector product per direction.
  const auto top = u.rightCols(taken);
  const Eigen::MatrixXd c = rows.transpose() * top;
  Eigen::MatrixXd w;
  if (!view.jacobians.empty()) w.noalias() = lw.transpose() * top;
  Eigen::VectorXd g;
  Eigen::VectorXd jw;
  double f_sum = 0.0;
  for (Eigen::Index t = taken - 1; t >= 0; --t) {
    const double l = values[static_cast<std::size_t>(q0 - taken + t)];
    const double e = estimate(view, c.col(t)) / std::sqrt(l);
    f_sum += e * e;
    // Without variance parameters the relative variance is variance_of_variance's minus zero;
    // w is then not formed.
    const double spread = view.jacobians.empty()
                         ? -0.0
                         : variance_of_variance(view, w.col(t), few_entries(w.col(t)), l, g, jw);
    nu.push_back(2.0 / spread);
  }
  const auto q = static_cast<double>(nu.size());
  if (nu.empty()) {
    out.num_df = 0.0;
    return out;
  }
  out.f = f_sum / q;
  out.num_df = q;
  out.den_df = combine_den_df(nu);
  out.p_value = f_p_value(out.f, out.num_df, out.den_df);
  return out;
}

}  // namespace veltra::inference::contest
