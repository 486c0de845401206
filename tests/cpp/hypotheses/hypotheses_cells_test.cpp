// X'Z of the full-indicator design kept by cells against X'Z column by column from the fully
// coded columns.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "formula/materialize.h"
#include "formula/parse.h"

namespace veltra::formula::hypotheses {
namespace {

using materialize::Column;
using materialize::Lowered;
using materialize::Table;

// n rows: two-level factors a0..a5, a three-level factor f, numbers x, xz (zero on some rows) and
// xp (positive); codes drawn at random, so small n leaves cells of the larger products empty.
Table table(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Table t;
  t.n_rows = n;
  std::vector<double> x(n), xz(n), xp(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
    xz[i] = i % 3 == 0 ? 0.0 : x[i] * 2.0 + 0.25;
    xp[i] = 0.5 + static_cast<double>(rng() % 1000) / 100.0;
    y[i] = static_cast<double>(rng() % 1000) / 250.0;
  }
  for (int v = 0; v < 6; ++v) {
    std::vector<std::uint32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint32_t>(rng() % 2);
    t.columns.emplace_back("a" + std::to_string(v), Column::factor({"A", "B"}, codes));
  }
  std::vector<std::uint32_t> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint32_t>(rng() % 3);
  t.columns.emplace_back("f", Column::factor({"P", "Q", "R"}, f));
  t.columns.emplace_back("x", Column::numeric(x));
  t.columns.emplace_back("xz", Column::numeric(xz));
  t.columns.emplace_back("xp", Column::numeric(xp));
  t.columns.emplace_back("y", Column::numeric(y));
  return t;
}

Lowered lower(const std::string& formula, const Table& t) {
  auto parsed = parse::parse(formula);
  EXPECT_TRUE(parsed.has_value()) << formula;
  auto lowered = materialize::materialize(*parsed, t, 0, 0);
  EXPECT_TRUE(lowered.has_value()) << formula << ": " << lowered.error().display();
  return std::move(*lowered);
}

struct Case {
  const char* formula;
  std::size_t rows;
};

// Designs of several factors (full products on filled and on sparse cells, a three-level
// factor), numbers crossed with factors, a term coded by contrasts, no intercept, a transform
// and a product that is not hierarchical.
const Case kCases[] = {
    {"y ~ a0 * a1 * a2", 40},
    {"y ~ a0 * a1 * a2 * a3", 64},
    {"y ~ a0 * a1 * a2 * a3 * a4", 24},
    {"y ~ a0 * a1 * f * a2", 30},
    {"y ~ x * f * a0", 50},
    {"y ~ a0 * a1 + x + x:a0", 30},
    {"y ~ x + x:f", 20},
    {"y ~ 0 + f:x + a0", 20},
    {"y ~ f * a0 + xz:f", 25},
    {"y ~ log(xp) * f", 20},
    {"y ~ a0:a1 + a2", 20},
    {"y ~ x * xz * xp", 30},
};

TEST(RdxCells, CrossProductEqualsTheFullyCodedColumns) {
  for (const Case& c : kCases) {
    const Table t = table(c.rows, 7);
    const Lowered l = lower(c.formula, t);
    // Z directly: "(Intercept)" and each term fully coded.
    materialize::NamedColumns z;
    auto parsed = parse::parse(c.formula);
    if (parsed->intercept) z.emplace_back("(Intercept)", std::vector<double>(c.rows, 1.0));
    for (const auto& term : l.terms) {
      auto columns = materialize::interaction_columns(term.vars, std::vector<bool>(term.vars.size(), true), t);
      ASSERT_TRUE(columns.has_value());
      for (auto& named : *columns) z.push_back(std::move(named));
    }
    ASSERT_EQ(l.rdx.cols(), z.size()) << c.formula;
    ASSERT_EQ(l.rdx.names.size(), z.size()) << c.formula;
    std::vector<double> cells(l.rdx.cells());
    std::vector<double> expanded(l.rdx.cols());
    for (std::size_t k = 0; k < z.size(); ++k) {
      ASSERT_EQ(l.rdx.names[k], z[k].first) << c.formula;
      const Eigen::VectorXd column = l.rdx.column(k);
      bool zero = true;
      for (std::size_t j = 0; j < l.p; ++j) {
        double want = 0.0;
        for (std::size_t i = 0; i < c.rows; ++i) want += l.x[i * l.p + j] * z[k].second[i];
        const double got = column(static_cast<Eigen::Index>(j));
        EXPECT_NEAR(got, want, 1e-12 * (1.0 + std::abs(want))) << c.formula << " " << z[k].first;
        zero = zero && want == 0.0;
      }
      EXPECT_EQ(l.rdx.column_is_zero(k), zero) << c.formula << " " << z[k].first;
    }
    // The recipe over all columns at once (one row of X'Z) agrees with the column sums.
    for (std::size_t j = 0; j < l.p; ++j) {
      for (std::size_t s = 0; s < cells.size(); ++s) {
        cells[s] = l.rdx.cross(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(s));
      }
      l.rdx.expand(cells, expanded);
      for (std::size_t k = 0; k < z.size(); ++k) {
        EXPECT_NEAR(expanded[k], l.rdx.column(k)(static_cast<Eigen::Index>(j)), 1e-12)
            << c.formula << " " << z[k].first;
        EXPECT_NEAR(l.rdx.value(k, cells), expanded[k], 1e-12) << c.formula << " " << z[k].first;
      }
    }
  }
}

}  // namespace
}  // namespace veltra::formula::hypotheses
