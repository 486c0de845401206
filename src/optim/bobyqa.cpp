#include "optim/bobyqa.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace veltra::optim::bobyqa {

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
// Bounds are limited to +-DBL_MAX/4 so that differences of two bounds and steps stay finite.
constexpr double kBoundLimit = kMax / 4;
// What the optimizer sees for a NaN value, and the ceiling of every value: large enough to lose
// against any reasonable value, small enough that model arithmetic on it stays finite.
constexpr double kNanValue = 1e30;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

bool valid_config(std::size_t n, const Config& c) {
  if (n == 0) return false;
  const std::size_t npt_max = (n + 1) * (n + 2) / 2;
  if (c.npt < n + 2 || c.npt > npt_max) return false;
  if (!std::isfinite(c.rhobeg) || !(c.rhobeg > 0.0)) return false;
  if (!std::isfinite(c.rhoend) || !(c.rhoend > 0.0) || c.rhoend > c.rhobeg) return false;
  if (c.maxfun <= c.npt) return false;
  if (std::isnan(c.target) || c.target == std::numeric_limits<double>::infinity()) return false;
  if (c.restart) {
    const RestartPolicy& r = *c.restart;
    if (r.max_restarts < 1 || r.max_restarts > 10000) return false;
    if (!(r.rel_improvement_tol >= 0.0)) return false;
    if (!(r.budget_fraction >= 0.0 && r.budget_fraction <= 1.0)) return false;
  }
  for (const auto& tol : {c.rel_decrease_tol, c.abs_decrease_tol}) {
    if (tol && (!std::isfinite(*tol) || *tol < 0.0)) return false;
  }
  return true;
}

}  // namespace

std::expected<Solver, Status> Solver::build(std::size_t n, const Config& config) {
  if (!valid_config(n, config)) return std::unexpected(Status::InvalidArguments);
  Solver s;
  s.config_ = config;
  s.n_ = n;
  s.npt_ = config.npt;
  s.nptm_ = config.npt - n - 1;
  const std::size_t npt = s.npt_;
  try {
    for (auto* v : {&s.xbase_, &s.xopt_, &s.gopt_, &s.sl_, &s.su_, &s.xnew_, &s.xalt_, &s.d_,
                    &s.gnew_, &s.s_, &s.hs_, &s.hred_, &s.glag_, &s.wstep_, &s.xsav_, &s.alt_g_,
                    &s.nvec_a_, &s.nvec_b_, &s.lower_, &s.upper_, &s.point_, &s.eval_x_,
                    &s.best_x_, &s.start_x_}) {
      v->assign(n, 0.0);
    }
    for (auto* v : {&s.fval_, &s.pq_, &s.wv_, &s.hcol_, &s.shift_w_, &s.fdiff_, &s.alt_pq_}) {
      v->assign(npt, 0.0);
    }
    s.xpt_.assign(npt * n, 0.0);
    s.hq_.assign(n * n, 0.0);
    s.bmat_.assign((npt + n) * n, 0.0);
    s.zmat_.assign(npt * s.nptm_, 0.0);
    s.vlag_.assign(npt + n, 0.0);
    s.hw_.assign(npt + n, 0.0);
    s.xbdi_.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Status::AllocationFailure);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Evaluations

double Solver::evaluate_point(std::span<const double> p, double rho) {
  ++nf_;
  bool has_nan = false;
  double sum = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    sum += p[i];
    if (std::isnan(p[i])) has_nan = true;
  }
  double v;
  if (has_nan) {
    v = sum;
  } else {
    for (std::size_t i = 0; i < n_; ++i) eval_x_[i] = std::clamp(p[i], -kMax, kMax);
    v = (*eval_)(eval_x_, rho);
  }
  v = std::isnan(v) ? kNanValue : std::clamp(v, -kMax, kNanValue);
  if (!has_nan && (!have_best_ || v < best_f_)) {
    have_best_ = true;
    best_f_ = v;
    std::copy(eval_x_.begin(), eval_x_.end(), best_x_.begin());
  }
  return v;
}

