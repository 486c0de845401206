/*
 * Computes exact derivatives of the packed-layout Laplace deviance: a gradient at the current
 * mode, and a joint Hessian built as forward-mode derivatives of that same closed-form gradient.
 * The Hessian runs in two stages. In doubles, the mode is solved again at ws.params with beta
 * held, and its sensitivities du/dpsi are formed from the factor the gradient assembly leaves
 * behind. In dual numbers, parameters, modes and row values are seeded N directions at a time and
 * packed_assemble is rerun, each pass yielding up to N columns. PackedGradientBufs carries modes
 * and sensitivities between the stages, and the workspace caches both buffer sets across calls.
 */
#include "glmm/assembled/packed_hessian.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "fault.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/assembled/exact_rules.h"
#include "glmm/deviance/laplace.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/assembled/packed_schur_gradient.h"
#include "glmm/pirls/packed.h"
#include "glmm/pirls/row_kernels.h"
#include "glmm/workspace/workspace.h"
#include "scalar/family_pass.h"

namespace veltra::glmm::assembled {
namespace {

// Keeps mode buffers non-empty when there are no modes: a problem with u = 0 and p = 3 gets a
// mode_sens of one element, not zero. for_shape and fits must both apply it, or such buffers would
// be rebuilt on every call.
std::size_t at_least_1(std::size_t v) { return v < 1 ? 1 : v; }

// The one scalar handed to the family functions: the negative-binomial shape for that family, the
// dispersion for every other. It fills the input's shape field, the solver's dispersion and the
// dual family pass, so all three see the same value.
double family_parameter(const workspace::GlmmWorkspace& ws) {
  return ws.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial) ? ws.nb_shape
                                                                                   : ws.dispersion;
}

PackedAssemblyInput assembly_input(const workspace::GlmmWorkspace& ws, linalg::MatView x,
                                   std::span<const double> y, std::span<const double> pw,
                                   std::size_t n_beta, std::size_t n) {
  // The result borrows the workspace's groupings, slopes and column indices, so it must not
  // outlive ws or survive a resize of those arrays. It serves the double and the dual assembly
  // alike, since what carries derivatives travels in the buffers and not here.
  PackedAssemblyInput in;
  in.groupings = &ws.groupings;
  in.family = ws.family_of();
  in.x = x;
  in.covariates = ws.z_slopes;
  in.y = y;
  in.shape = family_parameter(ws);
  in.prior_weights = pw;
  in.cols = ws.packed.cols;
  in.t = ws.packed.stride;
  in.n_modes = ws.n_modes;
  in.n_theta = ws.n_theta;
  in.n_beta = n_beta;
  in.n = n;
  return in;
}

// Runs the dual stage at the width of the tag on the scratch's buffers.
std::uint8_t chunks_for_tag(derivative::GlmmDualScratch& s, const workspace::GlmmWorkspace& ws,
                            linalg::MatView x, std::span<const double> y, std::size_t n_beta,
                            std::size_t n, const PackedGradientBufs& pg,
                            std::span<double> grad_out, linalg::MutMatView hess_out) {
  // The tag fixes the element type the scratch was built with, so the width in each case must
  // agree with the one dual_width pairs with that tag. Tag 3, for instance, means Dual<8>, not
  // Dual<7>.
  switch (s.tag) {
    case 0: return packed_hessian_chunks<4>(s.as<dual::Dual<4>>(), ws, x, y, n_beta, n, pg, grad_out, hess_out);
    case 1: return packed_hessian_chunks<5>(s.as<dual::Dual<5>>(), ws, x, y, n_beta, n, pg, grad_out, hess_out);
    case 2: return packed_hessian_chunks<6>(s.as<dual::Dual<6>>(), ws, x, y, n_beta, n, pg, grad_out, hess_out);
    case 3: return packed_hessian_chunks<8>(s.as<dual::Dual<8>>(), ws, x, y, n_beta, n, pg, grad_out, hess_out);
    case 4: return packed_hessian_chunks<12>(s.as<dual::Dual<12>>(), ws, x, y, n_beta, n, pg, grad_out, hess_out);
    default: throw Fault("packed_joint_hessian_columns: not a dual scratch");
  }
}

// The double stage (steps of the header comment); 0 when the sensitivities are ready.
std::uint8_t double_stage(workspace::GlmmWorkspace& ws, PackedGradientBufs& pg, linalg::MatView x,
                          std::span<const double> y, std::size_t n_beta, std::size_t n) {
  const spec::Family fam = ws.family_of();
  const std::size_t nu = ws.n_modes, nt = ws.n_theta, np = nt + n_beta;
  const double tol = exact_tolerance(ws.pirls_tol, fam);
  // At least one element is copied, so both mode buffers must hold one even when nu is 0.
  const std::size_t keep = at_least_1(nu);
  std::copy_n(ws.pirls.u.begin(), keep, pg.saved_modes.begin());
  // Puts back the modes alone. ws.beta, the Lambda values and the packed row values stay at
  // ws.params, and the dual stage relies on that when it reads ws.packed.m_vals.
  const auto restore = [&] { std::copy_n(pg.saved_modes.begin(), keep, ws.pirls.u.begin()); };
  std::copy_n(ws.params.begin() + static_cast<std::ptrdiff_t>(nt), n_beta, ws.beta.begin());
  // The row values are built from the Lambda values, so this fill has to come before the next one,
  // and both before the solve.
  pirls::packed::fill_lambda_values(ws.packed, ws.groupings, std::span<const double>(ws.params).first(nt));
  pirls::packed::fill_m_vals(ws.packed, ws.groupings, ws.z_slopes, n);
  pirls::packed::PackedProblem pb;
  pb.family = fam;
  pb.n_modes = nu;
  pb.x = x;
  pb.y = y;
  pb.prior_weights = ws.prior_weights;
  pb.dispersion = family_parameter(ws);
  pb.weighted = ws.has_prior_weights != 0;
  if (ws.offset) pb.offset = std::span<const double>(*ws.offset);
  pb.n = n;
  const pirls::PirlsOutcome<double> o = pirls::packed::pirls_solve_packed(
      pb, tol, true, std::span<double>(ws.beta).first(n_beta), pirls::BetaStep::held(), ws.pirls,
      ws.packed, linalg::mut_view_of(ws.schur_rows));
  const double d = o.deviance + o.penalty + 2.0 * o.half_logdet;
  // Status 1 means no usable mode: the solve did not converge, or the deviance or the full Laplace
  // criterion is not finite. Status 2, below, means a mode was found but eta is out of range or a
  // system is not positive definite.
  if (!o.converged || !std::isfinite(o.deviance) || !std::isfinite(d)) {
    restore();
    return 1;
  }
  if (eta_out_of_range(fam, std::span<const double>(ws.pirls.eta).first(n))) {
    restore();
    return 2;
  }
  // Taken before restore() overwrites ws.pirls.u. The dual stage must expand around this mode,
  // because the sensitivities are computed here and not at the caller's saved modes.
  std::copy_n(ws.pirls.u.begin(), nu, pg.point_modes.begin());
  const bool ok = packed_gradient_at_mode(ws, x, y, ws.prior_weights, n_beta, n, pg.bufs, pg.gradient);
  // Runs before ok is tested, so the caller's modes come back on failure too. The gradient has
  // already copied what it needs into pg.bufs.
  restore();
  const PackedAsmBufs<double>& pk = pg.bufs.packed;
  if (!ok) return 2;
  // H is C for the own-factor pairs and A for the others. Over doubles the assembly never
  // eliminates the primary blocks, so hh_a holds a complete factor that can be solved against
  // directly.
  const bool own = own_factor(fam);
  const std::span<const double> factor(own ? pk.hh_obs.data() : pk.hh_a.data(), nu * nu);
  for (std::size_t k = 0; k < np; ++k) {
    const std::span<double> col(pg.mode_sens.data() + k * nu, nu);
    // du/dpsi_k = -(2H)^-1 cross_k: the cross column is copied, solved with H, then scaled by
    // -1/2. With one mode, H = 4 and cross = 6, the solve gives 1.5 and the sensitivity is -0.75.
    // The copy leaves param_u itself intact.
    std::copy_n(pg.bufs.param_u.begin() + static_cast<std::ptrdiff_t>(k * nu), nu, col.begin());
    workspace::glmm_block_solve<double>(factor, nu, col);
    for (double& v : col) v *= -0.5;
  }
  return 0;
}

}  // namespace

