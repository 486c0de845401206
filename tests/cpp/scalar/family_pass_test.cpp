// The family pass over dual and hyper-dual numbers: value parts against the plain-double pass,
// derivatives through the derivative checker at every width, the clamp, floor and tail edges,
// short arrays and allocation.
#include "scalar/family_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/counting_allocator.h"
#include "common/derivative_checker.h"
#include "common/family_pass_cases.h"
#include "dual/dual.h"
#include "family/family.h"
#include "fault.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::scalar {
namespace {

using dual::Dual;
using dual::HyperDual;
using spec::Family;
using testing::pass_pairs;
using testing::pass_rows;
using testing::PassPair;
using testing::PassRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Family kLogit = Family::binomial(spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(spec::BinomialLink::Cloglog);

// Every derivative part of x is exactly +0 or -0.
template <class T>
bool no_derivatives(const T& x) {
  if constexpr (requires { x.grad; }) {
    for (double g : x.grad) {
      if (g != 0.0) return false;
    }
  }
  if constexpr (requires { x.hess; }) {
    for (double h : x.hess) {
      if (h != 0.0) return false;
    }
  }
  return true;
}

// x's derivative parts equal y's, entry by entry.
template <class T>
bool same_derivatives(const T& x, const T& y) {
  if constexpr (requires { x.hess; }) {
    if (x.hess != y.hess) return false;
  }
  return x.grad == y.grad;
}

template <class T>
class FamilyPassTyped : public ::testing::Test {};

using NumberTypes = ::testing::Types<Dual<4>, Dual<5>, Dual<6>, Dual<8>, Dual<12>, HyperDual<4>,
                                     HyperDual<5>, HyperDual<6>, HyperDual<8>, HyperDual<12>>;
TYPED_TEST_SUITE(FamilyPassTyped, NumberTypes);

// The derivative slot row i seeds: rows take the slots in turn; a double has none (width 0).
template <class T>
std::size_t seed_index(std::size_t i) {
  constexpr std::size_t width = Traits<T>::width;
  if constexpr (width == 0) {
    return 0;
  } else {
    return i % width;
  }
}

// ---------------------------------------------------------------- values against the double pass

struct PassOut {
  std::vector<double> eta, mu, W;
  double deviance;
  bool flag;
};

template <class T>
PassOut run_values(const PassPair& pair, const PassRows& rows, bool weighted, bool general) {
  const std::size_t n = rows.eta.size();
  std::vector<T> eta, mu(n), W(n);
  T s = constant<T>(0.0);
  for (std::size_t i = 0; i < n; ++i) {
    eta.push_back(variable<T>(rows.eta[i], seed_index<T>(i)));
    s += constant<T>(rows.y[i]) * eta.back();
  }
  const std::span<const double> pw =
      weighted ? std::span<const double>(rows.pw) : std::span<const double>();
  const FamilyPassResult<T> r =
      family_pass<T>(pair.fam, eta, rows.y, pw, pair.theta, s, general, mu, W);
  PassOut out{{}, {}, {}, value(r.deviance), r.flag};
  for (std::size_t i = 0; i < n; ++i) {
    out.eta.push_back(value(eta[i]));
    out.mu.push_back(value(mu[i]));
    out.W.push_back(value(W[i]));
  }
  return out;
}

TYPED_TEST(FamilyPassTyped, ValuesMatchTheDoublePass) {
  // The double pass runs its own exponential and erfc, the binomial and negative-binomial
  // deviances in blocks and the fast path's sum in two halves; the dual pass the system's
  // functions row by row: 1e-13 relative. The plain cloglog mean 1 - e^-g keeps 2e-16
  // absolutely (the dual one is -expm1(-g)), so means below 1e-3 are compared absolutely and
  // their weights and deviance terms with the error that 2e-16 in mu causes.
  using T = TypeParam;
  std::vector<std::pair<PassPair, bool>> variants;
  for (const PassPair& pair : pass_pairs()) variants.push_back({pair, true});
  variants.push_back({{"logit fast path", kLogit, 0.0}, false});
  for (const auto& [pair, general] : variants) {
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(std::string(pair.name) + (weighted ? ", prior weights" : ""));
      const PassRows rows = pass_rows(pair, 301, 29);
      const PassOut plain = run_values<double>(pair, rows, weighted, general);
      const PassOut dual = run_values<T>(pair, rows, weighted, general);
      EXPECT_EQ(dual.flag, plain.flag);
      const bool cloglog = pair.fam == kCloglog;
      double deviance_slack = 0.0;
      double magnitude = 0.0;  // of the deviance terms, for the fast path's cancellation
      for (std::size_t i = 0; i < rows.eta.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i) + ", eta " + std::to_string(rows.eta[i]));
        EXPECT_EQ(dual.eta[i], plain.eta[i]);
        const double mu = plain.mu[i];
        magnitude += std::fabs(rows.eta[i]) + 1.0;
        if (cloglog && mu < 1e-3) {
          const double pw = weighted ? rows.pw[i] : 1.0;
          EXPECT_NEAR(dual.mu[i], mu, 4e-16);
          EXPECT_NEAR(dual.W[i], plain.W[i], (1e-13 + 4e-16 / mu) * plain.W[i]);
          deviance_slack += 2.0 * pw * (rows.y[i] / mu + 1.0) * 4e-16;
          continue;
        }
        // Below e^-700 the plain logit mean holds its exponent at -700 (about 1e-304) where the
        // system exponential goes on towards 0: both are tail rows, and only the mean shows it.
        EXPECT_NEAR(dual.mu[i], mu, 1e-13 * std::fabs(mu) + 1e-303);
        EXPECT_NEAR(dual.W[i], plain.W[i], 1e-13 * plain.W[i]);
      }
      const double scale = general ? std::fabs(plain.deviance) : magnitude;
      EXPECT_NEAR(dual.deviance, plain.deviance, 1e-13 * scale + deviance_slack);
    }
  }
}

