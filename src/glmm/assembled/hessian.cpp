/*
 * Computes the gradient and Hessian of the Laplace deviance by running a mode solve and a
 * closed-form gradient in dual numbers, one group of N parameters per pass. Both drivers follow
 * the same path: seed the parameters, solve for the modes, assemble, compare the new columns with
 * those already in the output matrix, then overwrite them. The modes and factors left in the
 * scratch by a solve are what the assembly reads, so nothing may touch them in between. One driver
 * takes all rows together, optionally streamed in ranges; the other works through blocks of whole
 * clusters and sums their shares.
 */
#include "glmm/assembled/hessian.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "fault.h"
#include "glmm/assembled/assemble.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/deviance/laplace.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/pirls/stream_rows.h"
#include "glmm/pirls/structured.h"
#include "glmm/deviance/structured.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::assembled {
namespace {

// Twelve iterations per pass at most; columns settle when every slot moved by less than
// (|slot| + 1) 1e-10 between two iterations.
constexpr int kPassIterations = 12;
constexpr double kSettle = 1e-10;

// Gives parameter s0 + k a unit derivative in slot k and every other parameter a zero one. Beta is
// copied from the seeded parameters, not from the point, so a seed on a fixed effect also reaches
// the linear predictor.
template <int N>
void seed_pass(std::span<dual::Dual<N>> params, std::span<dual::Dual<N>> beta,
               std::span<const double> point, std::size_t s0, std::size_t w, std::size_t n_theta) {
  for (std::size_t j = 0; j < params.size(); ++j) {
    dual::Dual<N> v(point[j]);
    if (j >= s0 && j < s0 + w) v.grad[j - s0] = 1.0;
    params[j] = v;
  }
  std::copy_n(params.begin() + static_cast<std::ptrdiff_t>(n_theta), beta.size(), beta.begin());
}

// Whether the pass's columns settled against the ones written by the previous iteration.
template <int N>
bool settled(std::span<const dual::Dual<N>> g, linalg::MutMatView h, std::size_t s0, std::size_t w) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    for (std::size_t s = 0; s < w; ++s) {
      const double now = g[i].grad[s], before = h(i, s0 + s);
      // The comparison is negated so that a NaN on either side counts as not settled. For a slot
      // of 99 the allowed change is 100 * 1e-10 = 1e-8; for a slot near zero it is about 1e-10.
      if (!(std::fabs(now - before) < (std::fabs(now) + 1.0) * kSettle)) return false;
    }
  }
  return true;
}

// Row i of column s0 + s is the derivative of gradient entry i by parameter s0 + s. These entries
// are also the memory of the previous iteration, so settled must read them before this overwrites
// them.
template <int N>
void write_columns(std::span<const dual::Dual<N>> g, linalg::MutMatView h, std::size_t s0,
                   std::size_t w) {
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t s = 0; s < w; ++s) h(i, s0 + s) = g[i].grad[s];
}

template <int N>
void write_gradient(std::span<const dual::Dual<N>> g, std::span<double> out) {
  // The shorter length rules, so a caller that passes an empty span gets no gradient and no error.
  const std::size_t m = std::min(g.size(), out.size());
  for (std::size_t k = 0; k < m; ++k) out[k] = g[k].val;
}


