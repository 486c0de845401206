/*
 * Runs the gradient search of a fit over one vector that holds theta, the fixed effects in search
 * coordinates and, when searched, a log dispersion. An evaluation leaves its modes, linear
 * predictors and weights in the workspace, and the gradient and start curvature read them there,
 * so both must follow the evaluation of the same point with no other solve between. Modes kept
 * from a good point start the next inner solve. The stage function hands these calls to a
 * projected BFGS minimiser, tries to enlarge tiny covariance columns after a clean stop, then
 * decides whether the point stands, needs a polish or is given up. The polish is a BOBYQA run over
 * the same objective.
 */
#include "glmm/grad_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "family/likelihood.h"
#include "glmm/assembled/assemble.h"
#include "glmm/finishing.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/assembled/packed_hessian.h"
#include "glmm/pirls/structured.h"

namespace veltra::glmm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// Stands in for NaN and caps every larger value in the polish, infinity included, because BOBYQA
// builds a quadratic model from the values and needs them finite.
constexpr double kFailedValue = 1e30;
// A diagonal theta this large means the search diverged.
constexpr double kDivergedTheta = 100.0;
// A diagonal theta below this is too close to the boundary to accept without a polish.
constexpr double kSmallTheta = 0.001;
// A clean stop whose decrement exceeds this goes to the polish instead of being accepted.
constexpr double kDecrementLimit = 1e-8;
// A covariance column is doubled while 4 |column|^2 <= this.
constexpr double kEscapeNorm2 = 1e-4;

// The linear-predictor range inside which the gradient is trusted.
std::pair<double, double> eta_guard(spec::Family family) {
  using spec::FamilyTag;
  const bool log_like = (family.tag == FamilyTag::Binomial && family.link == static_cast<std::uint8_t>(spec::BinomialLink::Cloglog)) ||
                        family.tag == FamilyTag::Poisson ||
                        (family.tag == FamilyTag::Gamma && family.link == static_cast<std::uint8_t>(spec::GammaLink::Log)) ||
                        family.tag == FamilyTag::NegativeBinomial ||
                        (family.tag == FamilyTag::InverseGaussian &&
                         family.link == static_cast<std::uint8_t>(spec::InverseGaussianLink::Log));
  // exp(700) is about 1e304, still below the largest double of about 1.8e308, so the inverse link
  // has not overflowed inside this range.
  if (log_like) return {-700.0, 700.0};
  if (family.tag == FamilyTag::Gamma || family.tag == FamilyTag::InverseGaussian) {
    // The lower end also turns away zero and negative predictors. Even the fourth power of either
    // end, 1e-300 or 1e300, is still a normal double.
    return {1e-75, 1e75};
  }
  return {-kInf, kInf};
}

}  // namespace

// The failed list is the caller's: evaluate appends to it, and run_grad_stage clears the list it
// is given unless the result is accepted.
GradSearch::GradSearch(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                       bool dispersion_searched, double dispersion, double sum_log_response,
                       std::vector<double>& failed)
    : ws_(ws), data_(data), failed_(failed), n_theta_(ws.n_theta), p_(ws.n_beta),
      dispersion_(dispersion), sum_log_response_(sum_log_response),
      dispersion_searched_(dispersion_searched) {
  // Holds theta followed by the fixed effects on the design's columns, not in search coordinates.
  // The log dispersion is kept apart.
  point_.assign(n_theta_ + p_, 0.0);
}

