// glmm::driver: the start of a fit. The start point (a caller's covariance start against the
// default one, each evaluated from zero modes), the model view every evaluation reads, the
// Gamma and negative-binomial dispersion starts, and the decisions of the road: whether the
// gradient search runs, and whether a start next to the optimum goes straight to the joint
// stage.

#include "glmm/driver/driver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "family/family.h"
#include "fit/glm.h"
#include "glmm/assembled/packed_schur_gradient.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/pirls/structured.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::driver {
namespace {

// From a start next to the optimum the gradient search runs only on a crossed tail of fewer
// columns: a gradient inverts the tail, and from this size on the derivative-free joint stage
// reaches the optimum for less. Measured on crossed Poisson fits with two or three rows per
// level (8-core Xeon, one core; two sub-model refits): 200 columns 0.083-0.11 s against
// 0.090-0.15 s with the gradient search, 300 columns 0.070 s against 0.148 s, 450 columns 0.08
// s against 0.32 s; at 24 to 100 columns neither was consistently faster (within 0.015 s of
// each other, either way).
constexpr std::size_t kNearStartTail = 200;
// The start shape under heavy weights: at most this many rounds of modes and shape, each shape
// found to a bracket of kStartShapeBracket of the searched coordinate's unit, ending when the log
// shape moves by no more than kStartShapeSettled of that unit (the searches refine it from there).
constexpr int kStartShapeCycles = 5;
constexpr double kStartShapeBracket = 1e-3;
constexpr double kStartShapeSettled = 1e-2;
// The start shape settled at the start point's means also for unit weights from this many rows
// per mode on. The start's shape is the GLM's without random effects, whose overdispersion holds
// the groups' variance too, so it lies below the mixed model's (1.01 for 1.98 on a seeded
// negative-binomial design of 50,000 rows, three groupings and a random slope, 465 modes); with
// many rows per level the conditional means move little with theta, and the shape at the start's
// means is near the optimum's (2.02 there). Measured: 596 evaluations became 408 (20,000 rows,
// 43 a mode: 330 became 233; 100,000 rows: 482 became 448), the optimum within 1e-12 relative.
// With few rows per level the start's means follow the data more closely than the optimum's do
// and the settled shape overshoots: on 120 seeded designs of 60 to 3,000 rows (one or two
// groupings, some with a random slope, shapes 0.5 to 50), the 76 below 30 rows a mode would take
// 12,752 evaluations for 8,925; the 44 from 30 on take 5,630 for 5,915, every log-likelihood
// within 4e-10 relative.
constexpr double kSettledShapeRowsPerMode = 30.0;
// The continuation of a start evaluation that failed from zero modes (start_by_continuation):
// theta's scale from a hundredth up (from 0.1 or 0.3 a cloglog crossed design's solve at the
// fixed effects 0 still overshot past the link's end), and the fixed effects' from 0 back.
constexpr double kContinuationTheta[] = {0.01, 0.03, 0.1, 0.3, 1.0};
constexpr double kContinuationBeta[] = {0.25, 0.5, 0.75, 1.0};
// How far, relative to the start's value, a caller's point must lie below the profile there for
// the profile to count as short of it (at an optimum the profile lies at or below the point).
constexpr double kProfileShort = 1e-6;
// A row whose response has less than this probability at its fixed part is carried back by its
// level's mode (modes_carrying_rows_back).
constexpr double kCarriedBack = 1e-3;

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

}  // namespace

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
  // With rows to carry back the solve from zero modes is known to fail.
  double v = carry_rows_ ? std::numeric_limits<double>::infinity()
                         : deviance::laplace_deviance(data_, ws_.nagq, point, beta_arg, ws_.pirls,
                                                      fp, disp, 0.0,
                                                      deviance::deviance_buffers(ws_),
                                                      ws_.weights_work, mode, false, unconverged);
  continued_ = false;
  if (!std::isfinite(v)) {
    v = start_by_continuation(point, beta_arg, fp, disp, mode, unconverged);
    continued_ = std::isfinite(v);
  }
  if (save) {
    std::copy_n(ws_.pirls.u.begin(), ws_.mode_first.size(), ws_.mode_first.begin());
    std::copy_n(ws_.beta.begin(), p_, ws_.beta_first.begin());
  }
  if (estimated_dispersion_) v += dispersion_term(d);
  return v;
}

