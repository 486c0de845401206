// The per-row formulas: links, variances, unit deviances, scores, weights and their
// eta-derivatives, against mpmath and against the derivatives of the deviance itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "family/family_cases.h"
#include "fault.h"

namespace veltra::family_test {
namespace {

using D1 = dual::Dual<1>;
using D4 = dual::Dual<4>;
using H4 = dual::HyperDual<4>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Family kGaussian = Family::gaussian();
const Family kLogit = Family::binomial(spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(spec::BinomialLink::Cloglog);
const Family kPoisson = Family::poisson();
const Family kGammaLog = Family::gamma(spec::GammaLink::Log);
const Family kGammaInverse = Family::gamma(spec::GammaLink::Inverse);
const Family kNegBin = Family::negative_binomial();
const Family kIgInvSq = Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared);
const Family kIgLog = Family::inverse_gaussian(spec::InverseGaussianLink::Log);

bool zero_derivatives(const D4& x) {
  for (double g : x.grad) {
    if (g != 0.0) return false;
  }
  return true;
}

// ---------------------------------------------------------------- links

TEST(Links, MatchMpmath) {
  // links.csv evaluates the exact mean and derivative at the clamped eta; the probit and
  // cloglog means are then held to [1e-12, 0.999999999999].
  const Table t("links.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const Family fam = t.family(i);
    const double eta = t.at(i, "eta");
    double want_mu = t.at(i, "mu");
    if (fam.tag == spec::FamilyTag::Binomial && fam.link != 0) {
      want_mu = std::clamp(want_mu, 1e-12, 0.999999999999);
    }
    // The logit slope m (1 - m) takes 1 - m by subtraction: a few ulp of m, relative to 1 - m.
    EXPECT_TRUE(near_rel(family::link_inv(fam, eta), want_mu, 2e-15));
    EXPECT_TRUE(near_rel(family::mu_eta(fam, eta), t.at(i, "mu_eta"), 1e-14));
  }
}

TEST(Links, ClampEdges) {
  struct Case {
    const char* what;
    Family fam;
    double eta;
    double mu;
    bool mu_constant;  // the mean carries no derivative (logit -800: its slope underflows)
  };
  const double inv_clamp = 1.0 / 1e-75;
  const Case cases[] = {
      {"poisson 800", kPoisson, 800.0, 1.0142320547350045e+304, true},
      {"poisson 700 keeps derivatives", kPoisson, 700.0, 1.0142320547350045e+304, false},
      {"poisson -800", kPoisson, -800.0, 9.85967654375977e-305, true},
      {"logit -800", kLogit, -800.0, 0.0, true},
      {"logit -3", kLogit, -3.0, std::exp(-3.0) / (std::exp(-3.0) + 1.0), false},
      {"probit -10", kProbit, -10.0, 1e-12, true},
      {"probit 8", kProbit, 8.0, 0.999999999999, true},
      {"cloglog -30", kCloglog, -30.0, 1e-12, true},
      {"cloglog 4", kCloglog, 4.0, 0.999999999999, true},
      {"gamma inverse -1", kGammaInverse, -1.0, inv_clamp, true},
      {"gamma inverse 0", kGammaInverse, 0.0, inv_clamp, true},
      {"inverse-squared 0", kIgInvSq, 0.0, 3.1622776601683794e+37, true},
      {"gaussian 1e300", kGaussian, 1e300, 1e300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(family::link_inv(c.fam, c.eta), c.mu);
    const D4 mu = family::link_inv(c.fam, scalar::variable<D4>(c.eta, 0));
    EXPECT_EQ(mu.val, c.mu);
    EXPECT_EQ(zero_derivatives(mu), c.mu_constant);
  }
  EXPECT_EQ(family::mu_eta(kLogit, -800.0), 0.0);
  EXPECT_EQ(family::mu_eta(kGammaInverse, -1.0), -(inv_clamp * inv_clamp));
  EXPECT_EQ(family::mu_eta(kGammaInverse, 0.0), -(inv_clamp * inv_clamp));
  EXPECT_TRUE(near_rel(family::mu_eta(kIgInvSq, 0.0), -1.5811388300841898e+112, 1e-15));
  // The probit density does not see the mean clamp.
  EXPECT_TRUE(near_rel(family::mu_eta(kProbit, -10.0), 7.694598626706419e-23, 1e-12));
  EXPECT_TRUE(zero_derivatives(family::mu_eta(kPoisson, scalar::variable<D4>(800.0, 0))));
  const D4 gaussian_slope = family::mu_eta(kGaussian, scalar::variable<D4>(3.0, 0));
  EXPECT_EQ(gaussian_slope.val, 1.0);
  EXPECT_TRUE(zero_derivatives(gaussian_slope));
}

TEST(Links, NaNPropagates) {
  for (const PairCase& p : pairs()) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(std::isnan(family::link_inv(p.fam, kNaN)));
    if (p.fam.tag != spec::FamilyTag::Gaussian) {
      EXPECT_TRUE(std::isnan(family::mu_eta(p.fam, kNaN)));
    }
  }
}

// ---------------------------------------------------------------- variances and deviances

TEST(Variance, Values) {
  EXPECT_EQ(family::variance(spec::FamilyTag::NegativeBinomial, 3.0, 2.0), 7.5);
  const D4 v = family::variance(spec::FamilyTag::Gaussian, scalar::variable<D4>(0.4, 0), 2.0);
  EXPECT_EQ(v.val, 1.0);
  EXPECT_TRUE(zero_derivatives(v));
  EXPECT_EQ(family::variance(spec::FamilyTag::InverseGaussian, 2.0, 0.0), 8.0);
  EXPECT_EQ(family::variance(spec::FamilyTag::Binomial, 0.25, 0.0), 0.1875);
}

TEST(Deviance, MatchesMpmath) {
  const Table t("dev_resid.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const auto tag = static_cast<spec::FamilyTag>(static_cast<int>(t.at(i, "tag")));
    const double got = family::dev_resid(tag, t.at(i, "theta"), t.at(i, "y"), t.at(i, "mu"));
    EXPECT_TRUE(near_rel(got, t.at(i, "deviance"), 1e-13));
  }
  EXPECT_EQ(family::dev_resid(spec::FamilyTag::Gamma, 0.0, 0.0, 1.5), kInf);
  EXPECT_EQ(family::dev_resid(spec::FamilyTag::InverseGaussian, 0.0, 0.0, 1.5), kInf);
  for (int tag = 0; tag <= 5; ++tag) {
    EXPECT_TRUE(std::isnan(family::dev_resid(static_cast<spec::FamilyTag>(tag), 2.0, 1.0, kNaN)));
  }
}

TEST(Deviance, LnRatioBranches) {
  // a = b/2 exactly takes the log1p branch.
  EXPECT_EQ(family::ln_ratio(1.0, 2.0, -1.0), std::log1p(-0.5));
  EXPECT_EQ(family::ln_ratio(0.9, 2.0, -1.1), std::log(0.9) - std::log(2.0));
  EXPECT_EQ(family::ln_ratio(0.0, 2.0, -2.0), -kInf);
}

// ---------------------------------------------------------------- scores and weights

TEST(Rows, MatchMpmathDerivatives) {
  // rows.csv: derivatives of the row log-likelihood in eta at 600 digits. The Fisher weight is
  // the one the passes form (irls_weight_and_resid); W handed to the weight functions is that
  // one times the prior weight.
  const Table t("rows.csv");
  for (const double pw : {1.0, 2.5}) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      SCOPED_TRACE(t.describe(i) + " pw=" + std::to_string(pw));
      const Family fam = t.family(i);
      const double theta = t.at(i, "theta"), y = t.at(i, "y"), eta = t.at(i, "eta");
      const double mu = family::link_inv(fam, eta);
      const double W = pw * fisher_at(fam, theta, y, eta).w;
      EXPECT_TRUE(near_rel(W, pw * t.at(i, "fisher"), 1e-12));
      EXPECT_TRUE(near_rel(family::row_score(fam, theta, y, pw, eta, mu), pw * t.at(i, "score"),
                           1e-12));
      EXPECT_TRUE(near_rel(family::observed_weight(fam, theta, y, pw, eta, mu, W),
                           pw * t.at(i, "observed"), 1e-12));
      EXPECT_TRUE(near_rel(family::weight_eta_deriv(fam, theta, eta, mu, W),
                           pw * t.at(i, "dfisher"), 1e-12));
      // Canonical pairs answer 0 by definition (their callers take dW/deta instead).
      const double want_dobs = canonical(fam) ? 0.0 : pw * t.at(i, "dobserved");
      EXPECT_TRUE(near_rel(family::observed_weight_eta_deriv(fam, theta, y, pw, eta, mu),
                           want_dobs, 1e-12));
    }
  }
}

