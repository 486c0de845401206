// The start of a sub-model refit from the fit's triangle of its kept columns: the least-squares
// projection of the parent's linear predictor on the sub-design's columns, solved in the k
// coordinates of the kept span instead of over the n rows.
//
// With X_K S = Q R (S the triangle's powers of two), eta = X_K beta_K = Q a, a = R S^-1 beta_K,
// and a sub-design column c in the kept span is Q (Q'c). Since Q has orthonormal columns,
// ||eta - X_sub gamma|| = ||a - C gamma|| with C = Q' X_sub (k x m): a kept column e_s gives
// column s of R over its scale, a combination gives the same combination of those, and a column
// outside the kept set gives Q'c = R^-T S X_K'c. An aliased column's part outside the span (at
// most the aliasing tolerance of its norm) is orthogonal to eta and to the span, so leaving it
// out changes the solution only at the square of that part.
#include <Eigen/Core>
#include <Eigen/QR>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fault.h"
#include "formula/anova/anova.h"
#include "linalg/qr_triangle.h"

namespace veltra::formula::anova::detail {

namespace {

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// Whether `t` is a usable triangle of the columns `kept`, in that order.
bool of_columns(const linalg::QrTriangle* t, std::span<const std::size_t> kept) {
  const std::size_t k = kept.size();
  return t != nullptr && t->r.rows() == idx(k) && t->r.cols() == idx(k) &&
         t->scale.size() == k &&
         std::equal(kept.begin(), kept.end(), t->columns.begin(), t->columns.end()) &&
         t->r.allFinite();
}

}  // namespace

std::optional<std::vector<double>> triangle_start(const materialize::Lowered& lowered,
                                                  const fit::Fit& fit,
                                                  std::span<const std::size_t> kept,
                                                  std::span<const ColumnMix> columns) {
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  const std::size_t m = columns.size();
  const std::size_t k = kept.size();
  if (lowered.x.size() < n * p) throw Fault("triangle_start: the design is shorter than n x p");
  for (std::size_t j : kept) {
    if (j >= p || j >= fit.beta.size()) throw Fault("triangle_start: a kept column beyond the design");
  }
  for (const ColumnMix& mix : columns) {
    for (const auto& [j, v] : mix) {
      if (j >= p) throw Fault("triangle_start: a column beyond the design");
    }
  }
  if (n == 0 || m == 0) return std::vector<double>(m, 0.0);
  const linalg::QrTriangle* t = lowered.triangle.get();
  if (k == 0 || !of_columns(t, kept)) return std::nullopt;
  const auto r = t->r.triangularView<Eigen::Upper>();

  // The design columns outside the kept set, each once: their X_K'c in one pass over the rows.
  std::vector<std::size_t> outside;
  for (const ColumnMix& mix : columns) {
    for (const auto& [j, v] : mix) {
      if (!std::binary_search(kept.begin(), kept.end(), j)) outside.push_back(j);
    }
  }
  std::sort(outside.begin(), outside.end());
  outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
  Eigen::MatrixXd q_outside(idx(k), idx(outside.size()));  // Q'c per outside column
  if (!outside.empty()) {
    q_outside.setZero();
    for (std::size_t row = 0; row < n; ++row) {
      const double* x = lowered.x.data() + row * p;
      for (std::size_t a = 0; a < outside.size(); ++a) {
        const double c = x[outside[a]];
        if (c == 0.0) continue;
        for (std::size_t s = 0; s < k; ++s) q_outside(idx(s), idx(a)) += x[kept[s]] * c;
      }
    }
    // (X_K S)'c = R'Q'c.
    for (std::size_t s = 0; s < k; ++s) q_outside.row(idx(s)) *= t->scale[s];
    r.transpose().solveInPlace(q_outside);
  }

  Eigen::MatrixXd c_mat = Eigen::MatrixXd::Zero(idx(k), idx(m));
  for (std::size_t c = 0; c < m; ++c) {
    for (const auto& [j, v] : columns[c]) {
      const auto at = std::lower_bound(kept.begin(), kept.end(), j);
      if (at != kept.end() && *at == j) {
        const auto s = static_cast<std::size_t>(at - kept.begin());
        c_mat.col(idx(c)).head(idx(s + 1)) += (v / t->scale[s]) * t->r.col(idx(s)).head(idx(s + 1));
      } else {
        const auto a = static_cast<std::size_t>(
            std::lower_bound(outside.begin(), outside.end(), j) - outside.begin());
        c_mat.col(idx(c)) += v * q_outside.col(idx(a));
      }
    }
  }
  if (!c_mat.allFinite()) return std::nullopt;

  Eigen::VectorXd beta_scaled(idx(k));
  for (std::size_t s = 0; s < k; ++s) beta_scaled(idx(s)) = fit.beta[kept[s]] / t->scale[s];
  const Eigen::VectorXd eta = r * beta_scaled;
  const Eigen::VectorXd gamma = Eigen::ColPivHouseholderQR<Eigen::MatrixXd>(c_mat).solve(eta);
  // A start that is not finite (a parent fit without finite coefficients) is no start.
  if (!gamma.allFinite()) return std::vector<double>{};
  return std::vector<double>(gamma.data(), gamma.data() + gamma.size());
}

}  // namespace veltra::formula::anova::detail
