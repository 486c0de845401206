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
// once from the first slot and once ending at the last, so high packed indices are exercised too;
// `check_derivatives_at<N>` runs one width, for kernels too costly to instantiate at all widths.
// Only the kernel runs are templates; the checks themselves compile once per test file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Values this close absolutely also count as equal (with value_rel_tol > 0): for kernels whose
  // double run holds an exponent at a bound where the dual run's system function goes on
  // towards 0, so both give "nothing" in different bits.
  double value_abs_tol = 0.0;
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

// The outputs of one run as plain numbers: values, then per output the gradient (width
// entries) and the packed Hessian (packed entries; none for double and Dual).
struct Parts {
  std::vector<double> val, grad, hess;
};

// Runs the kernel at a parameter vector, seeded from `offset`; one per number type. Only these
// are templates, so the checks below are compiled once per test file, not once per kernel.
using Runner = std::function<Parts(std::span<const double>)>;

template <class T, class Kernel>
Runner runner(const Kernel& kernel, std::size_t offset, std::size_t outputs) {
  return [&kernel, offset, outputs](std::span<const double> at) {
    std::vector<T> in;
    in.reserve(at.size());
    for (std::size_t k = 0; k < at.size(); ++k) {
      in.push_back(scalar::variable<T>(at[k], offset + k));
    }
    std::vector<T> out(outputs, scalar::constant<T>(kNaN));
    kernel(std::span<const T>(in), std::span<T>(out));
    Parts p;
    for (const T& y : out) {
      p.val.push_back(scalar::value(y));
      if constexpr (!std::same_as<T, double>) {
        p.grad.insert(p.grad.end(), y.grad.begin(), y.grad.end());
        if constexpr (requires { y.hess; }) p.hess.insert(p.hess.end(), y.hess.begin(), y.hess.end());
      }
    }
    return p;
  };
}

// One width: the runners and where the parameters are seeded.
struct Width {
  std::size_t width = 0, offset = 0;
  Runner plain, dual, hyper;  // hyper is empty at width 1
};

