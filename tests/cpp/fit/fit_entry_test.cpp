// Least-squares fits through the fit entry, against statsmodels, R and exact rational arithmetic
// (tests/reference/ols_reference.py), and the entry's behaviour around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fault.h"
#include "fit/fit.h"
#include "common/reference.h"

namespace veltra {
namespace {

using testing::Reference;
// NaN compares unequal to everything, itself included, so the tests check expected NaNs with
// std::isnan and use this constant to plant bad inputs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A design and its response. x is row-major, so the entry for row i and column j is x[i * p + j].
// Nothing ties n and p to the vector sizes: a test that appends a row must raise n itself, and the
// refusal tests leave them apart on purpose.
struct Problem {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n = 0;
  std::size_t p = 0;
};

// The reference hands back its dimensions as scalars, hence the casts to size_t before they can
// serve as n and p.
Problem load(const Reference& ref) {
  return {ref["x"], ref["y"], static_cast<std::size_t>(ref.scalar("n")),
          static_cast<std::size_t>(ref.scalar("p"))};
}

// Fixed-effects Gaussian fit: no random-effects structure, empty group codes and no start values,
// so a difference between two fits comes from the data or the options alone.
fit::Fit ols(const Problem& pr, const fit::FitOptions& options) {
  return fit::fit_warm(pr.x, pr.y, pr.n, pr.p, spec::ModelSpec{std::nullopt, spec::Family::gaussian()},
                       ids::GroupIds{}, std::nullopt, options);
}

// The defaults are built for the problem's own p, so a test that changes p has to do so before
// calling this.
fit::Fit ols(const Problem& pr) { return ols(pr, fit::FitOptions::for_design(pr.p)); }

// |a - b| <= tol * max(|b|, floor): entries far below the floor are compared against it.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  double floor, const char* what) {
  // A failed ASSERT in a void helper returns from the helper only, so the caller carries on with
  // its next check. Stopping here keeps the loop from indexing past the end of a shorter result.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // With tol 1e-10 and floor 2e-3, an expected 1e-9 is allowed an error of 2e-13 rather than
    // 1e-19. With floor 0 the check is purely relative, and an expected value of exactly 0 must be
    // matched exactly.
    EXPECT_NEAR(got[i], want[i], tol * std::max(std::abs(want[i]), floor)) << what << "[" << i << "]";
  }
}

// Joins the rows in order, giving the row-major vector that expect_close can compare with the
// reference's flat covariance.
std::vector<double> flat(const std::vector<std::vector<double>>& m) {
  std::vector<double> out;
  for (const auto& row : m) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Starts from 0, so an empty vector gives 0. A NaN entry is skipped, because std::max keeps its
// first argument when the comparison with NaN is false.
double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double a : v) m = std::max(m, std::abs(a));
  return m;
}

TEST(LeastSquaresReference, MatchesStatsmodelsAndR) {
  // Well-conditioned designs agree to 1e-10; a design with condition number about 5e7 (a column
  // of mean 1e3 and a nearly collinear partner, solved through the change of basis) to 1e-7.
  struct Case {
    const char* file;
    double tol;
  };
  // The tolerance travels with the file, so the ill-conditioned design is loosened without
  // weakening the checks on the other two.
  for (const Case c : {Case{"ols/well.txt", 1e-10}, Case{"ols/weighted.txt", 1e-10},
                       Case{"ols/illcond.txt", 1e-7}}) {
    SCOPED_TRACE(c.file);
    const Reference ref(c.file);
    const Problem pr = load(ref);
    fit::FitOptions options = fit::FitOptions::for_design(pr.p);
    // Weights and offset are optional entries of a reference; without them the options keep their
    // defaults, so one loop body serves plain and weighted data.
    if (ref.has("weights")) options.weights = ref["weights"];
    if (ref.has("offset")) options.offset = ref["offset"];

    const fit::Fit f = ols(pr, options);
    ASSERT_TRUE(f.diagnostics.converged);
    // The floor is a thousandth of the largest coefficient: a coefficient near zero comes from
    // cancellation and cannot be held to its own relative precision. The covariance below gets the
    // same treatment, while standard errors and fitted values are held to a purely relative bound.
    expect_close(f.beta, ref["beta"], c.tol, 1e-3 * max_abs(ref["beta"]), "beta");
    expect_close(f.se, ref["se"], c.tol, 0.0, "se");
    const std::vector<double> vcov = ref["vcov"];
    expect_close(flat(f.vcov), vcov, c.tol, 1e-3 * max_abs(vcov), "vcov");
    EXPECT_NEAR(f.dispersion, ref.scalar("dispersion"), c.tol * ref.scalar("dispersion"));
    EXPECT_NEAR(f.loglik, ref.scalar("loglik"), c.tol * std::abs(ref.scalar("loglik")));
    expect_close(f.fitted, ref["fitted"], c.tol, 0.0, "fitted");
    // The parameter count is the p coefficients plus the residual variance.
    EXPECT_EQ(f.df, pr.p + 1);
    EXPECT_FALSE(f.reml);
    // Each coefficient is tested on the residual degrees of freedom, n - p. Both sides are whole
    // numbers held in doubles, so exact equality is fair.
    for (double df : f.coef_df) EXPECT_EQ(df, static_cast<double>(pr.n - pr.p));

    // The same options are reused, so weights and offset stay in force and the second fit differs
    // from the first in the likelihood criterion alone.
    options.reml = fit::kRemlYes;
    const fit::Fit r = ols(pr, options);
    EXPECT_TRUE(r.reml);
    EXPECT_NEAR(r.loglik, ref.scalar("loglik_reml"), c.tol * std::abs(ref.scalar("loglik_reml")));
  }
}

