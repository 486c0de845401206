// The gradient stages: the quasi-Newton stage with its stop codes, first-step cap, escape and
// decision on stand-in objectives; the polish's acceptance; GradSearch on a reference design
// (its gradient against differences of its own value, the Gamma log-dispersion entry included).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "glmm/grad_search.h"
#include "glmm_designs.h"
#include "optim/bobyqa.h"

namespace veltra::testing {
namespace {

using glmm::GradOutcome;
using optim::bfgs::BfgsStop;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A stage objective from a value and a gradient function; records every evaluated point.
class FakeObjective final : public glmm::StageObjective {
 public:
  std::function<double(std::span<const double>)> f;
  std::function<void(std::span<const double>, std::span<double>)> grad;
  // points[0] is the start of a run and points[1] its first trial step, which is how the cap test
  // reads the step length.
  std::vector<std::vector<double>> points;
  std::size_t gradients = 0, kept = 0;

  // Remembers x before calling f, because gradient() receives no point of its own. A non-finite
  // value is passed on as it is, with false in front.
  std::pair<bool, double> evaluate(std::span<const double> x) override {
    points.emplace_back(x.begin(), x.end());
    last_ = points.back();
    const double v = f(x);
    return {std::isfinite(v), v};
  }
  // Answers for the last evaluated point, so an evaluate() call has to come first. It reports
  // success each time, and the counter shows whether a stage asked for a gradient at all.
  bool gradient(std::span<double> g) override {
    ++gradients;
    grad(last_, g);
    return true;
  }
  void keep_mode() override { ++kept; }

