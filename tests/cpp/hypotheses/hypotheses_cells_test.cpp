// X'Z of the full-indicator design kept by cells, and type III built on those cells, against the
// direct constructions: X'Z column by column from the fully coded columns, and type III on L
// itself.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "formula/hypotheses/hypotheses.h"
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

// The columns a least-squares fit keeps: each column not (numerically) in the span of the
// columns kept before it.
std::vector<std::size_t> independent_columns(const Lowered& l) {
  std::vector<Eigen::VectorXd> basis;
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < l.p; ++j) {
    Eigen::VectorXd c(static_cast<Eigen::Index>(l.n));
    for (std::size_t i = 0; i < l.n; ++i) c(static_cast<Eigen::Index>(i)) = l.x[i * l.p + j];
    const double norm = c.norm();
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& b : basis) c -= b.dot(c) * b;
    }
    if (norm > 0.0 && c.norm() > 1e-9 * norm) {
      basis.push_back(c / c.norm());
      kept.push_back(j);
    }
  }
  return kept;
}

struct Case {
  const char* formula;
  std::size_t rows;
};

// Designs of several factors (full products on filled and on sparse cells, wide products on
// far fewer rows than cells, a three-level factor), numbers crossed with factors, a term coded
// by contrasts, no intercept, a transform and a product that is not hierarchical.
const Case kCases[] = {
    {"y ~ a0 * a1 * a2", 40},
    {"y ~ a0 * a1 * a2 * a3", 64},
    {"y ~ a0 * a1 * a2 * a3 * a4", 24},
    {"y ~ a0 * a1 * a2 * a3 * a4 * a5", 20},
    {"y ~ f * a0 * a1 * a2 * a3", 12},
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

// Both routes give the same matrices, rounded the same way: the cells' road rounds what it
// reads out with the scale of the whole matrix, and both orthogonalise unrounded columns.
void expect_same_routes(const Lowered& l, const std::vector<TermHypothesis>& direct,
                        const std::vector<TermHypothesis>& cells, const std::string& what) {
  ASSERT_EQ(direct.size(), cells.size()) << what;
  for (std::size_t term = 0; term < direct.size(); ++term) {
    const RowMatrix& a = direct[term].l;
    const RowMatrix& b = cells[term].l;
    ASSERT_EQ(direct[term].label, cells[term].label);
    ASSERT_EQ(a.rows(), b.rows()) << what << " " << direct[term].label;
    ASSERT_EQ(a.cols(), b.cols());
    if (a.size() == 0) continue;
    EXPECT_LE((a - b).cwiseAbs().maxCoeff(), 1e-9 * a.cwiseAbs().maxCoeff())
        << what << " " << direct[term].label << "\n"
        << a << "\nvs\n"
        << b;
  }
  (void)l;
}

TEST(RdxCells, TypeThreeOnCellsEqualsTypeThreeOnL) {
  for (const Case& c : kCases) {
    for (std::uint32_t seed : {3u, 11u}) {
      const Table t = table(c.rows, seed);
      const Lowered l = lower(c.formula, t);
      const std::vector<std::size_t> kept = independent_columns(l);
      for (Rounding rounding : {zapsmall, zap}) {
        const auto direct = type3_with(l, kept, rounding, std::numeric_limits<std::size_t>::max());
        const auto cells = type3_with(l, kept, rounding, 0);
        expect_same_routes(l, direct, cells, std::string(c.formula) + " seed " + std::to_string(seed));
      }
    }
  }
}

// Full products of two-level factors around the switch (L of r x k entries formed itself up to
// the given size): just below it L is formed, just above the cells are used, and the two agree,
// with every cell filled (two rows each: the 7th digit holds exact halves such as 2^-7 / 2) and
// with cells left empty (their interaction columns aliased).
TEST(RdxCells, RoutesAgreeJustBelowAndJustAboveTheSwitch) {
  for (int factors : {5, 6}) {
    for (bool empty : {false, true}) {
      const std::size_t cells = std::size_t{1} << factors;
      std::mt19937 rng(static_cast<std::uint32_t>(factors * 10 + (empty ? 1 : 0)));
      Table t;
      std::vector<std::vector<std::uint32_t>> codes(factors);
      std::vector<double> y;
      for (std::size_t cell = 0; cell < cells; ++cell) {
        // Leave out every seventh cell when asked: its top interaction column is then aliased.
        if (empty && cell % 7 == 3) continue;
        for (int rep = 0; rep < 2; ++rep) {
          for (int v = 0; v < factors; ++v) codes[v].push_back(static_cast<std::uint32_t>(cell >> v & 1U));
          y.push_back(static_cast<double>(rng() % 1000) / 100.0);
        }
      }
      t.n_rows = y.size();
      std::string formula = "y ~ a0";
      for (int v = 0; v < factors; ++v) {
        t.columns.emplace_back("a" + std::to_string(v), Column::factor({"A", "B"}, codes[v]));
        if (v > 0) formula += " * a" + std::to_string(v);
      }
      t.columns.emplace_back("y", Column::numeric(y));
      const Lowered l = lower(formula, t);
      const std::vector<std::size_t> kept = independent_columns(l);
      EXPECT_EQ(kept.size() < l.p, empty) << formula;
      const std::size_t entries = l.rdx.cols() * kept.size();
      for (Rounding rounding : {zapsmall, zap}) {
        const auto below = type3_with(l, kept, rounding, entries);      // formed: r k <= the size
        const auto above = type3_with(l, kept, rounding, entries - 1);  // from the cells
        expect_same_routes(l, below, above,
                           formula + (empty ? " with empty cells" : "") +
                               (rounding == zapsmall ? " zapsmall" : " zap"));
      }
    }
  }
}

// A large product takes the cells' road by default: type III of 12 crossed two-level factors on
// 60 rows gives every term that keeps a column rows that test it.
TEST(RdxCells, TwelveFactorsOnFewRows) {
  const std::size_t n = 60;
  std::mt19937 rng(5);
  Table t;
  t.n_rows = n;
  std::string formula = "y ~ b0";
  for (int v = 0; v < 12; ++v) {
    std::vector<std::uint32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint32_t>(rng() % 2);
    t.columns.emplace_back("b" + std::to_string(v), Column::factor({"A", "B"}, codes));
    if (v > 0) formula += " * b" + std::to_string(v);
  }
  std::vector<double> y(n);
  for (double& v : y) v = static_cast<double>(rng() % 100);
  t.columns.emplace_back("y", Column::numeric(y));
  const Lowered l = lower(formula, t);
  EXPECT_EQ(l.rdx.cols(), 531441u);  // 3^12
  EXPECT_EQ(l.rdx.cells(), 4096u);   // 2^12
  const std::vector<std::size_t> kept = independent_columns(l);
  const auto hs = type3_with(l, kept, zapsmall);
  ASSERT_EQ(hs.size(), l.terms.size());
  std::size_t tested = 0;
  for (std::size_t term = 0; term < hs.size(); ++term) {
    const auto& range = l.terms[term];
    bool has_kept = false;
    for (std::size_t j : kept) has_kept = has_kept || (range.start <= j && j < range.end);
    if (!has_kept) {
      EXPECT_EQ(hs[term].l.rows(), 0) << hs[term].label;
      continue;
    }
    // The main effects, at least, keep their column in so sparse a design.
    if (range.vars.size() == 1) {
      EXPECT_EQ(hs[term].l.rows(), 1) << hs[term].label;
    }
    tested += hs[term].l.rows() > 0 ? 1 : 0;
    EXPECT_TRUE(hs[term].l.allFinite()) << hs[term].label;
  }
  EXPECT_GE(tested, 12u);
}

}  // namespace
}  // namespace veltra::formula::hypotheses
