#include "linalg/dense_llt.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

namespace veltra::linalg {
namespace {

constexpr DenseLlt::Route kRoutes[] = {DenseLlt::Route::Plain, DenseLlt::Route::Fused,
                                        DenseLlt::Route::Wide};

const char* route_name(DenseLlt::Route r) {
  return r == DenseLlt::Route::Plain ? " plain" : r == DenseLlt::Route::Fused ? " fused" : " wide";
}

// Sizes around the panel width and the 8 x 4 and 16 x 8 register blocks, with a leading
// dimension larger than n: the factor equals Eigen's to rounding and the entries above the
// diagonal and beyond row n stay untouched. Every route the processor has.
TEST(DenseLlt, MatchesEigenFactor) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z;
  for (auto route : kRoutes)
  for (std::size_t n : {1u, 3u, 8u, 13u, 17u, 64u, 65u, 128u, 129u, 300u}) {
    if (!DenseLlt::available(route)) continue;
    SCOPED_TRACE(std::to_string(n) + route_name(route));
    const auto ni = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd b(ni, ni + 5);
    for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = z(rng);
    const Eigen::MatrixXd a = b * b.transpose() / static_cast<double>(n) + Eigen::MatrixXd::Identity(ni, ni);
    Eigen::MatrixXd store = Eigen::MatrixXd::Constant(ni + 3, ni, 7.0);
    store.topRows(ni).triangularView<Eigen::Lower>() = a;
    DenseLlt llt;
    llt.reserve(n);
    ASSERT_TRUE(llt.factor(store.data(), n, n + 3, route));
    const Eigen::MatrixXd want = a.llt().matrixL();
    const Eigen::MatrixXd got = store.topRows(ni).triangularView<Eigen::Lower>();
    EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-12);
    for (Eigen::Index j = 1; j < ni; ++j) EXPECT_EQ(store(0, j), 7.0);
    EXPECT_EQ(store(ni, 0), 7.0);
  }
}

// Extra rows B below the matrix come out as B L^-T (the forward solve L X = B'), for row counts
// that end inside and on the edge of a register block, and for many rows below a matrix smaller
// than one block; the rows below `rows` stay untouched.
TEST(DenseLlt, ExtraRowsAreSolved) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z;
  for (auto route : kRoutes) {
    if (!DenseLlt::available(route)) continue;
    for (auto [n, e] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 40}, {13, 3}, {64, 16},
                        {128, 16}, {150, 5}, {200, 1}}) {
      SCOPED_TRACE(std::to_string(n) + "+" + std::to_string(e) + route_name(route));
      const auto ni = static_cast<Eigen::Index>(n);
      const auto ei = static_cast<Eigen::Index>(e);
      Eigen::MatrixXd g(ni, ni + 4);
      for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = z(rng);
      const Eigen::MatrixXd a = g * g.transpose() / static_cast<double>(n) + Eigen::MatrixXd::Identity(ni, ni);
      Eigen::MatrixXd b(ei, ni);
      for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = z(rng);
      Eigen::MatrixXd store = Eigen::MatrixXd::Constant(ni + ei + 2, ni, 7.0);
      store.topRows(ni).triangularView<Eigen::Lower>() = a;
      store.middleRows(ni, ei) = b;
      DenseLlt llt;
      llt.reserve(n + e);
      ASSERT_TRUE(llt.factor_rows(store.data(), n, n + e, n + e + 2, route));
      const Eigen::MatrixXd l = a.llt().matrixL();
      const Eigen::MatrixXd want = l.triangularView<Eigen::Lower>().solve(b.transpose()).transpose();
      EXPECT_LT((store.topRows(ni).triangularView<Eigen::Lower>().toDenseMatrix() - l).cwiseAbs().maxCoeff(), 1e-12);
      EXPECT_LT((store.middleRows(ni, ei) - want).cwiseAbs().maxCoeff(), 1e-11);
      EXPECT_EQ(store(ni + ei, 0), 7.0);
      EXPECT_EQ(store(ni + ei + 1, ni - 1), 7.0);
    }
  }
}

