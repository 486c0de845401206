#include "glmm/fit_glmm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "fault.h"
#include "family/likelihood.h"
#include "fit/glm.h"
#include "glm/separation.h"
#include "glmm/assembled/packed_schur_gradient.h"
#include "glmm/finishing.h"
#include "glmm/grad_search.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/structured.h"
#include "glmm/profiled_eval.h"
#include "glmm/rising_variance.h"
#include "glmm/se/se.h"
#include "linalg/cholesky.h"
#include "lmm/estimates.h"
#include "lmm/re_map.h"
#include "ols/stats.h"

namespace veltra::glmm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The `rx_se` code of a fit without standard errors.
constexpr std::uint8_t kNoStandardErrors = 2;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// Value the optimizer sees for a failed evaluation.
constexpr double kFailedValue = 1e30;
// Half-width of the coordinate probes around a pinned point.
constexpr double kProbe = 0.001;
// ln(1e6) - 1e-6: a Gamma log dispersion this far out sits on its bound.
constexpr double kGammaLogDispFail = 13.815509557964274;
// The floor of the diagonal theta entries when the stages continue from an interior stop (the
// floor of a caller's covariance start).
constexpr double kContinueFloor = 0.01;
// A conditioning of X'WX below this makes the Hessian use the search coordinates.
constexpr double kHessianPivot = 0.001;
// From a start next to the optimum the gradient search runs only on a crossed tail of fewer
// columns: a gradient inverts the tail, and from this size on the derivative-free joint stage
// reaches the optimum for less. Measured on crossed Poisson fits with two or three rows per
// level (8-core Xeon, one core; two sub-model refits): 200 columns 0.083-0.11 s against
// 0.090-0.15 s with the gradient search, 300 columns 0.070 s against 0.148 s, 450 columns 0.08
// s against 0.32 s; at 24 to 100 columns neither was consistently faster (within 0.015 s of
// each other, either way).
constexpr std::size_t kNearStartTail = 200;
// After an interior binomial optimum of data that the fixed effects with the groups' columns
// separate (settled means that put every binary row on its side of 1/2, and the separation
// test's verdict; or a level whose responses are all 0 or all 1, where the likelihood can rise
// further out: see follow_rising_variance), the stages restart with every standard deviation 5
// times larger (the variances 25 times), the fixed effects as they are; when that finds nothing
// lower, once more 25 times larger (a rise can lie beyond a ridge that a start 5 times out still
// falls back from).
constexpr double kRiseFactors[] = {5.0, 25.0};
// The separation test of the rows the levels at one end leave runs on designs of at most this
// many cells (rows times columns). Groups separate those rows only where they are few for the
// columns: on seeded designs every one where they did had at most 600 cells. The test costs
// 0.3 ms of a 1.6 ms fit at 4,400 cells, 10 ms of 26 ms at 84,000.
constexpr std::size_t kRestCells = 2000;
// A row of a level at one end that the settled fit gives a probability of its own response
// below this is held back from it: the level's mode would gain by reaching it (a row whose
// offset puts it at the link's clamp, 640 log-likelihood units on seeded designs), however
// precise the settled standard deviations. Rows of ordinary designs' levels at one end had 0.22
// or more.
constexpr double kHeldBack = 1e-3;
// Restarts that each reach a lower objective further out before the fit is reported as rising.
constexpr int kRiseRounds = 3;
// The separation test runs on designs of at most this many cells (rows times the fixed-effect
// and group columns): its QR and simplex are then a small share of the fit. Groups separate the
// data in designs with few rows per group; larger designs are not tested.
constexpr std::size_t kSeparationCells = 200000;

enum class Outcome : std::uint8_t { Failed = 0, Accepted = 1, Unsettled = 2 };

// The start shape under heavy weights: at most this many rounds of modes and shape, each shape
// found to a bracket of kStartShapeBracket of the searched coordinate's unit, ending when the log
// shape moves by no more than kStartShapeSettled of that unit (the searches refine it from there).
constexpr int kStartShapeCycles = 5;
constexpr double kStartShapeBracket = 1e-3;
constexpr double kStartShapeSettled = 1e-2;
// How many times the negative binomial's rounding counts against the precision bound
// (Driver::rounding_limited).
constexpr double kNbRounding = 16.0;

// Negative binomial: the log shape in [lower, upper] at which the log-likelihood of y at the
// means mu (prior weights w) is largest, by golden section to a bracket narrower than `width`;
// NaN where that log-likelihood is not finite.
double nb_log_shape_at_means(std::span<const double> y, std::span<const double> mu,
                             std::optional<std::span<const double>> w, double lower,
                             double upper, double width) {
  constexpr double kGolden = 0.6180339887498949;
  const auto f = [&](double t) { return fit::glm::nb_profile_loglik(y, mu, w, std::exp(t)); };
  double a = lower, b = upper;
  double c = b - kGolden * (b - a), d = a + kGolden * (b - a);
  double fc = f(c), fd = f(d);
  for (int it = 0; it < 200 && b - a >= width; ++it) {
    if (!std::isfinite(fc) || !std::isfinite(fd)) return std::numeric_limits<double>::quiet_NaN();
    if (fc > fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - kGolden * (b - a);
      fc = f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + kGolden * (b - a);
      fd = f(d);
    }
  }
  return (a + b) / 2.0;
}

double moderate(double v) {
  return std::isnan(v) ? kFailedValue : std::clamp(v, -kMax, kFailedValue);
}

using optim::bobyqa::Status;

class Driver {
 public:
  Driver(GlmmFit& out, workspace::GlmmWorkspace& ws, linalg::MatView x,
         std::span<const double> y, std::span<const std::uint32_t> cluster,
         std::span<const std::uint32_t> reported, std::size_t n, std::uint8_t rx_se,
         const standardize::ColumnScaling& scaling)
      : out_(out), ws_(ws), x_(x), y_(y), cluster_(cluster), reported_(reported), n_(n),
        rx_se_(rx_se), scaling_(scaling) {
    r_ = ws.n_theta;
    p_ = ws.n_beta;
    const auto tag = static_cast<spec::FamilyTag>(ws.family);
    gamma_ = tag == spec::FamilyTag::Gamma;
    nb_ = tag == spec::FamilyTag::NegativeBinomial;
    d_ = gamma_ || nb_ ? 1 : 0;
    n_all_ = r_ + p_ + d_;
    estimated_dispersion_ = d_ == 1 && !(gamma_ && ws.held_dispersion);
  }

  void run(std::optional<std::span<const double>> theta_start, std::span<const double> beta_start);

