#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "common/forced_routes.h"
#include "fit/checks.h"
#include "linalg/qr_triangle.h"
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

TEST(DetectAliased, CombinationsOfNearlyCollinearColumns) {
  // An intercept, x1, x2 = x1 + 1e-4-scale noise and x3 = (x2 - x1) / d, an exact combination
  // with coefficients near 1e4 of two columns whose own remainder is 1e-4 of their norm. X'X
  // squares that: the combination's remainder on the normal equations was rounding near 1e-8 of
  // its square, above the cut-off, and it was kept; on X itself it is near 1e-16 (R's lm drops
  // it). The second row is the same design with a further column after the combination, which
  // is then measured against the kept columns only; the third scales x1 and x2 by 2^-700 and x3
  // by 2^600, where squares would underflow or overflow.
  const std::vector<double> x1 = {-1.431, -0.937, 0.394, -0.524, 0.526, 0.807, -1.444, 1.017};
  const std::vector<double> x2 = {-1.4310894, -0.9366859000000001, 0.39410935, -0.52408085,
                                  0.52603015, 0.80703225, -1.4439505, 1.01720895};
  const std::vector<double> x3 = {-0.596000000000115, 2.0939999999998924, 0.7290000000000537,
                                  -0.5390000000001413, 0.2009999999996737, 0.21499999999970618,
                                  0.33000000000023755, 1.3929999999999036};
  struct Case {
    const char* name;
    bool extra_column;
    double scale12, scale3;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"reproducer", false, 1.0, 1.0, {false, false, false, true}},
      {"column after the combination", true, 1.0, 1.0, {false, false, false, true, false}},
      {"extreme scales", false, std::ldexp(1.0, -700), std::ldexp(1.0, 600),
       {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x;
    for (std::size_t i = 0; i < x1.size(); ++i) {
      x.insert(x.end(), {1.0, x1[i] * c.scale12, x2[i] * c.scale12, x3[i] * c.scale3});
      if (c.extra_column) x.push_back(std::cos(1.3 * static_cast<double>(i * i)));
    }
    EXPECT_EQ(fit::common::detect_aliased(x, x1.size(), c.expected.size()), c.expected);
  }
}

TEST(DetectAliased, SubnormalAndHugeColumns) {
  // a, b, a + b of small whole numbers (every sum exact), times 2^-1070 (subnormal entries whose
  // squares are 0) or 2^1000 (whose squares overflow): only the sum is aliased.
  for (const int exponent : {-1070, 1000}) {
    SCOPED_TRACE(exponent);
    const double scale = std::ldexp(1.0, exponent);
    std::vector<double> x;
    for (int i = 0; i < 12; ++i) {
      const double a = i % 5 + 1, b = (i * i) % 7;
      x.insert(x.end(), {a * scale, b * scale, (a + b) * scale});
    }
    EXPECT_EQ(fit::common::detect_aliased(x, 12, 3), (std::vector<bool>{false, false, true}));
  }
}

TEST(DetectAliased, ManyTilesOfRows) {
  // 1,300 rows folded in several tiles, 90 columns across several column panels, with exact
  // combinations of columns of earlier panels, a zero column and a constant multiple.
  constexpr std::size_t n = 1300, p = 90;
  std::vector<double> x(n * p);
  std::uint64_t state = 5;
  for (double& v : x) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  }
  std::vector<bool> expected(p, false);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = x.data() + i * p;
    row[40] = row[3] - 0.25 * row[35];
    row[70] = 3.0 * row[40] + row[65] - row[0];
    row[33] = 0.0;
    row[89] = -7.0 * row[88];
  }
  expected[40] = expected[70] = expected[33] = expected[89] = true;
  EXPECT_EQ(fit::common::detect_aliased(x, n, p), expected);
}

