// The derivative checker: every kernel written over scalar::Scalar goes through it.
//
// A kernel is a callable that accepts (std::span<const T> parameters, std::span<T> outputs) for
// every number type T, usually a template lambda:
//
//   auto kernel = []<class T>(std::span<const T> p, std::span<T> out) { out[0] = p[0] * p[1]; };
//   veltra::testing::check_derivatives(kernel, std::vector<double>{1.5, -0.5}, 1);
//
// The checker runs it at double, Dual<N> and HyperDual<N> with the parameters seeded as the
// variables p_0 .. p_{n-1}, and checks four things:
//   1. values: the value parts of both dual runs equal the double run bit for bit (or to a stated
//      relative rounding, for kernels whose double instantiation sums in another order, as Eigen's
//      vectorised reductions do);
//   2. gradients: against fourth-order central differences of the double run;
//   3. Hessians: against differences of the Dual gradient, entry (i, j) against both d g_i / d p_j
//      and d g_j / d p_i, so an asymmetric second-order rule shows;
//   4. propagation: with each parameter in turn NaN, +inf or -inf, the value parts still equal
//      the double run, and a NaN output of a NaN parameter carries NaN along that parameter.
// Along the way: the HyperDual gradient equals the Dual gradient bit for bit (the two share their
// first-order rules) and directions that were not seeded stay exactly zero.
//
// `check_derivatives` runs every width of the closed set that holds the parameters, seeding them
// once from the first slot and once ending at the last, so high packed indices are exercised too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dual/dual.h"
#include "scalar/scalar.h"

namespace veltra::testing {

struct CheckOptions {
  // 0: value parts equal the double run bit for bit; otherwise the relative difference allowed.
  double value_rel_tol = 0.0;
  // Derivatives against differences, relative to the larger of the two numbers and of the
  // largest entry of the same output's gradient (or Hessian), so exact zeros compare sensibly.
  double rel_tol = 1e-7;
  // Difference step for parameter k: step, or step |p_k| when 0 < |p_k| < 1 (at least 1e-7 |p_k|).
  double step = 1e-3;
  // A NaN output caused by a NaN parameter must be NaN in that parameter's gradient entry and
  // Hessian diagonal. A kernel that merely adds a NaN parameter to something has derivative 1
  // there whatever the value; such kernels switch this off.
  bool nan_derivatives = true;
};

namespace detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::string type_name() {
  if constexpr (std::same_as<T, double>) {
    return "double";
  } else if constexpr (requires { T::packed; }) {
    return "HyperDual<" + std::to_string(T::width) + ">";
  } else {
    return "Dual<" + std::to_string(T::width) + ">";
  }
}

// The kernel at `at`, each parameter k seeded as the variable of slot offset + k.
template <class T, class Kernel>
std::vector<T> run(const Kernel& kernel, std::span<const double> at, std::size_t offset,
                   std::size_t outputs) {
  std::vector<T> in;
  in.reserve(at.size());
  for (std::size_t k = 0; k < at.size(); ++k) in.push_back(scalar::variable<T>(at[k], offset + k));
  std::vector<T> out(outputs, scalar::constant<T>(kNaN));
  kernel(std::span<const T>(in), std::span<T>(out));
  return out;
}

inline bool same_number(double a, double b, double rel_tol) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (rel_tol == 0.0 || !std::isfinite(a) || !std::isfinite(b)) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
  return std::fabs(a - b) <= rel_tol * std::max(std::fabs(a), std::fabs(b));
}

inline bool same_bits_or_nan(double a, double b) { return same_number(a, b, 0.0); }

// Step for parameter value x: `step` in absolute terms, shrunk to step |x| for |x| < 1 and
// grown to 1e-7 |x| for huge |x|, then adjusted so that x + h is exact.
inline double step_for(double x, double step) {
  const double a = std::fabs(x);
  const double h = std::max(step * (a > 0.0 && a < 1.0 ? a : 1.0), 1e-7 * a);
  return (x + h) - x;
}

// Fourth-order central difference (8 (f(x+h) - f(x-h)) - (f(x+2h) - f(x-2h))) / 12h of every
// output; `eval` maps a shifted parameter vector to the outputs. Also returns the largest
// magnitude seen, for the rounding-noise floor.
template <class Eval>
std::vector<double> central_difference(const Eval& eval, std::span<const double> at, std::size_t k,
                                       double h, std::size_t outputs, double& magnitude) {
  std::vector<double> x(at.begin(), at.end());
  auto at_shift = [&](double s) {
    x[k] = at[k] + s * h;
    return eval(std::span<const double>(x));
  };
  const std::vector<double> p1 = at_shift(1), m1 = at_shift(-1), p2 = at_shift(2), m2 = at_shift(-2);
  std::vector<double> d(outputs);
  for (std::size_t j = 0; j < outputs; ++j) {
    d[j] = (8.0 * (p1[j] - m1[j]) - (p2[j] - m2[j])) / (12.0 * h);
    magnitude = std::max({magnitude, std::fabs(p1[j]), std::fabs(m1[j]), std::fabs(p2[j]),
                          std::fabs(m2[j])});
  }
  return d;
}