 private:
  // --- evaluation -------------------------------------------------------------------------
  // (family parameter, dispersion) for log dispersion d (ignored without a coordinate).
  std::pair<double, double> dispersion_args(double d) const {
    if (gamma_) return {ws_.dispersion, ws_.held_dispersion ? *ws_.held_dispersion : std::exp(d)};
    if (nb_) return {std::exp(d), 1.0};
    return {ws_.dispersion, 1.0};
  }
  double dispersion_term(double d) const {
    if (gamma_) {
      std::optional<std::span<const double>> w;
      if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
      return family::gamma_dispersion_term(w, n_, d, sum_log_y_);
    }
    if (nb_) return -2.0 * fit::glm::nb_saturated_loglik_grouped(count_groups_, std::exp(d));
    return 0.0;
  }
  // The Laplace deviance at params (theta, fixed effects in design coordinates), its inner solve
  // started from the saved mode.
  double deviance_at(std::span<const double> params, double family_param, double dispersion,
                     std::uint32_t& unconverged) {
    std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
    return deviance::laplace_deviance(data_, ws_.nagq, params, ws_.beta, ws_.pirls, family_param,
                                      dispersion, ws_.pirls_tol.value_or(0.0),
                                      deviance::deviance_buffers(ws_), ws_.weights_work, 0,
                                      ws_.pirls_tol.has_value(), unconverged);
  }
  // The Laplace deviance at `params` from the best point's modes moved along their slopes at
  // `slopes_at` (se::packed_newton_deviance); false when its steps do not serve.
  bool predicted_deviance(std::span<const double> params, std::span<const double> slopes_at,
                          double& value) {
    std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
    for (std::size_t k = 0; k < r_ + p_; ++k) {
      const double h = params[k] - slopes_at[k];
      if (h != 0.0) se::move_modes_along_slope(ws_, k, h);
    }
    return se::packed_newton_deviance(ws_, data_, params, value);
  }
  // The Laplace deviance at theta = x[0..R) with the fixed effects profiled by the inner solve
  // (plain profile) from beta, which receives them; its solve started from the saved mode.
  double profile_at(std::span<const double> x, std::span<const double> beta, double family_param,
                    double dispersion) {
    std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
    std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p_), ws_.beta.begin());
    std::uint32_t unconverged = 0;
    ws_.border.read_after = true;  // scale_from_info reads the border this solve leaves
    const double v = deviance::laplace_deviance(data_, 1, x.first(r_), ws_.beta, ws_.pirls,
                                                family_param, dispersion,
                                                ws_.pirls_tol.value_or(0.0),
                                                deviance::deviance_buffers(ws_), ws_.weights_work,
                                                1, ws_.pirls_tol.has_value(), unconverged);
    ws_.border.read_after = false;
    return v;
  }
  // The fixed-effect scale from the information of the profiled fixed effects that the last
  // profile evaluation left (the factor of its border), when that evaluation was finite.
  bool scale_from_info(double profile_value) {
    if (!std::isfinite(profile_value)) return false;
    double total = 0.0;
    for (std::size_t i = 0; i < n_; ++i) total += ws_.prior_weights[i];
    return ws_.beta_scale.set_info(linalg::mut_view_of(ws_.border.border), total);
  }
  // A point with its fixed effects in search coordinates, mapped into the scale's buffer.
  std::span<const double> design_point(std::span<const double> y) {
    std::vector<double>& buf = ws_.beta_scale.eval_buf;
    if (buf.size() != n_all_) throw Fault("fit_glmm: evaluation buffer of the wrong length");
    std::copy(y.begin(), y.end(), buf.begin());
    ws_.beta_scale.from_search(std::span<double>(buf).subspan(r_, p_));
    return buf;
  }
  void to_design(std::span<double> x) { ws_.beta_scale.from_search(x.subspan(r_, p_)); }
  // Whether the rounding of the objective, deviance plus dispersion term, hides the differences
  // the search had to see (precision_limited). The negative binomial's objective is the sum of
  // two terms of the size of its prior weights, the deviance and the shape's term, which move
  // with the shape by far more than their sum does, so their roundings do not cancel: seeded
  // fits of one grouping whose two terms added to 2e13-3e13 (weights times 1e11) converged at
  // variances 1% to 10% off, crossed ones at 6e12 up to 9% off, where Poisson fits at a
  // deviance of 4e13 were within 6%. Counted kNbRounding times, that rounding fails those fits;
  // the ones it leaves (seeded designs of 30-400 rows up to weights times 1e10) are within 3%.
  bool rounding_limited(double deviance, double term, double s_sum) const {
    if (!nb_) return precision_limited(deviance, s_sum);
    return precision_limited(kNbRounding * (std::abs(deviance) + std::abs(term)), s_sum);
  }
  void to_search(std::span<double> x) { ws_.beta_scale.to_search(x.subspan(r_, p_)); }

  // --- sections ---------------------------------------------------------------------------
  void set_up(std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start);
  bool covariance_stage();
  // Negative binomial under heavy prior weights: the start's log shape moved to the one that
  // fits best at the start point's conditional means (see nb_shape_scale).
  void settle_start_shape(std::span<double> x);
  void gradient_stages();
  void use_quadrature_gradient(GradSearch& search);
  optim::bobyqa::Result rescaled_dispersion_run(ProfiledEvaluator& ev, optim::bobyqa::Solver& solver,
                                                std::vector<double>& failed);
  void expand_columns(ProfiledEvaluator& ev, optim::bobyqa::Result& res,
                      std::span<const double> lower, std::span<const double> upper);
  double start_evaluation(std::span<const double> point, double d, std::uint8_t mode, bool save,
                          std::uint32_t& unconverged);
  void joint_stage();
  void joint_run(bool rescaled);
  // The joint configuration with initial trust radius 0.1, built on first use and kept in the
  // workspace for the rest of the fit.
  optim::bobyqa::Solver& joint_polish_solver();
  // The covariance-only and joint stages, as the outcome and the fit kind call for them.
  void run_stages();
  // The covariance-only stage's exact-profile record against the later road's result, then
  // dropped.
  void take_fallback();
  void finish();
  // The settled point checked, pinned or refitted and assembled; an interior point whose Hessian
  // is not positive definite continues the stages once.
  void settle_checked();
  // Binomial: whether the settled means put every row on the side of 1/2 of its response (all
  // responses 0 or 1). An O(n) look that ordinary designs fail, before the separation test.
  bool means_classify_every_row() const;
  // Binomial: the rows of the levels of a grouping whose responses are all 0, or all 1 (1 in
  // the mask; empty when there is no such level, or the design is too large for the separation
  // test). Such a level's indicator alone separates the data, and its mode runs out as its
  // variance grows. An O(n) look. (A level of counts that are all 0 does the same to a Poisson
  // or negative binomial mode, but on seeded designs the likelihood did not rise with the
  // variance there: neither these fits' restarts further out nor glmmTMB's did better,
  // tests/reference/glmm_zero_groups.R.)
  std::vector<std::uint8_t> rows_of_levels_at_one_end() const;
  // Rows times the columns of the separation test: the fixed effects and one indicator per
  // level of every grouping the layout keeps codes for.
  std::size_t separation_cells() const;
  // Whether the fixed effects with the indicator columns of the groups separate the response
  // (glm::separable) over the rows the mask leaves in (all rows for an empty mask): the
  // likelihood can then rise as a variance grows. Small designs only.
  bool groups_separate(std::span<const std::uint8_t> left_out = {}) const;
  // Whether the profile (the fixed effects profiled) lies below the settled objective at one of
  // the look's points (rising::profile_falls_along_ray, from ray_base): the search settled
  // short of a rise, or above the fit without random effects. The exact profile where the fit
  // has one; a quadrature fit's deviance at the plain Laplace profile's fixed effects; else
  // (the packed layout) the plain Laplace profile against its own value at the settled point.
  // The point the look found below, its profiled fixed effects and modes stay in look_theta_,
  // look_beta_ and look_mode_ (look_theta_ empty when it found none). At most three
  // evaluations a point, and the settled point's inner solve put back for the readers of the
  // workspace.
  bool profile_falls_further_out();
  // Whether the settled fit gives some row in the mask a probability of its response below
  // kHeldBack.
  bool rows_held_back(std::span<const std::uint8_t> rows) const;
  // The stages once more from the settled point with its standard deviations `factor` times
  // larger; true when they reached a lower objective (settled and assembled there). Without a
  // factor: each of kRiseFactors in turn until one does.
  bool restart_further_out(double factor);
  bool restart_further_out();
  // The stages once more from theta `theta` and fixed effects `beta` (design coordinates); true
  // when they reached a lower objective (settled and assembled there), else the settled point
  // stands.
  bool restart_at(std::span<const double> theta, std::span<const double> beta);
  // The settled theta with every diagonal entry at 0 set to 1 (the default start's): the point
  // that the look and the restarts move further out from. A variance at 0 stays there along
  // the settled point's own ray.
  std::vector<double> ray_base() const {
    std::vector<double> base(ws_.params.begin(), ws_.params.begin() + static_cast<std::ptrdiff_t>(r_));
    for (std::size_t k : ws_.groupings.theta_diag) {
      if (base[k] == 0.0) base[k] = 1.0;
    }
    return base;
  }
  // The fit reported as not converged, the likelihood rising with the variance of the grouping
  // whose factor reached its bound, else of the one whose factor grew the most from `first`.
  void report_rising(std::span<const double> first);
  // After an interior optimum of data the groups separate: restarts further out while they
  // reach a lower objective; after kRiseRounds such restarts, or when a variance reached its
  // bound on the way, the fit is reported as not converged with the grouping whose variance
  // grew the most.
  void follow_rising_variance();
  // Steps from the dispersion on: the final point checked, pinned or refitted, and assembled.
  // False when the fit ended failed.
  bool settle_and_assemble(bool fit_limit_stop);
  // The stages once more from an interior stop whose Hessian is not positive definite. True when
  // they reached a lower objective (the point then stands in x); else the stop is put back.
  bool continue_from_stop(double stop_value);
  void boundary_refit(double start_deviance);
  void assemble(double final_deviance, double dispersion_term, const Pinned& pinned);
  // Steps of the result assembly.
  Eigen::MatrixXd caller_map() const;
  bool hessian_covariance(const Eigen::MatrixXd& t_map, const deviance::DevianceData& se_data,
                          const std::vector<double>& caller_weights, double kept_dispersion,
                          std::vector<double>& point, Eigen::MatrixXd& factor_cols);
  bool hessian_design(se::SeInputs& in, Eigen::MatrixXd& rebuilt, std::vector<double>& point);
  std::pair<std::uint8_t, double> dispersion_border(double kept_dispersion,
                                                    const std::vector<double>& caller_weights) const;
  void covariance_to_design(Eigen::MatrixXd& cov, Eigen::MatrixXd& root);
  bool rx_covariance(const Eigen::MatrixXd& t_map, Eigen::MatrixXd& factor_cols);
  double wald_statistics(const Eigen::MatrixXd& factor_cols);
  double no_standard_errors();
  void write_outcome(double final_deviance, double term, const Pinned& pinned, double s_sum,
                     double joint_wald);

  GlmmFit& out_;
  workspace::GlmmWorkspace& ws_;
  linalg::MatView x_;
  std::span<const double> y_;
  std::span<const std::uint32_t> cluster_;
  std::span<const std::uint32_t> reported_;
  std::size_t n_;
  std::uint8_t rx_se_;
  const standardize::ColumnScaling& scaling_;
  deviance::DevianceData data_;
  std::size_t r_ = 0, p_ = 0, d_ = 0, n_all_ = 0;
  bool gamma_ = false, nb_ = false, estimated_dispersion_ = false;
  double sum_log_y_ = 0.0;
  std::vector<std::pair<double, double>> count_groups_;
  std::vector<double> failed_;
  std::uint64_t evaluations_ = 0;
  double best_ = kInf;
  bool limit_stop_ = false;
  Outcome outcome_ = Outcome::Unsettled;
  bool warm_wins_ = false;
  bool run_gradient_ = false;
  bool warm_restart_ = false;
  // A start next to the optimum goes from the set-up straight to the joint stage.
  bool joint_from_start_ = false;
  // The joint stage follows a covariance-only run (plain profile) rather than the gradient stages.
  bool after_covariance_run_ = false;
  // The start evaluation kept for the covariance-only stage, and the point it was made at.
  std::optional<PendingStart> start_record_;
  std::vector<double> start_record_point_;
  double moment_log_dispersion_ = kNaN;
  // The derivative-free stages search the negative-binomial log shape divided by this power of
  // two (1 but for heavy prior weights, see nb_shape_scale).
  double shape_scale_ = 1.0;
  // The exact-profile result kept when its run was not accepted.
  struct FallbackRecord {
    std::vector<double> params, mode;
    double best = kInf;
    std::uint64_t evaluations = 0;
    bool success = false, limit_stop = false;
  };
  std::optional<FallbackRecord> fallback_;
  // The point below the settled objective that the look found (empty when none), with the
  // fixed effects profiled there.
  std::vector<double> look_theta_, look_beta_;
  // The look's modes at that point, from which the restart there starts its inner solves.
  std::vector<double> look_mode_;
  // The next continue_from_stop starts from the look's point and modes.
  bool offer_look_record_ = false;
  // The last assembly computed the Hessian at an interior point and found it finite but not
  // positive definite: no optimum was reached there.
  bool hessian_not_pd_ = false;
  // The objective the last check evaluation gave (with the dispersion term when it is
  // estimated), on the scale of the stages' best values.
  double final_value_ = kNaN;
};

// The objective at a start point from a zero mode: the fixed effects from the point (mode 0) or
// profiled from them (mode 1, 2), plus the dispersion term. save: keep the mode and the fixed
// effects as the start record's.
double Driver::start_evaluation(std::span<const double> point, double d, std::uint8_t mode,
                                bool save, std::uint32_t& unconverged) {
  ws_.exact_profile.exact_flag = 0;
  std::fill(ws_.pirls.u.begin(), ws_.pirls.u.end(), 0.0);
  std::span<double> beta_arg = ws_.beta_work;
  if (mode != 0) {
    std::copy_n(point.begin() + static_cast<std::ptrdiff_t>(r_), p_, ws_.beta.begin());
    beta_arg = ws_.beta;
  }
  const auto [fp, disp] = dispersion_args(d);
  unconverged = 0;
  double v = deviance::laplace_deviance(data_, ws_.nagq, point, beta_arg, ws_.pirls, fp, disp, 0.0,
                                        deviance::deviance_buffers(ws_), ws_.weights_work, mode,
                                        false, unconverged);
  if (save) {
    std::copy_n(ws_.pirls.u.begin(), ws_.mode_first.size(), ws_.mode_first.begin());
    std::copy_n(ws_.beta.begin(), p_, ws_.beta_first.begin());
  }
  if (estimated_dispersion_) v += dispersion_term(d);
  return v;
}

