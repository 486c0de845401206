// glmm::pirls::blocked::pirls_solve_blocked: the conditional modes of a GLMM with one grouping
// factor by penalized iteratively reweighted least squares, and glmm::pirls::evaluate_at_mode,
// the Laplace evaluation at a mode.
//
// For fixed Lambda (q x q, lower triangular) and fixed effects beta it minimises over the
// spherical modes u (b = Lambda u, q per group) the penalized deviance
//   pdev(u) = sum_i pw_i d(y_i, mu_i) + |u|^2,   eta = X beta + offset + Z Lambda u,
// by Newton steps u <- u + (I + Lambda'Z'WZ Lambda)^-1 (Lambda'Z'(pw s) - u), s the row scores.
// Each evaluation is accepted when pdev did not rise by more than tol (|pdev| + 1); otherwise
// the step is halved towards the last accepted modes (at most 16 times per step). Convergence:
// the objective (deviance + |u|^2) changed by less than tol (|objective| + 1). At most 200
// evaluations per solve. Three successive sign flips of the change, each at least 0.8 of the one
// before, switch on damping (every later step halved) in the plain-double solve. At the mode the
// deviance and the half log-determinant are recomputed with observed-information weights.
//
// Reference: Bates et al., "Fitting linear mixed-effects models using lme4", J. Stat. Softw. 67
// (2015), section 5; Pinheiro & Chao, J. Comput. Graph. Stat. 15 (2006) (Laplace with observed
// weights). Written once over the number type: doubles give values, `dual::Dual<N>` the first
// and `dual::HyperDual<N>` the first and second derivatives along the seeded directions. Over
// the dual types the iteration runs in dual arithmetic, so the mode carries du/dtheta and the
// log-determinant at the mode its total derivative; the optional second step of `DualStep`
// (observed weights) makes that derivative converge quadratically for non-canonical links.
//
// Inputs: the problem's spans hold n rows (Fault otherwise); the scratch holds Lambda in its
// first q*q entries and the warm-start mode in u. Scratch: the caller's `PirlsScratch`; the
// solve allocates nothing. Failure is a value: NaN outcome (failed) or converged false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "glmm/pirls/laplace_factor.h"
#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "linalg/view.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::pirls {

// The data of one blocked solve, borrowed.
struct BlockedProblem {
  spec::Family family;
  std::size_t n_groups = 0;
  std::size_t q = 1;
  std::span<const std::uint32_t> group_of_row;
  linalg::MatView x;  // n x p fixed-effect design
  std::span<const double> y;
  std::span<const double> prior_weights;
  bool rows_flag = false;  // the fit carries prior weights (read by the family pass)
  double shape = 0.0;      // negative-binomial shape
  std::span<const double> slopes;  // (q - 1) per row, row-major
  std::optional<std::span<const double>> offset;
  std::size_t n = 0;
};

// Deviance and half log-determinant at the mode u, with observed-information weights; nothing
// when the family pass flags a row or a block is not positive definite. Leaves the factors of
// the observed-weight system in the view's blocks. shared (the plain blocked view only, or
// empty): room for the pass's values of fill_pass_values, which its kernels then share.
template <scalar::Scalar T, class F>
std::optional<std::pair<T, T>> evaluate_at_mode(F& view, spec::Family family,
                                                std::span<const double> y,
                                                std::span<const double> pw, double shape,
                                                bool rows_flag, std::span<const T> eta_fixed,
                                                std::span<const T> u, std::span<T> eta,
                                                std::span<T> mu, std::span<T> weights,
                                                std::size_t n, std::span<double> shared = {});

namespace blocked {

// tolerance: over doubles used only when tolerance_given, else the family default; over the
// dual types always used. step: absent over doubles from the Laplace deviance, always given
// over the dual types.
template <scalar::Scalar T>
PirlsOutcome<T> pirls_solve_blocked(const BlockedProblem& problem, double tolerance,
                                    bool tolerance_given, std::span<T> beta, BetaStep beta_step,
                                    workspace::PirlsScratch<T>& scratch, DualStep<T>* step,
                                    linalg::MutMatView x_profiled);

// The plain-double solve with the fixed effects profiled (plain, or exact with bs.exact).
PirlsOutcome<double> profile_solve(const BlockedProblem& problem, double tolerance,
                                   std::span<double> beta, const BetaStep& bs,
                                   workspace::PirlsScratch<double>& scratch, DualStep<double>* step,
                                   linalg::MutMatView x_profiled);

}  // namespace blocked

#define VELTRA_GLMM_TYPES(X)                                                                  \
  X(double)                                                                                   \
  X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)      \
  X(dual::HyperDual<4>) X(dual::HyperDual<5>) X(dual::HyperDual<6>) X(dual::HyperDual<8>)    \
  X(dual::HyperDual<12>)

#define VELTRA_PIRLS_BLOCKED_DECL(PREFIX, T)                                                  \
  PREFIX template PirlsOutcome<T> blocked::pirls_solve_blocked<T>(                            \
      const BlockedProblem&, double, bool, std::span<T>, BetaStep,                           \
      workspace::PirlsScratch<T>&, DualStep<T>*, linalg::MutMatView);                         \
  PREFIX template std::optional<std::pair<T, T>> evaluate_at_mode<T, blocked::BlockedFactor<T>>( \
      blocked::BlockedFactor<T>&, spec::Family, std::span<const double>,                      \
      std::span<const double>, double, bool, std::span<const T>, std::span<const T>,          \
      std::span<T>, std::span<T>, std::span<T>, std::size_t, std::span<double>);
#define VELTRA_PIRLS_BLOCKED_EXTERN(T) VELTRA_PIRLS_BLOCKED_DECL(extern, T)
VELTRA_GLMM_TYPES(VELTRA_PIRLS_BLOCKED_EXTERN)
#undef VELTRA_PIRLS_BLOCKED_EXTERN

}  // namespace veltra::glmm::pirls
