/*
 * Gives the gradient and Hessian of the deviance over (theta, beta) at ws.se.eval through
 * hyper-dual arithmetic. After the checks and the folding of a Gamma dispersion, the call goes to
 * the template width that fits the parameter count. There a solve in doubles finds the modes, the
 * workspace's own modes are put back, and hyper-dual passes from the found modes run until their
 * derivatives are accepted. The dual scratch lives in the workspace and is replaced when its tag
 * or shape no longer fits. Status 0 means outputs written, 1 a failed or unsettled solve, 2 a case
 * not served.
 */
#include "glmm/derivative/derivative.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "dual/dual.h"
#include "fault.h"
#include "glmm/agq/agq.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/assembled/exact_rules.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/pirls/pirls.h"
#include "glmm/pirls/structured.h"
#include "glmm/deviance/structured.h"

namespace veltra::glmm::derivative {
namespace {

constexpr std::size_t kMaxPasses = 12;    // passes after the first
constexpr double kPassAgreement = 1e-10;  // relative agreement of two successive passes

// Cache tag of the hyper-dual width (5..9 for 4, 5, 6, 8, 12).
constexpr std::uint8_t hyper_tag(std::size_t width) {
  return width == 4 ? 5 : width == 5 ? 6 : width == 6 ? 7 : width == 8 ? 8 : 9;
}

// The deviance at the point over the scratch's number type T, with the fixed effects held.
template <class T>
bool evaluate(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data, double tolerance,
              std::span<const double> pw, std::span<const T> params, std::span<T> beta,
              workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step,
              const agq::ClusterRowIndex* index,
              deviance::StructuredBuffers<T> sbuf, workspace::StructuredPattern* pattern, T& value) {
  // The double solve and the hyper-dual passes both come through here, so a change of route
  // applies to both and the modes found by the first remain a fit start for the second.
  const lmm::LmmGroupings& g = *data.groupings;
  const std::size_t r = g.n_theta();
  const double shape = data.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial)
                           ? ws.nb_shape
                           : ws.dispersion;
  // Quadrature is tried first and judged by a finite value alone; the Laplace routes below must
  // also report convergence.
  if (deviance::admits_quadrature(data, ws.nagq)) {
    const deviance::BlockedInputs in = deviance::blocked_inputs(data, shape, tolerance, true, pw);
    value = agq::agq_deviance<T>(in, params.first(r), beta, scratch, step, ws.nagq, index);
    return std::isfinite(scalar::value(value));
  }
  deviance::LaplaceOutcome<T> out;
  if (g.n_extra() > 0) {
    const deviance::StructuredInputs in = deviance::structured_inputs(data, shape, tolerance, true, pw);
    out = deviance::structured_laplace_deviance<T>(in, params.first(r), beta, scratch, sbuf,
                                                   *pattern, step);
  } else {
    const deviance::BlockedInputs in = deviance::blocked_inputs(data, shape, tolerance, true, pw);
    // Here params goes in whole, while the other routes get only theta, its first r entries. The
    // fixed effects are held at beta, so the solve moves only the modes.
    out = deviance::blocked_laplace_deviance<T>(in, params, beta, scratch, step,
                                                pirls::BetaStep::held(), linalg::MutMatView{});
  }
  value = out.deviance;
  return out.converged && std::isfinite(scalar::value(out.deviance));
}

template <int N>
std::uint8_t run_hessian(derivative::GlmmDualScratch& sc, workspace::GlmmWorkspace& ws,
                         const deviance::DevianceData& data, std::span<const double> pw,
                         std::span<const double> point, std::size_t p_total, bool observed,
                         double tolerance, std::span<double> gradient,
                         Eigen::Ref<Eigen::MatrixXd> hessian) {
  using H = dual::HyperDual<N>;
  // The scratch must have been built for this same N; run_width ensures it by comparing the tag
  // before the call.
  GlmmDualBufs<H>& b = sc.as<H>();
  const std::size_t r = ws.n_theta, n_beta = p_total - r, n_u = ws.n_modes;
  const std::size_t packed = p_total * (p_total + 1) / 2;
  // The modes enter as constants. Their dependence on the parameters has to come out of the
  // passes, which is why a converged value alone does not end the work.
  for (std::size_t i = 0; i < n_u; ++i) b.pirls.u[i] = H(sc.mode_bufs.point_modes[i]);
  b.step.enabled = observed;
  b.step.min_evals = 3;
  // Runs before each pass and resets parameters and fixed effects to the point, with one unit
  // derivative each. With r = 2, beta[0] and params[2] both carry direction 2. The modes are not
  // reset.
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
  DualStructured<H>& st = b.structured;
  const deviance::StructuredBuffers<H> sbuf{st.blocks, st.coupling, st.tail, st.zl_rows,
                                            st.extra_lambdas};
  const auto pass = [&](H& value) {
    seed();
    return evaluate<H>(ws, data, tolerance, pw, std::span<const H>(b.params.data(), p_total),
                       std::span<H>(b.beta.data(), n_beta), b.pirls, &b.step, &sc.index, sbuf,
                       &ws.pattern, value);
  };
  const auto write = [&](const H& value) {
    for (std::size_t k = 0; k < p_total; ++k) gradient[k] = value.grad[k];
    unpack_hessian(hessian, std::span<const double>(value.hess.data(), packed), p_total);
    return std::uint8_t{0};
  };
  H value(0.0);
  if (!pass(value)) return 1;
  // The quick way out: one pass with a valid step is enough. Failing that, the loop runs with no
  // minimum evaluation count.
  if (b.step.valid) return write(value);
  b.step.min_evals = 0;
  bool have_previous = false, previous_valid = false;
  // These hold the largest width, 12 first derivatives and 78 packed second ones, so they must
  // grow with any wider case.
  std::array<double, 12> prev_grad{};
  std::array<double, 78> prev_hess{};
  for (std::size_t k = 0; k < kMaxPasses; ++k) {
    if (!pass(value)) return 1;
    // Accepts on two successive valid steps, or else on agreement of all first and second
    // derivatives below. The loop's first pass has nothing to compare with and is only recorded.
    bool accept = have_previous && previous_valid && b.step.valid;
    if (!accept && have_previous) {
      accept = true;
      // The bound is relative for large entries and absolute near zero: an entry of 999 may move
      // by less than 1e-7. One entry out of bounds, or a NaN, calls for another pass.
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
  // The pass limit was reached without acceptance; the caller's gradient and Hessian have not been
  // touched.
  return 1;
}

template <int N>
std::uint8_t run_width(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                       const DualShape& shape, std::span<const double> pw, std::size_t p_total,
                       std::span<double> gradient, Eigen::Ref<Eigen::MatrixXd> hessian) {
  // The cache: reused while width and shape match, else replaced.
  const std::uint8_t tag = hyper_tag(static_cast<std::size_t>(N));
  std::unique_ptr<GlmmDualScratch>& slot = ws.se.hyper;
  // The null test must come first, since the other two read through the pointer. The tag stands
  // for the width, and the shape for the sizes the buffers were built with.
  if (!slot || slot->tag != tag || !slot->matches_shape(shape)) {
    // The replacement is complete before the old scratch is destroyed, so a build that throws
    // leaves the earlier one in place.
    slot = std::make_unique<GlmmDualScratch>(
        GlmmDualScratch::build(tag, shape, data.group_of_row.first(shape.n)));
  }
  if (!slot) throw Fault("laplace_hessian: just built or confirmed present above");
  GlmmDualScratch& sc = *slot;
  const double tolerance = assembled::exact_tolerance(ws.pirls_tol, data.family_of());
  const std::span<const double> point(ws.se.eval.data(), p_total);
  const std::size_t n_beta = p_total - ws.n_theta;
  // The fixed effects of the point stay in ws.beta after the call; only the modes are saved and
  // restored.
  std::copy_n(point.begin() + static_cast<std::ptrdiff_t>(ws.n_theta), n_beta, ws.beta.begin());
  const std::size_t m = std::max<std::size_t>(ws.n_modes, 1);
  std::vector<double>& saved = sc.mode_bufs.saved_modes;
  // The double solve works in place on ws.pirls.u, so the stored modes are copied out first and
  // put back on both the failing and the succeeding path.
  std::copy_n(ws.pirls.u.begin(), m, saved.begin());
  // The modes at the point, over doubles, from the stored ones.
  double value = 0.0;
  const deviance::StructuredBuffers<double> sbuf{ws.structured.blocks, ws.structured.coupling,
                                                 ws.structured.tail, ws.structured.zl,
                                                 ws.structured.extra_lambdas};
  const bool ok = evaluate<double>(ws, data, tolerance, pw, point,
                                   std::span<double>(ws.beta.data(), n_beta), ws.pirls, nullptr,
                                   &sc.index, sbuf, &ws.pattern, value);
  if (!ok) {
    std::copy_n(saved.begin(), m, ws.pirls.u.begin());
    return 1;
  }
  // The found modes must be copied before the next line overwrites them with the saved ones.
  std::copy_n(ws.pirls.u.begin(), ws.n_modes, sc.mode_bufs.point_modes.begin());
  std::copy_n(saved.begin(), m, ws.pirls.u.begin());
  return run_hessian<N>(sc, ws, data, pw, point, p_total, shape.observed, tolerance, gradient,
                        hessian);
}

}  // namespace

// The smallest instantiated width that holds the parameters: 3 runs at width 4, 7 at 8, 10 at 12.
// Zero marks more than 12 parameters, for which laplace_hessian returns 2.
std::size_t hyper_width(std::size_t p_total) {
  if (p_total <= 4) return 4;
  if (p_total == 5) return 5;
  if (p_total == 6) return 6;
  if (p_total <= 8) return 8;
  if (p_total <= 12) return 12;
  return 0;
}

// Fills both triangles from the lower one packed by rows, where entry (3, 1) is at 3 * 4 / 2 + 1 =
// 7. Only the leading n x n block is written; a larger matrix keeps its other entries.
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
  std::vector<double> folded;
  const double phi = ws.dispersion;
  const bool fold = data.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma) && !(phi == 1.0);
  // The weights are divided by phi and the dispersion set to 1 together: with phi = 4 a weight of
  // 2 becomes 0.5, and evaluate then reads a dispersion of 1. Doing only one of the two would
  // change the deviance.
  if (fold) {
    folded.resize(n);
    for (std::size_t i = 0; i < n; ++i) folded[i] = data.prior_weights[i] / phi;
    pw = folded;
    ws.dispersion = 1.0;
  }
  // Must be constructed before the first return below, as each later exit, a thrown Fault
  // included, relies on it to put the dispersion back.
  struct Restore {
    workspace::GlmmWorkspace& ws;
    double phi;
    bool fold;
    ~Restore() {
      if (fold) ws.dispersion = phi;
    }
  } restore{ws, phi, fold};

