#include "glm/irls.h"

#include <Eigen/Core>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "family/family.h"
#include "fault.h"
#include "linalg/cholesky.h"
#include "lmm/kernel/design_qr.h"
#include "ols/stats.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::glm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps48 = 3.552713678800501e-15;  // 2^-48
constexpr double kLnTenth = -2.3025850929940455;
constexpr int kMaxIterations = 50;
constexpr int kMaxHalvings = 16;
constexpr std::size_t kTile = 256;

using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
using ConstMap = Eigen::Map<const Eigen::MatrixXd, 0, Stride>;
using MutMap = Eigen::Map<Eigen::MatrixXd, 0, Stride>;
using Vec = Eigen::Map<Eigen::VectorXd>;
using ConstVec = Eigen::Map<const Eigen::VectorXd>;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

MutMap map_of(linalg::MutMatView v) {
  return MutMap(v.data, idx(v.rows), idx(v.cols), Stride(v.col_stride, v.row_stride));
}

enum class Class { ScoreOnly, NonCanonical, Inverse, Other };

Class class_of(spec::Family f) {
  const std::uint8_t l = f.link_code();
  switch (f.tag) {
    case spec::FamilyTag::Poisson: return Class::ScoreOnly;
    case spec::FamilyTag::Binomial: return l == 0 ? Class::ScoreOnly : Class::NonCanonical;
    case spec::FamilyTag::NegativeBinomial: return Class::NonCanonical;
    case spec::FamilyTag::Gamma: return l == 0 ? Class::NonCanonical : Class::Inverse;
    case spec::FamilyTag::InverseGaussian: return l == 1 ? Class::NonCanonical : Class::Inverse;
    case spec::FamilyTag::Gaussian: break;
  }
  return Class::Other;
}

bool log_link(spec::Family f) {
  const std::uint8_t l = f.link_code();
  return f.tag == spec::FamilyTag::Poisson || f.tag == spec::FamilyTag::NegativeBinomial ||
         (f.tag == spec::FamilyTag::Gamma && l == 0) ||
         (f.tag == spec::FamilyTag::InverseGaussian && l == 1);
}

bool may_separate(spec::FamilyTag t) {
  return t == spec::FamilyTag::Binomial || t == spec::FamilyTag::Poisson ||
         t == spec::FamilyTag::NegativeBinomial;
}

// 0.1 * 2^r, r = round(mean log2 w), halves away from zero.
double weight_power(std::span<const double> w, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::log2(w[i]);
  return std::ldexp(1.0, static_cast<int>(std::round(s / static_cast<double>(n))));
}

}  // namespace

