// Acceptance of an updated point: the Fisher fallback, step halving, the return to the
// previous iterate; and the convergence test.
#include <algorithm>
#include <cmath>

#include "glm/irls/iteration.h"

namespace veltra::glm::irls {

// Rejection (a): after a Newton step, its Fisher alternative, once. False when none is held or
// it has a non-finite entry.
template <class XMap>
bool Iteration<XMap>::take_fallback() {
  if (!have_fallback) return false;
  have_fallback = false;
  if (!cand.allFinite()) return false;
  beta = cand;
  set_eta(eta, beta);
  set_eta(muv, beta_prev);
  dstep = (eta - muv).cwiseAbs().maxCoeff();
  thr = thr_of();
  return true;
}

// Rejection (b): half way back to the previous iterate.
template <class XMap>
void Iteration<XMap>::halve() {
  beta = (beta + beta_prev) / 2.0;
  set_eta(eta, beta);
  dstep /= 2.0;
}

// Evaluation and acceptance of the updated point. A rise of the deviance, or a linear
// predictor past the clamps, is answered by the held fallback, then by up to kMaxHalvings
// halvings; after those a rise above 1e-8 relative is accepted, a smaller one sends the fit
// back to the previous iterate (dstep = 0). False ends the fit: a raised flag, or a
// non-finite deviance that cannot be accepted. The canonical pairs (Poisson, binomial logit)
// take the same road: their deviance is convex, so a step that raises it went too far. A
// negative-binomial full step that lowered the deviance may be extended (extend).
template <class XMap>
bool Iteration<XMap>::accept() {
  if (judged) return accept_judged();
  int halvings = 0;
  deep_cut = false;
  cut = false;
  stalled = false;
  clamped = false;
  // The line rerun's point before the step (update keeps its eta in z) lies strictly within
  // the clamps: halving brings any step from it back inside them.
  const bool inside = rows_newton && zv.cwiseAbs().maxCoeff() < kClamp;
  for (;;) {
    const auto r = evaluate();
    dev = r.deviance;
    const double rel = (dev - reference) / (std::abs(dev) + c);
    // Prior weights far apart: the deviance is the heavy rows' rounding times their weight
    // (settled), and a rise says nothing of the step; as R's glm.fit does, every finite point
    // within the clamps is taken.
    if (buffers.spread && std::isfinite(dev) && !r.flag) return true;
    if (std::isfinite(dev) && !r.flag && (rel <= 1e-12 || !std::isfinite(reference))) {
      if (halvings == 0 && std::isfinite(reference) && rel < -1e-9 &&
          (newton_line || rows_road ||
           (tag == spec::FamilyTag::NegativeBinomial && iterations > kPlainIterations))) {
        extend();
      }
      return true;
    }
    if (!std::isfinite(reference)) return !r.flag;
    clamped = clamped || r.flag;
    // Under the line search the Fisher alternative answers only a Newton step that ran into
    // the clamps: from a point with a row held at them, its direction moves that row past them
    // however far it is cut back. From a point inside them, the line rerun's second pass halves
    // the Newton step back within them instead (halve_from_inside).
    if (!newton_line || (r.flag && !(inside && halve_from_inside))) {
      const bool answered = take_fallback();
      fisher_from_inside = fisher_from_inside || (answered && inside);
      if (answered) continue;
    }
    if (halvings < (newton_line ? kMaxLineHalvings : kMaxHalvings)) {
      ++halvings;
      cut = true;
      deep_cut = halvings > kMaxHalvings;
      halve();
      continue;
    }
    if (rel > 1e-8 || dstep <= 0.0) return std::isfinite(dev) && !r.flag;
    beta = beta_prev;
    set_eta(eta, beta);
    dstep = 0.0;
    stalled = true;
  }
}

namespace {

// One column's score sum of the last evaluation: the sum of its terms w x (z - eta), the sum of
// their sizes, and what rounding alone leaves of them. That floor is each term formed from z and
// eta to the last bit, eta itself a sum of terms (offset and x_ij beta_j, `terms` their sizes,
// of order 1 at least on the standardized columns), so a row at eta near 0 still carries their
// rounding: heavy rows that a fit passes exactly with coefficients near 50 (four rows of weight
// 1e60 fixing four coefficients) keep residuals of 1e-14, the rounding of terms near 50, and
// their scores balanced or not by the order the rows were summed in. Rows weighing 1e14 and more
// times the rest hold the fit where their own rounding outweighs every light row's score, and no
// point in the doubles balances those.
struct ColumnScores {
  double sum = 0.0;
  double size = 0.0;
  double floor = 0.0;
};

template <class XMap>
ColumnScores column_scores(const XMap& X, const IrlsScratch& s, std::size_t n, std::size_t j,
                           std::span<const double> terms) {
  ColumnScores c;
  for (std::size_t i = 0; i < n; ++i) {
    const double xw = X(idx(i), idx(j)) * s.weights[i];
    const double t = xw * (s.z[i] - s.eta[i]);
    c.sum += t;
    c.size += std::abs(t);
    c.floor += std::abs(xw) * (std::abs(s.z[i]) + std::abs(s.eta[i]) + std::max(terms[i], 1.0));
  }
  return c;
}

}  // namespace

// The scores w (z - eta) of the last evaluation balance on every column of X to within
// `tolerance` of the sum of their sizes there, beyond rounding.
// The sizes of every row's terms of eta at the current beta, into the buffers.
template <class XMap>
std::span<const double> Iteration<XMap>::eta_term_sizes() const {
  std::vector<double>& t = buffers.eta_terms;
  t.resize(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = std::abs(off(i));
  for (std::size_t j = 0; j < p; ++j) {
    const double b = beta[idx(j)];
    for (std::size_t i = 0; i < n; ++i) t[i] += std::abs(X(idx(i), idx(j)) * b);
  }
  return t;
}

template <class XMap>
bool Iteration<XMap>::scores_balance(double tolerance) const {
  const std::span<const double> terms = eta_term_sizes();
  for (std::size_t j = 0; j < p; ++j) {
    const ColumnScores col = column_scores(X, s, n, j, terms);
    if (!(std::abs(col.sum) <= tolerance * col.size + kRounding * col.floor)) return false;
  }
  return true;
}

// The scores stand far off balance (finish): some column's sum exceeds kFalseStop of its terms'
// sizes, beyond rounding, on a column whose terms are not negligible beside the largest
// column's (a cell of zero counts whose means run to 0 has scores of 1e-10 that all pull one
// way; its coefficient runs off, and the deviance can fall by no more than those means).
template <class XMap>
bool Iteration<XMap>::far_off_balance() const {
  double largest = 0.0;
  bool off = false;
  const std::span<const double> terms = eta_term_sizes();
  for (std::size_t j = 0; j < p; ++j) {
    const ColumnScores col = column_scores(X, s, n, j, terms);
    if (!std::isfinite(col.sum) || !std::isfinite(col.size)) return true;
    largest = std::max(largest, col.size);
    buffers.variance_row[j] =
        std::abs(col.sum) > kFalseStop * col.size + kRounding * col.floor ? col.size : -1.0;
  }
  for (std::size_t j = 0; j < p; ++j) {
    off = off || buffers.variance_row[j] > kNegligibleColumn * largest;
  }
  return off;
}

// Convergence: eta has stopped moving, or (from the second iteration on) the deviance has.
// Under the line search the deviance holds rows far below their responses, whose terms dwarf
// what the last digits of the coefficients change (a Gamma row offset to -30 stopped 5e-8
// relative off the optimum): there a settled deviance is taken only once the scores balance,
// or after kMaxPolish more steps, or at a step cut back as deep as the search goes. A settled
// deviance that finish reports as not converged (the last step found no lower point, or still
// moved eta by more than kStillRunning) ends the fit as it did.
template <class XMap>
bool Iteration<XMap>::settled() {
  if (polish > 0) {
    if (deep_cut || dstep <= thr || polish >= kMaxPolish || iterations >= kMaxIterations ||
        scores_balance()) {
      return true;
    }
    ++polish;
    return false;
  }
  // A line-search step cut back more than kMaxHalvings times moved too little to say.
  if (deep_cut) return false;
  // Prior weights far apart: the heavy rows' deviance is the rounding of their fit times their
  // weight (1e300 x 1e-32), which dwarfs and drowns what the light rows' steps change, and a
  // deviance that stands still says nothing. Only eta settles such a fit: every step passes
  // the heavy rows exactly, and Fisher scoring closes in on the rest by a factor a step.
  // A step cut back by halving (or a return to the previous point) is short because it was cut,
  // not because the fit settled.
  if (buffers.spread) {
    return std::isfinite(dev) && !cut && !stalled &&
           dstep <= kSpreadSettled * std::max(eta.cwiseAbs().maxCoeff(), 1.0);
  }
  if (dstep <= thr && std::isfinite(dev)) return true;
  if (!(iterations >= 2 && std::abs(dev - prev_dev) / (std::abs(dev) + c) < 1e-12)) return false;
  // Prior weights more than kEtaSettlesWeights apart: a settled deviance passes the balance test
  // off the optimum (the heavy rows' rounding is its floor); the steps still close in on it, and
  // the fit settles where they stop moving eta, as under rotations.
  if (buffers.eta_settles) {
    return !cut && !stalled && dstep <= kSpreadSettled * std::max(eta.cwiseAbs().maxCoeff(), 1.0);
  }
  // A deviance that stopped moving at a point whose scores do not balance has not reached the
  // optimum: a step that ran eta out to 1e295 leaves a deviance whose relative changes are
  // rounding, and a fit whose steps crawl (Fisher scoring on a non-canonical link) stops with
  // its scores 1e-7 off balance. Such a fit takes up to kMaxPolish more steps; finish fails
  // one that still stands far off balance.
  if (!newton_line) {
    if (stalled || !(dstep <= kStillRunning) || scores_balance(kSettledBalance)) return true;
    polish = 1;
    return false;
  }
  if (stalled || !(dstep <= kStillRunning) || scores_balance()) return true;
  // Half steps (damping) would close the gap by half a step; from here the full Newton step
  // closes it, and the line search still answers a step that raises the deviance.
  polish = 1;
  damping = false;
  oscillations = 0;
  return false;
}

#define VELTRA_IRLS_ACCEPT(M) \
  template bool Iteration<M>::take_fallback(); \
  template void Iteration<M>::halve(); \
  template bool Iteration<M>::accept(); \
  template bool Iteration<M>::scores_balance(double) const; \
  template bool Iteration<M>::far_off_balance() const; \
  template std::span<const double> Iteration<M>::eta_term_sizes() const; \
  template bool Iteration<M>::settled();
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_ACCEPT)
#undef VELTRA_IRLS_ACCEPT

}  // namespace veltra::glm::irls