// |analytic - difference| within rel_tol of max(|analytic|, |difference|, scale) plus the
// difference's rounding noise (about eps * magnitude / h, with a wide margin).
inline void expect_matches_difference(double analytic, double difference, double scale,
                                      double magnitude, double h, double rel_tol,
                                      const std::string& what) {
  const double noise = 1e3 * std::numeric_limits<double>::epsilon() * magnitude / h;
  const double bound =
      rel_tol * std::max({std::fabs(analytic), std::fabs(difference), scale}) + noise;
  EXPECT_LE(std::fabs(analytic - difference), bound)
      << what << ": analytic " << analytic << ", difference " << difference;
}

template <class T>
double hess_at(const T& x, std::size_t i, std::size_t j) {
  return x.hess[dual::hess_index(i, j)];
}

// Checks 1 to 4 at one width and seeding offset. HD is void at the width without a HyperDual.
template <class D, class HD, class Kernel>
void check_width(const Kernel& kernel, std::span<const double> at, std::size_t outputs,
                 std::size_t offset, const CheckOptions& opt) {
  constexpr std::size_t width = static_cast<std::size_t>(D::width);
  constexpr bool hyper = !std::is_void_v<HD>;
  const std::size_t n = at.size();
  auto values = [&](std::span<const double> x) { return run<double>(kernel, x, 0, outputs); };
  auto dual_grad = [&](std::span<const double> x) {
    // Row-major outputs x n: the Dual gradient entries of the seeded slots.
    const std::vector<D> r = run<D>(kernel, x, offset, outputs);
    std::vector<double> g(outputs * n);
    for (std::size_t j = 0; j < outputs; ++j) {
      for (std::size_t i = 0; i < n; ++i) g[j * n + i] = r[j].grad[offset + i];
    }
    return g;
  };
  auto seeded = [&](std::size_t slot) { return slot >= offset && slot < offset + n; };

  // 1. Values (and the finite point the differences need).
  const std::vector<double> y = values(at);
  for (std::size_t j = 0; j < outputs; ++j) {
    if (!std::isfinite(y[j])) {
      ADD_FAILURE() << "check point: output " << j << " of the double run is " << y[j];
      return;
    }
  }
  const std::vector<D> d = run<D>(kernel, at, offset, outputs);
  for (std::size_t j = 0; j < outputs; ++j) {
    SCOPED_TRACE("output " + std::to_string(j));
    EXPECT_TRUE(same_number(d[j].val, y[j], opt.value_rel_tol))
        << "value: " << type_name<D>() << " " << d[j].val << " vs double " << y[j];
    for (std::size_t i = 0; i < width; ++i) {
      if (!seeded(i)) {
        EXPECT_EQ(d[j].grad[i], 0.0) << "unseeded gradient slot " << i;
      }
    }
  }
  if constexpr (hyper) {
    const std::vector<HD> hd = run<HD>(kernel, at, offset, outputs);
    for (std::size_t j = 0; j < outputs; ++j) {
      SCOPED_TRACE("output " + std::to_string(j));
      EXPECT_TRUE(same_number(hd[j].val, y[j], opt.value_rel_tol))
          << "value: " << type_name<HD>() << " " << hd[j].val << " vs double " << y[j];
      for (std::size_t i = 0; i < width; ++i) {
        EXPECT_TRUE(same_bits_or_nan(hd[j].grad[i], d[j].grad[i]))
            << "gradient slot " << i << ": HyperDual " << hd[j].grad[i] << " vs Dual "
            << d[j].grad[i];
      }
      for (std::size_t b = 0; b < width; ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          if (!seeded(a) || !seeded(b)) {
            EXPECT_EQ(hess_at(hd[j], a, b), 0.0) << "unseeded Hessian entry " << a << "," << b;
          }
        }
      }
    }

    // 3. Hessians against differences of the Dual gradient.
    std::vector<std::vector<double>> dg(n);  // dg[k][j * n + i] = d g_ji / d p_k
    std::vector<double> gmag(n, 0.0), hs(n);
    for (std::size_t k = 0; k < n; ++k) {
      hs[k] = step_for(at[k], opt.step);
      dg[k] = central_difference(dual_grad, at, k, hs[k], outputs * n, gmag[k]);
    }
    for (std::size_t j = 0; j < outputs; ++j) {
      double scale = 0.0;
      for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          scale = std::max(scale, std::fabs(hess_at(hd[j], offset + a, offset + b)));
        }
      }
      for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          const double h = hess_at(hd[j], offset + a, offset + b);
          const std::string at_ab = "Hessian (" + std::to_string(a) + "," + std::to_string(b) +
                                    ") of output " + std::to_string(j);
          expect_matches_difference(h, dg[b][j * n + a], scale, gmag[b], hs[b], opt.rel_tol,
                                    at_ab + " vs d g_" + std::to_string(a) + "/d p_" +
                                        std::to_string(b));
          expect_matches_difference(h, dg[a][j * n + b], scale, gmag[a], hs[a], opt.rel_tol,
                                    at_ab + " vs d g_" + std::to_string(b) + "/d p_" +
                                        std::to_string(a));
        }
      }
    }
  }

  // 2. Gradients against differences of the values.
  for (std::size_t j = 0; j < outputs; ++j) {
    double scale = 0.0;
    for (std::size_t k = 0; k < n; ++k) scale = std::max(scale, std::fabs(d[j].grad[offset + k]));
    for (std::size_t k = 0; k < n; ++k) {
      double magnitude = 0.0;
      const double h = step_for(at[k], opt.step);
      const std::vector<double> fd = central_difference(values, at, k, h, outputs, magnitude);
      expect_matches_difference(d[j].grad[offset + k], fd[j], scale, magnitude, h, opt.rel_tol,
                                "gradient " + std::to_string(k) + " of output " +
                                    std::to_string(j));
    }
  }

  // 4. Propagation of NaN and infinities.
  for (std::size_t k = 0; k < n; ++k) {
    for (const double poison : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE("propagation: parameter " + std::to_string(k) + " = " + std::to_string(poison));
      std::vector<double> x(at.begin(), at.end());
      x[k] = poison;
      const std::vector<double> py = values(x);
      const std::vector<D> pd = run<D>(kernel, x, offset, outputs);
      const std::size_t slot = offset + k;
      for (std::size_t j = 0; j < outputs; ++j) {
        EXPECT_TRUE(same_number(pd[j].val, py[j], opt.value_rel_tol))
            << "propagation value: " << type_name<D>() << " " << pd[j].val << " vs double "
            << py[j] << " (output " << j << ")";
        if (opt.nan_derivatives && std::isnan(poison) && std::isnan(py[j])) {
          EXPECT_TRUE(std::isnan(pd[j].grad[slot]))
              << "propagation: NaN output " << j << " has gradient " << pd[j].grad[slot];
        }
      }
      if constexpr (hyper) {
        const std::vector<HD> ph = run<HD>(kernel, x, offset, outputs);
        for (std::size_t j = 0; j < outputs; ++j) {
          EXPECT_TRUE(same_number(ph[j].val, py[j], opt.value_rel_tol))
              << "propagation value: " << type_name<HD>() << " " << ph[j].val << " vs double "
              << py[j] << " (output " << j << ")";
          for (std::size_t i = 0; i < width; ++i) {
            EXPECT_TRUE(same_bits_or_nan(ph[j].grad[i], pd[j].grad[i]))
                << "propagation gradient slot " << i << ": HyperDual " << ph[j].grad[i]
                << " vs Dual " << pd[j].grad[i] << " (output " << j << ")";
          }
          if (opt.nan_derivatives && std::isnan(poison) && std::isnan(py[j])) {
            EXPECT_TRUE(std::isnan(hess_at(ph[j], slot, slot)))
                << "propagation: NaN output " << j << " has Hessian diagonal "
                << hess_at(ph[j], slot, slot);
          }
        }
      }
    }
  }
}

