#include "fit/lmm_road.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "fault.h"
#include "fit/assembly.h"
#include "fit/level_sums.h"
#include "fit/weight_scale.h"
#include "fit/zero_variance.h"
#include "lmm/deviance_noise.h"
#include "lmm/fit.h"
#include "lmm/kernel/row_regressions.h"
#include "lmm/newton_finish.h"
#include "lmm/re_map.h"
#include "lmm/satterthwaite.h"
#include "message/format.h"
#include "ols/stats.h"

namespace veltra::fit::lmm_road {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1 + ln(2 pi): the Gaussian log-likelihood constant per row.
constexpr double kOnePlusLog2Pi = 2.8378770664093453;
// The bound of every theta entry for rows of the weights' centre (weight_scale.h).
constexpr double kThetaBound = 1000.0;
// The share of its bound from which an entry counts as sitting on it: the ridge move below
// takes it the rest of the way where the deviance there is lower, or above by no more than its
// measured rounding.
constexpr double kThetaLimitShare = 1.0 - 1e-6;
// The share of its bound from which an entry is reported on it. Where the deviance's error
// (with weights far apart, a bias of a few 1e-7 that the rounding measured between close points
// does not show) keeps the end a little short of the bound, the criterion rises toward the bound
// by less than that error over the rest of the way: on a seeded ridge the end lay 1.5e-4 short
// of the bound, its log-likelihood 2.6e-7 above the bound's optimum.
constexpr double kLimitVerdictShare = 1.0 - 0x1p-10;
// A random-effect standard deviation this far below the largest makes the fit singular.
constexpr double kSingularRatio = 0.001;

// The engine's gradient-stage stop code to the result record's outer_stop code.
std::uint8_t outer_stop_code(std::uint8_t engine) {
  switch (engine) {
    case 0:
      return 0;  // fdelta
    case 1:
      return 1;  // pgrad
    case 2:
      return 3;  // line_search
    case 3:
      return 4;  // max_iter
    case 4:
      return 5;  // grad_unavailable
    case 5:
      return 6;  // non_finite
    case 6:
      return 2;  // noise_floor
    default:
      return kOuterStopNone;
  }
}

double loglik_of(double dev, double m) {
  if (!std::isfinite(dev) || m == 0.0) return kNaN;
  return -0.5 * (m * kOnePlusLog2Pi + dev);
}

// Fixed effects that explain all but this share of the centred response's sum of squares
// cancel more than 10 of its bits in the kernel's residual sum of squares: the rows are then
// accumulated once more, recentred on the least-squares fit.
constexpr double kRecentreRatio = 0x1p-10;

// Accumulates the rows into the dense statistics and chooses the kernel basis: from the Gram
// matrix when it is well conditioned, else from a Givens triangularization of the rows.
void accumulate_dense(lmm::kernel::LmmSuffStats& stats, linalg::MatView design,
                      std::span<const double> y, const ids::GroupIds& group_ids,
                      std::optional<std::span<const double>> weights) {
  stats.reset();
  const std::span<const std::vector<std::uint32_t>> extra(group_ids.extra);
  stats.add_rows_multi(design, y, group_ids.primary, extra, weights);
  if (stats.rotate_to_kernel_basis()) return;
  stats.reset();
  ols::givens_basis(stats.design_qr, design);
  stats.rotated = !stats.design_qr.is_identity;
  stats.add_rows_multi(design, y, group_ids.primary, extra, weights);
}

// The dense statistics of the response centred near its mean (with a column of ones), and once
// more on a least-squares fit when the fixed effects still explain nearly all of it.
void fill_dense(lmm::kernel::LmmSuffStats& stats, linalg::MatView design, std::span<const double> y,
                std::size_t n, std::size_t p, const ids::GroupIds& group_ids,
                std::optional<std::span<const double>> weights,
                std::optional<std::size_t> ones_column) {
  stats.response_shift.centre_on(y.first(n), weights, ones_column);
  if (p == 0 || n == 0) {
    stats.reset();
    return;
  }
  accumulate_dense(stats, design, y, group_ids, weights);
  if (stats.least_squares_shift(kRecentreRatio)) {
    accumulate_dense(stats, design, y, group_ids, weights);
  }
}

// A response whose spread has a binary exponent past this (above about 1.8e19 or below 5.4e-20)
// is fitted divided by a power of two near its spread: the kernel forms sums of squares of it,
// which leave the doubles from a spread of 2^511 and lose bits below 2^-511, and its criterion
// carries m log s^2 at a scale s, a constant that loosens the search's relative stopping rule.
// Nearer unit scale the response is fitted as given, bit for bit.
constexpr int kResponseExponentLimit = 64;

// The power of two the working response y - offset is divided by: 2^e for the binary exponent e
// of its spread over the finite rows when |e| passes the limit, else 1 (also for a constant
// response). Division by it changes no significant bit of a normal number, so every estimate
// maps back exactly.
double response_power(std::span<const double> y, const std::vector<double>* offset,
                      std::size_t n) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = offset ? y[i] - (*offset)[i] : y[i];
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!(hi > lo)) return 1.0;
  double spread = hi - lo;
  if (!std::isfinite(spread)) spread = std::max(std::fabs(lo), std::fabs(hi));
  const int e = std::ilogb(spread);
  if (std::abs(e) <= kResponseExponentLimit) return 1.0;
  return std::ldexp(1.0, e);
}

