// The structured PIRLS with the fixed effects profiled on the whole Laplace objective
//
//   lap(u, beta) = pdev(u, beta) + log det M,   M = I + Lambda'Z'WZ Lambda,
//
// (doubles only). Each accepted evaluation takes the Newton step in u, then the log-determinant
// pass through the full structured system: with the cluster factors L_c and S^-1 (S the Schur
// complement of the crossed tail),
//
//   h_i = z_i'M^-1 z_i = z'A_c^-1 z + x'M_c x - 2 x'W_c e + e'S^-1 e,   x = A_c^-1 z,
//         W_c = B_c S^-1 (the cluster's coupled columns), M_c = W_c B_c',
//
// where z is the row's d cluster values and e its crossed entries (lambda at the tail column).
// d log det M / d eta_i = h_i W'_i gives the gradient in the modes (then M^-1 times it) and the
// direct and total gradient in beta (the modes following beta to first order). The Laplace
// objective predicted for the new point, pdev + 2 half_logdet + (first-order change of
// log det M along the step), decides: the point is accepted within a slack, rejected (halving
// u towards the last acceptance and beta towards its beta), or, when the objective moved by more
// than the first-order change allows, the loop switches to mode-only iterations at fixed beta
// until two successive objectives agree. The beta step follows the border of the plain profile
// with -1/2 d log det M / d beta added to its gradient and, when its triggers fire, the
// curvature of log det M, inside the trust region of `border_solve`.
//
// The buffers are those of `pirls::ExactProfileBufs` as the workspace sizes them for this
// layout: ld_grad_mode (N, system order), ld_grad_beta (p), mode_anchor (N), tail_inv (T T),
// cluster_corr (G d d), coupling_sinv (d coupling_ptr[G]), cluster_factors (G d d), leverages
// (n), work_a (n: z_i'M^-1 d log det M / du), and those of the curvature.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "fault.h"
#include "glmm/pirls/blocked_impl.h"
#include "glmm/pirls/profile_rows.h"
#include "glmm/deviance/structured.h"

namespace veltra::glmm::deviance::structured_detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxHalvings = 16;

using pirls::blocked_extras::StructuredFactor;
using pirls::blocked_extras::TailKernel;

