// Every row formula through the shared derivative checker: at double, Dual<N> and
// HyperDual<N>, values bit for bit against the double run, gradients and Hessians against
// differences, NaN and infinities propagated.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/derivative_checker.h"
#include "family/family_cases.h"

namespace veltra::family_test {
namespace {

struct Point {
  const char* what;
  Family fam;
  double theta;
  double y;
  double eta;  // ordinary or tail row, at least 2 difference steps from a switch or clamp
};

const Family kLogit = Family::binomial(spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(spec::BinomialLink::Cloglog);
const Family kGammaLog = Family::gamma(spec::GammaLink::Log);
const Family kGammaInverse = Family::gamma(spec::GammaLink::Inverse);
const Family kNegBin = Family::negative_binomial();
const Family kIgInvSq = Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared);
const Family kIgLog = Family::inverse_gaussian(spec::InverseGaussianLink::Log);

const Point kPoints[] = {
    {"gaussian", Family::gaussian(), 0.0, 1.5, -0.7},
    {"logit", kLogit, 0.0, 0.3, 0.8},
    {"logit tail", kLogit, 0.0, 1.0, -31.0},
    {"probit", kProbit, 0.0, 0.3, -1.3},
    {"probit left of the switch", kProbit, 0.0, 0.6, -5.0},
    {"probit tail, mean pinned", kProbit, 0.0, 0.4, -9.0},
    {"probit upper tail", kProbit, 0.0, 0.2, 4.0},
    {"cloglog", kCloglog, 0.0, 0.7, -1.0},
    {"cloglog upper tail", kCloglog, 0.0, 0.3, 3.0},
    {"cloglog lower tail", kCloglog, 0.0, 0.0, -30.0},
    {"poisson", Family::poisson(), 0.0, 3.0, 1.2},
    {"gamma log", kGammaLog, 0.0, 2.0, 0.4},
    {"gamma log tail", kGammaLog, 0.0, 2.0, -300.0},
    {"gamma inverse", kGammaInverse, 0.0, 2.0, 0.6},
    {"negative binomial", kNegBin, 2.5, 4.0, 1.1},
    {"negative binomial tail", kNegBin, 2.5, 4.0, 280.0},
    {"inverse-squared", kIgInvSq, 0.0, 2.0, 0.8},
    {"inverse gaussian log", kIgLog, 0.0, 2.0, -0.5},
    {"inverse gaussian log tail", kIgLog, 0.0, 2.0, -235.0},
};

TEST(DerivativeChecker, RowFormulasAlongEta) {
  for (const Point& pt : kPoints) {
    SCOPED_TRACE(pt.what);
    const bool tail_form = admitted(pt.fam);
    const std::size_t outputs = tail_form ? 16 : 11;
    // At e^eta = 1e-13 the working residual and d ln W/deta = 2 - e^eta/mu of the cloglog tail
    // are differences of nearly equal numbers whose gradients cannot be differenced again;
    // those two outputs are left out there (the dual consistency of the tail slots covers them).
    const bool ratios = !(pt.fam == kCloglog && pt.eta < -20.0);
    auto kernel = [&]<class T>(std::span<const T> p, std::span<T> out) {
      const T& eta = p[0];
      const T mu = family::link_inv(pt.fam, eta);
      const auto irls = family::irls_weight_and_resid(pt.fam, pt.theta, pt.y, eta);
      const T W = scalar::constant<T>(1.3) * irls.w;
      out[0] = mu;
      out[1] = family::mu_eta(pt.fam, eta);
      out[2] = family::variance(pt.fam.tag, mu, pt.theta);
      out[3] = family::dev_resid_at(pt.fam, pt.theta, pt.y, eta, mu);
      out[4] = family::row_score(pt.fam, pt.theta, pt.y, 1.3, eta, mu);
      out[5] = family::observed_weight(pt.fam, pt.theta, pt.y, 1.3, eta, mu, W);
      out[6] = family::weight_eta_deriv(pt.fam, pt.theta, eta, mu, W);
      out[7] = family::observed_weight_eta_deriv(pt.fam, pt.theta, pt.y, 1.3, eta, mu);
      out[8] = irls.mu;
      out[9] = irls.w;
      out[10] = ratios ? irls.r : scalar::constant<T>(0.0);
      if (tail_form) {
        const auto t = family::tail_row(pt.fam, pt.theta, pt.y, eta, mu);
        for (std::size_t k = 0; k < 5; ++k) out[11 + k] = t[k];
        if (!ratios) out[13] = scalar::constant<T>(0.0);
      }
    };
    const std::vector<double> at = {pt.eta};
    // The Gaussian mean is eta itself: a NaN eta gives a NaN mean with derivative 1.
    testing::CheckOptions opt;
    opt.nan_derivatives = pt.fam.tag != spec::FamilyTag::Gaussian;
    testing::check_derivatives(kernel, at, outputs, opt);
  }
}

TEST(DerivativeChecker, ProbitSide) {
  for (const double x : {-60.0, -7.5, -5.0, -0.8, 0.0, 1.7, 9.0}) {
    SCOPED_TRACE("x = " + std::to_string(x));
    auto kernel = []<class T>(std::span<const T> p, std::span<T> out) {
      const auto s = family::probit_side(p[0]);
      for (std::size_t k = 0; k < 4; ++k) out[k] = s[k];
    };
    const std::vector<double> at = {x};
    testing::check_derivatives(kernel, at, 4);
  }
}

// The functions of the mean with the mean and the shape of the log-link tail rows as separate
// variables: the unit deviance, the variance, ln_ratio and the log-link tail entries.
TEST(DerivativeChecker, FunctionsOfTheMean) {
  struct MeanPoint {
    spec::FamilyTag tag;
    double y;
    double mu;
  };
  const MeanPoint points[] = {
      {spec::FamilyTag::Gaussian, 1.5, 0.4},  {spec::FamilyTag::Binomial, 0.3, 0.45},
      {spec::FamilyTag::Binomial, 1.0, 0.2},  {spec::FamilyTag::Poisson, 3.0, 1.1},
      {spec::FamilyTag::Poisson, 0.0, 2.2},   {spec::FamilyTag::Poisson, 1.0, 4.0},
      {spec::FamilyTag::Gamma, 2.0, 1.7},     {spec::FamilyTag::NegativeBinomial, 0.0, 3.0},
      {spec::FamilyTag::NegativeBinomial, 5.0, 1.2},
      {spec::FamilyTag::InverseGaussian, 2.0, 0.9},
  };
  for (const MeanPoint& mp : points) {
    SCOPED_TRACE("tag " + std::to_string(static_cast<int>(mp.tag)) + " y " + std::to_string(mp.y));
    auto kernel = [&]<class T>(std::span<const T> p, std::span<T> out) {
      out[0] = family::dev_resid(mp.tag, 1.8, mp.y, p[0]);
      out[1] = family::variance(mp.tag, p[0], 1.8);
      out[2] = family::ln_ratio(0.7, p[0], scalar::constant<T>(0.7) - p[0]);
    };
    const std::vector<double> at = {mp.mu};
    // The Poisson variance is mu itself (derivative 1 at a NaN mu); so is the Gaussian
    // residual's slope.
    testing::CheckOptions opt;
    opt.nan_derivatives =
        mp.tag != spec::FamilyTag::Poisson && mp.tag != spec::FamilyTag::Gaussian;
    testing::check_derivatives(kernel, at, 3, opt);
  }
  // Log-link tail entries in (eta, mu) with mu a variable of its own.
  for (const Family fam : {kGammaLog, kNegBin, kIgLog}) {
    SCOPED_TRACE("tail entries of tag " + std::to_string(fam.tag_code()));
    auto kernel = [&]<class T>(std::span<const T> p, std::span<T> out) {
      const auto t = family::tail_row(fam, 2.5, 3.0, p[0], p[1]);
      for (std::size_t k = 0; k < 5; ++k) out[k] = t[k];
    };
    const std::vector<double> at = {240.0, 0.8};
    testing::check_derivatives(kernel, at, 5);
  }
}

}  // namespace
}  // namespace veltra::family_test