// The variances' share a deviance error e leaves open at theta, halved (for an entry away from 0,
// the share of the entry): each entry open by sqrt(2 e / curvature) where the search compared
// values, or by what the Newton step that finished it leaves open.
double theta_open(const lmm::DevianceNoise& noise, std::span<const double> theta, double e,
                  const lmm::NewtonFinish* finish) {
  double open = 0.0;
  for (std::size_t i = 0; i < theta.size(); ++i) {
    const double c = noise.curvature[i];
    double d = c > 0.0 ? std::sqrt(2.0 * e / c) : std::numeric_limits<double>::infinity();
    if (finish) d = std::min(d, finish->open_width(i, e));
    const double sz = noise.size[i];
    open = std::max(open, (std::fabs(theta[i]) * d + 0.5 * d * d) / (sz * sz));
  }
  return open;
}

// The rounding measured where the step lands differs from that at the search's end by a few
// times (it is the largest of four differences; on the seeded scans fits that stood after the
// step had a floor up to 2.3 times the limit): the step is tried unless the least it could leave
// open passes the limit 4 times over, as it does everywhere where a curvature is not positive
// (the step has no Hessian there).
constexpr double kFinishFloorLimit = 4.0 * kThetaOpenLimit;

// The least of theta_open a Newton step could leave (lmm/newton_finish.h): each entry open by at
// least the lesser of sqrt(2 e / c) and 1.5 e / (h c), h its step width, c the curvature along it
// (the Hessian's diagonal, below whose inverse no diagonal entry of H^-1 lies). Where even that
// passes the limit, the step is not tried.
double finish_floor_open(const lmm::DevianceNoise& noise, std::span<const double> theta,
                         double e) {
  double open = 0.0;
  for (std::size_t i = 0; i < theta.size(); ++i) {
    const double c = noise.curvature[i];
    const double sz = noise.size[i];
    const double d =
        c > 0.0 ? std::min(std::sqrt(2.0 * e / c), 1.5 * e / (lmm::kFinishWidth * sz * c))
                : std::numeric_limits<double>::infinity();
    open = std::max(open, (std::fabs(theta[i]) * d + 0.5 * d * d) / (sz * sz));
  }
  return open;
}

// The cause of a failed fit whose grouping level lost its lighter rows' weight.
std::string share_lost_cause(const LmmPayload& pay) {
  return message::format(
      "a grouping level's weight total, summed in doubles beside its heaviest row, loses the "
      "weight of {} rows of the median weight (prior weights up to {} times apart): the "
      "within-level sums the variances rest on are lost, so the variances, log-likelihood and "
      "Satterthwaite df cannot be resolved",
      pay.share_lost, pay.noise_spread);
}

// A theta entry this large leaves the residual variance below 1/4096 of that component's own:
// the search ends there only where the component is absorbing the residual (one row per level of
// it, and the REML or ML supremum at residual variance 0), and stops wherever the criterion's fall
// along that ridge passes below its tolerance, a point that depends on its path. Interior optima
// of the seeded nested designs lie below 10; the ridge ends found lie from about 30 to past 700.
constexpr double kRidgeTheta = 64.0;
// How far above the end the end point scaled out to the bound may lie (relative to the deviance)
// and the re-search still run: on the seeded ridges it lay up to 7.9e-4 below, and 2.4e-7 above
// (rounding) where the search had already reached 999.8.
constexpr double kRidgeRise = 1e-6;

