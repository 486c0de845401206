// The search loop of optim/bfgs.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "fault.h"
#include "optim/bfgs.h"

namespace veltra::optim::bfgs {

namespace detail {

inline constexpr double kPgTol = 1e-6;
inline constexpr double kNoiseRel = 3.552713678800501e-15;  // 2^-48: a few ulps of f
inline constexpr double kNoiseAbs = 1e-9;
inline constexpr double kDecrementLimit = 1e-8;
inline constexpr double kFirstStepCap = 0.5;  // largest move per coordinate while H is unscaled
inline constexpr double kArmijo = 1e-4;
inline constexpr int kTrials = 30;
inline constexpr double kCurvature = 1e-12;
inline constexpr std::size_t kMaxIter = 1000;

inline double noise(double f) { return std::max(kNoiseRel * std::abs(f), kNoiseAbs); }

inline bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace detail

template <class Value, class Gradient>
BfgsResult minimize_projected(BfgsState& st, std::span<double> theta,
                              std::span<const double> lower, std::span<const double> upper,
                              Value&& value, Gradient&& gradient) {
  using namespace detail;
  const std::size_t n = theta.size();
  if (lower.size() != n || upper.size() != n) {
    throw Fault("minimize_projected: bounds and theta differ in length");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(lower[i] <= upper[i])) throw Fault("minimize_projected: a lower bound above its upper bound");
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  st.reset(n);
  BfgsResult r;
  double f = value(std::span<const double>(theta.data(), n));
  r.evaluations = 1;
  if (!std::isfinite(f)) {
    r.f = f;
    r.stop = BfgsStop::NonFinite;
    r.decrement = inf;
    return r;
  }
  r.gradient_evaluations = 1;
  if (!gradient(std::span<double>(st.g)) || !all_finite(st.g)) {
    r.f = f;
    r.stop = BfgsStop::GradUnavailable;
    r.decrement = inf;
    return r;
  }
  auto finish = [&](BfgsStop stop) {
    st.mark_free(theta, lower, upper);
    r.f = f;
    r.stop = stop;
    r.decrement = st.decrement();
    return r;
  };
  // Stalled: the predicted decrease is below the noise in f.
  auto stalled = [&]() {
    st.mark_free(theta, lower, upper);
    return st.decrement() <= kDecrementLimit ? BfgsStop::NoiseFloor : BfgsStop::LineSearch;
  };
  if (projected_gradient_norm(theta, st.g, lower, upper) < kPgTol) return finish(BfgsStop::PGrad);

  bool fresh = true;  // H is the identity and has not been updated
  for (std::size_t k = 0;; ++k) {
    st.mark_free(theta, lower, upper);
    double dd = st.direction();
    if (!(std::isfinite(dd) && dd < 0.0)) {
      st.reset(n);
      fresh = true;
      dd = st.direction();
      if (!(std::isfinite(dd) && dd < 0.0)) return finish(BfgsStop::PGrad);
    }
    if (fresh) {
      double m = 0.0;
      for (double v : st.d) m = std::max(m, std::abs(v));
      if (m > kFirstStepCap) {
        const double scale = kFirstStepCap / m;
        for (double& v : st.d) v *= scale;
        dd *= scale;
      }
    }
    const double thr = noise(f);
    if (-dd < thr) return finish(stalled());

    double t = 1.0, ft = 0.0;
    for (int trial = 1;; ++trial) {
      for (std::size_t i = 0; i < n; ++i) {
        st.x_trial[i] = std::clamp(theta[i] + t * st.d[i], lower[i], upper[i]);
      }
      ++r.evaluations;
      ft = value(std::span<const double>(st.x_trial));
      if (std::isfinite(ft)) {
        double sg = 0.0;
        for (std::size_t i = 0; i < n; ++i) sg += (st.x_trial[i] - theta[i]) * st.g[i];
        if (ft <= f + kArmijo * std::min({sg, t * dd, 0.0})) break;
      }
      t *= 0.5;
      if (trial == kTrials) {
        return finish(t * (-dd) >= thr ? BfgsStop::LineSearch : stalled());
      }
      if (t * (-dd) < thr) return finish(stalled());
    }

    ++r.gradient_evaluations;
    const bool have_gradient = gradient(std::span<double>(st.g_new));
    for (std::size_t i = 0; i < n; ++i) {
      st.s[i] = st.x_trial[i] - theta[i];
      theta[i] = st.x_trial[i];
    }
    if (!have_gradient || !all_finite(st.g_new)) {
      r.f = ft;
      r.stop = BfgsStop::GradUnavailable;
      r.decrement = inf;
      return r;
    }
    for (std::size_t i = 0; i < n; ++i) st.y[i] = st.g_new[i] - st.g[i];
    std::swap(st.g, st.g_new);
    const double f_prev = f;
    f = ft;

    const double sy = dot(st.s, st.y);
    const double ss = dot(st.s, st.s), yy = dot(st.y, st.y);
    if (sy > kCurvature * std::sqrt(ss) * std::sqrt(yy)) {
      if (fresh) {
        // Scale the identity to the curvature seen along the first step before updating.
        const double gamma = sy / yy;
        std::fill(st.h.begin(), st.h.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) st.h[i * n + i] = gamma;
      }
      st.update(sy);
      fresh = false;
    }
    if (projected_gradient_norm(theta, st.g, lower, upper) < kPgTol) return finish(BfgsStop::PGrad);
    if (k >= 2 && std::abs(f_prev - f) < noise(f)) return finish(BfgsStop::FDelta);
    if (k + 1 == kMaxIter) return finish(BfgsStop::MaxIter);
  }
}

}  // namespace veltra::optim::bfgs