void Driver::set_up(std::optional<std::span<const double>> theta_start,
                    std::span<const double> beta_start) {
  const lmm::LmmGroupings& g = ws_.groupings;
  if (ws_.layout != workspace::kLayoutPacked && g.extra_slopes_any) {
    throw Fault("GLMM entry: extra_slopes_any on a blocked or structured layout");
  }
  if (ws_.params.size() < n_all_ || ws_.lower.size() < n_all_ || ws_.upper.size() < n_all_) {
    throw Fault("fit_glmm: parameter vector shorter than its count");
  }
  std::span<double> x(ws_.params.data(), n_all_);
  // Default covariance start: identity factors.
  std::vector<double> default_theta(r_, 0.0);
  for (std::size_t k : g.theta_diag) default_theta.at(k) = 1.0;
  bool warm = false;
  if (theta_start) {
    const std::size_t m = std::min(theta_start->size(), r_);
    std::copy_n(theta_start->begin(), m, x.begin());
    for (std::size_t k : g.theta_diag) {
      if (!(x[k] >= 0.01)) x[k] = 0.01;
    }
    for (std::size_t k = 0; k < r_ && !warm; ++k) {
      warm = std::bit_cast<std::uint64_t>(x[k]) != std::bit_cast<std::uint64_t>(default_theta[k]);
    }
  } else {
    std::copy(default_theta.begin(), default_theta.end(), x.begin());
  }
  std::copy_n(beta_start.begin(), std::min(beta_start.size(), p_),
              x.begin() + static_cast<std::ptrdiff_t>(r_));
  // The gradient-search decision reads the start as given (after flooring), before the start
  // comparison below may replace it by the default.
  bool small = true;
  bool large_enough = true;
  for (std::size_t d : g.theta_diag) {
    small = small && std::abs(x[d]) <= 10.0;
    large_enough = large_enough && x[d] >= 0.05;
  }

  data_ = deviance::deviance_data(ws_, x_, y_.first(n_), cluster_.first(n_));
  const std::size_t k = r_ + p_;
  std::optional<std::span<const double>> weights;
  if (ws_.has_prior_weights) weights = std::span<const double>(ws_.prior_weights).first(n_);
  if (nb_) {
    x[k] = std::clamp(std::log(ws_.nb_shape), ws_.lower[k], ws_.upper[k]);
    count_groups_ = nb_count_groups(y_, weights, n_);
    shape_scale_ = nb_shape_scale(weights, n_);
  } else if (gamma_) {
    const double moment = gamma_moment_log_dispersion(
        x_, x.subspan(r_, p_), y_, ws_.prior_weights, data_.offset, ws_.link, n_, ws_.lower[k],
        ws_.upper[k]);
    double phi0 = std::exp(moment);
    if (ws_.held_dispersion) {
      phi0 = *ws_.held_dispersion;
    } else if (ws_.start_dispersion) {
      phi0 = *ws_.start_dispersion;
    }
    x[k] = std::clamp(std::log(phi0), ws_.lower[k], ws_.upper[k]);
    moment_log_dispersion_ = moment;
    for (std::size_t i = 0; i < n_; ++i) sum_log_y_ += std::log(y_[i]);
  }

  std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
  ws_.eta_scale = 1.0;  // the fit driver writes its weight scale back afterwards
  ws_.unconverged_solves = 0;
  ws_.exact_profile.exact_flag = 0;
  fallback_.reset();
  ws_.fallback_flags[0] = ws_.fallback_flags[1] = 0;
  ws_.status_bytes[0] = ws_.status_bytes[1] = ws_.status_bytes[2] = 0;
  ws_.last_stage = workspace::LastStage{};
  failed_.clear();
  workspace::fill_z_f64(g, x_, ws_.z_slopes, n_);

  // Warm covariance start against the default one: the lower start value wins, a tie goes to
  // the default. Neither evaluation counts in the fit's total. With a profiling stage ahead the
  // kept evaluation is its pending first value.
  const std::uint8_t mode = ws_.nagq == 1 ? ws_.profile_mode : 0;
  start_record_.reset();
  warm_wins_ = false;
  if (warm && ws_.start_near_optimum) {
    // A start next to the optimum beats the default one; on crossed layouts with few rows per
    // level the two start evaluations (from zero modes) cost as much as the search from there.
    warm_wins_ = true;
  } else if (warm) {
    ws_.saved_params.assign(x.begin(), x.end());
    const std::span<const double> point(ws_.saved_params.data(), r_ + p_);
    const double dv = d_ ? x[k] : 0.0;
    std::uint32_t warm_unconverged = 0, default_unconverged = 0;
    const double warm_value = start_evaluation(point, dv, mode, mode != 0, warm_unconverged);
    const std::uint8_t warm_flag = ws_.exact_profile.exact_flag;
    std::copy(default_theta.begin(), default_theta.end(), ws_.saved_params.begin());
    const double default_value = start_evaluation(point, dv, mode, false, default_unconverged);
    warm_wins_ = std::isfinite(warm_value) && warm_value < default_value;
    if (warm_wins_) {
      ws_.exact_profile.exact_flag = warm_flag;
      if (mode != 0) start_record_ = PendingStart{warm_value, warm_unconverged};
    } else {
      std::copy(default_theta.begin(), default_theta.end(), x.begin());
      if (mode != 0) {
        std::copy_n(ws_.pirls.u.begin(), ws_.mode_first.size(), ws_.mode_first.begin());
        std::copy_n(ws_.beta.begin(), p_, ws_.beta_first.begin());
        start_record_ = PendingStart{default_value, default_unconverged};
      }
    }
    std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
    if (start_record_) start_record_point_.assign(x.begin(), x.end());
  }
  if (nb_ && shape_scale_ < 1.0) settle_start_shape(x);
  ws_.saved_params.assign(x.begin(), x.end());

  // Gradient-search decision: a caller's start far out, or a scalar random effect with many
  // rows per group, is left to the derivative-free stages. Quadrature fits search by gradient
  // only with few rows per group (where quadrature pays), and from a caller's start only when it
  // is neither far out nor near the boundary; the workspace allows it only for the shapes whose
  // quadrature gradient is analytic (agq_gradient::covers).
  warm_restart_ = false;
  ws_.grad_decrement = kNaN;
  ws_.grad_outcome = 255;
  // A cold fit of the packed layout held in the Schur form takes its gradient there where it
  // pays (assembled::packed_schur_gradient_serves): crossed Poisson fits with random slopes
  // (675-1,130 rows, 560-900 modes, four and six covariance parameters) reach the optimum in
  // 16-29 evaluations (84-92 where a variance ends near zero and the polish follows) where the
  // derivative-free stages take 132-283. Warm starts (the refits) keep their road.
  const bool packed_gradient = !theta_start && assembled::packed_schur_gradient_serves(ws_);
  const bool enabled =
      (theta_start ? ws_.grad_search_warm : ws_.grad_search_cold) || packed_gradient;
  run_gradient_ = false;
  const bool near = ws_.start_near_optimum && warm_wins_;
  const bool near_large_tail = near && ws_.layout == workspace::kLayoutStructured &&
                               pirls::blocked_extras::StructuredDims::of(g).t >= kNearStartTail;
  if (enabled && !near_large_tail) {
    const double groups = static_cast<double>(std::max<std::size_t>(g.n_groups, 1));
    const bool few_rows = static_cast<double>(n_) < 50.0 * groups;
    if (ws_.nagq == 1) {
      bool vector = g.q > 1;
      for (std::size_t len : g.theta_col_len) vector = vector || len > 1;
      run_gradient_ = !theta_start || (small && (few_rows || vector));
    } else {
      run_gradient_ = few_rows && (!warm || (small && large_enough));
    }
  }
  // A covariance-only run brings theta near the optimum for the joint stage; a start next to
  // the optimum that no gradient search moves is there already. Under the exact profile the run
  // also ends a cold fit, so it is left out only where the gradient search was left out for
  // its tail. Measured on a crossed Poisson fit with a random slope (3,800 rows, packed layout,
  // plain profile): 85 evaluations where the two stages took 129, the deviance within 2e-10;
  // on seeded crossed Poisson designs with three groupings and a random slope the deviance
  // moved by up to 2e-8, about the optimizer's noise (cold fits spread as much).
  joint_from_start_ = near && !run_gradient_ && (near_large_tail || ws_.profile_mode == 1);
}

// The searched log shape is divided by shape_scale_, so that its trust region is that of unit
// weights; a start shape as far from the optimum as the GLM's without random effects (ln 1.76
// for ln 2.88 on a seeded design) is then hundreds of thousands of trust radii away, and the
// searches wandered off in theta on the way (variances of 3e5 at weights times 1e11). The
// start's shape is the best one at the conditional means of the start point (its fixed effects
// profiled) instead, the modes and the shape settled in turn: once the weights are heavy the
// optimum's shape moves little with theta. The start evaluations count in the fit's total.
void Driver::settle_start_shape(std::span<double> x) {
  const std::size_t k = r_ + p_;
  std::optional<std::span<const double>> w;
  if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
  for (int cycle = 0; cycle < kStartShapeCycles; ++cycle) {
    ++evaluations_;
    const double v = profile_at(x, x.subspan(r_, p_), std::exp(x[k]), 1.0);
    if (!std::isfinite(v)) break;
    std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
    const std::span<const double> mu = std::span<const double>(ws_.pirls.mu).first(n_);
    const double t = nb_log_shape_at_means(y_.first(n_), mu, w, ws_.lower[k], ws_.upper[k],
                                           kStartShapeBracket * shape_scale_);
    if (!std::isfinite(t)) break;
    const double moved = std::fabs(t - x[k]);
    x[k] = t;
    if (moved <= kStartShapeSettled * shape_scale_) break;
  }
  std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
}

// The quadrature gradient of the search: the workspace's, with its row index refilled for this
// fit's clusters.
void Driver::use_quadrature_gradient(GradSearch& search) {
  if (!agq_gradient::covers(ws_)) throw Fault("gradient search: quadrature fit without its gradient");
  search.use_quadrature_gradient(workspace::quadrature_gradient(ws_, p_, cluster_.first(n_)));
}

// The gradient search, its polish and the exit steps: the fixed effects back in design
// coordinates, the pre-search point back after a diverged search, the outcome settled (accepted,
// failed) or left unsettled for the derivative-free stages.
void Driver::gradient_stages() {
  const std::size_t k = r_ + p_;
  const std::size_t n_search = k + (gamma_ && estimated_dispersion_ ? 1 : 0);
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<double> xs = x.first(n_search);
  std::span<const double> lower(ws_.lower.data(), n_search);
  std::span<const double> upper(ws_.upper.data(), n_search);
  const std::vector<double> pre_search(x.begin(), x.end());
  ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  to_search(x);
  const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
  (void)fp;
  GradSearch search(ws_, data_, gamma_ && estimated_dispersion_, gamma_ ? disp : 1.0, sum_log_y_,
                    failed_);
  if (ws_.nagq >= 2) use_quadrature_gradient(search);
  const GradStageResult res = run_grad_stage(search, ws_.bfgs, xs, lower, upper,
                                             grad_settings(ws_), ws_.groupings, failed_);
  evaluations_ += res.evaluations;
  ws_.last_stage = workspace::LastStage{static_cast<std::uint32_t>(res.grad_count),
                                        static_cast<std::uint8_t>(res.stop)};
  ws_.grad_decrement = res.decrement;
  ws_.grad_outcome = static_cast<std::uint8_t>(res.outcome);
  best_ = res.value;
  limit_stop_ = false;
  if (res.outcome == GradOutcome::Accepted) {
    outcome_ = Outcome::Accepted;
  } else if (res.outcome == GradOutcome::Polish) {
    optim::bobyqa::Solver& solver = ws_.nagq > 1 ? joint_polish_solver() : ws_.joint_solver;
    // The polish runs over the whole parameter vector; coordinates the objective does not read
    // (a held or negative-binomial log dispersion) keep what the optimizer leaves.
    const PolishResult pol = polish_run(solver, search, x, std::span<const double>(ws_.lower.data(), n_all_),
                                        std::span<const double>(ws_.upper.data(), n_all_),
                                        res.value, failed_);
    evaluations_ += pol.evaluations;
    best_ = pol.best;
    limit_stop_ = pol.limit_stop;
    outcome_ = pol.accepted ? Outcome::Accepted : Outcome::Failed;
  } else {
    outcome_ = Outcome::Unsettled;
    warm_restart_ = true;
    if (res.fallback_note) ws_.fallback_flags[1] = 1;
  }
  if (outcome_ == Outcome::Accepted && !limit_stop_ && gamma_ && estimated_dispersion_) {
    dispersion_lower_probe(search, x, k, ws_.lower[k], best_, ws_.unconverged_solves);
    ++evaluations_;
  }
  to_design(x);
  if (res.diverged) std::copy(pre_search.begin(), pre_search.end(), x.begin());
  if (outcome_ == Outcome::Unsettled) std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
}

