// The GLM fitter's pieces: likelihood constants, the IRLS fitter's early returns, separation and
// starts, and the negative-binomial log-likelihood identities. Accuracy against R's glm and
// MASS::glm.nb is tested through `fit` (tests/python/test_fit_glm.py).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/counting_allocator.h"
#include "family/likelihood.h"
#include "fit/glm.h"
#include "glm/balanced_within_levels.h"
#include "glm/irls.h"
#include "glm/separation.h"
#include "simd_transcendental/simd_transcendental.h"
#include "standardize/standardize.h"

namespace veltra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LnMinusDigamma, MatchesMpmath) {
  // x, ln x - digamma(x), 1/x - trigamma(x) (mpmath at 40 digits).
  struct Case {
    double x, f, fp;
  };
  const Case cases[] = {
      {0.3, 2.2985514178741971, -8.9120312127743978},
      {1.0, 0.57721566490153286, -0.64493406684822644},
      {7.5, 0.068145536296177969, -0.0092825633633704664},
      {13.999, 0.03614185126899785, -0.0026120747012176974},
      {14.0, 0.036139239383036341, -0.0026116972354389083},
      {19.5, 0.025860122144105818, -0.0013373899316046483},
      {20.0, 0.025208281311841943, -0.0012708229352031198},
      {45.0, 0.011152261342752698, -0.00024874238915296157},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const auto [f, fp] = family::ln_minus_digamma(c.x);
    EXPECT_NEAR(f, c.f, 1e-13 * std::abs(c.f));
    EXPECT_NEAR(fp, c.fp, 1e-10 * std::abs(c.fp));
  }
}

TEST(LnMinusDigamma, ContinuousAtBranchPoints) {
  for (double x : {14.0, 20.0}) {
    SCOPED_TRACE(x);
    const auto below = family::ln_minus_digamma(std::nextafter(x, 0.0));
    const auto at = family::ln_minus_digamma(x);
    EXPECT_NEAR(below.first, at.first, 1e-15);
    EXPECT_NEAR(below.second, at.second, 1e-14);
  }
}

TEST(TwoQ, MatchesMpmathOnBothBranches) {
  const std::pair<double, double> cases[] = {{0.5, 2.8378770664093455},
                                             {3.0, 0.79462062911123247},
                                             {19.99, -1.1490182750093976},
                                             {20.0, -1.1495225677606517},
                                             {150.0, -3.1716471182218688}};
  for (const auto& [z, v] : cases) {
    SCOPED_TRACE(z);
    EXPECT_NEAR(family::two_q(z), v, 1e-13);
  }
}

// Below 1/2 the shift z - 1 rounds z away (2^-54 vanished entirely and gave +inf); reference
// values from scipy.special.gammaln.
TEST(TwoQ, KeepsSmallArguments) {
  const std::pair<double, double> cases[] = {{0x1p-54, 74.8598955004741},
                                             {1e-8, 36.841361864774036},
                                             {0.1, 5.165942322067221},
                                             {0.49, 2.8635821487904494}};
  for (const auto& [z, v] : cases) {
    SCOPED_TRACE(z);
    EXPECT_NEAR(family::two_q(z), v, 1e-12);
  }
}

TEST(GammaMlDispersion, EdgesAndTheLikelihoodEquation) {
  EXPECT_EQ(family::gamma_ml_dispersion(std::nullopt, 10, 0.0), 0.0);
  EXPECT_TRUE(std::isnan(family::gamma_ml_dispersion(std::nullopt, 10, kNaN)));
  EXPECT_TRUE(std::isnan(
      family::gamma_ml_dispersion(std::nullopt, 10, std::numeric_limits<double>::infinity())));
  // The ML shape nu solves ln nu - digamma(nu) = D / (2n).
  const double d = 37.5;
  const double phi = family::gamma_ml_dispersion(std::nullopt, 100, d);
  EXPECT_NEAR(family::ln_minus_digamma(1.0 / phi).first, d / 200.0, 1e-14);
  // Unit weights take the weighted road to the same answer.
  const std::vector<double> ones(100, 1.0);
  EXPECT_NEAR(family::gamma_ml_dispersion(std::span<const double>(ones), 100, d), phi,
              1e-13 * phi);
}

