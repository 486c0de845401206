// Building blocks of the hypothesis matrices: Doolittle factor, rounding, column tools,
// containment of terms, small and degenerate models, and the faults.
#include "formula/hypotheses/hypotheses.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "fit/checks.h"
#include "formula/materialize.h"
#include "formula/parse.h"

namespace veltra::formula::hypotheses {
namespace {

using materialize::Column;
using materialize::Lowered;
using materialize::Table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 18 rows: numeric x, xs = 1e-4 x, xo = x + 1e6, z (all zero), factors f (3 levels), g (2), h
// (3), every cell of f x g filled.
Table small_table() {
  Table t;
  t.n_rows = 18;
  std::vector<double> x, zero(18, 0.0), y;
  std::vector<std::uint32_t> f, g, h;
  for (std::uint32_t i = 0; i < 18; ++i) {
    x.push_back(std::sin(1.7 * i) + 0.1 * i);
    y.push_back(std::cos(0.9 * i) + 0.05 * i * i);
    f.push_back(i % 3);
    g.push_back((i / 3) % 2);
    h.push_back((i * 7 + i / 4) % 3);
  }
  t.columns.emplace_back("x", Column::numeric(x));
  t.columns.emplace_back("z", Column::numeric(zero));
  std::vector<double> small_x = x;
  for (double& v : small_x) v *= 1e-4;
  t.columns.emplace_back("xs", Column::numeric(small_x));
  std::vector<double> far_x = x;
  for (double& v : far_x) v += 1e6;
  t.columns.emplace_back("xo", Column::numeric(far_x));
  t.columns.emplace_back("y", Column::numeric(y));
  t.columns.emplace_back("f", Column::factor({"A", "B", "C"}, f));
  t.columns.emplace_back("g", Column::factor({"X", "Y"}, g));
  t.columns.emplace_back("h", Column::factor({"P", "Q", "R"}, h));
  return t;
}

Lowered lower(const std::string& formula) {
  auto parsed = parse::parse(formula);
  EXPECT_TRUE(parsed.has_value()) << formula;
  auto lowered = materialize::materialize(*parsed, small_table(), 0, 0);
  EXPECT_TRUE(lowered.has_value()) << formula;
  return std::move(*lowered);
}

std::vector<std::size_t> all_columns(const Lowered& lowered) {
  std::vector<std::size_t> kept(lowered.p);
  for (std::size_t j = 0; j < lowered.p; ++j) kept[j] = j;
  return kept;
}

// Sample covariance-like positive definite p x p rows, by coefficient index.
std::vector<std::vector<double>> some_vcov(std::size_t p) {
  Eigen::MatrixXd a =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) a(i, j) = std::sin(1.0 + i + 2.0 * j);
  }
  const Eigen::MatrixXd v = a * a.transpose() + Eigen::MatrixXd::Identity(a.rows(), a.cols());
  std::vector<std::vector<double>> rows(p, std::vector<double>(p));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j)
      rows[i][j] = v(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }
  return rows;
}

void expect_equal_hypotheses(const std::vector<TermHypothesis>& a,
                             const std::vector<TermHypothesis>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t t = 0; t < a.size(); ++t) {
    EXPECT_EQ(a[t].label, b[t].label);
    EXPECT_EQ(a[t].l, b[t].l) << a[t].label;
  }
}

Eigen::MatrixXd m2(double a, double b, double c, double d) {
  Eigen::MatrixXd m(2, 2);
  m << a, b, c, d;
  return m;
}

