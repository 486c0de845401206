#include "fit/glmm_road.h"

#include "glmm/assembled/packed_schur_gradient.h"
#include "glmm/pirls/packed.h"
#include "glmm/deviance/structured.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <compare>
#include <limits>
#include <optional>

#include "fault.h"
#include "family/likelihood.h"
#include "fit/assembly.h"
#include "fit/glm.h"
#include "fit/weight_scale.h"
#include "glm/irls.h"
#include "glmm/fit_glmm.h"
#include "lmm/re_map.h"
#include "message/format.h"

namespace veltra::fit::glmm_road {

// The GLMM driver reads the standard-error code as a number of its own (it cannot see fit/).
static_assert(kWaldSeNone == 2, "glmm::fit_glmm reads 2 as 'no standard errors'");

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// |s theta| at which an entry counts as sitting on its +-1000 bound.
constexpr double kThetaLimit = 999.999;
// A random-effect standard deviation this far below the largest makes the fit singular.
constexpr double kSingularRatio = 0.001;

std::uint8_t outer_stop_code(std::uint8_t engine) {
  switch (engine) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 5;
    case 5: return 6;
    case 6: return 2;
    default: return kOuterStopNone;
  }
}

// Standard errors of the caller-scale standard deviations of one block (k columns at theta
// offset o) by the delta method from the theta covariance.
void block_stddev_se(const lmm::LmmGroupings& lay, std::size_t block, std::size_t k, std::size_t o,
                     std::span<const double> theta, const Eigen::MatrixXd& theta_cov,
                     const standardize::ColumnScaling& scaling, std::span<double> out) {
  const std::size_t m = k * (k + 1) / 2;
  if (static_cast<std::size_t>(theta_cov.rows()) < o + m ||
      static_cast<std::size_t>(theta_cov.cols()) < o + m) {
    throw Fault("glmm_view_to_fit: theta covariance smaller than its block");
  }
  std::vector<double> l(k * k, 0.0);
  std::vector<double> j(k * k, 0.0);
  lmm::re_map::unpack_block(theta, o, k, l);
  for (std::size_t d = 0; d < k; ++d) j[d * k + d] = 1.0;
  lmm::re_map::kernel_rows_to_caller(lay, block, k, k, l, scaling);
  lmm::re_map::kernel_rows_to_caller(lay, block, k, k, j, scaling);
  // Packed entry e = (i, c), i >= c, column by column.
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = c; i < k; ++i) entries.emplace_back(i, c);
  }
  for (std::size_t r = 0; r < k; ++r) {
    double v = 0.0;
    for (std::size_t c = 0; c < k; ++c) v += l[r * k + c] * l[r * k + c];
    const std::size_t pos = o + r * k - (r * (r == 0 ? 0 : r - 1)) / 2;
    double se = kNaN;
    if (v > 0.0) {
      std::vector<double> grad(m);
      for (std::size_t e = 0; e < m; ++e) {
        const auto [i, c] = entries[e];
        grad[e] = l[r * k + c] * j[r * k + i] / std::sqrt(v);
      }
      double s = 0.0;
      for (std::size_t e = 0; e < m; ++e) {
        if (grad[e] == 0.0) continue;
        for (std::size_t f = 0; f < m; ++f) {
          if (grad[f] == 0.0) continue;
          s += grad[e] * theta_cov(static_cast<Eigen::Index>(o + e),
                                   static_cast<Eigen::Index>(o + f)) * grad[f];
        }
      }
      se = s < 0.0 ? kNaN : std::sqrt(s);
    } else {
      std::size_t hits = 0;
      std::size_t hit = 0;
      for (std::size_t e = 0; e < m; ++e) {
        if (j[r * k + entries[e].first] != 0.0) {
          ++hits;
          hit = e;
        }
      }
      if (hits == 1) {
        const double var = theta_cov(static_cast<Eigen::Index>(o + hit),
                                     static_cast<Eigen::Index>(o + hit));
        se = var < 0.0 ? kNaN : std::abs(j[r * k + entries[hit].first]) * std::sqrt(var);
      }
    }
    out[pos] = se;
  }
}

}  // namespace

