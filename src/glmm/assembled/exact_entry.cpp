/*
 * Computes exact derivatives of the Laplace deviance at the parameters held in the workspace. Both
 * derivative entry points check lengths, fold a Gamma dispersion into the prior weights by calling
 * themselves once, and refuse layouts or models they do not serve. On the blocked and structured
 * layouts they then re-solve the modes in doubles with mode_solve_f64, test the linear predictor,
 * and hand modes and model data to a dual-number Hessian pass or the double gradient assembly. The
 * solve must come first, because it fills the modes, linear predictors and factors that later
 * steps read. All of them share the mutable workspace, so guards put borrowed state back.
 */
#include "glmm/assembled/exact_entry.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "fault.h"
#include "glmm/assembled/assemble.h"
#include "glmm/assembled/hessian.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/assembled/exact_rules.h"
#include "glmm/deviance/laplace.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/assembled/packed_hessian.h"
#include "glmm/pirls/structured.h"
#include "glmm/deviance/structured.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::assembled {
namespace {

using pirls::blocked_extras::StructuredDims;

// Exactly 1.0 answers false, and that ends the self-call of both public entry points: the folded
// call sees a dispersion of 1 and goes straight on to the real work.
bool is_gamma_with_dispersion(const workspace::GlmmWorkspace& ws) {
  return ws.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma) && ws.dispersion != 1.0;
}

// Runs f with the prior weights divided by the dispersion and the dispersion 1, then puts the
// weights (by exchanging the two vectors back) and the dispersion back exactly.
template <class F>
auto with_gamma_fold(workspace::GlmmWorkspace& ws, std::size_t n, F&& f) {
  // Both vectors are indexed up to n and then exchanged, so each must hold n entries; the folded
  // call checks the exchanged vector against n again.
  if (ws.prior_weights.size() < n || ws.weights_work.size() < n)
    throw Fault("exact derivatives: weight vectors shorter than the rows");
  const double phi = ws.dispersion;
  // With phi = 0.5 a prior weight of 2 becomes 4. Entries past n are not filled, so f must read
  // the first n only.
  for (std::size_t i = 0; i < n; ++i) ws.weights_work[i] = ws.prior_weights[i] / phi;
  // From here until the exchange back, weights_work holds the caller's original weights. f must
  // not write to it, or the originals are lost.
  std::swap(ws.prior_weights, ws.weights_work);
  ws.dispersion = 1.0;
  // The destructor runs after f's result is formed, and also when f throws. Exchanging back and
  // reusing the saved phi avoids multiplying by phi again, which could round differently from the
  // original weights.
  struct Restore {
    workspace::GlmmWorkspace& ws;
    double phi;
    ~Restore() {
      std::swap(ws.prior_weights, ws.weights_work);
      ws.dispersion = phi;
    }
  } restore{ws, phi};
  return f();
}

// The model is one that the quadrature deviance serves (checked only without extra groupings).
bool quadrature_model(const workspace::GlmmWorkspace& ws) {
  const auto tag = ws.family;
  // A fit with nagq >= 2 in this range has the quadrature deviance as its objective, so
  // derivatives of the Laplace deviance would belong to another function. The callers therefore
  // refuse such a model.
  return ws.nagq >= 2 && ws.groupings.q >= 1 && ws.groupings.q <= 3 && tag >= 1 && tag <= 4;
}

// Reads the dispersion as it stands at the call, so inside the Gamma fold the result is 1.
double family_parameter(const workspace::GlmmWorkspace& ws) {
  return ws.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial) ? ws.nb_shape
                                                                                   : ws.dispersion;
}

// The model data of the workspace over its first n rows (prior weights as they stand).
HessianInputs inputs_of(const workspace::GlmmWorkspace& ws, linalg::MatView x,
                        std::span<const double> y, std::span<const std::uint32_t> cluster_ids,
                        std::span<const std::vector<std::uint32_t>> extra_codes, double tolerance,
                        std::size_t n) {
  // Build this inside the Gamma fold, not before it: the prior-weight span follows whichever
  // vector is in place now, and the shape follows the current dispersion.
  HessianInputs in;
  in.family = ws.family_of();
  in.groupings = &ws.groupings;
  in.x = x;
  in.y = y.first(n);
  in.shape = family_parameter(ws);
  in.tolerance = tolerance;
  in.prior_weights = std::span<const double>(ws.prior_weights).first(n);
  in.rows_flag = ws.has_prior_weights != 0;
  in.cluster_ids = cluster_ids.first(n);
  in.slopes = ws.z_slopes;
  in.extra_codes = extra_codes;
  if (ws.offset) in.offset = std::span<const double>(*ws.offset);
  in.n = n;
  return in;
}

