// glmm::agq: the adaptive Gauss-Hermite quadrature (AGQ) deviance of a GLMM with one grouping
// factor and q = 1, 2 or 3 random effects per cluster.
//
//   deviance = -2 sum_j [ H_j - sum_k ln (L_j)_kk + ln S_j - q ln(pi)/2 ],
//   S_j      = sum_g exp(lw_g + h_j(b_jg) - H_j),   b_jg = u_j + sqrt(2) L_j^-T z_g,
//   h_j(b)   = -|b|^2/2 - (1/2) sum_{i in j} pw_i d(y_i, eta_i(b)),  H_j = h_j(u_j),
//
// with u_j the conditional mode and L_j the Cholesky factor of cluster j's block of
// I + Lambda'Z'WZ Lambda at the mode (observed-information weights), z_g the points of the
// nagq-node rule (the tensor grid of nagq^q points for q >= 2, first dimension fastest) and
// lw_g = sum of (ln w + z^2) over the point's coordinates. With one node this is the Laplace
// deviance. The scale is that of the family's unit deviance: -2 log L + 2 log L(saturated).
//
// Reference: Liu & Pierce, Biometrika 81 (1994) (adaptive Gauss-Hermite quadrature); Pinheiro &
// Bates, J. Comput. Graph. Stat. 4 (1995), section 3; Bates et al., J. Stat. Softw. 67 (2015).
//
// Written once over the number type: doubles, `dual::Dual<N>` and `dual::HyperDual<N>` (the
// derivatives flow through the dual solve of the mode, the factors and every node); only the
// doubles take the closed-form node sums.
//
// Failure is a value: +inf when the inner solve did not converge, and also when the sum comes
// out -inf or NaN (an overflowing node sum would otherwise look like the best point there is);
// over hyper-dual numbers +inf with zero derivative entries.
//
// Scratch: the caller's PIRLS scratch, its `agq_work` at least agq_len(G, q, nagq) long (Fault
// otherwise). With a row index nothing allocates; without one, q = 1 sums node by node over all
// rows (no index needed) and q >= 2 builds a temporary index for the call.
#pragma once

#include <cstdint>
#include <span>

#include "glmm/agq/rules.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "scalar/scalar.h"

namespace veltra::glmm::agq {

// The quadrature deviance at (theta, beta): the inputs of the blocked Laplace deviance, the
// fixed effects held, nagq odd in 1 .. 25 (Fault otherwise), q from the groupings (1 .. 3,
// Fault otherwise). Leaves the new modes in the scratch as the next warm start. Over doubles
// with q = 1, binomial logit and probit, Poisson, Gamma-log and negative binomial take the
// closed-form node sums (agq_fast) unless generic_only asks for the row-by-row loop.
template <scalar::Scalar T>
T agq_deviance(const deviance::BlockedInputs& in, std::span<const T> theta, std::span<T> beta,
               workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step, std::uint8_t nagq,
               const ClusterRowIndex* row_index, bool generic_only = false);

// The same for q = 2 or 3 (agq_deviance dispatches on q and calls this). Over doubles, logit,
// Poisson, Gamma-log and negative binomial take the closed-form node sums (agq_fast).
template <scalar::Scalar T>
T agq_deviance_vec(const deviance::BlockedInputs& in, std::span<const T> theta, std::span<T> beta,
                   workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step,
                   std::uint8_t nagq, const ClusterRowIndex* row_index,
                   bool generic_only = false);

// The context of one cluster's node sum, borrowed from the evaluation.
template <scalar::Scalar T>
struct NodeSumContext {
  spec::Family family;
  double shape = 0.0;
  std::size_t q = 1;
  std::size_t n_points = 0;            // nagq^q
  std::span<const T> grid;             // (q + 1) per point: coordinates, then lw
  std::span<const T> modes;            // q per cluster
  std::span<const T> factors;          // q*q per cluster, row-major lower triangle
  std::span<const T> lambda;           // q*q row-major
  std::span<const T> eta_fixed;        // per row
  std::span<const double> slopes;      // q - 1 per row
  std::span<const double> y;
  std::span<const double> prior_weights;
  std::span<const T> mode_terms;       // H_j
};

// S_j of cluster j summed point by point over its own rows (written to *out).
template <scalar::Scalar T>
void cluster_node_sum(const NodeSumContext<T>& ctx, const ClusterRowIndex& index, std::size_t j,
                      T* out);

#define VELTRA_AGQ_DECL(PREFIX, T)                                                            \
  PREFIX template T agq_deviance<T>(const deviance::BlockedInputs&, std::span<const T>,       \
                                    std::span<T>, workspace::PirlsScratch<T>&,                \
                                    pirls::DualStep<T>*, std::uint8_t, const ClusterRowIndex*, \
                                    bool);                                                    \
  PREFIX template T agq_deviance_vec<T>(const deviance::BlockedInputs&, std::span<const T>,   \
                                        std::span<T>, workspace::PirlsScratch<T>&,            \
                                        pirls::DualStep<T>*, std::uint8_t,                    \
                                        const ClusterRowIndex*, bool);                        \
  PREFIX template void cluster_node_sum<T>(const NodeSumContext<T>&, const ClusterRowIndex&,  \
                                           std::size_t, T*);
#define VELTRA_AGQ_EXTERN(T) VELTRA_AGQ_DECL(extern, T)
VELTRA_GLMM_TYPES(VELTRA_AGQ_EXTERN)
#undef VELTRA_AGQ_EXTERN

}  // namespace veltra::glmm::agq
