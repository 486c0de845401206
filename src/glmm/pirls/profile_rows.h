// glmm::pirls row kernels of the profiled fixed effects (doubles only).
//
// When the blocked PIRLS moves beta with the modes u, each Newton step eliminates u from the
// joint system in (u, beta):
//
//   [ H    B ] [du]   [Lambda'Z's - u]      H = I + Lambda'Z'WZ Lambda   (G blocks q x q)
//   [ B'   A ] [db] = [X's           ]      B = Lambda'Z'WX, A = X'WX
//
// so db solves the border S db = g with S = A - B'H^-1 B = sum_i W_i xt_i xt_i' + C'C and
// g = X's - C'(Lambda'Z's - u_prev) = sum_i s_i xt_i + C'u_prev, where C = H^-1 B (the solved
// coupling) and xt_i = x_i - C'zl_i (the fixed row with its random-effect part projected out).
// The exact Laplace profile also follows -1/2 log det H along the profile (du/dbeta = -C):
//
//   d log det H / d eta_i = h_i w'_i     h_i = zl_i'H^-1 zl_i (leverage), w' = dW/deta
//   d log det H / d beta  = sum_i (h_i w'_i - W_i t_i) x_i,   t_i = zl_i'H^-1 (d log det H/du)
//   K = 1/2 d2 log det H / d beta2 = 1/2 [sum_i (w''_i h_i - w'_i t_i) xt_i xt_i'
//                                         - (trace(N_gj N_gk))_jk],
//   N_gj = L_g^-1 (sum_{i in g} w'_i xt_ij zl_i zl_i') L_g^-T.
//
// Kernels: the row-major design copy and its product, the row scores, the leverage of a row in
// its group block, the eta-derivative of a working weight, the fused pass that builds the
// blocks, right-hand sides and coupling rows in one sweep, the log-determinant gradients, the
// border (S, g) by three routes, and the curvature K.
//
// Reference: Bates et al., J. Stat. Softw. 67 (2015), section 5 (the joint penalized system);
// the derivatives of log det H follow from d log det H = trace(H^-1 dH) and
// dH^-1 = -H^-1 dH H^-1. Inputs: spans at least as long as stated (Fault otherwise). Memory:
// everything lives in the caller's scratch and in `ExactProfileBufs`; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "family/family.h"
#include "glmm/pirls/pirls.h"
#include "linalg/view.h"
#include "spec/model.h"

namespace veltra::glmm::pirls {

namespace blocked {

// dst[r p + j] = X(r, j) for r < n, j < p.
void fill_x_rows(linalg::MatView x, std::span<double> dst, std::size_t n, std::size_t p);

// eta_fixed[r] = sum_j rows[r p + j] beta[j] (+ offset[r]); p >= 1.
void refresh_eta_fixed_rows(std::span<const double> rows, std::size_t p,
                            std::span<const double> beta, std::span<double> eta_fixed,
                            std::size_t n, std::optional<std::span<const double>> offset);

}  // namespace blocked

// Test-only: the kernels' general row loops in place of their forms for one effect per group
// (a run of a group's rows summed in registers, p <= 4 fixed at compile time, the logit's
// scores inline), whose bits are the same; false restores those forms.
void force_general_row_loops(bool on);

// Whether the pair's kernels share per-row values of a pass (probit, cloglog).
bool shares_pass_values(spec::Family family);

// How many doubles a pass of n rows shares: n probit densities, CloglogRows::kSlots n cloglog
// values; 0 for the other pairs.
std::size_t pass_values_size(spec::Family family, std::size_t n);

// The values the kernels of one pass share, computed once per accepted point from its eta and
// mu into `out` (pass_values_size long): the probit's normal densities as ProbitRows computes
// them, the cloglog's CloglogRows::values. Each kernel then gives the bits it gives without them.
void fill_pass_values(spec::Family family, std::span<const double> eta, std::span<const double> mu,
                      std::span<double> out);

// The score d l_i / d eta_i of a row, prior weight included. shared: the pass's shared values
// (`fill_pass_values`), or empty.
class ProfileScores {
 public:
  ProfileScores(spec::Family family, double shape, std::span<const double> y,
                std::span<const double> pw, std::span<const double> eta,
                std::span<const double> mu, std::span<const double> shared = {});
  double at(std::size_t i);

 private:
  spec::Family family_;
  double shape_;
  std::span<const double> y_, pw_, eta_, mu_;
  std::optional<family::ProbitRows> probit_;
  std::optional<family::CloglogRows> cloglog_;
  bool busy_ = false;
};

// pw w'(eta) and pw w''(eta) of a row's unit working weight: the observed weight's for the
// pairs whose observed weight differs from the Fisher weight, else the Fisher weight's; the
// curvature of the log-determinant reads both. cloglog_values: the row's CloglogRows::values
// when the pass has them (the same bits, two exponentials fewer), else null.
std::pair<double, double> weight_slopes(spec::Family fam, double shape, double y, double pw,
                                        double eta, const double* cloglog_values = nullptr);

// zl'(L L')^-1 zl for one group's factor L (q x q row-major, q <= 8).
double block_leverage(std::span<const double> l, std::size_t q, std::span<const double> zl);

// pw_i times the eta-derivative of row i's working weight: the observed weight's when
// `observed`, else the Fisher weight's (tail rows through a first-order dual number).
struct RowWeightSlope {
  spec::Family family;
  double shape = 0.0;
  bool observed = false;
  std::span<const double> y, pw, eta, mu, w;
  double operator()(std::size_t i) const;
};

// pw_i w'_i as the log-determinant gradients take it (the observed weight's slope where it
// differs from the Fisher weight's): W_i itself for Poisson, (1 - 2 mu_i) W_i for the logit
// away from its tails, the probit's from its row window, otherwise `RowWeightSlope`. The spans
// cover the rows of the evaluated point; rows are asked in ascending order (probit window).
class LogdetWeightSlope {
 public:
  LogdetWeightSlope(spec::Family family, double shape, std::span<const double> y,
                    std::span<const double> pw, std::span<const double> eta,
                    std::span<const double> mu, std::span<const double> w,
                    std::span<const double> shared = {});
  double operator()(std::size_t i);