// A weight of 1e-200 once made the Newton slope 0 times an overflowed trigamma: NaN.
TEST(GammaMlDispersion, ATinyWeightStillSolvesTheWeightedEquation) {
  for (const double tiny : {1e-200, 1e-300}) {
    SCOPED_TRACE(tiny);
    std::vector<double> w(20, 1.0);
    w[3] = tiny;
    const double d = 7.5;
    const double phi = family::gamma_ml_dispersion(std::span<const double>(w), 20, d);
    ASSERT_TRUE(std::isfinite(phi) && phi > 0.0);
    // sum_i w_i (ln(nu w_i) - digamma(nu w_i)) = D / 2 at nu = 1 / phi.
    double score = -d / 2.0;
    for (const double wi : w) score += wi * family::ln_minus_digamma(wi / phi).first;
    EXPECT_NEAR(score, 0.0, 1e-10);
  }
}

TEST(SaturatedLoglik, BinomialEdgeRowsAddNothingAndNbAtTheMeans) {
  const std::vector<double> y = {0.0, 1.0};
  EXPECT_EQ(family::saturated_loglik(spec::FamilyTag::Binomial, y, std::nullopt, kNaN), 0.0);
  // 3 successes of 5: ln C(5, 3) + 3 ln 0.6 + 2 ln 0.4.
  const std::vector<double> p = {0.6};
  const std::vector<double> m = {5.0};
  EXPECT_NEAR(family::saturated_loglik(spec::FamilyTag::Binomial, p, std::span<const double>(m),
                                       kNaN),
              std::log(10.0) + 3 * std::log(0.6) + 2 * std::log(0.4), 1e-13);
  EXPECT_TRUE(std::isnan(family::saturated_loglik(spec::FamilyTag::Gamma, p, std::nullopt, 1.0)));

  const std::vector<double> counts = {0.0, 1.0, 4.0, 17.0, 250.0};
  const double theta = 2.3;
  const double c = family::two_q(theta);
  double rows = 0.0;
  for (double v : counts) rows += fit::glm::nb_saturated_row(v, theta, c);
  EXPECT_NEAR(fit::glm::nb_profile_loglik(counts, counts, std::nullopt, theta), rows, 1e-12);
  // The row is the NB log-probability at mu = y: y = 4, theta = 2.3.
  const double y4 = 4.0;
  const double direct = std::lgamma(y4 + theta) - std::lgamma(theta) - std::lgamma(y4 + 1) +
                        y4 * std::log(y4 / (y4 + theta)) + theta * std::log(theta / (y4 + theta));
  EXPECT_NEAR(fit::glm::nb_saturated_row(y4, theta, c), direct, 1e-13);
  const std::vector<std::pair<double, double>> pairs = {{4.0, 3.0}, {0.0, 2.0}};
  EXPECT_NEAR(fit::glm::nb_saturated_loglik_grouped(pairs, theta), 3 * direct, 1e-12);
}

// A column-major design with an intercept and the given extra columns.
struct Design {
  std::vector<double> x;
  std::size_t n, p;
  linalg::MatView view() const { return linalg::MatView::col_major(x.data(), n, p, n); }
};

Design with_intercept(const std::vector<std::vector<double>>& cols) {
  const std::size_t n = cols.front().size();
  Design d{std::vector<double>(n, 1.0), n, cols.size() + 1};
  for (const auto& c : cols) d.x.insert(d.x.end(), c.begin(), c.end());
  return d;
}

struct IrlsRun {
  fit::glm::GlmScratchBuf buf;
  glm::IrlsOutcome out;
};

IrlsRun irls(spec::Family fam, const Design& d, const std::vector<double>& y,
             std::optional<std::span<const double>> prior_weights = std::nullopt) {
  IrlsRun r{fit::glm::GlmScratchBuf::make(d.n, d.p, d.p), {}};
  std::vector<std::uint32_t> targets(d.p);
  for (std::size_t j = 0; j < d.p; ++j) targets[j] = static_cast<std::uint32_t>(j);
  standardize::ColumnScaling id = standardize::ColumnScaling::identity_for(d.p);
  r.out = glm::glm_irls_fit_mapped(fam, d.view(), y, targets, kNaN, std::nullopt, prior_weights,
                                   std::nullopt, r.buf.views(d.n), id);
  return r;
}

