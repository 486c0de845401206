/*
 * Tests the profiled deviance of a linear mixed model as a function of theta, under REML and ML,
 * and the choice among the ways of computing it. A Shape and stored or simulated rows form Data,
 * make_kernel turns these into a kernel, and deviance(theta) is compared with a stored table, an
 * explicit system, a closed form or the family route on the same kernel. Counters in
 * dense().scratch tell which shortcuts the data selected, while sigma2 and xy_factor there are
 * results of a deviance call and are read after it. The last test covers which layouts need the
 * sparse kernel.
 */
#include "lmm/kernel/deviance.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lmm/lmm_kernel.h"
#include "lmm_fixture.h"

namespace veltra::lmm {
namespace {

using testing::Data;
using testing::Shape;

const double kInf = std::numeric_limits<double>::infinity();

// The shape lists the number of primary groups, the slope columns and the extra groupings. In an
// extra grouping's pair the first number is 1 for nested and 0 for crossed, and the second is its
// level count, so {1, 3} is nested with 3 levels.
struct RefModel {
  Shape shape;
  std::uint32_t nested_levels;
};

std::map<std::string, RefModel> reference_models() {
  return {
      {"intercept_balanced", {{25, {}, {}}, 0}},
      {"intercept_unbalanced", {{30, {}, {}}, 0}},
      {"slope", {{30, {1}, {}}, 0}},
      {"three_term", {{40, {1, 2}, {}}, 0}},
      {"nested", {{20, {}, {{1, 3}}}, 3}},
      {"crossed", {{30, {1}, {{0, 4}}}, 0}},
  };
}

Data reference_data(const std::string& name, const RefModel& m) {
  Data d = testing::read_reference_data(name, m.nested_levels);
  // A model without extra groupings must not be handed any, or the data would disagree with the
  // shape the kernel is built from.
  if (m.shape.extra.empty()) d.extra.clear();
  return d;
}

struct RefRow {
  std::string model;
  Criterion crit;
  std::vector<double> theta;
  double deviance;
};

std::vector<RefRow> reference_rows() {
  std::ifstream in(std::string(VELTRA_REFERENCE_DIR) + "/lmm_deviance/results.csv");
  std::vector<RefRow> rows;
  std::string line;
  // The first line is the header and is dropped.
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto f = testing::split(line, ',');
    RefRow r;
    r.model = f[0];
    // Any criterion text other than "REML" is taken as ML.
    r.crit = f[1] == "REML" ? Criterion::Reml : Criterion::Ml;
    // One csv field holds the whole theta vector, separated by semicolons, so its length can
    // differ from model to model.
    for (const auto& t : testing::split(f[2], ';')) r.theta.push_back(std::stod(t));
    r.deviance = std::stod(f[5]);
    rows.push_back(r);
  }
  return rows;
}

// lme4's devFunOnly deviance minus nu (1 + ln 2 pi), at every theta of the table, through the
// route the data select, through the family route, and with the statistics left in the
// identity basis. 1e-8 relative: lme4 works with a sparse Cholesky on the same system, so the
// two differ by rounding only.
TEST(RemlDeviance, MatchesLme4) {
  const auto models = reference_models();
  const auto rows = reference_rows();
  // A table that cannot be opened yields no rows, and the loop below would then pass without
  // comparing anything; the fixed count rules that out.
  ASSERT_EQ(rows.size(), 48u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model + (row.crit == Criterion::Reml ? " REML" : " ML") + " theta0=" +
                 std::to_string(row.theta[0]));
    const auto& m = models.at(row.model);
    const Data d = reference_data(row.model, m);
    LmmKernel k = testing::make_kernel(m.shape, d, row.crit);
    // The deviance can be negative, so the relative tolerance is taken from its absolute value.
    const double tol = 1e-8 * std::abs(row.deviance);
    EXPECT_NEAR(k.deviance(row.theta), row.deviance, tol);
    EXPECT_NEAR(testing::family_route_deviance(k, row.theta), row.deviance, tol);
    LmmKernel raw = testing::make_kernel(m.shape, d, row.crit, {.rotate = false});
    EXPECT_NEAR(raw.deviance(row.theta), row.deviance, tol);
  }
}

