// The entry points of the exact derivatives of a GLMM's Laplace deviance over (theta, beta),
// as the standard-error code calls them after the optimum:
//
// - `joint_hessian_columns`: the exact joint Hessian (and the gradient) from the closed-form
//   gradient evaluated in dual numbers, N parameter directions per pass (N from `dual_width`).
//   Status 0 written, 1 failed (the solve at the point or a dual pass failed), 2 not available
//   (the caller takes its next route). Refusals (2), in order: a packed model whose memory
//   estimate exceeds 2^28 bytes, a structured tail of more than 500 levels, a single-grouping
//   model that the quadrature deviance serves (nagq >= 2, q <= 3, binomial, Poisson, Gamma or
//   negative binomial); then a linear predictor on or beyond its family's bound after the
//   re-solve, or a failed assembly. The packed layout goes to packed_joint_hessian_columns.
// - `gradient_f64_with_dev`: the gradient over doubles (and, optionally, its deviance part at
//   fixed modes); false on any refusal or failure.
// - `mode_solve_f64`: the conditional modes re-solved over doubles at the workspace's point
//   (the structured layout with a dense tail), true when converged with a finite deviance.
//
// Gamma with a dispersion phi != 1: both public entry points divide the prior weights by phi
// into the spare weight vector, exchange the two vectors, set phi = 1, call themselves once and
// put vectors and phi back, bit for bit. On the blocked and structured layouts the modes,
// prior weights and phi come back unchanged from every call; the packed route restores the
// modes and leaves its state at the point.
//
// Memory: the dual scratch is cached in the workspace (rebuilt when the width or the shape
// changes); the double assembly of the gradient entry point lives for one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linalg/view.h"

namespace veltra::glmm::workspace {
struct GlmmWorkspace;
}

namespace veltra::glmm::assembled {

// x: n x n_beta; extra_codes: per extra grouping the level code of every row (structured only);
// grad_out: min(P, its length) entries; hess_out: at least P x P, written column by column.
std::uint8_t joint_hessian_columns(workspace::GlmmWorkspace& ws, linalg::MatView x,
                                   std::span<const double> y,
                                   std::span<const std::uint32_t> cluster_ids,
                                   std::span<const std::vector<std::uint32_t>> extra_codes,
                                   std::size_t n_beta, std::size_t n, std::span<double> grad_out,
                                   linalg::MutMatView hess_out);

// grad_out: at least P; dev_part (optional): at least P, the derivative at fixed modes of the
// penalized deviance.
bool gradient_f64_with_dev(workspace::GlmmWorkspace& ws, linalg::MatView x,
                           std::span<const double> y, std::span<const std::uint32_t> cluster_ids,
                           std::span<const std::vector<std::uint32_t>> extra_codes,
                           std::size_t n_beta, std::size_t n, std::span<double> grad_out,
                           std::optional<std::span<double>> dev_part);

bool mode_solve_f64(workspace::GlmmWorkspace& ws, linalg::MatView x, std::span<const double> y,
                    std::span<const std::uint32_t> cluster_ids,
                    std::span<const std::vector<std::uint32_t>> extra_codes, double tolerance,
                    std::size_t n_beta, std::size_t n);

}  // namespace veltra::glmm::assembled