 private:
  RowWeightSlope slope_;
  std::optional<family::ProbitRows> probit_;
  std::optional<family::CloglogRows> cloglog_;
  bool poisson_ = false, logit_ = false;
};

// The evaluated point of one Newton step, borrowed: rows, their groups, Z Lambda rows, working
// weights (as scattered), means and linear predictors.
struct ProfileRows {
  spec::Family family;
  double shape = 0.0;
  std::span<const double> y, pw, eta, mu, w;
  std::span<const double> zl;  // n q
  std::span<const std::uint32_t> group;
  std::size_t n = 0, q = 1, n_groups = 0;
  // The pass's shared values (`fill_pass_values`), or empty: each kernel then computes its own.
  std::span<const double> shared;
};

// Observed weights in place of the Fisher weights in `weights` (observed_weights_in_place),
// from the pass's shared values where the rows carry them.
void observed_weights_rows(const ProfileRows& rows, std::span<double> weights);

// Row i's fixed-effect values: the row-major copy when cached, else the design view.
struct FixedRows {
  std::span<const double> rows;  // n p, empty when not cached
  linalg::MatView x;
  std::size_t p = 0;
  bool cached() const { return !rows.empty(); }
  double at(std::size_t i, std::size_t j) const { return cached() ? rows[i * p + j] : x(i, j); }
};

namespace blocked {

// The scatter of the blocked view (blocks and right-hand sides from zero) and the coupling rows
// border_rows[(g q + k) p + j] = sum_{i in g} (W_i zl_ik) x_ij, in one pass over the rows.
void fused_profile_rows(const ProfileRows& rows, std::span<const double> x_rows, std::size_t p,
                        std::span<double> blocks, std::span<double> rhs,
                        std::span<double> border_rows);

}  // namespace blocked

// Leverages, d log det H / du (then H^-1 times it, per group), the direct beta gradient and the
// copy of the factors into the exact-profile buffers; returns the first-order change of
// log det H along u - u_prev. e.work_a is scratch here (complete_logdet_beta_gradient, which
// follows, fills it).
double logdet_gradient_rows(const ProfileRows& rows, const FixedRows& x,
                            std::span<const double> factors, std::span<const double> u,
                            std::span<const double> u_prev, ExactProfileBufs& e);

// Completes ld_grad_beta to the total derivative along the profile and writes t_i (work_a).
void complete_logdet_beta_gradient(const ProfileRows& rows, const FixedRows& x, ExactProfileBufs& e);

// The three ways to the border (S, g); all give the same sums up to rounding.
enum class BorderRoute : std::uint8_t { RowMajor, Column, Dense };

// The coupling B, the solved coupling C (solved_coupling, and in the row-major route also in
// place in border_rows), S into border and g into border_grad. The row-major route needs the
// cached rows, border_rows as the fused pass left them and p <= 16; the column route p <= 16.
// factors: the groups' Cholesky factors; u_prev: the modes of the evaluated point.
void profile_border(BorderRoute route, const ProfileRows& rows, const FixedRows& x,
                    std::span<const double> factors, std::span<const double> u_prev,
                    std::span<double> border_rows, linalg::MutMatView coupling,
                    linalg::MutMatView solved_coupling, linalg::MutMatView x_profiled,
                    linalg::MutMatView border, std::span<double> border_grad);

// The crossed entries of the structured layout's rows: with them `rows.q` is the cluster block
// size d = q + np, the solved coupling runs over every mode in mode order (primary entries c q + k,
// nested entries G q + c np + s, then the T tail entries), and each row's profiled fixed-effect
// row also loses its crossed entries' parts.
struct CrossedRows {
  std::size_t q = 0, np = 0, t = 0;           // primary block, nested slots, tail size
  std::span<const std::uint8_t> counts;       // n
  std::span<const std::uint32_t> cols;        // 6 n: tail columns
  std::span<const double> lambdas;            // per kept crossed grouping
};

// K = 1/2 d2 log det H / d beta2 into e.curvature_matrix (p x p), from e.leverages, e.work_a
// (t_i), e.cluster_factors and the solved coupling (G q x p, or every mode with `crossed`). In
// the structured layout the trace term keeps the cluster blocks only (the curvature steers the
// trust-region step; the points are accepted on the Laplace objective itself).
void logdet_beta_curvature(ExactProfileBufs& e, const FixedRows& x, linalg::MatView solved_coupling,
                           const ProfileRows& rows, const CrossedRows* crossed = nullptr);

}  // namespace veltra::glmm::pirls
