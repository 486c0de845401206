#include "fit/guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "family/family.h"
#include "fit/weight_scale.h"
#include "message/format.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::fit::guard {

namespace {

// A row's linear predictor at the reported coefficients is known to this share of the sizes of
// its terms (offset and x_ij b_j): their rounding, and the coefficients' own rounding as the
// solves leave it, up to a condition of 2^12.
constexpr double kEtaRounding = 0x1p-40;
// A deviance or residual sum of squares summed in another order, or formed another way (from a
// triangle of rotations, the minimum of its quadratic model at the optimum, the cloglog rows'
// every digit), keeps this share of itself.
constexpr double kSumRounding = 0x1p-20;
// The fitters' bound for a stop off balance: a column's scores sum to at most this share of
// their sizes (glm/irls/accept.cpp, kFalseStop).
constexpr double kBalance = 1e-5;
// A column whose scores weigh below this share of the largest column's (each over its largest
// entry, so in the units of the standardized columns) is left to the fitter: a cell of zero
// counts whose means run to 0 has scores of 1e-10 that all pull one way.
constexpr double kNegligibleColumn = 1e-8;

std::string short_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

bool has_note(const Fit& fit, auto kind) {
  using T = typename decltype(kind)::type;
  return std::any_of(fit.diagnostics.notes.begin(), fit.diagnostics.notes.end(),
                     [](const Note& n) { return std::holds_alternative<T>(n); });
}

// The sums one pass over the rows gathers, per column and in total.
struct Sums {
  double summed = 0.0;     // the deviance or residual sum of squares at the reported point
  double tolerance = 0.0;  // what the rows' rounding allows it to differ by
  std::vector<double> score, size, floor, largest;

  explicit Sums(std::size_t p) : score(p, 0.0), size(p, 0.0), floor(p, 0.0), largest(p, 0.0) {}

  // A row (its entries at `place`): its score s (prior weight included) and what the rounding
  // of its linear predictor leaves of it (`rounding`).
  void add_scores(const double* row, const std::size_t* place, std::size_t p, double s,
                  double rounding) {
    const double size_s = std::abs(s);
    double* sc = score.data();
    double* sz = size.data();
    double* fl = floor.data();
    double* lg = largest.data();
    for (std::size_t j = 0; j < p; ++j) {
      const double v = row[place[j]];
      const double a = std::abs(v);
      sc[j] += v * s;
      sz[j] += a * size_s;
      fl[j] += a * rounding;
      lg[j] = std::max(lg[j], a);
    }
  }
};

// Row i's entries of the fitted columns: x.x[i * stride + place[j]].
std::vector<std::size_t> places(const standardize::DesignColumns& x) {
  std::vector<std::size_t> out(x.width());
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = x.columns.empty() ? j : x.columns[j];
  return out;
}

// o + x b at row `row` and the sum of the sizes of its terms.
struct Predictor {
  double value;
  double size;
};
Predictor predictor(const double* row, const std::size_t* place, std::span<const double> b,
                    double offset) {
  Predictor out{offset, std::abs(offset)};
  for (std::size_t j = 0; j < b.size(); ++j) {
    const double t = row[place[j]] * b[j];
    out.value += t;
    out.size += std::abs(t);
  }
  return out;
}

// The first column whose scores do not balance beyond what the rounding of the rows' linear
// predictors leaves of them (each known to 2^-40 of its terms' sizes: the coefficients' own
// rounding moves a column's sum by no more).
std::optional<note::FailureCause> unbalanced(const Sums& sums, std::size_t p) {
  double heaviest = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    if (sums.largest[j] > 0.0) heaviest = std::max(heaviest, sums.size[j] / sums.largest[j]);
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (!(sums.largest[j] > 0.0)) continue;
    if (sums.size[j] / sums.largest[j] <= kNegligibleColumn * heaviest) continue;
    if (std::abs(sums.score[j]) <= kBalance * sums.size[j] + sums.floor[j]) continue;
    return note::FailureCause{
        message::format("the scores at the reported coefficients do not balance: a column's sum "
                        "is {} of the sum of their sizes, past the 1e-5 a converged fit keeps",
                        short_number(std::abs(sums.score[j]) / sums.size[j])),
        {static_cast<std::uint32_t>(j)}};
  }
  return std::nullopt;
}

