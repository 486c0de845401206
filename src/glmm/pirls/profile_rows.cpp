#include "glmm/pirls/profile_rows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <utility>

#include "dual/dual.h"
#include "fault.h"
#include "glmm/pirls/border.h"
#include "glmm/pirls/row_kernels.h"
#include "glmm/workspace/scratch.h"

namespace veltra::glmm::pirls {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void fail(const char* what) { throw Fault(what); }

// Checked on every row: the test inline, the throw out of the way.
inline void require(bool ok, const char* what) {
  if (!ok) [[unlikely]] fail(what);
}

// Test-only: the general row loops in place of the forms for one effect per group.
std::atomic<bool> general_rows_forced{false};

using D1 = dual::Dual<1>;

D1 seeded(double eta) {
  D1 e(eta);
  e.grad[0] = 1.0;
  return e;
}

// The row kernels flattened: the dual-number and family calls inlined into their row loops
// (the same operations; the build does not contract them). Under the address sanitizer the
// flattened, instrumented kernels take the compiler tens of minutes, for nothing it checks.
#if defined(__SANITIZE_ADDRESS__)
#define VELTRA_FLATTEN
#else
#define VELTRA_FLATTEN [[gnu::flatten]]
#endif

bool is_logit(spec::Family f) { return f.tag == spec::FamilyTag::Binomial && f.link == 0; }
bool is_probit(spec::Family f) { return f.tag == spec::FamilyTag::Binomial && f.link == 1; }
// Binomial link codes other than logit and probit read as cloglog, as in family/.
bool is_cloglog(spec::Family f) { return f.tag == spec::FamilyTag::Binomial && f.link > 1; }

// The pass's probit rows, on its shared densities when it has them.
void emplace_probit(std::optional<family::ProbitRows>& rows, std::span<const double> eta,
                    std::span<const double> mu, std::span<const double> shared) {
  if (shared.empty()) {
    rows.emplace(eta, mu);
  } else {
    rows.emplace(eta, mu, shared);
  }
}

// The pass's cloglog rows when it has shared values.
void emplace_cloglog(std::optional<family::CloglogRows>& rows, spec::Family f,
                     std::span<const double> eta, std::span<const double> mu,
                     std::span<const double> shared) {
  if (is_cloglog(f) && !shared.empty()) rows.emplace(eta, mu, shared);
}

// f.template operator()<Q>() with Q = 1 for one effect per group (its loops over the effects
// then vanish at compile time), else Q = 0 (q taken at run time). The arithmetic is the same.
template <class F>
void with_effects(std::size_t q, F&& f) {
  if (q == 1) {
    f.template operator()<1>();
  } else {
    f.template operator()<0>();
  }
}

}  // namespace

void force_general_row_loops(bool on) { general_rows_forced.store(on, std::memory_order_relaxed); }

bool shares_pass_values(spec::Family family) { return is_probit(family) || is_cloglog(family); }

std::size_t pass_values_size(spec::Family family, std::size_t n) {
  return is_probit(family) ? n : is_cloglog(family) ? family::CloglogRows::kSlots * n : 0;
}

void fill_pass_values(spec::Family family, std::span<const double> eta, std::span<const double> mu,
                      std::span<double> out) {
  if (is_probit(family)) {
    family::ProbitRows::densities(eta, out);
  } else if (is_cloglog(family)) {
    family::CloglogRows::values(eta, mu, out);
  } else {
    fail("fill_pass_values: only probit and cloglog rows share values");
  }
}

void observed_weights_rows(const ProfileRows& rw, std::span<double> weights) {
  const std::size_t n = rw.n;
  require(weights.size() >= n && rw.y.size() >= n && rw.pw.size() >= n,
          "observed_weights_rows: buffer shorter than the rows");
  if (is_probit(rw.family) && !rw.shared.empty()) {
    family::ProbitRows rows(rw.eta.first(n), rw.mu.first(n), rw.shared);
    for (std::size_t i = 0; i < n; ++i) weights[i] = rows.observed_weight(i, rw.y[i], rw.pw[i], weights[i]);
    return;
  }
  std::optional<family::CloglogRows> cloglog;
  emplace_cloglog(cloglog, rw.family, rw.eta.first(n), rw.mu.first(n), rw.shared);
  if (cloglog) {
    for (std::size_t i = 0; i < n; ++i) weights[i] = cloglog->observed_weight(i, rw.y[i], rw.pw[i], weights[i]);
    return;
  }
  observed_weights_in_place<double>(rw.family, rw.y, rw.pw, rw.eta, rw.shape, rw.mu, weights, n);
}