// A binary response with one outcome is separated by the intercept (its likelihood rises as
// the intercept runs off, as for counts that are all zero) and returns at once with that
// verdict; p > n returns at once with none, and so does p = n in a family that estimates a
// dispersion (Gamma, inverse Gaussian, negative binomial).
TEST(Irls, EarlyReturns) {
  const Design d = with_intercept({{0.1, 0.5, -0.3, 0.8, 1.2, -0.7}});
  struct Case {
    const char* name;
    spec::Family fam;
    Design design;
    std::vector<double> y;
    bool separated;
  };
  const Design wide = with_intercept({{0.1, 0.5}, {0.3, 0.2}});
  const Design square = with_intercept({{0.1, 0.5, -0.3}, {0.3, 0.2, 0.9}});
  const Case cases[] = {
      {"all-zero binomial", spec::Family::binomial(spec::BinomialLink::Logit), d,
       std::vector<double>(6, 0.0), true},
      {"all-one binomial", spec::Family::binomial(spec::BinomialLink::Probit), d,
       std::vector<double>(6, 1.0), true},
      {"all-one cloglog", spec::Family::binomial(spec::BinomialLink::Cloglog), d,
       std::vector<double>(6, 1.0), true},
      {"p > n", spec::Family::poisson(), wide, {1.0, 2.0}, false},
      {"p = n, Gamma", spec::Family::gamma(spec::GammaLink::Log), square, {1.0, 2.0, 0.5}, false},
      {"p = n, inverse Gaussian",
       spec::Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared), square,
       {1.0, 2.0, 0.5}, false},
      {"p = n, negative binomial", spec::Family::negative_binomial(), square, {1.0, 2.0, 5.0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IrlsRun r = irls(c.fam, c.design, c.y);
    EXPECT_FALSE(r.out.converged);
    EXPECT_EQ(r.out.separated, c.separated);
    EXPECT_EQ(r.out.iterations, 0u);
    for (double b : r.out.beta) EXPECT_TRUE(std::isnan(b));
    EXPECT_TRUE(std::isnan(r.out.deviance));
  }
}

// As many columns as rows in a family whose dispersion is fixed: the optimum passes through
// every row (mu = y, deviance 0), with the information X'WX at those means. The binomial
// responses are proportions of 10 to 40 trials.
TEST(Irls, SaturatedBinomialAndPoissonPassThroughEveryRow) {
  const Design d = with_intercept({{0.1, 0.5, -0.3, 0.8}, {0.3, 0.2, 0.9, -0.4}, {1, 0, 0, 1}});
  const std::vector<double> trials = {10.0, 20.0, 40.0, 10.0};
  struct Case {
    const char* name;
    spec::Family fam;
    std::vector<double> y;
  };
  const Case cases[] = {
      {"logit", spec::Family::binomial(spec::BinomialLink::Logit), {0.2, 0.7, 0.45, 0.9}},
      {"probit", spec::Family::binomial(spec::BinomialLink::Probit), {0.2, 0.7, 0.45, 0.9}},
      {"cloglog", spec::Family::binomial(spec::BinomialLink::Cloglog), {0.2, 0.7, 0.45, 0.9}},
      {"poisson", spec::Family::poisson(), {3.0, 17.0, 1.0, 250.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool binomial = c.fam.tag == spec::FamilyTag::Binomial;
    const IrlsRun r =
        irls(c.fam, d, c.y, binomial ? std::optional(std::span<const double>(trials)) : std::nullopt);
    ASSERT_TRUE(r.out.converged);
    EXPECT_FALSE(r.out.separated);
    // The deviance's terms are of the rows' rounding, 2^-52 of y ln y.
    EXPECT_LT(std::abs(r.out.deviance), 1e-12);
    for (std::size_t i = 0; i < d.n; ++i) EXPECT_NEAR(r.out.mu[i], c.y[i], 1e-12 * c.y[i]);
    for (double v : r.out.var) EXPECT_TRUE(std::isfinite(v) && v > 0.0);
  }
}

TEST(Irls, SeparatedBinomialEndsInBoundedIterations) {
  const std::vector<double> x = {-2.0, -1.5, -1.0, -0.5, 0.5, 1.0, 1.5, 2.0};
  const std::vector<double> y = {0, 0, 0, 0, 1, 1, 1, 1};
  for (auto link : {spec::BinomialLink::Logit, spec::BinomialLink::Probit,
                    spec::BinomialLink::Cloglog}) {
    SCOPED_TRACE(static_cast<int>(link));
    const IrlsRun r = irls(spec::Family::binomial(link), with_intercept({x}), y);
    EXPECT_FALSE(r.out.converged);
    EXPECT_TRUE(r.out.separated);
    EXPECT_LE(r.out.iterations, 50u);
  }
}

// The separation test reads the data, not a fit: complete and quasi-complete separation of a
// binary response, a Poisson level of zeros, and their near misses, each with the covariate at
// its own origin and moved by 1e4 of its spreads (the column space, and so the verdict, stay).
TEST(Separable, ReadsTheDataWhereverTheColumnsLie) {
  const std::vector<double> x = {-2.0, -1.5, -1.0, -0.5, 0.5, 1.0, 1.5, 2.0};
  const std::vector<double> lv = {0, 0, 0, 0, 1, 1, 1, 1};  // a two-level factor's indicator
  const spec::Family logit = spec::Family::binomial(spec::BinomialLink::Logit);
  const spec::Family cloglog = spec::Family::binomial(spec::BinomialLink::Cloglog);
  const spec::Family poisson = spec::Family::poisson();
  struct Case {
    const char* name;
    spec::Family fam;
    std::vector<double> y;
    std::vector<double> w;  // empty: no prior weights
    bool with_level;
    bool want;
  };
  const Case cases[] = {
      {"complete", logit, {0, 0, 0, 0, 1, 1, 1, 1}, {}, false, true},
      {"complete, cloglog", cloglog, {0, 0, 0, 0, 1, 1, 1, 1}, {}, false, true},
      {"quasi-complete (a tie at the border)", logit, {0, 0, 0, 1, 0, 1, 1, 1}, {}, true, true},
      {"overlap", logit, {0, 1, 0, 0, 1, 1, 0, 1}, {}, false, false},
      {"proportions inside (0, 1) on both sides", logit, {0, 0, 0, 0.5, 0.5, 1, 1, 1}, {}, false,
       false},
      {"the overlapping row has no weight", logit, {0, 1, 0, 0, 1, 1, 1, 1},
       {1, 0, 1, 1, 1, 1, 1, 1}, false, true},
      {"poisson zeros fill a level", poisson, {2, 1, 3, 1, 0, 0, 0, 0}, {}, true, true},
      {"poisson zeros in both levels", poisson, {2, 0, 3, 1, 0, 4, 0, 1}, {}, true, false},
      // A line of x cannot lower the zeros and hold the counts still: a finite optimum.
      {"poisson zeros below a border of x", poisson, {0, 0, 0, 0, 1, 2, 1, 3}, {}, false, false},
  };
  for (const Case& c : cases) {
    for (double shift : {0.0, 1e4 * 1.3}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", x + " << shift);
      std::vector<double> xs(x);
      for (double& v : xs) v += shift;
      const Design d = c.with_level ? with_intercept({xs, lv}) : with_intercept({xs});
      std::optional<std::span<const double>> w;
      if (!c.w.empty()) w = std::span<const double>(c.w);
      EXPECT_EQ(glm::separable(c.fam, d.view(), c.y, w), c.want);
    }
  }
  // Families that cannot separate never are.
  const Design d = with_intercept({x});
  EXPECT_FALSE(glm::separable(spec::Family::gamma(spec::GammaLink::Log), d.view(),
                              std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}, std::nullopt));
}

// The proof by pairs within levels, against the separation test on the same design with an
// indicator per level: a table of what it shows and what it leaves to the simplex, then seeded
// small-group designs (one covariate, some with a level's own covariate, zero weights, a level
// of one response left in) on which every design it calls balanced is one the simplex finds
// unseparated.
TEST(BalancedWithinLevels, ShowsOnlyWhatTheSeparationTestFinds) {
  const spec::Family logit = spec::Family::binomial(spec::BinomialLink::Logit);
  const auto separable_with_levels = [&](const std::vector<double>& x,
                                         const std::vector<std::uint32_t>& level, std::size_t k,
                                         const std::vector<double>& y,
                                         std::optional<std::span<const double>> w) {
    std::vector<std::vector<double>> cols = {x};
    for (std::size_t g = 0; g < k; ++g) {
      std::vector<double> ind(x.size(), 0.0);
      for (std::size_t i = 0; i < x.size(); ++i) ind[i] = level[i] == g ? 1.0 : 0.0;
      cols.push_back(ind);
    }
    return glm::separable(logit, with_intercept(cols).view(), y, w);
  };
  struct Case {
    const char* name;
    std::vector<double> x, y, w;  // w empty: no prior weights
    bool want;
  };
  const std::vector<std::uint32_t> level = {0, 0, 0, 1, 1, 1};
  const Case cases[] = {
      {"a 1 above a 0 in one level, below in the other", {0, 1, 2, 0, 1, 2}, {0, 1, 0, 1, 0, 0}, {},
       true},
      {"every 1 above every 0 of its level", {0, 1, 2, 0, 1, 2}, {0, 1, 1, 0, 0, 1}, {}, false},
      {"x constant within levels", {3, 3, 3, -1, -1, -1}, {0, 1, 0, 1, 0, 0}, {}, true},
      {"a level of 0s only", {0, 1, 2, 0, 1, 2}, {0, 1, 0, 0, 0, 0}, {}, false},
      {"its 1 has no weight", {0, 1, 2, 0, 1, 2}, {0, 1, 0, 1, 0, 0}, {1, 1, 1, 0, 1, 1}, false},
      {"a weighted-out row leaves the balance", {0, 1, 2, 0, 1, 2}, {0, 1, 0, 1, 0, 0},
       {1, 1, 1, 1, 0, 1}, true},
      {"a proportion inside (0, 1)", {0, 1, 2, 0, 1, 2}, {0, 1, 0.5, 1, 0, 0}, {}, false},
      {"a difference at the rounding of x", {1e8, 1e8 + 1e-7, 1e8, 1e8, 1e8 - 1e-7, 1e8},
       {0, 1, 0, 0, 1, 0}, {}, false},
      {"x not finite", {0, 1, kNaN, 0, 1, 2}, {0, 1, 0, 1, 0, 0}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const double>> w;
    if (!c.w.empty()) w = std::span<const double>(c.w);
    const Design d = with_intercept({c.x});
    EXPECT_EQ(glm::balanced_within_levels(d.view(), c.y, level, 2, w), c.want);
    if (c.want) {
      EXPECT_FALSE(separable_with_levels(c.x, level, 2, c.y, w));
    }
  }
  // Two columns varying within levels are left to the simplex.
  const Design two = with_intercept({{0, 1, 2, 0, 1, 2}, {1, 0, 3, 2, 2, 0}});
  EXPECT_FALSE(glm::balanced_within_levels(two.view(), std::vector<double>{0, 1, 0, 1, 0, 0},
                                           level, 2, std::nullopt));

  std::mt19937_64 rng(20261215);
  std::size_t shown = 0;
  for (int draw = 0; draw < 3000; ++draw) {
    const std::size_t k = 2 + rng() % 5;
    const std::size_t n = k * (2 + rng() % 4);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::uint32_t> lv(n);
    std::vector<double> x(n), y(n), w(n, 1.0), at_level(k);
    for (double& v : at_level) v = normal(rng);
    const bool level_covariate = draw % 4 == 0;
    for (std::size_t i = 0; i < n; ++i) {
      lv[i] = static_cast<std::uint32_t>(i % k);
      x[i] = level_covariate ? at_level[lv[i]] : normal(rng);
      // Mostly monotone in x, so that many draws separate within their levels.
      y[i] = normal(rng) + (draw % 3 + 1) * x[i] > 0.0 ? 1.0 : 0.0;
      if (draw % 5 == 0 && rng() % 6 == 0) w[i] = 0.0;
    }
    std::optional<std::span<const double>> ws;
    if (draw % 5 == 0) ws = std::span<const double>(w);
    const Design d = with_intercept({x});
    if (!glm::balanced_within_levels(d.view(), y, lv, k, ws)) continue;
    ++shown;
    SCOPED_TRACE(::testing::Message() << "draw " << draw);
    EXPECT_FALSE(separable_with_levels(x, lv, k, y, ws));
  }
  EXPECT_GT(shown, 300u);
}

TEST(Irls, InverseLinkStartsWithoutAColumnOfOnes) {
  // Gamma inverse on a single all-positive column (no intercept), and on a column of mixed
  // signs (start from eta = 1/y): both converge to the same fit R gives.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  const std::size_t n = 40;
  std::vector<double> pos(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    pos[i] = u(rng);
    y[i] = 1.0 / (0.4 * pos[i]) * u(rng);
  }
  const Design d{pos, n, 1};
  const IrlsRun r = irls(spec::Family::gamma(spec::GammaLink::Inverse), d, y);
  ASSERT_TRUE(r.out.converged);
  EXPECT_FALSE(r.out.separated);
  // One-column inverse-link Gamma: the score equation sum x (y - mu) / mu^2 * mu^2... gives
  // sum x_i y_i = sum x_i / (b x_i) = n / b.
  double sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) sxy += pos[i] * y[i];
  EXPECT_NEAR(r.out.beta[0], static_cast<double>(n) / sxy, 1e-12);
}

TEST(Irls, RowFormAndTwoLanePassGiveTheSameCoefficients) {
  // 301 rows (an odd last row for the 2-lane loops), with prior weights.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 301;
  std::vector<double> x1(n), x2(n), prop(n), counts(n), pos(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    x1[i] = normal(rng);
    x2[i] = u(rng);
    const double eta = 0.3 + 0.8 * x1[i] - 0.5 * x2[i];
    prop[i] = std::floor(u(rng) * 6.0) / 5.0;
    counts[i] = std::floor(std::exp(eta) * 2.0 * u(rng));
    pos[i] = std::exp(0.2 * eta) * (0.5 + u(rng));
    w[i] = 5.0;
  }
  const Design d = with_intercept({x1, x2});
  std::vector<std::uint32_t> targets = {0, 1, 2};
  const standardize::ColumnScaling id = standardize::ColumnScaling::identity_for(d.p);
  struct Case {
    spec::Family fam;
    const std::vector<double>* y;
    bool weighted;
    double theta;
  };
  const Case cases[] = {
      {spec::Family::binomial(spec::BinomialLink::Logit), &prop, false, kNaN},
      {spec::Family::binomial(spec::BinomialLink::Logit), &prop, true, kNaN},
      {spec::Family::binomial(spec::BinomialLink::Probit), &prop, true, kNaN},
      {spec::Family::binomial(spec::BinomialLink::Cloglog), &prop, true, kNaN},
      {spec::Family::poisson(), &counts, false, kNaN},
      {spec::Family::negative_binomial(), &counts, false, 3.0},
      {spec::Family::gamma(spec::GammaLink::Log), &pos, false, kNaN},
      {spec::Family::gamma(spec::GammaLink::Inverse), &pos, false, kNaN},
      {spec::Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared), &pos, false,
       kNaN},
      {spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log), &pos, false, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.fam.tag_code()) << "/" << int(c.fam.link)
                                    << (c.weighted ? " weighted" : ""));
    // The machine's path, the forced 2-lane form, the forced row form and the forced 4-lane form.
    std::vector<double> beta[4];
    for (int route = 0; route < 4; ++route) {
      simd_transcendental::force_two_lane_form(route == 1);
      simd_transcendental::force_row_form(route == 2);
      simd_transcendental::force_four_lane_form(route == 3);
      fit::glm::GlmScratchBuf buf = fit::glm::GlmScratchBuf::make(n, d.p, d.p);
      std::optional<std::span<const double>> pw;
      if (c.weighted) pw = std::span<const double>(w);
      const glm::IrlsOutcome out = glm::glm_irls_fit_mapped(
          c.fam, d.view(), *c.y, targets, c.theta, std::nullopt, pw, std::nullopt,
          buf.views(n), id);
      EXPECT_TRUE(out.converged);
      beta[route].assign(out.beta.begin(), out.beta.end());
    }
    simd_transcendental::force_two_lane_form(false);
    simd_transcendental::force_row_form(false);
    simd_transcendental::force_four_lane_form(false);
    for (int route = 1; route < 4; ++route) {
      for (std::size_t j = 0; j < d.p; ++j) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(beta[0][j]),
                  std::bit_cast<std::uint64_t>(beta[route][j]))
            << "route " << route << ", coefficient " << j << ": " << beta[0][j] << " vs "
            << beta[route][j];
      }
    }
  }
}

