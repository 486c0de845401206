#include "glm/irls.h"

#include <Eigen/Core>
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "family/family.h"
#include "fault.h"
#include "glm/separation.h"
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
// Iterations before a negative-binomial step may be extended (Iteration::extend), and the most
// doublings of one step.
constexpr std::uint32_t kPlainIterations = 8;
constexpr int kMaxExtensions = 30;
// Halvings of a Newton step under the line search (Iteration::newton_line).
constexpr int kMaxLineHalvings = 60;
// The largest first move of any eta along such a line (a tenth of the clamps' reach).
constexpr double kLineStep = 64.0;
constexpr std::size_t kTile = 256;
// The family pass floors every working weight here.
constexpr double kWeightFloor = 1e-300;
// A floored row's working residual is its score over its weight; the weight is raised where
// that quotient would pass 2^996, so the residual stays finite.
constexpr double kResidualCap = 0x1p-996;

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

// The mean of log2 w over the positive finite prior weights (0 when there are none): where the
// weights sit on the scale of the doubles. A zero weight (a row left out) has no logarithm.
double mean_log2(std::span<const double> w, std::size_t n) {
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] > 0.0 && std::isfinite(w[i])) {
      sum += std::log2(w[i]);
      ++used;
    }
  }
  return used == 0 ? 0.0 : sum / static_cast<double>(used);
}

// 2^r, r = round(mean log2 w), halves away from zero: the scale of the prior weights.
double weight_power(std::span<const double> w, std::size_t n) {
  const double r = std::clamp(std::round(mean_log2(w, n)), -1074.0, 1023.0);
  return std::ldexp(1.0, static_cast<int>(r));
}

}  // namespace

namespace {

// Callers guarantee every length: a short input is a broken invariant, not a user error.
void check_inputs(linalg::MatView x, std::span<const double> y, std::size_t k,
                  std::optional<std::span<const double>> start,
                  std::optional<std::span<const double>> prior_weights,
                  std::optional<std::span<const double>> offset, const IrlsScratch& s) {
  const std::size_t n = s.eta.size();
  const std::size_t p = x.cols;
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
}

// The outcome of a fit that has not (yet) succeeded: NaN coefficients, variances, Wald values,
// deviances and pivot ratio, every view pointing into the scratch.
IrlsOutcome unfinished_outcome(const IrlsScratch& s, std::size_t n, std::size_t p, std::size_t k) {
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
  return out;
}

// For the inverse links without a start: the first column of ones, else the first column of
// one sign, carries the coefficient that puts every row at the mean (coef is that coefficient).
std::optional<std::size_t> start_column(linalg::MatView x, std::size_t n, double target,
                                        double& coef) {
  const std::size_t p = x.cols;
  std::optional<std::size_t> col;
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
  return col;
}

// One fit past the early return: its inputs, the scratch seen through Eigen maps, and the
// iteration state shared by the steps. Each member function is one named step of the fit;
// `iterate` strings them together and `finish` writes the outcome.
template <class XMap>
struct Iteration {
  // X: the design map (n x p), a column-major map with unit row stride for the workspace's
  // design, a general strided one otherwise; x is the same design as a view.
  const XMap& X;
  spec::Family family;
  linalg::MatView x;
  std::span<const double> y;
  double theta;
  std::optional<std::span<const double>> prior_weights;
  std::optional<std::span<const double>> offset;
  const IrlsScratch& s;
  std::size_t n;
  std::size_t p;
  Class cls;
  spec::FamilyTag tag;
  bool inverse;
  bool logl;
  bool fast_logit;
  double ysum;

  // Constants of the data: the weighted mean of y, the null deviance, the intercept value of a
  // cold start and the denominator constant of the relative deviance changes.
  double wsum = 0.0;
  double ybar = 0.0;
  double null_dev = 0.0;
  double eta0 = 0.0;
  double c = 0.1;

  Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> WX;
  MutMap XtWX;
  MutMap F;
  Vec eta;
  Vec beta;
  Vec beta_prev;
  Vec cand;
  Vec last_step;
  Vec zv;
  Vec muv;