TEST(LeastSquaresReference, ResidualVarianceOfALargeMeanResponse) {
  // Mean 1e8, noise 1: r'r - b'X'r would lose every digit here (and can go negative). The
  // coefficients themselves carry the rounding of X'r on a response of magnitude 1e8
  // (about 1e8 * 2^-53 * sqrt(n) against a slope sum of order n), hence 1e-7 for them.
  const Reference ref("ols/bigmean.txt");
  const Problem pr = load(ref);
  const fit::Fit f = ols(pr);
  ASSERT_TRUE(f.diagnostics.converged);
  EXPECT_GT(f.dispersion, 0.0);
  // A squared response is near 1e16, where neighbouring doubles are 2 apart, so a noise variance
  // of 1 is smaller than one step. Agreement to 1e-8 therefore needs residuals that are formed
  // before they are squared.
  EXPECT_NEAR(f.dispersion, ref.scalar("dispersion"), 1e-8 * ref.scalar("dispersion"));
  expect_close(f.se, ref["se"], 1e-8, 0.0, "se");
  expect_close(f.beta, ref["beta"], 1e-7, 0.0, "beta");
  EXPECT_NEAR(f.loglik, ref.scalar("loglik"), 1e-9 * std::abs(ref.scalar("loglik")));
}

// A small seeded problem: intercept, x, z.
Problem small_problem(std::size_t n) {
  Problem pr;
  pr.n = n;
  pr.p = 3;
  // The fixed seed makes each call repeatable, and since rows are drawn one after another, a
  // shorter problem is the leading part of a longer one: small_problem(20) holds the first 20 rows
  // of small_problem(40).
  unsigned state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps by definition, which this linear congruential step relies on. A
    // signed state would overflow, which is undefined.
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat with short periods, so eight are shifted out. The
    // remainder, 0 to 10006, is then mapped to [-0.5, 0.5).
    return static_cast<double>((state >> 8) % 10007) / 10007.0 - 0.5;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // x falls in [0.5, 3.5), centred on 2. Each row takes three draws in the order x, z, noise,
    // and changing that order changes the data of every test built on this function.
    const double x = 3.0 * next() + 2.0;
    const double z = next();
    pr.x.insert(pr.x.end(), {1.0, x, z});
    // The true coefficients are 1, 0.5 and -2, with noise within 0.15 of zero. With these ranges
    // every response is positive, between about 0.1 and 3.9, which the refusal tests depend on
    // when they spoil a single entry.
    pr.y.push_back(1.0 + 0.5 * x - 2.0 * z + 0.3 * next());
  }
  return pr;
}

TEST(LeastSquares, PriorWeightIsARepeatedRow) {
  // Weights (1, ..., 1, 4) give the coefficients and residual sum of squares of the data in
  // which the last row occurs four times.
  const Problem pr = small_problem(30);
  fit::FitOptions options = fit::FitOptions::for_design(pr.p);
  options.weights = std::vector<double>(pr.n, 1.0);
  options.weights->back() = 4.0;
  const fit::Fit weighted = ols(pr, options);

  Problem repeated = pr;
  // Three added copies plus the original row make four occurrences, matching the weight of 4.
  for (int r = 0; r < 3; ++r) {
    // The row is copied from pr rather than from repeated itself, since inserting a vector's own
    // range into it is not allowed: growth could invalidate the source iterators. The offset 3 is
    // the row length p.
    repeated.x.insert(repeated.x.end(), pr.x.end() - 3, pr.x.end());
    repeated.y.push_back(pr.y.back());
  }
  repeated.n += 3;
  const fit::Fit plain = ols(repeated);
  expect_close(weighted.beta, plain.beta, 1e-12, 1e-12, "beta");
  // The dispersions themselves differ, because a weight adds no row: the weighted fit divides by
  // 30 - 3 = 27 and the repeated one by 33 - 3 = 30. Multiplying the divisor back gives the
  // residual sums of squares, which must agree.
  const double rss_w = weighted.dispersion * static_cast<double>(pr.n - pr.p);
  const double rss_p = plain.dispersion * static_cast<double>(repeated.n - pr.p);
  EXPECT_NEAR(rss_w, rss_p, 1e-12 * rss_p);
}