std::optional<note::FailureCause> disagreeing(const Sums& sums, double reported,
                                              const char* what, double unit) {
  const double d = sums.summed;
  if (!std::isfinite(d)) {
    return note::FailureCause{
        message::format("the {} summed from the rows at the reported coefficients is {}", what,
                        short_number(d * unit)),
        {}};
  }
  if (std::abs(d - reported) <= kSumRounding * std::max(std::abs(d), std::abs(reported)) +
                                    sums.tolerance) {
    return std::nullopt;
  }
  return note::FailureCause{
      message::format("the {} summed from the rows at the reported coefficients is {}, where the "
                      "fit reports {}",
                      what, short_number(d * unit), short_number(reported * unit)),
      {}};
}

// The power of two the prior weights are divided by: the median weight's, so that the bulk of
// the rows sits near weight 1. The fits' own divisor (a mean of the weights' logarithms over the
// ones near the largest) puts rows of weight 1 beside one of 1e300 at 1e-300, where their scores'
// products fall into the subnormals and lose the digits that balance them.
double rows_scale(const std::vector<double>* w, std::size_t n) {
  if (w == nullptr) return 1.0;
  std::vector<double> work(n);
  return weight_scale::median_power_of_two(std::span<const double>(w->data(), n), n, work);
}

// A row whose fitted value or linear predictor at the reported coefficients leaves the doubles
// (or whose terms do): no deviance can be summed there, whatever the fit reported.
note::FailureCause beyond_doubles(const char* what, double value) {
  return note::FailureCause{
      message::format("a row's {} at the reported coefficients is {}, its terms past the range "
                      "of doubles",
                      what, short_number(value)),
      {}};
}

// Least squares: residuals e = y - o - X b on the response over 2^k (k near its largest size,
// so squares of a response of 1e200 stay doubles), weights over rows_scale.
std::optional<note::FailureCause> least_squares(const Fit& fit, const Rows& rows,
                                                const FitOptions& options) {
  const std::size_t n = rows.n;
  const std::size_t p = fit.beta.size();
  const auto* w = options.weights ? &*options.weights : nullptr;
  const auto* o = options.offset ? &*options.offset : nullptr;
  const double s = rows_scale(w, n);
  double top = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    top = std::max(top, std::abs(rows.y[i]));
    if (o) top = std::max(top, std::abs((*o)[i]));
  }
  const int k = top > 0.0 && std::isfinite(top) ? std::ilogb(top) : 0;
  const double down = std::ldexp(1.0, -std::clamp(k, -1000, 1000));
  Sums sums(p);
  const std::span<const double> b(fit.beta);
  const std::vector<std::size_t> place = places(rows.x);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = rows.x.x.data() + i * rows.x.stride;
    const Predictor f = predictor(row, place.data(), b, o ? (*o)[i] : 0.0);
    const double size = f.size + std::abs(rows.y[i]);
    if (!std::isfinite(size)) return beyond_doubles("fitted value", f.value);
    const double e = (rows.y[i] - f.value) * down;
    const double delta = kEtaRounding * size * down;
    const double wi = w ? (*w)[i] / s : 1.0;
    sums.summed += wi * e * e;
    sums.tolerance += wi * (2.0 * std::abs(e) * delta + delta * delta);
    sums.add_scores(row, place.data(), p, wi * e, wi * (delta + kEtaRounding * std::abs(e)));
  }
  // The reported sum is at the weights over summed_scale; both scales are powers of two.
  const double reported = fit.summed_deviance * (fit.summed_scale / s) * down * down;
  if (auto c = disagreeing(sums, reported, "residual sum of squares", s / (down * down))) return c;
  return unbalanced(sums, p);
}

