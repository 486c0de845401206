// row_axpy for doubles on every vector route the processor has, held bit for bit against the
// scalar loop: every length up to several vector steps with any start of either row (the masked
// and one-at-a-time tails, unaligned loads), numbers whose products and sums round, and the
// dense inverse built on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "linalg/cholesky.h"
#include "linalg/row_axpy.h"

namespace veltra::linalg {
namespace {

constexpr AxpyRoute kRoutes[] = {AxpyRoute::Scalar, AxpyRoute::Lanes4, AxpyRoute::Lanes8};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(RowAxpy, EveryRouteGivesTheScalarLoopsBitsAtEveryLengthAndOffset) {
  std::mt19937 rng(71);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-40, 40);
  const double inf = std::numeric_limits<double>::infinity();
  constexpr std::size_t kPad = 16;
  // Scalings over many binades so that most products and sums round; a few special numbers.
  std::vector<double> x0(80), y0(80);
  for (std::size_t i = 0; i < x0.size(); ++i) {
    x0[i] = std::ldexp(u(rng), e(rng));
    y0[i] = std::ldexp(u(rng), e(rng));
  }
  x0[5] = -0.0;
  y0[9] = std::numeric_limits<double>::denorm_min();
  x0[33] = inf;
  y0[38] = std::numeric_limits<double>::quiet_NaN();
  for (const double a : {0.7310585786300049, -3.0e-7, 1.0e300}) {
    for (std::size_t n = 0; n <= 40; ++n) {
      for (std::size_t ox = 0; ox < 4; ++ox) {
        for (std::size_t oy = 0; oy < 8; oy += (n < 20 ? 1 : 3)) {
          // y's run between guards that no route may touch.
          std::vector<double> base(n + 2 * kPad, 5.0);
          for (std::size_t c = 0; c < n; ++c) base[kPad + c] = y0[oy + c];
          std::vector<double> want = base;
          for (std::size_t c = 0; c < n; ++c) want[kPad + c] += a * x0[ox + c];
          for (const AxpyRoute r : kRoutes) {
            if (!axpy_route_available(r)) continue;
            // y's run starts oy doubles into a buffer (odd offsets misalign it), x's ox into x0.
            std::vector<double> got(base.size() + 8, 5.0);
            std::copy(base.begin(), base.end(), got.begin() + static_cast<std::ptrdiff_t>(oy));
            row_axpy_on(r, got.data() + oy + kPad, a, x0.data() + ox, n);
            const auto from = got.begin() + static_cast<std::ptrdiff_t>(oy);
            const std::vector<double> view(from, from + static_cast<std::ptrdiff_t>(base.size()));
            EXPECT_TRUE(same_bits(view, want))
                << "route " << static_cast<int>(r) << " n " << n << " x offset " << ox
                << " y offset " << oy << " a " << a;
            for (std::size_t i = 0; i < oy; ++i) EXPECT_EQ(got[i], 5.0);
            for (std::size_t i = oy + base.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 5.0);
          }
        }
      }
    }
  }
}

// The dense inverse (both stages, and the first alone) on each route forced for the whole
// process: the same bits as on the scalar route, and the route actually taken is the one forced.
TEST(RowAxpy, DenseInverseIsTheSameBitsOnEveryRoute) {
  for (const std::size_t m : {1, 3, 16, 17, 40, 97}) {
    std::mt19937 rng(static_cast<unsigned>(m));
    std::normal_distribution<double> normal;
    const std::size_t k = m + 5;
    std::vector<double> z(k * m);
    for (double& v : z) v = normal(rng);
    // S = Z'Z + diag, row-major; its lower factor by block_chol, then the inverse.
    std::vector<double> s(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        double t = i == j ? 0.5 : 0.0;
        for (std::size_t r = 0; r < k; ++r) t += z[r * m + i] * z[r * m + j];
        s[i * m + j] = t;
      }
    ASSERT_TRUE(block_chol(std::span<double>(s), m));
    std::vector<double> scalar_full, scalar_upper;
    for (const AxpyRoute r : kRoutes) {
      if (!axpy_route_available(r)) continue;
      force_axpy_route(r);
      EXPECT_EQ(axpy_route(), r);
      std::vector<double> full = s, upper = s;
      spd_inverse_blocked(full.data(), m);
      spd_upper_inverse_blocked(upper.data(), m);
      force_axpy_route(std::nullopt);
      if (r == AxpyRoute::Scalar) {
        scalar_full = full;
        scalar_upper = upper;
        // The inverse is right, not merely the same on every route: S S^-1 = I.
        double worst = 0.0;
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j < m; ++j) {
            double t = 0.0;
            for (std::size_t c = 0; c < m; ++c) {
              double sic = 0.0;  // S from Z again
              for (std::size_t q = 0; q < k; ++q) sic += z[q * m + i] * z[q * m + c];
              if (i == c) sic += 0.5;
              const double inv = c >= j ? full[c * m + j] : full[j * m + c];
              t += sic * inv;
            }
            worst = std::max(worst, std::abs(t - (i == j ? 1.0 : 0.0)));
          }
        EXPECT_LE(worst, 1e-9) << m;
      } else {
        const int ri = static_cast<int>(r);
        EXPECT_TRUE(same_bits(full, scalar_full)) << "m " << m << " route " << ri;
        EXPECT_TRUE(same_bits(upper, scalar_upper)) << "m " << m << " route " << ri;
      }
    }
  }
  EXPECT_EQ(axpy_route(), axpy_route_available(AxpyRoute::Lanes8)   ? AxpyRoute::Lanes8
                          : axpy_route_available(AxpyRoute::Lanes4) ? AxpyRoute::Lanes4
                                                                    : AxpyRoute::Scalar);
}

}  // namespace
}  // namespace veltra::linalg
