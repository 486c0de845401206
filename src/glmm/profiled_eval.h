// The objective of the covariance-only stage of a Laplace GLMM fit, and its small rules.
//
// `ProfiledEvaluator` turns a covariance search point (theta, then a log dispersion for Gamma
// and negative binomial) into an objective value through a solve callback that runs the inner
// solve with the fixed effects profiled. Around the solve it:
//   - replays a recorded evaluation whose point matches bit for bit (no solve; the record is
//     removed, so each recording answers once);
//   - consumes the pending start value once: the first fresh evaluation at the saved start
//     point takes the value, mode and fixed effects of the set-up's start evaluation; at any
//     other point the pending value is dropped;
//   - loosens the inner tolerance while the trust radius is large (exact profile only):
//     min(max(0.01 rho^2, base), 1e-5) for rho > 3e-5, never on the first evaluation;
//   - warm-starts every fresh solve from the best mode and fixed effects so far, keeps the best
//     point, counts finite values and lists the points whose value was not finite.
//
// `dispersion_scale` and `column_doubling_candidate` are the rules of the rescaled-dispersion
// run and of the column expansion.
//
// Inputs: spans sized by the caller (mode and fixed-effect snapshots of equal lengths); the base
// tolerance is at most 1e-5 (Fault otherwise).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace veltra::glmm {

// Bitwise equality of two points (-0.0 and 0.0 differ).
inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Inner tolerance for one evaluation at trust radius rho.
double profiled_tolerance(double base, double rho, bool loosen, bool first);

struct HistoryRecord {
  std::vector<double> point, mode, beta;
  double value = 0.0;
};

struct PendingStart {
  double value = 0.0;
  std::uint32_t unconverged = 0;
};

// What the solve callback sees: the point, the tolerance and whether it is handed over as a
// given tolerance (only when it exceeds the base).
using ProfiledSolve = std::function<double(std::span<const double>, double, bool)>;

class ProfiledEvaluator {
 public:
  // mode, beta: the inner solve's stored mode and profile buffer (read and written by the
  // solve); mode_best, beta_best: the best point's snapshots; mode_first, beta_first: the start
  // evaluation's. start_point: the covariance search form of the saved start point.
  ProfiledEvaluator(double base_tolerance, bool loosen, std::span<double> mode,
                    std::span<double> beta, std::span<double> mode_best,
                    std::span<double> beta_best, ProfiledSolve solve);

  // sticky: the inner solve's exact-curvature flag, cleared when the pending value is dropped.
  void set_pending(std::optional<PendingStart> pending, std::span<const double> start_point,
                   std::span<const double> mode_first, std::span<const double> beta_first,
                   std::uint8_t* sticky);
  // A new run: best +inf, no finite value, the tolerance at best back at the base, first set.
  void start_run();

  // The objective at x; record: append (x, value, mode, beta) to the history.
  double operator()(std::span<const double> x, double rho, bool record,
                    std::vector<double>& failed);

  double best = std::numeric_limits<double>::infinity();
  std::uint64_t finite_count = 0;
  double tolerance_at_best = 0.0;
  std::uint32_t pending_unconverged_added = 0;
  std::vector<HistoryRecord> history;
  bool pending_dropped = false;  // a pending value met another point

  bool has_pending() const { return pending_.has_value(); }

 private:
  double base_;
  bool loosen_;
  bool first_ = true;
  std::span<double> mode_, beta_, mode_best_, beta_best_;
  ProfiledSolve solve_;
  std::optional<PendingStart> pending_;
  std::vector<double> start_point_, mode_first_, beta_first_;
  std::uint8_t* sticky_ = nullptr;
};

// Scale s of the log-dispersion coordinate from the probe derivatives c1, c2 when the trust test
// passed: a power of two in [1/64, 1] nearest (in log2, halves away from zero) to sqrt(16 / c2);
// 1 when c2 is not positive and finite or c1 not finite or the test failed.
double dispersion_scale(double c1, double c2, bool trusted);

// A factor column whose sum of squares is s is doubled when s > 0 and 4 s <= 1e-4.
inline bool column_doubling_candidate(double s) { return s != 0.0 && !(4.0 * s > 1e-4); }

}  // namespace veltra::glmm
