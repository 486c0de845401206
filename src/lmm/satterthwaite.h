// The Satterthwaite degrees-of-freedom record of a fit, its assembly and the stencil pass that
// collects its pieces on a linear mixed model's deviance kernel.
//
// For a contrast c of the fixed effects, the Satterthwaite df are 2 v^2 / (g' A g) with
// v = c'C c, C = Var(beta^), g_k = c' (dC/dphi_k) c and A the covariance of the variance
// parameters phi = (the active theta entries, sigma^2). The record carries, at the estimate, C,
// its derivatives J_k with respect to the active theta entries and A, with a status saying
// whether they exist and why not. C is proportional to sigma^2, so its sigma^2 derivative is
// C / sigma^2 and is not stored.
//
// How the pieces are obtained: theta is profiled, so C(theta) = sigma^2(theta) L (L_X L_X')^-1 L'
// on the profile and A_theta = 2 H^+, H the Hessian of the profiled deviance. On the profile the
// cross terms between theta and sigma^2 of the full information vanish (the sigma^2 score is
// zero along it), so A is block diagonal with Var(sigma^2) = 2 sigma^4 / m, m the residual df.
// This is the same quantity lmerTest forms from the unprofiled deviance in (theta, sigma).
// Reference: Kuznetsova, Brockhoff & Christensen (2017), J. Stat. Softw. 82(13), section 3;
// Satterthwaite (1946), Biometrics Bulletin 2(6).
//
// Active entries: theta is grouped by factor column (for each block and each column j, the
// packed entries from the diagonal down); a group that is entirely zero at the estimate sits on
// the boundary, where the deviance and C are even in it, so its derivatives vanish and its
// Hessian rows decouple: it is left out. Every other entry is active, in theta order.
//
// Coordinates: the pass keeps C and its derivatives in the coordinates where C at the estimate
// is the identity (the kernel's fixed-effect factor at theta^ scaled by sigma^), and a `basis`
// whose row j is the caller's coefficient j there. C in the caller's basis is basis C basis'.
// Readers map a contrast c to basis'c and form every quadratic form there: with a covariate far
// from its origin, the caller's C has entries many orders of magnitude above a contrast's
// variance, and c'Cc (and, worse, c'(dC)c from differences of such matrices) would cancel. In
// these coordinates the residual variance is 1 at the estimate, so the record carries sigma2 = 1
// and Var(sigma2) = 2 / m, whatever the scale of the response.
//
// A least-squares fit carries the residual record (C and the residual df only); readers tell it
// from a computed state by its empty `param_cov`.
//
// Memory: the record is a plain value type owning its matrices. The pass allocates its scratch
// and the collected values once, before the stencil loops; kernel evaluations allocate nothing.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lmm/groupings.h"
#include "lmm/lmm_kernel.h"
#include "standardize/standardize.h"