  // From here to the width test the cases not served return 2, before any buffer size is checked
  // and before beta or the modes are changed.
  if (ws.layout == workspace::kLayoutPacked) return 2;
  const pirls::blocked_extras::StructuredDims dims = pirls::blocked_extras::StructuredDims::of(g);
  if (ws.layout == workspace::kLayoutStructured && dims.t > assembled::kExactTailLimit) return 2;
  const std::size_t p_total = ws.n_theta + n_beta;
  const std::size_t width = hyper_width(p_total);
  if (width == 0) return 2;
  if (gradient.size() < p_total || static_cast<std::size_t>(hessian.rows()) < p_total ||
      static_cast<std::size_t>(hessian.cols()) < p_total || ws.se.eval.size() < p_total)
    throw Fault("laplace_hessian: gradient, matrix or point shorter than P");

  DualShape shape;
  shape.params = p_total;
  shape.n_beta = n_beta;
  shape.h = ws.n_modes;
  shape.n = n;
  shape.g = g.n_groups;
  shape.q = g.q;
  shape.d = dims.d();
  shape.t = dims.t;
  shape.extras = g.n_extra() > 0;
  shape.nagq = ws.nagq;
  // The observed-information Newton step of the dual solves: the pairs other than Poisson and
  // binomial-logit, whose observed and Fisher weights coincide.
  shape.observed = assembled::own_factor(data.family_of());
  // Taken from the workspace's current pattern, so a change in its coupling count becomes part of
  // the shape that the cached scratch is matched against.
  shape.c_known = ws.pattern.full_coupling_count(g.n_groups);

  deviance::DevianceData d = data;
  d.prior_weights = pw;
  // The default stands for width 12, since a width of 0 has already returned.
  switch (width) {
    case 4: return run_width<4>(ws, d, shape, pw, p_total, gradient, hessian);
    case 5: return run_width<5>(ws, d, shape, pw, p_total, gradient, hessian);
    case 6: return run_width<6>(ws, d, shape, pw, p_total, gradient, hessian);
    case 8: return run_width<8>(ws, d, shape, pw, p_total, gradient, hessian);
    default: return run_width<12>(ws, d, shape, pw, p_total, gradient, hessian);
  }
}

}  // namespace veltra::glmm::derivative
