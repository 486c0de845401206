// Likelihood-ratio term rows (`lrt_test`, `lrt_rows`) and the sub-model refits behind them
// (`remap_all`, `fit_subset`, `refit` and its warm start).
//
// Models are lowered from small deterministic data through the request layer and fitted for
// real where a row needs a log-likelihood; rows that only depend on flags and estimates use
// records edited by hand. Numbers against R are in tests/python/test_lrt_tables.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "formula/anova/anova.h"
#include "formula/hypotheses/hypotheses.h"
#include "linalg/qr_triangle.h"
#include "orchestrate/request.h"
#include "start/start.h"

namespace veltra::formula::anova {
namespace {

using inference::wald::LinearNote;
using inference::wald::LinearTest;
using inference::wald::Reference;
using orchestrate::FactorColumnMap;
using orchestrate::NumericColumnMap;
using orchestrate::Prepared;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the columns through the request layer to a lowered model, printing the error text if a
// step fails. REML is left unset by default; the random-slope fixture passes false to get maximum
// likelihood, whose values can be compared across different fixed parts.
Prepared prepare(const std::string& formula, NumericColumnMap numeric, FactorColumnMap factors,
                 spec::Family family, std::optional<bool> reml = std::nullopt) {
  auto table = orchestrate::table_of(std::move(numeric), std::move(factors));
  EXPECT_TRUE(table.has_value()) << table.error();
  auto prepared = orchestrate::lower_with(formula, *table, family, "hessian", 1, std::nullopt,
                                          std::nullopt, std::nullopt, true, reml);
  EXPECT_TRUE(prepared.has_value()) << prepared.error();
  return std::move(*prepared);
}

// Fits the lowered model directly, without a parent. The tests use such fits both as parents and
// as the cold results that warm refits must match.
fit::Fit fit_of(const Prepared& prepared) {
  auto f = orchestrate::fit_lowered(prepared, std::nullopt);
  EXPECT_TRUE(f.has_value()) << f.error();
  return std::move(*f);
}

// Positions in the full design of the columns that were not aliased, in increasing order: flags
// false, false, false, false, true give 0, 1, 2, 3. The calls below take this list together with
// the fit it came from, and the two must match.
std::vector<std::size_t> kept_of(const fit::Fit& f) {
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < f.diagnostics.aliased.size(); ++j) {
    if (!f.diagnostics.aliased[j]) kept.push_back(j);
  }
  return kept;
}

// Counts of a Poisson model "y ~ a + b + x (+ w)": a with 3 levels, b with 2, x numeric and
// w = 2x (aliased when it enters the formula).
struct CountData {
  NumericColumnMap numeric;
  FactorColumnMap factors;
};

CountData count_data() {
  const std::size_t n = 90;
  std::vector<double> y(n), x(n), w(n);
  std::vector<std::uint32_t> a(n), b(n);
  // The seed is fixed, so the data repeat from run to run. The standard fixes the generator's
  // sequence but not how the Poisson distribution uses it, so the tests compare fits with one
  // another and do not rely on particular counts.
  std::mt19937 rng(20261212);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<std::uint32_t>(i % 3);
    // The integer divisions by 3 and 7 make b change out of step with a, so the two factors are
    // not confounded: rows 0 to 2 get level 0 and rows 3 to 5 get level 1.
    b[i] = static_cast<std::uint32_t>((i / 3 + i / 7) % 2);
    x[i] = std::sin(0.37 * static_cast<double>(i));
    // Doubling is exact in floating point, so w is an exact multiple of x and has to be aliased
    // whenever both are in the formula.
    w[i] = 2.0 * x[i];
    const double mu = std::exp(0.6 + 0.3 * a[i] - 0.4 * b[i] + 0.5 * x[i]);
    y[i] = static_cast<double>(std::poisson_distribution<int>(mu)(rng));
  }
  // Each factor is its list of level names followed by one code per row that indexes the list, so
  // code 2 of a means level r.
  return {{{"y", y}, {"x", x}, {"w", w}},
          {{"a", {{"p", "q", "r"}, a}}, {"b", {{"u", "v"}, b}}}};
}

// True for a row for which no comparison was made. A failed refit is different: its statistic and
// p-value are NaN but it keeps its degrees of freedom.
bool all_nan(const LinearTest& t) {
  return std::isnan(t.statistic) && std::isnan(t.df) && std::isnan(t.p_value);
}