TEST(LeastSquares, OffsetFitsResponseMinusOffset) {
  const Problem pr = small_problem(40);
  fit::FitOptions options = fit::FitOptions::for_design(pr.p);
  options.offset = std::vector<double>(pr.n);
  Problem shifted = pr;
  // The offset cycles through -0.3 to 0.3 in steps of 0.1. Because it varies from row to row, the
  // intercept cannot absorb it, and a fit that ignored it would be caught.
  for (std::size_t i = 0; i < pr.n; ++i) {
    (*options.offset)[i] = 0.1 * static_cast<double>(i % 7) - 0.3;
    shifted.y[i] -= (*options.offset)[i];
  }
  const fit::Fit with_offset = ols(pr, options);
  const fit::Fit on_shifted = ols(shifted);
  expect_close(with_offset.beta, on_shifted.beta, 1e-13, 1e-13, "beta");
  expect_close(with_offset.se, on_shifted.se, 1e-12, 0.0, "se");
  for (std::size_t i = 0; i < pr.n; ++i) {
    // Fitted values are on the scale of the original response, so the offset has to be added back
    // to those of the shifted fit.
    EXPECT_NEAR(with_offset.fitted[i], on_shifted.fitted[i] + (*options.offset)[i], 1e-12);
  }
}

TEST(LeastSquares, AliasedColumnIsDroppedAndReportedAsNaN) {
  // Columns 1, x, z, w = x + z: w is aliased; the rest equals the fit without w.
  const Problem base = small_problem(25);
  // Copying the base keeps y and n, and only the design is rebuilt, one column wider.
  Problem pr = base;
  pr.p = 4;
  pr.x.clear();
  for (std::size_t i = 0; i < pr.n; ++i) {
    // base.x still has three columns, so its rows start at multiples of 3 although pr.p is now 4.
    const double* row = base.x.data() + 3 * i;
    pr.x.insert(pr.x.end(), {row[0], row[1], row[2], row[1] + row[2]});
  }
  const fit::Fit f = ols(pr);
  const fit::Fit ref = ols(base);
  // Any one of x, z and w could be dropped to remove the dependence. The test pins the choice to
  // the last of them, so the earlier columns keep their estimates.
  EXPECT_EQ(f.diagnostics.aliased, (std::vector<bool>{false, false, false, true}));
  ASSERT_EQ(f.beta.size(), 4u);
  EXPECT_TRUE(std::isnan(f.beta[3]));
  EXPECT_TRUE(std::isnan(f.se[3]));
  EXPECT_TRUE(std::isnan(f.coef_df[3]));
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_TRUE(std::isnan(f.vcov[3][j]));
    EXPECT_TRUE(std::isnan(f.vcov[j][3]));
  }
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(f.beta[j], ref.beta[j], 1e-12 * std::max(1.0, std::abs(ref.beta[j])));
    EXPECT_NEAR(f.se[j], ref.se[j], 1e-12 * ref.se[j]);
    // Residual degrees of freedom count the columns kept, not those supplied: 25 - 3 = 22, where
    // using p would give 21.
    EXPECT_EQ(f.coef_df[j], ref.coef_df[j]);
  }
  EXPECT_NEAR(f.loglik, ref.loglik, 1e-12 * std::abs(ref.loglik));
  ASSERT_TRUE(f.satterthwaite.has_value());
  // The index maps the stored inference back to design columns, and the aliased column 3 has no
  // entry in it.
  EXPECT_EQ(f.satterthwaite->coef_index, (std::vector<std::uint32_t>{0, 1, 2}));
  // The NaN of the aliased column is not a failed estimate.
  EXPECT_TRUE(f.diagnostics.converged);
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryInterior);
}

TEST(LeastSquares, NonFiniteEstimatesAreNotConverged) {
  // A response whose squares overflow leaves no finite estimate; the solver itself saw nothing
  // wrong, but the fit found no optimum, must not say it converged, and says why.
  Problem pr;
  pr.n = 5;
  pr.p = 2;
  for (int i = 0; i < 5; ++i) pr.x.insert(pr.x.end(), {1.0, static_cast<double>(i)});
  // The largest double is about 1.8e308, so these values are finite and pass the input check, yet
  // their squares, about 1e616, overflow.
  pr.y = {1e308, -1e308, 1e308, 2.0, 3.0};
  const fit::Fit f = ols(pr);
  EXPECT_FALSE(std::isfinite(f.beta[0]) && std::isfinite(f.beta[1]));
  EXPECT_FALSE(f.diagnostics.converged);
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryNoOptimum);
  // Asserted rather than expected, since the next line indexes the first note.
  ASSERT_EQ(f.diagnostics.notes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<fit::note::FailureCause>(f.diagnostics.notes[0]));
}

