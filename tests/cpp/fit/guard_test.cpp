// The guard every fit passes before it says converged: converged fits of every family pass it,
// and a fit whose reported numbers are changed behind its back fails it with the part that broke.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fit/fit.h"
#include "fit/guard.h"

namespace veltra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char* name;
  spec::Family family;
  bool weighted;
};

// 40 rows of y ~ 1 + x (row-major x), with a response of the family drawn from a fixed pattern.
struct Data {
  std::vector<double> x, y, w;
  std::size_t n = 40;
};

Data data_for(spec::Family family) {
  Data d;
  for (std::size_t i = 0; i < d.n; ++i) {
    const double t = std::sin(1.7 * static_cast<double>(i) + 0.3);
    const double u = std::cos(2.9 * static_cast<double>(i));  // the pattern's noise
    d.x.insert(d.x.end(), {1.0, t});
    d.w.push_back(1.0 + 0.5 * (i % 3));
    double y = 0.0;
    switch (family.tag) {
      case spec::FamilyTag::Gaussian: y = 1.0 + 0.5 * t + 0.3 * u; break;
      case spec::FamilyTag::Binomial: y = (0.8 * t + u > 0.1) ? 1.0 : 0.0; break;
      case spec::FamilyTag::Poisson:
      case spec::FamilyTag::NegativeBinomial:
        y = std::floor(std::exp(0.5 + 0.4 * t) * (1.0 + u));
        break;
      default: y = std::exp(0.3 * t) * (1.2 + 0.8 * u); break;
    }
    d.y.push_back(y);
  }
  return d;
}

class GuardTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    data_ = data_for(c.family);
    options_ = fit::FitOptions::for_design(2);
    if (c.weighted) options_.weights = data_.w;
    fit_ = fit::fit_warm(data_.x, data_.y, data_.n, 2, spec::ModelSpec{std::nullopt, c.family},
                         ids::GroupIds{}, std::nullopt, options_);
    ASSERT_TRUE(fit_.diagnostics.converged);
  }

  std::optional<fit::note::FailureCause> guard(const fit::Fit& f) const {
    const standardize::DesignColumns x{data_.x, 2, {}};
    return fit::guard::contradiction(f, fit::guard::Rows{x, data_.y, data_.n, GetParam().family},
                                     options_);
  }

  Data data_;
  fit::FitOptions options_;
  fit::Fit fit_;
};

TEST_P(GuardTest, ConvergedFitPasses) {
  const auto cause = guard(fit_);
  EXPECT_FALSE(cause.has_value()) << cause->what;
  EXPECT_TRUE(std::isfinite(fit_.summed_deviance));
}

// The reported deviance (least squares: residual sum of squares) 0.1% off the rows' own.
TEST_P(GuardTest, ReportedDevianceOffTheRows) {
  fit::Fit f = fit_;
  f.summed_deviance *= 1.001;
  const auto cause = guard(f);
  ASSERT_TRUE(cause.has_value());
  EXPECT_NE(cause->what.find("summed from the rows at the reported coefficients"),
            std::string::npos)
      << cause->what;
}

// The slope moved by 1e-3 of its standard error: the deviance moves by some 1e-6 of a unit,
// which its sum cannot tell, but the scores at the moved point no longer balance.
TEST_P(GuardTest, CoefficientOffTheOptimum) {
  fit::Fit f = fit_;
  f.beta[1] += 1e-3 * f.se[1];
  const auto cause = guard(f);
  ASSERT_TRUE(cause.has_value());
  EXPECT_NE(cause->what.find("do not balance"), std::string::npos) << cause->what;
  EXPECT_EQ(cause->columns.size(), 1u);
}

TEST_P(GuardTest, NonFiniteResults) {
  fit::Fit f = fit_;
  f.summed_deviance = kNaN;
  ASSERT_TRUE(guard(f).has_value());
  EXPECT_EQ(guard(f)->what.substr(guard(f)->what.size() - 6), "is NaN");
  f = fit_;
  f.se[0] = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(guard(f).has_value());
  EXPECT_EQ(guard(f)->what, "standard error is inf");
}