// N must be the width whose tag the scratch was built with, since the buffers are fetched by type.
// Both values come from one dual_width result in hessian_unfolded.
template <int N>
std::uint8_t run_width(derivative::GlmmDualScratch& s, const HessianInputs& in, bool row_blocked,
                       std::size_t block_rows, std::span<const double> point,
                       std::span<const double> modes, std::size_t n_theta, std::size_t n_beta,
                       std::span<double> grad_out, linalg::MutMatView hess_out) {
  derivative::GlmmDualBufs<dual::Dual<N>>& b = s.as<dual::Dual<N>>();
  if (row_blocked) {
    return run_assembled_hessian_blocked<N>(b, s.index, block_rows, in, point, modes, n_theta,
                                            n_beta, grad_out, hess_out);
  }
  return run_assembled_hessian<N>(b, in, point, modes, n_theta, n_beta, grad_out, hess_out);
}

// Expects the Gamma dispersion to be folded already. The refusals that need only shapes and
// settings come before the solve, so status 2 from them costs little and leaves the workspace
// untouched; the test on the linear predictor has to wait for the solve.
std::uint8_t hessian_unfolded(workspace::GlmmWorkspace& ws, linalg::MatView x,
                              std::span<const double> y, std::span<const std::uint32_t> cluster_ids,
                              std::span<const std::vector<std::uint32_t>> extra_codes,
                              std::size_t n_beta, std::size_t n, std::span<double> grad_out,
                              linalg::MutMatView hess_out) {
  const lmm::LmmGroupings& g = ws.groupings;
  const bool extras = g.n_extra() > 0;
  const std::size_t h = ws.n_modes;
  if (ws.layout == workspace::kLayoutPacked) {
    // The estimate grows with 336 h^2: at h = 1000 that term alone is 336,000,000 bytes, above the
    // limit of 268,435,456, so the model is refused whatever its row count.
    if (packed_memory_estimate(n, ws.packed.stride, h, ws.n_theta, ws.n_beta) > kPackedMemoryLimit)
      return 2;
  } else if (ws.layout == workspace::kLayoutStructured) {
    if (StructuredDims::of(g).t > kExactTailLimit) return 2;
  }
  // Stands before the packed dispatch, so a packed model without extra groupings is also refused
  // when the quadrature deviance serves it.
  if (!extras && quadrature_model(ws)) return 2;
  if (ws.layout == workspace::kLayoutPacked) {
    return packed_joint_hessian_columns(ws, x, y, cluster_ids, n_beta, n, grad_out, hess_out);
  }

  const spec::Family fam = ws.family_of();
  const double tol = exact_tolerance(ws.pirls_tol, fam);
  const std::size_t nt = ws.n_theta, np = nt + n_beta;
  // For example, 9 parameters give width 5 and tag 1: two passes with one idle derivative slot.
  const DualWidth width = dual_width(np);
  // The two flags exclude each other, as they need different layouts. A fit with exactly row_block
  // rows still runs in one piece.
  const bool row_blocked = ws.layout == workspace::kLayoutBlocked && !extras && n > ws.row_block;
  const bool streamed = ws.layout == workspace::kLayoutStructured && extras && n > ws.row_block;

  // Row blocks are taken only without extra groupings, where d = q and T = 0.
  derivative::DualShape shape =
      derivative::DualShape::of(g, np, n_beta, h, n, ws.nagq, own_factor(fam));
  shape.row_blocked = row_blocked;
  shape.row_block_size = ws.row_block;
  shape.streamed = streamed;
  shape.stream_block = ws.row_block;
  if (!row_blocked) shape.c_known = ws.pattern.full_coupling_count(g.n_groups);

  // Ownership leaves the workspace for the length of the call, so ws.dual_scratch is null
  // meanwhile. PutBack returns whatever scratch holds at every exit, early statuses and exceptions
  // included, which keeps the cache for the next call.
  std::unique_ptr<derivative::GlmmDualScratch> scratch = std::move(ws.dual_scratch);
  struct PutBack {
    workspace::GlmmWorkspace& ws;
    std::unique_ptr<derivative::GlmmDualScratch>& s;
    ~PutBack() { ws.dual_scratch = std::move(s); }
  } put_back{ws, scratch};
  // The tag is compared first because the typed access below relies on it. Row-blocked and
  // streamed scratch is compared through the buffers of its own width, the other kind through
  // matches_shape. The cases must list the same tag and width pairs as dual_width.
  const auto reusable = [&] {
    if (!scratch || scratch->tag != width.tag) return false;
    if (!row_blocked && !streamed) return scratch->matches_shape(shape);
    switch (scratch->tag) {
      case 0: return derivative::bufs_match_shape(scratch->as<dual::Dual<4>>(), shape);
      case 1: return derivative::bufs_match_shape(scratch->as<dual::Dual<5>>(), shape);
      case 2: return derivative::bufs_match_shape(scratch->as<dual::Dual<6>>(), shape);
      case 3: return derivative::bufs_match_shape(scratch->as<dual::Dual<8>>(), shape);
      case 4: return derivative::bufs_match_shape(scratch->as<dual::Dual<12>>(), shape);
      default: return false;
    }
  };
  if (!reusable()) {
    // The new scratch is built in full before it replaces the old one, so if building throws, the
    // earlier scratch goes back to the workspace.
    scratch = std::make_unique<derivative::GlmmDualScratch>(
        derivative::GlmmDualScratch::build(width.tag, shape, cluster_ids.first(n)));
  }
  derivative::GlmmModeBufs& mb = scratch->mode_bufs;
  const std::size_t keep = std::max<std::size_t>(h, 1);
  // The solve overwrites u, so the caller's modes are saved first. At least one element is copied,
  // even when h is 0.
  std::copy_n(ws.pirls.u.begin(), keep, mb.saved_modes.begin());
  const bool solved = mode_solve_f64(ws, x, y, cluster_ids, extra_codes, tol, n_beta, n);
  if (solved) std::copy_n(ws.pirls.u.begin(), h, mb.point_modes.begin());
  // The modes go back before either status is returned, so both a failed solve and an out-of-range
  // predictor leave u as it was. The passes below read the solution from point_modes instead.
  std::copy_n(mb.saved_modes.begin(), keep, ws.pirls.u.begin());
  if (!solved) return 1;
  // Uses the linear predictors just written by the solve. A bound itself counts as outside: a
  // Poisson row at exactly 700 gives status 2.
  if (eta_out_of_range(fam, std::span<const double>(ws.pirls.eta).first(n))) return 2;

  HessianInputs in = inputs_of(ws, x, y, cluster_ids, extra_codes, tol, n);
  in.pattern = &ws.pattern;
  const std::span<const double> point = std::span<const double>(ws.params).first(np);
  // The solve above left the plain factor of the system at the modes (dense tail). It is the
  // dual passes' factor too when its coupling index keeps every crossed grouping, as theirs does.
  if (extras && !streamed && !own_factor(fam) && workspace::zero_lambda_mask(g, point) == 0) {
    // Handing these over depends on the dense tail that mode_solve_f64 forces. In the other cases
    // the three fields stay as inputs_of left them.
    in.plain_blocks = ws.structured.blocks;
    in.plain_coupling = ws.structured.coupling;
    in.plain_tail = ws.structured.tail;
  }
  const std::span<const double> modes(mb.point_modes);
  // Turns the run-time width into a template argument. dual_width yields only 4, 5, 6, 8 and 12,
  // so the default case stands for 12.
  switch (width.width) {
    case 4: return run_width<4>(*scratch, in, row_blocked, ws.row_block, point, modes, nt, n_beta, grad_out, hess_out);
    case 5: return run_width<5>(*scratch, in, row_blocked, ws.row_block, point, modes, nt, n_beta, grad_out, hess_out);
    case 6: return run_width<6>(*scratch, in, row_blocked, ws.row_block, point, modes, nt, n_beta, grad_out, hess_out);
    case 8: return run_width<8>(*scratch, in, row_blocked, ws.row_block, point, modes, nt, n_beta, grad_out, hess_out);
    default: return run_width<12>(*scratch, in, row_blocked, ws.row_block, point, modes, nt, n_beta, grad_out, hess_out);
  }
}

}  // namespace

