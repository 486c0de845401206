/*
 * Answers each search point from the cheapest source available: a recorded result, the saved start
 * value, or a new inner solve begun at the best state so far. The mode and fixed-effect buffers
 * are shared with the solve callback, so they are set before each answer and copied out after an
 * improvement. A run begins with start_run, and set_pending must come before the evaluation that
 * is to use the start value.
 */
#include "glmm/profiled_eval.h"

#include <algorithm>
#include <utility>

#include "fault.h"

namespace veltra::glmm {
namespace {
constexpr double kLoosenRadius = 3e-5;
constexpr double kLoosestTolerance = 1e-5;
}  // namespace

double profiled_tolerance(double base, double rho, bool loosen, bool first) {
  // Written as a negation so that NaN is refused too. It also keeps the lower clamp bound below
  // from exceeding the upper one.
  if (!(base <= kLoosestTolerance)) throw Fault("profiled_tolerance: base tolerance above 1e-5");
  if (!loosen || first || !(rho > kLoosenRadius)) return base;
  // A radius of 1e-3 gives 1e-8, and 0.05 would give 2.5e-5 but is capped at 1e-5. The base wins
  // if it is larger.
  return std::clamp(rho * (rho * 0.01), base, kLoosestTolerance);
}

ProfiledEvaluator::ProfiledEvaluator(double base_tolerance, bool loosen, std::span<double> mode,
                                     std::span<double> beta, std::span<double> mode_best,
                                     std::span<double> beta_best, ProfiledSolve solve)
    : tolerance_at_best(base_tolerance), base_(base_tolerance), loosen_(loosen), mode_(mode),
      beta_(beta), mode_best_(mode_best), beta_best_(beta_best), solve_(std::move(solve)) {
  if (mode_best.size() < mode.size() || beta_best.size() < beta.size()) {
    throw Fault("ProfiledEvaluator: snapshots shorter than the mode or the fixed effects");
  }
}

void ProfiledEvaluator::set_pending(std::optional<PendingStart> pending,
                                    std::span<const double> start_point,
                                    std::span<const double> mode_first,
                                    std::span<const double> beta_first,
                                    std::uint8_t* sticky) {
  pending_ = pending;
  sticky_ = sticky;
  start_point_.assign(start_point.begin(), start_point.end());
  mode_first_.assign(mode_first.begin(), mode_first.begin() + static_cast<std::ptrdiff_t>(mode_.size()));
  beta_first_.assign(beta_first.begin(), beta_first.begin() + static_cast<std::ptrdiff_t>(beta_.size()));
}

// The history, the pending start and the best snapshots survive, so a new run still warm-starts
// from the earlier best state.
void ProfiledEvaluator::start_run() {
  best = std::numeric_limits<double>::infinity();
  finite_count = 0;
  tolerance_at_best = base_;
  first_ = true;
}

double ProfiledEvaluator::operator()(std::span<const double> x, double rho, bool record,
                                     std::vector<double>& failed) {
  // Replay of a recorded point: no solve, nothing counted.
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!same_bits(history[i].point, x)) continue;
    HistoryRecord rec = std::move(history[i]);
    // Fills the gap with the last record, so history order is not kept. The test avoids moving a
    // record onto itself.
    if (i + 1 != history.size()) history[i] = std::move(history.back());
    history.pop_back();
    first_ = false;
    std::copy(rec.mode.begin(), rec.mode.end(), mode_.begin());
    std::copy(rec.beta.begin(), rec.beta.end(), beta_.begin());
    return rec.value;
  }
  const double tolerance = profiled_tolerance(base_, rho, loosen_, first_);
  first_ = false;
  // Cleared whether or not the point matches, so the start value gets one chance.
  const std::optional<PendingStart> pending = std::exchange(pending_, std::nullopt);
  double value = 0.0;
  if (pending && same_bits(x, start_point_)) {
    std::copy(mode_first_.begin(), mode_first_.end(), mode_.begin());
    std::copy(beta_first_.begin(), beta_first_.end(), beta_.begin());
    pending_unconverged_added += pending->unconverged;
    value = pending->value;
  } else {
    if (pending) {
      pending_dropped = true;
      if (sticky_ != nullptr) *sticky_ = 0;
    }
    std::copy_n(mode_best_.begin(), mode_.size(), mode_.begin());
    std::copy_n(beta_best_.begin(), beta_.size(), beta_.begin());
    value = solve_(x, tolerance, tolerance > base_);
  }
  if (std::isfinite(value)) {
    ++finite_count;
  } else {
    // Points are appended flat, x.size() numbers each.
    failed.insert(failed.end(), x.begin(), x.end());
  }
  // NaN and +inf fail this test, and a tie keeps the earlier point.
  if (value < best) {
    best = value;
    std::copy(mode_.begin(), mode_.end(), mode_best_.begin());
    std::copy(beta_.begin(), beta_.end(), beta_best_.begin());
    tolerance_at_best = tolerance;
  }
  if (record) {
    history.push_back({std::vector<double>(x.begin(), x.end()),
                       std::vector<double>(mode_.begin(), mode_.end()),
                       std::vector<double>(beta_.begin(), beta_.end()), value});
  }
  return value;
}

double dispersion_scale(double c1, double c2, bool trusted) {
  if (!(c2 > 0.0 && std::isfinite(c2) && std::isfinite(c1) && trusted)) return 1.0;
  const double a = std::min(std::max(std::sqrt(16.0 / c2), 1.0 / 64.0), 1.0);
  // With c2 = 100 the root is 0.4, its log2 about -1.32 rounds to -1, and the scale is 0.5.
  return std::ldexp(1.0, static_cast<int>(std::round(std::log2(a))));
}

}  // namespace veltra::glmm
