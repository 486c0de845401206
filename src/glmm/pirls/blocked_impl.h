// Bodies of glmm/pirls/blocked.h, included only by the translation units that instantiate them.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "fault.h"
#include "glmm/pirls/blocked.h"
#include "glmm/pirls/objective_watch.h"
#include "glmm/pirls/profile_rows.h"
#include "glmm/pirls/row_kernels.h"
#include "linalg/cholesky.h"
#include "scalar/family_pass.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::glmm::pirls {
namespace detail {

template <class T>
inline constexpr bool is_hyper_dual = false;
template <int N>
inline constexpr bool is_hyper_dual<dual::HyperDual<N>> = true;

template <scalar::Scalar T>
struct PassOut {
  T deviance;
  bool invalid;
};

// Means, Fisher weights and the prior-weighted deviance of n rows; eta is clamped in place.
// probit_mu_prime (doubles, probit only, n long or empty): each row's mu' as the pass has it.
template <scalar::Scalar T>
PassOut<T> family_pass_rows(spec::Family family, std::span<const double> y,
                            std::span<const double> pw, double shape, bool rows_flag,
                            const T& s, std::span<T> eta, std::span<T> mu, std::span<T> w,
                            std::size_t n, std::span<double> probit_mu_prime = {}) {
  require(n <= y.size() && n <= pw.size() && n <= eta.size() && n <= mu.size() && n <= w.size(),
          "PIRLS family pass: span shorter than n");
  if constexpr (std::is_same_v<T, double>) {
    const auto r = simd_transcendental::family_pass(family, eta.first(n), y.first(n), pw.first(n),
                                                    shape, s, rows_flag, mu.first(n), w.first(n), {},
                                                    probit_mu_prime);
    return {r.deviance, r.flag};
  } else {
    const auto r = scalar::family_pass<T>(family, eta.first(n), y.first(n), pw.first(n), shape, s,
                                          rows_flag, mu.first(n), w.first(n));
    return {r.deviance, r.flag};
  }
}

// Observed weights in place of the Fisher weights from a plain pass's shared values: the
// probit's densities are the family pass's own, the cloglog's values are filled here from the
// accepted eta and mu. Only the rows' fields of ProfileRows are read.
inline void observed_weights_shared(spec::Family family, double shape, std::span<const double> y,
                                    std::span<const double> pw, std::span<const double> eta,
                                    std::span<const double> mu, std::span<double> weights,
                                    std::size_t n, std::span<double> shared) {
  if (family.link != 1) fill_pass_values(family, eta.first(n), mu.first(n), shared);
  const ProfileRows rows{family, shape, y.first(n), pw.first(n), eta.first(n), mu.first(n),
                         weights.first(n), {}, {}, n, 1, 0, shared};
  observed_weights_rows(rows, weights.first(n));
}

}  // namespace detail

template <scalar::Scalar T, class F>
std::optional<std::pair<T, T>> evaluate_at_mode(F& view, spec::Family family,
                                                std::span<const double> y,
                                                std::span<const double> pw, double shape,
                                                bool rows_flag, std::span<const T> eta_fixed,
                                                std::span<const T> u, std::span<T> eta,
                                                std::span<T> mu, std::span<T> weights,
                                                std::size_t n, std::span<double> shared) {
  const T s = view.eta_from_mode(u, eta_fixed, eta, y, n);
  const bool probit_shared = !shared.empty() && family.link == 1;
  const auto pass = detail::family_pass_rows<T>(family, y, pw, shape, rows_flag, s, eta, mu, weights,
                                                n, probit_shared ? shared : std::span<double>());
  if (pass.invalid) return std::nullopt;
  bool scattered = false;
  if constexpr (std::is_same_v<F, blocked::BlockedFactor<double>>) {
    if (!shared.empty()) {
      detail::observed_weights_shared(family, shape, y, pw, eta, mu, weights, n, shared);
      view.scatter(std::span<const T>(weights), std::span<const T>(mu), std::span<const T>(eta), y,
                   pw, n, static_cast<DualStep<T>*>(nullptr), shared);
      scattered = true;
    }
  }
  if (!scattered) {
    observed_weights_in_place<T>(family, y, pw, std::span<const T>(eta), shape,
                                 std::span<const T>(mu), weights, n);
    view.scatter(std::span<const T>(weights), std::span<const T>(mu), std::span<const T>(eta), y,
                 pw, n, static_cast<DualStep<T>*>(nullptr));
  }
  const std::optional<T> h = view.factor_logdet();
  if (!h) return std::nullopt;
  return std::pair<T, T>{pass.deviance, *h};
}

