// The rerun of a failed Gamma or inverse Gaussian log-link fit with offsets from the rows' own
// responses: Newton's method along a line from the least-squares fit of log y less the offsets,
// with the rows that fit leaves past the clamps held to their responses.
#include <Eigen/Core>
#include <Eigen/QR>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "glm/irls/iteration.h"

namespace veltra::glm::irls {

namespace {

// The weight a row past the clamps takes in the next least-squares start, beside 1 for the
// rest, and the most such refits: 2^40 holds the row within 1e-9 of its own response's eta
// while the others keep their digits.
constexpr double kHoldWeight = 0x1p40;
constexpr int kMaxHolds = 4;

}  // namespace

// A Gamma row with response 1e-300 offset to -746 starts past the clamps from the model's point
// (eta = the offsets) and from the mean's (eta0 plus the offsets), and both fits end there; the
// path of offsets then forecasts the optimum past them along a line that does not hold. Yet the
// optimum lies inside: the row's level rises by 50 and its eta sits at log y less 2.6 (-693.3),
// the level's other rows at eta 52. The deviance is convex in eta (y e^-eta + eta a row), and
// from a point inside the clamps Newton's method along a line, each step's first move of eta
// capped and improving steps extended, reaches it in a few steps. That point: the rows' own
// responses, eta = log y (as a Gamma fit without a start takes them), brought into the model by
// least squares of log y less the offsets, unweighted; a row that fit leaves past the clamps is
// held to its own response by weight kHoldWeight and the fit made again. The rerun stands only
// where it converges with every column's scores balanced.
template <class XMap>
bool response_line_start(const Iteration<XMap>& first, std::vector<double>& start) {
  const std::size_t n = first.n;
  const std::size_t p = first.p;
  Eigen::VectorXd target(idx(n));
  for (std::size_t i = 0; i < n; ++i) {
    if (!(first.y[i] > 0.0) || !(first.pw(i) > 0.0)) return false;
    target[idx(i)] = std::log(first.y[i]) - first.off(i);
    if (!std::isfinite(target[idx(i)])) return false;
  }
  std::vector<double> hold(n, 1.0);
  Eigen::MatrixXd a(idx(n), idx(p));
  Eigen::VectorXd rhs(idx(n));
  Eigen::VectorXd b(idx(p));
  for (int round = 0; round <= kMaxHolds; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      const double r = std::sqrt(hold[i]);
      a.row(idx(i)) = r * first.X.row(idx(i));
      rhs[idx(i)] = r * target[idx(i)];
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> h(a);
    for (std::size_t j = 0; j < p; ++j) {
      const double d = h.matrixQR()(idx(j), idx(j));
      if (!(std::abs(d) > 0.0) || !std::isfinite(d)) return false;
    }
    b = h.matrixQR().topRows(idx(p)).template triangularView<Eigen::Upper>().solve(
        (h.householderQ().transpose() * rhs).head(idx(p)));
    if (!b.allFinite()) return false;
    bool inside = true;
    for (std::size_t i = 0; i < n; ++i) {
      const double e = first.X.row(idx(i)).dot(b) + first.off(i);
      if (!(std::abs(e) < kClamp)) {
        inside = false;
        hold[i] = kHoldWeight;
      }
    }
    if (inside) {
      start.assign(b.data(), b.data() + p);
      return true;
    }
  }
  return false;
}

template <class XMap>
IrlsOutcome response_line_rerun(const Iteration<XMap>& first, IrlsOutcome blank,
                                std::span<const std::uint32_t> reported,
                                const standardize::ColumnScaling& scaling, double weight_scale) {
  std::vector<double> start;
  if (!response_line_start(first, start)) return blank;
  // Every Newton step from the rows rotated heaviest first, and a step that runs into the
  // clamps halved back within them: the start lies inside, a row held at its response's eta of
  // -690 ten units from them, and the full Newton step of its level (-12) crosses them.
  first.buffers.spread_scratch.size_for(first.n, first.p);
  first.buffers.triangle.assign((first.p + 1) * (first.p + 1), 0.0);
  Iteration<XMap> line(first.X, first.family, first.x, first.y, first.theta, first.prior_weights,
                       first.offset, first.s, first.ysum, first.buffers);
  line.newton_line = true;
  line.rows_allowed = true;
  line.rows_newton = true;
  line.halve_from_inside = true;
  line.iterate(std::span<const double>(start));
  const bool unbalanced = line.converged && !line.scores_balance(kFalseStop);
  if (unbalanced) line.converged = false;
  IrlsOutcome out = line.finish(blank, reported, scaling, weight_scale);
  out.unbalanced = out.unbalanced || unbalanced;
  return out;
}

#define VELTRA_IRLS_RESPONSE_LINE(M) \
  template IrlsOutcome response_line_rerun(const Iteration<M>&, IrlsOutcome, \
                                           std::span<const std::uint32_t>, \
                                           const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_RESPONSE_LINE)
#undef VELTRA_IRLS_RESPONSE_LINE

}  // namespace veltra::glm::irls
