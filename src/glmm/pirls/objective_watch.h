// The convergence and damping control of the PIRLS loops (packed, profiled and structured).
//
// `converged`: the objective moved by less than convergence_gap(tol, obj, huge) since the previous
// test; the first test compares with +inf, so a solve never converges at its first Newton step.
// `record`: keeps the change; an oscillation is a change of the other sign and larger than 0.8
// of the previous one (a non-finite change resets the count), and three in a row set `damping`
// for the rest of the solve (only where the loop may damp: not while a dual step is recorded).
// The first change is infinite and the second cannot oscillate against it, so the step after
// the fifth test is the first that can be damped.
// Memory: a few scalars, owned by the loop.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace veltra::glmm::pirls {

// Objectives this large come from heavy prior weights (one row at a far offset under weights of
// 1e4 gives 3e9-6e9); below it the gap is the plain relative one.
inline constexpr double kHugeObjective = 1e6;
// An objective more than this many times the summed prior weights is held up by rows the model
// cannot reach (a row at a far offset costs its weight times the offset squared), not by the
// weights: the differences between the outer search's points stay of the weights' size while the
// relative gap grows with the objective. Rows the model reaches cost a few units of weight each
// (the heavy-weight fits of the tests: 2-4), the probit far row under weights of 1e4 costs 7.7e3
// to 1.6e4 of them.
inline constexpr double kObjectivePerWeight = 1e3;
// The loosest tolerance the searches hand an inner solve; a looser one asks for no more than the
// relative gap.
inline constexpr double kLoosestCappedTolerance = 1e-5;

// The objective past which a solve's convergence gap is capped (see convergence_gap). A NaN or
// infinite weight sum leaves kHugeObjective.
inline double huge_objective(std::span<const double> prior_weights) {
  double sum = 0.0;
  for (const double w : prior_weights) sum += w;
  return std::max(kHugeObjective, kObjectivePerWeight * sum);
}

// How little the inner objective may move between two tests for the solve to count as
// converged: tol (|obj| + 1), but at most `share` |obj| once |obj| passes `huge` (from
// huge_objective; the blocked plain solve's 2^-48 is 16 units in the last place; this watch
// takes 2^-40). The relative gap alone grows with the objective while the differences the outer
// search must see need not: with one probit row at offset -700..-1000 under weights of 1e4 the
// Laplace objective is 3e9-6e9, so tol = 1e-8 let a solve stop 30-60 units short, while the
// log-likelihood moves by 0.3 from theta 90 to its optimum at 109 and by 5e-4 over a 1% change
// there; the covariance and joint searches stopped 2.4 to 29.6 log-likelihood units below the
// optimum on that noise. The blocked solve's Newton steps reach the smaller gap in a few more
// iterations. The exact profile's steps swing by tens of units there and its solves run out of
// iterations even at 2^-40 (the road then goes on from the plain profile, as after any such run).
// Under weights of 1e8..1e12 on rows the model reaches, the objective's differences grow with the
// weights as it does, so the relative gap serves; the cap there only cost the exact profile's
// solves more iterations (those fits took 1.1-1.3 times as long), hence the gate on the weights.
inline double convergence_gap(double tol, double obj, double huge, double share = 0x1p-48) {
  const double size = std::fabs(obj);
  const double relative = tol * (size + 1.0);
  if (!(size > huge) || !(tol <= kLoosestCappedTolerance)) return relative;
  return std::min(relative, share * size);
}

struct ObjectiveWatch {
  double huge = kHugeObjective;  // huge_objective of the solve's prior weights
  double prev_objective = std::numeric_limits<double>::infinity();
  double prev_change = std::numeric_limits<double>::quiet_NaN();
  std::size_t flips = 0;
  bool damping = false;

  bool converged(double obj, double tol) const {
    return std::fabs(obj - prev_objective) < convergence_gap(tol, obj, huge, 0x1p-40);
  }
  void record(double obj, bool may_damp) {
    const double change = obj - prev_objective;
    if (std::isfinite(change)) {
      const bool flip = std::isfinite(prev_change) && change * prev_change < 0.0 &&
                        std::fabs(change) > 0.8 * std::fabs(prev_change);
      flips = flip ? flips + 1 : 0;
    } else {
      flips = 0;
    }
    if (may_damp && flips >= 3) damping = true;
    prev_objective = obj;
    prev_change = change;
  }
};

}  // namespace veltra::glmm::pirls
