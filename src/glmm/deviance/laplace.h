// glmm::deviance: the Laplace-approximated deviance of a GLMM at one parameter point.
//
//   Laplace deviance = (sum_i pw_i d(y_i, mu_i) + |u|^2) + 2 * sum of ln diag of the factors of
//                      I + Lambda'Z'WZ Lambda   (W observed-information weights at the mode u)
//
// which is -2 log L (Laplace) + 2 log L(saturated) for families without a dispersion; +inf when
// the inner solve did not converge or its deviance is not finite.
//
// - `blocked_laplace_deviance<T>`: one grouping factor (layout 0): Lambda from theta, the blocked
//   PIRLS from the mode held in the scratch, the combination above. Over doubles, `dual::Dual`
//   and `dual::HyperDual`; the caller seeds the directions.
// - `laplace_deviance`: the objective of the outer optimizer over doubles: fixed effects from
//   the point or the inner solve, Gamma prior weights divided by the dispersion, dispatch by
//   layout, counting of unconverged solves.
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), eq. (44)-(45) (Laplace deviance of a
// GLMM); Pinheiro & Bates, J. Comput. Graph. Stat. 4 (1995) (Laplace for NLMMs).
// Inputs: params hold at least n_theta (and, with the fixed effects from the point, n_theta + p)
// entries, else Fault. Scratch: the caller's PIRLS scratch (mode u, Lambda, buffers) and, for
// Gamma, a weights buffer of n; nothing allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "glmm/agq/rules.h"
#include "glmm/pirls/pirls.h"
#include "glmm/pirls/blocked.h"
#include "glmm/workspace/scratch.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::workspace {
struct GlmmWorkspace;
struct StructuredScratch;
struct StructuredPattern;
}

namespace veltra::glmm::deviance {

template <scalar::Scalar T>
struct LaplaceOutcome {
  T deviance;            // the Laplace deviance, or +inf (derivative parts 0)
  T penalized_deviance;  // deviance at the mode + |u|^2, always written
  bool converged = false;
  bool deviance_finite = false;  // value part of the deviance at the mode is finite
};

// The Laplace outcome of an inner solve: the deviance at the mode plus |u|^2 plus twice the half
// log-determinant, or +inf unless the solve converged with a finite deviance at the mode.
template <scalar::Scalar T>
LaplaceOutcome<T> laplace_outcome(const pirls::PirlsOutcome<T>& r) {
  LaplaceOutcome<T> out;
  out.penalized_deviance = r.deviance + r.penalty;
  out.converged = r.converged;
  out.deviance_finite = std::isfinite(scalar::value(r.deviance));
  out.deviance = out.converged && out.deviance_finite
                     ? out.penalized_deviance + scalar::constant<T>(2.0) * r.half_logdet
                     : scalar::constant<T>(std::numeric_limits<double>::infinity());
  return out;
}

// The fixed inputs of a blocked Laplace deviance, borrowed.
struct BlockedInputs {
  spec::Family family;
  const lmm::LmmGroupings* groupings = nullptr;
  double shape = 0.0;
  double tolerance = 0.0;
  bool tolerance_given = false;  // doubles only: otherwise the family default
  std::span<const double> slopes;  // q - 1 per row
  linalg::MatView x;
  std::span<const double> y;
  std::span<const double> prior_weights;
  bool rows_flag = false;
  std::span<const std::uint32_t> cluster_ids;
  std::optional<std::span<const double>> offset;
  std::size_t n = 0;
};

// Lambda(i, j), i >= j, from theta column by column into the first q*q entries of the scratch's
// Lambda buffer (zeros above the diagonal), the blocked PIRLS, and the combination. step: the
// dual-number control record (nullptr over doubles).
template <scalar::Scalar T>
LaplaceOutcome<T> blocked_laplace_deviance(const BlockedInputs& in, std::span<const T> params,
                                           std::span<T> beta, workspace::PirlsScratch<T>& scratch,
                                           pirls::DualStep<T>* step, pirls::BetaStep beta_step,
                                           linalg::MutMatView schur_rows);

#define VELTRA_BLOCKED_LAPLACE_DECL(PREFIX, T)                                                \
  PREFIX template LaplaceOutcome<T> blocked_laplace_deviance<T>(                              \
      const BlockedInputs&, std::span<const T>, std::span<T>, workspace::PirlsScratch<T>&,    \
      pirls::DualStep<T>*, pirls::BetaStep, linalg::MutMatView);
#define VELTRA_BLOCKED_LAPLACE_EXTERN(T) VELTRA_BLOCKED_LAPLACE_DECL(extern, T)
VELTRA_GLMM_TYPES(VELTRA_BLOCKED_LAPLACE_EXTERN)
#undef VELTRA_BLOCKED_LAPLACE_EXTERN

// The model view every objective evaluation reads, built once per fit.
struct DevianceData {
  std::optional<std::span<const double>> offset;
  std::span<const double> response;
  std::span<const double> prior_weights;
  std::span<const std::uint32_t> group_of_row;
  std::span<const double> z_values;  // per-row slope values (fill_z_f64)
  std::span<const std::vector<std::uint32_t>> extra_codes;  // structured: per extra grouping
  std::uint64_t n_rows = 0;
  std::uint64_t n_fixed = 0;
  linalg::MatView x;
  const lmm::LmmGroupings* groupings = nullptr;
  std::uint8_t family = 0;
  std::uint8_t link = 0;
  std::uint8_t layout = 0;
  std::uint8_t rows_flag = 0;

