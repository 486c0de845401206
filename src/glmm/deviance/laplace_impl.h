// Body of blocked_laplace_deviance, included only by the translation units that instantiate it.
#pragma once

#include <cmath>
#include <limits>

#include "fault.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/blocked_impl.h"

namespace veltra::glmm::deviance {

// Each evaluation writes theta into a lower-triangular Lambda in the scratch, runs the blocked
// inner solve on it, and folds the result into one deviance. Theta, Lambda and the solve share the
// type T, so derivatives seeded in params reach the result without a separate pass.
template <scalar::Scalar T>
LaplaceOutcome<T> blocked_laplace_deviance(const BlockedInputs& in, std::span<const T> params,
                                           std::span<T> beta, workspace::PirlsScratch<T>& scratch,
                                           pirls::DualStep<T>* step, pirls::BetaStep beta_step,
                                           linalg::MutMatView schur_rows) {
  const lmm::LmmGroupings& g = *in.groupings;
  const std::size_t n_theta = g.n_theta();
  const std::size_t q = g.q;
  // Only a lower bound is tested: entries after theta, such as fixed effects, are ignored, since
  // beta arrives separately.
  if (params.size() < n_theta) throw Fault("blocked_laplace_deviance: range end beyond the parameters");
  if (scratch.lambda.size() < q * q) throw Fault("blocked_laplace_deviance: range end beyond Lambda");
  std::fill(scratch.lambda.begin(), scratch.lambda.begin() + static_cast<std::ptrdiff_t>(q * q),
            scalar::constant<T>(0.0));
  std::size_t k = 0;
  // For q = 3, params 0 to 5 land in buffer slots 0, 3, 6, 4, 7, 8.
  for (std::size_t j = 0; j < q; ++j)
    for (std::size_t i = j; i < q; ++i) scratch.lambda[i * q + j] = params[k++];

  const pirls::BlockedProblem problem{in.family, g.n_groups,   q,  in.cluster_ids,
                                      in.x,      in.y,         in.prior_weights,
                                      in.rows_flag, in.shape,  in.slopes,
                                      in.offset, in.n};
  const pirls::PirlsOutcome<T> r = pirls::blocked::pirls_solve_blocked<T>(
      problem, in.tolerance, in.tolerance_given, beta, beta_step, scratch, step, schur_rows);

  return laplace_outcome(r);
}

}  // namespace veltra::glmm::deviance