void prep_glmm_design(glmm::workspace::GlmmWorkspace& ws, std::size_t n,
                      const FitOptions& options, std::span<const std::uint32_t> primary,
                      std::span<const std::vector<std::uint32_t>> extra) {
  ws.eta_scale = 1.0;  // the weight scale: Gamma prior weights are divided by it
  if (ws.prior_weights.size() < n) {
    throw Fault("prep_glmm_design: workspace weights shorter than n");
  }
  if (!options.weights) {
    ws.has_prior_weights = 0;
  } else {
    const std::vector<double>& w = *options.weights;
    if (ws.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma)) {
      if (w.size() < n) throw Fault("prep_glmm_design: Gamma weights shorter than n");
      ws.eta_scale = weight_scale::power_of_two(w, n);
      for (std::size_t i = 0; i < n; ++i) ws.prior_weights[i] = w[i] / ws.eta_scale;
    } else {
      if (w.size() != n) throw Fault("prep_glmm_design: weights of another length than n");
      std::copy(w.begin(), w.end(), ws.prior_weights.begin());
    }
    ws.has_prior_weights = 1;
  }
  if (options.offset) {
    ws.offset = *options.offset;
  } else {
    ws.offset.reset();
  }
  if (ws.layout == glmm::workspace::kLayoutPacked) {
    // The codes of the last preparation: the n primary codes, then n per extra grouping.
    const std::size_t n_extra = ws.groupings.n_extra();
    if (primary.size() < n || extra.size() < n_extra)
      throw Fault("prep_glmm_design: group codes shorter than the rows");
    bool same = ws.row_codes.size() == n * (1 + n_extra) &&
                std::equal(primary.begin(), primary.begin() + static_cast<std::ptrdiff_t>(n),
                           ws.row_codes.begin());
    for (std::size_t t = 0; same && t < n_extra; ++t) {
      if (extra[t].size() < n) throw Fault("prep_glmm_design: group codes shorter than the rows");
      same = std::equal(extra[t].begin(), extra[t].begin() + static_cast<std::ptrdiff_t>(n),
                        ws.row_codes.begin() + static_cast<std::ptrdiff_t>((t + 1) * n));
    }
    if (!same) {
      glmm::pirls::packed::build_packed_layout(ws.packed, ws.groupings, primary, extra, n,
                                               glmm::assembled::packed_schur_tail_cap(ws));
      ws.row_codes.assign(primary.begin(), primary.begin() + static_cast<std::ptrdiff_t>(n));
      for (std::size_t t = 0; t < n_extra; ++t)
        ws.row_codes.insert(ws.row_codes.end(), extra[t].begin(),
                            extra[t].begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  if (ws.layout == glmm::workspace::kLayoutStructured) {
    // The coupling index follows the codes: new codes drop the one built for the last ones.
    const std::size_t n_extra = ws.groupings.n_extra();
    if (extra.size() < n_extra) throw Fault("prep_glmm_design: group codes shorter than the rows");
    bool same = ws.extra_codes.size() == n_extra;
    for (std::size_t t = 0; t < n_extra; ++t) {
      if (extra[t].size() < n) throw Fault("prep_glmm_design: group codes shorter than the rows");
      same = same && ws.extra_codes[t].size() == n &&
             std::equal(extra[t].begin(), extra[t].begin() + static_cast<std::ptrdiff_t>(n),
                        ws.extra_codes[t].begin());
    }
    if (!same) {
      ws.extra_codes.resize(n_extra);
      for (std::size_t t = 0; t < n_extra; ++t)
        ws.extra_codes[t].assign(extra[t].begin(), extra[t].begin() + static_cast<std::ptrdiff_t>(n));
      if (primary.size() < n) throw Fault("prep_glmm_design: group codes shorter than the rows");
      glmm::workspace::prepare_structured_pattern(ws.pattern, ws.groupings, ws.extra_codes,
                                                  primary.first(n), n);
    }
  }
  std::fill(ws.outer_scratch.begin(), ws.outer_scratch.end(), 0.0);
}

namespace {

// The integer in [lo, hi] closest to 0, limited to [-1000, 1000].
int closest_to_zero(double lo, double hi) {
  if (lo > hi) throw Fault("inverse_link_scales: empty exponent range");
  double k = 0.0;
  if (lo > 0.0) k = lo;
  if (hi < 0.0) k = hi;
  return static_cast<int>(std::clamp(k, -1000.0, 1000.0));
}

bool positive_normal(double v) { return std::isnormal(v) && v > 0.0; }

bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// Everything of the workspace that a run of the restart search leaves, to restore an earlier run.
struct SearchState {
  std::vector<double> params, mode;
  glmm::GlmmEstimates estimates;
  double dispersion = 1.0, response_scale = 1.0, objective = 0.0;
  std::uint32_t unconverged = 0;
  glmm::workspace::LastStage last_stage;
  double grad_decrement = 0.0;

  static SearchState take(const glmm::workspace::GlmmWorkspace& ws) {
    return {ws.params, ws.mode_best, ws.estimates, ws.dispersion, ws.response_scale, ws.objective,
            ws.unconverged_solves, ws.last_stage, ws.grad_decrement};
  }
  void restore(glmm::workspace::GlmmWorkspace& ws) const {
    ws.params = params;
    ws.mode_best = mode;
    ws.estimates = estimates;
    ws.dispersion = dispersion;
    ws.response_scale = response_scale;
    ws.objective = objective;
    ws.unconverged_solves = unconverged;
    ws.last_stage = last_stage;
    ws.grad_decrement = grad_decrement;
  }
};

}  // namespace

InverseLinkScales inverse_link_scales(double r, double m) {
  InverseLinkScales out;
  if (positive_normal(r)) {
    const double l = std::log2(r);
    out.a = std::ldexp(1.0, closest_to_zero(std::ceil(2.0 - l), std::floor(3.0 - l)));
    out.s0 = closest_to_zero(std::ceil(-6.0 - l), std::floor(6.0 - l)) == 0 ? 1.0 : out.a;
  }
  if (positive_normal(m)) {
    const double l = std::log2(m);
    out.b = std::ldexp(1.0, closest_to_zero(std::ceil(-1.0 - l), std::floor(6.0 - l)));
  }
  return out;
}

std::size_t choose_scaled_run(std::span<const ScaledRun> runs, double baseline) {
  std::optional<std::size_t> f, u;
  double lowest = baseline;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ScaledRun& run = runs[i];
    if (run.converged) {
      if (!f || total_less(run.objective, runs[*f].objective)) f = i;
    } else if (!u || total_less(run.best_seen, runs[*u].best_seen)) {
      u = i;
    }
    if (!std::isnan(run.best_seen) && (std::isnan(lowest) || run.best_seen < lowest)) {
      lowest = run.best_seen;
    }
  }
  if (!f) return u.value_or(0);
  if (!u) return *f;
  const double fo = runs[*f].objective;
  return lowest < fo - (std::abs(fo) + 1.0) * 1e-6 ? *u : *f;
}

namespace {

// Gamma with the inverse link: the first run on a response scaled towards unit level; when it
// does not reach the fixed-effects-only baseline, up to three further scales, the best run kept.
template <class Call>
glmm::GlmmFit gamma_inverse_search(glmm::workspace::GlmmWorkspace& ws, linalg::MatView design,
                                   std::span<const double> y, std::size_t n, std::size_t p,
                                   std::span<const std::uint32_t> primary,
                                   std::span<const double> beta_start, Call& scaled_call) {
  // 1. Baseline: -2 log L of the model without random effects at the start coefficients.
  std::optional<std::span<const double>> weights;
  if (ws.has_prior_weights) weights = std::span<const double>(ws.prior_weights).first(n);
  double dev = 0.0, sum_log_y = 0.0;
  double m = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    double eta = ws.offset ? (*ws.offset)[i] : 0.0;
    for (std::size_t j = 0; j < p; ++j) eta += design.at(i, j) * beta_start[j];
    m = std::min(m, eta);
    const double mu = 1.0 / std::clamp(eta, 1e-75, 1e75);
    const double r = (y[i] - mu) / mu;
    dev += ws.prior_weights[i] * 2.0 * (r - std::log1p(r));
    sum_log_y += std::log(y[i]);
  }
  const double phi = ws.held_dispersion ? *ws.held_dispersion
                                        : family::gamma_ml_dispersion(weights, n, dev);
  double baseline = std::numeric_limits<double>::infinity();
  if (m > 0.0) {
    const double phi_c = std::clamp(phi, 1e-6, 1e6);
    baseline = dev / phi_c + family::gamma_dispersion_term(weights, n, std::log(phi_c), sum_log_y);
  }
  // 2. The level ratio.
  std::size_t levels = 0;
  for (std::size_t i = 0; i < n; ++i) levels = std::max<std::size_t>(levels, primary[i] + 1);
  std::vector<double> wsum(levels, 0.0), vsum(levels, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    wsum[primary[i]] += ws.prior_weights[i];
    vsum[primary[i]] += ws.prior_weights[i] * y[i];
  }
  double r = 0.0;
  for (std::size_t g = 0; g < levels; ++g) {
    if (vsum[g] > 0.0) r = std::max(r, wsum[g] / vsum[g]);
  }
  const InverseLinkScales sc = inverse_link_scales(r, m);

  std::vector<ScaledRun> runs;
  std::vector<glmm::GlmmFit> outcomes;
  std::vector<SearchState> states;
  const auto record = [&](double s) {
    glmm::GlmmFit out = scaled_call(s);
    double seen = ws.objective;
    if (std::isnan(seen) || out.objective < seen) seen = out.objective;
    runs.push_back({s, out.objective, seen, out.converged != 0});
    outcomes.push_back(out);
  };
  record(sc.s0);
  if (runs[0].converged && runs[0].objective < baseline + (std::abs(baseline) + 1.0) * 1e-6) {
    return outcomes[0];
  }
  for (const double s : {sc.b, sc.a, 2.0 * sc.a}) {
    if (std::any_of(runs.begin(), runs.end(), [s](const ScaledRun& run) { return run.scale == s; })) {
      continue;
    }
    states.push_back(SearchState::take(ws));
    record(s);
  }
  const std::size_t chosen = choose_scaled_run(runs, baseline);
  if (chosen + 1 != runs.size()) states.at(chosen).restore(ws);
  glmm::GlmmFit out = outcomes[chosen];
  out.evaluations = 0;
  for (const glmm::GlmmFit& o : outcomes) out.evaluations += o.evaluations;
  return out;
}

// Scaling the prior weights of a binomial, Poisson or negative-binomial GLMM by c weighs the data
// against the random effects' unit prior: as c goes to 0 the Laplace deviance's dependence on the
// variance, c tr(Lambda' Z' W Z Lambda) to first order, vanishes against its data term and the fit
// goes to the GLM with variance 0. Below an information of 2^-30 (sum of w_i max(y_i, 1), the
// scale of sum w_i Var(y_i) at the data; for binomial proportions sum w_i) that dependence falls
// under the tolerances of the outer optimisation: seeded scans ended there at spurious interior
// variances near 1e-7, or anywhere on a flat objective below 1e-100. The quadrature deviance,
// a sum over nodes per cluster, loses it sooner: below 2^-10 its scans ended at the start
// variance. Such a fit is not run.
constexpr double kLeastWeightInformation = 0x1p-30;
constexpr double kLeastWeightInformationAgq = 0x1p-10;
// Weights times c growing weigh the data c times above the random effects: the fit goes to the
// fixed-effects fit of the groups, with the intercept and variance set by the group effects'
// spread, an O(1) share of a deviance that grows as c. The Laplace road profiles the fixed
// effects in its inner solve and reaches that limit up to the deviance's rounding; the quadrature
// road searches them with the covariance parameters, on a scale from the prior-weighted design in
// which the intercept's direction is flat: seeded Poisson, negative-binomial and binomial fits of
// 48 rows with 5 nodes at weights times 1e6 to 1e10 converged with no note 1% to 90% off the limit
// in the variance (intercepts 0.29 for 0.13), where at 1e4 (an information near 2^21) they were
// within 1e-4. Above an information of 2^24 with weights beyond 2^10 such a fit starts from the
// Laplace fit of the same model (run_glmm_pass), and is not run where that fit fails.
constexpr double kMostWeightInformationAgq = 0x1p24;
constexpr double kHeavyWeightAgq = 0x1p10;

double weight_information(std::span<const double> w, std::span<const double> y, std::size_t n,
                          spec::FamilyTag tag) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += tag == spec::FamilyTag::Binomial ? w[i] : w[i] * std::max(y[i], 1.0);
  }
  return sum;
}

