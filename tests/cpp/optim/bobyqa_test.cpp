#include "optim/bobyqa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "optim/problems.h"

namespace veltra::optim::bobyqa {
namespace {

using testing::Problem;

Config config_for(std::size_t npt, double rhobeg = 0.5, double rhoend = 1e-8,
                  std::uint64_t maxfun = 20000) {
  Config c;
  c.npt = npt;
  c.rhobeg = rhobeg;
  c.rhoend = rhoend;
  c.maxfun = maxfun;
  return c;
}

// Records every point the optimizer evaluates and the radius it passes.
struct Recorder {
  explicit Recorder(double (*fn)(std::span<const double>)) : f(fn) {}
  double (*f)(std::span<const double>);
  std::vector<std::vector<double>> points;
  std::vector<double> values, radii;
  double operator()(std::span<const double> x, double rho) {
    points.emplace_back(x.begin(), x.end());
    radii.push_back(rho);
    values.push_back(f(x));
    return values.back();
  }
};

TEST(Bobyqa, StandardProblemsReachTheOptimum) {
  struct Case {
    std::size_t problem;
    std::size_t npt;
  };
  const auto problems = testing::standard_problems();
  const std::vector<Case> cases = {
      {0, 5}, {0, 4}, {0, 6},  // Rosenbrock with npt = 2n+1, n+2 and (n+1)(n+2)/2
      {1, 7}, {1, 10},         // the bound-active quadratic
      {2, 21}, {2, 66},        // ten dimensions, 2n+1 and the full quadratic count
      {3, 3},                  // n = 1
  };
  for (const Case& c : cases) {
    const Problem& p = problems[c.problem];
    SCOPED_TRACE(p.name + " npt=" + std::to_string(c.npt));
    auto solver = Solver::build(p.start.size(), config_for(c.npt));
    ASSERT_TRUE(solver.has_value());
    std::vector<double> x = p.start;
    Recorder rec{p.f};
    const Result r = solver->minimize(rec, x, p.lower, p.upper);
    EXPECT_EQ(r.status, Status::Converged);
    EXPECT_EQ(r.evaluations, rec.values.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], p.optimum[i], 1e-6) << "i=" << i;
    // x and f are the best evaluated point and its value.
    const auto best = std::min_element(rec.values.begin(), rec.values.end()) - rec.values.begin();
    EXPECT_EQ(r.f, rec.values[best]);
    EXPECT_EQ(x, rec.points[best]);
    // The factored inverse still inverts the interpolation system of the final points.
    EXPECT_LT(solver->inverse_residual(), 1e-8);
  }
}

TEST(Bobyqa, BoundActiveOptimumLiesExactlyOnTheBounds) {
  const Problem p = testing::standard_problems()[1];
  auto solver = Solver::build(3, config_for(7));
  std::vector<double> x = p.start;
  auto f = [&](std::span<const double> v, double) { return p.f(v); };
  EXPECT_EQ(solver->minimize(f, x, p.lower, p.upper).status, Status::Converged);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], -1.0);
}

TEST(Bobyqa, BudgetExhaustedReturnsTheBestPointEvaluated) {
  const Problem p = testing::standard_problems()[0];
  auto solver = Solver::build(2, config_for(5, 0.5, 1e-8, 6));
  std::vector<double> x = p.start;
  Recorder rec{p.f};
  const Result r = solver->minimize(rec, x, p.lower, p.upper);
  EXPECT_EQ(r.status, Status::BudgetExhausted);
  EXPECT_EQ(r.evaluations, 6u);
  ASSERT_EQ(rec.values.size(), 6u);
  const auto best = std::min_element(rec.values.begin(), rec.values.end()) - rec.values.begin();
  EXPECT_EQ(r.f, rec.values[best]);
  EXPECT_EQ(x, rec.points[best]);
}

