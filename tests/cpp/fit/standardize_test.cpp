#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "fit/units.h"
#include "standardize/standardize.h"

namespace veltra {
namespace {

using standardize::ColumnScaling;

struct Standardized {
  ColumnScaling scaling;
  Eigen::MatrixXd design;
};

Standardized run(const std::vector<double>& x, std::size_t n, std::size_t p,
                 const std::vector<bool>& slope = {}, const std::vector<double>* w = nullptr) {
  Standardized s{ColumnScaling::identity_for(p),
                 Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(std::max<std::size_t>(n, 1)),
                                       static_cast<Eigen::Index>(std::max<std::size_t>(p, 1)))};
  for (std::size_t j = 0; j < slope.size(); ++j) s.scaling.slope[j] = slope[j];
  standardize::standardize(s.scaling, x, n, p, w, s.design);
  return s;
}

TEST(Standardize, InterceptAndContinuousColumn) {
  const auto s = run({1, 1, 1, 2, 1, 3, 1, 4, 1, 5}, 5, 2);
  ASSERT_EQ(s.scaling.intercept, 0u);
  EXPECT_FALSE(s.scaling.identity);
  EXPECT_EQ(s.scaling.centre[1], 3.0);
  EXPECT_DOUBLE_EQ(s.scaling.scale[1], std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(s.scaling.shift[1], 3.0 / std::sqrt(2.0));
  EXPECT_EQ(s.scaling.centre[0], 0.0);
  EXPECT_EQ(s.scaling.scale[0], 1.0);
  EXPECT_EQ(s.scaling.flags, (std::vector<std::uint8_t>{0, 1}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.design(i, 0), 1.0);
    EXPECT_DOUBLE_EQ(s.design(i, 1), (i + 1 - 3.0) / std::sqrt(2.0));
  }
}

TEST(Standardize, WithoutInterceptOnlyScalesByRootMeanSquare) {
  const auto s = run({1, 2, 3, 4, 5}, 5, 1);
  EXPECT_FALSE(s.scaling.intercept.has_value());
  EXPECT_EQ(s.scaling.centre[0], 0.0);
  EXPECT_DOUBLE_EQ(s.scaling.scale[0], std::sqrt(11.0));
}

TEST(Standardize, IndicatorAndConstantColumns) {
  // Columns: ones, a dummy, a constant 2, a second column of ones.
  const std::vector<double> x = {1, 0, 2, 1, 1, 1, 2, 1, 1, 0, 2, 1, 1, 1, 2, 1};
  const auto plain = run(x, 4, 4);
  EXPECT_EQ(plain.scaling.intercept, 0u);
  EXPECT_TRUE(plain.scaling.identity);
  EXPECT_EQ(plain.design(1, 1), 1.0);
  EXPECT_EQ(plain.design(1, 2), 2.0);

  // The dummy as a random-slope column: scaled by the root of its share of ones, not centred.
  const auto slope = run(x, 4, 4, {false, true, false, false});
  EXPECT_EQ(slope.scaling.centre[1], 0.0);
  EXPECT_DOUBLE_EQ(slope.scaling.scale[1], std::sqrt(0.5));
  EXPECT_EQ(slope.scaling.scale[2], 1.0);

  // Without an intercept the constant column is divided by its constant.
  const auto no_intercept = run({2, 0, 2, 1, 2, 0}, 3, 2);
  EXPECT_FALSE(no_intercept.scaling.intercept.has_value());
  EXPECT_DOUBLE_EQ(no_intercept.scaling.scale[0], 2.0);
  EXPECT_EQ(no_intercept.scaling.scale[1], 1.0);  // indicator, left alone
}

TEST(Standardize, WeightedMeanAndPopulationSpread) {
  const std::vector<double> w = {2, 2, 1, 1};
  const auto s = run({1, 0, 1, 0, 1, 3, 1, 3}, 4, 2, {}, &w);
  EXPECT_DOUBLE_EQ(s.scaling.centre[1], 1.0);
  EXPECT_DOUBLE_EQ(s.scaling.scale[1], std::sqrt(2.0));
}

TEST(Standardize, NoRowsGiveTheIdentityAndEveryFitStartsAfresh) {
  auto s = run({}, 0, 2);
  EXPECT_TRUE(s.scaling.identity);
  EXPECT_FALSE(s.scaling.intercept.has_value());
  // Reused scaling: an earlier fit's centring does not survive.
  s.design = Eigen::MatrixXd::Zero(2, 2);
  standardize::standardize(s.scaling, std::vector<double>{1, 5, 1, 7}, 2, 2, nullptr, s.design);
  EXPECT_FALSE(s.scaling.identity);
  standardize::standardize(s.scaling, std::vector<double>{1, 0, 1, 0}, 2, 2, nullptr, s.design);
  EXPECT_TRUE(s.scaling.identity);
  EXPECT_EQ(s.scaling.centre[1], 0.0);
  EXPECT_EQ(s.scaling.scale[1], 1.0);
}

TEST(ColumnScaling, CoefficientMapsBack) {
  // Intercept and x with centre 10, scale 2 (shift 5): standardized (31, 6) is (1, 3).
  ColumnScaling s = ColumnScaling::identity_for(2);
  s.intercept = 0;
  s.centre[1] = 10.0;
  s.scale[1] = 2.0;
  s.shift[1] = 5.0;
  s.identity = false;
  std::vector<double> d = {31.0, 6.0};
  EXPECT_EQ(s.beta_coef(0, d), 1.0);
  EXPECT_EQ(s.beta_coef(1, d), 3.0);
  s.beta_to_caller(d);  // the intercept uses the standardized slope, before it is divided
  EXPECT_EQ(d, (std::vector<double>{1.0, 3.0}));

  const ColumnScaling identity = ColumnScaling::identity_for(2);
  std::vector<double> same = {31.0, 6.0};
  identity.beta_to_caller(same);
  EXPECT_EQ(same, (std::vector<double>{31.0, 6.0}));
}

// A column far from unit scale (here near 2^300 and 2^-300) gets the power of two at its scale
// as its unit, and its row at that unit is near 1 where its caller-scale row is near 2^-300; a
// column within 2^64 of unit scale, and the intercept, keep 1.
TEST(ColumnScaling, UnitsOfColumnsFarFromUnitScale) {
  ColumnScaling s = ColumnScaling::identity_for(4);
  s.intercept = 0;
  s.scale = {1.0, 3.0 * std::ldexp(1.0, 300), 1e10, 3.0 * std::ldexp(1.0, -300)};
  s.centre = {0.0, 0.0, 0.0, 0.0};
  s.shift = {0.0, 0.0, 0.0, 0.0};
  s.identity = false;
  EXPECT_TRUE(s.has_units());
  EXPECT_EQ(s.unit(0), 1.0);
  EXPECT_EQ(s.unit(1), std::ldexp(1.0, 301));
  EXPECT_EQ(s.unit(2), 1.0);
  EXPECT_EQ(s.unit(3), std::ldexp(1.0, -299));
  std::vector<double> g(4);
  s.unit_row(1, g);
  EXPECT_EQ(g, (std::vector<double>{0.0, 2.0 / 3.0, 0.0, 0.0}));
  s.unit_row(3, g);
  EXPECT_EQ(g, (std::vector<double>{0.0, 0.0, 0.0, 2.0 / 3.0}));
  s.unit_row(2, g);
  EXPECT_EQ(g, (std::vector<double>{0.0, 0.0, 1e-10, 0.0}));
  s.scale[1] = s.scale[3] = 5.0;
  EXPECT_FALSE(s.has_units());
  EXPECT_FALSE(ColumnScaling::identity_for(2).has_units());
}

// Rows of a hypothesis at the units: each column divided by its unit, each row by the power of
// two at its largest entry, and the exponents returned so that estimates can be read back.
TEST(ColumnScaling, HypothesisRowsAtTheUnits) {
  const std::vector<double> unit = {1.0, std::ldexp(1.0, 600), std::ldexp(1.0, -600)};
  const std::vector<double> l = {0.0, 3.0 * std::ldexp(1.0, -600), 0.0,  // picks b1
                                 1.0, 0.0, 0.0,                          // picks b0
                                 0.0, 0.0, std::ldexp(1.0, 600)};        // picks b2
  std::vector<double> out;
  const std::vector<int> e = fit::units::rows_at(l, 3, unit, out);
  EXPECT_EQ(e, (std::vector<int>{-1199, 0, 1200}));
  EXPECT_EQ(out, (std::vector<double>{0.0, 1.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}));
  const std::vector<double> b = {2.0, std::ldexp(1.0, -599), std::ldexp(1.0, 601)};
  EXPECT_EQ(fit::units::beta_at(b, unit), (std::vector<double>{2.0, 2.0, 2.0}));
  EXPECT_EQ(fit::units::beta_at(b, {}), b);
}

}  // namespace
}  // namespace veltra
