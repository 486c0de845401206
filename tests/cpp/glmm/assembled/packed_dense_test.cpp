// The blocked dense factor and inverse of the packed assembly against the unblocked forms (the
// column-by-column factor written out here, linalg's inverse), over doubles and duals, at sizes
// below, at and across the block boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "dual/dual.h"
#include "glmm/assembled/packed_dense.h"
#include "linalg/cholesky.h"

namespace veltra::glmm::assembled {
namespace {

template <class T>
T entry(std::mt19937& rng, double value) {
  std::normal_distribution<double> nd;
  T x(value);
  if constexpr (!std::is_same_v<T, double>)
    for (double& g : x.grad) g = nd(rng);
  return x;
}

// A symmetric positive definite m x m system with (for duals) arbitrary symmetric slots.
template <class T>
std::vector<T> spd(std::size_t m, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<T> a(m * m, T(0.0));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const T x = entry<T>(rng, i == j ? static_cast<double>(m) + 1.0 : 0.4 * nd(rng));
      a[i * m + j] = x;
      a[j * m + i] = x;
    }
  return a;
}

template <class T>
void expect_near_rel(const T& got, const T& want, double tol) {
  const auto near = [tol](double g, double w) { EXPECT_NEAR(g, w, tol * (1.0 + std::abs(w))); };
  if constexpr (std::is_same_v<T, double>) {
    near(got, want);
  } else {
    near(got.val, want.val);
    for (std::size_t s = 0; s < got.grad.size(); ++s) near(got.grad[s], want.grad[s]);
  }
}

template <class T>
bool same_bits(const T& x, const T& y) {
  if constexpr (std::is_same_v<T, double>) {
    return std::memcmp(&x, &y, sizeof(double)) == 0;
  } else {
    return std::memcmp(&x.val, &y.val, sizeof(double)) == 0 &&
           std::memcmp(x.grad.data(), y.grad.data(), sizeof(double) * x.grad.size()) == 0;
  }
}

// The column-by-column gaxpy Cholesky (Golub & Van Loan, Algorithm 4.2.1) on the lower triangle
// of a row-major m x m buffer, which the blocked factor must reproduce bit for bit.
template <class T>
void gaxpy_chol(std::vector<T>& a, std::size_t m) {
  using std::sqrt;
  for (std::size_t i = 0; i < m; ++i) {
    T d = a[i * m + i];
    for (std::size_t c = 0; c < i; ++c) d = d - a[i * m + c] * a[i * m + c];
    const T lii = sqrt(d);
    a[i * m + i] = lii;
    for (std::size_t r = i + 1; r < m; ++r) {
      T s = a[r * m + i];
      for (std::size_t c = 0; c < i; ++c) s = s - a[r * m + c] * a[i * m + c];
      a[r * m + i] = s / lii;
    }
  }
}

template <class T>
void check_sizes() {
  for (const std::size_t m : {1u, 2u, 15u, 16u, 17u, 33u, 50u}) {
    SCOPED_TRACE(m);
    const std::vector<T> a = spd<T>(m, static_cast<unsigned>(m));
    std::vector<T> want = a, got = a;
    gaxpy_chol(want, m);
    ASSERT_TRUE(blocked_chol(got.data(), m));
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j <= i; ++j) EXPECT_TRUE(same_bits(got[i * m + j], want[i * m + j]));
    std::vector<T> upper = got;
    linalg::spd_inverse_from_factor(want.data(), m);
    blocked_inverse(got.data(), m);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j <= i; ++j) expect_near_rel(got[i * m + j], want[i * m + j], 1e-12);
    // U = L^-T alone, then single entries of the inverse: each the blocked inverse's bit for bit.
    linalg::spd_upper_inverse_blocked(upper.data(), m);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        EXPECT_TRUE(same_bits(linalg::spd_inverse_entry(upper.data(), m, i, j), got[i * m + j]));
  }
}

TEST(PackedDense, BlockedFactorInverseAndEntriesMatchTheUnblockedKernels) {
  check_sizes<double>();
  check_sizes<dual::Dual<4>>();
  check_sizes<dual::Dual<8>>();
}

TEST(PackedDense, FailedPivotIsReportedInEveryBlock) {
  // A system that is not positive definite at a pivot in the first, a middle and the last block.
  for (const std::size_t bad : {0u, 20u, 39u}) {
    SCOPED_TRACE(bad);
    const std::size_t m = 40;
    std::vector<double> a = spd<double>(m, 3);
    a[bad * m + bad] = -1.0;
    EXPECT_FALSE(blocked_chol(a.data(), m));
    a = spd<double>(m, 3);
    a[bad * m + bad] = std::nan("");
    EXPECT_FALSE(blocked_chol(a.data(), m));
  }
}

}  // namespace
}  // namespace veltra::glmm::assembled