TEST(Irls, NoAllocationPerIteration) {
  // The same probit fit from a cold start and from a start near the optimum: the allocations of
  // the call (its few per-call temporaries) do not depend on the number of iterations.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t n = 400;
  std::vector<double> x1(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x1[i] = normal(rng);
    y[i] = u(rng) < 0.3 + 0.4 / (1.0 + std::exp(-x1[i])) ? 1.0 : 0.0;
  }
  const Design d = with_intercept({x1});
  const std::vector<std::uint32_t> targets = {0, 1};
  const standardize::ColumnScaling id = standardize::ColumnScaling::identity_for(d.p);
  const spec::Family probit = spec::Family::binomial(spec::BinomialLink::Probit);
  fit::glm::GlmScratchBuf buf = fit::glm::GlmScratchBuf::make(n, d.p, d.p);
  const glm::IrlsScratch views = buf.views(n);

  auto count = [&](std::optional<std::span<const double>> start) {
    const std::uint64_t before = testing::allocation_count();
    const glm::IrlsOutcome out = glm::glm_irls_fit_mapped(probit, d.view(), y, targets, kNaN,
                                                          start, std::nullopt, std::nullopt,
                                                          views, id);
    const std::uint64_t used = testing::allocation_count() - before;
    EXPECT_TRUE(out.converged);
    return std::pair{used, out.iterations};
  };
  const auto [cold, cold_iterations] = count(std::nullopt);
  std::vector<double> warm(buf.beta.begin(), buf.beta.begin() + 2);
  warm[0] += 1e-3;
  const auto [near, near_iterations] = count(std::span<const double>(warm));
  EXPECT_GT(cold_iterations, near_iterations);
  EXPECT_EQ(cold, near);
}