// From zero modes the fixed effects of a point far out can put a row at a mean its response
// has no probability under (a caller's start at a fit whose modes carry the rows of an all-0
// level far past where the link resolves its mean): the deviance is infinite there, and the
// inner solve cannot step back from it. The point's modes are then reached by continuation,
// each solve started from the last one's modes: the fixed effects at 0 (from where a profile
// finds the point's own), at the point's theta or, where that fails too, up a ladder of theta
// scaled from a hundredth of it (the modes rescaled to keep the random effects); without a
// profile the fixed effects then return to the point's along a ladder of their own. Where the
// offset alone leaves a row past the link's end, the solves start again from modes that carry
// it back: at the point, then along the same ladders. The value at the point, or the last that
// is not finite.
double Driver::start_by_continuation(std::span<const double> point, std::span<double> beta_arg,
                                     double fp, double disp, std::uint8_t mode,
                                     std::uint32_t& unconverged) {
  std::vector<double>& moved = continuation_point_;
  moved.assign(point.begin(), point.end());
  std::fill_n(moved.begin() + static_cast<std::ptrdiff_t>(r_), p_, 0.0);
  // A profile's fixed effects start at 0 and then at the last rung's.
  if (mode != 0) std::fill_n(ws_.beta.begin(), p_, 0.0);
  const auto solve_at = [&](std::uint8_t at) {
    unconverged = 0;
    return deviance::laplace_deviance(data_, ws_.nagq, moved, at == 0 ? ws_.beta_work : beta_arg,
                                      ws_.pirls, fp, disp, 0.0, deviance::deviance_buffers(ws_),
                                      ws_.weights_work, at, false, unconverged);
  };
  const auto solve = [&]() { return solve_at(mode); };
  // The solves' first modes: zero, or (carry) those carrying rows past the link's end back.
  const auto first_modes = [&](bool carry) {
    if (!carry || !modes_carrying_rows_back(moved)) {
      std::fill(ws_.pirls.u.begin(), ws_.pirls.u.end(), 0.0);
    }
  };
  const auto ladders = [&](bool carry) {
    first_modes(carry);
    double v = solve();
    if (!std::isfinite(v)) {
      if (mode != 0) std::fill_n(ws_.beta.begin(), p_, 0.0);
      double last = 0.0;
      for (const double f : kContinuationTheta) {
        for (std::size_t k = 0; k < r_; ++k) moved[k] = f * point[k];
        if (last > 0.0) {
          for (double& u : ws_.pirls.u) u *= last / f;
        } else {
          first_modes(carry);
        }
        v = solve();
        if (!std::isfinite(v)) return v;
        last = f;
      }
    }
    if (mode != 0 || !std::isfinite(v)) return v;
    for (const double t : kContinuationBeta) {
      for (std::size_t j = 0; j < p_; ++j) moved[r_ + j] = t * point[r_ + j];
      v = solve();
      if (!std::isfinite(v)) return v;
    }
    return v;
  };
  if (!carry_rows_) return ladders(false);
  // Where the offset alone puts a row past the link's end, no rung brings it back from zero
  // modes. The solves then start from modes that carry such rows back: at the point itself
  // (its fixed effects held, then profiled), else along the same ladders.
  double v = std::numeric_limits<double>::infinity();
  moved.assign(point.begin(), point.end());
  if (!modes_carrying_rows_back(moved)) return v;
  v = solve_at(0);
  if (std::isfinite(v) && mode != 0) {
    std::copy_n(point.begin() + static_cast<std::ptrdiff_t>(r_), p_, ws_.beta.begin());
    v = solve();
  }
  if (std::isfinite(v)) return v;
  std::fill_n(moved.begin() + static_cast<std::ptrdiff_t>(r_), p_, 0.0);
  if (mode != 0) std::fill_n(ws_.beta.begin(), p_, 0.0);
  v = ladders(true);
  return v;
}

