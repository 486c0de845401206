// The options of one fit.
//
// Plain value type; copies are deep. Lowering builds the defaults with `FitOptions::for_design`,
// the request orchestration applies the caller's choices, the fit entry validates them. A fit
// workspace freezes six settings of one options value (nagq, the criterion, the number of
// targets, whether weights and offset are present, parallel_inner); the values of weights,
// offset, dispersion and targets are not frozen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "spec/model.h"

namespace veltra::fit {

// Source of the Wald standard errors of a GLMM.
inline constexpr std::uint8_t kWaldSeHessian = 0;
inline constexpr std::uint8_t kWaldSeRx = 1;
// No covariance at all: every standard-error output stays NaN. For fits whose standard errors
// nobody reads (the sub-model refits of the likelihood-ratio tables).
inline constexpr std::uint8_t kWaldSeNone = 2;

// The three states of `FitOptions::reml`.
inline constexpr std::uint8_t kRemlNo = 0;
inline constexpr std::uint8_t kRemlYes = 1;
inline constexpr std::uint8_t kRemlNotGiven = 2;

struct FitOptions {
  // Prior weights, one per row, each finite and > 0.
  std::optional<std::vector<double>> weights;
  // Added to the linear predictor, one per row, each finite.
  std::optional<std::vector<double>> offset;
  // Held dispersion (finite, > 0): the scale is fixed at this value instead of estimated.
  std::optional<double> dispersion;
  // Fixed-effect columns with per-coefficient inference (variances, df, p-values).
  std::vector<std::uint32_t> targets;
  // 0 hessian, 1 rx, 2 none.
  std::uint8_t wald_se = kWaldSeHessian;
  // Run the Satterthwaite pass after a linear mixed model fit.
  bool satterthwaite = true;
  // 0 maximum likelihood, 1 REML, 2 not given (REML for a Gaussian mixed model).
  std::uint8_t reml = kRemlNotGiven;
  // Quadrature nodes per random effect; 1 is the Laplace approximation.
  std::uint8_t nagq = 1;
  // Inner parallelism; false on every road of this system.
  bool parallel_inner = false;
  // A GLMM's covariance start is next to the optimum (a sub-model refitted from the fit it was
  // derived from): the fit starts there without first comparing it with the default start, and
  // leaves out the stages that bring a cold start near the optimum where the joint stage alone
  // costs less (glmm/fit_glmm.h).
  bool start_near_optimum = false;

  // The options lowering builds for a design of p columns: every column a target.
  static FitOptions for_design(std::size_t p) {
    FitOptions options;
    options.targets.resize(p);
    for (std::size_t j = 0; j < p; ++j) options.targets[j] = static_cast<std::uint32_t>(j);
    return options;
  }

  friend bool operator==(const FitOptions&, const FitOptions&) = default;
};

// The estimation criterion of a fit: none without random effects or for a non-Gaussian
// family; otherwise maximum likelihood when reml is 0 and REML when it is 1 or 2.
enum class Criterion : std::uint8_t { None = 0, MaximumLikelihood = 1, Reml = 2 };

inline Criterion criterion_of(const FitOptions& options, const spec::ModelSpec& model) {
  if (!model.re.has_value() || model.family.tag != spec::FamilyTag::Gaussian) {
    return Criterion::None;
  }
  return options.reml == kRemlNo ? Criterion::MaximumLikelihood : Criterion::Reml;
}

}  // namespace veltra::fit