// pw w'(eta) and pw w''(eta) of the row's unit working weight: the observed weight for the
// pairs whose observed weight differs from the Fisher weight, else the Fisher weight. One
// first-order dual number carries the derivative of the closed-form w' (the tail forms
// included), so w'' needs no formula of its own.
VELTRA_FLATTEN
std::pair<double, double> weight_slopes(spec::Family fam, double shape, double y, double pw,
                                        double eta, const double* cloglog_values) {
  if (fam.tag == spec::FamilyTag::Gaussian) return {0.0, 0.0};
  if (is_logit(fam)) {
    // The logit pair away from its tails: the dual number's own operations written out on its
    // value and derivative parts (the mean by the chain rule, then the products with the
    // constants 1, 2 and pw, whose derivative parts are 0), so the results are bit for bit
    // those of the dual route below without its calls, which dominate the curvature's cost.
    const double m = family::detail::logistic(eta);
    if (m > family::detail::kTailLow && m < family::detail::kTailHigh) {
      const double m1 = m * (1.0 - m);  // d mu / d eta
      const double a = 1.0 - m, a1 = 0.0 - m1;
      const double v = m * a, v1 = m * a1 + a * m1;
      const double w = pw * v, w1 = pw * v1 + v * 0.0;
      const double t = 2.0 * m, t1 = 2.0 * m1 + m * 0.0;
      const double b = 1.0 - t, b1 = 0.0 - t1;
      return {w * b, w * b1 + b * w1};
    }
  }
  if (fam.tag == spec::FamilyTag::Binomial && fam.link == 2 && eta >= -700.0 && eta <= 700.0) {
    // The cloglog pair inside its clamp and away from its tails: the dual route's own
    // operations, with each of its repeated exponentials (e^eta four times, the density twice)
    // taken once; the same arguments give the same values.
    // With the pass's values, e^eta and e^(eta - e^eta) are read, not taken again: lifted
    // exactly as scalar::exp lifts the value it takes.
    const double* v = cloglog_values;
    using Slot = family::CloglogRows::Slot;
    const D1 e = seeded(eta);
    const D1 g = v != nullptr ? scalar::lift(e, v[Slot::kExpEta], v[Slot::kExpEta], v[Slot::kExpEta])
                              : scalar::exp(e);
    const D1 r = scalar::expm1(-g);
    if (!(r.val > -family::detail::kMeanLow) && !(r.val < -family::detail::kMeanHigh)) {
      const D1 mu = -r;
      if (!(mu.val <= family::detail::kTailLow || mu.val >= family::detail::kTailHigh)) {
        const auto k = [](double c) { return D1(c); };
        const D1 eg = e - g;
        const D1 mup = v != nullptr ? scalar::lift(eg, v[Slot::kMuEta], v[Slot::kMuEta], v[Slot::kMuEta])
                                    : scalar::exp(eg);
        const D1 mupp = (k(1.0) - g) * mup;
        const D1 ee = g / mu;
        const D1 u = k(1.0) - mup / mu;
        const D1 kp = u * (ee * u) - ee * (mu * mupp - mup * mup) / (mu * mu);
        const D1 v = mu * (k(1.0) - mu);
        const D1 kk = ee * u;
        const D1 d = k(pw) * ((mup / v) * mupp + k(2.0) * mup * kk - (k(y) - mu) * kp);
        return {d.val, d.grad[0]};
      }
    }
  }
  const D1 e = seeded(eta);
  const family::IrlsWeightResid<D1> r = family::irls_weight_and_resid(fam, shape, y, e);
  if (family::exact_curvature_differs(fam)) {
    const D1 d = family::observed_weight_eta_deriv(fam, shape, y, pw, e, r.mu);
    return {d.val, d.grad[0]};
  }
  const D1 w = D1(pw) * r.w;
  const D1 d = family::weight_eta_deriv(fam, shape, e, r.mu, w);
  return {d.val, d.grad[0]};
}

namespace blocked {

void fill_x_rows(linalg::MatView x, std::span<double> dst, std::size_t n, std::size_t p) {
  require(x.cols >= p && x.rows >= n && dst.size() >= n * p, "fill_x_rows: index out of range");
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t j = 0; j < p; ++j) dst[r * p + j] = x(r, j);
}

namespace {
template <std::size_t P>
void eta_rows_fixed(const double* rows, const double* beta, double* eta, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    const double* x = rows + r * P;
    double s = 0.0;
    for (std::size_t j = 0; j < P; ++j) s = s + x[j] * beta[j];
    eta[r] = s;
  }
}
}  // namespace

void refresh_eta_fixed_rows(std::span<const double> rows, std::size_t p,
                            std::span<const double> beta, std::span<double> eta_fixed,
                            std::size_t n, std::optional<std::span<const double>> offset) {
  require(p >= 1, "refresh_eta_fixed_rows: p is 0");
  require(beta.size() >= p && eta_fixed.size() >= n && (!offset || offset->size() >= n),
          "refresh_eta_fixed_rows: index out of range");
  const std::size_t m = std::min(n, rows.size() / p);
  const double* x = rows.data();
  const double* b = beta.data();
  double* e = eta_fixed.data();
  switch (p) {
    case 1: eta_rows_fixed<1>(x, b, e, m); break;
    case 2: eta_rows_fixed<2>(x, b, e, m); break;
    case 3: eta_rows_fixed<3>(x, b, e, m); break;
    case 4: eta_rows_fixed<4>(x, b, e, m); break;
    case 5: eta_rows_fixed<5>(x, b, e, m); break;
    case 6: eta_rows_fixed<6>(x, b, e, m); break;
    case 7: eta_rows_fixed<7>(x, b, e, m); break;
    case 8: eta_rows_fixed<8>(x, b, e, m); break;
    default:
      for (std::size_t r = 0; r < m; ++r) {
        double s = 0.0;
        for (std::size_t j = 0; j < p; ++j) s = s + x[r * p + j] * b[j];
        e[r] = s;
      }
  }
  if (offset) {
    for (std::size_t r = 0; r < n; ++r) e[r] = (*offset)[r] + e[r];
  }
}