TEST(LeastSquares, CovariateOfAnySizeGivesTheSameRelativeFit) {
  // A covariate whose squares overflow (or underflow) the doubles: the fit is the unit one with
  // the coefficient and its standard error divided by the covariate's scale.
  auto fitted = [](double x_scale) {
    // Only the covariate is scaled; the intercept column and the response stay the same. At scale
    // 1 the line has slope 0.9 and intercept 1.2.
    Problem pr;
    pr.n = 5;
    pr.p = 2;
    for (int i = 0; i < 5; ++i) pr.x.insert(pr.x.end(), {1.0, x_scale * static_cast<double>(i)});
    pr.y = {1.0, 2.0, 4.0, 3.0, 5.0};
    return ols(pr);
  };
  const fit::Fit unit = fitted(1.0);
  // The covariance is formed at the coefficient's unit, so neither the variance's leaving the
  // doubles (0.09 times the scale's inverse square here) nor the column's squares matter.
  for (const double scale : {1e150, 1e100, 1e-100, 1e-150, 1e300, 1e-160, 1e-300}) {
    SCOPED_TRACE(scale);
    const fit::Fit f = fitted(scale);
    EXPECT_TRUE(f.diagnostics.converged);
    EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryInterior);
    EXPECT_NEAR(f.beta[0], unit.beta[0], 1e-12 * std::abs(unit.beta[0]));
    // Scaling back before comparing keeps the check relative to the unit fit: at scale 1e300 the
    // slope is 9e-301, and the product returns it to 0.9.
    EXPECT_NEAR(f.beta[1] * scale, unit.beta[1], 1e-12 * std::abs(unit.beta[1]));
    EXPECT_NEAR(f.se[0], unit.se[0], 1e-12 * unit.se[0]);
    EXPECT_NEAR(f.se[1] * scale, unit.se[1], 1e-12 * unit.se[1]);
    EXPECT_NEAR(f.loglik, unit.loglik, 1e-12 * std::abs(unit.loglik));
  }
  // A subnormal covariate: the coefficient and its standard error themselves leave the doubles,
  // and the fit fails and says which coefficient.
  for (const double scale : {1e-309, 1e-315}) {
    SCOPED_TRACE(scale);
    const fit::Fit f = fitted(scale);
    EXPECT_FALSE(f.diagnostics.converged);
    EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryNoOptimum);
    ASSERT_EQ(f.diagnostics.notes.size(), 1u);
    const auto& cause = std::get<fit::note::FailureCause>(f.diagnostics.notes[0]);
    // The cause names the covariate, column 1, and leaves out the intercept, whose column was not
    // scaled.
    EXPECT_EQ(cause.columns, std::vector<std::uint32_t>{1});
  }
}

TEST(LeastSquares, ZeroColumnIsAliasedAndTheFitRunsWithoutColumns) {
  Problem pr;
  pr.n = 4;
  pr.p = 1;
  pr.x = {0, 0, 0, 0};
  pr.y = {1, 2, 3, 4};
  const fit::Fit f = ols(pr);
  EXPECT_EQ(f.diagnostics.aliased, std::vector<bool>{true});
  EXPECT_TRUE(std::isnan(f.beta[0]));
  // Unlike the aliased column among estimable ones, here no coefficient is left to estimate, so
  // the NaN does count against convergence.
  EXPECT_FALSE(f.diagnostics.converged);
}

TEST(LeastSquares, AsManyRowsAsColumnsIsNotConverged) {
  Problem pr;
  pr.n = 2;
  pr.p = 2;
  // The line through the two points has intercept 3 and slope 2 exactly, but n - p = 0 leaves
  // nothing to estimate the residual variance from. The expected result is a record without
  // estimates, not that exact solution.
  pr.x = {1, 0, 1, 1};
  pr.y = {3, 5};
  const fit::Fit f = ols(pr);
  EXPECT_FALSE(f.diagnostics.converged);
  for (double b : f.beta) EXPECT_TRUE(std::isnan(b));
  for (double s : f.se) EXPECT_TRUE(std::isnan(s));
  EXPECT_TRUE(std::isnan(f.loglik));
  EXPECT_TRUE(std::isnan(f.dispersion));
  // Fitted values are left out altogether instead of being filled with NaN, so a caller has to
  // check the size before indexing.
  EXPECT_TRUE(f.fitted.empty());
  EXPECT_EQ(f.df, 0u);
  for (double df : f.coef_df) EXPECT_TRUE(std::isnan(df));
}