// The log-determinant pass at the factor in the view (see the header comment). Returns the
// first-order change of log det M along u - u_prev; leaves M^-1 d log det M / du in
// ld_grad_mode (system order), the total beta gradient in ld_grad_beta, h_i in leverages and
// z_i'M^-1 d log det M / du in work_a.
double logdet_pass(const StructuredInputs& in, StructuredFactor<double>& view,
                   std::span<const double> w, std::span<const double> eta,
                   std::span<const double> mu, std::span<const double> u,
                   std::span<const double> u_prev, pirls::ExactProfileBufs& ex) {
  const auto& dims = view.dims;
  const std::size_t n = in.n, p = in.x.cols, g = dims.g, d = dims.d();
  const std::size_t t = dims.t, gd = g * d, nm = dims.n_modes();
  const std::span<double> grad_mode(ex.ld_grad_mode.data(), nm);
  const std::span<double> grad_beta(ex.ld_grad_beta.data(), p);
  std::fill(grad_mode.begin(), grad_mode.end(), 0.0);
  std::fill(grad_beta.begin(), grad_beta.end(), 0.0);
  std::copy(view.blocks.begin(), view.blocks.begin() + static_cast<std::ptrdiff_t>(g * d * d),
            ex.cluster_factors.begin());
  const double* lf = ex.cluster_factors.data();

  // S^-1, then W_c = B_c S^-1 and M_c = W_c B_c' for every cluster with coupled columns.
  std::span<double> sinv(ex.tail_inv.data(), t * t);
  TailKernel<double>::tail_inverse(std::span<const double>(view.tail), t, view.tail_structure(),
                                   view.rhs.subspan(gd, t), sinv);
  bool symmetric = true;
  for (std::size_t a = 0; a < t && symmetric; ++a)
    for (std::size_t b = 0; b < a; ++b)
      if (std::bit_cast<std::uint64_t>(sinv[a * t + b]) != std::bit_cast<std::uint64_t>(sinv[b * t + a])) {
        symmetric = false;
        break;
      }
  const std::span<const std::uint32_t> ptr = view.coupling_ptr;
  const std::span<const std::uint32_t> cols = view.coupling_cols;
  for (std::size_t c = 0; c < g; ++c) {
    const std::size_t b0 = ptr[c], m = ptr[c + 1] - b0;
    if (m == 0) continue;
    const double* bc = view.coupling.data() + d * b0;
    double* wc = ex.coupling_sinv.data() + d * b0;
    const std::uint32_t* cc = cols.data() + b0;
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t b = 0; b < m; ++b) {
        double acc = 0.0;
        if (symmetric) {
          const double* row = sinv.data() + static_cast<std::size_t>(cc[b]) * t;
          for (std::size_t a = 0; a < m; ++a) acc += bc[r * m + a] * row[cc[a]];
        } else {
          for (std::size_t a = 0; a < m; ++a) acc += bc[r * m + a] * sinv[static_cast<std::size_t>(cc[a]) * t + cc[b]];
        }
        wc[r * m + b] = acc;
      }
    double* mc = ex.cluster_corr.data() + c * d * d;
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t l = 0; l < d; ++l) {
        double acc = 0.0;
        for (std::size_t a = 0; a < m; ++a) acc += wc[r * m + a] * bc[l * m + a];
        mc[r * d + l] = acc;
      }
  }

  // Leverages and the weight slopes, row by row.
  pirls::LogdetWeightSlope slope(in.family, in.shape, in.y, in.prior_weights, eta.first(n), mu.first(n), w);
  std::array<double, 8> x{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = view.row_cluster[i];
    const double* z = view.zl.data() + i * d;
    const std::span<const double> lc(lf + c * d * d, d * d);
    double h = pirls::block_leverage(lc, d, std::span<const double>(z, d));
    const std::size_t b0 = ptr[c], m = ptr[c + 1] - b0;
    const std::size_t k_n = view.extra_counts[i];
    if (m > 0) {
      std::copy(z, z + d, x.begin());
      workspace::glmm_block_solve<double>(lc, d, std::span<double>(x.data(), d));
      const double* mc = ex.cluster_corr.data() + c * d * d;
      const double* wc = ex.coupling_sinv.data() + d * b0;
      double quad = 0.0;
      for (std::size_t k = 0; k < d; ++k) {
        double s = 0.0;
        for (std::size_t l = 0; l < d; ++l) s += mc[k * d + l] * x[l];
        quad += s * x[k];
      }
      double cross = 0.0, tailq = 0.0;
      for (std::size_t e = 0; e < k_n; ++e) {
        const std::size_t ke = view.extra_slots[6 * i + e];
        double s = 0.0;
        for (std::size_t k = 0; k < d; ++k) s += x[k] * wc[k * m + ke];
        cross += s * view.extra_lambdas[e];
        const std::size_t te = view.extra_cols[6 * i + e];
        double r = 0.0;
        for (std::size_t f = 0; f < k_n; ++f) r += view.extra_lambdas[f] * sinv[te * t + view.extra_cols[6 * i + f]];
        tailq += r * view.extra_lambdas[e];
      }
      h = h + (tailq + (quad - 2.0 * cross));
    }
    const double dw = slope(i);
    ex.leverages[i] = h;
    const double a = h * dw;
    for (std::size_t j = 0; j < p; ++j) grad_beta[j] += a * in.x(i, j);
    for (std::size_t k = 0; k < d; ++k) grad_mode[c * d + k] += a * z[k];
    for (std::size_t e = 0; e < k_n; ++e) grad_mode[gd + view.extra_cols[6 * i + e]] += a * view.extra_lambdas[e];
  }

  // The first-order change of log det M along the Newton step.
  double change = 0.0;
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t k = 0; k < d; ++k) {
      const std::size_t m = dims.mode_of(c, k);
      change += grad_mode[c * d + k] * (u[m] - u_prev[m]);
    }
  for (std::size_t j = 0; j < t; ++j) change += grad_mode[gd + j] * (u[gd + j] - u_prev[gd + j]);

  // M^-1 g, then the rows' responses and the total beta gradient.
  std::copy(grad_mode.begin(), grad_mode.end(), view.rhs.begin());
  view.solve_in_place();
  std::copy(view.rhs.begin(), view.rhs.begin() + static_cast<std::ptrdiff_t>(nm), grad_mode.begin());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = view.row_cluster[i];
    const double* z = view.zl.data() + i * d;
    double r = 0.0;
    for (std::size_t k = 0; k < d; ++k) r += z[k] * grad_mode[c * d + k];
    for (std::size_t e = 0; e < view.extra_counts[i]; ++e)
      r += view.extra_lambdas[e] * grad_mode[gd + view.extra_cols[6 * i + e]];
    ex.work_a[i] = r;
    const double rw = r * w[i];
    for (std::size_t j = 0; j < p; ++j) grad_beta[j] -= rw * in.x(i, j);
  }
  return change;
}

}  // namespace

