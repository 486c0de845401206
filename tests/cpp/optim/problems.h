// Test problems shared by the optimizer tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace veltra::optim::testing {

struct Problem {
  std::string name;
  std::vector<double> start, lower, upper, optimum;
  double (*f)(std::span<const double>);
};

inline double rosenbrock(std::span<const double> x) {
  return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2);
}

// Unconstrained minimiser (2, -3, 0.5) is outside [-1, 1]^3 in the first two coordinates; the
// constrained minimiser is (1, -1, 0.5 - 0.25 (1 - 2)) = (1, -1, 0.75).
inline double box_quadratic(std::span<const double> x) {
  const double a = x[0] - 2.0, b = x[1] + 3.0, c = x[2] - 0.5;
  return a * a + 2.0 * b * b + c * c + 0.5 * a * c;
}

// e = x - c with c_i = i/10: sum (i+1) e_i^2 + e_i^4 + (e_i - e_{i+1})^2, minimum 0 at c.
inline double coupled_quartic(std::span<const double> x) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = x[i] - 0.1 * static_cast<double>(i);
    s += static_cast<double>(i + 1) * e * e + e * e * e * e;
    if (i + 1 < x.size()) {
      const double e2 = x[i + 1] - 0.1 * static_cast<double>(i + 1);
      s += (e - e2) * (e - e2);
    }
  }
  return s;
}

// exp(x) - 2x: minimum at ln 2.
inline double exp_line(std::span<const double> x) { return std::exp(x[0]) - 2.0 * x[0]; }

inline std::vector<Problem> standard_problems() {
  std::vector<double> ten_opt(10);
  for (std::size_t i = 0; i < 10; ++i) ten_opt[i] = 0.1 * static_cast<double>(i);
  return {
      {"rosenbrock", {-1.2, 1.0}, {-5.0, -5.0}, {5.0, 5.0}, {1.0, 1.0}, rosenbrock},
      {"box_quadratic", {0.0, 0.0, 0.0}, {-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0}, {1.0, -1.0, 0.75},
       box_quadratic},
      {"coupled_quartic_10", std::vector<double>(10, 0.0), std::vector<double>(10, -2.0),
       std::vector<double>(10, 2.0), ten_opt, coupled_quartic},
      {"exp_line", {1.5}, {-2.0}, {3.0}, {std::log(2.0)}, exp_line},
  };
}

}  // namespace veltra::optim::testing