// Computes the Laplace deviance at a point whose fixed effects are already on the design's
// columns. The inner solve leaves its state in ws_.pirls, which evaluate and gradient read
// afterwards.
double GradSearch::laplace_at(std::span<const double> point, std::uint32_t& unconverged) {
  ++ws_.search_solves;
  // Starting from the best point's modes, not from those of the last trial, keeps a rejected far
  // trial from spoiling the start of the next solve.
  std::copy(ws_.mode_best.begin(), ws_.mode_best.end(), ws_.pirls.u.begin());
  const bool nb = data_.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial);
  const double family_param = nb ? ws_.nb_shape : ws_.dispersion;
  return deviance::laplace_deviance(data_, ws_.nagq, point, ws_.beta, ws_.pirls, family_param,
                                    dispersion_, ws_.pirls_tol.value_or(0.0),
                                    deviance::deviance_buffers(ws_), ws_.weights_work, 0,
                                    ws_.pirls_tol.has_value(), unconverged);
}

// Returns whether the value can be used, and the value. A finite value from an unconverged inner
// solve comes back with false but is not added to the failed list; a non-finite one is added.
std::pair<bool, double> GradSearch::evaluate(std::span<const double> x) {
  const std::size_t k = n_theta_ + p_;
  if (x.size() < size()) throw Fault("GradSearch: search point shorter than its parameters");
  if (dispersion_searched_) {
    log_dispersion_ = x[k];
    dispersion_ = std::exp(x[k]);
  }
  std::copy_n(x.begin(), k, point_.begin());
  // The caller's x stays in search coordinates; the copy is converted in place, since the deviance
  // and the assembly need the coefficients themselves.
  ws_.beta_scale.from_search(std::span<double>(point_).subspan(n_theta_, p_));
  // The counter runs over the whole fit, so this solve's own convergence shows as no change
  // against the count taken here.
  const std::uint32_t before = ws_.unconverged_solves;
  double f = laplace_at(point_, ws_.unconverged_solves);
  last_pdev_ = ws_.pirls.last_pdev;
  if (dispersion_searched_) {
    std::optional<std::span<const double>> w;
    if (ws_.has_prior_weights) w = data_.prior_weights.first(data_.n_rows);
    // This part depends on the dispersion and the response but not on theta or the fixed effects,
    // so their gradient entries need no matching term.
    f += family::gamma_dispersion_term(w, data_.n_rows, x[k], sum_log_response_);
  }
  bool ok = true;
  if (!std::isfinite(f)) {
    // Points are stored end to end in one flat list, each taking x.size() values.
    failed_.insert(failed_.end(), x.begin(), x.end());
    ok = false;
  } else {
    ok = ws_.unconverged_solves == before;
  }
  last_ok_ = ok;
  return {ok, f};
}

// Called for a point that becomes the new best; laplace_at copies these modes back before every
// solve.
void GradSearch::keep_mode() {
  std::copy_n(ws_.pirls.u.begin(), ws_.mode_best.size(), ws_.mode_best.begin());
}

// Returns false when no usable gradient can be had at the last evaluated point. The modes are kept
// before that is known, so they stay kept even when the gradient is then refused.
bool GradSearch::gradient(std::span<double> g) {
  if (!last_ok_) return false;
  const std::size_t k = n_theta_ + p_;
  if (g.size() < k) throw Fault("GradSearch::gradient: output shorter than the parameters");
  keep_mode();
  if (agq_ != nullptr) return quadrature_gradient(g);
  const auto [lo, hi] = eta_guard(data_.family_of());
  for (std::size_t i = 0; i < data_.n_rows; ++i) {
    const double e = ws_.pirls.eta[i];
    // One row at or beyond the guard is enough to refuse the gradient for the whole point.
    if (e <= lo || e >= hi) return false;
  }
  // A packed Laplace fit assembles its gradient in closed form at the mode just solved.
  const bool packed =
      ws_.exact_gradient && assembled::packed_search_gradient(ws_, data_, evaluation_weights(), g);
  if (!packed && !assembled_gradient(g)) return false;
  // With c = 1/dispersion, the Gamma term's slope in the log dispersion is twice the sum of cw (ln
  // cw - digamma(cw)). Without prior weights, at log dispersion 0 and 10 rows, c = 1 and a = 10 *
  // 0.5772 = 5.772, so it gives 11.54.
  if (g.size() > k && dispersion_searched_) {
    const double c = std::exp(-log_dispersion_);
    double a = 0.0;
    if (ws_.has_prior_weights) {
      for (std::size_t i = 0; i < data_.n_rows; ++i) {
        const double cw = c * data_.prior_weights[i];
        a += cw * family::ln_minus_digamma(cw).first;
      }
    } else {
      a = c * static_cast<double>(data_.n_rows) * family::ln_minus_digamma(c).first;
    }
    double tg = 0.0;
    for (std::size_t i = 0; i < n_theta_; ++i) tg += point_[i] * g[i];
    // Written in theta / sqrt(dispersion), the dispersion acts on the penalised deviance as a
    // plain factor 1/dispersion, which gives -last_pdev_. Holding theta itself fixed moves that
    // ratio, and the chain rule adds -0.5 theta'g. This needs the theta entries of g to be filled
    // already.
    g[k] = 2.0 * a - last_pdev_ - 0.5 * tg;
  }
  to_search_coordinates(g);
  return true;
}

