// Bodies of glmm/deviance/structured.h, included only by the translation units that instantiate
// them (structured.cpp, structured_hyper.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "dual/dual.h"
#include "fault.h"
#include "glmm/pirls/blocked_impl.h"
#include "glmm/pirls/row_kernels.h"
#include "glmm/deviance/structured.h"
#include "glmm/pirls/structured_impl.h"

namespace veltra::glmm::workspace {

// Turns the parameters into Lambda and the rows of Z Lambda: per row, q + np cluster values in
// m_rows, and one column index per crossed term in extra_cols. The crossed values are not stored
// per row, because a term has the same lambda in each row; extra_lambdas holds them once.
template <scalar::Scalar T>
void build_packed_m(const lmm::LmmGroupings& g, std::span<const T> params,
                    std::span<const double> slopes,
                    std::span<const std::vector<std::uint32_t>> extra_codes, std::span<T> lambda,
                    std::span<const std::uint32_t> cluster_ids, std::span<T> m_rows,
                    std::span<T> extra_lambdas, std::span<std::uint32_t> extra_cols,
                    std::span<std::uint8_t> extra_counts, std::size_t n) {
  constexpr const char* kRange = "build_packed_m: index out of range";
  const auto need = [&](bool ok) {
    if (!ok) throw Fault(kRange);
  };
  const std::size_t q = g.q;
  const std::size_t np = g.nested ? g.np : 0;
  const std::size_t d = q + np;
  const std::size_t n_theta = g.n_theta();
  need(params.size() >= n_theta && lambda.size() >= q * q);
  const T zero = scalar::constant<T>(0.0);
  std::fill(lambda.begin(), lambda.begin() + static_cast<std::ptrdiff_t>(q * q), zero);
  std::size_t next = 0;
  // The parameters fill the lower triangle column by column. With q = 2, params[0], params[1] and
  // params[2] go to lambda[0], lambda[2] and lambda[3], and lambda[1] keeps the zero from the
  // fill.
  for (std::size_t c = 0; c < q; ++c)
    for (std::size_t r = c; r < q; ++r) lambda[r * q + c] = params[next++];
  T lambda_nested = zero;
  if (g.nested) {
    need(g.nested->theta_offset < params.size());
    lambda_nested = params[g.nested->theta_offset];
  }
  if (n == 0) return;
  constexpr bool plain = std::is_same_v<T, double>;
  // Over a dual type the caller may pass a short m_rows to skip the dense rows and get just the
  // crossed entries. Over doubles the rows are required, so a short buffer throws.
  const bool write_m = plain || m_rows.size() >= n * d;
  if (write_m) {
    need(m_rows.size() >= n * d);
    if (q > 1) need(slopes.size() >= n * (q - 1));
  }
  need(cluster_ids.size() >= n && extra_counts.size() >= n);
  // Checking the crossed terms once here lets the row loop index their codes and parameters
  // without a test per row.
  for (const auto& cr : g.crossed) need(cr.theta_offset < params.size() && cr.extra < extra_codes.size() &&
                                        cr.extra < g.extra_offsets.size() && extra_codes[cr.extra].size() >= n);
  // The clusters own the first n_groups * d columns of the system. Subtracting this count makes
  // the crossed columns start from zero at the tail.
  const std::uint32_t front = static_cast<std::uint32_t>(g.n_groups * d);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = cluster_ids[i];
    if (write_m) {
      for (std::size_t l = 0; l < q; ++l) {
        T m = zero;
        // Lambda is lower triangular, so column l takes part from row l down. With q = 2, slope 3
        // and Lambda = [2 0; 0.5 1], the row becomes 1*2 + 3*0.5 = 3.5 and 3*1 = 3.
        for (std::size_t r = l; r < q; ++r) {
          const double z = r == 0 ? 1.0 : slopes[i * (q - 1) + r - 1];
          m = m + scalar::constant<T>(z) * lambda[r * q + l];
        }
        m_rows[i * d + l] = m;
      }
      if (np > 0) {
        if (!g.nested) throw Fault("np > 0 ⇒ g.nested is Some");
        need(g.nested->extra < extra_codes.size() && extra_codes[g.nested->extra].size() > i);
        // Nested codes must run through the clusters in blocks of np: with np = 3, code 7 in
        // cluster 2 gives slot 7 - 6 = 1.
        const std::uint32_t slot = extra_codes[g.nested->extra][i] - static_cast<std::uint32_t>(np) * c;
        // The other slots are zero times lambda_nested, which is zero for a finite value but NaN
        // for an infinite or NaN one, so a bad parameter shows up in the whole row.
        for (std::size_t j = 0; j < np; ++j)
          m_rows[i * d + q + j] = j == slot ? lambda_nested : scalar::constant<T>(0.0) * lambda_nested;
      }
    }
    std::size_t l = 0;
    for (const auto& cr : g.crossed) {
      const T& lam = params[cr.theta_offset];
      // Doubles drop a crossed term whose lambda is zero; dual types keep it, since its derivative
      // need not vanish. With lambdas 0.5, 0 and 0.8, doubles store two entries per row and duals
      // three. The test depends on the parameters alone, so the kept terms line up across rows.
      if constexpr (plain) {
        if (lam == 0.0) continue;
      }
      // Rows lie six entries apart in extra_cols, which leaves room for at most six crossed terms
      // per row.
      need(extra_cols.size() > 6 * i + l && extra_lambdas.size() > l);
      extra_cols[6 * i + l] =
          extra_codes[cr.extra][i] + static_cast<std::uint32_t>(g.extra_offsets[cr.extra]) - front;
      extra_lambdas[l] = lam;
      ++l;
    }
    extra_counts[i] = static_cast<std::uint8_t>(l);
  }
}

}  // namespace veltra::glmm::workspace