// A GLM: one family pass at eta = o + X b, as one iteration of the fit evaluates its rows, with
// the prior weights over rows_scale.
std::optional<note::FailureCause> glm(const Fit& fit, const Rows& rows, const FitOptions& options) {
  const std::size_t n = rows.n;
  const std::size_t p = fit.beta.size();
  const auto* w = options.weights ? &*options.weights : nullptr;
  const auto* o = options.offset ? &*options.offset : nullptr;
  const double s = rows_scale(w, n);
  // The rows a tile at a time, in buffers that stay in cache: no array of n rows is made.
  constexpr std::size_t kTile = 2048;
  std::vector<double> buffer(6 * kTile);
  const std::span<double> eta(buffer.data(), kTile), delta(buffer.data() + kTile, kTile),
      mu(buffer.data() + 2 * kTile, kTile), working(buffer.data() + 3 * kTile, kTile),
      z(buffer.data() + 4 * kTile, kTile), prior(buffer.data() + 5 * kTile, kTile);
  const std::span<const double> b(fit.beta);
  const std::vector<std::size_t> place = places(rows.x);
  const double theta = rows.family.tag == spec::FamilyTag::NegativeBinomial
                           ? fit.dispersion
                           : std::numeric_limits<double>::quiet_NaN();
  const bool curved = family::exact_curvature_differs(rows.family);
  // Poisson and logit rows score pw (y - mu): no working response.
  const bool plain = rows.family.tag == spec::FamilyTag::Poisson ||
                     (rows.family.tag == spec::FamilyTag::Binomial &&
                      rows.family.link == static_cast<std::uint8_t>(spec::BinomialLink::Logit));
  const double least = family::tail_weight_floor(rows.family);
  Sums sums(p);
  for (std::size_t first = 0; first < n; first += kTile) {
    const std::size_t t = std::min(kTile, n - first);
    for (std::size_t k = 0; k < t; ++k) {
      const std::size_t i = first + k;
      const Predictor f =
          predictor(rows.x.x.data() + i * rows.x.stride, place.data(), b, o ? (*o)[i] : 0.0);
      if (!std::isfinite(f.size)) return beyond_doubles("linear predictor", f.value);
      eta[k] = f.value;
      delta[k] = kEtaRounding * (f.size + 1.0);
      if (w) prior[k] = (*w)[first + k] / s;
    }
    const auto pass = simd_transcendental::family_pass(
        rows.family, eta.first(t), rows.y.subspan(first, t),
        w ? std::span<const double>(prior.first(t)) : std::span<const double>(), theta, 0.0, true,
        mu.first(t), working.first(t), plain ? std::span<double>() : z.first(t));
    // The fitters stop no converged fit there (the clamp verdict): the model is cut off.
    if (pass.flag) {
      return note::FailureCause{
          "a row's linear predictor at the reported coefficients lies past the link's clamps, "
          "where the model is cut off",
          {}};
    }
    sums.summed += pass.deviance;
    for (std::size_t k = 0; k < t; ++k) {
      const std::size_t i = first + k;
      const double pw = w ? prior[k] : 1.0;
      // The score pw (y - mu) of a Poisson or logit row; w (z - eta) = pw mu' (y - mu) / V of the
      // others, unless the weight sits on its floor (a row in its tail), where the family gives it.
      const bool floored = !(working[k] > least);
      const double score =
          plain ? pw * (rows.y[i] - mu[k])
          : floored ? family::row_score(rows.family, theta, rows.y[i], pw, eta[k], mu[k])
                    : working[k] * (z[k] - eta[k]);
      // The score moves with eta by the observed weight: the Fisher weight for the canonical
      // pairs (on its floor the true one is below it, and a row far in its tail, whose score does
      // not move at all, would lend every column a floor times its far eta's rounding), and
      // within the Fisher weight plus the score's own size for the others (Gamma log: w y / mu
      // exactly).
      const double moves = curved ? working[k] + std::abs(score) : floored ? 0.0 : working[k];
      const double d = delta[k];
      sums.tolerance += 2.0 * std::abs(score) * d + moves * d * d +
                        kEtaRounding * pw * (std::abs(rows.y[i]) + std::abs(mu[k]) + 1.0);
      sums.add_scores(rows.x.x.data() + i * rows.x.stride, place.data(), p, score,
                      moves * d + kEtaRounding * std::abs(score));
    }
  }
  if (auto c = disagreeing(sums, fit.summed_deviance / s, "deviance", s)) return c;
  return unbalanced(sums, p);
}