VELTRA_FLATTEN
void fused_profile_rows(const ProfileRows& rw, std::span<const double> x_rows, std::size_t p,
                        std::span<double> blocks, std::span<double> rhs,
                        std::span<double> border_rows) {
  const std::size_t n = rw.n, q = rw.q, gq = rw.n_groups * q;
  require(blocks.size() >= gq * q && rhs.size() >= gq && border_rows.size() >= gq * p &&
              x_rows.size() >= n * p && rw.zl.size() >= n * q && rw.group.size() >= n &&
              rw.y.size() >= n && rw.pw.size() >= n && rw.eta.size() >= n &&
              rw.mu.size() >= n && rw.w.size() >= n,
          "fused_profile_rows: buffer shorter than the shape");
  std::fill(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(gq * q), 0.0);
  std::fill(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(gq), 0.0);
  std::fill(border_rows.begin(), border_rows.begin() + static_cast<std::ptrdiff_t>(gq * p), 0.0);
  std::optional<family::ProbitRows> probit;
  if (is_probit(rw.family)) emplace_probit(probit, rw.eta.first(n), rw.mu.first(n), rw.shared);
  std::optional<family::CloglogRows> cloglog;
  emplace_cloglog(cloglog, rw.family, rw.eta.first(n), rw.mu.first(n), rw.shared);
  const bool logit = is_logit(rw.family);
  const auto score = [&](std::size_t i) {
    if (logit) return rw.pw[i] * (rw.y[i] - rw.mu[i]);
    if (probit) return rw.pw[i] * probit->score(i, rw.y[i], 1.0);
    if (cloglog) return rw.pw[i] * cloglog->score(i, rw.y[i], 1.0);
    return rw.pw[i] * family::row_score(rw.family, rw.shape, rw.y[i], 1.0, rw.eta[i], rw.mu[i]);
  };
  // One effect per group and at most four columns: a run of rows of one group adds into sums
  // held in registers, written back when the group changes. Each sum takes the same terms in
  // the same order as through memory.
  const auto one_effect = [&]<std::size_t P, bool Logit>() {
    constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t cur = kNone;
    double r_acc = 0.0, b_acc = 0.0;
    std::array<double, P> br{};
    double* const rh = rhs.data();
    double* const bl = blocks.data();
    double* const bo = border_rows.data();
    const double* const zl = rw.zl.data();
    const double* const xs = x_rows.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = rw.group[i];
      require(g < rw.n_groups, "fused_profile_rows: group index out of range");
      // The logit's score inline: its loop calls nothing and keeps its sums in registers.
      const double s = Logit ? rw.pw[i] * (rw.y[i] - rw.mu[i]) : score(i);
      if (g != cur) {
        if (cur != kNone) {
          rh[cur] = r_acc;
          bl[cur] = b_acc;
          for (std::size_t j = 0; j < P; ++j) bo[cur * P + j] = br[j];
        }
        cur = g;
        r_acc = rh[g];
        b_acc = bl[g];
        for (std::size_t j = 0; j < P; ++j) br[j] = bo[g * P + j];
      }
      const double z = zl[i];
      const double* x = xs + i * P;
      r_acc += s * z;
      const double a = rw.w[i] * z;
      b_acc += a * z;
      for (std::size_t j = 0; j < P; ++j) br[j] += a * x[j];
    }
    if (cur != kNone) {
      rh[cur] = r_acc;
      bl[cur] = b_acc;
      for (std::size_t j = 0; j < P; ++j) bo[cur * P + j] = br[j];
    }
  };
  if (q == 1 && !general_rows_forced.load(std::memory_order_relaxed)) {
    const auto with_score = [&]<std::size_t P>() {
      if (logit) {
        one_effect.template operator()<P, true>();
      } else {
        one_effect.template operator()<P, false>();
      }
    };
    switch (p) {
      case 1: return with_score.template operator()<1>();
      case 2: return with_score.template operator()<2>();
      case 3: return with_score.template operator()<3>();
      case 4: return with_score.template operator()<4>();
      default: break;
    }
  }
  with_effects(q, [&]<std::size_t Q>() {
    const std::size_t qq = Q != 0 ? Q : q;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = rw.group[i];
      require(g < rw.n_groups, "fused_profile_rows: group index out of range");
      const double s = score(i);
      const double wi = rw.w[i];
      const double* z = rw.zl.data() + i * qq;
      const double* x = x_rows.data() + i * p;
      double* blk = blocks.data() + g * qq * qq;
      for (std::size_t k = 0; k < qq; ++k) {
        rhs[g * qq + k] += s * z[k];
        const double a = wi * z[k];
        for (std::size_t l = 0; l <= k; ++l) blk[k * qq + l] += a * z[l];
        double* br = border_rows.data() + (g * qq + k) * p;
        for (std::size_t j = 0; j < p; ++j) br[j] += a * x[j];
      }
    }
  });
}

}  // namespace blocked

ProfileScores::ProfileScores(spec::Family family, double shape, std::span<const double> y,
                             std::span<const double> pw, std::span<const double> eta,
                             std::span<const double> mu, std::span<const double> shared)
    : family_(family), shape_(shape), y_(y), pw_(pw), eta_(eta), mu_(mu) {
  if (is_probit(family)) emplace_probit(probit_, eta, mu, shared);
  emplace_cloglog(cloglog_, family, eta, mu, shared);
}

double ProfileScores::at(std::size_t i) {
  require(i < y_.size() && i < pw_.size() && i < eta_.size() && i < mu_.size(),
          "ProfileScores::at: row index out of range");
  if (probit_) {
    require(!busy_, "ProfileScores::at: the probit window is already in use");
    busy_ = true;
    const double s = probit_->score(i, y_[i], pw_[i]);
    busy_ = false;
    return s;
  }
  if (is_logit(family_)) return pw_[i] * (y_[i] - mu_[i]);
  if (cloglog_) return cloglog_->score(i, y_[i], pw_[i]);
  return family::row_score(family_, shape_, y_[i], pw_[i], eta_[i], mu_[i]);
}

double block_leverage(std::span<const double> l, std::size_t q, std::span<const double> zl) {
  require(q <= 8, "block_leverage: q above 8");
  require(l.size() >= q * q && zl.size() >= q, "block_leverage: index out of range");
  std::array<double, 8> v{};
  double s = 0.0;
  for (std::size_t i = 0; i < q; ++i) {
    double t = zl[i];
    for (std::size_t k = 0; k < i; ++k) t = t - v[k] * l[i * q + k];
    v[i] = t / l[i * q + i];
  }
  for (std::size_t i = 0; i < q; ++i) s = s + v[i] * v[i];
  return s;
}

double RowWeightSlope::operator()(std::size_t i) const {
  require(i < y.size() && i < pw.size() && i < eta.size() && i < mu.size() && i < w.size(),
          "RowWeightSlope: row index out of range");
  if (observed) return family::observed_weight_eta_deriv(family, shape, y[i], pw[i], eta[i], mu[i]);
  if (family::in_tail(family, eta[i], mu[i])) {
    const family::IrlsWeightResid<D1> r = family::irls_weight_and_resid(family, shape, y[i], seeded(eta[i]));
    return pw[i] * r.w.grad[0];
  }
  return family::weight_eta_deriv(family, shape, eta[i], mu[i], w[i]);
}