// The length of grad_out is deliberately not part of the check, because a shorter span is allowed
// and receives only its own length.
std::uint8_t joint_hessian_columns(workspace::GlmmWorkspace& ws, linalg::MatView x,
                                   std::span<const double> y,
                                   std::span<const std::uint32_t> cluster_ids,
                                   std::span<const std::vector<std::uint32_t>> extra_codes,
                                   std::size_t n_beta, std::size_t n, std::span<double> grad_out,
                                   linalg::MutMatView hess_out) {
  const std::size_t np = ws.n_theta + n_beta;
  if (ws.params.size() < np || y.size() < n || cluster_ids.size() < n || hess_out.rows < np ||
      hess_out.cols < np || ws.prior_weights.size() < n)
    throw Fault("joint_hessian_columns: input shorter than the shape");
  if (is_gamma_with_dispersion(ws)) {
    return with_gamma_fold(ws, n, [&] {
      return joint_hessian_columns(ws, x, y, cluster_ids, extra_codes, n_beta, n, grad_out, hess_out);
    });
  }
  return hessian_unfolded(ws, x, y, cluster_ids, extra_codes, n_beta, n, grad_out, hess_out);
}

// Follows the same order as the Hessian route, but keeps its buffers for one call and answers
// false where that route gives a status. Only u is put back by the guard; eta, mu, the weights,
// the factors and ws.beta stay as the solve left them.
bool gradient_f64_with_dev(workspace::GlmmWorkspace& ws, linalg::MatView x,
                           std::span<const double> y, std::span<const std::uint32_t> cluster_ids,
                           std::span<const std::vector<std::uint32_t>> extra_codes,
                           std::size_t n_beta, std::size_t n, std::span<double> grad_out,
                           std::optional<std::span<double>> dev_part) {
  const std::size_t nt = ws.n_theta, np = nt + n_beta;
  if (ws.params.size() < np || y.size() < n || cluster_ids.size() < n || grad_out.size() < np ||
      (dev_part && dev_part->size() < np) || ws.prior_weights.size() < n)
    throw Fault("gradient_f64_with_dev: input shorter than the shape");
  if (is_gamma_with_dispersion(ws)) {
    return with_gamma_fold(ws, n, [&] {
      return gradient_f64_with_dev(ws, x, y, cluster_ids, extra_codes, n_beta, n, grad_out, dev_part);
    });
  }
  const lmm::LmmGroupings& g = ws.groupings;
  const bool extras = g.n_extra() > 0;
  // The double assembly reads blocked or structured factors only, so a packed model is turned away
  // before any solve.
  if (ws.layout == workspace::kLayoutPacked) return false;
  const StructuredDims dims = StructuredDims::of(g);
  if (ws.layout == workspace::kLayoutStructured && dims.t > kExactTailLimit) return false;
  if (!extras && quadrature_model(ws)) return false;
  const spec::Family fam = ws.family_of();
  const double tol = exact_tolerance(ws.pirls_tol, fam);
  const std::size_t h = ws.n_modes;
  const std::vector<double> saved(ws.pirls.u.begin(),
                                  ws.pirls.u.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(h, 1)));
  // Restoring waits for the end of the function because the assembly must see the solved modes in
  // ws.pirls.u. The guard also covers the early false returns.
  struct Restore {
    workspace::GlmmWorkspace& ws;
    const std::vector<double>& saved;
    ~Restore() { std::copy(saved.begin(), saved.end(), ws.pirls.u.begin()); }
  } restore{ws, saved};
  if (!mode_solve_f64(ws, x, y, cluster_ids, extra_codes, tol, n_beta, n)) return false;
  if (eta_out_of_range(fam, std::span<const double>(ws.pirls.eta).first(n))) return false;
  // The final 0 is k, which leaves the packed vectors empty. With n = 1000, G = 50, d = 2 and T =
  // 10 the coupling capacity is 2 min(6000, 500) = 1000; without extra groupings T = 0 and it is
  // the minimum of 1.
  AssemblyBufs<double> bufs = AssemblyBufs<double>::for_shape_coup(np, h, n, g.n_groups, dims.d(),
                                                                   dims.t, own_factor(fam), 0);
  AssembleInputs<double> a;
  a.groupings = &ws.groupings;
  a.family = fam;
  a.x = x;
  a.y = y.first(n);
  a.cluster = cluster_ids.first(n);
  a.family_param = family_parameter(ws);
  a.nested_levels = extra_codes;
  a.params = std::span<const double>(ws.params).first(np);
  a.slopes = ws.z_slopes;
  a.prior_weights = std::span<const double>(ws.prior_weights).first(n);
  a.eta = std::span<const double>(ws.pirls.eta).first(n);
  a.mu = std::span<const double>(ws.pirls.mu).first(n);
  a.weights = std::span<const double>(ws.pirls.weights).first(n);
  a.u = std::span<const double>(ws.pirls.u).first(h);
  // The solve wrote its factor to a different place for each layout, so these sources must match
  // the branch taken in mode_solve_f64. The coupling and tail fields have no counterpart without
  // extra groupings.
  if (extras) {
    const workspace::StructuredPattern& pt = ws.pattern;
    a.zl = ws.structured.zl;
    a.factors = ws.structured.blocks;
    a.coupling = ws.structured.coupling;
    a.coupling_ptr = pt.coupling_ptr;
    a.coupling_cols = pt.coupling_cols;
    a.tail_factor = ws.structured.tail;
    a.extra_lambdas = ws.structured.extra_lambdas;
    a.extra_cols = pt.extra_cols;
    a.extra_slots = pt.extra_slots;
    a.extra_counts = pt.extra_counts;
  } else {
    a.zl = ws.pirls.zl_rows;
    a.factors = ws.pirls.blocks;
  }
  a.n_theta = nt;
  a.n_beta = n_beta;
  a.n = n;
  const bool ok = assemble<double>(a, bufs, grad_out.first(np));
  // bufs.grad holds the part at fixed modes, while grad_out receives the assembled gradient. On
  // failure dev_part is left untouched.
  if (ok && dev_part) std::copy_n(bufs.grad.begin(), np, dev_part->begin());
  return ok;
}