  spec::Family family_of() const {
    return {static_cast<spec::FamilyTag>(family), link};
  }
};

// Whether an evaluation is the quadrature deviance: nagq >= 2, one grouping factor with
// 1 <= q <= 3, a binomial, Poisson, Gamma or negative-binomial family.
bool admits_quadrature(const DevianceData& data, std::uint8_t nagq);

// The blocked inputs of an evaluation over the data view's n_rows rows, with the family
// parameter, tolerance and prior weights of the evaluation.
BlockedInputs blocked_inputs(const DevianceData& data, double shape, double tolerance,
                             bool tolerance_given, std::span<const double> prior_weights);

// The buffers an evaluation borrows besides the PIRLS scratch: the profiled design rows, the
// exact-profile buffers and, for the profile modes, the border buffers of `pirls::BetaStep`
// (coupling and solved coupling G q x p, border p x p, gradient, beta_prev, solve scratch).
struct DevianceBuffers {
  linalg::MutMatView schur_rows;
  pirls::ExactProfileBufs* exact_profile = nullptr;
  linalg::MutMatView coupling = {};
  linalg::MutMatView solved_coupling = {};
  linalg::MutMatView border = {};
  std::span<double> border_grad = {};
  std::span<double> beta_prev = {};
  std::span<double> solve_scratch = {};
  bool border_at_mode = false;  // the caller reads the border after the solve
  workspace::PackedScratch* packed = nullptr;  // the packed-row layout's scratch
  workspace::StructuredScratch* structured = nullptr;  // the structured layout's buffers
  workspace::StructuredPattern* pattern = nullptr;     // and its coupling index
  agq::ClusterRowIndex* agq_rows = nullptr;  // refilled by each quadrature evaluation
};

// The objective at a point over doubles (see the header comment). beta_mode: 0 fixed effects
// from params[R .. R + p), copied into beta_out; 1 and 2 profile them inside the inner solve,
// from the start in beta_out, which receives the profiled values (2: on the whole Laplace
// objective, with the exact-profile buffers).
// dispersion != 1 with the Gamma family divides the prior weights into weights_buf. An
// unconverged solve with a finite deviance adds 1 to `unconverged`, unless the tolerance was
// given and is at most the family default. nagq >= 2 with one grouping factor, q <= 3 and a
// binomial, Poisson, Gamma or negative-binomial family is the quadrature deviance
// (agq::agq_deviance, fixed effects held). The structured layout solves with the pattern's
// sparse tail when it holds one (and its dense-tail flag is clear); the packed layout refills
// Lambda and the slot values from theta before its solve.
double laplace_deviance(const DevianceData& data, std::uint8_t nagq, std::span<const double> params,
                        std::span<double> beta_out, workspace::PirlsScratch<double>& scratch,
                        double family_param, double dispersion, double tolerance,
                        const DevianceBuffers& buffers, std::span<double> weights_buf,
                        std::uint8_t beta_mode, bool tolerance_given, std::uint32_t& unconverged);

// The first n prior weights as the inner solve takes them: a Gamma dispersion other than 1
// divided in, into `buf`; otherwise the data's own. A buffer shorter than n is a Fault.
std::span<const double> solve_prior_weights(const DevianceData& data, double dispersion,
                                            std::span<double> buf, std::size_t n);

// Whether a Laplace evaluation counts as an unconverged inner solve: not converged with a finite
// deviance, unless the caller gave a tolerance no looser than the family default (a solve asked
// for more than the default may fall short of it without being a problem of the fit).
bool counts_as_unconverged(const LaplaceOutcome<double>& outcome, spec::Family family,
                           bool tolerance_given, double tolerance);

// The data view of a workspace over a design and response (prior weights, offset and the slope
// values from the workspace).
DevianceData deviance_data(const workspace::GlmmWorkspace& ws, linalg::MatView x,
                           std::span<const double> y, std::span<const std::uint32_t> group_of_row);

// Every buffer of the workspace that an evaluation borrows (the profile buffers included).
DevianceBuffers deviance_buffers(workspace::GlmmWorkspace& ws);

// laplace_deviance on the workspace's own records: its PIRLS scratch, beta, shape and dispersion,
// weights buffer, tolerance override and unconverged counter.
double laplace_deviance(workspace::GlmmWorkspace& ws, const DevianceData& data,
                        std::span<const double> params, std::uint8_t beta_mode);

}  // namespace veltra::glmm::deviance
