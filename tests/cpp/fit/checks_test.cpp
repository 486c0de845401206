#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fit/checks.h"
#include "spec/model.h"

namespace veltra {
namespace {


TEST(DetectAliased, LaterDependentColumnsAreFlagged) {
  // Columns a, b, a + b, 0, c: the sum and the zero column are aliased.
  std::vector<double> x;
  for (int i = 0; i < 8; ++i) {
    const double a = std::sin(i + 0.3), b = std::cos(2.0 * i), c = i * i;
    x.insert(x.end(), {a, b, a + b, 0.0, c});
  }
  EXPECT_EQ(fit::common::detect_aliased(x, 8, 5),
            (std::vector<bool>{false, false, true, true, false}));
  EXPECT_TRUE(fit::common::detect_aliased({}, 0, 0).empty());
}

TEST(DetectAliased, SmallRemaindersAreDecidedOnTheDesign) {
  // Columns x1, x2, x1 + x2 (exactly dependent up to the rounding of the sum) and x1 plus a
  // perturbation of 1e-5 or 1e-9: the first perturbation leaves about 1e-10 of the column's
  // squared norm unexplained, well above 1e-14 (kept); the second about 1e-18 (aliased).
  struct Case {
    double perturbation;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {1e-5, {false, false, true, false}},
      {1e-9, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    std::vector<double> x;
    for (int i = 0; i < 40; ++i) {
      const double x1 = std::sin(1.7 * i + 0.2), x2 = std::cos(0.9 * i) + 0.5;
      x.insert(x.end(), {x1, x2, x1 + x2, x1 + c.perturbation * std::sin(3.1 * i * i + 1.0)});
    }
    EXPECT_EQ(fit::common::detect_aliased(x, 40, 4), c.expected) << c.perturbation;
  }
}

TEST(DetectAliased, FactorProductKeepsOneColumnPerOccupiedCell) {
  // y ~ a0 * ... * a7 with two-level factors on 500 rows (0/1 dummies, column m the product of
  // the factors whose bit is set in m): the design spans the indicators of the occupied cells,
  // so exactly as many columns are kept as there are occupied cells. Random codes leave some of
  // the 256 cells empty; the rounding of X'X alone kept one or two aliased columns here. On 200
  // rows the occupied cells outnumber half the rows, where the walk goes on in the complement.
  constexpr std::size_t k = 8, p = std::size_t{1} << k;
  const std::pair<std::size_t, std::uint64_t> runs[] = {{500, 1}, {500, 2}, {500, 4}, {200, 3}};
  for (const auto& [n, seed] : runs) {
    std::uint64_t state = seed;
    std::vector<unsigned> cell(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        cell[i] |= static_cast<unsigned>((state >> 33) & 1U) << j;
      }
    }
    std::vector<double> x(n * p);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t m = 0; m < p; ++m) x[i * p + m] = (cell[i] & m) == m ? 1.0 : 0.0;
    }
    const std::vector<bool> aliased = fit::common::detect_aliased(x, n, p);
    std::size_t kept = 0;
    for (bool a : aliased) kept += a ? 0 : 1;
    EXPECT_EQ(kept, std::set<unsigned>(cell.begin(), cell.end()).size()) << "seed " << seed;
    EXPECT_FALSE(aliased[0]) << "seed " << seed;
  }
}

TEST(DetectAliased, WideDesignsAcrossPanels) {
  // 200 columns on 300 rows (panels of 64 columns): smooth pseudo-random columns, some replaced
  // by an exact combination of columns of earlier panels or by zeros. Zero columns alone keep the
  // Cholesky walk's own decision; a combination sends it to the reflections, whose earlier
  // blocks reach each later panel.
  struct Case {
    std::vector<std::size_t> combined;  // column j = x[j - 120] + 2 x[j - 67]
    std::vector<std::size_t> zero;
  };
  const std::vector<Case> cases = {
      {{}, {70, 199}},
      {{150, 199}, {}},
      {{130, 140, 190}, {66, 180}},
  };
  constexpr std::size_t n = 300, p = 200;
  for (const Case& c : cases) {
    std::vector<double> x(n * p);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < p; ++j) {
        x[i * p + j] = std::sin(0.37 * static_cast<double>(i * (j + 1)) + 0.11 * j) + 0.01 * j;
      }
    }
    std::vector<bool> expected(p, false);
    for (std::size_t j : c.combined) {
      for (std::size_t i = 0; i < n; ++i) {
        x[i * p + j] = x[i * p + j - 120] + 2.0 * x[i * p + j - 67];
      }
      expected[j] = true;
    }
    for (std::size_t j : c.zero) {
      for (std::size_t i = 0; i < n; ++i) x[i * p + j] = 0.0;
      expected[j] = true;
    }
    EXPECT_EQ(fit::common::detect_aliased(x, n, p), expected) << c.combined.size();
  }
}

TEST(DetectAliased, ComplementInsideTheComplement) {
  // 200 rows, panels of 64 columns: 128 new directions fill more than half the rows, so the walk
  // goes on in a 72-dimensional complement; the next panel's 40 new directions fill more than
  // half of that, so it goes on in a 32-dimensional one, which the later panels (10, then 5 new
  // directions, the rest exact combinations of earlier columns) fill only part of.
  constexpr std::size_t n = 200, p = 320;
  const std::size_t fresh[] = {64, 64, 40, 10, 5};  // new directions at the start of each panel
  std::vector<double> x(n * p);
  std::vector<bool> expected(p, false);
  std::uint64_t state = 11;
  const auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (std::size_t panel = 0; panel < 5; ++panel) {
    for (std::size_t c = 0; c < 64; ++c) {
      const std::size_t j = panel * 64 + c;
      if (c < fresh[panel]) {
        for (std::size_t i = 0; i < n; ++i) x[i * p + j] = uniform();
        continue;
      }
      // Aliased: a combination of two earlier fresh columns; in the last panel, of two of the
      // previous panel's, which only that panel's reflections inside the inner complement remove.
      const bool last = panel == 4;
      const std::size_t a = last ? 192 + j % 10 : (j * 7) % 64;
      const std::size_t b = last ? 192 + (j + 3) % 10 : 64 + (j * 13) % 64;
      for (std::size_t i = 0; i < n; ++i) x[i * p + j] = x[i * p + a] - 0.5 * x[i * p + b];
      expected[j] = true;
    }
  }
  EXPECT_EQ(fit::common::detect_aliased(x, n, p), expected);
}

TEST(CountNonWhole, CountResponsesByFamily) {
  const std::vector<double> counts = {1, 2.5, 3.0005};
  EXPECT_EQ(fit::common::count_non_whole(counts, spec::Family::poisson(), std::nullopt), 1u);
  EXPECT_EQ(fit::common::count_non_whole(counts, spec::Family::negative_binomial(), std::nullopt),
            1u);
  EXPECT_EQ(fit::common::count_non_whole(counts, spec::Family::gaussian(), std::nullopt), 0u);
  const auto binomial = spec::Family::binomial(spec::BinomialLink::Logit);
  const std::vector<double> half = {0.5};
  EXPECT_EQ(fit::common::count_non_whole(half, binomial, std::nullopt), 1u);
  EXPECT_EQ(fit::common::count_non_whole(half, binomial, std::vector<double>{2.0}), 0u);
}

}  // namespace
}  // namespace veltra
