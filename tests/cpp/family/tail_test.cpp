// The tail-stable forms: probit_side, tail_row and dev_resid_at.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "family/family_cases.h"
#include "fault.h"

namespace veltra::family_test {
namespace {

using D1 = dual::Dual<1>;
using H4 = dual::HyperDual<4>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSwitch = -5.656854249492381;

const Family kLogit = Family::binomial(spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(spec::BinomialLink::Cloglog);
const Family kGammaLog = Family::gamma(spec::GammaLink::Log);
const Family kNegBin = Family::negative_binomial();
const Family kIgLog = Family::inverse_gaussian(spec::InverseGaussianLink::Log);

// ---------------------------------------------------------------- probit_side

TEST(ProbitSide, MatchesMpmath) {
  // 1e-13 relative. Between x = -5.7 and -2.5 the lower erfc branch forms lambda' and lambda''
  // from x + lambda and lambda' + 1, which cancel to a thirtieth of their terms near the switch
  // (and Cody's rational, differentiated twice, is a little less exact just below it): there
  // lambda' keeps 1e-12 and lambda'' 1e-9, the size of the jump the switch may show.
  const Table t("probit_side.csv");
  const char* entries[] = {"ln_phi", "lambda", "lambda1", "lambda2"};
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const double x = t.at(i, "x");
    const bool near_switch = x >= -5.7 && x <= -2.5;
    const double tol[] = {1e-13, 1e-13, near_switch ? 1e-12 : 1e-13, near_switch ? 1e-9 : 1e-13};
    const auto s = family::probit_side(x);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(near_rel(s[k], t.at(i, entries[k]), tol[k])) << k;
  }
}

TEST(ProbitSide, SpecialArguments) {
  const auto zero = family::probit_side(0.0);
  const auto negative_zero = family::probit_side(-0.0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(zero[k], negative_zero[k]);
  EXPECT_EQ(zero[0], -0.6931471805599453);

  const auto minus_inf = family::probit_side(-kInf);
  EXPECT_EQ(minus_inf[0], -kInf);
  EXPECT_EQ(minus_inf[1], kInf);
  EXPECT_EQ(minus_inf[2], -1.0);
  EXPECT_EQ(minus_inf[3], 0.0);

  for (const double v : family::probit_side(kNaN)) EXPECT_TRUE(std::isnan(v));

  // Far right: [-0.0, 0, -0.0, 0].
  const auto far = family::probit_side(40.0);
  EXPECT_EQ(far[0], 0.0);
  EXPECT_TRUE(std::signbit(far[0]));
  EXPECT_EQ(far[1], 0.0);
  EXPECT_EQ(far[2], 0.0);
  EXPECT_EQ(far[3], 0.0);
  // Far left, past the point where x^2 overflows: lambda = -x, lambda' = -1, lambda'' = 0.
  const auto huge = family::probit_side(-1e200);
  EXPECT_EQ(huge[0], -kInf);
  EXPECT_EQ(huge[1], 1e200);
  EXPECT_EQ(huge[2], -1.0);
  EXPECT_EQ(huge[3], 0.0);
}

TEST(ProbitSide, ContinuousAcrossTheSwitch) {
  // The switch itself takes the erfc branch, the double below it the asymptotic one.
  const double below = std::nextafter(kSwitch, -kInf);
  const auto a = family::probit_side(kSwitch);
  const auto b = family::probit_side(below);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(near_rel(a[k], b[k], 1e-12)) << "entry " << k;
  EXPECT_TRUE(near_rel(a[3], b[3], 1e-9));
}

TEST(ProbitSide, EachEntryIsTheDerivativeOfThePrevious) {
  for (const double x : {-1e4, -300.0, -40.0, -12.0, -5.7, std::nextafter(kSwitch, -kInf), kSwitch,
                         -5.5, -3.0, -1.0, -1e-3, 0.0, 0.4, 2.0, 6.0, 9.0, 25.0}) {
    SCOPED_TRACE("x = " + std::to_string(x));
    const auto s = family::probit_side(scalar::variable<D1>(x, 0));
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(near_rel(s[k].grad[0], s[k + 1].val, 1e-11)) << "entry " << k;
    }
  }
  // The fourth derivative of ln Phi at 0.
  const auto at0 = family::probit_side(scalar::variable<D1>(0.0, 0));
  EXPECT_TRUE(near_rel(at0[3].grad[0], 0.11477068205421864, 1e-13));
}

// The callers that read one or a few entries take the cheaper partial side: each entry it forms
// must be the full side's own number, bit for bit, on both branches, at the switch, at the signed
// zeros and infinities, and with derivatives carried.
template <unsigned kParts, class T>
void expect_parts_match(const T& x) {
  const auto full = family::probit_side(x);
  const auto part = family::detail::probit_side_parts<kParts>(x);
  const auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) ==
                                                   std::bit_cast<std::uint64_t>(b);
  };
  for (unsigned k = 0; k < 4; ++k) {
    if ((kParts & (1u << k)) == 0) continue;
    if constexpr (std::same_as<T, double>) {
      EXPECT_TRUE(same(part[k], full[k])) << "parts " << kParts << " entry " << k;
    } else {
      EXPECT_TRUE(same(part[k].val, full[k].val)) << "parts " << kParts << " entry " << k;
      for (std::size_t j = 0; j < part[k].grad.size(); ++j) {
        EXPECT_TRUE(same(part[k].grad[j], full[k].grad[j])) << "parts " << kParts << " entry " << k;
      }
      if constexpr (requires { part[k].hess; }) {
        for (std::size_t j = 0; j < part[k].hess.size(); ++j) {
          EXPECT_TRUE(same(part[k].hess[j], full[k].hess[j])) << "entry " << k;
        }
      }
    }
  }
}