bool packed_gradient_at_mode(const workspace::GlmmWorkspace& ws, linalg::MatView x,
                             std::span<const double> y, std::span<const double> prior_weights,
                             std::size_t n_beta, std::size_t n, AssemblyBufs<double>& bufs,
                             std::span<double> out) {
  // ws.pirls must hold eta, mu, weights and u from one solve, and ws.packed.m_vals the row values
  // of that same theta. The assembly recomputes none of them, so a stale array would give a
  // gradient of no single point.
  const std::size_t nu = ws.n_modes, t = ws.packed.stride;
  PackedAsmBufs<double>& pk = bufs.packed;
  if (pk.row_k_vals.size() < n * t || pk.row_a.size() < n || pk.h_b.size() < nu ||
      ws.packed.m_vals.size() < n * t || ws.pirls.eta.size() < n || ws.pirls.u.size() < nu)
    throw Fault("packed_gradient_at_mode: buffers shorter than the shape");
  std::copy_n(ws.packed.m_vals.begin(), n * t, pk.row_k_vals.begin());
  std::copy_n(ws.pirls.eta.begin(), n, pk.row_a.begin());
  std::copy_n(ws.pirls.mu.begin(), n, pk.row_b.begin());
  std::copy_n(ws.pirls.weights.begin(), n, pk.row_c.begin());
  std::copy_n(ws.pirls.u.begin(), nu, pk.h_b.begin());
  return packed_assemble<double>(assembly_input(ws, x, y, prior_weights, n_beta, n), bufs, out);
}