// The guard marks a failing fit: not converged, no covariance, the cause as its note.
TEST_P(GuardTest, FailingFitIsMarked) {
  fit::Fit f = fit_;
  f.summed_deviance = kNaN;
  const standardize::DesignColumns x{data_.x, 2, {}};
  fit::guard::check(f, fit::guard::Rows{x, data_.y, data_.n, GetParam().family}, options_,
                    std::nullopt);
  EXPECT_FALSE(f.diagnostics.converged);
  EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryNoOptimum);
  EXPECT_TRUE(std::isnan(f.vcov[0][0]));
  ASSERT_FALSE(f.diagnostics.notes.empty());
  EXPECT_TRUE(std::holds_alternative<fit::note::FailureCause>(f.diagnostics.notes.back()));
}

INSTANTIATE_TEST_SUITE_P(
    Families, GuardTest,
    testing::Values(
        Case{"least_squares", spec::Family::gaussian(), false},
        Case{"least_squares_weighted", spec::Family::gaussian(), true},
        Case{"logit", spec::Family::binomial(spec::BinomialLink::Logit), false},
        Case{"probit_weighted", spec::Family::binomial(spec::BinomialLink::Probit), true},
        Case{"cloglog", spec::Family::binomial(spec::BinomialLink::Cloglog), false},
        Case{"poisson_weighted", spec::Family::poisson(), true},
        Case{"gamma_log", spec::Family::gamma(spec::GammaLink::Log), false},
        Case{"gamma_inverse_weighted", spec::Family::gamma(spec::GammaLink::Inverse), true},
        Case{"inverse_gaussian_log",
             spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log), false},
        Case{"negative_binomial", spec::Family::negative_binomial(), false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A mixed model's criterion is no sum over rows at its coefficients: only the finite part.
TEST(GuardMixed, OnlyFiniteResults) {
  fit::Fit f;
  f.beta = {1.0, 2.0};
  f.se = {0.1, 0.2};
  f.loglik = -10.0;
  f.deviance = 20.0;
  f.diagnostics.converged = true;
  f.diagnostics.aliased = {false, false};
  const std::vector<double> x{1.0, 0.0, 1.0, 1.0, 1.0, 2.0};
  const std::vector<double> y{5.0, 5.0, 5.0};
  const standardize::DesignColumns columns{x, 2, {}};
  const fit::guard::Rows rows{columns, y, 3, spec::Family::gaussian(), true};
  const fit::FitOptions options = fit::FitOptions::for_design(2);
  EXPECT_FALSE(fit::guard::contradiction(f, rows, options).has_value());
  f.deviance = kNaN;
  const auto cause = fit::guard::contradiction(f, rows, options);
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->what, "deviance is NaN");
}

// The rows' sums run where weights lie more than 2^16 apart (rows of weight 0 do not count);
// elsewhere a fit's deviance off the rows is not looked for, only its finite results.
TEST(GuardGate, RowsSummedWhereWeightsLieFarApart) {
  fit::FitOptions options = fit::FitOptions::for_design(2);
  EXPECT_FALSE(fit::guard::weights_far_apart(options, 4));
  const std::vector<std::pair<std::vector<double>, bool>> cases{
      {{1.0, 2.0, 0.5, 3.0}, false},
      {{1.0, 0x1p16, 1.0, 1.0}, false},
      {{1.0, 0x1p17, 1.0, 1.0}, true},
      {{0.0, 1e-3, 1.0, 2.0}, false},
      {{1e-30, 1.0, 1.0, 1e70}, true}};
  for (const auto& [w, far] : cases) {
    options.weights = w;
    EXPECT_EQ(fit::guard::weights_far_apart(options, w.size()), far) << w[0] << " " << w[3];
  }
}

}  // namespace
}  // namespace veltra