namespace blocked {

template <scalar::Scalar T>
PirlsOutcome<T> pirls_solve_blocked(const BlockedProblem& pb, double tolerance,
                                    bool tolerance_given, std::span<T> beta, BetaStep beta_step,
                                    workspace::PirlsScratch<T>& s, DualStep<T>* step,
                                    linalg::MutMatView x_profiled) {
  constexpr bool plain = std::is_same_v<T, double>;
  if (beta_step.profile) {
    if constexpr (plain) {
      return profile_solve(pb, tolerance_given ? tolerance : default_tolerance(pb.family),
                                   beta, beta_step, s, step, x_profiled);
    } else {
      throw Fault("BetaStep::Profile is f64-only");
    }
  }
  const std::size_t n = pb.n, q = pb.q, g_count = pb.n_groups, gq = g_count * q;
  const std::size_t p = pb.x.cols;
  detail::require(s.u.size() >= gq && s.u_prev.size() >= gq && s.rhs.size() >= gq &&
                      s.blocks.size() >= gq * q && s.lambda.size() >= q * q &&
                      s.zl_rows.size() >= n * q && s.eta_fixed.size() >= n &&
                      pb.slopes.size() >= n * (q - 1) && pb.group_of_row.size() >= n && pb.prior_weights.size() >= n,
                  "pirls_solve_blocked: scratch does not fit the shape");
  const T zero = scalar::constant<T>(0.0);
  const T two = scalar::constant<T>(2.0);

  // Set-up: X beta + offset, the rows of Z Lambda, u_prev = 0.
  refresh_eta_fixed<T>(pb.x, std::span<const T>(beta), std::span<T>(s.eta_fixed), n, p, pb.offset);
  for (std::size_t i = 0; i < n; ++i) {
    const double* z = pb.slopes.data() + i * (q - 1);  // z_i[m] = z[m - 1] for m >= 1
    for (std::size_t k = 0; k < q; ++k) {
      // zl_k = sum over m >= k of z_m Lambda(m, k), z_0 = 1
      T acc = zero;
      for (std::size_t m = k; m < q; ++m) {
        const double zm = m == 0 ? 1.0 : z[m - 1];
        acc = acc + scalar::constant<T>(zm) * s.lambda[m * q + k];
      }
      s.zl_rows[i * q + k] = acc;
    }
  }
  std::fill(s.u_prev.begin(), s.u_prev.end(), zero);
  std::size_t min_evals = 0;
  if (step != nullptr) {
    step->valid = true;
    min_evals = step->min_evals;
  }
  double tol = tolerance;
  if constexpr (plain) {
    if (!tolerance_given) tol = default_tolerance(pb.family);
  }
  const double huge = huge_objective(pb.prior_weights.first(pb.n));
  const bool second = step != nullptr && step->enabled;
  if (second) {
    detail::require(step->obs_blocks.size() >= gq * q && step->step.size() >= gq,
                    "pirls_solve_blocked: second-step buffers do not fit the shape");
  }

  BlockedFactor<T> view{std::span<T>(s.blocks), std::span<T>(s.rhs), std::span<const T>(s.zl_rows),
                        pb.group_of_row, pb.shape, q, g_count, gq, pb.family};
  const std::span<T> u(s.u.data(), gq);
  const std::span<T> u_prev(s.u_prev.data(), gq);
  const auto penalty_of = [&] {
    T pen = zero;
    for (std::size_t k = 0; k < gq; ++k) pen = pen + u[k] * u[k];
    return pen;
  };
  const auto halve = [&] {
    for (std::size_t k = 0; k < gq; ++k) u[k] = (u[k] + u_prev[k]) / two;
  };
  const auto failed = [] { return PirlsOutcome<T>{}; };
  // The probit's densities (from the family pass) and the cloglog's exponentials and tail sides
  // (filled at each accepted point), shared by the observed weights and the scores of a plain
  // solve: the same bits as each kernel's own.
  std::span<double> shared;
  if constexpr (plain) {
    const std::size_t size = pass_values_size(pb.family, n);
    if (step == nullptr && size > 0 && s.pass_values.size() >= size) {
      shared = std::span<double>(s.pass_values.data(), size);
    }
  }
  const bool probit_shared = !shared.empty() && pb.family.link == 1;

  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::size_t evaluations = 0, halvings = 0, flips = 0;
  double reference = kInf, prev_objective = kInf;
  double prev_change = std::numeric_limits<double>::quiet_NaN();
  bool damping = false;
  T deviance_last = zero, penalty_last = penalty_of(), logdet_last = zero;
  const auto unconverged = [&] {
    return PirlsOutcome<T>{deviance_last, penalty_last, logdet_last, false};
  };

  for (;;) {
    // One evaluation at u.
    const T sum_y_eta = view.eta_from_mode(std::span<const T>(u), std::span<const T>(s.eta_fixed),
                                           std::span<T>(s.eta), pb.y, n);
    const auto pass = detail::family_pass_rows<T>(pb.family, pb.y, pb.prior_weights, pb.shape,
                                                  pb.rows_flag, sum_y_eta, std::span<T>(s.eta),
                                                  std::span<T>(s.mu), std::span<T>(s.weights), n,
                                                  probit_shared ? shared : std::span<double>());
    ++evaluations;
    deviance_last = pass.deviance;
    const T pdev = pass.deviance + penalty_of();
    const double pv = scalar::value(pdev);
    const bool accepted =
        !pass.invalid && std::isfinite(pv) && pv - reference <= tol * (std::fabs(pv) + 1.0);
    if (!accepted) {
      if (halvings >= 16) return failed();
      ++halvings;
      halve();
      if (evaluations >= 200) return unconverged();
      continue;
    }

    // Accepted: build and factor I + Lambda'Z'WZ Lambda, take the Newton step.
    std::copy(u.begin(), u.end(), u_prev.begin());
    reference = pv;
    halvings = 0;
    if constexpr (plain) {
      if (step == nullptr && !shared.empty()) {
        detail::observed_weights_shared(pb.family, pb.shape, pb.y, pb.prior_weights, s.eta, s.mu,
                                        s.weights, n, shared);
      } else if (step == nullptr) {
        observed_weights_in_place<T>(pb.family, pb.y, pb.prior_weights, std::span<const T>(s.eta),
                                     pb.shape, std::span<const T>(s.mu), std::span<T>(s.weights), n);
      }
    }
    view.scatter(std::span<const T>(s.weights), std::span<const T>(s.mu), std::span<const T>(s.eta),
                 pb.y, pb.prior_weights, n, step, shared);
    for (std::size_t k = 0; k < gq; ++k) s.rhs[k] -= u[k];
    if (second) std::copy(s.rhs.begin(), s.rhs.begin() + static_cast<std::ptrdiff_t>(gq), step->step.begin());
    const std::optional<T> half_logdet = view.factor_logdet();
    if (!half_logdet) return failed();
    view.solve_in_place();
    const T one = scalar::constant<T>(1.0);
    for (std::size_t g = 0; g < g_count; ++g) {
      T* ug = u.data() + g * q;
      const T* dg = s.rhs.data() + g * q;
      for (std::size_t k = 0; k < q; ++k) ug[k] += dg[k];
      if (!second) continue;
      std::span<T> b(step->obs_blocks.data() + g * q * q, q * q);
      for (std::size_t j = 0; j < q; ++j) b[j * (q + 1)] += one;
      if (linalg::block_chol(b, q)) {
        std::span<T> sg(step->step.data() + g * q, q);
        workspace::glmm_block_solve<T>(std::span<const T>(b), q, sg);
        for (std::size_t k = 0; k < q; ++k) ug[k] = u_prev[g * q + k] + sg[k];
      } else {
        step->valid = false;
      }
    }
    logdet_last = *half_logdet;
    if (damping) {
      for (std::size_t k = 0; k < gq; ++k) u[k] = u_prev[k] + (u[k] - u_prev[k]) / two;
    }
    penalty_last = penalty_of();

    // Finish: convergence on deviance + |u|^2.
    const double objective = scalar::value(pass.deviance + penalty_last);
    if (evaluations >= min_evals &&
        std::fabs(objective - prev_objective) < convergence_gap(tol, objective, huge)) {
      const auto at_mode = evaluate_at_mode<T>(view, pb.family, pb.y, pb.prior_weights, pb.shape,
                                               pb.rows_flag, std::span<const T>(s.eta_fixed),
                                               std::span<const T>(u), std::span<T>(s.eta),
                                               std::span<T>(s.mu), std::span<T>(s.weights), n,
                                               shared);
      if (!at_mode) return failed();
      // The test above mixes the deviance before the step with the penalty after it, so it can
      // pass on a step that lands where the penalized deviance is far higher: a cluster whose
      // Newton step goes back to a point already rejected (a row whose eta there is far past the
      // link's end, its weight next to nothing) and is cut back to the same place each round.
      // That point is no mode, and a deviance there is wrong (a quadrature from it can come out
      // higher than the true one); the solve has not converged.
      const double at = scalar::value(at_mode->first + penalty_last);
      if (!(std::isfinite(at) && at - reference <= tol * (std::fabs(at) + 1.0))) {
        return unconverged();
      }
      return PirlsOutcome<T>{at_mode->first, penalty_last, at_mode->second, true};
    }
    const double change = objective - prev_objective;
    if (plain && step == nullptr && std::isfinite(change) && std::isfinite(prev_change) &&
        change * prev_change < 0.0 && std::fabs(change) > 0.8 * std::fabs(prev_change)) {
      ++flips;
    } else {
      flips = 0;
    }
    if (flips >= 3) damping = true;
    if (evaluations >= 200) return unconverged();
    prev_objective = objective;
    prev_change = change;
  }
}

}  // namespace blocked
}  // namespace veltra::glmm::pirls