LogdetWeightSlope::LogdetWeightSlope(spec::Family family, double shape, std::span<const double> y,
                                     std::span<const double> pw, std::span<const double> eta,
                                     std::span<const double> mu, std::span<const double> w,
                                     std::span<const double> shared)
    : slope_{family, shape, family::exact_curvature_differs(family), y, pw, eta, mu, w},
      poisson_(family.tag == spec::FamilyTag::Poisson),
      logit_(is_logit(family)) {
  if (is_probit(family)) emplace_probit(probit_, eta, mu, shared);
  emplace_cloglog(cloglog_, family, eta, mu, shared);
}

double LogdetWeightSlope::operator()(std::size_t i) {
  if (poisson_) return slope_.w[i];
  if (logit_) {
    // Tail rows (family::in_tail) have the tail form's weight, whose slope RowWeightSlope takes.
    const double mu = slope_.mu[i];
    return (mu > 1e-12 && mu < 0.9999) ? (1.0 - 2.0 * mu) * slope_.w[i] : slope_(i);
  }
  if (probit_) return probit_->observed_weight_eta_deriv(i, slope_.y[i], slope_.pw[i]);
  if (cloglog_) return cloglog_->observed_weight_eta_deriv(i, slope_.y[i], slope_.pw[i]);
  return slope_(i);
}

namespace {

// A row's slope out of line, for the rare rows of a loop that otherwise calls nothing.
[[gnu::noinline]] double slope_at(LogdetWeightSlope& slope, std::size_t i) { return slope(i); }

// out[j] += c_i x_ij (or -=, with Minus) over the rows i in order, c_i = coef(i) taken once per
// row. With the rows cached and p <= 4 the p sums stay in registers; each still takes its terms
// in row order, so the sums are those of the loop over memory.
template <bool Minus, std::size_t P, class Coef>
void add_row_multiples_fixed(const double* rows, std::size_t n, double* out, Coef& coef) {
  std::array<double, P> s;
  for (std::size_t j = 0; j < P; ++j) s[j] = out[j];
  for (std::size_t i = 0; i < n; ++i) {
    const double c = coef(i);
    const double* xr = rows + i * P;
    for (std::size_t j = 0; j < P; ++j) s[j] = Minus ? s[j] - c * xr[j] : s[j] + c * xr[j];
  }
  for (std::size_t j = 0; j < P; ++j) out[j] = s[j];
}

template <bool Minus, class Coef>
void add_row_multiples(const FixedRows& x, std::size_t n, double* out, Coef coef) {
  if (x.cached()) {
    switch (x.p) {
      case 1: return add_row_multiples_fixed<Minus, 1>(x.rows.data(), n, out, coef);
      case 2: return add_row_multiples_fixed<Minus, 2>(x.rows.data(), n, out, coef);
      case 3: return add_row_multiples_fixed<Minus, 3>(x.rows.data(), n, out, coef);
      case 4: return add_row_multiples_fixed<Minus, 4>(x.rows.data(), n, out, coef);
      default: break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double c = coef(i);
    for (std::size_t j = 0; j < x.p; ++j) {
      if (Minus) {
        out[j] -= c * x.at(i, j);
      } else {
        out[j] += c * x.at(i, j);
      }
    }
  }
}

}  // namespace

VELTRA_FLATTEN
double logdet_gradient_rows(const ProfileRows& rw, const FixedRows& x,
                            std::span<const double> factors, std::span<const double> u,
                            std::span<const double> u_prev, ExactProfileBufs& e) {
  const std::size_t n = rw.n, q = rw.q, gq = rw.n_groups * q, p = x.p;
  require(e.ld_grad_mode.size() >= gq && e.ld_grad_beta.size() >= p &&
              e.cluster_factors.size() >= gq * q && e.leverages.size() >= n &&
              factors.size() >= gq * q && u.size() >= gq && u_prev.size() >= gq &&
              rw.zl.size() >= n * q && rw.group.size() >= n,
          "logdet_gradient_rows: buffer shorter than the shape");
  std::fill(e.ld_grad_mode.begin(), e.ld_grad_mode.begin() + static_cast<std::ptrdiff_t>(gq), 0.0);
  std::fill(e.ld_grad_beta.begin(), e.ld_grad_beta.begin() + static_cast<std::ptrdiff_t>(p), 0.0);
  std::copy(factors.begin(), factors.begin() + static_cast<std::ptrdiff_t>(gq * q),
            e.cluster_factors.begin());
  LogdetWeightSlope slope(rw.family, rw.shape, rw.y, rw.pw, rw.eta.first(n), rw.mu.first(n), rw.w,
                          rw.shared);
  const std::span<const double> fac(e.cluster_factors.data(), gq * q);
  if (q == 1 && !general_rows_forced.load(std::memory_order_relaxed)) {
    // One effect per group, in two passes: the leverages and weight slopes first (into
    // work_a, which complete_logdet_beta_gradient then fills with t_i), then the sums, where a
    // run of rows of one group adds into a sum held in a register, written back when the group
    // changes. The sums' loop calls nothing, so its sums stay in registers; each takes the same
    // terms in the same order.
    require(e.work_a.size() >= n, "logdet_gradient_rows: buffer shorter than the shape");
    double* const lev = e.leverages.data();
    double* const slopes = e.work_a.data();
    const double* const zl = rw.zl.data();
    const double* const f = fac.data();
    const std::uint32_t* const group = rw.group.data();
    if (is_logit(rw.family)) {
      // The logit's slope away from its tails inline (LogdetWeightSlope's form), its tail rows
      // through a call: the loop keeps its values in registers.
      const double* const mu = rw.mu.data();
      const double* const w = rw.w.data();
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = group[i];
        require(g < rw.n_groups, "logdet_gradient_rows: group index out of range");
        const double r = zl[i] / f[g];
        lev[i] = r * r;
        const double m = mu[i];
        slopes[i] = (m > 1e-12 && m < 0.9999) ? (1.0 - 2.0 * m) * w[i] : slope_at(slope, i);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = group[i];
        require(g < rw.n_groups, "logdet_gradient_rows: group index out of range");
        const double r = zl[i] / f[g];
        lev[i] = r * r;
        slopes[i] = slope(i);
      }
    }
    constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t cur = kNone;
    double acc = 0.0;
    double* const mode = e.ld_grad_mode.data();
    add_row_multiples<false>(x, n, e.ld_grad_beta.data(), [&](std::size_t i) {
      const std::size_t g = rw.group[i];
      const double c = lev[i] * slopes[i];
      if (g != cur) {
        if (cur != kNone) mode[cur] = acc;
        cur = g;
        acc = mode[g];
      }
      acc += c * zl[i];
      return c;
    });
    if (cur != kNone) mode[cur] = acc;
  } else {
    with_effects(q, [&]<std::size_t Q>() {
      const std::size_t qq = Q != 0 ? Q : q;
      add_row_multiples<false>(x, n, e.ld_grad_beta.data(), [&](std::size_t i) {
        const std::size_t g = rw.group[i];
        require(g < rw.n_groups, "logdet_gradient_rows: group index out of range");
        const std::span<const double> zl = rw.zl.subspan(i * qq, qq);
        double h;
        if (qq == 1) {
          const double r = zl[0] / fac[g];
          h = r * r;
        } else {
          h = block_leverage(fac.subspan(g * qq * qq, qq * qq), qq, zl);
        }
        const double d = slope(i);
        e.leverages[i] = h;
        const double c = h * d;
        for (std::size_t k = 0; k < qq; ++k) e.ld_grad_mode[g * qq + k] += c * zl[k];
        return c;
      });
    });
  }
  double change = 0.0;
  for (std::size_t k = 0; k < gq; ++k) change = change + e.ld_grad_mode[k] * (u[k] - u_prev[k]);
  if (q == 1) {
    // glmm_block_solve's two substitutions of a 1 x 1 factor, in place.
    for (std::size_t g = 0; g < rw.n_groups; ++g) {
      double v = e.ld_grad_mode[g] / fac[g];
      e.ld_grad_mode[g] = v / fac[g];
    }
    return change;
  }
  for (std::size_t g = 0; g < rw.n_groups; ++g) {
    workspace::glmm_block_solve<double>(fac.subspan(g * q * q, q * q), q,
                                        std::span<double>(e.ld_grad_mode.data() + g * q, q));
  }
  return change;
}