TEST(Bobyqa, InvalidArgumentsLeaveEverythingUntouched) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> x, lower, upper;
  };
  const std::vector<Case> cases = {
      {"bounds closer than 2 rhobeg", {0.0, 0.0}, {-1.0, -0.4}, {1.0, 0.5}},
      {"lower above upper", {0.0, 0.0}, {-1.0, 2.0}, {1.0, 1.0}},
      {"NaN start", {nan, 0.0}, {-1.0, -1.0}, {1.0, 1.0}},
      {"NaN bound", {0.0, 0.0}, {-1.0, nan}, {1.0, 1.0}},
      {"wrong length", {0.0}, {-1.0}, {1.0}},
      // Infinite bounds are limited to DBL_MAX/4 and so still accepted; equal huge bounds are not.
      {"bounds equal after limiting", {0.0, 0.0}, {-1.0, 1e308}, {1.0, 1e308}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto solver = Solver::build(2, config_for(5));
    std::vector<double> x = c.x;
    int calls = 0;
    auto f = [&](std::span<const double>, double) { return static_cast<double>(++calls); };
    const Result r = solver->minimize(f, x, c.lower, c.upper);
    EXPECT_EQ(r.status, Status::InvalidArguments);
    EXPECT_TRUE(std::isnan(r.f));
    EXPECT_EQ(r.evaluations, 0u);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(x.size(), c.x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_TRUE(x[i] == c.x[i] || (std::isnan(x[i]) && std::isnan(c.x[i])));
    }
  }
}

TEST(Bobyqa, InfiniteBoundsAreAccepted) {
  const double inf = std::numeric_limits<double>::infinity();
  auto solver = Solver::build(2, config_for(5));
  std::vector<double> x = {-1.2, 1.0}, lower = {-inf, -inf}, upper = {inf, inf};
  auto f = [](std::span<const double> v, double) { return testing::rosenbrock(v); };
  EXPECT_EQ(solver->minimize(f, x, lower, upper).status, Status::Converged);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
}

