// glmm::driver: after a binomial optimum, where the likelihood can rise further out as a
// variance grows. The screen (settled means that classify every row and groups that separate
// the data, or levels whose responses are all 0 or all 1, and the rows the settled fit holds
// back), the look (the profile at the points of glmm/rising_variance.h along the settled
// point's ray, and on the quadrature road the search over the fixed effects at the settled
// point where the Laplace profile's lie far from the quadrature deviance's), the restarts
// further out or from the look's point, and the report of a fit whose likelihood keeps rising.

#include "glmm/driver/driver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "family/family.h"
#include "fault.h"
#include "glm/balanced_within_levels.h"
#include "glm/separation.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/rising_variance.h"
#include "linalg/view.h"
#include "lmm/re_map.h"
#include "optim/bobyqa.h"

namespace veltra::glmm::driver {
namespace {

// After an interior binomial optimum of data that the fixed effects with the groups' columns
// separate (settled means that put every binary row on its side of 1/2, and the separation
// test's verdict; or a level whose responses are all 0 or all 1, where the likelihood can rise
// further out: see follow_rising_variance), the stages restart with every standard deviation 5
// times larger (the variances 25 times), the fixed effects as they are; when that finds nothing
// lower, once more 25 times larger (a rise can lie beyond a ridge that a start 5 times out still
// falls back from).
constexpr double kRiseFactors[] = {5.0, 25.0};
// Quadrature fits restart only 25 times further out. Their restarts search theta on a scale that
// grows with the start's standard deviations (Driver::restart_further_out), so the search from
// 25 times out walks back through the region a start 5 times out searches: of 157 seeded 5-node
// fits (small groups and far offsets), 38 took the restart 5 times out and 10 reached a higher
// point with it; from 25 times out alone all 10 reach the same point and no 5-node answer
// changes, while the restart 5 times out cost 82 to 190 evaluations on the small-group designs
// where both come back. (Laplace fits keep both: without the scaled steps, 9 of their seeded
// fits ended lower from 25 times out alone.)
// All of this for quadrature fits with random slopes only (Driver::quadrature_restarts_scaled),
// where an evaluation sums 9 to 125 points a group per node count: fits of one effect a group
// restart 5 and 25 times out with plain steps, each search run to its end. On the 207 5-node
// designs of the tiny-group family (tests/python/test_glmm_tiny_groups.py) those reach the
// build before the scaled restarts' point, or the fit's own restarts from 5 and 25 times out,
// on 7 more designs (562, 589, 599 to 603; 0.05 to 0.61 log-likelihood units higher) and lose
// none, for 37,797 evaluations against 16,177 (61,216 on that build; design 94, 39 there, 322).
constexpr double kQuadratureRiseFactor = 25.0;
// A quadrature restart's joint search ends once its best point has come back next to the settled
// point it started from (Driver::came_back): each theta entry and fixed effect within this share
// of the settled one's size plus the share itself, and the objective within this many deviance
// units above the settled one. The settled point is a checked optimum of the same deviance, and
// on the fits measured the search from there converged back to it (but for the two below):
// cloglog designs 94 and 225 of the small-group family came back after 150 of their restarts'
// 230 and 220 evaluations. The value band is the closer guard of the two: the share is taken
// in the design's units, so a slope near 0 may stop up to 0.05 away from the settled one.
// - On the small-group and far-offset families (715 fits, 157 of them 5-node) the stop cut the
//   restarts of 42 fits short, 5,000 of the 717,000 evaluations, and changed nothing else: every
//   estimate, log-likelihood and note kept its bits.
// - On 10,600 fresh seeded 3-, 5- and 9-node fits it saved 5% of the evaluations. Two fits on a
//   likelihood that still crept up along a flat ridge (standard deviations 250 and 520) ended
//   2.2e-6 and 8e-7 log-likelihood units below where the full restart crept.
// Not in the Laplace road's joint stage: it polishes what the restart's covariance stage reached
// on the profiled surface, and on a seeded crossed design that point lay next to the settled one
// while the joint stage went on from there to an optimum 1.9 log-likelihood units higher. With
// one random effect by Laplace the restart's exact-profile run stops there instead
// (Driver::profile_came_back_stop): it searches the profile's one coordinate, and from next to
// the settled optimum of that profile it converged back to it. On the 203 such designs of the
// tiny-group family every point and verdict kept its bits, for 81 fewer evaluations (15 of
// design 488's inward restart, 48 to 33).
constexpr double kCameBackShare = 0.05;
constexpr double kCameBackValue = 0.1;
// After a round of restarts reached a higher point and nothing further out did better, one
// restart at this fraction of its standard deviations.
constexpr double kInwardFactor = 0.2;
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
// Whether a binary row's response has a probability below kHeldBack at the mean mu.
bool held_back(double y, double mu) { return (y == 1.0 ? mu : 1.0 - mu) < kHeldBack; }
// A quadrature restart's theta is searched divided by this times the square root of its start's
// largest standard deviation (Driver::restart_further_out).
constexpr double kRestartScale = 0.5;
// The restart with the far rows on their levels' modes (restart_far_rows_on_modes) runs where a
// row at least this far out (its offset's size) is past the link's end by its offset alone, and
// the settled fixed effects move a row that its offset leaves inside by at least this share of
// that offset, past the link's end. On the seeded far-offset family (+300 to +10000) every
// such restart that reached a higher optimum had the fixed effects move the other rows by 0.40
// to 1.07 times the offset (an intercept of minus the offset where they carry the far row all
// the way back). Without the two bounds it ran on 251 fits of that family and of the
// small-group family's 76 designs with a row at +40, adding up to 4 times their evaluations
// where it found nothing, and reached three more optima (at +1000, fixed effects moving the
// other rows by 0.02 to 0.6 times the offset); with them it runs on 39 fits.
constexpr double kFarOffset = 100.0;
constexpr double kFarShare = 0.25;
// Restarts that each reach a lower objective further out before the fit is reported as rising.
constexpr int kRiseRounds = 3;
// The search over the fixed effects under the quadrature deviance at a covariance point
// (Driver::quadrature_fixed_effects): its first steps in the fit's standardized columns, the
// resolution at which it stops (the restart from the point it finds refines it) and its budget
// of evaluations per fixed effect. On two seeded 5-node designs whose Laplace profile's fixed
// effects lay far from the quadrature deviance's, first steps of 0.5 and 2 ended at the same
// points.
constexpr double kBetaSearchStep = 0.5;
constexpr double kBetaSearchEnd = 1e-3;
constexpr std::uint64_t kBetaSearchBudget = 50;
// Relative distance from the look's threshold beyond which the Laplace value at the point
// without random effects stands for the quadrature one there.
constexpr double kZeroPointMargin = 1e-9;
// The separation test runs on designs of at most this many cells (rows times the fixed-effect
// and group columns): its QR and simplex are then a small share of the fit. Groups separate the
// data in designs with few rows per group; larger designs are not tested.
constexpr std::size_t kSeparationCells = 200000;

}  // namespace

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
    if (held_back(y_[i], mu[i])) return true;
  }
  return false;
}

