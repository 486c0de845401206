#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>

#include "linalg/view.h"
#include "ols/spread_rows.h"

namespace veltra {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

struct Data {
  MatrixXd x;  // n x p, column-major
  VectorXd r;
  VectorXd w;
};

// y ~ 1 + x + f (three levels): the design of the heavy-row fits.
Data design(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d{MatrixXd::Zero(static_cast<Index>(n), 4), VectorXd(static_cast<Index>(n)),
         VectorXd::Ones(static_cast<Index>(n))};
  for (Index i = 0; i < d.x.rows(); ++i) {
    d.x(i, 0) = 1.0;
    d.x(i, 1) = z(gen);
    d.x(i, 2) = i % 3 == 1 ? 1.0 : 0.0;
    d.x(i, 3) = i % 3 == 2 ? 1.0 : 0.0;
    d.r(i) = 0.5 + 0.3 * d.x(i, 1) + 0.2 * d.x(i, 2) + z(gen);
  }
  return d;
}

// The triangle T (q x q, upper) of the rows sqrt(w_i) [x_i r_i].
MatrixXd triangle(const Data& d) {
  const std::size_t n = static_cast<std::size_t>(d.x.rows());
  const std::size_t p = static_cast<std::size_t>(d.x.cols());
  const std::size_t q = p + 1;
  ols::SpreadScratch scratch;
  scratch.size_for(n, p);
  std::vector<double> tri(q * q, 0.0);
  ols::spread_triangle(tri, scratch, linalg::view_of(d.x),
                       std::span<const double>(d.r.data(), n),
                       std::span<const double>(d.w.data(), n), true);
  MatrixXd t(static_cast<Index>(q), static_cast<Index>(q));
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t j = 0; j < q; ++j) t(static_cast<Index>(i), static_cast<Index>(j)) = tri[i * q + j];
  }
  return t;
}

VectorXd coefficients(const MatrixXd& t) {
  const Index p = t.rows() - 1;
  return t.topLeftCorner(p, p).triangularView<Eigen::Upper>().solve(t.col(p).head(p));
}

// Weights that X'WX keeps: T'T is the augmented cross-product [X r]' W [X r], whether the rows
// enter as one band's cross-product (many rows, weights within 2^26) or row by row in bands
// (weights spread over 1e-12 .. 1, a few rows a band).
struct ModerateCase {
  const char* name;
  std::size_t n;
  double spread;  // log10 of the largest weight over the smallest
};

class SpreadTriangleModerate : public ::testing::TestWithParam<ModerateCase> {};