template <class T>
void expect_every_subset_matches(const T& x) {
  namespace d = family::detail;
  expect_parts_match<d::kLnPhi>(x);
  expect_parts_match<d::kLambda>(x);
  expect_parts_match<d::kLambda1>(x);
  expect_parts_match<d::kLambda2>(x);
  expect_parts_match<d::kLnPhi | d::kLambda>(x);
  expect_parts_match<d::kLambda | d::kLambda1 | d::kLambda2>(x);
  expect_parts_match<d::kLambda1 | d::kLambda2>(x);
}

TEST(ProbitSide, PartialSidesAreTheFullSidesEntries) {
  std::vector<double> xs = {-kInf, -1e200, -1e4, -300.0, -40.0, std::nextafter(kSwitch, -kInf),
                            kSwitch, std::nextafter(kSwitch, kInf), -1e-300, -0.0, 0.0, 1e-300,
                            38.0, 40.0, 1e200, kInf, kNaN};
  for (double x = -60.0; x <= 60.0; x += 0.173) xs.push_back(x);
  for (const double x : xs) {
    SCOPED_TRACE("x = " + std::to_string(x));
    expect_every_subset_matches(x);
    expect_every_subset_matches(scalar::variable<D1>(x, 0));
    expect_every_subset_matches(scalar::variable<H4>(x, 1));
  }
}

// ---------------------------------------------------------------- tail_row

TEST(TailRow, MatchesMpmath) {
  // The first thirteen rows are the reference table of the tail forms. The cloglog row at
  // eta = -30 with y = 1 builds its observed weight and slope from t = 1 - e^eta/mu, a
  // difference of nearly equal numbers, and keeps about three digits there.
  const Table t("tail_row.csv");
  const char* entries[] = {"score", "fisher", "dlogw", "observed", "slope"};
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const Family fam = t.family(i);
    const double eta = t.at(i, "eta");
    const auto row = family::tail_row(fam, t.at(i, "theta"), t.at(i, "y"), eta, std::exp(eta));
    const bool few_digits = fam == kCloglog && eta == -30.0;
    for (int k = 0; k < 5; ++k) {
      const double tol = few_digits && k >= 3 ? 5e-3 : 1e-13;
      EXPECT_TRUE(near_rel(row[k], t.at(i, entries[k]), tol)) << entries[k];
    }
  }
}