TEST(DoolittleL, SmallPivotsAndEntries) {
  struct Case {
    const char* what;
    Eigen::MatrixXd a;
    Eigen::MatrixXd l;
  };
  // Gram matrix of (1, 0, 0), (1, 1e-5, 0), (0, 1, 1): the second column keeps only 1e-10 of its
  // sum of squares after the first, so no multiplier is taken under that pivot.
  Eigen::MatrixXd near(3, 3), near_l(3, 3);
  near << 1, 1, 0, 1, 1 + 1e-10, 1e-5, 0, 1e-5, 2;
  near_l << 1, 0, 0, 1, 1, 0, 0, 0, 1;
  const std::vector<Case> cases = {
      {"relative pivot below 1e-6: no multiplier", near, near_l},
      {"the same in other units", 1e-8 * near, near_l},
      {"multiplier below 1e-6 cleared", m2(1, 1e-7, 1e-7, 1), m2(1, 0, 0, 1)},
      {"plain", m2(4, 2, 2, 1), m2(1, 0, 0.5, 1)},
      {"small diagonal, large correlation", m2(1e-7, 1e-4, 1e-4, 2), m2(1, 0, 1000, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(doolittle_l(c.a).isApprox(c.l, 1e-15)) << doolittle_l(c.a);
  }
}

TEST(DoolittleL, FactorsAPositiveDefiniteMatrix) {
  Eigen::MatrixXd b(4, 4);
  b << 2, 1, 0, 3, 1, 4, 1, 0, 0, 1, 5, 2, 3, 0, 2, 6;
  const Eigen::MatrixXd a = b * b.transpose();
  const Eigen::MatrixXd l = doolittle_l(a);
  EXPECT_TRUE(l.isLowerTriangular());
  EXPECT_TRUE((l.diagonal().array() == 1.0).all());
  // U = L^-1 A must be upper triangular.
  const Eigen::MatrixXd u = l.triangularView<Eigen::UnitLower>().solve(a);
  EXPECT_LE(u.triangularView<Eigen::StrictlyLower>().toDenseMatrix().cwiseAbs().maxCoeff(),
            1e-12 * a.norm());
  // Columns in other units: D A D = (D L D^-1)(D U D).
  const Eigen::Vector4d d(1e-4, 1, 1e3, 0.5);
  const Eigen::MatrixXd scaled = doolittle_l(d.asDiagonal() * a * d.asDiagonal());
  EXPECT_TRUE(scaled.isApprox(d.asDiagonal() * l * d.cwiseInverse().asDiagonal(), 1e-12));
  EXPECT_THROW(doolittle_l(Eigen::MatrixXd(2, 3)), Fault);
}

TEST(Rounding, ZapsmallKeepsSevenDigitsZapOnlyClearsResidue) {
  Eigen::MatrixXd m(2, 2);
  m << 1, 1e-9, 0.12345678901, -3;
  Eigen::MatrixXd small = m;
  zapsmall(linalg::mut_view_of(small));
  Eigen::MatrixXd want(2, 2);
  want << 1, 0, 0.123457, -3;
  EXPECT_EQ(small, want);

  Eigen::MatrixXd zapped = m;
  zap(linalg::mut_view_of(zapped));
  want << 1, 0, 0.12345678901, -3;
  EXPECT_EQ(zapped, want);

  Eigen::MatrixXd negative(1, 2);
  negative << -1e-9, 2;
  zap(linalg::mut_view_of(negative));
  EXPECT_FALSE(std::signbit(negative(0, 0))) << "zap writes +0";

  // Both roundings take an entry a hair below a half at the 7th digit for the half, so the
  // entry zapsmall keeps is one zap keeps too (and the two hypotheses keep their rank).
  Eigen::MatrixXd half(1, 2);
  half << 1, 4.99995e-8;
  Eigen::MatrixXd half_small = half;
  zapsmall(linalg::mut_view_of(half_small));
  EXPECT_EQ(half_small(0, 1), 1e-7);
  Eigen::MatrixXd half_zapped = half;
  zap(linalg::mut_view_of(half_zapped));
  EXPECT_EQ(half_zapped(0, 1), 4.99995e-8);
}

TEST(Rounding, LeavesDegenerateMatricesAlone) {
  Eigen::MatrixXd with_nan(1, 3);
  with_nan << kNaN, 2.123456789, 1e-9;
  zapsmall(linalg::mut_view_of(with_nan));
  EXPECT_TRUE(std::isnan(with_nan(0, 0)));
  EXPECT_EQ(with_nan(0, 1), 2.123457);
  EXPECT_EQ(with_nan(0, 2), 0.0);

  struct Case {
    const char* what;
    Eigen::MatrixXd m;
  };
  std::vector<Case> cases = {{"all zero", Eigen::MatrixXd::Zero(2, 2)},
                             {"all NaN", Eigen::MatrixXd::Constant(2, 2, kNaN)},
                             {"empty", Eigen::MatrixXd(0, 3)},
                             {"infinite entry", Eigen::MatrixXd(1, 2)},
                             {"largest entry subnormal", Eigen::MatrixXd(1, 2)}};
  cases[3].m << std::numeric_limits<double>::infinity(), 1e-12;
  cases[4].m << 1e-310, 3e-311;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto rounding : {zap, zapsmall}) {
      Eigen::MatrixXd m = c.m;
      rounding(linalg::mut_view_of(m));
      EXPECT_TRUE(m.cwiseEqual(c.m).count() + m.array().isNaN().count() == m.size());
    }
  }
}

