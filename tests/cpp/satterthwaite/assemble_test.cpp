// Assembly of the Satterthwaite record from collected stencil values, the per-coefficient df read
// from it and the choice of active theta entries.
//
// The stencil values here come from a known quadratic deviance D(theta) = D0 +
// (theta-t)'H(theta-t)/2 and a covariance C(theta) linear in theta, on which both difference
// formulas are exact up to rounding, so the record must reproduce H, the Jacobians and A = 2 H^-1
// closely.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <vector>

#include "fault.h"
#include "lmm/groupings.h"
#include "lmm/satterthwaite.h"

namespace veltra {
namespace {

namespace sw = lmm::satterthwaite;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Quadratic {
  Eigen::MatrixXd h;               // K x K
  std::vector<Eigen::MatrixXd> j;  // dC/dtheta_k, p x p
  Eigen::MatrixXd c0;              // C at the centre
  double d0 = 10.0;

  double dev(const Eigen::VectorXd& delta) const { return d0 + 0.5 * delta.dot(h * delta); }
  Eigen::MatrixXd cov(const Eigen::VectorXd& delta) const {
    Eigen::MatrixXd c = c0;
    for (std::size_t k = 0; k < j.size(); ++k) c += delta(static_cast<Eigen::Index>(k)) * j[k];
    return c;
  }
};

Quadratic two_parameter_model() {
  Quadratic q;
  q.h.resize(2, 2);
  q.h << 8.0, 1.5, 1.5, 3.0;
  q.c0.resize(2, 2);
  q.c0 << 0.04, -0.01, -0.01, 0.09;
  Eigen::MatrixXd j0(2, 2), j1(2, 2);
  j0 << 0.02, 0.003, 0.003, 0.001;
  j1 << 0.005, -0.002, -0.002, 0.03;
  q.j = {j0, j1};
  return q;
}

// What the deviance route (gradient pairs absent) or the gradient route would collect.
sw::Collected collect(const Quadratic& q, bool gradient_route, double sigma2, double m) {
  const auto kk = q.h.rows();
  sw::Collected c;
  c.centre_dev = q.d0;
  c.centre_cov = q.c0;
  c.sigma2 = sigma2;
  c.resid_df = m;
  if (gradient_route) c.grad_pairs.emplace();
  for (Eigen::Index k = 0; k < kk; ++k) {
    c.active.push_back(static_cast<std::size_t>(2 * k + 1));
    const double h = gradient_route ? 3e-6 : 3e-4;
    c.steps.push_back(h);
    const Eigen::VectorXd e = Eigen::VectorXd::Unit(kk, k) * h;
    c.dev_pairs.emplace_back(q.dev(e), q.dev(-e));
    c.cov_pairs.emplace_back(q.cov(e), q.cov(-e));
    if (gradient_route) c.grad_pairs->emplace_back(q.h * e, -(q.h * e));
  }
  if (!gradient_route) {
    for (Eigen::Index i = 0; i < kk; ++i) {
      for (Eigen::Index j = i + 1; j < kk; ++j) {
        const Eigen::VectorXd e =
            Eigen::VectorXd::Unit(kk, i) * c.steps[static_cast<std::size_t>(i)] +
            Eigen::VectorXd::Unit(kk, j) * c.steps[static_cast<std::size_t>(j)];
        c.mixed_pairs.emplace_back(q.dev(e), q.dev(-e));
      }
    }
  }
  return c;
}

TEST(SatterthwaiteAssemble, BothRoutesRecoverTheQuadratic) {
  const Quadratic q = two_parameter_model();
  const double sigma2 = 1.7, m = 40.0;
  for (bool gradient : {false, true}) {
    SCOPED_TRACE(gradient ? "gradient route" : "deviance route");
    const sw::Collected c = collect(q, gradient, sigma2, m);
    Eigen::MatrixXd h;
    sw::hessian_into(h, c);
    // Deviance differences lose about eps * D / step^2 ~ 1e-8 to rounding.
    EXPECT_LT((h - q.h).cwiseAbs().maxCoeff(), gradient ? 1e-9 : 1e-6);

    sw::SatterthwaiteState s;
    sw::assemble(s, c);
    EXPECT_EQ(s.status, sw::kStatusValues);
    EXPECT_EQ(s.gradient_route, gradient);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.negative, 0u);
    EXPECT_FALSE(s.coef_index.has_value());
    ASSERT_EQ(s.jacobians.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_LT((s.jacobians[k] - q.j[k]).cwiseAbs().maxCoeff(), 1e-9) << k;
    }
    ASSERT_EQ(s.param_cov.rows(), 3);
    const Eigen::MatrixXd a = 2.0 * q.h.inverse();
    EXPECT_LT((s.param_cov.topLeftCorner(2, 2) - a).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(s.param_cov(2, 2), 2.0 * sigma2 * sigma2 / m);
    EXPECT_EQ(s.param_cov(0, 2), 0.0);
    EXPECT_EQ(s.param_cov(2, 1), 0.0);
    EXPECT_EQ(s.beta_cov, q.c0);
    EXPECT_EQ(s.sigma2, sigma2);
    EXPECT_EQ(s.resid_df, m);

    // The readers' formula 2 v^2 / g'Ag, with dC/dsigma^2 = C / sigma^2, per coefficient.
    for (std::size_t j = 0; j < 2; ++j) {
      const auto ej = static_cast<Eigen::Index>(j);
      const double v = q.c0(ej, ej);
      Eigen::Vector3d g(q.j[0](ej, ej), q.j[1](ej, ej), v / sigma2);
      Eigen::Matrix3d full = Eigen::Matrix3d::Zero();
      full.topLeftCorner(2, 2) = a;
      full(2, 2) = 2.0 * sigma2 * sigma2 / m;
      const double expected = 2.0 * v * v / g.dot(full * g);
      EXPECT_NEAR(sw::coefficient_df(s, j), expected, 1e-6 * expected) << j;
    }
  }
}

TEST(SatterthwaiteAssemble, NoActiveParameterGivesResidualDf) {
  sw::Collected c;
  c.centre_dev = 3.0;
  c.centre_cov = Eigen::MatrixXd::Identity(2, 2) * 0.3;
  c.sigma2 = 2.0;
  c.resid_df = 25.0;
  sw::SatterthwaiteState s;
  sw::assemble(s, c);
  EXPECT_EQ(s.status, sw::kStatusValues);
  EXPECT_TRUE(s.jacobians.empty());
  ASSERT_EQ(s.param_cov.rows(), 1);
  ASSERT_EQ(s.param_cov.cols(), 1);
  EXPECT_DOUBLE_EQ(s.param_cov(0, 0), 2.0 * 4.0 / 25.0);
  EXPECT_EQ(sw::coefficient_df(s, 0), 25.0);
  EXPECT_EQ(sw::coefficient_df(s, 1), 25.0);
}

TEST(SatterthwaiteAssemble, NegativeCurvatureIsLeftOutAndCounted) {
  Quadratic q = two_parameter_model();
  q.h << 6.0, 0.0, 0.0, -2.0;
  const sw::Collected c = collect(q, false, 1.0, 30.0);
  sw::SatterthwaiteState s;
  sw::assemble(s, c);
  EXPECT_EQ(s.status, sw::kStatusValues);
  EXPECT_EQ(s.negative, 1u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_NEAR(s.param_cov(0, 0), 2.0 / 6.0, 1e-7);
  EXPECT_NEAR(s.param_cov(1, 1), 0.0, 1e-12);
  EXPECT_NEAR(s.param_cov(0, 1), 0.0, 1e-12);
}

// A direction along which the deviance is flat up to rounding (a grouping confounded with the
// fixed effects) marks the record singular on either route; a small but real curvature does not.
TEST(SatterthwaiteAssemble, FlatDirectionMarksTheRecordSingular) {
  struct Case {
    double curvature;  // H_11; H_00 = 8
    bool gradient;
    bool singular;
  };
  const Case cases[] = {
      {1e-9, false, true}, {0.0, false, true}, {1e-3, false, false}, {3.0, false, false},
      {1e-9, true, true},  {0.0, true, true},  {1e-3, true, false},  {3.0, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.curvature << (k.gradient ? " gradient" : " deviance"));
    Quadratic q = two_parameter_model();
    q.h << 8.0, 0.0, 0.0, k.curvature;
    sw::SatterthwaiteState s;
    sw::assemble(s, collect(q, k.gradient, 1.0, 30.0));
    EXPECT_EQ(s.status, sw::kStatusValues);
    EXPECT_EQ(s.singular, k.singular);
  }
}

TEST(SatterthwaiteAssemble, NonFiniteStencilValueFailsTheRecord) {
  const Quadratic q = two_parameter_model();
  struct Case {
    const char* name;
    void (*spoil)(sw::Collected&);
  };
  const Case cases[] = {
      {"deviance pair", [](sw::Collected& c) { c.dev_pairs[1].second = kInf; }},
      {"mixed pair", [](sw::Collected& c) { c.mixed_pairs[0].first = kNaN; }},
      {"covariance", [](sw::Collected& c) { c.cov_pairs[0].first(1, 0) = kNaN; }},
      {"centre deviance", [](sw::Collected& c) { c.centre_dev = kInf; }},
      {"sigma2", [](sw::Collected& c) { c.sigma2 = kNaN; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sw::Collected c = collect(q, false, 1.0, 30.0);
    k.spoil(c);
    sw::SatterthwaiteState s;
    sw::assemble(s, c);
    EXPECT_EQ(s.status, sw::kStatusFailed);
    EXPECT_EQ(s.jacobians.size(), 2u);
    ASSERT_EQ(s.param_cov.rows(), 3);
    EXPECT_TRUE(s.param_cov.array().isNaN().all());
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.negative, 0u);
    EXPECT_TRUE(std::isnan(sw::coefficient_df(s, 0)));
  }
  // A non-finite gradient on the gradient route.
  sw::Collected c = collect(q, true, 1.0, 30.0);
  (*c.grad_pairs)[0].second(1) = kNaN;
  sw::SatterthwaiteState s;
  sw::assemble(s, c);
  EXPECT_EQ(s.status, sw::kStatusFailed);
  EXPECT_TRUE(s.gradient_route);
}

TEST(SatterthwaiteAssemble, MissingMixedPairIsABrokenInvariant) {
  sw::Collected c = collect(two_parameter_model(), false, 1.0, 30.0);
  c.mixed_pairs.clear();
  sw::SatterthwaiteState s;
  EXPECT_THROW(sw::assemble(s, c), Fault);
}

TEST(SatterthwaiteAssemble, DfAboveTheResidualDfIsCapped) {
  // A negative g'A g (only possible from a matrix that is not a covariance) would give df > m.
  sw::SatterthwaiteState s;
  s.status = sw::kStatusValues;
  s.beta_cov = Eigen::MatrixXd::Identity(1, 1);
  s.jacobians = {Eigen::MatrixXd::Identity(1, 1)};
  s.param_cov = Eigen::MatrixXd::Zero(2, 2);
  s.param_cov(0, 0) = -0.01;
  s.resid_df = 12.0;
  s.sigma2 = 1.0;
  EXPECT_EQ(sw::coefficient_df(s, 0), 12.0);
  s.param_cov(0, 0) = 0.5;
  EXPECT_NEAR(sw::coefficient_df(s, 0), 1.0 / (1.0 / 12.0 + 0.25), 1e-15);
}

TEST(SatterthwaiteActive, ZeroFactorColumnsAreLeftOut) {
  // Primary (1 + x | g): theta (0, 1, 2); one crossed intercept: theta 3.
  spec::ReStructure re;
  re.primary_slopes = {1};
  re.primary_levels = 4;
  spec::Grouping crossed;
  crossed.relation = spec::Relation::Crossed;
  crossed.levels = 3;
  re.extra_groupings = {crossed};
  const std::vector<std::size_t> primary = {1};
  const std::vector<std::vector<std::size_t>> extra = {{}};
  const lmm::LmmGroupings lay = lmm::LmmGroupings::from_cluster_spec_ext(
      std::optional<spec::ReStructure>(re), 12, primary, extra);
  ASSERT_EQ(lay.n_theta(), 4u);
  struct Case {
    std::vector<double> theta;
    std::vector<std::size_t> active;
  };
  const Case cases[] = {
      {{0.8, 0.3, 0.0, 0.5}, {0, 1, 3}},  // the slope column sits on the boundary
      {{0.8, 0.0, 0.0, 0.5}, {0, 1, 3}},  // a column with a zero below a non-zero diagonal
      {{0.0, 0.0, 0.4, 0.5}, {2, 3}},     // the intercept column is zero
      {{0.8, 0.3, 0.2, 0.0}, {0, 1, 2}},  // the crossed block is zero
      {{0.0, -0.0, 0.0, -0.0}, {}},       // minus zero counts as zero
      {{kNaN, 0.0, 0.0, 0.0}, {0, 1}},    // NaN does not
      {{0.0, 0.3, 0.0, 0.5}, {0, 1, 3}},  // an off-diagonal entry keeps its column active
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.theta));
    EXPECT_EQ(sw::active_entries(lay, k.theta), k.active);
  }
}

}  // namespace
}  // namespace veltra