TEST(RemlDeviance, ReferenceDataSelectTheExpectedRoutes) {
  const auto models = reference_models();
  // A lone random intercept with equal group sizes collapses to the balanced route, and slopes
  // without extra groupings select the group regressions. The other three models must select
  // neither, so that the reference comparison also covers the general path.
  struct Want {
    const char* model;
    bool balanced, regressions;
  } wants[] = {{"intercept_balanced", true, false}, {"intercept_unbalanced", false, false},
               {"slope", false, true},              {"three_term", false, true},
               {"nested", false, false},            {"crossed", false, false}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.model);
    const auto& m = models.at(w.model);
    LmmKernel k = testing::make_kernel(m.shape, reference_data(w.model, m), Criterion::Reml);
    EXPECT_EQ(k.dense().scratch->n_balanced > 0, w.balanced);
    EXPECT_EQ(k.dense().scratch->n_regressions > 0, w.regressions);
  }
}

// Layouts beyond the reference set (nested with slopes, nested and crossed together, weights,
// empty groups) against the explicit penalised system.
TEST(RemlDeviance, MatchesTheExplicitSystem) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t p;
    std::vector<int> sizes;
    bool weighted;
    std::vector<double> theta;
  };
  // Theta holds q (q + 1) / 2 entries for the primary grouping, where q is one plus the number of
  // slopes, followed by one entry per extra grouping. Two slopes and two crossed factors thus need
  // 6 + 2 = 8 values.
  const std::vector<Case> cases = {
      {"intercept weighted", {15, {}, {}}, 3, {3, 7, 5}, true, {0.8}},
      {"slope weighted", {12, {1}, {}}, 3, {6, 9}, true, {1.1, -0.3, 0.7}},
      {"slope with an empty group", {12, {1}, {}}, 3, {6, 0, 9}, false, {0.9, 0.2, 0.4}},
      {"nested with slopes", {10, {1}, {{1, 3}}}, 3, {8, 11}, false, {1.0, 0.2, 0.5, 0.8}},
      {"nested and crossed", {10, {}, {{0, 5}, {1, 2}}}, 2, {7, 9}, true, {0.9, 1.3, 0.6}},
      {"three slopes, two crossed", {9, {1, 2}, {{0, 3}, {0, 4}}}, 4, {10, 12}, false,
       {1.0, 0.1, -0.2, 0.7, 0.3, 0.5, 0.8, 1.2}},
      {"zero nested factor", {10, {}, {{1, 4}}}, 2, {9}, false, {0.7, 0.0}},
  };
  for (const auto& c : cases) {
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      SCOPED_TRACE(std::string(c.name) + (crit == Criterion::Reml ? " REML" : " ML"));
      const Data d = testing::simulate(c.shape, c.p, c.sizes, 17, c.weighted);
      LmmKernel k = testing::make_kernel(c.shape, d, crit);
      // The expected value is formed from the raw data without the kernel, so an error shared by
      // the kernel's routes would still show.
      const double want = testing::brute_force_deviance(c.shape, d, c.theta, crit);
      EXPECT_NEAR(k.deviance(c.theta), want, 1e-9 * std::abs(want));
      EXPECT_NEAR(testing::family_route_deviance(k, c.theta), want, 1e-9 * std::abs(want));
    }
  }
}