TEST(Rounding, WorksOnAStridedBlock) {
  RowMatrix big(3, 3);
  big << 5, 1e-9, 7, 0.33333333333, 2, 8, 9, 9, 9;
  zapsmall(linalg::mut_view_of(big.topLeftCorner(2, 2)));
  RowMatrix want(3, 3);
  want << 5, 0, 7, 0.333333, 2, 8, 9, 9, 9;
  EXPECT_EQ(big, want);
}

TEST(ColumnTools, UntouchedColumns) {
  Eigen::MatrixXd m(2, 4);
  m << 1, 0, -0.0, kNaN, 2, -0.0, 0, 0;
  EXPECT_EQ(untouched_columns(linalg::view_of(m)), (std::vector<std::size_t>{1, 2}));
  Eigen::MatrixXd none(0, 3);
  EXPECT_EQ(untouched_columns(linalg::view_of(none)), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ColumnTools, NullDirections) {
  Eigen::MatrixXd full(2, 2);
  full << 1, 2, 3, 4;
  auto n_full = null_directions(linalg::view_of(full));
  ASSERT_TRUE(n_full.has_value());
  EXPECT_EQ(n_full->rows(), 2);
  EXPECT_EQ(n_full->cols(), 0);

  Eigen::MatrixXd diff(1, 2);
  diff << 1, -1;
  auto n_diff = null_directions(linalg::view_of(diff));
  ASSERT_TRUE(n_diff.has_value());
  ASSERT_EQ(n_diff->cols(), 1);
  EXPECT_NEAR(std::abs((*n_diff)(0, 0)), std::sqrt(0.5), 1e-15);
  EXPECT_NEAR((*n_diff)(0, 0), (*n_diff)(1, 0), 1e-15);

  Eigen::MatrixXd no_rows(0, 3);
  auto n_all = null_directions(linalg::view_of(no_rows));
  ASSERT_TRUE(n_all.has_value());
  ASSERT_EQ(n_all->cols(), 3);
  EXPECT_TRUE((n_all->transpose() * *n_all).isIdentity(1e-14));

  Eigen::MatrixXd no_cols(2, 0);
  auto n_none = null_directions(linalg::view_of(no_cols));
  ASSERT_TRUE(n_none.has_value());
  EXPECT_EQ(n_none->size(), 0);

  Eigen::MatrixXd with_nan(1, 2);
  with_nan << 1, kNaN;
  auto refused = null_directions(linalg::view_of(with_nan));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kNullDirectionsRefused);
}

TEST(ColumnTools, NullBasisColumnSelection) {
  RowMatrix m(2, 3);
  m << 1, 2, 3, 4, 5, 6;
  const std::vector<std::size_t> cols = {2, 0};
  Eigen::MatrixXd want(2, 2);
  want << 3, 1, 6, 4;
  EXPECT_EQ(type3_null_basis(linalg::view_of(m), cols), want);
  const std::vector<std::size_t> beyond = {3};
  EXPECT_THROW(type3_null_basis(linalg::view_of(m), beyond), Fault);
}

