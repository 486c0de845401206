/*
 * Evaluates the GLMM deviance in double arithmetic and picks the route: adaptive quadrature where
 * the model admits it, otherwise the Laplace approximation on the structured, packed or blocked
 * layout. The workspace overload gathers views of the workspace's buffers and hands them to the
 * general function, which settles beta and the prior weights before it branches. The Laplace
 * routes share one scratch, whose modes are both the starting point and the result of the inner
 * solve, so successive calls depend on each other. They also record the last penalized deviance
 * and count the solves that failed to converge.
 */
#include "glmm/deviance/laplace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "glmm/agq/agq.h"
#include "glmm/pirls/packed.h"
#include "glmm/deviance/structured.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::deviance {
namespace {

// Covariance parameters: the primary block, the nested block, every crossed block.
std::size_t theta_count(const lmm::LmmGroupings& g) { return g.n_theta(); }

}  // namespace

// One node is left to the Laplace route, so quadrature starts at nagq = 2. It also needs one to
// three random effects per group, a family code from 1 to 4 and no further grouping.
bool admits_quadrature(const DevianceData& data, std::uint8_t nagq) {
  const std::size_t q = data.groupings->q;
  return nagq >= 2 && q >= 1 && q <= 3 && data.family >= 1 && data.family <= 4 &&
         data.groupings->n_extra() == 0;
}

// The result views either the data's own weights or buf, so it lives only as long as the one it
// came from. A Gamma weight of 3 with dispersion 2 becomes 1.5 in buf, and the data's weights stay
// as they were.
std::span<const double> solve_prior_weights(const DevianceData& data, double dispersion,
                                            std::span<double> buf, std::size_t n) {
  if (data.prior_weights.size() < n) throw Fault("solve_prior_weights: prior weights shorter than n");
  // This return comes before the length check on buf, so a caller with unit dispersion or another
  // family may pass an empty buffer.
  if (dispersion == 1.0 || data.family_of().tag != spec::FamilyTag::Gamma) return data.prior_weights.first(n);
  if (buf.size() < n) throw Fault("solve_prior_weights: weights buffer shorter than n");
  for (std::size_t i = 0; i < n; ++i) buf[i] = data.prior_weights[i] / dispersion;
  return buf.first(n);
}

