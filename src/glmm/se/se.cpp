#include "glmm/se/se.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "family/family.h"
#include "fault.h"
#include "fit/glm.h"
#include "glmm/agq/gradient.h"
#include "glmm/derivative/derivative.h"
#include "glmm/assembled/exact_entry.h"
#include "glmm/assembled/exact_rules.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/pirls/packed.h"
#include "glmm/pirls/row_kernels.h"
#include "simd_transcendental/family_pass.h"
#include "ols/stats.h"

namespace veltra::glmm::se {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Steps of the difference Hessian: theta moves in absolute units of the relative factor, the
// fixed effects relative to their size; the packed layout's smaller steps follow its tighter
// inner solves.
constexpr double kThetaStep = 0.01;
constexpr double kBetaStep = 0.01;
constexpr double kPackedStep = 1e-4;
constexpr double kNbShapeStep = 0.002;   // log shape, and the four-point border's steps
constexpr double kGammaBorderStep = 1e-4;

void require(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}

double max1(double v) { return std::isnan(v) ? 1.0 : std::max(std::fabs(v), 1.0); }

// The tolerance of every difference evaluation: 1e-9 for Poisson and binomial-logit, else 1e-8.
double difference_tolerance(spec::Family f) { return assembled::exact_tolerance(std::nullopt, f); }

std::size_t mode_count(const workspace::GlmmWorkspace& ws) {
  return std::max<std::size_t>(ws.n_modes, 1);
}

// The deviance at the evaluation point, its inner solve from the modes the caller left.
double evaluation_deviance(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data) {
  const bool nb = data.family == static_cast<std::uint8_t>(spec::FamilyTag::NegativeBinomial);
  const double family_param = nb ? ws.nb_shape : ws.dispersion;
  std::uint32_t unconverged = 0;
  ++ws.se.evaluations;
  return deviance::laplace_deviance(data, ws.nagq, ws.se.eval, ws.beta, ws.pirls, family_param,
                                    ws.dispersion, ws.pirls_tol.value_or(0.0),
                                    deviance::deviance_buffers(ws), ws.weights_work, 0,
                                    ws.pirls_tol.has_value(), unconverged);
}

// The inner solve's start: the saved modes (or zero), moved along the mode slopes by the shifts
// when the packed differences have them.
void restart_modes(workspace::GlmmWorkspace& ws, std::span<const std::size_t> indices = {},
                   std::span<const double> steps = {}) {
  const std::size_t m = mode_count(ws);
  if (ws.se.warm_start & 1) {
    std::copy_n(ws.se.saved_modes.begin(), m, ws.pirls.u.begin());
    if (ws.se.predicted) {
      for (std::size_t k = 0; k < 2 && k < indices.size() && k < steps.size(); ++k)
        move_modes_along_slope(ws, indices[k], steps[k]);
    }
  } else {
    std::fill_n(ws.pirls.u.begin(), m, 0.0);
  }
}

// Whether the packed scratch holds the factor of a successful solve.
bool packed_factor_at_hand(const workspace::GlmmWorkspace& ws) {
  const std::size_t nu = ws.n_modes;
  if (ws.packed.sparse) return ws.packed.sparse->factor_ok;
  const Eigen::MatrixXd& l = ws.packed.factor;
  const auto nui = static_cast<Eigen::Index>(nu);
  if (nu == 0 || l.rows() < nui || l.cols() < nui) return false;
  for (Eigen::Index c = 0; c < nui; ++c)
    if (!(l(c, c) > 0.0) || !std::isfinite(l(c, c))) return false;
  return true;
}

}  // namespace

// The modes solve F(u, x) = M's(eta) - u = 0, eta = X beta + M u (+ offset), s the rows' scores,
// W their observed weights, so dF/du = -A (A = I + M'WM, whose factor the solve left) and
//   du/dbeta_j  = -A^-1 M'W X_j,
//   du/dtheta_a =  A^-1 (dM_a's - M'W dM_a u),   dM_a = dM/dtheta_a (M is linear in theta).
void move_modes_along_slope(workspace::GlmmWorkspace& ws, std::size_t k, double h) {
  const Eigen::MatrixXd& slopes = ws.se.mode_slopes;
  const std::size_t nu = ws.n_modes;
  require(k < static_cast<std::size_t>(slopes.cols()) &&
              static_cast<std::size_t>(slopes.rows()) >= nu && ws.pirls.u.size() >= nu,
          "move_modes_along_slope: no slope for this parameter");
  const double* d = slopes.col(static_cast<Eigen::Index>(k)).data();
  for (std::size_t r = 0; r < nu; ++r) ws.pirls.u[r] += h * d[r];
}