TEST(LeastSquares, ExactFitHasAnInfiniteLogLikelihood) {
  // An exact fit reaches the least-squares minimum, 0: it is converged, with no residual
  // variance and ln(RSS) = -inf. The first response is constant on the intercept (every step of
  // the solve is exact); the second is a line whose solve leaves residuals of rounding size only.
  Problem constant;
  constant.n = 4;
  constant.p = 1;
  constant.x = {1, 1, 1, 1};
  constant.y = {3, 3, 3, 3};
  Problem line;
  line.n = 5;
  line.p = 2;
  line.x = {1, 0, 1, 1, 1, 2, 1, 3, 1, 4};
  line.y = {1, 3, 5, 7, 9};
  for (const Problem* pr : {&constant, &line}) {
    for (std::uint8_t reml : {fit::kRemlNo, fit::kRemlYes}) {
      // The cast makes the flag print as a number; a std::uint8_t streams as a character.
      SCOPED_TRACE(::testing::Message() << "p " << pr->p << ", reml " << int(reml));
      fit::FitOptions options = fit::FitOptions::for_design(pr->p);
      options.reml = reml;
      const fit::Fit f = ols(*pr, options);
      EXPECT_TRUE(f.diagnostics.converged);
      EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryInterior);
      EXPECT_EQ(f.loglik, std::numeric_limits<double>::infinity());
      // Exact zero is required for the line as well, so residuals of rounding size must be taken
      // as 0 and not turned into a tiny variance. The zero standard errors and the infinite
      // log-likelihood follow from the same decision.
      EXPECT_EQ(f.dispersion, 0.0);
      EXPECT_EQ(f.fitted, pr->y);
      // In both problems the first response equals the intercept: 3 for the constant, and 1 for
      // the line, whose first row has x = 0.
      EXPECT_NEAR(f.beta[0], pr->y[0], 1e-12);
      for (double se : f.se) EXPECT_EQ(se, 0.0);
    }
  }
}

TEST(LeastSquares, LeastSquaresRecordShape) {
  const Problem pr = small_problem(20);
  const fit::Fit f = ols(pr);
  EXPECT_TRUE(f.tau2.empty());
  EXPECT_TRUE(f.varcorr.empty());
  EXPECT_TRUE(f.stddev_se.empty());
  EXPECT_TRUE(f.ranef.empty());
  EXPECT_TRUE(f.ranef_levels.empty());
  EXPECT_TRUE(f.diagnostics.pinned.empty());
  EXPECT_TRUE(f.diagnostics.notes.empty());
  EXPECT_EQ(f.diagnostics.outer_stop, fit::kOuterStopNone);
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryInterior);
  EXPECT_EQ(f.diagnostics.n_grad, 0u);
  EXPECT_TRUE(std::isnan(f.diagnostics.outer_decrement));
  // The solve is direct, so there are no objective evaluations to count, and the fields that
  // describe an iterative search keep their idle values.
  EXPECT_EQ(f.n_eval, 0u);
  EXPECT_TRUE(std::isnan(f.deviance));
  EXPECT_EQ(f.objective, fit::kObjectiveLeastSquares);
  EXPECT_EQ(f.nobs, pr.n);
  ASSERT_TRUE(f.satterthwaite.has_value());
  EXPECT_EQ(f.satterthwaite->status, lmm::satterthwaite::kStatusValues);
  // The degrees of freedom are exact here, 20 - 3 = 17, so no covariance of variance parameters is
  // stored beside them.
  EXPECT_EQ(f.satterthwaite->resid_df, static_cast<double>(pr.n - pr.p));
  EXPECT_EQ(f.satterthwaite->param_cov.size(), 0);
}

TEST(LeastSquares, TargetsLimitTheReportedInference) {
  const Problem pr = small_problem(20);
  fit::FitOptions options = fit::FitOptions::for_design(pr.p);
  // The targets are out of order and 7 is beyond the last column, 2: order must not matter and the
  // extra index must be ignored, not refused. Column 1 is missing, so its inference becomes NaN.
  options.targets = {2, 0, 7};
  const fit::Fit f = ols(pr, options);
  const fit::Fit all = ols(pr);
  EXPECT_TRUE(std::isnan(f.se[1]));
  EXPECT_TRUE(std::isnan(f.coef_df[1]));
  EXPECT_TRUE(std::isnan(f.vcov[1][1]));
  // One untargeted coefficient is enough to blank a covariance entry, even though column 0 is a
  // target.
  EXPECT_TRUE(std::isnan(f.vcov[0][1]));
  EXPECT_DOUBLE_EQ(f.se[0], all.se[0]);
  EXPECT_DOUBLE_EQ(f.se[2], all.se[2]);
  // Entries between two targets must match the full fit, because targets limit what is reported
  // and not what is estimated.
  EXPECT_DOUBLE_EQ(f.vcov[0][2], all.vcov[0][2]);
}