// Covariance-only stage: BOBYQA over theta (and the log dispersion) with the fixed effects
// profiled in every inner solve. Under the exact profile a run that converged cleanly is the
// fit's result (true: the joint stage is skipped); any other exact-profile run is kept as the
// fallback record and the stage reruns once with the plain profile, which, like every plain
// profile run, hands its point to the joint stage.
bool Driver::covariance_stage() {
  std::span<double> x(ws_.params.data(), n_all_);
  // The warm solver serves a caller's start that won the start comparison.
  optim::bobyqa::Solver* solver = &ws_.theta_solver;
  if (warm_wins_ || warm_restart_) {
    if (!ws_.warm_theta_solver) {
      optim::bobyqa::Config config = ws_.theta_config;
      config.rhobeg = 0.1;
      auto built = optim::bobyqa::Solver::build(ws_.theta_params.size(), config);
      if (!built) throw Fault("warm BOBYQA config is valid by construction");
      ws_.warm_theta_solver.emplace(std::move(*built));
    }
    solver = &*ws_.warm_theta_solver;
  }
  ws_.saved_params.assign(x.begin(), x.end());
  if (outcome_ != Outcome::Unsettled) return true;
  std::uint8_t mode = ws_.profile_mode;
  if (ws_.nagq != 1 || mode == 0) {
    if (mode == 2) throw Fault("ExactProfile runs stage 1");
    return false;
  }
  if (joint_from_start_) return false;
  const std::size_t k = r_ + p_;
  const std::size_t m = r_ + d_;
  std::span<double> cov(ws_.theta_params.data(), m);
  // The bounds of the searched coordinates: the log shape's divided by its scale.
  const double s = shape_scale_;
  const auto end = static_cast<std::ptrdiff_t>(m);
  std::vector<double> lower(ws_.theta_lower.begin(), ws_.theta_lower.begin() + end);
  std::vector<double> upper(ws_.theta_upper.begin(), ws_.theta_upper.begin() + end);
  if (d_) {
    lower[r_] /= s;
    upper[r_] /= s;
  }
  const double base = pirls::default_tolerance(ws_.family_of());
  const std::size_t l = ws_.mode_best.size();
  std::span<double> stored_mode(ws_.pirls.u.data(), l);
  std::span<double> beta(ws_.beta.data(), p_);
  std::span<double> beta_best(ws_.beta_best.data(), p_);
  // The start record answers only at the point it was computed at.
  bool offer_record = start_record_.has_value() && same_bits(x, start_record_point_);
  for (;;) {
    std::copy(ws_.saved_params.begin(), ws_.saved_params.end(), x.begin());
    std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
    std::copy_n(x.begin(), r_, cov.begin());
    if (d_) cov[r_] = x[k] / s;
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r_), p_, beta.begin());
    std::copy(beta.begin(), beta.end(), beta_best.begin());
    const std::uint8_t run_mode = mode;
    auto solve = [&](std::span<const double> point, double tolerance, bool given) {
      const double d = d_ ? s * point[r_] : 0.0;
      const auto [fp, disp] = dispersion_args(d);
      double v = deviance::laplace_deviance(data_, 1, point.first(r_), beta, ws_.pirls, fp, disp,
                                            tolerance, deviance::deviance_buffers(ws_),
                                            ws_.weights_work, run_mode, given,
                                            ws_.unconverged_solves);
      if (estimated_dispersion_) v += dispersion_term(d);
      return v;
    };
    ProfiledEvaluator ev(base, mode == 2, stored_mode, beta, ws_.mode_best, beta_best, solve);
    ev.start_run();
    if (offer_record) {
      std::vector<double> start_cov(cov.begin(), cov.end());
      ev.set_pending(start_record_, start_cov, ws_.mode_first, ws_.beta_first,
                     &ws_.exact_profile.exact_flag);
    }
    offer_record = false;

    optim::bobyqa::Result res;
    if (mode == 2 && gamma_ && estimated_dispersion_) {
      res = rescaled_dispersion_run(ev, *solver, failed_);
    } else {
      auto objective = [&](std::span<const double> y, double rho) {
        return moderate(ev(y, rho, false, failed_));
      };
      res = solver->minimize(objective, cov, lower, upper);
    }
    ws_.unconverged_solves += ev.pending_unconverged_added;
    if (res.status == Status::Converged && mode == 2) expand_columns(ev, res, lower, upper);

    // A free log dispersion may belong on its bound (Gamma: lower, negative binomial: upper).
    if (d_ && mode == 2 && res.status == Status::Converged && estimated_dispersion_) {
      const double kept = cov[r_];
      cov[r_] = gamma_ ? lower[r_] : upper[r_];
      const double before = ev.best;
      std::vector<double> scratch_failed;
      std::vector<HistoryRecord> kept_history = std::move(ev.history);
      ev.history.clear();
      ev(cov, 0.0, false, scratch_failed);
      ev.history = std::move(kept_history);
      ++res.evaluations;
      if (!(ev.best < before)) cov[r_] = kept;
    }

    // The best value of a loosened solve, again at the default tolerance.
    if (ev.tolerance_at_best > base && std::isfinite(ev.best)) {
      std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), stored_mode.begin());
      std::copy(beta_best.begin(), beta_best.end(), beta.begin());
      const double d = d_ ? s * cov[r_] : 0.0;
      const auto [fp, disp] = dispersion_args(d);
      std::uint32_t unconverged = 0;
      double v = deviance::laplace_deviance(data_, 1, cov.first(r_), beta, ws_.pirls, fp, disp,
                                            0.0, deviance::deviance_buffers(ws_),
                                            ws_.weights_work, mode, false, unconverged);
      if (estimated_dispersion_) v += dispersion_term(d);
      if (std::isfinite(v)) {
        ev.best = v;
        std::copy(stored_mode.begin(), stored_mode.end(), ws_.mode_best.begin());
        std::copy(beta.begin(), beta.end(), beta_best.begin());
      }
    }

    // Store.
    std::copy_n(cov.begin(), r_, x.begin());
    std::copy(beta_best.begin(), beta_best.end(), x.begin() + static_cast<std::ptrdiff_t>(r_));
    if (d_) x[k] = s * cov[r_];

    if (mode == 1) {
      evaluations_ += res.evaluations;
      outcome_ = Outcome::Unsettled;
      after_covariance_run_ = true;
      return false;
    }
    const bool converged = res.status == Status::Converged;
    const bool limit = res.status == Status::BudgetExhausted;
    const bool good = (converged || limit) && ev.finite_count >= 2 && std::isfinite(ev.best) &&
                      !(converged && any_within(failed_, cov));
    if (good && converged) {
      evaluations_ += res.evaluations;
      best_ = ev.best;
      outcome_ = Outcome::Accepted;
      limit_stop_ = false;
      return true;
    }
    fallback_ = FallbackRecord{std::vector<double>(x.begin(), x.end()), ws_.mode_best, ev.best,
                               res.evaluations, good && limit, limit};
    mode = 1;
  }
}

// The covariance run of a Gamma fit with a free dispersion under the exact profile: three
// probes along the log dispersion d estimate its curvature; a trusted estimate rescales d by a
// power of two so that the trust radius fits it. The probes are recorded, so that optimizer
// points that land on them are answered without a solve.
optim::bobyqa::Result Driver::rescaled_dispersion_run(ProfiledEvaluator& ev,
                                                      optim::bobyqa::Solver& solver,
                                                      std::vector<double>& failed) {
  const std::size_t m = r_ + d_;
  const std::size_t j = m - 1;
  std::span<double> cov(ws_.theta_params.data(), m);
  std::span<const double> lower(ws_.theta_lower.data(), m);
  std::span<const double> upper(ws_.theta_upper.data(), m);
  const double rho0 = ws_.theta_config.rhobeg;
  const double h = warm_wins_ ? 0.1 : rho0;
  const std::vector<double> base(cov.begin(), cov.end());
  double f[3] = {kNaN, kNaN, kNaN};
  const double offsets[3] = {0.0, h, -h};
  std::vector<double> best_probe = base;
  double best_probe_value = kInf;
  std::uint64_t probes = 0;
  std::vector<double> t(m);
  for (int i = 0; i < 3; ++i) {
    t = base;
    t[j] = base[j] + offsets[i];
    if (t[j] < lower[j] || t[j] > upper[j]) continue;
    const double v = ev(t, 0.0, true, failed);
    f[i] = v;
    ++probes;
    if (v < best_probe_value) {
      best_probe_value = v;
      best_probe = t;
    }
  }
  const double c2 = (f[1] + f[2] - 2.0 * f[0]) / (h * h);
  const double c1 = (f[1] - f[2]) / (2.0 * h);
  const bool trusted = !ws_.start_dispersion
                           ? std::fabs(c1) <= rho0 * c2
                           : std::fabs(moment_log_dispersion_ - (base[j] - c1 / c2)) <= rho0;
  const double s = dispersion_scale(c1, c2, trusted);
  if (s != 1.0) {
    std::copy(best_probe.begin(), best_probe.end(), cov.begin());
    cov[j] /= s;
  }
  std::vector<double> lo(lower.begin(), lower.end()), hi(upper.begin(), upper.end());
  lo[j] /= s;
  hi[j] /= s;
  std::vector<double> full(m);
  std::uint64_t hits = 0;
  auto objective = [&](std::span<const double> y, double rho) {
    std::copy(y.begin(), y.end(), full.begin());
    full[j] = s * y[j];
    const std::size_t before = ev.history.size();
    const double v = ev(full, rho, false, failed);
    hits += before - ev.history.size();
    return moderate(v);
  };
  optim::bobyqa::Result res = solver.minimize(objective, cov, lo, hi);
  cov[j] *= s;
  if (std::bit_cast<std::uint64_t>(ev.best) == std::bit_cast<std::uint64_t>(best_probe_value)) {
    std::copy(best_probe.begin(), best_probe.end(), cov.begin());
  }
  res.evaluations = res.evaluations + probes - hits;
  ev.history.clear();
  return res;
}

// After a converged exact-profile run: a tiny but nonzero factor column (doubled norm at most
// 0.01) is doubled while the objective falls; a kept doubling is followed by a small-radius
// polish whose status replaces the run's.
void Driver::expand_columns(ProfiledEvaluator& ev, optim::bobyqa::Result& res,
                            std::span<const double> lower, std::span<const double> upper) {
  const std::size_t m = r_ + d_;
  std::span<double> cov(ws_.theta_params.data(), m);
  bool improved = false;
  std::size_t start = 0;
  std::vector<double> scratch_failed;
  std::vector<HistoryRecord> kept_history = std::move(ev.history);
  ev.history.clear();
  for (std::size_t len : ws_.groupings.theta_col_len) {
    if (start + len > m) throw Fault("expand_columns: column beyond the covariance vector");
    for (;;) {
      double sq = 0.0;
      for (std::size_t i = 0; i < len; ++i) sq += cov[start + i] * cov[start + i];
      if (!column_doubling_candidate(sq)) break;
      for (std::size_t i = 0; i < len; ++i) cov[start + i] *= 2.0;
      const double before = ev.best;
      scratch_failed.clear();
      ev(cov, 0.0, false, scratch_failed);
      ++res.evaluations;
      if (ev.best < before) {
        improved = true;
        continue;
      }
      for (std::size_t i = 0; i < len; ++i) cov[start + i] *= 0.5;
      break;
    }
    start += len;
  }
  ev.history = std::move(kept_history);
  if (!improved) return;
  if (!ws_.polish_solver) {
    optim::bobyqa::Config config = ws_.theta_config;
    config.rhobeg = 0.03;
    auto built = optim::bobyqa::Solver::build(m, config);
    if (!built) throw Fault("polish BOBYQA config is valid by construction");
    ws_.polish_solver.emplace(std::move(*built));
  }
  auto objective = [&](std::span<const double> y, double rho) {
    return moderate(ev(y, rho, false, failed_));
  };
  const optim::bobyqa::Result polish = ws_.polish_solver->minimize(objective, cov, lower, upper);
  res.status = polish.status;
  res.evaluations += polish.evaluations;
}

// Runs until a run's result stands; between runs the fixed-effect scale may be refreshed from
// the information of the profiled fixed effects at the optimum (a Laplace fit allows one
// refresh), which gives the next run coordinates in which the fixed effects are decoupled from
// theta's effect on them.
void Driver::joint_stage() {
  // A quadrature fit whose gradient search fell back may refresh twice.
  const unsigned refresh_limit = ws_.nagq >= 2 && warm_restart_ ? 2 : 1;
  std::span<double> x(ws_.params.data(), n_all_);
  bool rescaled = false;
  unsigned refresh_count = 0;
  std::vector<double> previous_x, previous_mode;
  double previous_best = kInf;
  // Entered with a settled outcome (a quadrature fit after its gradient search), the stage makes
  // no run of its own and only tries the refresh.
  bool run_first = outcome_ == Outcome::Unsettled;
  for (;;) {
    if (run_first) joint_run(rescaled);
    run_first = true;
    if (limit_stop_ || outcome_ != Outcome::Accepted || (rescaled && refresh_count >= refresh_limit)) break;
    const double d = d_ ? x[r_ + p_] : 0.0;
    const auto [fp, disp] = dispersion_args(d);
    const std::vector<double> old_beta(x.begin() + static_cast<std::ptrdiff_t>(r_),
                                       x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
    double value = profile_at(x, old_beta, fp, disp);
    const bool rebuilt = scale_from_info(value);
    if (ws_.nagq >= 2 && rebuilt) {
      // The profiled fixed effects are Laplace's: the quadrature deviance there decides.
      std::vector<double>& point = ws_.beta_scale.eval_buf;
      std::copy(x.begin(), x.end(), point.begin());
      std::copy_n(ws_.beta.begin(), p_, point.begin() + static_cast<std::ptrdiff_t>(r_));
      std::uint32_t unconverged = 0;
      value = deviance_at(std::span<const double>(point).first(r_ + p_), fp, disp, unconverged);
    }
    if (estimated_dispersion_) value += dispersion_term(d);
    const bool better = value < best_ - 1e-9 * std::max(std::fabs(best_), 1.0);
    if (!rebuilt || (!rescaled && !better)) break;  // the run's result stands, old beta kept
    previous_x.assign(x.begin(), x.end());
    previous_mode = ws_.mode_best;
    previous_best = best_;
    std::copy(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_),
              x.begin() + static_cast<std::ptrdiff_t>(r_));
    ++refresh_count;
    rescaled = true;
  }
  if (rescaled && (outcome_ == Outcome::Failed || (refresh_count >= 2 && previous_best < best_))) {
    std::copy(previous_x.begin(), previous_x.end(), x.begin());
    ws_.mode_best = previous_mode;
    best_ = previous_best;
    outcome_ = Outcome::Accepted;
    limit_stop_ = false;
  }
}

