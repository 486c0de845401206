// Linear mixed model fits through the fit entry against lme4::lmer (tests/reference/lmm_fit.R).
//
// Tolerances: the log-likelihood 1e-6 absolute; fixed effects and standard errors 1e-5
// relative; variance components 1e-4 relative to the largest entry of their block (a near-zero
// covariance has no meaningful relative error); random effects 1e-4 absolute. The references
// were polished to far tighter optimizer tolerances, so these measure this engine's optimum.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "fit/options.h"
#include "common/reference.h"
#include "ids/ids.h"
#include "spec/model.h"

namespace veltra {
namespace {

using testing::read_csv;
using testing::Reference;

// Level codes arrive from the CSV as doubles. The cast drops any fraction and has no defined
// result for a negative code, so a grouping column must hold non-negative whole numbers.
std::vector<std::uint32_t> codes(const std::vector<double>& v) {
  std::vector<std::uint32_t> out;
  for (double c : v) out.push_back(static_cast<std::uint32_t>(c));
  return out;
}

// One reference data set and the model fitted to it. The name selects both the CSV and the results
// file. Slope indices count the intercept as column 0, so {1} puts a random slope on the first
// covariate.
struct Case {
  std::string name;
  std::vector<std::string> covariates;        // design columns after the intercept
  std::vector<std::uint32_t> primary_slopes;  // design column indices
  std::optional<std::string> extra;           // extra grouping column
  spec::Relation relation = spec::Relation::Crossed;
  // Needed to cut the reference's flat vectors into blocks: a block of size k takes k(k+1)/2
  // entries, so {2} takes 3 and {1, 1} takes 1 + 1. The primary block, intercept plus slopes,
  // comes first.
  std::vector<std::size_t> block_sizes;  // per block in declaration order
};

struct Problem {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t n = 0;
  std::size_t p = 0;
  spec::ModelSpec model;
  ids::GroupIds ids;
  fit::FitOptions options;
};

// Turns a case into the arguments of fit_warm. The design is filled row by row with the intercept
// first, so x ends up with n * p values.
Problem problem_of(const Case& c, bool reml) {
  auto cols = read_csv("lmm_fit/" + c.name + ".csv");
  Problem pr;
  pr.y = cols.at("y");
  pr.n = pr.y.size();
  pr.p = 1 + c.covariates.size();
  for (std::size_t i = 0; i < pr.n; ++i) {
    pr.x.push_back(1.0);
    for (const std::string& cov : c.covariates) pr.x.push_back(cols.at(cov)[i]);
  }
  spec::ReStructure re;
  re.primary_slopes = c.primary_slopes;
  pr.ids.primary = codes(cols.at("g"));
  // The grouping and its codes are pushed together, so an index into the model's extra groupings
  // is also the index into ids.extra.
  if (c.extra) {
    re.extra_groupings.push_back(spec::Grouping{{}, c.relation, 1});
    pr.ids.extra.push_back(codes(cols.at(*c.extra)));
  }
  pr.model.re = re;
  pr.model.family = spec::Family::gaussian();
  pr.options = fit::FitOptions::for_design(pr.p);
  pr.options.reml = reml ? fit::kRemlYes : fit::kRemlNo;
  pr.options.satterthwaite = false;
  // The mere presence of a w or off column in the CSV switches weights or offset on; a case
  // carries no flag for them.
  if (cols.count("w")) pr.options.weights = cols.at("w");
  if (cols.count("off")) pr.options.offset = cols.at("off");
  return pr;
}

fit::Fit fit_problem(const Problem& pr, const std::optional<start::StartValues>& start = {}) {
  return fit::fit_warm(pr.x, pr.y, pr.n, pr.p, pr.model, pr.ids, start, pr.options);
}

// The tolerance scales with each reference value, so a reference of 0 demands an exact match. A
// size mismatch leaves only this helper, before any indexing; the calling test goes on.
void expect_rel(const std::vector<double>& got, const std::vector<double>& want, double tol,
                const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * std::abs(want[i])) << what << "[" << i << "]";
  }
}