// The shortcuts against the family route at many theta, on data where they apply.
TEST(RemlDeviance, RoutesAgree) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t p;
    std::vector<int> sizes;
    bool weighted;
    bool intercept_regressions;
    std::vector<std::vector<double>> thetas;
  };
  // The theta lists include zeros, which remove a variance component or make its factor singular,
  // and large values. The sign of a scalar theta does not matter to the model, since it enters the
  // covariance squared, so -2.5 is a valid point.
  const std::vector<Case> cases = {
      {"balanced intercept", {20, {}, {}}, 3, {6}, false, false, {{0.0}, {0.3}, {1.0}, {-2.5}}},
      {"balanced with nested and crossed", {12, {}, {{1, 3}, {0, 4}}}, 3, {9}, false, false,
       {{1.0, 1.0, 1.0}, {0.4, 1.7, 0.2}, {2.0, 0.0, 0.9}}},
      {"balanced with trailing empty groups", {12, {}, {}}, 2, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0},
       false, false, {{0.7}, {1.9}}},
      {"regressions q=2", {25, {1}, {}}, 4, {5, 8, 13}, true, false,
       {{1.0, 0.0, 1.0}, {0.5, -0.8, 0.3}, {0.0, 0.0, 0.0}, {2.0, 1.0, 0.0}}},
      {"regressions q=3", {25, {1, 2}, {}}, 3, {6, 9}, false, false,
       {{1.0, 0.2, -0.1, 0.8, 0.3, 0.6}, {0.3, 0.0, 0.0, 0.0, 0.0, 0.9}}},
      {"intercept regressions", {30, {}, {}}, 3, {4, 9, 2}, true, true, {{0.2}, {1.4}}},
      {"unbalanced nested, weighted", {9, {}, {{1, 3}}}, 2, {5, 8, 3}, true, false,
       {{1.0, 1.0}, {0.0, 2.5}, {40.0, 0.3}}},
      {"unbalanced nested and crossed (shifted response)", {8, {}, {{1, 3}, {0, 5}}}, 3,
       {7, 9, 4}, true, false, {{1.0, 1.0, 1.0}, {0.4, 1.7, 0.2}, {30.0, 12.0, 25.0}}},
      {"balanced, two crossed", {10, {}, {{0, 4}, {0, 3}}}, 2, {8}, false, false,
       {{1.0, 1.0, 1.0}, {3.0, 0.0, 2.0}, {60.0, 20.0, 45.0}}},
  };
  for (const auto& c : cases) {
    const Data d = testing::simulate(c.shape, c.p, c.sizes, 5, c.weighted);
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      LmmKernel k = testing::make_kernel(c.shape, d, crit, {.intercept_regressions = c.intercept_regressions});
      const auto& sc = *k.dense().scratch;
      // Without a shortcut in force, deviance would have nothing distinct to be compared with, so
      // each case must select cell families or group regressions.
      EXPECT_TRUE(sc.n_cell_families > 0 || sc.n_regressions > 0) << c.name;
      // The thetas run one after another on the same kernel, with the two routes alternating, so
      // state left behind by one evaluation would show up as a disagreement in a later one.
      for (const auto& th : c.thetas) {
        SCOPED_TRACE(std::string(c.name) + " theta0=" + std::to_string(th[0]));
        const double fast = k.deviance(th);
        const double fam = testing::family_route_deviance(k, th);
        EXPECT_TRUE(std::isfinite(fast));
        EXPECT_NEAR(fast, fam, 1e-10 * std::abs(fam));
      }
    }
  }
}

// Group variances that dwarf the residual's: the deviance keeps its digits. Over points a few
// parts in 2^36 apart the criterion's second differences are far below its rounding, so they
// are that rounding; the cell route keeps it near the doubles' own (a few 1e-13 of the
// deviance), where forming the residual as the response's sum of squares minus what the random
// effects explain left 1e-8..1e-5 at these theta.
TEST(RemlDeviance, KeepsItsDigitsWhenTheGroupVariancesDwarfTheResidual) {
  struct Case {
    const char* name;
    Shape shape;
    std::vector<int> sizes;
    bool weighted;
    std::vector<double> theta;
  };
  const std::vector<Case> cases = {
      {"one grouping, balanced", {12, {}, {}}, {6}, false, {800.0}},
      {"one grouping, weighted", {12, {}, {}}, {4, 7, 5}, true, {300.0}},
      {"nested, balanced", {8, {}, {{1, 3}}}, {6}, false, {400.0, 250.0}},
      {"nested, unbalanced", {8, {}, {{1, 3}}}, {5, 8, 9}, true, {900.0, 300.0}},
      {"nested and crossed", {8, {}, {{1, 3}, {0, 4}}}, {6, 9}, false, {600.0, 300.0, 500.0}},
  };
  for (const auto& c : cases) {
    Data d = testing::simulate(c.shape, 2, c.sizes, 23, c.weighted);
    // Residual sd 0.01 beside effects of sd 1-3 per grouping.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z;
    std::vector<double> eff(4096);
    for (auto& v : eff) v = z(rng);
    // The simulated response is overwritten, while the design, groups and weights are kept. Extra
    // grouping k reads its effects from offset 1000 (k + 1), which keeps them apart from the
    // primary effects and from each other.
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      double y = 2.0 + 0.3 * d.x(static_cast<Eigen::Index>(i), 1) + 3.0 * eff[d.primary[i]];
      for (std::size_t k = 0; k < d.extra.size(); ++k) y += 1.5 * eff[1000 * (k + 1) + d.extra[k][i]];
      d.y[i] = y + 0.01 * z(rng);
    }
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      SCOPED_TRACE(std::string(c.name) + (crit == Criterion::Reml ? " REML" : " ML"));
      LmmKernel k = testing::make_kernel(c.shape, d, crit);
      // The accuracy bound below holds for the cell route, so a case that fell back to another
      // route would be testing the wrong thing.
      ASSERT_GT(k.dense().scratch->n_cell_families, 0u);
      const double d0 = k.deviance(c.theta);
      ASSERT_TRUE(std::isfinite(d0));
      // Second differences: the criterion's own share, D'' (theta e)^2, is below 1e-20.
      double noise = 0.0;
      // Adding the values on both sides and subtracting twice the middle cancels the first-order
      // change. At step 3 the relative move is 3 / 2^36, about 4.4e-11, and its square about
      // 1.9e-21, so what remains is rounding. The largest of the three steps is kept.
      for (int step = 1; step <= 3; ++step) {
        std::vector<double> up = c.theta, down = c.theta;
        for (double& t : up) t *= 1.0 + step * 0x1p-36;
        for (double& t : down) t *= 1.0 - step * 0x1p-36;
        noise = std::max(noise, std::abs(k.deviance(up) + k.deviance(down) - 2.0 * d0));
      }
      EXPECT_LT(noise, 2e-12 * std::abs(d0)) << "deviance " << d0;
      // The family route, which subtracts, is the same criterion (to its own rounding).
      EXPECT_NEAR(testing::family_route_deviance(k, c.theta), d0, 1e-6 * std::abs(d0));
    }
  }
}