VELTRA_FLATTEN
void complete_logdet_beta_gradient(const ProfileRows& rw, const FixedRows& x,
                                   ExactProfileBufs& e) {
  const std::size_t n = rw.n, q = rw.q, p = x.p;
  require(e.work_a.size() >= n && e.ld_grad_mode.size() >= rw.n_groups * q &&
              e.ld_grad_beta.size() >= p,
          "complete_logdet_beta_gradient: buffer shorter than the shape");
  add_row_multiples<true>(x, n, e.ld_grad_beta.data(), [&](std::size_t i) {
    const std::size_t g = rw.group[i];
    const double* z = rw.zl.data() + i * q;
    const double* v = e.ld_grad_mode.data() + g * q;
    double t = 0.0;
    for (std::size_t k = 0; k < q; ++k) t = t + z[k] * v[k];
    e.work_a[i] = t;
    return rw.w[i] * t;
  });
}

namespace {

constexpr std::size_t kTile = kBorderTile;

// C = H^-1 B group by group and column by column, from `coupling`.
void solve_coupling_by_columns(std::size_t n_groups, std::size_t q, std::size_t p,
                               std::span<const double> factors, linalg::MutMatView coupling,
                               linalg::MutMatView solved) {
  std::array<double, 8> buf{};
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::span<const double> l = factors.subspan(g * q * q, q * q);
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0; k < q; ++k) buf[k] = coupling(g * q + k, j);
      workspace::glmm_block_solve<double>(l, q, std::span<double>(buf.data(), q));
      for (std::size_t k = 0; k < q; ++k) solved(g * q + k, j) = buf[k];
    }
  }
}

// Xt = X - (Z Lambda) C into x_profiled, column by column (the column of C stays in cache).
void fill_profiled(const ProfileRows& rw, const FixedRows& x, linalg::MatView solved,
                   linalg::MutMatView xp) {
  const std::size_t q = rw.q;
  for (std::size_t j = 0; j < x.p; ++j) {
    for (std::size_t i = 0; i < rw.n; ++i) {
      const std::size_t g = rw.group[i];
      const double* z = rw.zl.data() + i * q;
      double v = x.x(i, j);
      for (std::size_t k = 0; k < q; ++k) v = v - z[k] * solved(g * q + k, j);
      xp(i, j) = v;
    }
  }
}

// sum_r a_r b_r over m rows with four partial sums (r mod 4), so that the additions overlap.
double dot4(const double* a, const double* b, std::size_t m) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t r = 0;
  for (; r + 4 <= m; r += 4) {
    s0 = s0 + a[r] * b[r];
    s1 = s1 + a[r + 1] * b[r + 1];
    s2 = s2 + a[r + 2] * b[r + 2];
    s3 = s3 + a[r + 3] * b[r + 3];
  }
  for (; r < m; ++r) s0 = s0 + a[r] * b[r];
  return (s0 + s2) + (s1 + s3);
}

}  // namespace

