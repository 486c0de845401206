// The ending of a fit: the separation verdicts, the reported factor, the variances and Wald
// values, and the outcome.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "glm/irls/iteration.h"
#include "glm/separation.h"
#include "ols/stats.h"

namespace veltra::glm::irls {

namespace {

// The largest move of eta in the last accepted step (beta_prev to beta) over the rows inside
// the clamps. The step size the iteration keeps (dstep) also counts a row offset to -1000,
// whose eta is written back at the clamp and so seems to move by 300 every step.
template <class XMap>
double step_within_clamps(const Iteration<XMap>& it) {
  double largest = 0.0;
  for (std::size_t i = 0; i < it.n; ++i) {
    if (!(std::abs(it.eta[idx(i)]) < kClamp)) continue;
    double move = 0.0;
    for (std::size_t j = 0; j < it.p; ++j) {
      move += it.X(idx(i), idx(j)) * (it.beta[idx(j)] - it.beta_prev[idx(j)]);
    }
    largest = std::max(largest, std::abs(move));
  }
  return largest;
}

}  // namespace

template <class XMap>
bool Iteration<XMap>::data_separated() {
  if (!separated_data) separated_data = separable(family, x, y.first(n), prior_weights);
  return *separated_data;
}

// The reported factor: the Cholesky factor of the last solve, or the diagonal of the Givens
// pass mapped through its change of basis when the last solve went that way.
template <class XMap>
void Iteration<XMap>::report_factor() {
  if (last_givens) {
    F.setZero();
    for (std::size_t j = 0; j < p; ++j) F(idx(j), idx(j)) = qr->col_scale[idx(j)];
    qr->map_factor(linalg::MutMatView{s.factor.data, p, p, s.factor.row_stride,
                                      s.factor.col_stride});
  } else {
    F.triangularView<Eigen::StrictlyUpper>().setZero();
  }
}

// var = |L^-1 t|^2 for each reported coefficient, t its row of the map to the caller's
// scale; wald = b^2 / var.
template <class XMap>
void Iteration<XMap>::report_variances(std::span<const std::uint32_t> reported,
                                       const standardize::ColumnScaling& scaling,
                                       std::span<const double> b_std) {
  const std::size_t k = reported.size();
  std::vector<double>& t = buffers.variance_row;
  std::fill(t.begin(), t.end(), 0.0);
  for (std::size_t r = 0; r < k; ++r) {
    const std::uint32_t j = reported[r];
    if (j >= p) continue;
    scaling.caller_row(j, t);
    double sum = 0.0;
    bool zero = false;
    for (std::size_t i = 0; i < p && !zero; ++i) {
      double v = t[i];
      for (std::size_t l = 0; l < i; ++l) v -= F(idx(i), idx(l)) * t[l];
      const double d = F(idx(i), idx(i));
      if (d == 0.0) {
        zero = true;
        break;
      }
      t[i] = v / d;
      sum += t[i] * t[i];
    }
    if (zero) continue;
    s.var[r] = sum;
    const double b = scaling.beta_coef(j, b_std);
    s.wald[r] = std::isnormal(sum) && sum > 0.0 ? b * b / sum : kNaN;
  }
}

// Whether some row with its response at an end of its range (a binary 0 or 1, a zero count)
// has a mean that has all but reached that end: its gap, times its prior weight, is below
// 1e-8 of the deviance's stopping scale and below 1e-6. Separated rows look like that once a
// fit's deviance settles (the stop asks the deviance to move by less than 1e-12 of that
// scale); where the columns' origin lies far from the data, that happens after a last step
// small enough to count as converged, so a converged fit with such a row has its data tested
// too. Fits with a finite optimum rarely have one (a fitted probability within 1e-6 of its
// response), and the test then finds them not separated.
template <class XMap>
bool Iteration<XMap>::rows_at_their_edge() const {
  const double tol = std::min(1e-6, 1e-8 * (std::abs(dev) + c));
  if (!(tol >= 0.0)) return true;
  const bool binomial = tag == spec::FamilyTag::Binomial;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = pw(i);
    if (!(w > 0.0)) continue;
    const double m = s.mu[i];
    double gap = kInf;
    if (y[i] <= 0.0) {
      gap = m;
    } else if (binomial && y[i] >= 1.0) {
      gap = 1.0 - m;
    }
    if (w * gap <= tol) return true;
  }
  return false;
}