// The gradient must see the weights its evaluation used: laplace_at passes weights_work to the
// deviance, and for a Gamma dispersion other than 1 they are read from there instead of the prior
// weights.
std::span<const double> GradSearch::evaluation_weights() const {
  const bool gamma_scaled = data_.family == static_cast<std::uint8_t>(spec::FamilyTag::Gamma) && dispersion_ != 1.0;
  return gamma_scaled ? std::span<const double>(ws_.weights_work).first(data_.n_rows) : data_.prior_weights;
}

// Since z = S U beta, the slope in z is the slope in beta solved against U transposed, then
// divided by S. With one column, U = 2 and S = 5, a beta slope of 30 becomes 30 / 2 / 5 = 3. Theta
// and dispersion entries are untouched.
void GradSearch::to_search_coordinates(std::span<double> g) const {
  if (!ws_.beta_scale.enabled) return;
  std::span<double> gb = g.subspan(n_theta_, p_);
  ws_.beta_scale.qr.solve_row(gb);
  const std::size_t m = std::min(p_, ws_.beta_scale.scale.size());
  for (std::size_t i = 0; i < m; ++i) gb[i] /= ws_.beta_scale.scale[i];
}

// Fills the theta and fixed-effect slopes, still on the design's columns, from the state of the
// last inner solve. Quadrature fits and layouts other than blocked and structured return false
// here.
bool GradSearch::assembled_gradient(std::span<double> g) {
  const lmm::LmmGroupings& grp = ws_.groupings;
  const spec::Family fam = data_.family_of();
  const bool quadrature = deviance::admits_quadrature(data_, ws_.nagq);
  const bool structured = data_.layout == workspace::kLayoutStructured;
  if (!ws_.exact_gradient || quadrature || (!structured && data_.layout != workspace::kLayoutBlocked)) {
    return false;
  }
  const auto dims = pirls::blocked_extras::StructuredDims::of(grp);
  const bool own = assembled::own_factor(fam);
  const std::size_t n = data_.n_rows, k = n_theta_ + p_, nu = dims.n_modes();
  // The buffers live in the workspace and are rebuilt when a dimension or the factor kind changes,
  // so repeated gradients of one fit reuse them.
  if (!ws_.assembly || !ws_.assembly->fits_shape(k, nu, n, dims.g, dims.d(), dims.t, own)) {
    ws_.assembly = assembled::AssemblyBufs<double>::for_shape_coup(k, nu, n, dims.g, dims.d(), dims.t, own, 0);
  }
  assembled::AssembleInputs<double> in;
  in.groupings = &grp;
  in.family = fam;
  in.x = data_.x;
  in.y = data_.response;
  in.cluster = data_.group_of_row;
  const bool nb = fam.tag == spec::FamilyTag::NegativeBinomial;
  in.family_param = nb ? ws_.nb_shape : ws_.dispersion;
  in.nested_levels = data_.extra_codes;
  in.params = point_;
  in.slopes = data_.z_values;
  in.prior_weights = evaluation_weights();
  in.eta = ws_.pirls.eta;
  in.mu = ws_.pirls.mu;
  in.weights = ws_.pirls.weights;
  in.u = ws_.pirls.u;
  in.n_theta = n_theta_;
  in.n_beta = p_;
  in.n = n;
  if (structured) {
    // A dense evaluation left L_S in the tail, which the assembly inverts by components; a sparse
    // one left S there and its factor in the sparse structure, from which S^-1 is handed over.
    workspace::StructuredSchur* sparse = workspace::tail_in_use(ws_.pattern);
    if (sparse != nullptr && dims.t > 0) {
      // The inverse is filled at listed entries alone, so the rest must be cleared of what an
      // earlier point left.
      std::fill_n(ws_.assembly->tail_inv.begin(), dims.t * dims.t, 0.0);
      // Only the entries the assembly reads, where the structure lists them.
      pirls::blocked_extras::TailKernel<double>::tail_inverse(ws_.structured.tail, dims.t, sparse,
                                                              ws_.assembly->tail_work,
                                                              ws_.assembly->tail_inv, true);
      in.tail_inverse_ready = true;
      in.sparse_tail = sparse;
    }
    in.zl = ws_.structured.zl;
    in.factors = ws_.structured.blocks;
    in.coupling = ws_.structured.coupling;
    in.tail_factor = ws_.structured.tail;
    in.extra_lambdas = ws_.structured.extra_lambdas;
    in.coupling_ptr = ws_.pattern.coupling_ptr;
    in.coupling_cols = ws_.pattern.coupling_cols;
    in.extra_cols = ws_.pattern.extra_cols;
    in.extra_slots = ws_.pattern.extra_slots;
    in.extra_counts = ws_.pattern.extra_counts;
  } else {
    in.zl = ws_.pirls.zl_rows;
    in.factors = ws_.pirls.blocks;
  }
  if (!assembled::assemble<double>(in, *ws_.assembly, g.first(k))) return false;
  // The assembly can report success and still hold an overflowed or NaN slope, which would spoil
  // the minimiser's curvature estimate.
  for (std::size_t j = 0; j < k; ++j)
    if (!std::isfinite(g[j])) return false;
  return true;
}