// C -= P P' on the lower triangle and on the rows below it, for ranks below, at and above the
// panel width and for more rows below than columns; the upper triangle and the rows past `rows`
// stay untouched.
TEST(DenseLlt, RankUpdateMatchesProduct) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> z;
  for (auto route : kRoutes) {
    if (!DenseLlt::available(route)) continue;
    for (auto [n, e, k] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 0, 1}, {5, 30, 3},
                           {17, 3, 5}, {100, 2, 64}, {100, 2, 128}, {130, 0, 150}}) {
      SCOPED_TRACE(std::to_string(n) + "+" + std::to_string(e) + " rank " + std::to_string(k) + route_name(route));
      const auto ri = static_cast<Eigen::Index>(n + e);
      const auto ni = static_cast<Eigen::Index>(n);
      Eigen::MatrixXd p(ri + 1, static_cast<Eigen::Index>(k));
      for (Eigen::Index i = 0; i < p.size(); ++i) p.data()[i] = z(rng);
      Eigen::MatrixXd c(ri + 2, ni);
      for (Eigen::Index i = 0; i < c.size(); ++i) c.data()[i] = z(rng);
      const Eigen::MatrixXd before = c;
      DenseLlt llt;
      llt.rank_update(c.data(), n, n + e, static_cast<std::size_t>(c.rows()), p.data(), k,
                      static_cast<std::size_t>(p.rows()), route);
      const Eigen::MatrixXd prod = p.topRows(ri) * p.topRows(ri).transpose();
      for (Eigen::Index j = 0; j < ni; ++j) {
        for (Eigen::Index i = 0; i < c.rows(); ++i) {
          const double want = i >= j && i < ri ? before(i, j) - prod(i, j) : before(i, j);
          ASSERT_NEAR(c(i, j), want, 1e-12 * (1.0 + std::abs(want))) << i << "," << j;
        }
      }
    }
  }
}

// A symmetric positive definite n x n matrix (well conditioned) with e extra rows below it, in
// storage with leading dimension n + e + pad whose entries above the diagonal and below row n + e
// hold `fill`.
Eigen::MatrixXd spd_with_rows(std::size_t n, std::size_t e, std::size_t pad, double fill,
                              std::mt19937_64& rng) {
  std::normal_distribution<double> z;
  const auto ni = static_cast<Eigen::Index>(n);
  const auto ri = static_cast<Eigen::Index>(n + e);
  Eigen::MatrixXd g(ri, ni + 3);
  for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = z(rng);
  Eigen::MatrixXd a = g * g.topRows(ni).transpose() / static_cast<double>(n);
  a.topRows(ni) += Eigen::MatrixXd::Identity(ni, ni);
  Eigen::MatrixXd store = Eigen::MatrixXd::Constant(ri + static_cast<Eigen::Index>(pad), ni, fill);
  for (Eigen::Index j = 0; j < ni; ++j) {
    for (Eigen::Index i = j; i < ri; ++i) store(i, j) = a(i, j);
  }
  return store;
}

// The 4-lane and 8-lane routes take the same fused multiply-adds in the same order for every
// entry (only the lanes per instruction and the register blocks differ), so their factors, extra
// rows and rank updates agree bit for bit; sizes cross the panel and block edges.
TEST(DenseLlt, FusedAndWideRoutesAgreeExactly) {
  if (!DenseLlt::available(DenseLlt::Route::Fused) || !DenseLlt::available(DenseLlt::Route::Wide)) {
    GTEST_SKIP() << "needs both vector routes";
  }
  std::mt19937_64 rng(11);
  std::normal_distribution<double> z;
  for (auto [n, e] : {std::pair<std::size_t, std::size_t>{13, 0}, {64, 3}, {128, 3}, {150, 0},
                        {203, 5}, {385, 2}, {520, 7}}) {
    SCOPED_TRACE(std::to_string(n) + "+" + std::to_string(e));
    const auto ri = static_cast<Eigen::Index>(n + e);
    const Eigen::MatrixXd a = spd_with_rows(n, e, 0, 0.0, rng);
    Eigen::MatrixXd fused = a, wide = a;
    DenseLlt llt;
    ASSERT_TRUE(llt.factor_rows(fused.data(), n, n + e, n + e, DenseLlt::Route::Fused));
    ASSERT_TRUE(llt.factor_rows(wide.data(), n, n + e, n + e, DenseLlt::Route::Wide));
    EXPECT_TRUE(fused == wide);
    const std::size_t k = n / 2 + 1;
    Eigen::MatrixXd p(ri, static_cast<Eigen::Index>(k));
    for (Eigen::Index i = 0; i < p.size(); ++i) p.data()[i] = z(rng);
    fused = a;
    wide = a;
    llt.rank_update(fused.data(), n, n + e, n + e, p.data(), k, n + e, DenseLlt::Route::Fused);
    llt.rank_update(wide.data(), n, n + e, n + e, p.data(), k, n + e, DenseLlt::Route::Wide);
    EXPECT_TRUE(fused == wide);
  }
}


