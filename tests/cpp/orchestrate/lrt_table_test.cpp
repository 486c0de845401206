// Likelihood-ratio tables as the result flattening builds them: one cache of sub-model fits for
// both tables, rows labelled by their hypotheses, and a fault inside a refit shown as that
// table's error.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "formula/anova/anova.h"
#include "orchestrate/flatten.h"
#include "orchestrate/request.h"

namespace veltra::orchestrate {
namespace {

Prepared poisson_request() {
  const std::size_t n = 40;
  std::vector<double> y(n), x(n);
  std::vector<std::uint32_t> f(n);
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = static_cast<std::uint32_t>(i % 3);
    x[i] = std::cos(0.5 * static_cast<double>(i));
    y[i] = static_cast<double>((i * 7) % 5) + static_cast<double>(f[i]);
  }
  auto table = table_of({{"y", y}, {"x", x}}, {{"f", {{"a", "b", "c"}, f}}});
  EXPECT_TRUE(table.has_value());
  auto prepared = lower_with("y ~ f * x", *table, spec::Family::poisson(), "hessian", 1,
                             std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
  EXPECT_TRUE(prepared.has_value()) << prepared.error();
  return std::move(*prepared);
}

TEST(LrtTable, BothTablesShareOneCache) {
  const Prepared prepared = poisson_request();
  auto f = fit_lowered(prepared, std::nullopt);
  ASSERT_TRUE(f.has_value()) << f.error();
  formula::anova::SubsetFits cache;
  const TermTableResult three = build_term_table(prepared, *f, true, 2, cache);
  const std::size_t after_three = cache.fits.size();
  const TermTableResult two = build_term_table(prepared, *f, false, 2, cache);
  for (const auto* result : {&three, &two}) {
    const auto* table = std::get_if<formula::anova::TermTable>(result);
    ASSERT_NE(table, nullptr) << std::get<std::string>(*result);
    EXPECT_EQ(table->test, inference::wald::kTestLrt);
    EXPECT_EQ(table->reason, formula::anova::kReasonRequested);
    ASSERT_EQ(table->rows.size(), 3u);
    EXPECT_EQ(table->rows[0].label, "f");
    EXPECT_EQ(table->rows[2].label, "f:x");
    for (const auto& row : table->rows) {
      EXPECT_EQ(row.result.test, inference::wald::kTestLrt);
      EXPECT_FALSE(row.sum_sq.has_value());
      EXPECT_TRUE(std::isfinite(row.result.statistic));
    }
    // The highest-order term is the same test in both tables.
    EXPECT_EQ(table->rows[2].result.df, 2.0);
  }
  // Columns (Intercept) fb fc x fb:x fc:x. Type III: f (at x = 0) drops fb and fc, f:x drops
  // its two columns, both column subsets; x restricts a combination of x and the interaction
  // columns (a refit on a transformed design, never cached). Type II: the additive model is the
  // larger model of f and x and the smaller one of f:x (already fitted); f and x drop from it.
  EXPECT_EQ(after_three, 2u);
  ASSERT_EQ(cache.fits.size(), 4u);
  const std::vector<std::vector<std::size_t>> lists = {
      {0, 3, 4, 5}, {0, 1, 2, 3}, {0, 3}, {0, 1, 2}};
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(cache.fits[i].first, lists[i]);
  EXPECT_EQ(std::get<formula::anova::TermTable>(three).rows[2].result.statistic,
            std::get<formula::anova::TermTable>(two).rows[2].result.statistic);
}

TEST(LrtTable, FaultInsideARefitIsTheTablesError) {
  Prepared prepared = poisson_request();
  auto f = fit_lowered(prepared, std::nullopt);
  ASSERT_TRUE(f.has_value()) << f.error();
  prepared.lowered.y[3] = -1.0;  // the refits see a response the fit driver refuses
  formula::anova::SubsetFits cache;
  for (bool type3 : {true, false}) {
    const TermTableResult result = build_term_table(prepared, *f, type3, 2, cache);
    const auto* text = std::get_if<std::string>(&result);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text,
              "internal error while building the per-term table (please report it): Poisson "
              "response must be >= 0");
  }
  // The Wald tables of the same fit refit nothing and stand.
  EXPECT_TRUE(std::holds_alternative<formula::anova::TermTable>(
      build_term_table(prepared, *f, true, 1)));
}

}  // namespace
}  // namespace veltra::orchestrate