// Gives the minimiser a starting inverse curvature for the log dispersion, at index n_theta_ + p_,
// for inverse-link Gamma fits that search it; otherwise nothing.
std::optional<std::pair<std::size_t, double>> GradSearch::start_curvature() {
  const spec::Family fam = data_.family_of();
  if (!(fam.tag == spec::FamilyTag::Gamma && fam.link == static_cast<std::uint8_t>(spec::GammaLink::Inverse) && dispersion_searched_)) {
    return std::nullopt;
  }
  const double c = std::exp(-log_dispersion_);
  double b = 0.0;
  const auto term = [](double cw) {
    const auto [l0, l1] = family::ln_minus_digamma(cw);
    return cw * (l0 + cw * l1);
  };
  if (ws_.has_prior_weights) {
    for (std::size_t i = 0; i < data_.n_rows; ++i) b += term(c * data_.prior_weights[i]);
  } else {
    b = static_cast<double>(data_.n_rows) * term(c);
  }
  // Differentiating the dispersion slope again, with theta's part left out, gives last_pdev_ - 2b.
  // For 10 unweighted rows at c = 1, b = 10 * (0.5772 - 0.6449) = -0.677; with a last_pdev_ of 8
  // the curvature is 9.35 and the result 0.107. A non-positive curvature is dropped, as it cannot
  // scale a descent step.
  const double curv = last_pdev_ - 2.0 * b;
  if (std::isfinite(curv) && curv > 0.0) return std::pair<std::size_t, double>{n_theta_ + p_, 1.0 / curv};
  return std::nullopt;
}

