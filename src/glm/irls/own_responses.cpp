// The rerun of a count fit whose deviance settled while its steps still moved eta: a start from
// the rows' own responses, and steps from the weighted rows rotated heaviest first.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "family/family.h"
#include "glm/irls/iteration.h"
#include "ols/spread_rows.h"

namespace veltra::glm::irls {

// A response of 1e100 beside counts of a few puts the cold start (the log of the mean) at
// eta = 226 on every row. X'WX at working weights 1e100 apart keeps none of the light rows'
// directions, and a level of small counts comes down one unit of eta a step (its working
// residual is -1), while the deviance it lowers (its means of 1e86) lies below the rounding of
// the total (1e100): the deviance settles 200 units short. Started from the rows' own responses
// (eta = log(y + 0.1), as a count fit with no start takes them) and solved by the rows rotated
// heaviest first, every level begins at its own counts and keeps its own digits beside rows
// 1e100 heavier. Prior weights 1e40 apart do the same to a fit solved by rotations from the
// start: its steps settle only on eta, and two light levels walking down one unit a step run
// out of iterations 40 short. Only such failures pay for the rerun (not a GLMM's start, which
// keeps its road), and only a Poisson fit: its Fisher and Newton factors are one, so the
// triangle the rerun's variances are judged on (variances_resolved) is the one they are
// reported from.
template <class XMap>
bool takes_response_rerun(const Iteration<XMap>& first) {
  return first.buffers.rows_step && first.logl && first.tag == spec::FamilyTag::Poisson;
}

namespace {

// A row's share of the deviance below this of the total lies under the total's rounding (its
// relative changes of 1e-12 and less are taken as level): such rows are the light ones.
constexpr double kLightShare = 0x1p-40;
// A rise of the light rows' deviance by less than this of their size, where the total cannot
// tell, is taken as level. A column that the heavy rows fix (the slope through a level of
// responses of 1e100) sits off their optimum by what the total cannot resolve, 1e-5, and its
// Newton step to there raises the light rows' deviance at first order (3e-9 of it) while it
// lowers the heavy rows' by less than their rounding: both orders are the objective's, and the
// heavy rows' curvature, 1e100, says the step is right.
constexpr double kLightRise = 1e-6;

// A column's variance from the rotated rows' factor times its information (the variance
// inflation, 1 / (1 - R^2) exactly) past this: the factor's rounding, not the data, sets that
// variance. One response of 1e100 fixes the slope through its level to a standard error of
// 1.7e-50 (inflation near 1), while the triangle's heavy rows leave a rounding of 1e34 on
// entries of 1e49 in the columns that level shares with the intercept, and the variance read
// from it is 1e-34 (inflation 1e66): its standard error would be noise, so such a rerun does not
// stand.
constexpr double kResolvedInflation = 0x1p40;

// Whether every column's variance, read from the upper triangle R (the leading p x p of the
// row-major q x q tri, R'R the weighted cross-products), stands above the rounding: var_j =
// the squared norm of row j of R^-1, info_j the squared norm of column j of R.
bool variances_resolved(const std::vector<double>& tri, std::size_t p) {
  const std::size_t q = p + 1;
  std::vector<double> inv(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = j + 1; i-- > 0;) {
      double v = i == j ? 1.0 : 0.0;
      for (std::size_t k = i + 1; k <= j; ++k) v -= tri[i * q + k] * inv[k * p + j];
      inv[i * p + j] = v / tri[i * q + i];
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    double info = 0.0;
    double var = 0.0;
    for (std::size_t k = 0; k <= j; ++k) info += tri[k * q + j] * tri[k * q + j];
    for (std::size_t k = j; k < p; ++k) var += inv[j * p + k] * inv[j * p + k];
    if (!(info * var <= kResolvedInflation)) return false;
  }
  return true;
}

}  // namespace

template <class XMap>
double Iteration<XMap>::row_deviance(std::size_t i) const {
  return pw(i) * family::dev_resid(tag, theta, y[i], s.mu[i]);
}

template <class XMap>
void Iteration<XMap>::keep_rows(std::vector<double>& into) const {
  for (std::size_t i = 0; i < n; ++i) into[i] = row_deviance(i);
}

// The last evaluation against a point whose deviance was `against_total`, row by row
// `against`: +1 higher, -1 lower, 0 level. The total decides where it moved by more than its
// rounding (by kLightShare of itself either way); where it cannot tell, the rows
// whose share of it lies below kLightShare decide by their own sum (compensated: the terms of
// levels 1e10 apart): lower by kLightShare of its size, higher by kLightRise. A level of counts
// walking down from means of 1e86 beside rows of 1e100 lowers the total by nothing it can
// resolve and its own rows by half their deviance a step.
template <class XMap>
int Iteration<XMap>::judge(double total, std::span<const double> against,
                           double against_total) const {
  const double rel = (total - against_total) / (std::abs(total) + c);
  if (!(rel <= kLightShare)) return 1;
  if (rel < -kLightShare) return -1;
  const double light = kLightShare * std::abs(against_total);
  double sum = 0.0;
  double carry = 0.0;
  double size = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(against[i] < light)) continue;
    const double d = row_deviance(i);
    const double term = d - against[i];
    const double next = sum + term;
    carry += std::abs(sum) >= std::abs(term) ? (sum - next) + term : (term - next) + sum;
    sum = next;
    size += std::abs(d) + std::abs(against[i]);
  }
  sum += carry;
  if (!(sum <= kLightRise * size)) return 1;
  return sum < -kLightShare * size ? -1 : 0;
}

