#include "glm/separation.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <cmath>
#include <cstddef>
#include <vector>

namespace veltra::glm {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// A column of the orthonormal basis counts when its pivot exceeds this share of the largest.
constexpr double kRankThreshold = 1e-10;
// A direction leaves the interior rows still when it moves them by at most this much per unit
// length (the basis is orthonormal, so every singular value is at most 1).
constexpr double kNullThreshold = 1e-8;
// A separating direction holds the phase-one objective at 1 or more; a balance of the rows
// brings it below kVerdict.
constexpr double kVerdict = 0.5;
// The rounding of one entry of a unit column (2^-52), and the price of the slack variables in
// units of the rounding of A (see phase_one).
constexpr double kRoundoff = 0x1p-52;
constexpr double kSlackPrice = 64.0;
// A basic variable this far below zero after a refresh of the basis inverse is zero.
constexpr double kNegligible = 1e-9;
constexpr double kReducedCost = 1e-10;
constexpr double kPivot = 1e-11;

// The interior rows fix every direction of the column space, clearly: the least eigenvalue of
// their cross-product relative to that of all rows (M_e'M_e against M'M) is at least this. Then
// every singular value of the interior rows of the orthonormal basis is at least its root, 1e-4,
// far above kNullThreshold, and no direction leaves them still: the data are not separated.
constexpr double kInteriorShare = 1e-8;
// The cross-product of all rows is trusted for that when its factor keeps this share of every
// column (ols-style pivot ratio); otherwise the full test decides.
constexpr double kGramPivot = 1e-8;

enum class Sign { None, Interior, Up, Down };

// Where row i may move: the signs of the counts and proportions as in the header.
Sign sign_of(spec::FamilyTag tag, double y, double w) {
  if (!(w > 0.0) || !std::isfinite(y)) return Sign::None;
  if (tag == spec::FamilyTag::Binomial) {
    if (y <= 0.0) return Sign::Down;
    if (y >= 1.0) return Sign::Up;
    return Sign::Interior;
  }
  return y <= 0.0 ? Sign::Down : Sign::Interior;
}

// The cross-products of the interior rows and of all rows that take part, in one pass over the
// design (rows copied a tile at a time into a panel, one rank update per tile), with no copy of
// the rows: a sign turns no cross-product. False when a row that takes part is not finite.
struct RowGrams {
  MatrixXd inner;  // p x p, lower triangle: the interior rows
  MatrixXd all;    // p x p, lower triangle: every row with a sign
  Index ne = 0;    // interior rows
  Index ms = 0;    // sign-constrained rows
};

bool row_grams(RowGrams& g, spec::FamilyTag tag, linalg::MatView x, std::span<const double> y,
               std::optional<std::span<const double>> prior_weights) {
  constexpr Index kTile = 256;
  const auto p = static_cast<Index>(x.cols);
  g.inner = MatrixXd::Zero(p, p);
  MatrixXd edge = MatrixXd::Zero(p, p);
  MatrixXd panel_e(kTile, p);
  MatrixXd panel_s(kTile, p);
  Index te = 0;
  Index ts = 0;
  const auto flush = [](MatrixXd& g_out, MatrixXd& panel, Index& t) {
    if (t > 0) g_out.selfadjointView<Eigen::Lower>().rankUpdate(panel.topRows(t).transpose());
    t = 0;
  };
  for (std::size_t i = 0; i < y.size(); ++i) {
    const Sign s = sign_of(tag, y[i], prior_weights ? (*prior_weights)[i] : 1.0);
    if (s == Sign::None) continue;
    const bool interior = s == Sign::Interior;
    MatrixXd& panel = interior ? panel_e : panel_s;
    Index& t = interior ? te : ts;
    for (Index j = 0; j < p; ++j) {
      const double v = x(i, static_cast<std::size_t>(j));
      if (!std::isfinite(v)) return false;
      panel(t, j) = v;
    }
    ++(interior ? g.ne : g.ms);
    if (++t == kTile) flush(interior ? g.inner : edge, panel, t);
  }
  flush(g.inner, panel_e, te);
  flush(edge, panel_s, ts);
  g.all = g.inner + edge;
  return true;
}

// Whether the ne interior rows fix every direction of the columns of the rows that take part,
// decided from their cross-products where they decide it clearly: a binomial fit of many trials
// has nearly every row inside its range, and the pivoted QR and its basis over all rows cost
// more than the fit. False when unclear (the full test then decides).
bool interior_fixes_every_direction(const RowGrams& grams) {
  const Index p = grams.all.cols();
  if (grams.ne < p) return false;
  const MatrixXd& all = grams.all;
  const MatrixXd& inner = grams.inner;
  // Unit columns: the pivot ratios and the eigenvalues below do not depend on the units.
  VectorXd scale(p);
  for (Index j = 0; j < p; ++j) {
    const double d = all(j, j);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    scale(j) = 1.0 / std::sqrt(d);
  }
  MatrixXd g = all.selfadjointView<Eigen::Lower>();
  MatrixXd ge = inner.selfadjointView<Eigen::Lower>();
  g = scale.asDiagonal() * g * scale.asDiagonal();
  ge = scale.asDiagonal() * ge * scale.asDiagonal();
  Eigen::LLT<MatrixXd> llt(g);
  if (llt.info() != Eigen::Success) return false;
  const MatrixXd& l = llt.matrixLLT();
  for (Index j = 0; j < p; ++j) {
    if (!(l(j, j) * l(j, j) >= kGramPivot)) return false;  // column j's share, g(j, j) = 1
  }
  // L^-1 G_e L^-T: its eigenvalues are those of G_e relative to G.
  MatrixXd rel = llt.matrixL().solve(ge);
  rel = llt.matrixL().solve(rel.transpose()).eval();
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig((rel + rel.transpose()) / 2.0,
                                              Eigen::EigenvaluesOnly);
  if (eig.info() != Eigen::Success) return false;
  return eig.eigenvalues()(0) >= kInteriorShare;
}

// Phase-one simplex on  sum_i mu_i g_i + a = b, mu >= 0, a >= 0, minimising
// sum a + slack_cost sum mu, with g_i = F a_i and b = -F A' 1 >= 0 (F flips the rows of
// negative b). Revised form: the basis inverse is r x r and refreshed from the basis columns
// every 64 pivots. Returns the objective reached, or as soon as it is below kVerdict / 2 (it
// only falls); a pivot cap or an unbounded ray (impossible here) returns 0, "balanced".
//
// The price of mu is the rounding of A: a direction that moves the rows of A the right way up
// to errors of size nu can be balanced only by a lambda = 1 + mu with sum mu of about 1/nu
// (lambda' A d = 0 with A d >= -nu), so with slack_cost a few times nu such a lambda costs more
// than kVerdict, and data that a direction separates up to the rounding of their columns are
// separated; data with a finite optimum balance at a moderate sum mu and cost next to nothing.
double phase_one(const MatrixXd& A, double slack_cost) {
  const Index m = A.rows();
  const Index r = A.cols();
  VectorXd b = -A.colwise().sum().transpose();
  VectorXd flip = VectorXd::Ones(r);
  for (Index k = 0; k < r; ++k) {
    if (b[k] < 0.0) {
      flip[k] = -1.0;
      b[k] = -b[k];
    }
  }
  const MatrixXd G = A * flip.asDiagonal();  // row i is g_i'
  std::vector<Index> basis(static_cast<std::size_t>(r));
  std::vector<char> in_basis(static_cast<std::size_t>(m), 0);
  for (Index k = 0; k < r; ++k) basis[static_cast<std::size_t>(k)] = m + k;
  MatrixXd binv = MatrixXd::Identity(r, r);
  VectorXd xb = b;
  VectorXd cb = VectorXd::Ones(r);
  VectorXd d(m);
  VectorXd u(r);
  const auto column = [&](Index j, VectorXd& out) {
    if (j < m) {
      out = G.row(j).transpose();
    } else {
      out.setZero();
      out[j - m] = 1.0;
    }
  };
  const auto refresh = [&] {
    MatrixXd B(r, r);
    VectorXd col(r);
    for (Index k = 0; k < r; ++k) {
      column(basis[static_cast<std::size_t>(k)], col);
      B.col(k) = col;
    }
    Eigen::PartialPivLU<MatrixXd> lu(B);
    binv = lu.inverse();
    xb = binv * b;
    for (Index k = 0; k < r; ++k) {
      if (xb[k] < 0.0 && xb[k] > -kNegligible) xb[k] = 0.0;
    }
  };
  const Index cap = 40 * r + 4000;
  int degenerate = 0;
  for (Index pivots = 0; pivots < cap; ++pivots) {
    const double objective = cb.dot(xb);
    if (objective < kVerdict / 2.0) return objective;
    const VectorXd yv = (cb.transpose() * binv).transpose();
    d.noalias() = -(G * yv);
    d.array() += slack_cost;
    // Dantzig's rule, Bland's (the first eligible column) after a run of degenerate pivots.
    Index enter = -1;
    double best = -kReducedCost;
    for (Index j = 0; j < m; ++j) {
      if (in_basis[static_cast<std::size_t>(j)] || !(d[j] < best)) continue;
      enter = j;
      if (degenerate > 32) break;
      best = d[j];
    }
    if (enter < 0) return objective;
    column(enter, u);
    u = binv * u;
    Index leave = -1;
    double theta = 0.0;
    for (Index k = 0; k < r; ++k) {
      if (!(u[k] > kPivot)) continue;
      const double t = xb[k] / u[k];
      const bool artificial = basis[static_cast<std::size_t>(k)] >= m;
      if (leave < 0 || t < theta ||
          (t == theta && artificial && basis[static_cast<std::size_t>(leave)] < m)) {
        leave = k;
        theta = t;
      }
    }
    if (leave < 0) return 0.0;
    degenerate = theta == 0.0 ? degenerate + 1 : 0;
    xb -= theta * u;
    xb[leave] = theta;
    for (Index k = 0; k < r; ++k) {
      if (xb[k] < 0.0) xb[k] = 0.0;
    }
    binv.row(leave) /= u[leave];
    for (Index k = 0; k < r; ++k) {
      if (k != leave) binv.row(k) -= u[k] * binv.row(leave);
    }
    const Index out = basis[static_cast<std::size_t>(leave)];
    if (out < m) in_basis[static_cast<std::size_t>(out)] = 0;
    basis[static_cast<std::size_t>(leave)] = enter;
    in_basis[static_cast<std::size_t>(enter)] = 1;
    cb[leave] = slack_cost;
    if ((pivots + 1) % 64 == 0) refresh();
  }
  return 0.0;
}

}  // namespace

