// Newton's method with a line search, the rerun of a failed offset fit: the Newton system by
// the weighted rows where X'WX has no factor, and the extension of steps that lowered the
// deviance, the one every road that extends takes (the line search, the rotated rows' steps,
// the negative binomial's late steps and, judged row by row, the rerun from the rows' own
// responses).
#include <Eigen/Core>
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "glm/irls/iteration.h"

namespace veltra::glm::irls {

namespace {

// The golden sections of a judged step's bracket (extend): the interior point's share of the
// larger part, the most sections, and the width they stop at, relative to the best factor.
constexpr double kGolden = 0.3819660112501051;
constexpr int kMaxSections = 40;
constexpr double kSectionWidth = 0.01;

}  // namespace

// The Newton step as the least-squares problem it is where every observed weight is
// positive: rows o^1/2 X against o^-1/2 times the right-hand side, by Householder
// reflections. A Gamma row with y/mu = e^92 weighs 1e40 times the rest, and X'WX keeps no
// Cholesky factor, while the rows still determine the step. Allocates: newton_line fits only.
template <class XMap>
bool Iteration<XMap>::newton_by_rows() {
  Eigen::MatrixXd a(idx(n), idx(p));
  Eigen::VectorXd rhs(idx(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double w = s.weights[i];
    if (!(w >= 0.0) || !std::isfinite(w)) return false;
    const double r = std::sqrt(w);
    a.row(idx(i)) = r * X.row(idx(i));
    rhs[idx(i)] = r > 0.0 ? s.z[i] / r : 0.0;
  }
  const Eigen::HouseholderQR<Eigen::MatrixXd> h(a);
  for (std::size_t j = 0; j < p; ++j) {
    const double d = h.matrixQR()(idx(j), idx(j));
    if (!(std::abs(d) > 0.0) || !std::isfinite(d)) return false;
  }
  nb = h.matrixQR().topRows(idx(p)).template triangularView<Eigen::Upper>().solve(
      (h.householderQ().transpose() * rhs).head(idx(p)));
  return nb.allFinite();
}

// Extension of a step that lowered the deviance: the same step twice, four times, ... as long as
// each point is lower than the best so far, the best kept. Every road that extends takes it.
//
// A negative-binomial fit still going after kPlainIterations whose full step lowered the
// deviance: where the shape is small (0.016 for counts of up to 5 with one row offset to -100)
// every row's deviance is nearly linear on both sides of its count, with its curvature in a
// narrow bend; the Newton step is rejected and the Fisher step moves the coefficients by a few
// hundredths, and 50 iterations walk a tenth of the way to the optimum. Ordinary fits settle
// before kPlainIterations and pay nothing. The line search (newton_line) and the steps from the
// rotated rows (rows_road) extend every step that lowered the deviance: a Gamma row at
// y/mu = e^300 has its Newton step move it by about one unit, 300 iterations where doubling
// takes nine.
//
// Steps judged row by row (judged, the rerun from the rows' own responses): "lower" is judge's
// verdict against the best point's rows, and the doubling that stopped is followed by golden
// sections of its bracket (below).
template <class XMap>
void Iteration<XMap>::extend() {
  cand = beta;
  if (judged) keep_rows(buffers.best_row_deviance);
  double best = dev;
  double best_factor = 1.0;
  double factor = 1.0;
  // The factor of the point whose means the scratch holds.
  double last = 1.0;
  // Evaluates the point at factor t along the step: true where it is lower than the best.
  const auto lower_at = [&](double t) {
    beta = beta_prev + t * (cand - beta_prev);
    set_eta(eta, beta);
    const auto r = evaluate();
    last = t;
    if (r.flag || !std::isfinite(r.deviance)) return false;
    if (judged ? judge(r.deviance, buffers.best_row_deviance, best) >= 0
               : !(r.deviance < best)) {
      return false;
    }
    best = r.deviance;
    best_factor = t;
    if (judged) keep_rows(buffers.best_row_deviance);
    return true;
  };
  for (int k = 0; k < kMaxExtensions; ++k) {
    factor *= 2.0;
    if (!lower_at(factor)) break;
  }
  if (judged && best_factor > 1.0) {
    // The minimum along the line lies between half the best factor and twice it (the doubling
    // that stopped), and a walk of 650 units of eta stops up to twice as far as it should: a
    // level of counts from means of 1e286 overshoots to 1e-158, whose weights the rotations no
    // longer resolve beside rows of 1e300. Golden sections of that bracket, the best point kept,
    // bring it back to a hundredth of its width.
    double lo = best_factor / 2.0;
    double hi = factor;
    for (int k = 0; k < kMaxSections && hi - lo > kSectionWidth * best_factor; ++k) {
      const bool upper = hi - best_factor > best_factor - lo;
      const double t = upper ? best_factor + kGolden * (hi - best_factor)
                             : best_factor - kGolden * (best_factor - lo);
      const double held = best_factor;
      if (lower_at(t)) {
        (upper ? lo : hi) = held;
      } else {
        (upper ? hi : lo) = t;
      }
    }
  }
  if (best_factor != last) {
    beta = beta_prev + best_factor * (cand - beta_prev);
    set_eta(eta, beta);
    evaluate();
  }
  dev = best;
  dstep *= best_factor;
  thr = thr_of();
  have_fallback = false;
}

// A cold start leaves the offsets out of eta (binomial) or meets a row whose offset lies far
// from the rest at the others' mean: a success offset to -700 then asks the first solve for
// X beta = 700 on that row, and the fit spends its iterations walking back from there. From
// the model's point beta = 0 such a row keeps its offset; its weight is nil and its score
// (a success's 1) pulls the others as a constant, and each step is halved while the deviance
// rises. Only a fit that failed pays for the second run.
template <class XMap>
IrlsOutcome rerun_from_model_point(const Iteration<XMap>& first, IrlsOutcome second,
                                   std::span<const std::uint32_t> reported,
                                   const standardize::ColumnScaling& scaling, double weight_scale) {
  Iteration<XMap> again(first.X, first.family, first.x, first.y, first.theta, first.prior_weights,
                        first.offset, first.s, first.ysum, first.buffers);
  again.model_start = true;
  // The Gamma and inverse Gaussian log links: a row offset far below its response has
  // y/mu = e^300 from either start, its observed weight 1e130 times the rest, and the Fisher
  // step (weight 1 a row) runs past the clamps; Newton's method with a line search follows it.
  again.newton_line = again.logl && (first.tag == spec::FamilyTag::Gamma ||
                                     first.tag == spec::FamilyTag::InverseGaussian);
  if (first.buffers.rows_step) {
    // Its one chance at the rotated rows' step: their scratch is made here, before the loop.
    again.rows_allowed = true;
    if (!first.buffers.spread) {
      first.buffers.spread_scratch.size_for(first.n, first.p);
      first.buffers.triangle.assign((first.p + 1) * (first.p + 1), 0.0);
    }
  }
  again.iterate(std::nullopt);
  const IrlsOutcome blank = second;
  IrlsOutcome out = again.finish(second, reported, scaling, weight_scale);
  if (!again.newton_line) return out;
  if (!out.converged) out = response_line_rerun(first, blank, reported, scaling, weight_scale);
  if (!out.converged) out = follow_offsets(first, blank, reported, scaling, weight_scale);
  return other_basins(first, out, blank, reported, scaling, weight_scale);
}

// The binomial probit and cloglog links and the negative binomial: a row offset to +100 against
// a failure (cloglog: observed weight e^100, the rest about 1) or a count offset to -700 leaves
// the rerun's X'WX without the light rows' digits, and a Newton step solved from it runs past
// the clamps (no halving of a step of 1e37 comes back) or points uphill in a direction that
// only rows deep in a tail fix. Their log-likelihood is concave in eta, every observed weight
// positive: Newton's method along a line, its steps from the rows rotated heaviest first, with
// each step's first move of eta capped at kLineStep and improving steps extended, reaches the
// optimum wherever it keeps every eta within the clamps. Taken only by a fit with an offset that
// failed (after the rerun from the model's point failed too, where the fit had no start), on the
// road that may step by the rotated rows (not a GLMM's start).
template <class XMap>
bool takes_line_rerun(const Iteration<XMap>& first) {
  return first.buffers.rows_step && !first.buffers.spread && first.cls == Class::NonCanonical &&
         (first.tag == spec::FamilyTag::Binomial ||
          first.tag == spec::FamilyTag::NegativeBinomial);
}

// The line rerun (takes_line_rerun), from the caller's start where there is one (the shape
// search of a negative binomial starts each fit at the last one's optimum, and a fit at a smaller
// shape halves its way 50 iterations from there), else from the model's point beta = 0. Its fit
// converges only where every column's scores balance (kFalseStop), the columns whose terms are
// negligible beside the largest included: a level whose rows sit 20 units down a tail moves one
// unit a step while the deviance no longer sees it.
//
// A first pass that runs out of iterations after answering a Newton step run into the clamps
// from inside them by the Fisher step gets a second pass from the same start that halves such a
// step back within them (a pass that stops early stopped for another cause). Near an optimum
// with a row close to the clamps the Fisher step crawls: the negative binomial at a shape of
// 0.003 puts a row at eta = 668, its Newton step capped at a move of 64 runs past 700, and the
// Fisher step taken instead moves eta by a fifth of a unit an iteration. Far from it the Fisher
// steps find the way the halved Newton steps miss (a count offset to -800 whose shape search's
// fit they bring home), so the first pass keeps them.
template <class XMap>
IrlsOutcome line_rerun(const Iteration<XMap>& first, std::optional<std::span<const double>> start,
                       IrlsOutcome blank, std::span<const std::uint32_t> reported,
                       const standardize::ColumnScaling& scaling, double weight_scale) {
  // The rotations' scratch, made before the loop (the rerun from the model's point made it
  // already where it ran).
  first.buffers.spread_scratch.size_for(first.n, first.p);
  first.buffers.triangle.assign((first.p + 1) * (first.p + 1), 0.0);
  const auto outcome = [&](Iteration<XMap>& line) {
    const bool unbalanced = line.converged && !line.scores_balance(kFalseStop);
    if (unbalanced) line.converged = false;
    IrlsOutcome out = line.finish(blank, reported, scaling, weight_scale);
    out.unbalanced = out.unbalanced || unbalanced;
    return out;
  };
  const auto prepared = [&](Iteration<XMap>& line) {
    line.model_start = true;
    line.newton_line = true;
    line.rows_allowed = true;
    line.rows_newton = true;
  };
  Iteration<XMap> line(first.X, first.family, first.x, first.y, first.theta, first.prior_weights,
                       first.offset, first.s, first.ysum, first.buffers);
  prepared(line);
  line.iterate(start);
  if (line.converged || line.separated_data.value_or(false) || !line.fisher_from_inside ||
      line.iterations < kMaxIterations) {
    return outcome(line);
  }
  Iteration<XMap> halving(first.X, first.family, first.x, first.y, first.theta,
                          first.prior_weights, first.offset, first.s, first.ysum, first.buffers);
  prepared(halving);
  halving.halve_from_inside = true;
  halving.iterate(start);
  return outcome(halving);
}

#define VELTRA_IRLS_NEWTON_LINE(M) \
  template bool Iteration<M>::newton_by_rows(); \
  template void Iteration<M>::extend(); \
  template IrlsOutcome rerun_from_model_point(const Iteration<M>&, IrlsOutcome, \
                                              std::span<const std::uint32_t>, \
                                              const standardize::ColumnScaling&, double); \
  template bool takes_line_rerun(const Iteration<M>&); \
  template IrlsOutcome line_rerun(const Iteration<M>&, std::optional<std::span<const double>>, \
                                  IrlsOutcome, \
                                  std::span<const std::uint32_t>, \
                                  const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_NEWTON_LINE)
#undef VELTRA_IRLS_NEWTON_LINE

}  // namespace veltra::glm::irls