// Score and observed weight are -1/2 and 1/2 times the first and second eta-derivatives of the
// unit deviance (D = 2 (l_saturated - l)), here taken by running dev_resid_at in hyper-duals.
TEST(Rows, ScoreAndObservedWeightAreDevianceDerivatives) {
  for (const PairCase& p : pairs()) {
    for (const double y : p.ys) {
      for (const double eta : p.etas) {
        SCOPED_TRACE(std::string(p.name) + " y=" + std::to_string(y) +
                     " eta=" + std::to_string(eta));
        const H4 e = scalar::variable<H4>(eta, 0);
        const H4 dev = family::dev_resid_at(p.fam, p.theta, y, e, family::link_inv(p.fam, e));
        const double mu = family::link_inv(p.fam, eta);
        const double W = fisher_at(p.fam, p.theta, y, eta).w;
        const double score = family::row_score(p.fam, p.theta, y, 1.0, eta, mu);
        const double observed = family::observed_weight(p.fam, p.theta, y, 1.0, eta, mu, W);
        // Where y is near mu the score is a difference of much larger terms, and in the
        // cloglog tail t = 1 - e^eta/mu keeps few digits: an absolute slack of 1e-13 times the
        // row's scale covers the rounding of those terms.
        const double scale = 1e-4 * (std::fabs(score) + std::fabs(observed) + W);
        EXPECT_TRUE(near_rel(score, -0.5 * dev.grad[0], 1e-9, scale));
        EXPECT_TRUE(near_rel(observed, 0.5 * dev.hess[0], 1e-9, scale));
      }
    }
  }
}