// The statistic is 2(larger - smaller). For -100 against -103 that is 6, and the chi-squared tail
// on 2 degrees of freedom is exp(-6 / 2) = exp(-3). The two cases with the smaller model above
// give -6e-5 and -2e-4, one on each side of the round-off limit.
TEST(LrtTest, StatisticPValueAndNotes) {
  struct Case {
    const char* name;
    bool larger_ok, smaller_ok;
    std::uint64_t df;
    double ll_larger, ll_smaller;
    double statistic, p;  // NaN: expect NaN
    std::vector<LinearNote> notes;
  };
  const std::vector<Case> cases = {
      {"-100 against -103 on 2 df", true, true, 2, -100.0, -103.0, 6.0, std::exp(-3.0), {}},
      {"smaller above by 3e-5: silently 0", true, true, 2, -100.0, -100.0 + 3e-5, 0.0, 1.0, {}},
      {"smaller above by 1e-4: 0 with a note", true, true, 2, -100.0, -100.0 + 1e-4, 0.0, 1.0,
       {{LinearNote::LrRefitHigher{}}}},
      {"equal log-likelihoods on 0 df: no p-value", true, true, 0, -7.0, -7.0, 0.0, kNaN, {}},
      {"failed refit", true, false, 2, -100.0, -103.0, kNaN, kNaN, {{LinearNote::LrRefitFailed{}}}},
      {"failed larger model", false, true, 2, -100.0, -103.0, kNaN, kNaN,
       {{LinearNote::LrRefitFailed{}}}},
      {"infinite log-likelihood", true, true, 1, -100.0, -std::numeric_limits<double>::infinity(),
       kNaN, kNaN, {{LinearNote::LrRefitFailed{}}}},
      {"NaN log-likelihood", true, true, 1, kNaN, -3.0, kNaN, kNaN,
       {{LinearNote::LrRefitFailed{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinearTest row = lrt_test(c.larger_ok, c.smaller_ok, c.df, c.ll_larger, c.ll_smaller);
    EXPECT_EQ(row.test, inference::wald::kTestLrt);
    EXPECT_EQ(row.reference, Reference::chisq(c.df));
    // The degrees of freedom and the reference are filled in for failed refits too, since they
    // depend on the models and not on whether the fits succeeded.
    EXPECT_EQ(row.df, static_cast<double>(c.df));
    EXPECT_EQ(row.notes, c.notes);
    if (std::isnan(c.statistic)) {
      EXPECT_TRUE(std::isnan(row.statistic));
    } else {
      EXPECT_EQ(row.statistic, c.statistic);
      // Negative zero compares equal to 0.0, so the sign needs its own check; a clamped or zero
      // statistic must not print with a minus.
      EXPECT_FALSE(std::signbit(row.statistic));
    }
    if (std::isnan(c.p)) {
      EXPECT_TRUE(std::isnan(row.p_value));
    } else {
      EXPECT_NEAR(row.p_value, c.p, 1e-15);
    }
  }
}

TEST(RemapAll, PositionsInTheColumnList) {
  const SlopeLists lists = {{2}, {}};
  const std::vector<std::size_t> with_two = {0, 2, 5};
  const std::vector<std::size_t> without_two = {0, 5};
  // Column 2 of the full design sits at position 1 of the list 0, 2, 5. The grouping without
  // slopes keeps its empty list, so the number and order of the groupings are preserved.
  EXPECT_EQ(remap_all(lists, with_two), (SlopeLists{{1}, {}}));
  // One slope column missing from the list makes the whole result absent, because the sub-model
  // could not carry that random slope.
  EXPECT_EQ(remap_all(lists, without_two), std::nullopt);
  // Without slope lists nothing can be missing, so the result is an empty list and not an absent
  // one.
  EXPECT_EQ(remap_all({}, without_two), SlopeLists{});
  // The order inside each list is kept: 5, 0 becomes 2, 0 and is not sorted.
  EXPECT_EQ(remap_all({{5, 0}, {2, 5}}, with_two), (SlopeLists{{2, 0}, {1, 2}}));
}

TEST(SlopeLists, PrimaryThenExtraGroupings) {
  // A model without random effects has no lists at all, which differs from one grouping with an
  // empty list.
  EXPECT_EQ(slope_lists(std::nullopt), SlopeLists{});
  spec::ReStructure re;
  re.primary_slopes = {3};
  re.extra_groupings = {spec::Grouping{{}, spec::Relation::Crossed, 1},
                        spec::Grouping{{1, 4}, spec::Relation::NestedWithin, 1}};
  // The extra grouping without slopes still gets an empty entry, so a list's position identifies
  // its grouping.
  EXPECT_EQ(slope_lists(re), (SlopeLists{{3}, {}, {1, 4}}));
}

TEST(RefitStart, PackedCholeskyOfEachBlock) {
  // For variances 4 and 1 with covariance 2, the factor is 2, then 2 / 2 = 1, then sqrt(1 - 1) =
  // 0. The block is singular, as a fit on the boundary can be, and must still give a finite start.
  EXPECT_EQ(detail::packed_cholesky(std::vector<double>{4.0, 2.0, 1.0}),
            (std::vector<double>{2.0, 1.0, 0.0}));
  EXPECT_EQ(detail::packed_cholesky(std::vector<double>{9.0}), std::vector<double>{3.0});
  EXPECT_EQ(detail::packed_cholesky(std::vector<double>{0.0}), std::vector<double>{0.0});
  // A positive definite 3 x 3 block: L L' gives it back.
  const std::vector<double> a = {4.0, 2.0, 0.4, 5.0, 1.0, 3.0};  // columns (0,0) (1,0) (2,0), ...
  const std::vector<double> l = detail::packed_cholesky(a);
  ASSERT_EQ(l.size(), 6u);
  // Unpacks column by column: three entries for the first column, two for the second and one for
  // the last, with zeros above the diagonal.
  const double L[3][3] = {{l[0], 0, 0}, {l[1], l[3], 0}, {l[2], l[4], l[5]}};
  const double A[3][3] = {{a[0], a[1], a[2]}, {a[1], a[3], a[4]}, {a[2], a[4], a[5]}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      for (int i = 0; i < 3; ++i) s += L[r][i] * L[c][i];
      EXPECT_NEAR(s, A[r][c], 1e-14) << r << "," << c;
    }
  }
}

// The covariance start joins the factors of the blocks: 4, 2, 1 gives 2, 1, 0 and 0.25 gives 0.5.
// One non-finite block drops the start of every block. A dispersion start is given only where the
// family estimates one and the parent's value is finite.
TEST(RefitStart, CovarianceAndDispersionRules) {
  struct Case {
    const char* name;
    spec::Family family;
    std::optional<double> held;
    std::vector<std::vector<double>> varcorr;
    double dispersion;
    std::vector<double> theta;
    std::optional<double> start_dispersion;
  };
  const std::vector<Case> cases = {
      {"Poisson: no dispersion start", spec::Family::poisson(), std::nullopt,
       {{4.0, 2.0, 1.0}, {0.25}}, 1.0, {2.0, 1.0, 0.0, 0.5}, std::nullopt},
      {"a NaN block: cold covariance start", spec::Family::poisson(), std::nullopt,
       {{4.0, 2.0, 1.0}, {kNaN}}, 1.0, {}, std::nullopt},
      {"an infinite block: cold covariance start",
       spec::Family::binomial(spec::BinomialLink::Logit), std::nullopt,
       {{std::numeric_limits<double>::infinity()}}, 1.0, {}, std::nullopt},
      {"no random effects", spec::Family::poisson(), std::nullopt, {}, 1.0, {}, std::nullopt},
      {"Gamma with a held dispersion", spec::Family::gamma(spec::GammaLink::Log), 0.5, {{1.0}},
       0.5, {1.0}, std::nullopt},
      {"Gamma with an estimated dispersion", spec::Family::gamma(spec::GammaLink::Log),
       std::nullopt, {{1.0}}, 0.3, {1.0}, 0.3},
      {"negative binomial: the parent's shape", spec::Family::negative_binomial(), std::nullopt,
       {}, 2.75, {}, 2.75},
      {"negative binomial without a finite shape", spec::Family::negative_binomial(),
       std::nullopt, {}, kNaN, {}, std::nullopt},
      {"inverse Gaussian", spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log),
       std::nullopt, {}, 0.1, {}, 0.1},
  };
  const std::vector<double> beta = {0.5, -1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lowered model stays empty apart from the family and the held dispersion, and the parent
    // apart from its blocks and its dispersion, so the expected start depends on these inputs
    // alone.
    materialize::Lowered lowered;
    lowered.spec.family = c.family;
    lowered.options.dispersion = c.held;
    fit::Fit parent;
    parent.varcorr = c.varcorr;
    parent.dispersion = c.dispersion;
    const start::StartValues start = detail::refit_start(lowered, parent, beta);
    // The coefficients pass through unchanged, also in the cases where the covariance start is
    // dropped.
    EXPECT_EQ(start.beta, beta);
    EXPECT_EQ(start.theta, c.theta);
    EXPECT_EQ(start.dispersion, c.start_dispersion);
  }
}

// The start of a sub-model is the parent's linear predictor projected on the sub-model's
// columns: a covariate's origin moves the parent's intercept but not this start.
TEST(RefitStart, ProjectedStartDoesNotMoveWithADroppedColumnsOrigin) {
  const CountData d = count_data();
  std::vector<std::vector<double>> starts;
  for (const double shift : {0.0, 1e3, 1e6}) {
    SCOPED_TRACE(shift);
    NumericColumnMap numeric = d.numeric;
    for (auto& [name, values] : numeric) {
      // Shifting x leaves the fitted linear predictor alone but moves the parent's intercept by
      // the slope times the shift. With a slope near 0.5 and a shift of 1e6 that is about 5e5, so
      // copying the parent's coefficients would give a very poor start.
      if (name == "x") {
        for (double& v : values) v += shift;
      }
    }
    const Prepared prepared = prepare("y ~ a + b + x", numeric, d.factors, spec::Family::poisson());
    const fit::Fit parent = fit_of(prepared);
    ASSERT_TRUE(parent.diagnostics.converged);
    const materialize::Lowered& l = prepared.lowered;
    const std::vector<std::size_t> cols = {0, 1, 2, 3};  // without x
    std::vector<double> x(l.n * cols.size());
    for (std::size_t r = 0; r < l.n; ++r) {
      // Both matrices are stored row by row, so the stride is the column count: l.p in the full
      // design and 4 in the sub-design.
      for (std::size_t c = 0; c < cols.size(); ++c) x[r * cols.size() + c] = l.x[r * l.p + cols[c]];
    }
    starts.push_back(detail::projected_start(l, parent, kept_of(parent), x, cols.size()));
    ASSERT_EQ(starts.back().size(), cols.size());
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // The first pass has shift 0 and serves as the reference for the other two. The tolerance
      // grows with the coefficient, since forming the predictor from a shifted x loses digits.
      EXPECT_NEAR(starts.back()[c], starts.front()[c], 1e-6 * (1.0 + std::abs(starts.front()[c])));
    }
  }
}

// The start solved on the fit's triangle of its kept columns equals the projection by a QR of the
// whole sub-design, for column subsets, combinations of kept columns (type III bases), an
// aliased column among the sub-design's (exactly, or up to the aliasing tolerance) and columns
// far from their origin; a parent without finite coefficients gives no start on either route.
TEST(RefitStart, TriangleStartEqualsTheProjectionOfTheWholeSubDesign) {
  struct Case {
    const char* name;
    const char* formula;
    double w_noise;  // w = 2x + w_noise cos(i)
    double x_shift;
    // Sub-design columns over the design columns (1, 2 a; 3 b; 4 x; 5 w, aliased when it enters).
    std::vector<detail::ColumnMix> columns;
    bool finite_parent = true;
  };
  using M = detail::ColumnMix;
  // A sub-design column is a list of pairs, a design column and its factor. The pairs 1, 0.6 and
  // 2, -0.8 mean 0.6 times column 1 minus 0.8 times column 2; a single pair with factor 1 copies a
  // column.
  const std::vector<Case> cases = {
      {"a subset without x", "y ~ a + b + x", 0.0, 0.0,
       {M{{0, 1.0}}, M{{1, 1.0}}, M{{2, 1.0}}, M{{3, 1.0}}}},
      {"a subset without a", "y ~ a + b + x", 0.0, 0.0, {M{{0, 1.0}}, M{{3, 1.0}}, M{{4, 1.0}}}},
      {"combinations of kept columns", "y ~ a + b + x", 0.0, 0.0,
       {M{{0, 1.0}}, M{{1, 0.6}, {2, -0.8}}, M{{3, 1.0}, {4, 0.25}}}},
      {"x far from its origin", "y ~ a + b + x", 0.0, 1e4,
       {M{{0, 1.0}}, M{{1, 1.0}}, M{{2, 1.0}}, M{{3, 1.0}}}},
      {"the aliased w in place of x", "y ~ a + b + x + w", 0.0, 0.0,
       {M{{0, 1.0}}, M{{1, 1.0}}, M{{2, 1.0}}, M{{3, 1.0}}, M{{5, 1.0}}}},
      {"w aliased up to the tolerance, in place of x", "y ~ a + b + x + w", 1e-9, 0.0,
       {M{{0, 1.0}}, M{{3, 1.0}}, M{{5, 1.0}}}},
      {"the aliased w in a combination", "y ~ a + b + x + w", 0.0, 0.0,
       {M{{0, 1.0}}, M{{1, 1.0}, {5, 0.5}}, M{{2, 1.0}}}},
      {"a parent without finite coefficients", "y ~ a + b + x", 0.0, 0.0,
       {M{{0, 1.0}}, M{{1, 1.0}}, M{{2, 1.0}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountData d = count_data();
    for (auto& [name, values] : d.numeric) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The noise goes on top of the w already computed from the unshifted x, so w differs from
        // 2x by at most w_noise in a row.
        if (name == "w") values[i] += c.w_noise * std::cos(static_cast<double>(i));
        if (name == "x") values[i] += c.x_shift;
      }
    }
    const Prepared prepared = prepare(c.formula, d.numeric, d.factors, spec::Family::poisson());
    fit::Fit parent = fit_of(prepared);
    ASSERT_TRUE(parent.diagnostics.converged);
    // The coefficient is spoiled after the convergence check, so the fit itself is sound and only
    // the start has to cope with the NaN.
    if (!c.finite_parent) parent.beta[1] = kNaN;
    const std::vector<std::size_t> kept = kept_of(parent);
    materialize::Lowered l = prepared.lowered;
    // Five kept columns in every case: w must be aliased even with the 1e-9 noise, or the cases
    // with column 5 would no longer test an aliased column.
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_FALSE(detail::triangle_start(l, parent, kept, c.columns).has_value())
        << "no triangle, no start from it";
    // The triangle is attached to a copy of the lowered model and is built on the kept columns
    // only. An aliased column such as w must then be expressed through them.
    l.triangle = std::make_shared<const linalg::QrTriangle>(
        linalg::qr_triangle(l.x, l.n, l.p, kept));

    const std::size_t m = c.columns.size();
    std::vector<double> xs(l.n * m, 0.0);
    for (std::size_t r = 0; r < l.n; ++r) {
      for (std::size_t j = 0; j < m; ++j) {
        // Forms the combined columns explicitly, row by row, so that the reference route works on
        // the whole sub-design and needs no triangle.
        for (const auto& [col, v] : c.columns[j]) xs[r * m + j] += v * l.x[r * l.p + col];
      }
    }
    const std::vector<double> by_qr = detail::projected_start(l, parent, kept, xs, m);
    const std::optional<std::vector<double>> by_triangle =
        detail::triangle_start(l, parent, kept, c.columns);
    // With a triangle present the result has a value even for the non-finite parent; it is then an
    // empty vector. An absent value means that this route was not available.
    ASSERT_TRUE(by_triangle.has_value());
    ASSERT_EQ(by_triangle->size(), by_qr.size());
    EXPECT_EQ(by_qr.empty(), !c.finite_parent);
    // The tolerance follows the largest coefficient, and at least 1, because an ill-conditioned
    // column carries its rounding error into the other coefficients.
    double size = 1.0;
    for (double v : by_qr) size = std::max(size, std::abs(v));
    for (std::size_t j = 0; j < by_qr.size(); ++j) {
      EXPECT_NEAR((*by_triangle)[j], by_qr[j], 1e-9 * size) << "column " << j;
    }
  }
}

// A warm start from which the quadrature fit of a sub-model stops at a worse optimum, reported
// as converged: binomial, 7 nodes, y ~ f + h + (1 | g) on 41 rows, started at the coefficients
// and variance of a parent with a covariate x + 31. lme4 with 7 nodes reaches -17.7510280235,
// variance 1.37337 (tests/reference/lrt_origin/poisson_results.txt); the start below stops at
// -19.8832 (variance 1018). The refit notices that it ended below the model's fixed part alone
// (-17.95085, statsmodels' GLM) and starts again cold.
TEST(Refit, WarmFitBelowItsFixedPartStartsAgainCold) {
  const std::vector<double> y = {1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0,
                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1};
  const std::vector<std::uint32_t> f = {1, 1, 2, 1, 1, 1, 1, 0, 2, 1, 1, 0, 0, 0, 2, 1, 1, 1, 1, 2, 0,
                                        0, 0, 1, 1, 1, 0, 1, 1, 2, 0, 2, 2, 0, 2, 0, 2, 2, 1, 2, 0};
  const std::vector<std::uint32_t> h = {0, 0, 2, 1, 1, 1, 2, 1, 0, 1, 1, 2, 0, 2, 2, 1, 2, 1, 2, 1, 1,
                                        2, 2, 1, 0, 2, 2, 1, 1, 1, 0, 2, 2, 1, 2, 0, 1, 1, 2, 0, 2};
  const std::vector<std::uint32_t> g = {2,  8,  29, 1,  29, 15, 27, 21, 12, 23, 18, 11, 21, 25,
                                        1,  13, 25, 27, 13, 3,  7,  26, 13, 2,  6,  16, 27, 2,
                                        9,  24, 2,  6,  18, 2,  8,  0,  27, 20, 6,  1,  29};
  // The codes in g index this list and go up to 29, so it needs 30 names, whether or not every
  // level occurs in the 41 rows.
  std::vector<std::string> groups;
  for (int j = 0; j < 30; ++j) groups.push_back("G" + std::to_string(j));
  auto table = orchestrate::table_of(
      {{"y", y}},
      {{"f", {{"F0", "F1", "F2"}, f}}, {"h", {{"H0", "H1", "H2"}, h}}, {"g", {groups, g}}});
  ASSERT_TRUE(table.has_value()) << table.error();
  auto prepared = orchestrate::lower_with("y ~ f + h + (1 | g)", *table,
                                          spec::Family::binomial(spec::BinomialLink::Logit),
                                          "hessian", 7, std::nullopt, std::nullopt, std::nullopt,
                                          false, std::nullopt);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const materialize::Lowered& l = prepared->lowered;
  ASSERT_EQ(l.p, 5u);
  const std::vector<double> beta = {-47.8848, -2.6015, -2.314, -4.0339, 1.9437};
  const double theta = 4.5683;
  fit::Fit parent;
  // The parent stores a variance while the start needs its Cholesky factor. Squaring here lets the
  // refit's square root bring back 4.5683, the same start that the direct fit below uses.
  parent.varcorr = {{theta * theta}};
  parent.dispersion = 1.0;

  // The fixture: from this start alone the fit stops at the worse optimum.
  fit::FitOptions options = l.options;
  options.targets.clear();
  options.wald_se = fit::kWaldSeRx;
  const fit::Fit stuck = fit::fit_warm(l.x, l.y, l.n, l.p, l.spec, l.ids,
                                       start::StartValues{beta, {theta}, std::nullopt}, options);
  // If this start stopped leading to the worse optimum, the refit below would succeed without
  // having to restart, and the test would prove nothing. These two checks keep the fixture honest.
  ASSERT_TRUE(stuck.diagnostics.converged);
  EXPECT_NEAR(stuck.loglik, -19.8832, 1e-4);

  // The sub-model is the full design itself, with one empty slope list for the one grouping, so
  // the start is the only thing that sets this refit apart from an ordinary fit.
  const fit::Fit sub = refit(l, parent, l.x, l.p, SlopeLists{{}}, beta);
  EXPECT_TRUE(sub.diagnostics.converged);
  // The model with zero variance is its fixed part alone, so a true maximum cannot lie below that
  // value. -19.8832 is below -17.95085, which shows that the warm fit went wrong; -17.7510 is
  // above it.
  EXPECT_NEAR(sub.loglik, -17.7510280235, 1e-7);
  ASSERT_EQ(sub.varcorr.size(), 1u);
  EXPECT_NEAR(sub.varcorr[0][0], 1.37337, 1e-3);
}

// A refit from the parent's optimum on a crossed Poisson model with many tail levels takes that
// start as next to its optimum: no gradient search (each of whose gradients inverts the tail),
// where the same warm start taken without that knowledge runs one; the same log-likelihood.
TEST(Refit, StartAtTheParentsOptimumSkipsTheColdStages) {
  // With 1200 rows over 600 and 450 levels, a level has about two or three rows. That keeps both
  // groupings large and the cost of the gradients noticeable.
  const std::size_t n = 1200, la = 600, lb = 450;
  std::vector<double> y(n), x(n);
  std::vector<std::uint32_t> a(n), b(n);
  std::mt19937 rng(31);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> ra(la), rb(lb);
  for (double& v : ra) v = 0.4 * normal(rng);
  for (double& v : rb) v = 0.3 * normal(rng);
  // The draws for a, b, x and y share one generator, so changing their order changes the data set.
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<std::uint32_t>(rng() % la);
    b[i] = static_cast<std::uint32_t>(rng() % lb);
    x[i] = normal(rng);
    y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(0.5 + 0.3 * x[i] + ra[a[i]] + rb[b[i]]))(rng));
  }
  std::vector<std::string> na, nb;
  for (std::size_t j = 0; j < la; ++j) na.push_back("a" + std::to_string(j));
  for (std::size_t j = 0; j < lb; ++j) nb.push_back("b" + std::to_string(j));
  const Prepared prepared = prepare("y ~ x + (1 | a) + (1 | b)", {{"y", y}, {"x", x}},
                                    {{"a", {na, a}}, {"b", {nb, b}}}, spec::Family::poisson());
  const fit::Fit parent = fit_of(prepared);
  ASSERT_TRUE(parent.diagnostics.converged);
  const materialize::Lowered& l = prepared.lowered;
  // Design, groupings and coefficients are the parent's own, so the start is its optimum. There is
  // one empty slope list per grouping, since both have an intercept only.
  const fit::Fit near = refit(l, parent, l.x, l.p, SlopeLists{{}, {}}, parent.beta);
  ASSERT_TRUE(near.diagnostics.converged);
  fit::FitOptions options = l.options;
  options.targets.clear();
  options.wald_se = fit::kWaldSeNone;
  options.satterthwaite = false;
  // Starts from the same coefficients and covariance factors, but through the general entry point,
  // which is not told that they lie at an optimum.
  const fit::Fit plain = fit::fit_warm(l.x, l.y, l.n, l.p, l.spec, l.ids,
                                       detail::refit_start(l, parent, parent.beta), options);
  ASSERT_TRUE(plain.diagnostics.converged);
  EXPECT_EQ(near.diagnostics.n_grad, 0u);
  // Shows that the gradient search would run on this model, so the zero count above comes from the
  // refit's shortcut and not from an easy problem.
  EXPECT_GT(plain.diagnostics.n_grad, 0u);
  EXPECT_NEAR(near.loglik, plain.loglik, 1e-6);
}