TEST_P(SpreadTriangleModerate, CrossProductOfTheTriangleIsTheWeightedCrossProduct) {
  const ModerateCase c = GetParam();
  Data d = design(c.n, 11);
  for (Index i = 0; i < d.w.size(); ++i) {
    d.w(i) = std::pow(10.0, -c.spread * static_cast<double>((i * 7) % d.w.size()) /
                                static_cast<double>(d.w.size() - 1));
  }
  const MatrixXd t = triangle(d);
  MatrixXd aug(d.x.rows(), d.x.cols() + 1);
  aug << d.x, d.r;
  const MatrixXd want = aug.transpose() * d.w.asDiagonal() * aug;
  const MatrixXd got = t.transpose() * t;
  EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-11 * want.cwiseAbs().maxCoeff()) << c.name;
  // Upper triangular, and the coefficients are weighted least squares'.
  EXPECT_EQ(t.triangularView<Eigen::StrictlyLower>().toDenseMatrix().cwiseAbs().maxCoeff(), 0.0);
  const VectorXd sw = d.w.cwiseSqrt();
  const VectorXd ref = (sw.asDiagonal() * d.x).jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV)
                           .solve(sw.asDiagonal() * d.r);
  EXPECT_LE((coefficients(t) - ref).cwiseAbs().maxCoeff(), 1e-10 * (1.0 + ref.cwiseAbs().maxCoeff()))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Bands, SpreadTriangleModerate,
                         ::testing::Values(ModerateCase{"one_band_by_cross_product", 60, 3.0},
                                           ModerateCase{"bands_row_by_row", 30, 12.0}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Heavy rows far past 2^52 over the rest: the coefficients are the limit, heaviest first. The
// heavy rows' least-squares fit fixes the directions they span (their fitted values), and the
// light rows fit the remaining directions. Two cases: three heavy rows with distinct x (three of
// four directions), and three heavy rows of one level, whose responses disagree (two
// directions: the level's intercept and the slope, at their own least-squares fit).
struct ExtremeCase {
  const char* name;
  double ratio;
  std::vector<Index> heavy;
};

class SpreadTriangleExtreme : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(SpreadTriangleExtreme, CoefficientsAreTheFitThroughTheHeaviestRows) {
  const ExtremeCase c = GetParam();
  Data d = design(24, 5);
  for (Index i : c.heavy) d.w(i) = c.ratio;
  const Index p = d.x.cols();
  MatrixXd h(static_cast<Index>(c.heavy.size()), p);
  VectorXd rh(h.rows());
  for (Index k = 0; k < h.rows(); ++k) {
    h.row(k) = d.x.row(c.heavy[static_cast<std::size_t>(k)]);
    rh(k) = d.r(c.heavy[static_cast<std::size_t>(k)]);
  }
  // b = b0 + N a: b0 the heavy rows' minimum-norm fit, N the null space of their rows; a from
  // the light rows.
  Eigen::JacobiSVD<MatrixXd> svd(h, Eigen::ComputeFullV | Eigen::ComputeThinU);
  const Index rank = svd.rank();
  const VectorXd b0 = svd.solve(rh);
  const MatrixXd nsp = svd.matrixV().rightCols(p - rank);
  std::vector<Index> light;
  for (Index i = 0; i < d.x.rows(); ++i) {
    if (d.w(i) == 1.0) light.push_back(i);
  }
  MatrixXd xl(static_cast<Index>(light.size()), p);
  VectorXd rl(xl.rows());
  for (Index k = 0; k < xl.rows(); ++k) {
    xl.row(k) = d.x.row(light[static_cast<std::size_t>(k)]);
    rl(k) = d.r(light[static_cast<std::size_t>(k)]);
  }
  const MatrixXd xn = xl * nsp;
  const VectorXd a = xn.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(rl - xl * b0);
  const VectorXd want = b0 + nsp * a;
  const VectorXd got = coefficients(triangle(d));
  EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + want.cwiseAbs().maxCoeff()))
      << c.name << ": " << got.transpose() << " against " << want.transpose();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SpreadTriangleExtreme,
    ::testing::Values(ExtremeCase{"three_directions_1e20", 1e20, {0, 1, 5}},
                      ExtremeCase{"three_directions_1e100", 1e100, {0, 1, 5}},
                      ExtremeCase{"one_level_1e17", 1e17, {1, 4, 7}},
                      ExtremeCase{"one_level_1e100", 1e100, {1, 4, 7}}),
    [](const auto& tp) { return std::string(tp.param.name); });


// Heavy rows of one level repeat the intercept in their level's column, so the triangle's rows of
// the heavy directions (0, the intercept with the level; 1, the slope) have, past the light rows'
// share, nothing in the columns of the levels: a rounding remainder of a heavy row left there
// stood at 2^-53 of the heavy rows' size, and with a residual variance as large as their weight
// it made a standard error of the light rows' directions 1e5 times too large.
TEST(SpreadTriangleHeavyLevel, HeavyRowsLeaveTheLevelColumnsToTheLightRows) {
  for (const double ratio : {1e30, 1e45, 1e60}) {
    Data d = design(30, 7);
    for (Index i : {1, 4, 7, 10, 13}) d.w(i) = ratio;
    const MatrixXd t = triangle(d);
    for (Index j : {2, 3}) {
      EXPECT_LE(std::abs(t(1, j)), 1e-10 * std::abs(t(2, 2)) + 1e-20 * std::abs(t(1, 1)))
          << ratio << ": entry (1, " << j << ") " << t(1, j) << " beside pivots " << t(1, 1)
          << " and " << t(2, 2);
    }
  }
}

// Rows weighted as they stream in (sqrt(w scale) times the row, scale a power of four) give the
// triangle of the rows weighted beforehand bit for bit, its residual entry included: least
// squares no longer copies its weighted rows, and its answers must not move. Cases: one band
// entering by its cross-product (one light row among many of weight 1), rows of one weight 1e20
// among them, and bands row by row down to a subnormal weight.
struct StreamCase {
  const char* name;
  std::size_t n;
  std::vector<std::pair<Index, double>> weights;  // rows whose weight is not 1
  double scale;
};