namespace veltra::lmm::satterthwaite {

inline constexpr std::uint8_t kStatusValues = 0;
inline constexpr std::uint8_t kStatusFailed = 1;
inline constexpr std::uint8_t kStatusSwitchedOff = 2;
inline constexpr std::uint8_t kStatusNotRun = 3;

// Relative steps of the two stencils: the gradient route differences an exact gradient and can
// use a step near the cube root of the rounding error of its cancellation; the deviance route
// differences values twice and needs the larger step (fourth root).
inline constexpr double kGradientStep = 3e-6;
inline constexpr double kDevianceStep = 3e-4;

// Below 1 a step is the base itself, not its share of the entry: a variance ratio far below 1
// (weights far apart leave theta near 1e-3 on designs whose deviance rounds no worse than
// usual) would otherwise be differenced over steps of half its size, where the deviance is far
// from quadratic (df 10% off). No step takes more than this share of the largest entry of its
// block, the length over which the criterion bends along it (about 1e-4 of truncation in the
// second differences; the share of the widest stencil the rounding test allows).
inline constexpr double kStepShare = 64.0 * kDevianceStep;

// The step along a theta entry of size |theta| whose block's largest entry is `reach` (0: no
// cap), at `base` (kGradientStep or kDevianceStep) times `scale`.
inline double stencil_step(double theta, double reach, double base, double scale) {
  const double h = std::fmax(std::fabs(theta), 1.0) * base * scale;
  return reach > 0.0 ? std::fmin(h, kStepShare * reach) : h;
}

// Per theta entry, the largest |theta| of its block.
std::vector<double> block_reach(const LmmGroupings& layout, std::span<const double> theta);

struct SatterthwaiteState {
  // A: (K+1) x (K+1), the K active theta entries then sigma^2; 0 x 0 when not produced.
  Eigen::MatrixXd param_cov;
  // J_k = dC/dtheta_(k), p x p each, in active order.
  std::vector<Eigen::MatrixXd> jacobians;
  // C at the estimate, in the coordinates of `basis` (the caller's basis when it is empty).
  Eigen::MatrixXd beta_cov;
  // Row j: the caller's coefficient j in the coordinates of beta_cov and the jacobians; empty
  // when those are the caller's own (records built from a covariance, such as the residual one).
  Eigen::MatrixXd basis;
  // Coefficients the matrices cover; absent means all p in order.
  std::optional<std::vector<std::uint32_t>> coef_index;
  // The residual variance in the units of beta_cov (1 in the pass's coordinates).
  double sigma2 = std::numeric_limits<double>::quiet_NaN();
  double resid_df = std::numeric_limits<double>::quiet_NaN();
  // Eigenvalues of the deviance Hessian treated as zero, and those below minus the cut.
  std::size_t dropped = 0;
  std::size_t negative = 0;
  // Some direction of the Hessian is no larger than the rounding of the deviance lets the
  // stencil see: the criterion is flat there (a grouping confounded with the fixed effects), and
  // the degrees of freedom that rest on it mean nothing.
  bool singular = false;
  // The Hessian came from differences of analytic gradients.
  bool gradient_route = false;
  std::uint8_t status = kStatusSwitchedOff;

  static SatterthwaiteState residual(Eigen::MatrixXd cov, double df) {
    SatterthwaiteState s;
    s.beta_cov = std::move(cov);
    s.resid_df = df;
    s.status = kStatusValues;
    return s;
  }
  static SatterthwaiteState switched_off() { return SatterthwaiteState{}; }
  static SatterthwaiteState failed_record() {
    SatterthwaiteState s;
    s.status = kStatusFailed;
    return s;
  }
  static SatterthwaiteState not_run() {
    SatterthwaiteState s;
    s.status = kStatusNotRun;
    return s;
  }
};

using ValuePair = std::pair<double, double>;
using VectorPair = std::pair<Eigen::VectorXd, Eigen::VectorXd>;
using MatrixPair = std::pair<Eigen::MatrixXd, Eigen::MatrixXd>;

// What the stencil collected: D is the profiled deviance, C the contrast covariance, h_k the step
// of the k-th active entry, "+" and "-" the points theta^ +- h_k e_k.
struct Collected {
  std::vector<std::size_t> active;     // K theta indices, theta order
  std::vector<double> steps;           // h_k
  std::vector<ValuePair> dev_pairs;    // (D+_k, D-_k)
  std::vector<ValuePair> mixed_pairs;  // deviance route: (D++, D--) per i < j, i outer
  std::optional<std::vector<VectorPair>> grad_pairs;  // gradient route: active gradients at +-
  Eigen::MatrixXd centre_cov;                         // C(theta^), p x p
  std::vector<MatrixPair> cov_pairs;                  // (C+_k, C-_k)
  Eigen::MatrixXd basis;  // caller coefficients in the coordinates of C; empty: the caller's
  double centre_dev = std::numeric_limits<double>::quiet_NaN();
  double sigma2 = std::numeric_limits<double>::quiet_NaN();  // in the units of C
  double resid_df = std::numeric_limits<double>::quiet_NaN();
};

// H (resized to K x K) from the collected differences; the route is the presence of grad_pairs.
// Mixed pairs running out is a Fault.
void hessian_into(Eigen::MatrixXd& h, const Collected& c);

// Jacobians, A from H, the copied centre values and the status. `failed` says that an input was
// not finite; a refused pseudo-inverse fails the record as well.
void assemble_into(SatterthwaiteState& state, const Collected& c, const Eigen::MatrixXd& h,
                   bool failed);

// The record from the collected values (overwrites state). Never fails; failure is the status.
void assemble(SatterthwaiteState& state, const Collected& c);

// Preallocated storage of one pass for p fixed effects and n_theta covariance parameters.
struct StencilScratch {
  Eigen::MatrixXd contrast_rows;  // p x p: row j = coefficient j of the caller's basis
  Eigen::MatrixXd centre_factor;  // p x p: L_X(theta^), lower triangle
  std::vector<double> unit_row;   // p
  Eigen::MatrixXd solve;          // p x p, M of unit_c_at_into
  std::vector<double> theta_work;
  std::vector<double> gradient;  // n_theta
  std::vector<VectorPair> grad_pairs;
  std::vector<VectorPair> pair_pool;  // n_theta pairs of vectors with capacity n_theta
  std::vector<MatrixPair> cov_pool;   // n_theta pairs of p x p matrices
  // The kernel's response cross-products as the fit left them: the response row of the
  // [X~ y] Gram matrix and the Z'y row.
  Eigen::VectorXd saved_gram_row;
  Eigen::VectorXd saved_zy;