TEST(DetectAliased, FactorProductKeepsOneColumnPerOccupiedCell) {
  // y ~ a0 * ... * a7 with two-level factors on 500 rows (0/1 dummies, column m the product of
  // the factors whose bit is set in m): the design spans the indicators of the occupied cells,
  // so exactly as many columns are kept as there are occupied cells. Random codes leave some of
  // the 256 cells empty; the rounding of X'X alone kept one or two aliased columns here. On 200
  // rows the occupied cells outnumber half the rows.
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
  // 200 columns on 300 rows: smooth pseudo-random columns, some replaced by an exact combination
  // of columns far to their left or by zeros.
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

TEST(DetectAliased, MoreColumnsThanRows) {
  // 320 columns on 200 rows, in groups of 64: the first two groups bring 128 new directions, the
  // next ones 40, 10 and 5, the rest of each group exact combinations of earlier columns; at
  // most 200 columns can be kept.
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
      // Aliased: a combination of two earlier fresh columns; in the last group, of two of the
      // previous group's.
      const bool last = panel == 4;
      const std::size_t a = last ? 192 + j % 10 : (j * 7) % 64;
      const std::size_t b = last ? 192 + (j + 3) % 10 : 64 + (j * 13) % 64;
      for (std::size_t i = 0; i < n; ++i) x[i * p + j] = x[i * p + a] - 0.5 * x[i * p + b];
      expected[j] = true;
    }
  }
  EXPECT_EQ(fit::common::detect_aliased(x, n, p), expected);
}

TEST(DetectAliased, EveryRouteDecidesAlike) {
  // Designs of up to 64 columns over several tiles of rows, with exact combinations of columns
  // in the same block of four, of earlier blocks, a zero column and one that the first tile
  // holds nothing of: every route (8 lanes, 4 lanes, Eigen's) flags the same columns.
  struct Case {
    std::size_t n, p;
    std::vector<std::size_t> combined;  // column j = x[j - 1] - 2 x[0]
    std::vector<std::size_t> zero;
    std::vector<std::size_t> empty_first_tile;
  };
  const std::vector<Case> cases = {
      {700, 20, {3, 13}, {}, {}},       {700, 22, {5, 6}, {9}, {10}},
      {300, 45, {1, 44}, {20}, {33}},   {1030, 64, {8, 40, 63}, {0}, {7}},
      {7, 6, {2}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> x(c.n * c.p);
    std::uint64_t state = c.n * 17 + c.p;
    for (double& v : x) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 4.0;
    }
    std::vector<bool> expected(c.p, false);
    for (std::size_t i = 0; i < c.n; ++i) {
      double* row = x.data() + i * c.p;
      for (std::size_t j : c.empty_first_tile) {
        if (i < 256) row[j] = 0.0;
      }
      for (std::size_t j : c.zero) row[j] = 0.0;
      for (std::size_t j : c.combined) row[j] = row[j - 1] - 2.0 * row[0];
    }
    for (std::size_t j : c.combined) expected[j] = true;
    for (std::size_t j : c.zero) expected[j] = true;
    for (const auto& routes : veltra::testing::route_cases()) {
      if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
      SCOPED_TRACE(::testing::Message() << routes.name << ", " << c.n << " x " << c.p);
      veltra::testing::ForcedRoutes forced(routes);
      EXPECT_EQ(fit::common::detect_aliased(x, c.n, c.p), expected);
    }
  }
}