namespace veltra::glmm::deviance {
namespace structured_detail {

// Selects the types for which structured_pirls may replace its iteration by one linear solve per
// derivative. Hyper-duals stay false: they also carry second derivatives, which that solve does
// not give.
template <class T>
struct is_first_order_dual : std::false_type {};
template <int N>
struct is_first_order_dual<dual::Dual<N>> : std::true_type {};

using pirls::blocked_extras::StructuredFactor;

// The fixed-beta structured loop over the number type (see the header comment).
template <scalar::Scalar T>
pirls::PirlsOutcome<T> structured_pirls(const StructuredInputs& in, double tol,
                                        workspace::PirlsScratch<T>& s, StructuredFactor<T>& view,
                                        pirls::DualStep<T>* step, std::span<T> beta,
                                        pirls::BetaStep bs, linalg::MutMatView xa) {
  constexpr bool plain = std::is_same_v<T, double>;
  const bool profile = bs.profile && in.x.cols > 0;
  const std::size_t p = in.x.cols;
  pirls::TrustState trust;
  // beta_prev is the beta that belongs to u_prev. The two are saved together so that a rejected
  // step can pull both back along the same line.
  const auto save_beta = [&] {
    if constexpr (plain) {
      if (profile) std::copy(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(p), bs.beta_prev.begin());
    }
  };
  if (profile) {
    pirls::detail::require(bs.beta_prev.size() >= p && beta.size() >= p,
                           "structured PIRLS: beta buffers shorter than p");
  }
  save_beta();
  const auto refresh = [&] {
    pirls::refresh_eta_fixed<T>(in.x, std::span<const T>(beta), std::span<T>(s.eta_fixed), in.n, p, in.offset);
  };
  // Keeps the fraction f of the beta step since the last save. eta_fixed is rebuilt at once,
  // because the next evaluation reads it and not beta.
  const auto halve_beta = [&](double f) {
    if (!profile) return;
    if constexpr (plain) {
      for (std::size_t j = 0; j < p; ++j) beta[j] = bs.beta_prev[j] + f * (beta[j] - bs.beta_prev[j]);
      refresh();
    }
  };
  const auto& dims = view.dims;
  const std::size_t n = in.n, g = dims.g, d = dims.d(), t = dims.t;
  const std::size_t nm = dims.n_modes();
  pirls::detail::require(s.u.size() >= nm && s.u_prev.size() >= nm && s.rhs.size() >= nm &&
                             s.eta.size() >= n && s.mu.size() >= n && s.weights.size() >= n,
                         "structured PIRLS: scratch does not fit the shape");
  const T zero = scalar::constant<T>(0.0);
  const T half = scalar::constant<T>(0.5);
  const std::span<T> u(s.u.data(), nm);
  const std::span<T> u_prev(s.u_prev.data(), nm);
  // u keeps the start the caller left in the scratch, while u_prev starts at zero. If the very
  // first evaluation is rejected, the start is therefore halved towards zero.
  std::fill(u_prev.begin(), u_prev.end(), zero);
  const auto norm2_mode_order = [&] {
    T acc = zero;
    for (std::size_t k = 0; k < nm; ++k) acc = acc + u[k] * u[k];
    return acc;
  };
  // The convergence test looks at values only, and derivative parts may settle later than values.
  // A step record can therefore demand a minimum number of evaluations.
  std::size_t min_evals = 0;
  const bool second = step != nullptr && step->enabled;
  if (step != nullptr) {
    step->valid = true;
    min_evals = step->min_evals;
  }
  if (second) {
    // The last pointer is the number of coupled columns summed over the clusters. Each takes d
    // entries, hence the size d * rr.
    const std::size_t rr = view.coupling_ptr[g];
    pirls::detail::require(step->cluster_blocks.size() >= g * d * d && step->coupling.size() >= d * rr &&
                               step->tail.size() >= t * t && step->step.size() >= nm,
                           "structured PIRLS: second-step buffers do not fit the shape");
  }
  const auto failed = [] { return pirls::PirlsOutcome<T>{}; };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::size_t evals = 0, halvings = 0;
  double prev_pdev = kInf;
  pirls::ObjectiveWatch watch{pirls::huge_objective(in.prior_weights.first(n))};
  T dev_last = zero, logdet_last = zero;
  // NaN marks that no step has been taken yet; an unconverged return before the first accepted
  // evaluation passes it on.
  T norm2 = scalar::constant<T>(std::numeric_limits<double>::quiet_NaN());
  const auto unconverged = [&] { return pirls::PirlsOutcome<T>{dev_last, norm2, logdet_last, false}; };
  const std::span<const T> eta_fixed(s.eta_fixed.data(), n);
  // The deviance and log-determinant at the modes u, the step's squared norm beside them.
  const auto settled = [&] {
    // dev_last and logdet_last belong to the modes before the last step, so both are computed
    // again at the final u. norm2 already belongs to it.
    const auto at_mode = pirls::evaluate_at_mode<T>(view, in.family, in.y, in.prior_weights, in.shape,
                                                    in.rows_flag, eta_fixed, std::span<const T>(u),
                                                    std::span<T>(s.eta), std::span<T>(s.mu),
                                                    std::span<T>(s.weights), n);
    if (!at_mode) return failed();
    return pirls::PirlsOutcome<T>{at_mode->first, norm2, at_mode->second, true};
  };

  if constexpr (is_first_order_dual<T>::value) {
    // Taken when the caller lends a plain factor and asks for no second step. With an empty
    // plain_tail the loop below runs instead.
    if (step != nullptr && !second && !step->plain_tail.empty()) {
      // Linearised at converged modes: r(u, psi) = Lambda'Z'(y - mu) - u is zero at u in its
      // value part, so du/dpsi = M^-1 dr/dpsi with M the plain factor; u keeps its value.
      const std::size_t rr = view.coupling_ptr[g];
      pirls::detail::require(step->plain_blocks.size() >= g * d * d && step->plain_coupling.size() >= d * rr &&
                                 step->plain_tail.size() >= t * t && step->plain_work.size() >= nm,
                             "structured PIRLS: plain factor does not fit the shape");
      // A lent factor whose diagonal is not positive and finite is no Cholesky factor: the
      // caller then iterates instead.
      for (std::size_t j = 0; j < g * d; ++j) {
        // Index of the j-th diagonal entry among the stacked d by d blocks: with d = 2, j = 3 is
        // cluster 1, entry 1, at 4 + 3 = 7. The negated comparison also catches NaN.
        const double v = step->plain_blocks[(j / d) * d * d + (j % d) * (d + 1)];
        if (!(v > 0.0) || !std::isfinite(v)) return failed();
      }
      for (std::size_t j = 0; j < t; ++j) {
        const double v = step->plain_tail[j * (t + 1)];
        if (!(v > 0.0) || !std::isfinite(v)) return failed();
      }
      const T sy = view.eta_from_mode(std::span<const T>(u), eta_fixed, std::span<T>(s.eta), in.y, n);
      const auto pass = pirls::detail::family_pass_rows<T>(in.family, in.y, in.prior_weights, in.shape,
                                                           in.rows_flag, sy, std::span<T>(s.eta),
                                                           std::span<T>(s.mu), std::span<T>(s.weights), n);
      if (pass.invalid || !std::isfinite(scalar::value(pass.deviance))) return failed();
      view.scatter(std::span<const T>(s.weights), std::span<const T>(s.mu), std::span<const T>(s.eta), in.y,
                   in.prior_weights, n, nullptr);
      T* rhs = view.rhs.data();
      subtract_modes<T>(dims, rhs, u);
      const std::span<double> col(step->plain_work.data(), nm);
      // The lent factor serves all derivative directions. The solve works in place over doubles,
      // so each direction is copied out to col and its solution copied back over the residual's
      // gradient.
      for (int k = 0; k < T::width; ++k) {
        for (std::size_t j = 0; j < nm; ++j) col[j] = rhs[j].grad[static_cast<std::size_t>(k)];
        pirls::blocked_extras::structured_ainv_solve<double>(dims, step->plain_blocks, step->plain_coupling,
                                                             step->plain_tail, view.coupling_cols,
                                                             view.coupling_ptr, nullptr, col);
        for (std::size_t j = 0; j < nm; ++j) rhs[j].grad[static_cast<std::size_t>(k)] = col[j];
      }
      // What is left in the value parts is just the rest of the residual at the converged modes.
      // Clearing it makes the step below change the derivatives of u and leave its values alone.
      for (std::size_t j = 0; j < nm; ++j) rhs[j].val = 0.0;
      norm2 = add_mode_step<T>(dims, u, rhs);
      return settled();
    }
  }

  // Each turn evaluates at u. A rejected point is halved back towards u_prev and evaluated again;
  // an accepted one becomes u_prev, and a Newton step from it gives the next u. The loop ends on
  // convergence, on a failure or when the evaluations run out.
  for (;;) {
    const T sy = view.eta_from_mode(std::span<const T>(u), eta_fixed, std::span<T>(s.eta), in.y, n);
    const auto pass = pirls::detail::family_pass_rows<T>(in.family, in.y, in.prior_weights, in.shape,
                                                         in.rows_flag, sy, std::span<T>(s.eta),
                                                         std::span<T>(s.mu), std::span<T>(s.weights), n);
    // Rejected points count too, so halvings use up max_evaluations.
    ++evals;
    dev_last = pass.deviance;
    const T pdev = pass.deviance + norm2_mode_order();
    const double pv = scalar::value(pdev);
    // The penalized deviance may rise by rounding only. With tol = 1e-6 and pv = 100 the slack is
    // 1.01e-4. prev_pdev starts infinite, so the first finite value is accepted.
    const bool accepted = !pass.invalid && std::isfinite(pv) && !(pv - prev_pdev > tol * (std::fabs(pv) + 1.0));
    if (!accepted) {
      // The count restarts at each accepted point, so this limits halvings in a row, not in total.
      if (halvings >= 16) return failed();
      ++halvings;
      for (std::size_t k = 0; k < nm; ++k) u[k] = (u[k] + u_prev[k]) * half;
      halve_beta(0.5);
      if (evals >= in.max_evaluations) return unconverged();
      continue;
    }
    std::copy(u.begin(), u.end(), u_prev.begin());
    halvings = 0;
    prev_pdev = pv;
    save_beta();
    // Doubles step with the observed weights. Dual types keep the weights of the family pass here
    // and reach the observed-weight system through the step record.
    if constexpr (plain) {
      pirls::observed_weights_in_place<T>(in.family, in.y, in.prior_weights, std::span<const T>(s.eta),
                                          in.shape, std::span<const T>(s.mu), std::span<T>(s.weights), n);
    }
    view.scatter(std::span<const T>(s.weights), std::span<const T>(s.mu), std::span<const T>(s.eta), in.y,
                 in.prior_weights, n, second ? step : nullptr);
    T* rhs = view.rhs.data();
    subtract_modes<T>(dims, rhs, u);
    // solve_in_place overwrites view.rhs, so the second system needs its own copy of the residual
    // before the first solve.
    if (second) std::copy(rhs, rhs + nm, step->step.begin());
    const std::optional<T> h = view.factor_logdet();
    if (!h) return failed();
    view.solve_in_place();
    const T* delta = rhs;
    if (second) {
      // The observed-weight system, factored densely in the step record's own buffers.
      const T one = scalar::constant<T>(1.0);
      // M is I + Lambda'Z'WZ Lambda; the identity is added here, before factoring, to the
      // diagonals of the cluster blocks and the tail.
      for (std::size_t c = 0; c < g; ++c)
        for (std::size_t k = 0; k < d; ++k) step->cluster_blocks[c * d * d + k * d + k] += one;
      for (std::size_t j = 0; j < t; ++j) step->tail[j * t + j] += one;
      const auto h2 = pirls::blocked_extras::structured_factor<T>(
          dims, std::span<T>(step->cluster_blocks), std::span<const T>(step->coupling),
          std::span<T>(step->tail), view.coupling_cols, view.coupling_ptr, nullptr);
      if (h2) {
        pirls::blocked_extras::structured_ainv_solve<T>(
            dims, std::span<const T>(step->cluster_blocks), std::span<const T>(step->coupling),
            std::span<const T>(step->tail), view.coupling_cols, view.coupling_ptr, nullptr,
            std::span<T>(step->step.data(), nm));
        delta = step->step.data();
      } else {
        // The step from the first factor stays in use and the loop goes on. valid is set to true
        // only at the start, so one failed factorization marks the whole run.
        step->valid = false;
      }
    }
    norm2 = add_mode_step<T>(dims, u, delta);
    logdet_last = *h;
    if constexpr (plain) {
      if (profile) {
        // beta_step is handed u as well as beta, so both the fixed part of eta and the norm taken
        // before it are computed again afterwards.
        if (!beta_step(in, view, s.weights, s.eta, s.mu, u, u_prev, beta, bs, xa, trust)) return failed();
        refresh();
        norm2 = norm2_mode_order();
      }
    }
    // Under damping half of the step is kept, for u and beta alike, and norm2 follows the
    // shortened u.
    if (watch.damping) {
      trust.step_scale *= 0.5;
      for (std::size_t k = 0; k < nm; ++k) u[k] = u_prev[k] + half * (u[k] - u_prev[k]);
      halve_beta(0.5);
      norm2 = norm2_mode_order();
    }
    // The deviance is that of the evaluated point while norm2 is that of the stepped u. The mix is
    // compared between iterations and is not returned as a converged result.
    const double obj = scalar::value(dev_last + norm2);
    if (evals >= min_evals && watch.converged(obj, tol)) {
      return settled();
    }
    watch.record(obj, plain && step == nullptr);
    if (evals >= in.max_evaluations) return unconverged();
  }
}

}  // namespace structured_detail

// Prepares the inputs in dependency order (packed rows, coupling pattern, fixed part of eta, view)
// and then runs one of the two mode solvers. The view works on the caller's buffers, so the factor
// and the modes are left in buf and scratch.
template <scalar::Scalar T>
LaplaceOutcome<T> structured_laplace_deviance(const StructuredInputs& in, std::span<const T> params,
                                              std::span<T> beta, workspace::PirlsScratch<T>& scratch,
                                              StructuredBuffers<T> buf,
                                              workspace::StructuredPattern& pattern,
                                              pirls::DualStep<T>* step, pirls::BetaStep beta_step,
                                              linalg::MutMatView xa) {
  constexpr bool plain = std::is_same_v<T, double>;
  if (beta_step.profile && !plain) {
    throw Fault("structured_laplace_deviance: the fixed effects are profiled over doubles only");
  }
  const lmm::LmmGroupings& g = *in.groupings;
  const std::size_t n = in.n;
  // Has to run before the pattern is built, because it writes the extra_cols and extra_counts that
  // build_coupling_csr reads.
  workspace::build_packed_m<T>(g, params, in.slopes, in.extra_codes, std::span<T>(scratch.lambda),
                               in.cluster_ids, buf.zl, buf.extra_lambdas, pattern.extra_cols,
                               pattern.extra_counts, n);
  // Doubles drop crossed terms with a zero lambda, so their coupling pattern depends on the
  // parameters. Dual types keep all terms and use mask 0.
  std::uint64_t mask = 0;
  if constexpr (plain) mask = workspace::zero_lambda_mask(g, params);
  // The pattern is reused while the mask stays the same. Nothing else is compared, so a pattern
  // must not be carried over to other cluster ids or codes.
  if (!pattern.csr_mask || *pattern.csr_mask != mask) {
    pirls::build_coupling_csr(in.cluster_ids, pattern.extra_cols, pattern.extra_counts, g.n_groups, n,
                              pattern.coupling_cols, pattern.coupling_ptr, pattern.extra_slots);
    pattern.csr_mask = mask;
    ++pattern.csr_builds;
  }
  // Without profiling this is the only place where eta_fixed is computed; the loop in
  // structured_pirls then just reads it.
  pirls::refresh_eta_fixed<T>(in.x, std::span<const T>(beta), std::span<T>(scratch.eta_fixed), n, in.x.cols,
                              in.offset);
  pirls::blocked_extras::StructuredFactor<T> view;
  view.blocks = buf.blocks;
  view.coupling = buf.coupling;
  view.tail = buf.tail;
  view.rhs = std::span<T>(scratch.rhs);
  view.scores = std::span<T>(scratch.row_aux);
  view.zl = buf.zl;
  view.extra_lambdas = buf.extra_lambdas;
  view.extra_cols = pattern.extra_cols;
  view.extra_counts = pattern.extra_counts;
  view.coupling_cols = pattern.coupling_cols;
  view.coupling_ptr = pattern.coupling_ptr;
  view.extra_slots = pattern.extra_slots;
  view.dims = pirls::blocked_extras::StructuredDims::of(g);
  view.row_cluster = in.cluster_ids;
  view.sparse_tail = in.sparse_tail;
  view.dispersion = in.shape;
  view.family = in.family;
  view.dense_tail = pattern.dense_tail;
  view.weighted = in.rows_flag;
  // The family's default replaces an unset tolerance over doubles only; dual types use
  // in.tolerance as it stands.
  double tol = in.tolerance;
  if constexpr (plain) {
    if (!in.tolerance_given) tol = pirls::default_tolerance(in.family);
  }
  pirls::PirlsOutcome<T> r;
  if constexpr (plain) {
    // The profile on the whole Laplace objective needs its own buffers and at least one
    // fixed-effect column. Otherwise structured_pirls runs, with or without its plain beta step.
    if (beta_step.profile && beta_step.exact != nullptr && in.x.cols > 0) {
      r = structured_detail::exact_profile_solve(in, tol, scratch, view, beta, beta_step, xa);
    } else {
      r = structured_detail::structured_pirls<T>(in, tol, scratch, view, step, beta, beta_step, xa);
    }
  } else {
    r = structured_detail::structured_pirls<T>(in, tol, scratch, view, step, beta, beta_step, xa);
  }
  // Failed and unconverged solves are not thrown here; they pass through the same conversion as
  // converged ones.
  return laplace_outcome(r);
}

}  // namespace veltra::glmm::deviance