// The search ended with an entry at or past kRidgeTheta: the largest such entry is moved to its
// bound (same sign), the others re-searched from the end point scaled along the ridge (a short
// bounded BOBYQA with that entry held, where that scaled point already lies below the end), and
// the point is taken only where its deviance is lower than at the end, or above it by no more
// than the deviance's measured rounding there (`rounding`: the criterion is flat to that along
// the ridge, and the bound's verdict must not hang on it); else the kernel
// is left at the end point with its estimates. Returns whether theta moved. Fits whose entries
// all lie below kRidgeTheta pay one comparison an entry.
bool settle_at_limit(lmm::LmmWorkspace& ws, std::span<const std::uint32_t> targets,
                     const standardize::ColumnScaling& scaling, double rounding,
                     lmm::LmmFit& r) {
  const std::size_t k = ws.theta.size();
  std::size_t big = k;
  for (std::size_t i = 0; i < k; ++i) {
    if (std::fabs(ws.theta[i]) >= kRidgeTheta &&
        (big == k || std::fabs(ws.theta[i]) > std::fabs(ws.theta[big]))) {
      big = i;
    }
  }
  if (big == k || !r.converged || !std::isfinite(r.deviance)) return false;
  const double limit = ws.theta[big] > 0.0 ? ws.upper[big] : ws.lower[big];
  if (std::fabs(ws.theta[big]) >= kThetaLimitShare * std::fabs(limit)) return false;
  if (!(std::fabs(limit) > std::fabs(ws.theta[big]))) return false;

  const std::vector<double> stopped = ws.theta;
  std::vector<double> point = stopped;
  const double along = limit / stopped[big];
  point[big] = limit;
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < k; ++i) {
    if (i != big) free.push_back(i);
  }
  std::uint64_t evals = 0;
  double best = kNaN;
  if (free.empty()) {
    best = ws.kernel.deviance(point);
    evals = 1;
  } else {
    const std::size_t m = free.size();
    std::vector<double> x(m);
    std::vector<double> lo(m);
    std::vector<double> hi(m);
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = free[j];
      lo[j] = ws.lower[i];
      hi[j] = ws.upper[i];
      x[j] = std::clamp(stopped[i] * along, lo[j], hi[j]);
    }
    // On a ridge the end point scaled out to the bound lies near it, below the end or above it
    // by the deviance's rounding there; an interior optimum with a large entry rises there by
    // far more, and pays one evaluation.
    for (std::size_t j = 0; j < m; ++j) point[free[j]] = x[j];
    const double scaled = ws.kernel.deviance(point);
    if (!(scaled <= r.deviance + kRidgeRise * std::max(1.0, std::fabs(r.deviance)))) {
      std::copy(stopped.begin(), stopped.end(), ws.theta.begin());
      lmm::estimates_at(ws, targets, scaling, r);
      return false;
    }
    optim::bobyqa::Config config;
    config.npt = m < 3 ? 2 * m + 1 : (3 * m + 1) / 2 + 1;
    config.rhobeg = 0.5;
    config.rhoend = 1e-7;
    config.maxfun = 500 * m;
    auto solver = optim::bobyqa::Solver::build(m, config);
    if (!solver) return false;
    std::vector<double> full = point;
    auto eval = [&](std::span<const double> v, double /*rho*/) {
      for (std::size_t j = 0; j < m; ++j) full[free[j]] = v[j];
      return ws.kernel.deviance(full);
    };
    const optim::bobyqa::Result res = solver->minimize(eval, x, lo, hi);
    evals = res.evaluations + 1;
    if (res.status == optim::bobyqa::Status::Converged ||
        res.status == optim::bobyqa::Status::BudgetExhausted) {
      for (std::size_t j = 0; j < m; ++j) point[free[j]] = x[j];
      best = ws.kernel.deviance(point);
    }
  }
  if (std::isfinite(best) && best < r.deviance + rounding) {
    std::copy(point.begin(), point.end(), ws.theta.begin());
    lmm::LmmFit at = r;
    if (std::isfinite(lmm::estimates_at(ws, targets, scaling, at)) &&
        at.deviance < r.deviance + rounding) {
      r = at;
      r.evals += evals;
      return true;
    }
  }
  // Back where the search stopped, with its estimates and the kernel's state there.
  std::copy(stopped.begin(), stopped.end(), ws.theta.begin());
  lmm::estimates_at(ws, targets, scaling, r);
  return false;
}

// The search's end (or the kernel's point at 0, where its comparison took that) against every
// variance 0 formed from the rows: the lower deviance stands, the zero point with the rows'
// estimates. Where the kernel took 0 and the rows put it above the search's end, or `compare`
// is false (the end's deviance is not resolved well enough to be compared), the end stands
// again.
void settle_zero_point(lmm::LmmWorkspace& ws, linalg::MatView design, std::span<const double> y,
                       std::span<const double> weights, std::size_t n, std::size_t p,
                       std::span<const std::uint32_t> targets,
                       const standardize::ColumnScaling& scaling, bool compare,
                       lmm::LmmFit& r) {
  const bool reml = ws.kernel.is_dense()
                        ? ws.kernel.dense().scratch->criterion ==
                              static_cast<std::uint8_t>(lmm::Criterion::Reml)
                        : ws.kernel.sparse_workspace().criterion == lmm::Criterion::Reml;
  std::optional<zero_variance::LeastSquaresPoint> zero;
  if (compare) zero = zero_variance::least_squares_point(design, y, weights, n, p, reml);
  const double end = r.took_zero ? r.search_value : r.deviance;
  if (!zero || !(zero->deviance < end)) {
    if (r.took_zero) {
      std::copy(r.search_theta.begin(), r.search_theta.end(), ws.theta.begin());
      r.took_zero = false;
      lmm::estimates_at(ws, targets, scaling, r);
      if (r.converged) {
        // The end's snapped entries, as fit_lmm records them.
        r.snapped_mask = 0;
        bool any = false;
        const lmm::LmmGroupings& lay = ws.groupings();
        for (std::size_t i = 0; i < lay.theta_diag.size(); ++i) {
          if (ws.theta[lay.theta_diag[i]] != 0.0) continue;
          if (i < 64) r.snapped_mask |= std::uint64_t{1} << i;
          any = true;
        }
        r.boundary = any ? 1 : 0;
      }
    }
    return;
  }
  std::fill(ws.theta.begin(), ws.theta.end(), 0.0);
  Eigen::MatrixXd& factor = ws.kernel.is_dense() ? ws.kernel.dense().scratch->xy_factor
                                                 : ws.kernel.sparse_workspace().r_factor;
  factor = zero->factor;
  lmm::estimates_from_factor(ws, factor, zero->sigma2, targets, scaling, r);
  r.deviance = zero->deviance;
  r.took_zero = true;
  ws.least_squares_point = true;
  if (r.converged) {
    const std::size_t diag = ws.groupings().theta_diag.size();
    r.snapped_mask = diag >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << diag) - 1;
    r.boundary = 1;
  }
}

}  // namespace