bool separable(spec::Family family, linalg::MatView x, std::span<const double> y,
               std::optional<std::span<const double>> prior_weights) {
  const spec::FamilyTag tag = family.tag;
  if (tag != spec::FamilyTag::Binomial && tag != spec::FamilyTag::Poisson &&
      tag != spec::FamilyTag::NegativeBinomial) {
    return false;
  }
  const std::size_t n = y.size();
  const std::size_t p = x.cols;
  if (p == 0 || n == 0) return false;

  // Clearly not separated, from the rows' cross-products alone: no copy, no QR.
  RowGrams grams;
  if (!row_grams(grams, tag, x, y, prior_weights) || grams.ms == 0) return false;
  if (interior_fixes_every_direction(grams)) return false;

  // Interior rows first, then the sign-constrained rows turned so that each may only rise.
  std::vector<std::size_t> interior;
  std::vector<std::size_t> signed_rows;
  std::vector<double> signs;
  for (std::size_t i = 0; i < n; ++i) {
    const Sign s = sign_of(tag, y[i], prior_weights ? (*prior_weights)[i] : 1.0);
    if (s == Sign::Interior) interior.push_back(i);
    if (s == Sign::Up || s == Sign::Down) {
      signed_rows.push_back(i);
      signs.push_back(s == Sign::Up ? 1.0 : -1.0);
    }
  }
  if (signed_rows.empty()) return false;
  const Index ne = static_cast<Index>(interior.size());
  const Index ms = static_cast<Index>(signed_rows.size());
  MatrixXd M(ne + ms, static_cast<Index>(p));
  for (Index i = 0; i < ne; ++i) {
    const std::size_t row = interior[static_cast<std::size_t>(i)];
    for (std::size_t j = 0; j < p; ++j) M(i, static_cast<Index>(j)) = x(row, j);
  }
  for (Index i = 0; i < ms; ++i) {
    const std::size_t row = signed_rows[static_cast<std::size_t>(i)];
    const double s = signs[static_cast<std::size_t>(i)];
    for (std::size_t j = 0; j < p; ++j) M(ne + i, static_cast<Index>(j)) = s * x(row, j);
  }
  // Unit columns, so that the rank decision does not depend on the columns' units.
  for (Index j = 0; j < M.cols(); ++j) {
    const double norm = M.col(j).norm();
    if (norm > 0.0) M.col(j) /= norm;
  }
  Eigen::ColPivHouseholderQR<MatrixXd> qr(M);
  qr.setThreshold(kRankThreshold);
  const Index k = qr.rank();
  if (k == 0) return false;
  const MatrixXd Q = qr.householderQ() * MatrixXd::Identity(M.rows(), k);

  // The directions that leave every interior row where it is.
  MatrixXd N;
  if (ne == 0) {
    N = MatrixXd::Identity(k, k);
  } else {
    Eigen::JacobiSVD<MatrixXd> svd(Q.topRows(ne), Eigen::ComputeFullV);
    const VectorXd& sv = svd.singularValues();
    Index rank_e = 0;
    for (Index j = 0; j < sv.size(); ++j) {
      if (sv[j] > kNullThreshold) ++rank_e;
    }
    if (rank_e == k) return false;
    N = svd.matrixV().rightCols(k - rank_e);
  }
  const MatrixXd A = Q.bottomRows(ms) * N;
  // The rounding of A: that of the unit columns of M, through the pivoted QR, whose basis
  // magnifies it by the ratio of its largest and smallest kept pivots (a column far from the
  // origin of another, as an interaction of a moved covariate with a factor, makes it large).
  const double r_first = std::abs(qr.matrixR()(0, 0));
  const double r_last = std::abs(qr.matrixR()(k - 1, k - 1));
  const double nu = kRoundoff * std::sqrt(static_cast<double>(M.rows())) * (r_first / r_last);
  return phase_one(A, kSlackPrice * nu) > kVerdict;
}

}  // namespace veltra::glm
