// The folded QR triangle against the cross product it stands for, on column subsets in any
// order, row counts around the tile size, and columns whose squares would leave the doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "common/forced_routes.h"
#include "fault.h"
#include "linalg/qr_triangle.h"

namespace veltra::linalg {
namespace {

TEST(QrTriangle, RPrimeRIsTheScaledColumnsCrossProduct) {
  const std::size_t p = 40;
  // Panels of 32 columns and tiles of 256 rows: subsets on both sides of a panel, row counts on
  // both sides of a tile.
  const std::vector<std::vector<std::size_t>> subsets = {
      {3}, {5, 0, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}};
  // Every route the reflections can take: the machine's (8 lanes on AVX-512), 4 lanes, Eigen's.
  for (const auto& routes : veltra::testing::route_cases()) {
    if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
    veltra::testing::ForcedRoutes forced(routes);
    for (std::size_t n : {1u, 7u, 255u, 256u, 257u, 700u}) {
      std::mt19937_64 rng(n);
      std::normal_distribution<double> z;
      std::vector<double> x(n * p);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
          x[i * p + j] = z(rng) * std::pow(10.0, double(j % 7) - 3);
        }
      }
      for (const auto& cols : subsets) {
        SCOPED_TRACE(::testing::Message() << routes.name << ", n " << n << ", " << cols.size()
                                        << " columns");
        const QrTriangle q = qr_triangle(x, n, p, cols);
        const auto k = static_cast<Eigen::Index>(cols.size());
        ASSERT_EQ(q.r.rows(), k);
        ASSERT_EQ(q.scale.size(), cols.size());
        Eigen::MatrixXd xs(static_cast<Eigen::Index>(n), k);
        for (std::size_t i = 0; i < n; ++i) {
          for (Eigen::Index j = 0; j < k; ++j) {
            xs(static_cast<Eigen::Index>(i), j) = x[i * p + cols[static_cast<std::size_t>(j)]] *
                                                  q.scale[static_cast<std::size_t>(j)];
          }
        }
        const Eigen::MatrixXd want = xs.transpose() * xs;
        const Eigen::MatrixXd got = q.r.transpose() * q.r;
        EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-13 * static_cast<double>(n));
        EXPECT_EQ(
            q.r.triangularView<Eigen::StrictlyLower>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0);
        for (Eigen::Index j = 0; j < k; ++j) {
          const double s = q.scale[static_cast<std::size_t>(j)];
          EXPECT_EQ(s, std::exp2(std::round(std::log2(s))));  // a power of two
        }
      }
    }
  }
}

TEST(QrTriangle, ColumnsOfExtremeSizeKeepTheirShape) {
  // Squares of 1e-200 underflow and of 1e200 overflow; scaled by powers of two they do neither,
  // and the triangle of the two columns is that of the unit-sized pair.
  const std::vector<double> unit = {1.0, 2.0, 0.5, -1.0, 3.0, 1.0};  // rows of (a, b)
  std::vector<double> tiny_huge(unit.size());
  for (std::size_t i = 0; i < unit.size(); i += 2) {
    tiny_huge[i] = unit[i] * 0x1p-664;
    tiny_huge[i + 1] = unit[i + 1] * 0x1p664;
  }
  const std::vector<std::size_t> both = {0, 1};
  const QrTriangle a = qr_triangle(unit, 3, 2, both);
  const QrTriangle b = qr_triangle(tiny_huge, 3, 2, both);
  ASSERT_TRUE(b.r.allFinite());
  EXPECT_EQ(a.r, b.r);
}

