// The finishing rules of the GLMM outer optimisation and the fixed-effect search scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "glmm/finishing.h"
#include "glmm/workspace/scratch.h"
#include "linalg/view.h"
#include "lmm/groupings.h"

namespace veltra::glmm {
namespace {

lmm::LmmGroupings groupings_for(std::uint32_t levels, std::vector<std::size_t> slopes) {
  lmm::ReShape shape;
  shape.primary_levels = levels;
  return lmm::LmmGroupings::from_shape(shape, 40, slopes, {});
}

TEST(CanonicalizeSigns, NegativeDiagonalColumnAndItsModeCoordinateFlip) {
  const lmm::LmmGroupings g = groupings_for(3, {1});  // q = 2, theta (L00, L10, L11)
  std::vector<double> theta{-0.5, 0.2, 0.3};
  std::vector<double> mode{1.0, 2.0, -3.0, 4.0, 5.0, -6.0};  // g q + c
  canonicalize_signs(g, theta, mode);
  EXPECT_EQ(theta, (std::vector<double>{0.5, -0.2, 0.3}));
  EXPECT_EQ(mode, (std::vector<double>{-1.0, 2.0, 3.0, 4.0, -5.0, -6.0}));
  // Lambda u is unchanged: level 0's first effect L00 u0 = (-0.5)(1) = (0.5)(-1).
}

TEST(CanonicalizeSigns, SecondColumnAlone) {
  const lmm::LmmGroupings g = groupings_for(2, {1});
  std::vector<double> theta{0.5, 0.2, -0.3};
  std::vector<double> mode{1.0, 2.0, 3.0, 4.0};
  canonicalize_signs(g, theta, mode);
  EXPECT_EQ(theta, (std::vector<double>{0.5, 0.2, 0.3}));
  EXPECT_EQ(mode, (std::vector<double>{1.0, -2.0, 3.0, -4.0}));
}

TEST(AnyWithin, SquaredDistanceOfOneTenthSquaredIsNear) {
  const std::vector<double> x{0.0, 2.0};
  struct Case {
    const char* name;
    double d2;
    bool near;
  };
  for (const Case& c : {Case{"0.0100 rejects", 0.0100, true}, Case{"0.0101 accepts", 0.0101, false},
                        Case{"0 rejects", 0.0, true}}) {
    SCOPED_TRACE(c.name);
    // Second point at squared distance d2 along the first coordinate; first point far away.
    const std::vector<double> failed{50.0, 50.0, std::sqrt(c.d2), 2.0};
    EXPECT_EQ(any_within(failed, x), c.near);
  }
  EXPECT_FALSE(any_within({}, x));
  EXPECT_THROW(any_within(x, {}), Fault);
}

TEST(PinDiagonals, ThresholdIsInclusiveAndTheNextDoubleStaysFree) {
  const lmm::LmmGroupings g = groupings_for(3, {1});  // diagonals at 0 and 2
  std::vector<double> theta{1e-4, 0.5, std::nextafter(1e-4, 1.0)};
  const Pinned pinned = pin_diagonals(g, theta);
  EXPECT_EQ(theta[0], 0.0);
  EXPECT_EQ(theta[2], std::nextafter(1e-4, 1.0));
  EXPECT_EQ(pinned.mask, 1u);
  EXPECT_TRUE(pinned.any);

  std::vector<double> nan_theta{std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0};
  const Pinned none = pin_diagonals(g, nan_theta);
  EXPECT_FALSE(none.any);
  EXPECT_TRUE(std::isnan(nan_theta[0]));
}

// Pinned blocks in canonical form: a Laplace fit takes the rewritten theta, a quadrature fit
// keeps its theta bit for bit and only takes the pinned set of the canonical form.
TEST(CanonicalPinned, QuadratureKeepsThetaAndTakesThePinnedSet) {
  const lmm::LmmGroupings g = groupings_for(3, {1});  // theta (L00, L10, L11)
  struct Case {
    const char* name;
    std::vector<double> theta;
    bool keep_theta;
    std::vector<double> expected_theta;
    std::uint64_t mask;
  };
  // (0, 0.5, 0): covariance diag(0, 0.25), whose canonical factor is (0, 0, 0.5): only the
  // first diagonal stays pinned. (0, 1e-5, 0): canonical (0, 0, 1e-5), whose L11 is a variance
  // on the boundary by the pinning threshold though not exactly 0: both stay pinned.
  const std::vector<Case> cases = {
      {"Laplace rewrites", {0.0, 0.5, 0.0}, false, {0.0, 0.0, 0.5}, 1u},
      {"quadrature keeps", {0.0, 0.5, 0.0}, true, {0.0, 0.5, 0.0}, 1u},
      {"tiny moved diagonal, Laplace", {0.0, 1e-5, 0.0}, false, {0.0, 0.0, 1e-5}, 3u},
      {"tiny moved diagonal, quadrature", {0.0, 1e-5, 0.0}, true, {0.0, 1e-5, 0.0}, 3u},
      {"canonical already, Laplace", {0.6, 0.8, 0.0}, false, {0.6, 0.8, 0.0}, 2u},
      {"canonical already, quadrature", {0.6, 0.8, 0.0}, true, {0.6, 0.8, 0.0}, 2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> theta = c.theta;
    const Pinned before = pin_diagonals(g, theta);
    const Pinned after = canonical_pinned(g, theta, before, c.keep_theta);
    for (std::size_t i = 0; i < theta.size(); ++i) EXPECT_DOUBLE_EQ(theta[i], c.expected_theta[i]) << i;
    if (c.keep_theta) {
      EXPECT_EQ(theta, c.theta);
    }
    EXPECT_EQ(after.mask, c.mask);
    EXPECT_TRUE(after.any);
  }
}

// The solver of a joint run: the polish solver (radius 0.1) only for the first run after a
// covariance-only run that left a diagonal theta entry below 0.01 in absolute value.
TEST(JointRunPolishes, SmallDiagonalAfterACovarianceRun) {
  const lmm::LmmGroupings g = groupings_for(3, {1});  // diagonals at 0 and 2
  struct Case {
    const char* name;
    std::vector<double> theta;
    bool rescaled, after_covariance_run, polish;
  };
  const std::vector<Case> cases = {
      {"diagonal 0.009", {1.0, 0.3, 0.009}, false, true, true},
      {"diagonal 0.01", {1.0, 0.3, 0.01}, false, true, false},
      {"diagonal -0.009", {-0.009, 0.3, 1.0}, false, true, true},
      {"every diagonal large, small off-diagonal", {1.0, 0.001, 2.0}, false, true, false},
      {"diagonal 0.009, rescaled", {1.0, 0.3, 0.009}, true, true, false},
      {"diagonal 0.009, no covariance-only run", {1.0, 0.3, 0.009}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joint_run_polishes(g, c.theta, c.rescaled, c.after_covariance_run), c.polish);
  }
}

TEST(CheckTolerances, BestOfOneThousand) {
  const CheckTolerances tol = CheckTolerances::from_best(1000.0);
  EXPECT_EQ(tol.upper, 1000.0 + 1e-6);
  EXPECT_EQ(tol.gain, 1e-7);
  EXPECT_FALSE(1000.0 + 5e-7 > tol.upper);  // stays pinned
  EXPECT_TRUE(1000.0 + 2e-6 > tol.upper);   // unpinned
  // Large deviances take the relative tolerance 2^-46 |best|.
  const CheckTolerances big = CheckTolerances::from_best(1e9);
  EXPECT_DOUBLE_EQ(big.gain, 1e9 * 0x1p-46);
}

TEST(PrecisionLimited, FiveTimesTenToTheThirteenButNotFour) {
  EXPECT_TRUE(precision_limited(5e13, 0.0));
  EXPECT_FALSE(precision_limited(4e13, 0.0));
  EXPECT_TRUE(precision_limited(-5e13, 0.0));
  EXPECT_TRUE(precision_limited(4e13, 1e13));
}

// Rows within e^10 of the log link's clamp count, on either side; other links have none.
TEST(RowsAtLogClamp, WithinTenOfSevenHundredOnLogLinksOnly) {
  const std::vector<double> eta{699.7, 689.9, -700.0, -850.0, 0.0, std::nan(""), 690.0};
  EXPECT_EQ(rows_at_log_clamp(true, eta, eta.size()), 4u);
  EXPECT_EQ(rows_at_log_clamp(true, eta, 2), 1u);
  EXPECT_EQ(rows_at_log_clamp(false, eta, eta.size()), 0u);
  EXPECT_THROW(rows_at_log_clamp(true, eta, eta.size() + 1), Fault);
}

TEST(NbCountGroups, DistinctResponsesWithSummedWeights) {
  const std::vector<double> y{3.0, 0.0, 3.0, 1.0};
  const auto groups = nb_count_groups(y, std::nullopt, 4);
  const std::vector<std::pair<double, double>> want{{0.0, 1.0}, {1.0, 1.0}, {3.0, 2.0}};
  EXPECT_EQ(groups, want);
  const std::vector<double> w{0.5, 1.0, 2.0, 1.0};
  const auto weighted = nb_count_groups(y, std::span<const double>(w), 4);
  EXPECT_EQ(weighted.back(), (std::pair<double, double>{3.0, 2.5}));
}

TEST(GammaMomentStart, MeanDevianceAtTheStartAndItsFallback) {
  // Intercept-only log link at beta = log 2: mu = 2 for every row.
  Eigen::MatrixXd x = Eigen::MatrixXd::Ones(3, 1);
  const std::vector<double> beta{std::log(2.0)};
  const std::vector<double> y{1.0, 2.0, 4.0};
  const std::vector<double> w{1.0, 1.0, 1.0};
  double want = 0.0;
  for (double yi : y) {
    const double r = (yi - 2.0) / 2.0;
    want += 2.0 * (yi >= 1.0 ? r - std::log1p(r) : r - (std::log(yi) - std::log(2.0)));
  }
  want /= 3.0;
  const double got = gamma_moment_log_dispersion(linalg::view_of(x), beta, y, w, std::nullopt, 0, 3,
                                                 -13.8, 13.8);
  EXPECT_NEAR(got, std::log(want), 1e-14);
  // No rows: 1e-6, clamped to the bounds.
  EXPECT_NEAR(gamma_moment_log_dispersion(linalg::view_of(x), beta, y, w, std::nullopt, 0, 0, -5.0,
                                          5.0),
              -5.0, 0.0);
  EXPECT_NEAR(gamma_moment_log_dispersion(linalg::view_of(x), beta, y, w, std::nullopt, 0, 0, -20.0,
                                          5.0),
              std::log(1e-6), 1e-15);
  EXPECT_THROW(gamma_moment_log_dispersion(linalg::view_of(x), beta, y, w, std::nullopt, 0, 3, 1.0,
                                           0.0),
               Fault);
}

TEST(BetaScale, OneColumnScalesByTheRootMeanSquare) {
  Eigen::MatrixXd x(4, 1);
  x << 1.0, 2.0, 3.0, 4.0;  // sum of squares 30
  const std::vector<double> w(4, 1.0);
  workspace::BetaScale s = workspace::BetaScale::make(1, 2);
  s.set(linalg::view_of(x), w, 4);
  ASSERT_TRUE(s.enabled);
  EXPECT_NEAR(s.scale[0], std::sqrt(30.0 / 4.0), 1e-15);
  std::vector<double> v{2.0};
  s.to_search(v);
  EXPECT_NEAR(v[0], 2.0 * std::sqrt(7.5), 1e-14);
  s.from_search(v);
  EXPECT_NEAR(v[0], 2.0, 1e-15);
}

TEST(BetaScale, ZeroColumnOrNoWeightGivesTheIdentity) {
  Eigen::MatrixXd x(3, 2);
  x << 1.0, 0.0, 2.0, 0.0, 3.0, 0.0;
  const std::vector<double> w(3, 1.0);
  workspace::BetaScale s = workspace::BetaScale::make(2, 3);
  s.set(linalg::view_of(x), w, 3);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.qr.is_identity);
  std::vector<double> v{1.5, -2.5};
  s.to_search(v);
  EXPECT_EQ(v, (std::vector<double>{1.5, -2.5}));

  Eigen::MatrixXd good(3, 2);
  good << 1.0, 0.5, 1.0, 2.0, 1.0, -1.0;
  const std::vector<double> zero(3, 0.0);
  s.set(linalg::view_of(good), zero, 3);
  EXPECT_FALSE(s.enabled);
}

TEST(BetaScale, SearchCoordinatesHaveUnitCurvatureAndMapBack) {
  // Correlated, differently scaled columns with weights: (S U)'(S U) = X'WX / W.
  Eigen::MatrixXd x(5, 3);
  x << 1, 0.5, 10, 1, 1.5, 20, 1, -0.5, 5, 1, 2.0, 40, 1, 0.0, 12;
  const std::vector<double> w{1.0, 2.0, 0.5, 1.0, 3.0};
  workspace::BetaScale s = workspace::BetaScale::make(3, 4);
  s.set(linalg::view_of(x), w, 5);
  ASSERT_TRUE(s.enabled);
  Eigen::MatrixXd m(3, 3);
  for (int c = 0; c < 3; ++c) {
    std::vector<double> e(3, 0.0);
    e[static_cast<std::size_t>(c)] = 1.0;
    s.to_search(e);
    for (int r = 0; r < 3; ++r) m(r, c) = e[static_cast<std::size_t>(r)];
  }
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(3, 3);
  double total = 0.0;
  for (int i = 0; i < 5; ++i) {
    gram += w[static_cast<std::size_t>(i)] * x.row(i).transpose() * x.row(i);
    total += w[static_cast<std::size_t>(i)];
  }
  EXPECT_LT(((m.transpose() * m) - gram / total).norm(), 1e-12 * gram.norm());
  std::vector<double> beta{0.3, -1.2, 0.07};
  const std::vector<double> kept = beta;
  s.to_search(beta);
  s.from_search(beta);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(beta[j], kept[j], 1e-14);
}

}  // namespace
}  // namespace veltra::glmm
