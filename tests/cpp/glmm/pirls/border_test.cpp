// The border of the profiled fixed effects: accumulator sums in both summation orders, writing
// out, column slices, the beta step with and without the trust region, and the loop's rules
// for the radius and the curvature.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "glmm/pirls/border.h"

namespace veltra::glmm::pirls {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ScalarOrder {
  explicit ScalarOrder(bool on) { force_scalar_border(on); }
  ~ScalarOrder() { force_scalar_border(false); }
};

Eigen::MatrixXd random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd;
  Eigen::MatrixXd m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, j) = nd(gen);
  return m;
}

BorderAcc accumulate(const Eigen::MatrixXd& x, const Eigen::VectorXd& w, const Eigen::VectorXd& z) {
  std::array<std::span<const double>, kBorderMaxCols> cols{};
  EXPECT_TRUE(border_cols(linalg::view_of(x), cols));
  BorderAcc acc;
  acc.add_tile(std::span<const std::span<const double>>(cols.data(), static_cast<std::size_t>(x.cols())),
               std::span<const double>(w.data(), static_cast<std::size_t>(w.size())),
               std::span<const double>(z.data(), static_cast<std::size_t>(z.size())));
  return acc;
}

// Both orders against the plain sums, for tiles whose last row is odd or even, and p = 1, 5, 16
// (16 fills all 136 triangle entries, the four-column passes and the single columns).
TEST(GlmmBorder, TileSumsAgreeInBothOrders) {
  for (std::size_t p : {1u, 5u, 16u}) {
    for (std::size_t n : {1u, 3u, 127u, 128u}) {
      SCOPED_TRACE("p " + std::to_string(p) + " rows " + std::to_string(n));
      const Eigen::MatrixXd x = random_matrix(n, p, static_cast<unsigned>(7 * n + p));
      const Eigen::VectorXd w = random_matrix(n, 1, 3).col(0).array().abs();
      const Eigen::VectorXd z = random_matrix(n, 1, 4).col(0);
      const BorderAcc simd = accumulate(x, w, z);
      BorderAcc scalar;
      {
        ScalarOrder guard(true);
        scalar = accumulate(x, w, z);
      }
      const Eigen::MatrixXd s = x.transpose() * w.asDiagonal() * x;
      const Eigen::VectorXd g = x.transpose() * z;
      std::size_t t = 0;
      for (std::size_t l = 0; l < p; ++l) {
        for (std::size_t i = 0; i <= l; ++i, ++t) {
          const double ref = s(static_cast<Eigen::Index>(l), static_cast<Eigen::Index>(i));
          EXPECT_NEAR(simd.triangle[t], ref, 1e-12 * (1.0 + std::fabs(ref)));
          EXPECT_NEAR(scalar.triangle[t], simd.triangle[t], 1e-13 * (1.0 + std::fabs(ref)));
        }
        EXPECT_NEAR(simd.gradient[l], g(static_cast<Eigen::Index>(l)), 1e-12 * (1.0 + std::fabs(g(static_cast<Eigen::Index>(l)))));
        EXPECT_NEAR(scalar.gradient[l], simd.gradient[l], 1e-13 * (1.0 + std::fabs(simd.gradient[l])));
      }
      for (std::size_t r = t; r < simd.triangle.size(); ++r) EXPECT_EQ(simd.triangle[r], 0.0);
    }
  }
}

// The scalar order is O + E (odd rows, even rows, the last row of an odd tile with the even
// ones); on the 2-lane path ((S0 + S2) + (S1 + S3)) + last.
TEST(GlmmBorder, SummationOrdersAreTheStatedOnes) {
  const std::size_t n = 7;
  Eigen::MatrixXd x(n, 1);
  x << 1e16, 1.0, -1e16, 3.0, 1.0, 2.0, 5.0;
  const Eigen::VectorXd w = Eigen::VectorXd::Ones(n);
  const Eigen::VectorXd z = Eigen::VectorXd::Ones(n);
  {
    ScalarOrder guard(true);
    const BorderAcc acc = accumulate(x, w, z);
    double e = 0.0, o = 0.0;
    for (std::size_t r = 0; r < n; r += 2) e = e + x(static_cast<Eigen::Index>(r), 0);
    for (std::size_t r = 1; r < n; r += 2) o = o + x(static_cast<Eigen::Index>(r), 0);
    EXPECT_EQ(acc.gradient[0], o + e);
  }
  if (border_two_lane()) {
    const BorderAcc acc = accumulate(x, w, z);
    const double s0 = x(0, 0) + x(4, 0), s1 = x(1, 0) + x(5, 0), s2 = x(2, 0), s3 = x(3, 0);
    EXPECT_EQ(acc.gradient[0], ((s0 + s2) + (s1 + s3)) + x(6, 0));
  }
}