TEST(QrTriangle, ColumnsOfAnyPowerOfTwoGiveOneTriangleBitForBit) {
  // Columns in the normal range are folded as they are and R's columns scaled afterwards; a
  // column far from it is folded scaled; columns picked out of a wider row are gathered one by
  // one. Each column scaled by a power of two is the same scaled column, so every way gives the
  // same triangle bit for bit, and the power of two moves by the inverse factor.
  const std::size_t p = 37;
  for (const auto& routes : veltra::testing::route_cases()) {
    if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
    veltra::testing::ForcedRoutes forced(routes);
    for (std::size_t n : {5u, 300u, 513u}) {
      std::mt19937_64 rng(n + 11);
      std::normal_distribution<double> z;
      std::vector<double> x(n * p);
      for (double& v : x) v = z(rng);
      std::vector<std::size_t> all(p);
      for (std::size_t j = 0; j < p; ++j) all[j] = j;
      const QrTriangle base = qr_triangle(x, n, p, all);
      for (int e : {-250, -3, 9, 240, -700, 600}) {
        SCOPED_TRACE(::testing::Message() << routes.name << ", n " << n << ", 2^" << e);
        std::vector<double> moved = x;
        for (std::size_t i = 0; i < n; ++i) moved[i * p + 4] = std::ldexp(moved[i * p + 4], e);
        const QrTriangle q = qr_triangle(moved, n, p, all);
        EXPECT_EQ(q.r, base.r);
        EXPECT_EQ(q.scale[4], std::ldexp(base.scale[4], -e));
        // The same columns as every other column of rows twice as wide.
        std::vector<double> wide(2 * n * p, 99.0);
        std::vector<std::size_t> picked(p);
        for (std::size_t j = 0; j < p; ++j) {
          picked[j] = 2 * j + 1;
          for (std::size_t i = 0; i < n; ++i) wide[i * 2 * p + 2 * j + 1] = moved[i * p + j];
        }
        const QrTriangle w = qr_triangle(wide, n, 2 * p, picked);
        EXPECT_EQ(w.r, base.r);
        EXPECT_EQ(w.scale, q.scale);
      }
    }
  }
}

TEST(QrTriangle, RowFactorsGiveTheTriangleOfTheWeightedCopyBitForBit) {
  // Rows times their factors as the QR reads them (contiguous columns through the vector
  // transposition, others gathered one by one) against the rows multiplied beforehand: R, the
  // powers of two and the columns equal bit for bit on every route. Row counts around the
  // transposition's blocks of four and the tile; factors from 1e-150 to 1e150 (one row's
  // columns then leave the unscaled range and the second pass scales them) and a row of 0.
  const std::size_t p = 11;
  for (const auto& routes : veltra::testing::route_cases()) {
    if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
    veltra::testing::ForcedRoutes forced(routes);
    for (std::size_t n : {1u, 3u, 6u, 257u, 700u}) {
      for (double spread : {4.0, 1e150}) {
        std::mt19937_64 rng(n * 7 + 3);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> x(n * p), f(n), copy(n * p);
        for (double& v : x) v = z(rng);
        for (std::size_t i = 0; i < n; ++i) {
          f[i] = std::pow(spread, u(rng));
          if (i == n / 2 && n > 2) f[i] = 0.0;
          for (std::size_t j = 0; j < p; ++j) copy[i * p + j] = f[i] * x[i * p + j];
        }
        const std::vector<std::vector<std::size_t>> subsets = {
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 3, 4, 5, 6}, {1, 9}, {7, 2, 4}};
        for (const auto& cols : subsets) {
          SCOPED_TRACE(::testing::Message() << routes.name << ", n " << n << ", spread " << spread
                                            << ", " << cols.size() << " columns from " << cols[0]);
          const QrTriangle weighted = qr_triangle(x, n, p, cols, f);
          const QrTriangle copied = qr_triangle(copy, n, p, cols);
          EXPECT_EQ(weighted.r, copied.r);
          EXPECT_EQ(weighted.scale, copied.scale);
          EXPECT_EQ(weighted.columns, copied.columns);
        }
      }
    }
  }
}

