/*
 * Checks the forward-mode derivative numbers: Dual carries a value and its gradient, HyperDual
 * adds the second derivatives as a packed triangle. Layout is settled at compile time, then small
 * cases with known derivatives are checked at width 4, and last the arithmetic and chain rules are
 * compared bit for bit with formulas written out per entry. Inputs are seeded with variable(value,
 * slot), which puts a 1 in that gradient slot, and hess_index maps a pair of slots to its packed
 * entry. Where both orders are tested on the same inputs, they must give the same gradient.
 */
#include "dual/dual.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>

#include "scalar/scalar.h"

namespace veltra::dual {
namespace {

using scalar::constant;
using scalar::variable;

// ---- Layout ----

#define VELTRA_CHECK_DUAL_LAYOUT(N)                                     \
  static_assert(std::is_trivially_copyable_v<Dual<N>>);                 \
  static_assert(sizeof(Dual<N>) == (1 + N) * sizeof(double));
// One value, N first derivatives and one triangle of the symmetric Hessian: at N = 4 that is 1 + 4
// + 10 = 15 doubles. The exact size leaves no room for padding or a further member.
#define VELTRA_CHECK_HYPER_DUAL_LAYOUT(N)                                                 \
  static_assert(std::is_trivially_copyable_v<HyperDual<N>>);                              \
  static_assert(HyperDual<N>::packed == N * (N + 1) / 2);                                 \
  static_assert(sizeof(HyperDual<N>) == (1 + N + N * (N + 1) / 2) * sizeof(double));
VELTRA_DUAL_WIDTHS(VELTRA_CHECK_DUAL_LAYOUT)
VELTRA_HYPER_DUAL_WIDTHS(VELTRA_CHECK_HYPER_DUAL_LAYOUT)
#undef VELTRA_CHECK_DUAL_LAYOUT
#undef VELTRA_CHECK_HYPER_DUAL_LAYOUT
static_assert(HyperDual<4>::packed == 10 && HyperDual<5>::packed == 15 &&
              HyperDual<6>::packed == 21 && HyperDual<8>::packed == 36 &&
              HyperDual<12>::packed == 78);

// For i <= j the position is j * (j + 1) / 2 + i, so (1, 3) lands at 6 + 1 = 7. A column's place
// does not depend on the width.
TEST(PackedHessian, IndexRunsUpTheColumns) {
  // (0,0); (0,1), (1,1); (0,2), (1,2), (2,2); (0,3), (1,3), (2,3), (3,3)
  const std::size_t pairs[10][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2},
                                    {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(hess_index(pairs[k][0], pairs[k][1]), k);
    EXPECT_EQ(hess_index(pairs[k][1], pairs[k][0]), k);  // (j, i) is the same entry
  }
  // The last entry at width 12: 11 * 12 / 2 + 11 = 77, one less than the 78 stored.
  EXPECT_EQ(hess_index(11, 11), 77u);
  EXPECT_EQ(hess_index(11, 11) + 1, static_cast<std::size_t>(HyperDual<12>::packed));
}

// ---- The stated examples at width 4 ----

TEST(HyperDualArithmetic, ProductOfTwoVariables) {
  const double a = 1.75, b = -0.625;
  const auto x = variable<HyperDual<4>>(a, 0), y = variable<HyperDual<4>>(b, 1);
  const HyperDual<4> q = x * y;
  EXPECT_EQ(q.val, a * b);
  EXPECT_EQ(q.grad, (std::array<double, 4>{b, a, 0.0, 0.0}));
  for (std::size_t k = 0; k < 10; ++k) {
    // The product is linear in each factor, so only the mixed derivative is nonzero, and the
    // packed form holds it once.
    EXPECT_EQ(q.hess[k], k == hess_index(0, 1) ? 1.0 : 0.0) << "entry " << k;
  }
  // The same at first order.
  const Dual<4> d = variable<Dual<4>>(a, 0) * variable<Dual<4>>(b, 1);
  EXPECT_EQ(d.val, a * b);
  EXPECT_EQ(d.grad, (std::array<double, 4>{b, a, 0.0, 0.0}));
}

// Both cross terms of the product rule fall on the same diagonal entry, 1 * 1 + 1 * 1 = 2;
// counting the pair once would give 1.
TEST(HyperDualArithmetic, SquareHasTwoOnTheDiagonal) {
  const auto x = variable<HyperDual<4>>(3.0, 0);
  const HyperDual<4> q = x * x;
  EXPECT_EQ(q.val, 9.0);
  EXPECT_EQ(q.grad[0], 6.0);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(q.hess[k], k == 0 ? 2.0 : 0.0) << "entry " << k;
}

TEST(HyperDualArithmetic, Reciprocal) {
  for (const double a : {0.3, -2.5, 7.0}) {
    SCOPED_TRACE(a);
    const HyperDual<4> q = constant<HyperDual<4>>(1.0) / variable<HyperDual<4>>(a, 0);
    // The quotient rule reuses the rounded quotient instead of forming a * a, so these parts may
    // differ from the closed forms in the last bits and are compared within a few ulps.
    EXPECT_DOUBLE_EQ(q.val, 1.0 / a);
    EXPECT_DOUBLE_EQ(q.grad[0], -1.0 / (a * a));
    EXPECT_DOUBLE_EQ(q.hess[0], 2.0 / (a * a * a));
    for (std::size_t k = 1; k < 10; ++k) EXPECT_EQ(q.hess[k], 0.0);
    const Dual<4> d = constant<Dual<4>>(1.0) / variable<Dual<4>>(a, 0);
    EXPECT_EQ(d.grad[0], q.grad[0]);
  }
}

TEST(HyperDualArithmetic, ChainWithZeroDerivativesGivesAConstant) {
  // The operand has nonzero first derivatives (1.5 in slot 2, 0.5 in slot 3) and a mixed second
  // one, so the zeros below must come from the chain rule and not from the input.
  HyperDual<4> x = variable<HyperDual<4>>(0.5, 2) * variable<HyperDual<4>>(1.5, 3);
  const HyperDual<4> q = chain2(x, 4.25, 0.0, 0.0);
  EXPECT_EQ(q.val, 4.25);
  for (double g : q.grad) EXPECT_EQ(g, 0.0);
  for (double h : q.hess) EXPECT_EQ(h, 0.0);
  const Dual<4> d = chain1(variable<Dual<4>>(0.5, 2), 4.25, 0.0);
  for (double g : d.grad) EXPECT_EQ(g, 0.0);
}

// 0.0 == -0.0 is true, so the sign bit has to be read as well.
bool negative_zero(double v) { return v == 0.0 && std::signbit(v); }

// Negation must flip the sign of each part; computing 0.0 - x instead would give +0.0 here.
TEST(HyperDualArithmetic, NegatedZeroConstantIsNegativeZeroEverywhere) {
  const HyperDual<4> q = -constant<HyperDual<4>>(0.0);
  EXPECT_TRUE(negative_zero(q.val));
  for (double g : q.grad) EXPECT_TRUE(negative_zero(g));
  for (double h : q.hess) EXPECT_TRUE(negative_zero(h));
  const Dual<4> d = -constant<Dual<4>>(0.0);
  EXPECT_TRUE(negative_zero(d.val));
  for (double g : d.grad) EXPECT_TRUE(negative_zero(g));
}

TEST(DualComparisons, ReadTheValuePartOnly) {
  HyperDual<4> x = variable<HyperDual<4>>(1.0, 0), y = constant<HyperDual<4>>(1.0);
  EXPECT_TRUE(x == y);
  EXPECT_FALSE(x < y);
  EXPECT_TRUE(x <= y);
  y.val = 2.0;
  EXPECT_TRUE(x < y);
  y.val = std::nan("");
  // With a NaN value each ordered comparison and equality is false, as for plain doubles.
  EXPECT_FALSE(x < y || x > y || x == y);
  // abs at a negative value negates every part; at 0 it keeps the right-hand derivative.
  EXPECT_EQ(abs(variable<Dual<4>>(-2.0, 1)).grad[1], -1.0);
  EXPECT_EQ(abs(variable<Dual<4>>(0.0, 1)).grad[1], 1.0);
}

// ---- Every operator at every width against its rule evaluated entry by entry ----
//
// The rules fix their evaluation order so that kernels agree bit for bit with other code, and
// the packed walk must pair each entry with the right first derivatives: both show by comparing
// each packed entry with the rule written out for its (i, j), bit for bit, on random operands.

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Draws the value from about 1 to 5 and each derivative from -2 to 2. The requires test lets the
// one template also serve types without second derivatives.
template <class T>
T random_number(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  T x(u(rng) + 3.0);  // away from zero for the quotient
  for (double& g : x.grad) g = u(rng);
  if constexpr (requires { x.hess; }) {
    for (double& h : x.hess) h = u(rng);
  }
  return x;
}

template <int N>
void check_rules_at_width() {
  SCOPED_TRACE(N);
  // A fixed seed per width, so a failure repeats with the same operands.
  std::mt19937_64 rng(19 + N);
  for (int trial = 0; trial < 5; ++trial) {
    const auto x = random_number<HyperDual<N>>(rng), y = random_number<HyperDual<N>>(rng);
    // Arbitrary numbers, not the derivatives of a real function: chain2 and chain1 use whatever
    // they are handed.
    const double f = 0.7, f1 = -1.3, f2 = 2.1;
    const HyperDual<N> sum = x + y, diff = x - y, prod = x * y, quot = x / y, neg = -x;
    const HyperDual<N> ch = chain2(x, f, f1, f2);
    HyperDual<N> acc = x, dec = x;
    acc += y;
    dec -= y;
    EXPECT_EQ(bits(prod.val), bits(x.val * y.val));
    EXPECT_EQ(bits(quot.val), bits(x.val / y.val));
    for (int i = 0; i < N; ++i) {
      EXPECT_EQ(bits(sum.grad[i]), bits(x.grad[i] + y.grad[i]));
      EXPECT_EQ(bits(diff.grad[i]), bits(x.grad[i] - y.grad[i]));
      EXPECT_EQ(bits(prod.grad[i]), bits(x.val * y.grad[i] + y.val * x.grad[i]));
      // Written with the finished quotient, (x' - q * y') / y, not with y squared; the two forms
      // round differently.
      EXPECT_EQ(bits(quot.grad[i]), bits((x.grad[i] - quot.val * y.grad[i]) / y.val));
      EXPECT_EQ(bits(neg.grad[i]), bits(-x.grad[i]));
      EXPECT_EQ(bits(ch.grad[i]), bits(f1 * x.grad[i]));
    }
    for (int j = 0; j < N; ++j) {
      // Running i only up to j visits each stored entry once.
      for (int i = 0; i <= j; ++i) {
        const std::size_t k = hess_index(i, j);
        const double xij = x.hess[k], yij = y.hess[k];
        EXPECT_EQ(bits(sum.hess[k]), bits(xij + yij));
        EXPECT_EQ(bits(diff.hess[k]), bits(xij - yij));
        EXPECT_EQ(bits(acc.hess[k]), bits(sum.hess[k]));
        EXPECT_EQ(bits(dec.hess[k]), bits(diff.hess[k]));
        EXPECT_EQ(bits(neg.hess[k]), bits(-xij));
        // The parentheses are part of the rule: floating-point addition is not associative, so
        // summing the four terms in another order can change the last bits and fail here.
        EXPECT_EQ(bits(prod.hess[k]),
                  bits(xij * y.val + (x.grad[i] * y.grad[j] + (x.grad[j] * y.grad[i] + x.val * yij))));
        // Comes from differentiating x = q * y twice and solving for q_ij, so the value and
        // gradient of the quotient must be final before its second derivatives are formed.
        EXPECT_EQ(bits(quot.hess[k]), bits((xij - quot.val * yij - quot.grad[j] * y.grad[i] -
                                            y.grad[j] * quot.grad[i]) /
                                           y.val));
        // f2 multiplies x_j first and x_i after that; the term f1 * x_ij carries the curvature the
        // argument already had.
        EXPECT_EQ(bits(ch.hess[k]), bits(x.grad[i] * (f2 * x.grad[j]) + f1 * xij));
      }
    }
    // First order: the same gradient rules.
    Dual<N> dx(x.val), dy(y.val);
    // Same value and gradient as the second-order operands, so the first-order results can be held
    // to theirs bit for bit.
    dx.grad = x.grad;
    dy.grad = y.grad;
    const Dual<N> dprod = dx * dy, dquot = dx / dy, dch = chain1(dx, f, f1);
    for (int i = 0; i < N; ++i) {
      EXPECT_EQ(bits(dprod.grad[i]), bits(prod.grad[i]));
      EXPECT_EQ(bits(dquot.grad[i]), bits(quot.grad[i]));
      EXPECT_EQ(bits(dch.grad[i]), bits(ch.grad[i]));
    }
  }
}

TEST(DualArithmetic, EveryRuleAtEveryWidthKeepsItsEvaluationOrder) {
// Expands to one call per width in the library's own list, so a width added there is tested
// without a change here.
#define VELTRA_RULES(N) check_rules_at_width<N>();
  VELTRA_HYPER_DUAL_WIDTHS(VELTRA_RULES)
#undef VELTRA_RULES
  // Width 1 exists only at first order.
  const Dual<1> x = variable<Dual<1>>(2.0, 0);
  // x / (x * x) is 1 / x. At x = 2 the denominator has value 4 and derivative 4, giving 2 / 4 =
  // 0.5 and (1 - 0.5 * 4) / 4 = -0.25, all exact in binary.
  const Dual<1> q = x / (x * x);
  EXPECT_EQ(q.val, 0.5);
  EXPECT_EQ(q.grad[0], -0.25);
}

}  // namespace
}  // namespace veltra::dual