struct ColumnOrder {
  explicit ColumnOrder(bool on) { force_column_border(on); }
  ~ColumnOrder() { force_column_border(false); }
};

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The one-pass sums of up to three columns against the column-by-column sums, bit for bit:
// tiles of every length class (remainders 0-3 of four rows, one row, a full tile), with and
// without values, and columns holding cancelling magnitudes, zeros and infinities.
TEST(GlmmBorder, OnePassTileSumsKeepTheColumnSumsBits) {
  if (!border_two_lane()) GTEST_SKIP() << "no 2-lane path here";
  for (std::size_t p : {1u, 2u, 3u}) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 60u, 127u, 128u}) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE("p " + std::to_string(p) + " rows " + std::to_string(n) + " kind " +
                     std::to_string(kind));
        Eigen::MatrixXd x = random_matrix(n, p, static_cast<unsigned>(11 * n + p));
        const Eigen::VectorXd w = random_matrix(n, 1, 5).col(0).array().abs();
        Eigen::VectorXd z = random_matrix(n, 1, 6).col(0);
        if (kind == 1) {
          for (std::size_t r = 0; r < n; ++r)
            x(static_cast<Eigen::Index>(r), 0) *= (r % 2 == 0 ? 1e16 : 1.0);
        } else if (kind == 2) {
          x(static_cast<Eigen::Index>(n - 1), static_cast<Eigen::Index>(p - 1)) = kInf;
          z(0) = 0.0;
        }
        std::array<std::span<const double>, kBorderMaxCols> cols{};
        ASSERT_TRUE(border_cols(linalg::view_of(x), cols));
        const std::span<const std::span<const double>> cs(cols.data(), p);
        const std::span<const double> ws(w.data(), n), zs(z.data(), n);
        for (bool with_values : {true, false}) {
          std::optional<std::span<const double>> values;
          if (with_values) values = zs;
          BorderAcc fused, column;
          fused.add_tile(cs, ws, values);
          fused.add_tile(cs, ws, values);  // a second tile adds to the first's sums
          {
            ColumnOrder guard(true);
            column.add_tile(cs, ws, values);
            column.add_tile(cs, ws, values);
          }
          for (std::size_t t = 0; t < fused.triangle.size(); ++t)
            EXPECT_EQ(bits_of(fused.triangle[t]), bits_of(column.triangle[t])) << "entry " << t;
          for (std::size_t l = 0; l < kBorderMaxCols; ++l)
            EXPECT_EQ(bits_of(fused.gradient[l]), bits_of(column.gradient[l])) << "column " << l;
        }
      }
    }
  }
}