bool packed_search_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                            std::span<const double> prior_weights, std::span<double> out) {
  // False stands both for a layout this gradient does not cover and for a system that is not
  // positive definite, so a caller cannot tell the two apart from the result.
  if (ws.layout != workspace::kLayoutPacked) return false;
  if (ws.packed.sparse) return packed_schur_gradient(ws, data, prior_weights, out);
  const std::size_t n = data.n_rows, nb = data.n_fixed, np = ws.n_theta + nb;
  const std::size_t nu = ws.n_modes, t = ws.packed.stride;
  const bool own = own_factor(ws.family_of());
  // The buffers are kept in the workspace between calls and rebuilt only when a dimension or the
  // need for C changes. out must have room for n_theta + n_fixed values.
  if (!ws.packed_gradient || !ws.packed_gradient->fits(np, nu, n, t, own))
    ws.packed_gradient = std::make_unique<PackedGradientBufs>(PackedGradientBufs::for_shape(np, nu, n, t, own));
  linalg::MatView x = data.x;
  x.cols = std::min(x.cols, nb);
  return packed_gradient_at_mode(ws, x, data.response, prior_weights, nb, n, ws.packed_gradient->bufs,
                                 out.first(np));
}

PackedGradientBufs PackedGradientBufs::for_shape(std::size_t p, std::size_t u, std::size_t n,
                                                 std::size_t t, bool own) {
  PackedGradientBufs b;
  // t is passed as the buffers' slots per row, which sizes row_k_vals to n t.
  b.bufs = AssemblyBufs<double>::for_shape_coup(p, u, n, 0, 1, 0, own, t);
  b.mode_sens.assign(at_least_1(u * p), 0.0);
  b.gradient.assign(p, 0.0);
  b.saved_modes.assign(at_least_1(u), 0.0);
  b.point_modes.assign(at_least_1(u), 0.0);
  return b;
}

bool PackedGradientBufs::fits(std::size_t p, std::size_t u, std::size_t n, std::size_t t,
                              bool own) const {
  // Sizes are compared for equality, so buffers larger than needed do not fit either. The hh_obs
  // test also catches a change of family at equal dimensions, as when a pair without its own
  // system C is followed by one that needs it.
  return gradient.size() == p && mode_sens.size() == at_least_1(u * p) &&
         saved_modes.size() == at_least_1(u) && bufs.param_u.size() == at_least_1(u * p) &&
         bufs.packed.row_k_vals.size() == n * t && bufs.packed.hh_a.size() == u * u &&
         bufs.packed.hh_obs.size() == (own ? u * u : 0);
}