// Evaluates at xbase + xrel, clamped into the box; a coordinate that sits on a bound of the
// model's box is put exactly on the caller's bound.
bool Solver::evaluate_rel(std::span<const double> xrel, double rho, double& f, Status& stop) {
  if (stop_requested_ || nf_ >= config_.maxfun ||
      (config_.stop_after != 0 && nf_ >= config_.stop_after)) {
    stop = Status::BudgetExhausted;
    return false;
  }
  for (std::size_t i = 0; i < n_; ++i) {
    double v = xbase_[i] + xrel[i];
    if (!std::isnan(v)) v = std::min(std::max(v, lower_[i]), upper_[i]);
    if (xrel[i] == sl_[i]) v = lower_[i];
    if (xrel[i] == su_[i]) v = upper_[i];
    point_[i] = v;
  }
  f = evaluate_point(point_, rho);
  if (f <= config_.target) {
    stop = Status::TargetReached;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Model pieces

// out = (second derivative of the model) v = HQ v + sum_k pq_k (y_k . v) y_k.
void Solver::hess_times(std::span<const double> v, std::span<double> out) const {
  for (std::size_t i = 0; i < n_; ++i) out[i] = dot(&hq_[i * n_], v.data(), n_);
  for (std::size_t k = 0; k < npt_; ++k) {
    if (pq_[k] == 0.0) continue;
    const double t = pq_[k] * dot(&xpt_[k * n_], v.data(), n_);
    for (std::size_t i = 0; i < n_; ++i) out[i] += t * xpt(k, i);
  }
}

// Q(xopt + d) - Q(xopt).
double Solver::model_step_value() const {
  double v = dot(gopt_.data(), d_.data(), n_);
  double quad = 0.0;
  for (std::size_t i = 0; i < n_; ++i) quad += d_[i] * dot(&hq_[i * n_], d_.data(), n_);
  for (std::size_t k = 0; k < npt_; ++k) {
    const double t = dot(&xpt_[k * n_], d_.data(), n_);
    quad += pq_[k] * t * t;
  }
  return v + 0.5 * quad;
}

bool Solver::model_finite() const {
  auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  return finite(gopt_) && finite(pq_) && finite(hq_);
}

void Solver::shift_gopt_to_xopt() {
  hess_times(xopt_, wstep_);
  for (std::size_t i = 0; i < n_; ++i) gopt_[i] += wstep_[i];
}

// The initial interpolation set around xbase, as in Powell's method, with radius r: point 0 is the
// base; points 1..n step a_i along each axis; points n+1..2n step b_i along the first npt-n-1
// axes; later points combine the first steps of two axes. The model and the factored inverse of
// the interpolation system are written in closed form.
bool Solver::build_model(double r, std::optional<double> f_base, double rho, Status& stop) {
  const std::size_t n = n_, npt = npt_;
  std::fill(xpt_.begin(), xpt_.end(), 0.0);
  std::fill(bmat_.begin(), bmat_.end(), 0.0);
  std::fill(zmat_.begin(), zmat_.end(), 0.0);
  std::fill(hq_.begin(), hq_.end(), 0.0);
  std::fill(pq_.begin(), pq_.end(), 0.0);
  std::fill(gopt_.begin(), gopt_.end(), 0.0);
  std::fill(xopt_.begin(), xopt_.end(), 0.0);
  xoptsq_ = 0.0;

  double f0;
  if (f_base) {
    f0 = *f_base;
  } else if (!evaluate_rel({&xpt_[0], n}, rho, f0, stop)) {
    return false;
  }
  fval_[0] = f0;
  kopt_ = 0;

  // Axis steps: +r when there is room above, else -r; the second step goes to the other side
  // when there is room there, else twice as far on the same side (the box is at least 2 rhobeg
  // wide, so one side always has room r).
  for (std::size_t i = 0; i < n; ++i) {
    const double lo = sl_[i], hi = su_[i];
    const double a = hi >= r ? r : -r;
    double b;
    if (a > 0.0) {
      b = -lo >= r ? -r : std::min(2.0 * r, hi);
    } else {
      b = std::max(-2.0 * r, lo);
    }
    nvec_a_[i] = a;
    nvec_b_[i] = b;
  }

  const std::size_t n_second = std::min(n, npt - n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i + 1;
    const double a = nvec_a_[i];
    xpt(k, i) = a;
    double f;
    if (!evaluate_rel({&xpt_[k * n], n}, rho, f, stop)) return false;
    fval_[k] = f;
    if (f < fval_[kopt_]) kopt_ = k;
    gopt_[i] = (f - f0) / a;
    if (i >= n_second) {
      // One point on this axis: a linear term only, no curvature.
      bmat(0, i) = -1.0 / a;
      bmat(k, i) = 1.0 / a;
      bmat(npt + i, i) = -0.5 * a * a;
    }
  }

  const double sqrt2 = std::sqrt(2.0);
  for (std::size_t i = 0; i < n_second; ++i) {
    const std::size_t ka = i + 1, kb = n + 1 + i;
    double a = nvec_a_[i], b = nvec_b_[i];
    xpt(kb, i) = b;
    double f;
    if (!evaluate_rel({&xpt_[kb * n], n}, rho, f, stop)) return false;
    fval_[kb] = f;
    if (f < fval_[kopt_]) kopt_ = kb;
    // The parabola through (0, f0), (a, fa), (b, fb): slope and curvature at 0.
    const double sa = (fval_[ka] - f0) / a, sb = (f - f0) / b;
    hq(i, i) = 2.0 * (sb - sa) / (b - a);
    gopt_[i] = (sa * b - sb * a) / (b - a);
    // With steps on both sides, the better one becomes the axis point that the two-axis points
    // are built from.
    if (a * b < 0.0 && fval_[kb] < fval_[ka]) {
      std::swap(fval_[ka], fval_[kb]);
      xpt(ka, i) = b;
      xpt(kb, i) = a;
      if (kopt_ == kb) {
        kopt_ = ka;
      } else if (kopt_ == ka) {
        kopt_ = kb;
      }
      std::swap(a, b);
      nvec_a_[i] = a;
    }
    // Lagrange functions of the three points on the axis: slopes at 0 (Xi) and the rank-one
    // curvature factor (a column of Z).
    bmat(0, i) = -(a + b) / (a * b);
    bmat(ka, i) = -b / (a * (a - b));
    bmat(kb, i) = a / (b * (a - b));
    zmat(0, i) = sqrt2 / (a * b);
    zmat(ka, i) = sqrt2 / (a * (a - b));
    zmat(kb, i) = -sqrt2 / (b * (a - b));
  }

  // Points on two axes p, q: y = a_p e_p + a_q e_q fixes the mixed second derivative.
  const double recip = 1.0 / (r * r);
  for (std::size_t m = 0; 2 * n + 1 + m < npt; ++m) {
    const std::size_t k = 2 * n + 1 + m;
    const std::size_t p = m % n, q = (p + m / n + 1) % n;
    xpt(k, p) = xpt(p + 1, p);
    xpt(k, q) = xpt(q + 1, q);
    double f;
    if (!evaluate_rel({&xpt_[k * n], n}, rho, f, stop)) return false;
    fval_[k] = f;
    if (f < fval_[kopt_]) kopt_ = k;
    const double h = (f0 - fval_[p + 1] - fval_[q + 1] + f) / (xpt(k, p) * xpt(k, q));
    hq(p, q) = h;
    hq(q, p) = h;
    const std::size_t c = n + m;
    zmat(0, c) = recip;
    zmat(k, c) = recip;
    zmat(p + 1, c) = -recip;
    zmat(q + 1, c) = -recip;
  }

  for (std::size_t i = 0; i < n; ++i) xopt_[i] = xpt(kopt_, i);
  xoptsq_ = dot(xopt_.data(), xopt_.data(), n);
  if (kopt_ != 0) shift_gopt_to_xopt();
  return true;
}

// Moves the base point to xopt (the shift of origin of Powell's NEWUOA, which BOBYQA reuses): keeps
// Omega, revises Xi and Upsilon (BMAT) and moves the implicit second derivative terms that the
// shift changes into HQ. Done when |xopt| is large compared with the step, to keep rounding in
// the interpolation system small.
void Solver::shift_base() {
  const std::size_t n = n_, npt = npt_;
  const double fracsq = 0.25 * xoptsq_;
  double sumpq = 0.0;
  // w_k = y_k . xopt - |xopt|^2 / 2
  for (std::size_t k = 0; k < npt; ++k) {
    sumpq += pq_[k];
    const double sum = dot(&xpt_[k * n], xopt_.data(), n) - 0.5 * xoptsq_;
    shift_w_[k] = sum;
    const double temp = fracsq - 0.5 * sum;
    for (std::size_t i = 0; i < n; ++i) {
      glag_[i] = bmat(k, i);
      wstep_[i] = sum * xpt(k, i) + temp * xopt_[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        bmat(npt + i, j) += glag_[i] * wstep_[j] + wstep_[i] * glag_[j];
      }
    }
  }
  for (std::size_t c = 0; c < nptm_; ++c) {
    double sumz = 0.0, sumw = 0.0;
    for (std::size_t k = 0; k < npt; ++k) {
      sumz += zmat(k, c);
      hcol_[k] = shift_w_[k] * zmat(k, c);
      sumw += hcol_[k];
    }
    for (std::size_t j = 0; j < n; ++j) {
      double sum = (fracsq * sumz - 0.5 * sumw) * xopt_[j];
      for (std::size_t k = 0; k < npt; ++k) sum += hcol_[k] * xpt(k, j);
      wstep_[j] = sum;
      for (std::size_t k = 0; k < npt; ++k) bmat(k, j) += sum * zmat(k, c);
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) bmat(npt + i, j) += wstep_[i] * wstep_[j];
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    double w = -0.5 * sumpq * xopt_[j];
    for (std::size_t k = 0; k < npt; ++k) w += pq_[k] * xpt(k, j);
    wstep_[j] = w;
  }
  for (std::size_t k = 0; k < npt; ++k) {
    for (std::size_t j = 0; j < n; ++j) xpt(k, j) -= xopt_[j];
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) hq(i, j) += wstep_[i] * xopt_[j] + xopt_[i] * wstep_[j];
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) bmat(npt + i, j) = bmat(npt + j, i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    xbase_[i] += xopt_[i];
    xnew_[i] -= xopt_[i];
    sl_[i] -= xopt_[i];
    su_[i] -= xopt_[i];
    xopt_[i] = 0.0;
  }
  xoptsq_ = 0.0;
}

// Lagrange values at xnew = xopt + d (vlag, npt + n entries, H w(xnew) without the constant
// row) and the scalar beta of the updating formula, from the differences w(xnew) - w(xopt).
double Solver::vlag_and_beta() {
  const std::size_t n = n_, npt = npt_;
  for (std::size_t k = 0; k < npt; ++k) {
    const double suma = dot(&xpt_[k * n], d_.data(), n);
    const double sumb = dot(&xpt_[k * n], xopt_.data(), n);
    wv_[k] = suma * (0.5 * suma + sumb);
    vlag_[k] = dot(&bmat_[k * n], d_.data(), n);
  }
  double beta = 0.0;
  for (std::size_t c = 0; c < nptm_; ++c) {
    double sum = 0.0;
    for (std::size_t k = 0; k < npt; ++k) sum += zmat(k, c) * wv_[k];
    beta -= sum * sum;
    for (std::size_t k = 0; k < npt; ++k) vlag_[k] += sum * zmat(k, c);
  }
  double dsq = 0.0, bsum = 0.0, dx = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    dsq += d_[j] * d_[j];
    double sum = 0.0;
    for (std::size_t k = 0; k < npt; ++k) sum += wv_[k] * bmat(k, j);
    bsum += sum * d_[j];
    sum += dot(&bmat_[(npt + j) * n], d_.data(), n);
    vlag_[npt + j] = sum;
    bsum += sum * d_[j];
    dx += d_[j] * xopt_[j];
  }
  beta = dx * dx + dsq * (xoptsq_ + dx + dx + 0.5 * dsq) + beta - bsum;
  vlag_[kopt_] += 1.0;
  return beta;
}

