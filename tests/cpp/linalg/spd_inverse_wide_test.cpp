// The whole inverse from a Cholesky factor in the 8-lane tiles, against the row-at-a-time form:
// sizes on both sides of a tile's rows and columns and of a block of rows (the partial tiles and
// the block's own rows), ill-conditioned factors, the output over the factor itself, and the
// refusal where the 8-lane route is not taken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include "fault.h"
#include "linalg/cholesky.h"
#include "linalg/dense_llt.h"
#include "linalg/spd_inverse_wide.h"

namespace veltra::linalg {
namespace {

// A lower factor (row-major, m x m) with diagonal entries spread over `spread` and junk above
// the diagonal, which the inverse must not read.
std::vector<double> factor(std::size_t m, double spread, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> l(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      if (j > i) {
        l[i * m + j] = 1e30;
      } else if (j == i) {
        l[i * m + j] = (1.0 + std::fabs(normal(rng))) * std::pow(spread, static_cast<double>(i % 5) / 4.0);
      } else {
        l[i * m + j] = normal(rng) / std::sqrt(static_cast<double>(m));
      }
    }
  return l;
}

TEST(SpdInverseWide, MatchesTheRowForm) {
  if (!spd_inverse_wide_available()) GTEST_SKIP() << "no 8-lane route on this processor";
  struct Case {
    std::size_t m;
    double spread;
    bool in_place;
  };
  for (const Case c : {Case{1, 1.0, false}, Case{7, 1.0, true}, Case{8, 1.0, false},
                       Case{17, 1e3, false}, Case{63, 1.0, true}, Case{64, 1.0, false},
                       Case{65, 1e4, true}, Case{203, 1.0, false}, Case{390, 1e2, true}}) {
    const std::size_t m = c.m;
    const std::vector<double> l = factor(m, c.spread, static_cast<unsigned>(m));
    // The reference: U = L^-T in the upper triangle, then both triangles from the row form.
    std::vector<double> want(l);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = i + 1; j < m; ++j) want[i * m + j] = 0.0;
    spd_inverse_blocked(want.data(), m);
    std::vector<double> work(spd_inverse_wide_work(m)), out(m * m, -7.0), in(l);
    DenseLlt llt;
    spd_inverse_wide(in.data(), m, work, llt, c.in_place ? in.data() : out.data());
    const std::vector<double>& got = c.in_place ? in : out;
    double scale = 0.0;
    for (std::size_t i = 0; i < m; ++i) scale = std::max(scale, std::fabs(want[i * m + i]));
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        ASSERT_NEAR(got[i * m + j], want[i * m + j], 1e-12 * scale) << m << " (" << i << ", " << j << ")";
        ASSERT_EQ(got[j * m + i], got[i * m + j]) << m << " (" << i << ", " << j << ")";
      }
    }
  }
}

TEST(SpdInverseWide, RefusedOffTheWideRoute) {
  if (!DenseLlt::available(DenseLlt::Route::Fused)) GTEST_SKIP() << "no narrower vector route to force";
  DenseLlt::force_route(DenseLlt::Route::Fused);
  const bool available = spd_inverse_wide_available();
  std::vector<double> l{2.0}, work(spd_inverse_wide_work(1)), out(1);
  DenseLlt llt;
  bool threw = false;
  try {
    spd_inverse_wide(l.data(), 1, work, llt, out.data());
  } catch (const Fault&) {
    threw = true;
  }
  DenseLlt::force_route(std::nullopt);
  EXPECT_FALSE(available);
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace veltra::linalg