VELTRA_FLATTEN
void profile_border(BorderRoute route, const ProfileRows& rw, const FixedRows& x,
                    std::span<const double> factors, std::span<const double> u_prev,
                    std::span<double> border_rows, linalg::MutMatView coupling,
                    linalg::MutMatView solved, linalg::MutMatView x_profiled,
                    linalg::MutMatView border, std::span<double> border_grad) {
  const std::size_t n = rw.n, q = rw.q, G = rw.n_groups, gq = G * q, p = x.p;
  require(q <= 8, "profile_border: q above 8");
  require(coupling.rows >= gq && coupling.cols >= p && solved.rows >= gq && solved.cols >= p &&
              border.rows >= p && border.cols >= p && border_grad.size() >= p &&
              u_prev.size() >= gq && factors.size() >= gq * q,
          "profile_border: buffer shorter than the shape");
  const bool row_major = route == BorderRoute::RowMajor;
  require(!row_major || (x.cached() && p <= kBorderMaxCols && border_rows.size() >= gq * p),
          "profile_border: the row-major route needs cached rows and p <= 16");
  require(route == BorderRoute::Dense || p <= kBorderMaxCols,
          "profile_border: more than 16 columns need the dense route");
  ProfileScores scores(rw.family, rw.shape, rw.y, rw.pw, rw.eta, rw.mu, rw.shared);

  // 1. The coupling B.
  if (x.cached() && border_rows.size() >= gq * p) {
    for (std::size_t r = 0; r < gq; ++r)
      for (std::size_t j = 0; j < p; ++j) coupling(r, j) = border_rows[r * p + j];
  } else if (p > 0 && gq > 0) {
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < gq; ++r) coupling(r, j) = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = rw.group[i];
      const double* z = rw.zl.data() + i * q;
      for (std::size_t j = 0; j < p; ++j) {
        const double v = rw.w[i] * x.at(i, j);
        for (std::size_t k = 0; k < q; ++k) coupling(g * q + k, j) += v * z[k];
      }
    }
  }

  // 2. The solved coupling C = H^-1 B.
  if (p > 0 && G > 0 && q > 0) {
    if (row_major) {
      with_effects(q, [&]<std::size_t Q>() {
        const std::size_t qq = Q != 0 ? Q : q;
        for (std::size_t g = 0; g < G; ++g) {
          const double* l = factors.data() + g * qq * qq;
          double* b = border_rows.data() + g * qq * p;
          for (std::size_t j = 0; j < p; ++j) {
            for (std::size_t k = 0; k < qq; ++k) {
              double s = b[k * p + j];
              for (std::size_t m = 0; m < k; ++m) s = s - l[k * qq + m] * b[m * p + j];
              b[k * p + j] = s / l[k * qq + k];
            }
            for (std::size_t k = qq; k-- > 0;) {
              double s = b[k * p + j];
              for (std::size_t m = k + 1; m < qq; ++m) s = s - l[m * qq + k] * b[m * p + j];
              b[k * p + j] = s / l[k * qq + k];
            }
          }
          for (std::size_t k = 0; k < qq; ++k)
            for (std::size_t j = 0; j < p; ++j) solved(g * qq + k, j) = b[k * p + j];
        }
      });
    } else {
      solve_coupling_by_columns(G, q, p, factors, coupling, solved);
    }
  }

  // 3. S and g.
  const linalg::MatView c_top{solved.data, gq, p, solved.row_stride, solved.col_stride};
  if (route == BorderRoute::Dense) {
    fill_profiled(rw, x, c_top, x_profiled);
    // Lower triangle of Xt'W Xt and the score sums in tiles of 128 rows (each tile's columns
    // stay in cache), then C'C and C'u_prev, then the mirror.
    for (std::size_t j = 0; j < p; ++j) {
      border_grad[j] = 0.0;
      for (std::size_t k = 0; k <= j; ++k) border(j, k) = 0.0;
    }
    alignas(64) std::array<double, kTile> wx;  // written before read, row by row (both), each
    alignas(64) std::array<double, kTile> sc;  // on cache lines of its own
    for (std::size_t b0 = 0; b0 < n; b0 += kTile) {
      const std::size_t m = std::min(kTile, n - b0);
      for (std::size_t r = 0; r < m; ++r) sc[r] = scores.at(b0 + r);
      for (std::size_t j = 0; j < p; ++j) {
        const double* xj = &x_profiled(b0, j);
        for (std::size_t r = 0; r < m; ++r) wx[r] = rw.w[b0 + r] * xj[r];
        for (std::size_t k = 0; k <= j; ++k) border(j, k) += dot4(wx.data(), &x_profiled(b0, k), m);
        border_grad[j] += dot4(sc.data(), xj, m);
      }
    }
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0; k <= j; ++k) {
        border(j, k) += dot4(&c_top(0, j), &c_top(0, k), gq);
        border(k, j) = border(j, k);
      }
      border_grad[j] += dot4(u_prev.data(), &c_top(0, j), gq);
    }
    return;
  }
  BorderAcc acc;
  std::array<std::span<const double>, kBorderMaxCols> cols{};
  if (row_major) {
    // Every entry a tile's sums read is written first: no zero-filling of 18 KB per call.
    // On cache lines of their own, wherever the frame puts them: the tile sums read them by
    // full vectors.
    alignas(64) std::array<double, kBorderMaxCols * kTile> tile;
    alignas(64) std::array<double, kTile> w;
    alignas(64) std::array<double, kTile> z;
    const bool logit = is_logit(rw.family) && !general_rows_forced.load(std::memory_order_relaxed);
    require(rw.pw.size() >= n && rw.y.size() >= n && rw.mu.size() >= n,
            "profile_border: rows shorter than n");
    // The tile's rows with P = p fixed at compile time for one effect per group and p <= 4
    // (P = 0: p at run time); the arithmetic is the same.
    const auto tiles = [&]<std::size_t Q, std::size_t P>() {
      const std::size_t qq = Q != 0 ? Q : q;
      const std::size_t pp = P != 0 ? P : p;
      const double* const br = border_rows.data();
      double* const t = tile.data();
      for (std::size_t b0 = 0; b0 < n; b0 += kTile) {
        const std::size_t m = std::min(kTile, n - b0);
        // The scores first: the loop of the profiled rows then calls nothing and keeps its
        // values in registers.
        if (logit) {
          // ProfileScores' logit score, inline.
          for (std::size_t r = 0; r < m; ++r) z[r] = rw.pw[b0 + r] * (rw.y[b0 + r] - rw.mu[b0 + r]);
        } else {
          for (std::size_t r = 0; r < m; ++r) z[r] = scores.at(b0 + r);
        }
        for (std::size_t r = 0; r < m; ++r) {
          const std::size_t i = b0 + r;
          const std::size_t g = rw.group[i];
          const double* zl = rw.zl.data() + i * qq;
          const double* xr = x.rows.data() + i * pp;
          for (std::size_t j = 0; j < pp; ++j) {
            double v = xr[j];
            for (std::size_t k = 0; k < qq; ++k) v = v - zl[k] * br[(g * qq + k) * pp + j];
            t[j * kTile + r] = v;
          }
          w[r] = rw.w[i];
        }
        for (std::size_t j = 0; j < pp; ++j) cols[j] = std::span<const double>(t + j * kTile, m);
        acc.add_tile(std::span<const std::span<const double>>(cols.data(), pp),
                     std::span<const double>(w.data(), m), std::span<const double>(z.data(), m));
      }
    };
    const bool general = general_rows_forced.load(std::memory_order_relaxed);
    if (general) {
      with_effects(q, [&]<std::size_t Q>() { tiles.template operator()<Q, 0>(); });
    } else if (q == 1 && p == 1) {
      tiles.template operator()<1, 1>();
    } else if (q == 1 && p == 2) {
      tiles.template operator()<1, 2>();
    } else if (q == 1 && p == 3) {
      tiles.template operator()<1, 3>();
    } else if (q == 1 && p == 4) {
      tiles.template operator()<1, 4>();
    } else {
      with_effects(q, [&]<std::size_t Q>() { tiles.template operator()<Q, 0>(); });
    }
  } else {
    fill_profiled(rw, x, c_top, x_profiled);
    const linalg::MatView xp{x_profiled.data, n, p, x_profiled.row_stride, x_profiled.col_stride};
    if (!border_cols(xp, cols)) throw Fault("profile_border: the matrix columns are contiguous");
    acc.add_rows(std::span<const std::span<const double>>(cols.data(), p), n,
                 [&](std::size_t i) { return rw.w[i]; }, [&](std::size_t i) { return scores.at(i); });
  }
  if (!border_cols(c_top, cols)) throw Fault("profile_border: the matrix columns are contiguous");
  acc.add_rows(std::span<const std::span<const double>>(cols.data(), p), gq, u_prev);
  acc.write(p, border, border_grad);
}