// Replaces point knew in the factored inverse H (Omega = Z Z', Xi and Upsilon in BMAT) by the
// point whose Lagrange values are in vlag:
//   H+ = H + [alpha u u' - beta h h' + tau (h u' + u h')] / sigma,
// u = e_knew - H w, h = H e_knew, alpha = h_knew, tau = vlag_knew, sigma = alpha beta + tau^2.
void Solver::update_inverse(std::size_t knew, double beta, double denom) {
  const std::size_t n = n_, npt = npt_;
  // Rotate the columns of Z so that row knew is zero except in column 0; then
  // Omega e_knew = zeta z_0 with zeta = Z[knew][0].
  double zmax = 0.0;
  for (double z : zmat_) zmax = std::max(zmax, std::abs(z));
  const double ztest = 1e-20 * zmax;
  for (std::size_t c = 1; c < nptm_; ++c) {
    const double zc = zmat(knew, c);
    if (std::abs(zc) > ztest) {
      const double z0 = zmat(knew, 0);
      const double rad = std::hypot(z0, zc);
      const double ca = z0 / rad, sa = zc / rad;
      for (std::size_t k = 0; k < npt; ++k) {
        const double t = ca * zmat(k, 0) + sa * zmat(k, c);
        zmat(k, c) = ca * zmat(k, c) - sa * zmat(k, 0);
        zmat(k, 0) = t;
      }
    }
    zmat(knew, c) = 0.0;
  }
  const double zeta = nptm_ > 0 ? zmat(knew, 0) : 0.0;
  for (std::size_t k = 0; k < npt; ++k) hw_[k] = nptm_ > 0 ? zeta * zmat(k, 0) : 0.0;
  for (std::size_t j = 0; j < n; ++j) hw_[npt + j] = bmat(knew, j);
  const double alpha = hw_[knew];
  const double tau = vlag_[knew];
  vlag_[knew] -= 1.0;  // vlag is now -u

  if (nptm_ > 0) {
    const double sqrtdn = std::sqrt(denom);
    const double tempa = tau / sqrtdn, tempb = zeta / sqrtdn;
    for (std::size_t k = 0; k < npt; ++k) zmat(k, 0) = tempa * zmat(k, 0) - tempb * vlag_[k];
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t jp = npt + j;
    const double ta = (alpha * vlag_[jp] - tau * hw_[jp]) / denom;
    const double tb = (-beta * hw_[jp] - tau * vlag_[jp]) / denom;
    for (std::size_t i = 0; i <= jp; ++i) {
      bmat(i, j) += ta * vlag_[i] + tb * hw_[i];
      if (i >= npt) bmat(jp, i - npt) = bmat(i, j);
    }
  }
}