std::uint8_t packed_joint_hessian_columns(workspace::GlmmWorkspace& ws, linalg::MatView design,
                                          std::span<const double> y,
                                          std::span<const std::uint32_t> cluster_ids,
                                          std::size_t n_beta, std::size_t n,
                                          std::span<double> grad_out, linalg::MutMatView hess_out) {
  // The first n_beta columns are the fixed effects differentiated.
  linalg::MatView x = design;
  x.cols = std::min(x.cols, n_beta);
  const spec::Family fam = ws.family_of();
  const std::size_t nu = ws.n_modes, nt = ws.n_theta, np = nt + n_beta, t = ws.packed.stride;
  const bool own = own_factor(fam);
  if (ws.params.size() < np || y.size() < n || ws.prior_weights.size() < n ||
      ws.packed.m_vals.size() < n * t || ws.packed.cols.size() < n * t || hess_out.rows < np ||
      hess_out.cols < np || (n_beta > 0 && (x.rows < n || x.cols < n_beta)) ||
      ws.beta.size() < n_beta || ws.pirls.eta.size() < n)
    throw Fault("packed_joint_hessian_columns: input shorter than the shape");

  std::unique_ptr<PackedGradientBufs> pg = std::move(ws.packed_gradient);
  if (!pg || !pg->fits(np, nu, n, t, own))
    pg = std::make_unique<PackedGradientBufs>(PackedGradientBufs::for_shape(np, nu, n, t, own));
  // Returns the buffers to the workspace on every exit, including the early return and an
  // exception. It refers to pg, so it must be declared after it in order to be destroyed first.
  struct PutBack {
    workspace::GlmmWorkspace& ws;
    std::unique_ptr<PackedGradientBufs>& pg;
    ~PutBack() { ws.packed_gradient = std::move(pg); }
  } put_back{ws, pg};

  const std::uint8_t first = double_stage(ws, *pg, x, y, n_beta, n);
  if (first != 0) return first;

  const DualWidth width = dual_width(np);
  derivative::DualShape shape = derivative::DualShape::of(ws.groupings, np, n_beta, nu, n, ws.nagq, own);
  // Set before the comparison with the cached scratch, since the packed rows have t slots each and
  // both the match and a new build depend on it.
  shape.k = t;
  std::unique_ptr<derivative::GlmmDualScratch> scratch = std::move(ws.dual_scratch);
  if (!scratch || scratch->tag != width.tag || !scratch->matches_shape(shape)) {
    scratch = std::make_unique<derivative::GlmmDualScratch>(
        derivative::GlmmDualScratch::build(width.tag, shape, cluster_ids.first(n)));
  }
  const std::uint8_t status = chunks_for_tag(*scratch, ws, x, y, n_beta, n, *pg, grad_out, hess_out);
  ws.dual_scratch = std::move(scratch);
  return status;
}

