// Per-term rows of a least-squares fit as differences of residual sums of squares, read off the
// triangle of the design's kept columns: no covariance of the coefficients enters, so neither its
// conditioning (the square of the design's) nor a cut on its eigenvalues decides a row.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <Eigen/QR>

#include "fit/weight_scale.h"
#include "formula/anova/anova.h"
#include "inference/row_rank.h"
#include "linalg/qr_triangle.h"

namespace veltra::formula::anova {

namespace {

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// Multiply-adds (n k^2) up to which a weighted fit's rows fold a triangle of their own.
constexpr double kOwnTriangleWork = 2e7;

// The squared norm of the coordinates `first` .. end of z in the orthonormal basis that a QR of
// g (k x m, columns in order) gives: what the columns from `first` on add, in z, to those before.
double added_by_columns(const Eigen::MatrixXd& g, const Eigen::VectorXd& z, Eigen::Index first) {
  const Eigen::Index m = g.cols();
  if (m == first) return 0.0;
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(g);
  const Eigen::VectorXd u = qr.householderQ().adjoint() * z;
  return u.segment(first, m - first).squaredNorm();
}

}  // namespace

std::optional<LsTriangle> ls_triangle(const materialize::Lowered& lowered, const fit::Fit& fit,
                                      std::span<const std::size_t> kept) {
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  const std::size_t k = kept.size();
  if (k == 0 || n < k || lowered.x.size() < n * p || lowered.y.size() < n || fit.beta.size() != p) {
    return std::nullopt;
  }
  const auto& w = lowered.options.weights;
  const auto& off = lowered.options.offset;
  if ((w && w->size() < n) || (off && off->size() < n)) return std::nullopt;
  const bool weighted = w && std::any_of(w->begin(), w->begin() + static_cast<std::ptrdiff_t>(n),
                                         [](double v) { return v != 1.0; });
  LsTriangle out;
  const linalg::QrTriangle* from_fit = lowered.triangle.get();
  // R from the fit's own factor: its residual sum of squares is the fit's too.
  bool from_factor = false;
  if (!weighted && from_fit != nullptr && from_fit->columns.size() == k &&
      std::equal(kept.begin(), kept.end(), from_fit->columns.begin()) &&
      from_fit->r.rows() == idx(k)) {
    out.r = from_fit->r;
    out.scale = Eigen::Map<const Eigen::VectorXd>(from_fit->scale.data(), idx(k));
  } else if (weighted && fit.weighted_r.rows() == idx(k) && fit.weighted_r.cols() == idx(k) &&
             fit.dispersion > 0.0 && std::isfinite(fit.dispersion)) {
    // The fit's own weighted factor, each column times the power of two that brings its largest
    // entry into [0.5, 1), as the QR's columns: no second pass over the weighted rows.
    out.scale.resize(idx(k));
    for (Eigen::Index t = 0; t < idx(k); ++t) {
      const double top = fit.weighted_r.col(t).cwiseAbs().maxCoeff();
      out.scale(t) = top > 0.0 && std::isfinite(top) ? std::ldexp(1.0, -(std::ilogb(top) + 1)) : 1.0;
    }
    out.r = fit.weighted_r * out.scale.asDiagonal();
    from_factor = true;
  } else {
    // Weights more than 2^52 apart: no triangle of the rows. A heavy row's coordinate of z is
    // its weight's root times its response, and the reflections that read a hypothesis's part
    // of z mix it into the light rows' coordinates at its rounding (the type III F of a slope
    // came out 0.87, 1.13 and 2.26 for 1.034 at weights 1e20 to 1e33); a heavy row's residual
    // here is its rounding times its weight. The rows come from the fit's covariance, which the
    // rotations keep. (The fit's own factor above serves such weights too: it is the factor of
    // normal equations that the fit found to keep every digit, with the fit's residual sum.)
    if (weighted && fit::weight_scale::far_apart(std::span<const double>(w->data(), n))) {
      return std::nullopt;
    }
    // The weighted kept columns, row-major, folded into their own triangle, as long as that
    // costs no more than the rows it serves.
    if (static_cast<double>(n) * static_cast<double>(k) * static_cast<double>(k) > kOwnTriangleWork) {
      return std::nullopt;
    }
    // The rows enter times sqrt(w) as the QR reads them: no weighted copy of the columns.
    std::vector<double> roots;
    if (weighted) {
      roots.resize(n);
      for (std::size_t i = 0; i < n; ++i) roots[i] = std::sqrt((*w)[i]);
    }
    linalg::QrTriangle own = linalg::qr_triangle(
        std::span<const double>(lowered.x.data(), n * p), n, p, kept, roots);
    out.r = std::move(own.r);
    out.scale = Eigen::Map<const Eigen::VectorXd>(own.scale.data(), idx(k));
  }
  for (Eigen::Index t = 0; t < idx(k); ++t) {
    if (!(out.r(t, t) != 0.0) || !std::isfinite(out.r(t, t))) return std::nullopt;
  }
  // z = Q' sqrt(W) (y - offset) is R b at the least-squares solution: each entry as accurate as
  // the fit's coefficients (a correction by Q' of the residuals, R^-T S X_K'W r, would add the
  // rounding of X'r, amplified by the condition of R). The residual sum of squares is summed from
  // the residuals themselves, y minus the fit's fitted values (which carry the offset).
  Eigen::VectorXd bk(idx(k));
  for (std::size_t t = 0; t < k; ++t) bk(idx(t)) = fit.beta[kept[t]];
  if (!bk.allFinite() || fit.fitted.size() != n) return std::nullopt;
  double rss = 0.0;
  if (from_factor) {
    rss = fit.dispersion * static_cast<double>(n - k);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double r = lowered.y[i] - fit.fitted[i];
      rss += (weighted ? (*w)[i] : 1.0) * r * r;
    }
  }
  out.z = out.r.triangularView<Eigen::Upper>() * bk.cwiseQuotient(out.scale);
  out.rss = rss;
  if (!out.z.allFinite() || !std::isfinite(rss)) return std::nullopt;
  return out;
}

