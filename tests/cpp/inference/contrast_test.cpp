#include "inference/contrast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fault.h"
#include "inference/contest.h"
#include "reference_file.h"

namespace veltra::inference::contrast {
namespace {

namespace sw = lmm::satterthwaite;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NoDfReason, FromTheRecordState) {
  using sw::SatterthwaiteState;
  EXPECT_EQ(no_df_reason(std::nullopt), NoDfReason::FitKindWithoutDf);
  EXPECT_EQ(no_df_reason(SatterthwaiteState::residual(Eigen::MatrixXd::Identity(2, 2), 8.0)),
            std::nullopt);
  EXPECT_EQ(no_df_reason(SatterthwaiteState::failed_record()), NoDfReason::PassFailed);
  EXPECT_EQ(no_df_reason(SatterthwaiteState::switched_off()), NoDfReason::NotComputed);
  EXPECT_EQ(no_df_reason(SatterthwaiteState::not_run()), NoDfReason::NoRecord);
  SatterthwaiteState odd;
  odd.status = 4;
  EXPECT_THROW(no_df_reason(odd), Fault);
}

TEST(NoDfReason, Texts) {
  // The phi is U+03C6, two bytes in UTF-8.
  EXPECT_EQ(display(NoDfReason::FitKindWithoutDf),
            "this kind of fit has no denominator df (a binomial, Poisson or negative binomial fit, "
            "a non-Gaussian GLMM, or a Gamma or inverse Gaussian GLM with \xCF\x86 held)");
  EXPECT_EQ(display(NoDfReason::NotComputed),
            "Satterthwaite degrees of freedom were not computed for this fit");
  EXPECT_EQ(display(NoDfReason::NoRecord),
            "the fit carries no Satterthwaite record (a Gaussian LMM fit assembled without the "
            "Satterthwaite pass)");
  EXPECT_EQ(display(NoDfReason::PassFailed),
            "the Satterthwaite pass failed: the fit has no finite endpoint, or a deviance or "
            "covariance on its stencil was not finite, or the deviance's rounding leaves its "
            "second differences unresolved");
}

// A computed record over p = 4 coefficients keeping columns 0, 2 and 3.
sw::SatterthwaiteState small_record() {
  sw::SatterthwaiteState s;
  s.param_cov = Eigen::MatrixXd::Identity(2, 2);
  s.jacobians = {Eigen::MatrixXd::Constant(3, 3, 0.5)};
  s.beta_cov = Eigen::Vector3d(2.0, 4.0, 8.0).asDiagonal();
  s.coef_index = std::vector<std::uint32_t>{0, 2, 3};
  s.sigma2 = 2.0;
  s.resid_df = 17.0;
  s.status = sw::kStatusValues;
  return s;
}

TEST(Inputs, KeepsTheRecordColumnsAndAddsTheResidualJacobian) {
  const sw::SatterthwaiteState r = small_record();
  const std::vector<double> beta_all{1.0, kNaN, 3.0, 4.0};
  const Inputs in = Inputs::make(beta_all, r);
  EXPECT_EQ(in.beta, Eigen::Vector3d(1.0, 3.0, 4.0));
  ASSERT_EQ(in.jacobians.size(), 2u);
  EXPECT_EQ(in.jacobians[0], r.jacobians[0]);
  EXPECT_EQ(in.jacobians[1], r.beta_cov / 2.0);  // V / sigma2
  EXPECT_EQ(in.state, &r);
  const contest::View view = in.view();
  EXPECT_EQ(&view.v, &r.beta_cov);
  EXPECT_EQ(&view.a, &r.param_cov);

  EXPECT_EQ(Inputs::restrict(r, std::vector<double>{1.0, 9.0, -2.0, 0.5}),
            (std::vector<double>{1.0, -2.0, 0.5}));
  EXPECT_THROW(Inputs::make(std::vector<double>{1.0, 2.0}, r), Fault);
}

TEST(Inputs, ResidualRecordHasNoExtraJacobian) {
  const auto residual = sw::SatterthwaiteState::residual(Eigen::MatrixXd::Identity(2, 2), 10.0);
  const Inputs in = Inputs::make(std::vector<double>{1.0, 2.0}, residual);
  EXPECT_EQ(in.beta, Eigen::Vector2d(1.0, 2.0));
  EXPECT_TRUE(in.jacobians.empty());
  EXPECT_EQ(Inputs::restrict(residual, std::vector<double>{3.0, 4.0}),
            (std::vector<double>{3.0, 4.0}));
  // A record in another state carries the residual jacobian even without A.
  sw::SatterthwaiteState failed = residual;
  failed.status = sw::kStatusFailed;
  failed.sigma2 = 2.0;
  EXPECT_EQ(Inputs::make(std::vector<double>{1.0, 2.0}, failed).jacobians.size(), 1u);
}

TEST(AliasedNotes, ColumnsOutsideTheKeptList) {
  sw::SatterthwaiteState r = small_record();
  // Column 1 is not kept: weight on it in the second row only.
  EXPECT_EQ(aliased_notes(r, std::vector<double>{1, 0, 0, 0, 0, 2, 0, 0}, 4),
            (std::vector<ContrastNote>{{ContrastNote::Aliased{1}}}));
  // Zero and minus zero put no weight on it.
  EXPECT_TRUE(aliased_notes(r, std::vector<double>{1, -0.0, 5, 0, 0, 0, 0, 1}, 4).empty());
  EXPECT_TRUE(aliased_notes(r, std::vector<double>{}, 0).empty());

  // Several aliased columns come in ascending order.
  r.coef_index = std::vector<std::uint32_t>{2};
  EXPECT_EQ(aliased_notes(r, std::vector<double>{0, 0, 1, 3, 0, 7, 0, 0}, 4),
            (std::vector<ContrastNote>{{ContrastNote::Aliased{1}}, {ContrastNote::Aliased{3}}}));

  // Without a kept list every column is kept.
  r.coef_index.reset();
  EXPECT_TRUE(aliased_notes(r, std::vector<double>{1, 1, 1, 1}, 4).empty());
}

// lmerTest's variance parameters are (theta, sigma); a record carries (theta, sigma^2) with the
// sigma^2 jacobian left to `Inputs::make`. Changing the last parameter from sigma to sigma^2
// scales A's last row and column by d sigma^2 / d sigma = 2 sigma, which leaves every
// Satterthwaite df unchanged. Embedding the model in p = 5 with an aliased column 2 checks the
// kept-column bookkeeping as well.
TEST(Inputs, ReproduceLmerTestThroughTheRecord) {
  const auto ref = testing::read_reference("contest_lmertest.txt");
  ASSERT_FALSE(ref.empty()) << "missing tests/reference/contest_lmertest.txt";
  for (const std::string model : {"slope", "crossed"}) {
    SCOPED_TRACE(model);
    const Eigen::VectorXd beta = ref.at(model + ".beta").col(0);
    const Eigen::MatrixXd& v = ref.at(model + ".V");
    const double sigma = ref.at(model + ".sigma")(0, 0);
    Eigen::MatrixXd a = ref.at(model + ".A");
    const Eigen::Index m = a.rows();
    a.row(m - 1) *= 2.0 * sigma;
    a.col(m - 1) *= 2.0 * sigma;
    std::vector<Eigen::MatrixXd> theta_jac;
    for (Eigen::Index j = 0; j + 1 < m; ++j) {
      theta_jac.push_back(ref.at(model + ".J" + std::to_string(j)));
    }
    sw::SatterthwaiteState record;
    record.param_cov = a;
    record.jacobians = theta_jac;
    record.beta_cov = v;
    record.coef_index = std::vector<std::uint32_t>{0, 1, 3, 4};
    record.sigma2 = sigma * sigma;
    record.status = sw::kStatusValues;
    const std::vector<double> beta_all{beta(0), beta(1), kNaN, beta(2), beta(3)};
    const Inputs in = Inputs::make(beta_all, record);
    const contest::View view = in.view();

    const auto widen = [](const Eigen::RowVectorXd& c) {
      return std::vector<double>{c(0), c(1), 0.0, c(2), c(3)};
    };
    for (const std::string contrast : {"slope", "diff", "mixed"}) {
      SCOPED_TRACE(contrast);
      const std::string key = model + ".t." + contrast;
      const std::vector<double> c = Inputs::restrict(record, widen(ref.at(key + ".L").row(0)));
      const Eigen::MatrixXd& out = ref.at(key + ".out");
      const contest::ContrastT t = contest::contest_1d(view, c);
      EXPECT_NEAR(t.estimate, out(0, 0), 1e-13 * std::fabs(out(0, 0)));
      // The reparameterisation rounds differently; 1e-10 is still far below any real fault.
      EXPECT_NEAR(t.df, out(0, 2), 1e-10 * out(0, 2));
      EXPECT_NEAR(t.p_value, out(0, 4), 1e-9 * out(0, 4));
    }
    const std::string key = model + ".f.three";
    const Eigen::MatrixXd& l = ref.at(key + ".L");
    Eigen::MatrixXd rows(l.rows(), 4);
    for (Eigen::Index r = 0; r < l.rows(); ++r) {
      const std::vector<double> c = Inputs::restrict(record, widen(l.row(r)));
      for (Eigen::Index j = 0; j < 4; ++j) rows(r, j) = c[static_cast<std::size_t>(j)];
    }
    const Eigen::MatrixXd& out = ref.at(key + ".out");
    const contest::ContrastF f = contest::contest_md(view, rows);
    EXPECT_NEAR(f.f, out(0, 0), 1e-10 * out(0, 0));
    EXPECT_EQ(f.num_df, out(0, 1));
    EXPECT_NEAR(f.den_df, out(0, 2), 1e-9 * out(0, 2));
  }
}

}  // namespace
}  // namespace veltra::inference::contrast