TEST(TailRow, MirrorAndArgumentIndependence) {
  // Logit and probit rows mirror: (y, eta) -> (1 - y, -eta) negates entries 1, 3 and 5.
  for (const Family fam : {kLogit, kProbit}) {
    for (const double y : {0.0, 0.3, 1.0}) {
      for (const double eta : {-35.0, -8.0, -0.6, 2.0, 31.0}) {
        SCOPED_TRACE("link " + std::to_string(fam.link) + " y " + std::to_string(y) + " eta " +
                     std::to_string(eta));
        const auto a = family::tail_row(fam, 0.0, y, eta, 0.5);
        const auto b = family::tail_row(fam, 0.0, 1.0 - y, -eta, 0.5);
        const double tol = (y == 0.0 || y == 1.0) ? 0.0 : 1e-14;
        const double sign[] = {-1, 1, -1, 1, -1};
        for (int k = 0; k < 5; ++k) {
          EXPECT_TRUE(near_rel(a[k], sign[k] * b[k], tol, std::fabs(a[1]))) << "entry " << k;
        }
      }
    }
  }
  // Entries 2 and 3 do not read y; binomial rows ignore mu and log-link rows ignore eta.
  for (const Family fam : {kLogit, kProbit, kCloglog, kGammaLog, kNegBin, kIgLog}) {
    const auto a = family::tail_row(fam, 2.0, 0.0, 1.5, 3.0);
    const auto b = family::tail_row(fam, 2.0, 0.7, 1.5, 3.0);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(a[2], b[2]);
    const bool binomial = fam.tag == spec::FamilyTag::Binomial;
    const auto c = binomial ? family::tail_row(fam, 2.0, 0.7, 1.5, 0.2)
                            : family::tail_row(fam, 2.0, 0.7, -9.0, 3.0);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(b[k], c[k]);
  }
  // At eta = 0 the two logistic forms agree exactly, so d ln W/deta is 0.
  EXPECT_EQ(family::tail_row(kLogit, 0.0, 0.4, 0.0, 0.5)[2], 0.0);
  // Cloglog far out: e^eta not finite gives non-finite entries; at 700 the failure side holds.
  for (const double v : family::tail_row(kCloglog, 0.0, 0.5, 800.0, 1.0)) {
    EXPECT_FALSE(std::isfinite(v));
  }
  const auto c700 = family::tail_row(kCloglog, 0.0, 0.25, 700.0, 1.0);
  EXPECT_EQ(c700[0], -0.75 * std::exp(700.0));
  EXPECT_EQ(c700[3], 0.75 * std::exp(700.0));
  EXPECT_EQ(c700[4], 0.75 * std::exp(700.0));
}

// With eta seeded with derivative 1 (and, for the log links, mu = e^eta seeded with mu):
// d(score) = -observed, d(W) = W d ln W, d(observed) = slope, and d2(score) = -slope.
TEST(TailRow, EntriesAreDerivativesOfEachOther) {
  struct Case {
    Family fam;
    double theta;
    std::vector<double> etas;
  };
  const Case cases[] = {
      {kLogit, 0.0, {-700.0, -40.0, -28.0, -3.0, 0.0, 2.5, 9.3, 30.0, 700.0}},
      {kProbit, 0.0, {-300.0, -40.0, -8.0, -5.7, -5.6, -2.0, 0.0, 3.8, 8.0, 30.0}},
      {kCloglog, 0.0, {-700.0, -40.0, -27.7, -8.0, -1.0, 0.0, 2.3, 5.0, 30.0, 300.0}},
      {kGammaLog, 0.0, {-700.0, -231.0, -2.0, 0.0, 3.0, 231.0, 500.0}},
      {kNegBin, 2.5, {-700.0, -231.0, -2.0, 0.0, 3.0, 231.0, 500.0}},
      {kIgLog, 0.0, {-340.0, -231.0, -2.0, 0.0, 3.0, 231.0, 700.0}},
  };
  for (const Case& c : cases) {
    const bool binomial = c.fam.tag == spec::FamilyTag::Binomial;
    for (const double y : binomial ? std::vector<double>{0.0, 0.3, 1.0}
                                   : std::vector<double>{0.0, 0.4, 6.0}) {
      if (y == 0.0 && (c.fam == kGammaLog || c.fam == kIgLog)) continue;
      for (const double eta : c.etas) {
        SCOPED_TRACE("tag " + std::to_string(c.fam.tag_code()) + " link " +
                     std::to_string(c.fam.link) + " y " + std::to_string(y) + " eta " +
                     std::to_string(eta));
        const D1 e = scalar::variable<D1>(eta, 0);
        const auto r = family::tail_row(c.fam, c.theta, y, e, scalar::exp(e));
        // Rounding of the larger entries (the score near 1, or the cloglog t = 1 - e^eta/mu)
        // bounds the absolute error of the small ones.
        // (In the negative-binomial W = mu h the two product-rule terms cancel to order 1/mu.)
        const double slack =
            1e-3 * (std::fabs(r[0].val) + std::fabs(r[1].val) + std::fabs(r[3].val));
        EXPECT_TRUE(near_rel(r[0].grad[0], -r[3].val, 1e-10, slack)) << "d score";
        EXPECT_TRUE(near_rel(r[1].grad[0], r[1].val * r[2].val, 1e-10, slack)) << "d W";
        EXPECT_TRUE(near_rel(r[3].grad[0], r[4].val, 1e-10, slack)) << "d observed";
        const H4 h = scalar::variable<H4>(eta, 0);
        const auto rh = family::tail_row(c.fam, c.theta, y, h, scalar::exp(h));
        EXPECT_TRUE(near_rel(rh[0].hess[0], -rh[4].val, 1e-10, slack)) << "d2 score";
      }
    }
  }
}