TEST(Bobyqa, BuildRefusesInvalidConfigurations) {
  struct Case {
    const char* what;
    std::size_t n;
    Config config;
  };
  auto with = [](auto change) {
    Config c = config_for(5);
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"npt below n+2", 2, with([](Config& c) { c.npt = 3; })},
      {"npt above (n+1)(n+2)/2", 2, with([](Config& c) { c.npt = 7; })},
      {"rhobeg zero", 2, with([](Config& c) { c.rhobeg = 0.0; })},
      {"rhoend above rhobeg", 2, with([](Config& c) { c.rhoend = 1.0; })},
      {"maxfun not above npt", 2, with([](Config& c) { c.maxfun = 5; })},
      {"target +inf", 2, with([](Config& c) { c.target = std::numeric_limits<double>::infinity(); })},
      {"restart count 0", 2, with([](Config& c) { c.restart = RestartPolicy{.max_restarts = 0}; })},
      {"budget fraction above 1", 2,
       with([](Config& c) { c.restart = RestartPolicy{.budget_fraction = 1.5}; })},
      {"negative decrease tolerance", 2, with([](Config& c) { c.rel_decrease_tol = -1.0; })},
      {"n = 0", 0, with([](Config& c) { c.npt = 2; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto solver = Solver::build(c.n, c.config);
    ASSERT_FALSE(solver.has_value());
    EXPECT_EQ(solver.error(), Status::InvalidArguments);
  }
  EXPECT_TRUE(Solver::build(2, with([](Config& c) { c.npt = 6; })).has_value());
}

TEST(Bobyqa, StartPointMovesAwayFromTheBounds) {
  // rhobeg 0.5 on [0, 4]: within rhobeg/2 of a bound the start goes onto it, within rhobeg it
  // goes to distance rhobeg; outside the box it is first clamped.
  struct Case {
    double start, first;
  };
  const std::vector<Case> cases = {
      {0.2, 0.0}, {0.3, 0.5}, {0.25, 0.0}, {0.5, 0.5}, {2.0, 2.0},
      {3.8, 4.0}, {3.7, 3.5}, {-1.0, 0.0}, {9.0, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto solver = Solver::build(1, config_for(3));
    std::vector<double> x = {c.start}, lower = {0.0}, upper = {4.0};
    Recorder rec{testing::exp_line};
    solver->minimize(rec, x, lower, upper);
    ASSERT_FALSE(rec.points.empty());
    EXPECT_EQ(rec.points[0][0], c.first);
  }
}

TEST(Bobyqa, NonFiniteValuesAreModerated) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A quadratic with minimum (1, 1) and a region x0 > 0.4 where the function has no finite
  // value: the optimizer sees 1e30 there, so it stays on the finite side, ends near the edge
  // and every point counts as an evaluation.
  for (double bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    auto solver = Solver::build(2, config_for(5, 0.5, 1e-6, 2000));
    std::vector<double> x = {0.0, 0.0}, lower = {-3.0, -3.0}, upper = {3.0, 3.0};
    int calls = 0, nonfinite = 0;
    auto f = [&](std::span<const double> v, double) {
      ++calls;
      if (v[0] > 0.4) {
        ++nonfinite;
        return bad;
      }
      return (v[0] - 1.0) * (v[0] - 1.0) + (v[1] - 1.0) * (v[1] - 1.0);
    };
    const Result r = solver->minimize(f, x, lower, upper);
    EXPECT_EQ(r.status, Status::Converged);
    EXPECT_EQ(r.evaluations, static_cast<std::uint64_t>(calls));
    EXPECT_GT(nonfinite, 0);
    EXPECT_LE(x[0], 0.4);
    EXPECT_GT(x[0], 0.35);
    EXPECT_TRUE(std::isfinite(r.f));
  }
  // Everywhere NaN or +inf: the best value the optimizer saw is 1e30.
  for (double bad : {nan, inf}) {
    auto solver = Solver::build(2, config_for(5));
    std::vector<double> x = {0.0, 0.0}, lower = {-3.0, -3.0}, upper = {3.0, 3.0};
    auto f = [&](std::span<const double>, double) { return bad; };
    const Result r = solver->minimize(f, x, lower, upper);
    EXPECT_EQ(r.f, 1e30);
    EXPECT_GE(r.evaluations, 5u);
  }
  // -inf is the most negative double; the model cannot continue from there.
  {
    auto solver = Solver::build(2, config_for(5));
    std::vector<double> x = {0.0, 0.0}, lower = {-3.0, -3.0}, upper = {3.0, 3.0};
    auto f = [&](std::span<const double> v, double) { return v[0] > 0.4 ? -inf : v[0] * v[0]; };
    const Result r = solver->minimize(f, x, lower, upper);
    EXPECT_EQ(r.f, -std::numeric_limits<double>::max());
    EXPECT_EQ(r.status, Status::Degenerate);
    EXPECT_EQ(x[0], 0.5);
  }
}

TEST(Bobyqa, RadiusHandedToTheObjectiveFallsFromRhobegToRhoend) {
  auto solver = Solver::build(2, config_for(5, 0.5, 1e-6));
  std::vector<double> x = {-1.2, 1.0}, lower = {-5.0, -5.0}, upper = {5.0, 5.0};
  Recorder rec{testing::rosenbrock};
  ASSERT_EQ(solver->minimize(rec, x, lower, upper).status, Status::Converged);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rec.radii[i], 0.5);
  EXPECT_TRUE(std::is_sorted(rec.radii.rbegin(), rec.radii.rend()));
  EXPECT_EQ(rec.radii.back(), 1e-6);
}

TEST(Bobyqa, RepeatedMinimisationsOnOneSolverAreIdentical) {
  Config c = config_for(5, 0.5, 1e-6);
  c.restart = RestartPolicy{};
  auto solver = Solver::build(2, c);
  std::vector<Result> results;
  std::vector<std::vector<double>> xs;
  for (int rep = 0; rep < 2; ++rep) {
    std::vector<double> x = {-1.2, 1.0}, lower = {-5.0, -5.0}, upper = {5.0, 5.0};
    auto f = [](std::span<const double> v, double) { return testing::rosenbrock(v); };
    results.push_back(solver->minimize(f, x, lower, upper));
    xs.push_back(x);
  }
  EXPECT_EQ(results[0].f, results[1].f);
  EXPECT_EQ(results[0].evaluations, results[1].evaluations);
  EXPECT_EQ(results[0].status, results[1].status);
  EXPECT_EQ(xs[0], xs[1]);
}

TEST(Bobyqa, RestartInterruptsARunThatSpentItsBudgetFraction) {
  // Rosenbrock needs about 180 evaluations; with maxfun 400 and fraction 1/8 the first run is
  // interrupted after 50 and a new run starts from the best point with radius rhobeg.
  Config c = config_for(5, 0.5, 1e-8, 400);
  c.restart = RestartPolicy{.max_restarts = 1, .budget_fraction = 0.125};
  auto solver = Solver::build(2, c);
  std::vector<double> x = {-1.2, 1.0}, lower = {-5.0, -5.0}, upper = {5.0, 5.0};
  Recorder rec{testing::rosenbrock};
  const Result r = solver->minimize(rec, x, lower, upper);
  EXPECT_EQ(r.status, Status::Converged);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  ASSERT_GT(rec.points.size(), 52u);
  // The best of the first 50 points is the new base (not evaluated again); point 51 steps
  // rhobeg from it along the first axis.
  const auto best = std::min_element(rec.values.begin(), rec.values.begin() + 50) - rec.values.begin();
  EXPECT_DOUBLE_EQ(rec.points[50][0], rec.points[best][0] + 0.5);
  EXPECT_EQ(rec.points[50][1], rec.points[best][1]);
  EXPECT_EQ(rec.radii[50], 0.5);

  // A run that converges before spending the fraction is not restarted.
  Config quick = config_for(7, 0.5, 1e-8, 3000);
  Config quick_restart = quick;
  quick_restart.restart = RestartPolicy{};
  const Problem p = testing::standard_problems()[1];
  std::vector<std::uint64_t> counts;
  for (const Config& cfg : {quick, quick_restart}) {
    auto s = Solver::build(3, cfg);
    std::vector<double> y = p.start;
    auto f = [&](std::span<const double> v, double) { return p.f(v); };
    counts.push_back(s->minimize(f, y, p.lower, p.upper).evaluations);
  }
  EXPECT_EQ(counts[0], counts[1]);
}

// A run cut short after `cut` evaluations: the uncut run's first points, the budget's status,
// and the best of those points returned.
void expect_cut_short(const Result& r, const std::vector<double>& x, const Recorder& rec,
                      const Recorder& full, std::size_t cut) {
  EXPECT_EQ(r.status, Status::BudgetExhausted) << cut;
  EXPECT_EQ(r.evaluations, cut);
  ASSERT_EQ(rec.points.size(), cut);
  for (std::size_t i = 0; i < cut; ++i) EXPECT_EQ(rec.points[i], full.points[i]) << cut << " " << i;
  const auto best = std::min_element(rec.values.begin(), rec.values.end()) - rec.values.begin();
  EXPECT_EQ(r.f, rec.values[best]);
  EXPECT_EQ(x, rec.points[best]);
}

TEST(Bobyqa, StopAfterCutsTheRunThatMaxfunGivesShort) {
  // With a restart policy the first run's interruption is scheduled from maxfun (here after 50
  // of 400): a run stopped after 30 or 120 evaluations is the uncut run's first 30 or 120
  // points, the interruption included, ending on the budget status at the best of them.
  Config c = config_for(5, 0.5, 1e-8, 400);
  c.restart = RestartPolicy{.max_restarts = 1, .budget_fraction = 0.125};
  auto full_solver = Solver::build(2, c);
  std::vector<double> full_x = {-1.2, 1.0}, lower = {-5.0, -5.0}, upper = {5.0, 5.0};
  Recorder full{testing::rosenbrock};
  ASSERT_EQ(full_solver->minimize(full, full_x, lower, upper).status, Status::Converged);
  ASSERT_GT(full.points.size(), 120u);
  for (std::uint64_t cut : {30u, 120u}) {
    Config capped = c;
    capped.stop_after = cut;
    auto solver = Solver::build(2, capped);
    std::vector<double> x = {-1.2, 1.0};
    Recorder rec{testing::rosenbrock};
    const Result r = solver->minimize(rec, x, lower, upper);
    expect_cut_short(r, x, rec, full, cut);
  }
  // A cut past where the run converges changes nothing.
  Config late = c;
  late.stop_after = 399;
  auto late_solver = Solver::build(2, late);
  std::vector<double> y = {-1.2, 1.0};
  Recorder rec{testing::rosenbrock};
  const Result r = late_solver->minimize(rec, y, lower, upper);
  EXPECT_EQ(r.status, Status::Converged);
  EXPECT_EQ(rec.points, full.points);
  EXPECT_EQ(y, full_x);
}

TEST(Bobyqa, RequestStopEndsTheRunAfterTheRequestingEvaluation) {
  // An evaluation that asks for the stop is the run's last: the points before it are the
  // uncut run's, the status is the budget's and the point returned the best of them, also at
  // and after the restart policy's interruption (after 50 of 400). The next minimisation with
  // the same solver runs in full.
  Config c = config_for(5, 0.5, 1e-8, 400);
  c.restart = RestartPolicy{.max_restarts = 1, .budget_fraction = 0.125};
  auto solver = Solver::build(2, c);
  const std::vector<double> lower = {-5.0, -5.0}, upper = {5.0, 5.0};
  std::vector<double> full_x = {-1.2, 1.0};
  Recorder full{testing::rosenbrock};
  ASSERT_EQ(solver->minimize(full, full_x, lower, upper).status, Status::Converged);
  ASSERT_GT(full.points.size(), 60u);
  for (std::size_t cut : {1u, 40u, 50u, 51u}) {
    Recorder rec{testing::rosenbrock};
    auto stopping = [&](std::span<const double> v, double rho) {
      const double f = rec(v, rho);
      if (rec.points.size() == cut) solver->request_stop();
      return f;
    };
    std::vector<double> x = {-1.2, 1.0};
    const Result r = solver->minimize(stopping, x, lower, upper);
    expect_cut_short(r, x, rec, full, cut);
  }
  std::vector<double> again = {-1.2, 1.0};
  Recorder rec{testing::rosenbrock};
  EXPECT_EQ(solver->minimize(rec, again, lower, upper).status, Status::Converged);
  EXPECT_EQ(rec.points, full.points);
  EXPECT_EQ(again, full_x);
}

// Rough objectives wear out the accuracy of the updating formula; the interpolation set is then
// rebuilt around the best point and the run goes on from a consistent model. The first
// evaluation after a rebuild sees the rebuilt model before any update.
TEST(Bobyqa, RebuildRestoresAConsistentModelOnRoughObjectives) {
  std::uint64_t state = 12345;
  auto uniform = [&]() {  // a fixed linear congruential stream in [-1, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
  };
  std::uint64_t rebuilds = 0, checks = 0;
  double worst_after_rebuild = 0.0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 3, npt = 7 + static_cast<std::size_t>(trial % 4);
    std::vector<double> c(n), lower(n), upper(n), x(n);
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = 3.0 * uniform();
      lower[i] = -2.0 + uniform();
      upper[i] = 2.0 + uniform();
      x[i] = std::clamp(1.5 * uniform(), lower[i], upper[i]);
    }
    auto solver = Solver::build(n, config_for(npt, 0.3, 1e-10, 3000));
    std::vector<double> best_x;
    double best_f = std::numeric_limits<double>::infinity();
    std::uint64_t calls = 0, seen = 0, check_at = 0;
    auto f = [&](std::span<const double> v, double) {
      ++calls;
      if (solver->rebuilds() > seen) {
        seen = solver->rebuilds();
        check_at = calls + npt - 1;  // the rebuild evaluates npt - 1 new points
      }
      if (calls == check_at) {
        ++checks;
        worst_after_rebuild = std::max(worst_after_rebuild, solver->inverse_residual());
      }
      double q = 0.0;
      for (std::size_t i = 0; i < n; ++i) q += static_cast<double>(i + 1) * (v[i] - c[i]) * (v[i] - c[i]);
      q += 1e-3 * std::sin(1e5 * v[0] * v[1]);
      if (q < best_f) {
        best_f = q;
        best_x.assign(v.begin(), v.end());
      }
      return q;
    };
    const Result r = solver->minimize(f, x, lower, upper);
    EXPECT_TRUE(r.status == Status::Converged || r.status == Status::Degenerate);
    EXPECT_EQ(r.f, best_f);
    EXPECT_EQ(x, best_x);
    rebuilds += solver->rebuilds();
  }
  EXPECT_GT(rebuilds, 0u);
  EXPECT_GT(checks, 0u);
  EXPECT_LT(worst_after_rebuild, 1e-10);
}

