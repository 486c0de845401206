/*
 * Builds the complete workspace of a GLMM fit from the model's groupings, so that the solves and
 * searches that follow find their memory sized. A kernel layout comes first, either from
 * choose_layout or from the caller, and from_groupings then derives one set of counts, the start
 * vectors and bounds, and a search plan from it. Both optimizers are built from the plan before
 * the workspace, which takes them in its constructor. The groupings move in next, because the
 * packed scratch and the slope buffer are sized from the copy the workspace holds.
 * quadrature_gradient works on a finished workspace and creates its scratch on first use.
 */
#include "glmm/workspace/workspace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "family/family.h"
#include "lmm/budget.h"

namespace veltra::glmm::workspace {
namespace {

constexpr std::size_t at_least_1(std::size_t v) { return v < 1 ? 1 : v; }

Eigen::MatrixXd zeros(std::size_t r, std::size_t c) {
  return Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}

// Solver::build reports a refused configuration by an empty result, which becomes a Fault here, so
// callers receive a usable solver or an exception.
optim::bobyqa::Solver build_solver(std::size_t n, const optim::bobyqa::Config& config) {
  auto solver = optim::bobyqa::Solver::build(n, config);
  if (!solver) throw Fault("BOBYQA config constants are valid by construction");
  return std::move(*solver);
}

// Total crossed levels (groupings not nested within the primary one).
std::size_t crossed_levels(const lmm::LmmGroupings& g) {
  std::size_t total = 0;
  for (const auto& c : g.crossed) total += c.levels;
  return total;
}

// lambda_values holds the primary q x q block at 0, then the nested block, then the crossed ones,
// while the offsets are indexed by extra grouping and so may not ascend. With q = 2, a nested
// grouping of 1 effect and a crossed one of 2, the blocks start at 0, 4 and 5 and the length is 9.
// The matrices and the sparse form stay empty here.
PackedScratch packed_for(const lmm::LmmGroupings& g, std::size_t n, std::size_t nu) {
  PackedScratch s;
  const std::size_t q = g.q;
  s.lambda_offsets.assign(g.n_extra(), 0);
  std::size_t next = q * q;
  std::size_t extra_width = 0;
  if (g.nested) {
    s.lambda_offsets[g.nested->extra] = next;
    next += g.nested->q * g.nested->q;
  }
  for (const auto& c : g.crossed) {
    s.lambda_offsets[c.extra] = next;
    next += c.q * c.q;
  }
  for (std::size_t k : g.extra_q) extra_width += k;
  s.lambda_values.assign(at_least_1(next), 0.0);
  // A row has one slot per primary effect and one per effect of each extra grouping: q = 2 with
  // extras of 1 and 2 effects gives 5 slots.
  s.stride = q + extra_width;
  s.cols.assign(n * s.stride, std::numeric_limits<std::uint32_t>::max());
  s.m_vals.assign(n * s.stride, 0.0);
  s.factor_mem = AlignedDoubles(nu < 2 ? 8 : nu);
  return s;
}


// The counts of the model's shape that every size below is taken from.
struct Shape {
  std::size_t n = 0, p = 0;
  std::size_t n_theta = 0, nu = 0, n_groups = 0, q = 0, np = 0;
  std::size_t d = 0, t_size = 0;  // cluster block and crossed tail of layouts 0 and 1
  bool disp = false;              // a log-dispersion entry follows the fixed effects
  std::size_t n_all = 0, m = 0;   // joint and covariance-stage parameter counts
  std::size_t n_s = 0;            // rows of the structured pattern (0 unless structured)
};

// The packed layout has no quadrature; the other kernels cannot carry slopes on extra groupings.
std::uint8_t quadrature_order(const lmm::LmmGroupings& g, std::uint8_t nagq_asked,
                              std::uint8_t layout) {
  // The packed layout turns any requested order into 1 without an error. choose_layout sends
  // slope-carrying extras to the packed layout, so the Fault can only reach callers that pass
  // another layout to from_groupings themselves.
  std::uint8_t nagq = nagq_asked;
  if (layout == kLayoutPacked) {
    nagq = 1;
  } else if (g.extra_slopes_any) {
    throw Fault("blocked and structured GLMM kernels cannot fit a slope-carrying extra grouping");
  }
  return nagq;
}

Shape shape_counts(const lmm::LmmGroupings& g, spec::FamilyTag tag, std::size_t p, std::size_t n,
                   std::uint8_t layout) {
  Shape s;
  s.n = n;
  s.p = p;
  s.n_theta = g.n_theta();
  s.nu = g.n_re;
  s.n_groups = g.n_groups;
  s.q = g.q;
  s.np = g.np;
  const std::size_t k_nested = g.nested ? g.nested->q : 0;
  s.d = layout == kLayoutPacked ? 0 : s.q + s.np;
  // The tail is what remains of the modes once each cluster's own are taken out: 37 modes in 10
  // clusters with q = 1, np = 2 and k_nested = 1 leave 37 - 10 * 3 = 7, with d = 3. The
  // subtraction is unsigned, so nu must cover the clusters' modes. Since d counts np without
  // k_nested, the two agree only for one effect per nested level.
  s.t_size = layout == kLayoutPacked ? 0 : s.nu - s.n_groups * (s.q + s.np * k_nested);
  s.disp = tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::NegativeBinomial;
  // With 1 theta, 3 fixed effects and a Gamma response, n_all is 5 and m is 2; a Poisson response
  // gives 4 and 1.
  s.n_all = s.n_theta + p + (s.disp ? 1 : 0);
  s.m = s.n_theta + (s.disp ? 1 : 0);
  s.n_s = layout == kLayoutStructured ? n : 0;
  return s;
}

struct StartBounds {
  std::vector<double> start, lower, upper;
};

// theta from the groupings, beta free, then the family's log-dispersion entry.
StartBounds full_vectors(const lmm::LmmGroupings& g, spec::FamilyTag tag, std::size_t n_theta,
                         std::size_t p) {
  // The order theta, beta, dispersion is relied on by take_start_and_bounds, which looks for the
  // dispersion at n_theta + p. The resizes append to the theta entries, so beta starts at 0
  // without bounds.
  const lmm::ThetaStartBounds tb = g.blind_theta_and_bounds();
  StartBounds v{tb.start, tb.lower, tb.upper};
  std::vector<double>& start = v.start;
  std::vector<double>& lower = v.lower;
  std::vector<double>& upper = v.upper;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  start.resize(n_theta + p, 0.0);
  lower.resize(n_theta + p, -kInf);
  upper.resize(n_theta + p, kInf);
  if (tag == spec::FamilyTag::Gamma) {
    // The entry is on the log scale, so 0 starts the dispersion at 1.
    start.push_back(0.0);
    lower.push_back(-kGammaLogDispBound);
    upper.push_back(kGammaLogDispBound);
  } else if (tag == spec::FamilyTag::NegativeBinomial) {
    start.push_back(0.0);
    lower.push_back(kNbLogShapeLower);
    upper.push_back(kNbLogShapeUpper);
  }
  return v;
}

// How the outer driver searches: the profile mode, the gradient switches and the joint trust radius.
struct Plan {
  std::uint8_t profile_mode = 0;
  bool grad = false;
  double joint_rhobeg = 0.2;
};

// The first row that applies.
Plan plan_for(const lmm::LmmGroupings& g, spec::FamilyTag tag, std::uint8_t link,
              std::uint8_t nagq, std::uint8_t layout, const Shape& s) {
  // The tests run from special to general, and a case that meets none keeps the initial values:
  // quadrature with q above 1 or on the structured layout gets mode 0, no gradient and radius 0.2.
  // Mode 2 is the one for which the exact-profile row and mode buffers get their full size.
  const std::size_t n_theta = s.n_theta, q = s.q, p = s.p;
  std::uint8_t profile_mode = 0;
  bool grad = false;
  double joint_rhobeg = 0.2;
  if (nagq == 1 && (layout == kLayoutBlocked || layout == kLayoutStructured)) {
    profile_mode = 2;
    joint_rhobeg = 0.03;
    if (tag == spec::FamilyTag::Binomial || tag == spec::FamilyTag::Poisson ||
        tag == spec::FamilyTag::Gamma) {
      // The structured layout's closed-form gradient inverts its crossed tail, which is
      // affordable up to 500 columns.
      grad = n_theta > 1 && (layout == kLayoutBlocked || s.t_size <= 500);
    }
  } else if (nagq >= 2 && q == 1 && layout == kLayoutBlocked) {
    profile_mode = 0;
    // The quadrature gradient is limited to a single grouping factor, and for binomial responses
    // it leaves out link 2, the cloglog.
    grad = g.n_extra() == 0 && (tag == spec::FamilyTag::Poisson ||
                                (tag == spec::FamilyTag::Binomial && link != 2));
    joint_rhobeg = 0.2;
  } else if (nagq <= 1) {
    // The packed layout ends up here, its order being 1. Five fixed effects, or three theta
    // entries, select mode 1 with the small radius; p = 4 with n_theta = 2 still gets mode 0 and
    // 0.2.
    profile_mode = (p > 4 || n_theta > 2) ? 1 : 0;
    joint_rhobeg = profile_mode == 1 ? 0.03 : 0.2;
  }
  return {profile_mode, grad, joint_rhobeg};
}

optim::bobyqa::Config joint_config_for(std::size_t n_all, double joint_rhobeg) {
  optim::bobyqa::Config joint_config;
  // BOBYQA needs between n + 2 and (n + 1)(n + 2) / 2 interpolation points; 2n + 1 lies in that
  // range from n = 1 on, where it equals the upper limit of 3.
  joint_config.npt = 2 * n_all + 1;
  joint_config.rhobeg = joint_rhobeg;
  joint_config.rhoend = 3e-6;
  // A target of minus infinity is never reached by a finite objective, so the search cannot end
  // early on it. The overrides come last so that the defaults above do not overwrite them.
  joint_config.target = -std::numeric_limits<double>::infinity();
  lmm::apply_campaign_overrides(joint_config, n_all);
  return joint_config;
}

optim::bobyqa::Config theta_config_for(std::size_t m) {
  optim::bobyqa::Config theta_config;
  // From three parameters on, fewer points than 2m + 1 are used, which shortens the initial
  // sampling: m = 3 gives 6 instead of 7 and m = 4 gives 7 instead of 9, both still at least m +
  // 2.
  theta_config.npt = m < 3 ? 2 * m + 1 : (3 * m + 1) / 2 + 1;
  theta_config.rhobeg = 0.2;
  theta_config.rhoend = 3e-6;
  theta_config.target = -std::numeric_limits<double>::infinity();
  lmm::apply_campaign_overrides(theta_config, m);
  return theta_config;
}

// The covariance stage sees theta and the log-dispersion entry; the joint search sees everything.
void take_start_and_bounds(GlmmWorkspace& ws, StartBounds&& v, const Shape& s) {
  const std::size_t n_theta = s.n_theta, p = s.p;
  std::vector<double>& start = v.start;
  std::vector<double>& lower = v.lower;
  std::vector<double>& upper = v.upper;
  ws.theta_params.assign(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n_theta));
  ws.theta_lower.assign(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(n_theta));
  ws.theta_upper.assign(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(n_theta));
  // The covariance stage skips beta: with 2 theta entries and 3 fixed effects it takes entries 0,
  // 1 and 5 of the full vectors. These copies must precede the moves below, which empty v.
  if (s.disp) {
    ws.theta_params.push_back(start[n_theta + p]);
    ws.theta_lower.push_back(lower[n_theta + p]);
    ws.theta_upper.push_back(upper[n_theta + p]);
  }
  ws.params = std::move(start);
  ws.lower = std::move(lower);
  ws.upper = std::move(upper);
}

// The inner solves' buffers: PIRLS, design rows, and the structured layout's blocks and pattern.
void size_solve_buffers(GlmmWorkspace& ws, const Shape& s, std::uint8_t nagq, std::uint8_t layout,
                        spec::Family family) {
  const std::size_t n = s.n, p = s.p, nu = s.nu, q = s.q, n_groups = s.n_groups, d = s.d;
  const std::size_t t_size = s.t_size, n_s = s.n_s;
  ws.pirls = PirlsScratch<double>::for_shape(n, nu, q, n_groups, nagq);
  if (layout != kLayoutPacked) {
    ws.pirls.x_rows.assign(n * p, 0.0);
    ws.pirls.border_rows.assign(nu * p, 0.0);
    // The values a pass's kernels share: the probit's densities, the cloglog's exponentials.
    if (family.tag == spec::FamilyTag::Binomial && family.link != 0) {
      // Probit needs one shared value per row, the other non-default link kSlots of them; with
      // link 0 the vector stays empty.
      ws.pirls.pass_values.assign(family.link == 1 ? n : family::CloglogRows::kSlots * n, 0.0);
    }
  }
  // The primary intercept is not stored, hence q - 1, which requires q to be at least 1. The width
  // must match what fill_z_f64 writes per row.
  std::size_t slope_width = q - 1;
  for (const auto& list : ws.groupings.extra_slopes) slope_width += list.size();
  ws.z_slopes.assign(n * slope_width, 0.0);
  ws.prior_weights.assign(n, 1.0);
  ws.weights_work.assign(n, 1.0);
  ws.mode_best.assign(at_least_1(nu), 0.0);
  ws.schur_rows = zeros(n, p);

  // A row meets at most 6 crossed levels, so the rows create at most 6n cluster-tail pairs, and
  // there are no more than n_groups * t_size distinct ones; each pair takes d values. For n = 100,
  // 10 clusters, 20 tail columns and d = 3 that is 3 * min(600, 200) = 600. The packed layout has
  // d = 0 and keeps a single element.
  const std::size_t coupling_len = d * std::min(6 * n, n_groups * t_size);
  ws.structured.blocks.assign(at_least_1(n_groups * d * d), 0.0);
  ws.structured.coupling.assign(at_least_1(coupling_len), 0.0);
  ws.structured.tail.assign(at_least_1(t_size * t_size), 0.0);
  // n_s is 0 outside the structured layout, which reduces this and the pattern's per-row lists to
  // one element.
  ws.structured.zl.assign(at_least_1(n_s * d), 0.0);
  ws.structured.extra_lambdas.assign(6, 0.0);
  ws.pattern.extra_cols.assign(at_least_1(6 * n_s), 0);
  ws.pattern.extra_counts.assign(at_least_1(n_s), 0);
  ws.pattern.coupling_cols.assign(at_least_1(6 * n_s), 0);
  ws.pattern.coupling_ptr.assign(n_groups + 1, 0);
  ws.pattern.extra_slots.assign(at_least_1(6 * n_s), 0);
}

// The fixed-effect border of the profiled steps and the fixed-effect vectors of the driver.
void size_border(GlmmWorkspace& ws, const Shape& s) {
  const std::size_t p = s.p, nu1 = at_least_1(s.nu);
  ws.border.gradient.assign(p, 0.0);
  ws.border.border = zeros(p, p);
  ws.border.coupling = zeros(p, nu1);
  ws.border.solved = zeros(nu1, p);
  ws.border.step = zeros(p, p);
  ws.border.factor_mem = AlignedDoubles(p);

  for (auto* v : {&ws.beta_hat, &ws.beta_work, &ws.beta, &ws.beta_best, &ws.beta_first})
    v->assign(p, 0.0);
  ws.mode_first.assign(nu1, 0.0);
}

// The per-row and per-mode lists of the exact profile stay minimal unless that plan runs.
void size_exact_profile(pirls::ExactProfileBufs& e, const Shape& s, bool exact) {
  const std::size_t n = s.n, p = s.p, nu = s.nu, n_groups = s.n_groups, d = s.d;
  const std::size_t t_size = s.t_size, nu1 = at_least_1(nu);
  const std::size_t coupling_len = d * std::min(6 * n, n_groups * t_size);
  // Without the exact plan these lists keep one element instead of none, so their storage exists
  // but must not be indexed by row or mode.
  const auto exact_len = [exact](std::size_t len) { return exact ? at_least_1(len) : 1; };
  e.ld_grad_mode.assign(nu1, 0.0);
  e.ld_grad_beta.assign(p, 0.0);
  e.mode_anchor.assign(nu1, 0.0);
  e.tail_inv.assign(at_least_1(t_size * t_size), 0.0);
  e.spare.assign(at_least_1(t_size), 0.0);
  e.cluster_corr.assign(at_least_1(n_groups * d * d), 0.0);
  e.coupling_sinv.assign(at_least_1(coupling_len), 0.0);
  e.cluster_factors.assign(at_least_1(n_groups * d * d), 0.0);
  e.curvature_matrix = zeros(p, p);
  e.border_copy = zeros(p, p);
  e.plain_matrix = zeros(p, p);
  e.rhs_copy.assign(p, 0.0);
  e.secular_work.assign(p, 0.0);
  e.plain_step.assign(p, 0.0);
  e.leverages.assign(exact_len(n), 0.0);
  e.work_a.assign(exact_len(n), 0.0);
  e.mode_response.assign(exact_len(nu * p), 0.0);
  e.work_b.assign(exact_len(p * p), 0.0);
  e.work_c.assign(exact_len(p), 0.0);
  // One packed triangle per cluster and fixed effect: d = 3 takes 6 values. The product d * (d +
  // 1) is even, so the division is exact.
  e.work_d.assign(exact_len(p * n_groups * d * (d + 1) / 2), 0.0);
  e.exact_flag = 0;
}

// Inference, estimates and standard errors at the end of a fit.
void size_inference(GlmmWorkspace& ws, const Shape& s) {
  const std::size_t n = s.n, p = s.p, n_theta = s.n_theta, nu1 = at_least_1(s.nu);
  const std::size_t tp = at_least_1(n_theta + p);
  ws.inference.joint = zeros(tp, tp);
  for (auto* mtx : {&ws.inference.beta_a, &ws.inference.beta_b, &ws.inference.beta_c,
                    &ws.inference.beta_d})
    *mtx = zeros(p, p);
  // NaN marks a covariance that has not been computed, where zeros would read as a perfectly known
  // theta.
  ws.inference.theta_cov = nan_matrix(n_theta);
  ws.inference.joint_vec.assign(n_theta + p, 0.0);
  ws.inference.rows.assign(n, 0.0);
  for (auto* v : {&ws.inference.beta_1, &ws.inference.beta_2, &ws.inference.beta_3,
                  &ws.inference.beta_4})
    v->assign(p, 0.0);
  ws.estimates = GlmmEstimates::for_shape(n, p, n_theta);
  ws.se_center.assign(n_theta + p, 0.0);
  ws.se_steps.assign(n_theta + p, 0.0);
  ws.se.eval.assign(n_theta + p, 0.0);
  ws.se.saved_modes.assign(nu1, 0.0);
  ws.se.saved_means.assign(n, 0.0);
}

}  // namespace