void Driver::joint_run(bool rescaled) {
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<const double> lower(ws_.lower.data(), n_all_);
  std::span<const double> upper(ws_.upper.data(), n_all_);
  const std::size_t k = r_ + p_;
  // The searched coordinates' bounds: the log shape's divided by its scale.
  const double s = shape_scale_;
  std::vector<double> search_lower(lower.begin(), lower.end());
  std::vector<double> search_upper(upper.begin(), upper.end());
  if (d_) {
    search_lower[k] /= s;
    search_upper[k] /= s;
  }
  best_ = kInf;
  std::uint64_t finite_count = 0;
  failed_.clear();
  if (!rescaled) ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  to_search(x);

  // A start next to the optimum on the packed layout (a sub-model's refit; its rows read the
  // likelihood only): each evaluation starts from the best point's modes moved along their slopes
  // there, and chord or Newton steps with a bound on their decrement give the deviance
  // (se::packed_newton_deviance); the full inner solve from the best point's modes where they do
  // not. Families without a dispersion parameter only. Measured on a crossed Poisson fit of
  // 3,800 rows and 2,257 modes: one refit's 86 evaluations took 150 factorisations instead of
  // 416, the deviance at its optimum within 2e-11 of the full solves'.
  const bool predict = ws_.start_near_optimum && ws_.layout == workspace::kLayoutPacked &&
                       ws_.nagq == 1 && d_ == 0;
  bool slopes_ok = false;
  std::vector<double> slopes_at(predict ? r_ + p_ : 0);
  if (predict) {
    // The slopes' buffers sized here for this model's parameters, not inside an evaluation.
    ws_.se.mode_slopes.resize(static_cast<Eigen::Index>(ws_.n_modes),
                              static_cast<Eigen::Index>(r_ + p_));
    if (ws_.se.slot_deriv.size() < ws_.packed.stride) ws_.se.slot_deriv.resize(ws_.packed.stride);
  }
  auto objective = [&](std::span<const double> y, double /*rho*/) {
    const double d = d_ ? s * y[k] : 0.0;
    const auto [fp, disp] = dispersion_args(d);
    const std::span<const double> point = design_point(y);
    double value = kNaN;
    if (!(slopes_ok && predicted_deviance(point, slopes_at, value)))
      value = deviance_at(point, fp, disp, ws_.unconverged_solves);
    if (estimated_dispersion_) value += dispersion_term(d);
    if (std::isfinite(value)) {
      ++finite_count;
    } else {
      failed_.insert(failed_.end(), y.begin(), y.end());
    }
    if (value < best_) {
      best_ = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
      if (predict) {
        slopes_ok = se::packed_mode_slopes(ws_, data_, n_);
        std::copy_n(point.begin(), r_ + p_, slopes_at.begin());
      }
    }
    return moderate(value);
  };
  optim::bobyqa::Solver& solver =
      joint_run_polishes(ws_.groupings, x.first(r_), rescaled, after_covariance_run_)
          ? joint_polish_solver()
          : ws_.joint_solver;
  if (d_) x[k] /= s;
  const optim::bobyqa::Result res = solver.minimize(objective, x, search_lower, search_upper);
  if (d_) x[k] *= s;
  evaluations_ += res.evaluations;
  const bool converged = res.status == Status::Converged;
  limit_stop_ = res.status == Status::BudgetExhausted;

  // A free log dispersion may belong on its bound (Gamma: lower, negative binomial: upper).
  if (converged && estimated_dispersion_) {
    const double kept = x[k];
    x[k] = gamma_ ? lower[k] : upper[k];
    const auto [fp, disp] = dispersion_args(x[k]);
    std::uint32_t unconverged = 0;
    const double value =
        deviance_at(design_point(x), fp, disp, unconverged) + dispersion_term(x[k]);
    if (value < best_) {
      best_ = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
    } else {
      x[k] = kept;
    }
  }

  if (!converged && !limit_stop_) {
    outcome_ = Outcome::Failed;
  } else if (finite_count < 2 || !std::isfinite(best_)) {
    outcome_ = Outcome::Failed;
  } else if (limit_stop_) {
    outcome_ = Outcome::Accepted;
  } else {
    outcome_ = any_within(failed_, x) ? Outcome::Failed : Outcome::Accepted;
  }
  to_design(x);
}

optim::bobyqa::Solver& Driver::joint_polish_solver() {
  if (!ws_.warm_joint_solver) {
    optim::bobyqa::Config config = ws_.joint_config;
    config.rhobeg = 0.1;
    auto built = optim::bobyqa::Solver::build(n_all_, config);
    if (!built) throw Fault("polish BOBYQA config is valid by construction");
    ws_.warm_joint_solver.emplace(std::move(*built));
  }
  return *ws_.warm_joint_solver;
}

void Driver::boundary_refit(double start_deviance) {
  std::span<double> x(ws_.params.data(), n_all_);
  std::span<const double> lower(ws_.lower.data(), n_all_);
  std::span<const double> upper(ws_.upper.data(), n_all_);
  const std::vector<double> saved(x.begin(), x.end());
  const lmm::LmmGroupings& g = ws_.groupings;
  const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
  // The scale from the profiled information at the start point, else from the weighted design;
  // the profiled fixed effects themselves are not taken.
  if (!scale_from_info(profile_at(x, x.subspan(r_, p_), fp, disp))) {
    ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  }
  to_search(x);
  double best = start_deviance;
  std::vector<double> point(n_all_);
  const auto hold_pinned = [&](std::span<double> v) {
    for (std::size_t k : g.theta_diag) {
      if (saved[k] == 0.0) v[k] = 0.0;
    }
  };
  auto objective = [&](std::span<const double> y, double /*rho*/) {
    std::copy(y.begin(), y.end(), point.begin());
    hold_pinned(point);
    const double value = deviance_at(design_point(point), fp, disp, ws_.unconverged_solves);
    if (value < best) {
      best = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
    }
    return moderate(value);
  };
  const optim::bobyqa::Result res = ws_.joint_solver.minimize(objective, x, lower, upper);
  const bool kept = best < start_deviance;
  if (kept) {
    hold_pinned(x);
    to_design(x);
  } else {
    std::copy(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(r_ + p_), x.begin());
  }
  ws_.last_refit = {.start = start_deviance, .best = best, .evaluations = res.evaluations,
                    .ran = true, .kept = kept};
  ws_.unconverged_solves = 0;
  if (d_) x[r_ + p_] = saved[r_ + p_];
  evaluations_ += res.evaluations;
}

// The exact-profile record stands when the later road did not end cleanly and did no better.
void Driver::take_fallback() {
  if (!fallback_) return;
  ws_.fallback_flags[0] = 1;
  evaluations_ += fallback_->evaluations;
  const bool clean = outcome_ == Outcome::Accepted && !limit_stop_;
  if (!clean && !(fallback_->best > best_)) {
    std::span<double> x(ws_.params.data(), n_all_);
    std::copy(fallback_->params.begin(), fallback_->params.end(), x.begin());
    ws_.mode_best = fallback_->mode;
    best_ = fallback_->best;
    outcome_ = fallback_->success ? Outcome::Accepted : Outcome::Failed;
    limit_stop_ = fallback_->limit_stop;
  }
  fallback_.reset();
}

void Driver::finish() {
  take_fallback();
  settle_checked();
  follow_rising_variance();
}

void Driver::settle_checked() {
  const double stage_dispersion = ws_.dispersion;
  if (!settle_and_assemble(limit_stop_) || !hessian_not_pd_) return;
  // An interior point whose Hessian is not positive definite is no minimum: the search stopped
  // short (on a flat stretch, or at a saddle). The stages run once more from there; the point
  // they reach is settled and checked like the first.
  const double settled_dispersion = ws_.dispersion;
  const double settled_shape = ws_.nb_shape;
  ws_.dispersion = stage_dispersion;
  if (continue_from_stop(final_value_)) {
    if (!settle_and_assemble(limit_stop_) || !hessian_not_pd_) return;
  } else {
    // The stop's assembly stands; its inner solve is put back for the readers of the workspace.
    ws_.dispersion = settled_dispersion;
    ws_.nb_shape = settled_shape;
    std::span<const double> x(ws_.params.data(), n_all_);
    const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
    std::uint32_t unconverged = 0;
    ++evaluations_;
    deviance_at(x, fp, disp, unconverged);
    std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
  }
  // Still no positive definite Hessian: the estimates stand as the last point's, the fit is not
  // reported as an optimum, and its Hessian standard-error fallback says why.
  out_.evaluations = evaluations_;
  out_.converged = 0;
  out_.boundary = 2;
  out_.pinned_mask = 0;
}

bool Driver::means_classify_every_row() const {
  if (static_cast<spec::FamilyTag>(ws_.family) != spec::FamilyTag::Binomial) return false;
  const std::vector<double>& mu = ws_.estimates.fitted;
  if (mu.size() < n_ || n_ == 0) return false;
  for (std::size_t i = 0; i < n_; ++i) {
    if (ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) continue;
    if (y_[i] == 1.0 ? !(mu[i] > 0.5) : (y_[i] != 0.0 || !(mu[i] < 0.5))) return false;
  }
  return true;
}

std::size_t Driver::separation_cells() const {
  std::size_t width = p_ + ws_.groupings.n_groups;
  for (const std::vector<std::uint32_t>& codes : data_.extra_codes) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n_ && i < codes.size(); ++i) count = std::max(count, codes[i] + 1);
    width += count;
  }
  return n_ * width;
}

std::vector<std::uint8_t> Driver::rows_of_levels_at_one_end() const {
  if (static_cast<spec::FamilyTag>(ws_.family) != spec::FamilyTag::Binomial) return {};
  if (separation_cells() > kSeparationCells) return {};
  // Per level: bit 0 a response at 0, bit 1 one at 1, bit 2 any other.
  std::vector<std::uint8_t> seen;
  std::vector<std::uint8_t> rows;
  const auto look = [&](auto level_of, std::size_t levels) {
    seen.assign(levels, 0);
    for (std::size_t i = 0; i < n_; ++i) {
      if (ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) continue;
      const std::size_t level = level_of(i);
      if (level >= levels) return false;
      const double y = y_[i];
      seen[level] |= y == 0.0 ? 1 : (y == 1.0 ? 2 : 4);
    }
    const auto at_one_end = [&seen](std::size_t level) {
      return seen[level] == 1 || seen[level] == 2;
    };
    bool any = false;
    for (std::size_t level = 0; level < levels; ++level) any = any || at_one_end(level);
    if (!any) return true;
    rows.resize(n_, 0);
    for (std::size_t i = 0; i < n_; ++i) {
      if (ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) continue;
      if (at_one_end(level_of(i))) rows[i] = 1;
    }
    return true;
  };
  if (!look([this](std::size_t i) { return cluster_[i]; }, ws_.groupings.n_groups)) return {};
  for (const std::vector<std::uint32_t>& codes : data_.extra_codes) {
    if (codes.size() < n_) return {};
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n_; ++i) count = std::max(count, codes[i] + 1);
    if (!look([&codes](std::size_t i) { return codes[i]; }, count)) return {};
  }
  return rows;
}