// ---------------------------------------------------------------- derivatives

// Five rows of one pair, with eta_i = a_i + p0 + 0.5 p1 + 0.25 p0 p2 at p = (0.4, -0.3, 0.6),
// so that the Hessian has cross terms; outputs mu_0..4, W_0..4 and D. The rows sit away from
// the clamps, the floor and the tail thresholds, in the tail and out of it.
struct CheckRows {
  PassPair pair;
  bool general;
  std::vector<double> eta, y, pw;
};

const std::vector<double> kCheckAt = {0.4, -0.3, 0.6};

std::vector<CheckRows> check_rows() {
  const std::vector<double> proportions = {0.0, 1.0, 0.25, 1.0, 0.7};
  const std::vector<double> counts = {0.0, 2.0, 1.0, 5.0, 3.0};
  const std::vector<double> positive = {0.5, 1.2, 2.0, 0.3, 4.0};
  const std::vector<double> pw = {1.5, 0.0, 2.0, 1.0, 0.25};
  std::vector<CheckRows> all;
  for (const PassPair& pair : pass_pairs()) {
    const std::string name = pair.name;
    std::vector<double> eta, y;
    if (name == "gaussian") {
      eta = {-2.0, -0.3, 0.5, 1.7, 3.0};
      y = {-1.0, 0.0, 0.7, 2.0, 2.5};
    } else if (name == "logit") {
      eta = {-30.0, -2.0, 0.4, 3.0, 12.0};
    } else if (name == "probit") {
      eta = {-8.0, -1.5, 0.2, 2.0, 5.0};
    } else if (name == "cloglog") {
      eta = {-30.0, -2.0, 0.3, 1.5, 2.5};
    } else if (name == "poisson") {
      eta = {-3.0, -0.5, 0.2, 1.5, 4.0};
    } else if (name == "gamma_inverse" || name == "inverse_gaussian_inverse_squared") {
      // Not too near the pole at 0, where the differences' truncation error grows as
      // (h/eta)^4 with large factors.
      eta = {0.2, 0.5, 1.0, 2.5, 8.0};
    } else if (name == "inverse_gaussian_log") {
      eta = {-240.0, -1.0, 0.3, 2.0, 240.0};
    } else {  // gamma log and negative binomial
      eta = {-250.0, -1.0, 0.3, 2.0, 240.0};
    }
    if (y.empty()) {
      const testing::Support support = testing::support_of(pair.fam);
      y = support == testing::Support::Proportion ? proportions
          : support == testing::Support::Count    ? counts
                                                  : positive;
    }
    all.push_back({pair, true, eta, y, pw});
  }
  all.push_back(
      {{"logit fast path", kLogit, 0.0}, false, {-30.0, -2.0, 0.4, 3.0, 12.0}, proportions, {}});
  return all;
}

// The checker's kernel: one pass over the rows, eta and s seeded from the parameters.
struct PassKernel {
  const CheckRows* rows;
  bool weighted;