optim::bfgs::BfgsSettings grad_settings(const workspace::GlmmWorkspace& ws) {
  optim::bfgs::BfgsSettings s;
  s.max_iter = ws.grad_max_iters;
  s.trials = static_cast<int>(ws.grad_max_halvings);
  s.armijo = ws.grad_armijo;
  s.pg_tol = ws.grad_tol;
  s.first_step_cap = ws.grad_max_step;
  s.noise_abs = ws.grad_min_decrease;
  return s;
}

// Flipping a covariance column's sign leaves the covariance unchanged, so the slope fades near
// zero and a search can stop there too early. Doubling tests whether the value still falls further
// out. x and best are updated in place.
bool column_escape(StageObjective& obj, const lmm::LmmGroupings& groupings, std::span<double> x,
                   double& best, std::uint64_t& evaluations) {
  bool kept_any = false;
  const std::size_t columns = std::min(groupings.theta_diag.size(), groupings.theta_col_len.size());
  for (std::size_t c = 0; c < columns; ++c) {
    const std::size_t start = groupings.theta_diag[c];
    const std::size_t len = groupings.theta_col_len[c];
    if (start + len > x.size()) throw Fault("column_escape: a column beyond the search vector");
    std::span<double> col = x.subspan(start, len);
    for (;;) {
      double s = 0.0;
      for (double v : col) s += v * v;
      // A zero column stays zero when doubled. A column of one entry 0.003 has 4s = 3.6e-5 and is
      // tried at 0.006; if kept, 4s = 1.44e-4 ends the loop, so no doubled column gets longer than
      // 0.01.
      if (s == 0.0 || 4.0 * s > kEscapeNorm2) break;  // a NaN sum passes on to the trial
      for (double& v : col) v *= 2.0;
      const auto [ok, f] = obj.evaluate(x);
      ++evaluations;
      if (ok && f < best) {
        best = f;
        obj.keep_mode();
        kept_any = true;
        continue;
      }
      // Doubling and halving are exact in binary floating point here, so the rejected column
      // returns to its former values without a copy.
      for (double& v : col) v *= 0.5;
      break;
    }
  }
  return kept_any;
}

// A diverged diagonal entry overrides even a clean stop: 150 gives Fallback, while 0.0005 after a
// clean stop gives Polish.
GradOutcome grad_decision(const lmm::LmmGroupings& groupings, std::span<const double> x,
                          optim::bfgs::BfgsStop stop, double decrement, bool escape_kept,
                          bool& diverged) {
  using optim::bfgs::BfgsStop;
  diverged = false;
  bool all_large = true;
  for (std::size_t k : groupings.theta_diag) {
    if (std::abs(x[k]) >= kDivergedTheta) diverged = true;
    // The negated test makes a NaN entry count as small, so it cannot be accepted without a
    // polish.
    if (!(std::abs(x[k]) >= kSmallTheta)) all_large = false;
  }
  if (diverged) return GradOutcome::Fallback;
  const bool clean = stop == BfgsStop::FDelta || stop == BfgsStop::PGrad ||
                     stop == BfgsStop::NoiseFloor;
  if (!clean) return GradOutcome::Fallback;
  if (!escape_kept && !(decrement > kDecrementLimit) && all_large) return GradOutcome::Accepted;
  return GradOutcome::Polish;
}