// After H has been updated for point knew: the model change diff * (Lagrange function of knew)
// with least Frobenius norm of its second derivative, then point knew becomes xnew.
void Solver::update_model(std::size_t knew, double f, double diff) {
  const std::size_t n = n_, npt = npt_;
  // The implicit term of the point that leaves becomes explicit.
  const double pqk = pq_[knew];
  pq_[knew] = 0.0;
  if (pqk != 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) hq(i, j) += pqk * xpt(knew, i) * xpt(knew, j);
    }
  }
  std::fill(hcol_.begin(), hcol_.end(), 0.0);
  for (std::size_t c = 0; c < nptm_; ++c) {
    const double zk = diff * zmat(knew, c);
    if (zk == 0.0) continue;
    for (std::size_t k = 0; k < npt; ++k) hcol_[k] += zk * zmat(k, c);
  }
  for (std::size_t k = 0; k < npt; ++k) pq_[k] += hcol_[k];
  for (std::size_t j = 0; j < n; ++j) xpt(knew, j) = xnew_[j];
  fval_[knew] = f;
  for (std::size_t j = 0; j < n; ++j) gopt_[j] += diff * bmat(knew, j);
  for (std::size_t k = 0; k < npt; ++k) {
    if (hcol_[k] == 0.0) continue;
    const double t = hcol_[k] * dot(&xpt_[k * n], xopt_.data(), n);
    for (std::size_t j = 0; j < n; ++j) gopt_[j] += t * xpt(k, j);
  }
}