template <int N>
std::uint8_t packed_hessian_chunks(derivative::GlmmDualBufs<dual::Dual<N>>& bufs,
                                   const workspace::GlmmWorkspace& ws, linalg::MatView x,
                                   std::span<const double> y, std::size_t n_beta, std::size_t n,
                                   const PackedGradientBufs& pg, std::span<double> grad_out,
                                   linalg::MutMatView hess_out) {
  using T = dual::Dual<N>;
  const spec::Family fam = ws.family_of();
  const std::size_t nu = ws.n_modes, nt = ws.n_theta, np = nt + n_beta, t = ws.packed.stride;
  PackedAsmBufs<T>& pk = bufs.asm_bufs.packed;
  if (bufs.params.size() < np || bufs.dual_grad.size() < np || pk.row_k_vals.size() < n * t ||
      pk.row_a.size() < n || pk.h_b.size() < nu || pg.mode_sens.size() < nu * np)
    throw Fault("packed_hessian_chunks: dual buffers shorter than the shape");
  const std::span<const double> pw = std::span<const double>(ws.prior_weights).first(n);
  const PackedAssemblyInput in = assembly_input(ws, x, y, pw, n_beta, n);
  const double shape = family_parameter(ws);
  std::vector<double>& dm = pk.k_work;
  // Each pass covers w directions starting at s0. With N = 4 and np = 10 the passes start at 0, 4
  // and 8 with w = 4, 4 and 2; in the last one, slots 2 and 3 stay unseeded and are not read back.
  for (std::size_t s0 = 0; s0 < np; s0 += N) {
    const std::size_t w = std::min<std::size_t>(N, np - s0);
    for (std::size_t j = 0; j < np; ++j) {
      T v(ws.params[j]);
      if (j >= s0 && j < s0 + w) v.grad[j - s0] = 1.0;
      bufs.params[j] = v;
    }
    for (std::size_t m = 0; m < nu; ++m) {
      T v(pg.point_modes[m]);
      // Seeding the modes with du/dpsi makes the pass differentiate along the mode. Without it,
      // the columns would be derivatives at fixed u.
      for (std::size_t s = 0; s < w; ++s) v.grad[s] = pg.mode_sens[m + nu * (s0 + s)];
      pk.h_b[m] = v;
    }
    for (std::size_t i = 0; i < n * t; ++i) pk.row_k_vals[i] = T(ws.packed.m_vals[i]);
    // Only theta enters the row values, so the loop stops at nt. With nt = 3, s0 = 0 and w = 4,
    // slots 0 to 2 get dM/dtheta and slot 3, a beta direction, stays zero.
    for (std::size_t s = 0; s < w && s0 + s < nt; ++s) {
      for (std::size_t i = 0; i < n; ++i) {
        pirls::packed::packed_m_vals_theta_deriv(ws.groupings, s0 + s, ws.z_slopes, i, dm);
        for (std::size_t k = 0; k < t; ++k) pk.row_k_vals[i * t + k].grad[s] += dm[k];
      }
    }
    T sum_y_eta(0.0);
    for (std::size_t i = 0; i < n; ++i) {
      T e(0.0);
      for (std::size_t j = 0; j < n_beta; ++j) e += T(x(i, j)) * bufs.params[nt + j];
      if (ws.offset) e += T((*ws.offset)[i]);
      // The product rule brings in both the explicit and the mode terms. For a beta direction with
      // x = 2, one slot of value 0.5 and du/dbeta = -0.75, eta's derivative is 2 - 0.375 = 1.625.
      for (std::size_t k = 0; k < t; ++k) e += pk.row_k_vals[i * t + k] * pk.h_b[ws.packed.cols[i * t + k]];
      pk.row_a[i] = e;
      sum_y_eta += T(y[i]) * e;
    }
    const std::span<T> eta(pk.row_a.data(), n), mu(pk.row_b.data(), n), wts(pk.row_c.data(), n);
    // The family pass must come first, as the next call works on its mu and weights. For the pairs
    // whose exact curvature differs, the assembly uses row_c directly as omega, so it has to hold
    // observed weights by then.
    scalar::family_pass<T>(fam, eta, y.first(n), pw, shape, sum_y_eta, ws.has_prior_weights != 0, mu,
                           wts);
    pirls::observed_weights_in_place<T>(fam, y, pw, eta, shape, mu, wts, n);
    // A failure in a later pass leaves the columns of earlier passes, and the gradient, already
    // written. The outputs are complete only when the status is 0.
    if (!packed_assemble<T>(in, bufs.asm_bufs, std::span<T>(bufs.dual_grad).first(np))) return 2;
    // Slot s of gradient entry k is the second derivative in psi_k and psi_(s0+s). Whole columns
    // are written, with no mirroring or averaging of the two triangles.
    for (std::size_t k = 0; k < np; ++k)
      for (std::size_t s = 0; s < w; ++s) hess_out(k, s0 + s) = bufs.dual_grad[k].grad[s];
    // Seeds do not affect the values, so the first pass suffices for the gradient. A shorter
    // grad_out receives just its leading entries, and an empty one receives nothing.
    if (s0 == 0) {
      const std::size_t m = std::min(np, grad_out.size());
      for (std::size_t k = 0; k < m; ++k) grad_out[k] = bufs.dual_grad[k].val;
    }
  }
  return 0;
}

#define VELTRA_PACKED_CHUNKS(N)                                                               \
  template std::uint8_t packed_hessian_chunks<N>(                                             \
      derivative::GlmmDualBufs<dual::Dual<N>>&, const workspace::GlmmWorkspace&,              \
      linalg::MatView, std::span<const double>, std::size_t, std::size_t,                     \
      const PackedGradientBufs&, std::span<double>, linalg::MutMatView);
// These widths match the cases of chunks_for_tag. A new width needs an entry in both, a tag from
// dual_width, and a packed_assemble instance for its dual type.
VELTRA_PACKED_CHUNKS(4)
VELTRA_PACKED_CHUNKS(5)
VELTRA_PACKED_CHUNKS(6)
VELTRA_PACKED_CHUNKS(8)
VELTRA_PACKED_CHUNKS(12)
#undef VELTRA_PACKED_CHUNKS

}  // namespace veltra::glmm::assembled
