// The whole inverse from a Cholesky factor in the 8-lane and 4-lane tiles, against the
// row-at-a-time form and each other: sizes on both sides of a tile's rows and columns, of a
// 4-lane quarter and of a block of rows (the partial tiles and the block's own rows),
// ill-conditioned factors, junk above the factor's diagonal and in the scratch, and the refusal
// on the plain route.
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

// The dense factor's route forced for a scope (set back also when an assertion leaves early).
struct ForcedDense {
  explicit ForcedDense(DenseLlt::Route r) { DenseLlt::force_route(r); }
  ~ForcedDense() { DenseLlt::force_route(std::nullopt); }
  ForcedDense(const ForcedDense&) = delete;
  ForcedDense& operator=(const ForcedDense&) = delete;
};

// Each vector route this processor has, forced in turn, against the row-at-a-time form; the
// 4-lane route must give the 8-lane route's inverse bit for bit.
TEST(SpdInverseWide, MatchesTheRowForm) {
  struct Case {
    std::size_t m;
    double spread;
  };
  const std::vector<Case> cases{Case{1, 1.0},  Case{3, 1.0},  Case{7, 1.0},   Case{8, 1.0},
                                Case{12, 1e2}, Case{17, 1e3}, Case{33, 1.0},  Case{63, 1.0},
                                Case{64, 1.0}, Case{65, 1e4}, Case{203, 1.0}, Case{390, 1e2}};
  std::vector<std::vector<double>> by_wide(cases.size());
  bool ran = false;
  for (const DenseLlt::Route route : {DenseLlt::Route::Wide, DenseLlt::Route::Fused}) {
    if (!DenseLlt::available(route)) continue;
    ForcedDense forced(route);
    ASSERT_TRUE(spd_inverse_wide_available());
    ran = true;
    const char* name = route == DenseLlt::Route::Wide ? "8-lane" : "4-lane";
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
      const Case c = cases[ci];
      const std::size_t m = c.m;
      const std::vector<double> l = factor(m, c.spread, static_cast<unsigned>(m));
      // The reference: U = L^-T in the upper triangle, then both triangles from the row form.
      std::vector<double> want(l);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) want[i * m + j] = 0.0;
      spd_inverse_blocked(want.data(), m);
      // The scratch starts as junk, which the inverse must not read.
      std::vector<double> work(spd_inverse_wide_work(m), -7.0), got(l);
      DenseLlt llt;
      spd_inverse_wide(got.data(), m, work, llt);
      double scale = 0.0;
      for (std::size_t i = 0; i < m; ++i) scale = std::max(scale, std::fabs(want[i * m + i]));
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
          ASSERT_NEAR(got[i * m + j], want[i * m + j], 1e-12 * scale)
              << name << " " << m << " (" << i << ", " << j << ")";
          ASSERT_EQ(got[j * m + i], got[i * m + j]) << name << " " << m << " (" << i << ", " << j << ")";
        }
      }
      if (route == DenseLlt::Route::Wide) {
        by_wide[ci] = got;
      } else if (!by_wide[ci].empty()) {
        for (std::size_t e = 0; e < m * m; ++e)
          ASSERT_EQ(got[e], by_wide[ci][e]) << "4-lane against 8-lane, " << m << " entry " << e;
      }
    }
  }
  if (!ran) GTEST_SKIP() << "no vector route on this processor";
}

TEST(SpdInverseWide, RefusedOnThePlainRoute) {
  ForcedDense forced(DenseLlt::Route::Plain);
  const bool available = spd_inverse_wide_available();
  std::vector<double> l{2.0}, work(spd_inverse_wide_work(1));
  DenseLlt llt;
  bool threw = false;
  try {
    spd_inverse_wide(l.data(), 1, work, llt);
  } catch (const Fault&) {
    threw = true;
  }
  EXPECT_FALSE(available);
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace veltra::linalg