 private:
  std::vector<double> last_;
};

// f = a/2 |x - c|^2 with its gradient.
void quadratic(FakeObjective& o, std::vector<double> c, double a = 1.0) {
  // Both lambdas capture c and a by value, since they outlive this call. c needs at least as many
  // entries as the points that will be evaluated.
  o.f = [c, a](std::span<const double> x) {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - c[i]) * (x[i] - c[i]);
    return 0.5 * a * s;
  };
  o.grad = [c, a](std::span<const double> x, std::span<double> g) {
    for (std::size_t i = 0; i < x.size(); ++i) g[i] = a * (x[i] - c[i]);
  };
}

// One 2 x 2 block (theta 0, 1 in column 0; theta 2 in column 1).
lmm::LmmGroupings two_by_two() {
  lmm::LmmGroupings g;
  g.q = 2;
  g.n_groups = 10;
  // Positions of the diagonal entries within theta. Entry 1 is thus off-diagonal, which the
  // decision cases rely on when they make it large.
  g.theta_diag = {0, 2};
  g.theta_col_len = {2, 1};
  return g;
}

// The expected numbers below depend on these settings: 30 trials plus the start value give the 31
// evaluations of the failed line search, and the cap of 0.5 fixes the first trial point. Change
// them together.
optim::bfgs::BfgsSettings glmm_settings() {
  optim::bfgs::BfgsSettings s;
  s.max_iter = 200;
  s.trials = 30;
  s.armijo = 1e-4;
  s.pg_tol = 1e-6;
  s.first_step_cap = 0.5;
  s.noise_abs = 1e-10;
  return s;
}

// Holds the point and the failed points as the stage left them, since run_grad_stage works on both
// in place.
struct StageRun {
  glmm::GradStageResult result;
  std::vector<double> x;
  std::vector<double> failed;
};

// x and failed are taken by value so that the stage can change them freely. Each run gets a new
// BfgsState, so no curvature carries over, and the bounds of 1000 lie far from the starts and
// minima used here.
StageRun run_stage(FakeObjective& o, std::vector<double> x, const lmm::LmmGroupings& g,
                   std::vector<double> failed = {}) {
  optim::bfgs::BfgsState state;
  const std::vector<double> lower(x.size(), -1000.0), upper(x.size(), 1000.0);
  StageRun r;
  r.result = glmm::run_grad_stage(o, state, x, lower, upper, glmm_settings(), g, failed);
  r.x = x;
  r.failed = failed;
  return r;
}

// With an infinite start value there is nothing to descend from, so the stage must give up before
// its first gradient. The decrement then stays infinite and the outcome is the fallback, without
// the note.
TEST(GradStage, NonFiniteStartStopsWithoutGradient) {
  FakeObjective o;
  o.f = [](std::span<const double>) { return kInf; };
  o.grad = [](std::span<const double>, std::span<double>) {};
  const StageRun r = run_stage(o, {1.0, 0.0, 1.0}, two_by_two(), {1.0, 2.0, 3.0});
  EXPECT_EQ(r.result.stop, BfgsStop::NonFinite);
  EXPECT_EQ(r.result.grad_count, 0u);
  EXPECT_EQ(o.gradients, 0u);
  EXPECT_TRUE(std::isinf(r.result.decrement));
  EXPECT_EQ(r.result.outcome, GradOutcome::Fallback);
  EXPECT_FALSE(r.result.fallback_note);
  EXPECT_TRUE(r.failed.empty());  // the fallback empties the failed points
}

TEST(GradStage, StationaryStartStopsAfterOneValueAndOneGradient) {
  FakeObjective o;
  quadratic(o, {1.0, 0.2, 0.5});
  // The start equals the minimum, so the gradient is exactly zero and below pg_tol at once. The
  // three nines are one failed point of three coordinates.
  const StageRun r = run_stage(o, {1.0, 0.2, 0.5}, two_by_two(), {9.0, 9.0, 9.0});
  EXPECT_EQ(r.result.stop, BfgsStop::PGrad);
  EXPECT_EQ(r.result.grad_count, 1u);
  EXPECT_EQ(o.gradients, 1u);
  EXPECT_EQ(o.points.size(), 1u);
  EXPECT_EQ(r.result.outcome, GradOutcome::Accepted);
  EXPECT_EQ(r.failed.size(), 3u);  // kept on the accepted outcome
}

TEST(GradStage, FirstStepIsCappedAtHalf) {
  FakeObjective o;
  quadratic(o, {5.0, 0.0, 1.0});  // g at (1, 1, 1) is (-4, 1, 0): direction (4, -1, 0)
  const StageRun r = run_stage(o, {1.0, 1.0, 1.0}, two_by_two());
  // Guards the indexing of points[1] below. The cap acts on the largest component: 4 is scaled to
  // 0.5, a factor of 0.125, so the step is (0.5, -0.125, 0) and the trial point (1.5, 0.875, 1).
  // Scaling by the Euclidean length would give a shorter step.
  ASSERT_GE(o.points.size(), 2u);
  EXPECT_DOUBLE_EQ(o.points[1][0], 1.5);
  EXPECT_DOUBLE_EQ(o.points[1][1], 0.875);
  EXPECT_DOUBLE_EQ(o.points[1][2], 1.0);
  EXPECT_EQ(r.result.stop, BfgsStop::PGrad);
  EXPECT_GT(r.result.grad_count, 1u);
  EXPECT_NEAR(r.x[0], 5.0, 1e-6);
}

// Each accepted step lowers f by 2e-12, below the value-change threshold, while the reported
// gradient stays large: the value-change stop comes at the third iteration, not before.
TEST(GradStage, NoValueChangeStopInTheFirstTwoIterations) {
  FakeObjective o;
  // The reported slope of -2e-5 is deliberately not the true one of -1e-7. A step of 2e-5 lowers f
  // by 2e-12, which still passes the Armijo test (1e-4 * 4e-10 = 4e-14), while 2e-5 stays above
  // pg_tol, so the gradient stop cannot come first.
  o.f = [](std::span<const double> x) { return 1.0 - 1e-7 * x[0]; };
  o.grad = [](std::span<const double>, std::span<double> g) { g[0] = -2e-5; };
  lmm::LmmGroupings g;  // no covariance columns to escape
  const StageRun r = run_stage(o, {0.0}, g);
  EXPECT_EQ(r.result.stop, BfgsStop::FDelta);
  // One gradient at the start and one after each of three accepted steps; the evaluations add up
  // the same way.
  EXPECT_EQ(r.result.grad_count, 4u);
  EXPECT_EQ(r.result.evaluations, 4u);
}

TEST(GradStage, FailedLineSearchFallsBackWithTheNote) {
  FakeObjective o;
  // Finite only where x[0] is exactly 1. The gradient of ones moves x[0] in every trial, so no
  // trial can be accepted.
  o.f = [](std::span<const double> x) { return x[0] == 1.0 ? 1.0 : kInf; };
  o.grad = [](std::span<const double>, std::span<double> g) {
    for (double& v : g) v = 1.0;
  };
  const StageRun r = run_stage(o, {1.0, 0.0, 1.0}, two_by_two(), {4.0, 4.0, 4.0});
  EXPECT_EQ(r.result.stop, BfgsStop::LineSearch);
  // The start value plus all 30 trials.
  EXPECT_EQ(r.result.evaluations, 31u);
  EXPECT_EQ(r.result.outcome, GradOutcome::Fallback);
  EXPECT_TRUE(r.result.fallback_note);
  EXPECT_FALSE(r.result.diverged);
  EXPECT_TRUE(r.failed.empty());
}

TEST(GradStage, ColumnEscape) {
  struct Case {
    const char* name;
    std::vector<double> x, want;
    bool kept;
  };
  const Case cases[] = {
      // norm 0.004 doubled to 0.008 (4 s = 2.56e-4 stops it); norm 0.006 left alone
      {"small column doubled", {0.004, 0.0, 0.006}, {0.008, 0.0, 0.006}, true},
      {"zero column left", {0.0, 0.0, 1.0}, {0.0, 0.0, 1.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObjective o;
    o.f = [](std::span<const double> x) { return 1.0 - x[0] - x[2]; };  // larger is better
    o.grad = [](std::span<const double>, std::span<double>) {};
    std::vector<double> x = c.x;
    // column_escape compares against best, so it must hold the value at x on entry. Calling f
    // directly leaves the recorded points alone.
    double best = o.f(x);
    std::uint64_t evals = 0;
    const bool kept = glmm::column_escape(o, two_by_two(), x, best, evals);
    EXPECT_EQ(kept, c.kept);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(x[i], c.want[i]) << i;
    // A kept doubling must also keep the modes, once; a column left alone must not touch them.
    EXPECT_EQ(o.kept, c.kept ? 1u : 0u);
  }
  // A doubling that does not lower the value is halved back.
  FakeObjective worse;
  worse.f = [](std::span<const double> x) { return x[0]; };
  worse.grad = [](std::span<const double>, std::span<double>) {};
  // Only column 0 is small enough to try. Doubling it to 0.008 raises f from 0.004 to 0.008, so
  // x[0] must return to 0.004 after a single evaluation.
  std::vector<double> x = {0.004, 0.0, 1.0};
  double best = 0.004;
  std::uint64_t evals = 0;
  EXPECT_FALSE(glmm::column_escape(worse, two_by_two(), x, best, evals));
  EXPECT_DOUBLE_EQ(x[0], 0.004);
  EXPECT_EQ(evals, 1u);
}

// Each case changes one input of the clean one or pairs a stop code with a large entry. Divergence
// looks at the size of diagonal entries only: 150 and -150 in positions 0 and 2 diverge, 150 in
// position 1 does not. It wins over a clean stop code, and a NaN decrement alone does not call for
// a polish.
TEST(GradStage, Decision) {
  struct Case {
    const char* name;
    std::vector<double> theta;
    BfgsStop stop;
    double decrement;
    bool escape;
    GradOutcome want;
    bool diverged;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"clean", {1.0, 0.1, 0.5}, BfgsStop::PGrad, 1e-9, false, GradOutcome::Accepted, false},
      {"nan decrement", {1.0, 0.1, 0.5}, BfgsStop::FDelta, nan, false, GradOutcome::Accepted, false},
      {"small diagonal", {1.0, 0.1, 0.0005}, BfgsStop::PGrad, 0.0, false, GradOutcome::Polish, false},
      {"large decrement", {1.0, 0.1, 0.5}, BfgsStop::NoiseFloor, 1e-7, false, GradOutcome::Polish, false},
      {"escape kept", {1.0, 0.1, 0.5}, BfgsStop::PGrad, 0.0, true, GradOutcome::Polish, false},
      {"line search", {1.0, 0.1, 0.5}, BfgsStop::LineSearch, 0.0, false, GradOutcome::Fallback, false},
      {"diverged clean", {150.0, 0.1, 0.5}, BfgsStop::PGrad, 0.0, false, GradOutcome::Fallback, true},
      {"diverged max iter", {1.0, 0.1, -150.0}, BfgsStop::MaxIter, 1.0, false, GradOutcome::Fallback, true},
      {"off-diagonal large", {1.0, 150.0, 0.5}, BfgsStop::PGrad, 0.0, false, GradOutcome::Accepted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool diverged = false;
    EXPECT_EQ(glmm::grad_decision(two_by_two(), c.theta, c.stop, c.decrement, c.escape, diverged),
              c.want);
    EXPECT_EQ(diverged, c.diverged);
  }
}

// The polish: BOBYQA from the gradient point over the same objective.
struct PolishCase {
  const char* name;
  std::vector<double> failed;  // relative to the minimum (1, 2)
  bool all_infinite;
  std::uint64_t maxfun;
  // Passed on to the solver's configuration; nullopt leaves this stop unset.
  std::optional<double> rel_decrease;
  bool accepted, limit_stop;
};

// The two failed-point cases bracket a radius of 0.1 around the polished point: squared distances
// of 0.0099 and 0.0101 fall on either side of 0.01. The solver's final radius of 3e-6 is far too
// small to blur that gap. Running out of budget still counts as accepted, but is reported through
// limit_stop.
TEST(GradPolish, Acceptance) {
  const PolishCase cases[] = {
      {"converged", {}, false, 500, std::nullopt, true, false},
      {"no finite value", {}, true, 500, std::nullopt, false, false},
      {"next to a failed point", {0.0, std::sqrt(0.0099)}, false, 500, std::nullopt, false, false},
      {"just beyond a failed point", {0.0, std::sqrt(0.0101)}, false, 500, std::nullopt, true, false},
      {"budget", {}, false, 7, std::nullopt, true, true},
      {"relative decrease", {}, false, 500, 1e3, false, false},
  };
  for (const PolishCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObjective o;
    quadratic(o, {1.0, 2.0});
    if (c.all_infinite) o.f = [](std::span<const double>) { return kInf; };
    optim::bobyqa::Config config;
    // 2n + 1 interpolation points for n = 2. The budget case with maxfun 7 therefore has two
    // evaluations left after the initial set.
    config.npt = 5;
    config.rhobeg = 0.1;
    config.rhoend = 3e-6;
    config.maxfun = c.maxfun;
    config.rel_decrease_tol = c.rel_decrease;
    auto solver = optim::bobyqa::Solver::build(2, config);
    ASSERT_TRUE(solver.has_value());
    std::vector<double> failed;
    // Turns the offset into absolute coordinates around the minimum (1, 2). An empty offset must
    // stay an empty list and not be indexed.
    if (!c.failed.empty()) failed = {1.0 + c.failed[0], 2.0 + c.failed[1]};
    std::vector<double> x = {1.3, 1.8};
    const std::vector<double> lower = {-10.0, -10.0}, upper = {10.0, 10.0};
    const double start = c.all_infinite ? kInf : o.f(x);
    const glmm::PolishResult r = glmm::polish_run(*solver, o, x, lower, upper, start, failed);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(r.limit_stop, c.limit_stop);
    if (c.all_infinite) {
      EXPECT_EQ(r.finite_count, 0u);
    }
  }
}

// From x[1] = 1 the value is 0.5 * 14^2 = 98, and the probe at -13 reaches 0, so point and best
// value are both replaced. With the minimum moved to 2 the probe gives 0.5 * 15^2 = 112.5 against
// 0, and x[1] must come back unchanged.
TEST(GradPolish, DispersionProbeKeepsOnlyAnImprovement) {
  FakeObjective o;
  quadratic(o, {0.0, -13.0});
  std::vector<double> x = {0.0, 1.0};
  double best = o.f(x);
  std::uint32_t unconverged = 4;
  EXPECT_TRUE(glmm::dispersion_lower_probe(o, x, 1, -13.0, best, unconverged));
  EXPECT_DOUBLE_EQ(x[1], -13.0);
  EXPECT_DOUBLE_EQ(best, 0.0);
  EXPECT_EQ(unconverged, 4u);
  quadratic(o, {0.0, 2.0});
  x = {0.0, 2.0};
  best = 0.0;
  EXPECT_FALSE(glmm::dispersion_lower_probe(o, x, 1, -13.0, best, unconverged));
  EXPECT_DOUBLE_EQ(x[1], 2.0);
}

// GradSearch on reference designs: the gradient (search coordinates, scale enabled) against
// central differences of the objective's own value, and the Gamma log-dispersion entry.
TEST(GradSearchObjective, GradientMatchesDifferencesOfTheValue) {
  for (const GlmmDesign& d : load_glmm_designs()) {
    if (d.name != "poisson_slope" && d.name != "binary_slope" && d.name != "gamma_log") continue;
    SCOPED_TRACE(d.name);
    glmm::workspace::GlmmWorkspace ws = workspace_for(d);
    const bool gamma = d.family.tag == spec::FamilyTag::Gamma;
    ws.dispersion = 1.0;
    const glmm::deviance::DevianceData data =
        glmm::deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    glmm::workspace::fill_z_f64(ws.groupings, linalg::view_of(d.x), ws.z_slopes, d.n);
    // Must be set before to_search() below, which uses this scaling to convert the fixed effects.
    ws.beta_scale.set(linalg::view_of(d.x), ws.prior_weights, d.n);
    double sum_log_y = 0.0;
    // Only Gamma responses are strictly positive; a zero count or a binary 0 would make the sum
    // minus infinity.
    if (gamma) {
      for (double v : d.y) sum_log_y += std::log(v);
    }
    std::vector<double> failed;
    glmm::GradSearch search(ws, data, gamma, 1.0, sum_log_y, failed);
    // A point near the reference optimum, moved off it so the gradient is not zero.
    std::vector<double> x = d.points.at(0).params;
    for (double& v : x) v += 0.05;
    // Converts only the p fixed effects that follow the n_theta covariance entries. The shift of
    // 0.05 was added before, in unscaled coordinates.
    ws.beta_scale.to_search(std::span<double>(x).subspan(d.n_theta, d.p));
    // The log-dispersion goes last, which is how the tolerance below recognises it.
    if (gamma) x.push_back(d.points.at(0).log_disp + 0.1);
    std::fill(ws.mode_best.begin(), ws.mode_best.end(), 0.0);
    auto [ok, f0] = search.evaluate(x);
    ASSERT_TRUE(ok);
    search.keep_mode();
    // Evaluates x again from the kept modes, directly before the gradient, which takes no point of
    // its own. The difference evaluations move the search elsewhere and so come afterwards.
    std::tie(ok, f0) = search.evaluate(x);
    std::vector<double> g(x.size());
    ASSERT_TRUE(search.gradient(g));
    for (std::size_t j = 0; j < x.size(); ++j) {
      // Relative step with a floor: a coordinate of 3 gets 3e-4, one of 0.2 gets 1e-4.
      const double h = 1e-4 * std::max(std::abs(x[j]), 1.0);
      std::vector<double> xp = x, xm = x;
      xp[j] += h;
      xm[j] -= h;
      const double fd = (search.evaluate(xp).second - search.evaluate(xm).second) / (2.0 * h);
      // The log-dispersion entry is held to 1e-6, the others to 1e-4. The bound grows with the
      // slope only above 1, so a difference of 50 allows 5e-3 on an ordinary coordinate.
      const double tol = (gamma && j + 1 == x.size() ? 1e-6 : 1e-4) * std::max(std::abs(fd), 1.0);
      EXPECT_NEAR(g[j], fd, tol) << "coordinate " << j;
    }
  }
}

}  // namespace
}  // namespace veltra::testing
