// The LMM objective of the BOBYQA stage: the profiled REML or ML deviance of the workspace's
// kernel at theta, with the driver's count of finite values.
//
// The kernel is any type with `double deviance(std::span<const double> theta)` (the LMM kernel of
// the workspace); the objective borrows it and the driver's counter for one fit. Values are
// returned unchanged, infinite or NaN included: moderation happens inside the optimizer.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "optim/optim.h"

namespace veltra::lmm {

template <class K>
concept DevianceKernel = requires(K& kernel, std::span<const double> theta) {
  { kernel.deviance(theta) } -> std::convertible_to<double>;
};

template <DevianceKernel Kernel>
class LmmObjective final : public optim::Objective {
 public:
  // `finite_evaluations` is owned by the driver, which zeroes it before the fit and shares it
  // with the gradient stage.
  LmmObjective(Kernel& kernel, std::uint64_t& finite_evaluations)
      : kernel_(kernel), finite_evaluations_(finite_evaluations) {}

  // The deviance at theta; the radius is not used.
  std::optional<double> value(std::span<const double> theta, double /*radius*/) override {
    return deviance(theta);
  }

  double deviance(std::span<const double> theta) {
    const double f = static_cast<double>(kernel_.deviance(theta));
    last_value_finite_ = std::isfinite(f);
    if (last_value_finite_) ++finite_evaluations_;
    return f;
  }

  // Whether the most recent evaluation gave a finite value (false before the first).
  bool last_value_finite() const { return last_value_finite_; }
  std::uint64_t finite_evaluations() const { return finite_evaluations_; }

 private:
  Kernel& kernel_;
  std::uint64_t& finite_evaluations_;
  bool last_value_finite_ = false;
};

}  // namespace veltra::lmm