TEST(Rows, WeightDerivativesMatchDualRuns) {
  for (const PairCase& p : pairs()) {
    for (const double y : p.ys) {
      for (const double eta : p.etas) {
        SCOPED_TRACE(std::string(p.name) + " y=" + std::to_string(y) +
                     " eta=" + std::to_string(eta));
        const double mu = family::link_inv(p.fam, eta);
        const Fisher f = fisher_at(p.fam, p.theta, y, eta);
        const double pw = 1.7;
        // The same absolute slack as above, 1e-13 times the row's scale: the Gamma-log weight
        // slope is 0 against a difference of two rounded mu^2 terms, and the cloglog tail
        // keeps few digits in t = 1 - e^eta/mu.
        const double scale =
            1e-3 * pw *
            (std::fabs(family::row_score(p.fam, p.theta, y, 1.0, eta, mu)) +
             std::fabs(family::observed_weight(p.fam, p.theta, y, 1.0, eta, mu, f.w)) + f.w);
        EXPECT_TRUE(
            near_rel(family::weight_eta_deriv(p.fam, p.theta, eta, mu, f.w), f.dw, 1e-10, scale));
        if (canonical(p.fam)) continue;
        const D1 e = scalar::variable<D1>(eta, 0);
        const auto irls = family::irls_weight_and_resid(p.fam, p.theta, y, e);
        const D1 W = scalar::constant<D1>(pw) * irls.w;
        const D1 obs =
            family::observed_weight(p.fam, p.theta, y, pw, e, family::link_inv(p.fam, e), W);
        const double want = family::observed_weight_eta_deriv(p.fam, p.theta, y, pw, eta, mu);
        EXPECT_TRUE(near_rel(obs.grad[0], want, 1e-10, scale));
      }
    }
  }
}

