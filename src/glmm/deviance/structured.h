// The Laplace deviance of the structured layout (a primary grouping, an optional nested intercept
// grouping, crossed intercept groupings), over doubles, the dual and the hyper-dual types.
//
// - `build_packed_m<T>`: Lambda of the primary block from theta, the rows of Z Lambda inside each
//   row's cluster block (z'Lambda, then the nested lambda at the row's own slot), and each row's
//   crossed entries: tail column and lambda per kept crossed grouping. Over doubles a crossed
//   grouping whose lambda compares equal to 0 (-0 included, NaN not) is left out of every row;
//   the dual types keep every grouping, so the derivative along its lambda survives.
// - `structured_pirls<T>`: the penalized IRLS of this layout, written once over the number
//   type; over doubles it may also profile the fixed effects (`BetaStep::profile` without the
//   exact buffers): after each Newton step in u, beta takes the Newton step of the border
//   Xa'W Xa + V'V (V = (I + Lambda'Z'WZ Lambda)^-1 Lambda'Z'WX, Xa = X - Z Lambda V) with the
//   gradient Xa's + V'u_prev, and u follows beta by -V db. With the exact-profile buffers the
//   fixed effects follow the Laplace objective instead (`exact_profile_solve`). Mode u in mode
//   order (primary, nested, tail), Newton systems in system order (each cluster's d entries
//   together, then the tail).
//     accept when pdev rose by at most tol (|pdev| + 1), else halve towards the last accepted
//     mode (16 in a row at most); 200 evaluations; converged when deviance + |u|^2 changed by
//     less than tol (|obj| + 1) between two Newton steps (never at the first); damping by one
//     half after three oscillations > 0.8 of the previous change (doubles). Doubles iterate with
//     observed-information weights; the dual types with Fisher weights, and an enabled
//     `DualStep` replaces each step by the one of the observed-weight system (quadratic
//     convergence of the derivatives for non-canonical links), keeping the first step when
//     that system does not factor. At the mode: deviance and half log-determinant with observed
//     weights.
// - `structured_laplace_deviance<T>`: build_packed_m, the coupling index rebuilt only when the
//   set of zero-lambda crossed groupings differs from the one it was built for, the solve, and
//   (dev + |u|^2) + 2 half_logdet, or +inf when the solve did not converge or the deviance is
//   not finite.
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), sections 3.7 and 5. Memory: every buffer
// is the caller's; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "glmm/pirls/border.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/objective_watch.h"
#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "glmm/pirls/structured.h"
#include "glmm/workspace/workspace.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"

namespace veltra::glmm::workspace {

// See the header comment. Lambda (q x q, row-major, zeros above the diagonal) always; for n > 0
// the M rows (d per row; over the dual types only when m_rows holds n d entries), extra lambdas,
// extra columns (6 per row) and counts. extra_codes: per extra grouping in declaration order
// (the nested one included) the level code of every row.
template <scalar::Scalar T>
void build_packed_m(const lmm::LmmGroupings& groupings, std::span<const T> params,
                    std::span<const double> slopes,
                    std::span<const std::vector<std::uint32_t>> extra_codes, std::span<T> lambda,
                    std::span<const std::uint32_t> cluster_ids, std::span<T> m_rows,
                    std::span<T> extra_lambdas, std::span<std::uint32_t> extra_cols,
                    std::span<std::uint8_t> extra_counts, std::size_t n);

// The pattern of a fit's rows: every row's crossed entries with every grouping kept, the coupling
// index built from them (mask 0) and, when the model has crossed levels (T > 0), the sparse tail
// structure of the Schur complement, which covers the coupling of every zero-lambda subset.
void prepare_structured_pattern(StructuredPattern& pattern, const lmm::LmmGroupings& groupings,
                                std::span<const std::vector<std::uint32_t>> extra_codes,
                                std::span<const std::uint32_t> cluster_ids, std::size_t n);

// The bit mask of crossed groupings (in the groupings' crossed order) whose lambda compares equal
// to 0 in doubles.
std::uint64_t zero_lambda_mask(const lmm::LmmGroupings& groupings, std::span<const double> params);

}  // namespace veltra::glmm::workspace