TEST(FindAliased, KeptTriangleIsThatOfTheKeptColumns) {
  // The triangle handed on from the aliasing test stands for the kept columns alone: R'R is
  // their scaled cross product, R is upper triangular with one row per kept column, and without
  // an aliased column it is the fold of every column itself, bit for bit. Cases: nothing
  // aliased, aliased columns early, late and within a column panel of 32, a zero column, and
  // more columns than rows.
  struct Case {
    std::size_t n, p;
    std::vector<std::size_t> combined;  // column j = x[j - 1] - 2 x[0]
    std::vector<std::size_t> zero;
  };
  const std::vector<Case> cases = {
      {300, 12, {}, {}},     {300, 12, {2}, {}},        {700, 50, {5, 33, 49}, {20}},
      {257, 40, {1}, {39}},  {30, 45, {}, {}},          {20, 6, {5}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " x " << c.p << ", " << c.combined.size()
                                    << " combined");
    std::vector<double> x(c.n * c.p);
    std::uint64_t state = c.n * 31 + c.p;
    for (double& v : x) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      v = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 8.0;
    }
    for (std::size_t i = 0; i < c.n; ++i) {
      double* row = x.data() + i * c.p;
      for (std::size_t j : c.combined) row[j] = row[j - 1] - 2.0 * row[0];
      for (std::size_t j : c.zero) row[j] = 0.0;
    }
    const fit::common::AliasedColumns found = fit::common::find_aliased(x, c.n, c.p);
    EXPECT_EQ(found.aliased, fit::common::detect_aliased(x, c.n, c.p));
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < c.p; ++j) {
      if (!found.aliased[j]) kept.push_back(j);
    }
    ASSERT_EQ(found.kept.columns, kept);
    const linalg::QrTriangle own = linalg::qr_triangle(x, c.n, c.p, kept);
    ASSERT_EQ(found.kept.scale, own.scale);
    const Eigen::MatrixXd& r = found.kept.r;
    const auto k = static_cast<Eigen::Index>(kept.size());
    ASSERT_EQ(r.rows(), k);
    ASSERT_EQ(r.cols(), k);
    if (kept.size() == c.p) {
      EXPECT_EQ(r, own.r);
      EXPECT_TRUE(found.kept.left_out.empty());
      continue;
    }
    EXPECT_EQ(r.triangularView<Eigen::StrictlyLower>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0);
    const Eigen::MatrixXd want = own.r.transpose() * own.r;
    const Eigen::MatrixXd got = r.transpose() * r;
    EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff());
    // Every aliased column is handed on with its entries over the kept rows before it: its
    // coordinates c = R^-1 w / s_j rebuild it from the scaled kept columns, and its norm is its own.
    std::vector<std::size_t> aliased;
    for (std::size_t j = 0; j < c.p; ++j) {
      if (found.aliased[j]) aliased.push_back(j);
    }
    const linalg::QrTriangle& t = found.kept;
    ASSERT_EQ(t.left_out, aliased);
    ASSERT_EQ(t.left_out_r.rows(), k);
    ASSERT_EQ(t.left_out_r.cols(), static_cast<Eigen::Index>(aliased.size()));
    ASSERT_EQ(t.left_out_scale.size(), aliased.size());
    ASSERT_EQ(t.left_out_norm.size(), aliased.size());
    for (std::size_t a = 0; a < aliased.size(); ++a) {
      const std::size_t j = aliased[a];
      Eigen::VectorXd coords = t.left_out_r.col(static_cast<Eigen::Index>(a));
      r.triangularView<Eigen::Upper>().solveInPlace(coords);
      coords /= t.left_out_scale[a];
      double left = 0.0, norm = 0.0;
      for (std::size_t i = 0; i < c.n; ++i) {
        double fitted = 0.0;
        for (std::size_t s = 0; s < kept.size(); ++s) {
          fitted += x[i * c.p + kept[s]] * t.scale[s] * coords[static_cast<Eigen::Index>(s)];
        }
        const double xj = x[i * c.p + j];
        left += (xj - fitted) * (xj - fitted);
        norm += xj * xj;
      }
      EXPECT_LE(std::sqrt(left), 1e-12 * std::max(std::sqrt(norm), 1.0)) << "column " << j;
      EXPECT_NEAR(t.left_out_norm[a] / t.left_out_scale[a], std::sqrt(norm), 1e-12 * std::sqrt(norm) + 1e-300)
          << "column " << j;
    }
  }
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

// cbind counts arrive as a proportion and its trials; whole successes below 2^53 are whole
// however many trials there are (with 1e14 trials their product was off by up to 0.03).
TEST(CountNonWhole, WholeSuccessesOfManyTrials) {
  const auto binomial = spec::Family::binomial(spec::BinomialLink::Logit);
  struct Case {
    double successes;
    double trials;
    std::uint32_t non_whole;
  };
  const Case cases[] = {
      {1.0, 1e14, 0},          {3.0, 1e14, 0},          {12345678901.0, 1e14, 0},
      {7e13 + 1.0, 1e14, 0},   {1e14 - 1.0, 1e14, 0},   {4503599627370495.0, 9e15, 0},
      {2.5, 1e14, 1},          {1e13 + 0.5, 1e14, 1},   {2.5, 7.0, 1},
  };
  for (const Case& c : cases) {
    const std::vector<double> y = {c.successes / c.trials};
    EXPECT_EQ(fit::common::count_non_whole(y, binomial, std::vector<double>{c.trials}),
              c.non_whole)
        << c.successes << " of " << c.trials;
  }
  // Every whole count up to 2^20 of 1e14 trials, and the same counts near 2^52.
  std::vector<double> y;
  std::vector<double> w;
  for (double k = 0.0; k < 1048576.0; k += 1.0) {
    y.push_back(k / 1e14);
    w.push_back(1e14);
    y.push_back((0x1p52 - k) / 9e15);
    w.push_back(9e15);
  }
  EXPECT_EQ(fit::common::count_non_whole(y, binomial, w), 0u);
}

}  // namespace
}  // namespace veltra