bool Driver::rows_held_back(std::span<const std::uint8_t> rows) const {
  const std::vector<double>& mu = ws_.estimates.fitted;
  if (mu.size() < n_ || rows.size() < n_) return false;
  for (std::size_t i = 0; i < n_; ++i) {
    if (!rows[i]) continue;
    const double p = y_[i] == 1.0 ? mu[i] : 1.0 - mu[i];
    if (p < kHeldBack) return true;
  }
  return false;
}

bool Driver::profile_falls_further_out() {
  std::span<const double> x(ws_.params.data(), n_all_);
  const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
  const double term = estimated_dispersion_ ? dispersion_term(d_ ? x[r_ + p_] : 0.0) : 0.0;
  // The exact profile where the fit has one; elsewhere the plain Laplace profile (whose fixed
  // effects a quadrature fit evaluates its own deviance at).
  const bool exact = ws_.profile_mode == 2 && ws_.nagq == 1;
  const std::uint8_t mode = exact ? 2 : 1;
  std::uint32_t unconverged = 0;
  const auto solve = [&](std::span<const double> theta, double shrink) {
    for (std::size_t i = 0; i < ws_.mode_best.size(); ++i) ws_.pirls.u[i] = shrink * ws_.mode_best[i];
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(r_),
              x.begin() + static_cast<std::ptrdiff_t>(r_ + p_), ws_.beta.begin());
    return deviance::laplace_deviance(data_, 1, theta, ws_.beta, ws_.pirls, fp, disp, 0.0,
                                      deviance::deviance_buffers(ws_), ws_.weights_work, mode,
                                      false, unconverged);
  };
  std::vector<double> quadrature_point(ws_.nagq > 1 ? r_ + p_ : 0);
  const auto profile = [&](std::span<const double> theta, double factor) {
    // Each point's inner solve starts from the settled one's modes; where that fails, from the
    // settled random effects (the spherical modes divided by the factor, the same effects on
    // the linear predictor): from the settled modes themselves far-out solves of designs with
    // an offset at the link's clamp failed.
    double value = solve(theta, 1.0);
    if (!std::isfinite(value) && factor > 0.0 && factor != 1.0) {
      ++evaluations_;
      value = solve(theta, 1.0 / factor);
    }
    if (ws_.nagq > 1 && std::isfinite(value)) {
      // Quadrature: its deviance at the Laplace profile's fixed effects, at least the
      // quadrature profile's value there.
      std::copy(theta.begin(), theta.end(), quadrature_point.begin());
      std::copy_n(ws_.beta.begin(), p_, quadrature_point.begin() + static_cast<std::ptrdiff_t>(r_));
      ++evaluations_;
      std::uint32_t quadrature_unconverged = 0;
      value = deviance::laplace_deviance(data_, ws_.nagq, quadrature_point, ws_.beta, ws_.pirls, fp,
                                         disp, ws_.pirls_tol.value_or(0.0),
                                         deviance::deviance_buffers(ws_), ws_.weights_work, 0,
                                         ws_.pirls_tol.has_value(), quadrature_unconverged);
      std::copy_n(quadrature_point.begin() + static_cast<std::ptrdiff_t>(r_), p_, ws_.beta.begin());
    }
    return value + term;
  };
  // The exact profile's value at the settled point is the settled objective, and so is the
  // quadrature deviance's; the plain Laplace profile's (the packed layout) is evaluated first.
  double settled = final_value_;
  if (!exact && ws_.nagq == 1) {
    ++evaluations_;
    settled = profile(x.first(r_), 1.0);
  }
  look_theta_.clear();
  look_beta_.clear();
  bool falls = false;
  if (std::isfinite(settled)) {
    const double below = settled - CheckTolerances::from_best(settled).gain;
    std::vector<double> point(r_);
    const std::vector<double> base = ray_base();
    falls = rising::profile_falls_along_ray(
        base, std::span<const double>(ws_.lower).first(r_),
        std::span<const double>(ws_.upper).first(r_), below, settled + rising::kLookCeiling,
        point, profile, evaluations_);
    if (falls) {
      look_theta_ = point;
      look_beta_.assign(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_));
      look_mode_.assign(ws_.pirls.u.begin(), ws_.pirls.u.end());
    }
  }
  ++evaluations_;
  deviance_at(x, fp, disp, unconverged);
  std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
  out_.evaluations = evaluations_;
  return falls;
}

bool Driver::groups_separate(std::span<const std::uint8_t> left_out) const {
  const lmm::LmmGroupings& g = ws_.groupings;
  std::vector<std::size_t> levels;
  std::size_t width = p_ + g.n_groups;
  for (const std::vector<std::uint32_t>& codes : data_.extra_codes) {
    if (codes.size() < n_) return false;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n_; ++i) count = std::max(count, codes[i] + 1);
    levels.push_back(count);
    width += count;
  }
  if (n_ == 0 || n_ * width > kSeparationCells) return false;
  // The fixed-effect columns, then an indicator column per level of every grouping the layout
  // keeps codes for (a slope's columns, and a grouping whose codes the layout does not keep,
  // are left out: that can only miss a separation, never invent one).
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_),
                                            static_cast<Eigen::Index>(width));
  for (std::size_t i = 0; i < n_; ++i) {
    const auto row = static_cast<Eigen::Index>(i);
    for (std::size_t j = 0; j < p_; ++j) a(row, static_cast<Eigen::Index>(j)) = x_(i, j);
    std::size_t at = p_;
    a(row, static_cast<Eigen::Index>(at + cluster_[i])) = 1.0;
    at += g.n_groups;
    for (std::size_t e = 0; e < levels.size(); ++e) {
      a(row, static_cast<Eigen::Index>(at + data_.extra_codes[e][i])) = 1.0;
      at += levels[e];
    }
  }
  std::optional<std::span<const double>> w;
  std::vector<double> kept;  // rows left out take part with a weight of 0
  if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
  if (!left_out.empty()) {
    kept.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) kept[i] = left_out[i] ? 0.0 : (w ? (*w)[i] : 1.0);
    w = std::span<const double>(kept);
  }
  return glm::separable(data_.family_of(), linalg::view_of(a), y_.first(n_), w);
}

bool Driver::restart_further_out() {
  for (double factor : kRiseFactors) {
    if (restart_further_out(factor)) return true;
  }
  return false;
}

bool Driver::restart_further_out(double factor) {
  std::span<const double> x(ws_.params.data(), n_all_);
  std::vector<double> theta = ray_base();
  for (std::size_t j = 0; j < r_; ++j) {
    theta[j] = std::clamp(factor * theta[j], ws_.lower[j], ws_.upper[j]);
  }
  const std::vector<double> beta(x.begin() + static_cast<std::ptrdiff_t>(r_),
                                 x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
  return restart_at(theta, beta);
}

bool Driver::restart_at(std::span<const double> theta, std::span<const double> beta) {
  std::span<double> x(ws_.params.data(), n_all_);
  const std::vector<double> settled(x.begin(), x.end());
  const std::vector<double> settled_mode(ws_.mode_best.begin(), ws_.mode_best.end());
  const double settled_dispersion = ws_.dispersion;
  const double settled_shape = ws_.nb_shape;
  const GlmmFit settled_out = out_;
  const workspace::LastStage settled_stage = ws_.last_stage;
  const double settled_decrement = ws_.grad_decrement;
  const std::uint8_t settled_grad_outcome = ws_.grad_outcome;
  const std::uint32_t settled_unconverged = ws_.unconverged_solves;
  const std::uint8_t settled_flags[2] = {ws_.fallback_flags[0], ws_.fallback_flags[1]};
  const std::uint8_t settled_exact = ws_.exact_profile.exact_flag;
  std::copy(theta.begin(), theta.end(), x.begin());
  std::copy(beta.begin(), beta.end(), x.begin() + static_cast<std::ptrdiff_t>(r_));
  std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
  // Far out the exact profile's inner solves start with the curvature of the log-determinant
  // in their steps (each drops it again when it moves the first step by less than a tenth).
  ws_.exact_profile.exact_flag = 1;
  if (continue_from_stop(final_value_)) {
    settle_checked();
    return true;
  }
  // The settled point stands, with its assembly; its inner solve is put back for the readers
  // of the workspace.
  std::copy(settled.begin(), settled.end(), x.begin());
  ws_.mode_best = settled_mode;
  ws_.dispersion = settled_dispersion;
  ws_.nb_shape = settled_shape;
  const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
  std::uint32_t unconverged = 0;
  ++evaluations_;
  deviance_at(x, fp, disp, unconverged);
  std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
  ws_.last_stage = settled_stage;
  ws_.grad_decrement = settled_decrement;
  ws_.grad_outcome = settled_grad_outcome;
  ws_.unconverged_solves = settled_unconverged;
  ws_.fallback_flags[0] = settled_flags[0];
  ws_.fallback_flags[1] = settled_flags[1];
  ws_.exact_profile.exact_flag = settled_exact;
  out_ = settled_out;
  out_.evaluations = evaluations_;
  return false;
}

void Driver::follow_rising_variance() {
  // Interior optima and those with a variance at 0 alike: on crossed designs a search from the
  // default start can settle with one variance at 0 below a point where the other's is far
  // larger.
  const auto settled = [this] {
    return out_.converged != 0 && out_.boundary != 2 && std::isfinite(out_.objective);
  };
  if (!settled()) return;
  std::span<double> x(ws_.params.data(), n_all_);
  const std::vector<double> first(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_));
  const bool classified = means_classify_every_row() && groups_separate();
  const std::vector<std::uint8_t> ends =
      classified ? std::vector<std::uint8_t>{} : rows_of_levels_at_one_end();
  if (!classified && ends.empty()) return;
  // A variance that settled on its limit where the groups can separate the data: the likelihood
  // rose all the way there, whether the search started far out or at the default start. The
  // restarts still run, for the highest point they reach.
  const bool at_limit =
      rising::upper_bound_entry(first, std::span<const double>(ws_.upper).first(r_)).has_value();
  // A level at one end separates the data by itself, yet on most designs the likelihood still
  // falls as its variance grows past the settled one (the other levels lose more than it
  // gains), and restarts further out only come back: they cost 4-6 times the fit. They run
  // where the settled fit holds a row of such a level back from its response, where the rows of
  // the other levels are separated too (the fixed effects and groups then separate every row
  // the levels at one end leave, and the likelihood can rise as every variance grows), or where
  // the profile is lower further out or without random effects (then first from the lowest
  // point the look found, its fixed effects profiled there). On seeded designs every restart
  // that reached a higher optimum had one of these.
  look_theta_.clear();
  bool blind = at_limit;
  if (!at_limit) {
    blind = classified || rows_held_back(ends) ||
            (separation_cells() <= kRestCells && groups_separate(ends));
    if (!profile_falls_further_out() && !blind) return;
  }
  // Each round restarts 5 and 25 times further out where the criteria above call for that, and
  // from the point the look found lower (the joint stage from there, from the look's modes)
  // before those where only the look does, or after them when they come back. Where only the
  // look called for the restarts, the next round runs only where the look from the new point
  // falls again.
  int rounds = 0;
  const auto from_look = [this] {
    if (look_theta_.empty()) return false;
    const std::vector<double> theta = std::move(look_theta_), beta = std::move(look_beta_);
    look_theta_.clear();
    offer_look_record_ = true;
    const bool reached = restart_at(theta, beta);
    offer_look_record_ = false;
    return reached;
  };
  while (settled() && rounds < kRiseRounds) {
    bool reached = blind ? restart_further_out() : from_look();
    if (!reached) reached = blind ? from_look() : restart_further_out();
    if (!reached) break;
    ++rounds;
    look_theta_.clear();
    if (!blind && !profile_falls_further_out()) break;
  }
  if (rounds == 0 && !at_limit) return;
  bool at_bound = false;
  for (std::size_t j = 0; j < r_; ++j) at_bound = at_bound || x[j] >= ws_.upper[j];
  if (rounds < kRiseRounds && !at_bound) return;  // went on to where the likelihood stops rising
  report_rising(first);
}