agq_gradient::AgqGd& quadrature_gradient(GlmmWorkspace& ws, std::size_t n_beta,
                                         std::span<const std::uint32_t> cluster_codes) {
  std::optional<agq_gradient::AgqGd>& gd = ws.agq_gradient;
  // Scratch is replaced only when the number of fixed effects or nodes changes. The row index is
  // rebuilt on every call, since the cluster codes may differ at equal sizes, and after the
  // replacement, since it lives inside the object. The returned reference points into ws and sees
  // the changes of later calls.
  if (!gd || gd->scratch.n_beta != n_beta || gd->scratch.nagq != ws.nagq)
    gd = agq_gradient::AgqGd::for_shape(n_beta, ws.nagq);
  agq::ClusterRowIndex::rebuild(gd->index, cluster_codes, ws.groupings.n_groups);
  return *gd;
}

std::uint8_t choose_layout(const lmm::LmmGroupings& g) {
  // The limit of 6 extra groupings matches the six slots per row of the structured buffers, and
  // 500 crossed levels keep the dense tail at or below 500 x 500 doubles, about 2 MB.
  if (g.q > 8 || g.n_extra() > 6 || g.extra_slopes_any || crossed_levels(g) > 500) {
    return kLayoutPacked;
  }
  if (g.n_extra() == 0) return kLayoutBlocked;
  // The cluster block q + np is held to 8 at most: q = 3 with np = 5 is structured, with np = 6
  // packed.
  return g.q + g.np < 9 ? kLayoutStructured : kLayoutPacked;
}