TEST(Bobyqa, TargetAndDecreaseStops) {
  Config c = config_for(5);
  c.target = 1.0;
  auto solver = Solver::build(2, c);
  std::vector<double> x = {-1.2, 1.0}, lower = {-5.0, -5.0}, upper = {5.0, 5.0};
  auto f = [](std::span<const double> v, double) { return testing::rosenbrock(v); };
  Result r = solver->minimize(f, x, lower, upper);
  EXPECT_EQ(r.status, Status::TargetReached);
  EXPECT_LE(r.f, 1.0);

  c = config_for(5);
  c.abs_decrease_tol = 1e3;  // any decrease between two reductions of rho is too small
  solver = Solver::build(2, c);
  x = {-1.2, 1.0};
  r = solver->minimize(f, x, lower, upper);
  EXPECT_EQ(r.status, Status::DecreaseStop);
}

#ifdef VELTRA_HAVE_NLOPT
}  // namespace
}  // namespace veltra::optim::bobyqa
#include <nlopt.h>
namespace veltra::optim::bobyqa {
namespace {

double nlopt_objective(unsigned, const double* x, double*, void* data) {
  auto* rec = static_cast<std::pair<const Problem*, std::uint64_t>*>(data);
  ++rec->second;
  return rec->first->f(std::span<const double>(x, rec->first->start.size()));
}

// NLopt's BOBYQA (Powell's code, npt fixed at 2n + 1) with the same rhobeg and a final radius
// set through its relative x tolerance. Counts must agree within 25%.
TEST(Bobyqa, EvaluationCountsMatchNloptWithin25Percent) {
  for (const Problem& p : testing::standard_problems()) {
    SCOPED_TRACE(p.name);
    const std::size_t n = p.start.size();
    const double rhobeg = 0.5, rhoend = 1e-8;
    auto solver = Solver::build(n, config_for(2 * n + 1, rhobeg, rhoend));
    std::vector<double> x = p.start;
    auto f = [&](std::span<const double> v, double) { return p.f(v); };
    const Result ours = solver->minimize(f, x, p.lower, p.upper);
    ASSERT_EQ(ours.status, Status::Converged);

    nlopt_opt opt = nlopt_create(NLOPT_LN_BOBYQA, static_cast<unsigned>(n));
    std::pair<const Problem*, std::uint64_t> rec{&p, 0};
    nlopt_set_lower_bounds(opt, p.lower.data());
    nlopt_set_upper_bounds(opt, p.upper.data());
    nlopt_set_min_objective(opt, nlopt_objective, &rec);
    std::vector<double> step(n, rhobeg);
    nlopt_set_initial_step(opt, step.data());
    nlopt_set_xtol_rel(opt, rhoend / rhobeg);
    nlopt_set_maxeval(opt, 20000);
    std::vector<double> y = p.start;
    double fmin = 0.0;
    const nlopt_result rc = nlopt_optimize(opt, y.data(), &fmin);
    nlopt_destroy(opt);
    ASSERT_GT(rc, 0);
    const double theirs = static_cast<double>(rec.second);
    EXPECT_LE(std::abs(static_cast<double>(ours.evaluations) - theirs), 0.25 * theirs)
        << "ours " << ours.evaluations << ", NLopt " << rec.second;
    EXPECT_NEAR(ours.f, fmin, 1e-10 * std::max(1.0, std::abs(fmin)));
  }
}
#else
TEST(Bobyqa, EvaluationCountsMatchNloptWithin25Percent) { GTEST_SKIP() << "NLopt not installed"; }
#endif

}  // namespace
}  // namespace veltra::optim::bobyqa