// Holds one converged parent with its lowered model and kept columns. GoogleTest builds a new
// fixture for each test, so the parent is fitted again each time, and a test may edit its
// hypotheses without touching another test.
class PoissonLrt : public ::testing::Test {
 protected:
  void SetUp() override {
    const CountData d = count_data();
    prepared_ = prepare("y ~ a + b + x", d.numeric, d.factors, spec::Family::poisson());
    fit_ = fit_of(prepared_);
    // A fatal failure during set-up keeps the test body from running, so the tests can rely on a
    // converged parent.
    ASSERT_TRUE(fit_.diagnostics.converged);
    kept_ = kept_of(fit_);
    ASSERT_EQ(kept_.size(), 5u);  // (Intercept) aq ar bv x
  }
  // Returns a fresh list in the order a, b, x; several tests overwrite one entry of it to reach a
  // special row. Matrix columns run over the kept columns.
  std::vector<hypotheses::TermHypothesis> type3() const {
    return hypotheses::type3_with(prepared_.lowered, kept_, hypotheses::zapsmall);
  }
  // Type II hypotheses also depend on the parent's covariance, so they belong to this fit and not
  // only to the design.
  std::vector<hypotheses::TermHypothesis> type2() const {
    return hypotheses::type2_vcov(prepared_.lowered, kept_, fit_.vcov);
  }
  Prepared prepared_;
  fit::Fit fit_;
  std::vector<std::size_t> kept_;
};