// The structured dual solve with its rows streamed in ranges of the stream's row block: the
// system is zeroed and rebuilt range by range at every evaluation, so no dual per-row value of
// more than one range is held. The loop is the structured PIRLS (accept when pdev rose by at
// most tol (|pdev| + 1), else halve towards the last accepted modes, 16 times at most; 200
// evaluations; converged when |pdev after the step - the previous one| < tol (|.| + 1) once
// min_evals evaluations are made), with the exact step of the observed-weight system when the
// record is enabled; the final evaluation uses observed weights.
template <int N>
deviance::LaplaceOutcome<dual::Dual<N>> streamed_solve(derivative::GlmmDualBufs<dual::Dual<N>>& b,
                                                        const HessianInputs& in,
                                                        std::span<const dual::Dual<N>> params,
                                                        std::span<const dual::Dual<N>> beta) {
  using T = dual::Dual<N>;
  using namespace pirls::blocked_extras;
  const lmm::LmmGroupings& g = *in.groupings;
  const StructuredDims dims = StructuredDims::of(g);
  const std::size_t nu = dims.n_modes(), d = dims.d(), q = dims.q, n = in.n, gq = dims.g * q;
  const std::size_t block = b.stream->row_block;
  workspace::StructuredPattern& pt = *in.pattern;
  workspace::PirlsScratch<T>& s = b.pirls;
  pirls::DualStep<T>& step = b.step;
  StreamRows<T>& rows = *b.stream;
  deviance::LaplaceOutcome<T> failed;
  // The infinite deviance makes the caller's finiteness test reject this outcome as well as its
  // convergence test.
  failed.deviance = T(std::numeric_limits<double>::infinity());
  failed.penalized_deviance = failed.deviance;
  // A zero row block is refused here because the sweep advances by it and would never reach n.
  if (s.u.size() < nu || s.u_prev.size() < nu || s.rhs.size() < nu || block == 0)
    throw Fault("streamed structured solve: buffers shorter than the modes");

  // Lambda, the crossed lambdas and every row's crossed entries (all groupings kept), the
  // coupling index for them.
  workspace::build_packed_m<T>(g, params, in.slopes, in.extra_codes, s.lambda, in.cluster_ids, {},
                               b.structured.extra_lambdas, pt.extra_cols, pt.extra_counts, n);
  // The index is rebuilt when no mask is recorded or when it was built for a non-zero mask.
  // Storing 0 afterwards lets the following solves of all passes reuse it.
  if (!pt.csr_mask || *pt.csr_mask != 0) {
    pirls::build_coupling_csr(in.cluster_ids, pt.extra_cols, pt.extra_counts, dims.g, n,
                              pt.coupling_cols, pt.coupling_ptr, pt.extra_slots);
    pt.csr_mask = 0;
  }
  std::copy_n(s.lambda.begin(), q * q, rows.primary_lambda.begin());
  const T nested_lambda = g.nested ? params[g.nested->theta_offset] : T(0.0);
  // Until an evaluation is accepted the last accepted modes are zero, so a start that clamps or
  // overflows is halved towards zero.
  std::fill_n(s.u_prev.begin(), nu, T(0.0));
  // Reset for every solve; one failed exact factorisation below clears it for the rest of this
  // solve.
  step.valid = true;

  StreamSource<T> src;
  src.dims = dims;
  src.family = in.family;
  src.family_param = in.shape;
  src.x = in.x;
  src.beta = beta;
  src.offset = in.offset;
  src.y = in.y;
  src.pw = in.prior_weights;
  src.slopes = in.slopes;
  src.row_cluster = in.cluster_ids;
  src.extra_codes = in.extra_codes;
  if (g.nested) src.nested_index = g.nested->extra;
  src.nested_lambda = nested_lambda;
  src.extra_lambdas = b.structured.extra_lambdas;
  src.extra_cols = pt.extra_cols;
  src.extra_counts = pt.extra_counts;
  src.extra_slots = pt.extra_slots;
  // This is a view of the live modes, so every sweep sees the latest step or halving without src
  // being set up again.
  src.u = std::span<const T>(s.u).first(nu);
  const std::span<T> blocks = b.structured.blocks, coupling = b.structured.coupling,
                     tail = b.structured.tail, rhs = std::span<T>(s.rhs).first(nu);
  const std::uint8_t pass_option = in.rows_flag ? 1 : 0;

  // One sweep: the system rebuilt from every range; the value part of the deviance sum and the
  // clamp flag.
  const auto sweep = [&](bool observed, pirls::DualStep<T>* stp) {
    // The ranges add into the system, so it must be cleared first. This also removes the factor
    // and the solution that the previous evaluation left in the same buffers.
    stream_zero<T>(dims, pt.coupling_ptr, blocks, coupling, tail, rhs, nu, stp);
    double dev = 0.0;
    bool flag = false;
    // With n = 10 and a block of 4 the ranges are [0, 4), [4, 8) and [8, 10). Each range must be
    // scattered before the next fill, which reuses the same row buffers.
    for (std::size_t first = 0; first < n; first += block) {
      const std::size_t end = std::min(n, first + block);
      const StreamFillResult<T> r = stream_fill<T>(rows, src, first, end, observed, pass_option);
      // Only the value is summed: the deviance steers acceptance and convergence, while the
      // derivatives travel through the modes.
      dev += scalar::value(r.deviance);
      flag = flag || r.flag;
      stream_scatter<T>(rows, src, pt.coupling_ptr, first, end, blocks, coupling, tail, rhs, stp,
                        in.rows_flag);
    }
    return std::pair{dev, flag};
  };
  // Identity on the diagonals, then the structured factor: its half log-determinant or none.
  const auto factor = [&](std::span<T> bl, std::span<T> cp, std::span<T> tl) {
    // Cluster c's d x d block starts at c d d; with d = 2, c = 1 and k = 1 the diagonal entry is 4
    // + 2 + 1 = 7. The identity is the penalty's part of the system and may be added only once per
    // sweep, since the factor then replaces the blocks.
    for (std::size_t c = 0; c < dims.g; ++c)
      for (std::size_t k = 0; k < d; ++k) bl[c * d * d + k * d + k] += T(1.0);
    for (std::size_t k = 0; k < dims.t; ++k) tl[k * dims.t + k] += T(1.0);
    return structured_factor<T>(dims, bl, cp, tl, pt.coupling_cols, pt.coupling_ptr, nullptr);
  };
  // Mode order (u) from system order (rhs, steps): cluster c's slot k at c d + k.
  const auto mode_of = [&](std::size_t sys) {
    // The system keeps a cluster's primary and nested slots together, while u lists all primary
    // modes first, then all nested ones; the tail agrees in both. With 3 clusters, q = 1 and 2
    // nested slots (d = 3), system slot 5 is cluster 1, k = 2, so its mode is 3 + 1 * 2 + 1 = 6.
    if (sys >= dims.g * d) return sys;
    const std::size_t c = sys / d, k = sys % d;
    return k < q ? c * q + k : gq + c * dims.np + (k - q);
  };
  const auto norm2 = [&] {
    double v = 0.0;
    for (std::size_t j = 0; j < nu; ++j) v += scalar::value(s.u[j]) * scalar::value(s.u[j]);
    return v;
  };
  const double tol = in.tolerance;
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite prev lets the first finite, unclamped evaluation through. An infinite prev2 keeps
  // the first accepted step from passing the convergence test, so two accepted evaluations are
  // needed even when min_evals is 0.
  double prev = inf, prev2 = inf;
  std::size_t since_accept = 0;
  bool converged = false;
  for (std::size_t e = 0; e < 200 && !converged; ++e) {
    pirls::DualStep<T>* stp = step.enabled ? &step : nullptr;
    const auto [dev, flag] = sweep(false, stp);
    const double pdev = dev + norm2();
    ++since_accept;
    // A clamped row or a non-finite value is rejected like a rise of the penalised deviance. The
    // finiteness test is needed because a NaN would compare false and be accepted.
    if (flag || !std::isfinite(pdev) || pdev - prev > tol * (std::fabs(pdev) + 1.0)) {
      // The count is 1 at the first evaluation after an accepted one, so the 17th rejection in a
      // row gives up after 16 halvings.
      if (since_accept >= 17) return failed;
      // The average is taken in duals, so the derivative parts are halved back together with the
      // values. The accepted modes in u_prev stay as they are.
      for (std::size_t j = 0; j < nu; ++j) s.u[j] = (s.u[j] + s.u_prev[j]) * T(0.5);
      continue;
    }
    since_accept = 0;
    std::copy_n(s.u.begin(), nu, s.u_prev.begin());
    // Subtracting the modes adds the penalty's gradient and completes the right-hand side. It is
    // in system order, hence the mapping.
    for (std::size_t k = 0; k < nu; ++k) rhs[k] -= s.u[mode_of(k)];
    // The copy must be taken now, because the Fisher solve below overwrites rhs with its own step.
    if (stp != nullptr) std::copy(rhs.begin(), rhs.end(), step.step.begin());
    // This system is factored even when the exact step is enabled, since its direction is the
    // fallback.
    if (!factor(blocks, coupling, tail)) return failed;
    structured_ainv_solve<T>(dims, blocks, coupling, tail, pt.coupling_cols, pt.coupling_ptr, nullptr, rhs);
    std::span<const T> dir = rhs;
    if (stp != nullptr) {
      // If the observed-weight system cannot be factored, dir keeps the Fisher step and the solve
      // goes on. Clearing valid tells the caller not to trust the derivatives after a single
      // iteration.
      if (factor(step.cluster_blocks, step.coupling, step.tail)) {
        const std::span<T> sv(step.step.data(), nu);
        structured_ainv_solve<T>(dims, step.cluster_blocks, step.coupling, step.tail, pt.coupling_cols,
                                 pt.coupling_ptr, nullptr, sv);
        dir = sv;
      } else {
        step.valid = false;
      }
    }
    // The step is applied in duals, which is how the modes gain their derivatives by the seeded
    // parameters.
    for (std::size_t k = 0; k < nu; ++k) s.u[mode_of(k)] += dir[k];
    // The penalty is that of the stepped modes, while dev is still the sum from the sweep before
    // the step, so the test costs no extra sweep.
    const double pdev2 = dev + norm2();
    // The test sees values only, and modes that start at the solution pass it almost at once. The
    // minimum number of evaluations gives the derivative parts time to follow; rejected
    // evaluations count towards it.
    converged = e + 1 >= step.min_evals && std::fabs(pdev2 - prev2) < tol * (std::fabs(pdev2) + 1.0);
    prev = pdev;
    prev2 = pdev2;
  }
  if (!converged) return failed;
  // The buffers still hold the factor from before the last step. This sweep rebuilds the system at
  // the final modes with observed weights, and the factor made from it is the one the assembly
  // reads.
  const auto [dev, flag] = sweep(true, nullptr);
  if (flag) return failed;
  const std::optional<T> half = factor(blocks, coupling, tail);
  if (!half) return failed;
  deviance::LaplaceOutcome<T> out;
  out.penalized_deviance = T(dev + norm2());
  // The log-determinant enters as twice its half. The outcome is built from plain values, so it
  // carries no derivatives; the caller only tests it.
  out.deviance = T(std::isfinite(dev) ? dev + norm2() + 2.0 * scalar::value(*half) : inf);
  out.converged = true;
  out.deviance_finite = std::isfinite(dev);
  return out;
}

}  // namespace

