// The search loop of optim/bfgs.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "fault.h"
#include "optim/bfgs.h"

namespace veltra::optim::bfgs {

namespace detail {

inline constexpr double kNoiseRel = 3.552713678800501e-15;  // 2^-48: a few ulps of f
inline constexpr double kDecrementLimit = 1e-8;
inline constexpr double kCurvature = 1e-12;

inline bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

inline double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace detail

// Each iteration takes a direction from H, halves the step until the value drops enough, then uses
// the accepted step and gradient change to update H. Trial points are clamped into the box, but
// the starting theta is not. `value` and `gradient` are coupled: a gradient belongs to the last
// value call, so no value call may come between an accepted trial and its gradient.
template <class Value, class Gradient, class Curvature>
BfgsResult minimize_projected(BfgsState& st, std::span<double> theta,
                              std::span<const double> lower, std::span<const double> upper,
                              const BfgsSettings& cfg, Value&& value, Gradient&& gradient,
                              Curvature&& curvature) {
  using namespace detail;
  const std::size_t n = theta.size();
  if (lower.size() != n || upper.size() != n) {
    throw Fault("minimize_projected: bounds and theta differ in length");
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The negated comparison also rejects a NaN bound.
    if (!(lower[i] <= upper[i])) throw Fault("minimize_projected: a lower bound above its upper bound");
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  // With the default floor of 1e-9, the relative term takes over once |f| exceeds about 2.8e5.
  const auto noise = [&](double f) { return std::max(kNoiseRel * std::abs(f), cfg.noise_abs); };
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
  // The decrement sums over free coordinates only, so the marks are refreshed for the final theta
  // and gradient first.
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
  const double pg0 = projected_gradient_norm(theta, st.g, lower, upper);
  // A start curvature for one coordinate (its inverse on the diagonal of H).
  std::size_t c_index = n;  // n: none
  double c_value = 1.0;
  if (const std::optional<std::pair<std::size_t, double>> c = curvature()) {
    if (c->first < n && std::isfinite(c->second) && c->second > 0.0) {
      c_index = c->first;
      c_value = c->second;
    }
  }
  const auto identity = [&]() {
    st.reset(n);
    if (c_index < n) st.h[c_index * n + c_index] = c_value;
  };
  identity();
  if (pg0 < cfg.pg_tol) return finish(BfgsStop::PGrad);
  // The loop tests the limit only after a step has been accepted, so zero iterations must be
  // caught here.
  if (cfg.max_iter == 0) return finish(BfgsStop::MaxIter);

  bool fresh = true;  // H is the (curvature-adjusted) identity and has not been updated
  for (std::size_t k = 0;; ++k) {
    st.mark_free(theta, lower, upper);
    double dd = st.direction();
    // Written negated so that a NaN slope also lands here. H is dropped and the direction retried
    // once with the starting H; the marks survive because `reset` keeps them for the same n.
    if (!(std::isfinite(dd) && dd < 0.0)) {
      identity();
      fresh = true;
      dd = st.direction();
      if (!(std::isfinite(dd) && dd < 0.0)) return finish(BfgsStop::PGrad);
    }
    if (fresh) {
      double m = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i != c_index) m = std::max(m, std::abs(st.d[i]));
      }
      // For example, d = (3, -1) with a cap of 0.5 gives scale 1/6 and d = (0.5, -0.167), so the
      // direction is kept.
      if (m > cfg.first_step_cap) {
        const double scale = cfg.first_step_cap / m;
        if (c_index < n) {
          for (std::size_t i = 0; i < n; ++i) {
            if (i != c_index) st.d[i] *= scale;
          }
          // One component kept its length, so the slope no longer scales by a single factor and is
          // recomputed.
          dd = dot(st.g, st.d);
        } else {
          for (double& v : st.d) v *= scale;
          dd *= scale;
        }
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
        // Clamping can make the real step differ from t d, so the larger predicted decrease of the
        // two sets the bar. With f = 10, sg = -2 and t dd = -4, ft must be at most 9.9996.
        if (ft <= f + cfg.armijo * std::min({sg, t * dd, 0.0})) break;
      }
      t *= 0.5;
      if (trial >= cfg.trials) {
        // t has already been halved here, so this judges the step that would have come next.
        return finish(t * (-dd) >= thr ? BfgsStop::LineSearch : stalled());
      }
      if (t * (-dd) < thr) return finish(stalled());
    }

    ++r.gradient_evaluations;
    const bool have_gradient = gradient(std::span<double>(st.g_new));
    // theta moves before the gradient is checked, so a failed gradient still returns a theta that
    // matches r.f. s is the clamped step, not t d.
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
    // Positive curvature is what keeps H positive definite. Otherwise H stays as it is, and a
    // fresh H stays fresh, so the cap applies again. The strict test also rules out y = 0 before
    // the division by yy.
    if (sy > kCurvature * std::sqrt(ss) * std::sqrt(yy)) {
      if (fresh) {
        // Scale the identity to the curvature seen along the first step before updating.
        double gamma = sy / yy;
        if (c_index < n) {
          double sy_rest = 0.0, yy_rest = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            if (i == c_index) continue;
            sy_rest += st.s[i] * st.y[i];
            yy_rest += st.y[i] * st.y[i];
          }
          if (sy_rest > 0.0 && yy_rest > 0.0) gamma = sy_rest / yy_rest;
        }
        std::fill(st.h.begin(), st.h.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) st.h[i * n + i] = gamma;
        if (c_index < n) st.h[c_index * n + c_index] = c_value;
      }
      st.update(sy);
      fresh = false;
    }
    if (projected_gradient_norm(theta, st.g, lower, upper) < cfg.pg_tol) {
      return finish(BfgsStop::PGrad);
    }
    // k counts from 0, so the first two steps cannot stop the search here, however small their
    // change in f.
    if (k >= 2 && std::abs(f_prev - f) < noise(f)) return finish(BfgsStop::FDelta);
    if (k + 1 >= cfg.max_iter) return finish(BfgsStop::MaxIter);
  }
}

template <class Value, class Gradient>
BfgsResult minimize_projected(BfgsState& st, std::span<double> theta,
                              std::span<const double> lower, std::span<const double> upper,
                              Value&& value, Gradient&& gradient) {
  return minimize_projected(st, theta, lower, upper, BfgsSettings{}, std::forward<Value>(value),
                            std::forward<Gradient>(gradient),
                            []() { return std::optional<std::pair<std::size_t, double>>{}; });
}

}  // namespace veltra::optim::bfgs