namespace veltra::glmm::deviance {

// The fixed inputs of a structured Laplace deviance, borrowed.
struct StructuredInputs {
  spec::Family family;
  const lmm::LmmGroupings* groupings = nullptr;
  double shape = 0.0;
  double tolerance = 0.0;
  bool tolerance_given = false;  // doubles only: otherwise the family default
  std::span<const double> slopes;  // q - 1 per row
  std::span<const std::vector<std::uint32_t>> extra_codes;
  linalg::MatView x;
  std::span<const double> y;
  std::span<const double> prior_weights;
  bool rows_flag = false;  // caller-given prior weights
  std::span<const std::uint32_t> cluster_ids;
  std::optional<std::span<const double>> offset;
  std::size_t n = 0;
  workspace::StructuredSchur* sparse_tail = nullptr;  // doubles only; nullptr: dense tail
  std::size_t max_evaluations = 200;  // the solve's evaluation budget (lowered by tests only)
};

// The structured inputs of an evaluation over the data view's n_rows rows, with the family
// parameter, tolerance and prior weights of the evaluation; the sparse tail is left unset.
StructuredInputs structured_inputs(const DevianceData& data, double shape, double tolerance,
                                   bool tolerance_given, std::span<const double> prior_weights);

// The number-type buffers of the structured system (the workspace's StructuredScratch over
// doubles).
template <scalar::Scalar T>
struct StructuredBuffers {
  std::span<T> blocks, coupling, tail, zl, extra_lambdas;
};

// beta: held, or (doubles, beta_step.profile) moved in place, on the penalized deviance or, with
// beta_step.exact, on the Laplace objective itself; xa: the n x p adjusted design of the profile
// (column-major, unit row stride). Profiling over the hyper-dual types is a Fault.
template <scalar::Scalar T>
LaplaceOutcome<T> structured_laplace_deviance(const StructuredInputs& in, std::span<const T> params,
                                              std::span<T> beta, workspace::PirlsScratch<T>& scratch,
                                              StructuredBuffers<T> buffers,
                                              workspace::StructuredPattern& pattern,
                                              pirls::DualStep<T>* step,
                                              pirls::BetaStep beta_step = pirls::BetaStep::held(),
                                              linalg::MutMatView xa = {});

namespace structured_detail {

// The Newton right-hand side (system order: G blocks of d, then the tail) less the penalty's
// part, the modes u (mode order: G q, then G np, then the tail).
template <scalar::Scalar T>
void subtract_modes(const pirls::blocked_extras::StructuredDims& dims, T* rhs, std::span<const T> u) {
  const std::size_t g = dims.g, d = dims.d(), gd = g * d;
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t k = 0; k < d; ++k) rhs[c * d + k] -= u[dims.mode_of(c, k)];
  for (std::size_t j = 0; j < dims.t; ++j) rhs[gd + j] -= u[gd + j];
}

// u += delta (delta in system order, u in mode order); returns |u|^2, summed in system order.
template <scalar::Scalar T>
T add_mode_step(const pirls::blocked_extras::StructuredDims& dims, std::span<T> u, const T* delta) {
  const std::size_t g = dims.g, d = dims.d(), gd = g * d;
  T norm2 = scalar::constant<T>(0.0);
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t k = 0; k < d; ++k) {
      T& um = u[dims.mode_of(c, k)];
      um += delta[c * d + k];
      norm2 = norm2 + um * um;
    }
  for (std::size_t j = 0; j < dims.t; ++j) {
    u[gd + j] += delta[gd + j];
    norm2 = norm2 + u[gd + j] * u[gd + j];
  }
  return norm2;
}

// The border of the profile's beta step with the current weights: C = Lambda'Z'WX into
// bs.coupling (p x N), V = M^-1 C into bs.solved_coupling (N x p, mode order), Xa = X - Z Lambda V
// into xa, Xa'W Xa + V'V into bs.border and Xa's + V'u_prev into bs.border_grad. The factor of M
// must be in the view.
void beta_border(const StructuredInputs& in, pirls::blocked_extras::StructuredFactor<double>& view,
                 std::span<const double> w, std::span<const double> eta, std::span<const double> mu,
                 std::span<const double> u_prev, pirls::BetaStep& bs, linalg::MutMatView xa);
// beta += s, u -= V s for the step s in bs.border_grad.
void apply_beta_step(std::size_t n_modes, std::size_t p, std::span<double> u, std::span<double> beta,
                     const pirls::BetaStep& bs);
// The solve with the exact profile (doubles, bs.exact given; structured_exact.cpp).
pirls::PirlsOutcome<double> exact_profile_solve(const StructuredInputs& in, double tol,
                                                workspace::PirlsScratch<double>& s,
                                                pirls::blocked_extras::StructuredFactor<double>& view,
                                                std::span<double> beta, pirls::BetaStep& bs,
                                                linalg::MutMatView xa);
// The profile's beta step (see the header comment): false when the border has no step.
bool beta_step(const StructuredInputs& in, pirls::blocked_extras::StructuredFactor<double>& view,
               std::span<const double> w, std::span<const double> eta, std::span<const double> mu,
               std::span<double> u, std::span<const double> u_prev, std::span<double> beta,
               pirls::BetaStep& bs, linalg::MutMatView xa, pirls::TrustState& trust);
}  // namespace structured_detail

#define VELTRA_STRUCTURED_LAPLACE_DECL(EXT, T)                                                  \
  EXT template LaplaceOutcome<T> structured_laplace_deviance<T>(                                \
      const StructuredInputs&, std::span<const T>, std::span<T>, workspace::PirlsScratch<T>&,    \
      StructuredBuffers<T>, workspace::StructuredPattern&, pirls::DualStep<T>*, pirls::BetaStep, \
      linalg::MutMatView);
#define VELTRA_STRUCTURED_LAPLACE_EXTERN(T) VELTRA_STRUCTURED_LAPLACE_DECL(extern, T)
VELTRA_STRUCTURED_LAPLACE_EXTERN(double)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::Dual<4>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::Dual<5>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::Dual<6>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::Dual<8>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::Dual<12>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::HyperDual<4>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::HyperDual<5>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::HyperDual<6>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::HyperDual<8>)
VELTRA_STRUCTURED_LAPLACE_EXTERN(dual::HyperDual<12>)
#undef VELTRA_STRUCTURED_LAPLACE_EXTERN

}  // namespace veltra::glmm::deviance
