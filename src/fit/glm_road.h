// The GLM and negative-binomial roads of the fit driver (models without random effects).
//
// `run` fits a GLM of any family but the negative binomial by IRLS on the standardized design
// (glm::glm_irls_fit_mapped) and returns the solver's view, a cloglog fit's deviance formed again
// where success rows near mu = 1 carry enough weight for the iteration's rounding of their ln mu
// to show (family::cloglog_deviance); `assemble` turns the view into a
// `Fit` (fit::glm::glm_view_to_fit). `run_negative_binomial` estimates the shape as well and
// returns the finished fit (fit::glm::fit_glm_nb).
//
// Memory: the payload's views point into the workspace's GlmScratchBuf; it must not outlive it
// or a further fit on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fit/fit.h"
#include "fit/glm.h"
#include "fit/options.h"
#include "glm/irls.h"
#include "linalg/view.h"
#include "spec/model.h"
#include "standardize/standardize.h"

namespace veltra::fit::glm_road {

// The solver's view of a GLM fit.
struct GlmPayload {
  veltra::glm::IrlsOutcome outcome;
  spec::Family family;  // with its link, which a failure's cause reads
};

// One IRLS fit. design: the standardized n x p design; targets: the reported coefficients.
// A GLM starts from its own start: warm-start coefficients are not used.
GlmPayload run(glm::GlmScratchBuf& scratch, spec::Family family, linalg::MatView design,
               std::span<const double> y, std::size_t n, const FitOptions& options,
               std::span<const std::uint32_t> targets, const standardize::ColumnScaling& scaling);

// The fit record of a GLM view; beta: the coefficients on the caller's scale.
Fit assemble(const GlmPayload& pay, std::span<const double> beta, std::span<const double> y,
             std::size_t n, std::size_t p, std::uint8_t family_tag, const FitOptions& options,
             const standardize::ColumnScaling& scaling);

// A negative-binomial GLM with its shape estimated (start_theta: the warm start's dispersion).
Fit run_negative_binomial(linalg::MatView design, std::span<const double> y, std::size_t n,
                          std::size_t p, std::optional<double> start_theta,
                          const FitOptions& options, const standardize::ColumnScaling& scaling);

}  // namespace veltra::fit::glm_road
