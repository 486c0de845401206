/*
 * Checks the weighted cross products of design, response and grouping indicators that the
 * mixed-model kernel accumulates row by row. A helper sizes an accumulator from a layout, resets
 * it and feeds it the rows in one or two calls; the tests then compare whole accumulators or
 * single blocks. Scaling and splitting are compared bit for bit, whereas direct sums and rotation
 * get a tolerance because their arithmetic rounds in a different order. The basis must be in place
 * before rows are added if they are to be transformed on the way in.
 */
#include "lmm/kernel/suff_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "lmm_fixture.h"

namespace veltra::lmm::kernel {
namespace {

using testing::Data;
using testing::Shape;

// A split_at of 0 feeds all rows in one call. Otherwise reset still runs only once, so the second
// call adds to the totals of the first.
LmmSuffStats accumulate(const Shape& shape, const Data& d, std::optional<std::span<const double>> w,
                        std::size_t split_at = 0) {
  auto lay = testing::layout_of(shape, static_cast<std::size_t>(d.x.rows()));
  auto s = LmmSuffStats::with_groupings(static_cast<std::size_t>(d.x.cols()), lay);
  s.reset();
  if (split_at == 0) {
    s.add_rows_multi(linalg::view_of(d.x), d.y, d.primary, d.extra, w);
    return s;
  }
  // Two consecutive calls over rows [0, split_at) and [split_at, n).
  const auto n = static_cast<std::size_t>(d.x.rows());
  auto part = [&](std::size_t a, std::size_t b) {
    // The id lists are copied for the subrange, and the copies live until the call below returns;
    // the other inputs are spans into d.
    std::vector<std::vector<std::uint32_t>> ex;
    for (const auto& e : d.extra) ex.emplace_back(e.begin() + a, e.begin() + b);
    std::optional<std::span<const double>> wp;
    if (w) wp = w->subspan(a, b - a);
    linalg::MatView xv = linalg::view_of(d.x);
    // Eigen stores x by columns, so advancing the pointer by a entries moves every column down a
    // rows. Only data and rows change, since the spacing between columns is still that of the full
    // matrix.
    xv.data += a;
    xv.rows = b - a;
    s.add_rows_multi(xv, std::span(d.y).subspan(a, b - a), std::span(d.primary).subspan(a, b - a),
                     ex, wp);
  };
  part(0, split_at);
  part(split_at, n);
  return s;
}

// Equality is exact because f is 1 or 4: multiplying by a power of two changes the exponent and
// does not round. The row and group counts do not scale with the weights.
void expect_scaled(const LmmSuffStats& a, const LmmSuffStats& b, double f) {
  EXPECT_EQ(Eigen::MatrixXd(a.xy_gram * f), b.xy_gram);
  EXPECT_EQ(Eigen::MatrixXd(a.xy_z * f), b.xy_z);
  EXPECT_EQ(Eigen::VectorXd(a.level_weight * f), b.level_weight);
  EXPECT_EQ(Eigen::MatrixXd(a.crossed_zz * f), b.crossed_zz);
  EXPECT_EQ(Eigen::MatrixXd(a.crossed_slope_zz * f), b.crossed_slope_zz);
  EXPECT_EQ(Eigen::MatrixXd(a.x_z * f), b.x_z);
  EXPECT_EQ(a.n_rows, b.n_rows);
  EXPECT_EQ(a.n_primary_seen, b.n_primary_seen);
}

const std::vector<std::pair<const char*, Shape>> kShapes = {
    {"intercept", {9, {}, {}}},
    {"slopes", {9, {1, 2}, {}}},
    {"slope, nested and crossed", {9, {2}, {{1, 3}, {0, 4}}}},
};

TEST(LmmSuffStats, WeightsAreExactAndSplitsAreBitwise) {
  for (const auto& [name, shape] : kShapes) {
    // The shapes use design columns 1 and 2 as slopes, so p cannot be below 3.
    for (std::size_t p : {3u, 4u, 6u, 7u}) {
      SCOPED_TRACE(std::string(name) + " p=" + std::to_string(p));
      // The sizes cycle over nine groups, giving 3 * (70 + 90 + 3) = 489 rows; groups of 70 and 90
      // rows are longer than a 64-row tile.
      Data d = testing::simulate(shape, p, {70, 90, 3}, 12, true);
      std::vector<double> ones(d.y.size(), 1.0), fours(d.y.size(), 4.0), w4(d.weights);
      for (auto& v : w4) v *= 4.0;
      const auto plain = accumulate(shape, d, std::nullopt);
      // Weights all 1 equal no weights, bit for bit; weights all 4 are exactly 4 times that.
      expect_scaled(plain, accumulate(shape, d, std::span<const double>(ones)), 1.0);
      expect_scaled(plain, accumulate(shape, d, std::span<const double>(fours)), 4.0);
      const auto weighted = accumulate(shape, d, std::span<const double>(d.weights));
      expect_scaled(weighted, accumulate(shape, d, std::span<const double>(w4)), 4.0);
      // Splitting the rows (inside a tile and at a tile boundary) changes nothing.
      for (std::size_t at : {37u, 64u}) {
        // Floating-point addition is not associative, so subtotals kept per call and merged at the
        // end could break this equality.
        expect_scaled(weighted, accumulate(shape, d, std::span<const double>(d.weights), at), 1.0);
        expect_scaled(plain, accumulate(shape, d, std::nullopt, at), 1.0);
      }
    }
  }
}

TEST(LmmSuffStats, EntriesMatchDirectSums) {
  const Shape shape{5, {1}, {{0, 3}}};
  // Cycling the sizes over five groups gives 4, 6, 0, 5 and 4 rows, which leaves group 2 empty.
  Data d = testing::simulate(shape, 3, {4, 6, 0, 5}, 2, true);
  const auto s = accumulate(shape, d, std::span<const double>(d.weights));
  // h is where the crossed block starts: two primary effects times five groups. With 3 crossed
  // levels there are 13 random effects.
  const std::size_t G = 5, h = 10;
  Eigen::MatrixXd xy_gram = Eigen::MatrixXd::Zero(4, 4);
  Eigen::VectorXd lw = Eigen::VectorXd::Zero(13);
  Eigen::MatrixXd czz = Eigen::MatrixXd::Zero(13, 3), cszz = Eigen::MatrixXd::Zero(13, 3);
  for (Eigen::Index i = 0; i < d.x.rows(); ++i) {
    const double w = d.weights[i];
    Eigen::Vector4d r(d.x(i, 0), d.x(i, 1), d.x(i, 2), d.y[i]);
    xy_gram += w * r * r.transpose();
    const std::size_t g = d.primary[i], c = d.extra[0][i];
    // Weights are summed at intercept and crossed positions only; the slope positions 5 to 9 stay
    // zero.
    lw(g) += w;
    lw(h + c) += w;
    czz(g, c) += w;
    // Row G + g is the slope effect of group g. Intercept rows go to crossed_zz and slope rows to
    // crossed_slope_zz, and each matrix has to be zero in the other's rows.
    cszz(G + g, c) += w * d.x(i, 1);
  }
  EXPECT_LT((Eigen::MatrixXd(s.xy_gram.triangularView<Eigen::Lower>()) -
             Eigen::MatrixXd(xy_gram.triangularView<Eigen::Lower>())).norm(), 1e-12 * xy_gram.norm());
  EXPECT_EQ(Eigen::MatrixXd(s.xy_gram.triangularView<Eigen::StrictlyUpper>()), Eigen::MatrixXd::Zero(4, 4));
  EXPECT_LT((s.level_weight - lw).norm(), 1e-13);
  EXPECT_LT((s.crossed_zz - czz).norm(), 1e-13);
  EXPECT_LT((s.crossed_slope_zz - cszz).norm(), 1e-12);
  // The empty primary level keeps zeros; n_primary_seen counts up to the largest id.
  EXPECT_EQ(s.level_weight(2), 0.0);
  EXPECT_EQ(s.xy_z.col(2).norm(), 0.0);
  EXPECT_EQ(s.n_primary_seen, 5u);
  // n = 0 changes nothing.
  auto t = s;
  Eigen::MatrixXd none(0, 3);
  // The layout has one extra grouping, so one id list is passed even though it is empty.
  std::vector<std::vector<std::uint32_t>> no_extra(1);
  t.add_rows_multi(linalg::view_of(none), {}, {}, no_extra, std::nullopt);
  expect_scaled(s, t, 1.0);
}

TEST(LmmSuffStats, RotationEqualsOnTheFlyTransformation) {
  const Shape shape{7, {1}, {{0, 3}}};
  Data d = testing::simulate(shape, 4, {20, 31}, 6, true);
  auto rotated = accumulate(shape, d, std::span<const double>(d.weights));
  ASSERT_TRUE(rotated.rotate_to_kernel_basis());
  EXPECT_TRUE(rotated.rotated);
  // Second way: the basis is set first, the rows are transformed as they come.
  auto lay = testing::layout_of(shape, static_cast<std::size_t>(d.x.rows()));
  auto fly = LmmSuffStats::with_groupings(4, lay);
  fly.reset();
  // This has to come after reset, which puts the basis back to the identity, and before the rows
  // are added.
  fly.design_qr = rotated.design_qr;
  fly.add_rows_multi(linalg::view_of(d.x), d.y, d.primary, d.extra, std::span<const double>(d.weights));
  // The flag records a rotation of finished totals, so it stays false here although the sums are
  // in the same basis.
  EXPECT_FALSE(fly.rotated);
  const double scale = rotated.xy_gram.norm();
  // Rotating finished sums and summing rotated rows round differently, hence the relative
  // tolerance; x_z is expected to agree exactly.
  EXPECT_LT((Eigen::MatrixXd(rotated.xy_gram.triangularView<Eigen::Lower>()) -
             Eigen::MatrixXd(fly.xy_gram.triangularView<Eigen::Lower>())).norm(), 1e-11 * scale);
  EXPECT_LT((rotated.xy_z - fly.xy_z).norm(), 1e-11 * rotated.xy_z.norm());
  EXPECT_EQ(rotated.x_z, fly.x_z);
  // The design block became diag(D^2).
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < i; ++j) EXPECT_EQ(rotated.xy_gram(i, j), 0.0);
  // reset returns the basis to the identity.
  rotated.reset();
  EXPECT_TRUE(rotated.design_qr.is_identity);
  EXPECT_FALSE(rotated.rotated);
  EXPECT_EQ(rotated.n_rows, 0u);
}

TEST(LmmSuffStats, BrokenPreconditionsAreFaults) {
  const Shape shape{3, {}, {{0, 2}}};
  Data d = testing::simulate(shape, 2, {4}, 1);
  auto lay = testing::layout_of(shape, 12);
  auto s = LmmSuffStats::with_groupings(2, lay);
  auto bad = d;
  // Valid positions are 0 to 4, three primary and two crossed, and id 2 would give 3 + 2 = 5.
  bad.extra[0][5] = 2;  // level 2 of a 2-level grouping: block start at W
  EXPECT_THROW(s.add_rows_multi(linalg::view_of(bad.x), bad.y, bad.primary, bad.extra, std::nullopt), Fault);
  bad = d;
  // Groups run from 0 to 2. Position 3 is the start of the crossed block, so an unchecked id would
  // be counted there.
  bad.primary[0] = 3;
  EXPECT_THROW(s.add_rows_multi(linalg::view_of(bad.x), bad.y, bad.primary, bad.extra, std::nullopt), Fault);
  std::vector<std::vector<std::uint32_t>> seven(7, d.extra[0]);
  EXPECT_THROW(s.add_rows_multi(linalg::view_of(d.x), d.y, d.primary, seven, std::nullopt), Fault);
}

}  // namespace
}  // namespace veltra::lmm::kernel