bool packed_mode_slopes(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                        std::size_t n) {
  const std::size_t nu = ws.n_modes, r = ws.n_theta, p = data.n_fixed, pt = r + p;
  const std::size_t k = ws.packed.stride;
  if (nu == 0 || pt == 0) return false;
  const std::vector<std::uint32_t>& cols = ws.packed.cols;
  const std::vector<double>& vals = ws.packed.m_vals;
  require(cols.size() >= n * k && vals.size() >= n * k && ws.pirls.u.size() >= nu &&
              ws.pirls.eta.size() >= n && ws.pirls.mu.size() >= n &&
              ws.pirls.weights.size() >= n && data.prior_weights.size() >= n &&
              data.response.size() >= n && data.x.rows >= n && data.x.cols >= p,
          "packed_mode_slopes: workspace shorter than its shape");
  if (!packed_factor_at_hand(ws)) return false;
  pirls::packed::PackedFactor f;
  f.n_modes = nu;
  if (ws.packed.sparse) {
    f.sparse = ws.packed.sparse.get();
  } else {
    f.factor = &ws.packed.factor;
  }
  const spec::Family fam = data.family_of();
  const bool nb = fam.tag == spec::FamilyTag::NegativeBinomial;
  const double shape = nb ? ws.nb_shape : ws.dispersion;
  Eigen::MatrixXd& rhs = ws.se.mode_slopes;
  if (rhs.rows() != static_cast<Eigen::Index>(nu) || rhs.cols() != static_cast<Eigen::Index>(pt))
    rhs.resize(static_cast<Eigen::Index>(nu), static_cast<Eigen::Index>(pt));
  rhs.setZero();
  std::vector<double>& dm = ws.se.slot_deriv;
  if (dm.size() < k) dm.resize(k);
  const std::span<const double> u(ws.pirls.u.data(), nu);
  const std::span<const double> pw =
      deviance::solve_prior_weights(data, ws.dispersion, ws.weights_work, n);
  require(ws.pirls.row_aux.size() >= n, "packed_mode_slopes: score buffer shorter than n");
  const std::span<double> scores = std::span<double>(ws.pirls.row_aux).first(n);
  pirls::packed::row_scores(fam, shape, data.response.first(n), pw,
                            std::span<const double>(ws.pirls.eta).first(n),
                            std::span<const double>(ws.pirls.mu).first(n), scores);
  for (std::size_t i = 0; i < n; ++i) {
    const double si = scores[i];
    const std::uint32_t* ci = cols.data() + i * k;
    const double* vi = vals.data() + i * k;
    const double wi = ws.pirls.weights[i];
    for (std::size_t a = 0; a < r; ++a) {
      pirls::packed::packed_m_vals_theta_deriv(ws.groupings, a, ws.z_slopes, i, dm);
      double delta = 0.0;
      for (std::size_t s = 0; s < k; ++s)
        if (ci[s] < nu) delta += dm[s] * u[ci[s]];
      double* col = rhs.col(static_cast<Eigen::Index>(a)).data();
      for (std::size_t s = 0; s < k; ++s)
        if (ci[s] < nu) col[ci[s]] += dm[s] * si - vi[s] * (wi * delta);
    }
    for (std::size_t j = 0; j < p; ++j) {
      const double t = wi * data.x(i, j);
      double* col = rhs.col(static_cast<Eigen::Index>(r + j)).data();
      for (std::size_t s = 0; s < k; ++s)
        if (ci[s] < nu) col[ci[s]] -= vi[s] * t;
    }
  }
  f.solve_columns(rhs);
  return rhs.allFinite();
}

// Newton steps: a difference's start within O(h^2) of its mode leaves O(h^4) after one step, a
// smooth error that a second difference divides by h^2 only into O(h^2), the order of the
// differences' own truncation; the bound on the decrement keeps the remaining decrement near its
// square. Chord steps: their bound leaves the modes within about 1e-13 in the norm of A, the
// rounding of the deviance. On the crossed Poisson fit of 3,800 rows and 2,257 modes the
// differences' first Newton decrements were 1e-16 to 1.5e-14 of the deviance (one step each),
// the chord steps served every difference (one factorisation each, a solve costing a ninth of
// one), and the values were the full inner solve's within 4e-12 (4 units in the last place).
constexpr double kNewtonDecrement = 1e-12;
constexpr std::size_t kNewtonSteps = 3;
constexpr double kChordDecrement = 1e-28;
constexpr std::size_t kChordSteps = 6;

