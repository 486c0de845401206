/*
 * Checks the sentences that explain why a linear hypothesis was not tested, or was tested on fewer
 * directions than asked. Coefficient names are looked up by index in the caller's table.
 */
#include "formula/anova/anova.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra::formula::anova {
namespace {

using inference::wald::LinearNote;

TEST(LinearNoteLine, NamesComeFromTheTable) {
  const std::vector<std::string> names{"(Intercept)", "dose", "dose:site"};
  EXPECT_EQ(linear_note_line({LinearNote::Aliased{2}}, names),
            "The coefficient dose:site is aliased, so the hypothesis was not tested.");
  // Index 3 is one past the three names, so the line falls back to wording without a name.
  EXPECT_EQ(linear_note_line({LinearNote::Aliased{3}}, names),
            "A tested coefficient is aliased, so the hypothesis was not tested.");
  EXPECT_EQ(
      linear_note_line({LinearNote::Rank{2, 3}}, names),
      "The 3 tested coefficients span 2 directions of their covariance; the F is on those 2.");
  // The name table can be empty because this note refers to no coefficient. The two escaped bytes
  // are the UTF-8 form of the Greek letter phi.
  EXPECT_EQ(
      linear_note_line({LinearNote::NoDf{inference::contrast::NoDfReason::FitKindWithoutDf}}, {}),
      "No denominator df (this kind of fit has no denominator df (a binomial, Poisson or negative "
      "binomial fit, a non-Gaussian GLMM, or a Gamma or inverse Gaussian GLM with \xCF\x86 held)), "
      "so the hypothesis was not tested.");
}

}  // namespace
}  // namespace veltra::formula::anova