// Each main effect of an additive model is a column subset in both tables: three refits in all,
// and the type II rows are the type III rows.
TEST_F(PoissonLrt, TypeThreeThenTypeTwoShareThreeFits) {
  // One cache serves both calls. The second call finds its three column sets already there, which
  // is why the count stays at 3.
  SubsetFits cache;
  const LrtRows three = lrt_rows(prepared_.lowered, fit_, kept_, true, type3(), cache);
  EXPECT_EQ(cache.fits.size(), 3u);
  const LrtRows two = lrt_rows(prepared_.lowered, fit_, kept_, false, type2(), cache);
  ASSERT_EQ(cache.fits.size(), 3u);
  // The key is the list of columns left in the sub-model: dropping a removes columns 1 and 2,
  // dropping b removes 3, dropping x removes 4. Entries appear in the order of the terms.
  EXPECT_EQ(cache.fits[0].first, (std::vector<std::size_t>{0, 3, 4}));
  EXPECT_EQ(cache.fits[1].first, (std::vector<std::size_t>{0, 1, 2, 4}));
  EXPECT_EQ(cache.fits[2].first, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(three.notes.empty());
  EXPECT_TRUE(two.notes.empty());
  ASSERT_EQ(three.rows.size(), 3u);
  ASSERT_EQ(two.rows.size(), 3u);
  const std::vector<double> df = {2.0, 1.0, 1.0};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const LinearTest& r3 = three.rows[k];
    const LinearTest& r2 = two.rows[k];
    EXPECT_EQ(r3.test, inference::wald::kTestLrt);
    EXPECT_TRUE(r3.notes.empty());
    EXPECT_EQ(r3.df, df[k]);
    EXPECT_GT(r3.statistic, 0.0);
    // Exact equality is right here, because both rows come from the same cached fit; a second
    // refit could differ in the last digits.
    EXPECT_EQ(r2.statistic, r3.statistic);
    EXPECT_EQ(r2.p_value, r3.p_value);
    EXPECT_EQ(r2.df, r3.df);
    EXPECT_EQ(r2.reference, r3.reference);
    // The refit is the model without the term's columns; warm or cold, one maximum.
    const fit::Fit& sub = cache.fits[k].second;
    // Ties the row to the cached fit at the same position, so a statistic taken from the wrong
    // sub-model would show.
    EXPECT_NEAR(r3.statistic, 2.0 * (fit_.loglik - sub.loglik), 1e-12);
  }
}