// The fields are set by position, and several neighbours have the same span type, so a change of
// order in the target struct would still compile but swap data. The literal true marks the
// tolerance as given.
deviance::BlockedInputs blocked_inputs(const HessianInputs& in) {
  return deviance::BlockedInputs{in.family,   in.groupings,      in.shape,     in.tolerance,
                                 true,        in.slopes,         in.x,         in.y,
                                 in.prior_weights, in.rows_flag, in.cluster_ids, in.offset,
                                 in.n};
}

deviance::StructuredInputs structured_inputs(const HessianInputs& in) {
  deviance::StructuredInputs s;
  s.family = in.family;
  s.groupings = in.groupings;
  s.shape = in.shape;
  s.tolerance = in.tolerance;
  s.tolerance_given = true;
  s.slopes = in.slopes;
  s.extra_codes = in.extra_codes;
  s.x = in.x;
  s.y = in.y;
  s.prior_weights = in.prior_weights;
  s.rows_flag = in.rows_flag;
  s.cluster_ids = in.cluster_ids;
  s.offset = in.offset;
  s.n = in.n;
  s.sparse_tail = nullptr;  // the assembly reads a dense tail factor
  return s;
}

template <int N>
std::uint8_t run_assembled_hessian(derivative::GlmmDualBufs<dual::Dual<N>>& b,
                                   const HessianInputs& in, std::span<const double> point,
                                   std::span<const double> modes, std::size_t n_theta,
                                   std::size_t n_beta, std::span<double> grad_out,
                                   linalg::MutMatView hess_out) {
  using T = dual::Dual<N>;
  const std::size_t np = n_theta + n_beta;
  // Without parameters there is nothing to differentiate: the outputs stay untouched and the
  // buffer checks are skipped.
  if (np == 0) return 0;
  const lmm::LmmGroupings& g = *in.groupings;
  const bool extras = g.n_extra() > 0;
  const std::size_t h = modes.size();
  if (b.params.size() < np || b.beta.size() < n_beta || b.dual_grad.size() < np ||
      b.pirls.u.size() < h || point.size() < np || hess_out.rows < np || hess_out.cols < np ||
      (extras && in.pattern == nullptr))
    throw Fault("run_assembled_hessian: buffers shorter than the shape");
  const bool exact = own_factor(in.family);
  const std::span<T> params(b.params.data(), np), beta(b.beta.data(), n_beta);
  const std::span<T> grad(b.dual_grad.data(), np);

  const deviance::BlockedInputs bin = blocked_inputs(in);
  const deviance::StructuredInputs sin = structured_inputs(in);
  const deviance::StructuredBuffers<T> sbuf{b.structured.blocks, b.structured.coupling,
                                            b.structured.tail, b.structured.zl_rows,
                                            b.structured.extra_lambdas};

  // The plain factor is lent to the step record for this call only.
  struct PlainLoan {
    // The step record lives on in the cached scratch, while the lent spans point into the caller's
    // memory. The destructor clears them on every return and on a throw, so no later call sees
    // views of a finished one.
    pirls::DualStep<T>& step;
    ~PlainLoan() {
      step.plain_blocks = {};
      step.plain_coupling = {};
      step.plain_tail = {};
    }
  } loan{b.step};
  // The scratch build sizes plain_work; a record without it takes the iterative way.
  const bool linearised = extras && !b.stream && !exact && !in.plain_tail.empty() &&
                          b.step.plain_work.size() >= h;

  for (std::size_t s0 = 0; s0 < np; s0 += N) {
    // With 10 parameters and N = 4 the passes start at 0, 4 and 8 with widths 4, 4 and 2; the two
    // spare slots of the last pass keep zero seeds and are never written out.
    const std::size_t w = std::min<std::size_t>(N, np - s0);
    seed_pass<N>(params, beta, point, s0, w, n_theta);
    // Each pass restarts from the plain modes with zero derivatives, because those left by the
    // pass before belong to other parameters.
    for (std::size_t j = 0; j < h; ++j) b.pirls.u[j] = T(modes[j]);
    b.step.enabled = exact;
    // The factor is lent again for each pass, since a failed linearised solve may have withdrawn
    // it during the one before.
    if (linearised) {
      b.step.plain_blocks = in.plain_blocks;
      b.step.plain_coupling = in.plain_coupling;
      b.step.plain_tail = in.plain_tail;
    }
    for (int it = 0; it < kPassIterations; ++it) {
      b.step.min_evals = it == 0 ? 3 : 0;
      if (in.iterations != nullptr) ++*in.iterations;
      deviance::LaplaceOutcome<T> out;
      if (b.stream) {
        out = streamed_solve<N>(b, in, params, beta);
      } else if (extras) {
        out = deviance::structured_laplace_deviance<T>(sin, params, beta, b.pirls, sbuf,
                                                       *in.pattern, &b.step);
        // The failed attempt may have moved the modes, so they are restored before the same solve
        // runs without the plain factor. The factor stays withdrawn for the remaining iterations
        // of this pass.
        if (!out.converged && !b.step.plain_tail.empty()) {
          b.step.plain_blocks = {};
          b.step.plain_coupling = {};
          b.step.plain_tail = {};
          for (std::size_t j = 0; j < h; ++j) b.pirls.u[j] = T(modes[j]);
          out = deviance::structured_laplace_deviance<T>(sin, params, beta, b.pirls, sbuf,
                                                         *in.pattern, &b.step);
        }
      } else {
        out = deviance::blocked_laplace_deviance<T>(bin, params, beta, b.pirls, &b.step,
                                                    pirls::BetaStep::held(), {});
      }
      if (!out.converged || !std::isfinite(scalar::value(out.deviance))) return 1;
      AssembleInputs<T> a;
      a.groupings = in.groupings;
      a.family = in.family;
      a.x = in.x;
      a.y = in.y;
      a.cluster = in.cluster_ids;
      a.family_param = in.shape;
      a.nested_levels = in.extra_codes;
      a.params = point;
      a.slopes = in.slopes;
      a.prior_weights = in.prior_weights;
      a.u = std::span<const T>(b.pirls.u).first(h);
      RowStream<T> row_stream;
      // Rows held in full are read from where the solve left them. A streamed solve keeps one
      // range at a time, so the assembly gets the means to produce them again instead.
      if (!b.stream) {
        a.eta = std::span<const T>(b.pirls.eta).first(in.n);
        a.mu = std::span<const T>(b.pirls.mu).first(in.n);
        a.weights = std::span<const T>(b.pirls.weights).first(in.n);
      } else {
        // The assembly re-streams the rows from the solved modes.
        row_stream.mode = g.nested ? 1 : 0;
        row_stream.nested_index = g.nested ? g.nested->extra : 0;
        row_stream.rows = b.stream.get();
        row_stream.beta = beta;
        row_stream.nested_lambda = g.nested ? params[g.nested->theta_offset] : T(0.0);
        row_stream.offset = in.offset;
        row_stream.first = 0;
        row_stream.end = 0;
        row_stream.pass_option = in.rows_flag ? 1 : 0;
      }
      if (extras) {
        const workspace::StructuredPattern& pt = *in.pattern;
        if (!b.stream) a.zl = b.structured.zl_rows;
        a.factors = b.structured.blocks;
        a.coupling = b.structured.coupling;
        a.coupling_ptr = pt.coupling_ptr;
        a.coupling_cols = pt.coupling_cols;
        a.tail_factor = b.structured.tail;
        a.extra_lambdas = b.structured.extra_lambdas;
        a.extra_cols = pt.extra_cols;
        a.extra_slots = pt.extra_slots;
        a.extra_counts = pt.extra_counts;
      } else {
        a.zl = b.pirls.zl_rows;
        a.factors = b.pirls.blocks;
      }
      a.n_theta = n_theta;
      a.n_beta = n_beta;
      a.n = in.n;
      if (!assemble<T>(a, b.asm_bufs, grad, b.stream ? &row_stream : nullptr)) return 2;
      // At iteration 0 the output holds nothing from this pass to compare with, so the validity of
      // the exact step decides. Later the comparison must run before the columns are overwritten.
      const bool done = it == 0 ? b.step.valid : settled<N>(grad, hess_out, s0, w);
      write_columns<N>(grad, hess_out, s0, w);
      if (done) break;
      // The unsettled columns have already been written, so after a status 1 the output matrix may
      // be partly filled.
      if (it + 1 == kPassIterations) return 1;
    }
    // The value parts do not depend on which parameters are seeded, so the first pass supplies the
    // whole gradient.
    if (s0 == 0) write_gradient<N>(grad, grad_out);
  }
  return 0;
}

