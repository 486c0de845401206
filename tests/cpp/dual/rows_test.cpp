// The dual row kernels of the dense factor and inverse: the vector route against the scalar
// loops, bit for bit, at every width, on row lengths that end inside and on a chunk, with
// values of mixed sign and magnitude, signed zeros and an infinity among them.
#include "dual/dual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace veltra::dual {
namespace {

template <int N>
std::vector<Dual<N>> numbers(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<Dual<N>> v(n);
  for (std::size_t c = 0; c < n; ++c) {
    v[c].val = u(rng) * std::pow(10.0, static_cast<int>(c % 7) - 3);
    for (int s = 0; s < N; ++s) v[c].grad[static_cast<std::size_t>(s)] = u(rng);
  }
  if (n > 3) {
    v[1].val = -0.0;
    v[2].grad[0] = 0.0;
    v[3].grad[static_cast<std::size_t>(N - 1)] = std::numeric_limits<double>::infinity();
  }
  return v;
}

template <int N>
bool same(const Dual<N>& a, const Dual<N>& b) {
  return std::memcmp(&a, &b, sizeof(Dual<N>)) == 0;
}

// Each kernel with the vector route (where the processor has it) and with the scalar loops.
template <int N>
void check_width() {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
    SCOPED_TRACE(n);
    const auto x = numbers<N>(n, 3 + static_cast<unsigned>(n));
    auto y = numbers<N>(n, 11 + static_cast<unsigned>(n));
    if (n > 3) y[3].grad[static_cast<std::size_t>(N - 1)] = 1.5;  // one infinity, in x, not two
    const Dual<N> s0 = numbers<N>(1, 5)[0];
    const Dual<N> a = numbers<N>(1, 7)[0];
    // Four rows of n numbers, ld = n + 2 apart, for the four sums in step.
    std::vector<Dual<N>> rows4 = numbers<N>(4 * (n + 2), 19 + static_cast<unsigned>(n));
    if (n > 3) rows4[3].grad[static_cast<std::size_t>(N - 1)] = -0.5;
    Dual<N> sub[2], add[2], four[2][4];
    std::vector<Dual<N>> axpy[2] = {y, y};
    for (int route = 0; route < 2; ++route) {
      force_scalar_rows(route == 1);
      sub[route] = row_dot_sub(s0, x.data(), y.data(), n);
      add[route] = row_dot_add(s0, x.data(), y.data(), n);
      row_axpy(axpy[route].data(), a, x.data(), n);
      for (int j = 0; j < 4; ++j) four[route][j] = numbers<N>(1, 23 + static_cast<unsigned>(j))[0];
      row_dots_sub4(four[route], x.data(), rows4.data(), n + 2, n);
    }
    force_scalar_rows(false);
    EXPECT_TRUE(same(sub[0], sub[1]));
    EXPECT_TRUE(same(add[0], add[1]));
    for (std::size_t c = 0; c < n; ++c) EXPECT_TRUE(same(axpy[0][c], axpy[1][c])) << c;
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_TRUE(same(four[0][j], four[1][j])) << j;
      // Each of the four is the single sum of its row.
      const Dual<N> one = row_dot_sub(numbers<N>(1, 23 + static_cast<unsigned>(j))[0], x.data(),
                                      rows4.data() + j * (n + 2), n);
      EXPECT_TRUE(same(four[0][j], one)) << j;
    }
    // The scalar loops are the rules of dual_impl.h.
    Dual<N> want = s0;
    for (std::size_t c = 0; c < n; ++c) want = want - x[c] * y[c];
    EXPECT_TRUE(same(sub[1], want));
  }
}

TEST(DualRows, VectorRouteMatchesTheScalarLoopsAtEveryWidth) {
  check_width<1>();
  check_width<4>();
  check_width<5>();
  check_width<6>();
  check_width<8>();
  check_width<12>();
}

}  // namespace
}  // namespace veltra::dual
