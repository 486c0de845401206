/*
 * Computes the gradient and Hessian of the deviance over (theta, beta) at the point in ws.se.eval
 * by running the deviance on hyper-dual numbers. The entry point folds a Gamma dispersion into the
 * weights, turns away what it does not serve and picks a template width that holds the parameters.
 * That width first solves for the modes in doubles, then starts the hyper-dual solve from them and
 * repeats passes until the derivatives settle. Buffers stay in the workspace for later calls of
 * equal width and shape. The result is 0 with outputs written, 1 for a failed or unsettled solve,
 * 2 for a case not served.
 */
#include "glmm/derivative.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "dual/dual.h"
#include "fault.h"
#include "glmm/agq.h"
#include "glmm/pirls.h"
#include "glmm/structured.h"
#include "glmm/structured_deviance.h"

namespace veltra::glmm::derivative {
namespace {

// With the first pass this allows 13 evaluations in run_hessian; running out returns 1 and leaves
// the gradient and Hessian unwritten.
constexpr std::size_t kMaxPasses = 12;    // passes after the first
constexpr double kPassAgreement = 1e-10;  // relative agreement of two successive passes
constexpr std::size_t kTailLimit = 500;   // structured tails above this are not served

// True for each pair except Poisson, whatever its link, and binomial with link 0. It switches on
// the dual step in run_hessian and selects the looser default tolerance in run_width.
bool observed_flag(spec::Family f) {
  const bool canonical = f.tag == spec::FamilyTag::Poisson ||
                         (f.tag == spec::FamilyTag::Binomial && f.link == 0);
  return !canonical;
}

// Quadrature needs at least two nodes, one to three random effects per group and no extra
// grouping; a fit outside these bounds goes to one of the two Laplace routes in evaluate.
bool quadrature_route(const workspace::GlmmWorkspace& ws) {
  const std::size_t q = ws.groupings.q;
  return ws.family >= 1 && ws.family <= 4 && q >= 1 && q <= 3 && ws.nagq >= 2 &&
         ws.groupings.n_extra() == 0;
}

// What the cached buffers were built for.
struct Shape {
  std::size_t p_total = 0, n_beta = 0, n_u = 0, n = 0, g = 0, q = 0, d = 0, t = 0;
  std::size_t coupling = 0;
  bool extras = false, observed = false;
  std::uint8_t nagq = 0;
  // The defaulted comparison covers each field, so a size added to the struct also forces a
  // rebuild when it changes.
  bool operator==(const Shape&) const = default;
};

// The width is part of the type, so a dynamic_cast of the workspace's cache to HyperBufs<N> gives
// null for buffers of another width. run_width relies on this as its width test.
template <std::size_t N>
struct HyperBufs final : workspace::HyperCache {
  using H = dual::HyperDual<static_cast<int>(N)>;
  Shape shape;
  workspace::PirlsScratch<H> scratch;
  pirls::DualStep<H> step;
  std::vector<H> params, beta;
  std::vector<H> blocks, coupling, tail, zl, extra_lambdas;  // structured layout
  workspace::StructuredPattern pattern;
  agq::ClusterRowIndex index;
  // saved_modes keeps the workspace's modes while the double solve overwrites them; modes_at
  // receives the modes that solve found, from which the hyper-dual passes start.
  std::vector<double> saved_modes, modes_at;
};

template <std::size_t N>
std::unique_ptr<HyperBufs<N>> build(const Shape& s, const workspace::GlmmWorkspace& ws,
                                    std::span<const std::uint32_t> cluster_ids) {
  using H = typename HyperBufs<N>::H;
  const H zero(0.0);
  auto b = std::make_unique<HyperBufs<N>>();
  b->shape = s;
  b->scratch = workspace::PirlsScratch<H>::for_shape(s.n, s.n_u, s.q, s.g, s.nagq);
  if (s.extras) {
    // Sizes have a floor of one element, so a zero dimension still leaves a buffer with a valid
    // first element.
    b->step.cluster_blocks.assign(std::max<std::size_t>(s.g * s.d * s.d, 1), zero);
    b->step.coupling.assign(std::max<std::size_t>(s.coupling, 1), zero);
    b->step.tail.assign(std::max<std::size_t>(s.t * s.t, 1), zero);
    b->step.step.assign(std::max<std::size_t>(s.n_u, 1), zero);
    b->blocks.assign(std::max<std::size_t>(s.g * s.d * s.d, 1), zero);
    b->coupling.assign(std::max<std::size_t>(s.coupling, 1), zero);
    b->tail.assign(std::max<std::size_t>(s.t * s.t, 1), zero);
    b->zl.assign(std::max<std::size_t>(s.n * s.d, 1), zero);
    b->extra_lambdas.assign(6, zero);
    // The hyper-dual passes hand the pattern on by mutable pointer, so they work on this copy
    // while the double solve uses the workspace's own.
    b->pattern = ws.pattern;
    b->pattern.csr_mask.reset();
  } else {
    b->step = pirls::DualStep<H>::blocked(s.g, s.q, 0, false);
  }
  b->params.assign(std::max<std::size_t>(s.p_total, 1), zero);
  b->beta.assign(std::max<std::size_t>(s.n_beta, 1), zero);
  b->index = agq::ClusterRowIndex::build(cluster_ids.first(s.n), s.g);
  b->saved_modes.assign(std::max<std::size_t>(s.n_u, 1), 0.0);
  b->modes_at.assign(s.n_u, 0.0);
  b->tag = static_cast<std::uint8_t>(N);
  return b;
}

// The deviance at the point over the scratch's number type T, with the fixed effects held.
template <class T>
bool evaluate(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data, double tolerance,
              std::span<const double> pw, std::span<const T> params, std::span<T> beta,
              workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step,
              const agq::ClusterRowIndex* index,
              deviance::StructuredBuffers<T> sbuf, workspace::StructuredPattern* pattern, T& value) {
  // Instantiated for double, with a null step, to find the modes, and for hyper-duals to carry
  // derivatives. Both instantiations choose their route by the same tests, so they evaluate the
  // same deviance.
  const lmm::LmmGroupings& g = *data.groupings;
  const std::size_t r = g.n_theta();
  const double shape = data.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial)
                           ? ws.nb_shape
                           : ws.dispersion;
  // This test comes before the Laplace routes. Only finiteness of the value is checked here, as
  // this route hands back a value and no convergence flag.
  if (quadrature_route(ws)) {
    const deviance::BlockedInputs in{data.family_of(), &g,     shape,         tolerance,
                                     true,             data.z_values, data.x, data.response,
                                     pw,               data.rows_flag != 0, data.group_of_row,
                                     data.offset,      data.n_rows};
    value = agq::agq_deviance<T>(in, params.first(r), beta, scratch, step, ws.nagq, index);
    return std::isfinite(scalar::value(value));
  }
  deviance::LaplaceOutcome<T> out;
  if (g.n_extra() > 0) {
    deviance::StructuredInputs in;
    in.family = data.family_of();
    in.groupings = &g;
    in.shape = shape;
    in.tolerance = tolerance;
    in.tolerance_given = true;
    in.slopes = data.z_values;
    in.extra_codes = data.extra_codes;
    in.x = data.x;
    in.y = data.response;
    in.prior_weights = pw;
    in.rows_flag = data.rows_flag != 0;
    in.cluster_ids = data.group_of_row;
    in.offset = data.offset;
    in.n = data.n_rows;
    out = deviance::structured_laplace_deviance<T>(in, params.first(r), beta, scratch, sbuf,
                                                   *pattern, step);
  } else {
    // This route takes params whole, while the other two get only its first r entries, theta. All
    // three take the fixed effects through beta as well, so both arrays must hold the same point.
    const deviance::BlockedInputs in{data.family_of(), &g,     shape,         tolerance,
                                     true,             data.z_values, data.x, data.response,
                                     pw,               data.rows_flag != 0, data.group_of_row,
                                     data.offset,      data.n_rows};
    out = deviance::blocked_laplace_deviance<T>(in, params, beta, scratch, step,
                                                pirls::BetaStep::held(), linalg::MutMatView{});
  }
  value = out.deviance;
  // An infinite or NaN deviance counts as a failure even where the solve reports convergence.
  return out.converged && std::isfinite(scalar::value(out.deviance));
}

// Expects modes_at to hold the modes at the point. They enter as constants with zero derivative
// parts, so the first pass starts from the right values but has yet to build up how the modes move
// with the parameters.
template <std::size_t N>
std::uint8_t run_hessian(HyperBufs<N>& b, workspace::GlmmWorkspace& ws,
                         const deviance::DevianceData& data, std::span<const double> pw,
                         std::span<const double> point, std::size_t p_total, double tolerance,
                         std::span<double> gradient, Eigen::Ref<Eigen::MatrixXd> hessian) {
  using H = typename HyperBufs<N>::H;
  const std::size_t r = ws.n_theta, n_beta = p_total - r, n_u = b.shape.n_u;
  const std::size_t packed = p_total * (p_total + 1) / 2;
  for (std::size_t i = 0; i < n_u; ++i) b.scratch.u[i] = H(b.modes_at[i]);
  b.step.enabled = b.shape.observed;
  b.step.min_evals = 3;
  // Gives parameter k a unit derivative in direction k and clears its other parts. Fixed effect j
  // appears both as params[r + j] and beta[j], and both copies must use direction r + j. The modes
  // in scratch.u are left alone here, so a later pass is not put back to the constant start.
  const auto seed = [&] {
    for (std::size_t k = 0; k < p_total; ++k) {
      b.params[k] = H(point[k]);
      b.params[k].grad[k] = 1.0;
    }
    for (std::size_t j = 0; j < n_beta; ++j) {
      b.beta[j] = H(point[r + j]);
      b.beta[j].grad[r + j] = 1.0;
    }
  };
  const deviance::StructuredBuffers<H> sbuf{b.blocks, b.coupling, b.tail, b.zl, b.extra_lambdas};
  const auto pass = [&](H& value) {
    seed();
    return evaluate<H>(ws, data, tolerance, pw, std::span<const H>(b.params.data(), p_total),
                       std::span<H>(b.beta.data(), n_beta), b.scratch, &b.step, &b.index, sbuf,
                       &b.pattern, value);
  };
  const auto write = [&](const H& value) {
    for (std::size_t k = 0; k < p_total; ++k) gradient[k] = value.grad[k];
    unpack_hessian(hessian, std::span<const double>(value.hess.data(), packed), p_total);
    return std::uint8_t{0};
  };
  H value(0.0);
  if (!pass(value)) return 1;
  // A pass that ends with a valid step is accepted at once; otherwise the loop below looks for
  // agreement between passes, with the minimum evaluation count lifted.
  if (b.step.valid) return write(value);
  b.step.min_evals = 0;
  bool have_previous = false, previous_valid = false;
  // Sized for the largest width: 12 gradient entries and 12 * 13 / 2 = 78 packed second
  // derivatives. A wider case in hyper_width needs larger arrays here.
  std::array<double, 12> prev_grad{};
  std::array<double, 78> prev_hess{};
  for (std::size_t k = 0; k < kMaxPasses; ++k) {
    if (!pass(value)) return 1;
    // Two valid passes in a row suffice without comparing numbers. The first pass of the loop has
    // no predecessor and cannot be accepted, so reaching the loop means at least three evaluations
    // in all.
    bool accept = have_previous && previous_valid && b.step.valid;
    if (!accept && have_previous) {
      accept = true;
      // The added 1 turns the test absolute for entries near zero: an entry of 99 may differ by
      // less than 100 * 1e-10 = 1e-8, an entry of 0 by less than 1e-10. A NaN fails the
      // comparison, so it does not count as agreement.
      for (std::size_t i = 0; i < p_total && accept; ++i)
        accept = std::fabs(value.grad[i] - prev_grad[i]) < (std::fabs(value.grad[i]) + 1.0) * kPassAgreement;
      for (std::size_t i = 0; i < packed && accept; ++i)
        accept = std::fabs(value.hess[i] - prev_hess[i]) < (std::fabs(value.hess[i]) + 1.0) * kPassAgreement;
    }
    if (accept) return write(value);
    for (std::size_t i = 0; i < p_total; ++i) prev_grad[i] = value.grad[i];
    for (std::size_t i = 0; i < packed; ++i) prev_hess[i] = value.hess[i];
    previous_valid = b.step.valid;
    have_previous = true;
  }
  return 1;
}

template <std::size_t N>
std::uint8_t run_width(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                       const Shape& shape, std::span<const double> pw, std::size_t p_total,
                       std::size_t n, std::span<double> gradient,
                       Eigen::Ref<Eigen::MatrixXd> hessian) {
  // The cache: reused while width and shape match.
  auto* cached = dynamic_cast<HyperBufs<N>*>(ws.se.hyper.get());
  if (cached == nullptr || !(cached->shape == shape)) {
    // The new buffers are built before the old ones are released, so both sets are in memory for a
    // moment when the shape changes.
    ws.se.hyper = std::shared_ptr<workspace::HyperCache>(build<N>(shape, ws, data.group_of_row));
    cached = dynamic_cast<HyperBufs<N>*>(ws.se.hyper.get());
  }
  if (cached == nullptr) throw Fault("laplace_hessian: just built or confirmed present above");
  HyperBufs<N>& b = *cached;
  // A tolerance set by the caller wins over both defaults. The same value serves the double solve
  // and the hyper-dual passes.
  const double tolerance =
      ws.pirls_tol.value_or(observed_flag(data.family_of()) ? 1e-8 : 1e-9);
  const std::span<const double> point(ws.se.eval.data(), p_total);
  // The double solve reads its fixed effects from ws.beta, which therefore still holds the point's
  // values after the call; the modes, in contrast, are put back.
  std::copy_n(point.begin() + static_cast<std::ptrdiff_t>(ws.n_theta), p_total - ws.n_theta,
              ws.beta.begin());
  const std::size_t m = std::max<std::size_t>(shape.n_u, 1);
  std::copy_n(ws.pirls.u.begin(), m, b.saved_modes.begin());
  // The modes at the point, over doubles, from the stored ones.
  double value = 0.0;
  const deviance::StructuredBuffers<double> sbuf{ws.structured.blocks, ws.structured.coupling,
                                                 ws.structured.tail, ws.structured.zl,
                                                 ws.structured.extra_lambdas};
  const bool ok = evaluate<double>(ws, data, tolerance, pw, point,
                                   std::span<double>(ws.beta.data(), p_total - ws.n_theta),
                                   ws.pirls, nullptr, &b.index, sbuf, &ws.pattern, value);
  (void)n;
  // The stored modes are restored on failure as well as on success, so the workspace does not keep
  // modes that belong to this point.
  if (!ok) {
    std::copy_n(b.saved_modes.begin(), m, ws.pirls.u.begin());
    return 1;
  }
  std::copy_n(ws.pirls.u.begin(), shape.n_u, b.modes_at.begin());
  std::copy_n(b.saved_modes.begin(), m, ws.pirls.u.begin());
  return run_hessian<N>(b, ws, data, pw, point, p_total, tolerance, gradient, hessian);
}

}  // namespace