// The GLM's own test for a binomial response with nothing to fit: a plain sum of y that is not
// strictly between 0 and n.
bool constant_binomial(std::span<const double> y) {
  double sum = 0.0;
  for (double v : y) sum += v;
  return !(sum > 0.0 && sum < static_cast<double>(y.size()));
}

// The fixed-effect start when the GLM without random effects gave none: zeros, except that a
// constant column takes the offset's mean away and puts the linear predictor at the link of the
// mean response. An offset far out (every row at -1000, which the intercept absorbs) otherwise
// starts the search with every row past the link's clamp, where it can end anywhere: seeded
// negative-binomial fits ended 20 to 800 off in the intercept on a Hessian that is not positive
// definite, where the unshifted fit converges. Only the log links and the binomial links, whose
// linear predictor ranges over every double, are moved.
void absorb_offset(linalg::MatView design, std::span<const double> y, std::size_t n,
                   std::size_t p, spec::Family family, std::span<const double> offset,
                   std::span<double> beta) {
  if (n == 0 || offset.size() < n) return;
  const spec::FamilyTag tag = family.tag;
  const bool binomial = tag == spec::FamilyTag::Binomial;
  const bool log_link = tag == spec::FamilyTag::Poisson ||
                        tag == spec::FamilyTag::NegativeBinomial ||
                        ((tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::InverseGaussian) &&
                         family.link == (tag == spec::FamilyTag::Gamma ? 0 : 1));
  if (!binomial && !log_link) return;
  std::optional<std::size_t> column;
  for (std::size_t j = 0; j < p && !column; ++j) {
    const double c = design(0, j);
    bool constant = c != 0.0 && std::isfinite(c);
    for (std::size_t i = 1; i < n && constant; ++i) constant = design(i, j) == c;
    if (constant) column = j;
  }
  if (!column) return;
  double y_sum = 0.0, off_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    y_sum += y[i];
    off_sum += offset[i];
  }
  const double mean = y_sum / static_cast<double>(n);
  double target = 0.0;
  if (binomial) {
    const double m = std::clamp(mean, 0.05, 0.95);
    target = family.link == 2 ? std::log(-std::log1p(-m)) : std::log(m / (1.0 - m));
    if (family.link == 1) target *= 0.6;  // the probit scale of the logit, for a start
  } else {
    target = std::log(std::max(mean, 0.01));
  }
  const double b = (target - off_sum / static_cast<double>(n)) / design(0, *column);
  if (std::isfinite(b)) beta[*column] = b;
}

}  // namespace

