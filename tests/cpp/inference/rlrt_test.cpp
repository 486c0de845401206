/*
 * Tests the exact likelihood-ratio test of a random intercept, from the design summary to the
 * simulated p-value. Small designs are reduced to group counts, per-group column sums and X'X,
 * which rlrt_design turns into eigenvalues or a decline reason. The resulting design then goes to
 * simulate and exact_p, whose draws are set by the seed and the draw's index. Most expectations
 * are exact equalities, because the simulation is meant to repeat bit for bit.
 */
#include "inference/rlrt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace veltra::inference::rlrt {
namespace {

// A design summary built from a design X (n x k, row after row) and group codes.
struct Summary {
  // For k columns, s holds the column sums of level g at s[g * k] onwards, and c is the k x k
  // matrix X'X. Since c is symmetric, its storage order makes no difference.
  std::vector<double> counts, s, c;
};

// One pass over the rows adds each to its level's count and sums and to the cross products. Group
// codes must lie in 0..levels - 1 and x must hold group.size() * k values, as neither is checked.
// A level with no rows keeps its zeros.
Summary summarise(const std::vector<double>& x, std::size_t k, const std::vector<int>& group,
                  std::size_t levels) {
  const std::size_t n = group.size();
  Summary out{std::vector<double>(levels, 0.0), std::vector<double>(levels * k, 0.0),
              std::vector<double>(k * k, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    out.counts[static_cast<std::size_t>(group[i])] += 1.0;
    for (std::size_t a = 0; a < k; ++a) {
      out.s[static_cast<std::size_t>(group[i]) * k + a] += x[i * k + a];
      for (std::size_t b = 0; b < k; ++b) out.c[b * k + a] += x[i * k + a] * x[i * k + b];
    }
  }
  return out;
}

// Intercept and one normal covariate, `per` rows in each of `levels` groups.
Summary intercept_and_slope(std::size_t levels, std::size_t per, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x;
  std::vector<int> group;
  for (std::size_t g = 0; g < levels; ++g) {
    for (std::size_t r = 0; r < per; ++r) {
      // The 1.0 goes in before the covariate, so each pair of pushes forms one row of the
      // row-major design that summarise reads with k = 2.
      x.push_back(1.0);
      x.push_back(normal(rng));
      group.push_back(static_cast<int>(g));
    }
  }
  return summarise(x, 2, group, levels);
}

// The default block of 0.5 gives a fit away from the boundary; a test passes {0.0} to get a design
// flagged as boundary.
std::expected<RlrtDesign, Decline> design_of(const Summary& s, std::vector<double> block = {0.5}) {
  return rlrt_design(s.counts, s.s, s.c, block);
}

TEST(LambdaGrid, FromExpMinusTenToExpEightInStepsOfAnEleventh) {
  EXPECT_EQ(LAMBDA_GRID.size(), 200u);
  EXPECT_EQ(LAMBDA_GRID[0], 0.0);
  EXPECT_EQ(LAMBDA_GRID[1], 4.5399929762484854e-05);
  EXPECT_EQ(LAMBDA_GRID[199], 2980.9579870417283);
  // Starts at 2 because the entry at 0 is zero and has no ratio. From exp(-10) at index 1 to
  // exp(8) at index 199 there are 198 steps, and 18 / 198 = 1/11.
  for (std::size_t i = 2; i < 200; ++i) {
    EXPECT_NEAR(LAMBDA_GRID[i] / LAMBDA_GRID[i - 1], std::exp(1.0 / 11.0), 1e-13) << i;
  }
  EXPECT_EQ(&LAMBDA_GRID.values(), &LambdaGrid{}.values());  // built once
}

TEST(RlrtDesign, BalancedInterceptOnlyDesignHasEqualEigenvalues) {
  // Z'P0Z = r I - r^2/n J: G - 1 eigenvalues r and one 0.
  std::vector<double> x(5 * 4, 1.0);
  std::vector<int> group;
  for (int g = 0; g < 5; ++g) group.insert(group.end(), 4, g);
  auto d = design_of(summarise(x, 1, group, 5));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->n, 20u);
  EXPECT_EQ(d->k, 1u);
  // With r = 4 and n = 20 the matrix is 4 I - 0.8 J. The constant vector has eigenvalue 4 - 0.8 *
  // 5 = 0 and is left out; the other four are 4 before scaling, and mu holds them as 1.
  ASSERT_EQ(d->mu.size(), 4u);
  for (double mu : d->mu) EXPECT_NEAR(mu, 1.0, 1e-12);
  EXPECT_FALSE(d->boundary);
  EXPECT_TRUE(design_of(summarise(x, 1, group, 5), {0.0})->boundary);
}

// Each case spoils one property of an otherwise usable summary, so the reason returned can be tied
// to that property alone.
TEST(RlrtDesign, DeclineReasons) {
  struct Case {
    const char* name;
    Summary summary;
    Decline reason;
  };
  Summary too_many = intercept_and_slope(101, 2);
  Summary half_count = intercept_and_slope(10, 3);
  half_count.counts[3] = 2.5;
  Summary negative_count = intercept_and_slope(10, 3);
  negative_count.counts[3] = -1.0;
  Summary not_square = intercept_and_slope(10, 3);
  not_square.c.pop_back();
  Summary short_s = intercept_and_slope(10, 3);
  short_s.s.pop_back();
  Summary not_finite = intercept_and_slope(10, 3);
  // Entry 4 is level 2, column 0, since 2 * 2 + 0 = 4.
  not_finite.s[4] = NAN;
  Summary not_pd = intercept_and_slope(10, 3);
  // Symmetric and finite, but its eigenvalues are 3 and -1, so only positive definiteness fails.
  not_pd.c = {1.0, 2.0, 2.0, 1.0};
  // n = k: two rows, two columns.
  Summary no_df = summarise({1.0, 0.0, 1.0, 1.0}, 2, {0, 1}, 2);
  // Column j is the indicator of group j: the fixed effects span Z.
  std::vector<double> dummies;
  std::vector<int> group;
  for (int g = 0; g < 3; ++g) {
    for (int r = 0; r < 4; ++r) {
      for (int j = 0; j < 3; ++j) dummies.push_back(j == g ? 1.0 : 0.0);
      group.push_back(g);
    }
  }
  // Here n = 12 and k = 3 leave 9 residual degrees of freedom, and X'X is 4 I, so the earlier
  // reasons cannot apply.
  Summary absorbed = summarise(dummies, 3, group, 3);
  const Case cases[] = {
      {"101 levels with rows", too_many, Decline::TooManyGroups},
      {"a count of 2.5", half_count, Decline::MalformedSummary},
      {"a count of -1", negative_count, Decline::MalformedSummary},
      {"c not square", not_square, Decline::MalformedSummary},
      {"s of the wrong length", short_s, Decline::MalformedSummary},
      {"a NaN column sum", not_finite, Decline::MalformedSummary},
      {"X'X not positive definite", not_pd, Decline::MalformedSummary},
      {"n = k", no_df, Decline::NoResidualDf},
      {"the grouping absorbed", absorbed, Decline::AbsorbedGrouping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = design_of(c.summary);
    // Must stop the test on failure: error() may not be called on a result that holds a value.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.reason);
  }
  // 100 levels with rows, plus empty levels, are simulated.
  Summary hundred = intercept_and_slope(100, 2);
  // The added level brings one count and k = 2 column sums to keep the sizes in agreement. The
  // summary now has 101 levels but 100 with rows, which shows that the limit ignores empty ones.
  hundred.counts.push_back(0.0);
  hundred.s.insert(hundred.s.end(), {0.0, 0.0});
  EXPECT_TRUE(design_of(hundred).has_value());
}

TEST(RlrtDesign, ReasonTexts) {
  EXPECT_EQ(decline_text(Decline::TooManyGroups),
            "the grouping factor has more than 100 groups (levels with rows); there the exact test "
            "is close to the 50:50 mixture and takes more time than it gains");
  EXPECT_EQ(decline_text(Decline::MalformedSummary),
            "the design summary is not one a fit gives (sizes that disagree, a non-finite entry, a "
            "count that is not a row count, an X'X that is not positive definite, or more nonzero "
            "eigenvalues than n - p)");
  EXPECT_EQ(decline_text(Decline::NoResidualDf),
            "the design leaves no residual degrees of freedom (n - p < 1 after aliased columns are "
            "dropped)");
  EXPECT_EQ(decline_text(Decline::AbsorbedGrouping),
            "the fixed effects absorb the grouping factor, so the random intercept has no "
            "variation left to test");
  EXPECT_EQ(decline_text(Decline::EigenFailure),
            "the eigendecomposition of the design's Z'P0Z failed");
}

TEST(ExactTest, StatisticZeroOrNotFiniteRunsNoSimulation) {
  auto d = design_of(intercept_and_slope(12, 5));
  ASSERT_TRUE(d.has_value());
  const ExactOutcome zero = exact_p(*d, 0.0, 5000, 1);
  EXPECT_EQ(zero.p_value, 1.0);
  EXPECT_EQ(zero.nsim, 0u);
  const ExactOutcome nan = exact_p(*d, NAN, 5000, 1);
  EXPECT_TRUE(std::isnan(nan.p_value));
  EXPECT_EQ(nan.nsim, 0u);

  // The statistic is twice the first log-likelihood minus the second, here 2 * (-10 + 11) = 2. The
  // boundary flag forces 0, and a negative difference is raised to 0.
  EXPECT_EQ(observed_statistic(-10.0, -11.0, false), 2.0);
  EXPECT_EQ(observed_statistic(-10.0, -11.0, true), 0.0);
  EXPECT_EQ(observed_statistic(-11.0, -10.0, false), 0.0);
  // An infinite log-likelihood must give NaN; clamping the negative infinity to 0 would report a
  // p-value of 1 for a failed fit.
  EXPECT_TRUE(std::isnan(observed_statistic(-HUGE_VAL, -10.0, false)));
  EXPECT_TRUE(std::isnan(observed_statistic(-10.0, NAN, false)));

  // A boundary fit gives T = 0 through the whole test.
  const Summary s = intercept_and_slope(12, 5);
  const std::vector<double> at_zero{0.0};
  // Away from the boundary these log-likelihoods would give 10, so the 0 below comes from the zero
  // block.
  auto whole = exact_rlrt(s.counts, s.s, s.c, at_zero, -10.0, -15.0, 1000, 3);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->statistic, 0.0);
  EXPECT_EQ(whole->p_value, 1.0);
  EXPECT_EQ(whole->nsim, 0u);
}

TEST(ExactTest, OneRowPerLevelTakesNoGammaDraw) {
  // counts all 1 with an intercept: m = G - 1 = n - k, so R = 0 and the draw uses m words only.
  std::vector<double> x(9, 1.0);
  std::vector<int> group{0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto d = design_of(summarise(x, 1, group, 9));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->mu.size(), d->n - d->k);
  const ostrel::random::Key key = ostrel::random::key_from_seed(11);
  ostrel::random::Philox4x32 stream = draw_stream(4, key);
  ostrel::random::Philox4x32 fresh = draw_stream(4, key);
  std::vector<double> w(d->mu.size());
  EXPECT_EQ(draw_inputs(stream, w, d->n - d->k), 0.0);
  // Each entry of w costs one 32-bit word. After eight of them both streams must yield the same
  // ninth word, so any extra word taken by draw_inputs would show.
  for (std::size_t s = 0; s < w.size(); ++s) fresh.next_u32();
  EXPECT_EQ(stream.next_u32(), fresh.next_u32());
  // With residual df to spare the chi-square part consumes further words.
  ostrel::random::Philox4x32 more = draw_stream(4, key);
  EXPECT_GT(draw_inputs(more, w, d->n - d->k + 3), 0.0);
  for (const auto& t : simulate(*d, 50, 11)) EXPECT_GE(t, 0.0);
}

TEST(ExactTest, DrawsDependOnlyOnSeedAndIndex) {
  auto d = design_of(intercept_and_slope(20, 10));
  ASSERT_TRUE(d.has_value());
  const std::vector<double> ten = simulate(*d, 10000, 20261008);
  const std::vector<double> twenty = simulate(*d, 20000, 20261008);
  ASSERT_EQ(twenty.size(), 20000u);
  // The shorter run must be a prefix of the longer one: asking for more draws may not change those
  // already made.
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), twenty.begin()));
  // The fourth argument must leave every draw, and the p-value below, unchanged.
  EXPECT_EQ(simulate(*d, 10000, 20261008, 7), ten);
  EXPECT_NE(simulate(*d, 100, 20261009), std::vector<double>(ten.begin(), ten.begin() + 100));
  EXPECT_EQ(exact_p(*d, 1.5, 10000, 20261008).p_value, exact_p(*d, 1.5, 10000, 20261008, 7).p_value);
}