TEST(Rows, CanonicalObservedWeightIsTheFisherWeightBitForBit) {
  for (const PairCase& p : pairs()) {
    if (!canonical(p.fam)) continue;
    for (const double y : p.ys) {
      for (const double eta : p.etas) {
        const double mu = family::link_inv(p.fam, eta);
        const double W = 3.0 * fisher_at(p.fam, p.theta, y, eta).w;
        const double obs = family::observed_weight(p.fam, p.theta, y, 3.0, eta, mu, W);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(obs), std::bit_cast<std::uint64_t>(W)) << p.name;
        EXPECT_EQ(family::observed_weight_eta_deriv(p.fam, p.theta, y, 3.0, eta, mu), 0.0);
      }
    }
  }
  // A binomial-logit row deep in the tail still returns W, while its score is the tail's.
  const double eta = -29.93, mu = family::link_inv(kLogit, eta);
  ASSERT_LT(mu, 1e-12);
  EXPECT_EQ(family::observed_weight(kLogit, 0.0, 1.0, 2.0, eta, mu, 0.123), 0.123);
  EXPECT_EQ(family::row_score(kLogit, 0.0, 1.0, 2.0, eta, mu),
            2.0 * family::tail_row(kLogit, 0.0, 1.0, eta, mu)[0]);
}

TEST(Rows, IrlsWeightAndResidual) {
  // Gaussian: no clamp, W = 1 with derivative 0, r = y - mu.
  const auto g = family::irls_weight_and_resid(kGaussian, 0.0, 2.0, scalar::variable<D1>(1e300, 0));
  EXPECT_EQ(g.mu.val, 1e300);
  EXPECT_EQ(g.w.val, 1.0);
  EXPECT_EQ(g.w.grad[0], 0.0);
  EXPECT_EQ(g.r.val, 2.0 - 1e300);
  // Probit at -10: the mean is pinned with derivative 0 and the row takes the tail.
  const auto p = family::irls_weight_and_resid(kProbit, 0.0, 1.0, scalar::variable<D1>(-10.0, 0));
  EXPECT_EQ(p.mu.val, 1e-12);
  EXPECT_EQ(p.mu.grad[0], 0.0);
  const auto tail = family::tail_row(kProbit, 0.0, 1.0, scalar::variable<D1>(-10.0, 0), p.mu);
  EXPECT_EQ(p.w.val, tail[1].val);
  EXPECT_EQ(p.r.val, tail[0].val / tail[1].val);
  // A tail weight below 1e-300: r = s/1e-300 and dr = ds/1e-300, W unfloored.
  const D1 e66 = scalar::variable<D1>(6.6, 0);
  const auto f = family::irls_weight_and_resid(kCloglog, 0.0, 0.0, e66);
  const auto ft = family::tail_row(kCloglog, 0.0, 0.0, e66, f.mu);
  ASSERT_LT(ft[1].val, 1e-300);
  ASSERT_GT(ft[1].val, 0.0);
  EXPECT_EQ(f.w.val, ft[1].val);
  EXPECT_EQ(f.w.grad[0], ft[1].grad[0]);
  EXPECT_EQ(f.r.val, ft[0].val / 1e-300);
  EXPECT_EQ(f.r.grad[0], ft[0].grad[0] / 1e-300);
  // Above the floor the weight itself divides, however small.
  const D1 e636 = scalar::variable<D1>(6.363, 0);
  const auto g6 = family::irls_weight_and_resid(kCloglog, 0.0, 0.0, e636);
  ASSERT_GT(g6.w.val, 1e-300);
  ASSERT_LT(g6.w.val, 1e-200);
  const auto gt = family::tail_row(kCloglog, 0.0, 0.0, e636, g6.mu);
  EXPECT_EQ(g6.r.val, gt[0].val / gt[1].val);
  // Working residual (y - mu)/mu' outside the tail.
  const auto nb = family::irls_weight_and_resid(kNegBin, 2.0, 3.0, scalar::variable<D1>(0.5, 0));
  const double mu = std::exp(0.5);
  EXPECT_TRUE(near_rel(nb.r.val, (3.0 - mu) / mu, 1e-15));
  EXPECT_TRUE(near_rel(nb.w.val, mu * mu / (mu + mu * mu / 2.0), 1e-15));
  EXPECT_TRUE(near_rel(nb.r.grad[0], -3.0 / mu, 1e-14));
}

TEST(Rows, NegativeBinomialObservedWeight) {
  const double theta = 2.0, y = 5.0, pw = 1.5, eta = 0.8, mu = std::exp(eta);
  const double W = pw * mu * mu / (mu + mu * mu / theta);
  EXPECT_TRUE(near_rel(family::observed_weight(kNegBin, theta, y, pw, eta, mu, W),
                       W + pw * (y - mu) * theta * mu / ((theta + mu) * (theta + mu)), 1e-15));
  // Gamma log outside the tail: the observed-weight slope is -pw y/mu, whatever W is.
  EXPECT_TRUE(near_rel(family::observed_weight_eta_deriv(kGammaLog, 0.0, 2.0, pw, eta, mu),
                       -pw * 2.0 / mu, 1e-15));
}

