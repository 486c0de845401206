// glmm::driver: the stages of one GLMM fit (glmm/fit_glmm.h describes the algorithm), as one
// `Driver` whose member functions live in a file per stage:
//
//   start.cpp             start point, warm start against the default one, road decisions
//   gradient_stages.cpp   the gradient search and its polish
//   covariance_stage.cpp  BOBYQA over theta with the fixed effects profiled
//   joint_stage.cpp       BOBYQA over theta and the fixed effects, scale refreshes between runs
//   settle.cpp            the finishing: fallback record, pinning, probes, boundary refit,
//                         continuing from a stop whose Hessian is not positive definite
//   rising_variance.cpp   after a binomial optimum: the screen, the look and the restarts
//   assemble.cpp          fixed effects, standard errors, Wald statistics, outcome record
//
// The evaluation helpers every stage shares are defined here, in the class, and the order of
// the stages (run, run_stages) after it.
//
// Inputs: a workspace built and prepared for the model by the fit driver; the design in the
// fit's standardized columns. Memory: every buffer is the workspace's; the failed-points list
// and the refit buffers are allocated once per call. Internal to glmm/: only glmm/fit_glmm.cpp
// and the stage files include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "fault.h"
#include "family/likelihood.h"
#include "fit/glm.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/outcome.h"
#include "glmm/profiled_eval.h"
#include "glmm/se/se.h"
#include "glmm/workspace/workspace.h"
#include "linalg/view.h"
#include "optim/bobyqa.h"
#include "standardize/standardize.h"

namespace veltra::glmm {
class GradSearch;
}  // namespace veltra::glmm

namespace veltra::glmm::driver {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kMax = std::numeric_limits<double>::max();
// Value the optimizer sees for a failed evaluation.
inline constexpr double kFailedValue = 1e30;
// How many times the negative binomial's rounding counts against the precision bound
// (Driver::rounding_limited).
inline constexpr double kNbRounding = 16.0;

enum class Outcome : std::uint8_t { Failed = 0, Accepted = 1, Unsettled = 2 };

inline double moderate(double v) {
  return std::isnan(v) ? kFailedValue : std::clamp(v, -kMax, kFailedValue);
}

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
  // A caller's start that neither start evaluation makes finite, not even by continuation: its
  // value from modes that carry the rows past the link's end back (+inf where that fails too,
  // or the start is not such); and the run that starts from those modes (start.cpp).
  double carried_start_value() const { return carried_value_; }
  void start_from_carried_modes() { carry_start_ = true; }
  // The restart inward after a round of restarts runs from a point on a standard deviation's
  // limit too (follow_rising_variance_rounds): for the search from the shifted intercept, whose
  // report of a rising likelihood fit_glmm does not keep (the first search's failure stands).
  void restart_inward_at_limit() { inward_at_limit_ = true; }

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
  // `eta_sum` (eta_rounding) joins the precision sum: the rounding the deviance takes from its
  // rows' linear predictors.
  bool rounding_limited(double deviance, double term, double s_sum, double eta_sum = 0.0) const {
    if (!nb_) return precision_limited(deviance, s_sum + eta_sum);
    return precision_limited(kNbRounding * (std::abs(deviance) + std::abs(term)), s_sum + eta_sum);
  }
  // How far the rounding of the rows' linear predictors moves the deviance at the last
  // evaluated point: each row's eta is the sum of its offset, x_i beta and its random part and
  // carries their rounding, 2^-52 times the sum of their sizes, which moves the deviance by
  // |d dev_i / d eta| (twice the row's score) times that. Returned before the factor 2^-52, as a
  // share of the precision sum. Under prior weights of 1e12 with offsets near -700 (an
  // intercept near +700 cancelling them) this is what hides the random effects' share of the
  // deviance: seeded Poisson and probit fits converged at variances 0.1 to 1.1 times off the
  // limit while the deviance itself stayed below the size its rounding resolves. An O(n p) pass
  // over the eta and means the last evaluation left.
  double eta_rounding(std::span<const double> params) const;
  // The rows at the log link's clamp in the eta the last evaluation left (rows_at_log_clamp).
  std::uint32_t rows_at_clamp() const {
    const auto tag = static_cast<spec::FamilyTag>(ws_.family);
    const bool log_link = tag == spec::FamilyTag::Poisson ||
                          tag == spec::FamilyTag::NegativeBinomial ||
                          (tag == spec::FamilyTag::Gamma && ws_.link == 0) ||
                          (tag == spec::FamilyTag::InverseGaussian && ws_.link == 1);
    if (ws_.pirls.eta.size() < n_) return 0;
    return rows_at_log_clamp(log_link, ws_.pirls.eta, n_);
  }
  void to_search(std::span<double> x) { ws_.beta_scale.to_search(x.subspan(r_, p_)); }