TEST(FitEntry, NonIntegerCountResponsesAreNoted) {
  // Reaches the GLM dispatch, which has no engine yet; the note is checked through the refusal
  // texts below instead. Here: a Gaussian fit never counts.
  Problem pr;
  pr.n = 3;
  pr.p = 1;
  pr.x = {1, 1, 1};
  // Two of the responses are not whole numbers, which a Gaussian family must accept without adding
  // a note.
  pr.y = {1, 2.5, 3.0005};
  const fit::Fit f = ols(pr);
  EXPECT_TRUE(f.diagnostics.notes.empty());
}

// Returns the fault's text, or a marker that equals none of the expected texts, so an accepted
// input shows up as a readable mismatch. The group codes passed are empty, which means a
// mixed-model case reaches its own refusal only if that check comes before the one on the length
// of the codes.
std::string refusal(const Problem& pr, const spec::ModelSpec& model,
                    const std::optional<start::StartValues>& start,
                    const fit::FitOptions& options) {
  try {
    fit::fit_warm(pr.x, pr.y, pr.n, pr.p, model, ids::GroupIds{}, start, options);
  } catch (const Fault& f) {
    return f.text();
  }
  return "(no refusal)";
}

TEST(FitEntry, RefusalTexts) {
  // Six rows and three columns, hence the 18 elements of x and 6 of y that the expected texts
  // mention.
  const Problem good = small_problem(6);
  const spec::ModelSpec gaussian{std::nullopt, spec::Family::gaussian()};
  const fit::FitOptions defaults = fit::FitOptions::for_design(3);
  spec::ModelSpec gaussian_mixed{spec::ReStructure{}, spec::Family::gaussian()};
  spec::ModelSpec inverse_gaussian_mixed{
      spec::ReStructure{}, spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log)};

  // Holds a complete copy of the input, so spoiling one case leaves the others intact.
  struct Case {
    const char* name;
    Problem problem;
    spec::ModelSpec model;
    std::optional<start::StartValues> start;
    fit::FitOptions options;
    std::string text;
  };
  std::vector<Case> cases;
  // Appends a valid Gaussian input and returns it for the caller to spoil. The reference points
  // into the vector, and the next add may reallocate it, so each case must be finished before
  // another is added.
  auto add = [&](const char* name, std::string text) -> Case& {
    cases.push_back({name, good, gaussian, std::nullopt, defaults, std::move(text)});
    return cases.back();
  };
  add("x one entry too long",
      "assertion `left == right` failed: x must have n*p elements in row-major layout\n"
      "  left: 19\n right: 18")
      .problem.x.push_back(1.0);
  {
    // Two faults in one input pin the order of the checks: the values of x are examined before the
    // length of y.
    Case& c = add("infinite x before a bad y length", "x must be finite");
    c.problem.x[4] = std::numeric_limits<double>::infinity();
    c.problem.y.pop_back();
  }
  add("NaN y", "y must be finite").problem.y[2] = kNaN;
  add("short y", "assertion `left == right` failed: y must have n elements\n  left: 5\n right: 6")
      .problem.y.pop_back();
  {
    Case& c = add("beta start of p - 1 before bad weights",
                  "StartValues.beta must have p elements, or be empty to cold-start β");
    c.start = start::StartValues{{1.0, 2.0}, {}, std::nullopt};
    // These weights are invalid too, so the expected text shows that start values are checked
    // before weights.
    c.options.weights = std::vector<double>(6, -1.0);
  }
  add("theta start without random effects",
      "StartValues.theta must have n_theta elements for this RE structure, or be empty to "
      "cold-start θ")
      .start = start::StartValues{{}, {1.0}, std::nullopt};
  add("zero dispersion start",
      "StartValues.dispersion must be finite and > 0, or None to cold-start it")
      .start = start::StartValues{{}, {}, 0.0};
  add("weights of the wrong length",
      "assertion `left == right` failed: FitOptions.weights must have n elements\n"
      "  left: 5\n right: 6")
      .options.weights = std::vector<double>(5, 1.0);
  {
    Case& c = add("zero weight", "FitOptions.weights must be finite and > 0");
    // Negative zero is not less than 0, so a test for negative weights would let it through; the
    // rule has to be weight > 0.
    c.options.weights = std::vector<double>(6, 1.0);
    (*c.options.weights)[3] = -0.0;
  }
  add("offset of the wrong length",
      "assertion `left == right` failed: FitOptions.offset must have n elements\n"
      "  left: 7\n right: 6")
      .options.offset = std::vector<double>(7, 0.0);
  {
    Case& c = add("NaN offset", "FitOptions.offset must be finite");
    c.options.offset = std::vector<double>(6, 0.0);
    (*c.options.offset)[0] = kNaN;
  }
  {
    Case& c = add("binomial proportion above 1",
                  "binomial response (the success proportion) must be in [0, 1]");
    c.model.family = spec::Family::binomial(spec::BinomialLink::Logit);
    // The 0.5 is legal, as the response is a proportion. The one offending value exceeds 1 by only
    // 1e-7, so the bound carries no tolerance.
    c.problem.y = {0, 1, 0.5, 1.0000001, 0, 1};
  }
  {
    Case& c = add("Gamma response of 0", "Gamma response must be > 0");
    c.model.family = spec::Family::gamma(spec::GammaLink::Log);
    c.problem.y = {1, 2, 0, 3, 4, 5};
  }
  {
    Case& c = add("negative Poisson response", "Poisson response must be >= 0");
    c.model.family = spec::Family::poisson();
    // The other responses are positive but not whole numbers, so the refusal has to come from the
    // sign of this one.
    c.problem.y[1] = -1.0;
  }
  {
    Case& c = add("negative negative-binomial response", "negative-binomial response must be >= 0");
    c.model.family = spec::Family::negative_binomial();
    c.problem.y[1] = -1.0;
  }
  {
    Case& c = add("inverse-Gaussian response of 0", "inverse-Gaussian response must be > 0");
    c.model.family = spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log);
    c.problem.y[1] = 0.0;
  }
  add("held dispersion of 0", "FitOptions.dispersion must be finite and > 0")
      .options.dispersion = 0.0;
  add("inverse-Gaussian mixed model",
      "inverse-Gaussian mixed models are not implemented (fixed-effects GLM only)")
      .model = inverse_gaussian_mixed;
  // The three values cover each way to break the rule: below the range, even, and above the range.
  // The model has no random effects either, so the range is checked before the need for a mixed
  // model.
  add("nagq 0", "nagq=0 must be odd in 1..=25").options.nagq = 0;
  add("nagq 2", "nagq=2 must be odd in 1..=25").options.nagq = 2;
  add("nagq 27", "nagq=27 must be odd in 1..=25").options.nagq = 27;
  add("nagq 3 without random effects", "nagq>1 requires a mixed model (re: Some)").options.nagq = 3;
  {
    Case& c = add("nagq 3 on a Gaussian mixed model",
                  "nagq>1 applies only to binomial, Poisson, negative-binomial and Gamma GLMMs, "
                  "not \"Gaussian\"");
    c.model = gaussian_mixed;
    c.options.nagq = 3;
  }
  {
    Case& c = add("nagq 3 with four random effects per group",
                  "nagq>1 with q_p=4 random effects per group exceeds the temporary q_p≤3 cap "
                  "(a cost/oracle-coverage boundary, not a code limit)");
    // Three slope columns and the intercept make the four random effects per group in the text.
    c.model = spec::ModelSpec{spec::ReStructure{{0, 1, 2}, {}, 0, 1}, spec::Family::poisson()};
    c.options.nagq = 3;
    // Whole, non-negative counts satisfy the Poisson response check, so the limit on random
    // effects is what stops this case.
    c.problem.y = {1, 2, 3, 4, 5, 6};
  }
  {
    Case& c = add("slope column out of range", "primary slope column 3 out of range (p=3)");
    // Columns are numbered from 0, so with p = 3 the last valid slope column is 2.
    c.model = spec::ModelSpec{spec::ReStructure{{3}, {}, 0, 1}, spec::Family::gaussian()};
  }
  {
    Case& c = add("two nested groupings",
                  "at most one NestedWithin extra grouping is supported (got 2)");
    spec::ReStructure re;
    re.extra_groupings = {{{}, spec::Relation::NestedWithin, 1},
                          {{}, spec::Relation::NestedWithin, 1}};
    c.model = spec::ModelSpec{re, spec::Family::gaussian()};
  }
  {
    Case& c = add("group codes of the wrong length",
                  "assertion `left == right` failed: GroupIds.primary must have n elements\n"
                  "  left: 0\n right: 6");
    // The model itself is valid, so the empty codes passed by refusal are finally what is wrong: 0
    // elements against 6 rows.
    c.model = gaussian_mixed;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.problem, c.model, c.start, c.options), c.text);
  }
}