bool packed_newton_deviance(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                            std::span<const double> point_in, double& value) {
  const lmm::LmmGroupings& g = *data.groupings;
  const std::size_t r = ws.n_theta, p = data.n_fixed, n = data.n_rows, nu = ws.n_modes;
  const spec::Family fam = data.family_of();
  const bool nb = fam.tag == spec::FamilyTag::NegativeBinomial;
  const double shape = nb ? ws.nb_shape : ws.dispersion;
  require(point_in.size() >= r + p && ws.weights_work.size() >= n && ws.beta.size() >= p &&
              data.prior_weights.size() >= n && data.response.size() >= n,
          "packed_newton_deviance: point or buffers shorter than the shape");
  const std::span<const double> pw =
      deviance::solve_prior_weights(data, ws.dispersion, ws.weights_work, n);
  const std::span<const double> point = point_in.first(r + p);
  pirls::packed::fill_lambda_values(ws.packed, g, point.first(r));
  pirls::packed::fill_m_vals(ws.packed, g, data.z_values, n);
  std::copy_n(point.begin() + static_cast<std::ptrdiff_t>(r), p, ws.beta.begin());
  workspace::PirlsScratch<double>& s = ws.pirls;
  pirls::refresh_eta_fixed<double>(data.x, std::span<const double>(ws.beta).first(p),
                                   std::span<double>(s.eta_fixed), n, p, data.offset);
  pirls::packed::PackedFactor view =
      pirls::packed::PackedFactor::over(ws.packed, s.rhs, shape, nu, fam, n);
  const std::span<double> u(s.u.data(), nu), eta(s.eta.data(), n), mu(s.mu.data(), n),
      w(s.weights.data(), n), grad(s.u_prev.data(), nu);
  require(s.row_aux.size() >= n, "packed_newton_deviance: score buffer shorter than n");
  const std::span<double> scores(s.row_aux.data(), n);
  const std::span<const double> y = data.response.first(n);
  const bool general = data.rows_flag != 0;
  const std::vector<std::uint32_t>& cols = ws.packed.cols;
  const std::vector<double>& vals = ws.packed.m_vals;
  const std::size_t stride = ws.packed.stride;
  // The family pass at the modes in hand with their observed weights scattered into the system:
  // the pass's deviance, or nothing when it is not finite.
  const auto scatter_at_modes = [&]() -> std::optional<double> {
    const double sy = view.eta_from_mode(u, s.eta_fixed, eta, y, n);
    const auto pass =
        simd_transcendental::family_pass(fam, eta, y, pw, shape, sy, general, mu, w, {});
    if (pass.flag || !std::isfinite(pass.deviance)) return std::nullopt;
    pirls::observed_weights_in_place<double>(fam, y, pw, eta, shape, mu, w, n);
    view.scatter(w, mu, eta, y, pw, n);
    return pass.deviance;
  };
  // The value at those modes (un2 = |u|^2): the system factored, its log-determinant added.
  const auto value_at_modes = [&](double deviance, double un2) {
    const std::optional<double> half_logdet = view.factor_logdet();
    if (!half_logdet) return false;
    s.last_pdev = deviance + un2;
    const double v = s.last_pdev + 2.0 * *half_logdet;
    if (!std::isfinite(v)) return false;
    value = v;
    return true;
  };
  // Chord steps first: the factor the last solve left (at a point near this one) stands in for
  // this point's, so that a step costs a solve instead of a factorisation; they converge
  // linearly, at the rate of the two systems' relative difference. A step is kept while its
  // decrement g'B^-1 g falls below a hundredth of the last (rate below 0.1), until one is within
  // kChordDecrement (1 + |deviance|): the modes are then converged to rounding, and the
  // evaluation at the modes after that step is the value. Otherwise the Newton steps below go on
  // from the last modes kept.
  if (packed_factor_at_hand(ws)) {
    double last = std::numeric_limits<double>::infinity();
    for (std::size_t step = 0; step < kChordSteps; ++step) {
      const double sy = view.eta_from_mode(u, s.eta_fixed, eta, y, n);
      const auto pass =
          simd_transcendental::family_pass(fam, eta, y, pw, shape, sy, general, mu, w, {});
      if (pass.flag || !std::isfinite(pass.deviance)) return false;
      for (std::size_t k = 0; k < nu; ++k) s.rhs[k] = -u[k];
      pirls::packed::row_scores(fam, shape, y, pw, eta, mu, scores);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* ci = cols.data() + i * stride;
        const double* vi = vals.data() + i * stride;
        for (std::size_t a = 0; a < stride; ++a)
          if (ci[a] < nu) s.rhs[ci[a]] += scores[i] * vi[a];
      }
      std::copy_n(s.rhs.begin(), nu, grad.begin());
      view.solve_in_place();
      double decrement = 0.0;
      for (std::size_t k = 0; k < nu; ++k) decrement += grad[k] * s.rhs[k];
      if (!(decrement >= 0.0 && decrement < 0.01 * last)) break;
      for (std::size_t k = 0; k < nu; ++k) u[k] += s.rhs[k];
      last = decrement;
      if (decrement <= kChordDecrement * (1.0 + std::fabs(pass.deviance))) {
        double un2 = -0.0;
        for (std::size_t k = 0; k < nu; ++k) un2 += u[k] * u[k];
        const std::optional<double> end = scatter_at_modes();
        return end && value_at_modes(*end, un2);
      }
    }
  }
  // Newton steps from the start while each decrement falls, at most kNewtonSteps of them; the
  // evaluation after the first step whose decrement is within the bound is the value.
  double last_decrement = std::numeric_limits<double>::infinity();
  for (std::size_t step = 0;; ++step) {
    double un2 = -0.0;
    for (std::size_t k = 0; k < nu; ++k) un2 += u[k] * u[k];
    const std::optional<double> deviance = scatter_at_modes();
    if (!deviance) return false;
    const double bound = kNewtonDecrement * (1.0 + std::fabs(*deviance));
    if (last_decrement <= bound) return value_at_modes(*deviance, un2);
    if (step == kNewtonSteps) return false;
    for (std::size_t k = 0; k < nu; ++k) s.rhs[k] -= u[k];
    if (!view.factor_logdet()) return false;
    std::copy_n(s.rhs.begin(), nu, grad.begin());
    view.solve_in_place();
    double decrement = 0.0;
    for (std::size_t k = 0; k < nu; ++k) {
      decrement += grad[k] * s.rhs[k];
      u[k] += s.rhs[k];
    }
    if (!(decrement < last_decrement)) return false;
    last_decrement = decrement;
  }
}