// beta_mode 0 takes beta from the tail of params; any other value profiles beta inside the Laplace
// solve, and 2 adds the exact profile.
double laplace_deviance(const DevianceData& data, std::uint8_t nagq, std::span<const double> params,
                        std::span<double> beta_out, workspace::PirlsScratch<double>& scratch,
                        double family_param, double dispersion, double tolerance,
                        const DevianceBuffers& buffers, std::span<double> weights_buf,
                        std::uint8_t beta_mode, bool tolerance_given, std::uint32_t& unconverged) {
  const lmm::LmmGroupings& g = *data.groupings;
  const std::size_t r = theta_count(g);
  const std::size_t p = data.n_fixed;
  const std::size_t n = data.n_rows;
  // params holds the covariance parameters first, then beta. With r = 3 and p = 2, entries 3 and 4
  // are copied into beta_out, which the solve reads from there.
  if (beta_mode == 0) {
    if (beta_out.size() < p || params.size() < r + p)
      throw Fault("laplace_deviance: range end beyond the parameters or the fixed effects");
    std::copy(params.begin() + static_cast<std::ptrdiff_t>(r),
              params.begin() + static_cast<std::ptrdiff_t>(r + p), beta_out.begin());
  }
  const spec::Family family = data.family_of();
  if (data.prior_weights.size() < n) throw Fault("laplace_deviance: prior weights shorter than n");
  const std::span<const double> pw = solve_prior_weights(data, dispersion, weights_buf, n);
  // This branch returns before a profile step is built, so none reaches the quadrature, and this
  // function updates neither last_pdev nor the unconverged count for it.
  if (admits_quadrature(data, nagq)) {
    if (data.layout != workspace::kLayoutBlocked)
      throw Fault("laplace_deviance: quadrature needs the blocked layout");
    const BlockedInputs in = blocked_inputs(data, family_param, tolerance, tolerance_given, pw);
    // Refilling the cached index is a counting sort over the rows, small beside the node sums,
    // and allocates only on the first evaluation.
    if (buffers.agq_rows != nullptr)
      agq::ClusterRowIndex::rebuild(*buffers.agq_rows, data.group_of_row.first(n), g.n_groups);
    return agq::agq_deviance<double>(in, params, beta_out, scratch, nullptr, nagq,
                                     buffers.agq_rows);
  }
  // Held means beta stays fixed during the solve. Only a non-zero beta_mode turns the profile on
  // and lends it the border buffers, which are views, so the solve works directly in the caller's
  // storage.
  pirls::BetaStep step = pirls::BetaStep::held();
  if (beta_mode != 0) {
    if (beta_out.size() < p) throw Fault("laplace_deviance: range end beyond the fixed effects");
    if (beta_mode == 2 && buffers.exact_profile == nullptr)
      throw Fault("laplace_deviance: the exact profile needs its buffers");
    step.profile = true;
    step.exact = beta_mode == 2 ? buffers.exact_profile : nullptr;
    step.coupling = buffers.coupling;
    step.solved_coupling = buffers.solved_coupling;
    step.border = buffers.border;
    step.border_grad = buffers.border_grad;
    step.beta_prev = buffers.beta_prev;
    step.solve_scratch = buffers.solve_scratch;
    step.border_at_mode = buffers.border_at_mode;
  }
  // Only the covariance part of params is needed and passed on here, since beta travels in
  // beta_out; the packed branch does the same.
  if (data.layout == workspace::kLayoutStructured) {
    if (buffers.structured == nullptr || buffers.pattern == nullptr)
      throw Fault("laplace_deviance: the structured layout needs its scratch");
    if (params.size() < r) throw Fault("laplace_deviance: range end beyond the parameters");
    StructuredInputs in = structured_inputs(data, family_param, tolerance, tolerance_given, pw);
    in.sparse_tail = workspace::tail_in_use(*buffers.pattern);
    workspace::StructuredScratch& sb = *buffers.structured;
    const StructuredBuffers<double> spans{sb.blocks, sb.coupling, sb.tail, sb.zl, sb.extra_lambdas};
    // Like the blocked route, the solve starts from the modes the caller left in the scratch.
    const LaplaceOutcome<double> out = structured_laplace_deviance<double>(
        in, params.first(r), beta_out, scratch, spans, *buffers.pattern, nullptr, step,
        buffers.schur_rows);
    // Stored whether or not the solve converged, so a reader must not take it as proof of a good
    // evaluation.
    scratch.last_pdev = out.penalized_deviance;
    if (counts_as_unconverged(out, family, tolerance_given, tolerance)) ++unconverged;
    return out.deviance;
  }
  if (data.layout == workspace::kLayoutPacked) {
    if (buffers.packed == nullptr) throw Fault("laplace_deviance: the packed layout needs its scratch");
    if (params.size() < r) throw Fault("laplace_deviance: range end beyond the parameters");
    workspace::PackedScratch& packed = *buffers.packed;
    // Lambda is filled first: fill_m_vals is not given theta, so it can depend on the new values
    // only through the packed scratch.
    pirls::packed::fill_lambda_values(packed, g, params.first(r));
    pirls::packed::fill_m_vals(packed, g, data.z_values, n);
    // Like the blocked route, the solve starts from the modes the caller left in the scratch.
    const pirls::packed::PackedProblem pb{family, g.n_re,     data.x, data.response,
                                          pw,     family_param, data.rows_flag != 0,
                                          data.offset, n};
    const pirls::PirlsOutcome<double> o = pirls::packed::pirls_solve_packed(
        pb, tolerance, tolerance_given, beta_out, step, scratch, packed, buffers.schur_rows);
    // The packed solver returns the parts, so the Laplace outcome is put together here. The two
    // flags are set before the deviance, which reads them.
    LaplaceOutcome<double> out;
    out.penalized_deviance = o.deviance + o.penalty;
    out.converged = o.converged;
    out.deviance_finite = std::isfinite(o.deviance);
    // A deviance of 100, a penalty of 5 and a half log-determinant of 1.5 give 105 + 3 = 108. A
    // failed or non-finite solve gives infinity, so a minimiser cannot prefer that point.
    out.deviance = out.converged && out.deviance_finite
                       ? out.penalized_deviance + 2.0 * o.half_logdet
                       : std::numeric_limits<double>::infinity();
    scratch.last_pdev = out.penalized_deviance;
    if (counts_as_unconverged(out, family, tolerance_given, tolerance)) ++unconverged;
    return out.deviance;
  }
  // Every layout other than structured and packed ends here. Unlike those two, this route receives
  // the whole of params.
  const BlockedInputs in = blocked_inputs(data, family_param, tolerance, tolerance_given, pw);
  const LaplaceOutcome<double> out = blocked_laplace_deviance<double>(
      in, params, beta_out, scratch, nullptr, step, buffers.schur_rows);
  scratch.last_pdev = out.penalized_deviance;
  if (counts_as_unconverged(out, family, tolerance_given, tolerance)) ++unconverged;
  return out.deviance;
}

