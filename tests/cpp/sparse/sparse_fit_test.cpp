// Whole fits of models that need the sparse kernel, from the formula text through lowering and
// the fit driver, against lme4::lmer (tests/reference/sparse_lmm.R).
//
// Tolerances: log-likelihood 1e-6 absolute; fixed effects and standard errors 1e-5 relative;
// theta 1e-4 relative (entries of a block, relative to the block's largest entry, so an
// off-diagonal near zero is not held to a meaningless relative error); random effects 1e-4
// absolute. The references were polished to far tighter optimizer tolerances, so the tests
// measure this engine's optimum.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "orchestrate/request.h"
#include "spec/model.h"
#include "common/factors.h"
#include "common/reference.h"

namespace veltra {
namespace {

using testing::read_csv;
using testing::Reference;

struct Case {
  std::string data;
  std::string formula;
  std::vector<std::string> factors;
  std::vector<std::size_t> block_sizes;  // per random-effect block, declaration order
  // A block whose levels the engine numbers in its own order (an interaction grouping a:b
  // that lowering keeps crossed): its random effects are compared as sorted values.
  std::optional<std::size_t> unordered_block;
};

std::expected<fit::Fit, std::string> fit_case(const Case& c, bool reml) {
  auto cols = read_csv("sparse_lmm/" + c.data + ".csv");
  orchestrate::NumericColumnMap numeric{{"y", cols.at("y")}, {"x", cols.at("x")}};
  orchestrate::FactorColumnMap factors;
  for (const std::string& name : c.factors) factors.emplace_back(name, testing::factor_of(cols.at(name)));
  auto table = orchestrate::table_of(std::move(numeric), std::move(factors));
  if (!table) return std::unexpected(table.error());
  std::optional<std::vector<double>> weights;
  if (cols.count("w")) weights = cols.at("w");
  auto prepared = orchestrate::lower_with(c.formula, *table, spec::Family::gaussian(), "hessian", 1,
                                          std::nullopt, weights, std::nullopt, false, reml);
  if (!prepared) return std::unexpected(prepared.error());
  return orchestrate::fit_lowered(*prepared, std::nullopt);
}

// theta of each block from the fit's covariance blocks: the lower Cholesky factor of
// varcorr / sigma^2, packed by columns (lme4's parameterisation).
std::vector<std::vector<double>> theta_blocks(const fit::Fit& f) {
  std::vector<std::vector<double>> out;
  for (const auto& packed : f.varcorr) {
    std::size_t k = 0;
    while (k * (k + 1) / 2 < packed.size()) ++k;
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    std::size_t at = 0;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t r = c; r < k; ++r) {
        m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = packed[at] / f.dispersion;
        m(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(r)) = packed[at] / f.dispersion;
        ++at;
      }
    }
    const Eigen::MatrixXd l = m.llt().matrixL();
    std::vector<double> t;
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t r = c; r < k; ++r) t.push_back(l(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)));
    out.push_back(t);
  }
  return out;
}

const std::vector<Case> kCases = {
    {"crossed_two", "y ~ x + (1 | g) + (1 | f)", {"g", "f"}, {1, 1}, std::nullopt},
    {"crossed_three", "y ~ x + (1 | g) + (1 | f) + (1 | h)", {"g", "f", "h"}, {1, 1, 1}, std::nullopt},
    {"nested", "y ~ x + (1 | a) + (1 | a:b) + (1 | c)", {"a", "b", "c"}, {1, 1, 1}, 1},
    {"nested", "y ~ x + (1 | a/b) + (1 | c)", {"a", "b", "c"}, {1, 1, 1}, std::nullopt},
    {"crossed_slope", "y ~ x + (1 | g) + (1 + x | f)", {"g", "f"}, {1, 2}, std::nullopt},
    {"crossed_weights", "y ~ x + (1 | g) + (1 | f)", {"g", "f"}, {1, 1}, std::nullopt},
};

TEST(SparseLmmFits, MatchLme4RemlAndMl) {
  for (const Case& c : kCases) {
    const Reference ref("sparse_lmm/" + c.data + "_results.txt");
    for (bool reml : {true, false}) {
      const std::string tag = reml ? "REML" : "ML";
      SCOPED_TRACE(c.formula + " " + tag);
      const auto fitted = fit_case(c, reml);
      ASSERT_TRUE(fitted.has_value()) << fitted.error();
      const fit::Fit& f = *fitted;
      EXPECT_TRUE(f.diagnostics.converged);
      EXPECT_NEAR(f.loglik, ref.scalar("loglik_" + tag), 1e-6);
      const auto& fixef = ref["fixef_" + tag];
      const auto& se = ref["se_" + tag];
      ASSERT_EQ(f.beta.size(), fixef.size());
      for (std::size_t i = 0; i < fixef.size(); ++i) {
        EXPECT_NEAR(f.beta[i], fixef[i], 1e-5 * std::abs(fixef[i])) << "beta " << i;
        EXPECT_NEAR(f.se[i], se[i], 1e-5 * se[i]) << "se " << i;
      }
      const auto theta = theta_blocks(f);
      const auto& want = ref["theta_" + tag];
      ASSERT_EQ(theta.size(), c.block_sizes.size());
      std::size_t at = 0;
      for (std::size_t b = 0; b < theta.size(); ++b) {
        double scale = 0.0;
        for (std::size_t i = 0; i < theta[b].size(); ++i) scale = std::max(scale, std::abs(want[at + i]));
        for (std::size_t i = 0; i < theta[b].size(); ++i) {
          EXPECT_NEAR(theta[b][i], want[at + i], 1e-4 * scale) << "theta block " << b << " entry " << i;
        }
        at += theta[b].size();
      }
      auto ranef = ref["ranef_" + tag];
      ASSERT_EQ(f.ranef.size(), ranef.size());
      std::vector<double> got = f.ranef;
      if (c.unordered_block) {
        std::size_t lo = 0;
        for (std::size_t b = 0; b < *c.unordered_block; ++b) lo += f.ranef_levels[b] * c.block_sizes[b];
        const std::size_t hi = lo + f.ranef_levels[*c.unordered_block] * c.block_sizes[*c.unordered_block];
        std::sort(got.begin() + static_cast<std::ptrdiff_t>(lo), got.begin() + static_cast<std::ptrdiff_t>(hi));
        std::sort(ranef.begin() + static_cast<std::ptrdiff_t>(lo), ranef.begin() + static_cast<std::ptrdiff_t>(hi));
      }
      double worst = 0.0;
      for (std::size_t i = 0; i < ranef.size(); ++i) worst = std::max(worst, std::abs(got[i] - ranef[i]));
      EXPECT_LT(worst, 1e-4);
    }
  }
}

}  // namespace
}  // namespace veltra