TEST_F(PoissonLrt, SubsetRefitsMatchColdFitsAndAreMadeOnce) {
  SubsetFits cache;
  // Asking for every kept column asks for the parent itself, so nothing is fitted and nothing is
  // stored.
  fit_subset(prepared_.lowered, fit_, kept_, kept_, {}, cache);
  EXPECT_TRUE(cache.fits.empty()) << "the parent serves for all kept columns";
  const std::vector<std::size_t> cols = {0, 3, 4};  // without a
  fit_subset(prepared_.lowered, fit_, kept_, cols, {}, cache);
  // The repeated call has to find the stored entry; the size of 1 below shows that it did.
  fit_subset(prepared_.lowered, fit_, kept_, cols, {}, cache);
  ASSERT_EQ(cache.fits.size(), 1u);
  const fit::Fit& sub = cache.fits[0].second;
  // A refit reports no per-coefficient inference.
  for (double se : sub.se) EXPECT_TRUE(std::isnan(se));
  const CountData d = count_data();
  const fit::Fit cold = fit_of(prepare("y ~ b + x", d.numeric, d.factors, spec::Family::poisson()));
  ASSERT_EQ(sub.beta.size(), cold.beta.size());
  // The refit started from the parent and this one did not, yet they must agree to 1e-9, so the
  // warm start affects the path and not the answer.
  for (std::size_t j = 0; j < cold.beta.size(); ++j) EXPECT_NEAR(sub.beta[j], cold.beta[j], 1e-9);
  EXPECT_NEAR(sub.loglik, cold.loglik, 1e-9 * std::abs(cold.loglik));
}

