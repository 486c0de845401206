// The GLM road of the fit driver: the IRLS scratch buffer, the fit record of a GLM, and the
// negative-binomial GLM with an estimated shape.
//
// `GlmScratchBuf` owns every per-row and per-coefficient array of glm::glm_irls_fit_mapped, so
// IRLS itself allocates nothing per iteration. `glm_view_to_fit` turns one IRLS outcome into a
// `Fit`: standard errors and covariance on the caller's scale, the dispersion (1, or the Pearson
// estimate for Gamma and inverse Gaussian), the full log-likelihood, the parameter count and, for
// Gamma and inverse Gaussian, residual degrees of freedom. `fit_glm_nb` alternates IRLS at a
// fixed shape theta with a golden-section search of the profile log-likelihood over ln theta,
// until theta settles (relative change below 1e-6, at most 25 cycles).
//
// The negative-binomial log-likelihood pieces are here as well: they are the NB family's
// counterpart of family::saturated_loglik (and serve it).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "fit/fit.h"
#include "fit/options.h"
#include "glm/irls.h"
#include "linalg/view.h"
#include "standardize/standardize.h"

namespace veltra::fit::glm {

struct GlmScratchBuf {
  std::vector<double> eta;
  std::vector<double> mu;
  std::vector<double> weights;
  std::vector<double> z;
  std::vector<double> beta;
  std::vector<double> candidate;
  std::vector<double> var;
  std::vector<double> wald;
  std::vector<double> last_step;
  Eigen::MatrixXd xtwx;
  std::vector<double> beta_prev;
  Eigen::MatrixXd factor;
  Eigen::MatrixXd wx;  // n x p, column-major
  std::vector<double> prior;  // n: the prior weights over their power-of-four scale
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t k = 0;

  // Every size floored at 1, every array zero.
  static GlmScratchBuf make(std::size_t n, std::size_t p, std::size_t k);

  // Views for a fit of n rows (at most the built n), the built p and k.
  veltra::glm::IrlsScratch views(std::size_t rows);
};

// The fit record of one IRLS outcome. beta: the coefficients on the caller's scale (p values);
// rows: observations; theta: the negative-binomial shape (NaN for the other families).
Fit glm_view_to_fit(const veltra::glm::IrlsOutcome& outcome, std::vector<double> beta,
                    std::span<const double> y, spec::Family family, std::size_t rows,
                    std::size_t p, double theta, const FitOptions& options,
                    const standardize::ColumnScaling& scaling);

// Negative-binomial GLM (log link) with an estimated shape; x is the standardized n x p design.
// Returns the fit (dispersion = theta when converged) and the final theta.
std::pair<Fit, double> fit_glm_nb(linalg::MatView x, std::span<const double> y, std::size_t n,
                                  std::size_t p, std::optional<double> start_theta,
                                  const FitOptions& options,
                                  const standardize::ColumnScaling& scaling);

// ln Gamma(y + theta) - ln Gamma(theta) - ln Gamma(y + 1) + y ln y + theta ln theta
// - (y + theta) ln(y + theta), i.e. the NB log-likelihood of y at mu = y; c = 2Q(theta).
double nb_saturated_row(double y, double theta, double c);

// The NB log-likelihood at means mu over the first min(|y|, |mu|) rows.
double nb_profile_loglik(std::span<const double> y, std::span<const double> mu,
                         std::optional<std::span<const double>> weights, double theta);

// Sum over (y, multiplicity) pairs of multiplicity times nb_saturated_row.
double nb_saturated_loglik_grouped(std::span<const std::pair<double, double>> pairs,
                                   double theta);

}  // namespace veltra::fit::glm
