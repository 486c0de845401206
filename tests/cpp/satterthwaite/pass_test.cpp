// The Satterthwaite pass on fitted linear mixed models: per-coefficient df and p-values against
// lmerTest (tests/reference/satterthwaite.R), the route each design takes, the kernel left as the
// fit left it, and the switched-off, failed and partial-target outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fit/dispatch.h"
#include "fit/fit.h"
#include "common/factors.h"
#include "common/reference.h"
#include "lmm/satterthwaite.h"
#include "orchestrate/request.h"
#include "spec/model.h"

namespace veltra {
namespace {

using testing::Columns;
using testing::factor_of;
using testing::read_csv;

namespace sw = lmm::satterthwaite;




// One fitted model of the tests. `name` picks both satterthwaite/<name>.csv and the lmerTest
// results file satterthwaite/<name>_results.txt; `numeric` and `factors` list the CSV columns
// passed to the table, so each variable of the formula has to appear in one of them.
struct Design {
  std::string name;
  std::string formula;
  std::vector<std::string> numeric;
  std::vector<std::string> factors;
  bool gradient_route;  // the dense kernel's group regressions serve this design
};

// The order matters: the boundary test takes entry 5 and the switched-off test takes the first
// entry, so new designs belong at the end.
const std::vector<Design>& designs() {
  static const std::vector<Design> d = {
      {"intercept", "y ~ x + (1 | g)", {"y", "x"}, {"g"}, false},
      {"slope", "y ~ x + z + (1 + x | g)", {"y", "x", "z"}, {"g"}, true},
      {"nested", "y ~ x + (1 | g/s)", {"y", "x"}, {"g", "s"}, false},
      {"crossed", "y ~ x + (1 | g) + (1 | f)", {"y", "x"}, {"g", "f"}, false},
      {"weights", "y ~ x + (1 + x | g)", {"y", "x"}, {"g"}, true},
      {"boundary", "y ~ x + (1 | g)", {"y", "x"}, {"g"}, false},
      // The sparse kernel: an extra grouping with a slope, and more than 500 crossed levels.
      {"crossed_slope", "y ~ x + (1 | g) + (1 + x | f)", {"y", "x"}, {"g", "f"}, false},
      {"crossed_many", "y ~ x + (1 | g) + (1 | f)", {"y", "x"}, {"g", "f"}, false},
  };
  return d;
}

// Runs the road from CSV to lowered request: read the columns, build the table, lower the formula.
// Failures at either stage are thrown as std::runtime_error, which gtest reports as a failure of
// the calling test.
orchestrate::Prepared prepare(const Design& d, bool reml, bool satterthwaite) {
  const Columns data = read_csv("satterthwaite/" + d.name + ".csv");
  orchestrate::NumericColumnMap numeric;
  for (const auto& n : d.numeric) numeric.emplace_back(n, data.at(n));
  orchestrate::FactorColumnMap factors;
  for (const auto& f : d.factors) factors.emplace_back(f, factor_of(data.at(f)));
  auto table = orchestrate::table_of(numeric, factors);
  if (!table) throw std::runtime_error(table.error());
  // The data decide on weights, not the formula or the Design: a CSV with a column `w` is fitted
  // with it as prior weights, any other without.
  std::optional<std::vector<double>> weights;
  if (data.count("w") != 0) weights = data.at("w");
  auto prepared = orchestrate::lower_with(d.formula, *table, spec::Family::gaussian(), "hessian", 1,
                                          std::nullopt, weights, std::nullopt, satterthwaite, reml);
  if (!prepared) throw std::runtime_error(prepared.error());
  return std::move(*prepared);
}

// The reference goes second and must be non-zero, since it is the divisor. A NaN in `a` gives NaN,
// and EXPECT_LT then fails, so a missing df cannot slip through.
double relative(double a, double b) { return std::abs(a - b) / std::abs(b); }

// Checks two ways to the same numbers against one reference: the df stored in `coef_df` and the df
// and p-value that `contrast_t` computes for a single coefficient. Results are keyed by criterion,
// as in df_REML and p_ML.
TEST(SatterthwaitePass, DfAndPValuesMatchLmerTest) {
  for (const Design& d : designs()) {
    const testing::Reference ref("satterthwaite/" + d.name + "_results.txt");
    for (bool reml : {true, false}) {
      const std::string tag = reml ? "REML" : "ML";
      SCOPED_TRACE(d.name + " " + tag);
      const orchestrate::Prepared prepared = prepare(d, reml, true);
      auto fitted = orchestrate::fit_lowered(prepared, std::nullopt);
      ASSERT_TRUE(fitted.has_value()) << fitted.error();
      const fit::Fit& f = *fitted;
      ASSERT_TRUE(f.satterthwaite.has_value());
      const sw::SatterthwaiteState& s = *f.satterthwaite;
      EXPECT_EQ(s.status, sw::kStatusValues);
      // A design made for the gradient route still reports false when no theta entry is active,
      // because then there is nothing to differentiate.
      EXPECT_EQ(s.gradient_route, d.gradient_route && !s.jacobians.empty());
      // Nothing dropped, nothing negative, converged: no curvature note.
      for (const fit::Note& n : f.diagnostics.notes) {
        EXPECT_FALSE(std::holds_alternative<fit::note::SatterthwaiteCurvature>(n));
      }
      const std::vector<double>& df = ref["df_" + tag];
      const std::vector<double>& p = ref["p_" + tag];
      ASSERT_EQ(f.coef_df.size(), df.size());
      // One contrast vector serves all coefficients: entry j is set to 1 for the call and put back
      // to 0 before the assertion. With two coefficients the contrasts are (1, 0), then (0, 1).
      std::vector<double> unit(df.size(), 0.0);
      for (std::size_t j = 0; j < df.size(); ++j) {
        // lmerTest differentiates by Richardson extrapolation at lme4's optimum; the two optima
        // and the two difference schemes agree to about 1e-5 relative.
        EXPECT_LT(relative(f.coef_df[j], df[j]), 1e-4) << "df " << j << ": " << f.coef_df[j];
        unit[j] = 1.0;
        auto t = f.contrast_t(unit);
        unit[j] = 0.0;
        ASSERT_TRUE(t.has_value());
        EXPECT_LT(relative(t->df, df[j]), 1e-4) << "contrast df " << j;
        EXPECT_LT(relative(t->p_value, p[j]), 1e-4) << "p " << j << ": " << t->p_value;
      }
    }
  }
}

// With no active theta, sigma^2 is the only parameter left, with variance A = 2 sigma^4 / m. A
// coefficient variance v has gradient v / sigma^2, so df = 2 v^2 / ((v / sigma^2)^2 A) = m for
// every coefficient.
TEST(SatterthwaitePass, BoundaryFitHasNoActiveParameterAndResidualDf) {
  const Design& d = designs()[5];
  // Guards the fixed index above against a reordering of designs().
  ASSERT_EQ(d.name, "boundary");
  for (bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    auto fitted = orchestrate::fit_lowered(prepare(d, reml, true), std::nullopt);
    ASSERT_TRUE(fitted.has_value());
    const sw::SatterthwaiteState& s = *fitted->satterthwaite;
    // REML takes off the two fixed effects, intercept and x; ML takes off none. With 60
    // observations m would be 58 and 60.
    const double m = static_cast<double>(fitted->nobs) - (reml ? 2.0 : 0.0);
    EXPECT_EQ(s.status, sw::kStatusValues);
    EXPECT_TRUE(s.jacobians.empty());
    ASSERT_EQ(s.param_cov.rows(), 1);
    EXPECT_DOUBLE_EQ(s.param_cov(0, 0), 2.0 * s.sigma2 * s.sigma2 / m);
    EXPECT_EQ(s.resid_df, m);
    for (double df : fitted->coef_df) EXPECT_EQ(df, m);
  }
}

// The fit road by hand, so that the kernel can be inspected around the pass.
TEST(SatterthwaitePass, KernelAndFitAreLeftAsTheFitLeftThem) {
  for (const std::string name : {"intercept", "slope", "nested", "crossed", "crossed_slope"}) {
    SCOPED_TRACE(name);
    // `d` stays null unless the name is found, so the names in the loop must match entries of
    // designs().
    const Design* d = nullptr;
    for (const Design& x : designs()) {
      if (x.name == name) d = &x;
    }
    const orchestrate::Prepared prepared = prepare(*d, true, true);
    const auto& l = prepared.lowered;
    // Level counts as the fit entry completes them (nested: three slots per group).
    auto levels = [&](const std::vector<std::uint32_t>& codes) {
      // Codes count from 0, so the largest plus one is the number of levels: codes 0, 1, 2 give 3.
      // The vector must not be empty.
      return *std::max_element(codes.begin(), codes.end()) + 1;
    };
    // The level counts are filled in on copies of the structure and the model; the lowered request
    // stays as it was.
    spec::ReStructure re = l.spec.re.value();
    re.primary_levels = levels(l.ids.primary);
    for (std::size_t e = 0; e < re.extra_groupings.size(); ++e) {
      spec::Grouping& g = re.extra_groupings[e];
      g.levels = g.relation == spec::Relation::Crossed ? levels(l.ids.extra[e]) : 3;
    }
    spec::ModelSpec model = l.spec;
    model.re = std::move(re);
    fit::core::FitWorkspace ws =
        fit::core::build_workspace(model, std::nullopt, l.n, l.p, l.options);
    fit::core::FitView view =
        fit::core::fit_on_hinted(ws, l.x, l.y, l.n, l.ids, std::nullopt, l.options);
    fit::Fit f = std::move(view).into_fit(l.x, l.y, l.ids, l.n, l.p, 0, l.options);
    // A reference into the workspace, so the reads after the pass see what the pass left there.
    // `theta` and `before` below are values taken ahead of it.
    auto& lmm = std::get<fit::core::LmmKind>(ws.kind).lmm;
    const std::vector<double> theta = lmm.theta;
    const double before = lmm.kernel.deviance(theta);
    // The response cross-products the pass recentres and restores.
    auto response_data = [&lmm]() {
      // Both branches copy into owning matrices; a view would follow the pass's writes and compare
      // the data with itself. The sparse kernel's flat `zt_xy` is mapped as a single column so
      // that both branches return the same type.
      if (lmm.kernel.is_dense()) {
        const auto& stats = *lmm.kernel.dense().stats;
        return std::make_pair(Eigen::MatrixXd(stats.xy_gram), Eigen::MatrixXd(stats.xy_z));
      }
      const auto& sp = lmm.kernel.sparse_workspace();
      return std::make_pair(Eigen::MatrixXd(sp.xy_gram),
                            Eigen::MatrixXd(Eigen::Map<const Eigen::MatrixXd>(
                                sp.zt_xy.data(), static_cast<Eigen::Index>(sp.zt_xy.size()), 1)));
    };
    // Makes sure that both kernels are exercised: crossed_slope runs on the sparse one, the other
    // four on the dense one.
    EXPECT_EQ(lmm.kernel.is_dense(), name != "crossed_slope");
    const auto data_before = response_data();
    const fit::Fit copy = f;

    // The comparisons after this call are exact, without tolerance: theta, the cross-products and
    // the deviance must come back bit for bit, and the estimates of the fit must not move.
    fit::core::attach_satterthwaite(ws, f, l.options);
    ASSERT_EQ(f.satterthwaite->status, sw::kStatusValues);
    EXPECT_EQ(f.satterthwaite->gradient_route, d->gradient_route);
    EXPECT_EQ(lmm.theta, theta);
    EXPECT_EQ(response_data(), data_before);
    EXPECT_EQ(lmm.kernel.deviance(theta), before);
    EXPECT_EQ(f.deviance, copy.deviance);
    EXPECT_EQ(f.beta, copy.beta);
    EXPECT_EQ(f.vcov, copy.vcov);
    // The record's covariance at the estimate is the identity in its own coordinates, and the
    // fit's in the caller's.
    const sw::SatterthwaiteState& s = *f.satterthwaite;
    const auto ep = static_cast<Eigen::Index>(l.p);
    ASSERT_EQ(s.basis.rows(), ep);
    EXPECT_LT((s.beta_cov - Eigen::MatrixXd::Identity(ep, ep)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(s.sigma2, 1.0);
    // With C the covariance in the record's coordinates and B the basis, B C B' is the covariance
    // in the caller's. The tolerance scales with the row's own variance, because an off-diagonal
    // entry may be close to zero.
    const Eigen::MatrixXd caller = s.basis * s.beta_cov * s.basis.transpose();
    for (std::size_t i = 0; i < l.p; ++i) {
      for (std::size_t j = 0; j < l.p; ++j) {
        EXPECT_NEAR(caller(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)),
                    f.vcov[i][j], 1e-10 * std::abs(f.vcov[i][i]));
      }
    }
  }
}

// Switched off, the record is present but carries only its status: the df are NaN, no note is
// added and `contrast_t` returns no value. With targets, only the listed coefficients receive a
// df.
TEST(SatterthwaitePass, SwitchedOffAndPartialTargets) {
  const Design& d = designs().front();
  orchestrate::Prepared off = prepare(d, true, false);
  auto fitted = orchestrate::fit_lowered(off, std::nullopt);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->satterthwaite->status, sw::kStatusSwitchedOff);
  for (double df : fitted->coef_df) EXPECT_TRUE(std::isnan(df));
  EXPECT_TRUE(fitted->diagnostics.notes.empty());
  EXPECT_FALSE(fitted->contrast_t(std::vector<double>{0.0, 1.0}).has_value());

  orchestrate::Prepared partial = prepare(d, true, true);
  // Coefficient 1 is the slope of x; the intercept, coefficient 0, is not a target and keeps NaN.
  partial.lowered.options.targets = {1};
  fitted = orchestrate::fit_lowered(partial, std::nullopt);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_TRUE(std::isnan(fitted->coef_df[0]));
  EXPECT_TRUE(std::isfinite(fitted->coef_df[1]));
}

TEST(SatterthwaitePass, NoFiniteEndpointGivesFailedRecordAndNote) {
  // The response is an exact linear function of x: every deviance is infinite.
  const Columns data = read_csv("satterthwaite/intercept.csv");
  std::vector<double> y;
  for (double x : data.at("x")) y.push_back(1.0 + 2.0 * x);
  auto table =
      orchestrate::table_of({{"y", y}, {"x", data.at("x")}}, {{"g", factor_of(data.at("g"))}});
  ASSERT_TRUE(table.has_value());
  // The last two arguments are satterthwaite and reml, both on, so the failed status below comes
  // from the fit and not from the switch.
  auto prepared =
      orchestrate::lower_with("y ~ x + (1 | g)", *table, spec::Family::gaussian(), "hessian", 1,
                              std::nullopt, std::nullopt, std::nullopt, true, true);
  ASSERT_TRUE(prepared.has_value());
  auto fitted = orchestrate::fit_lowered(*prepared, std::nullopt);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->satterthwaite->status, sw::kStatusFailed);
  // The fit's note names its cause; no curvature note follows a fit that failed.
  ASSERT_EQ(fitted->diagnostics.notes.size(), 1u);
  // std::get throws if the note holds another alternative, so this checks the kind of the note as
  // well as its text.
  EXPECT_EQ(std::get<fit::note::FailureCause>(fitted->diagnostics.notes[0]).what,
            "residual variance is 0: the fixed effects reproduce the response");
  for (double df : fitted->coef_df) EXPECT_TRUE(std::isnan(df));
}

}  // namespace
}  // namespace veltra