// Leaves its results in the workspace for the callers: modes, eta, mu and weights in ws.pirls, and
// the factor there or in ws.structured. It does not save u, so callers that need the old modes
// must copy them first.
bool mode_solve_f64(workspace::GlmmWorkspace& ws, linalg::MatView x, std::span<const double> y,
                    std::span<const std::uint32_t> cluster_ids,
                    std::span<const std::vector<std::uint32_t>> extra_codes, double tolerance,
                    std::size_t n_beta, std::size_t n) {
  const std::size_t nt = ws.n_theta, np = nt + n_beta;
  if (ws.params.size() < np || ws.beta.size() < n_beta || ws.prior_weights.size() < n)
    throw Fault("mode_solve_f64: input shorter than the shape");
  // params stores theta first and then beta, so with two theta entries beta starts at index 2. The
  // copy makes the solve run at the current point instead of at an older ws.beta.
  std::copy_n(ws.params.begin() + static_cast<std::ptrdiff_t>(nt), n_beta, ws.beta.begin());
  const std::span<const double> params = std::span<const double>(ws.params).first(np);
  const std::span<double> beta = std::span<double>(ws.beta).first(n_beta);
  const HessianInputs data = inputs_of(ws, x, y, cluster_ids, extra_codes, tolerance, n);
  deviance::LaplaceOutcome<double> out;
  if (ws.groupings.n_extra() > 0) {
    // The solve runs with a dense tail whatever the fit chose; the choice is put back after.
    const bool dense = ws.pattern.dense_tail;
    // Both callers read ws.structured.tail afterwards as a dense factor, so a tail stored in
    // another form would not fit them.
    ws.pattern.dense_tail = true;
    workspace::StructuredScratch& sb = ws.structured;
    const deviance::StructuredBuffers<double> spans{sb.blocks, sb.coupling, sb.tail, sb.zl,
                                                    sb.extra_lambdas};
    out = deviance::structured_laplace_deviance<double>(structured_inputs(data), params, beta,
                                                        ws.pirls, spans, ws.pattern, nullptr);
    ws.pattern.dense_tail = dense;
  } else {
    out = deviance::blocked_laplace_deviance<double>(blocked_inputs(data), params, beta, ws.pirls,
                                                     nullptr, pirls::BetaStep::held(),
                                                     linalg::mut_view_of(ws.schur_rows));
  }
  // Convergence alone is not enough, since a NaN or infinite deviance would carry into the
  // derivatives. A false here becomes status 1 in the Hessian route and false in the gradient
  // route.
  return out.converged && std::isfinite(out.deviance);
}

}  // namespace veltra::glmm::assembled