// Rounds the parameter count up to an instantiated width: 7 gives 8, 9 gives 12, and 13 or more
// gives 0, which the caller reports as not served. Each nonzero result needs its case in the
// switch of laplace_hessian.
std::size_t hyper_width(std::size_t p_total) {
  if (p_total <= 4) return 4;
  if (p_total == 5) return 5;
  if (p_total == 6) return 6;
  if (p_total <= 8) return 8;
  if (p_total <= 12) return 12;
  return 0;
}

// Reads the lower triangle packed by rows and mirrors it. Entry (2, 1) sits at 2 * 3 / 2 + 1 = 4.
// Row packing also lets a smaller problem use a wider type: 7 parameters at width 8 read the first
// 28 of 36 values, exactly the leading 7 x 7 block.
void unpack_hessian(Eigen::Ref<Eigen::MatrixXd> matrix, std::span<const double> packed,
                    std::size_t n) {
  if (packed.size() < n * (n + 1) / 2 || static_cast<std::size_t>(matrix.rows()) < n ||
      static_cast<std::size_t>(matrix.cols()) < n)
    throw Fault("unpack_hessian: packed values or matrix shorter than n");
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const double v = packed[i * (i + 1) / 2 + j];
      matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      matrix(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
  }
}

std::uint8_t laplace_hessian(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                             std::size_t n_beta, std::size_t n, std::span<double> gradient,
                             Eigen::Ref<Eigen::MatrixXd> hessian) {
  const lmm::LmmGroupings& g = ws.groupings;
  // The Gamma dispersion folded into the prior weights for the call.
  std::span<const double> pw = data.prior_weights.first(n);
  // Declared at function scope because pw, and later d.prior_weights, point into it until the
  // solve returns.
  std::vector<double> folded;
  const double phi = ws.dispersion;
  const bool fold = data.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma) && !(phi == 1.0);
  if (fold) {
    folded.resize(n);
    // With phi = 2 a weight of 3 becomes 1.5. The dispersion is then set to 1 so that evaluate,
    // which passes it on as the shape, does not apply it a second time.
    for (std::size_t i = 0; i < n; ++i) folded[i] = data.prior_weights[i] / phi;
    pw = folded;
    ws.dispersion = 1.0;
  }
  // The destructor puts the dispersion back on each way out, including the early returns with 2
  // and a thrown Fault.
  struct Restore {
    workspace::GlmmWorkspace& ws;
    double phi;
    bool fold;
    ~Restore() {
      if (fold) ws.dispersion = phi;
    }
  } restore{ws, phi, fold};

  if (ws.layout == workspace::kLayoutPacked) return 2;
  const pirls::blocked_extras::StructuredDims dims = pirls::blocked_extras::StructuredDims::of(g);
  if (ws.layout == workspace::kLayoutStructured && dims.t > kTailLimit) return 2;
  const std::size_t p_total = ws.n_theta + n_beta;
  const std::size_t width = hyper_width(p_total);
  if (width == 0) return 2;
  // Checked after the cases not served, so those return 2 whatever the sizes of the output
  // buffers.
  if (gradient.size() < p_total || static_cast<std::size_t>(hessian.rows()) < p_total ||
      static_cast<std::size_t>(hessian.cols()) < p_total || ws.se.eval.size() < p_total)
    throw Fault("laplace_hessian: gradient, matrix or point shorter than P");

  Shape shape;
  shape.p_total = p_total;
  shape.n_beta = n_beta;
  shape.n_u = ws.n_modes;
  shape.n = n;
  shape.g = g.n_groups;
  shape.q = g.q;
  shape.d = dims.d();
  shape.t = dims.t;
  shape.extras = g.n_extra() > 0;
  shape.nagq = ws.nagq;
  shape.observed = observed_flag(data.family_of());
  // The smaller of two bounds sizes the coupling buffer: with d = 2, n = 100, g = 50 and t = 20 it
  // is 2 * min(600, 1000) = 1200 entries.
  shape.coupling = dims.d() * std::min(6 * n, dims.g * dims.t);

  // A shallow change to a copy: the caller's data keeps its own weights, while the solve sees the
  // folded ones.
  deviance::DevianceData d = data;
  d.prior_weights = pw;
  switch (width) {
    case 4: return run_width<4>(ws, d, shape, pw, p_total, n, gradient, hessian);
    case 5: return run_width<5>(ws, d, shape, pw, p_total, n, gradient, hessian);
    case 6: return run_width<6>(ws, d, shape, pw, p_total, n, gradient, hessian);
    case 8: return run_width<8>(ws, d, shape, pw, p_total, n, gradient, hessian);
    default: return run_width<12>(ws, d, shape, pw, p_total, n, gradient, hessian);
  }
}

}  // namespace veltra::glmm::derivative
