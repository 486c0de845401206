// The constants of the data, the start point and the evaluation of a point.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "family/cloglog_deviance.h"
#include "family/family.h"
#include "glm/irls/iteration.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::glm::irls {

namespace {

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

}  // namespace

// Null deviance: the deviance of the prior-weighted mean of y.
template <class XMap>
void Iteration<XMap>::null_deviance() {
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
template <class XMap>
void Iteration<XMap>::intercept_and_denominator() {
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
template <class XMap>
bool Iteration<XMap>::start_point(std::optional<std::span<const double>> start) {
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
  if (response_start) {
    for (std::size_t i = 0; i < n; ++i) s.eta[i] = std::clamp(std::log(y[i] + 0.1), -kClamp, kClamp);
    return false;
  }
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

// The move of a start column's coefficient that lifts every row above its offset (the rerun of
// a failed inverse-link fit with offsets, lift_start): a row offset to -30 sits at 1/ybar - 30,
// outside the link's domain, and the start from the responses row by row asks the first solve
// for a point the fit never reaches back from (its step leaves that row below 0 and the fit
// ends). Lifted, every row starts at or above the mean's eta, a point of the model inside the
// domain whose deviance the steps then lower; the deviance is convex in eta there, so the
// optimum is reached from it.
template <class XMap>
double Iteration<XMap>::offset_lift(std::size_t col) const {
  if (!offset) return 0.0;
  double lift = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = off(i);
    const double xj = x(i, col);
    if (o < 0.0 && xj != 0.0) lift = std::max(lift, -o / std::abs(xj));
  }
  // A column of one sign: raising |coefficient| raises every row.
  return x(0, col) < 0.0 ? -lift : lift;
}

// An inverse link needs eta > 0 on every row, which beta = 0 never gives: a column start
// stands only when it keeps every row within [1e-75, 1e75], else eta comes from y row by row.
template <class XMap>
bool Iteration<XMap>::inverse_link_start() {
  const double at_mean = tag == spec::FamilyTag::Gamma ? 1.0 / ybar : 1.0 / (ybar * ybar);
  double coef = 0.0;
  const std::optional<std::size_t> col = start_column(x, n, at_mean, coef);
  beta.setZero();
  bool stands = false;
  if (col) {
    s.beta[*col] = coef + (lift_start ? offset_lift(*col) : 0.0);
    set_eta(eta, beta);
    stands = true;
    for (std::size_t i = 0; i < n && stands; ++i) {
      stands = eta[idx(i)] >= 1e-75 && eta[idx(i)] <= 1e75;
    }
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
template <class XMap>
simd_transcendental::FamilyPassResult Iteration<XMap>::evaluate() {
  double sy = 0.0;
  if (fast_logit && !prior_weights) {
    for (std::size_t i = 0; i < n; ++i) sy += y[i] * s.eta[i];
  }
  auto r = simd_transcendental::family_pass(
      family, s.eta.first(n), y,
      prior_weights ? *prior_weights : std::span<const double>(), theta, sy,
      prior_weights.has_value(), s.mu.first(n), s.weights.first(n), s.z.first(n));
  if (!(fast_logit && !prior_weights)) match_floored_rows();
  // The pass takes a cloglog success row's ln mu from the double m = 1 - e^-u, whose last bit
  // is all that ln mu keeps near mu = 1: a row of weight w moves the deviance by up to
  // 2^-52 w y however small its own term is. Where that passes a tenth of the step control's
  // and the stop's tolerance (1e-12 of |deviance| + c), the deviance is formed again with ln mu
  // to every digit (family::cloglog_deviance), or its noise decides the steps: two rows of
  // weight 2.2e10, a success at 1 - mu = 5e-11 among them, put 5e-6 into a deviance of 940
  // whose last steps to the optimum change it by 1e-9, and those steps were halved away.
  // Without prior weights it never passes (c = 0.1).
  if (heaviest_success * 0x1p-52 > 1e-13 * (std::abs(r.deviance) + c)) {
    const double exact = family::cloglog_deviance(y.first(n), s.eta.first(n), prior_weights);
    if (std::isfinite(exact)) r.deviance = exact;
  }
  return r;
}

// A row whose working weight sits on the floor (a Poisson mean below 1e-300, from an offset
// of -700 say) keeps its own score: the right-hand side w (z - eta) must be that score, not
// the floor times the unfloored residual (y - mu)/mu', which on such a row is 1e4 or more
// times too large and throws the step off by as much. The logit pass without prior weights
// needs none of it: it divides y - mu by the floored weight itself, so w (z - eta) is already
// the row's score (to within the e^-690 that a mean rounded to 1 leaves out), and a
// separated fit, with most rows on the floor, does not pay for scoring them again.
template <class XMap>
void Iteration<XMap>::match_floored_rows() {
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
template <class XMap>
void Iteration<XMap>::evaluate_start(bool from_xbeta) {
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
template <class XMap>
void Iteration<XMap>::offset_start() {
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

#define VELTRA_IRLS_START(M) \
  template void Iteration<M>::null_deviance(); \
  template void Iteration<M>::intercept_and_denominator(); \
  template bool Iteration<M>::start_point(std::optional<std::span<const double>>); \
  template bool Iteration<M>::inverse_link_start(); \
  template double Iteration<M>::offset_lift(std::size_t) const; \
  template simd_transcendental::FamilyPassResult Iteration<M>::evaluate(); \
  template void Iteration<M>::match_floored_rows(); \
  template void Iteration<M>::evaluate_start(bool); \
  template void Iteration<M>::offset_start();
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_START)
#undef VELTRA_IRLS_START

}  // namespace veltra::glm::irls
