/*
 * Checks the helpers that turn a finished fit into what the caller sees, plus one call of the full
 * entry point. Covariances are compared with an explicit matrix inverse mapped by a hand-built
 * matrix T from standardized to caller coefficients. The covariance matrix also feeds the residual
 * degrees of freedom, where it can be handed in ready-made. The remaining cases build small
 * records by hand, so that flags, masks and block orders have known answers. NaN marks entries
 * that were not requested or could not be computed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>

#include "fault.h"
#include "fit/assembly.h"
#include "fit/fit.h"

namespace veltra {
namespace {

TEST(VcovFromChol, ListedCoefficientsOnTheCallersScale) {
  Eigen::MatrixXd l(3, 3);
  l << 2, 0, 0, 0.5, 1.5, 0, -0.3, 0.2, 0.8;
  // The factor is lower triangular and stands for L L', so the unscaled covariance is the inverse
  // of that product, not of L.
  const Eigen::MatrixXd inv = (l * l.transpose()).inverse();
  const auto identity = standardize::ColumnScaling::identity_for(3);
  // The list is unsorted and holds 9, which is no column of a 3-column design. Results still land
  // at their own column numbers, and the stray index is ignored.
  const std::vector<std::uint32_t> skip_one = {2, 0, 9};
  const auto v = fit::common::vcov_from_chol(linalg::view_of(l), 3, skip_one, identity, 2.0);
  for (int i : {0, 2}) {
    for (int j : {0, 2}) EXPECT_NEAR(v[i][j], 2.0 * inv(i, j), 1e-14);
  }
  // Column 1 was not listed, so its whole row and column are NaN, including its covariances with
  // listed columns.
  for (int j = 0; j < 3; ++j) {
    EXPECT_TRUE(std::isnan(v[1][j]));
    EXPECT_TRUE(std::isnan(v[j][1]));
  }

  // Intercept 0 and a centred, scaled column 1: T maps standardized to caller coefficients.
  auto scaling = standardize::ColumnScaling::identity_for(3);
  // With x_std = (x - 4) / 2 = x / 2 - 2, the fit b0 + b1 * x_std equals (b0 - 2 b1) + (b1 / 2) x.
  // That gives T its two entries, -2 in the intercept row and 0.5 on the diagonal; shift is centre
  // / scale.
  scaling.intercept = 0;
  scaling.centre[1] = 4.0;
  scaling.scale[1] = 2.0;
  scaling.shift[1] = 2.0;
  scaling.identity = false;
  Eigen::MatrixXd t = Eigen::MatrixXd::Identity(3, 3);
  t(0, 1) = -2.0;
  t(1, 1) = 0.5;
  const Eigen::MatrixXd want = t * inv * t.transpose();
  const std::vector<std::uint32_t> all = {0, 1, 2};
  const auto w = fit::common::vcov_from_chol(linalg::view_of(l), 3, all, scaling, 1.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(w[i][j], want(i, j), 1e-13);
  }

  // One zero pivot makes L L' singular, and the whole result becomes NaN, not just the row of the
  // bad column.
  Eigen::MatrixXd singular = l;
  singular(1, 1) = 0.0;
  const auto s = fit::common::vcov_from_chol(linalg::view_of(singular), 3, all, identity, 1.0);
  for (const auto& row : s) {
    for (double e : row) EXPECT_TRUE(std::isnan(e));
  }
}

TEST(VcovFromChol, WideFactorAgreesWithTheInverse) {
  // 90 columns (wider than one block of the solves), intercept 0 and scaled, centred columns;
  // the listed subset and the restriction of every column's covariance agree.
  constexpr int p = 90;
  Eigen::MatrixXd l = Eigen::MatrixXd::Zero(p, p);
  for (int j = 0; j < p; ++j) {
    // The diagonal stays between 0.5 and 1.5, so no pivot vanishes and the explicit inverse
    // exists.
    l(j, j) = 1.0 + 0.5 * std::cos(j);
    for (int i = j + 1; i < p; ++i) l(i, j) = 0.3 * std::sin(1.3 * i + 0.7 * j * j);
  }
  const Eigen::MatrixXd inv = (l * l.transpose()).inverse();
  auto scaling = standardize::ColumnScaling::identity_for(p);
  scaling.intercept = 0;
  Eigen::MatrixXd t = Eigen::MatrixXd::Identity(p, p);
  // For j = 10 the scale is 2 and the shift -0.5, so T holds 0.5 on the diagonal and +0.5 in the
  // intercept row. The expected matrix uses scale and shift only; centre is not set here.
  for (int j = 1; j < p; ++j) {
    scaling.scale[j] = 1.0 + 0.1 * j;
    scaling.shift[j] = 0.05 * j - 1.0;
    t(j, j) = 1.0 / scaling.scale[j];
    t(0, j) = -scaling.shift[j];
  }
  scaling.identity = false;
  const Eigen::MatrixXd want = 3.0 * t * inv * t.transpose();
  const std::vector<std::uint32_t> all = fit::common::all_columns(p);
  const auto v = fit::common::vcov_from_chol(linalg::view_of(l), p, all, scaling, 3.0);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      EXPECT_NEAR(v[i][j], want(i, j), 1e-10 * (1.0 + std::abs(want(i, j)))) << i << " " << j;
    }
  }
  // Out of order again, with 200 beyond the 90 columns; 64 and 77 lie far to the right of 0 and 5.
  const std::vector<std::uint32_t> some = {77, 0, 5, 200, 64};
  const auto listed = fit::common::vcov_from_chol(linalg::view_of(l), p, some, scaling, 3.0);
  const auto restricted = fit::common::listed_vcov(v, some);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      const bool shown = (i == 77 || i == 0 || i == 5 || i == 64) &&
                         (j == 77 || j == 0 || j == 5 || j == 64);
      // An entry is a number only if both its row and its column are listed; the direct route and
      // the masked full matrix must agree on that pattern.
      EXPECT_EQ(std::isnan(listed[i][j]), !shown);
      EXPECT_EQ(std::isnan(restricted[i][j]), !shown);
      if (shown) {
        EXPECT_NEAR(listed[i][j], restricted[i][j], 1e-12 * (1.0 + std::abs(want(i, j))));
      }
    }
  }
  // The ready covariance v is passed in, and 200 rows less 90 columns leave 110 degrees of
  // freedom.
  auto [df, state] =
      fit::common::residual_df(linalg::view_of(l), 200, p, scaling, some, true, 3.0, &v);
  EXPECT_EQ(df[64], 110.0);
  // Columns 3 and 4 are not targets, yet the state holds their covariance: the target list limits
  // df, not beta_cov.
  EXPECT_EQ(state.beta_cov(3, 4), v[3][4]);
}

TEST(ResidualDf, MoreColumnsThanRowsGiveNegativeDf) {
  const Eigen::MatrixXd l = Eigen::MatrixXd::Identity(3, 3);
  const std::vector<std::uint32_t> targets = {0, 2};
  auto [df, state] = fit::common::residual_df(linalg::view_of(l), 2, 3,
                                              standardize::ColumnScaling::identity_for(3), targets,
                                              true, 1.0);
  // 2 rows less 3 columns is -1, reported as it is, neither clamped to zero nor turned into NaN.
  EXPECT_EQ(df[0], -1.0);
  // NaN here means "not a target", which keeps it distinct from the negative count.
  EXPECT_TRUE(std::isnan(df[1]));
  EXPECT_EQ(df[2], -1.0);
  EXPECT_EQ(state.resid_df, -1.0);
  EXPECT_EQ(state.beta_cov(1, 1), 1.0);
}

TEST(MaterializeDiagnostics, PinnedBlocksNotesAndBoundary) {
  fit::FitDiagnostics record;
  record.boundary_hit = 1;
  record.separated = true;
  record.ill_conditioned = true;
  record.min_pivot = 1e-13;
  record.min_pivot_col = 2;
  record.pirls_final_eval = true;
  // Block lengths 3, 1 and 6 are packed triangles, q(q+1)/2 entries for q = 2, 1 and 3, so the
  // diagonals number 0-1, 2 and 3-5.
  const std::vector<std::vector<double>> blocks = {{1, 2, 3}, {4}, {1, 2, 3, 4, 5, 6}};

  auto none = fit::common::materialize_diagnostics(record, 2, blocks);
  // With no snapped diagonal the list is empty, not filled with false, so readers must not index
  // it by block without checking. A boundary_hit of 1 alone still reports the fit as singular.
  EXPECT_TRUE(none.pinned.empty());
  EXPECT_TRUE(none.singular);
  EXPECT_EQ(none.aliased, (std::vector<bool>{false, false}));
  ASSERT_EQ(none.notes.size(), 3u);  // fixed order, whatever order the flags were set in
  EXPECT_EQ(fit::kind_text(none.notes[0]), "ill_conditioned");
  EXPECT_EQ(std::get<fit::note::IllConditioned>(none.notes[0]).columns,
            std::vector<std::uint32_t>{2});
  EXPECT_EQ(fit::kind_text(none.notes[1]), "pirls_exhausted");
  EXPECT_EQ(fit::kind_text(none.notes[2]), "separated");

  record.snapped_mask = 0b100010;  // diagonals 1 and 5, counted across blocks of 2, 1 and 3
  auto pinned = fit::common::materialize_diagnostics(record, 2, blocks);
  EXPECT_EQ(pinned.pinned, (std::vector<std::vector<bool>>{{false, true}, {false}, {false, false, true}}));

  // A value outside 0 to 2 must fault, not pass as some boundary state.
  record.boundary_hit = 3;
  try {
    fit::common::materialize_diagnostics(record, 2, blocks);
    ADD_FAILURE() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(),
              "internal error: entered unreachable code: FitDiagnostics::boundary_hit is 0/1/2, "
              "got 3");
  }
}

TEST(UnpermuteFit, RestoresTheCallersGroupingOrder) {
  // Fitted with extra grouping 0 in the primary position: blocks of 9, 5 and 4 levels.
  fit::Fit f;
  // The sizes differ on purpose: swapping the first two blocks moves the offsets inside ranef too,
  // so an element-by-element swap would fail. Each value is 100 * block + level, which shows where
  // it came from.
  f.ranef_levels = {9, 5, 4};
  for (int b = 0; b < 3; ++b) {
    for (std::size_t l = 0; l < f.ranef_levels[b]; ++l) f.ranef.push_back(100 * b + l);
  }
  f.tau2 = {0.0, 1.0, 2.0};
  f.varcorr = {{0.0}, {1.0}, {2.0}};
  f.diagnostics.pinned = {{true}, {false}, {false}};
  fit::common::unpermute_fit(0, f);
  EXPECT_EQ(f.ranef_levels, (std::vector<std::size_t>{5, 9, 4}));
  ASSERT_EQ(f.ranef.size(), 18u);
  // The old second block (100 to 104) now fills places 0 to 4, the old first block places 5 to 13,
  // and the third stays at 14.
  EXPECT_EQ(f.ranef[0], 100.0);
  EXPECT_EQ(f.ranef[4], 104.0);
  EXPECT_EQ(f.ranef[5], 0.0);
  EXPECT_EQ(f.ranef[14], 200.0);
  EXPECT_EQ(f.tau2, (std::vector<double>{1.0, 0.0, 2.0}));
  EXPECT_EQ(f.varcorr[0], std::vector<double>{1.0});
  EXPECT_EQ(f.diagnostics.pinned[1], std::vector<bool>{true});
  // An empty optional vector has no entries to reorder and must stay empty.
  EXPECT_TRUE(f.stddev_se.empty());
}

TEST(FitEntry, RandomSlopeOnAnAliasedColumnIsNotFitted) {
  // Columns 1, x, z, x + z with a random slope on the aliased column; the group codes are
  // never examined (they are empty here).
  std::vector<double> x;
  std::vector<double> y;
  for (int i = 0; i < 12; ++i) {
    const double a = std::sin(i), b = std::cos(3.0 * i);
    // Rows are stored one after another, four values each; the last is the exact sum of the two
    // before it, so column 3 is the one flagged.
    x.insert(x.end(), {1.0, a, b, a + b});
    y.push_back(a - b);
  }
  spec::ReStructure re;
  re.primary_slopes = {3};
  for (const bool satterthwaite : {true, false}) {
    fit::FitOptions options = fit::FitOptions::for_design(4);
    options.satterthwaite = satterthwaite;
    const fit::Fit f = fit::fit_warm(x, y, 12, 4, spec::ModelSpec{re, spec::Family::gaussian()},
                                     ids::GroupIds{}, std::nullopt, options);
    EXPECT_EQ(f.diagnostics.aliased, (std::vector<bool>{false, false, false, true}));
    // Every coefficient is NaN, also those of the three columns that are not aliased.
    for (double b : f.beta) EXPECT_TRUE(std::isnan(b));
    // Even without a fit the variance part keeps its size: 3 is q(q+1)/2 for q = 2, an intercept
    // and one slope.
    EXPECT_EQ(f.tau2.size(), 3u);
    EXPECT_FALSE(f.diagnostics.converged);
    EXPECT_EQ(f.diagnostics.boundary, fit::kBoundaryNoOptimum);
    EXPECT_EQ(f.objective, fit::kObjectiveReml);
    EXPECT_TRUE(f.reml);
    EXPECT_EQ(f.nobs, 12u);
    // The record is present even when the pass is switched off; callers must read its status, not
    // its presence.
    ASSERT_TRUE(f.satterthwaite.has_value());
    EXPECT_EQ(f.satterthwaite->status, satterthwaite ? lmm::satterthwaite::kStatusFailed
                                                     : lmm::satterthwaite::kStatusSwitchedOff);
    // The one note says why nothing was fitted, with or without the Satterthwaite pass.
    ASSERT_EQ(f.diagnostics.notes.size(), 1u);
    EXPECT_EQ(std::get<fit::note::FailureCause>(f.diagnostics.notes[0]).what,
              "a random slope's column is aliased");
  }
}

}  // namespace
}  // namespace veltra