TEST_F(PoissonLrt, HypothesisWithNothingKeptToTestComparesTheFitWithItself) {
  std::vector<hypotheses::TermHypothesis> hyps = type3();
  // A zero row constrains nothing, so the sub-model is the parent: 2(l - l) = 0 on 0 degrees of
  // freedom, where a p-value is not defined. No refit is made for it.
  hyps[1].l.setZero();  // one row, zero at every kept column
  SubsetFits cache;
  const LrtRows out = lrt_rows(prepared_.lowered, fit_, kept_, true, hyps, cache);
  const LinearTest& row = out.rows[1];
  EXPECT_EQ(row.statistic, 0.0);
  EXPECT_EQ(row.df, 0.0);
  EXPECT_TRUE(std::isnan(row.p_value));
  EXPECT_TRUE(row.notes.empty());
  EXPECT_EQ(row.reference, Reference::chisq(0));
  EXPECT_EQ(cache.fits.size(), 2u) << "only a and x were refitted";
}

TEST_F(PoissonLrt, IllConditionedHypothesisIsANaNRowWithATableNote) {
  // The rounded hypothesis of x also constrains b's column, so it constrains two directions
  // where the exact one constrains one.
  std::vector<hypotheses::TermHypothesis> hyps = type3();
  hyps[2].label = "x (edited)";
  // Row 0 picks x, kept column 4, and row 1 picks b, kept column 3. The rank is then 2, while the
  // true hypothesis of x has rank 1, and that mismatch is what blocks the sub-model.
  hyps[2].l = hypotheses::RowMatrix::Zero(2, 5);
  hyps[2].l(0, 4) = 1.0;
  hyps[2].l(1, 3) = 1.0;
  SubsetFits cache;
  const LrtRows out = lrt_rows(prepared_.lowered, fit_, kept_, true, hyps, cache);
  ASSERT_EQ(out.rows.size(), 3u);
  EXPECT_TRUE(all_nan(out.rows[2]));
  EXPECT_TRUE(out.rows[2].notes.empty());
  EXPECT_EQ(out.rows[2].test, inference::wald::kTestLrt);
  // The explanation goes to the table and not to the row, and it uses the hypothesis's label, here
  // the edited one.
  EXPECT_EQ(out.notes, std::vector<std::string>{
                           "The model under the hypothesis of x (edited) could not be built (the "
                           "hypothesis is too ill-conditioned), so its statistic and its p-value "
                           "are NaN."});
  // One row that cannot be built leaves the others alone: a and b are still refitted and tested.
  EXPECT_GT(out.rows[0].statistic, 0.0);
  EXPECT_GT(out.rows[1].statistic, 0.0);
}