namespace {

// The fitter over the design map X (n x p): a column-major map with unit row stride for the
// workspace's design, a general strided one otherwise.
template <class XMap>
IrlsOutcome irls(const XMap& X, spec::Family family, linalg::MatView x, std::span<const double> y,
                 std::span<const std::uint32_t> reported, double theta,
                 std::optional<std::span<const double>> start,
                 std::optional<std::span<const double>> prior_weights,
                 std::optional<std::span<const double>> offset, const IrlsScratch& s,
                 const standardize::ColumnScaling& scaling) {
  const std::size_t n = s.eta.size();
  const std::size_t p = x.cols;
  const std::size_t k = reported.size();
  if (x.rows < n || y.size() < n || s.mu.size() < n || s.weights.size() < n || s.z.size() < n ||
      s.beta.size() < p || s.candidate.size() < p || s.var.size() < k || s.wald.size() < k ||
      s.last_step.size() < p || s.beta_prev.size() < p || s.xtwx.rows < p || s.xtwx.cols < p ||
      s.factor.rows < p || s.factor.cols < p || (p > 0 && s.wx.rows < n) || s.wx.cols < p ||
      (start && start->size() < p) || (prior_weights && prior_weights->size() < n) ||
      (offset && offset->size() < n)) {
    throw Fault("glm_irls_fit_mapped: index out of range");
  }
  // The factorisations work on contiguous column-major p x p blocks.
  if (p > 0 && (s.xtwx.row_stride != 1 || s.xtwx.col_stride != static_cast<std::ptrdiff_t>(p) ||
                s.factor.row_stride != 1 ||
                s.factor.col_stride != static_cast<std::ptrdiff_t>(p))) {
    throw Fault("glm_irls_fit_mapped: xtwx and factor must be contiguous p x p blocks");
  }
  const Class cls = class_of(family);
  const spec::FamilyTag tag = family.tag;
  const bool inverse = cls == Class::Inverse;
  const bool logl = log_link(family);

  std::fill_n(s.beta.begin(), p, kNaN);
  std::fill_n(s.var.begin(), k, kNaN);
  std::fill_n(s.wald.begin(), k, kNaN);

  IrlsOutcome out;
  out.beta = std::span<const double>(s.beta.data(), p);
  out.var = std::span<const double>(s.var.data(), k);
  out.wald = std::span<const double>(s.wald.data(), k);
  out.mu = std::span<const double>(s.mu.data(), n);
  out.factor = linalg::MatView{s.factor.data, p, p, s.factor.row_stride, s.factor.col_stride};
  out.deviance = kNaN;
  out.null_deviance = kNaN;
  out.min_pivot_ratio = kNaN;

  // 1. Early return.
  double ysum = 0.0;
  for (std::size_t i = 0; i < n; ++i) ysum += y[i];
  if (p == 0 || p >= n) return out;
  if (tag == spec::FamilyTag::Binomial && !(ysum > 0.0 && ysum < static_cast<double>(n))) {
    return out;
  }

  auto pw = [&](std::size_t i) { return prior_weights ? (*prior_weights)[i] : 1.0; };
  auto off = [&](std::size_t i) { return offset ? (*offset)[i] : 0.0; };

  // 2. Null deviance.
  double wsum = 0.0;
  double wy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    wsum += pw(i);
    wy += pw(i) * y[i];
  }
  const double ybar = wy / wsum;
  double null_dev = 0.0;
  if (tag == spec::FamilyTag::Binomial && family.link_code() == 0 && !prior_weights) {
    const double nd = static_cast<double>(n);
    null_dev = -2.0 * (ysum * std::log(ybar) + (nd - ysum) * std::log(1.0 - ybar));
  } else {
    double mu0 = ybar;
    if (tag == spec::FamilyTag::Poisson || tag == spec::FamilyTag::NegativeBinomial) {
      mu0 = std::max(mu0, 1e-10);
    }
    if (tag == spec::FamilyTag::Binomial) mu0 = std::clamp(mu0, 1e-12, 0.999999999999);
    for (std::size_t i = 0; i < n; ++i) null_dev += pw(i) * family::dev_resid(tag, theta, y[i], mu0);
  }

  // 3. eta0 and the denominator constant c.
  double eta0 = 0.0;
  if (logl) {
    eta0 = ybar > 0.0 ? std::log(ybar) : kLnTenth;
    if (offset) {
      double a = 0.0;
      for (std::size_t i = 0; i < n; ++i) a += pw(i) * std::exp(off(i));
      eta0 -= std::log(a / wsum);
    }
  }
  double c = 0.1;
  if ((tag == spec::FamilyTag::Poisson || tag == spec::FamilyTag::NegativeBinomial) && ybar > 0.0) {
    c = 0.1 * std::min(ybar, 1.0);
  }
  if (tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::InverseGaussian) {
    if (prior_weights) c = 0.1 * weight_power(*prior_weights, n);
    if (tag == spec::FamilyTag::InverseGaussian) c /= ybar;
  }

  if (p > 0 && s.wx.row_stride != 1) throw Fault("glm_irls_fit_mapped: wx must be column-major");
  Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> WX(s.wx.data, idx(n), idx(p),
                                                          Eigen::OuterStride<>(s.wx.col_stride));
  MutMap XtWX = map_of(linalg::MutMatView{s.xtwx.data, p, p, s.xtwx.row_stride, s.xtwx.col_stride});
  MutMap F = map_of(linalg::MutMatView{s.factor.data, p, p, s.factor.row_stride,
                                       s.factor.col_stride});
  Vec eta(s.eta.data(), idx(n));
  Vec beta(s.beta.data(), idx(p));
  Vec beta_prev(s.beta_prev.data(), idx(p));
  Vec cand(s.candidate.data(), idx(p));
  Vec last_step(s.last_step.data(), idx(p));
  Vec zv(s.z.data(), idx(n));
  Vec muv(s.mu.data(), idx(n));

  auto set_eta = [&](Vec& target, const Vec& b) {
    target.noalias() = X * b;
    if (offset) target += ConstVec(offset->data(), idx(n));
  };
  auto thr_of = [&]() {
    const double m = n == 0 ? 0.0 : eta.cwiseAbs().maxCoeff();
    return inverse ? kEps48 * m : kEps48 * std::max(m, 1.0);
  };

