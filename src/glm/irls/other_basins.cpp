// The other basins of an inverse Gaussian log-link deviance, after a fit that needed the rerun
// or the offset path: starts that pivot the fit about its farthest-offset row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "glm/irls/iteration.h"

namespace veltra::glm::irls {

namespace {

// A pivot that moves its target row by less than this (in eta) starts in the basin the fit
// already holds.
constexpr double kLeastPivot = 1.0;
// A deviance counts as lower when it is below the held one by more than this, relative: two
// fits that reach one optimum from different sides differ by rounding only.
constexpr double kLower = 1e-10;

// The held outcome's arrays, copied out of the scratch (or back into it): the runs from the
// other starts write over the scratch.
void keep(const IrlsScratch& s, IterationBuffers& b, std::size_t n, std::size_t p, std::size_t k) {
  std::copy_n(s.beta.begin(), p, b.kept_beta.begin());
  std::copy_n(s.var.begin(), k, b.kept_var.begin());
  std::copy_n(s.wald.begin(), k, b.kept_wald.begin());
  std::copy_n(s.mu.begin(), n, b.kept_mu.begin());
  std::copy_n(s.factor.data, p * p, b.kept_factor.begin());
}

void restore(const IrlsScratch& s, const IterationBuffers& b, std::size_t n, std::size_t p,
             std::size_t k) {
  std::copy_n(b.kept_beta.begin(), p, s.beta.begin());
  std::copy_n(b.kept_var.begin(), k, s.var.begin());
  std::copy_n(b.kept_wald.begin(), k, s.wald.begin());
  std::copy_n(b.kept_mu.begin(), n, s.mu.begin());
  std::copy_n(b.kept_factor.begin(), p * p, s.factor.data);
}

}  // namespace

// The inverse Gaussian unit deviance (1 - y/mu)^2 / y rises without bound where mu falls below
// y and levels off at 1/y where mu runs above it: a row can give up and lie on that plateau at
// a fixed cost. Its deviance is not convex, and a row offset far below its response makes
// every fit a line pinned to that row: y ~ x then has a local minimum on each side of the row,
// the line dropping to the lowest rows of x or to the highest ones, every other row on the
// plateau, and the path (or the rerun) reaches whichever its start leads to. The starts here
// pivot the held fit about the anchor row (the row whose offset lies farthest from the median
// offset) along each column, to put the row that the pivot lowers most, or raises most, at its
// response: for y ~ x the lines through the anchor and the far ends of x. Each is fitted from
// there with the full offsets and the lowest converged deviance is kept. A start or a fit that
// reaches below every converged one with a row past the clamps (where a row on the plateau
// keeps its deviance, 1/y, to the last bit) says that the lowest optimum lies past them: the
// fit fails with the clamp cause. A start with a row 700 below its response is left out (its
// deviance is past any fit's). Only fits that needed the rerun or the path run these, so
// ordinary fits pay nothing.
template <class XMap>
IrlsOutcome other_basins(const Iteration<XMap>& first, IrlsOutcome found, IrlsOutcome blank,
                         std::span<const std::uint32_t> reported,
                         const standardize::ColumnScaling& scaling, double weight_scale) {
  const std::size_t n = first.n;
  const std::size_t p = first.p;
  const std::size_t k = reported.size();
  if (!found.converged || p < 2 || first.tag != spec::FamilyTag::InverseGaussian) return found;
  const std::span<const double> full = first.offset->first(n);
  IterationBuffers& b = first.buffers;
  b.kept_beta.resize(p);
  b.kept_var.resize(k);
  b.kept_wald.resize(k);
  b.kept_mu.resize(n);
  b.kept_factor.resize(p * p);
  b.anchor.resize(p);
  b.start.resize(p);
  b.rows.resize(n);

  // The anchor row: farthest from the median offset among the rows that weigh.
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (first.pw(i) > 0.0) b.rows[used++] = full[i];
  }
  if (used == 0) return found;
  const auto mid = b.rows.begin() + static_cast<std::ptrdiff_t>(used / 2);
  std::nth_element(b.rows.begin(), mid, b.rows.begin() + static_cast<std::ptrdiff_t>(used));
  const double median = *mid;
  std::size_t r = 0;
  double far = -1.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (first.pw(i) > 0.0 && std::abs(full[i] - median) > far) {
      far = std::abs(full[i] - median);
      r = i;
    }
  }
  // The pivot column: the anchor row's largest entry, so that a move along any other column
  // is balanced on it.
  std::size_t c = 0;
  for (std::size_t j = 1; j < p; ++j) {
    if (std::abs(first.X(idx(r), idx(j))) > std::abs(first.X(idx(r), idx(c)))) c = j;
  }
  const double xrc = first.X(idx(r), idx(c));
  if (!(std::abs(xrc) > 0.0)) return found;

  keep(first.s, b, n, p, k);
  std::copy_n(first.s.beta.begin(), p, b.anchor.begin());
  IrlsOutcome best = found;
  double best_dev = found.deviance;
  // The lowest deviance met at or past the clamps.
  double clamped_dev = kInf;

  const ConstVec anchor(b.anchor.data(), idx(p));
  for (std::size_t j = 0; j < p; ++j) {
    if (j == c) continue;
    // Along d = e_j - (x_rj / x_rc) e_c the anchor row's eta stays where it is and row i's
    // moves by g_i per unit.
    const double ratio = first.X(idx(r), idx(j)) / xrc;
    std::size_t lo = n;
    std::size_t hi = n;
    double glo = 0.0;
    double ghi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(first.pw(i) > 0.0)) continue;
      const double g = first.X(idx(i), idx(j)) - ratio * first.X(idx(i), idx(c));
      if (g < glo) {
        glo = g;
        lo = i;
      }
      if (g > ghi) {
        ghi = g;
        hi = i;
      }
    }
    for (const std::size_t t : {lo, hi}) {
      if (t == n) continue;
      const double g = t == lo ? glo : ghi;
      const double eta_t = first.X.row(idx(t)).dot(anchor) + full[t];
      const double move = std::log(first.y[t]) - eta_t;
      if (!(std::abs(move) > kLeastPivot)) continue;
      const double step = move / g;
      std::copy_n(b.anchor.begin(), p, b.start.begin());
      b.start[j] += step;
      b.start[c] -= step * ratio;
      const ConstVec start(b.start.data(), idx(p));
      double top = -kInf;
      double bottom = kInf;
      for (std::size_t i = 0; i < n; ++i) {
        const double e = first.X.row(idx(i)).dot(start) + full[i];
        top = std::max(top, e);
        bottom = std::min(bottom, e);
      }
      // A row held 700 below its response costs more than any fit the pivot could improve on.
      if (!(bottom > -kClamp)) continue;

      Iteration<XMap> fit(first.X, first.family, first.x, first.y, first.theta,
                          first.prior_weights, first.offset, first.s, first.ysum, b);
      fit.iterate(std::span<const double>(b.start.data(), p));
      // The start's deviance, or the last one the fit accepted: past the clamps only rows on
      // their plateau are held there, at their own deviance.
      const double reached = (top > kClamp ? fit.dev : fit.reference) * weight_scale;
      IrlsOutcome out = fit.finish(blank, reported, scaling, weight_scale);
      const bool clamped =
          top > kClamp || out.clamped || (out.converged && !(fit.eta.maxCoeff() < kClamp));
      if (clamped) {
        if (reached < clamped_dev) clamped_dev = reached;
      } else if (out.converged && out.deviance < best_dev - kLower * std::abs(best_dev)) {
        best = out;
        best_dev = out.deviance;
        keep(first.s, b, n, p, k);
      }
    }
  }
  restore(first.s, b, n, p, k);
  if (!(clamped_dev < best_dev - kLower * std::abs(best_dev))) return best;
  // The lowest optimum lies past the clamps: the fit fails as the path does there, with the
  // coefficients and means of the best fit inside them.
  std::fill_n(first.s.var.begin(), k, kNaN);
  std::fill_n(first.s.wald.begin(), k, kNaN);
  blank.iterations = best.iterations;
  blank.clamped = true;
  return blank;
}

#define VELTRA_IRLS_OTHER_BASINS(M) \
  template IrlsOutcome other_basins(const Iteration<M>&, IrlsOutcome, IrlsOutcome, \
                                    std::span<const std::uint32_t>, \
                                    const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_OTHER_BASINS)
#undef VELTRA_IRLS_OTHER_BASINS

}  // namespace veltra::glm::irls