  template <class T>
  void operator()(std::span<const T> p, std::span<T> out) const {
    const std::size_t n = rows->eta.size();
    const T shift = p[0] + constant<T>(0.5) * p[1] + constant<T>(0.25) * (p[0] * p[2]);
    const double shift0 = 0.4 + 0.5 * -0.3 + 0.25 * (0.4 * 0.6);
    std::vector<T> eta, mu(n), W(n);
    T s = constant<T>(0.0);
    for (std::size_t i = 0; i < n; ++i) {
      eta.push_back(constant<T>(rows->eta[i] - shift0) + shift);
      s += constant<T>(rows->y[i]) * eta.back();
    }
    const std::span<const double> pw =
        weighted ? std::span<const double>(rows->pw) : std::span<const double>();
    const FamilyPassResult<T> r =
        family_pass<T>(rows->pair.fam, eta, rows->y, pw, rows->pair.theta, s, rows->general, mu, W);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = mu[i];
      out[n + i] = W[i];
    }
    out[2 * n] = r.deviance;
  }
};

template <int N>
void check_every_pair() {
  testing::CheckOptions options;
  // The double run is the plain pass (see ValuesMatchTheDoublePass); its logit mean at an eta
  // of -inf is e^-700 / (1 + e^-700), the dual one 0.
  options.value_rel_tol = 1e-13;
  options.value_abs_tol = 1e-303;
  for (const CheckRows& rows : check_rows()) {
    for (const bool weighted : {false, true}) {
      if (weighted && !rows.general) continue;  // the fast path reads no prior weights
      SCOPED_TRACE(std::string(rows.pair.name) + (weighted ? ", prior weights" : ""));
      testing::check_derivatives_at<N>(PassKernel{&rows, weighted}, kCheckAt, 11, options);
    }
  }
}

TEST(FamilyPassDerivatives, Width4) { check_every_pair<4>(); }
TEST(FamilyPassDerivatives, Width5) { check_every_pair<5>(); }
TEST(FamilyPassDerivatives, Width6) { check_every_pair<6>(); }
TEST(FamilyPassDerivatives, Width8) { check_every_pair<8>(); }
TEST(FamilyPassDerivatives, Width12) { check_every_pair<12>(); }

// ---------------------------------------------------------------- edges

template <class T>
struct Rows {
  std::vector<T> eta, mu, W;
  std::vector<double> y, pw;
  FamilyPassResult<T> result{constant<T>(kNaN), false};
};

// Rows with eta_i = v_i seeded along direction i; s = sum y_i eta_i.
template <class T>
Rows<T> run_rows(Family fam, double theta, const std::vector<double>& etas,
                 const std::vector<double>& ys, const std::vector<double>& pw,
                 bool general = true) {
  Rows<T> r;
  T s = constant<T>(0.0);
  for (std::size_t i = 0; i < etas.size(); ++i) {
    r.eta.push_back(variable<T>(etas[i], seed_index<T>(i)));
    s += constant<T>(ys[i]) * r.eta.back();
  }
  r.y = ys;
  r.pw = pw;
  r.mu.assign(etas.size(), constant<T>(kNaN));
  r.W.assign(etas.size(), constant<T>(kNaN));
  r.result = family_pass<T>(fam, r.eta, r.y, r.pw, theta, s, general, r.mu, r.W);
  return r;
}

TYPED_TEST(FamilyPassTyped, ClampedRowsCarryNoDerivative) {
  using T = TypeParam;
  struct Case {
    const char* what;
    Family fam;
    double eta, y;
    bool flag;
    double eta_out;
  };
  const Case cases[] = {
      {"poisson 800, y = 3", Family::poisson(), 800.0, 3.0, true, 700.0},
      {"poisson -800, y = 0", Family::poisson(), -800.0, 0.0, false, -700.0},
      {"cloglog 800, y = 1", kCloglog, 800.0, 1.0, false, 700.0},
      {"gamma inverse -1", Family::gamma(spec::GammaLink::Inverse), -1.0, 1.0, true, 1e-75},
      {"inverse-squared 1e80", Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared),
       1e80, 1.0, true, 1e75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows<T> r = run_rows<T>(c.fam, 1.5, {c.eta}, {c.y}, {});
    EXPECT_EQ(r.result.flag, c.flag);
    EXPECT_EQ(value(r.eta[0]), c.eta_out);
    EXPECT_TRUE(no_derivatives(r.eta[0]));
    EXPECT_TRUE(no_derivatives(r.mu[0]));
    EXPECT_TRUE(no_derivatives(r.W[0]));
    EXPECT_TRUE(no_derivatives(r.result.deviance));
  }
  // A Poisson count below the clamp keeps the model: mean and weight are held at -700 as
  // constants, the deviance is the row's at the unclamped eta, 2 (y ln y - y - y eta) = 1598,
  // with its derivative -2 y.
  const Rows<T> below = run_rows<T>(Family::poisson(), 0.0, {-800.0}, {1.0}, {});
  EXPECT_FALSE(below.result.flag);
  EXPECT_EQ(value(below.eta[0]), -700.0);
  EXPECT_TRUE(no_derivatives(below.mu[0]));
  EXPECT_TRUE(no_derivatives(below.W[0]));
  EXPECT_NEAR(value(below.result.deviance), 1598.0, 1e-12);
  EXPECT_TRUE(same_derivatives(below.result.deviance,
                               constant<T>(-2.0) * variable<T>(-800.0, seed_index<T>(0))));
  EXPECT_EQ(value(run_rows<T>(Family::poisson(), 0.0, {800.0}, {3.0}, {}).mu[0]), std::exp(700.0));
  const Family gamma_inverse = Family::gamma(spec::GammaLink::Inverse);
  EXPECT_EQ(value(run_rows<T>(gamma_inverse, 0.0, {-1.0}, {1.0}, {}).mu[0]), 1.0 / 1e-75);
}