pirls::PirlsOutcome<double> exact_profile_solve(const StructuredInputs& in, double tol,
                                                workspace::PirlsScratch<double>& s,
                                                StructuredFactor<double>& view, std::span<double> beta,
                                                pirls::BetaStep& bs, linalg::MutMatView xa) {
  pirls::ExactProfileBufs& ex = *bs.exact;
  const auto& dims = view.dims;
  const std::size_t n = in.n, p = in.x.cols, g = dims.g, q = dims.q, np = dims.np, d = dims.d();
  const std::size_t t = dims.t, nm = dims.n_modes();
  pirls::detail::require(d <= 8, "structured exact profile: more than 8 values per row");
  pirls::detail::require(
      s.u.size() >= nm && s.u_prev.size() >= nm && s.rhs.size() >= nm && s.eta.size() >= n &&
          s.mu.size() >= n && s.weights.size() >= n && s.eta_fixed.size() >= n &&
          beta.size() >= p && bs.beta_prev.size() >= p && bs.border_grad.size() >= p &&
          ex.ld_grad_mode.size() >= nm && ex.ld_grad_beta.size() >= p && ex.mode_anchor.size() >= nm &&
          ex.tail_inv.size() >= t * t && ex.cluster_corr.size() >= g * d * d &&
          ex.coupling_sinv.size() >= d * view.coupling_ptr[g] && ex.cluster_factors.size() >= g * d * d &&
          ex.leverages.size() >= n && ex.work_a.size() >= n,
      "structured exact profile: buffers do not fit the shape");
  const auto refresh = [&] {
    pirls::refresh_eta_fixed<double>(in.x, std::span<const double>(beta), std::span<double>(s.eta_fixed), n, p,
                                     in.offset);
  };
  const std::span<double> u(s.u.data(), nm), u_prev(s.u_prev.data(), nm), anchor(ex.mode_anchor.data(), nm);
  const std::span<double> beta_saved(bs.beta_prev.data(), p);
  refresh();
  std::fill(u_prev.begin(), u_prev.end(), 0.0);
  std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p), beta_saved.begin());
  std::fill(anchor.begin(), anchor.end(), 0.0);
  const auto norm2_mode_order = [&] {
    double acc = 0.0;
    for (std::size_t k = 0; k < nm; ++k) acc = acc + u[k] * u[k];
    return acc;
  };
  const auto halve_beta = [&] {
    for (std::size_t j = 0; j < p; ++j) beta[j] = (beta[j] + beta_saved[j]) * 0.5;
    refresh();
  };

  pirls::TrustState trust;
  std::size_t evals = 0, halvings = 0, recheck_halvings = 0;
  bool recheck = false, exact_seen = false, inner_mode = false;
  double recheck_ref = kInf, exact_ref = kInf, inner_ref = kInf, exact_slack = 0.0;
  pirls::ObjectiveWatch watch{pirls::huge_objective(in.prior_weights.first(n))};
  double dev_last = 0.0, logdet_out = 0.0, norm2 = std::numeric_limits<double>::quiet_NaN();
  const auto failed = [] { return pirls::PirlsOutcome<double>{}; };
  const auto unconverged = [&] { return pirls::PirlsOutcome<double>{dev_last, norm2, logdet_out, false}; };
  const std::span<const double> eta_fixed(s.eta_fixed.data(), n);
  const std::span<const double> w(s.weights.data(), n), eta(s.eta.data(), n), mu(s.mu.data(), n);
  const pirls::CrossedRows crossed{q, np, t, view.extra_counts, view.extra_cols, view.extra_lambdas};
  const pirls::ProfileRows rows{in.family, in.shape, in.y.first(n), in.prior_weights.first(n), eta, mu, w,
                                view.zl.first(n * d), view.row_cluster.first(n), n, d, g};
  const linalg::MatView solved{bs.solved_coupling.data, nm, p, bs.solved_coupling.row_stride,
                               bs.solved_coupling.col_stride};

  // Halfway from the last Newton start towards the last exact acceptance, beta likewise.
  const auto backtrack = [&] {
    for (std::size_t k = 0; k < nm; ++k) u[k] = (u_prev[k] + anchor[k]) * 0.5;
    halve_beta();
    ++halvings;
    recheck = false;
    inner_ref = kInf;
  };

  for (;;) {
    if (evals >= in.max_evaluations) return unconverged();
    // Evaluation.
    const double sy = view.eta_from_mode(std::span<const double>(u), eta_fixed, std::span<double>(s.eta), in.y, n);
    const auto pass = pirls::detail::family_pass_rows<double>(in.family, in.y, in.prior_weights, in.shape,
                                                              in.rows_flag, sy, std::span<double>(s.eta),
                                                              std::span<double>(s.mu), std::span<double>(s.weights), n);
    ++evals;
    dev_last = pass.deviance;
    const double pdev = pass.deviance + norm2_mode_order();
    if (recheck) {
      // A mode-only iteration: the penalized deviance may not rise (beta is held).
      if (pass.invalid || !std::isfinite(pdev) || pdev - recheck_ref > tol * (std::fabs(pdev) + 1.0)) {
        if (recheck_halvings >= kMaxHalvings) return failed();
        ++recheck_halvings;
        for (std::size_t k = 0; k < nm; ++k) u[k] = (u[k] + u_prev[k]) * 0.5;
        continue;
      }
    } else if (pass.invalid || !std::isfinite(pdev)) {
      const bool stepped = trust.stepped != 0;
      trust.stepped = 0;
      if (stepped && exact_seen) pirls::shrink_radius(trust);
      if (halvings >= kMaxHalvings) return failed();
      ++halvings;
      for (std::size_t k = 0; k < nm; ++k) u[k] = (u[k] + anchor[k]) * 0.5;
      halve_beta();
      continue;
    }

    // Accepted evaluation: the Newton step in u.
    std::copy(u.begin(), u.end(), u_prev.begin());
    pirls::observed_weights_in_place<double>(in.family, in.y, in.prior_weights, eta, in.shape, mu,
                                             std::span<double>(s.weights), n);
    view.scatter(w, mu, eta, in.y, in.prior_weights, n, nullptr);
    subtract_modes<double>(dims, view.rhs.data(), u);
    const std::optional<double> lh = view.factor_logdet();
    if (!lh) {
      // Backtrack halfway towards the last exact acceptance.
      const bool stepped = trust.stepped != 0;
      trust.stepped = 0;
      if (stepped && exact_seen) pirls::shrink_radius(trust);
      if (halvings >= kMaxHalvings) return failed();
      backtrack();
      continue;
    }
    const double half_logdet = *lh;
    view.solve_in_place();
    norm2 = add_mode_step<double>(dims, u, view.rhs.data());

    // The log-determinant pass and the Laplace objective of the step.
    const double slope_ld = logdet_pass(in, view, w, eta, mu, u, u_prev, ex);
    const double lap = (pdev + 2.0 * half_logdet) + slope_ld;
    const double cn = tol * (std::fabs(lap) + 1.0);

    // Decision.
    const auto mode_only = [&] {
      recheck_halvings = 0;
      recheck = true;
      recheck_ref = pdev;
      inner_ref = lap;
      inner_mode = true;
      logdet_out = half_logdet;
    };
    if (inner_mode && std::fabs(lap - inner_ref) > cn) {
      mode_only();
      continue;
    }
    const double slack = inner_mode ? cn : exact_slack + (cn + std::fabs(slope_ld));
    const bool reject = !(lap - exact_ref <= slack) || !std::isfinite(lap);
    if (exact_seen && !inner_mode && !reject && lap - exact_ref > cn && std::fabs(slope_ld) > cn) {
      exact_ref = kInf;
      mode_only();
      continue;
    }
    const bool ref_finite = std::isfinite(exact_ref);
    pirls::judge_step(trust, lap, exact_ref, slack, exact_seen);
    if (reject) {
      if (halvings >= kMaxHalvings) return failed();
      backtrack();
      continue;
    }
    std::copy(u_prev.begin(), u_prev.end(), anchor.begin());
    std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p), beta_saved.begin());
    halvings = 0;
    recheck = false;
    inner_ref = kInf;
    exact_seen = ref_finite;
    exact_ref = lap;
    exact_slack = std::fabs(slope_ld);

    // The beta step on the Laplace objective.
    if (p > 0) {
      beta_border(in, view, w, eta, mu, std::span<const double>(u_prev), bs, xa);
      for (std::size_t j = 0; j < p; ++j) bs.border_grad[j] += -0.5 * ex.ld_grad_beta[j];
      const bool triggered = watch.damping || inner_mode || evals > 8 || trust.radius_cut != 0;
      if (pirls::curvature_control(trust, ex.exact_flag, triggered)) {
        pirls::logdet_beta_curvature(ex, pirls::FixedRows{{}, in.x, p}, solved, rows, &crossed);
      } else {
        ex.curvature_matrix.setZero();
      }
      if (!pirls::border_solve(bs.border, bs.border_grad.first(p), bs.solve_scratch, &ex, trust)) return failed();
      apply_beta_step(nm, p, u, beta, bs);
      refresh();
      norm2 = norm2_mode_order();
    }

    // Damping and the convergence test.
    if (watch.damping) {
      trust.step_scale *= 0.5;
      for (std::size_t k = 0; k < nm; ++k) u[k] = u_prev[k] + 0.5 * (u[k] - u_prev[k]);
      for (std::size_t j = 0; j < p; ++j) beta[j] = beta_saved[j] + 0.5 * (beta[j] - beta_saved[j]);
      refresh();
      norm2 = norm2_mode_order();
    }
    const double obj = 2.0 * half_logdet + (dev_last + norm2);
    if (watch.converged(obj, tol)) {
      const auto at_mode = pirls::evaluate_at_mode<double>(view, in.family, in.y, in.prior_weights, in.shape,
                                                           in.rows_flag, eta_fixed, std::span<const double>(u),
                                                           std::span<double>(s.eta), std::span<double>(s.mu),
                                                           std::span<double>(s.weights), n);
      if (!at_mode) return failed();
      return pirls::PirlsOutcome<double>{at_mode->first, norm2, at_mode->second, true};
    }
    watch.record(obj, true);
    logdet_out = half_logdet;
  }
}

}  // namespace veltra::glmm::deviance::structured_detail