void Driver::report_rising(std::span<const double> first) {
  std::span<const double> x(ws_.params.data(), n_all_);
  const lmm::LmmGroupings& g = ws_.groupings;
  // The grouping whose factor reached its bound, else the one whose standard deviations grew
  // the most.
  std::size_t rising = 0;
  double most = -kInf;
  for (const lmm::re_map::BlockRef& block : lmm::re_map::theta_blocks(g)) {
    const std::size_t at = block.offset, count = block.k * (block.k + 1) / 2, b = block.grouping;
    double before = 0.0, after = 0.0;
    bool bounded = false;
    for (std::size_t j = at; j < at + count; ++j) {
      before += first[j] * first[j];
      after += x[j] * x[j];
      bounded = bounded || x[j] >= ws_.upper[j];
    }
    const double growth = bounded ? kInf : after / std::max(before, 1e-300);
    if (growth > most) {
      most = growth;
      rising = b;
    }
  }
  out_.rising_grouping = static_cast<std::uint32_t>(rising) + 1;
  out_.converged = 0;
  out_.boundary = 2;
  out_.pinned_mask = 0;
}

bool Driver::continue_from_stop(double stop_value) {
  std::span<double> x(ws_.params.data(), n_all_);
  const std::vector<double> stop(x.begin(), x.end());
  const std::vector<double> stop_mode(ws_.mode_best.begin(), ws_.mode_best.end());
  const double stop_best = best_;
  // The derivative-free stages again, started from the stop as from a caller's start that won
  // its comparison, with its diagonal entries floored at 0.01 as a caller's are. A stop with a
  // small diagonal entry sits in a curved valley of the factor (its column below the diagonal
  // runs up as the diagonal goes to 0 at a fixed covariance), where the search's model had
  // collapsed; from the floor the valley's far side is within its first steps.
  for (std::size_t k : ws_.groupings.theta_diag) x[k] = std::max(x[k], kContinueFloor);
  outcome_ = Outcome::Unsettled;
  limit_stop_ = false;
  warm_wins_ = true;
  start_record_.reset();
  const bool kept_joint_from_start = joint_from_start_;
  if (offer_look_record_ && look_mode_.size() == ws_.mode_best.size()) {
    // A restart from the look's point: the joint stage from there, its inner solves from the
    // look's modes.
    joint_from_start_ = true;
    ws_.mode_best = look_mode_;
  }
  fallback_.reset();
  ws_.saved_params.assign(x.begin(), x.end());
  run_stages();
  joint_from_start_ = kept_joint_from_start;
  take_fallback();
  const bool lower = outcome_ == Outcome::Accepted &&
                     best_ < stop_value - CheckTolerances::from_best(stop_value).gain;
  if (lower) return true;
  std::copy(stop.begin(), stop.end(), x.begin());
  ws_.mode_best = stop_mode;
  std::copy(stop_mode.begin(), stop_mode.end(), ws_.pirls.u.begin());
  best_ = stop_best;
  outcome_ = Outcome::Accepted;
  limit_stop_ = false;
  return false;
}

bool Driver::settle_and_assemble(bool fit_limit_stop) {
  std::span<double> x(ws_.params.data(), n_all_);
  const lmm::LmmGroupings& g = ws_.groupings;
  hessian_not_pd_ = false;

  // Dispersion and its term.
  double term = 0.0;
  const std::size_t k = r_ + p_;
  if (gamma_) {
    if (ws_.held_dispersion) x[k] = std::log(*ws_.held_dispersion);
    ws_.dispersion = ws_.held_dispersion ? *ws_.held_dispersion : std::exp(x[k]);
    term = dispersion_term(x[k]);
  } else if (nb_) {
    ws_.nb_shape = std::exp(x[k]);
    std::optional<std::span<const double>> w;
    if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
    term = -2.0 * family::saturated_loglik(spec::FamilyTag::NegativeBinomial, y_.first(n_), w,
                                           ws_.nb_shape);
  }
  if (outcome_ == Outcome::Failed) {
    ws_.estimates.unconverged_at_end = 0;
    // Whether the deviance and the penalized system at the point the search ended at are too
    // large to resolve the differences the search had to see: then that, not the model, is why
    // it failed. An inner solve that fails there (its factor beyond the precision of doubles)
    // still leaves the working weights that the precision sum reads.
    const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
    std::uint32_t unconverged = 0;
    ++evaluations_;
    const double dev = deviance_at(x, fp, disp, unconverged);
    const double s_sum = precision_sum(ws_, n_);
    const bool coarse = std::isfinite(s_sum) &&
                        rounding_limited(std::isfinite(dev) ? dev : 0.0,
                                         std::isfinite(term) ? term : 0.0, s_sum);
    nan_fit(out_, ws_.estimates, reported_, evaluations_, ws_.fallback_flags[0],
            ws_.fallback_flags[1]);
    out_.precision_limited = coarse ? 1 : 0;
    return false;
  }

  // Non-negative diagonals, then the variance components on the boundary.
  std::span<double> theta = x.first(r_);
  if (ws_.layout == workspace::kLayoutPacked) {
    canonicalize_signs_kernel_layout(g, theta, ws_.mode_best);
  } else if (ws_.layout == workspace::kLayoutStructured) {
    canonicalize_signs_kernel_layout(g, theta, ws_.mode_best, true);
  } else {
    canonicalize_signs(g, theta, ws_.mode_best);
  }
  const std::vector<double> pre_snap(theta.begin(), theta.end());
  Pinned pinned = pin_diagonals(g, theta);
  pinned = canonical_pinned(g, theta, pinned, deviance::admits_quadrature(data_, ws_.nagq));

  const CheckTolerances tol = CheckTolerances::from_best(best_);
  const auto [fp, disp] = dispersion_args(d_ ? x[k] : 0.0);
  bool final_pass = false;
  bool refit_done = false;
  double dev = kNaN;
  double value = kNaN;
  std::uint32_t unconverged = 0;
  for (;;) {
    unconverged = 0;
    dev = deviance_at(x, fp, disp, unconverged);
    value = estimated_dispersion_ ? dev + term : dev;
    if (!pinned.any || final_pass) break;
    if (value > tol.upper) {
      std::copy(pre_snap.begin(), pre_snap.end(), theta.begin());
      pinned = Pinned{};
      continue;
    }
    bool refit = best_ - value > tol.gain;
    if (!refit) {
      // Coordinate probes: a lower neighbour, or the Newton decrease along one coordinate.
      std::vector<double> probe(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
      double gain = 0.0;
      const auto is_pinned = [&](std::size_t j) {
        return theta[j] == 0.0 &&
               std::find(g.theta_diag.begin(), g.theta_diag.end(), j) != g.theta_diag.end();
      };
      for (std::size_t j = 0; j < r_; ++j) {
        if (is_pinned(j)) continue;
        const double t = theta[j];
        const auto inside = [&](double v) { return v >= ws_.lower[j] && v <= ws_.upper[j]; };
        const auto probe_at = [&](double v) {
          probe[j] = v;
          ++evaluations_;
          return deviance_at(probe, fp, disp, ws_.unconverged_solves);
        };
        double f_plus = kNaN;
        double f_minus = kNaN;
        if (inside(t + kProbe)) f_plus = probe_at(t + kProbe);
        if (inside(t - kProbe)) f_minus = probe_at(t - kProbe);
        probe[j] = t;
        const double m = std::fmin(f_plus, f_minus);
        if (std::isfinite(m)) gain = std::max(gain, dev - m);
        if (std::isfinite(f_plus) && std::isfinite(f_minus)) {
          const double c = (f_plus + f_minus - 2.0 * dev) / (kProbe * kProbe);
          if (c > 0.0) {
            const double slope = (f_plus - f_minus) / (2.0 * kProbe);
            gain = std::max(gain, slope * slope / (2.0 * c));
          }
        }
      }
      refit = gain > tol.gain;
    }
    if (refit && !refit_done) {
      boundary_refit(dev);
      refit_done = true;
    }
    final_pass = true;
  }
  final_value_ = value;
  ws_.estimates.unconverged_at_end = unconverged != 0 ? 1 : 0;
  if (!std::isfinite(dev)) {
    nan_fit(out_, ws_.estimates, reported_, evaluations_, ws_.fallback_flags[0],
            ws_.fallback_flags[1]);
    return false;
  }
  // The final point's mode and means are what the fit reports.
  std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), ws_.mode_best.begin());
  std::copy_n(ws_.pirls.mu.begin(), n_, ws_.estimates.fitted.begin());
  limit_stop_ = fit_limit_stop;
  assemble(dev, term, pinned);
  // Only an interior point that the search ended at (no budget stop) is judged by its Hessian.
  hessian_not_pd_ = hessian_not_pd_ && !pinned.any && !limit_stop_ && std::isfinite(out_.objective);
  return true;
}

void Driver::assemble(double final_deviance, double term, const Pinned& pinned) {
  std::span<double> x(ws_.params.data(), n_all_);
  GlmmEstimates& est = ws_.estimates;
  const std::size_t k = r_ + p_;
  if (gamma_ && estimated_dispersion_ && std::abs(x[k]) >= kGammaLogDispFail) {
    nan_fit(out_, est, reported_, evaluations_, ws_.fallback_flags[0], ws_.fallback_flags[1]);
    return;
  }
  const double s_sum = precision_sum(ws_, n_);
  std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r_), p_, est.beta_estimate.begin());
  scaling_.beta_to_caller(est.beta_estimate);
  est.theta_covariance.setConstant(kNaN);
  est.pivot_ratio = kNaN;
  if (rx_se_ == kNoStandardErrors) {
    // Nobody reads this fit's standard errors: they stay NaN, without a note.
    est.coef_covariance.setConstant(kNaN);
    for (std::uint32_t i : reported_) est.coef_variance.at(i) = est.coef_wald.at(i) = kNaN;
    out_.hessian_se_fallback = 0;
    out_.se_unavailable = 0;
    write_outcome(final_deviance, term, pinned, s_sum, kNaN);
    return;
  }

  const Eigen::MatrixXd t_map = caller_map();
  const std::vector<double> final_mode(ws_.mode_best.begin(), ws_.mode_best.end());
  std::vector<double> point(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k));
  // The standard errors hold a Gamma dispersion phi in the prior weights, w / phi, with phi 1:
  // the divided weights are swapped in for the prior weights until the covariance is known.
  deviance::DevianceData se_data = data_;
  std::vector<double> gamma_weights;
  const bool fold = gamma_ && ws_.dispersion != 1.0;
  if (fold) {
    gamma_weights.resize(ws_.prior_weights.size());
    for (std::size_t i = 0; i < gamma_weights.size(); ++i)
      gamma_weights[i] = ws_.prior_weights[i] / ws_.dispersion;
    std::swap(ws_.prior_weights, gamma_weights);
    se_data.prior_weights = ws_.prior_weights;
  }
  const double kept_dispersion = ws_.dispersion;
  const std::vector<double>& caller_weights = fold ? gamma_weights : ws_.prior_weights;
  Eigen::MatrixXd factor_cols;  // columns f_i with V[i][j] = f_i . f_j (caller's columns)
  est.coef_covariance.setConstant(kNaN);
  const bool have_se =
      rx_se_ == 0
          ? hessian_covariance(t_map, se_data, caller_weights, kept_dispersion, point, factor_cols)
          : rx_covariance(t_map, factor_cols);
  // The SE evaluations moved the inner solve; the reported modes are the final point's.
  std::copy(final_mode.begin(), final_mode.end(), ws_.pirls.u.begin());
  ws_.dispersion = kept_dispersion;
  if (fold) std::swap(ws_.prior_weights, gamma_weights);

  const double joint_wald = have_se ? wald_statistics(factor_cols) : no_standard_errors();
  write_outcome(final_deviance, term, pinned, s_sum, joint_wald);
}