LsSum ls_hypothesis_sum(const LsTriangle& t, const Eigen::MatrixXd& l_kept) {
  // L b over the scaled columns is (L S)(S^-1 b); the hypothesis's span in the coordinates of Q
  // is that of R^-T S L', and the sum of squares is z's part in it.
  const std::vector<Eigen::Index> independent = inference::row_rank::independent_rows(l_kept);
  const auto q = idx(independent.size());
  Eigen::MatrixXd g(t.r.rows(), q);
  for (Eigen::Index a = 0; a < q; ++a) {
    g.col(a) = l_kept.row(independent[static_cast<std::size_t>(a)]).transpose().cwiseProduct(t.scale);
  }
  t.r.transpose().triangularView<Eigen::Lower>().solveInPlace(g);
  return {added_by_columns(g, t.z, 0), independent.size()};
}

LsSum ls_added_sum(const LsTriangle& t, const materialize::Lowered& lowered,
                   std::span<const std::size_t> kept, std::span<const std::size_t> smaller,
                   std::span<const std::size_t> added) {
  const Eigen::Index k = t.r.rows();
  std::vector<Eigen::Index> position(lowered.p, -1);
  for (std::size_t a = 0; a < kept.size(); ++a) position[kept[a]] = idx(a);
  const auto is_kept = [&](std::size_t j) { return j < position.size() && position[j] >= 0; };
  if (std::all_of(smaller.begin(), smaller.end(), is_kept) &&
      std::all_of(added.begin(), added.end(), is_kept)) {
    // Both models are made of kept columns. What a model leaves of z lies in the span of
    // R^-T e_c over the kept columns c outside it, so with C the kept columns in neither model
    // the sum is what the columns R^-T e_a of `added` add to those of C.
    std::vector<bool> inside(idx(k), false);
    for (std::size_t j : smaller) inside[position[j]] = true;
    for (std::size_t j : added) inside[position[j]] = true;
    std::vector<Eigen::Index> cols;
    for (Eigen::Index c = 0; c < k; ++c) {
      if (!inside[c]) cols.push_back(c);
    }
    const auto first = idx(cols.size());
    for (std::size_t j : added) cols.push_back(position[j]);
    Eigen::MatrixXd g = Eigen::MatrixXd::Zero(k, idx(cols.size()));
    for (std::size_t a = 0; a < cols.size(); ++a) g(cols[a], idx(a)) = 1.0;
    t.r.transpose().triangularView<Eigen::Lower>().solveInPlace(g);
    return {added_by_columns(g, t.z, first), added.size()};
  }
  // A model that reaches columns the fit aliased: every column in the coordinates of Q (a kept
  // one is its column of R; another, which lies in the kept columns' span, Q'x = R^-T S X_K'W x),
  // and the sum is what `added` adds to `smaller` there, as a QR of the two models does it.
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  const auto& w = lowered.options.weights;
  const Eigen::Index m = idx(smaller.size() + added.size());
  Eigen::MatrixXd g(k, m);
  Eigen::Index at = 0;
  for (auto list : {smaller, added}) {
    for (std::size_t j : list) {
      if (is_kept(j)) {
        g.col(at++) = t.r.col(position[j]) / t.scale(position[j]);
        continue;
      }
      Eigen::VectorXd c = Eigen::VectorXd::Zero(k);
      for (std::size_t i = 0; i < n; ++i) {
        const double* row = lowered.x.data() + i * p;
        const double xw = row[j] * (w ? (*w)[i] : 1.0);
        for (Eigen::Index a = 0; a < k; ++a) c(a) += row[kept[static_cast<std::size_t>(a)]] * xw;
      }
      c = c.cwiseProduct(t.scale);
      t.r.transpose().triangularView<Eigen::Lower>().solveInPlace(c);
      g.col(at++) = c;
    }
  }
  return {added_by_columns(g, t.z, idx(smaller.size())), added.size()};
}

}  // namespace veltra::formula::anova