namespace {

GlmmView run_glmm_pass(glmm::workspace::GlmmWorkspace& ws, linalg::MatView design,
                       std::span<const double> y, std::size_t n, std::size_t p, double nb_shape,
                       std::span<const std::uint32_t> primary, const start::StartValues* start,
                       const FitOptions& options, const standardize::ColumnScaling& scaling,
                       bool laplace_started);

}  // namespace

GlmmView run_glmm_on(glmm::workspace::GlmmWorkspace& ws, linalg::MatView design,
                     std::span<const double> y, std::size_t n, std::size_t p, double nb_shape,
                     std::span<const std::uint32_t> primary, const start::StartValues* start,
                     const FitOptions& options, const standardize::ColumnScaling& scaling) {
  return run_glmm_pass(ws, design, y, n, p, nb_shape, primary, start, options, scaling, false);
}

namespace {

GlmmView run_glmm_pass(glmm::workspace::GlmmWorkspace& ws, linalg::MatView design,
                       std::span<const double> y, std::size_t n, std::size_t p, double nb_shape,
                       std::span<const std::uint32_t> primary, const start::StartValues* start,
                       const FitOptions& options, const standardize::ColumnScaling& scaling,
                       bool laplace_started) {
  ws.nb_shape = nb_shape;
  ws.nb_shape_given = laplace_started || (start != nullptr && start->dispersion.has_value());
  GlmmView view{nb_shape, &ws, &scaling, {}, std::nullopt, std::nullopt};
  // Fixed-effect start: the caller's, else a GLM without random effects, else zeros. The GLM
  // also tells whether the response can identify the fixed effects at all: for the families
  // that can separate it runs even under a warm start, so that a warm beta never carries a
  // separated fixed part into the optimisation (whose estimates would run off to the optimiser's
  // limits and still look converged).
  std::vector<double> beta_start(p, 0.0);
  bool separated = false;
  const bool warm = start != nullptr && !start->beta.empty();
  if (warm) {
    std::copy_n(start->beta.begin(), std::min(p, start->beta.size()), beta_start.begin());
  }
  const spec::FamilyTag tag = ws.family_of().tag;
  const bool can_separate = tag == spec::FamilyTag::Binomial || tag == spec::FamilyTag::Poisson ||
                            tag == spec::FamilyTag::NegativeBinomial;
  if (!warm || can_separate) {
    glm::GlmScratchBuf scratch = glm::GlmScratchBuf::make(std::max<std::size_t>(n, 1), p, 0);
    std::optional<std::span<const double>> offset;
    if (options.offset) offset = std::span<const double>(*options.offset);
    // Without the rotated rows' step: where X'WX has no factor at any start the offset is
    // absorbed instead, and the searches from the GLM optimum that step reaches end lower in
    // some far-offset binary designs than from the absorbed start.
    const veltra::glm::IrlsOutcome g = veltra::glm::glm_irls_fit_mapped(
        ws.family_of(), design, y.first(n), {}, nb_shape, std::nullopt, std::nullopt, offset,
        scratch.views(n), standardize::ColumnScaling::identity_for(p), false);
    const bool finite = std::all_of(g.beta.begin(), g.beta.begin() + static_cast<std::ptrdiff_t>(p),
                                    [](double b) { return std::isfinite(b); });
    if (tag == spec::FamilyTag::Binomial && constant_binomial(y.first(n))) {
      // All successes or all failures: the likelihood rises without end as the intercept runs
      // to an infinity, exactly as under complete separation; no coefficient is estimable.
      separated = true;
      std::fill(beta_start.begin(), beta_start.end(), kNaN);
    } else if ((g.converged || g.separated) && finite && g.beta.size() >= p) {
      separated = g.separated;
      if (!warm || separated) std::copy_n(g.beta.begin(), p, beta_start.begin());
    } else if (!warm && offset) {
      absorb_offset(design, y, n, p, ws.family_of(), *offset, beta_start);
    }
  }
  if (separated) {
    // The GLMM is not run: a separated fixed part has no finite optimum.
    ws.unconverged_solves = 0;
    ws.estimates.unconverged_at_end = 0;
    ws.fallback_flags[0] = ws.fallback_flags[1] = 0;
    ws.last_stage = glmm::workspace::LastStage{};
    glmm::nan_fit(view.outcome, ws.estimates, options.targets, 0, 0, 0);
    view.outcome.separated = 1;
    std::fill_n(ws.params.begin(), ws.n_theta, kNaN);
    std::copy(beta_start.begin(), beta_start.end(),
              ws.params.begin() + static_cast<std::ptrdiff_t>(ws.n_theta));
    std::copy(beta_start.begin(), beta_start.end(), ws.estimates.beta_estimate.begin());
    scaling.beta_to_caller(ws.estimates.beta_estimate);
    return view;
  }
  if (options.weights && tag != spec::FamilyTag::Gamma) {
    const double information = weight_information(*options.weights, y, n, tag);
    const bool agq = ws.nagq > 1;
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, (*options.weights)[i]);
    const bool heavy = agq && largest > kHeavyWeightAgq && information > kMostWeightInformationAgq;
    if (heavy && !laplace_started) {
      // The Laplace road profiles the fixed effects in its inner solve and reaches the limit,
      // on a workspace of its own (its search plan differs from the quadrature one). The
      // quadrature search started there stays at the limit; from its own start it stops on the
      // flat intercept direction. A Laplace fit that fails or is held by its deviance's
      // rounding leaves the quadrature fit refused: the quadrature deviance rounds alike.
      if (!ws.laplace_start) {
        ws.laplace_start = std::make_unique<glmm::workspace::GlmmWorkspace>(
            glmm::workspace::GlmmWorkspace::from_groupings(ws.groupings, ws.family, ws.link, p,
                                                           ws.prior_weights.size(), 1,
                                                           ws.layout));
      }
      glmm::workspace::GlmmWorkspace& lw = *ws.laplace_start;
      prep_glmm_design(lw, n, options, primary, {});
      const GlmmView first =
          run_glmm_pass(lw, design, y, n, p, nb_shape, primary, start, options, scaling, false);
      const std::size_t width = lw.n_theta + p;
      const bool usable = first.outcome.converged != 0 && first.outcome.precision_limited == 0 &&
                          !first.weight_information && !first.weight_ceiling &&
                          lw.params.size() >= width &&
                          std::all_of(lw.params.begin(),
                                      lw.params.begin() + static_cast<std::ptrdiff_t>(width),
                                      [](double v) { return std::isfinite(v); });
      if (usable) {
        start::StartValues laplace;
        laplace.theta.assign(lw.params.begin(),
                             lw.params.begin() + static_cast<std::ptrdiff_t>(lw.n_theta));
        laplace.beta.assign(lw.params.begin() + static_cast<std::ptrdiff_t>(lw.n_theta),
                            lw.params.begin() + static_cast<std::ptrdiff_t>(width));
        const double shape = tag == spec::FamilyTag::NegativeBinomial ? lw.nb_shape : nb_shape;
        // The quadrature gradient search loses its steps to the rounding of a deviance this
        // large (it fell back to the derivative-free stages on every seeded fit from 1e6 on):
        // the joint stage alone polishes the Laplace point, and keeps it unless it finds a
        // gain beyond the deviance's rounding.
        const bool gradient = ws.grad_search_warm;
        ws.grad_search_warm = false;
        GlmmView quadrature = run_glmm_pass(ws, design, y, n, p, shape, primary, &laplace,
                                            options, scaling, true);
        ws.grad_search_warm = gradient;
        return quadrature;
      }
    }
    if ((heavy && !laplace_started) ||
        information < (agq ? kLeastWeightInformationAgq : kLeastWeightInformation)) {
      ws.unconverged_solves = 0;
      ws.estimates.unconverged_at_end = 0;
      ws.fallback_flags[0] = ws.fallback_flags[1] = 0;
      ws.last_stage = glmm::workspace::LastStage{};
      glmm::nan_fit(view.outcome, ws.estimates, options.targets, 0, 0, 0);
      std::fill_n(ws.params.begin(), ws.n_theta + p, kNaN);
      std::fill(ws.estimates.beta_estimate.begin(), ws.estimates.beta_estimate.end(), kNaN);
      if (heavy) {
        view.weight_ceiling = kMostWeightInformationAgq;
      } else {
        view.weight_information = agq ? kLeastWeightInformationAgq : kLeastWeightInformation;
      }
      return view;
    }
  }
  if (ws.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma)) {
    ws.held_dispersion.reset();
    ws.start_dispersion.reset();
    if (options.dispersion) ws.held_dispersion = *options.dispersion / ws.eta_scale;
    if (start != nullptr && start->dispersion) {
      ws.start_dispersion = *start->dispersion / ws.eta_scale;
    }
  } else {
    ws.held_dispersion.reset();
    ws.start_dispersion.reset();
  }
  ws.start_near_optimum = options.start_near_optimum;
  ws.start_from_laplace = laplace_started;
  std::optional<std::span<const double>> theta_start;
  if (start != nullptr && !start->theta.empty()) {
    theta_start = std::span<const double>(start->theta);
  }
  // One optimisation on the response divided by s (a power of two: exact), its estimates mapped
  // back to the caller's response.
  const std::size_t n_theta = ws.n_theta;
  const auto scaled_call = [&](double s) {
    glmm::GlmmFit out;
    const double weight_scale = ws.eta_scale;
    ws.response_scale = 1.0;
    if (s == 1.0) {
      glmm::fit_glmm(out, ws, design, y, primary, options.targets, theta_start, beta_start, n,
                     options.wald_se, scaling);
      ws.eta_scale = weight_scale;
      return out;
    }
    std::vector<double> ys(n), bs(beta_start.begin(), beta_start.end()), ts;
    for (std::size_t i = 0; i < n; ++i) ys[i] = y[i] / s;
    for (double& b : bs) b *= s;
    std::optional<std::span<const double>> theta_scaled;
    if (theta_start) {
      ts.assign(theta_start->begin(), theta_start->end());
      for (double& t : ts) t *= s;
      theta_scaled = std::span<const double>(ts);
    }
    if (ws.offset) {
      for (double& o : *ws.offset) o *= s;
    }
    glmm::fit_glmm(out, ws, design, ys, primary, options.targets, theta_scaled, bs, n,
                   options.wald_se, scaling);
    ws.eta_scale = weight_scale;
    if (ws.offset) {
      for (double& o : *ws.offset) o /= s;
    }
    ws.response_scale = s;
    for (std::size_t j = 0; j < n_theta + p; ++j) ws.params[j] /= s;
    glmm::GlmmEstimates& est = ws.estimates;
    for (double& b : est.beta_estimate) b /= s;
    // The variances stay on the fitted response's scale: their standard errors map back over s
    // (glmm_view_to_fit), where a variance over s^2 would leave the doubles first (a Gamma
    // response near 1e200 has standard errors near 1e-201, variances near 1e-402).
    est.coef_covariance /= s * s;
    est.theta_covariance /= s * s;
    est.wald_factor /= s;
    est.covariance_root /= s;
    for (std::size_t i = 0; i < n; ++i) est.fitted[i] *= s;
    const double jacobian = 2.0 * static_cast<double>(n) * std::log(s);
    out.objective += jacobian;
    ws.objective += jacobian;
    return out;
  };
  const bool inverse_gamma =
      ws.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma) && ws.link != 0;
  view.outcome = inverse_gamma
                     ? gamma_inverse_search(ws, design, y, n, p, primary, beta_start, scaled_call)
                     : scaled_call(1.0);
  view.nb_shape = ws.nb_shape;
  return view;
}

}  // namespace

