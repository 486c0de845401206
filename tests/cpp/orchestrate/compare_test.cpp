#include "orchestrate/compare.h"

#include <gtest/gtest.h>

namespace veltra::orchestrate {
namespace {

TEST(ObjectiveFromParts, ExactWordsAndCounts) {
  using Parts = std::pair<std::uint8_t, std::uint8_t>;
  EXPECT_EQ(objective_from_parts("least_squares", 0), (Parts{0, 0}));
  EXPECT_EQ(objective_from_parts("maximum_likelihood", 0), (Parts{1, 0}));
  EXPECT_EQ(objective_from_parts("reml", 0), (Parts{2, 0}));
  EXPECT_EQ(objective_from_parts("laplace", 1), (Parts{3, 1}));
  EXPECT_EQ(objective_from_parts("agq", 7), (Parts{4, 7}));
  EXPECT_EQ(objective_from_parts("laplace", 7).error(),
            "no fit stores the objective \"laplace\" with 7 quadrature nodes");
  EXPECT_EQ(objective_from_parts("agq", 1).error(),
            "no fit stores the objective \"agq\" with 1 quadrature node");
  EXPECT_EQ(objective_from_parts("REML", 0).error(),
            "no fit stores the objective \"REML\" with 0 quadrature nodes");
  // Quadrature runs on odd node counts from 3 to 25 only.
  EXPECT_EQ(objective_from_parts("agq", 3), (Parts{4, 3}));
  EXPECT_EQ(objective_from_parts("agq", 25), (Parts{4, 25}));
  for (std::uint8_t nodes : {2, 4, 24, 27, 255}) {
    SCOPED_TRACE(unsigned{nodes});
    EXPECT_EQ(objective_from_parts("agq", nodes).error(),
              "no fit stores the objective \"agq\" with " + std::to_string(nodes) +
                  " quadrature nodes");
  }
}

TEST(SameOffsetTerm, ComparesTheOffsetTexts) {
  EXPECT_TRUE(same_offset_term("y ~ x", "y ~ x + z"));
  EXPECT_TRUE(same_offset_term("y ~ x + offset(o)", "y ~ offset(o) + x"));
  EXPECT_FALSE(same_offset_term("y ~ x", "y ~ x + offset(o)"));
  EXPECT_FALSE(same_offset_term("y ~ x + offset(o)", "y ~ x + offset(log(o))"));
}

TEST(RunCompare, NsimIsCheckedBeforeTheFamily) {
  CompareRequest r;
  r.f0 = "y ~ x";
  r.f1 = "y ~ x + z";
  r.family = "nonsense";
  r.nsim = 0;
  EXPECT_EQ(run_compare(r).error(), "nsim must be a whole number from 1 to 1000000, got 0");
  r.nsim = 1000000;
  EXPECT_EQ(run_compare(r).error(), "unknown family \"nonsense\"");
}

}  // namespace
}  // namespace veltra::orchestrate