// Acceptance for the rerun from the rows' own responses: as accept, with the verdict of judge
// in place of the deviance's relative change, up to kMaxLineHalvings halvings, then the return
// to the point before. The means in the scratch are the last accepted point's on entry.
template <class XMap>
bool Iteration<XMap>::accept_judged() {
  int halvings = 0;
  deep_cut = false;
  cut = false;
  stalled = false;
  clamped = false;
  keep_rows(buffers.row_deviance);
  for (;;) {
    const auto r = evaluate();
    dev = r.deviance;
    if (!std::isfinite(reference)) return !r.flag && std::isfinite(dev);
    const int verdict = r.flag ? 1 : judge(dev, buffers.row_deviance, reference);
    if (verdict <= 0) {
      if (verdict < 0 && halvings == 0) extend();
      return true;
    }
    clamped = clamped || r.flag;
    if (take_fallback()) continue;
    if (halvings < kMaxLineHalvings) {
      ++halvings;
      cut = true;
      deep_cut = halvings > kMaxHalvings;
      halve();
      continue;
    }
    if (dstep <= 0.0) return std::isfinite(dev) && !r.flag;
    beta = beta_prev;
    set_eta(eta, beta);
    dstep = 0.0;
    stalled = true;
  }
}

// The rerun (takes_response_rerun). Its start: the weighted least-squares fit of the working
// responses at means y + 0.1, by rotations, where it keeps every eta within the clamps; else
// the failed fit's own point (the light rows then walk down, each step extended as far as their
// own deviance keeps falling). Its steps: the Fisher (for Poisson, the Newton) step from the
// rotated rows, judged by the deviance and, where that cannot tell, by its light rows
// (accept_judged); each step's first move of eta capped at kLineStep; settled once a step moves
// no eta by more than 2^-36 of the largest. It converges only where every column's scores
// balance to kFalseStop, the columns whose terms are negligible beside the largest included:
// the light levels are what the rerun is for.
template <class XMap>
IrlsOutcome response_rerun(const Iteration<XMap>& first, std::span<const double> failed_at,
                           IrlsOutcome blank,
                           std::span<const std::uint32_t> reported,
                           const standardize::ColumnScaling& scaling, double weight_scale) {
  const std::size_t n = first.n;
  const std::size_t p = first.p;
  IterationBuffers buffers(p);
  buffers.rows_step = true;
  buffers.spread = true;
  buffers.spread_scratch.size_for(n, p);
  buffers.triangle.assign((p + 1) * (p + 1), 0.0);
  buffers.row_deviance.assign(n, 0.0);
  buffers.best_row_deviance.assign(n, 0.0);
  buffers.start.assign(failed_at.begin(), failed_at.end());
  buffers.anchor.assign(p, 0.0);
  Iteration<XMap> own(first.X, first.family, first.x, first.y, first.theta, first.prior_weights,
                      first.offset, first.s, first.ysum, buffers);
  own.judged = true;
  own.rows_road = true;
  const IrlsScratch& s = first.s;
  for (std::size_t i = 0; i < n; ++i) {
    s.eta[i] = std::clamp(std::log(first.y[i] + 0.1), -kClamp, kClamp);
  }
  bool own_start = !own.evaluate().flag;
  if (own_start) {
    for (std::size_t i = 0; i < n; ++i) s.z[i] -= own.off(i);
    const std::size_t q = p + 1;
    std::vector<double>& tri = buffers.triangle;
    ols::spread_triangle(tri, buffers.spread_scratch, own.x,
                         std::span<const double>(s.z.data(), n),
                         std::span<const double>(s.weights.data(), n), true);
    for (std::size_t j = p; j-- > 0 && own_start;) {
      const double d = tri[j * q + j];
      double v = tri[j * q + p];
      for (std::size_t k = j + 1; k < p; ++k) v -= tri[j * q + k] * buffers.anchor[k];
      buffers.anchor[j] = v / d;
      own_start = std::isnormal(d) && d > 0.0 && std::isfinite(buffers.anchor[j]);
    }
  }
  if (own_start) {
    own.set_eta(own.eta, Vec(buffers.anchor.data(), idx(p)));
    own_start = own.eta.cwiseAbs().maxCoeff() < kClamp;
  }
  if (own_start) buffers.start = buffers.anchor;
  if (!Vec(buffers.start.data(), idx(p)).allFinite()) return blank;
  own.iterate(std::span<const double>(buffers.start.data(), p));
  const bool unbalanced = own.converged && !own.scores_balance(kFalseStop);
  if (unbalanced) own.converged = false;
  // The last step's factor: its variances must be the data's for the fit to stand.
  if (own.converged && !variances_resolved(buffers.triangle, p)) own.converged = false;
  IrlsOutcome out = own.finish(blank, reported, scaling, weight_scale);
  out.unbalanced = out.unbalanced || unbalanced;
  return out;
}

#define VELTRA_IRLS_OWN_RESPONSES(M) \
  template bool takes_response_rerun(const Iteration<M>&); \
  template double Iteration<M>::row_deviance(std::size_t) const; \
  template void Iteration<M>::keep_rows(std::vector<double>&) const; \
  template int Iteration<M>::judge(double, std::span<const double>, double) const; \
  template bool Iteration<M>::accept_judged(); \
  template IrlsOutcome response_rerun(const Iteration<M>&, std::span<const double>, IrlsOutcome, \
                                      std::span<const std::uint32_t>, \
                                      const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_OWN_RESPONSES)
#undef VELTRA_IRLS_OWN_RESPONSES

}  // namespace veltra::glm::irls