TEST(Rows, WeightDerivativeEdges) {
  // Gaussian and Gamma log: exactly 0, in the tail too.
  EXPECT_EQ(family::weight_eta_deriv(kGaussian, 0.0, 1.0, 1.0, 2.0), 0.0);
  EXPECT_EQ(family::weight_eta_deriv(kGammaLog, 0.0, 3.0, std::exp(3.0), 2.0), 0.0);
  EXPECT_EQ(family::weight_eta_deriv(kGammaLog, 0.0, 300.0, std::exp(300.0), 2.0), 0.0);
  // Poisson: W at any eta; logit: W (1 - 2 mu) even deep in the tail.
  EXPECT_EQ(family::weight_eta_deriv(kPoisson, 0.0, 500.0, std::exp(500.0), 4.25), 4.25);
  EXPECT_EQ(family::weight_eta_deriv(kLogit, 0.0, -29.9, 1e-13, 2.0), 2.0 * (1.0 - 2e-13));
  // A probit mean of exactly 0.9999 takes the tail for both weight derivatives.
  const double eta = 3.72;
  const auto t = family::tail_row(kProbit, 0.0, 0.0, eta, 0.9999);
  EXPECT_EQ(family::weight_eta_deriv(kProbit, 0.0, eta, 0.9999, 2.0), 2.0 * t[2]);
  const auto ty = family::tail_row(kProbit, 0.0, 0.4, eta, 0.9999);
  EXPECT_EQ(family::observed_weight_eta_deriv(kProbit, 0.0, 0.4, 2.0, eta, 0.9999), 2.0 * ty[4]);
}

// ---------------------------------------------------------------- boundaries

TEST(Boundaries, TailRule) {
  for (const Family fam : {kLogit, kProbit, kCloglog}) {
    EXPECT_TRUE(family::in_tail(fam, 0.0, 0.9999));
    EXPECT_TRUE(family::in_tail(fam, 0.0, 1e-12));
    EXPECT_FALSE(family::in_tail(fam, 0.0, 0.99989));
    EXPECT_FALSE(family::in_tail(fam, 0.0, 1.0000001e-12));
    EXPECT_FALSE(family::in_tail(fam, 0.0, kNaN));
  }
  for (const Family fam : {kGammaLog, kNegBin, kIgLog}) {
    for (const double sign : {1.0, -1.0}) {
      EXPECT_FALSE(family::in_tail(fam, sign * 230.0, 1.0));
      EXPECT_TRUE(family::in_tail(fam, sign * 230.0000001, 1.0));
    }
    EXPECT_FALSE(family::in_tail(fam, kNaN, 1.0));
  }
  for (const Family fam : {kGaussian, kPoisson, kGammaInverse, kIgInvSq}) {
    EXPECT_FALSE(family::in_tail(fam, 800.0, 1e-300));
    EXPECT_FALSE(family::in_tail(fam, -800.0, 1.0));
  }
  // The score takes the tail slot exactly where the rule says.
  const double y = 0.4;
  EXPECT_EQ(family::row_score(kProbit, 0.0, y, 1.0, 3.7, 0.9999),
            family::tail_row(kProbit, 0.0, y, 3.7, 0.9999)[0]);
  EXPECT_NE(family::row_score(kProbit, 0.0, y, 1.0, 3.7, 0.99989),
            family::tail_row(kProbit, 0.0, y, 3.7, 0.99989)[0]);
  EXPECT_EQ(family::row_score(kGammaLog, 0.0, 2.0, 1.0, 230.0000001, std::exp(230.0000001)),
            family::tail_row(kGammaLog, 0.0, 2.0, 230.0000001, std::exp(230.0000001))[0]);
  // Poisson at 300 is an ordinary row: (y - mu) pw.
  const double mu = std::exp(300.0);
  EXPECT_EQ(family::row_score(kPoisson, 0.0, 2.0, 1.5, 300.0, mu), (2.0 - mu) * 1.5);
}