namespace {

// The exact entry points read their point from the workspace's parameter vector: the base point
// is lent to it for the call, and the fit's own values put back afterwards.
template <class F>
auto at_base_point(workspace::GlmmWorkspace& ws, std::size_t p_total, F&& f) {
  require(ws.params.size() >= p_total && ws.se_center.size() >= p_total,
          "exact route: parameter vector shorter than P");
  std::vector<double> kept(ws.params.begin(), ws.params.begin() + static_cast<std::ptrdiff_t>(p_total));
  std::copy_n(ws.se_center.begin(), p_total, ws.params.begin());
  struct Back {
    workspace::GlmmWorkspace& ws;
    const std::vector<double>& kept;
    ~Back() { std::copy(kept.begin(), kept.end(), ws.params.begin()); }
  } back{ws, kept};
  return f();
}

}  // namespace

std::uint8_t exact_joint_hessian(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                                 std::size_t p, std::size_t n, std::span<double> gradient,
                                 Eigen::Ref<Eigen::MatrixXd> hessian) {
  const std::size_t p_total = ws.n_theta + p;
  const linalg::MutMatView out = linalg::mut_view_of(hessian);
  return at_base_point(ws, p_total, [&] {
    return assembled::joint_hessian_columns(ws, data.x, data.response, data.group_of_row,
                                            data.extra_codes, p, n, gradient, out);
  });
}

bool exact_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                    std::size_t p, std::size_t n, std::span<double> gradient,
                    std::optional<std::span<double>> deviance_part) {
  const std::size_t p_total = ws.n_theta + p;
  return at_base_point(ws, p_total, [&] {
    return assembled::gradient_f64_with_dev(ws, data.x, data.response, data.group_of_row,
                                            data.extra_codes, p, n, gradient, deviance_part);
  });
}

double fd_eval(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
               std::span<const std::size_t> indices, std::span<const double> steps) {
  const std::size_t p_total = ws.n_theta + data.n_fixed;
  require(ws.se_center.size() >= p_total && ws.se.eval.size() >= p_total,
          "fd_eval: base point longer than the evaluation point");
  std::copy_n(ws.se_center.begin(), p_total, ws.se.eval.begin());
  for (std::size_t k = 0; k < 2 && k < indices.size() && k < steps.size(); ++k) {
    require(indices[k] < p_total, "fd_eval: index outside the evaluation point");
    ws.se.eval[indices[k]] += steps[k];
  }
  restart_modes(ws, indices, steps);
  if (ws.se.predicted) {
    double v = 0.0;
    if (packed_newton_deviance(ws, data, std::span<const double>(ws.se.eval.data(), p_total), v)) {
      ++ws.se.evaluations;
      return v;
    }
    // The bounded steps gave up, so the prediction may be poor: the full inner solve starts
    // from the optimum's modes, as it does without a prediction.
    restart_modes(ws);
  }
  return evaluation_deviance(ws, data);
}

