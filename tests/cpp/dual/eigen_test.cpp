// Eigen works on the dual types through their NumTraits: the log-determinant from a Cholesky
// factor of a matrix that depends on four seeded parameters carries its gradient and Hessian.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "common/derivative_checker.h"
#include "dual/dual.h"
#include "scalar/scalar.h"

namespace veltra::dual {
namespace {

using Matrix3 = Eigen::Matrix3d;

// A(p) = A0 + sum_k p_k B_k, with A0 = M M' + 3 I well inside the positive definite cone and
// small random symmetric B_k.
struct Family {
  Matrix3 a0;
  std::array<Matrix3, 4> b;
};

Family seeded_family() {
  std::mt19937_64 rng(20260419);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Family f;
  const Matrix3 m = Matrix3::NullaryExpr([&] { return u(rng); });
  f.a0 = m * m.transpose() + 3.0 * Matrix3::Identity();
  for (Matrix3& b : f.b) {
    const Matrix3 r = Matrix3::NullaryExpr([&] { return 0.3 * u(rng); });
    b = r + r.transpose();
  }
  return f;
}

TEST(EigenOnDuals, LogDeterminantThroughLltHasExactDerivatives) {
  const Family fam = seeded_family();
  // log det A = 2 sum_i log L_ii; a failed factorisation reports NaN.
  auto log_det = [&]<class T>(std::span<const T> p, std::span<T> out) {
    Eigen::Matrix<T, 3, 3> a;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        a(r, c) = scalar::constant<T>(fam.a0(r, c));
        for (int k = 0; k < 4; ++k) a(r, c) += scalar::constant<T>(fam.b[k](r, c)) * p[k];
      }
    }
    const Eigen::LLT<Eigen::Matrix<T, 3, 3>> llt(a);
    if (llt.info() != Eigen::Success) {
      out[0] = scalar::constant<T>(std::numeric_limits<double>::quiet_NaN());
      return;
    }
    T s = scalar::constant<T>(0.0);
    for (int i = 0; i < 3; ++i) s += scalar::ln(T(llt.matrixL()(i, i)));
    out[0] = scalar::constant<T>(2.0) * s;
  };
  testing::CheckOptions opt;
  // Eigen vectorises the double factorisation's dot products but not the dual ones, so the
  // value parts agree to rounding rather than bit for bit.
  opt.value_rel_tol = 1e-14;
  const std::vector<double> at = {0.4, -0.7, 1.1, 0.25};
  // Each width instantiates Eigen's factorisation again: the smallest one and the widest one,
  // where the parameters sit in directions 0-3 and 8-11.
  testing::check_derivatives_at<4>(log_det, at, 1, opt);
  testing::check_derivatives_at<12>(log_det, at, 1, opt);

  // The gradient is also the trace form d log det A / d p_k = tr(A^-1 B_k).
  std::array<HyperDual<4>, 4> p;
  for (std::size_t k = 0; k < 4; ++k) p[k] = scalar::variable<HyperDual<4>>(at[k], k);
  std::array<HyperDual<4>, 1> out;
  log_det(std::span<const HyperDual<4>>(p), std::span<HyperDual<4>>(out));
  Matrix3 a = fam.a0;
  for (std::size_t k = 0; k < 4; ++k) a += at[k] * fam.b[k];
  const Matrix3 inv = a.inverse();
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(out[0].grad[k], (inv * fam.b[k]).trace(), 1e-13);
    // d^2 log det / dp_k^2 = -tr(A^-1 B_k A^-1 B_k)
    EXPECT_NEAR(out[0].hess[hess_index(k, k)], -(inv * fam.b[k] * inv * fam.b[k]).trace(), 1e-13);
  }
}

}  // namespace
}  // namespace veltra::dual