inline bool same_number(double a, double b, double rel_tol, double abs_tol = 0.0) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (rel_tol == 0.0 || !std::isfinite(a) || !std::isfinite(b)) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
  return std::fabs(a - b) <= std::max(rel_tol * std::max(std::fabs(a), std::fabs(b)), abs_tol);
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
// number `eval` returns at the shifted parameters. Also raises `magnitude` to the largest
// magnitude seen, for the rounding-noise floor.
inline std::vector<double> central_difference(
    const std::function<std::vector<double>(std::span<const double>)>& eval,
    std::span<const double> at, std::size_t k, double h, double& magnitude) {
  std::vector<double> x(at.begin(), at.end());
  auto at_shift = [&](double s) {
    x[k] = at[k] + s * h;
    return eval(std::span<const double>(x));
  };
  const std::vector<double> p1 = at_shift(1), m1 = at_shift(-1), p2 = at_shift(2), m2 = at_shift(-2);
  std::vector<double> d(p1.size());
  for (std::size_t j = 0; j < d.size(); ++j) {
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

// Checks 1 to 4 at one width and seeding offset.
inline void check_width(const Width& w, std::span<const double> at, std::size_t outputs,
                        const CheckOptions& opt) {
  const std::size_t n = at.size(), width = w.width, offset = w.offset;
  const std::size_t packed = width * (width + 1) / 2;
  const bool hyper = static_cast<bool>(w.hyper);
  const std::string dual_name = "Dual<" + std::to_string(width) + ">";
  const std::string hyper_name = "HyperDual<" + std::to_string(width) + ">";
  auto seeded = [&](std::size_t slot) { return slot >= offset && slot < offset + n; };
  auto grad = [&](const Parts& p, std::size_t j, std::size_t slot) {
    return p.grad[j * width + slot];
  };
  auto hess = [&](const Parts& p, std::size_t j, std::size_t a, std::size_t b) {
    return p.hess[j * packed + dual::hess_index(a, b)];
  };
  auto values = [&](std::span<const double> x) { return w.plain(x).val; };
  auto seeded_gradients = [&](std::span<const double> x) {
    // outputs x n: the Dual gradient entries of the seeded slots.
    const Parts r = w.dual(x);
    std::vector<double> g(outputs * n);
    for (std::size_t j = 0; j < outputs; ++j) {
      for (std::size_t i = 0; i < n; ++i) g[j * n + i] = grad(r, j, offset + i);
    }
    return g;
  };

  // 1. Values (and the finite point the differences need).
  const std::vector<double> y = values(at);
  for (std::size_t j = 0; j < outputs; ++j) {
    if (!std::isfinite(y[j])) {
      ADD_FAILURE() << "check point: output " << j << " of the double run is " << y[j];
      return;
    }
  }
  const Parts d = w.dual(at);
  for (std::size_t j = 0; j < outputs; ++j) {
    SCOPED_TRACE("output " + std::to_string(j));
    EXPECT_TRUE(same_number(d.val[j], y[j], opt.value_rel_tol, opt.value_abs_tol))
        << "value: " << dual_name << " " << d.val[j] << " vs double " << y[j];
    for (std::size_t i = 0; i < width; ++i) {
      if (!seeded(i)) {
        EXPECT_EQ(grad(d, j, i), 0.0) << "unseeded gradient slot " << i;
      }
    }
  }
  if (hyper) {
    const Parts hd = w.hyper(at);
    for (std::size_t j = 0; j < outputs; ++j) {
      SCOPED_TRACE("output " + std::to_string(j));
      EXPECT_TRUE(same_number(hd.val[j], y[j], opt.value_rel_tol, opt.value_abs_tol))
          << "value: " << hyper_name << " " << hd.val[j] << " vs double " << y[j];
      for (std::size_t i = 0; i < width; ++i) {
        EXPECT_TRUE(same_bits_or_nan(grad(hd, j, i), grad(d, j, i)))
            << "gradient slot " << i << ": HyperDual " << grad(hd, j, i) << " vs Dual "
            << grad(d, j, i);
      }
      for (std::size_t b = 0; b < width; ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          if (!seeded(a) || !seeded(b)) {
            EXPECT_EQ(hess(hd, j, a, b), 0.0) << "unseeded Hessian entry " << a << "," << b;
          }
        }
      }
    }

    // 3. Hessians against differences of the Dual gradient.
    std::vector<std::vector<double>> dg(n);  // dg[k][j * n + i] = d g_ji / d p_k
    std::vector<double> gmag(n, 0.0), hs(n);
    for (std::size_t k = 0; k < n; ++k) {
      hs[k] = step_for(at[k], opt.step);
      dg[k] = central_difference(seeded_gradients, at, k, hs[k], gmag[k]);
    }
    for (std::size_t j = 0; j < outputs; ++j) {
      double scale = 0.0;
      for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          scale = std::max(scale, std::fabs(hess(hd, j, offset + a, offset + b)));
        }
      }
      for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t a = 0; a <= b; ++a) {
          const double h = hess(hd, j, offset + a, offset + b);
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
  for (std::size_t k = 0; k < n; ++k) {
    double magnitude = 0.0;
    const double h = step_for(at[k], opt.step);
    const std::vector<double> fd = central_difference(values, at, k, h, magnitude);
    for (std::size_t j = 0; j < outputs; ++j) {
      double scale = 0.0;
      for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(grad(d, j, offset + i)));
      expect_matches_difference(grad(d, j, offset + k), fd[j], scale, magnitude, h, opt.rel_tol,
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
      const Parts pd = w.dual(x);
      const std::size_t slot = offset + k;
      const bool nan_rule = opt.nan_derivatives && std::isnan(poison);
      for (std::size_t j = 0; j < outputs; ++j) {
        EXPECT_TRUE(same_number(pd.val[j], py[j], opt.value_rel_tol, opt.value_abs_tol))
            << "propagation value: " << dual_name << " " << pd.val[j] << " vs double " << py[j]
            << " (output " << j << ")";
        if (nan_rule && std::isnan(py[j])) {
          EXPECT_TRUE(std::isnan(grad(pd, j, slot)))
              << "propagation: NaN output " << j << " has gradient " << grad(pd, j, slot);
        }
      }
      if (!hyper) continue;
      const Parts ph = w.hyper(x);
      for (std::size_t j = 0; j < outputs; ++j) {
        EXPECT_TRUE(same_number(ph.val[j], py[j], opt.value_rel_tol, opt.value_abs_tol))
            << "propagation value: " << hyper_name << " " << ph.val[j] << " vs double " << py[j]
            << " (output " << j << ")";
        for (std::size_t i = 0; i < width; ++i) {
          EXPECT_TRUE(same_bits_or_nan(grad(ph, j, i), grad(pd, j, i)))
              << "propagation gradient slot " << i << ": HyperDual " << grad(ph, j, i)
              << " vs Dual " << grad(pd, j, i) << " (output " << j << ")";
        }
        if (nan_rule && std::isnan(py[j])) {
          EXPECT_TRUE(std::isnan(hess(ph, j, slot, slot)))
              << "propagation: NaN output " << j << " has Hessian diagonal "
              << hess(ph, j, slot, slot);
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
  for (const std::size_t offset : {std::size_t{0}, N - n}) {
    Width w;
    w.width = N;
    w.offset = offset;
    w.plain = runner<double>(kernel, 0, outputs);
    w.dual = runner<dual::Dual<N>>(kernel, offset, outputs);
    if constexpr (N != 1) w.hyper = runner<dual::HyperDual<N>>(kernel, offset, outputs);
    SCOPED_TRACE("width " + std::to_string(N) + ", parameters from slot " + std::to_string(offset));
    check_width(w, at, outputs, opt);
    if (N - n == 0) break;  // one seeding fills the width
  }
}

}  // namespace detail

// Checks 1 to 4 at width N only (Dual<N>, and HyperDual<N> unless N = 1), for kernels too
// costly to instantiate at every width.
template <int N, class Kernel>
void check_derivatives_at(const Kernel& kernel, std::span<const double> at, std::size_t outputs,
                          const CheckOptions& opt = {}) {
  ASSERT_LE(at.size(), static_cast<std::size_t>(N)) << "more parameters than the width holds";
  detail::check_one_width<N>(kernel, at, outputs, opt);
}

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