double mixed_diff(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                  std::size_t i, std::size_t j, double h_i, double h_j) {
  const std::size_t idx[2] = {i, j};
  const auto at = [&](double a, double b) {
    const double s[2] = {a * h_i, b * h_j};
    return fd_eval(ws, data, idx, s);
  };
  const double f_pp = at(1.0, 1.0);
  const double f_pm = at(1.0, -1.0);
  const double f_mp = at(-1.0, 1.0);
  const double f_mm = at(-1.0, -1.0);
  return ((f_pp - f_pm) - f_mp + f_mm) / ((4.0 * h_i) * h_j);
}

std::uint8_t agq_gradient_difference_hessian(workspace::GlmmWorkspace& ws,
                                             const deviance::DevianceData& data, std::size_t p,
                                             std::size_t n, Eigen::Ref<Eigen::MatrixXd> out) {
  const std::size_t p_total = ws.n_theta + p;
  require(static_cast<std::size_t>(out.rows()) >= p_total &&
              static_cast<std::size_t>(out.cols()) >= p_total,
          "agq_gradient_difference_hessian: out smaller than P x P");
  require(data.group_of_row.size() >= n && ws.prior_weights.size() >= n,
          "agq_gradient_difference_hessian: codes or weights shorter than n");
  agq_gradient::AgqGd& gd = workspace::quadrature_gradient(ws, p, data.group_of_row.first(n));
  const std::optional<double> saved_tol = ws.pirls_tol;
  const double tol = difference_tolerance(data.family_of());
  ws.pirls_tol = tol;
  std::vector<double> gp(p_total, 0.0), gm(p_total, 0.0);
  const deviance::BlockedInputs in =
      deviance::blocked_inputs(data, ws.dispersion, tol, true, data.prior_weights.first(n));
  const std::span<const double> point(ws.se.eval.data(), p_total);
  bool failed = false;
  for (std::size_t i = 0; i < p_total && !failed; ++i) {
    const double h = 1e-5 * max1(ws.se_center[i]);
    for (const double sign : {1.0, -1.0}) {
      std::copy_n(ws.se_center.begin(), p_total, ws.se.eval.begin());
      ws.se.eval[i] += sign * h;
      restart_modes(ws);
      std::copy_n(ws.se.eval.begin() + static_cast<std::ptrdiff_t>(ws.n_theta), p, ws.beta.begin());
      const deviance::LaplaceOutcome<double> o = deviance::blocked_laplace_deviance<double>(
          in, point, std::span<double>(ws.beta.data(), p), ws.pirls, nullptr,
          pirls::BetaStep::held(), linalg::MutMatView{});
      ++ws.se.evaluations;
      if (!o.converged) {
        failed = true;
        break;
      }
      std::vector<double>& dest = sign > 0.0 ? gp : gm;
      std::fill(dest.begin(), dest.end(), 0.0);
      const bool ok = agq_gradient::assemble(ws.family, ws.link, ws.groupings.n_groups, ws.pirls,
                                             data.prior_weights.first(n), data.x, data.response,
                                             gd.index, point, gd.scratch, dest);
      bool finite = ok;
      for (double v : dest) finite = finite && std::isfinite(v);
      if (!finite) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    for (std::size_t r = 0; r < p_total; ++r)
      out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(i)) = (gp[r] - gm[r]) / (h + h);
  }
  double f0 = kNaN;
  if (!failed) f0 = fd_eval(ws, data, {}, {});
  ws.pirls_tol = saved_tol;
  if (failed || !std::isfinite(f0)) return kNotAvailable;
  for (std::size_t i = 1; i < p_total; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    for (std::size_t j = 0; j < i; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      const double t = 1e-6 * std::sqrt(std::fabs(out(ii, ii) * out(jj, jj)));
      if (std::fabs(out(ii, jj) - out(jj, ii)) > t) return kNotAvailable;
      const double v = (out(ii, jj) + out(jj, ii)) * 0.5;
      out(ii, jj) = v;
      out(jj, ii) = v;
    }
  }
  return kWritten;
}