TYPED_TEST(FamilyPassTyped, ZeroPriorWeightFloorsTheWeightAndAddsNothing) {
  using T = TypeParam;
  const Family poisson = Family::poisson();
  const Rows<T> both = run_rows<T>(poisson, 0.0, {0.3, 1.1}, {2.0, 1.0}, {1.5, 0.0});
  const Rows<T> first = run_rows<T>(poisson, 0.0, {0.3}, {2.0}, {1.5});
  EXPECT_EQ(value(both.W[1]), 1e-300);
  EXPECT_TRUE(no_derivatives(both.W[1]));
  EXPECT_EQ(value(both.result.deviance), value(first.result.deviance));
  EXPECT_TRUE(same_derivatives(both.result.deviance, first.result.deviance));
}

TYPED_TEST(FamilyPassTyped, FastPathFarRightAndNoRows) {
  using T = TypeParam;
  const Rows<T> r = run_rows<T>(kLogit, 0.0, {800.0}, {0.0}, {}, false);
  EXPECT_EQ(value(r.mu[0]), 1.0);
  EXPECT_EQ(r.mu[0].grad[0], 0.0);
  EXPECT_EQ(value(r.W[0]), 1e-300);
  EXPECT_TRUE(no_derivatives(r.W[0]));
  EXPECT_EQ(value(r.result.deviance), 2.0 * 800.0);  // s = 0 y eta = 0; S gains 800
  EXPECT_EQ(r.result.deviance.grad[0], 2.0);         // d log1pexp/d eta = 1
  EXPECT_EQ(value(r.eta[0]), 800.0);                 // not written
  EXPECT_EQ(r.eta[0].grad[0], 1.0);
  EXPECT_FALSE(r.result.flag);
  // At 40 the weight is e^-40 to full precision, with its slope -e^-40 (1 - 2 mu) ~ -e^-40.
  const Rows<T> right = run_rows<T>(kLogit, 0.0, {40.0}, {1.0}, {}, false);
  EXPECT_NEAR(value(right.W[0]), 4.248354255291589e-18, 1e-15 * 4.248354255291589e-18);
  EXPECT_NEAR(right.W[0].grad[0], -4.248354255291589e-18, 1e-15 * 4.248354255291589e-18);

  // No rows: D = 0 and a clear flag; the fast path gives 2 (0 - s) with s's derivatives.
  const T s = variable<T>(1.5, 0);
  for (const PassPair& pair : pass_pairs()) {
    const FamilyPassResult<T> g = family_pass<T>(pair.fam, {}, {}, {}, pair.theta, s, true, {}, {});
    EXPECT_EQ(value(g.deviance), 0.0) << pair.name;
    EXPECT_TRUE(no_derivatives(g.deviance)) << pair.name;
    EXPECT_FALSE(g.flag) << pair.name;
  }
  const FamilyPassResult<T> f = family_pass<T>(kLogit, {}, {}, {}, 0.0, s, false, {}, {});
  EXPECT_EQ(value(f.deviance), -3.0);
  EXPECT_EQ(f.deviance.grad[0], -2.0);
}