LmmPayload run(lmm::LmmWorkspace& ws, std::vector<double>& working_y, linalg::MatView design,
               std::span<const double> y, std::size_t n, std::size_t p,
               const ids::GroupIds& group_ids, const FitOptions& options,
               std::span<const std::uint32_t> targets, std::span<const double> start_theta,
               const standardize::ColumnScaling& scaling) {
  // 1. Working response: minus the offset, over a power of two when it is far from unit scale.
  std::span<const double> y_work = y.first(n);
  const std::vector<double>* offset = options.offset ? &*options.offset : nullptr;
  if (offset && offset->size() < n) throw Fault("fit_on: offset shorter than n");
  ws.response_scale = response_power(y, offset, n);
  const double s = ws.response_scale;
  if (offset || s != 1.0) {
    if (working_y.size() < n) working_y.resize(n);
    for (std::size_t i = 0; i < n; ++i) working_y[i] = (offset ? y[i] - (*offset)[i] : y[i]) / s;
    y_work = std::span<const double>(working_y.data(), n);
  }
  // 3. Prior weights over a power of two near the rows that carry them: no significant bit
  // changes.
  std::optional<std::span<const double>> weights;
  // Weights more than 2^16 apart on a layout the row route serves: the group regressions come
  // from the rows (below), and the weights are scaled by their median power of two.
  bool row_route = false;
  bool rows_served = false;  // the row route formed the group regressions
  double spread = 1.0;       // of the given weights
  double median = 0.0;       // their median power of two, where the row route formed it
  double unresolved_spread = 0.0;
  double above_median = 1.0;
  ws.row_weights.clear();
  ws.weight_scale = 1.0;
  if (options.weights) {
    if (options.weights->size() < n) throw Fault("fit_on: weights shorter than n");
    const std::span<const double> given(options.weights->data(), n);
    spread = weight_scale::spread(given);
    row_route = ws.kernel.is_dense() &&
                lmm::kernel::row_route_layout(*ws.kernel.dense().stats) &&
                spread > lmm::kernel::kRowRouteSpread;
    if (row_route) {
      // How far the heaviest rows lie above the bulk: rows far below it add nothing to the sums
      // and lose nothing that counts.
      ws.row_weights.resize(n);
      median = weight_scale::median_power_of_two(given, n, ws.row_weights);
      ws.row_weights.clear();
      double largest = 0.0;
      for (double v : given)
        if (std::isfinite(v)) largest = std::max(largest, v);
      above_median = largest / median;
      ws.weight_scale = median;
    }
    if (!row_route) {
      ws.weight_scale = weight_scale::power_of_two(*options.weights, n);
    }
    for (std::size_t i = 0; i < n; ++i)
      ws.row_weights.push_back((*options.weights)[i] / ws.weight_scale);
    weights = std::span<const double>(ws.row_weights);
  }
  // The bounds of theta: 1000 for rows of the weights' centre, whatever power of two their scale
  // rounds to, so that every scale of the weights fits the same model (on the ridges of
  // one-row-a-cell designs the optimum lies on the bound).
  double theta_bound = kThetaBound;
  if (options.weights) {
    theta_bound *= weight_scale::theta_bound_factor(*options.weights, n, ws.weight_scale, row_route);
  }
  std::fill(ws.upper.begin(), ws.upper.end(), theta_bound);
  std::fill(ws.lower.begin(), ws.lower.end(), -theta_bound);
  // 4. The kernel's data: the dense statistics, or the sparse workspace (rows scaled by the
  // square roots of the weights).
  const bool is_dense = ws.kernel.is_dense();
  if (is_dense) {
    fill_dense(*ws.kernel.dense().stats, design, y_work, n, p, group_ids, weights,
               scaling.intercept);
    // Weights far apart: the group regressions from the rows, whose within-group sums are not
    // the small difference of two sums that the heaviest rows dominate.
    lmm::LmmFitScratch& sc = *ws.kernel.dense().scratch;
    sc.row_regressions = false;
    // The cell route's within-cell Gram is a difference of sums that, under weights far apart,
    // the heaviest rows dominate: those fits keep the family route, whose rounding the road
    // measures at the optimum (deviance_noise).
    sc.cells_allowed = !(options.weights && spread > lmm::kernel::kRowRouteSpread);
    if (row_route && n > 0) {
      rows_served = lmm::kernel::row_group_regressions(*ws.kernel.dense().stats, sc, design,
                                                       y_work, group_ids.primary, *weights);
    }
    if (row_route && above_median > lmm::kernel::kRowRouteReach) unresolved_spread = above_median;
  } else {
    std::optional<std::span<const double>> row_factors;
    if (weights) {
      for (double& w : ws.row_weights) w = std::sqrt(w);
      row_factors = std::span<const double>(ws.row_weights);
    }
    const std::span<const std::vector<std::uint32_t>> extra(group_ids.extra);
    ws.kernel.fill_sparse(design, group_ids.primary, extra, y_work, n, p, row_factors,
                          scaling.intercept);
  }

  // 5. The fit.
  std::optional<std::span<const double>> warm;
  if (!start_theta.empty()) warm = start_theta;
  lmm::LmmFit r = lmm::fit_lmm(ws, targets, warm, scaling);
  ws.least_squares_point = false;
  ws.stencil_unresolved = 0.0;
  // Weights far apart: the kernel's deviance at every variance 0 loses the digits the point
  // rests on; the point from the rows decides, and gives the estimates there.
  // Off the row route the end's own deviance carries that rounding too (lmm/deviance_noise.h
  // measures it below), and no comparison with it decides: the search's end stands.
  if (options.weights && spread > lmm::kernel::kRowRouteSpread && std::isfinite(r.deviance)) {
    settle_zero_point(ws, design, y_work, *weights, n, p, targets, scaling, rows_served, r);
  }
  // Weights far apart on the cross-product routes (also where the row route declined the data):
  // how far the deviance's rounding leaves the optimum open, measured at it.
  lmm::DevianceNoise noise;
  std::optional<lmm::NewtonFinish> finish;
  double stencil_share = 0.0;
  const bool far = options.weights && !rows_served && spread > lmm::kernel::kRowRouteSpread;
  const bool measured = far && r.converged && !ws.least_squares_point;
  // A search that ends where the deviance is not finite has left the region where the doubles
  // resolve it: the heaviest rows took the light rows' digits out of its sums.
  const bool lost_deviance = far && !std::isfinite(r.deviance);
  ws.stencil_step_scale = 1.0;
  std::vector<double> work;
  std::vector<double> reach;
  // The deviance's rounding measured at the current theta (reach: each entry's block reach there).
  const auto measure_noise = [&] {
    reach = lmm::satterthwaite::block_reach(ws.groupings(), ws.theta);
    noise = lmm::deviance_noise(ws.kernel, ws.theta, r.deviance, reach, work);
  };
  // The Satterthwaite second differences over steps wide enough that the rounding is at most
  // 2^-10 of them, up to 64 times the usual and never past kStepShare of the entry's block
  // (2% of it, where the differences' own truncation stays near 1e-4).
  const auto widen_stencil = [&] {
    const double widen = std::sqrt(noise.stencil_open / 0x1p-10);
    ws.stencil_step_scale = widen > 1.0 ? std::min(widen, 64.0) : 1.0;
  };
  if (measured) {
    measure_noise();
    // Rounding alone leaves the search's end open: one Newton step over wide differences, and
    // the rounding measured again where it lands (the point the fit reports).
    if (noise.finite && noise.bound_open == 0.0 &&
        theta_open(noise, ws.theta, noise.noise, nullptr) > kThetaOpenLimit &&
        finish_floor_open(noise, ws.theta, noise.noise) <= kFinishFloorLimit) {
      const std::vector<double> stopped = ws.theta;
      lmm::NewtonFinish step =
          lmm::newton_finish(ws.kernel, ws.theta, r.deviance, ws.lower, ws.upper);
      if (step.moved) {
        lmm::LmmFit at = r;
        if (std::isfinite(lmm::estimates_at(ws, targets, scaling, at))) {
          r = at;
          finish = std::move(step);
          measure_noise();
        } else {
          // Back where the search stopped, with its estimates.
          std::copy(stopped.begin(), stopped.end(), ws.theta.begin());
          lmm::estimates_at(ws, targets, scaling, r);
        }
      }
    }
    widen_stencil();
    if (finish) {
      // What rounding leaves of those differences over the widened steps (reach is at the
      // finished point: measure_noise ran there).
      for (std::size_t i = 0; i < ws.theta.size(); ++i) {
        if (!(noise.curvature[i] > 0.0)) continue;
        const double step = lmm::satterthwaite::stencil_step(
            ws.theta[i], reach[i], lmm::satterthwaite::kDevianceStep, ws.stencil_step_scale);
        stencil_share = std::max(stencil_share, noise.noise / (step * step * noise.curvature[i]));
      }
    }
  }

  // A search that ended on its way up a ridge toward an entry's bound: the bound's point where
  // the deviance is lower there, its rounding measured again where the weights are far apart.
  if (settle_at_limit(ws, targets, scaling, measured && noise.finite ? noise.noise : 0.0, r) &&
      measured) {
    finish.reset();
    stencil_share = 0.0;
    measure_noise();
    widen_stencil();
  }

  // A fit the Newton step finished resolves its variances beyond what the Satterthwaite second
  // differences do: where their rounding, over the widest steps they take, is too large for the
  // df, the fit stands and the df are left unresolved.
  if (finish && stencil_share > kFinishStencilLimit) ws.stencil_unresolved = stencil_share;

  // 7. The payload.
  LmmPayload pay;
  pay.beta = ws.recovery.beta;
  pay.coef_var = ws.recovery.coef_var;
  pay.theta = ws.theta;
  if (is_dense) {
    lmm::kernel::LmmSuffStats& stats = *ws.kernel.dense().stats;
    lmm::LmmFitScratch& sc = *ws.kernel.dense().scratch;
    if (ws.ranef_ok) pay.u = std::span<const double>(sc.ranef.data(), stats.groupings.n_re);
    pay.n = stats.n_rows;
    pay.dense_stats = &stats;
    pay.chol = linalg::view_of(sc.xy_factor);
    pay.groupings = &stats.groupings;
    pay.criterion = sc.criterion;
  } else {
    const sparse::SparseLmmWorkspace& sw = ws.kernel.sparse_workspace();
    if (ws.ranef_ok && sw.ranef.size() == sw.groupings.n_re) pay.u = sw.ranef;
    pay.n = sw.n;
    pay.chol = linalg::view_of(sw.r_factor);
    pay.groupings = &sw.groupings;
    pay.criterion = static_cast<std::uint8_t>(sw.criterion);
  }
  pay.weight_scale = ws.weight_scale;
  pay.theta_bound = theta_bound;
  pay.response_scale = s;
  pay.kernel_scaling = &scaling;
  pay.sigma2 = r.sigma2;
  pay.n_eval = r.evals;
  pay.snapped_mask = r.snapped_mask;
  pay.objective = r.deviance;
  pay.min_pivot = r.min_pivot_ratio;
  pay.n_grad = static_cast<std::uint32_t>(r.grad_evals);
  pay.outer_status = r.stop;
  pay.outer_decrement = r.decrement;
  pay.min_pivot_col = r.min_pivot_index;
  pay.boundary_hit = r.boundary;
  pay.converged = r.converged;
  pay.gradient_search_fallback = r.fallback;
  pay.unresolved_weight_spread = unresolved_spread;
  pay.lost_deviance = lost_deviance;
  if (measured || lost_deviance) {
    const std::span<const double> given(options.weights->data(), n);
    if (measured) pay.noise = noise;
    pay.finish = std::move(finish);
    pay.noise_spread = spread;
    const auto lost = [&](const std::vector<std::uint32_t>& codes) {
      const std::span<const std::uint32_t> c(codes.data(), std::min(codes.size(), n));
      std::uint32_t levels = 0;
      for (std::uint32_t v : c) levels = std::max(levels, v + 1);
      return level_sums::weight_lost(given, c, levels);
    };
    double largest = lost(group_ids.primary);
    for (const std::vector<std::uint32_t>& codes : group_ids.extra) {
      largest = std::max(largest, lost(codes));
    }
    // In rows of the median weight.
    if (median == 0.0) {
      std::vector<double> work(n);
      median = weight_scale::median_power_of_two(given, n, work);
    }
    pay.share_lost = largest / median;
  }
  return pay;
}