  // (C++ cannot name it `new`.)
  static StencilScratch make(std::size_t p, std::size_t n_theta);
};

// out = sigma^2 L (L_X L_X')^-1 L' from the factor the kernel's last deviance evaluation left
// (L_X the leading p x p block of its [X~ y] factor), at the rows L = L^' / sigma^ (L^ = centre_factor, the factor L_X at theta^, lower
// triangular, and sigma^2_hat the residual variance there): out = (sigma^2 / sigma^2_hat) M'M
// with M = L_X^-1 L^ lower triangular, which the solve and the products exploit; at theta^ it is
// the identity. m and out are p x p and overwritten.
void unit_c_at_into(const LmmKernel& kernel, const Eigen::MatrixXd& centre_factor,
                    double sigma2_hat, Eigen::MatrixXd& m, Eigen::MatrixXd& out);

// The active theta indices of a layout at theta (see the header comment).
std::vector<std::size_t> active_entries(const LmmGroupings& layout, std::span<const double> theta);

// What the pass reads of the fit.
struct PassInputs {
  std::span<const double> theta;        // theta^, kernel scale
  std::span<const double> beta_kernel;  // beta^ in the kernel's basis
  const standardize::ColumnScaling* scaling = nullptr;
  // Both stencils' steps times this (>= 1): a deviance whose rounding was measured above the
  // default steps' reach (lmm/deviance_noise.h) is differenced over wider ones.
  double step_scale = 1.0;
};

// The stencil pass on the kernel of a fitted model: recentres the kernel's response on beta^,
// evaluates the stencil (gradient route when the dense kernel has its group regressions, falling
// back to the deviance route on any unusable evaluation), restores the kernel's data and
// assembles the record. The fit must have a finite endpoint.
SatterthwaiteState stencil_pass(LmmKernel& kernel, const LmmGroupings& layout,
                                const PassInputs& inputs);

// Per-coefficient df of a record: NaN when it failed, m without active parameters, else
// v^2 / (v^2/m + g'A_theta g / 2) capped at m (NaN stays NaN), with v and g the quadratic forms
// of the coefficient's row of `basis` (the unit row when it is empty).
double coefficient_df(const SatterthwaiteState& state, std::size_t j);

}  // namespace veltra::lmm::satterthwaite
