/*
 * Checks the pieces that steer a profiled fit: the inner solve's tolerance, the evaluator wrapped
 * round that solve, the dispersion scale and the test for doubling tiny columns. The evaluator
 * cases run on a fake solve whose value is the square of the first coordinate, so expected values
 * can be worked by hand. The fake logs its calls, which shows whether an answer came from a solve,
 * a recorded point or a pending start. The order of calls matters in those cases, because records
 * and a pending start are used up as they answer.
 */
#include "glmm/profiled_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace veltra::glmm {
namespace {

// Where the rule applies, the expected tolerance is 0.01 rho^2, at most 1e-5 and at least the
// base: rho = 0.005 gives 0.01 * 2.5e-5 = 2.5e-7.
struct Case {
  double base, rho;
  bool loosen, first;
  double expected;
};

TEST(ProfiledTolerance, FollowsTheTrustRadius) {
  const Case cases[] = {
      {1e-9, 0.1, true, false, 1e-5},     // 1e-4 capped
      {1e-9, 0.005, true, false, 2.5e-7},
      {1e-9, 0.001, true, false, 1e-8},   // above the base: handed over as given
      {1e-9, 1e-4, true, false, 1e-9},    // 1e-10 raised to the base
      {1e-9, 2e-5, true, false, 1e-9},    // at or below 3e-5 the rule is off
      {1e-8, 0.001, true, false, 1e-8},   // equal to the base: not given
      {1e-9, 0.1, false, false, 1e-9},    // plain profile
      {1e-9, 0.1, true, true, 1e-9},      // first evaluation
      {1e-9, std::nan(""), true, false, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rho);
    EXPECT_DOUBLE_EQ(profiled_tolerance(c.base, c.rho, c.loosen, c.first), c.expected);
  }
}

// The evaluator works on these vectors themselves, so they are declared before it and must outlive
// it. The lambda captures this, so a copied or moved Harness would still write into the old one.
struct Harness {
  std::vector<double> mode{0.0, 0.0}, beta{0.0}, mode_best{0.0, 0.0}, beta_best{0.0};
  int solves = 0;
  std::vector<double> tolerances;
  std::vector<bool> given;
  ProfiledEvaluator ev{1e-9, true, mode, beta, mode_best, beta_best,
                       [this](std::span<const double> x, double tol, bool g) {
                         ++solves;
                         tolerances.push_back(tol);
                         given.push_back(g);
                         mode[0] = x[0];
                         beta[0] = 2.0 * x[0];
                         return x[0] * x[0];
                       }};
};

TEST(ProfiledEvaluator, RecordsAnswerOnceThenTheSolveRuns) {
  Harness h;
  std::vector<double> failed;
  const std::vector<double> a{0.5}, b{0.25};
  EXPECT_EQ(h.ev(a, 0.0, true, failed), 0.25);
  EXPECT_EQ(h.ev(b, 0.0, true, failed), 0.0625);
  EXPECT_EQ(h.solves, 2);
  EXPECT_EQ(h.ev.history.size(), 2u);
  const std::uint64_t finite = h.ev.finite_count;
  EXPECT_EQ(h.ev(a, 0.1, false, failed), 0.25);  // replay: no solve, nothing counted
  // A replay also restores the recorded coefficients: the solve at b had left 0.5 here, and 2 *
  // 0.5 = 1 is the value belonging to a.
  EXPECT_EQ(h.beta[0], 1.0);
  EXPECT_EQ(h.ev(b, 0.1, false, failed), 0.0625);
  EXPECT_EQ(h.solves, 2);
  EXPECT_EQ(h.ev.finite_count, finite);
  EXPECT_TRUE(h.ev.history.empty());
  EXPECT_EQ(h.ev(a, 0.1, false, failed), 0.25);  // the third solves
  EXPECT_EQ(h.solves, 3);
  EXPECT_TRUE(h.given.back());
  EXPECT_DOUBLE_EQ(h.tolerances.back(), 1e-5);
}

// The pending value 3.0 differs from the 0.25 a solve would give at the start point, so the result
// shows which path answered.
TEST(ProfiledEvaluator, PendingValueAnswersTheStartPointOnly) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    Harness h;
    std::uint8_t sticky = 1;
    const std::vector<double> start{0.5}, mode_first{7.0, 8.0}, beta_first{9.0};
    h.ev.set_pending(PendingStart{3.0, 2}, start, mode_first, beta_first, &sticky);
    std::vector<double> failed;
    const std::vector<double> x = same ? start : std::vector<double>{0.75};
    const double v = h.ev(x, 0.2, false, failed);
    if (same) {
      EXPECT_EQ(v, 3.0);
      EXPECT_EQ(h.solves, 0);
      EXPECT_EQ(h.ev.pending_unconverged_added, 2u);
      EXPECT_EQ(h.mode_best[0], 7.0);
      EXPECT_EQ(sticky, 1);
    } else {
      EXPECT_EQ(v, 0.5625);
      EXPECT_EQ(h.solves, 1);
      EXPECT_TRUE(h.ev.pending_dropped);
      EXPECT_EQ(sticky, 0);
    }
    EXPECT_FALSE(h.ev.has_pending());
    EXPECT_EQ(h.ev(start, 0.2, false, failed), 0.25);  // consumed either way: a solve
  }
}