bool Driver::rows_carried_by_modes(std::span<const std::uint8_t> rows) const {
  if (rows.size() < n_) return false;
  const spec::Family fam = data_.family_of();
  const std::span<const double> beta(ws_.params.data() + r_, p_);
  for (std::size_t i = 0; i < n_; ++i) {
    if (!rows[i]) continue;
    if (held_back(y_[i], family::link_inv(fam, fixed_eta(i, beta)))) return true;
  }
  return false;
}

std::size_t Driver::farthest_offset_row() const {
  if (static_cast<spec::FamilyTag>(ws_.family) != spec::FamilyTag::Binomial || !data_.offset) {
    return n_;
  }
  const spec::Family fam = data_.family_of();
  std::size_t row = n_;
  double far = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    if ((ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) || (y_[i] != 0.0 && y_[i] != 1.0)) {
      continue;
    }
    const double off = (*data_.offset)[i];
    if (std::fabs(off) >= kFarOffset && std::fabs(off) > far &&
        held_back(y_[i], family::link_inv(fam, off))) {
      far = std::fabs(off);
      row = i;
    }
  }
  return row;
}

bool Driver::fixed_effects_carry_far_rows() const {
  const std::size_t far_row = farthest_offset_row();
  if (far_row == n_) return false;
  const double far = std::fabs((*data_.offset)[far_row]);
  const spec::Family fam = data_.family_of();
  const std::span<const double> beta(ws_.params.data() + r_, p_);
  const auto past_end = [&](std::size_t i, double eta) {
    return held_back(y_[i], family::link_inv(fam, eta));
  };
  const auto counted = [&](std::size_t i) {
    return !(ws_.has_prior_weights && ws_.prior_weights[i] == 0.0) && (y_[i] == 0.0 || y_[i] == 1.0);
  };
  for (std::size_t i = 0; i < n_; ++i) {
    const double off = (*data_.offset)[i];
    if (!counted(i) || past_end(i, off)) continue;
    const double eta = fixed_eta(i, beta);
    if (std::fabs(eta - off) >= kFarShare * far && past_end(i, eta)) return true;
  }
  return false;
}