VELTRA_FLATTEN
void logdet_beta_curvature(ExactProfileBufs& e, const FixedRows& x, linalg::MatView solved,
                           const ProfileRows& rw, const CrossedRows* crossed) {
  const std::size_t n = rw.n, q = rw.q, G = rw.n_groups, p = x.p;
  if (p == 0) return;
  const std::size_t np = q * (q + 1) / 2;
  const std::size_t t_size = crossed != nullptr ? crossed->t : 0;
  const std::size_t rows_c = G * q + t_size;
  require(q <= 8, "logdet_beta_curvature: block above 8");
  require(e.mode_response.size() >= rows_c * p && e.work_b.size() >= p * p &&
              e.work_c.size() >= p && e.work_d.size() >= G * np * p &&
              e.leverages.size() >= n && e.work_a.size() >= n &&
              e.cluster_factors.size() >= G * q * q &&
              static_cast<std::size_t>(e.curvature_matrix.rows()) >= p &&
              static_cast<std::size_t>(e.curvature_matrix.cols()) >= p &&
              solved.rows >= rows_c && solved.cols >= p,
          "logdet_beta_curvature: buffer shorter than the shape");
  require(crossed == nullptr ||
              (crossed->q + crossed->np == q && crossed->counts.size() >= n &&
               crossed->cols.size() >= 6 * n),
          "logdet_beta_curvature: crossed entries do not fit the rows");
  // The solved coupling as rows of p values in system order (each cluster's d rows together).
  double* crow = e.mode_response.data();
  if (crossed == nullptr) {
    for (std::size_t r = 0; r < G * q; ++r)
      for (std::size_t j = 0; j < p; ++j) crow[r * p + j] = solved(r, j);
  } else {
    const std::size_t qp = crossed->q, ns = crossed->np;
    for (std::size_t g = 0; g < G; ++g)
      for (std::size_t k = 0; k < q; ++k) {
        const std::size_t m = k < qp ? g * qp + k : G * qp + g * ns + (k - qp);
        for (std::size_t j = 0; j < p; ++j) crow[(g * q + k) * p + j] = solved(m, j);
      }
    for (std::size_t r = G * q; r < rows_c; ++r)
      for (std::size_t j = 0; j < p; ++j) crow[r * p + j] = solved(r, j);
  }
  const bool cloglog_shared = is_cloglog(rw.family) && rw.shared.size() >= n * family::CloglogRows::kSlots;
  double* acc = e.work_b.data();
  double* pairs = e.work_d.data();
  std::fill(acc, acc + p * p, 0.0);
  std::fill(pairs, pairs + G * np * p, 0.0);
  // The pass over the rows; with P > 0 (P = p) the sums of K and the profiled row are locals of
  // fixed size, which the compiler keeps in registers. Each sum takes its terms in row order,
  // as the sums in the buffers do.
  const auto rows_pass = [&]<std::size_t P>() {
    const std::size_t pp = P != 0 ? P : p;
    std::array<double, P != 0 ? P * P : 1> acc_fixed{};
    std::array<double, P != 0 ? P : 1> xt_fixed{};
    double* const xt_buf = e.work_c.data();
    const auto xt = [&](std::size_t j) -> double& {
      if constexpr (P != 0) {
        return xt_fixed[j];
      } else {
        return xt_buf[j];
      }
    };
    const auto sum = [&](std::size_t j, std::size_t k) -> double& {
      if constexpr (P != 0) {
        return acc_fixed[j * P + k];
      } else {
        return acc[j * pp + k];
      }
    };
    std::array<double, 8> zv{};
    std::array<std::size_t, 8> zpos{};
    // One effect per group with p fixed: a run of a group's rows adds its pair sums in
    // registers, written back when the group changes (the same terms in the same order).
    const bool run_sums = P != 0 && q == 1 && crossed == nullptr &&
                          !general_rows_forced.load(std::memory_order_relaxed);
    constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t cur = kNone;
    std::array<double, P != 0 ? P : 1> run{};
    const auto flush = [&] {
      if constexpr (P != 0) {
        if (cur != kNone)
          for (std::size_t j = 0; j < P; ++j) pairs[cur * P + j] = run[j];
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t g = rw.group[i];
      require(g < G, "logdet_beta_curvature: group index out of range");
      std::size_t nz = 0;
      for (std::size_t k = 0; k < q; ++k) {
        const double v = rw.zl[i * q + k];
        if (v != 0.0) {
          zv[nz] = v;
          zpos[nz] = k;
          ++nz;
        }
      }
      for (std::size_t j = 0; j < pp; ++j) xt(j) = x.at(i, j);
      for (std::size_t a = 0; a < nz; ++a) {
        const double* c = crow + (g * q + zpos[a]) * pp;
        for (std::size_t j = 0; j < pp; ++j) xt(j) = xt(j) - zv[a] * c[j];
      }
      if (crossed != nullptr) {
        const std::size_t k_n = crossed->counts[i];
        require(k_n <= 6 && crossed->lambdas.size() >= k_n, "logdet_beta_curvature: extra entries out of range");
        for (std::size_t l = 0; l < k_n; ++l) {
          const std::size_t col = crossed->cols[6 * i + l];
          require(col < t_size, "logdet_beta_curvature: tail column out of range");
          const double lam = crossed->lambdas[l];
          const double* c = crow + (G * q + col) * pp;
          for (std::size_t j = 0; j < pp; ++j) xt(j) = xt(j) - lam * c[j];
        }
      }
      const double* cv = cloglog_shared ? rw.shared.data() + i * family::CloglogRows::kSlots : nullptr;
      const auto [d, ee] = weight_slopes(rw.family, rw.shape, rw.y[i], rw.pw[i], rw.eta[i], cv);
      const double coef = ee * e.leverages[i] - d * e.work_a[i];
      for (std::size_t j = 0; j < pp; ++j)
        for (std::size_t k = 0; k <= j; ++k) sum(j, k) += coef * xt(j) * xt(k);
      for (std::size_t j = 0; j < pp; ++j) xt(j) = d * xt(j);
      if constexpr (P != 0) {
        if (run_sums) {
          if (nz == 1) {
            if (g != cur) {
              flush();
              cur = g;
              for (std::size_t j = 0; j < P; ++j) run[j] = pairs[g * P + j];
            }
            const double zz = zv[0] * zv[0];
            for (std::size_t j = 0; j < P; ++j) run[j] += zz * xt(j);
          }
          continue;
        }
      }
      double* gp = pairs + g * np * pp;
      for (std::size_t a = 0; a < nz; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
          const std::size_t k = zpos[a], l = zpos[b];
          const double zz = zv[a] * zv[b];
          double* ps = gp + (k * (k + 1) / 2 + l) * pp;
          for (std::size_t j = 0; j < pp; ++j) ps[j] += zz * xt(j);
        }
      }
    }
    flush();
    if constexpr (P != 0) {
      for (std::size_t j = 0; j < P; ++j)
        for (std::size_t k = 0; k <= j; ++k) acc[j * P + k] = acc_fixed[j * P + k];
    }
  };
  switch (p) {
    case 1: rows_pass.template operator()<1>(); break;
    case 2: rows_pass.template operator()<2>(); break;
    case 3: rows_pass.template operator()<3>(); break;
    case 4: rows_pass.template operator()<4>(); break;
    default: rows_pass.template operator()<0>();
  }
  // N_gj = L_g^-1 M_gj L_g^-T, then the traces.
  std::array<double, 64> m{}, y{};
  for (std::size_t g = 0; g < G; ++g) {
    const double* l = e.cluster_factors.data() + g * q * q;
    double* gp = pairs + g * np * p;
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0; k < q; ++k)
        for (std::size_t c = 0; c <= k; ++c) {
          const double v = gp[(k * (k + 1) / 2 + c) * p + j];
          m[k * q + c] = v;
          m[c * q + k] = v;
        }
      // Y = L^-1 M, column by column.
      for (std::size_t c = 0; c < q; ++c)
        for (std::size_t k = 0; k < q; ++k) {
          double s = m[k * q + c];
          for (std::size_t t = 0; t < k; ++t) s = s - l[k * q + t] * y[t * q + c];
          y[k * q + c] = s / l[k * q + k];
        }
      // N = L^-1 Y' (symmetric), solved on the rows of Y.
      for (std::size_t c = 0; c < q; ++c)
        for (std::size_t k = 0; k < q; ++k) {
          double s = y[c * q + k];
          for (std::size_t t = 0; t < k; ++t) s = s - l[k * q + t] * m[t * q + c];
          m[k * q + c] = s / l[k * q + k];
        }
      for (std::size_t k = 0; k < q; ++k)
        for (std::size_t c = 0; c <= k; ++c) gp[(k * (k + 1) / 2 + c) * p + j] = m[k * q + c];
    }
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t k = 0; k <= j; ++k) {
        double tr = 0.0;
        for (std::size_t a = 0; a < q; ++a)
          for (std::size_t b = 0; b <= a; ++b) {
            const std::size_t r = a * (a + 1) / 2 + b;
            const double w = a == b ? 1.0 : 2.0;
            tr = tr + w * gp[r * p + j] * gp[r * p + k];
          }
        acc[j * p + k] -= tr;
      }
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k <= j; ++k) {
      const double v = 0.5 * acc[j * p + k];
      e.curvature_matrix(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) = v;
      e.curvature_matrix(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = v;
    }
}

}  // namespace veltra::glmm::pirls