TYPED_TEST(FamilyPassTyped, TailRowsTakeTheTailFisherWeight) {
  using T = TypeParam;
  const Family nb = Family::negative_binomial();
  struct Case {
    const char* what;
    Family fam;
    double theta, eta, y;
    bool tail;
  };
  const Case cases[] = {
      {"probit 10", kProbit, 0.0, 10.0, 1.0, true},
      {"logit 40, general", kLogit, 0.0, 40.0, 0.0, true},
      {"negative binomial 230", nb, 0.7, 230.0, 4.0, false},
      {"negative binomial 230.5", nb, 0.7, 230.5, 4.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows<T> r = run_rows<T>(c.fam, c.theta, {c.eta}, {c.y}, {});
    const T eta = variable<T>(c.eta, 0);
    const T mu = family::link_inv(c.fam, eta);
    EXPECT_EQ(family::in_tail(c.fam, eta, mu), c.tail);
    const T W = c.tail ? family::tail_row(c.fam, c.theta, c.y, eta, mu)[1]
                       : family::mu_eta(c.fam, eta) * family::mu_eta(c.fam, eta) /
                             family::variance(c.fam.tag, mu, c.theta);
    EXPECT_EQ(value(r.W[0]), value(W));
    EXPECT_TRUE(same_derivatives(r.W[0], W));
  }
  // The probit mean at 10 is held at 0.999999999999: a constant, while its weight moves.
  const Rows<T> probit = run_rows<T>(kProbit, 0.0, {10.0}, {1.0}, {});
  EXPECT_EQ(value(probit.mu[0]), 0.999999999999);
  EXPECT_TRUE(no_derivatives(probit.mu[0]));
  EXPECT_NE(probit.W[0].grad[0], 0.0);
}

TYPED_TEST(FamilyPassTyped, NaNLinearPredictorPassesTheClamps) {
  using T = TypeParam;
  for (const PassPair& pair : pass_pairs()) {
    SCOPED_TRACE(pair.name);
    const Rows<T> r = run_rows<T>(pair.fam, pair.theta, {0.5, kNaN}, {1.0, 1.0}, {});
    EXPECT_FALSE(r.result.flag);
    EXPECT_TRUE(std::isnan(value(r.eta[1])));
    EXPECT_TRUE(std::isnan(value(r.mu[1])));
    EXPECT_TRUE(std::isnan(value(r.result.deviance)));
    if (pair.fam.tag != spec::FamilyTag::Gaussian) {  // the Gaussian weight does not see eta
      EXPECT_EQ(value(r.W[1]), 1e-300);
      EXPECT_TRUE(no_derivatives(r.W[1]));
    }
  }
}

TEST(FamilyPassDual, ShortArraysFaultAtTheFirstRowThatNeedsThem) {
  using T = Dual<4>;
  const Family poisson = Family::poisson();
  std::vector<T> eta(3, constant<T>(0.5)), mu(3, constant<T>(-1.0)), W(3, constant<T>(-1.0));
  const std::vector<double> y2 = {1.0, 2.0}, y3 = {1.0, 2.0, 3.0}, pw2 = {1.0, 1.0};
  const T s = constant<T>(0.0);
  EXPECT_THROW(family_pass<T>(poisson, eta, y2, {}, 0.0, s, true, mu, W), Fault);
  EXPECT_EQ(value(mu[1]), std::exp(0.5));  // rows before the missing entry stay written
  EXPECT_EQ(value(mu[2]), -1.0);
  EXPECT_THROW(family_pass<T>(poisson, eta, y3, pw2, 0.0, s, true, mu, W), Fault);
  const std::span<T> mu2 = std::span<T>(mu).first(2), W2 = std::span<T>(W).first(2);
  EXPECT_THROW(family_pass<T>(poisson, eta, y3, {}, 0.0, s, true, mu2, W), Fault);
  EXPECT_THROW(family_pass<T>(poisson, eta, y3, {}, 0.0, s, true, mu, W2), Fault);
  EXPECT_THROW(family_pass<T>(kLogit, eta, {}, {}, 0.0, s, false, mu, W2), Fault);
  // The fast path reads neither y nor prior weights.
  EXPECT_NO_THROW(family_pass<T>(kLogit, eta, {}, {}, 0.0, s, false, mu, W));
}

TEST(FamilyPassDual, AllocatesNothing) {
  using T = HyperDual<12>;
  for (const PassPair& pair : pass_pairs()) {
    SCOPED_TRACE(pair.name);
    const PassRows rows = pass_rows(pair, 200, 3);
    std::vector<T> eta, mu(200), W(200);
    for (double e : rows.eta) eta.push_back(variable<T>(e, 5));
    const T s = constant<T>(0.0);
    const std::uint64_t before = testing::allocation_count();
    family_pass<T>(pair.fam, eta, rows.y, rows.pw, pair.theta, s, true, mu, W);
    family_pass<T>(pair.fam, eta, rows.y, {}, pair.theta, s, false, mu, W);
    EXPECT_EQ(testing::allocation_count(), before);
  }
}

}  // namespace
}  // namespace veltra::scalar
