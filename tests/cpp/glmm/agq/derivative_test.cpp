// Dual and hyper-dual quadrature deviances through the derivative checker: gradients against
// central differences of the double deviance (which takes the closed-form node sums where the
// pair has them), Hessians against differences of the dual gradient; q = 1 and 2, canonical and
// non-canonical pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/derivative_checker.h"
#include "family/family.h"
#include "glmm/agq/agq.h"
#include "glmm/glmm_designs.h"

namespace veltra::glmm {
namespace {

using testing::GlmmDesign;

// The quadrature deviance at (theta, beta) from a zero mode, the solve run to 1e-11 so that
// differences of the double deviance resolve 1e-6 relative.
struct AgqKernel {
  const GlmmDesign* d;
  lmm::LmmGroupings groupings;
  std::uint8_t nagq;

  AgqKernel(const GlmmDesign& design_in, std::uint8_t k) : d(&design_in), nagq(k) {
    groupings = testing::groupings_for(*d);
  }

  template <class T>
  void operator()(std::span<const T> p, std::span<T> out) const {
    const std::size_t g = d->groups, q = d->q;
    deviance::BlockedInputs in = testing::blocked_inputs(*d, groupings, 1e-11);
    in.shape = d->family.tag == spec::FamilyTag::NegativeBinomial ? std::exp(d->points[0].log_disp) : 0.0;
    auto scratch = workspace::PirlsScratch<T>::for_shape(d->n, g * q, q, g, nagq);
    std::vector<T> beta(p.begin() + static_cast<std::ptrdiff_t>(d->n_theta), p.end());
    const agq::ClusterRowIndex index = agq::ClusterRowIndex::build(d->g, g);
    if constexpr (std::is_same_v<T, double>) {
      out[0] = agq::agq_deviance<T>(in, p, beta, scratch, nullptr, nagq, nullptr);
    } else {
      auto step = pirls::DualStep<T>::blocked(g, q, 0, family::exact_curvature_differs(d->family));
      out[0] = agq::agq_deviance<T>(in, p, beta, scratch, &step, nagq, &index);
    }
  }
};

testing::CheckOptions options() {
  testing::CheckOptions opt;
  opt.value_rel_tol = 1e-9;
  opt.rel_tol = 1e-6;
  opt.nan_derivatives = false;  // a NaN parameter fails the solve: +inf, not NaN
  return opt;
}

struct Case {
  const char* design;
  int nagq;
};

class AgqDerivatives : public ::testing::TestWithParam<Case> {};

TEST_P(AgqDerivatives, DualAndHyperDualMatchDifferencesOfTheDoubleDeviance) {
  const GlmmDesign& d = testing::glmm_design(GetParam().design);
  const AgqKernel kernel(d, static_cast<std::uint8_t>(GetParam().nagq));
  // Point 1 is away from the optimum, so the gradient is not near zero.
  testing::check_derivatives_at<5>(kernel, d.points[1].params, 1, options());
}

INSTANTIATE_TEST_SUITE_P(Designs, AgqDerivatives,
                         ::testing::Values(Case{"binom_cbind", 7}, Case{"poisson_offset", 5},
                                           Case{"binary_probit", 7}, Case{"cbind_cloglog", 5},
                                           Case{"negbin", 5}, Case{"poisson_slope", 3},
                                           Case{"probit_slope", 3}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.design) + "_" +
                                  std::to_string(param_info.param.nagq);
                         });

}  // namespace
}  // namespace veltra::glmm