bool Driver::restart_far_rows_on_modes() {
  std::span<const double> x(ws_.params.data(), n_all_);
  std::vector<double> point(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
  std::fill(point.begin() + static_cast<std::ptrdiff_t>(r_), point.end(), 0.0);
  bool found = false;
  if (modes_carrying_rows_back(point)) {
    const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
    std::fill_n(ws_.beta.begin(), p_, 0.0);
    std::uint32_t unconverged = 0;
    ++evaluations_;
    const double v = deviance::laplace_deviance(
        data_, 1, std::span<const double>(point).first(r_), ws_.beta, ws_.pirls, fp, disp, 0.0,
        deviance::deviance_buffers(ws_), ws_.weights_work, 1, false, unconverged);
    found = std::isfinite(v);
  }
  if (!found) {
    resolve_settled();
    out_.evaluations = evaluations_;
    return false;
  }
  const std::vector<double> theta(point.begin(), point.begin() + static_cast<std::ptrdiff_t>(r_));
  const std::vector<double> beta(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_));
  return restart_from_modes(theta, beta);
}

bool Driver::restart_from_modes(std::span<const double> theta, std::span<const double> beta) {
  // The joint stage from there, its inner solves from the modes in the solve's buffer; a
  // quadrature fit's joint stage takes the start's modes, which are these too (from zero modes
  // its solves at a far row fail).
  look_mode_.assign(ws_.pirls.u.begin(), ws_.pirls.u.end());
  offer_look_record_ = true;
  start_mode_ = look_mode_;
  const bool reached = restart_at(theta, beta);
  start_mode_.clear();
  offer_look_record_ = false;
  return reached;
}