  // Iteration state.
  double reference = kInf;
  double prev_dev = kNaN;
  double dstep = kInf;
  double thr = kNaN;
  bool have_fallback = false;
  bool increment = false;
  bool damping = false;
  int oscillations = 0;
  double last_norm2 = kNaN;
  std::optional<lmm::kernel::DesignQr> qr;
  bool last_givens = false;
  bool newton_ok = false;
  // The last solve found a Cholesky factor of the Fisher X'WX (the reported factor).
  bool fisher_ok = true;
  std::uint32_t iterations = 0;
  bool failed = false;
  bool converged = false;
  // The last iteration found no better point and went back to the one before (dstep = 0): the
  // deviance stopped falling, which says nothing of whether eta would still run.
  bool stalled = false;
  // The verdict of glm::separable, once asked: the data's, so it is asked at most once a fit.
  std::optional<bool> separated_data;
  // The last iteration's step had to be cut back because it took eta past the clamps: the
  // point it stopped at is the clamps' edge, not the model's optimum.
  bool clamped = false;
  // Start at the model's point beta = 0 (eta = the offsets), its deviance the first reference.
  bool model_start = false;
  // Newton's method with a line search (newton_line): steps along the Newton direction only,
  // halved as far as it takes and extended while the deviance falls.
  bool newton_line = false;
  // The last accepted step was halved more than kMaxHalvings times (newton_line only).
  bool deep_cut = false;
  double dev = kNaN;

  // Per-call temporaries, allocated once: the Newton solution and its factor.
  std::vector<double> newton;
  std::vector<double> newton_factor;
  // A row tile of W^1/2 X and the square roots of its weights.
  Eigen::MatrixXd tile_buf;
  Eigen::VectorXd tile_root;
  Vec nb;
  std::span<const double> xtwx_span;
  std::span<double> factor_span;

  Iteration(const XMap& design_map, spec::Family fit_family, linalg::MatView design,
            std::span<const double> response, double shape,
            std::optional<std::span<const double>> weights,
            std::optional<std::span<const double>> offsets, const IrlsScratch& scratch,
            double response_sum)
      : X(design_map),
        family(fit_family),
        x(design),
        y(response),
        theta(shape),
        prior_weights(weights),
        offset(offsets),
        s(scratch),
        n(scratch.eta.size()),
        p(design.cols),
        cls(class_of(fit_family)),
        tag(fit_family.tag),
        inverse(cls == Class::Inverse),
        logl(log_link(fit_family)),
        fast_logit(tag == spec::FamilyTag::Binomial && fit_family.link_code() == 0),
        ysum(response_sum),
        WX(scratch.wx.data, idx(n), idx(p), Eigen::OuterStride<>(scratch.wx.col_stride)),
        XtWX(map_of(linalg::MutMatView{scratch.xtwx.data, p, p, scratch.xtwx.row_stride,
                                       scratch.xtwx.col_stride})),
        F(map_of(linalg::MutMatView{scratch.factor.data, p, p, scratch.factor.row_stride,
                                    scratch.factor.col_stride})),
        eta(scratch.eta.data(), idx(n)),
        beta(scratch.beta.data(), idx(p)),
        beta_prev(scratch.beta_prev.data(), idx(p)),
        cand(scratch.candidate.data(), idx(p)),
        last_step(scratch.last_step.data(), idx(p)),
        zv(scratch.z.data(), idx(n)),
        muv(scratch.mu.data(), idx(n)),
        newton(p, 0.0),
        newton_factor(p * p, 0.0),
        tile_buf(idx(kTile), idx(p)),
        tile_root(idx(kTile)),
        nb(newton.data(), idx(p)),
        xtwx_span(scratch.xtwx.data, p * p),
        factor_span(scratch.factor.data, p * p) {}

  double pw(std::size_t i) const { return prior_weights ? (*prior_weights)[i] : 1.0; }
  double off(std::size_t i) const { return offset ? (*offset)[i] : 0.0; }

  void set_eta(Vec& dst, const Vec& b) {
    dst.noalias() = X * b;
    if (offset) dst += ConstVec(offset->data(), idx(n));
  }

  // The step size below which eta counts as settled: 2^-48 of the largest |eta|, floored at 1
  // except for the inverse links, whose eta can be tiny throughout.
  double thr_of() const {
    const double m = n == 0 ? 0.0 : eta.cwiseAbs().maxCoeff();
    return inverse ? kEps48 * m : kEps48 * std::max(m, 1.0);
  }

  linalg::MatView factor_view() const {
    return linalg::MatView{s.factor.data, p, p, s.factor.row_stride, s.factor.col_stride};
  }

  // The solution the update moves to: the Newton step when it is valid, else the Fisher step.
  const Vec& target() const { return newton_ok ? nb : cand; }

  // Null deviance: the deviance of the prior-weighted mean of y.
  void null_deviance() {
    double wy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      wsum += pw(i);
      wy += pw(i) * y[i];
    }
    ybar = wy / wsum;
    if (tag == spec::FamilyTag::Binomial && family.link_code() == 0 && !prior_weights &&
        ybar > 0.0 && ybar < 1.0) {
      const double nd = static_cast<double>(n);
      null_dev = -2.0 * (ysum * std::log(ybar) + (nd - ysum) * std::log(1.0 - ybar));
    } else {
      double mu0 = ybar;
      if (tag == spec::FamilyTag::Poisson || tag == spec::FamilyTag::NegativeBinomial) {
        mu0 = std::max(mu0, 1e-10);
      }
      if (tag == spec::FamilyTag::Binomial) mu0 = std::clamp(mu0, 1e-12, 0.999999999999);
      for (std::size_t i = 0; i < n; ++i) {
        null_dev += pw(i) * family::dev_resid(tag, theta, y[i], mu0);
      }
    }
  }