// The first reported result that is not finite.
std::optional<note::FailureCause> not_finite(const Fit& fit, const Rows& rows,
                                             const FitOptions& options) {
  const auto aliased = [&fit](std::size_t j) {
    return j < fit.diagnostics.aliased.size() && fit.diagnostics.aliased[j];
  };
  // Least squares minimises the residual sum of squares, and a fit that reproduces the response
  // reaches that minimum, 0; only the Gaussian density of its zero residual variance has no
  // finite value.
  const bool exact_least_squares = fit.objective == kObjectiveLeastSquares &&
                                   fit.loglik == std::numeric_limits<double>::infinity();
  if (!std::isfinite(fit.loglik) && !exact_least_squares) {
    return note::FailureCause{message::format("log-likelihood is {}", fit.loglik), {}};
  }
  for (std::size_t j = 0; j < fit.beta.size(); ++j) {
    if (!aliased(j) && !std::isfinite(fit.beta[j])) {
      return note::FailureCause{message::format("coefficient is {}", fit.beta[j]),
                                {static_cast<std::uint32_t>(j)}};
    }
  }
  // Standard errors that the fit itself reports as unavailable (with their note) do not count:
  // the optimum stands without them.
  if (!has_note(fit, std::type_identity<note::SeUnavailable>{})) {
    for (std::uint32_t j : options.targets) {
      if (j < fit.se.size() && !aliased(j) && !std::isfinite(fit.se[j])) {
        return note::FailureCause{message::format("standard error is {}", fit.se[j]), {j}};
      }
    }
  }
  if (!fit.diagnostics.converged) return std::nullopt;
  const double deviance = rows.mixed ? fit.deviance : fit.summed_deviance;
  if (!std::isfinite(deviance)) {
    const char* what = rows.mixed ? "deviance"
                       : rows.family.tag == spec::FamilyTag::Gaussian
                           ? "residual sum of squares"
                           : "deviance";
    return note::FailureCause{message::format("{} is {}", std::string(what), deviance), {}};
  }
  return std::nullopt;
}

}  // namespace

bool weights_far_apart(const FitOptions& options, std::size_t n) {
  if (!options.weights) return false;
  const std::vector<double>& w = *options.weights;
  double least = std::numeric_limits<double>::infinity(), most = 0.0;
  for (std::size_t i = 0; i < std::min(n, w.size()); ++i) {
    if (!(w[i] > 0.0)) continue;
    least = std::min(least, w[i]);
    most = std::max(most, w[i]);
  }
  return most > 0x1p16 * least;
}

std::optional<note::FailureCause> contradiction(const Fit& fit, const Rows& rows,
                                                const FitOptions& options) {
  if (auto c = not_finite(fit, rows, options)) return c;
  if (!fit.diagnostics.converged || rows.mixed || rows.n == 0 || fit.beta.empty()) {
    return std::nullopt;
  }
  if (rows.x.width() != fit.beta.size() || rows.y.size() < rows.n) return std::nullopt;
  if (rows.family.tag == spec::FamilyTag::Gaussian) return least_squares(fit, rows, options);
  return glm(fit, rows, options);
}

void check(Fit& fit, const Rows& rows, const FitOptions& options,
           std::optional<note::FailureCause> cause) {
  const bool given = cause.has_value();
  if (!cause) {
    cause = weights_far_apart(options, rows.n) ? contradiction(fit, rows, options)
                                               : not_finite(fit, rows, options);
  }
  if (!cause) return;
  fit.diagnostics.converged = false;
  fit.diagnostics.boundary = kBoundaryNoOptimum;
  // Nor has it a covariance to test on: its p-values and table rows are NaN, not read off the
  // point where it stopped (a least-squares fit of a column whose standard error leaves the
  // doubles has a finite covariance there, and would report a p of 0 and an F of inf).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::vector<double>& row : fit.vcov) std::fill(row.begin(), row.end(), nan);
  for (std::vector<double>& row : fit.unit_vcov) std::fill(row.begin(), row.end(), nan);
  if (fit.satterthwaite) fit.satterthwaite->beta_cov.setConstant(nan);
  // A separated fit, one whose deviance is past the precision of doubles, or one whose road
  // named the cause already, says why.
  const bool said = std::any_of(
      fit.diagnostics.notes.begin(), fit.diagnostics.notes.end(), [given](const Note& n) {
        return (!given && (std::holds_alternative<note::Separated>(n) ||
                           std::holds_alternative<note::PrecisionLimited>(n))) ||
               std::holds_alternative<note::FailureCause>(n);
      });
  if (!said) fit.diagnostics.notes.emplace_back(std::move(*cause));
}

}  // namespace veltra::fit::guard
