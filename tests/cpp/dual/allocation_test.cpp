// The number types live on the stack: no operation, chain rule or Eigen expression over
// fixed-size matrices of them allocates. Every global allocation of this test binary is counted.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "common/counting_allocator.h"
#include "dual/dual.h"
#include "scalar/scalar.h"

namespace veltra::dual {
namespace {

template <class T>
T exercise(const T& x, const T& y) {
  T q = x * y + x / y - (-x);
  q += scalar::exp(x) * scalar::sqrt(y);
  q -= scalar::log1pexp(q) + scalar::ln(y) + scalar::log1p(y) + scalar::expm1(x);
  return q;
}

TEST(Allocation, ArithmeticAndFunctionsAllocateNothing) {
  const auto x12 = scalar::variable<HyperDual<12>>(0.3, 11), y12 = scalar::variable<HyperDual<12>>(1.7, 0);
  const auto d12 = scalar::variable<Dual<12>>(0.3, 11), e12 = scalar::variable<Dual<12>>(1.7, 0);
  Eigen::Matrix<HyperDual<4>, 3, 3> a;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a(r, c) = scalar::constant<HyperDual<4>>(r == c ? 4.0 : 0.5);
  }
  a(0, 0) += scalar::variable<HyperDual<4>>(0.1, 2);

  const auto before = veltra::testing::allocation_count();
  const HyperDual<12> h = exercise(x12, y12);
  const Dual<12> d = exercise(d12, e12);
  const Eigen::LLT<Eigen::Matrix<HyperDual<4>, 3, 3>> llt(a);
  const Eigen::Matrix<HyperDual<4>, 3, 3> l = llt.matrixL();
  const auto after = veltra::testing::allocation_count();

  EXPECT_EQ(after, before);
  EXPECT_TRUE(std::isfinite(h.val) && std::isfinite(d.val) && std::isfinite(l(2, 2).val));
}

}  // namespace
}  // namespace veltra::dual