bool Driver::restart_far_rows_on_fixed_effects() {
  if (!scaling_.intercept || *scaling_.intercept >= p_) return false;
  const std::size_t far_row = farthest_offset_row();
  if (far_row == n_) return false;
  std::span<const double> x(ws_.params.data(), n_all_);
  const std::span<const double> beta = x.subspan(r_, p_);
  const double far_eta = fixed_eta(far_row, beta);
  if (!held_back(y_[far_row], family::link_inv(data_.family_of(), far_eta))) return false;
  std::vector<double> point(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
  point[r_ + *scaling_.intercept] -= far_eta;
  if (!modes_carrying_rows_back(point)) {
    resolve_settled();
    out_.evaluations = evaluations_;
    return false;
  }
  // From zero modes every row but the far one would be past the link's end.
  const std::span<const double> start(point);
  return restart_from_modes(start.first(r_), start.subspan(r_, p_));
}

bool Driver::profile_falls_further_out(bool at_zero, bool by_grouping) {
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
  // The value at the look's first point past the settled one (NaN until there).
  double first_out = kNaN;
  bool first_out_seen = false;
  // The value below which the look's point counts as lower (set before the look starts).
  double look_below = kNaN;
  const auto profile = [&](std::span<const double> theta, double factor) {
    // Each point's inner solve starts from the settled one's modes; where that fails, from the
    // settled random effects (the spherical modes divided by the factor, the same effects on
    // the linear predictor): from the settled modes themselves far-out solves of designs with
    // an offset at the link's clamp failed. A value past the precision of doubles is such a
    // failure too: on a far-offset design the profile's fixed effects ran to -9e15 and the
    // value to 2e63 where the solve from the settled effects gives 35.6, below the settled
    // 39.4, and the restart from there reaches the fit's optimum.
    double value = solve(theta, 1.0);
    if (!(std::isfinite(value) && !precision_limited(value, 0.0)) && factor > 0.0 &&
        factor != 1.0) {
      ++evaluations_;
      value = std::fmin(value, solve(theta, 1.0 / factor));
    }
    // Without random effects every node of a cluster sees the same linear predictor and the
    // quadrature deviance is the Laplace one (the two differ by rounding, 4e-16 of the value on
    // seeded designs): where the Laplace value lies clear of the look's threshold, the
    // quadrature value's only use there, the quadrature evaluation would say the same.
    const bool settled_by_laplace =
        factor == 0.0 && std::isfinite(value) &&
        std::all_of(theta.begin(), theta.end(), [](double t) { return t == 0.0; }) &&
        value + term - look_below > kZeroPointMargin * (std::fabs(value + term) + 1.0);
    if (ws_.nagq > 1 && std::isfinite(value) && !settled_by_laplace) {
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
    if (factor > 0.0 && !first_out_seen) {
      first_out_seen = true;
      first_out = value + term;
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
    look_below = below;
    std::vector<double> point(r_);
    const std::vector<double> base = ray_base();
    falls = rising::profile_falls_along_ray(
        base, std::span<const double>(ws_.lower).first(r_),
        std::span<const double>(ws_.upper).first(r_), below, settled + rising::kLookCeiling,
        point, profile, evaluations_, at_zero);
    if (!falls && by_grouping) {
      std::vector<rising::EntryRange> ranges;
      for (const lmm::re_map::BlockRef& block : lmm::re_map::theta_blocks(ws_.groupings)) {
        ranges.push_back({block.offset, block.k * (block.k + 1) / 2});
      }
      falls = rising::profile_falls_along_groupings(
          base, std::span<const double>(ws_.lower).first(r_),
          std::span<const double>(ws_.upper).first(r_), ranges, below, point, profile,
          evaluations_);
    }
    if (falls) {
      look_theta_ = point;
      look_beta_.assign(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_));
      look_mode_.assign(ws_.pirls.u.begin(), ws_.pirls.u.end());
    } else if (ws_.nagq > 1 && !beta_searched_ &&
               first_out > settled + rising::kLookCeiling &&
               std::any_of(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_),
                           [](double t) { return t != 0.0; })) {
      // Quadrature: the look stopped at once, its deviance at the Laplace profile's fixed
      // effects far above the settled value next to the settled point. Whether that is the
      // profile rising or the Laplace profile's fixed effects lying far from the quadrature
      // deviance's is told at the settled point (once a fit; not at theta = 0, where the two
      // deviances are one).
      beta_searched_ = true;
      falls = quadrature_fixed_effects_fall(x, fp, disp, term, settled, below);
    }
  }
  resolve_settled();
  out_.evaluations = evaluations_;
  return falls;
}

double Driver::quadrature_fixed_effects(std::span<const double> theta, double family_param,
                                        double dispersion) {
  if (!quadrature_beta_solver_) {
    optim::bobyqa::Config config;
    config.npt = 2 * p_ + 1;
    config.rhobeg = kBetaSearchStep;
    config.rhoend = kBetaSearchEnd;
    config.maxfun = kBetaSearchBudget * (p_ + 1);
    auto built = optim::bobyqa::Solver::build(p_, config);
    if (!built) throw Fault("quadrature fixed-effect search: config is valid by construction");
    quadrature_beta_solver_.emplace(std::move(*built));
    quadrature_beta_.resize(p_);
    quadrature_beta_lower_.assign(ws_.lower.begin() + static_cast<std::ptrdiff_t>(r_),
                                  ws_.lower.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
    quadrature_beta_upper_.assign(ws_.upper.begin() + static_cast<std::ptrdiff_t>(r_),
                                  ws_.upper.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
    quadrature_beta_point_.resize(r_ + p_);
    quadrature_beta_mode_.resize(ws_.pirls.u.size());
    quadrature_start_mode_.resize(ws_.pirls.u.size());
  }
  std::copy(theta.begin(), theta.end(), quadrature_beta_point_.begin());
  std::copy_n(ws_.beta.begin(), p_, quadrature_beta_.begin());
  std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), quadrature_start_mode_.begin());
  std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), quadrature_beta_mode_.begin());
  double best = kInf;
  auto objective = [&](std::span<const double> b, double /*rho*/) {
    std::copy(b.begin(), b.end(), quadrature_beta_point_.begin() + static_cast<std::ptrdiff_t>(r_));
    std::copy(quadrature_start_mode_.begin(), quadrature_start_mode_.end(), ws_.pirls.u.begin());
    std::uint32_t unconverged = 0;
    const double value = deviance::laplace_deviance(
        data_, ws_.nagq, quadrature_beta_point_, ws_.beta, ws_.pirls, family_param, dispersion,
        ws_.pirls_tol.value_or(0.0), deviance::deviance_buffers(ws_), ws_.weights_work, 0,
        ws_.pirls_tol.has_value(), unconverged);
    if (value < best) {
      best = value;
      std::copy(ws_.pirls.u.begin(), ws_.pirls.u.end(), quadrature_beta_mode_.begin());
    }
    return moderate(value);
  };
  const optim::bobyqa::Result res = quadrature_beta_solver_->minimize(
      objective, quadrature_beta_, quadrature_beta_lower_, quadrature_beta_upper_);
  evaluations_ += res.evaluations;
  std::copy_n(quadrature_beta_.begin(), p_, ws_.beta.begin());
  std::copy(quadrature_beta_mode_.begin(), quadrature_beta_mode_.end(), ws_.pirls.u.begin());
  return best;
}