TEST(RemlDeviance, ExtremeWeightsKeepTheLogDeterminantFinite) {
  // Group Grams near 1e300: the group-regression route's per-group factors have diagonals near
  // 1e-150, whose products underflow; the log-determinant must still come out right.
  const Shape s{20, {1}, {}};
  Data d = testing::simulate(s, 3, {6, 9}, 13, true);
  for (auto& w : d.weights) w *= 1e300;
  for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
    LmmKernel k = testing::make_kernel(s, d, crit);
    ASSERT_GT(k.dense().scratch->n_regressions, 0u);
    // At theta zero the random effects vanish. At 1e-160 the square is 1e-320, below the normal
    // range of doubles, yet multiplied by a Gram near 1e300 it is about 1e-20, a negligible but
    // legitimate contribution.
    for (const auto& th : std::vector<std::vector<double>>{{0.0, 0.0, 0.0}, {1e-160, 0.0, 1e-160}}) {
      const double fast = k.deviance(th);
      const double fam = testing::family_route_deviance(k, th);
      // An infinite reference would make the tolerance below infinite too, and the comparison
      // would accept any finite value.
      ASSERT_TRUE(std::isfinite(fam));
      EXPECT_NEAR(fast, fam, 1e-9 * std::abs(fam));
    }
  }
}

TEST(RemlDeviance, ShortcutDetection) {
  // One group larger than the others, or an empty group between non-empty ones: no collapse.
  const Shape s{6, {}, {}};
  // Here the sizes are given group by group, so the position of the odd or empty group is part of
  // the case.
  for (const auto& sizes : std::vector<std::vector<int>>{{4, 4, 5, 4, 4, 4}, {4, 0, 4, 4, 4, 4}}) {
    LmmKernel k = testing::make_kernel(s, testing::simulate(s, 2, sizes, 3), Criterion::Reml);
    EXPECT_EQ(k.dense().scratch->n_balanced, 0u);
  }
  // Trailing empty groups: balanced over the leading ones.
  LmmKernel t = testing::make_kernel(s, testing::simulate(s, 2, {4, 4, 4, 4, 0, 0}, 3), Criterion::Reml);
  // The count is the number of leading non-empty groups, 4 of the 6, not the declared number of
  // levels.
  EXPECT_EQ(t.dense().scratch->n_balanced, 4u);
  // A random-slope group with a single row has a singular Gram: no group regressions.
  const Shape slope{6, {1}, {}};
  // One row gives a 2 x 2 Gram of rank 1, which cannot be inverted for a per-group regression. A
  // single such group turns the shortcut off for the whole data set, and the deviance must still
  // be finite by the remaining route.
  LmmKernel r = testing::make_kernel(slope, testing::simulate(slope, 3, {5, 5, 1}, 3), Criterion::Reml);
  EXPECT_EQ(r.dense().scratch->n_regressions, 0u);
  EXPECT_TRUE(std::isfinite(r.deviance(std::vector<double>{1.0, 0.0, 1.0})));
}