// The model with least Frobenius norm of its whole second derivative that interpolates the
// current values (Powell's alternative model). It replaces the updated model when the updated model's
// projected gradient has been more than sqrt(10) times larger for three trust-region
// iterations in a row.
bool Solver::try_alternative_model(std::size_t& itest) {
  const std::size_t n = n_, npt = npt_;
  for (std::size_t k = 0; k < npt; ++k) fdiff_[k] = fval_[k] - fval_[kopt_];
  std::fill(alt_pq_.begin(), alt_pq_.end(), 0.0);
  for (std::size_t c = 0; c < nptm_; ++c) {
    double sum = 0.0;
    for (std::size_t k = 0; k < npt; ++k) sum += zmat(k, c) * fdiff_[k];
    for (std::size_t k = 0; k < npt; ++k) alt_pq_[k] += sum * zmat(k, c);
  }
  for (std::size_t k = 0; k < npt; ++k) shift_w_[k] = dot(&xpt_[k * n], xopt_.data(), n);
  double gqsq = 0.0, gisq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < npt; ++k) {
      sum += bmat(k, i) * fdiff_[k] + xpt(k, i) * alt_pq_[k] * shift_w_[k];
    }
    alt_g_[i] = sum;
    double gq = gopt_[i], gi = sum;
    if (xopt_[i] == sl_[i]) {
      gq = std::min(0.0, gq);
      gi = std::min(0.0, gi);
    } else if (xopt_[i] == su_[i]) {
      gq = std::max(0.0, gq);
      gi = std::max(0.0, gi);
    }
    gqsq += gq * gq;
    gisq += gi * gi;
  }
  ++itest;
  if (gqsq < 10.0 * gisq) itest = 0;
  if (itest < 3) return false;
  std::copy(alt_g_.begin(), alt_g_.end(), gopt_.begin());
  std::copy(alt_pq_.begin(), alt_pq_.end(), pq_.begin());
  std::fill(hq_.begin(), hq_.end(), 0.0);
  itest = 0;
  return true;
}

}  // namespace veltra::optim::bobyqa
