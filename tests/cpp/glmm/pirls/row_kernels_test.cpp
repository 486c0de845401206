// The PIRLS row kernels and the blocked factor view: fixed part of eta, observed weights by
// family and link, the forward solve, and the scatter / factor / solve contract.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dual/dual.h"
#include "family/family.h"
#include "glmm/pirls/laplace_factor.h"
#include "glmm/pirls/row_kernels.h"

namespace veltra::glmm::pirls {
namespace {

using spec::Family;

TEST(GlmmRowKernels, FixedPartOfEta) {
  const Eigen::MatrixXd x = (Eigen::MatrixXd(3, 2) << 1, 2, 1, -1, 1, 0.5).finished();
  const std::vector<double> beta = {0.5, 2.0};
  std::vector<double> eta(3, 9.0);
  refresh_eta_fixed<double>(linalg::view_of(x), beta, eta, 3, 2, std::nullopt);
  EXPECT_EQ(eta, (std::vector<double>{4.5, -1.5, 1.5}));
  const std::vector<double> offset = {1.0, 2.0, 3.0};
  refresh_eta_fixed<double>(linalg::view_of(x), beta, eta, 3, 0, std::nullopt);
  EXPECT_EQ(eta, std::vector<double>(3, 0.0));
  refresh_eta_fixed<double>(linalg::view_of(x), beta, eta, 3, 0, std::span<const double>(offset));
  EXPECT_EQ(eta, offset);
  // Over Dual the offset moves the value only.
  using D = dual::Dual<4>;
  std::vector<D> bd = {scalar::variable<D>(0.5, 0), scalar::variable<D>(2.0, 1)};
  std::vector<D> ed(3, D(0.0));
  refresh_eta_fixed<D>(linalg::view_of(x), bd, ed, 3, 2, std::span<const double>(offset));
  EXPECT_EQ(ed[1].val, 0.5);
  EXPECT_EQ(ed[1].grad[0], 1.0);
  EXPECT_EQ(ed[1].grad[1], -1.0);
  EXPECT_THROW(refresh_eta_fixed<double>(linalg::view_of(x), beta, eta, 4, 2, std::nullopt), Fault);
}

TEST(GlmmRowKernels, ObservedWeightsByFamilyAndLink) {
  const std::vector<double> y = {1.0, 0.0, 1.0};
  const std::vector<double> pw = {1.0, 2.0, 1.0};
  struct Case {
    const char* name;
    Family family;
    std::vector<double> eta;
    bool changes;
  };
  const Case cases[] = {
      {"Poisson", Family::poisson(), {0.1, 0.2, 0.3}, false},
      {"logit", Family::binomial(spec::BinomialLink::Logit), {0.1, 0.2, 0.3}, false},
      {"Gamma inverse", Family::gamma(spec::GammaLink::Inverse), {0.5, 1.0, 2.0}, false},
      {"inverse Gaussian inverse squared",
       Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared), {0.5, 1.0, 2.0}, false},
      {"Gamma log", Family::gamma(spec::GammaLink::Log), {0.1, 0.2, 0.3}, true},
      {"cloglog", Family::binomial(spec::BinomialLink::Cloglog), {0.1, -0.2, 0.3}, true},
      {"probit", Family::binomial(spec::BinomialLink::Probit), {0.1, -0.2, 0.3}, true},
      {"negative binomial", Family::negative_binomial(), {0.1, 0.2, 0.3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> mu(3), w(3, 0.7);
    for (std::size_t i = 0; i < 3; ++i) mu[i] = family::link_inv(c.family, c.eta[i]);
    observed_weights_in_place<double>(c.family, y, pw, c.eta, 2.5, mu, w, 3);
    for (std::size_t i = 0; i < 3; ++i) {
      const double expected =
          family::observed_weight(c.family, 2.5, y[i], pw[i], c.eta[i], mu[i], 0.7);
      EXPECT_NEAR(w[i], expected, 1e-14);
      if (!c.changes) {
        EXPECT_EQ(w[i], 0.7);
      }
    }
  }
  // n = 0 touches nothing.
  std::vector<double> w = {5.0};
  observed_weights_in_place<double>(Family::gamma(spec::GammaLink::Log), y, pw,
                                    std::vector<double>{0.1}, 1.0, std::vector<double>{1.1}, w, 0);
  EXPECT_EQ(w[0], 5.0);
}

// Probit rows at or beyond the tail bounds take the tail form from ln Phi; just inside, the
// window form: both are the observed weight -d2/deta2 of the row log-likelihood.
TEST(GlmmRowKernels, ProbitTailBounds) {
  const Family probit = Family::binomial(spec::BinomialLink::Probit);
  const double eta_hi = 3.719016485455709;  // Phi(eta) about 0.9999
  for (const double mu : {0.9999, 0.99989, 1e-12}) {
    SCOPED_TRACE(mu);
    const double eta = mu > 0.5 ? eta_hi : -7.034483825301131;
    std::vector<double> w = {0.3}, y = {1.0}, pw = {2.0};
    observed_weights_in_place<double>(probit, y, pw, std::vector<double>{eta}, 0.0,
                                      std::vector<double>{mu}, w, 1);
    const auto side = family::probit_side(eta);
    const auto other = family::probit_side(-eta);
    if (mu >= 0.9999 || mu <= 1e-12) {
      EXPECT_EQ(w[0], 2.0 * (-(other[2] * 0.0) - 1.0 * side[2]));
    } else {
      // W + pw (y - mu) phi (eta V + (1 - 2 mu) phi) / V^2 from the given Fisher weight W.
      const double phi = std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * M_PI);
      const double v = mu * (1.0 - mu);
      EXPECT_NEAR(w[0], 0.3 + 2.0 * (1.0 - mu) * phi * (eta * v + (1.0 - 2.0 * mu) * phi) / (v * v),
                  1e-12);
    }
  }
}

TEST(GlmmRowKernels, ForwardSolve) {
  std::vector<double> x(1);
  block_forward_solve<double>(std::vector<double>{4.0}, 1, std::vector<double>{2.0}, x);
  EXPECT_EQ(x[0], 0.5);
  const std::vector<double> l = {2.0, 99.0, 1.0, 4.0};
  std::vector<double> x2(2);
  block_forward_solve<double>(l, 2, std::vector<double>{2.0, 9.0}, x2);
  EXPECT_EQ(x2, (std::vector<double>{1.0, 2.0}));
}

// The blocked view over two groups of q = 2, rows only in group 0.
struct ViewFixture {
  std::vector<double> blocks = std::vector<double>(8, 3.0);
  std::vector<double> rhs = std::vector<double>(4, 3.0);
  std::vector<double> zl = {1.0, 0.5, 0.8, -0.2, 0.3, 1.5};
  std::vector<std::uint32_t> groups = {0, 0, 0};
  blocked::BlockedFactor<double> view() {
    return {blocks, rhs, zl, groups, 0.0, 2, 2, 4, Family::poisson()};
  }
};

TEST(GlmmBlockedFactor, ScatterFactorSolve) {
  ViewFixture f;
  auto v = f.view();
  const std::vector<double> w = {1.0, 2.0, 0.5}, mu = {1.0, 2.0, 3.0}, eta = {0.0, 0.7, 1.1};
  const std::vector<double> y = {2.0, 1.0, 3.0}, pw = {1.0, 1.0, 2.0};
  DualStep<double> off = DualStep<double>::blocked(2, 2, 0, false);
  off.obs_blocks.assign(8, 7.0);
  v.scatter(w, mu, eta, y, pw, 3, &off);
  EXPECT_EQ(off.obs_blocks, std::vector<double>(8, 7.0));  // not enabled: untouched
  // Group 0: lower triangle sum w z z', zero above; group 1 has no rows: zeros.
  EXPECT_DOUBLE_EQ(f.blocks[0], 1.0 + 2.0 * 0.64 + 0.5 * 0.09);
  EXPECT_DOUBLE_EQ(f.blocks[2], 0.5 + 2.0 * 0.8 * -0.2 + 0.5 * 0.3 * 1.5);
  EXPECT_EQ(f.blocks[1], 0.0);
  EXPECT_EQ(std::vector<double>(f.blocks.begin() + 4, f.blocks.end()), std::vector<double>(4, 0.0));
  EXPECT_DOUBLE_EQ(f.rhs[0], 1.0 * 1.0 + (-1.0) * 0.8 + 2.0 * 0.0 * 0.3);
  const auto h = v.factor_logdet();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(f.blocks[1], 0.0);
  EXPECT_EQ(std::vector<double>(f.blocks.begin() + 4, f.blocks.end()),
            (std::vector<double>{1.0, 0.0, 0.0, 1.0}));  // the identity's factor
  EXPECT_NEAR(*h, std::log(f.blocks[0]) + std::log(f.blocks[3]), 1e-15);
  // Canonical pair: an enabled step record gets the same blocks.
  ViewFixture g;
  auto v2 = g.view();
  DualStep<double> on = DualStep<double>::blocked(2, 2, 0, true);
  v2.scatter(w, mu, eta, y, pw, 3, &on);
  EXPECT_EQ(on.obs_blocks, g.blocks);
  // A negative weight that makes group 0 indefinite: no result.
  ViewFixture bad;
  auto v3 = bad.view();
  v3.scatter(std::vector<double>{-10.0, 0.0, 0.0}, mu, eta, y, pw, 3, nullptr);
  EXPECT_FALSE(v3.factor_logdet().has_value());
}

TEST(GlmmBlockedFactor, EtaFromModeAndEmptyRows) {
  ViewFixture f;
  auto v = f.view();
  const std::vector<double> u = {0.5, -1.0, 9.0, 9.0}, fixed = {0.1, 0.2, 0.3};
  std::vector<double> eta(3);
  const std::vector<double> r = {1.0, 2.0, 3.0};
  const double s = v.eta_from_mode(u, fixed, eta, r, 3);
  EXPECT_EQ(eta[0], (0.1 + 1.0 * 0.5) + 0.5 * -1.0);
  EXPECT_EQ(s, eta[0] * 1.0 + eta[1] * 2.0 + eta[2] * 3.0);
  // n = 0: nothing written, zero blocks, factors of the identity, half log-det 0.
  std::vector<double> e0 = {42.0};
  EXPECT_EQ(v.eta_from_mode(u, fixed, e0, r, 0), 0.0);
  EXPECT_EQ(e0[0], 42.0);
  v.scatter({}, {}, {}, {}, {}, 0, nullptr);
  EXPECT_EQ(v.factor_logdet().value(), 0.0);
}

}  // namespace
}  // namespace veltra::glmm::pirls
