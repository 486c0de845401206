#include "optim/bfgs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "fault.h"

namespace veltra::optim::bfgs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

bool is_identity(const BfgsState& st) {
  for (std::size_t i = 0; i < st.n; ++i) {
    for (std::size_t j = 0; j < st.n; ++j) {
      if (st.h[i * st.n + j] != (i == j ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

TEST(BfgsState, ResetKeepsBuffersForTheSameDimension) {
  BfgsState st;
  st.reset(3);
  EXPECT_EQ(st.n, 3u);
  EXPECT_TRUE(is_identity(st));
  EXPECT_EQ(st.g, std::vector<double>(3, 0.0));
  EXPECT_EQ(st.free, std::vector<bool>(3, true));

  st.h[1] = 5.0;
  st.g = {1.0, 2.0, 3.0};
  st.free[1] = false;
  st.reset(3);
  EXPECT_TRUE(is_identity(st));
  EXPECT_EQ(st.g, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_FALSE(st.free[1]);

  st.reset(2);
  EXPECT_TRUE(is_identity(st));
  EXPECT_EQ(st.g, std::vector<double>(2, 0.0));
  EXPECT_EQ(st.x_trial, std::vector<double>(2, 0.0));
  EXPECT_EQ(st.free, std::vector<bool>(2, true));
}

TEST(BfgsState, MarkFreeDirectionAndDecrement) {
  BfgsState st;
  st.reset(4);
  const std::vector<double> lower = {0.0, 0.0, -1.0, -1.0}, upper = {1.0, 1.0, 1.0, 1.0};
  // At the lower bound: g = 0 stays free, g > 0 is pinned. At the upper bound g < 0 is pinned.
  // A NaN gradient leaves the coordinate free.
  const std::vector<double> x = {0.0, 0.0, 1.0, 0.5};
  st.g = {0.0, 2.0, -3.0, kNan};
  st.mark_free(x, lower, upper);
  EXPECT_EQ(st.free, (std::vector<bool>{true, false, false, true}));

  // H = I, all free: direction -|g|^2, decrement |g|^2 / 2.
  st.g = {1.0, -2.0, 0.5, 0.0};
  st.free.assign(4, true);
  EXPECT_EQ(st.direction(), -5.25);
  EXPECT_EQ(st.d, (std::vector<double>{-1.0, 2.0, -0.5, -0.0}));
  EXPECT_EQ(st.decrement(), 2.625);

  // A pinned coordinate gets exactly 0 and contributes nothing.
  st.h[0 * 4 + 1] = 0.5;
  st.h[1 * 4 + 0] = 0.5;
  st.free = {true, false, true, true};
  EXPECT_EQ(st.direction(), -1.25);
  EXPECT_EQ(st.d[1], 0.0);
  EXPECT_EQ(st.decrement(), 0.625);

  st.free.assign(4, false);
  EXPECT_EQ(st.direction(), 0.0);
  EXPECT_EQ(st.decrement(), 0.0);
}

TEST(BfgsState, UpdateIsTheBfgsInverseUpdate) {
  BfgsState st;
  st.reset(2);
  // s = y = e1 on the identity: c = 2 and every change cancels.
  st.s = {1.0, 0.0};
  st.y = {1.0, 0.0};
  st.update(1.0);
  EXPECT_TRUE(is_identity(st));

  // A general step: H+ = (I - rho s y') H (I - rho y s') + rho s s', and the secant condition
  // H+ y = s.
  st.reset(3);
  st.h = {2.0, 0.5, 0.0, 0.5, 1.0, 0.25, 0.0, 0.25, 3.0};
  st.s = {0.3, -0.2, 0.7};
  st.y = {1.1, 0.4, 0.9};
  const std::vector<double> h0 = st.h;
  const double sy = 0.3 * 1.1 - 0.2 * 0.4 + 0.7 * 0.9;
  st.update(sy);
  const double rho = 1.0 / sy;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double want = rho * st.s[i] * st.s[j];
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t l = 0; l < 3; ++l) {
          const double left = (i == k ? 1.0 : 0.0) - rho * st.s[i] * st.y[k];
          const double right = (l == j ? 1.0 : 0.0) - rho * st.y[l] * st.s[j];
          want += left * h0[k * 3 + l] * right;
        }
      }
      EXPECT_NEAR(st.h[i * 3 + j], want, 1e-14);
    }
    double hy = 0.0;
    for (std::size_t k = 0; k < 3; ++k) hy += st.h[i * 3 + k] * st.y[k];
    EXPECT_NEAR(hy, st.s[i], 1e-14);
  }
}

TEST(BfgsState, ShortSlicesAreFaults) {
  BfgsState st;
  st.reset(3);
  const std::vector<double> two = {0.0, 0.0}, three = {0.0, 0.0, 0.0};
  EXPECT_THROW(st.mark_free(two, three, three), Fault);
  EXPECT_THROW(st.mark_free(three, three, two), Fault);
  st.g.resize(2);
  EXPECT_THROW(st.direction(), Fault);
}

// f(x) = (x0 - 2)^2 + (x1 - 0.3)^2 + (x2 + 1)^2 + 0.5 (x1 - 0.3)(x2 + 1) on [0, 1]^3: x0 ends on
// its upper bound, x2 on its lower bound (df/dx2 = 2 - 0.125 > 0 there) and x1 = 0.3 - 0.25.
struct BoxQuadratic {
  std::vector<double> at;
  double value(std::span<const double> x) {
    at.assign(x.begin(), x.end());
    const double a = x[0] - 2.0, b = x[1] - 0.3, c = x[2] + 1.0;
    return a * a + b * b + c * c + 0.5 * b * c;
  }
  bool gradient(std::span<double> g) const {
    const double a = at[0] - 2.0, b = at[1] - 0.3, c = at[2] + 1.0;
    g[0] = 2.0 * a;
    g[1] = 2.0 * b + 0.5 * c;
    g[2] = 2.0 * c + 0.5 * b;
    return true;
  }
};

struct Rosenbrock {
  std::vector<double> at;
  double value(std::span<const double> x) {
    at.assign(x.begin(), x.end());
    return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2);
  }
  bool gradient(std::span<double> g) const {
    g[0] = -400.0 * at[0] * (at[1] - at[0] * at[0]) - 2.0 * (1.0 - at[0]);
    g[1] = 200.0 * (at[1] - at[0] * at[0]);
    return true;
  }
};

TEST(MinimizeProjected, BoundConstrainedQuadratic) {
  BoxQuadratic q;
  BfgsState st;
  std::vector<double> theta = {0.5, 0.5, 0.5};
  const std::vector<double> lower(3, 0.0), upper(3, 1.0);
  const BfgsResult r = minimize_projected(
      st, theta, lower, upper, [&](std::span<const double> x) { return q.value(x); },
      [&](std::span<double> g) { return q.gradient(g); });
  // The search ends once the predicted decrease is below the absolute noise 1e-9 of f, so the
  // free coordinate is accurate to about sqrt(2e-9 / curvature).
  EXPECT_EQ(r.stop, BfgsStop::NoiseFloor);
  EXPECT_LE(r.decrement, 1e-8);
  EXPECT_EQ(theta[0], 1.0);
  EXPECT_NEAR(theta[1], 0.05, 1e-4);
  EXPECT_EQ(theta[2], 0.0);
  EXPECT_NEAR(r.f, 1.0 + 0.0625 + 1.0 - 0.125, 1e-9);
  EXPECT_FALSE(st.free[0]);
  EXPECT_TRUE(st.free[1]);
  EXPECT_FALSE(st.free[2]);
  EXPECT_GE(r.evaluations, r.gradient_evaluations);
  EXPECT_LT(r.evaluations, 30u);
}

TEST(MinimizeProjected, Rosenbrock) {
  Rosenbrock rb;
  BfgsState st;
  std::vector<double> theta = {-1.2, 1.0};
  const std::vector<double> lower(2, -5.0), upper(2, 5.0);
  const BfgsResult r = minimize_projected(
      st, theta, lower, upper, [&](std::span<const double> x) { return rb.value(x); },
      [&](std::span<double> g) { return rb.gradient(g); });
  EXPECT_TRUE(r.stop == BfgsStop::NoiseFloor || r.stop == BfgsStop::PGrad ||
              r.stop == BfgsStop::FDelta)
      << static_cast<int>(r.stop);
  EXPECT_NEAR(theta[0], 1.0, 1e-3);
  EXPECT_NEAR(theta[1], 1.0, 2e-3);
  EXPECT_LT(r.f, 1e-8);
  EXPECT_LT(r.evaluations, 200u);
}

// Scripted objectives for the stop reasons: `values` decides the value of the k-th call (k from
// 0) and `grad` the gradient.
struct Scripted {
  std::function<double(std::size_t, std::span<const double>)> values;
  std::function<bool(std::size_t, std::span<double>)> grad;
  std::size_t calls = 0, grad_calls = 0;
};

TEST(MinimizeProjected, StopReasons) {
  struct Case {
    const char* what;
    std::vector<double> start;
    Scripted script;
    BfgsStop stop;
    std::uint64_t evaluations, gradient_evaluations;
    double decrement;  // NaN: not checked
  };
  auto constant_grad = [](double v) {
    return [v](std::size_t, std::span<double> g) {
      for (double& x : g) x = v;
      return true;
    };
  };
  std::vector<Case> cases;
  cases.push_back({"non-finite start", {0.0},
                   {[](std::size_t, std::span<const double>) { return kInf; }, constant_grad(1.0)},
                   BfgsStop::NonFinite, 1, 0, kInf});
  cases.push_back({"no gradient at the start", {0.0},
                   {[](std::size_t, std::span<const double>) { return 1.0; },
                    [](std::size_t, std::span<double>) { return false; }},
                   BfgsStop::GradUnavailable, 1, 1, kInf});
  cases.push_back({"non-finite gradient after the first step", {0.0},
                   {[](std::size_t k, std::span<const double>) { return 1.0 - static_cast<double>(k); },
                    [](std::size_t k, std::span<double> g) {
                      g[0] = k == 0 ? 1.0 : kNan;
                      return true;
                    }},
                   BfgsStop::GradUnavailable, 2, 2, kInf});
  cases.push_back({"already stationary", {0.0},
                   {[](std::size_t, std::span<const double>) { return 1.0; }, constant_grad(1e-7)},
                   BfgsStop::PGrad, 1, 1, 0.5e-14});
  // Every trial point is worse: 30 halvings, the predicted decrease stays above the noise.
  cases.push_back({"line search fails", {0.0},
                   {[](std::size_t k, std::span<const double>) { return k == 0 ? 1.0 : 2.0; },
                    constant_grad(1e3)},
                   BfgsStop::LineSearch, 31, 1, 5e5});
  // The predicted decrease -g'd = 1e-10 is below the noise 1e-9 and so is the decrement.
  cases.push_back({"noise floor", {0.0},
                   {[](std::size_t, std::span<const double>) { return 1.0; }, constant_grad(1e-5)},
                   BfgsStop::NoiseFloor, 1, 1, 0.5e-10});
  // Below the noise of f = 1e8 (3.6e-7) but a decrement of 2e-8 > 1e-8.
  cases.push_back({"stalled with a large decrement", {0.0},
                   {[](std::size_t, std::span<const double>) { return 1e8; }, constant_grad(2e-4)},
                   BfgsStop::LineSearch, 1, 1, 2e-8});
  // Decreases of 5e-10 are accepted (the sufficient decrease asks 1e-10) but are below the
  // noise 1e-9: the first two iterations go on, the third stops.
  cases.push_back({"function change below the noise", {0.0},
                   {[](std::size_t k, std::span<const double>) { return 1.0 - 5e-10 * static_cast<double>(k); },
                    constant_grad(1e-3)},
                   BfgsStop::FDelta, 4, 4, kNan});
  // A constant gradient never passes the curvature test, so every step is capped at 0.5.
  cases.push_back({"iteration limit", {0.0},
                   {[](std::size_t k, std::span<const double>) { return -static_cast<double>(k); },
                    constant_grad(1.0)},
                   BfgsStop::MaxIter, 1001, 1001, 0.5});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    BfgsState st;
    std::vector<double> theta = c.start;
    const std::vector<double> lower(theta.size(), -1e6), upper(theta.size(), 1e6);
    Scripted& s = c.script;
    const BfgsResult r = minimize_projected(
        st, theta, lower, upper, [&](std::span<const double> x) { return s.values(s.calls++, x); },
        [&](std::span<double> g) { return s.grad(s.grad_calls++, g); });
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_EQ(r.evaluations, c.evaluations);
    EXPECT_EQ(r.gradient_evaluations, c.gradient_evaluations);
    EXPECT_EQ(r.evaluations, s.calls);
    EXPECT_EQ(r.gradient_evaluations, s.grad_calls);
    if (!std::isnan(c.decrement)) {
      EXPECT_DOUBLE_EQ(r.decrement, c.decrement);
    }
    if (c.stop == BfgsStop::MaxIter) {
      EXPECT_EQ(theta[0], -500.0);  // 1000 steps capped at 0.5
    }
    if (c.stop == BfgsStop::LineSearch || c.stop == BfgsStop::NoiseFloor) {
      EXPECT_EQ(theta[0], 0.0);  // the start of the stalled iteration
    }
  }
}

