// Mixed models from formula text to fit: lowering of (1 | g/s) and (1 | g) + (1 | f) into
// nested and crossed groupings, then the LMM road, against lme4::lmer
// (tests/reference/lmm_fit.R; tolerances as in reference_fits_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/factors.h"
#include "common/reference.h"
#include "orchestrate/request.h"
#include "spec/model.h"

namespace veltra {
namespace {

using testing::Columns;
using testing::factor_of;
using testing::read_csv;




// The factor names must be the ones the formula uses, since the table is built from these pairs.
struct Road {
  std::string name;
  std::string formula;
  std::vector<std::pair<std::string, std::vector<double>>> factors;  // name, codes
};

// Takes each formula through the whole path: numeric and factor columns form a table, lower_with
// turns formula and table into a prepared model, and fit_lowered fits it. Each step yields a value
// or an error, so its ASSERT must come before the dereference.
TEST(LmmRequestRoad, NestedAndCrossedFormulasMatchLme4) {
  const Columns nested = read_csv("lmm_fit/nested.csv");
  std::vector<double> slot;  // the inner label of the nested grouping: h within g
  for (std::size_t i = 0; i < nested.at("h").size(); ++i) {
    // With three inner levels numbered per g, g = 2 and h = 7 give slot 7 - 6 = 1. Slot labels
    // repeat across groups, so g/s can match the reference only if lowering keeps slot 1 of one g
    // apart from slot 1 of another.
    slot.push_back(nested.at("h")[i] - 3.0 * nested.at("g")[i]);
  }
  const Columns crossed = read_csv("lmm_fit/crossed.csv");
  const std::vector<Road> roads = {
      {"nested", "y ~ x + (1 | g/s)", {{"g", nested.at("g")}, {"s", slot}}},
      {"crossed", "y ~ x + (1 | g) + (1 | f)", {{"g", crossed.at("g")}, {"f", crossed.at("f")}}},
  };
  for (const Road& road : roads) {
    const Columns data = read_csv("lmm_fit/" + road.name + ".csv");
    const testing::Reference ref("lmm_fit/" + road.name + "_results.txt");
    for (bool reml : {true, false}) {
      const std::string tag = reml ? "REML" : "ML";
      SCOPED_TRACE(road.name + " " + tag);
      orchestrate::FactorColumnMap factors;
      for (const auto& [name, codes] : road.factors) factors.emplace_back(name, factor_of(codes));
      auto table = orchestrate::table_of({{"y", data.at("y")}, {"x", data.at("x")}}, factors);
      ASSERT_TRUE(table.has_value()) << table.error();
      // The last argument fixes the criterion here; fit_lowered is not told it, so each pass has
      // to lower the formula again.
      auto prepared =
          orchestrate::lower_with(road.formula, *table, spec::Family::gaussian(), "hessian", 1,
                                  std::nullopt, std::nullopt, std::nullopt, false, reml);
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      auto fitted = orchestrate::fit_lowered(*prepared, std::nullopt);
      ASSERT_TRUE(fitted.has_value()) << fitted.error();
      const fit::Fit& f = *fitted;
      EXPECT_TRUE(f.diagnostics.converged);
      EXPECT_NEAR(f.loglik, ref.scalar("loglik_" + tag), 1e-6);
      const std::vector<double>& beta = ref["fixef_" + tag];
      ASSERT_EQ(f.beta.size(), beta.size());
      for (std::size_t j = 0; j < beta.size(); ++j) {
        EXPECT_NEAR(f.beta[j], beta[j], 1e-5 * std::abs(beta[j]));
      }
      const std::vector<double>& varcorr = ref["varcorr_" + tag];
      ASSERT_EQ(f.varcorr.size(), 2u);
      for (std::size_t b = 0; b < 2; ++b) {
        // Both blocks are 1 x 1, so the block index is also the index into the flat reference, and
        // each variance is its own scale.
        EXPECT_NEAR(f.varcorr[b][0], varcorr[b], 1e-4 * varcorr[b]) << "block " << b;
      }
      const std::vector<double>& ranef = ref["ranef_" + tag];
      ASSERT_EQ(f.ranef.size(), ranef.size());
      // Values are compared by position, so the order of blocks and of levels within them has to
      // agree with the reference.
      for (std::size_t i = 0; i < ranef.size(); ++i) EXPECT_NEAR(f.ranef[i], ranef[i], 1e-4) << i;
    }
  }
}

}  // namespace
}  // namespace veltra