TEST(QrTriangle, EveryRouteGivesOneTriangleToRounding) {
  // The routes fold differently (the 8-lane one in blocks of four columns whose reflections reach
  // the later columns together, the others one reflection at a time) and must agree on R entry
  // by entry, to rounding of each column's norm. Column counts on both sides of a block of four,
  // tiles of 256 rows and short ones, and columns that a whole tile holds nothing of (a
  // reflection that is the identity, first, inside and last in a block).
  struct Case {
    std::size_t n, p;
    std::vector<std::size_t> empty_first_tile;  // zero in rows 0..255, drawn below
  };
  const std::vector<Case> cases = {
      {7, 5, {}},         {300, 4, {}},          {300, 9, {4}},        {700, 22, {0, 6, 11}},
      {1000, 45, {19}},   {513, 64, {3, 60}},    {256, 17, {}},
  };
  using R = DenseLlt::Route;
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.n * 7 + c.p);
    std::normal_distribution<double> z;
    std::vector<double> x(c.n * c.p);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t j = 0; j < c.p; ++j) x[i * c.p + j] = z(rng) + (j % 3 == 0 ? 2.0 : 0.0);
      for (std::size_t j : c.empty_first_tile) {
        if (i < 256) x[i * c.p + j] = 0.0;
      }
    }
    std::vector<std::size_t> all(c.p);
    for (std::size_t j = 0; j < c.p; ++j) all[j] = j;
    QrTriangle plain;
    {
      veltra::testing::ForcedRoutes forced({"plain dense", false, R::Plain});
      plain = qr_triangle(x, c.n, c.p, all);
    }
    for (const auto& routes : veltra::testing::route_cases()) {
      if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
      SCOPED_TRACE(::testing::Message() << routes.name << ", " << c.n << " x " << c.p);
      veltra::testing::ForcedRoutes forced(routes);
      const QrTriangle q = qr_triangle(x, c.n, c.p, all);
      ASSERT_EQ(q.scale, plain.scale);
      for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(c.p); ++j) {
        const double norm = plain.r.col(j).norm();
        EXPECT_LE((q.r.col(j) - plain.r.col(j)).cwiseAbs().maxCoeff(), 1e-13 * norm) << j;
      }
      EXPECT_EQ(
          q.r.triangularView<Eigen::StrictlyLower>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0);
    }
  }
}

TEST(QrTriangle, FewerRowsThanColumnsGiveAFiniteTriangleOnEveryRoute) {
  // Once a tile's rows are used up, each later reflection works on what rounding left of its
  // column, and what it leaves of the next is smaller again: tens of columns on a few rows take
  // those remainders into the subnormals, where a reflection's vector unscaled is of the order of
  // 1e160. R must stay finite and R'R the same on every route.
  struct Case {
    std::size_t n, p;
  };
  const std::vector<Case> cases = {{1, 46}, {1, 64}, {3, 53}, {5, 64}, {2, 40}};
  using R = DenseLlt::Route;
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.n * 13 + c.p);
    std::normal_distribution<double> z;
    std::vector<double> x(c.n * c.p);
    for (double& v : x) v = z(rng);
    std::vector<std::size_t> all(c.p);
    for (std::size_t j = 0; j < c.p; ++j) all[j] = j;
    QrTriangle plain;
    {
      veltra::testing::ForcedRoutes forced({"plain dense", false, R::Plain});
      plain = qr_triangle(x, c.n, c.p, all);
    }
    const Eigen::MatrixXd expected = plain.r.transpose() * plain.r;
    for (const auto& routes : veltra::testing::route_cases()) {
      if (routes.scalar_gather_scatter && !routes.dense) continue;  // the sparse switch alone
      SCOPED_TRACE(::testing::Message() << routes.name << ", " << c.n << " x " << c.p);
      veltra::testing::ForcedRoutes forced(routes);
      const QrTriangle q = qr_triangle(x, c.n, c.p, all);
      ASSERT_TRUE(q.r.allFinite());
      const Eigen::MatrixXd rr = q.r.transpose() * q.r;
      for (Eigen::Index j = 0; j < rr.rows(); ++j)
        for (Eigen::Index k = 0; k < rr.cols(); ++k)
          EXPECT_LE(std::fabs(rr(j, k) - expected(j, k)),
                    1e-13 * std::sqrt(expected(j, j) * expected(k, k)))
              << j << ", " << k;
    }
  }
}

TEST(QrTriangle, ColumnBeyondTheRowIsAFault) {
  const std::vector<double> x(6, 1.0);
  const std::vector<std::size_t> cols = {2};
  EXPECT_THROW(qr_triangle(x, 3, 2, cols), Fault);
}

}  // namespace
}  // namespace veltra::linalg
