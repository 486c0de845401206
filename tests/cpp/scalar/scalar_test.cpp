#include "scalar/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/derivative_checker.h"
#include "common/reference.h"
#include "dual/dual.h"

namespace veltra::scalar {
namespace {

using dual::Dual;
using dual::hess_index;
using dual::HyperDual;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

static_assert(!Scalar<int>);
static_assert(!Scalar<float>);
static_assert(!Scalar<long double>);
static_assert(!Scalar<double*>);
static_assert(Scalar<double>);
#define VELTRA_IS_SCALAR(N) static_assert(Scalar<Dual<N>>);
VELTRA_DUAL_WIDTHS(VELTRA_IS_SCALAR)
#undef VELTRA_IS_SCALAR
#define VELTRA_IS_SCALAR(N) static_assert(Scalar<HyperDual<N>>);
VELTRA_HYPER_DUAL_WIDTHS(VELTRA_IS_SCALAR)
#undef VELTRA_IS_SCALAR

TEST(Seeding, ConstantsAndVariables) {
  EXPECT_EQ(constant<double>(2.5), 2.5);
  EXPECT_EQ(variable<double>(2.5, 7), 2.5);  // a plain double has no directions to seed
  const auto c = constant<HyperDual<5>>(2.5);
  EXPECT_EQ(value(c), 2.5);
  for (double g : c.grad) EXPECT_EQ(g, 0.0);
  for (double h : c.hess) EXPECT_EQ(h, 0.0);
  const auto v = variable<HyperDual<4>>(2.0, 1);
  EXPECT_EQ(v.val, 2.0);
  EXPECT_EQ(v.grad, (std::array<double, 4>{0.0, 1.0, 0.0, 0.0}));
  for (double h : v.hess) EXPECT_EQ(h, 0.0);
  EXPECT_EQ(variable<Dual<1>>(-3.0, 0).grad[0], 1.0);
  // A direction beyond the width would write outside the number.
  EXPECT_THROW(variable<Dual<4>>(1.0, 4), std::out_of_range);
  EXPECT_THROW(variable<HyperDual<12>>(1.0, 12), std::out_of_range);
  EXPECT_NO_THROW(variable<HyperDual<12>>(1.0, 11));
}

TEST(ElementaryFunctions, ExpOfASeededVariable) {
  const HyperDual<4> q = exp(variable<HyperDual<4>>(2.0, 1));
  const double e2 = std::exp(2.0);
  EXPECT_EQ(q.val, e2);
  EXPECT_EQ(q.grad, (std::array<double, 4>{0.0, e2, 0.0, 0.0}));
  ASSERT_EQ(hess_index(1, 1), 2u);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(q.hess[k], k == 2 ? e2 : 0.0) << "entry " << k;
}

// ---- log1pexp ----

struct Log1pexpCase {
  double v, value, sigma, curvature;
};

TEST(Log1pexp, StatedValuesAndDerivativeFactors) {
  const double e700 = 9.85967654375977e-305;  // log(1 + e^-700) = e^-700 to double precision
  const Log1pexpCase cases[] = {
      {0.0, 0.6931471805599453, 0.5, 0.25},
      {1.0, 1.3132616875182228, kNaN, kNaN},
      {-1.0, 0.31326168751822286, kNaN, kNaN},
      {30.0, 30.000000000000092, kNaN, kNaN},
      {800.0, 800.0, 1.0, 0.0},
      // At and below -700 the exponential is held at e^-700; the factor e^v / (e^v + 1) is the
      // true one and reaches 0 once e^v underflows.
      {-700.0, e700, e700, e700},
      {-745.0, e700, std::exp(-745.0), std::exp(-745.0)},
      {-800.0, e700, 0.0, 0.0},
      {-1e300, e700, 0.0, 0.0},
      {-kInf, e700, 0.0, 0.0},
  };
  for (const Log1pexpCase& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(log1pexp(c.v), c.value);
    const Dual<1> d = log1pexp(variable<Dual<1>>(c.v, 0));
    const HyperDual<4> h = log1pexp(variable<HyperDual<4>>(c.v, 0));
    EXPECT_EQ(d.val, c.value);
    EXPECT_EQ(h.val, c.value);
    if (!std::isnan(c.sigma)) {
      EXPECT_EQ(d.grad[0], c.sigma);
      EXPECT_EQ(h.grad[0], c.sigma);
      EXPECT_EQ(h.hess[0], c.curvature);
    }
  }
  EXPECT_EQ(log1pexp(kInf), kInf);
  EXPECT_TRUE(std::isnan(log1pexp(kNaN)));
}

TEST(Log1pexp, MatchesHighPrecisionReference) {
  // mpmath at 100 digits (tests/reference/log1pexp.py). The value comes from its own exp and
  // log1p kernels, each within an ulp or so: 4 ulps allowed. The logistic factor and the
  // curvature sigma(v) sigma(-v) likewise, on both sides: neither is formed by a subtraction.
  const testing::Reference ref("log1pexp.txt");
  const double eps = std::numeric_limits<double>::epsilon();
  int rows = 0;
  for (int i = 0; ref.has("v" + std::to_string(i)); ++i, ++rows) {
    const std::vector<double>& r = ref["v" + std::to_string(i)];
    const double v = r[0];
    SCOPED_TRACE(v);
    const HyperDual<4> h = log1pexp(variable<HyperDual<4>>(v, 3));
    EXPECT_NEAR(log1pexp(v), r[1], 4 * eps * r[1]);
    EXPECT_NEAR(h.grad[3], r[2], 4 * eps * r[2]);
    EXPECT_NEAR(h.hess[hess_index(3, 3)], r[3], 4 * eps * r[3]);
  }
  EXPECT_GT(rows, 20);
}

TEST(Log1pexp, CurvatureKeepsItsDigitsFarRight) {
  // sigma (1 - sigma) by subtraction is 0 at v = 40 and keeps no digit from v ~ 20 on; the
  // curvature is e^-v (1 + e^-v)^-2 there, tiny but exact to a few ulps (mpmath, as above).
  const testing::Reference ref("log1pexp.txt");
  const double eps = std::numeric_limits<double>::epsilon();
  int rows = 0;
  for (int i = 0; ref.has("v" + std::to_string(i)); ++i) {
    const std::vector<double>& r = ref["v" + std::to_string(i)];
    if (r[0] < 18.0 || r[3] == 0.0) continue;
    SCOPED_TRACE(r[0]);
    ++rows;
    const HyperDual<12> h = log1pexp(variable<HyperDual<12>>(r[0], 11));
    const double curvature = h.hess[hess_index(11, 11)];
    EXPECT_GT(curvature, 0.0);
    EXPECT_NEAR(curvature, r[3], 4 * eps * r[3]);
  }
  EXPECT_GE(rows, 8);
  const HyperDual<4> at40 = log1pexp(variable<HyperDual<4>>(40.0, 0));
  EXPECT_NEAR(at40.hess[0], 4.248354255291589e-18, 4 * eps * 4.248354255291589e-18);
}

// ---- Constants, clamps and non-finite values ----

TEST(LiftedConstants, TimesAnInfiniteValueGiveNaNDerivativeParts) {
  for (const double inf : {kInf, -kInf}) {
    SCOPED_TRACE(inf);
    const Dual<5> d = constant<Dual<5>>(3.0) * variable<Dual<5>>(inf, 2);
    EXPECT_EQ(d.val, 3.0 * inf);
    for (double g : d.grad) EXPECT_TRUE(std::isnan(g));
    const HyperDual<5> h = constant<HyperDual<5>>(3.0) * variable<HyperDual<5>>(inf, 2);
    EXPECT_EQ(h.val, 3.0 * inf);
    for (double g : h.grad) EXPECT_TRUE(std::isnan(g));
    for (double e : h.hess) EXPECT_TRUE(std::isnan(e));
  }
}

// A clamp as the family formulas write it: the bound is read from the value part and the
// replacement is a lifted constant.
template <Scalar T>
T clamp(const T& x, double lo, double hi) {
  if (value(x) < lo) return constant<T>(lo);
  if (value(x) > hi) return constant<T>(hi);
  return x;
}

template <class T>
void expect_clamped(const T& in, double lo, double hi, double expected) {
  const T q = exp(clamp(in, lo, hi));  // and everything computed from it
  EXPECT_EQ(q.val, std::exp(expected));
  for (double g : q.grad) EXPECT_EQ(std::bit_cast<std::uint64_t>(g), 0u);  // +0 exactly
  if constexpr (requires { q.hess; }) {
    for (double e : q.hess) EXPECT_EQ(std::bit_cast<std::uint64_t>(e), 0u);
  }
}

TEST(Clamps, ClampedQuantitiesCarryExactlyZeroDerivatives) {
  const auto u8 = variable<HyperDual<8>>(800.0, 3) * variable<HyperDual<8>>(1.0, 7);
  expect_clamped(u8, -700.0, 700.0, 700.0);
  expect_clamped(-u8, -700.0, 700.0, -700.0);
  expect_clamped(variable<Dual<4>>(800.0, 0), -700.0, 700.0, 700.0);
  expect_clamped(variable<Dual<1>>(-1.0, 0), 1e-75, 1e75, 1e-75);
  // Inside the bounds the derivatives pass.
  EXPECT_EQ(clamp(variable<Dual<4>>(3.0, 1), -700.0, 700.0).grad[1], 1.0);
  // NaN is neither below nor above: it passes unchanged.
  const Dual<4> nan = clamp(variable<Dual<4>>(kNaN, 1), -700.0, 700.0);
  EXPECT_TRUE(std::isnan(nan.val));
  EXPECT_EQ(nan.grad[1], 1.0);
}

// ---- Every lifted function at every width through the derivative checker ----

// F applied to p0 alone (every width, Dual<1> included) and to u = p0 p1 + p2 / p0, whose
// gradient and Hessian are both non-trivial, so the chain rule's f2 g_i g_j and f1 H_ij terms
// are both exercised.
#define VELTRA_LIFTED_KERNELS(F)                                                              \
  auto one = []<class T>(std::span<const T> p, std::span<T> out) { out[0] = F(p[0]); };      \
  auto three = []<class T>(std::span<const T> p, std::span<T> out) {                         \
    out[0] = F(p[0] * p[1] + p[2] / p[0]);                                                    \
  };

struct Points {
  std::vector<double> single;                  // values of p0
  std::vector<std::vector<double>> composite;  // (p0, p1, p2)
};

template <class One, class Three>
void check_lifted(const One& one, const Three& three, const Points& points) {
  for (double p0 : points.single) {
    SCOPED_TRACE("p0 = " + std::to_string(p0));
    testing::check_derivatives(one, std::vector<double>{p0}, 1);
  }
  for (const std::vector<double>& p : points.composite) {
    SCOPED_TRACE("p = (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
                 std::to_string(p[2]) + ")");
    testing::check_derivatives(three, p, 1);
  }
}

// u at (1.3, 0.8, 0.5) is 1.425; at (0.9, -0.2, 0.1) it is -0.069; at (2, 1.5, -1) it is 2.5.
TEST(LiftedFunctions, Exp) {
  VELTRA_LIFTED_KERNELS(exp)
  check_lifted(one, three, {{-3.0, 0.0, 0.7, 40.0, 650.0}, {{1.3, 0.8, 0.5}, {0.9, -0.2, 0.1}}});
}

TEST(LiftedFunctions, Ln) {
  VELTRA_LIFTED_KERNELS(ln)
  check_lifted(one, three, {{1e-3, 0.5, 1.0, 7.0, 1e20}, {{1.3, 0.8, 0.5}, {2.0, 1.5, -1.0}}});
}

TEST(LiftedFunctions, Log1p) {
  VELTRA_LIFTED_KERNELS(log1p)
  check_lifted(one, three, {{-0.9, -1e-5, 0.0, 0.3, 50.0}, {{1.3, 0.8, 0.5}, {0.9, -0.2, 0.1}}});
}

TEST(LiftedFunctions, Expm1) {
  VELTRA_LIFTED_KERNELS(expm1)
  check_lifted(one, three, {{-20.0, -1e-6, 0.0, 0.4, 30.0}, {{1.3, 0.8, 0.5}, {0.9, -0.2, 0.1}}});
}

TEST(LiftedFunctions, Sqrt) {
  VELTRA_LIFTED_KERNELS(sqrt)
  check_lifted(one, three, {{1e-6, 0.25, 2.0, 1e10}, {{1.3, 0.8, 0.5}, {2.0, 1.5, -1.0}}});
}

TEST(LiftedFunctions, Log1pexp) {
  VELTRA_LIFTED_KERNELS(log1pexp)
  // Both sides of 0 (the value's two forms) and both tails; u = -26.0 at (2, -3, -40) and 28.3
  // at (1.5, 10, 20).
  check_lifted(one, three,
               {{-35.0, -2.0, -1e-4, 0.0, 1e-4, 3.0, 35.0},
                {{1.3, 0.8, 0.5}, {0.9, -0.2, 0.1}, {2.0, -3.0, -40.0}, {1.5, 10.0, 20.0}}});
}

#undef VELTRA_LIFTED_KERNELS

}  // namespace
}  // namespace veltra::scalar