bool Driver::quadrature_fixed_effects_fall(std::span<const double> x, double family_param,
                                           double dispersion, double term, double settled,
                                           double below) {
  const std::span<const double> theta = x.first(r_);
  // The Laplace profile's fixed effects at the settled point, from the settled ones and modes.
  std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
  std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r_), p_, ws_.beta.begin());
  std::uint32_t unconverged = 0;
  ++evaluations_;
  const double plain = deviance::laplace_deviance(
      data_, 1, theta, ws_.beta, ws_.pirls, family_param, dispersion, 0.0,
      deviance::deviance_buffers(ws_), ws_.weights_work, 1, false, unconverged);
  if (!std::isfinite(plain)) return false;
  // Where the quadrature deviance at those fixed effects is close to the settled value the two
  // agree about them, and the look along the ray stands for the quadrature profile too.
  std::vector<double> point(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
  std::copy_n(ws_.beta.begin(), p_, point.begin() + static_cast<std::ptrdiff_t>(r_));
  ++evaluations_;
  const double at_plain = deviance::laplace_deviance(
      data_, ws_.nagq, point, ws_.beta, ws_.pirls, family_param, dispersion,
      ws_.pirls_tol.value_or(0.0), deviance::deviance_buffers(ws_), ws_.weights_work, 0,
      ws_.pirls_tol.has_value(), unconverged);
  if (!(at_plain + term > settled + rising::kLookCeiling)) return false;
  // Far apart: with few nodes the quadrature deviance of a level at one end has more than one
  // basin in the fixed effects (a seeded probit design: slopes 9.6 settled, 4.4 Laplace's, and a
  // point 0.50 lower at the settled standard deviation with slope 12.1, from which the joint
  // stage reached one 0.61 lower). The search from Laplace's fixed effects finds such a basin.
  const double searched = quadrature_fixed_effects(theta, family_param, dispersion) + term;
  if (!(searched < below)) return false;
  look_theta_.assign(theta.begin(), theta.end());
  look_beta_.assign(ws_.beta.begin(), ws_.beta.begin() + static_cast<std::ptrdiff_t>(p_));
  look_mode_.assign(ws_.pirls.u.begin(), ws_.pirls.u.end());
  return true;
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
  std::optional<std::span<const double>> w;
  std::vector<double> kept;  // rows left out take part with a weight of 0
  if (ws_.has_prior_weights) w = std::span<const double>(ws_.prior_weights).first(n_);
  if (!left_out.empty()) {
    kept.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) kept[i] = left_out[i] ? 0.0 : (w ? (*w)[i] : 1.0);
    w = std::span<const double>(kept);
  }
  // One grouping whose levels each hold both responses: pairs within its levels usually prove
  // at once that nothing separates (small-group designs once their levels at one end are left
  // out), without the dense design, its QR and the simplex.
  if (levels.empty() && data_.family_of().tag == spec::FamilyTag::Binomial &&
      glm::balanced_within_levels(x_, y_.first(n_), cluster_.first(n_), g.n_groups, w)) {
    return false;
  }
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
  return glm::separable(data_.family_of(), linalg::view_of(a), y_.first(n_), w);
}

bool Driver::quadrature_restarts_scaled() const {
  if (ws_.nagq <= 1) return false;
  for (const lmm::re_map::BlockRef& block : lmm::re_map::theta_blocks(ws_.groupings)) {
    if (block.k > 1) return true;
  }
  return false;
}

bool Driver::restart_further_out() {
  if (quadrature_restarts_scaled()) return restart_further_out(kQuadratureRiseFactor);
  for (double factor : kRiseFactors) {
    if (restart_further_out(factor)) return true;
  }
  return false;
}