std::optional<DesignSummary> design_summary(const LmmPayload& pay, const FitOptions& options) {
  const lmm::kernel::LmmSuffStats* stats = pay.dense_stats;
  if (stats == nullptr || stats->xy_dim < 2 || options.weights) return std::nullopt;
  const lmm::LmmGroupings& lay = *pay.groupings;
  if (lay.q != 1 || lay.nested || !lay.extra_q.empty()) return std::nullopt;
  const std::size_t p = stats->xy_dim - 1;
  const std::size_t g_count = stats->n_primary_seen;
  if (g_count > static_cast<std::size_t>(stats->level_weight.size())) {
    throw Fault("design_summary: more levels than random effects");
  }
  if (p > static_cast<std::size_t>(stats->xy_z.rows())) {
    throw Fault("design_summary: more columns than the cross-product holds");
  }
  DesignSummary out;
  out.counts.resize(g_count);
  out.s.resize(g_count * p);
  out.c.resize(p * p);
  for (std::size_t g = 0; g < g_count; ++g) {
    out.counts[g] = stats->level_weight(static_cast<Eigen::Index>(g));
    for (std::size_t j = 0; j < p; ++j) {
      out.s[g * p + j] = stats->xy_z(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(g));
    }
  }
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      out.c[i * p + j] = stats->xy_gram(static_cast<Eigen::Index>(std::max(i, j)),
                                        static_cast<Eigen::Index>(std::min(i, j)));
    }
  }
  return out;
}