class SpreadTriangleStreamed : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SpreadTriangleStreamed, RowsWeightedInStreamAreTheRowsWeightedBefore) {
  const StreamCase c = GetParam();
  Data d = design(c.n, 3);
  for (const auto& [i, w] : c.weights) d.w(i) = w;
  const std::size_t n = c.n;
  const std::size_t p = static_cast<std::size_t>(d.x.cols());
  const std::size_t q = p + 1;
  Data pre = d;
  for (Index i = 0; i < d.x.rows(); ++i) {
    const double f = std::sqrt(d.w(i) * c.scale);
    for (Index j = 0; j < d.x.cols(); ++j) pre.x(i, j) = d.x(i, j) * f;
    pre.r(i) = d.r(i) * f;
  }
  ols::SpreadScratch scratch;
  scratch.size_for(n, p);
  std::vector<double> streamed(q * q, 0.0);
  std::vector<double> copied(q * q, 0.0);
  ols::spread_triangle(streamed, scratch, linalg::view_of(d.x),
                       std::span<const double>(d.r.data(), n),
                       std::span<const double>(d.w.data(), n), true, c.scale);
  ols::spread_triangle(copied, scratch, linalg::view_of(pre.x),
                       std::span<const double>(pre.r.data(), n),
                       std::span<const double>(d.w.data(), n), false);
  for (std::size_t k = 0; k < q * q; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(streamed[k]), std::bit_cast<std::uint64_t>(copied[k]))
        << c.name << ": entry " << k << " " << streamed[k] << " against " << copied[k];
  }
  EXPECT_GT(streamed[q * q - 1], 0.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SpreadTriangleStreamed,
    ::testing::Values(StreamCase{"one_light_row_cross_product", 300, {{17, 1e-20}}, 0x1p-2},
                      StreamCase{"heavy_rows_and_one_band", 300, {{3, 1e20}, {40, 1e20}}, 0x1p-60},
                      StreamCase{"bands_row_by_row_to_subnormal",
                                 30,
                                 {{0, 1e200}, {4, 1e100}, {9, 1e30}, {12, 1e-30}, {20, 1e-310}},
                                 0x1p+100}),
    [](const auto& tp) { return std::string(tp.param.name); });

// One scratch through a sequence of fits (as an IRLS run reuses it) gives each fit the triangle
// a fresh scratch gives, bit for bit, and rows read from a row-major copy of x (one row index per
// entry) the same as the stretches of consecutive rows read from the column-major x. The weight
// sets reach other exponents each time, wider and then narrower, so that counts a fit left behind
// would move the next fit's bands; 700 rows put runs across tiles and break them at the odd rows.
TEST(SpreadTriangleScratch, ReusedScratchAndEitherLayoutGiveTheFreshTriangle) {
  const std::size_t n = 700;
  const Data base = design(n, 5);
  const std::size_t p = static_cast<std::size_t>(base.x.cols());
  const std::size_t q = p + 1;
  struct Weights {
    const char* name;
    std::vector<std::pair<Index, double>> rows;  // rows whose weight is not 1
  };
  const std::vector<Weights> sets = {
      {"one_light_row", {{17, 1e-20}}},
      {"heavy_rows_and_light_rows", {{3, 1e30}, {300, 1e30}, {511, 1e-12}, {699, 1e-200}}},
      {"two_bands_split_at_a_tile", {{255, 1e20}, {256, 1e20}, {257, 1e20}}},
      {"every_weight_one", {}},
      {"one_light_row_again", {{17, 1e-20}}},
  };
  std::vector<double> row_major(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) row_major[i * p + j] = base.x(static_cast<Index>(i), static_cast<Index>(j));
  }
  ols::SpreadScratch reused;
  reused.size_for(n, p);
  for (const Weights& set : sets) {
    SCOPED_TRACE(set.name);
    VectorXd w = VectorXd::Ones(static_cast<Index>(n));
    for (const auto& [i, v] : set.rows) w(i) = v;
    const std::span<const double> r(base.r.data(), n);
    const std::span<const double> ws(w.data(), n);
    ols::SpreadScratch fresh;
    fresh.size_for(n, p);
    std::vector<double> want(q * q), again(q * q), by_rows(q * q);
    ols::spread_triangle(want, fresh, linalg::view_of(base.x), r, ws, true, 0x1p-2);
    ols::spread_triangle(again, reused, linalg::view_of(base.x), r, ws, true, 0x1p-2);
    ols::spread_triangle(by_rows, reused, linalg::MatView::row_major(row_major.data(), n, p, p), r,
                         ws, true, 0x1p-2);
    for (std::size_t k = 0; k < q * q; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(again[k]), std::bit_cast<std::uint64_t>(want[k]))
          << "reused scratch, entry " << k;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(by_rows[k]), std::bit_cast<std::uint64_t>(want[k]))
          << "row-major rows, entry " << k;
    }
    EXPECT_GT(want[q * q - 1], 0.0);
  }
}

}  // namespace
}  // namespace veltra