TEST(TailRow, UnadmittedPairsFault) {
  const Family unadmitted[] = {Family::gaussian(), Family::poisson(),
                               Family::gamma(spec::GammaLink::Inverse),
                               Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared)};
  for (const Family fam : unadmitted) {
    try {
      family::tail_row(fam, 1.0, 1.0, 0.5, 0.5);
      ADD_FAILURE() << "no fault for tag " << int(fam.tag_code());
    } catch (const Fault& f) {
      EXPECT_EQ(f.text(),
                "internal error: entered unreachable code: in_tail admits only the binomial and "
                "NB/Gamma/IG log links");
    }
    EXPECT_THROW(family::tail_row(fam, 1.0, 1.0, scalar::variable<H4>(0.5, 0),
                                  scalar::constant<H4>(0.5)),
                 Fault);
  }
}

// ---------------------------------------------------------------- dev_resid_at

TEST(DevResidAt, MatchesMpmath) {
  const Table t("dev_resid_at.csv");
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t.describe(i));
    const Family fam = t.family(i);
    const double eta = t.at(i, "eta");
    const double mu = family::link_inv(fam, eta);
    ASSERT_TRUE(family::in_tail(fam, eta, mu));
    EXPECT_TRUE(near_rel(family::dev_resid_at(fam, t.at(i, "theta"), t.at(i, "y"), eta, mu),
                         t.at(i, "deviance"), 1e-13));
  }
  // The Part's examples to the digits it gives.
  EXPECT_EQ(family::dev_resid_at(kLogit, kNaN, 0.0, 40.0, family::link_inv(kLogit, 40.0)), 80.0);
  EXPECT_TRUE(near_rel(family::dev_resid_at(kGammaLog, kNaN, 1.0, 231.0, std::exp(231.0)), 460.0,
                       1e-15));
  EXPECT_TRUE(near_rel(family::dev_resid_at(kIgLog, kNaN, 2.0, 400.0, std::exp(400.0)), 0.5,
                       1e-15));
}

TEST(DevResidAt, TailBoundsAndOrdinaryRows) {
  // The binomial tail forms read eta, not mu: at mu = 0.9999 (tail) with eta = 0 the logit
  // row with y = 0 gives 2 ln 2; at mu = 0.99989 it is the ordinary deviance of that mean.
  EXPECT_TRUE(near_rel(family::dev_resid_at(kLogit, kNaN, 0.0, 0.0, 0.9999), 2 * std::log(2.0),
                       1e-15));
  EXPECT_TRUE(near_rel(family::dev_resid_at(kLogit, kNaN, 0.0, 0.0, 1e-12), 2 * std::log(2.0),
                       1e-15));
  EXPECT_EQ(family::dev_resid_at(kLogit, kNaN, 0.0, 0.0, 0.99989),
            family::dev_resid(spec::FamilyTag::Binomial, kNaN, 0.0, 0.99989));
  // Gamma log at |eta| = 230 exactly uses the ordinary form.
  const double mu230 = std::exp(230.0);
  EXPECT_EQ(family::dev_resid_at(kGammaLog, kNaN, 1.0, 230.0, mu230),
            family::dev_resid(spec::FamilyTag::Gamma, kNaN, 1.0, mu230));
  // Gaussian and Poisson never take a tail form; negative-binomial rows are dev_resid always.
  EXPECT_EQ(family::dev_resid_at(Family::poisson(), kNaN, 2.0, 300.0, std::exp(300.0)),
            family::dev_resid(spec::FamilyTag::Poisson, kNaN, 2.0, std::exp(300.0)));
  EXPECT_EQ(family::dev_resid_at(Family::gaussian(), kNaN, 2.0, 1e6, 1e6),
            family::dev_resid(spec::FamilyTag::Gaussian, kNaN, 2.0, 1e6));
  for (const double eta : {-240.0, 0.5, 260.0}) {
    EXPECT_EQ(family::dev_resid_at(kNegBin, 2.0, 3.0, eta, std::exp(eta)),
              family::dev_resid(spec::FamilyTag::NegativeBinomial, 2.0, 3.0, std::exp(eta)));
  }
  // A proportion strictly inside (0, 1) in the tail adds both terms.
  const double y = 0.3, eta = -30.0;
  const double want = 2 * (y * (std::log(y) + std::log1p(std::exp(-eta))) +
                           (1 - y) * (std::log(1 - y) + std::log1p(std::exp(eta))));
  EXPECT_TRUE(near_rel(family::dev_resid_at(kLogit, kNaN, y, eta, family::link_inv(kLogit, eta)),
                       want, 1e-14));
  // NaN eta and mu: ordinary row, NaN result.
  EXPECT_TRUE(std::isnan(family::dev_resid_at(kLogit, kNaN, 0.0, kNaN, kNaN)));
}