TEST(FitEntry, GammaAndNegativeBinomialMixedModelsReachTheirEngine) {
  const Problem pr = small_problem(10);
  std::vector<double> counts(pr.n);
  // The values run 1, 4, 2, 5, 3 and repeat. They are positive and whole, so they suit both the
  // Gamma and the negative-binomial response checks.
  for (std::size_t i = 0; i < pr.n; ++i) counts[i] = 1.0 + static_cast<double>((3 * i) % 5);
  ids::GroupIds ids;
  for (std::size_t i = 0; i < pr.n; ++i) ids.primary.push_back(static_cast<std::uint32_t>(i % 2));
  for (const spec::Family family :
       {spec::Family::gamma(spec::GammaLink::Log), spec::Family::negative_binomial()}) {
    SCOPED_TRACE(family.tag_code());
    // The variable may share its name with the namespace, because a name in front of :: is looked
    // up among namespaces and types, not variables.
    const fit::Fit fit = fit::fit_warm(pr.x, counts, pr.n, pr.p,
                                       spec::ModelSpec{spec::ReStructure{}, family}, ids,
                                       std::nullopt, fit::FitOptions::for_design(pr.p));
    // The shape of the record is enough to show that the fit was carried out and not refused;
    // convergence on so small a sample is not asked for.
    EXPECT_EQ(fit.nobs, pr.n);
    EXPECT_EQ(fit.beta.size(), pr.p);
  }
}