Fit assemble(const LmmPayload& pay, const standardize::DesignColumns& x,
             std::span<const double> y, const ids::GroupIds& group_ids, std::size_t n,
             std::size_t p, const FitOptions& options) {
  const lmm::LmmGroupings& lay = *pay.groupings;
  const standardize::ColumnScaling& scaling = *pay.kernel_scaling;
  const std::vector<std::uint32_t>& targets = options.targets;
  const bool finite_objective = std::isfinite(pay.objective);
  // The kernel's response over s: coefficients, random effects and standard deviations map back
  // times s, variances times s^2 (exactly: s is a power of two).
  const double s = pay.response_scale;
  const double sigma2 = pay.sigma2 * s * s;
  Fit fit;

  // 1-2. Coefficients and standard errors.
  fit.beta.assign(pay.beta.begin(), pay.beta.end());
  for (double& b : fit.beta) b *= s;
  fit.se.assign(p, kNaN);
  for (std::uint32_t j : targets) {
    if (j >= p || j >= pay.coef_var.size()) continue;
    const double v = pay.coef_var[j];
    if (std::isfinite(v) && v >= 0.0) fit.se[j] = std::sqrt(v) * s;
  }
  // 3-4. Theta on the caller's scale, variance components, coefficient covariance.
  const auto [theta_caller, mask] =
      lmm::re_map::theta_to_caller_vec(lay, pay.theta, pay.converged, scaling);
  if (finite_objective) {
    fit.tau2.resize(theta_caller.size());
    for (std::size_t i = 0; i < theta_caller.size(); ++i) {
      fit.tau2[i] = sigma2 * theta_caller[i] * theta_caller[i];
    }
    fit.varcorr = common::assemble_varcorr(pay.theta, lay, scaling, sigma2);
    if (scaling.has_units()) {
      // A column far from unit scale: standard errors and covariance from the covariance at
      // the coefficients' units (the Satterthwaite record is formed at them too).
      common::set_units(fit,
                        common::unit_vcov_from_chol(pay.chol, p, targets, scaling, sigma2),
                        scaling, targets);
    } else {
      fit.vcov = common::vcov_from_chol(pay.chol, p, targets, scaling, sigma2);
    }
  } else {
    fit.tau2.assign(pay.theta.size(), kNaN);
    fit.vcov = common::nan_vcov(p);
  }
  // 5-6. Random effects and fitted values.
  fit.ranef_levels = common::ranef_level_counts(lay);
  if (pay.converged && !pay.u.empty()) {
    fit.ranef = common::assemble_ranef_sparse(pay.theta, lay, pay.u, scaling);
    for (double& b : fit.ranef) b *= s;
    const std::size_t blocks = fit.ranef_levels.size();
    std::vector<std::size_t> start(blocks, 0);
    std::vector<std::size_t> sizes(blocks, 0);
    std::vector<const std::vector<std::size_t>*> slopes(blocks, nullptr);
    sizes[0] = lay.q;
    slopes[0] = &lay.primary_slopes;
    for (std::size_t b = 1; b < blocks; ++b) {
      sizes[b] = lay.extra_q[b - 1];
      slopes[b] = &lay.extra_slopes[b - 1];
      start[b] = start[b - 1] + fit.ranef_levels[b - 1] * sizes[b - 1];
    }
    if (x.x.size() < n * x.stride || x.width() != p) {
      throw Fault("into_fit: design shorter than n*p");
    }
    // The row's entry of design column j.
    const std::size_t* picked = x.columns.empty() ? nullptr : x.columns.data();
    auto place = [picked](std::size_t j) { return picked == nullptr ? j : picked[j]; };
    const std::vector<double>* offset = options.offset ? &*options.offset : nullptr;
    if (offset && offset->size() < n) throw Fault("into_fit: offset shorter than n");
    fit.fitted.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = x.x.data() + i * x.stride;
      double f = offset ? (*offset)[i] : 0.0;
      if (!fit.beta.empty()) {
        if (picked == nullptr) {
          for (std::size_t j = 0; j < p; ++j) f += row[j] * fit.beta[j];
        } else {
          for (std::size_t j = 0; j < p; ++j) f += row[picked[j]] * fit.beta[j];
        }
      }
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t code = b == 0 ? group_ids.primary.at(i) : group_ids.extra.at(b - 1).at(i);
        const std::size_t k = sizes[b];
        const std::size_t at = start[b] + code * k;
        f += fit.ranef.at(at);
        for (std::size_t l = 0; l + 1 < k; ++l) {
          f += fit.ranef.at(at + 1 + l) * row[place(slopes[b]->at(l))];
        }
      }
      fit.fitted[i] = f;
    }
  }

  // The deviance's error at the optimum: its rounding between close points, and what the
  // kernel's residual sum of squares (formed from the weighted sums) differs by from the rows'
  // own at the fit's point, sum w (y - fitted)^2 / sigma^2 + |u|^2 = its divisor, times that
  // divisor (the deviance's share of it).
  double error = 0.0;
  double open = 0.0;
  if (pay.noise && pay.converged) {
    double sum = 0.0;
    if (!fit.fitted.empty() && !pay.u.empty()) {
      const double dispersion = sigma2 * pay.weight_scale;
      for (std::size_t i = 0; i < n; ++i) {
        const double r = y[i] - fit.fitted[i];
        sum += (*options.weights)[i] * r * r / dispersion;
      }
      for (double u : pay.u) sum += u * u / pay.sigma2;
    }
    const double divisor = pay.criterion == 0 ? static_cast<double>(n - p) : static_cast<double>(n);
    const double bias = sum > 0.0 ? std::fabs(sum - divisor) : 0.0;
    error = std::max(pay.noise->noise, bias);
    open = theta_open(*pay.noise, pay.theta, error, pay.finish ? &*pay.finish : nullptr);
  }

  // 7-8. Diagnostics.
  FitDiagnostics record;
  record.snapped_mask = mask ? *mask : pay.snapped_mask;
  record.min_pivot = pay.min_pivot;
  record.min_pivot_col = pay.min_pivot_col;
  record.ill_conditioned = pay.min_pivot < 1e-12;
  const bool had_gradient_stage = pay.outer_status != kOuterStopNone;
  record.outer_decrement = had_gradient_stage ? pay.outer_decrement : kNaN;
  record.n_grad = had_gradient_stage ? pay.n_grad : 0;
  record.boundary_hit = pay.boundary_hit;
  record.converged = pay.converged;
  record.gradient_search_fallback = pay.gradient_search_fallback;
  record.outer_stop = outer_stop_code(pay.outer_status);
  fit.diagnostics = common::materialize_diagnostics(record, p, fit.varcorr);
  // The first measured cause that leaves the fit no point to report, with the precision note:
  // one note of each kind, whichever of them apply.
  std::optional<std::string> cause;
  if (pay.unresolved_weight_spread > 0.0) {
    cause = message::format(
        "the largest prior weight lies {} times above the median weight, more than "
        "2^80: a covariate's variation among the lighter rows falls below what the "
        "rotations of the weighted rows resolve beside the heaviest, so the "
        "variances, log-likelihood and Satterthwaite df cannot be resolved",
        pay.unresolved_weight_spread);
  }

  // Rounding that leaves a variance open by more than about 2^-9 of itself leaves the fit no
  // optimum to report; so does a variance on its bound the deviance cannot tell from the
  // interior, and a level whose weight total lost its lighter rows. (Where only the
  // Satterthwaite second differences keep too much of it, the fit stands and its df are NaN:
  // attach_satterthwaite says so where they were asked for.)
  const bool variances_open = pay.noise && (!pay.noise->finite || open > kThetaOpenLimit ||
                                            pay.noise->bound_open > kBoundOpenLimit);
  if (!cause && pay.noise && pay.converged &&
      (variances_open || pay.share_lost > kShareLostLimit)) {
    cause = pay.share_lost > kShareLostLimit
                ? share_lost_cause(pay)
            : pay.noise->finite
                ? message::format(
                      "the profiled deviance's rounding at the optimum ({}, measured between "
                      "points 2^-36 apart and against the rows' own penalised residual sum of "
                      "squares, with prior weights up to {} times apart) leaves a variance open "
                      "by {} of itself, or one on its bound not told from the interior: the "
                      "variances, log-likelihood and Satterthwaite df cannot be resolved",
                      error, pay.noise_spread, 2.0 * open)
                : message::format(
                      "the profiled deviance is not finite 2^-36 beside the optimum (its "
                      "rounding, with prior weights up to {} times apart): the variances, "
                      "log-likelihood and Satterthwaite df cannot be resolved",
                      pay.noise_spread);
  }

  // A search that ended where the deviance is not finite, under weights far apart: the first
  // of the measured causes that applies, else that the deviance left the doubles' reach.
  if (!cause && pay.lost_deviance) {
    cause = pay.share_lost > kShareLostLimit
                ? share_lost_cause(pay)
                : message::format(
                      "the profiled deviance is not finite where the search ends (its rounding, "
                      "with prior weights up to {} times apart): the variances, log-likelihood "
                      "and Satterthwaite df cannot be resolved",
                      pay.noise_spread);
  }
  if (cause) {
    fit.diagnostics.converged = false;
    fit.diagnostics.notes.emplace_back(note::PrecisionLimited{});
    fit.diagnostics.notes.emplace_back(note::FailureCause{std::move(*cause), {}});
  }

  // 9. A theta entry on its bound.
  if (finite_objective) {
    for (double t : pay.theta) {
      if (std::abs(t) >= kLimitVerdictShare * pay.theta_bound) {
        fit.diagnostics.notes.emplace_back(note::VarianceAtLimit{});
        if (fit.diagnostics.boundary == kBoundaryInterior) {
          fit.diagnostics.boundary = kBoundaryUpperLimit;
        }
        break;
      }
    }
  }

  // 10-11. Deviance and log-likelihood on the standardized columns' scale and the caller's
  // response: the profiled deviance has m log sigma^2 in it, m the residual variance's divisor.
  const bool reml = pay.criterion == 0;
  const auto pd = static_cast<double>(p);
  auto dof = [&](std::size_t rows) {
    const auto nd = static_cast<double>(rows);
    return reml ? std::max(nd - pd, 0.0) : nd;
  };
  double dev = pay.objective;
  if (reml && !scaling.identity) {
    double k = 0.0;
    for (double c : scaling.scale) k += std::log(c);
    dev += 2.0 * k;
  }
  if (s != 1.0) dev += 2.0 * dof(pay.n) * std::log(s);
  fit.loglik = loglik_of(dev, dof(pay.n));
  fit.df = finite_objective ? p + pay.theta.size() + 1 : 0;

  // 12. Degrees of freedom come from the Satterthwaite attachment.
  fit.coef_df.assign(p, kNaN);
  fit.satterthwaite = lmm::satterthwaite::SatterthwaiteState::not_run();

  // 13. Design summary.
  fit.design_summary = design_summary(pay, options);

  // 14. Singularity from the relative standard deviations.
  if (pay.converged && !fit.diagnostics.singular) {
    bool singular = false;
    if (!fit.varcorr.empty()) {
      const std::vector<std::vector<double>> sd = lmm::re_map::kernel_stddevs(lay, pay.theta);
      double largest = -std::numeric_limits<double>::infinity();
      for (const auto& block : sd) {
        for (double v : block) {
          if (!std::isnan(v)) largest = std::max(largest, v);
        }
      }
      if (largest > 0.0) {
        for (const auto& block : sd) {
          for (double v : block) singular = singular || v <= kSingularRatio * largest;
        }
      }
    }
    fit.diagnostics.singular = singular;
  }

  // 15. Back to the caller's weight scale.
  if (options.weights) {
    fit.dispersion = sigma2 * pay.weight_scale;
    for (double w : *options.weights) dev -= std::log(w / pay.weight_scale);
    fit.loglik = loglik_of(dev, dof(n));
  } else {
    fit.dispersion = sigma2;
  }

  // 16. The rest.
  fit.deviance = dev;
  fit.n_eval = pay.n_eval;
  fit.nobs = n;
  fit.objective = reml ? kObjectiveReml : kObjectiveMaximumLikelihood;
  fit.objective_nodes = 0;
  fit.reml = reml;
  return fit;
}

}  // namespace veltra::fit::lmm_road
