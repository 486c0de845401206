// The dual-number drivers of the exact joint Hessian of the Laplace deviance over
// psi = (theta, beta) for the blocked and structured layouts.
//
// Each of ceil(P / N) passes seeds N parameters in `dual::Dual<N>`, re-solves the modes in dual
// arithmetic (so u carries du/dpsi; a deviance at a fixed mode would lose it) and runs the
// closed-form gradient `assemble` in the same arithmetic: the value parts are the gradient, the
// N derivative slots N columns of the Hessian.
//
//   pass k, iteration t = 0 .. 11:
//     solve (min_evals 3 at t = 0, then 0, warm from the previous iterate; the exact Newton
//       step of the observed-weight system when the pair needs it, else the Fisher step)
//     assemble; the pass is settled at t = 0 when the exact step never failed (`valid`), at
//       t >= 1 when every slot changed by less than (|slot| + 1) 1e-10 since the last iteration
//   status 1: a solve failed or twelve iterations did not settle; 2: the assembly refused
//
// With the plain factor of the structured system at the modes (canonical pairs, whose Fisher
// and observed weights agree) a pass instead keeps the modes' values and gives them the
// derivative parts M^-1 dr/dpsi of the implicit-function theorem (r the mode equation's
// residual, zero at the modes), then assembles once: one dual factor per pass, not one per
// Newton step. A pass whose linearised solve fails is run the iterative way.
//
// `run_assembled_hessian` holds every row in duals; `run_assembled_hessian_blocked` (blocked
// layout, more rows than the row block B) solves and assembles consecutive blocks of whole
// clusters one after another and adds their shares, so dual storage is bounded by the largest
// block. Columns are written as assembled, not symmetrised; the gradient after pass 0.
//
// Reference: Griewank & Walther, Evaluating Derivatives (2nd ed., 2008), chapter 3 (forward
// mode); Bates et al., J. Stat. Softw. 67 (2015), section 5. Memory: every buffer belongs to the
// caller's cached dual scratch; the passes allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dual/dual.h"
#include "glmm/agq/rules.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::workspace {
struct StructuredPattern;
}
namespace veltra::glmm::derivative {
template <scalar::Scalar X>
struct GlmmDualBufs;
}
namespace veltra::glmm::deviance {
struct BlockedInputs;
struct StructuredInputs;
}

namespace veltra::glmm::assembled {

// The model data of a Hessian, borrowed (prior weights already divided by a Gamma dispersion).
struct HessianInputs {
  spec::Family family;
  const lmm::LmmGroupings* groupings = nullptr;
  linalg::MatView x;  // n x n_beta
  std::span<const double> y;
  double shape = 0.0;      // negative-binomial shape
  double tolerance = 0.0;  // inner solve
  std::span<const double> prior_weights;
  bool rows_flag = false;  // caller-given prior weights (the family pass's option)
  std::span<const std::uint32_t> cluster_ids;
  std::span<const double> slopes;  // q - 1 per row (the structured layout reads its own)
  std::span<const std::vector<std::uint32_t>> extra_codes;
  workspace::StructuredPattern* pattern = nullptr;  // structured layout
  std::optional<std::span<const double>> offset;
  std::size_t n = 0;
  std::size_t* iterations = nullptr;  // when given: iterations run, summed over the passes
  // Structured layout, Fisher weights equal to the observed ones: the plain factor of the
  // system at the modes (dense tail, the coupling index of every crossed grouping). Given, each
  // pass takes the mode's derivative parts from it instead of iterating in duals.
  std::span<const double> plain_blocks, plain_coupling, plain_tail;
};

// The inputs of the blocked and the structured mode solve over the same data (the tolerance
// given, a dense tail).
deviance::BlockedInputs blocked_inputs(const HessianInputs& in);
deviance::StructuredInputs structured_inputs(const HessianInputs& in);

// point: P plain values; modes: the double modes at the point (mode order). Status 0, 1, 2.
template <int N>
std::uint8_t run_assembled_hessian(derivative::GlmmDualBufs<dual::Dual<N>>& bufs,
                                   const HessianInputs& in, std::span<const double> point,
                                   std::span<const double> modes, std::size_t n_theta,
                                   std::size_t n_beta, std::span<double> grad_out,
                                   linalg::MutMatView hess_out);

// The same in row blocks of whole clusters (blocked layout, no extra grouping); the index is
// rebuilt from the cluster codes, the blocks recomputed for B; status 2 at once when the
// buffers hold no row-block record.
template <int N>
std::uint8_t run_assembled_hessian_blocked(derivative::GlmmDualBufs<dual::Dual<N>>& bufs,
                                           agq::ClusterRowIndex& index, std::size_t block_rows,
                                           const HessianInputs& in, std::span<const double> point,
                                           std::span<const double> modes, std::size_t n_theta,
                                           std::size_t n_beta, std::span<double> grad_out,
                                           linalg::MutMatView hess_out);

}  // namespace veltra::glmm::assembled