  // The intercept value eta0 of a cold start and the denominator constant c, which keeps the
  // relative deviance change meaningful when the deviance is near zero.
  void intercept_and_denominator() {
    if (logl) {
      eta0 = ybar > 0.0 ? std::log(ybar) : kLnTenth;
      if (offset) {
        double a = 0.0;
        for (std::size_t i = 0; i < n; ++i) a += pw(i) * std::exp(off(i));
        double top = 0.0;
        if (!(a > 0.0) || !std::isfinite(a)) {
          // Offsets of -850 on every row underflow every e^o to 0 (and put eta0 at inf), of
          // +750 overflow it: the sum about the largest offset.
          top = -kInf;
          for (std::size_t i = 0; i < n; ++i) {
            if (pw(i) > 0.0) top = std::max(top, off(i));
          }
          if (!std::isfinite(top)) top = 0.0;
          a = 0.0;
          for (std::size_t i = 0; i < n; ++i) a += pw(i) * std::exp(off(i) - top);
        }
        eta0 -= std::log(a / wsum) + top;
      }
    }
    if ((tag == spec::FamilyTag::Poisson || tag == spec::FamilyTag::NegativeBinomial) &&
        ybar > 0.0) {
      c = 0.1 * std::min(ybar, 1.0);
    }
    if (tag == spec::FamilyTag::InverseGaussian) c /= ybar;
    // The deviance is a weighted sum, so c carries the scale of the prior weights (the power of
    // two nearest their geometric mean): multiplying every weight by one constant then leaves
    // every relative change, and so every decision of the fit, where it was.
    if (prior_weights) c *= weight_power(*prior_weights, n);
  }

  // Start. True when eta is a point of the model (eta = X beta), whose deviance then becomes
  // the first reference.
  bool start_point(std::optional<std::span<const double>> start) {
    if (start) {
      for (std::size_t j = 0; j < p; ++j) s.beta[j] = (*start)[j];
      set_eta(eta, beta);
      return true;
    }
    if (model_start) {
      beta.setZero();
      set_eta(eta, beta);
      return true;
    }
    if (inverse) return inverse_link_start();
    beta.setZero();
    for (std::size_t i = 0; i < n; ++i) s.eta[i] = eta0 + (logl ? off(i) : 0.0);
    // For the counts, with a column of ones the start is the model's own point (that column's
    // coefficient at eta0, the same eta on every row), so its deviance can turn back a first
    // step that overshoots: from a constant start a log-link step can put eta tens of units past
    // the optimum, and the fit then spends its iterations walking back one unit at a time.
    // Without an offset the logit start eta = 0 is the model's point at beta = 0.
    if (logl && may_separate(tag)) {
      for (std::size_t j = 0; j < p; ++j) {
        bool ones = true;
        for (std::size_t i = 0; i < n && ones; ++i) ones = x(i, j) == 1.0;
        if (ones) {
          s.beta[j] = eta0;
          return true;
        }
      }
      return false;
    }
    return cls == Class::ScoreOnly && !offset;
  }

  // An inverse link needs eta > 0 on every row, which beta = 0 never gives: a column start
  // stands only when it keeps every row within [1e-75, 1e75], else eta comes from y row by row.
  bool inverse_link_start() {
    const double at_mean = tag == spec::FamilyTag::Gamma ? 1.0 / ybar : 1.0 / (ybar * ybar);
    double coef = 0.0;
    const std::optional<std::size_t> col = start_column(x, n, at_mean, coef);
    beta.setZero();
    bool stands = false;
    if (col) {
      s.beta[*col] = coef;
      set_eta(eta, beta);
      stands = true;
      for (std::size_t i = 0; i < n && stands; ++i) stands = eta[idx(i)] >= 1e-75 && eta[idx(i)] <= 1e75;
    }
    if (stands) return true;
    beta.setZero();
    for (std::size_t i = 0; i < n; ++i) {
      const double v = tag == spec::FamilyTag::Gamma ? 1.0 / y[i] : 1.0 / (y[i] * y[i]);
      s.eta[i] = std::clamp(v, 1e-75, 1e75);
    }
    return false;
  }