  // 4. Start.
  bool from_xbeta = false;
  if (start) {
    for (std::size_t j = 0; j < p; ++j) s.beta[j] = (*start)[j];
    set_eta(eta, beta);
    from_xbeta = true;
  } else if (inverse) {
    const double target = tag == spec::FamilyTag::Gamma ? 1.0 / ybar : 1.0 / (ybar * ybar);
    std::optional<std::size_t> col;
    double coef = 0.0;
    for (std::size_t j = 0; j < p && !col; ++j) {
      bool ones = true;
      for (std::size_t i = 0; i < n && ones; ++i) ones = x(i, j) == 1.0;
      if (ones) {
        col = j;
        coef = target;
      }
    }
    for (std::size_t j = 0; j < p && !col; ++j) {
      bool pos = true;
      bool neg = true;
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        pos = pos && x(i, j) > 0.0;
        neg = neg && x(i, j) < 0.0;
        sum += x(i, j);
      }
      if (pos || neg) {
        col = j;
        coef = target / (sum / static_cast<double>(n));
      }
    }
    beta.setZero();
    bool stands = false;
    if (col) {
      s.beta[*col] = coef;
      set_eta(eta, beta);
      stands = true;
      for (std::size_t i = 0; i < n && stands; ++i) stands = eta[idx(i)] >= 1e-75 && eta[idx(i)] <= 1e75;
    }
    if (stands) {
      from_xbeta = true;
    } else {
      beta.setZero();
      for (std::size_t i = 0; i < n; ++i) {
        const double v = tag == spec::FamilyTag::Gamma ? 1.0 / y[i] : 1.0 / (y[i] * y[i]);
        s.eta[i] = std::clamp(v, 1e-75, 1e75);
      }
    }
  } else {
    beta.setZero();
    for (std::size_t i = 0; i < n; ++i) s.eta[i] = eta0 + (logl ? off(i) : 0.0);
  }

  const bool fast_logit = tag == spec::FamilyTag::Binomial && family.link_code() == 0;
  auto evaluate = [&]() {
    double sy = 0.0;
    if (fast_logit && !prior_weights) {
      for (std::size_t i = 0; i < n; ++i) sy += y[i] * s.eta[i];
    }
    return simd_transcendental::family_pass(
        family, s.eta.first(n), y,
        prior_weights ? *prior_weights : std::span<const double>(), theta, sy,
        prior_weights.has_value(), s.mu.first(n), s.weights.first(n), s.z.first(n));
  };

  // Iteration state.
  double reference = kInf;
  double prev_dev = kNaN;
  double dstep = kInf;
  double thr = thr_of();
  bool have_fallback = false;
  bool increment = false;
  bool damping = false;
  int oscillations = 0;
  double last_norm2 = kNaN;
  last_step.setZero();
  std::optional<lmm::kernel::DesignQr> qr;
  bool last_givens = false;
  std::uint32_t iterations = 0;
  // Per-call temporaries, allocated once: the Newton solution and its factor.
  std::vector<double> newton(p, 0.0);
  std::vector<double> newton_factor(p * p, 0.0);
  // A row tile of W^1/2 X and the square roots of its weights.
  Eigen::MatrixXd tile_buf(idx(kTile), idx(p));
  Eigen::VectorXd tile_root(idx(kTile));
  Vec nb(newton.data(), idx(p));
  const std::span<const double> xtwx_span(s.xtwx.data, p * p);
  const std::span<double> factor_span(s.factor.data, p * p);

  bool failed = false;
  bool converged = false;
  double dev = kNaN;

  {
    // The start is accepted whatever its deviance; a raised flag ends the fit. Only a start
    // that is a point of the model (eta = X beta) gives the first reference.
    const auto r = evaluate();
    dev = r.deviance;
    if (r.flag) {
      failed = true;
    } else if (from_xbeta) {
      reference = dev;
    }
    prev_dev = dev;
  }

  while (!failed) {
    // 8. Solve.
    for (std::size_t i = 0; i < n; ++i) s.z[i] -= increment ? s.eta[i] : off(i);
    {
      // X'WX as (W^1/2 X)'(W^1/2 X), the symmetric product at half the cost; the Fisher
      // weights are floored above zero. W^1/2 X stays in wx for the Givens pass.
      // Row tiles of W^1/2 X stay in cache: X is read once per solve.
      XtWX.setZero();
      cand.setZero();
      for (std::size_t t0 = 0; t0 < n; t0 += kTile) {
        const Eigen::Index rows = idx(std::min(kTile, n - t0));
        auto root = tile_root.head(rows);
        root = ConstVec(s.weights.data() + t0, rows).cwiseSqrt();
        auto tile = tile_buf.topRows(rows);
        tile.noalias() = root.asDiagonal() * X.middleRows(idx(t0), rows);
        XtWX.template selfadjointView<Eigen::Lower>().rankUpdate(tile.transpose());
        cand.noalias() += tile.transpose() * (zv.segment(idx(t0), rows).cwiseProduct(root));
      }
    }
    if (!linalg::chol_lower(xtwx_span, p, factor_span)) {
      failed = true;
      break;
    }
    F.triangularView<Eigen::Lower>().solveInPlace(cand);
    F.triangularView<Eigen::Lower>().transpose().solveInPlace(cand);
    last_givens = false;
    const auto [pcol, pratio] = ols::min_pivot_ratio(out.factor, p);
    (void)pcol;
    if (pratio < 0.001) {
      increment = true;
      if (!qr) qr = lmm::kernel::DesignQr::identity(p);
      WX.noalias() = ConstVec(s.weights.data(), idx(n)).cwiseSqrt().asDiagonal() * X;
      last_givens = ols::givens_basis(
          *qr, linalg::MatView{s.wx.data, n, p, s.wx.row_stride, s.wx.col_stride});
    }

    bool newton_ok = false;
    if (cls == Class::NonCanonical && std::isfinite(reference)) {
      for (std::size_t i = 0; i < n; ++i) {
        const double e = s.eta[i];
        const double m = s.mu[i];
        const double W = s.weights[i];
        const double ow = family::observed_weight(family, theta, y[i], pw(i), e, m, W);
        const double sc = family::row_score(family, theta, y[i], pw(i), e, m);
        s.weights[i] = ow;
        s.z[i] = increment ? sc : sc + ow * (e - off(i));
      }
      const ConstVec w(s.weights.data(), idx(n));
      WX = w.asDiagonal() * X;
      XtWX.noalias() = X.transpose() * WX;
      nb.noalias() = X.transpose() * zv;
      if (linalg::chol_lower(xtwx_span, p, newton_factor)) {
        const Eigen::Map<const Eigen::MatrixXd> L(newton_factor.data(), idx(p), idx(p));
        L.triangularView<Eigen::Lower>().solveInPlace(nb);
        L.triangularView<Eigen::Lower>().transpose().solveInPlace(nb);
        if (increment) nb += beta;
        newton_ok = nb.allFinite();
      }
    }
    if (increment) cand += beta;
    have_fallback = false;
    if (newton_ok) {
      // Newton solution becomes the step; the Fisher solution waits as fallback in cand.
      have_fallback = true;
    }
    if (!(newton_ok ? nb.allFinite() : cand.allFinite())) {
      failed = true;
      break;
    }
    const Vec& target = newton_ok ? nb : cand;

    // 9. Damping.
    if (cls == Class::NonCanonical && !damping) {
      const double n2 = (target - beta).squaredNorm();
      if (n2 > 0.6400000000000001 * last_norm2 && (target - beta).dot(last_step) < 0.0) {
        ++oscillations;
      } else {
        oscillations = 0;
      }
      if (oscillations > 2) damping = true;
      last_step = target - beta;
      last_norm2 = n2;
    }

    // 10. Update.
    beta_prev = beta;
    if (damping) {
      if (newton_ok) cand = beta + (cand - beta) / 2.0;
      beta = beta + (target - beta) / 2.0;
    } else {
      beta = target;
    }
    zv = eta;
    set_eta(eta, beta);
    dstep = (eta - zv).cwiseAbs().maxCoeff();
    thr = thr_of();
    ++iterations;

    // 5-6. Evaluate and accept.
    int halvings = 0;
    bool accepted = false;
    while (!accepted) {
      const auto r = evaluate();
      dev = r.deviance;
      const double rel = (dev - reference) / (std::abs(dev) + c);
      if (cls == Class::ScoreOnly) {
        if (r.flag) {
          failed = true;
          break;
        }
        accepted = true;
        break;
      }
      if (std::isfinite(dev) && !r.flag && (rel <= 1e-12 || !std::isfinite(reference))) {
        accepted = true;
        break;
      }
      if (!std::isfinite(reference)) {
        if (r.flag) {
          failed = true;
          break;
        }
        accepted = true;
        break;
      }
      if (have_fallback) {
        have_fallback = false;
        if (cand.allFinite()) {
          beta = cand;
          set_eta(eta, beta);
          set_eta(muv, beta_prev);
          dstep = (eta - muv).cwiseAbs().maxCoeff();
          thr = thr_of();
          continue;
        }
      }
      if (halvings < kMaxHalvings) {
        ++halvings;
        beta = (beta + beta_prev) / 2.0;
        set_eta(eta, beta);
        dstep /= 2.0;
        continue;
      }
      if (rel > 1e-8 || dstep <= 0.0) {
        if (!std::isfinite(dev) || r.flag) {
          failed = true;
          break;
        }
        accepted = true;
        break;
      }
      beta = beta_prev;
      set_eta(eta, beta);
      dstep = 0.0;
    }
    if (failed) break;
    reference = dev;

    // 7. Convergence.
    if ((dstep <= thr && std::isfinite(dev)) ||
        (iterations >= 2 && std::abs(dev - prev_dev) / (std::abs(dev) + c) < 1e-12)) {
      converged = true;
      break;
    }
    if (iterations >= kMaxIterations) break;
    prev_dev = dev;
  }

  out.iterations = iterations;
  auto scan_separation = [&]() {
    if (inverse || !may_separate(tag)) return false;
    if (!(std::isfinite(dstep) && dstep > 0.01)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = std::abs(s.eta[i] - off(i) - eta0);
      if (!(d <= 30.0)) return true;
    }
    return false;
  };

  // 11. Ending.
  if (converged && !inverse && !(dstep <= 0.01)) {
    out.separated = may_separate(tag);
    return out;
  }
  if (!converged) {
    out.separated = scan_separation();
    return out;
  }
  if (last_givens) {
    F.setZero();
    for (std::size_t j = 0; j < p; ++j) F(idx(j), idx(j)) = qr->col_scale[idx(j)];
    qr->map_factor(linalg::MutMatView{s.factor.data, p, p, s.factor.row_stride,
                                      s.factor.col_stride});
  } else {
    F.triangularView<Eigen::StrictlyUpper>().setZero();
  }
  std::vector<double> t(p, 0.0);
  for (std::size_t r = 0; r < k; ++r) {
    const std::uint32_t j = reported[r];
    if (j >= p) continue;
    scaling.caller_row(j, t);
    double sum = 0.0;
    bool zero = false;
    for (std::size_t i = 0; i < p && !zero; ++i) {
      double v = t[i];
      for (std::size_t l = 0; l < i; ++l) v -= F(idx(i), idx(l)) * t[l];
      const double d = F(idx(i), idx(i));
      if (d == 0.0) {
        zero = true;
        break;
      }
      t[i] = v / d;
      sum += t[i] * t[i];
    }
    if (zero) continue;
    s.var[r] = sum;
    const double b = scaling.beta_coef(j, out.beta);
    s.wald[r] = std::isnormal(sum) && sum > 0.0 ? b * b / sum : kNaN;
  }
  const auto [col, ratio] = ols::min_pivot_ratio(out.factor, p);
  out.min_pivot_ratio = ratio;
  out.min_pivot_column = col;
  out.deviance = dev;
  out.null_deviance = null_dev;
  out.converged = true;
  return out;
}

}  // namespace

IrlsOutcome glm_irls_fit_mapped(spec::Family family, linalg::MatView x, std::span<const double> y,
                                std::span<const std::uint32_t> reported, double theta,
                                std::optional<std::span<const double>> start,
                                std::optional<std::span<const double>> prior_weights,
                                std::optional<std::span<const double>> offset,
                                const IrlsScratch& s, const standardize::ColumnScaling& scaling) {
  const std::size_t n = std::min(s.eta.size(), x.rows);
  if (x.row_stride == 1) {
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> X(
        x.data, idx(n), idx(x.cols), Eigen::OuterStride<>(x.col_stride));
    return irls(X, family, x, y, reported, theta, start, prior_weights, offset, s, scaling);
  }
  const ConstMap X(x.data, idx(n), idx(x.cols), Stride(x.col_stride, x.row_stride));
  return irls(X, family, x, y, reported, theta, start, prior_weights, offset, s, scaling);
}

}  // namespace veltra::glm
