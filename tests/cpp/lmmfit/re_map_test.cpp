// Caller-scale mapping of covariance factors and random effects, the canonical refactorisation,
// pinned-block canonicalisation, the joint Wald value and the warm-start mapping.
#include "lmm/re_map.h"

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <vector>

#include "fit/assembly.h"
#include "lmm/estimates.h"
#include "lmm/groupings.h"
#include "standardize/standardize.h"
#include "start/start.h"

namespace veltra {
namespace {

using lmm::LmmGroupings;

// One primary grouping with the given slope columns and G groups.
LmmGroupings primary_layout(std::vector<std::size_t> slopes, std::uint32_t groups = 3) {
  lmm::ReShape shape;
  shape.primary_levels = groups;
  return LmmGroupings::from_shape(shape, 0, slopes, {});
}

// An intercept in column 0 and a column 1 with the given centre and scale.
standardize::ColumnScaling centred(double centre, double scale) {
  standardize::ColumnScaling s = standardize::ColumnScaling::identity_for(2);
  s.identity = false;
  s.intercept = 0;
  s.centre = {0.0, centre};
  s.scale = {1.0, scale};
  s.shift = {0.0, centre / scale};
  return s;
}

TEST(ThetaToCaller, IdentityScalingLeavesThetaAndReportsNoMask) {
  const LmmGroupings lay = primary_layout({1});
  const std::vector<double> theta = {0.7, -0.3, 0.2};
  const auto [out, mask] = lmm::re_map::theta_to_caller_vec(
      lay, theta, true, standardize::ColumnScaling::identity_for(2));
  EXPECT_EQ(out, theta);
  EXPECT_FALSE(mask.has_value());
  EXPECT_FALSE(lmm::re_map::any_column_std(lay, standardize::ColumnScaling::identity_for(2)));
}

TEST(ThetaToCaller, RecentredBlockIsRefactoredThenRowsScaled) {
  // Shift 0.5, scale 2 on the slope column, kernel factor I: A L = [[1, -0.5], [0, 1]].
  const LmmGroupings lay = primary_layout({1});
  const standardize::ColumnScaling sc = centred(1.0, 2.0);
  const auto [out, mask] =
      lmm::re_map::theta_to_caller_vec(lay, std::vector{1.0, 0.0, 1.0}, false, sc);
  const double r = std::sqrt(1.25);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0], r, 1e-15);
  EXPECT_NEAR(out[1], -0.25 / r, 1e-15);
  EXPECT_NEAR(out[2], 0.5 / r, 1e-15);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(*mask, 0u);
}

TEST(ThetaToCaller, ScaleOnlyHalvesTheSlopeRowWithoutRefactoring) {
  const LmmGroupings lay = primary_layout({1});
  const standardize::ColumnScaling sc = centred(0.0, 2.0);
  const auto [out, mask] =
      lmm::re_map::theta_to_caller_vec(lay, std::vector{1.0, 0.6, 0.8}, true, sc);
  EXPECT_EQ(out, (std::vector{1.0, 0.3, 0.4}));
  EXPECT_FALSE(mask.has_value());
}

TEST(ThetaToCaller, PinnedBlockKeepsExactlyOneZeroColumnAfterRecentring) {
  // Kernel factor with a zero second diagonal: rank 1. Recentring mixes the rows; rounding must
  // not bring back a tiny second pivot.
  const LmmGroupings lay = primary_layout({1});
  const standardize::ColumnScaling sc = centred(0.3, 0.7);
  const auto [out, mask] =
      lmm::re_map::theta_to_caller_vec(lay, std::vector{0.9, 0.37, 0.0}, true, sc);
  EXPECT_EQ(out[2], 0.0);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(*mask, 0b10u);  // bit m: the m-th diagonal entry (theta positions 0 and 2)
  // The covariance is T L L' T' of the kernel factor.
  const double s = 0.3 / 0.7;
  const double b0 = 0.9 - s * 0.37, b1 = 0.37 / 0.7;
  EXPECT_NEAR(out[0] * out[0], b0 * b0, 1e-14);
  EXPECT_NEAR(out[0] * out[1], b0 * b1, 1e-14);
}

TEST(KernelRowsToCaller, EffectsAreShiftedWithKernelSlopesThenScaled) {
  const LmmGroupings lay = primary_layout({1});
  const standardize::ColumnScaling sc = centred(1.0, 2.0);  // shift 0.5
  // Two effect vectors (intercept, slope): (1, 2) and (3, -4), column-major m x k.
  std::vector<double> v = {1.0, 3.0, 2.0, -4.0};
  lmm::re_map::kernel_rows_to_caller(lay, 0, 2, 2, v, sc);
  EXPECT_EQ(v, (std::vector{0.0, 5.0, 1.0, -2.0}));
  std::vector<double> one = {7.0};
  lmm::re_map::kernel_rows_to_caller(primary_layout({}), 0, 1, 1, one, sc);
  EXPECT_EQ(one[0], 7.0);
}

TEST(Refactor, OneByOneGivesAbsoluteValueOrZero) {
  std::vector<double> scratch(2);
  std::vector<double> a = {-3.0};
  lmm::re_map::refactor(1, a, scratch, false, 1);
  EXPECT_EQ(a[0], 3.0);
  a = {0.0};
  lmm::re_map::refactor(1, a, scratch, false, 1);
  EXPECT_EQ(a[0], 0.0);
}