TEST(RemlDeviance, GroupLevelCovariateIsRemovedFromTheWithinGram) {
  const Shape s{10, {1}, {}};
  Data d = testing::simulate(s, 3, {6, 8}, 9);
  // Column 2 becomes constant within each group, so the group's own intercept explains it fully
  // and nothing of it is left within groups.
  for (Eigen::Index i = 0; i < d.x.rows(); ++i) d.x(i, 2) = 0.5 + 0.25 * d.primary[i];
  LmmKernel k = testing::make_kernel(s, d, Criterion::Reml);
  const auto& sc = *k.dense().scratch;
  ASSERT_GT(sc.n_regressions, 0u);
  // The within Gram covers the three fixed-effect columns and the response, so m = 3 + 1. The loop
  // visits one triangle's entries for column 2, at indices 10 and 11 and then 2, 6 and 10. They
  // must be exactly zero, because a rounding residue would act as a tiny spurious pivot.
  const std::size_t m = 4;
  for (std::size_t j = 0; j < m; ++j) {
    if (j >= 2) {
      EXPECT_EQ(sc.within_gram[2 * m + j], 0.0);
    }
    if (j <= 2) {
      EXPECT_EQ(sc.within_gram[j * m + 2], 0.0);
    }
  }
  const std::vector<double> th{0.9, 0.1, 0.5};
  // The covariate still varies between groups and so still contributes to the deviance; the
  // explicit system confirms that clearing its within part lost nothing.
  const double want = testing::brute_force_deviance(s, d, th, Criterion::Reml);
  EXPECT_NEAR(k.deviance(th), want, 1e-8 * std::abs(want));
}

TEST(RemlDeviance, ThetaZeroIsLeastSquares) {
  const Shape s{8, {}, {{0, 3}}};
  const Data d = testing::simulate(s, 3, {5, 7}, 21);
  for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
    LmmKernel k = testing::make_kernel(s, d, crit);
    Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(d.y.data(), d.x.rows());
    Eigen::MatrixXd xtx = d.x.transpose() * d.x;
    Eigen::VectorXd beta = xtx.ldlt().solve(d.x.transpose() * y);
    const double rss = (y - d.x * beta).squaredNorm();
    const double n = static_cast<double>(d.x.rows());
    // With both thetas zero the model is ordinary least squares. REML divides the residual sum of
    // squares by n - 3 and adds the log-determinant of X'X; ML divides by n and adds nothing.
    const double nu = crit == Criterion::Reml ? n - 3 : n;
    double want = nu * std::log(rss / nu);
    if (crit == Criterion::Reml) want += std::log(xtx.determinant());
    EXPECT_NEAR(k.deviance(std::vector<double>{0.0, 0.0}), want, 1e-9 * std::abs(want));
    // sigma2 is the value left by the deviance call just above, so this check has to follow it.
    EXPECT_NEAR(k.dense().scratch->sigma2, rss / nu, 1e-10 * rss / nu);
  }
}

