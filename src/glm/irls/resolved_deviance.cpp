// The deviance at the optimum of a fit whose heaviest rows' terms are their own rounding: the
// minimum of the deviance's quadratic model about the fit, its rows rotated heaviest first.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "family/family.h"
#include "glm/irls/iteration.h"
#include "ols/spread_rows.h"

namespace veltra::glm::irls {

namespace {

// The deviance is resolved only where some prior weight lies more than this above their
// geometric mean: below, a row's term w (y - mu)^2 / V at a mean one rounding (2^-52) off its
// optimum is below 2^-30 of a row at that mean, and the summed deviance stands at no cost (the
// resolution takes one more pass of rotations over the rows).
constexpr double kUnresolvedRows = 0x1p74;

// A row whose Fisher quadratic, W e^2, lies this far above its own deviance is far out in its
// link's tail (a cloglog failure at eta 5.56 has W = e^-252 and e = -1e110, so W e^2 = 2e112 for
// a deviance of 518): the quadratic's size is all rounding once it is summed and taken off again.
constexpr double kOffQuadratic = 0x1p10;

}  // namespace

// The square root of the residual sum of squares of the regression of e on the rows with weights
// wt, the rows rotated heaviest first (ols::spread_triangle) so that the light rows' digits stand
// beside the heavy ones'.
template <class XMap>
double Iteration<XMap>::working_regression_root(const std::vector<double>& e,
                                                const std::vector<double>& wt) const {
  const std::size_t q = p + 1;
  buffers.spread_scratch.size_for(n, p);
  std::vector<double> tri(q * q, 0.0);
  ols::spread_triangle(tri, buffers.spread_scratch, x, std::span<const double>(e),
                       std::span<const double>(wt), true);
  return tri[p * q + p];
}

// A binomial row of 2e45 trials at proportion 0.3 holds the fit to its own proportion, and its
// mean in the doubles lies a rounding (5e-17) from it: its term of the deviance, w (y - mu)^2 / V,
// is 2e45 x 3e-33 / 0.21 = 1e13, its sign and size the rounding's (the log-likelihood read
// +2.5e13), where at the optimum that row is fitted to 1e-45 and adds nothing. The deviance at
// the optimum is the minimum of the quadratic model about the fit, D - s' I^-1 s (s the scores,
// I the information), which does not depend on where within its rounding the fit stands. With
// the working weights W and residuals e = z - eta of the last evaluation, s = X'We and I = X'WX:
//   D - s' I^-1 s = sum_i (w_i d_i - W_i e_i^2) + min_b sum_i W_i (e_i - x_i b)^2.
// The minimum is the residual sum of squares of the working residuals' regression, from the
// rows rotated heaviest first (ols::spread_triangle), which keeps the light rows' digits beside
// the heavy ones. Each row's bracket is its deviance beyond the quadratic part: third order in
// the distance of its mean from its response, and none where that distance is the mean's
// rounding. Heavy rows that cannot all be fitted (three of one level on two directions) keep
// their misfit in the residual sum of squares, at their weights. False where no weight lies
// that far above their geometric mean (2^74) or a term is not finite; the deviance as summed
// stands then.
template <class XMap>
bool Iteration<XMap>::resolved_deviance(double& resolved, double* fisher_rss) const {
  // The prior weights here are over a power of four near their geometric mean (fit_on).
  if (!prior_weights) return false;
  bool unresolved = false;
  for (std::size_t i = 0; i < n && !unresolved; ++i) unresolved = pw(i) > kUnresolvedRows;
  if (!unresolved) return false;

  constexpr double kEps = std::numeric_limits<double>::epsilon();
  std::vector<double> e(n, 0.0);
  std::vector<double> wt(s.weights.begin(), s.weights.begin() + static_cast<std::ptrdiff_t>(n));
  double beyond = 0.0;
  // Whether every row enters with its Fisher weight, w mu'^2 / V: then the regression is the one
  // whose residual sum of squares is also the Pearson statistic at the optimum (resolved_pearson).
  bool fisher = fisher_rss != nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = wt[i];
    e[i] = s.z[i] - s.eta[i];
    if (!std::isfinite(wi) || !std::isfinite(e[i])) return false;
    if (fisher) {
      const double w_fisher = fisher_weight(i);
      fisher = std::abs(wi - w_fisher) <= 1e-12 * w_fisher;
    }
    if (std::abs(y[i] - s.mu[i]) > 4.0 * kEps * std::max(std::abs(y[i]), std::abs(s.mu[i]))) {
      // The row's deviance as the family pass sums it: past the mean's clamps (a probit or
      // cloglog mean held at 1 - 1e-12) it is read from eta, not from the held mean.
      const double own = pw(i) * family::dev_resid_at(family, theta, y[i], s.eta[i], s.mu[i]);
      const double quad = wi * e[i] * e[i];
      if (quad > kOffQuadratic * own && own > 0.0) {
        // Its quadratic is taken with the weight that keeps its score W e and meets its own
        // deviance: (W e)^2 / own in place of W, so that the row adds nothing here and its
        // score pulls the regression as before. Only the curvature in the light rows'
        // directions changes, whose scores balance at the fit, so the minimum moves by their
        // second order.
        const double score = wi * e[i];
        wt[i] = score * (score / own);
        e[i] = own / score;
        fisher = false;
      } else {
        beyond += own - quad;
      }
    }
  }
  const double root = working_regression_root(e, wt);
  const double total = beyond + root * root;
  if (!std::isfinite(total)) return false;
  resolved = std::max(total, 0.0);
  if (fisher_rss) *fisher_rss = fisher ? root * root : std::numeric_limits<double>::quiet_NaN();
  return true;
}