// T: standardized coefficients to the caller's (row i: caller coefficient i).
Eigen::MatrixXd Driver::caller_map() const {
  const auto pp = static_cast<Eigen::Index>(p_);
  Eigen::MatrixXd t_map(pp, pp);
  std::vector<double> row(p_);
  for (std::size_t i = 0; i < p_; ++i) {
    scaling_.caller_row(i, row);
    for (std::size_t j = 0; j < p_; ++j) {
      t_map(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
    }
  }
  return t_map;
}

// The covariance from the Hessian at the optimum (or its fallback), in the caller's columns.
// False when it has no usable first element.
bool Driver::hessian_covariance(const Eigen::MatrixXd& t_map, const deviance::DevianceData& se_data,
                                const std::vector<double>& caller_weights, double kept_dispersion,
                                std::vector<double>& point, Eigen::MatrixXd& factor_cols) {
  GlmmEstimates& est = ws_.estimates;
  const auto pp = static_cast<Eigen::Index>(p_);
  se::SeInputs in{se_data, x_, false, count_groups_};
  Eigen::MatrixXd rebuilt;
  const bool rescaled = hessian_design(in, rebuilt, point);
  const auto [mode, curvature] = dispersion_border(kept_dispersion, caller_weights);
  if (gamma_) ws_.dispersion = 1.0;
  std::copy(point.begin(), point.end(), ws_.se.eval.begin());
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(pp, pp);
  const bool fell_back = se::joint_hessian_cov_at(ws_, in, curvature, p_, n_, cov, mode);
  out_.hessian_se_fallback = fell_back ? 1 : 0;
  hessian_not_pd_ = fell_back && ws_.se.not_pd != 0;
  Eigen::MatrixXd root = Eigen::MatrixXd::Constant(pp, pp, kNaN);
  if (!fell_back) {
    std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(cov));
    if (llt) root = llt->factor();
  } else {
    // The fallback's factor B has cov = B'B: root = B' (root root' = cov), design coordinates.
    root = est.covariance_root.transpose();
  }
  if (rescaled && !fell_back) covariance_to_design(cov, root);
  est.covariance_root = root;
  if (!std::isfinite(cov(0, 0))) return false;
  const Eigen::MatrixXd v = t_map * cov * t_map.transpose();
  factor_cols = (t_map * root).transpose();
  for (std::uint32_t i : reported_) {
    for (std::uint32_t j : reported_) est.coef_covariance(i, j) = v(i, j);
    est.coef_variance.at(i) = v(i, i);
  }
  return true;
}

// Conditioning of X'WX at the mode: a poor one moves the Hessian to search coordinates, with
// the design rebuilt in `rebuilt` and the point's fixed effects mapped. True when it moved.
bool Driver::hessian_design(se::SeInputs& in, Eigen::MatrixXd& rebuilt, std::vector<double>& point) {
  const auto pp = static_cast<Eigen::Index>(p_);
  Eigen::MatrixXd xtwx = Eigen::MatrixXd::Zero(pp, pp);
  for (std::size_t i = 0; i < n_; ++i) {
    const double w = ws_.pirls.weights[i];
    for (std::size_t a = 0; a < p_; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        xtwx(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) +=
            w * x_.at(i, a) * x_.at(i, b);
      }
    }
  }
  std::optional<linalg::SeqLlt> gram = linalg::SeqLlt::make(linalg::view_of(xtwx));
  double ratio = kNaN;
  if (gram) ratio = ols::min_pivot_ratio(linalg::view_of(gram->factor()), p_).second;
  if (gram && ratio >= kHessianPivot) return false;
  ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  if (!ws_.beta_scale.enabled) return false;
  rebuilt.resize(static_cast<Eigen::Index>(n_), pp);
  std::vector<double> row(p_);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < p_; ++j) row[j] = x_.at(i, j);
    ws_.beta_scale.qr.solve_row(row);
    for (std::size_t j = 0; j < p_; ++j) {
      rebuilt(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
          row[j] / ws_.beta_scale.scale[j];
    }
  }
  in.data.x = linalg::view_of(rebuilt);
  in.search_basis = true;
  ws_.beta_scale.to_search(std::span<double>(point).subspan(r_, p_));
  return true;
}

// Dispersion border of the Hessian: the log shape, an estimated Gamma log dispersion (with the
// curvature of its constant), or none.
std::pair<std::uint8_t, double> Driver::dispersion_border(
    double kept_dispersion, const std::vector<double>& caller_weights) const {
  std::uint8_t mode = se::kBorderNone;
  double curvature = 0.0;
  if (nb_) {
    mode = se::kBorderNb;
  } else if (gamma_ && estimated_dispersion_) {
    mode = se::kBorderGamma;
    const double a = std::exp(-std::log(kept_dispersion));
    double c = 0.0;
    if (ws_.has_prior_weights) {
      for (std::size_t i = 0; i < n_; ++i) {
        const double v = a * caller_weights[i];
        const auto [r0, r1] = family::ln_minus_digamma(v);
        c += v * (r0 + v * r1);
      }
    } else {
      const auto [r0, r1] = family::ln_minus_digamma(a);
      c = (a * static_cast<double>(n_)) * (r0 + a * r1);
    }
    curvature = -2.0 * c;
  }
  return {mode, curvature};
}

// A covariance and its factor from search coordinates back to design coordinates.
void Driver::covariance_to_design(Eigen::MatrixXd& cov, Eigen::MatrixXd& root) {
  const auto pp = static_cast<Eigen::Index>(p_);
  const auto map_cols = [&](Eigen::MatrixXd& m) {
    std::vector<double> col(p_);
    for (Eigen::Index c = 0; c < pp; ++c) {
      for (Eigen::Index a = 0; a < pp; ++a) col[static_cast<std::size_t>(a)] = m(a, c);
      ws_.beta_scale.from_search(col);
      for (Eigen::Index a = 0; a < pp; ++a) m(a, c) = col[static_cast<std::size_t>(a)];
    }
  };
  map_cols(cov);
  cov.transposeInPlace();
  map_cols(cov);
  map_cols(root);
}

// The covariance from the fixed-effect Schur complement at the optimum (the last evaluation of
// the final checks was there: its weights and factors). False when it does not factor.
bool Driver::rx_covariance(const Eigen::MatrixXd& t_map, Eigen::MatrixXd& factor_cols) {
  GlmmEstimates& est = ws_.estimates;
  const auto pp = static_cast<Eigen::Index>(p_);
  std::optional<se::RxFactor> l = se::rx_schur_llt(ws_, x_, cluster_.first(n_), n_);
  out_.hessian_se_fallback = 0;
  if (!l) return false;
  const Eigen::MatrixXd& f = l->factor.factor();
  factor_cols = Eigen::MatrixXd::Zero(pp, pp);
  std::vector<double> c(p_);
  for (std::uint32_t i : reported_) {
    for (std::size_t j = 0; j < p_; ++j) c[j] = t_map(i, static_cast<Eigen::Index>(j));
    if (l->basis) l->basis->solve_row(c);
    Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(c.data(), pp);
    f.triangularView<Eigen::Lower>().solveInPlace(v);
    factor_cols.col(i) = v;
  }
  for (std::uint32_t i : reported_) {
    for (std::uint32_t j : reported_) {
      est.coef_covariance(i, j) = factor_cols.col(i).dot(factor_cols.col(j));
    }
    est.coef_variance.at(i) = factor_cols.col(i).squaredNorm();
  }
  return true;
}

// Per-coefficient Wald statistics and the joint one of the reported coefficients.
double Driver::wald_statistics(const Eigen::MatrixXd& factor_cols) {
  GlmmEstimates& est = ws_.estimates;
  for (std::uint32_t i : reported_) {
    const double v = est.coef_variance.at(i);
    const double b = est.beta_estimate.at(i);
    est.coef_wald.at(i) = std::isfinite(v) && v > 0.0 ? b * b / v : kNaN;
  }
  est.wald_factor = factor_cols;
  Eigen::MatrixXd q_work(static_cast<Eigen::Index>(p_), static_cast<Eigen::Index>(reported_.size()));
  std::vector<double> b_work(reported_.size());
  const double joint_wald =
      lmm::joint_wald_chi_sq(factor_cols, est.beta_estimate, reported_, q_work, b_work, 1.0);
  out_.se_unavailable = 0;
  return joint_wald;
}

// No usable covariance: the estimates stand, every standard-error output is NaN.
double Driver::no_standard_errors() {
  GlmmEstimates& est = ws_.estimates;
  est.coef_covariance.setConstant(kNaN);
  for (std::uint32_t i : reported_) {
    est.coef_variance.at(i) = kNaN;
    est.coef_wald.at(i) = kNaN;
  }
  out_.hessian_se_fallback = 0;
  out_.se_unavailable = 1;
  return kNaN;
}

void Driver::write_outcome(double final_deviance, double term, const Pinned& pinned, double s_sum,
                           double joint_wald) {
  out_.pinned_mask = limit_stop_ ? 0 : pinned.mask;
  out_.evaluations = evaluations_;
  out_.joint_wald = joint_wald;
  out_.objective = final_deviance + term;
  out_.boundary = limit_stop_ ? 2 : (pinned.any ? 1 : 0);
  out_.converged = limit_stop_ ? 0 : 1;
  out_.exact_profile_fallback = ws_.fallback_flags[0];
  out_.gradient_search_fallback = ws_.fallback_flags[1];
  out_.precision_limited = rounding_limited(final_deviance, term, s_sum) ? 1 : 0;
  out_.separated = 0;
}

void Driver::run_stages() {
  if (!covariance_stage()) {
    // The joint stage starts from the stage's entry point when no profile run moved it.
    if (ws_.profile_mode == 0 || ws_.nagq != 1) {
      std::copy(ws_.saved_params.begin(), ws_.saved_params.end(), ws_.params.begin());
      std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
    }
    joint_stage();
  } else if (ws_.nagq != 1) {
    joint_stage();  // settled by the gradient stages: the scale refresh alone
  }
}

void Driver::run(std::optional<std::span<const double>> theta_start,
                 std::span<const double> beta_start) {
  ws_.last_refit = {};
  set_up(theta_start, beta_start);
  if (run_gradient_) gradient_stages();
  run_stages();
  finish();
  ws_.objective = out_.objective;
}

}  // namespace

double precision_sum(const workspace::GlmmWorkspace& ws, std::size_t n) {
  const std::size_t q = ws.groupings.q;
  const std::span<const double> w = ws.pirls.weights;
  if (w.size() < n) throw Fault("precision_sum: fewer working weights than rows");
  double sum = 0.0;
  if (ws.layout == workspace::kLayoutPacked) {
    const std::size_t m = ws.packed.stride;
    const std::vector<double>& vals = ws.packed.m_vals;
    if (vals.size() < n * m || q > m) throw Fault("precision_sum: packed rows shorter than n");
    for (std::size_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (std::size_t s = q; s < m; ++s) row += vals[i * m + s] * vals[i * m + s];
      sum += w[i] * row;
    }
  } else if (ws.layout == workspace::kLayoutStructured) {
    const std::size_t np = ws.groupings.np, d = q + np;
    const workspace::StructuredScratch& st = ws.structured;
    const std::vector<std::uint8_t>& counts = ws.pattern.extra_counts;
    if (st.zl.size() < n * d || counts.size() < n) {
      throw Fault("precision_sum: structured rows shorter than n");
    }
    for (std::size_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (std::size_t s = q; s < d; ++s) row += st.zl[i * d + s] * st.zl[i * d + s];
      const std::size_t c = std::min<std::size_t>(counts[i], st.extra_lambdas.size());
      for (std::size_t j = 0; j < c; ++j) row += st.extra_lambdas[j] * st.extra_lambdas[j];
      sum += w[i] * row;
    }
  }
  return sum;
}

void fit_glmm(GlmmFit& out, workspace::GlmmWorkspace& ws, linalg::MatView x_design,
              std::span<const double> response, std::span<const std::uint32_t> cluster_of_row,
              std::span<const std::uint32_t> reported,
              std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start, std::size_t n, std::uint8_t rx_se,
              const standardize::ColumnScaling& scaling) {
  Driver driver(out, ws, x_design, response, cluster_of_row, reported, n, rx_se, scaling);
  driver.run(theta_start, beta_start);
}

}  // namespace veltra::glmm