// The narrower routes against the one the processor picks, on every processor: the 4-lane and
// plain routes run (forced) at sizes spanning several panels, with extra rows whose count ends
// inside and on the edge of a register block, and agree with the processor's route to rounding
// (bit for bit between vector routes). Only the lower triangle and the first `rows` rows are
// read: NaN above the diagonal and in the padding rows changes no bit of the result.
TEST(DenseLlt, NarrowerRoutesMatchTheProcessorsRoute) {
  std::mt19937_64 rng(13);
  const auto own = DenseLlt::route();
  for (auto [n, e] : {std::pair<std::size_t, std::size_t>{300, 0}, {520, 9}, {647, 4}}) {
    const Eigen::MatrixXd zeros = spd_with_rows(n, e, 3, 0.0, rng);
    Eigen::MatrixXd nans = zeros;
    const auto ni = static_cast<Eigen::Index>(n);
    const auto ri = static_cast<Eigen::Index>(n + e);
    for (Eigen::Index j = 0; j < ni; ++j) {
      for (Eigen::Index i = 0; i < nans.rows(); ++i) {
        if (i < j || i >= ri) nans(i, j) = std::numeric_limits<double>::quiet_NaN();
      }
    }
    const std::size_t ld = static_cast<std::size_t>(zeros.rows());
    DenseLlt llt;
    Eigen::MatrixXd want = zeros;
    ASSERT_TRUE(llt.factor_rows(want.data(), n, n + e, ld, own));
    for (auto route : {DenseLlt::Route::Plain, DenseLlt::Route::Fused}) {
      if (!DenseLlt::available(route)) continue;
      SCOPED_TRACE(std::to_string(n) + "+" + std::to_string(e) + route_name(route));
      Eigen::MatrixXd got = zeros;
      Eigen::MatrixXd got_nan = nans;
      ASSERT_TRUE(llt.factor_rows(got.data(), n, n + e, ld, route));
      ASSERT_TRUE(llt.factor_rows(got_nan.data(), n, n + e, ld, route));
      const Eigen::MatrixXd lower = got.topRows(ri).triangularView<Eigen::Lower>();
      const Eigen::MatrixXd lower_nan = got_nan.topRows(ri).triangularView<Eigen::Lower>();
      EXPECT_TRUE(lower == lower_nan);
      const Eigen::MatrixXd lower_want = want.topRows(ri).triangularView<Eigen::Lower>();
      if (route != DenseLlt::Route::Plain && own != DenseLlt::Route::Plain) {
        EXPECT_TRUE(lower == lower_want);
      } else {
        EXPECT_LT((lower - lower_want).cwiseAbs().maxCoeff(), 1e-11);
      }
    }
  }
}

// The process-wide switch: every call without a route of its own takes the forced route (bit
// for bit what asking for it gives) until the switch is turned off; a route the processor lacks
// leaves it on its own.
TEST(DenseLlt, ForcedRouteSwitch) {
  std::mt19937_64 rng(17);
  const auto own = DenseLlt::route();
  const Eigen::MatrixXd a = spd_with_rows(300, 5, 0, 0.0, rng);
  DenseLlt llt;
  for (auto route : kRoutes) {
    SCOPED_TRACE(route_name(route));
    Eigen::MatrixXd asked = a;
    ASSERT_TRUE(llt.factor_rows(asked.data(), 300, 305, 305, route));
    DenseLlt::force_route(route);
    EXPECT_EQ(DenseLlt::route(), DenseLlt::available(route) ? route : own);
    Eigen::MatrixXd forced = a;
    const bool ok = llt.factor_rows(forced.data(), 300, 305, 305);
    DenseLlt::force_route(std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(forced == asked);
    EXPECT_EQ(DenseLlt::route(), own);
  }
}

TEST(DenseLlt, NonPositivePivotFails) {
  for (std::size_t n : {5u, 150u}) {
    const auto ni = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd a = Eigen::MatrixXd::Identity(ni, ni);
    a(ni - 1, ni - 1) = -1.0;
    for (auto route : kRoutes) {
      DenseLlt llt;
      a = Eigen::MatrixXd::Identity(ni, ni);
      a(ni - 1, ni - 1) = -1.0;
      EXPECT_FALSE(llt.factor(a.data(), n, n, route));
      a = Eigen::MatrixXd::Identity(ni, ni);
      a(2, 2) = std::numeric_limits<double>::quiet_NaN();
      EXPECT_FALSE(llt.factor(a.data(), n, n, route));
    }
  }
  DenseLlt empty;
  EXPECT_TRUE(empty.factor(nullptr, 0, 0));
}

}  // namespace
}  // namespace veltra::linalg