TEST(Boundaries, ObservedWeightSlopeContinuousAt230) {
  for (const Family fam : {kGammaLog, kNegBin, kIgLog}) {
    for (const double sign : {1.0, -1.0}) {
      const double inside = sign * 230.0;
      const double outside = std::nextafter(inside, sign * kInf);
      ASSERT_FALSE(family::in_tail(fam, inside, std::exp(inside)));
      ASSERT_TRUE(family::in_tail(fam, outside, std::exp(outside)));
      for (const double y : {0.0, 0.5, 3.0}) {
        if (y == 0.0 && fam.tag != spec::FamilyTag::NegativeBinomial) continue;
        SCOPED_TRACE("tag " + std::to_string(fam.tag_code()) + " eta " + std::to_string(inside) +
                     " y " + std::to_string(y));
        const double a =
            family::observed_weight_eta_deriv(fam, 1.3, y, 2.0, inside, std::exp(inside));
        const double b =
            family::observed_weight_eta_deriv(fam, 1.3, y, 2.0, outside, std::exp(outside));
        EXPECT_TRUE(near_rel(a, b, 1e-12));
      }
    }
  }
}

// ---------------------------------------------------------------- sweep

TEST(Sweep, NoNaNAndInfinitiesOnlyWhereUnrepresentable) {
  for (const PairCase& p : pairs()) {
    for (const double y : p.ys) {
      for (int step = 0; step <= 5600; ++step) {
        const double eta = -700.0 + 0.25 * step;
        SCOPED_TRACE(std::string(p.name) + " y=" + std::to_string(y) +
                     " eta=" + std::to_string(eta));
        const double mu = family::link_inv(p.fam, eta);
        const auto irls =
            family::irls_weight_and_resid(p.fam, p.theta, y, scalar::variable<D1>(eta, 0));
        const double W = irls.w.val;
        // V itself is mu^2 or mu^3 for Gamma and inverse Gaussian: infinite exactly where the
        // exact variance is beyond a double.
        const double V = family::variance(p.fam.tag, mu, p.theta);
        ASSERT_FALSE(std::isnan(V));
        if (std::isinf(V)) {
          // mu^2 (mu^3 for the inverse Gaussian) itself beyond a double.
          const double power = p.fam.tag == spec::FamilyTag::InverseGaussian ? 3.0 : 2.0;
          ASSERT_GT(power * std::log(mu), 709.7);
        }
        const double q[] = {mu,
                            family::mu_eta(p.fam, eta),
                            family::dev_resid_at(p.fam, p.theta, y, eta, mu),
                            family::row_score(p.fam, p.theta, y, 1.0, eta, mu),
                            family::observed_weight(p.fam, p.theta, y, 1.0, eta, mu, W),
                            family::weight_eta_deriv(p.fam, p.theta, eta, mu, W),
                            family::observed_weight_eta_deriv(p.fam, p.theta, y, 1.0, eta, mu),
                            irls.mu.val,
                            W,
                            irls.w.grad[0]};
        // The inverse-Gaussian log row's score, observed weight, its slope and deviance grow
        // like y/mu^2: beyond a double below about eta = -355 (-353.3 for 4 y = 24).
        const bool ig_beyond = p.fam == kIgLog && eta < -350.0;
        for (std::size_t k = 0; k < std::size(q); ++k) {
          ASSERT_FALSE(std::isnan(q[k])) << "quantity " << k;
          if (!ig_beyond) {
            ASSERT_TRUE(std::isfinite(q[k])) << "quantity " << k << " = " << q[k];
          }
        }
        // The working residual s/W exceeds every double where the weight underflowed (the
        // floor 1e-300 is active) or the inverse-Gaussian score did.
        ASSERT_FALSE(std::isnan(irls.r.val));
        if (!(W < 1e-300 || ig_beyond)) {
          ASSERT_TRUE(std::isfinite(irls.r.val)) << irls.r.val;
        }
        if (admitted(p.fam)) {
          for (const double v : family::tail_row(p.fam, p.theta, y, eta, mu)) {
            ASSERT_FALSE(std::isnan(v));
            if (!ig_beyond) {
              ASSERT_TRUE(std::isfinite(v)) << v;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltra::family_test
