// The last resort of a Gamma or inverse Gaussian log-link fit whose offsets put a row far from
// its response: the offsets are brought in along a path, each fit started at the optimum of
// the one before.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "glm/irls/iteration.h"

namespace veltra::glm::irls {

namespace {

// The largest move of any row's offset between two fits of the path at the start; it doubles
// after a fit that converged and halves after one that did not.
constexpr double kPathStep = 4.0;
// Halvings of the move in a row before the path gives up, and the most fits of one path.
constexpr int kMaxPathCuts = 12;
constexpr int kMaxPathFits = 4096;
// The least move of the offsets between two fits of the path.
constexpr double kLeastMove = 1e-6;
// A row's forecast of its eta at the full offsets is trusted once it lies past the clamps by
// more than this many times its last move. Along the paths of the tests' designs the forecasts
// settle geometrically, by a few units a fit, then by less than 1e-2; a path that reached the
// full offsets inside the clamps never had a forecast past them by more than 0.005 times its
// move.
constexpr double kForecastMargin = 10.0;

}  // namespace

// A row offset to -500 against its response starts with y/mu = e^500, and every step from
// there (Fisher, Newton, Newton along a line) meets an exponential wall on that row and a
// deviance that is linear in the rows above their responses: the steps shrink to a unit of
// eta, and the relative change of a deviance of e^400 says nothing of the optimum. The optimum
// moves smoothly with the offsets, so the fit without them, then the fits at t times them for t
// rising to 1, each started at the last one's optimum, keep every row within a few units of
// where Newton's method converges. A fit of the path whose optimum has eta past the clamps
// stops there (clamped), and so does the path.
//
// Where the optimum at the full offsets lies past the clamps, the path would learn it only on
// getting there: a few hundred fits of some forty iterations each, crawling by offset moves
// that halve and double in turn. Yet once the far row sits on its exponential wall (its eta
// within a few units of its response's logarithm) the optimum moves nearly along a straight
// line in t: that row's X beta takes up the offset's change one for one, and the rows that
// hold the fit on the other side stay where they are. Each converged fit of the path forecasts
// every row's eta at t = 1 along the line through it and the fit before. Where a row's
// forecast lies past the clamps by more than kForecastMargin times its move since the last
// forecast, the line has settled past them: the path would end at the clamps, and it stops at
// once (clamped, with the forecast in clamps_ahead). A forecast inside the clamps, or one still
// moving by more than a tenth of its distance past them, stops nothing.
template <class XMap>
IrlsOutcome follow_offsets(const Iteration<XMap>& first, IrlsOutcome blank,
                           std::span<const std::uint32_t> reported,
                           const standardize::ColumnScaling& scaling, double weight_scale) {
  const std::size_t n = first.n;
  const std::size_t p = first.p;
  const std::span<const double> full = first.offset->first(n);
  // The path starts from the offsets' median where a column of ones takes it up (the model at
  // offsets c + t (o - c) is the model at t o with the intercept moved by (1 - t) c): offsets of
  // 1e6 +- 1e-3 are one offset and its small spread, not a far one, and a path from 0 would crawl
  // to them by moves of 4 in 1e6 (4096 fits of a failing Gamma fit of 457 rows: 22 s). A few
  // rows offset far from the rest leave the median where the rest are.
  bool ones = false;
  for (std::size_t j = 0; j < p && !ones; ++j) {
    ones = true;
    for (std::size_t i = 0; i < n && ones; ++i) ones = first.X(idx(i), idx(j)) == 1.0;
  }
  double centre = 0.0;
  if (ones && n > 0) {
    std::vector<double> sorted(full.begin(), full.end());
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    centre = *mid;
  }
  double reach = 0.0;
  for (double o : full) reach = std::max(reach, std::abs(o - centre));
  std::vector<double> offset(n, 0.0);
  std::vector<double> start(p, 0.0);
  bool started = false;
  double at = 0.0;
  double step = kPathStep / reach;
  int cuts = 0;
  bool saw_clamps = false;
  IrlsOutcome last = blank;
  // The last converged fit's eta and t, and its forecast of each row's eta at t = 1.
  std::vector<double> seen(n, 0.0);
  std::vector<double> forecast(n, 0.0);
  double seen_at = -1.0;
  bool forecast_made = false;
  for (int fits = 0; fits < kMaxPathFits; ++fits) {
    const double to = started ? std::min(1.0, at + step) : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      offset[i] = to == 1.0 ? full[i] : centre + to * (full[i] - centre);
    }
    Iteration<XMap> fit(first.X, first.family, first.x, first.y, first.theta,
                        first.prior_weights, std::span<const double>(offset), first.s,
                        first.ysum, first.buffers);
    fit.iterate(started ? std::optional<std::span<const double>>(start) : std::nullopt);
    IrlsOutcome out = fit.finish(blank, reported, scaling, weight_scale);
    if (out.converged && !(fit.eta.cwiseAbs().maxCoeff() < kClamp)) {
      // Settled with a row held at the clamps: the optimum lies past them.
      out = blank;
      out.iterations = fit.iterations;
      out.clamped = true;
      return out;
    }
    if (out.converged) {
      if (to == 1.0) return out;
      if (seen_at >= 0.0) {
        const double ahead = (1.0 - to) / (to - seen_at);
        double settled = kNaN;
        for (std::size_t i = 0; i < n; ++i) {
          const double e = fit.eta[idx(i)];
          const double f = e + (e - seen[i]) * ahead;
          const double past = std::abs(f) - kClamp;
          if (forecast_made && past > kForecastMargin * std::abs(f - forecast[i]) &&
              !(std::abs(f) <= std::abs(settled))) {
            settled = f;
          }
          forecast[i] = f;
        }
        forecast_made = true;
        if (std::isfinite(settled)) {
          out = blank;
          out.iterations = fit.iterations;
          out.clamped = true;
          out.clamps_ahead = settled;
          return out;
        }
      }
      for (std::size_t i = 0; i < n; ++i) seen[i] = fit.eta[idx(i)];
      seen_at = to;
      std::copy_n(out.beta.begin(), p, start.begin());
      started = true;
      at = to;
      step *= 2.0;
      cuts = 0;
      continue;
    }
    if (!started) return out;
    // A fit of the path that could not evaluate its start (the last optimum, under the larger
    // offsets) had eta past the clamps there; one cut back at them ran into them.
    saw_clamps = saw_clamps || out.clamped || out.iterations == 0;
    step /= 2.0;
    if (++cuts > kMaxPathCuts || !(step * reach >= kLeastMove)) {
      // The path stalls where the optimum reaches the clamps (each fit past that point fails),
      // or cannot follow it at all.
      out.clamped = out.clamped || saw_clamps;
      return out;
    }
    last = out;
  }
  last.clamped = last.clamped || saw_clamps;
  return last;
}

#define VELTRA_IRLS_OFFSET_PATH(M) \
  template IrlsOutcome follow_offsets(const Iteration<M>&, IrlsOutcome, \
                                      std::span<const std::uint32_t>, \
                                      const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_OFFSET_PATH)
#undef VELTRA_IRLS_OFFSET_PATH

}  // namespace veltra::glm::irls