// Ending. A fit that did not converge, whose deviance settled while its last step still moved
// eta by more than 0.01, or (binomial and counts) that stopped at the rounding floor of its
// deviance with no better point left or converged with a row at the edge of its range (see
// rows_at_their_edge), is separated exactly when its data are (separable, which
// reads the design's column space and the responses, not the path the iteration took: the
// size of a step depends on where the columns' origins lie). Data with a finite optimum keep
// a settled deviance as converged; the families that cannot separate report such a fit as
// not converged; so does a fit whose last step ran into the clamps of eta. A success reports
// the factor, the variances and the deviances, the last two on the caller's weight scale
// (weight_scale = 4^q, see fit_on in glm/irls.cpp).
template <class XMap>
IrlsOutcome Iteration<XMap>::finish(IrlsOutcome out, std::span<const std::uint32_t> reported,
                                    const standardize::ColumnScaling& scaling,
                                    double weight_scale) {
  out.iterations = iterations;
  out.clamped = clamped;
  out.no_factor = no_factor;
  if (clamped) converged = false;
  // The last solve had neither a Cholesky factor of X'WX nor the rows' Givens factor: no
  // information matrix is left to report.
  if (!fisher_ok && !last_givens) converged = false;
  // Under the line search a Newton direction along which no halving lowers the deviance is
  // rounding, not an optimum; after a settled deviance (polish) it is that deviance's
  // rounding, and the fit stands where it settled.
  if (newton_line && stalled && polish == 0) converged = false;
  // Stopped far off balance: a step that ran eta out of reach and a deviance whose relative
  // changes there are rounding (a logit success offset to -1000, from the start that leaves
  // the offsets out, settled at a deviance of 5e295), or a direction that no halving could
  // make descend. Not an optimum; offsets get the rerun from the model's point. The Gamma and
  // inverse Gaussian log links are left to their own tests (the line search's balance, the
  // offset path and its basins): a row held e^300 below its response settles them where the
  // balance of the other rows is that row's rounding.
  const bool own_tests = logl && (tag == spec::FamilyTag::Gamma ||
                                  tag == spec::FamilyTag::InverseGaussian);
  if (converged && !own_tests && far_off_balance()) {
    converged = false;
    out.unbalanced = true;
  }
  const bool running = !inverse && !(dstep <= kStillRunning);
  if (!converged || running || (stalled && may_separate(tag)) ||
      (may_separate(tag) && rows_at_their_edge())) {
    if (!inverse && may_separate(tag) && data_separated()) {
      out.separated = true;
      return out;
    }
    if (!converged || !may_separate(tag)) return out;
    // Not separated, so an optimum exists, and a step that still moves eta (inside the
    // clamps) is not at it: the deviance settled because the rows the step moves weigh below
    // its rounding. A level of counts walking down one unit a step from the mean of responses
    // of 1e100 (its means at 1e86, the deviance at 1e100) is such a fit; it is not converged.
    if (running && step_within_clamps(*this) > kStillRunning) {
      out.running = true;
      return out;
    }
  }
  report_factor();
  if (weight_scale != 1.0) F *= std::sqrt(weight_scale);
  report_variances(reported, scaling, out.beta);
  const auto [col, ratio] = ols::min_pivot_ratio(out.factor, p);
  out.min_pivot_ratio = ratio;
  out.min_pivot_column = col;
  // Rows heavy enough that their terms are the rounding of their means (only on the rotations'
  // road, where weights lie far apart): the deviance at the optimum from its quadratic model.
  // Not after the rerun from the rows' own responses: its steps are judged row by row and its
  // scratch need not hold the working weights and residuals of the point it keeps (a Poisson fit
  // of weights 2^133 apart read a log-likelihood of -7.2e41 for -2.34e40), while its summed
  // deviance is that point's.
  double resolved = dev;
  if (buffers.spread && !judged) {
    const bool dispersion =
        tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::InverseGaussian;
    double pearson = std::numeric_limits<double>::quiet_NaN();
    if (!resolved_deviance(resolved, dispersion ? &pearson : nullptr)) {
      resolved = dev;
    } else if (dispersion && (std::isfinite(pearson) || resolved_pearson(pearson))) {
      out.pearson = pearson * weight_scale;
    }
  }
  out.deviance = resolved * weight_scale;
  out.null_deviance = null_dev * weight_scale;
  out.converged = true;
  return out;
}

#define VELTRA_IRLS_FINISH(M) \
  template bool Iteration<M>::data_separated(); \
  template void Iteration<M>::report_factor(); \
  template void Iteration<M>::report_variances(std::span<const std::uint32_t>, \
                                               const standardize::ColumnScaling&, \
                                               std::span<const double>); \
  template bool Iteration<M>::rows_at_their_edge() const; \
  template IrlsOutcome Iteration<M>::finish(IrlsOutcome, std::span<const std::uint32_t>, \
                                            const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_FINISH)
#undef VELTRA_IRLS_FINISH

}  // namespace veltra::glm::irls