TEST(DevResidAt, HyperDualLogitTailDerivatives) {
  for (const double eta : {12.0, 25.0, 40.0}) {
    const H4 e = scalar::variable<H4>(eta, 0);
    const H4 d = family::dev_resid_at(kLogit, kNaN, 0.0, e, family::link_inv(kLogit, e));
    const double sigma = 1.0 / (1.0 + std::exp(-eta));
    const double one_minus = 1.0 / (1.0 + std::exp(eta));
    EXPECT_TRUE(near_rel(d.grad[0], 2 * sigma, 1e-15));
    EXPECT_TRUE(near_rel(d.hess[0], 2 * sigma * one_minus, 1e-14));
  }
}

// Means far below the doubles' square root: the derivatives in eta of the unit deviance of a row
// with a response, in hyper-duals. Through the mean the second derivatives carried 1 / mu^2 and
// came back NaN (cloglog) or lost a term (Poisson, negative binomial: 1 / (1 + y / mu)^2 is 0),
// and the cloglog tail's 1 - r kept no digit below e^eta = 1e-16.
TEST(DevResidAt, HyperDualDerivativesWhereTheMeanIsTiny) {
  struct Row {
    Family fam;
    double theta, y, eta;
  };
  const Row rows[] = {
      {kCloglog, kNaN, 1.0, -50.0},  {kCloglog, kNaN, 1.0, -400.0},
      {kCloglog, kNaN, 1.0, -690.0}, {Family::poisson(), kNaN, 3.0, -400.0},
      {Family::poisson(), kNaN, 3.0, -650.0}, {Family::poisson(), kNaN, 0.0, -650.0},
      {kNegBin, 2.0, 3.0, -400.0},   {kNegBin, 2.0, 3.0, -650.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.eta) + " y " + std::to_string(r.y));
    const H4 e = scalar::variable<H4>(r.eta, 0);
    const H4 d = family::dev_resid_at(r.fam, r.theta, r.y, e, family::link_inv(r.fam, e));
    const double m = std::exp(r.eta);
    double d1 = 0.0, d2 = 0.0;
    if (r.fam.tag == spec::FamilyTag::Binomial) {
      // -2 ln(1 - e^-m): -2 s and 2 s (r - 1) with s = m / (e^m - 1), r = m / (1 - e^-m).
      d1 = -2.0 * (1.0 - m / 2.0);
      d2 = m;
    } else if (r.fam.tag == spec::FamilyTag::Poisson) {
      d1 = 2.0 * (m - r.y);
      d2 = 2.0 * m;
    } else {
      d1 = 2.0 * ((r.y + r.theta) * m / (m + r.theta) - r.y);
      d2 = 2.0 * (r.y + r.theta) * r.theta * m / ((m + r.theta) * (m + r.theta));
    }
    EXPECT_TRUE(near_rel(d.grad[0], d1, 1e-15)) << d.grad[0];
    EXPECT_TRUE(near_rel(d.hess[0], d2, 1e-12)) << d.hess[0];
  }
}

}  // namespace
}  // namespace veltra::family_test