TEST(DesignMake, ContainmentOfTerms) {
  struct Case {
    const char* formula;
    std::vector<std::vector<std::size_t>> containers;
  };
  const std::vector<Case> cases = {
      {"y ~ f * g", {{2}, {2}, {}}},
      // x:f contains x (numeric lists [x] and [x]) but not f ([] and [x]).
      {"y ~ x * f", {{2}, {}, {}}},
      // Without f before it, x enters x:f uncoded: x:f has no coded x and does not contain x.
      {"y ~ x + x:f", {{}, {}}},
      // f enters f:g uncoded (no g before it): f:g's coded variables are {g} only.
      {"y ~ f + f:g", {{}, {}}},
      {"y ~ f * g * h", {{3, 4, 6}, {3, 5, 6}, {4, 5, 6}, {6}, {6}, {6}, {}}},
      {"y ~ x * f * g", {{3, 4, 6}, {5}, {5}, {6}, {6}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const Lowered lowered = lower(c.formula);
    const auto kept = all_columns(lowered);
    const Design design = Design::make(lowered, kept);
    EXPECT_EQ(design.containers, c.containers);
    // Every kept column but the intercept belongs to exactly one term.
    std::size_t owned = 0;
    for (const auto& cols : design.cols) owned += cols.size();
    EXPECT_EQ(owned, lowered.p - 1);
  }
}

TEST(DesignMake, CrossProductAndColumnsOverKeptPositions) {
  const Lowered lowered = lower("y ~ x + f");  // (Intercept) x fB fC
  const std::vector<std::size_t> kept = {0, 1, 3};
  const Design design = Design::make(lowered, kept);
  Eigen::MatrixXd x_k(18, 3);
  for (Eigen::Index i = 0; i < 18; ++i) {
    for (Eigen::Index s = 0; s < 3; ++s) x_k(i, s) = lowered.x[i * 4 + kept[s]];
  }
  EXPECT_TRUE(design.xtx().isApprox(x_k.transpose() * x_k, 1e-14));
  EXPECT_EQ(design.cols, (std::vector<std::vector<std::size_t>>{{1}, {2}}));

  // Rows over kept positions land at the kept columns; entries beyond k are ignored.
  const TermHypothesis h = design.hypothesis("f", {{1, 2, 3, 99}, {4}});
  RowMatrix want(2, 4);
  want << 1, 2, 0, 3, 4, 0, 0, 0;
  EXPECT_EQ(h.label, "f");
  EXPECT_EQ(h.l, want);

  const std::vector<std::size_t> beyond = {0, 4};
  EXPECT_THROW(Design::make(lowered, beyond), Fault);
}

TEST(DesignMake, TheFitsTriangleServesEveryConstruction) {
  // The fit hands on the triangle of its kept columns from the aliasing test. Without an aliased
  // column it is the design's own fold and every construction is unchanged bit for bit; with one
  // (xs is x times 1e-4, z is zero) it is reflected from the fold of every column and the
  // hypotheses agree to rounding. A triangle of other columns is not read.
  struct Case {
    std::string formula;
    bool aliased;
  };
  const std::vector<Case> cases = {{"y ~ h + x * f", false},
                                   {"y ~ f * g + x", false},
                                   {"y ~ x + xs + f * g", true},
                                   {"y ~ z + h + x * f", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const Lowered own = lower(c.formula);
    const fit::common::AliasedColumns found = fit::common::find_aliased(own.x, own.n, own.p);
    const std::vector<std::size_t> kept = found.kept.columns;
    ASSERT_EQ(kept.size() < own.p, c.aliased);
    Lowered handed = own;
    handed.triangle = std::make_shared<const linalg::QrTriangle>(found.kept);
    const auto pairs = {
        std::pair{Design::make(own, kept).type1(), Design::make(handed, kept).type1()},
        std::pair{type2_xtx(own, kept), type2_xtx(handed, kept)},
        std::pair{type3_with(own, kept, zapsmall), type3_with(handed, kept, zapsmall)},
        std::pair{type3_with(own, kept, zap), type3_with(handed, kept, zap)}};
    for (const auto& [a, b] : pairs) {
      if (!c.aliased) {
        expect_equal_hypotheses(a, b);
        continue;
      }
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t t = 0; t < a.size(); ++t) {
        SCOPED_TRACE(a[t].label);
        ASSERT_EQ(a[t].l.rows(), b[t].l.rows());
        if (a[t].l.rows() == 0) continue;
        EXPECT_LE((a[t].l - b[t].l).cwiseAbs().maxCoeff(), 1e-9 * a[t].l.cwiseAbs().maxCoeff());
      }
    }
    // Another kept list (the last kept column left out) factors its own columns.
    const std::vector<std::size_t> fewer(kept.begin(), kept.end() - 1);
    expect_equal_hypotheses(type3_with(own, fewer, zapsmall), type3_with(handed, fewer, zapsmall));
  }
}

TEST(SmallModels, OneTermOrOneKeptColumnFallsBackToTypeOne) {
  struct Case {
    const char* formula;
    std::vector<std::size_t> kept;  // empty: all columns
  };
  const std::vector<Case> cases = {{"y ~ f", {}}, {"y ~ x + f", {1}}, {"y ~ 0 + x", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const Lowered lowered = lower(c.formula);
    const auto kept = c.kept.empty() ? all_columns(lowered) : c.kept;
    const auto type1 = Design::make(lowered, kept).type1();
    expect_equal_hypotheses(type2_xtx(lowered, kept), type1);
    expect_equal_hypotheses(type3_with(lowered, kept, zapsmall), type1);
  }
  // Type II from the covariance still builds its own rows: unit rows without containers.
  const Lowered lowered = lower("y ~ f");
  const auto kept = all_columns(lowered);
  const auto hs = type2_vcov(lowered, kept, some_vcov(lowered.p));
  RowMatrix want(2, 3);
  want << 0, 1, 0, 0, 0, 1;
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].l, want);
}

TEST(TypeTwo, NumericByFactorContainment) {
  // (Intercept) x fB fC x:fB x:fC
  const Lowered lowered = lower("y ~ x * f");
  const auto kept = all_columns(lowered);
  const auto vcov = some_vcov(lowered.p);
  const auto from_vcov = type2_vcov(lowered, kept, vcov);
  const auto from_xtx = type2_xtx(lowered, kept);
  ASSERT_EQ(from_vcov.size(), 3u);
  ASSERT_EQ(from_xtx.size(), 3u);
  // From the covariance, x:f contains f: f's rows are adjusted through the x:f columns.
  EXPECT_NE(from_vcov[1].l.rightCols(2).cwiseAbs().sum(), 0.0);
  // From X'X, x:f does not contain f: f gets unit rows, as does x:f in both.
  RowMatrix f_rows(2, 6), xf_rows(2, 6);
  f_rows << 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0;
  xf_rows << 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1;
  EXPECT_EQ(from_xtx[1].l, f_rows);
  EXPECT_EQ(from_xtx[2].l, xf_rows);
  EXPECT_EQ(from_vcov[2].l, xf_rows);

  // Row j of f from the covariance: e_j - V_CC^-1 V_CT over the containing columns C.
  const std::vector<std::size_t> c = {4, 5};
  Eigen::Matrix2d v_cc;
  Eigen::Matrix2d v_ct;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      v_cc(a, b) = vcov[c[a]][c[b]];
      v_ct(a, b) = vcov[c[a]][2 + b];
    }
  }
  const Eigen::Matrix2d x = v_cc.llt().solve(v_ct);
  for (int j = 0; j < 2; ++j) {
    for (int a = 0; a < 2; ++a) EXPECT_NEAR(from_vcov[1].l(j, c[a]), -x(a, j), 1e-14);
  }
}