double penalized_deviance_at_mode(const workspace::GlmmWorkspace& ws,
                                  const deviance::DevianceData& data, std::size_t n) {
  const spec::Family fam = data.family_of();
  double dev = -0.0;
  for (std::size_t i = 0; i < n; ++i)
    dev += data.prior_weights[i] *
           family::dev_resid_at<double>(fam, ws.nb_shape, data.response[i], ws.pirls.eta[i],
                                        ws.pirls.mu[i]);
  double usq = -0.0;
  for (std::size_t r = 0; r < mode_count(ws); ++r) usq += ws.pirls.u[r] * ws.pirls.u[r];
  return dev + usq;
}

namespace {

// The state the driver saves on entry and restores on every way out.
struct DriverExit {
  workspace::GlmmWorkspace& ws;
  std::size_t p_total, n;
  ~DriverExit() {
    std::copy_n(ws.se_center.begin(), p_total, ws.se.eval.begin());
    std::copy_n(ws.se.saved_modes.begin(), mode_count(ws), ws.pirls.u.begin());
    std::copy_n(ws.se.saved_means.begin(), n, ws.pirls.mu.begin());
    ws.se.warm_start = 0;
    ws.se.predicted = 0;
    ws.pirls_tol.reset();
  }
};

// Theta's covariance and the conditioning record from the factor of the (bordered) Hessian.
void conditioning(workspace::GlmmWorkspace& ws, const SeInputs& in, const Eigen::MatrixXd& l,
                  std::size_t r, std::size_t p) {
  Eigen::MatrixXd block = l.block(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(r),
                                  static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  block.triangularView<Eigen::StrictlyUpper>().setZero();
  if (in.search_basis) {
    const workspace::BetaScale& bs = ws.beta_scale;
    if (bs.enabled) {
      for (std::size_t i = 0; i < p && i < bs.scale.size(); ++i)
        for (std::size_t j = 0; j <= i; ++j)
          block(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) *= bs.scale[i];
    }
    bs.qr.map_factor(linalg::mut_view_of(block));
  }
  const auto [row, ratio] = ols::min_pivot_ratio(linalg::view_of(block), p);
  ws.estimates.pivot_ratio = ratio;
  ws.estimates.pivot_column = row;
}

// Whether the packed layout's difference Hessian is estimated to cost less than its exact one.
bool packed_differences_cheaper(const workspace::GlmmWorkspace& ws, std::size_t p, std::size_t n) {
  assembled::PackedShape s;
  s.n = n;
  s.t = ws.packed.stride;
  s.modes = ws.n_modes;
  s.n_theta = ws.n_theta;
  s.p = p;
  s.schur_modes = assembled::dual_block_modes(ws.groupings, ws.family_of(), ws.n_modes);
  const auto u = static_cast<double>(ws.n_modes);
  s.factor_work = ws.packed.sparse ? ws.packed.sparse->factor_work : u * u * u / 6.0;
  const assembled::PackedRouteWork w = assembled::packed_route_work(s);
  return w.differences < w.exact;
}

}  // namespace

bool joint_hessian_cov_at(workspace::GlmmWorkspace& ws, const SeInputs& in,
                          double dispersion_curvature, std::size_t p, std::size_t n,
                          Eigen::MatrixXd& out, std::uint8_t mode) {
  const deviance::DevianceData& data = in.data;
  const std::size_t r = ws.n_theta, p_total = r + p;
  const auto pp = static_cast<Eigen::Index>(p), pt = static_cast<Eigen::Index>(p_total);
  require(out.rows() == pp && out.cols() == pp, "joint_hessian_cov_at: out is not p x p");
  require(ws.se.eval.size() >= p_total && ws.se_center.size() >= p_total &&
              ws.se_steps.size() >= p_total && ws.pirls.mu.size() >= n &&
              ws.se.saved_means.size() >= n && ws.se.saved_modes.size() >= mode_count(ws) &&
              ws.inference.joint.rows() >= pt && ws.inference.joint_vec.size() >= p_total &&
              ws.estimates.theta_covariance.rows() >= static_cast<Eigen::Index>(r),
          "joint_hessian_cov_at: workspace shorter than its shape");
  // Entry: the base point, the Z values, the saved modes and means, the warm start.
  std::copy_n(ws.se.eval.begin(), p_total, ws.se_center.begin());
  workspace::fill_z_f64(ws.groupings, in.design, ws.z_slopes, n);
  std::copy_n(ws.pirls.u.begin(), mode_count(ws), ws.se.saved_modes.begin());
  std::copy_n(ws.pirls.mu.begin(), n, ws.se.saved_means.begin());
  ws.se.warm_start = 1;
  ws.se.predicted = 0;
  ws.se.evaluations = 0;
  ws.se.route = 0;
  ws.se.not_pd = 0;
  const DriverExit exit{ws, p_total, n};

  auto hess = ws.inference.joint.topLeftCorner(pt, pt);
  std::span<double> grad(ws.inference.joint_vec.data(), p_total);
  const spec::Family fam = data.family_of();
  const std::span<const double> base(ws.se_center.data(), p_total);

  const auto fallback = [&]() {
    const double f0 = fd_eval(ws, data, {}, {});
    // A failed evaluation at the optimum leaves no state to form the Schur complement from.
    if (!std::isfinite(f0) || !rx_cov_into(ws, in.design, data.group_of_row, p, n, out)) {
      out.setConstant(kNaN);
      ws.estimates.covariance_root.setConstant(kNaN);
    }
    ws.estimates.theta_covariance.setConstant(kNaN);
    return true;
  };

  // Route selection. Structured tails above 500 levels and packed systems whose exact-Hessian
  // storage would exceed 2^28 bytes are refused by routes 1 and 3 before any evaluation, and so
  // served by differences of the deviance only; so are packed systems whose differences cost
  // less than the exact route's dense dual algebra.
  const bool packed_steps = ws.layout == workspace::kLayoutPacked;
  const bool by_cost = packed_steps && packed_differences_cheaper(ws, p, n);
  std::uint8_t status = kNotAvailable;
  if (!by_cost) {
    ws.se.route = 1;
    status = exact_joint_hessian(ws, data, p, n, grad, hess);
  }
  if (status == kWritten && p_total > 0) {
    for (Eigen::Index i = 0; i < pt; ++i)
      for (Eigen::Index j = i + 1; j < pt; ++j) {
        const double v = (hess(j, i) + hess(i, j)) * 0.5;
        hess(i, j) = v;
        hess(j, i) = v;
      }
  }
  if (status == kNotAvailable && agq_gradient::covers(ws)) {
    ws.se.route = 2;
    status = agq_gradient_difference_hessian(ws, data, p, n, hess);
  }
  if (status == kNotAvailable && !by_cost) {
    // A route that gave up may have moved the point and the modes.
    std::copy_n(ws.se_center.begin(), p_total, ws.se.eval.begin());
    std::copy_n(ws.se.saved_modes.begin(), mode_count(ws), ws.pirls.u.begin());
    ws.se.route = 3;
    status = derivative::laplace_hessian(ws, data, p, n, grad, hess);
  }
  if (status == kFailed) return fallback();
  const bool differences = status == kNotAvailable;

  const double tol = difference_tolerance(fam);
  if (differences) {
    ws.se.route = 4;
    ws.pirls_tol = tol;
    for (std::size_t i = 0; i < p_total; ++i) {
      ws.se_steps[i] = packed_steps ? kPackedStep * max1(base[i])
                       : i < r      ? kThetaStep
                                    : kBetaStep * max1(base[i]);
    }
    const double f0 = fd_eval(ws, data, {}, {});
    if (!std::isfinite(f0)) return fallback();
    if (packed_steps && packed_mode_slopes(ws, data, n)) ws.se.predicted = 1;
    const double two_f0 = f0 + f0;
    for (std::size_t i = 0; i < p_total; ++i) {
      const double hi = ws.se_steps[i];
      for (std::size_t j = i; j < p_total; ++j) {
        double v;
        if (j == i) {
          const std::size_t idx[1] = {i};
          const double up[1] = {hi}, down[1] = {-hi};
          const double fp = fd_eval(ws, data, idx, up);
          const double fm = fd_eval(ws, data, idx, down);
          v = ((fp - two_f0) + fm) / (hi * hi);
        } else {
          v = mixed_diff(ws, data, i, j, hi, ws.se_steps[j]);
        }
        if (!std::isfinite(v)) return fallback();
        hess(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
        hess(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
      }
    }
  }

  // The dispersion border.
  Eigen::MatrixXd bordered;
  if (mode == kBorderNb || mode == kBorderGamma) {
    ws.pirls_tol = tol;
    const auto m = static_cast<Eigen::Index>(p_total + 1);
    bordered = Eigen::MatrixXd::Zero(m, m);
    bordered.topLeftCorner(pt, pt) = hess;
    if (mode == kBorderNb) {
      const double k_entry = ws.nb_shape;
      const double s = std::log(k_entry);
      const auto d_at = [&](double log_shape, std::span<const std::size_t> idx,
                            std::span<const double> steps) {
        ws.nb_shape = std::exp(log_shape);
        return fd_eval(ws, data, idx, steps) -
               2.0 * fit::glm::nb_saturated_loglik_grouped(in.nb_groups, ws.nb_shape);
      };
      const double d0 = d_at(s, {}, {});
      const double hs = kNbShapeStep * max1(s);
      std::vector<double> gp(p_total, 0.0), gm(p_total, 0.0);
      const double dp = d_at(s + hs, {}, {});
      const bool ok_p = exact_gradient(ws, data, p, n, gp, std::nullopt);
      const double dm = d_at(s - hs, {}, {});
      const bool ok_m = ok_p && exact_gradient(ws, data, p, n, gm, std::nullopt);
      bordered(pt, pt) = ((dp - 2.0 * d0) + dm) / (hs * hs);
      for (std::size_t i = 0; i < p_total; ++i) {
        double v;
        if (ok_p && ok_m) {
          v = (gp[i] - gm[i]) / (hs + hs);
        } else {
          // A fixed effect's step is not scaled by its size: an intercept that absorbs an
          // offset of -500 is 500 without the deviance being any flatter in it.
          const double hi = kNbShapeStep * (i < r ? max1(base[i]) : 1.0);
          const std::size_t idx[1] = {i};
          const double up[1] = {hi}, down[1] = {-hi};
          const double dpp = d_at(s + hs, idx, up);
          const double dpm = d_at(s - hs, idx, up);
          const double dmp = d_at(s + hs, idx, down);
          const double dmm = d_at(s - hs, idx, down);
          v = ((dpp - dpm) - dmp + dmm) / ((hi * 4.0) * hs);
        }
        bordered(pt, static_cast<Eigen::Index>(i)) = v;
        bordered(static_cast<Eigen::Index>(i), pt) = v;
      }
      ws.nb_shape = k_entry;
    } else {
      fd_eval(ws, data, {}, {});
      const double pd = penalized_deviance_at_mode(ws, data, n);
      std::vector<double> g(p_total, 0.0), c(p_total, 0.0);
      bool from_gradient = exact_gradient(ws, data, p, n, g, std::span<double>(c));
      for (double v : c) from_gradient = from_gradient && std::isfinite(v);
      if (!from_gradient) {
        for (std::size_t i = 0; i < p_total; ++i) {
          const double hi = kGammaBorderStep * max1(base[i]);
          const std::size_t idx[1] = {i};
          const double up[1] = {hi}, down[1] = {-hi};
          fd_eval(ws, data, idx, up);
          const double pd_p = penalized_deviance_at_mode(ws, data, n);
          fd_eval(ws, data, idx, down);
          const double pd_m = penalized_deviance_at_mode(ws, data, n);
          c[i] = (pd_p - pd_m) / (hi + hi);
        }
      }
      for (std::size_t i = 0; i < p_total; ++i) {
        if (!std::isfinite(c[i])) return fallback();
        bordered(pt, static_cast<Eigen::Index>(i)) = -c[i];
        bordered(static_cast<Eigen::Index>(i), pt) = -c[i];
      }
      bordered(pt, pt) = dispersion_curvature + pd;
    }
    for (Eigen::Index i = 0; i <= pt; ++i)
      if (!std::isfinite(bordered(pt, i))) return fallback();
  }

  // The covariance step.
  const Eigen::MatrixXd a = mode == kBorderNone ? Eigen::MatrixXd(hess) : bordered;
  const std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(a));
  if (!llt) {
    ws.se.not_pd = a.allFinite() ? 1 : 0;
    return fallback();
  }
  const Eigen::MatrixXd& l = llt->factor();
  conditioning(ws, in, l, r, p);
  Eigen::MatrixXd hinv = Eigen::MatrixXd::Identity(a.rows(), a.cols());
  l.triangularView<Eigen::Lower>().solveInPlace(hinv);
  l.transpose().triangularView<Eigen::Upper>().solveInPlace(hinv);
  const auto ri = static_cast<Eigen::Index>(r);
  out = 2.0 * hinv.block(ri, ri, pp, pp);
  Eigen::MatrixXd& tc = ws.estimates.theta_covariance;
  for (Eigen::Index i = 0; i < ri; ++i) {
    for (Eigen::Index j = 0; j < ri; ++j) {
      if (mode == kBorderGamma) {
        const double xi = base[static_cast<std::size_t>(i)], xj = base[static_cast<std::size_t>(j)];
        tc(i, j) = 2.0 * (((hinv(i, j) + (0.5 * xj) * hinv(i, pt)) + (0.5 * xi) * hinv(j, pt)) +
                          ((0.25 * xi) * xj) * hinv(pt, pt));
      } else {
        tc(i, j) = 2.0 * hinv(i, j);
      }
    }
  }
  fd_eval(ws, data, {}, {});
  return false;
}

}  // namespace veltra::glmm::se
