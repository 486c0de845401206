// The row formulas allocate nothing: every global allocation of this test binary is counted,
// and a sweep of every function at every number type, tail rows and ProbitRows refills
// included, must leave the count unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "common/counting_allocator.h"
#include "family/family_cases.h"

namespace veltra::family_test {
namespace {

// Sums every row quantity of one number type over the pairs and a grid of eta, so nothing is
// optimised away.
template <class T>
double sweep_rows() {
  double sum = 0.0;
  for (const PairCase& p : pairs()) {
    for (const double y : p.ys) {
      for (const double eta0 : p.etas) {
        const T eta = scalar::variable<T>(eta0, 0);
        const T mu = family::link_inv(p.fam, eta);
        const auto irls = family::irls_weight_and_resid(p.fam, p.theta, y, eta);
        const T parts[] = {
            mu,
            family::mu_eta(p.fam, eta),
            family::variance(p.fam.tag, mu, p.theta),
            family::dev_resid_at(p.fam, p.theta, y, eta, mu),
            family::row_score(p.fam, p.theta, y, 2.0, eta, mu),
            family::observed_weight(p.fam, p.theta, y, 2.0, eta, mu, irls.w),
            family::weight_eta_deriv(p.fam, p.theta, eta, mu, irls.w),
            family::observed_weight_eta_deriv(p.fam, p.theta, y, 2.0, eta, mu),
            irls.r,
            family::probit_side(eta)[1],
        };
        for (const T& v : parts) sum += scalar::value(v);
        if (admitted(p.fam)) sum += scalar::value(family::tail_row(p.fam, p.theta, y, eta, mu)[4]);
      }
    }
  }
  return sum;
}

TEST(Allocation, RowFormulasAllocateNothing) {
  // The case table is built on first use; build it before counting.
  ASSERT_FALSE(pairs().empty());
  const auto before = veltra::testing::allocation_count();
  double sum = sweep_rows<double>() + sweep_rows<dual::Dual<1>>() + sweep_rows<dual::Dual<12>>() +
               sweep_rows<dual::HyperDual<4>>() + sweep_rows<dual::HyperDual<12>>();
  EXPECT_EQ(veltra::testing::allocation_count(), before);
  EXPECT_FALSE(sum == 0.0);
}

TEST(Allocation, ProbitRowsAllocateNothing) {
  const Family probit = Family::binomial(spec::BinomialLink::Probit);
  std::vector<double> eta(1000), mu(1000);
  for (std::size_t i = 0; i < eta.size(); ++i) {
    eta[i] = -9.0 + 0.018 * static_cast<double>(i);
    mu[i] = family::link_inv(probit, eta[i]);
  }
  const auto before = veltra::testing::allocation_count();
  family::ProbitRows rows(eta, mu);
  double sum = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    sum += rows.score(i, 0.4, 1.0) + rows.observed_weight(i, 0.4, 1.0, 0.3) +
           rows.observed_weight_eta_deriv(i, 0.4, 1.0);
  }
  EXPECT_EQ(veltra::testing::allocation_count(), before);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
}  // namespace veltra::family_test