// The weights are a separate argument because they may be the dispersion-scaled ones and not those
// in data. The fields are filled by position, so their order here must follow the struct.
BlockedInputs blocked_inputs(const DevianceData& data, double shape, double tolerance,
                             bool tolerance_given, std::span<const double> prior_weights) {
  return BlockedInputs{data.family_of(),  data.groupings, shape,         tolerance,
                       tolerance_given,   data.z_values,  data.x,        data.response,
                       prior_weights,     data.rows_flag != 0, data.group_of_row, data.offset,
                       data.n_rows};
}

// A non-finite deviance is not counted, nor is a miss under a caller's tolerance at or below the
// family default. If that default were 1e-6, a miss at a given 1e-8 would be ignored and one at
// 1e-4 counted; with no tolerance given, every finite miss counts.
bool counts_as_unconverged(const LaplaceOutcome<double>& outcome, spec::Family family,
                           bool tolerance_given, double tolerance) {
  return !outcome.converged && outcome.deviance_finite &&
         !(tolerance_given && tolerance <= pirls::default_tolerance(family));
}

// The result borrows from the workspace and the arguments, so both must outlive it. The row count
// is taken from y, and the other per-row inputs have to be at least that long.
DevianceData deviance_data(const workspace::GlmmWorkspace& ws, linalg::MatView x,
                           std::span<const double> y, std::span<const std::uint32_t> group_of_row) {
  DevianceData d;
  if (ws.offset) d.offset = std::span<const double>(*ws.offset);
  d.response = y;
  d.prior_weights = ws.prior_weights;
  d.group_of_row = group_of_row;
  d.z_values = ws.z_slopes;
  d.extra_codes = ws.extra_codes;
  d.n_rows = y.size();
  d.n_fixed = ws.n_beta;
  d.x = x;
  d.groupings = &ws.groupings;
  d.family = ws.family;
  d.link = ws.link;
  d.layout = ws.layout;
  d.rows_flag = ws.has_prior_weights;
  return d;
}

DevianceBuffers deviance_buffers(workspace::GlmmWorkspace& ws) {
  // The coupling B (G q x p) lives transposed in the p x G q matrix of the border scratch.
  Eigen::MatrixXd& bt = ws.border.coupling;
  // The packed layout's coupling runs over every mode.
  const bool packed = ws.layout == workspace::kLayoutPacked;
  // Ten groups with two effects each give 20 coupling rows.
  const std::size_t gq = packed ? ws.n_modes : ws.groupings.n_groups * ws.groupings.q;
  DevianceBuffers buffers{linalg::mut_view_of(ws.schur_rows), &ws.exact_profile};
  // The strides read the matrix transposed without a copy: with p = 3, entry (4, 2) of the view is
  // element 4 * 3 + 2 = 14, which is row 2 of column 4 in storage.
  buffers.coupling = {bt.data(), gq, static_cast<std::size_t>(bt.rows()), bt.rows(), 1};
  buffers.solved_coupling = linalg::mut_view_of(ws.border.solved.topRows(static_cast<Eigen::Index>(gq)));
  buffers.border = linalg::mut_view_of(ws.border.border);
  buffers.border_grad = ws.border.gradient;
  buffers.beta_prev = ws.beta_work;
  buffers.solve_scratch = ws.border.factor_mem.span();
  buffers.border_at_mode = ws.border.read_after;
  if (packed) buffers.packed = &ws.packed;
  // This must follow the general assignments, because it replaces the two coupling views. The
  // layout scratch pointers are set only for their own layout, and laplace_deviance checks them
  // before use.
  if (ws.layout == workspace::kLayoutStructured) {
    // The structured profile's coupling is p x (every mode), column-major.
    buffers.coupling = linalg::mut_view_of(bt);
    buffers.solved_coupling = linalg::mut_view_of(ws.border.solved);
    buffers.structured = &ws.structured;
    buffers.pattern = &ws.pattern;
  }
  buffers.agq_rows = &ws.agq_rows;
  return buffers;
}

// Runs on the workspace's own state: beta, the modes and the unconverged count are updated in
// place.
double laplace_deviance(workspace::GlmmWorkspace& ws, const DevianceData& data,
                        std::span<const double> params, std::uint8_t beta_mode) {
  const bool is_nb = data.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial);
  // The negative binomial passes its shape as the family parameter, the other families the
  // dispersion. The dispersion also goes in separately, for the Gamma weights.
  const double family_param = is_nb ? ws.nb_shape : ws.dispersion;
  const DevianceBuffers buffers = deviance_buffers(ws);
  // An unset tolerance is sent as 0.0 together with a false flag, so the flag, not the number,
  // says whether the caller chose one.
  return laplace_deviance(data, ws.nagq, params, ws.beta, ws.pirls, family_param, ws.dispersion,
                          ws.pirls_tol.value_or(0.0), buffers, ws.weights_work, beta_mode,
                          ws.pirls_tol.has_value(), ws.unconverged_solves);
}

}  // namespace veltra::glmm::deviance