TEST(ExactTest, PValueCountsTheSimulatedStatisticsAtOrAboveT) {
  // The screened count must equal the plain one, also at T equal to a simulated T*.
  auto d = design_of(intercept_and_slope(30, 8));
  ASSERT_TRUE(d.has_value());
  const std::uint64_t nsim = 4000;
  const std::vector<double> draws = simulate(*d, nsim, 99);
  std::vector<double> positive;
  // Zero draws can be dropped because every probe is above 0, so they would not be counted in any
  // case.
  for (double t : draws) {
    if (t > 0.0) positive.push_back(t);
  }
  std::sort(positive.begin(), positive.end());
  // Also keeps the indices below valid, as size() - 1 would wrap round on an empty vector.
  ASSERT_GT(positive.size(), 100u);
  std::vector<double> probes{1e-9, 0.01, 0.5, 2.0, 8.0, 40.0};
  for (std::size_t q : {0ul, positive.size() / 3, positive.size() / 2, positive.size() - 1}) {
    probes.push_back(positive[q]);
    // The next double above a draw no longer counts it. If the largest draw is unique, T equal to
    // it gives 2 / 4001 and T just above it gives 1 / 4001.
    probes.push_back(std::nextafter(positive[q], HUGE_VAL));
  }
  for (double t : probes) {
    SCOPED_TRACE(t);
    const auto at_least = static_cast<std::uint64_t>(
        positive.end() - std::lower_bound(positive.begin(), positive.end(), t));
    const ExactOutcome out = exact_p(*d, t, nsim, 99);
    EXPECT_EQ(out.nsim, nsim);
    // One is added to both count and total, so the p-value cannot be 0 even when no draw reaches
    // T.
    EXPECT_EQ(out.p_value, static_cast<double>(at_least + 1) / static_cast<double>(nsim + 1));
  }
}

}  // namespace
}  // namespace veltra::inference::rlrt