template <int N, class Kernel>
void check_one_width(const Kernel& kernel, std::span<const double> at, std::size_t outputs,
                     const CheckOptions& opt) {
  const std::size_t n = at.size();
  if (n > static_cast<std::size_t>(N)) return;
  using HD = std::conditional_t<N == 1, void, dual::HyperDual<N>>;
  for (const std::size_t offset : {std::size_t{0}, N - n}) {
    SCOPED_TRACE(type_name<dual::Dual<N>>() + " / HyperDual, parameters from slot " +
                 std::to_string(offset));
    check_width<dual::Dual<N>, HD>(kernel, at, outputs, offset, opt);
    if (N - n == 0) break;  // one seeding fills the width
  }
}

}  // namespace detail

// Checks 1 to 4 at every width of the closed set (Dual 1, 4, 5, 6, 8, 12 and HyperDual 4, 5, 6,
// 8, 12) that holds at.size() parameters. `outputs` is the number of outputs the kernel writes.
template <class Kernel>
void check_derivatives(const Kernel& kernel, std::span<const double> at, std::size_t outputs,
                       const CheckOptions& opt = {}) {
#define VELTRA_CHECK_WIDTH(N) detail::check_one_width<N>(kernel, at, outputs, opt);
  VELTRA_DUAL_WIDTHS(VELTRA_CHECK_WIDTH)
#undef VELTRA_CHECK_WIDTH
}

}  // namespace veltra::testing