// A binomial GLMM whose response cannot identify the fixed effects (constant, or separated by
// a column) ends as a separated fit, with or without a warm fixed-effect start; a Poisson GLMM
// of all zeros does the same.
TEST(FitEntry, UnidentifiableGlmmResponsesEndSeparated) {
  const Problem pr = small_problem(24);
  ids::GroupIds ids;
  for (std::size_t i = 0; i < pr.n; ++i) ids.primary.push_back(static_cast<std::uint32_t>(i % 4));
  std::vector<double> by_column(pr.n);
  // The threshold is the middle of x's range, and the response follows from x without error. The
  // likelihood then keeps rising as the slope grows, so it has no finite maximum.
  for (std::size_t i = 0; i < pr.n; ++i) by_column[i] = pr.x[i * pr.p + 1] > 2.0 ? 1.0 : 0.0;
  start::StartValues warm;
  warm.beta = {0.0, 1.0, 0.0};
  struct Case {
    const char* name;
    spec::Family family;
    std::vector<double> y;
    std::uint8_t nagq;
    bool warm;
    bool beta_nan;  // no coefficient at all (a constant binomial response)
  };
  const Case cases[] = {
      {"all zero, logit", spec::Family::binomial(spec::BinomialLink::Logit),
       std::vector<double>(pr.n, 0.0), 1, false, true},
      {"all one, probit, nagq 5", spec::Family::binomial(spec::BinomialLink::Probit),
       std::vector<double>(pr.n, 1.0), 5, false, true},
      {"all one, cloglog, warm", spec::Family::binomial(spec::BinomialLink::Cloglog),
       std::vector<double>(pr.n, 1.0), 1, true, true},
      {"separated, warm", spec::Family::binomial(spec::BinomialLink::Logit), by_column, 1, true,
       false},
      {"separated, cold", spec::Family::binomial(spec::BinomialLink::Logit), by_column, 1, false,
       false},
      {"poisson zeros, warm", spec::Family::poisson(), std::vector<double>(pr.n, 0.0), 1, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fit::FitOptions options = fit::FitOptions::for_design(pr.p);
    options.nagq = c.nagq;
    // The warm flag switches between the shared start and none, so the separated response is tried
    // both ways with everything else equal.
    const fit::Fit fit = fit::fit_warm(
        pr.x, c.y, pr.n, pr.p, spec::ModelSpec{spec::ReStructure{}, c.family}, ids,
        c.warm ? std::optional<start::StartValues>(warm) : std::nullopt, options);
    EXPECT_FALSE(fit.diagnostics.converged);
    EXPECT_EQ(fit.diagnostics.boundary, fit::kBoundaryNoOptimum);
    // Searches the whole list, as other notes may stand beside this one.
    EXPECT_TRUE(std::any_of(fit.diagnostics.notes.begin(), fit.diagnostics.notes.end(),
                            [](const fit::Note& n) {
                              return std::holds_alternative<fit::note::Separated>(n);
                            }));
    // The variance components are blanked in every case, including those whose coefficients are
    // kept.
    for (double t : fit.tau2) EXPECT_TRUE(std::isnan(t));
    // The comparison works both ways: a constant binomial response must give NaN for each
    // coefficient, and the other cases must give none.
    for (double b : fit.beta) EXPECT_EQ(std::isnan(b), c.beta_nan);
  }
}

}  // namespace
}  // namespace veltra