// The modes, in the inner solve's buffer, that carry every row whose response has almost no
// probability at its fixed part alone (a row past the link's end) back to a linear predictor of
// 0: each such row's level in the first scalar grouping where that level's responses are all 0
// or all 1, else in the first scalar grouping, moves by the largest shift among its rows. A
// level whose rows ask to move both ways stays at 0, as does every other mode. False (the buffer
// at zero) where no row needs it, on nested layouts, and where a shift is not finite.
bool Driver::modes_carrying_rows_back(std::span<const double> point) {
  std::fill(ws_.pirls.u.begin(), ws_.pirls.u.end(), 0.0);
  const lmm::LmmGroupings& g = ws_.groupings;
  if (static_cast<spec::FamilyTag>(ws_.family) != spec::FamilyTag::Binomial || g.nested) {
    return false;
  }
  const spec::Family fam = data_.family_of();
  const std::span<const double> beta = point.subspan(r_, p_);
  // The scalar groupings in order: the level of each row, the first mode, the theta index.
  struct Term {
    std::span<const std::uint32_t> codes;
    std::size_t first, theta, levels;
  };
  std::vector<Term> terms;
  if (g.q == 1) terms.push_back({cluster_.first(n_), 0, 0, g.n_groups});
  for (const lmm::CrossedFactor& c : g.crossed) {
    if (c.q != 1 || c.extra >= data_.extra_codes.size() || c.extra >= g.extra_offsets.size() ||
        data_.extra_codes[c.extra].size() < n_) {
      continue;
    }
    terms.push_back({std::span<const std::uint32_t>(data_.extra_codes[c.extra]).first(n_),
                     g.extra_offsets[c.extra], c.theta_offset, c.levels});
  }
  if (terms.empty()) return false;
  // Per term and level: bit 0 a response at 0, bit 1 one at 1, bit 2 any other; the shifts
  // down (rows at 0) and up (rows at 1).
  std::vector<std::vector<std::uint8_t>> seen(terms.size());
  std::vector<std::vector<double>> down(terms.size()), up(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    seen[t].assign(terms[t].levels, 0);
    down[t].assign(terms[t].levels, 0.0);
    up[t].assign(terms[t].levels, 0.0);
    for (std::size_t i = 0; i < n_; ++i) {
      if (ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) continue;
      const std::uint32_t l = terms[t].codes[i];
      if (l >= terms[t].levels) return false;
      seen[t][l] |= y_[i] == 0.0 ? 1 : (y_[i] == 1.0 ? 2 : 4);
    }
  }
  bool any = false;
  for (std::size_t i = 0; i < n_; ++i) {
    if (ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) continue;
    if (y_[i] != 0.0 && y_[i] != 1.0) continue;
    const double eta = fixed_eta(i, beta);
    const double mu = family::link_inv(fam, eta);
    if (!((y_[i] == 1.0 ? mu : 1.0 - mu) < kCarriedBack)) continue;
    std::size_t t = 0;
    while (t < terms.size() && seen[t][terms[t].codes[i]] != 1 &&
           seen[t][terms[t].codes[i]] != 2) {
      ++t;
    }
    if (t == terms.size()) t = 0;
    const std::uint32_t l = terms[t].codes[i];
    if (y_[i] == 1.0) {
      up[t][l] = std::max(up[t][l], -eta);
    } else {
      down[t][l] = std::min(down[t][l], -eta);
    }
    any = true;
  }
  if (!any) return false;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const double scale = point[terms[t].theta];
    for (std::size_t l = 0; l < terms[t].levels; ++l) {
      if ((up[t][l] == 0.0) == (down[t][l] == 0.0)) continue;
      const double u = (up[t][l] + down[t][l]) / scale;
      if (!std::isfinite(u) || terms[t].first + l >= ws_.pirls.u.size()) {
        std::fill(ws_.pirls.u.begin(), ws_.pirls.u.end(), 0.0);
        return false;
      }
      ws_.pirls.u[terms[t].first + l] = u;
    }
  }
  return true;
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
    double warm_value = start_evaluation(point, dv, mode, mode != 0, warm_unconverged);
    std::uint8_t warm_flag = ws_.exact_profile.exact_flag;
    bool warm_continued = continued_;
    if (warm_continued) {
      start_mode_.assign(ws_.pirls.u.begin(),
                         ws_.pirls.u.begin() + static_cast<std::ptrdiff_t>(ws_.mode_best.size()));
    }
    std::copy(default_theta.begin(), default_theta.end(), ws_.saved_params.begin());
    double default_value = start_evaluation(point, dv, mode, false, default_unconverged);
    if (!std::isfinite(warm_value) && !std::isfinite(default_value)) {
      // Neither start is finite, not even by continuation: the caller's once more with its
      // solves from modes that carry the rows its offsets leave past the link's end back. Its
      // value is kept for the fit's check; the run starts there only when asked to.
      const std::uint8_t default_flag = ws_.exact_profile.exact_flag;
      const bool default_continued = continued_;
      std::vector<double>& kept = carry_kept_;
      kept.assign(ws_.pirls.u.begin(), ws_.pirls.u.end());
      kept.insert(kept.end(), ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_));
      std::copy_n(x.begin(), r_, ws_.saved_params.begin());
      carry_rows_ = true;
      const double carried =
          start_evaluation(point, dv, mode, carry_start_ && mode != 0, warm_unconverged);
      carry_rows_ = false;
      if (continued_) carried_value_ = carried;
      if (carry_start_ && continued_) {
        warm_value = carried;
        warm_flag = ws_.exact_profile.exact_flag;
        warm_continued = true;
        start_mode_.assign(ws_.pirls.u.begin(), ws_.pirls.u.begin() +
                                                    static_cast<std::ptrdiff_t>(ws_.mode_best.size()));
      } else {
        // The default's evaluation stands: its modes, fixed effects and flags back.
        std::copy(default_theta.begin(), default_theta.end(), ws_.saved_params.begin());
        std::copy(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(ws_.pirls.u.size()),
                  ws_.pirls.u.begin());
        std::copy(kept.end() - static_cast<std::ptrdiff_t>(p_), kept.end(), ws_.beta.begin());
        ws_.exact_profile.exact_flag = default_flag;
        continued_ = default_continued;
      }
    }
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
    // A caller's start that its own modes reach only by continuation keeps them: the stages'
    // solves from zero modes fail there as the start's did.
    if (!warm_wins_ || !warm_continued) start_mode_.clear();
    joint_below_profile_ = false;
    if (warm_wins_ && mode != 0 && rows_carried_by_modes(rows_of_levels_at_one_end())) {
      // The caller's own fixed effects, from the profile's modes: where the profile's inner
      // solve stops short of them (a row of a level whose responses are all 0 or all 1, which
      // the fixed effects alone put far past the link's end and its level's mode carries
      // back), the point lies below every value the profile gives near it, and the
      // covariance-only stage would settle lower than the start. The joint stage then starts
      // from the point. Two O(n p) looks decide whether such a row exists.
      std::copy_n(ws_.mode_first.begin(), ws_.mode_first.size(), ws_.pirls.u.begin());
      std::uint32_t unconverged = 0;
      const auto [fp, disp] = dispersion_args(dv);
      double own = deviance::laplace_deviance(data_, ws_.nagq, x.first(r_ + p_), ws_.beta_work,
                                              ws_.pirls, fp, disp, 0.0,
                                              deviance::deviance_buffers(ws_), ws_.weights_work, 0,
                                              false, unconverged);
      if (estimated_dispersion_) own += dispersion_term(dv);
      if (own < warm_value - kProfileShort * std::max(1.0, std::fabs(warm_value))) {
        joint_below_profile_ = true;
        start_mode_.assign(ws_.pirls.u.begin(),
                           ws_.pirls.u.begin() + static_cast<std::ptrdiff_t>(ws_.mode_best.size()));
      }
    }
    reset_modes();
    if (start_record_) start_record_point_.assign(x.begin(), x.end());
  }
  if (nb_ && shape_scale_ < 1.0) {
    settle_start_shape(x);
  } else if (nb_ && !ws_.nb_shape_given && !ws_.start_near_optimum &&
             static_cast<double>(n_) >=
                 kSettledShapeRowsPerMode * static_cast<double>(ws_.n_modes)) {
    settle_start_shape(x, true);
  }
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
  joint_from_start_ = (near && !run_gradient_ && (near_large_tail || ws_.profile_mode == 1)) ||
                      (joint_below_profile_ && !run_gradient_);
}

// The searched log shape is divided by shape_scale_, so that its trust region is that of unit
// weights; a start shape as far from the optimum as the GLM's without random effects (ln 1.76
// for ln 2.88 on a seeded design) is then hundreds of thousands of trust radii away, and the
// searches wandered off in theta on the way (variances of 3e5 at weights times 1e11). The
// start's shape is the best one at the conditional means of the start point (its fixed effects
// profiled) instead, the modes and the shape settled in turn: once the weights are heavy the
// optimum's shape moves little with theta. The start evaluations count in the fit's total.
void Driver::settle_start_shape(std::span<double> x, bool interior) {
  const std::size_t k = r_ + p_;
  const double given = x[k];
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
  // A seeded design of 3,000 rows whose optimum's shape is 509 settled at the bound of 1e4 and
  // stopped there at a point that is no minimum, where the GLM's shape of 7.9 reaches it.
  if (interior && !(x[k] > ws_.lower[k] + kStartShapeSettled &&
                    x[k] < ws_.upper[k] - kStartShapeSettled)) {
    x[k] = given;
  }
  std::fill(ws_.mode_best.begin(), ws_.mode_best.end(), 0.0);
}

}  // namespace veltra::glmm::driver