TEST(MinimizeProjected, NonFiniteTrialValuesShortenTheStep) {
  // f = (x - 3)^2 with no value beyond x = 1: trials there are halved like rejected ones.
  BfgsState st;
  std::vector<double> theta = {0.0};
  const std::vector<double> lower = {-10.0}, upper = {10.0};
  std::vector<double> at(1);
  std::size_t nonfinite = 0;
  const BfgsResult r = minimize_projected(
      st, theta, lower, upper,
      [&](std::span<const double> x) {
        at[0] = x[0];
        if (x[0] > 1.0) {
          ++nonfinite;
          return kNan;
        }
        return (x[0] - 3.0) * (x[0] - 3.0);
      },
      [&](std::span<double> g) {
        g[0] = 2.0 * (at[0] - 3.0);
        return true;
      });
  EXPECT_GT(nonfinite, 0u);
  EXPECT_LE(theta[0], 1.0);
  EXPECT_GT(theta[0], 0.9);
  EXPECT_TRUE(std::isfinite(r.f));
}

TEST(MinimizeProjected, BrokenBoundsAreFaults) {
  BfgsState st;
  std::vector<double> theta = {0.0, 0.0};
  const std::vector<double> lower = {0.0, 1.0}, upper = {1.0, 0.0}, short_bounds = {1.0};
  auto value = [](std::span<const double>) { return 0.0; };
  auto grad = [](std::span<double>) { return true; };
  EXPECT_THROW(minimize_projected(st, theta, lower, upper, value, grad), Fault);
  EXPECT_THROW(minimize_projected(st, theta, lower, short_bounds, value, grad), Fault);
}

}  // namespace
}  // namespace veltra::optim::bfgs
