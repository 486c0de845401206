/*
 * Runs BOBYQA on two-variable problems through the bobyqa_minimize wrapper and checks that the
 * wrapper adds nothing of its own. One test compares it with a direct solver call, another
 * compares a missing value with NaN, and the last drives an LmmObjective over a fake kernel while
 * counters held by the test tally the evaluations. The starting vector is overwritten with the
 * solution, so each run gets its own copy.
 */
#include "optim/optim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "lmm/objective.h"
#include "optim/problems.h"

namespace veltra::optim {
namespace {

// Shared settings for n = 2: npt = 5 is 2n + 1, within BOBYQA's range of n + 2 = 4 to (n + 1)(n +
// 2) / 2 = 6. A problem of another size needs its own npt.
bobyqa::Config small_config() {
  bobyqa::Config c;
  c.npt = 5;
  c.rhobeg = 0.5;
  c.rhoend = 1e-7;
  c.maxfun = 2000;
  return c;
}

// Results are compared exactly, not within a tolerance, because both runs should do the same
// arithmetic from the same start.
TEST(BobyqaMinimize, ValueFnGivesTheSolverResultUnchanged) {
  auto solver = bobyqa::Solver::build(2, small_config());
  const std::vector<double> lower = {-5.0, -5.0}, upper = {5.0, 5.0};
  std::vector<double> x_direct = {-1.2, 1.0}, x_wrapped = x_direct;
  std::vector<double> radii;
  auto direct = [](std::span<const double> x, double) { return testing::rosenbrock(x); };
  const bobyqa::Result a = solver->minimize(direct, x_direct, lower, upper);
  ValueFn fn([&](std::span<const double> x, double radius) {
    radii.push_back(radius);
    return testing::rosenbrock(x);
  });
  const bobyqa::Result b = bobyqa_minimize(*solver, fn, x_wrapped, lower, upper);
  EXPECT_EQ(a.f, b.f);
  EXPECT_EQ(a.evaluations, b.evaluations);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(x_direct, x_wrapped);
  // One radius is recorded per evaluation, so the first must equal rhobeg and the last rhoend.
  ASSERT_EQ(radii.size(), b.evaluations);
  EXPECT_EQ(radii.front(), 0.5);
  EXPECT_EQ(radii.back(), 1e-7);
}

// An objective that cannot evaluate some points behaves as one that returns NaN there.
class Partial final : public Objective {
 public:
  explicit Partial(bool nan_instead) : nan_instead_(nan_instead) {}
  std::optional<double> value(std::span<const double> x, double) override {
    // The minimum of the quadratic, (1, 1), lies in the refused region, so the search from (0, 0)
    // is drawn across the 0.4 boundary.
    if (x[0] > 0.4) {
      if (nan_instead_) return std::numeric_limits<double>::quiet_NaN();
      return std::nullopt;
    }
    return (x[0] - 1.0) * (x[0] - 1.0) + (x[1] - 1.0) * (x[1] - 1.0);
  }

 private:
  bool nan_instead_;
};

TEST(BobyqaMinimize, MissingValuesActAsNaN) {
  std::vector<bobyqa::Result> results;
  std::vector<std::vector<double>> xs;
  for (bool nan_instead : {false, true}) {
    // A new solver for each pass keeps state from the first run out of the second.
    auto solver = bobyqa::Solver::build(2, small_config());
    Partial objective(nan_instead);
    std::vector<double> x = {0.0, 0.0}, lower = {-3.0, -3.0}, upper = {3.0, 3.0};
    results.push_back(bobyqa_minimize(*solver, objective, x, lower, upper));
    xs.push_back(x);
  }
  EXPECT_EQ(results[0].f, results[1].f);
  EXPECT_EQ(results[0].evaluations, results[1].evaluations);
  EXPECT_EQ(xs[0], xs[1]);
}

// A stand-in for the LMM kernel: a deviance that is +inf beyond theta_0 = 0.4.
struct FakeKernel {
  std::uint64_t calls = 0;
  double deviance(std::span<const double> theta) {
    ++calls;
    if (theta[0] > 0.4) return std::numeric_limits<double>::infinity();
    return (theta[0] - 1.0) * (theta[0] - 1.0) + (theta[1] - 0.5) * (theta[1] - 0.5);
  }
};

TEST(LmmObjective, CountsOnlyFiniteDeviances) {
  FakeKernel kernel;
  std::uint64_t finite = 0;
  lmm::LmmObjective objective(kernel, finite);
  EXPECT_FALSE(objective.last_value_finite());

  // (0 - 1)^2 + (0 - 0.5)^2 = 1.25.
  EXPECT_EQ(objective.value(std::vector<double>{0.0, 0.0}, 0.5), 1.25);
  EXPECT_TRUE(objective.last_value_finite());
  EXPECT_EQ(finite, 1u);
  // +inf is returned unchanged (the optimizer moderates it to 1e30); the counter stays.
  EXPECT_EQ(objective.value(std::vector<double>{1.0, 0.0}, 0.5), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(objective.last_value_finite());
  EXPECT_EQ(finite, 1u);

  auto solver = bobyqa::Solver::build(2, small_config());
  std::vector<double> theta = {0.0, 0.0}, lower = {0.0, -3.0}, upper = {3.0, 3.0};
  // The objective counts into this variable, so both counters restart here to cover the
  // minimisation alone.
  finite = 0;
  kernel.calls = 0;
  std::uint64_t infinite = 0;
  ValueFn counting([&](std::span<const double> t, double r) {
    const double f = *objective.value(t, r);
    if (!std::isfinite(f)) ++infinite;
    return f;
  });
  const bobyqa::Result r = bobyqa_minimize(*solver, counting, theta, lower, upper);
  EXPECT_EQ(r.status, bobyqa::Status::Converged);
  EXPECT_EQ(r.evaluations, kernel.calls);
  // Without at least one infinite deviance, the sum below would not exercise the case where the
  // counter stays put.
  EXPECT_GT(infinite, 0u);
  EXPECT_EQ(finite + infinite, kernel.calls);
  EXPECT_LE(theta[0], 0.4);
  EXPECT_TRUE(std::isfinite(r.f));
}

}  // namespace
}  // namespace veltra::optim
