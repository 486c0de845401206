// Shared pieces of the family tests: the ten family/link pairs, the golden tables and the
// comparisons the tests use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/reference.h"
#include "dual/dual.h"
#include "family/family.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::family_test {

using spec::Family;

struct PairCase {
  const char* name;
  Family fam;
  double theta;               // read by the negative binomial only
  std::vector<double> ys;     // responses across the domain, edges included
  std::vector<double> etas;   // strictly inside the clamps
};

inline Family family_of(int tag, int link) {
  return Family{static_cast<spec::FamilyTag>(tag), static_cast<std::uint8_t>(link)};
}

// The ten pairs, each with responses across its domain and a grid of linear predictors that
// covers ordinary and tail rows.
inline const std::vector<PairCase>& pairs() {
  static const std::vector<PairCase> all = {
      {"gaussian", Family::gaussian(), 0.0, {-3.0, 0.0, 2.5}, {-40.0, -1.5, 0.0, 0.7, 25.0}},
      {"logit", Family::binomial(spec::BinomialLink::Logit), 0.0, {0.0, 0.3, 1.0},
       {-40.0, -25.0, -3.0, -0.4, 0.0, 1.2, 5.0, 12.0, 35.0}},
      {"probit", Family::binomial(spec::BinomialLink::Probit), 0.0, {0.0, 0.3, 1.0},
       {-30.0, -9.0, -6.5, -2.0, -0.3, 0.0, 1.1, 3.0, 4.5, 8.0, 20.0}},
      {"cloglog", Family::binomial(spec::BinomialLink::Cloglog), 0.0, {0.0, 0.3, 1.0},
       {-33.0, -20.0, -3.0, -0.5, 0.4, 1.5, 3.0, 6.0}},
      {"poisson", Family::poisson(), 0.0, {0.0, 1.0, 7.0}, {-30.0, -2.0, 0.0, 1.3, 6.0, 300.0}},
      {"gamma_log", Family::gamma(spec::GammaLink::Log), 0.0, {0.05, 1.0, 6.0},
       {-260.0, -229.0, -2.0, 0.0, 1.3, 4.0, 229.0, 240.0}},
      {"gamma_inverse", Family::gamma(spec::GammaLink::Inverse), 0.0, {0.05, 1.0, 6.0},
       {0.01, 0.3, 1.0, 4.0, 50.0}},
      {"negative_binomial", Family::negative_binomial(), 1.7, {0.0, 1.0, 9.0},
       {-250.0, -229.0, -2.0, 0.0, 1.3, 4.0, 229.0, 245.0}},
      {"inverse_gaussian_inverse_squared",
       Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared), 0.0,
       {0.05, 1.0, 6.0}, {0.02, 0.3, 1.0, 4.0, 60.0}},
      // Differentiating (y - mu)^2/(y mu^2) by the quotient rule cancels terms of order mu^2 to
      // a result of order y mu: digits go in proportion to mu/y, so the ordinary rows of the
      // grid stop at eta = 8 (mu/y below 6e4) where derivatives of the deviance are compared.
      {"inverse_gaussian_log", Family::inverse_gaussian(spec::InverseGaussianLink::Log), 0.0,
       {0.05, 1.0, 6.0}, {-300.0, -229.0, -2.0, 0.0, 1.3, 4.0, 8.0, 260.0}},
  };
  return all;
}

// The four pairs with a tail form, and the six without.
inline bool admitted(Family fam) {
  switch (fam.tag) {
    case spec::FamilyTag::Binomial:
    case spec::FamilyTag::NegativeBinomial:
      return true;
    case spec::FamilyTag::Gamma:
      return fam.link == 0;
    case spec::FamilyTag::InverseGaussian:
      return fam.link == 1;
    default:
      return false;
  }
}

inline bool canonical(Family fam) { return !family::exact_curvature_differs(fam); }

// |a - b| <= tol * max(|a|, |b|, floor); equal infinities and exact zeros compare equal.
inline ::testing::AssertionResult near_rel(double got, double want, double tol, double floor = 0) {
  if (got == want) return ::testing::AssertionSuccess();
  const double bound = tol * std::max({std::fabs(got), std::fabs(want), floor});
  if (std::fabs(got - want) <= bound) return ::testing::AssertionSuccess();
  std::ostringstream s;
  s.precision(17);
  s << "got " << got << ", want " << want << " (relative "
    << std::fabs(got - want) / std::max(std::fabs(got), std::fabs(want)) << ", allowed " << tol
    << ", floor " << floor << ")";
  return ::testing::AssertionFailure() << s.str();
}

// A golden table of tests/reference/family/ (written by family_reference.py): a header of
// names, then numeric rows; strtod reads inf and nan.
class Table : public testing::CsvTable {
 public:
  explicit Table(const std::string& name) : CsvTable("family/" + name) {}
  double at(std::size_t row, const std::string& column) const { return num(row, column); }
  Family family(std::size_t row) const {
    return family_of(static_cast<int>(at(row, "tag")), static_cast<int>(at(row, "link")));
  }
  std::string describe(std::size_t row) const {
    std::ostringstream s;
    s.precision(17);
    for (const std::string& name : header()) s << name << "=" << at(row, name) << " ";
    return s.str();
  }
};

// The Fisher weight at unit prior weight as the passes form it (tail rows from tail_row), and
// its derivative along eta, from irls_weight_and_resid over Dual<1>.
struct Fisher {
  double w;
  double dw;
};
inline Fisher fisher_at(Family fam, double theta, double y, double eta) {
  const auto r =
      family::irls_weight_and_resid(fam, theta, y, scalar::variable<dual::Dual<1>>(eta, 0));
  return {r.w.val, r.w.grad[0]};
}

}  // namespace veltra::family_test