TEST_F(PoissonLrt, NonFiniteHypothesisIsANaNRowWithoutRefit) {
  std::vector<hypotheses::TermHypothesis> hyps = type3();
  // A single NaN in the matrix is enough. The row must be caught before a sub-model is built from
  // it, so only b and x are refitted, which gives the count of 2 below.
  hyps[0].l(0, 1) = kNaN;
  SubsetFits cache;
  const LrtRows out = lrt_rows(prepared_.lowered, fit_, kept_, true, hyps, cache);
  EXPECT_TRUE(all_nan(out.rows[0]));
  EXPECT_TRUE(out.rows[0].notes.empty());
  EXPECT_EQ(cache.fits.size(), 2u);
}

// A parent that did not converge refits nothing; the aliased term keeps its notes.
TEST(LrtRows, NonConvergedParentRefitsNothing) {
  const CountData d = count_data();
  const Prepared prepared = prepare("y ~ a + x + w", d.numeric, d.factors, spec::Family::poisson());
  fit::Fit f = fit_of(prepared);
  // Columns are the intercept, two for a, then x and w. Since w = 2x comes last, w is the one
  // marked as aliased.
  ASSERT_EQ(f.diagnostics.aliased, (std::vector<bool>{false, false, false, false, true}));
  const std::vector<std::size_t> kept = kept_of(f);
  // The flag is cleared by hand after a good fit, so the estimates are usable and only the flag
  // can stop the refits.
  f.diagnostics.converged = false;
  for (bool type3 : {true, false}) {
    SCOPED_TRACE(type3 ? "III" : "II");
    const auto hyps = type3 ? hypotheses::type3_with(prepared.lowered, kept, hypotheses::zapsmall)
                            : hypotheses::type2_vcov(prepared.lowered, kept, f.vcov);
    ASSERT_EQ(hyps.size(), 3u);
    // With its one column aliased, w leaves no row to test; its matrix is empty in both tables.
    ASSERT_EQ(hyps[2].l.rows(), 0);
    SubsetFits cache;
    const LrtRows out = lrt_rows(prepared.lowered, f, kept, type3, hyps, cache);
    EXPECT_TRUE(cache.fits.empty());
    EXPECT_EQ(out.notes,
              std::vector<std::string>{"No model was refitted, so every likelihood-ratio "
                                       "statistic and p-value is NaN."});
    ASSERT_EQ(out.rows.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(out.rows[k].test, inference::wald::kTestLrt);
      EXPECT_TRUE(all_nan(out.rows[k]));
      // Without refits the degrees of freedom are unknown, so the rows carry a reference on 0
      // degrees of freedom beside their NaN values.
      EXPECT_EQ(out.rows[k].reference, Reference::chisq(0));
    }
    EXPECT_TRUE(out.rows[0].notes.empty());
    EXPECT_EQ(out.rows[2].notes, std::vector<LinearNote>{{LinearNote::Aliased{4}}});
  }
}