GradStageResult run_grad_stage(StageObjective& obj, optim::bfgs::BfgsState& state,
                               std::span<double> x, std::span<const double> lower,
                               std::span<const double> upper,
                               const optim::bfgs::BfgsSettings& settings,
                               const lmm::LmmGroupings& groupings, std::vector<double>& failed) {
  using optim::bfgs::BfgsStop;
  GradStageResult r;
  const auto value = [&](std::span<const double> y) {
    const auto [ok, f] = obj.evaluate(y);
    // An unconverged solve's finite value is hidden as infinity, so the line search cannot settle
    // on it.
    return ok ? f : kInf;
  };
  const auto gradient = [&](std::span<double> g) { return obj.gradient(g); };
  const auto curvature = [&]() { return obj.start_curvature(); };
  const optim::bfgs::BfgsResult res = optim::bfgs::minimize_projected(
      state, x, lower, upper, settings, value, gradient, curvature);
  r.stop = res.stop;
  r.evaluations = res.evaluations;
  r.grad_count = res.stop == BfgsStop::NonFinite ? 0 : res.gradient_evaluations;
  r.decrement = res.decrement;
  r.value = res.f;
  if (r.stop == BfgsStop::FDelta || r.stop == BfgsStop::PGrad || r.stop == BfgsStop::NoiseFloor) {
    // May move x and lower the value after the minimiser has stopped, so it runs before the
    // decision, which reads both x and whether a column was kept.
    r.escape_kept = column_escape(obj, groupings, x, r.value, r.evaluations);
  }
  r.outcome = grad_decision(groupings, x, r.stop, r.decrement, r.escape_kept, r.diverged);
  // Points that failed in this search must not count against where a later stage ends; polish_run
  // rejects a converged point near a listed one.
  if (r.outcome != GradOutcome::Accepted) failed.clear();
  r.fallback_note = r.outcome == GradOutcome::Fallback && !r.diverged &&
                    (r.stop == BfgsStop::LineSearch || r.stop == BfgsStop::MaxIter);
  return r;
}

// Minimises from x with BOBYQA. start_best is the value to beat: modes are kept at points below
// it, so a run without improvement leaves the earlier modes in place.
PolishResult polish_run(optim::bobyqa::Solver& solver, StageObjective& obj, std::span<double> x,
                        std::span<const double> lower, std::span<const double> upper,
                        double start_best, const std::vector<double>& failed) {
  PolishResult r;
  r.best = start_best;
  auto objective = [&](std::span<const double> y, double /*rho*/) {
    auto [ok, f] = obj.evaluate(y);
    if (!ok) f = kInf;
    if (std::isfinite(f)) ++r.finite_count;
    if (f < r.best) {
      r.best = f;
      obj.keep_mode();
    }
    return std::isnan(f) ? kFailedValue : std::clamp(f, -kMax, kFailedValue);
  };
  const optim::bobyqa::Result res = solver.minimize(objective, x, lower, upper);
  r.evaluations = res.evaluations;
  r.limit_stop = res.status == optim::bobyqa::Status::BudgetExhausted;
  // A single finite value says nothing about a minimum, and r.best may still be the start value
  // handed in.
  if (r.finite_count < 2 || !std::isfinite(r.best)) {
    r.accepted = false;
  } else if (r.limit_stop) {
    // A run that used up its budget is accepted without the failed-point check that a converged
    // one must pass.
    r.accepted = true;
  } else if (res.status == optim::bobyqa::Status::Converged) {
    r.accepted = !any_within(failed, x);
  } else {
    r.accepted = false;
  }
  return r;
}

// Tries the log dispersion on its lower bound with all other coordinates held. The move is kept
// when the solve converges to a strictly lower value; otherwise x[k] is put back.
bool dispersion_lower_probe(StageObjective& obj, std::span<double> x, std::size_t k, double lower_k,
                            double& best, std::uint32_t& unconverged) {
  const double kept = x[k];
  const std::uint32_t kept_count = unconverged;
  x[k] = lower_k;
  const auto [ok, f] = obj.evaluate(x);
  bool taken = false;
  if (ok && f < best) {
    best = f;
    obj.keep_mode();
    taken = true;
  } else {
    x[k] = kept;
  }
  // Restored in both outcomes, so an unconverged solve in this probe does not count against the
  // fit.
  unconverged = kept_count;
  return taken;
}

}  // namespace veltra::glmm
