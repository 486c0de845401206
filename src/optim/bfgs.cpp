/*
 * Keeps the state of a BFGS minimiser under box bounds, with h approximating the inverse Hessian.
 * The caller fills g, then mark_free picks the coordinates that direction and decrement work on;
 * after a step, update folds the caller's s and y into h.
 */
#include "optim/bfgs.h"

#include <algorithm>
#include <cmath>

#include "fault.h"

namespace veltra::optim::bfgs {

namespace {

void require_length(std::size_t have, std::size_t n, const char* what) {
  if (have < n) throw Fault(what);
}

void require_state(const BfgsState& st) {
  const std::size_t n = st.n;
  require_length(st.h.size(), n * n, "BfgsState: h shorter than n x n");
  for (const auto* v : {&st.g, &st.g_new, &st.d, &st.s, &st.y, &st.hy, &st.x_trial}) {
    require_length(v->size(), n, "BfgsState: a vector shorter than n");
  }
  require_length(st.free.size(), n, "BfgsState: free marks shorter than n");
}

}  // namespace

void BfgsState::reset(std::size_t dim) {
  // With an unchanged dimension only h is rebuilt; the vectors and free marks keep their old
  // values until refilled.
  if (dim == n) {
    require_state(*this);
    std::fill(h.begin(), h.end(), 0.0);
  } else {
    n = dim;
    h = std::vector<double>(dim * dim, 0.0);
    for (auto* v : {&g, &g_new, &d, &s, &y, &hy, &x_trial}) *v = std::vector<double>(dim, 0.0);
    free = std::vector<bool>(dim, true);
  }
  for (std::size_t i = 0; i < dim; ++i) h[i * dim + i] = 1.0;
}

void BfgsState::mark_free(std::span<const double> x, std::span<const double> lower,
                          std::span<const double> upper) {
  require_state(*this);
  require_length(x.size(), n, "BfgsState::mark_free: point shorter than n");
  require_length(lower.size(), n, "BfgsState::mark_free: lower bounds shorter than n");
  require_length(upper.size(), n, "BfgsState::mark_free: upper bounds shorter than n");
  for (std::size_t i = 0; i < n; ++i) {
    // Descent moves against g, so at x = lower = 0 a gradient of 2 pins the coordinate and -2
    // leaves it free.
    const bool pinned = (g[i] > 0.0 && x[i] <= lower[i]) || (g[i] < 0.0 && x[i] >= upper[i]);
    free[i] = !pinned;
  }
}

double BfgsState::direction() {
  require_state(*this);
  for (std::size_t i = 0; i < n; ++i) {
    if (!free[i]) {
      d[i] = 0.0;
      continue;
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (free[j]) sum += h[i * n + j] * g[j];
    }
    d[i] = -sum;
  }
  double gd = 0.0;
  for (std::size_t i = 0; i < n; ++i) gd += d[i] * g[i];
  return gd;
}

// Equals minus half of what direction returns, up to rounding, without touching d: for identity h
// and free g = (3, 4), 12.5 against -25.
double BfgsState::decrement() const {
  require_state(*this);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!free[i]) continue;
    for (std::size_t k = 0; k < n; ++k) {
      if (free[k]) sum += (g[i] * h[i * n + k]) * g[k];
    }
  }
  return 0.5 * sum;
}

// sy is the caller's s'y and must be positive to keep h positive definite. hy is finished before h
// changes and serves for both Hy and y'H, which relies on h being symmetric.
void BfgsState::update(double sy) {
  require_state(*this);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = -0.0;
    for (std::size_t k = 0; k < n; ++k) sum += h[i * n + k] * y[k];
    hy[i] = sum;
  }
  double yhy = 0.0;
  for (std::size_t k = 0; k < n; ++k) yhy += y[k] * hy[k];
  const double rho = 1.0 / sy;
  // With n = 1, h = 1, s = 1, y = 2 and sy = 2, c is 1.5 and h becomes 0.5, which is s / y.
  const double c = rho + (rho * rho) * yhy;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      h[i * n + j] += (c * s[i]) * s[j] - rho * (hy[i] * s[j] + s[i] * hy[j]);
    }
  }
}

double projected_gradient_norm(std::span<const double> x, std::span<const double> g,
                               std::span<const double> lower, std::span<const double> upper) {
  double m = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // For x = 1, g = 3 and lower = 0 the step is cut at the bound and counts 1, not 3.
    const double v = std::abs(std::clamp(x[i] - g[i], lower[i], upper[i]) - x[i]);
    if (v > m) m = v;
  }
  return m;
}

}  // namespace veltra::optim::bfgs