// A failed point is appended coordinate by coordinate, and it neither counts as finite nor
// replaces the best value.
TEST(ProfiledEvaluator, NonFinitePointsAreListed) {
  std::vector<double> mode{0.0}, beta{0.0}, mode_best{0.0}, beta_best{0.0};
  ProfiledEvaluator ev(1e-8, false, mode, beta, mode_best, beta_best,
                       [](std::span<const double>, double, bool) { return INFINITY; });
  std::vector<double> failed;
  const std::vector<double> x{1.0, 2.0};
  EXPECT_TRUE(std::isinf(ev(x, 0.1, false, failed)));
  EXPECT_EQ(failed, x);
  EXPECT_EQ(ev.finite_count, 0u);
  EXPECT_TRUE(std::isinf(ev.best));
}

// The expected scales agree with 4 / sqrt(c2) rounded to a power of two and held between 1/64 and
// 1: 100 gives 0.4, hence 0.5, while 1e6 gives 0.004, held at 1/64. Negative, NaN or untrusted
// curvature leaves 1.
TEST(DispersionScale, PowerOfTwoFromTheCurvature) {
  struct S {
    double c1, c2;
    bool trusted;
    double s;
  };
  const S cases[] = {
      {-0.5, 30.0, true, 1.0},   {0.0, 64.0, true, 0.5},  {0.0, 100.0, true, 0.5},
      {0.0, 16.0, true, 1.0},    {0.0, 1e-6, true, 1.0},  {0.0, 1e6, true, 1.0 / 64},
      {0.0, -5.0, true, 1.0},    {0.0, 100.0, false, 1.0}, {std::nan(""), 100.0, true, 1.0},
      {0.0, std::nan(""), true, 1.0},
  };
  for (const S& c : cases) {
    SCOPED_TRACE(c.c2);
    EXPECT_EQ(dispersion_scale(c.c1, c.c2, c.trusted), c.s);
  }
}

// The argument is a sum of squares, so the limit lies between norms 0.004 and 0.006. A zero column
// is excluded, since doubling cannot change it.
TEST(ColumnExpansion, TinyNonzeroColumnsAreDoubled) {
  EXPECT_TRUE(column_doubling_candidate(0.004 * 0.004));
  EXPECT_FALSE(column_doubling_candidate(0.008 * 0.008));
  EXPECT_FALSE(column_doubling_candidate(0.006 * 0.006));
  EXPECT_FALSE(column_doubling_candidate(0.0));
  EXPECT_TRUE(column_doubling_candidate(0.003 * 0.003 + 0.001 * 0.001));
  EXPECT_TRUE(column_doubling_candidate(std::nan("")));  // a NaN sum does not stop the test
}

}  // namespace
}  // namespace veltra::glmm