GlmmWorkspace GlmmWorkspace::for_cluster_spec_ext(std::size_t p, const spec::ModelSpec& spec,
                                                  std::size_t n,
                                                  std::span<const std::size_t> primary_slopes,
                                                  std::span<const std::vector<std::size_t>> extra_slopes,
                                                  std::uint8_t nagq) {
  lmm::LmmGroupings g = lmm::LmmGroupings::from_cluster_spec_ext(spec, n, primary_slopes, extra_slopes);
  // Chosen in its own statement because g is moved in the call below, where the order of
  // evaluating the arguments is unspecified.
  const std::uint8_t layout = choose_layout(g);
  return from_groupings(std::move(g), spec.family.tag_code(), spec.family.link_code(), p, n, nagq,
                        layout);
}

GlmmWorkspace GlmmWorkspace::from_groupings(lmm::LmmGroupings g, std::uint8_t family,
                                            std::uint8_t link, std::size_t p, std::size_t n,
                                            std::uint8_t nagq_asked, std::uint8_t layout) {
  const std::uint8_t nagq = quadrature_order(g, nagq_asked, layout);
  const auto tag = static_cast<spec::FamilyTag>(family);
  const Shape s = shape_counts(g, tag, p, n, layout);
  StartBounds vectors = full_vectors(g, tag, s.n_theta, p);
  const Plan plan = plan_for(g, tag, link, nagq, layout, s);

  // Both searches' configurations are kept for the warm solvers built later.
  const optim::bobyqa::Config joint_config = joint_config_for(s.n_all, plan.joint_rhobeg);
  const optim::bobyqa::Config theta_config = theta_config_for(s.m);
  optim::bobyqa::Solver joint_solver = build_solver(s.n_all, joint_config);
  optim::bobyqa::Solver theta_solver = build_solver(s.m, theta_config);
  GlmmWorkspace ws(std::move(joint_solver), std::move(theta_solver));
  // The counts, vectors and plan above read g, so the move has to wait until here; from now on
  // only ws.groupings is valid.
  ws.groupings = std::move(g);
  ws.joint_config = joint_config;
  ws.theta_config = theta_config;

  take_start_and_bounds(ws, std::move(vectors), s);
  ws.packed = layout == kLayoutPacked ? packed_for(ws.groupings, n, s.nu) : PackedScratch::unused();
  ws.beta_scale = BetaScale::make(p, s.n_all);
  ws.saved_params.assign(s.n_all, 0.0);

  // Every buffer of an objective evaluation is sized here, so that none allocates.
  size_solve_buffers(ws, s, nagq, layout, spec::Family{tag, link});
  size_border(ws, s);
  size_exact_profile(ws.exact_profile, s, plan.profile_mode == 2);
  size_inference(ws, s);

  ws.n_modes = s.nu;
  ws.n_beta = p;
  ws.n_theta = s.n_theta;
  ws.grad_search_cold = plan.grad;
  ws.grad_search_warm = plan.grad;
  ws.family = family;
  ws.link = link;
  ws.layout = layout;
  ws.profile_mode = plan.profile_mode;
  // This is the order in force, not the one asked for, and quadrature_gradient compares its
  // scratch against it.
  ws.nagq = nagq;
  return ws;
}

}  // namespace veltra::glmm::workspace