// Row spaces of a and b agree (equal rank, each inside the other), to rounding.
void expect_same_row_space(const RowMatrix& a, const RowMatrix& b) {
  Eigen::MatrixXd stacked(a.rows() + b.rows(), a.cols());
  stacked << a, b;
  auto rank = [](const Eigen::MatrixXd& m) {
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(m);
    const auto& s = svd.singularValues();
    Eigen::Index r = 0;
    while (r < s.size() && s[r] > 1e-9 * s[0]) ++r;
    return r;
  };
  EXPECT_EQ(rank(a), rank(b)) << a << "\nvs\n" << b;
  EXPECT_EQ(rank(stacked), rank(a)) << a << "\nvs\n" << b;
}

// The constructions built from the design alone (not from a covariance), by name.
using Construction = std::vector<TermHypothesis> (*)(const Lowered&, std::span<const std::size_t>);
std::vector<std::pair<const char*, Construction>> design_constructions() {
  return {{"type I",
           [](const Lowered& l, std::span<const std::size_t> k) { return Design::make(l, k).type1(); }},
          {"type II from X'X", type2_xtx},
          {"type III",
           [](const Lowered& l, std::span<const std::size_t> k) { return type3_with(l, k, zapsmall); }},
          {"type III, unrounded",
           [](const Lowered& l, std::span<const std::size_t> k) { return type3_with(l, k, zap); }}};
}

// The units of a covariate do not change the hypotheses: with xs = 1e-4 x (so b_xs = 1e4 b_x),
// L_xs D^-1 is L_x up to row space (X_s = X D, so L b = L D b_s), D holding 1e-4 at the columns
// that carry x.
TEST(TypeTwo, HypothesesDoNotDependOnTheUnitsOfACovariate) {
  const Lowered plain = lower("y ~ h + x * f");
  const Lowered scaled = lower("y ~ h + xs * f");
  const auto kept = all_columns(plain);
  Eigen::VectorXd d = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(plain.p));
  for (std::size_t j = 0; j < plain.p; ++j) {
    if (plain.names[j].find('x') != std::string::npos) d[static_cast<Eigen::Index>(j)] = 1e-4;
  }
  for (const auto& [what, construction] : design_constructions()) {
    SCOPED_TRACE(what);
    const auto a = construction(plain, kept);
    const auto b = construction(scaled, kept);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
      SCOPED_TRACE(a[t].label);
      const RowMatrix mapped = b[t].l * d.cwiseInverse().asDiagonal();
      expect_same_row_space(a[t].l, mapped);
    }
  }
}