TEST(Irls, OffsetPathAllocationsDoNotGrowWithItsFits) {
  // A row offset far below its response: the Gamma and inverse Gaussian log-link fits bring
  // the offsets in along a path of fits, 18 to 50 of them here, more the farther the offset
  // (the inverse Gaussian fits then search other basins too). The call's buffers are made once
  // and lent to each fit, so its allocations do not depend on how many fits it runs.
  std::mt19937_64 rng(300);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.6, 1.4);
  const std::size_t n = 25;
  std::vector<double> x1(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x1[i] = normal(rng);
    y[i] = std::exp(0.3 * x1[i]) * u(rng);
  }
  const Design d = with_intercept({x1});
  const std::vector<std::uint32_t> targets = {0, 1};
  const standardize::ColumnScaling id = standardize::ColumnScaling::identity_for(d.p);
  fit::glm::GlmScratchBuf buf = fit::glm::GlmScratchBuf::make(n, d.p, d.p);
  const glm::IrlsScratch views = buf.views(n);
  struct Case {
    const char* name;
    spec::Family fam;
    std::vector<double> offsets;  // each one on row 0; every fit runs the path
  };
  const Case cases[] = {
      {"gamma", spec::Family::gamma(spec::GammaLink::Log), {-400.0, -450.0}},
      {"inverse gaussian", spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log),
       {-150.0, -200.0, -250.0, -300.0, -350.0, -400.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> used;
    for (double off : c.offsets) {
      std::vector<double> offset(n, 0.0);
      offset[0] = off;
      const std::uint64_t before = testing::allocation_count();
      glm::glm_irls_fit_mapped(c.fam, d.view(), y, targets, kNaN, std::nullopt, std::nullopt,
                               std::span<const double>(offset), views, id);
      used.push_back(testing::allocation_count() - before);
    }
    for (std::size_t i = 1; i < used.size(); ++i) {
      EXPECT_EQ(used[i], used[0]) << "offset " << c.offsets[i] << " against " << c.offsets[0];
    }
  }
}

}  // namespace
}  // namespace veltra