template <int N>
std::uint8_t run_assembled_hessian_blocked(derivative::GlmmDualBufs<dual::Dual<N>>& b,
                                           agq::ClusterRowIndex& index, std::size_t block_rows,
                                           const HessianInputs& in, std::span<const double> point,
                                           std::span<const double> modes, std::size_t n_theta,
                                           std::size_t n_beta, std::span<double> grad_out,
                                           linalg::MutMatView hess_out) {
  using T = dual::Dual<N>;
  if (!b.row_block) return 2;
  // The record is moved out of the scratch for the length of the call, and b.row_block is empty
  // meanwhile.
  std::unique_ptr<RowBlockBufs<T>> rb = std::move(b.row_block);
  // Hands the record back on every exit, including a throw; otherwise the next call would find
  // none and return 2.
  struct PutBack {
    derivative::GlmmDualBufs<T>& b;
    std::unique_ptr<RowBlockBufs<T>>& rb;
    ~PutBack() { b.row_block = std::move(rb); }
  } put_back{b, rb};
  const lmm::LmmGroupings& g = *in.groupings;
  const std::size_t np = n_theta + n_beta, q = g.q, n = in.n, nq = g.n_groups * q;
  const bool exact = own_factor(in.family);
  agq::ClusterRowIndex::rebuild(index, in.cluster_ids.first(n), g.n_groups);
  // Fills row_blocks with cluster ranges [c0, c1) and returns the largest row and cluster counts,
  // which size the buffers once for all blocks.
  const derivative::RowBlockPartition part =
      derivative::row_block_partition(index.offsets, g.n_groups, block_rows, rb->row_blocks);
  rb->ensure(part.max_rows, part.max_clusters);
  if (in.offset && rb->row_opt.size() < rb->max_rows) rb->row_opt.assign(rb->max_rows, 0.0);
  // The copy is made once and kept in the record. Only its group and mode counts are rewritten per
  // block, so the caller's groupings stay unchanged and the other fields must hold for every call
  // that uses this record.
  if (!rb->groupings) rb->groupings = g;
  // This return comes after the index and the block buffers are set up, so a call without
  // parameters still prepares both.
  if (np == 0) return 0;
  if (b.params.size() < np || b.beta.size() < n_beta || b.dual_grad.size() < np ||
      b.pirls.u.size() < nq || rb->param_duals.size() < np || point.size() < np ||
      modes.size() < nq || hess_out.rows < np || hess_out.cols < np ||
      (q > 1 && in.slopes.size() < n * (q - 1)))
    throw Fault("run_assembled_hessian_blocked: buffers shorter than the shape");
  const std::span<T> params(b.params.data(), np), beta(b.beta.data(), n_beta);
  const std::span<T> grad(b.dual_grad.data(), np), block_grad(rb->param_duals.data(), np);
  lmm::LmmGroupings& gb = *rb->groupings;
  // The column stride is the allocated row count, not that of the current block: with 8 rows
  // allocated and 5 in use, column 1 starts at element 8.
  const std::size_t ld = static_cast<std::size_t>(rb->x_rows_a.rows());

  for (std::size_t s0 = 0; s0 < np; s0 += N) {
    const std::size_t w = std::min<std::size_t>(N, np - s0);
    seed_pass<N>(params, beta, point, s0, w, n_theta);
    for (std::size_t j = 0; j < nq; ++j) b.pirls.u[j] = T(modes[j]);
    rb->step.enabled = exact;
    for (int it = 0; it < kPassIterations; ++it) {
      // The blocks add their shares, so the sum has to start from zero at every iteration.
      std::fill(grad.begin(), grad.end(), T(0.0));
      if (in.iterations != nullptr) ++*in.iterations;
      bool all_valid = true;
      for (const auto& [c0, c1] : rb->row_blocks) {
        const std::uint32_t first = index.offsets[c0], end = index.offsets[c1];
        const std::size_t nl = end - first;
        for (std::size_t l = 0; l < nl; ++l) {
          // Here l counts rows within the block and i is the row in the caller's data; the index
          // brings the rows of one cluster together wherever they stand.
          const std::uint32_t i = index.rows[first + l];
          for (std::size_t j = 0; j < n_beta; ++j)
            rb->x_rows_a(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(j)) = in.x(i, j);
          rb->row_buf_a[l] = in.y[i];
          rb->row_buf_b[l] = in.prior_weights[i];
          for (std::size_t s = 0; s + 1 < q; ++s) rb->row_slopes[l * (q - 1) + s] = in.slopes[i * (q - 1) + s];
          if (in.offset) rb->row_opt[l] = (*in.offset)[i];
          // Clusters are renumbered from zero within the block: with c0 = 3, cluster 5 becomes 2.
          rb->row_idx[l] = in.cluster_ids[i] - static_cast<std::uint32_t>(c0);
        }
        // The counts must match the renumbered clusters, because the solve and the assembly both
        // read their shape from gb.
        gb.n_groups = c1 - c0;
        gb.n_re = (c1 - c0) * q;
        // The block's modes are the slice starting at c0 q, for example at 6 for c0 = 3 and q = 2.
        // They include the derivatives from the previous iteration, which makes this a warm start.
        std::copy_n(b.pirls.u.begin() + static_cast<std::ptrdiff_t>(c0 * q), (c1 - c0) * q,
                    rb->pirls.u.begin());
        rb->step.min_evals = it == 0 ? 3 : 0;
        std::optional<std::span<const double>> offset;
        if (in.offset) offset = std::span<const double>(rb->row_opt).first(nl);
        const linalg::MatView xb = linalg::MatView::col_major(rb->x_rows_a.data(), nl, n_beta, ld);
        const deviance::BlockedInputs bin{in.family,
                                          &gb,
                                          in.shape,
                                          in.tolerance,
                                          true,
                                          std::span<const double>(rb->row_slopes).first(nl * (q - 1)),
                                          xb,
                                          std::span<const double>(rb->row_buf_a).first(nl),
                                          std::span<const double>(rb->row_buf_b).first(nl),
                                          in.rows_flag,
                                          std::span<const std::uint32_t>(rb->row_idx).first(nl),
                                          offset,
                                          nl};
        const deviance::LaplaceOutcome<T> out = deviance::blocked_laplace_deviance<T>(
            bin, params, beta, rb->pirls, &rb->step, pirls::BetaStep::held(), {});
        // One block that fails ends the whole run, as the sum would lack its share.
        if (!out.converged || !std::isfinite(scalar::value(out.deviance))) return 1;
        // The next block reuses the same step record, so its flag has to be collected here.
        all_valid = all_valid && rb->step.valid;
        // The solved modes go back to the full vector, since the next block overwrites the local
        // ones and the next iteration starts from them.
        std::copy_n(rb->pirls.u.begin(), (c1 - c0) * q,
                    b.pirls.u.begin() + static_cast<std::ptrdiff_t>(c0 * q));
        AssembleInputs<T> a;
        a.groupings = &gb;
        a.family = in.family;
        a.x = xb;
        a.y = bin.y;
        a.cluster = bin.cluster_ids;
        a.family_param = in.shape;
        a.params = point;
        a.slopes = bin.slopes;
        a.prior_weights = bin.prior_weights;
        a.eta = std::span<const T>(rb->pirls.eta).first(nl);
        a.mu = std::span<const T>(rb->pirls.mu).first(nl);
        a.weights = std::span<const T>(rb->pirls.weights).first(nl);
        a.u = std::span<const T>(rb->pirls.u).first((c1 - c0) * q);
        a.zl = std::span<const T>(rb->pirls.zl_rows).first(nl * q);
        a.factors = std::span<const T>(rb->pirls.blocks).first(std::max<std::size_t>((c1 - c0) * q * q, 1));
        a.n_theta = n_theta;
        a.n_beta = n_beta;
        a.n = nl;
        if (!assemble<T>(a, rb->asm_bufs, block_grad)) return 2;
        // No mode is shared between clusters in this layout, so the deviance is a sum over
        // clusters, and so are its gradient and the Hessian columns.
        for (std::size_t k = 0; k < np; ++k) grad[k] += block_grad[k];
      }
      // Settling is judged on the sums over all blocks, so every block is solved again while any
      // column still moves.
      const bool done = it == 0 ? all_valid : settled<N>(grad, hess_out, s0, w);
      write_columns<N>(grad, hess_out, s0, w);
      if (done) break;
      if (it + 1 == kPassIterations) return 1;
    }
    if (s0 == 0) write_gradient<N>(grad, grad_out);
  }
  return 0;
}

// The template bodies are defined in this source file, so other sources can link only the widths
// instantiated below. A new N needs its own line here for both drivers.
#define VELTRA_ASSEMBLED_HESSIAN(N)                                                            \
  template std::uint8_t run_assembled_hessian<N>(                                              \
      derivative::GlmmDualBufs<dual::Dual<N>>&, const HessianInputs&, std::span<const double>, \
      std::span<const double>, std::size_t, std::size_t, std::span<double>, linalg::MutMatView); \
  template std::uint8_t run_assembled_hessian_blocked<N>(                                      \
      derivative::GlmmDualBufs<dual::Dual<N>>&, agq::ClusterRowIndex&, std::size_t,            \
      const HessianInputs&, std::span<const double>, std::span<const double>, std::size_t,     \
      std::size_t, std::span<double>, linalg::MutMatView);
VELTRA_ASSEMBLED_HESSIAN(4)
VELTRA_ASSEMBLED_HESSIAN(5)
VELTRA_ASSEMBLED_HESSIAN(6)
VELTRA_ASSEMBLED_HESSIAN(8)
VELTRA_ASSEMBLED_HESSIAN(12)
#undef VELTRA_ASSEMBLED_HESSIAN

}  // namespace veltra::glmm::assembled
