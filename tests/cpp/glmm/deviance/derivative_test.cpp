// Dual and hyper-dual Laplace deviances of the blocked layout through the shared derivative
// checker: gradients against central differences of the double deviance over (theta, beta),
// Hessians against differences of the dual gradient, for logit, Poisson and probit designs
// (q = 1 and 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/derivative_checker.h"
#include "family/family.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"

namespace veltra::glmm {
namespace {

using testing::GlmmDesign;

// The Laplace deviance and the penalized deviance at (theta, beta), from a zero mode, with the
// inner solve run to 1e-10 so that differences of the double deviance resolve 1e-6 relative.
// Over the dual types the solve carries the derivatives of the mode; for non-canonical links its
// second step with observed weights makes them converge like the values.
struct LaplaceKernel {
  const GlmmDesign* d;
  lmm::LmmGroupings groupings;

  explicit LaplaceKernel(const GlmmDesign& design_in) : d(&design_in) {
    groupings = testing::groupings_for(*d);
  }

  template <class T>
  void operator()(std::span<const T> p, std::span<T> out) const {
    const std::size_t g = d->groups, q = d->q;
    const deviance::BlockedInputs in = testing::blocked_inputs(*d, groupings, 1e-10);
    auto scratch = workspace::PirlsScratch<T>::for_shape(d->n, g * q, q, g, 1);
    std::vector<T> beta(p.begin() + static_cast<std::ptrdiff_t>(d->n_theta), p.end());
    deviance::LaplaceOutcome<T> r;
    if constexpr (std::is_same_v<T, double>) {
      r = deviance::blocked_laplace_deviance<T>(in, p, beta, scratch, nullptr,
                                                pirls::BetaStep::held(), {});
    } else {
      auto step = pirls::DualStep<T>::blocked(g, q, 0, family::exact_curvature_differs(d->family));
      r = deviance::blocked_laplace_deviance<T>(in, p, beta, scratch, &step,
                                                pirls::BetaStep::held(), {});
    }
    out[0] = r.deviance;
    out[1] = r.penalized_deviance;
  }
};

// The double solve takes observed-weight Newton steps, the dual solves Fisher steps (plus the
// second step): both stop within the tolerance of the same mode, so the value parts agree to
// about 1e-11 relative, not bit for bit.
testing::CheckOptions options() {
  testing::CheckOptions opt;
  opt.value_rel_tol = 1e-9;
  opt.rel_tol = 1e-6;
  opt.nan_derivatives = false;  // a NaN parameter fails the solve: +inf, not NaN
  return opt;
}

class GlmmDerivatives : public ::testing::TestWithParam<const char*> {};

TEST_P(GlmmDerivatives, DualAndHyperDualMatchDifferencesOfTheDoubleDeviance) {
  const GlmmDesign& d = testing::glmm_design(GetParam());
  const LaplaceKernel kernel(d);
  // Point 1 is away from the optimum, so the gradient is not near zero.
  const std::vector<double>& at = d.points[1].params;
  ASSERT_EQ(at.size(), 5u);
  testing::check_derivatives_at<5>(kernel, at, 2, options());
}

INSTANTIATE_TEST_SUITE_P(Designs, GlmmDerivatives,
                         ::testing::Values("binom_cbind", "poisson_slope", "binary_probit",
                                           "probit_slope"));

// Seeded into the last slots of a wider number, the packed second-derivative indices near M are
// exercised as well.
TEST(GlmmDerivatives, WideNumbersCarryTheSameDerivatives) {
  const GlmmDesign& d = testing::glmm_design("binary_slope");
  const LaplaceKernel kernel(d);
  testing::check_derivatives_at<8>(kernel, d.points[2].params, 2, options());
}

}  // namespace
}  // namespace veltra::glmm