  // Evaluation: means, working weights, working responses and the deviance of every row.
  simd_transcendental::FamilyPassResult evaluate() {
    double sy = 0.0;
    if (fast_logit && !prior_weights) {
      for (std::size_t i = 0; i < n; ++i) sy += y[i] * s.eta[i];
    }
    const auto r = simd_transcendental::family_pass(
        family, s.eta.first(n), y,
        prior_weights ? *prior_weights : std::span<const double>(), theta, sy,
        prior_weights.has_value(), s.mu.first(n), s.weights.first(n), s.z.first(n));
    if (!(fast_logit && !prior_weights)) match_floored_rows();
    return r;
  }

  // A row whose working weight sits on the floor (a Poisson mean below 1e-300, from an offset
  // of -700 say) keeps its own score: the right-hand side w (z - eta) must be that score, not
  // the floor times the unfloored residual (y - mu)/mu', which on such a row is 1e4 or more
  // times too large and throws the step off by as much. The logit pass without prior weights
  // needs none of it: it divides y - mu by the floored weight itself, so w (z - eta) is already
  // the row's score (to within the e^-690 that a mean rounded to 1 leaves out), and a
  // separated fit, with most rows on the floor, does not pay for scoring them again.
  void match_floored_rows() {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(s.weights[i] <= kWeightFloor)) continue;
      const double sc = family::row_score(family, theta, y[i], pw(i), s.eta[i], s.mu[i]);
      if (!std::isfinite(sc)) continue;
      s.weights[i] = std::max(s.weights[i], std::abs(sc) * kResidualCap);
      s.z[i] = s.eta[i] + sc / s.weights[i];
    }
  }

  // The start is accepted whatever its deviance; a raised flag ends the fit. Only a start
  // that is a point of the model gives the first reference.
  void evaluate_start(bool from_xbeta) {
    const auto r = evaluate();
    dev = r.deviance;
    if (r.flag) {
      failed = true;
    } else if (from_xbeta) {
      reference = dev;
    } else if (offset && tag == spec::FamilyTag::Binomial) {
      offset_start();
    }
    prev_dev = dev;
  }

  // A binomial start at eta = eta0 leaves the offsets out: a row offset to -700 then asks the
  // first solve for X beta = 700 on that row at the weight of a row at eta0, and the fit never
  // comes back from that step. The model's own point beta = 0 (eta = the offsets) keeps such a
  // row where its offset puts it; it becomes the start, and its deviance the first reference,
  // when its deviance is the smaller of the two (offsets that all point one way far out are
  // better met from eta0, as without this).
  void offset_start() {
    const double constant_dev = dev;
    beta.setZero();
    set_eta(eta, beta);
    const auto r = evaluate();
    if (!r.flag && std::isfinite(r.deviance) &&
        (r.deviance <= constant_dev || !std::isfinite(constant_dev))) {
      dev = r.deviance;
      reference = dev;
      thr = thr_of();
      return;
    }
    for (std::size_t i = 0; i < n; ++i) s.eta[i] = eta0;
    dev = evaluate().deviance;
  }

  // Fisher scoring: X'WX and X'Wz into xtwx and cand, as (W^1/2 X)'(W^1/2 X), the symmetric
  // product at half the cost; the Fisher weights are floored above zero. Row tiles of W^1/2 X
  // stay in cache: X is read once per solve.
  void normal_equations() {
    for (std::size_t i = 0; i < n; ++i) s.z[i] -= increment ? s.eta[i] : off(i);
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

  // A badly conditioned X'WX (pivot ratio below 0.001) switches to increment form for good and
  // rebuilds the factor from the weighted rows by Givens rotations, which keeps the precision
  // that forming X'WX loses. W^1/2 X goes to wx for that pass.
  void refactor_if_ill_conditioned() {
    last_givens = false;
    const auto [pcol, pratio] = ols::min_pivot_ratio(factor_view(), p);
    (void)pcol;
    if (pratio < 0.001) {
      increment = true;
      if (!qr) qr = lmm::kernel::DesignQr::identity(p);
      WX.noalias() = ConstVec(s.weights.data(), idx(n)).cwiseSqrt().asDiagonal() * X;
      last_givens = ols::givens_basis(
          *qr, linalg::MatView{s.wx.data, n, p, s.wx.row_stride, s.wx.col_stride});
    }
  }

  // Newton step on the observed information, for the non-canonical pairs: the observed weights
  // replace the Fisher weights and the scores form the right-hand side. True when the factor
  // exists and every entry of the solution is finite.
  bool newton_step() {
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
    } else if (!(newton_line && newton_by_rows())) {
      return false;
    }
    if (increment) nb += beta;
    return nb.allFinite();
  }

  // The Newton step as the least-squares problem it is where every observed weight is
  // positive: rows o^1/2 X against o^-1/2 times the right-hand side, by Householder
  // reflections. A Gamma row with y/mu = e^92 weighs 1e40 times the rest, and X'WX keeps no
  // Cholesky factor, while the rows still determine the step. Allocates: newton_line fits only.
  bool newton_by_rows() {
    Eigen::MatrixXd a(idx(n), idx(p));
    Eigen::VectorXd rhs(idx(n));
    for (std::size_t i = 0; i < n; ++i) {
      const double w = s.weights[i];
      if (!(w >= 0.0) || !std::isfinite(w)) return false;
      const double r = std::sqrt(w);
      a.row(idx(i)) = r * X.row(idx(i));
      rhs[idx(i)] = r > 0.0 ? s.z[i] / r : 0.0;
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> h(a);
    for (std::size_t j = 0; j < p; ++j) {
      const double d = h.matrixQR()(idx(j), idx(j));
      if (!(std::abs(d) > 0.0) || !std::isfinite(d)) return false;
    }
    nb = h.matrixQR().topRows(idx(p)).template triangularView<Eigen::Upper>().solve(
        (h.householderQ().transpose() * rhs).head(idx(p)));
    return nb.allFinite();
  }

  // Solve: the Fisher-scoring solution into cand and, where it applies, the Newton solution
  // into nb with the Fisher solution held as its fallback. False ends the fit: X'WX has no
  // Cholesky factor, or the solution has a non-finite entry.
  bool solve() {
    normal_equations();
    fisher_ok = linalg::chol_lower(xtwx_span, p, factor_span);
    if (fisher_ok) {
      F.triangularView<Eigen::Lower>().solveInPlace(cand);
      F.triangularView<Eigen::Lower>().transpose().solveInPlace(cand);
      refactor_if_ill_conditioned();
    } else {
      // Rows far out in a tail whose expected information vanishes faster than the observed
      // (a probit row at eta = -300 has Fisher weight e^-45000, observed weight 1) leave X'WX
      // at the floors of the working weights, without a Cholesky factor; the Newton step on
      // the observed information still exists, and it alone moves the fit. The reported
      // factor then comes from the weighted rows by Givens rotations, which keep the rows
      // whose weights lie more than 2^52 below the largest that forming X'WX loses.
      last_givens = false;
      if (!(cls == Class::NonCanonical && std::isfinite(reference))) return false;
      increment = true;
      if (!qr) qr = lmm::kernel::DesignQr::identity(p);
      WX.noalias() = ConstVec(s.weights.data(), idx(n)).cwiseSqrt().asDiagonal() * X;
      last_givens = ols::givens_basis(
          *qr, linalg::MatView{s.wx.data, n, p, s.wx.row_stride, s.wx.col_stride});
    }
    newton_ok = cls == Class::NonCanonical && std::isfinite(reference) && newton_step();
    if (!fisher_ok) {
      have_fallback = false;
      return newton_ok;
    }
    if (increment) cand += beta;
    have_fallback = newton_ok;
    return newton_ok ? nb.allFinite() : cand.allFinite();
  }

  // Damping: Newton steps that reverse direction without shrinking by 0.8 three times running
  // switch on half steps for the rest of the fit.
  void damp() {
    if (cls != Class::NonCanonical || damping) return;
    const Vec& to = target();
    const double n2 = (to - beta).squaredNorm();
    if (n2 > 0.6400000000000001 * last_norm2 && (to - beta).dot(last_step) < 0.0) {
      ++oscillations;
    } else {
      oscillations = 0;
    }
    if (oscillations > 2) damping = true;
    last_step = to - beta;
    last_norm2 = n2;
  }

  // Update: move beta to the solution (half way under damping) and measure the largest change
  // of eta; the old eta is kept in z.
  void update() {
    const Vec& to = target();
    beta_prev = beta;
    if (damping) {
      if (newton_ok) cand = beta + (cand - beta) / 2.0;
      beta = beta + (to - beta) / 2.0;
    } else {
      beta = to;
    }
    zv = eta;
    set_eta(eta, beta);
    dstep = (eta - zv).cwiseAbs().maxCoeff();
    if (newton_line && dstep > kLineStep) {
      // A direction in which only rows far above their responses move (each adding 2 eta,
      // with a curvature of y/mu next to nothing) gets a Newton step that runs every eta
      // past the clamps; the line search starts at kLineStep and extends from there.
      beta = beta_prev + (kLineStep / dstep) * (beta - beta_prev);
      set_eta(eta, beta);
      dstep = kLineStep;
    }
    thr = thr_of();
    ++iterations;
  }

  // Rejection (a): after a Newton step, its Fisher alternative, once. False when none is held or
  // it has a non-finite entry.
  bool take_fallback() {
    if (!have_fallback) return false;
    have_fallback = false;
    if (!cand.allFinite()) return false;
    beta = cand;
    set_eta(eta, beta);
    set_eta(muv, beta_prev);
    dstep = (eta - muv).cwiseAbs().maxCoeff();
    thr = thr_of();
    return true;
  }

  // Rejection (b): half way back to the previous iterate.
  void halve() {
    beta = (beta + beta_prev) / 2.0;
    set_eta(eta, beta);
    dstep /= 2.0;
  }

  // Extension: a negative-binomial fit still going after kPlainIterations whose full step
  // lowered the deviance tries the same step twice, four times, ... as long as the deviance
  // keeps falling, and keeps the best. Where the shape is small (0.016 for counts of up to 5
  // with one row offset to -100) every row's deviance is nearly linear on both sides of its
  // count, with its curvature in a narrow bend: the Newton step is rejected and the Fisher step
  // moves the coefficients by a few hundredths, and 50 iterations walk a tenth of the way to the
  // optimum. Ordinary fits settle before kPlainIterations and pay nothing. The line search of
  // newton_line extends every step that lowered the deviance: a Gamma row at y/mu = e^300 has
  // its Newton step move it by about one unit, 300 iterations where doubling takes nine.
  void extend() {
    cand = beta;
    double best = dev;
    double best_factor = 1.0;
    double factor = 1.0;
    for (int k = 0; k < kMaxExtensions; ++k) {
      factor *= 2.0;
      beta = beta_prev + factor * (cand - beta_prev);
      set_eta(eta, beta);
      const auto r = evaluate();
      if (!(std::isfinite(r.deviance) && !r.flag && r.deviance < best)) break;
      best = r.deviance;
      best_factor = factor;
    }
    if (best_factor != factor) {
      beta = beta_prev + best_factor * (cand - beta_prev);
      set_eta(eta, beta);
      evaluate();
    }
    dev = best;
    dstep *= best_factor;
    thr = thr_of();
    have_fallback = false;
  }

  // Evaluation and acceptance of the updated point. A rise of the deviance, or a linear
  // predictor past the clamps, is answered by the held fallback, then by up to kMaxHalvings
  // halvings; after those a rise above 1e-8 relative is accepted, a smaller one sends the fit
  // back to the previous iterate (dstep = 0). False ends the fit: a raised flag, or a
  // non-finite deviance that cannot be accepted. The canonical pairs (Poisson, binomial logit)
  // take the same road: their deviance is convex, so a step that raises it went too far. A
  // negative-binomial full step that lowered the deviance may be extended (extend).
  bool accept() {
    int halvings = 0;
    deep_cut = false;
    stalled = false;
    clamped = false;
    for (;;) {
      const auto r = evaluate();
      dev = r.deviance;
      const double rel = (dev - reference) / (std::abs(dev) + c);
      if (std::isfinite(dev) && !r.flag && (rel <= 1e-12 || !std::isfinite(reference))) {
        if (halvings == 0 && std::isfinite(reference) && rel < -1e-9 &&
            (newton_line ||
             (tag == spec::FamilyTag::NegativeBinomial && iterations > kPlainIterations))) {
          extend();
        }
        return true;
      }
      if (!std::isfinite(reference)) return !r.flag;
      clamped = clamped || r.flag;
      // Under the line search the Fisher alternative answers only a Newton step that ran into
      // the clamps: its direction moves other rows past them however far it is cut back.
      if ((!newton_line || r.flag) && take_fallback()) continue;
      if (halvings < (newton_line ? kMaxLineHalvings : kMaxHalvings)) {
        ++halvings;
        deep_cut = halvings > kMaxHalvings;
        halve();
        continue;
      }
      if (rel > 1e-8 || dstep <= 0.0) return std::isfinite(dev) && !r.flag;
      beta = beta_prev;
      set_eta(eta, beta);
      dstep = 0.0;
      stalled = true;
    }
  }

  // Convergence: eta has stopped moving, or (from the second iteration on) the deviance has.
  bool settled() const {
    // A line-search step cut back more than kMaxHalvings times moved too little to say.
    if (deep_cut) return false;
    return (dstep <= thr && std::isfinite(dev)) ||
           (iterations >= 2 && std::abs(dev - prev_dev) / (std::abs(dev) + c) < 1e-12);
  }

  // The fit: constants, start, then solve, damp, update and accept until converged, failed or
  // out of iterations.
  void iterate(std::optional<std::span<const double>> start) {
    null_deviance();
    intercept_and_denominator();
    const bool from_xbeta = start_point(start);
    thr = thr_of();
    last_step.setZero();
    evaluate_start(from_xbeta);
    while (!failed) {
      if (!solve()) {
        failed = true;
        break;
      }
      damp();
      update();
      if (!accept()) {
        failed = true;
        break;
      }
      reference = dev;
      if (settled()) {
        converged = true;
        break;
      }
      if (iterations >= kMaxIterations) break;
      // Rows running to the edge of their range are how separation shows: asked then, the data
      // give the verdict at once, where the iteration would spend tens of steps (each halved
      // up to 16 times at the deviance's rounding floor) walking them out.
      if (!inverse && may_separate(tag) && !separated_data && rows_at_their_edge() &&
          data_separated()) {
        break;
      }
      prev_dev = dev;
    }
  }

  bool data_separated() {
    if (!separated_data) separated_data = separable(family, x, y.first(n), prior_weights);
    return *separated_data;
  }

  // The reported factor: the Cholesky factor of the last solve, or the diagonal of the Givens
  // pass mapped through its change of basis when the last solve went that way.
  void report_factor() {
    if (last_givens) {
      F.setZero();
      for (std::size_t j = 0; j < p; ++j) F(idx(j), idx(j)) = qr->col_scale[idx(j)];
      qr->map_factor(linalg::MutMatView{s.factor.data, p, p, s.factor.row_stride,
                                        s.factor.col_stride});
    } else {
      F.triangularView<Eigen::StrictlyUpper>().setZero();
    }
  }

  // var = |L^-1 t|^2 for each reported coefficient, t its row of the map to the caller's
  // scale; wald = b^2 / var.
  void report_variances(std::span<const std::uint32_t> reported,
                        const standardize::ColumnScaling& scaling, std::span<const double> b_std) {
    const std::size_t k = reported.size();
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
      const double b = scaling.beta_coef(j, b_std);
      s.wald[r] = std::isnormal(sum) && sum > 0.0 ? b * b / sum : kNaN;
    }
  }

  // Whether some row with its response at an end of its range (a binary 0 or 1, a zero count)
  // has a mean that has all but reached that end: its gap, times its prior weight, is below
  // 1e-8 of the deviance's stopping scale and below 1e-6. Separated rows look like that once a
  // fit's deviance settles (the stop asks the deviance to move by less than 1e-12 of that
  // scale); where the columns' origin lies far from the data, that happens after a last step
  // small enough to count as converged, so a converged fit with such a row has its data tested
  // too. Fits with a finite optimum rarely have one (a fitted probability within 1e-6 of its
  // response), and the test then finds them not separated.
  bool rows_at_their_edge() const {
    const double tol = std::min(1e-6, 1e-8 * (std::abs(dev) + c));
    if (!(tol >= 0.0)) return true;
    const bool binomial = tag == spec::FamilyTag::Binomial;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = pw(i);
      if (!(w > 0.0)) continue;
      const double m = s.mu[i];
      double gap = kInf;
      if (y[i] <= 0.0) {
        gap = m;
      } else if (binomial && y[i] >= 1.0) {
        gap = 1.0 - m;
      }
      if (w * gap <= tol) return true;
    }
    return false;
  }

  // Ending. A fit that did not converge, whose deviance settled while its last step still moved
  // eta by more than 0.01, or (binomial and counts) that stopped at the rounding floor of its
  // deviance with no better point left or converged with a row at the edge of its range (see
  // rows_at_their_edge), is separated exactly when its data are (separable, which
  // reads the design's column space and the responses, not the path the iteration took: the
  // size of a step depends on where the columns' origins lie). Data with a finite optimum keep
  // a settled deviance as converged; the families that cannot separate report such a fit as
  // not converged; so does a fit whose last step ran into the clamps of eta. A success reports
  // the factor, the variances and the deviances, the last two on the caller's weight scale
  // (weight_scale = 4^q, see irls()).
  IrlsOutcome finish(IrlsOutcome out, std::span<const std::uint32_t> reported,
                     const standardize::ColumnScaling& scaling, double weight_scale) {
    out.iterations = iterations;
    out.clamped = clamped;
    if (clamped) converged = false;
    // The last solve had neither a Cholesky factor of X'WX nor the rows' Givens factor: no
    // information matrix is left to report.
    if (!fisher_ok && !last_givens) converged = false;
    // Under the line search a Newton direction along which no halving lowers the deviance is
    // rounding, not an optimum.
    if (newton_line && stalled) converged = false;
    const bool running = !inverse && !(dstep <= 0.01);
    if (!converged || running || (stalled && may_separate(tag)) ||
        (may_separate(tag) && rows_at_their_edge())) {
      if (!inverse && may_separate(tag) && data_separated()) {
        out.separated = true;
        return out;
      }
      if (!converged || !may_separate(tag)) return out;
    }
    report_factor();
    if (weight_scale != 1.0) F *= std::sqrt(weight_scale);
    report_variances(reported, scaling, out.beta);
    const auto [col, ratio] = ols::min_pivot_ratio(out.factor, p);
    out.min_pivot_ratio = ratio;
    out.min_pivot_column = col;
    out.deviance = dev * weight_scale;
    out.null_deviance = null_dev * weight_scale;
    out.converged = true;
    return out;
  }
};