Fit glmm_view_to_fit(const GlmmView& view, std::span<const double> y, std::size_t n,
                     std::size_t p, std::uint8_t family_tag, const FitOptions& options) {
  const glmm::workspace::GlmmWorkspace& w = *view.workspace;
  const glmm::GlmmEstimates& est = w.estimates;
  const glmm::GlmmFit& o = view.outcome;
  const standardize::ColumnScaling& scaling = *view.scaling;
  const lmm::LmmGroupings& lay = w.groupings;
  const std::size_t n_theta = w.n_theta;
  const double obj = o.objective;
  const bool finite = std::isfinite(obj);
  const bool converged = o.converged != 0;
  const std::span<const double> theta(w.params.data(), n_theta);
  const auto tag = static_cast<spec::FamilyTag>(family_tag);
  Fit fit;

  // 1-2. Coefficients and standard errors.
  fit.beta.assign(est.beta_estimate.begin(), est.beta_estimate.end());
  fit.se.assign(p, kNaN);
  for (std::uint32_t t : options.targets) {
    if (t >= est.coef_variance.size() || t >= p) {
      throw Fault("glmm_view_to_fit: target beyond the coefficients");
    }
    const double v = est.coef_variance[t];
    if (std::isfinite(v) && v >= 0.0) fit.se[t] = std::sqrt(v) / w.response_scale;
  }
  // 3-4. Theta on the caller's scale and the variance components.
  const auto [theta_c, mask] = lmm::re_map::theta_to_caller_vec(lay, theta, converged, scaling);
  if (!finite) {
    fit.tau2.assign(n_theta, kNaN);
    fit.dispersion = kNaN;
  } else {
    fit.tau2.resize(n_theta);
    for (std::size_t i = 0; i < n_theta; ++i) fit.tau2[i] = theta_c[i] * theta_c[i];
    if (tag == spec::FamilyTag::NegativeBinomial) {
      fit.dispersion = view.nb_shape;
    } else if (tag == spec::FamilyTag::Gamma) {
      fit.dispersion = options.dispersion ? *options.dispersion : w.eta_scale * w.dispersion;
    } else {
      fit.dispersion = 1.0;
    }
    fit.varcorr = common::assemble_varcorr(theta, lay, scaling, 1.0);
  }
  // 5. Standard errors of the standard deviations.
  fit.stddev_se.assign(n_theta, kNaN);
  if (converged) {
    for (const lmm::re_map::BlockRef& b : lmm::re_map::theta_blocks(lay)) {
      block_stddev_se(lay, b.grouping, b.k, b.offset, theta, est.theta_covariance, scaling,
                      fit.stddev_se);
    }
  }
  // 6-7. Covariance and fitted means.
  fit.vcov.assign(p, std::vector<double>(p, kNaN));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      fit.vcov[i][j] =
          est.coef_covariance(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }
  if (scaling.has_units() && converged) {
    // A column far from unit scale: the covariance at the coefficients' units from the
    // covariance's factor columns f_i (V_ij = f_i . f_j), each times its unit before the products
    // that underflow or overflow on the caller's scale.
    const auto pp = static_cast<Eigen::Index>(p);
    std::vector<std::vector<double>> at_units = common::nan_vcov(p);
    if (est.wald_factor.cols() == pp) {
      Eigen::MatrixXd f = est.wald_factor;
      for (Eigen::Index j = 0; j < pp; ++j) f.col(j) *= scaling.unit(static_cast<std::size_t>(j));
      for (std::uint32_t a : options.targets) {
        for (std::uint32_t b : options.targets) {
          const auto ia = static_cast<Eigen::Index>(a);
          const auto ib = static_cast<Eigen::Index>(b);
          at_units[a][b] = f.col(ia).dot(f.col(ib));
        }
      }
    }
    common::set_units(fit, std::move(at_units), scaling, options.targets);
  }
  fit.fitted.assign(est.fitted.begin(),
                    est.fitted.begin() + static_cast<std::ptrdiff_t>(std::min(n, est.fitted.size())));
  // 8-9. Random effects, b = Lambda u on the caller's scale, level after level.
  fit.ranef_levels = common::ranef_level_counts(lay);
  if (converged && w.layout == glmm::workspace::kLayoutPacked) {
    // The packed layout keeps the modes in the kernel layout of every block.
    fit.ranef = common::assemble_ranef_sparse(theta, lay, w.mode_best, scaling);
  } else if (converged && w.layout == glmm::workspace::kLayoutStructured) {
    // The structured layout: cluster after cluster, then every further block level-major.
    fit.ranef = common::assemble_ranef_sparse(theta, lay, w.mode_best, scaling, true);
  } else if (converged) {
    const std::size_t q = lay.q;
    std::vector<double> m(q * q, 0.0);
    lmm::re_map::unpack_block(theta, 0, q, m);
    lmm::re_map::kernel_rows_to_caller(lay, 0, q, q, m, scaling);
    fit.ranef.reserve(lay.n_groups * q);
    for (std::size_t g = 0; g < lay.n_groups; ++g) {
      for (std::size_t r = 0; r < q; ++r) {
        double b = 0.0;
        for (std::size_t c = 0; c < q; ++c) b += m[r * q + c] * w.mode_best[g * q + c];
        fit.ranef.push_back(b);
      }
    }
  }
  // 10-11. Deviance and log-likelihood.
  fit.deviance = finite ? obj : kNaN;
  if (!finite) {
    fit.loglik = kNaN;
  } else if (tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::NegativeBinomial) {
    fit.loglik = -obj / 2.0;
  } else {
    std::optional<std::span<const double>> pw;
    if (w.has_prior_weights) pw = std::span<const double>(w.prior_weights).first(n);
    fit.loglik = -obj / 2.0 + family::saturated_loglik(tag, y.first(n), pw, view.nb_shape);
  }
  // 12. Diagnostics.
  FitDiagnostics record;
  record.snapped_mask = mask ? *mask : o.pinned_mask;
  record.min_pivot = est.pivot_ratio;
  record.min_pivot_col = est.pivot_column;
  record.ill_conditioned = est.pivot_ratio < 1e-12;
  const bool had_gradient_stage = w.last_stage.code != kOuterStopNone;
  record.outer_decrement = had_gradient_stage ? w.grad_decrement : kNaN;
  record.n_grad = had_gradient_stage ? w.last_stage.payload : 0;
  record.outer_stop = outer_stop_code(w.last_stage.code);
  record.pirls_exhausted = w.unconverged_solves;
  record.pirls_final_eval = est.unconverged_at_end != 0;
  if (o.boundary > 2) throw Fault("glmm_view_to_fit: boundary code beyond 2");
  record.boundary_hit = o.boundary;
  record.converged = converged;
  record.hessian_se_fallback = o.hessian_se_fallback != 0;
  record.exact_profile_fallback = o.exact_profile_fallback != 0;
  record.gradient_search_fallback = o.gradient_search_fallback != 0;
  record.se_unavailable = o.se_unavailable != 0;
  record.precision_limited = o.precision_limited != 0;
  record.separated = o.separated != 0;
  fit.diagnostics = common::materialize_diagnostics(record, p, fit.varcorr);
  if (view.weight_information) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        message::format(
            "the prior weights are too small for the objective to resolve the random effects "
            "(the sum of w times max(y, 1), of w for a binomial, is below 2^{}); as the weights "
            "shrink the fit goes to the GLM with variance 0",
            std::ilogb(*view.weight_information)),
        {}});
  }
  if (view.weight_ceiling) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        message::format(
            "the prior weights are too large for the quadrature search to resolve the random "
            "effects (the sum of w times max(y, 1), of w for a binomial, is above 2^{} with "
            "weights above 2^{}) and the Laplace fit (nagq = 1) it starts from failed; as the "
            "weights grow the fit goes to the fixed-effects fit of the groups",
            std::ilogb(*view.weight_ceiling), std::ilogb(kHeavyWeightAgq)),
        {}});
  }
  // 13. A theta entry on its bound.
  if (finite) {
    for (std::size_t i = 0; i < n_theta; ++i) {
      if (std::abs(w.response_scale * theta[i]) >= kThetaLimit) {
        fit.diagnostics.notes.emplace_back(note::VarianceAtLimit{});
        if (fit.diagnostics.boundary == kBoundaryInterior) {
          fit.diagnostics.boundary = kBoundaryUpperLimit;
        }
        break;
      }
    }
  }
  // A grouping whose growing variance kept lowering the objective: no optimum was reached.
  if (o.rising_grouping != 0) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        "the likelihood keeps rising as the variance of {} grows", {}, o.rising_grouping - 1});
  }
  // A search that ended with rows' means past the doubles (a row at an offset of -700 or
  // beyond that a level's mode carries back takes the level's other rows to e^700 and past): the
  // likelihood still moves with means the log link no longer evaluates, so the fit cannot tell
  // where its optimum lies. A fit whose deviance is past its rounding says that instead.
  if (!converged && o.rows_at_clamp != 0 && o.precision_limited == 0 && o.rising_grouping == 0) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        message::format("the search ended with the linear predictor of {} rows at the log link's "
                        "clamp (|eta| 690 and beyond; it clamps at 700, where the means leave the "
                        "range of doubles): the optimum lies among means the link does not "
                        "evaluate",
                        o.rows_at_clamp),
        {}});
  }
  // A Gamma dispersion on its bound: toward 0 where the random effects reproduce the rows (a
  // level for every row), so the likelihood keeps rising as it shrinks.
  if (o.dispersion_at_bound == 1) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        "the Gamma dispersion ran to its lower bound (1e-6): the random effects take up the "
        "spread of the rows, and the likelihood keeps rising as the dispersion shrinks",
        {}});
  } else if (o.dispersion_at_bound == 2) {
    fit.diagnostics.notes.emplace_back(note::FailureCause{
        "the Gamma dispersion ran to its upper bound (1e6): the likelihood keeps rising as the "
        "dispersion grows",
        {}});
  }
  // 14. Parameters.
  fit.df = 0;
  if (converged) {
    fit.df = n_theta + p;
    if (tag == spec::FamilyTag::NegativeBinomial) fit.df += 1;
    if (tag == spec::FamilyTag::Gamma && !options.dispersion) fit.df += 1;
  }
  // 15. Fixed fields.
  fit.coef_df.assign(p, kNaN);
  fit.n_eval = o.evaluations;
  fit.nobs = n;
  fit.objective = w.nagq == 1 ? kObjectiveLaplace : kObjectiveAgq;
  fit.objective_nodes = w.nagq;
  fit.reml = false;
  // 16. Singular: a standard deviation negligible beside the largest.
  if (converged && !fit.diagnostics.singular && !fit.varcorr.empty()) {
    const std::vector<std::vector<double>> sd = lmm::re_map::kernel_stddevs(lay, theta);
    double largest = -std::numeric_limits<double>::infinity();
    for (const auto& block : sd) {
      for (double v : block) largest = std::fmax(largest, v);
    }
    bool singular = false;
    if (largest > 0.0) {
      for (const auto& block : sd) {
        for (double v : block) singular = singular || v <= kSingularRatio * largest;
      }
    }
    fit.diagnostics.singular = singular;
  }
  return fit;
}

Fit degenerate_glmm_fit(std::size_t n, std::size_t p, std::size_t n_theta, std::uint8_t nagq) {
  Fit fit = common::nan_fit(n, p, n_theta);
  fit.objective = nagq == 1 ? kObjectiveLaplace : kObjectiveAgq;
  fit.objective_nodes = nagq;
  fit.reml = false;
  return fit;
}

}  // namespace veltra::fit::glmm_road