// The Fisher weight of row i, w mu'^2 / V, of a Gamma or inverse Gaussian fit.
template <class XMap>
double Iteration<XMap>::fisher_weight(std::size_t i) const {
  const double m = s.mu[i];
  const double d = family::mu_eta(family, s.eta[i]);
  const double v = tag == spec::FamilyTag::Gamma ? m * m : m * m * m;
  return pw(i) * (d / v) * d;
}

// The Pearson statistic of the same fit, sum w (y - mu)^2 / V, at the optimum: each heavy row's
// term is its rounding times its weight as the deviance's was (a Gamma row of weight 1e40 at a
// mean one rounding off its response adds 1e8, and the standard errors read 1e3 times too
// large). It is sum W e^2 with the Fisher weights W = w mu'^2 / V and residuals e = (y - mu)/mu',
// which the Fisher step from the fit leaves as the residual sum of squares of the regression of
// e on the rotated rows: the heavy rows take their directions first and keep no residual but
// their misfit, and in the light rows' directions the step is nil at the fit. False where a term
// is not finite; the sum over the means stands then.
template <class XMap>
bool Iteration<XMap>::resolved_pearson(double& resolved) const {
  std::vector<double> e(n, 0.0);
  std::vector<double> wt(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    wt[i] = fisher_weight(i);
    e[i] = (y[i] - s.mu[i]) / family::mu_eta(family, s.eta[i]);
    if (!std::isfinite(wt[i]) || !std::isfinite(e[i])) return false;
  }
  const double root = working_regression_root(e, wt);
  if (!std::isfinite(root)) return false;
  resolved = root * root;
  return true;
}

#define VELTRA_IRLS_RESOLVED_DEVIANCE(M) \
  template bool Iteration<M>::resolved_deviance(double&, double*) const; \
  template double Iteration<M>::fisher_weight(std::size_t) const; \
  template bool Iteration<M>::resolved_pearson(double&) const; \
  template double Iteration<M>::working_regression_root(const std::vector<double>&, \
                                                        const std::vector<double>&) const;
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_RESOLVED_DEVIANCE)
#undef VELTRA_IRLS_RESOLVED_DEVIANCE

}  // namespace veltra::glm::irls