  // --- sections ---------------------------------------------------------------------------
  void set_up(std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start);
  bool covariance_stage();
  // Negative binomial under heavy prior weights, or with many rows per mode: the start's log
  // shape moved to the one that fits best at the start point's conditional means (see
  // nb_shape_scale and set_up). `interior`: a shape settled at one of its bounds is no
  // estimate, and the start's shape stays.
  void settle_start_shape(std::span<double> x, bool interior = false);
  // The covariance run's look toward a Gamma dispersion's lower bound from its best point so far
  // (covariance_stage.cpp): true, with dispersion_to_bound_ set and the bound's point in `probe`,
  // when the objective falls halfway there and further at the bound.
  bool dispersion_falls_to_bound(ProfiledEvaluator& ev, std::span<const double> best_point,
                                 std::span<double> probe, double lower,
                                 std::vector<double>& failed);
  void gradient_stages();
  void use_quadrature_gradient(GradSearch& search);
  optim::bobyqa::Result rescaled_dispersion_run(ProfiledEvaluator& ev, optim::bobyqa::Solver& solver,
                                                std::vector<double>& failed);
  void expand_columns(ProfiledEvaluator& ev, optim::bobyqa::Result& res,
                      std::span<const double> lower, std::span<const double> upper);
  double start_evaluation(std::span<const double> point, double d, std::uint8_t mode, bool save,
                          std::uint32_t& unconverged);
  // A start evaluation's point reached by continuation where its solve from zero modes was not
  // finite (start.cpp); the modes stay in the inner solve's buffer.
  double start_by_continuation(std::span<const double> point, std::span<double> beta_arg,
                               double fp, double disp, std::uint8_t mode,
                               std::uint32_t& unconverged);
  // The inner solve's modes set to carry the rows that a point's fixed effects alone put past
  // the link's end back (start.cpp); false where none needs it.
  bool modes_carrying_rows_back(std::span<const double> point);
  // The saved mode set to the start's: zero, or the modes a caller's start was reached with.
  void reset_modes() {
    if (start_mode_.size() == ws_.mode_best.size()) {
      std::copy(start_mode_.begin(), start_mode_.end(), ws_.mode_best.begin());
    } else {
      std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
    }
  }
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
  // The inner solve at the settled point (params, mode_best) once more, its modes left in the
  // solver's: a look or restart that moved the workspace puts it back for its readers.
  void resolve_settled();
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
  // workspace. `at_zero` false: a look from a point higher than an earlier look's, which leaves
  // out the point without random effects. A quadrature look that stops at its first point past
  // the settled one, far above the settled value, asks quadrature_fixed_effects_fall whether a
  // point below lies at the settled covariance point in another basin of the fixed effects.
  // `by_grouping`: where the ray's points do not fall, also the points where one grouping's
  // standard deviations alone are moved (rising::profile_falls_along_groupings).
  bool profile_falls_further_out(bool at_zero = true, bool by_grouping = false);
  // Quadrature: the fixed effects that lower the quadrature deviance at covariance point
  // `theta`, searched from ws_.beta (which receives the best ones found) with the inner solves
  // started from the modes in ws_.pirls.u (which receives the best point's); the deviance there
  // (its objective counted in the fit's evaluations).
  double quadrature_fixed_effects(std::span<const double> theta, double family_param,
                                  double dispersion);
  // Quadrature: where the Laplace profile's fixed effects at the settled covariance point lie
  // far from the quadrature deviance's (its value there more than rising::kLookCeiling above the
  // settled one), the fixed effects searched from them under the quadrature deviance; true when
  // that found a point below `below` (left in look_theta_, look_beta_ and look_mode_).
  bool quadrature_fixed_effects_fall(std::span<const double> x, double family_param,
                                     double dispersion, double term, double settled,
                                     double below);
  // Whether the settled fit gives some row in the mask a probability of its response below
  // kHeldBack.
  bool rows_held_back(std::span<const std::uint8_t> rows) const;
  // Whether the settled fixed effects alone, every mode at 0, give some row in the mask a
  // probability of its response below kHeldBack: the modes of its levels carry it there (a row
  // offset toward the link's clamp). An O(n p) pass.
  bool rows_carried_by_modes(std::span<const std::uint8_t> rows) const;
  // Binomial: whether some row's offset alone (fixed effects and modes at 0) puts it past the
  // link's end, its response given a probability below kHeldBack, while the settled fixed
  // effects alone put some row whose offset does not do that past the link's end: the fixed
  // effects lean toward the far row, and the other rows' modes carry them back. An O(n p) pass.
  bool fixed_effects_carry_far_rows() const;
  // The stages once more from the settled covariance point with the far rows carried by their
  // levels' modes instead (modes_carrying_rows_back at fixed effects 0, then the fixed effects
  // profiled from there, the restart's inner solves from those modes); true when they reached
  // a lower objective (settled and assembled there), else the settled point stands.
  bool restart_far_rows_on_modes();
  // The converse: where the settled fixed effects leave the farthest such row past the link's
  // end (so a mode carries it), the stages once more from the settled point with the intercept
  // moved by that row's fixed part, so that the fixed effects carry it, and the modes that carry
  // every other row back from there (modes_carrying_rows_back), the restart's inner solves from
  // those modes; true when they reached a lower objective (settled and assembled there), else
  // the settled point stands. False at once without an intercept column.
  bool restart_far_rows_on_fixed_effects();
  // The stages once more from theta and beta with their inner solves from the modes in the
  // solve's buffer (restart_at, offered as the look's record); true when they reached a lower
  // objective.
  bool restart_from_modes(std::span<const double> theta, std::span<const double> beta);
  // Binomial with an offset: the row whose offset alone puts it furthest past the link's end,
  // at least kFarOffset out (rows of prior weight 0 and responses other than 0 and 1 left out;
  // the first of equals); n where no row is.
  std::size_t farthest_offset_row() const;
  // The stages once more from the settled point with its standard deviations `factor` times
  // larger (or smaller); true when they reached a lower objective (settled and assembled
  // there). `profiled`: the fixed effects from the profile at the new standard deviations, not
  // the settled ones. Without a factor: each of kRiseFactors in turn until one does (where
  // quadrature_restarts_scaled, only kQuadratureRiseFactor).
  bool restart_further_out(double factor, bool profiled = false);
  // Whether restarts further out take the quadrature road's schedule (only 25 times out, theta
  // searched on a scale that grows with the start's standard deviations, the search stopped
  // where it comes back): quadrature fits with a grouping of several random effects.
  bool quadrature_restarts_scaled() const;
  bool restart_further_out();
  // The stages once more from theta `theta` and fixed effects `beta` (design coordinates); true
  // when they reached a lower objective (settled and assembled there), else the settled point
  // stands.
  bool restart_at(std::span<const double> theta, std::span<const double> beta);
  // Whether a restart's search (a quadrature restart's joint search, or the exact-profile run of
  // profile_came_back_stop), at a new best point (design coordinates) with
  // objective `value`, has come back to the settled point it started from (restart_from_): every
  // theta entry and fixed effect within kCameBackShare of that point's (plus that share of 1)
  // and the value no lower than the settled objective less the gain a restart must make, nor
  // more than kCameBackValue above it. The search then ends there: from next to a checked
  // optimum of its own deviance it converged back to it on the fits measured. False outside a
  // restart and where neither quadrature_restarts_scaled nor profile_came_back_stop
  // (restart_from_ is filled only there).
  bool came_back(std::span<const double> point, double value) const;
  // Whether a restart's exact-profile covariance run ends once it has come back next to the
  // settled point (came_back, its fixed effects the profiled ones at its best point): fits of
  // one random effect by Laplace, where that run searches the one coordinate of the profile.
  bool profile_came_back_stop() const { return r_ == 1 && ws_.nagq == 1; }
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
  // The screen, the look and their restarts from the settled point (follow_rising_variance).
  void follow_rising_variance_rounds();
  // Fits of several groupings with random slopes: from an interior optimum (or one with a
  // variance on its limit) that the screen calls for, the restarts further out only
  // (follow_rising_variance_rounds).
  void follow_rising_variance_of_groupings(std::span<const double> first, bool classified,
                                           std::span<const std::uint8_t> ends, bool at_limit);
  // Whether the fit's outcome is a converged optimum with a finite objective (interior or with a
  // variance at 0), the point the look and the restarts start from.
  bool settled_optimum() const;
  // The rows' deviance at the fixed effects of `params` (design coordinates) with every mode at
  // 0 (+inf past the doubles, NaN for fixed effects that are not finite). An O(n p) pass.
  double fixed_deviance(std::span<const double> params) const;
  // Row i's linear predictor at fixed effects `beta` (design coordinates) with every mode at 0:
  // its offset plus x_i beta.
  double fixed_eta(std::size_t i, std::span<const double> beta) const {
    double eta = data_.offset ? (*data_.offset)[i] : 0.0;
    for (std::size_t j = 0; j < p_; ++j) eta += x_(i, j) * beta[j];
    return eta;
  }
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
  // The last joint run kept its start (ws_.start_from_laplace): its search gained no more than
  // the objective's rounding.
  bool start_held_ = false;
  // A start next to the optimum goes from the set-up straight to the joint stage.
  bool joint_from_start_ = false;
  // The joint stage follows a covariance-only run (plain profile) rather than the gradient stages.
  bool after_covariance_run_ = false;
  // The start evaluation kept for the covariance-only stage, and the point it was made at.
  std::optional<PendingStart> start_record_;
  std::vector<double> start_record_point_;
  // The last start evaluation was finite only by continuation; the point it reached, and the
  // modes a winning caller's start was reached with (empty otherwise).
  bool continued_ = false;
  // The continuation starts its solves from modes that carry rows past the link's end back
  // (set only around a caller's start that nothing else makes finite).
  bool carry_rows_ = false;
  bool carry_start_ = false;
  double carried_value_ = std::numeric_limits<double>::infinity();
  // A caller's point lies below the profile's value there: the joint stage starts from it.
  bool joint_below_profile_ = false;
  std::vector<double> continuation_point_, start_mode_, carry_kept_;
  double moment_log_dispersion_ = kNaN;
  // The derivative-free stages search the negative-binomial log shape divided by this power of
  // two (1 but for heavy prior weights, see nb_shape_scale).
  double shape_scale_ = 1.0;
  // A covariance run found the objective falling all the way to the Gamma dispersion's lower
  // bound (dispersion_falls_to_bound): the point on the bound stands, no later stage runs, and
  // the assembly reports the bound.
  bool dispersion_to_bound_ = false;
  // The exact-profile result kept when its run was not accepted.
  struct FallbackRecord {
    std::vector<double> params, mode;
    double best = kInf;
    std::uint64_t evaluations = 0;
    bool success = false, limit_stop = false;
  };
  std::optional<FallbackRecord> fallback_;
  // Where the later road ended when the exact-profile record took its place after a road that
  // found no finite objective at all (empty otherwise): its precision is the failure's reason
  // when the record's own point does not show one.
  std::vector<double> road_end_;
  // The point below the settled objective that the look found (empty when none), with the
  // fixed effects profiled there.
  std::vector<double> look_theta_, look_beta_;
  // The look's modes at that point, from which the restart there starts its inner solves.
  std::vector<double> look_mode_;
  // The search over the fixed effects under the quadrature deviance (quadrature_fixed_effects),
  // built on its first use in a fit, with its point, bounds and the evaluation point.
  std::optional<optim::bobyqa::Solver> quadrature_beta_solver_;
  std::vector<double> quadrature_beta_, quadrature_beta_lower_, quadrature_beta_upper_;
  std::vector<double> quadrature_beta_point_, quadrature_beta_mode_, quadrature_start_mode_;
  // The search over the fixed effects under the quadrature deviance has run at the settled
  // point (at most once a fit).
  bool beta_searched_ = false;
  // The next continue_from_stop starts from the look's point and modes.
  bool offer_look_record_ = false;
  // The next continue_from_stop is the restart inward from a round's point: its covariance runs
  // take the inward solver, cut short after kInwardBudget times (searched coordinates + 1)
  // evaluations (covariance_stage.cpp).
  bool inward_budget_ = false;
  // restart_inward_at_limit was called.
  bool inward_at_limit_ = false;
  // The next continue_from_stop is a quadrature restart further out (or inward): its joint runs
  // search each theta entry divided by this scale (restart_further_out); empty for every other
  // run.
  std::vector<double> restart_theta_scale_;
  // The settled point (theta, then the fixed effects in design coordinates) and objective that
  // the restart in progress started from (restart_at), where came_back can end it; empty
  // elsewhere.
  std::vector<double> restart_from_;
  double restart_from_value_ = kNaN;
  // The covariance run in progress was stopped by profile_came_back_stop.
  bool came_back_stop_ = false;
  // The warm covariance solver with the inward restart's budget, built on first use in a fit.
  std::optional<optim::bobyqa::Solver> inward_theta_solver_;
  // The last assembly computed the Hessian at an interior point and found it finite but not
  // positive definite: no optimum was reached there.
  bool hessian_not_pd_ = false;
  // The objective the last check evaluation gave (with the dispersion term when it is
  // estimated), on the scale of the stages' best values.
  double final_value_ = kNaN;
  // eta_rounding at the final point, taken before the standard errors move the inner solve.
  double eta_rounding_ = 0.0;
  // rows_at_clamp at the point the last settling ended at (its check evaluation, or the
  // evaluation of a failed search's end).
  std::uint32_t clamped_rows_ = 0;
};

inline void Driver::run_stages() {
  const bool settled = covariance_stage();
  if (dispersion_to_bound_) {
    // The likelihood keeps rising as the dispersion shrinks: a joint search would only creep
    // along the same fall.
    outcome_ = Outcome::Accepted;
    limit_stop_ = false;
    return;
  }
  if (!settled) {
    // The joint stage starts from the stage's entry point when no profile run moved it.
    if (ws_.profile_mode == 0 || ws_.nagq != 1) {
      std::copy(ws_.saved_params.begin(), ws_.saved_params.end(), ws_.params.begin());
      reset_modes();
    }
    joint_stage();
  } else if (ws_.nagq != 1) {
    joint_stage();  // settled by the gradient stages: the scale refresh alone
  }
}

inline void Driver::run(std::optional<std::span<const double>> theta_start,
                        std::span<const double> beta_start) {
  ws_.last_refit = {};
  set_up(theta_start, beta_start);
  if (run_gradient_) gradient_stages();
  run_stages();
  start_mode_.clear();  // the restarts of the finishing start from their own points
  finish();
  ws_.objective = out_.objective;
}

}  // namespace veltra::glmm::driver