TEST(RemlDeviance, DegenerateDataGiveInfinityNotNaN) {
  // Exact fit: y is a combination of the fixed-effect columns.
  struct Case {
    const char* name;
    Shape shape;
    std::vector<int> sizes;
    std::vector<double> theta;
  };
  const std::vector<Case> cases = {{"balanced", {8, {}, {}}, {5}, {1.0}},
                                   {"family", {8, {}, {}}, {5, 6}, {1.0}},
                                   {"regressions", {8, {1}, {}}, {5, 6}, {1.0, 0.2, 0.5}},
                                   {"crossed", {8, {}, {{0, 3}}}, {5, 6}, {1.0, 0.5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d = testing::simulate(c.shape, 3, c.sizes, 4);
    for (Eigen::Index i = 0; i < d.x.rows(); ++i) d.y[i] = 2.0 - 0.5 * d.x(i, 1) + 0.25 * d.x(i, 2);
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      LmmKernel k = testing::make_kernel(c.shape, d, crit);
      // The logarithm of a vanishing residual would tend to minus infinity and make an exact fit
      // look like the best possible optimum; the result has to be plus infinity on both routes.
      EXPECT_EQ(k.deviance(c.theta), kInf);
      EXPECT_EQ(testing::family_route_deviance(k, c.theta), kInf);
    }
  }
  // n <= p: +inf before touching the scratch.
  const Shape s{2, {}, {}};
  // Two groups of 1 and 2 rows give n = 3 with p = 3. ML is used because its divisor n is still
  // positive there, so the refusal must come from comparing n with p.
  Data small = testing::simulate(s, 3, {1, 2}, 4);
  LmmKernel k = testing::make_kernel(s, small, Criterion::Ml);
  // A marker value: finding it unchanged afterwards shows that the early return wrote no variance
  // estimate.
  k.dense().scratch->sigma2 = 123.0;
  EXPECT_EQ(k.deviance(std::vector<double>{1.0}), kInf);
  EXPECT_EQ(k.dense().scratch->sigma2, 123.0);
}

TEST(RemlDeviance, RemlAndMlDifferByTheFixedEffectTerms) {
  const Shape s{12, {1}, {}};
  const Data d = testing::simulate(s, 3, {7, 9}, 8);
  LmmKernel reml = testing::make_kernel(s, d, Criterion::Reml);
  LmmKernel ml = testing::make_kernel(s, d, Criterion::Ml);
  const std::vector<double> th{0.8, 0.3, 0.4};
  const double dr = reml.deviance(th);
  const double dm = ml.deviance(th);
  // This refers to the REML kernel's own scratch, filled by its call above; the ML kernel has a
  // separate one. The first three diagonals give the log-determinant of the fixed-effect block and
  // the fourth, squared, the residual sum of squares. The random effects' log-determinant is
  // common to both criteria and cancels in the difference.
  const auto& f = reml.dense().scratch->xy_factor;
  double lx = 0.0;
  for (int i = 0; i < 3; ++i) lx += 2.0 * std::log(f(i, i));
  const double r2 = f(3, 3) * f(3, 3);
  const double n = static_cast<double>(d.x.rows());
  EXPECT_NEAR(dr - dm, lx + (n - 3) * std::log(r2 / (n - 3)) - n * std::log(r2 / n), 1e-9 * std::abs(dr));
}

TEST(LmmKernel, VariantRule) {
  struct Case {
    const char* name;
    spec::ReStructure re;
    std::vector<std::size_t> slopes;
    bool sparse;
  };
  // The default slope_of lies beyond the index of any grouping used here, so no crossed factor
  // gets a slope unless a case asks for one.
  auto crossed = [](std::vector<std::uint32_t> levels, std::size_t slope_of = 99) {
    spec::ReStructure r;
    r.primary_levels = 10;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      std::vector<std::uint32_t> sl;
      if (i == slope_of) sl.push_back(1);
      r.extra_groupings.push_back({sl, spec::Relation::Crossed, levels[i]});
    }
    return r;
  };
  // The cases sit on both sides of each limit: q = 8 stays dense and 9 does not, and 4 x 100 + 2 x
  // 50 = 500 crossed levels in 6 groupings stay dense. Seven groupings need the sparse kernel with
  // only 14 levels in total, and so does a single slope on a crossed factor.
  const std::vector<Case> cases = {
      {"q = 9", crossed({}), {1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"q = 8", crossed({}), {1, 2, 3, 4, 5, 6, 7}, false},
      {"501 crossed levels", crossed({501}), {}, true},
      {"500 crossed levels over 6 groupings", crossed({100, 100, 100, 100, 50, 50}), {}, false},
      {"7 extra groupings", crossed({2, 2, 2, 2, 2, 2, 2}), {}, true},
      {"crossed slope", crossed({3}, 0), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lay = LmmGroupings::from_cluster_spec_ext(std::optional(c.re), 100, c.slopes, {});
    EXPECT_EQ(needs_sparse_kernel(lay), c.sparse);
    LmmKernel k = LmmKernel::for_layout(9, lay, Criterion::Reml);
    EXPECT_EQ(k.is_dense(), !c.sparse);
    if (c.sparse) {
      // Theta has the length the layout expects, so the fault can be put down to the rows not
      // having been accumulated, and the exact text below confirms it.
      std::vector<double> th(lay.n_theta(), 1.0);
      try {
        k.deviance(th);
        ADD_FAILURE() << "expected a fault";
      } catch (const Fault& f) {
        EXPECT_EQ(f.text(), "sparse LMM kernel used before accumulate_lmm_rows");
      }
    }
  }
}

}  // namespace
}  // namespace veltra::lmm