TEST(Refactor, ReproducesTheCovarianceWithNonNegativeDiagonal) {
  // A full, non-triangular 3 x 3 matrix A: the factor must satisfy L L' = A A'.
  const std::vector<double> a0 = {1.0, -2.0, 0.5, 0.3, 1.5, -1.0, -0.7, 0.2, 2.0};
  std::vector<double> a = a0, scratch(18);
  lmm::re_map::refactor(3, a, scratch, false, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(a[i * 3 + i], 0.0);
    for (std::size_t j = i + 1; j < 3; ++j) EXPECT_EQ(a[i * 3 + j], 0.0);
    for (std::size_t j = 0; j <= i; ++j) {
      double want = 0.0, got = 0.0;
      for (std::size_t t = 0; t < 3; ++t) want += a0[i * 3 + t] * a0[j * 3 + t];
      for (std::size_t t = 0; t < 3; ++t) got += a[i * 3 + t] * a[j * 3 + t];
      EXPECT_NEAR(got, want, 1e-13);
    }
  }
}

TEST(CanonicalizePinnedBlocks, RefactorsOnlyPinnedBlocksOfSizeTwoToEight) {
  // Primary 2 x 2 block with diagonal (0.5, 0) and an off-diagonal entry: pinned, refactored
  // into a rank-1 factor of the same covariance.
  const LmmGroupings lay = primary_layout({1});
  std::vector<double> theta = {0.5, 0.2, 0.0};
  EXPECT_FALSE(lmm::canonicalize_pinned_blocks(lay, theta));  // already canonical
  theta = {0.0, 0.4, 0.3};                                    // zero first column
  EXPECT_TRUE(lmm::canonicalize_pinned_blocks(lay, theta));
  EXPECT_EQ(theta, (std::vector{0.0, 0.0, 0.5}));
  // A 1 x 1 block is never touched.
  const LmmGroupings one = primary_layout({});
  std::vector<double> t1 = {-0.0};
  EXPECT_FALSE(lmm::canonicalize_pinned_blocks(one, t1));
  EXPECT_TRUE(std::signbit(t1[0]));
}

TEST(JointWald, SingleTargetEqualsItsOwnWaldValueAndFailuresAreNaN) {
  Eigen::MatrixXd w(2, 2);
  w << 0.5, 0.1, 0.2, 0.4;  // column c = L^-1 e_c
  const std::vector<double> beta = {1.5, -2.0};
  Eigen::MatrixXd q(2, 2);
  std::vector<double> b(2);
  const std::vector<std::uint32_t> one = {1};
  const double sigma2 = 2.0;
  const double var1 = sigma2 * (0.1 * 0.1 + 0.4 * 0.4);
  EXPECT_NEAR(lmm::joint_wald_chi_sq(w, beta, one, q, b, sigma2), 4.0 / var1, 1e-14);
  // Both targets: beta' (sigma2 W'W)^-1 beta.
  const std::vector<std::uint32_t> both = {0, 1};
  const Eigen::Vector2d bv(1.5, -2.0);
  const Eigen::Matrix2d info = sigma2 * w.transpose() * w;
  const double want = bv.dot(info.inverse() * bv);
  EXPECT_NEAR(lmm::joint_wald_chi_sq(w, beta, both, q, b, sigma2), want, 1e-12);
  EXPECT_TRUE(std::isnan(lmm::joint_wald_chi_sq(w, beta, both, q, b, 0.0)));
  EXPECT_TRUE(std::isnan(lmm::joint_wald_chi_sq(w, beta, {}, q, b, sigma2)));
  const std::vector<std::uint32_t> beyond = {5};
  EXPECT_TRUE(std::isnan(lmm::joint_wald_chi_sq(w, beta, beyond, q, b, sigma2)));
}

TEST(StartToDesign, CoefficientsAndCentredSlopeBlockGoToTheStandardizedScale) {
  const LmmGroupings lay = primary_layout({1});
  const standardize::ColumnScaling sc = centred(10.0, 2.0);  // shift 5
  start::StartValues s;
  s.beta = {1.0, 3.0};
  s.theta = {0.8, 0.1, 0.05};
  std::vector<double> scratch(12);
  fit::common::start_to_design(s, sc, lay, scratch);
  EXPECT_EQ(s.beta, (std::vector{31.0, 6.0}));
  // Mapping back to the caller's scale recovers the start's covariance.
  const auto [back, mask] = lmm::re_map::theta_to_caller_vec(lay, s.theta, false, sc);
  const std::vector<double> want = {0.8, 0.1, 0.05};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], want[i], 1e-13) << i;
  // Scale only: rows multiplied, no refactoring; intercept-only blocks untouched.
  start::StartValues t;
  t.theta = {0.8, 0.1, 0.05};
  fit::common::start_to_design(t, centred(0.0, 2.0), lay, scratch);
  EXPECT_EQ(t.theta, (std::vector{0.8, 0.2, 0.1}));
  start::StartValues u;
  u.theta = {0.8};
  fit::common::start_to_design(u, sc, primary_layout({}), scratch);
  EXPECT_EQ(u.theta, (std::vector{0.8}));
}

TEST(RanefLevelCounts, NestedBlockCountsSlotsTimesPrimaryLevels) {
  lmm::ReShape shape;
  shape.primary_levels = 4;
  shape.extra = {{0, 0, 6}, {0, 1, 3}};  // crossed with 6 levels, nested with 3 slots
  const std::vector<std::vector<std::size_t>> extra_slopes(2);
  const LmmGroupings lay = LmmGroupings::from_shape(shape, 0, {}, extra_slopes);
  EXPECT_EQ(fit::common::ranef_level_counts(lay), (std::vector<std::size_t>{4, 6, 12}));
  EXPECT_EQ(fit::common::ranef_level_counts(primary_layout({}, 7)), (std::vector<std::size_t>{7}));
}

}  // namespace
}  // namespace veltra