// The same aliased term in a converged fit: a `test` 2 row with its notes; the others refit.
TEST(LrtRows, AliasedTermInBothTables) {
  const CountData d = count_data();
  const Prepared prepared = prepare("y ~ a + x + w", d.numeric, d.factors, spec::Family::poisson());
  const fit::Fit f = fit_of(prepared);
  const std::vector<std::size_t> kept = kept_of(f);
  SubsetFits cache;
  for (bool type3 : {true, false}) {
    SCOPED_TRACE(type3 ? "III" : "II");
    const auto hyps = type3 ? hypotheses::type3_with(prepared.lowered, kept, hypotheses::zapsmall)
                            : hypotheses::type2_vcov(prepared.lowered, kept, f.vcov);
    const LrtRows out = lrt_rows(prepared.lowered, f, kept, type3, hyps, cache);
    ASSERT_EQ(out.rows.size(), 3u);
    EXPECT_TRUE(out.notes.empty());
    EXPECT_EQ(out.rows[2].test, inference::wald::kTestLrt);
    EXPECT_TRUE(all_nan(out.rows[2]));
    EXPECT_EQ(out.rows[2].notes, std::vector<LinearNote>{{LinearNote::Aliased{4}}});
    EXPECT_GT(out.rows[0].statistic, 0.0);
    if (type3) {
      EXPECT_GT(out.rows[1].statistic, 0.0);
    } else {
      // Type II adjusts x for w = 2 x: x adds nothing, and no model is fitted for it.
      EXPECT_TRUE(all_nan(out.rows[1]));
      EXPECT_EQ(out.rows[1].notes, std::vector<LinearNote>{{LinearNote::Spanned{}}});
    }
  }
  // The model without a serves both tables, and the model without x is needed by type III alone.
  // The rows of w and the type II row of x add no fit.
  EXPECT_EQ(cache.fits.size(), 2u);
}

// A linear mixed model with a random slope on x, fitted by maximum likelihood. The row of x
// falls back to the Wald test; the row of z compares with the model refitted without z, whose
// slope list follows x to its new position.
class RandomSlope : public ::testing::Test {
 protected:
  static NumericColumnMap columns(std::vector<std::uint32_t>& g) {
    const std::size_t n = 160;
    // The generator is created inside the function, so the two calls in the set-up return
    // identical data. With a shared generator the parent and the smaller model would be fitted to
    // different samples.
    std::mt19937 rng(7);
    std::normal_distribution<double> z01(0.0, 1.0);
    std::vector<double> u0(8), u1(8);
    for (std::size_t k = 0; k < 8; ++k) {
      u0[k] = 0.8 * z01(rng);
      u1[k] = 0.5 * z01(rng);
    }
    std::vector<double> y(n), x(n), z(n);
    g.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      g[i] = static_cast<std::uint32_t>(i % 8);
      x[i] = z01(rng);
      z[i] = z01(rng);
      // The slope on x varies by group around 0.6, so the random slope is real and the fit stays
      // away from a zero variance; z has a fixed effect only.
      y[i] = 1.0 + u0[g[i]] + (0.6 + u1[g[i]]) * x[i] + 0.25 * z[i] + 0.7 * z01(rng);
    }
    return {{"y", y}, {"x", x}, {"z", z}};
  }
  void SetUp() override {
    std::vector<std::uint32_t> g;
    NumericColumnMap numeric = columns(g);
    FactorColumnMap factors = {{"g", {{"1", "2", "3", "4", "5", "6", "7", "8"}, g}}};
    // Maximum likelihood is required, because the row of z compares models with different fixed
    // parts.
    prepared_ = prepare("y ~ x + z + (x | g)", numeric, factors, spec::Family::gaussian(), false);
    fit_ = fit_of(prepared_);
    ASSERT_TRUE(fit_.diagnostics.converged);
    kept_ = kept_of(fit_);
    NumericColumnMap sub_numeric = columns(g);
    // An independent fit of the model without z, made without the parent. It is the reference for
    // the refit behind the row of z.
    sub_ = fit_of(
        prepare("y ~ x + (x | g)", sub_numeric, factors, spec::Family::gaussian(), false));
  }
  Prepared prepared_;
  fit::Fit fit_;
  fit::Fit sub_;
  std::vector<std::size_t> kept_;
};

TEST_F(RandomSlope, SlopeRowIsWaldAndTheOtherRowRefits) {
  // Column 1 of the design is x. Dropping it would leave the random slope without its column, the
  // case in which the slope lists cannot be remapped and the row has to use another test.
  ASSERT_EQ(prepared_.lowered.spec.re->primary_slopes, (std::vector<std::uint32_t>{1}));
  SubsetFits cache;
  for (bool type3 : {true, false}) {
    SCOPED_TRACE(type3 ? "III" : "II");
    const auto hyps = type3 ? hypotheses::type3_with(prepared_.lowered, kept_, hypotheses::zapsmall)
                            : hypotheses::type2_vcov(prepared_.lowered, kept_, fit_.vcov);
    const LrtRows out = lrt_rows(prepared_.lowered, fit_, kept_, type3, hyps, cache);
    ASSERT_EQ(out.rows.size(), 2u);
    EXPECT_TRUE(out.notes.empty());
    const LinearTest& x = out.rows[0];
    const std::vector<double> l = {0.0, 1.0, 0.0};
    // The row vector 0, 1, 0 picks the coefficient of x, so this is the one-degree Wald
    // chi-squared test that the fallback row must reproduce in both tables.
    const LinearTest wald = inference::wald::wald_chisq(fit_.beta, fit_.diagnostics.aliased,
                                                        fit_.vcov, l, 1);
    EXPECT_EQ(x.test, inference::wald::kTestChisq);
    EXPECT_NEAR(x.statistic, wald.statistic, 1e-9 * wald.statistic);
    EXPECT_EQ(x.notes, std::vector<LinearNote>{{LinearNote::LrRandomSlope{}}});
    const LinearTest& z = out.rows[1];
    EXPECT_EQ(z.test, inference::wald::kTestLrt);
    EXPECT_TRUE(z.notes.empty());
    EXPECT_EQ(z.df, 1.0);
    // Warm and cold starts end at the same maximum up to the optimizer's tolerance.
    EXPECT_NEAR(z.statistic, 2.0 * (fit_.loglik - sub_.loglik), 1e-5);
  }
  // One fit for both tables: z is a single column with the same hypothesis in each, and x is never
  // refitted. The columns left are the intercept and x, so the slope still points at position 1.
  ASSERT_EQ(cache.fits.size(), 1u);
  EXPECT_EQ(cache.fits[0].first, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace veltra::formula::anova
