// The GLMM road of the fit driver: binomial and Poisson mixed models by the Laplace
// approximation, and the assembly of their result.
//
// `prep_glmm_design` loads the fit's prior weights and offset into the GLMM workspace;
// `run_glmm_on` chooses the fixed-effect start (the caller's, else a GLM fit without random
// effects, else zeros), ends a fit whose GLM start is separated without running the GLMM, starts
// a quadrature fit under heavy prior weights from the Laplace fit (on a workspace of its own,
// kept in the quadrature one), and otherwise runs `glmm::fit_glmm`; `glmm_view_to_fit` turns
// the view into a `Fit` (theta, variance components and random effects on the caller's scale,
// the full log-likelihood, diagnostics and notes); `degenerate_glmm_fit` is the all-NaN fit of
// a design with no column or no more rows than columns.
//
// Memory: the view borrows the GLMM workspace; it must not outlive it or a further fit on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fit/fit.h"
#include "fit/options.h"
#include "glmm/outcome.h"
#include "glmm/workspace/workspace.h"
#include "linalg/view.h"
#include "standardize/standardize.h"
#include "start/start.h"

namespace veltra::fit::glmm_road {

// The solver's view of a GLMM fit.
struct GlmmView {
  double nb_shape = 0.0;
  glmm::workspace::GlmmWorkspace* workspace = nullptr;
  const standardize::ColumnScaling* scaling = nullptr;
  glmm::GlmmFit outcome;
  // Set when the fit was not run because its prior weights carry too little information on the
  // random effects (see run_glmm_on): the least information the objective resolves.
  std::optional<double> weight_information;
  // Set when a quadrature fit was not run because its prior weights are too heavy for its search
  // and the Laplace fit it starts from there failed (see run_glmm_on): the most information
  // its own start takes.
  std::optional<double> weight_ceiling;
};

// Prior weights (Gamma: over a power of two near their geometric mean) and offset of the fit;
// for the packed-row layout, its slot columns and system storage, rebuilt only when the group
// codes differ from the last preparation's.
void prep_glmm_design(glmm::workspace::GlmmWorkspace& ws, std::size_t n,
                      const FitOptions& options, std::span<const std::uint32_t> primary,
                      std::span<const std::vector<std::uint32_t>> extra);

// One GLMM fit on the workspace. design: the standardized n x p design; start: the mapped warm
// start or nullptr.
GlmmView run_glmm_on(glmm::workspace::GlmmWorkspace& ws, linalg::MatView design,
                     std::span<const double> y, std::size_t n, std::size_t p, double nb_shape,
                     std::span<const std::uint32_t> primary, const start::StartValues* start,
                     const FitOptions& options, const standardize::ColumnScaling& scaling);

// Gamma inverse link: the response scales of the restart search. r: the largest ratio of summed
// weight to summed weighted response over the primary levels (0 when none); m: the smallest
// start linear predictor. s0 puts r within [2^-6, 2^6] of 1 (else a); a puts r a into [4, 8];
// b puts m b into [1/2, 64]; each 1 when its input is not a positive normal number.
struct InverseLinkScales {
  double s0 = 1.0, a = 1.0, b = 1.0;
};
InverseLinkScales inverse_link_scales(double r, double m);

// One optimisation run of the restart search.
struct ScaledRun {
  double scale = 1.0;
  double objective = 0.0;  // on the caller's response
  double best_seen = 0.0;
  bool converged = false;
};
// The index of the run that stands: the converged run with the smallest objective, unless a
// non-converged run (smallest best seen) or the baseline c lies clearly below it; the earliest
// wins ties. Values compare in the total order of doubles.
std::size_t choose_scaled_run(std::span<const ScaledRun> runs, double baseline);

// The fit record of a GLMM view.
Fit glmm_view_to_fit(const GlmmView& view, std::span<const double> y, std::size_t n,
                     std::size_t p, std::uint8_t family_tag, const FitOptions& options);

// Nothing estimated: NaN estimates, not converged, df 0, objective 3 (nagq 1) or 4.
Fit degenerate_glmm_fit(std::size_t n, std::size_t p, std::size_t n_theta, std::uint8_t nagq);

}  // namespace veltra::fit::glmm_road