const std::vector<Case> kCases = {
    {"intercept", {"x"}, {}, std::nullopt, spec::Relation::Crossed, {1}},
    {"slope", {"x"}, {1}, std::nullopt, spec::Relation::Crossed, {2}},
    {"nested", {"x"}, {}, "h", spec::Relation::NestedWithin, {1, 1}},
    {"weights", {"x"}, {1}, std::nullopt, spec::Relation::Crossed, {2}},
    {"offset", {"x"}, {}, std::nullopt, spec::Relation::Crossed, {1}},
    {"scaled", {"x1", "x2"}, {1}, std::nullopt, spec::Relation::Crossed, {2}},
    {"crossed", {"x"}, {}, "f", spec::Relation::Crossed, {1, 1}},
};

TEST(LmmReferenceFits, MatchLme4RemlAndMl) {
  for (const Case& c : kCases) {
    const Reference ref("lmm_fit/" + c.name + "_results.txt");
    for (bool reml : {true, false}) {
      const std::string tag = reml ? "REML" : "ML";
      SCOPED_TRACE(c.name + " " + tag);
      const Problem pr = problem_of(c, reml);
      const fit::Fit f = fit_problem(pr);
      EXPECT_TRUE(f.diagnostics.converged);
      EXPECT_EQ(f.objective, reml ? fit::kObjectiveReml : fit::kObjectiveMaximumLikelihood);
      EXPECT_EQ(f.reml, reml);
      EXPECT_NEAR(f.loglik, ref.scalar("loglik_" + tag), 1e-6);
      expect_rel(f.beta, ref["fixef_" + tag], 1e-5, "beta");
      expect_rel(f.se, ref["se_" + tag], 1e-5, "se");
      EXPECT_NEAR(f.dispersion, ref.scalar("sigma2_" + tag), 1e-4 * ref.scalar("sigma2_" + tag));

      // Variance components per block, relative to the block's largest entry.
      const std::vector<double>& tau2 = ref["tau2_" + tag];
      const std::vector<double>& varcorr = ref["varcorr_" + tag];
      ASSERT_EQ(f.tau2.size(), tau2.size());
      ASSERT_EQ(f.varcorr.size(), c.block_sizes.size());
      // Offset of the current block in the flat reference vectors. f.tau2 is flat as well and
      // shares it, while f.varcorr is already split by block.
      std::size_t at = 0;
      for (std::size_t b = 0; b < c.block_sizes.size(); ++b) {
        const std::size_t len = c.block_sizes[b] * (c.block_sizes[b] + 1) / 2;
        // A block with variances 4 and 1 and covariance 0.001 is held to 4e-4 throughout, where
        // the covariance's own relative bound would be 1e-7.
        double scale = 0.0;
        for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::abs(varcorr[at + i]));
        ASSERT_EQ(f.varcorr[b].size(), len);
        for (std::size_t i = 0; i < len; ++i) {
          EXPECT_NEAR(f.varcorr[b][i], varcorr[at + i], 1e-4 * scale)
              << "varcorr " << b << "," << i;
          EXPECT_NEAR(f.tau2[at + i], tau2[at + i], 1e-4 * scale) << "tau2 " << at + i;
        }
        at += len;
      }

      const std::vector<double>& ranef = ref["ranef_" + tag];
      ASSERT_EQ(f.ranef.size(), ranef.size());
      for (std::size_t i = 0; i < ranef.size(); ++i) {
        EXPECT_NEAR(f.ranef[i], ranef[i], 1e-4) << "ranef[" << i << "]";
      }
      ASSERT_EQ(f.fitted.size(), pr.n);
      // Fixed effects, covariance entries and the residual variance all count: the slope case
      // gives 2 + 3 + 1 = 6, the nested case 2 + 2 + 1 = 5.
      EXPECT_EQ(f.df, pr.p + f.tau2.size() + 1);
      EXPECT_EQ(f.nobs, pr.n);
      // The exact restricted likelihood-ratio test's summary: one unweighted random intercept.
      const bool summarised = c.block_sizes.size() == 1 && c.block_sizes[0] == 1 &&
                              !pr.options.weights.has_value();
      // Expected for the intercept and offset cases only. Asserting equality also catches a
      // summary where none belongs, and it guards the dereferences below.
      ASSERT_EQ(f.design_summary.has_value(), summarised);
      if (summarised) {
        double rows = 0.0;
        for (double count : f.design_summary->counts) rows += count;
        EXPECT_EQ(rows, static_cast<double>(pr.n));
        EXPECT_EQ(f.design_summary->s.size(), f.design_summary->counts.size() * pr.p);
        EXPECT_EQ(f.design_summary->c.size(), pr.p * pr.p);
      }
    }
  }
}

}  // namespace
}  // namespace veltra