// The fitter over the design map X (n x p): a column-major map with unit row stride for the
// workspace's design, a general strided one otherwise.
template <class XMap>
IrlsOutcome irls(const XMap& X, spec::Family family, linalg::MatView x, std::span<const double> y,
                 std::span<const std::uint32_t> reported, double theta,
                 std::optional<std::span<const double>> start,
                 std::optional<std::span<const double>> prior_weights,
                 std::optional<std::span<const double>> offset, const IrlsScratch& s,
                 const standardize::ColumnScaling& scaling) {
  check_inputs(x, y, reported.size(), start, prior_weights, offset, s);
  const std::size_t n = s.eta.size();
  const std::size_t p = x.cols;
  IrlsOutcome out = unfinished_outcome(s, n, p, reported.size());

  // Nothing to fit: no columns or no residual degrees of freedom.
  double ysum = 0.0;
  for (std::size_t i = 0; i < n; ++i) ysum += y[i];
  if (p == 0 || p >= n) return out;
  // A binomial response without both outcomes is separated by any column of one sign (an
  // intercept among them): its likelihood rises without end as that coefficient runs off, as
  // it does for counts that are all zero. The test decides; a design it finds no such direction
  // in has a finite optimum, which the iteration reaches as for any other response.
  if (family.tag == spec::FamilyTag::Binomial && !(ysum > 0.0 && ysum < static_cast<double>(n))) {
    if (!(ysum >= 0.0 && ysum <= static_cast<double>(n))) return out;
    if (separable(family, x, y.first(n), prior_weights)) {
      out.separated = true;
      return out;
    }
  }
  if (s.wx.row_stride != 1) throw Fault("glm_irls_fit_mapped: wx must be column-major");

  // The working weights are floored at 1e-300 in absolute terms; prior weights of 1e-300 would
  // put every row on that floor and turn the fit into another one. The fit runs on the prior
  // weights over 4^q, q = round(mean log2 w / 2), a power of two whose square root is one too,
  // so the division, the deviances and the factor map back exactly and a fit is the same at
  // every scale of its weights. Non-positive or non-finite weights are left out of the mean;
  // |q| stays at most 500, so 4^q is a finite normal number.
  double weight_scale = 1.0;
  if (prior_weights) {
    const double q = std::clamp(std::round(mean_log2(*prior_weights, n) / 2.0), -500.0, 500.0);
    if (q != 0.0) {
      if (s.prior.size() < n) throw Fault("glm_irls_fit_mapped: prior scratch shorter than n");
      weight_scale = std::ldexp(1.0, 2 * static_cast<int>(q));
      for (std::size_t i = 0; i < n; ++i) s.prior[i] = (*prior_weights)[i] / weight_scale;
      prior_weights = std::span<const double>(s.prior.data(), n);
    }
  }

  Iteration<XMap> fit(X, family, x, y, theta, prior_weights, offset, s, ysum);
  fit.iterate(start);
  IrlsOutcome first = fit.finish(out, reported, scaling, weight_scale);
  if (first.converged || first.separated || !offset || start || fit.inverse) return first;
  // A cold start leaves the offsets out of eta (binomial) or meets a row whose offset lies far
  // from the rest at the others' mean: a success offset to -700 then asks the first solve for
  // X beta = 700 on that row, and the fit spends its iterations walking back from there. From
  // the model's point beta = 0 such a row keeps its offset; its weight is nil and its score
  // (a success's 1) pulls the others as a constant, and each step is halved while the deviance
  // rises. Only a fit that failed pays for the second run.
  IrlsOutcome second = unfinished_outcome(s, n, p, reported.size());
  Iteration<XMap> again(X, family, x, y, theta, prior_weights, offset, s, ysum);
  again.model_start = true;
  // The Gamma and inverse Gaussian log links: a row offset far below its response has
  // y/mu = e^300 from either start, its observed weight 1e130 times the rest, and the Fisher
  // step (weight 1 a row) runs past the clamps; Newton's method with a line search follows it.
  again.newton_line = again.logl && (family.tag == spec::FamilyTag::Gamma ||
                                     family.tag == spec::FamilyTag::InverseGaussian);
  again.iterate(start);
  return again.finish(second, reported, scaling, weight_scale);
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