// Nor does the origin of a covariate outside the term: with xo = x + c (X_o = X M, M adding c
// times the intercept to x's column), L_o = L M, and the rows of every other term are zero at
// the intercept, so they are the same rows entry by entry. A Doolittle factor of X'X took the
// small pivot of xo after the intercept (about (sd / c)^2 of its diagonal) for zero and left xo
// out of the adjustment; the type III solve on X'X left residue of size (c / sd)^2 eps.
TEST(AllTypes, OtherTermsDoNotDependOnTheOriginOfACovariate) {
  const Lowered plain = lower("y ~ h + f * g + x");
  const Lowered far = lower("y ~ h + f * g + xo");
  const auto kept = all_columns(plain);
  for (const auto& [what, construction] : design_constructions()) {
    SCOPED_TRACE(what);
    const auto a = construction(plain, kept);
    const auto b = construction(far, kept);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t + 1 < a.size(); ++t) {  // every term but x, the last
      SCOPED_TRACE(a[t].label);
      ASSERT_EQ(a[t].l.rows(), b[t].l.rows());
      ASSERT_GT(a[t].l.rows(), 0);
      EXPECT_LE((a[t].l - b[t].l).cwiseAbs().maxCoeff(), 1e-8 * a[t].l.cwiseAbs().maxCoeff())
          << a[t].l << "\nvs\n" << b[t].l;
    }
  }
}

TEST(Degenerate, TermWithoutKeptColumnsHasNoRows) {
  const Lowered lowered = lower("y ~ x + f * g");         // (Intercept) x fB fC gY fB:gY fC:gY
  const std::vector<std::size_t> kept = {0, 1, 4, 5, 6};  // f's columns aliased
  const auto vcov = some_vcov(lowered.p);
  for (const auto& hs : {Design::make(lowered, kept).type1(), type2_vcov(lowered, kept, vcov),
                         type2_xtx(lowered, kept), type3_with(lowered, kept, zapsmall)}) {
    ASSERT_EQ(hs.size(), 4u);
    EXPECT_EQ(hs[1].label, "f");
    EXPECT_EQ(hs[1].l.rows(), 0);
    EXPECT_EQ(hs[1].l.cols(), 7);
    EXPECT_GT(hs[3].l.rows(), 0);
  }
}

TEST(Degenerate, FailedFactorisationsGiveNaNOrNoRows) {
  // z is all zero, so X'X is singular: type III gives every term no rows.
  const Lowered lowered = lower("y ~ x + z");
  const auto kept = all_columns(lowered);
  for (const TermHypothesis& h : type3_with(lowered, kept, zapsmall)) {
    EXPECT_EQ(h.l.rows(), 0) << h.label;
  }
  // A covariance block of the containing columns that is not positive definite: NaN there.
  const Lowered fg = lower("y ~ f * g");
  const auto all = all_columns(fg);
  auto vcov = some_vcov(fg.p);
  for (std::size_t i = 4; i < 6; ++i) {
    for (std::size_t j = 0; j < fg.p; ++j) vcov[i][j] = vcov[j][i] = 0.0;
  }
  const auto hs = type2_vcov(fg, all, vcov);
  EXPECT_EQ(hs[0].l(0, 1), 1.0);
  EXPECT_TRUE(std::isnan(hs[0].l(0, 4)));
  EXPECT_TRUE(std::isnan(hs[0].l(1, 5)));
  EXPECT_EQ(hs[0].l(0, 3), 0.0);
}

TEST(Degenerate, CoefficientMissingFromTheReferenceDesignIsAFault) {
  Lowered lowered = lower("y ~ x + f");
  ASSERT_EQ(lowered.rdx.names[3], "fB");  // (Intercept) x fA fB fC
  ASSERT_EQ(lowered.rdx.design_columns, (std::vector<std::uint32_t>{0, 1, 3, 4}));
  lowered.rdx.design_columns[2] = 5;  // beyond Z
  const auto kept = all_columns(lowered);
  try {
    type3_with(lowered, kept, zapsmall);
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.text(), "design column fB is not an rdX column");
  }
}

}  // namespace
}  // namespace veltra::formula::hypotheses