bool Driver::restart_further_out(double factor, bool profiled) {
  std::span<const double> x(ws_.params.data(), n_all_);
  std::vector<double> theta = ray_base();
  // Each grouping's entries move along their own ray, as far as the first of them reaches its
  // bound: clamped apart, a slope's factor left its settled correlation (a 25-node fit settled
  // at -0.05 restarted at -0.64, off the ridge it had found, and spent its whole budget there).
  for (const lmm::re_map::BlockRef& block : lmm::re_map::theta_blocks(ws_.groupings)) {
    const std::size_t at = block.offset, count = block.k * (block.k + 1) / 2;
    double reach = factor;
    for (std::size_t j = at; j < at + count; ++j) {
      const double v = factor * theta[j];
      if (v > ws_.upper[j]) reach = std::min(reach, ws_.upper[j] / theta[j]);
      if (v < ws_.lower[j]) reach = std::min(reach, ws_.lower[j] / theta[j]);
    }
    for (std::size_t j = at; j < at + count; ++j) {
      theta[j] = std::clamp(reach * theta[j], ws_.lower[j], ws_.upper[j]);
    }
  }
  std::vector<double> beta(x.begin() + static_cast<std::ptrdiff_t>(r_),
                           x.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
  if (profiled) {
    std::vector<double> point(x.begin(), x.end());
    std::copy(theta.begin(), theta.end(), point.begin());
    const auto [fp, disp] = dispersion_args(d_ ? x[r_ + p_] : 0.0);
    ++evaluations_;
    if (std::isfinite(profile_at(point, beta, fp, disp))) {
      std::copy_n(ws_.beta.begin(), p_, beta.begin());
    }
  }
  if (factor > 1.0 && quadrature_restarts_scaled()) {
    // Quadrature: from standard deviations of hundreds the joint search's first steps, a fifth
    // of a unit of theta, move them by a fraction of a percent, and the restart crawls for
    // hundreds of evaluations before it comes back (from 415 its first 100 moved theta by 0.7).
    // Its theta is searched divided by half the square root of the start's largest standard
    // deviation in the entry's block (at least 1): steps of 2 from 415. Steps of a fifth down to
    // a fiftieth of the standard deviations (from 237) leapt inward past the ridge along which
    // the fixed effects grow with them, and a seeded probit design's 25x restart fell back
    // where the small steps reached an optimum 0.067 higher. The restart inward keeps the
    // ordinary steps: scaled, on a seeded logit design with a row offset at +700 it ran 1,700
    // evaluations to a point where the engine's quadrature deviance lies 2.2 log-likelihood
    // units above an independent evaluation's.
    restart_theta_scale_.assign(r_, 1.0);
    for (const lmm::re_map::BlockRef& block : lmm::re_map::theta_blocks(ws_.groupings)) {
      const std::size_t at = block.offset, count = block.k * (block.k + 1) / 2;
      double largest = 0.0;
      for (std::size_t k : ws_.groupings.theta_diag) {
        if (k >= at && k < at + count) largest = std::max(largest, std::fabs(theta[k]));
      }
      const double scale = std::max(1.0, kRestartScale * std::sqrt(largest));
      std::fill_n(restart_theta_scale_.begin() + static_cast<std::ptrdiff_t>(at), count, scale);
    }
  }
  // Inward, where a row's offset alone puts it past the link's end: from zero modes that row
  // stays there and every solve of the restart fails (on a seeded complementary log-log design
  // at +700 each evaluation of the inward restart was infinite). Its solves start from the
  // settled random effects instead, the modes scaled as the standard deviations shrink; from
  // there it reached optima 1.4 to 3.0 log-likelihood units higher on three fits of the
  // far-offset family and changed no other answer. (Restarts further out from the settled
  // random effects reached more such optima, but changed the path of later rounds so that four
  // fits ended lower.)
  const bool carried = factor < 1.0 && farthest_offset_row() != n_;
  if (carried) {
    start_mode_.resize(ws_.mode_best.size());
    for (std::size_t i = 0; i < ws_.mode_best.size(); ++i) start_mode_[i] = ws_.mode_best[i] / factor;
  }
  const bool reached = restart_at(theta, beta);
  if (carried) start_mode_.clear();
  restart_theta_scale_.clear();
  return reached;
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
  if (quadrature_restarts_scaled() || profile_came_back_stop()) {
    restart_from_.assign(settled.begin(), settled.begin() + static_cast<std::ptrdiff_t>(r_ + p_));
    restart_from_value_ = final_value_;
  }
  const bool lower = continue_from_stop(final_value_);
  restart_from_.clear();
  if (lower) {
    settle_checked();
    return true;
  }
  // The settled point stands, with its assembly; its inner solve is put back for the readers
  // of the workspace.
  std::copy(settled.begin(), settled.end(), x.begin());
  ws_.mode_best = settled_mode;
  ws_.dispersion = settled_dispersion;
  ws_.nb_shape = settled_shape;
  resolve_settled();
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

bool Driver::came_back(std::span<const double> point, double value) const {
  if (restart_from_.empty()) return false;
  const double gain = CheckTolerances::from_best(restart_from_value_).gain;
  if (!(value >= restart_from_value_ - gain && value <= restart_from_value_ + kCameBackValue)) {
    return false;
  }
  for (std::size_t j = 0; j < r_ + p_; ++j) {
    if (!(std::fabs(point[j] - restart_from_[j]) <=
          kCameBackShare * (std::fabs(restart_from_[j]) + 1.0))) {
      return false;
    }
  }
  return true;
}

bool Driver::settled_optimum() const {
  return out_.converged != 0 && out_.boundary != 2 && std::isfinite(out_.objective);
}

void Driver::follow_rising_variance() {
  follow_rising_variance_rounds();
  // The stages settle where the fixed effects carry a row that its offset alone puts past the
  // link's end back (an intercept of minus the offset), and the modes of every other level
  // carry those levels' rows back from there; the optimum where that row's own level's mode
  // carries it lies in another basin of the fixed effects, which no restart along the settled
  // point's ray reaches (a seeded complementary log-log design at +300: -31.99 settled at an
  // intercept of -313, -25.29 at 7.9). One restart from there, and the screen again from the
  // point it reaches.
  if (settled_optimum() && fixed_effects_carry_far_rows() && restart_far_rows_on_modes()) {
    follow_rising_variance_rounds();
    return;
  }
  // And the converse: the stages settle where the far row's own level's mode carries it, below
  // the optimum where the fixed effects carry it (an intercept of about minus its offset) and
  // every other level's mode carries that level's rows back, at larger standard deviations,
  // which neither the screen nor restarts along the settled point's ray reach. On the seeded
  // far-offset family (+300 to +1000) 159 fits took this restart: 16 reached such an optimum,
  // 0.4 to 5.1 log-likelihood units higher (a probit design at +300: -22.62 settled at an
  // intercept of -7.4 and a standard deviation of 199, -21.96 at -306 and 369), and 8 a higher
  // point on a standard deviation's limit, where the fit now reports the rise.
  if (settled_optimum() && restart_far_rows_on_fixed_effects()) follow_rising_variance_rounds();
}

void Driver::follow_rising_variance_rounds() {
  // Interior optima and those with a variance at 0 alike: on crossed designs a search from the
  // default start can settle with one variance at 0 below a point where the other's is far
  // larger. (Several groupings with random slopes: follow_rising_variance_of_groupings.)
  if (!settled_optimum()) return;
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
  const std::vector<lmm::re_map::BlockRef> blocks = lmm::re_map::theta_blocks(ws_.groupings);
  if (blocks.size() > 1 && std::any_of(blocks.begin(), blocks.end(),
                                       [](const lmm::re_map::BlockRef& b) { return b.k > 1; })) {
    follow_rising_variance_of_groupings(first, classified, ends, at_limit);
    return;
  }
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
    if (!profile_falls_further_out(true, rows_carried_by_modes(ends)) && !blind) return;
  }
  // Each round restarts further out (5 and 25 times, on the quadrature road 25 times) where the
  // criteria above call for that, and from the point the look found lower (the joint stage from
  // there, from the look's modes) before those where only the look does, or after them when they
  // come back. Where only the look called for the restarts, the next round runs only where the look
  // from the new point falls again. Where the criteria call for them, the look from a point a round
  // reached runs when the restarts further out from there come back: a higher optimum can lie
  // between the two (on a seeded crossed cloglog design the round's point settled at 3.5 times the
  // default start's standard deviations, the look's point at 1.5 times those rose by 0.73, and the
  // restart from it reached an optimum 1.07 higher, which glmmTMB confirms; restarts 5 and 25 times
  // out came back).
  int rounds = 0;
  // The look has run from the point the last round reached (or, with a variance at its limit,
  // there is no round yet to look from); the point without random effects has been looked at.
  bool looked = true;
  bool zero_looked = !at_limit;
  const auto from_look = [this] {
    if (look_theta_.empty()) return false;
    const std::vector<double> theta = std::move(look_theta_), beta = std::move(look_beta_);
    look_theta_.clear();
    offer_look_record_ = true;
    const bool reached = restart_at(theta, beta);
    offer_look_record_ = false;
    return reached;
  };
  // One random effect by Laplace: the look evaluates the very profile that the restarts search
  // (one coordinate), out to the restarts' own starts, so after a round the restarts further
  // out run only where the look from the round's point falls (its point is the next try when
  // they come back). On the 203 such designs of the tiny-group family
  // (tests/python/test_glmm_tiny_groups.py) the restarts from a round's point reached a higher
  // point on one design, where the look fell, and came back on 7 others, for 3,168 evaluations
  // (design 488: 551 of its 689, after a rise from the variance at 0 to a standard deviation of
  // 26, -3.80 against -4.42 settled); the look fell on one of those 7, whose look's point then
  // reached a higher optimum as before. Without the rest every point and verdict keeps its bits,
  // for 18,648 evaluations against 21,475.
  const bool look_before_rounds = !at_limit && r_ == 1 && ws_.nagq == 1;
  while (settled_optimum() && rounds < kRiseRounds) {
    if (rounds > 0 && blind && look_before_rounds) {
      if (!profile_falls_further_out(false)) break;
      looked = true;
    }
    bool reached = blind ? restart_further_out() : from_look();
    if (!reached && !looked) {
      profile_falls_further_out(!zero_looked);
      zero_looked = true;
    }
    if (!reached) reached = blind ? from_look() : restart_further_out();
    if (!reached) break;
    ++rounds;
    look_theta_.clear();
    looked = !blind;
    if (!blind && !profile_falls_further_out(false)) break;
  }
  const auto on_bound = [&] {
    for (std::size_t j = 0; j < r_; ++j) {
      if (x[j] >= ws_.upper[j]) return true;
    }
    return false;
  };
  // A round reached a higher point and nothing from there did better: a second optimum can lie
  // between the settled point and that one, in another basin of the fixed effects (on a seeded
  // crossed probit design the round went from standard deviations (10, 8.6) to (57, 86), and
  // glmmTMB's optimum, 0.032 higher, lies at (11.6, 22); on a crossed cloglog design the
  // optimum 0.18 higher than the round's had an intercept of 11.0 against 1.4). One restart at
  // a fifth of that point's standard deviations, its fixed effects profiled there, reached both.
  // Its covariance runs are cut short (kInwardBudget): where it finds nothing, its exact-profile
  // run can creep along a flat ridge back toward the round's point for the whole budget. From a
  // point on a standard deviation's limit it runs only for the search from the shifted
  // intercept (restart_inward_at_limit), whose report of the rise would give way to the first
  // search's failure: on the far-offset family it reached an interior optimum 3.25 above the
  // limit's point (146 at +1000) and changed no other answer. Elsewhere the report stands
  // without it: on 14 fits of that family that report the rise it came back, at 9% to 119% more
  // evaluations.
  if (rounds > 0 && rounds < kRiseRounds && settled_optimum() &&
      (inward_at_limit_ || !on_bound())) {
    inward_budget_ = true;
    restart_further_out(kInwardFactor, true);
    inward_budget_ = false;
  }
  if (rounds == 0 && !at_limit) return;
  const bool at_bound = on_bound();
  if (rounds < kRiseRounds && !at_bound) return;  // went on to where the likelihood stops rising
  report_rising(first);
}

void Driver::follow_rising_variance_of_groupings(std::span<const double> first, bool classified,
                                                 std::span<const std::uint8_t> ends,
                                                 bool at_limit) {
  // Several groupings with random slopes: restarts further out from an interior optimum only,
  // where the screen calls for them, and nothing else. Each of their joint searches costs about
  // as much as the fit itself; the look's restarts, the restarts from a point with a variance at
  // 0 and the restart inward cost more again: on a crossed random-slope design of 40 rows
  // (settled with a variance at 0) they took 18,150 evaluations after the fit's 1,886 and came
  // back to it every time, on one of 20 rows 5,100 after 1,182. (Crossed designs of random
  // intercepts keep them: there they reach optima glmmTMB confirms, at tens of evaluations a
  // restart.) Once a round has reached a higher point, the next rounds run from it with a
  // variance at 0 too.
  if (out_.boundary != 0 && !at_limit) return;
  if (!classified && !at_limit) {
    // Without an exact profile to look along, a level at one end calls for the restarts.
    const bool exact = ws_.profile_mode == 2 && ws_.nagq == 1;
    const bool called = rows_held_back(ends) ||
                        (separation_cells() <= kRestCells && groups_separate(ends)) || !exact ||
                        profile_falls_further_out(true, false);
    look_theta_.clear();
    if (!called) return;
  }
  std::span<const double> x(ws_.params.data(), r_);
  int rounds = 0;
  while (settled_optimum() && rounds < kRiseRounds && restart_further_out()) {
    ++rounds;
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

}  // namespace veltra::glmm::driver
