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
//   gradient Xa's + V'u_prev, and u follows beta by -V db. Mode u in mode order (primary, nested, tail), Newton
//   systems in system order (each cluster's d entries together, then the tail).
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

#include "glmm/border.h"
#include "glmm/laplace_deviance.h"
#include "glmm/pirls.h"
#include "glmm/scratch.h"
#include "glmm/structured.h"
#include "glmm/workspace.h"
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
};

// The number-type buffers of the structured system (the workspace's StructuredScratch over
// doubles).
template <scalar::Scalar T>
struct StructuredBuffers {
  std::span<T> blocks, coupling, tail, zl, extra_lambdas;
};

// beta: held, or (doubles, beta_step.profile) moved in place; xa: the n x p adjusted design of
// the profile (column-major, unit row stride). The exact profile is not available here (Fault).
template <scalar::Scalar T>
LaplaceOutcome<T> structured_laplace_deviance(const StructuredInputs& in, std::span<const T> params,
                                              std::span<T> beta, workspace::PirlsScratch<T>& scratch,
                                              StructuredBuffers<T> buffers,
                                              workspace::StructuredPattern& pattern,
                                              pirls::DualStep<T>* step,
                                              pirls::BetaStep beta_step = pirls::BetaStep::held(),
                                              linalg::MutMatView xa = {});

namespace structured_detail {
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