TEST(GlmmBorder, WriteFillsBothTrianglesOfTheLeadingBlockOnly) {
  const Eigen::MatrixXd x = random_matrix(10, 3, 1);
  const BorderAcc acc = accumulate(x, Eigen::VectorXd::Ones(10), Eigen::VectorXd::Ones(10));
  Eigen::MatrixXd m = Eigen::MatrixXd::Constant(5, 5, 7.0);
  std::vector<double> g(4, 9.0);
  acc.write(3, linalg::mut_view_of(m), std::span<double>(g));
  const Eigen::MatrixXd s = x.transpose() * x;
  EXPECT_LT((m.topLeftCorner(3, 3) - s).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_EQ(m.topLeftCorner(3, 3), m.topLeftCorner(3, 3).transpose());
  EXPECT_EQ(m.rightCols(2), Eigen::MatrixXd::Constant(5, 2, 7.0));
  EXPECT_EQ(m.bottomRows(2), Eigen::MatrixXd::Constant(2, 5, 7.0));
  EXPECT_EQ(g[3], 9.0);
  EXPECT_THROW(acc.write(17, linalg::mut_view_of(m), std::nullopt), Fault);
}

TEST(GlmmBorder, ColumnSlicesNeedUnitRowStrideAndAtMostSixteenColumns) {
  std::array<std::span<const double>, kBorderMaxCols> cols{};
  const Eigen::MatrixXd wide = random_matrix(4, 17, 2);
  EXPECT_FALSE(border_cols(linalg::view_of(wide), cols));
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rm = random_matrix(4, 3, 2);
  EXPECT_FALSE(border_cols(linalg::view_of(rm), cols));
  const Eigen::MatrixXd none(4, 0);
  EXPECT_TRUE(border_cols(linalg::view_of(none), cols));
  const Eigen::MatrixXd x = random_matrix(4, 3, 2);
  ASSERT_TRUE(border_cols(linalg::view_of(x), cols));
  EXPECT_EQ(cols[2].data(), x.data() + 8);
  EXPECT_EQ(cols[2].size(), 4u);
}

// The exact-profile buffers of a border of order p with curvature c.
ExactProfileBufs exact_bufs(std::size_t p, const Eigen::MatrixXd& c) {
  ExactProfileBufs e = ExactProfileBufs::blocked(1, 1, 1, p);
  e.curvature_matrix = c;
  return e;
}

struct SolveCase {
  Eigen::MatrixXd h, c;
  Eigen::VectorXd g;
  double radius;
};

SolveCase spd_case(double radius) {
  Eigen::MatrixXd a = random_matrix(4, 4, 11);
  SolveCase sc{a * a.transpose() + 4.0 * Eigen::MatrixXd::Identity(4, 4), Eigen::MatrixXd::Zero(4, 4),
               random_matrix(4, 1, 12).col(0), radius};
  return sc;
}

bool run(SolveCase& sc, ExactProfileBufs* e, TrustState& t, Eigen::VectorXd& step) {
  step = sc.g;
  Eigen::MatrixXd h = sc.h;
  std::vector<double> scratch(8, 0.0);
  t.radius = sc.radius;
  return border_solve(linalg::mut_view_of(h), std::span<double>(step.data(), static_cast<std::size_t>(step.size())),
                      scratch, e, t);
}

TEST(GlmmBorder, PlainStepIsTheNewtonStepAndFailsOnAnIndefiniteBorder) {
  SolveCase sc = spd_case(kInf);
  TrustState t;
  Eigen::VectorXd s;
  ASSERT_TRUE(run(sc, nullptr, t, s));
  EXPECT_LT((sc.h * s - sc.g).norm(), 1e-12);
  EXPECT_EQ(t.stepped, 0);
  sc.h(0, 0) = -1.0;
  EXPECT_FALSE(run(sc, nullptr, t, s));
}

TEST(GlmmBorder, NewtonStepInsideTheRadius) {
  SolveCase sc = spd_case(kInf);
  sc.c = 0.5 * Eigen::MatrixXd::Identity(4, 4);
  ExactProfileBufs e = exact_bufs(4, sc.c);
  TrustState t;
  Eigen::VectorXd s;
  ASSERT_TRUE(run(sc, &e, t, s));
  EXPECT_LT(((sc.h + sc.c) * s - sc.g).norm(), 1e-12);
  EXPECT_EQ(t.stepped, 1);
  EXPECT_EQ(t.limited, 0);
  EXPECT_EQ(t.step_scale, 1.0);
  EXPECT_DOUBLE_EQ(t.slope, sc.g.dot(s));
  EXPECT_EQ(t.curvature, t.slope);
  EXPECT_DOUBLE_EQ(t.step_norm, s.norm());
  EXPECT_EQ(t.radius, kInf);
}

// A Newton step longer than the radius: the search ends with a step of the radius's length
// (within 10%, scaled back when longer) that solves (H + C + lambda I) s = g with lambda >= 0.
TEST(GlmmBorder, SearchScalesTheStepBackToTheRadius) {
  SolveCase sc = spd_case(kInf);
  const double newton = sc.h.llt().solve(sc.g).norm();
  for (double frac : {0.5, 0.1, 0.01}) {
    SCOPED_TRACE(frac);
    sc.radius = frac * newton;
    ExactProfileBufs e = exact_bufs(4, sc.c);
    TrustState t;
    Eigen::VectorXd s;
    ASSERT_TRUE(run(sc, &e, t, s));
    EXPECT_EQ(t.limited, 1);
    EXPECT_LE(s.norm(), sc.radius * (1.0 + 1e-12));
    EXPECT_GE(s.norm(), 0.9 * sc.radius);
    EXPECT_NEAR(t.step_scale * t.step_norm, s.norm(), 1e-12 * s.norm());
    const double lambda = (t.slope - t.curvature) / (t.step_norm * t.step_norm);
    EXPECT_GE(lambda, 0.0);
    const Eigen::VectorXd unscaled = s / t.step_scale;
    EXPECT_LT(((sc.h + lambda * Eigen::MatrixXd::Identity(4, 4)) * unscaled - sc.g).norm(), 1e-9 * sc.g.norm());
  }
}

// H0 + C indefinite and no radius yet: the radius becomes the length of H0^-1 g and the search
// gives a step of about that length along which the model decreases.
TEST(GlmmBorder, IndefiniteBorderWithInfiniteRadius) {
  SolveCase sc = spd_case(kInf);
  sc.c = -20.0 * Eigen::MatrixXd::Identity(4, 4);
  sc.c(0, 0) = 0.0;
  ExactProfileBufs e = exact_bufs(4, sc.c);
  TrustState t;
  Eigen::VectorXd s;
  ASSERT_TRUE(run(sc, &e, t, s));
  const double s0 = sc.h.llt().solve(sc.g).norm();
  EXPECT_NEAR(t.radius, s0, 1e-12 * s0);
  EXPECT_EQ(t.limited, 1);
  EXPECT_LE(s.norm(), t.radius * (1.0 + 1e-12));
  EXPECT_GT(t.slope, 0.0);
  // A zero gradient: the plain step is zero and is returned as it is, the summary untouched.
  sc.g.setZero();
  ExactProfileBufs e2 = exact_bufs(4, sc.c);
  TrustState t2;
  t2.slope = 42.0;
  ASSERT_TRUE(run(sc, &e2, t2, s));
  EXPECT_EQ(s.norm(), 0.0);
  EXPECT_EQ(t2.slope, 42.0);
  EXPECT_EQ(t2.stepped, 0);
  EXPECT_EQ(t2.radius, kInf);
  // H0 itself indefinite as well: no step.
  sc.h(1, 1) = -50.0;
  ExactProfileBufs e3 = exact_bufs(4, sc.c);
  TrustState t3;
  EXPECT_FALSE(run(sc, &e3, t3, s));
}

// A curvature that no shift can make factorable (a NaN away from the diagonal, which the
// bounds ignore): thirty failed factorizations, then the step at the upper bound, which also
// fails, so the gradient itself is scaled back to the radius.
TEST(GlmmBorder, ThirtyFailedFactorizations) {
  SolveCase sc = spd_case(0.05);
  sc.c(2, 1) = kNaN;
  ExactProfileBufs e = exact_bufs(4, sc.c);
  TrustState t;
  Eigen::VectorXd s;
  ASSERT_TRUE(run(sc, &e, t, s));
  EXPECT_EQ(t.limited, 1);
  EXPECT_NEAR(s.norm(), 0.05, 1e-15);
  EXPECT_LT((s / s.norm() - sc.g / sc.g.norm()).norm(), 1e-14);
  EXPECT_DOUBLE_EQ(t.step_norm, sc.g.norm());
}

// The probe compares the steps with and without the curvature on the first solve only; a plain
// border that cannot be factored makes the change +inf.
TEST(GlmmBorder, ProbeMeasuresTheChangeOfTheStep) {
  SolveCase sc = spd_case(kInf);
  sc.c = 0.3 * Eigen::MatrixXd::Identity(4, 4);
  ExactProfileBufs e = exact_bufs(4, sc.c);
  TrustState t;
  t.compare = 1;
  t.solves = 1;
  Eigen::VectorXd s;
  ASSERT_TRUE(run(sc, &e, t, s));
  const Eigen::VectorXd plain = sc.h.llt().solve(sc.g);
  EXPECT_NEAR(t.step_change, (s - plain).norm() / s.norm(), 1e-12);
  t.solves = 2;
  t.step_change = 5.0;
  ASSERT_TRUE(run(sc, &e, t, s));
  EXPECT_EQ(t.step_change, 5.0);
  sc.h(3, 3) = -0.1;  // H0 indefinite, H0 + C still positive definite
  sc.c = 40.0 * Eigen::MatrixXd::Identity(4, 4);
  ExactProfileBufs e2 = exact_bufs(4, sc.c);
  TrustState t2;
  t2.compare = 1;
  t2.solves = 1;
  ASSERT_TRUE(run(sc, &e2, t2, s));
  EXPECT_EQ(t2.step_change, kInf);
}

// The ratio rule: 0.25 exactly keeps the radius, 0.75 exactly does not double it, above 0.75 on
// the boundary doubles, below 0.25 shrinks to a quarter of the step taken; a ratio of 1 by the
// allowance doubles only on the boundary; nothing moves before a finite accepted objective.
TEST(GlmmBorder, TrustRatioRules) {
  struct Case {
    const char* name;
    double act;
    double allowed;
    std::uint8_t limited;
    bool trust_active;
    double expected_radius;
  };
  // pred = 2 * 1 * 1 - 1 * 0 = 2; radius 1, step_norm 0.8, scale 1.
  const Case cases[] = {
      {"ratio 0.25 keeps", 0.5, 0.0, 1, true, 1.0},
      {"ratio 0.75 does not double", 1.5, 0.0, 1, true, 1.0},
      {"ratio 0.8 on the boundary doubles", 1.6, 0.0, 1, true, 2.0},
      {"ratio 0.8 inside keeps", 1.6, 0.0, 0, true, 1.0},
      {"ratio 0.2 shrinks", 0.4, 0.0, 1, true, 0.2},
      {"allowance gives ratio 1", 0.4, 1.7, 1, true, 2.0},
      {"not active", 0.4, 0.0, 1, false, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustState t;
    t.radius = 1.0;
    t.slope = 1.0;
    t.curvature = 0.0;
    t.step_norm = 0.8;
    t.step_scale = 1.0;
    t.stepped = 1;
    t.limited = c.limited;
    judge_step(t, 10.0 - c.act, 10.0, c.allowed, c.trust_active);
    EXPECT_DOUBLE_EQ(t.radius, c.expected_radius);
    EXPECT_EQ(t.stepped, 0);
  }
  TrustState t;
  t.radius = 1.0;
  t.stepped = 1;
  t.step_norm = 0.8;
  judge_step(t, kInf, 10.0, 0.0, true);  // a non-finite objective shrinks
  EXPECT_DOUBLE_EQ(t.radius, 0.2);
  EXPECT_EQ(t.radius_cut, 1);
  t.step_norm = kNaN;
  shrink_radius(t);  // a NaN candidate leaves the radius
  EXPECT_DOUBLE_EQ(t.radius, 0.2);
}

// The curvature switches on at a trigger (the loop's ninth evaluation among them) and stays on;
// a solve that starts with keep set probes on its first step and keeps K at a probe ratio of
// 0.1, drops it (and keep) below; keep carries to the next solve until a probe clears it.
TEST(GlmmBorder, CurvatureControl) {
  std::uint8_t keep = 0;
  TrustState t;
  for (int evaluation = 1; evaluation <= 8; ++evaluation) EXPECT_FALSE(curvature_control(t, keep, false));
  EXPECT_TRUE(curvature_control(t, keep, true));  // the ninth evaluation
  EXPECT_EQ(keep, 1);
  EXPECT_TRUE(curvature_control(t, keep, false));
  EXPECT_EQ(t.compare, 0);

  TrustState next;  // the next solve starts with keep set
  EXPECT_TRUE(curvature_control(next, keep, false));
  EXPECT_EQ(next.compare, 1);
  next.step_change = 0.1;
  EXPECT_TRUE(curvature_control(next, keep, false));
  EXPECT_EQ(keep, 1);

  TrustState third;
  EXPECT_TRUE(curvature_control(third, keep, false));
  third.step_change = 0.099;
  EXPECT_FALSE(curvature_control(third, keep, false));
  EXPECT_EQ(keep, 0);
  EXPECT_EQ(third.exact_on, 0);
  EXPECT_FALSE(curvature_control(third, keep, false));
  EXPECT_TRUE(curvature_control(third, keep, true));  // a later trigger turns it on again
  EXPECT_EQ(keep, 1);

  TrustState fourth;  // a NaN or infinite ratio never switches K off
  EXPECT_TRUE(curvature_control(fourth, keep, false));
  fourth.step_change = kInf;
  EXPECT_TRUE(curvature_control(fourth, keep, false));
}

}  // namespace
}  // namespace veltra::glmm::pirls
