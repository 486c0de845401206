// One Wald row of a per-term table (`term_test`) and the refusal texts of a whole table.
//
// The fits are made by hand: what a row does depends only on the coefficients, their
// covariance, the aliased flags and the degrees-of-freedom record, so each case sets just those.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"
#include "fit/fit.h"
#include "formula/anova/anova.h"

namespace veltra::formula::anova {
namespace {

using inference::contrast::NoDfReason;
using inference::wald::LinearNote;
using inference::wald::LinearTest;
using inference::wald::Reference;
using lmm::satterthwaite::SatterthwaiteState;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// p = 7 coefficients, identity covariance, columns 3 and 5 aliased (NaN estimates).
fit::Fit seven_coefficients(std::optional<SatterthwaiteState> record) {
  fit::Fit f;
  f.beta = {1.0, 0.5, -0.25, kNaN, 2.0, kNaN, 0.75};
  f.diagnostics.aliased = {false, false, false, true, false, true, false};
  f.vcov.assign(7, std::vector<double>(7, 0.0));
  for (std::size_t j = 0; j < 7; ++j) f.vcov[j][j] = std::isnan(f.beta[j]) ? kNaN : 1.0;
  f.satterthwaite = std::move(record);
  f.dispersion = 1.0;
  return f;
}

bool all_nan(const LinearTest& t) {
  return std::isnan(t.statistic) && std::isnan(t.df) && std::isnan(t.p_value);
}

// The rows that have nothing to test: NaN values, and notes only where the case says so.
TEST(TermTest, RowsThatTestNothing) {
  std::vector<double> one_nan(7, 0.0);
  one_nan[1] = 1.0;
  one_nan[2] = kNaN;
  struct Case {
    const char* name;
    std::optional<SatterthwaiteState> record;
    std::vector<double> l;  // rows x 7
    std::size_t rows;
    std::size_t start, end;
    bool f_test;
    std::uint8_t den_df_kind;
    std::vector<LinearNote> notes;
  };
  const std::vector<Case> cases = {
      {"no rows, aliased 3 and 5, Wald", std::nullopt, {}, 0, 2, 7, false, 1,
       {{LinearNote::Aliased{3}}, {LinearNote::Aliased{5}}}},
      {"no rows, aliased 3 and 5, F on Satterthwaite df", SatterthwaiteState::failed_record(), {},
       0, 2, 7, true, 0, {{LinearNote::Aliased{3}}, {LinearNote::Aliased{5}}}},
      {"no rows, aliased 3 and 5, F on residual df", std::nullopt, {}, 0, 3, 6, true, 1,
       {{LinearNote::Aliased{3}}, {LinearNote::Aliased{5}}}},
      {"no rows, no aliased column in range, Wald", std::nullopt, {}, 0, 0, 3, false, 1, {}},
      {"no rows, no aliased column in range, F", std::nullopt, {}, 0, 6, 7, true, 0, {}},
      {"no rows, empty range", std::nullopt, {}, 0, 4, 4, false, 1, {}},
      // Neither test may see a non-finite L: the contrast F test would say "no denominator df"
      // for a fit without a record, and both would fault on the NaN.
      {"NaN in L, F, no record", std::nullopt, one_nan, 1, 1, 3, true, 1, {}},
      {"NaN in L, Wald", std::nullopt, one_nan, 1, 1, 3, false, 1, {}},
      {"NaN in L, F, failed record", SatterthwaiteState::failed_record(), one_nan, 1, 1, 3, true,
       0, {}},
      {"F, failed Satterthwaite pass", SatterthwaiteState::failed_record(),
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 2, 1, 3, true, 0,
       {{LinearNote::NoDf{NoDfReason::PassFailed}}}},
      {"F, Satterthwaite switched off", SatterthwaiteState::switched_off(),
       {0, 1, 0, 0, 0, 0, 0}, 1, 1, 2, true, 0, {{LinearNote::NoDf{NoDfReason::NotComputed}}}},
      {"F, fit kind without df", std::nullopt, {0, 1, 0, 0, 0, 0, 0}, 1, 1, 2, true, 1,
       {{LinearNote::NoDf{NoDfReason::FitKindWithoutDf}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fit::Fit f = seven_coefficients(c.record);
    const LinearTest t = term_test(f, c.l, c.rows, c.start, c.end, c.f_test, c.den_df_kind);
    EXPECT_TRUE(all_nan(t));
    EXPECT_EQ(t.notes, c.notes);
    if (c.f_test) {
      EXPECT_EQ(t.test, inference::wald::kTestF);
      const auto* ref = std::get_if<Reference::F>(&t.reference.kind);
      ASSERT_NE(ref, nullptr);
      EXPECT_TRUE(std::isnan(ref->df));
      EXPECT_TRUE(std::isnan(ref->den_df));
      EXPECT_EQ(ref->den_df_kind, c.den_df_kind);
    } else {
      EXPECT_EQ(t.test, inference::wald::kTestChisq);
      EXPECT_EQ(t.reference, Reference::chisq(0));
    }
  }
}

TEST(TermTest, FailedPassNoteEmbedsTheReason) {
  const fit::Fit f = seven_coefficients(SatterthwaiteState::failed_record());
  const std::vector<double> l = {0, 0, 0, 0, 1, 0, 0};
  const LinearTest t = term_test(f, l, 1, 4, 5, true, 0);
  ASSERT_EQ(t.notes.size(), 1u);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(linear_note_line(t.notes[0], names),
            "No denominator df (the Satterthwaite pass failed: the fit has no finite endpoint, or "
            "a deviance or covariance on its stencil was not finite, or the deviance's rounding "
            "leaves its second differences unresolved), so the hypothesis was not tested.");
}

// b = (3, 4) with identity covariance on the tested columns: W = 25 on 2 df. As an F on 10
// residual df, F = 12.5 with p = (1 + 2F/10)^-5 (the F(2, m) tail in closed form).
TEST(TermTest, TestedRowsCarryTheirReference) {
  fit::Fit f;
  f.beta = {1.0, 3.0, 4.0};
  f.diagnostics.aliased = {false, false, false};
  f.vcov = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  f.dispersion = 1.0;
  const std::vector<double> l = {0, 1, 0, 0, 0, 1};

  const LinearTest chisq = term_test(f, l, 2, 1, 3, false, 1);
  EXPECT_EQ(chisq.test, inference::wald::kTestChisq);
  EXPECT_EQ(chisq.reference, Reference::chisq(2));
  EXPECT_DOUBLE_EQ(chisq.statistic, 25.0);
  EXPECT_EQ(chisq.df, 2.0);
  EXPECT_NEAR(chisq.p_value, std::exp(-12.5), 1e-13 * std::exp(-12.5));
  EXPECT_TRUE(chisq.notes.empty());

  f.satterthwaite = SatterthwaiteState::residual(Eigen::MatrixXd::Identity(3, 3), 10.0);
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int{kind});
    const LinearTest ft = term_test(f, l, 2, 1, 3, true, kind);
    EXPECT_EQ(ft.test, inference::wald::kTestF);
    EXPECT_EQ(ft.reference, Reference::f(2.0, 10.0, kind));
    EXPECT_DOUBLE_EQ(ft.statistic, 12.5);
    EXPECT_EQ(ft.df, 2.0);
    EXPECT_NEAR(ft.p_value, std::pow(3.5, -5.0), 1e-12 * std::pow(3.5, -5.0));
    EXPECT_TRUE(ft.notes.empty());
  }
}

// An F row whose tested coefficient is aliased reports the contrast test's note and NaN values.
TEST(TermTest, FRowCopiesTheContrastNotes) {
  SatterthwaiteState record = SatterthwaiteState::residual(Eigen::MatrixXd::Identity(5, 5), 20.0);
  record.coef_index = std::vector<std::uint32_t>{0, 1, 2, 4, 6};
  const fit::Fit f = seven_coefficients(record);
  std::vector<double> l(14, 0.0);
  l[4] = 1.0;       // row 0: column 4
  l[7 + 5] = 1.0;   // row 1: column 5, aliased
  const LinearTest t = term_test(f, l, 2, 4, 6, true, 1);
  EXPECT_TRUE(all_nan(t));
  EXPECT_EQ(t.notes, std::vector<LinearNote>{{LinearNote::Aliased{5}}});
}

TEST(TermTest, ColumnRangePastTheFlagsIsAFault) {
  const fit::Fit f = seven_coefficients(std::nullopt);
  EXPECT_THROW(term_test(f, {}, 0, 5, 8, false, 1), Fault);
}

TEST(TermTestError, DisplayTexts) {
  struct Case {
    TermTestError error;
    const char* text;
  } cases[] = {
      {{TermTestError::NagqMismatch{1, 5}},
       "the fit's quadrature node count is 1 and the refits of its likelihood-ratio rows would "
       "use 5 (a count of 1 is the Laplace approximation), so each row would compare two "
       "approximations of the likelihood. Fit the model with a node count of 5, or ask for the "
       "Wald test."},
      {{TermTestError::FTestsOnly{0, 0}},
       "per-term tests on a Gaussian mixed model are F tests; chi-squared rows are not available."},
      {{TermTestError::FTestsOnly{0, 1}},
       "per-term tests on a Gaussian mixed model are F tests; Wald chi-squared rows are not "
       "available, so leave the test at its default."},
      {{TermTestError::FTestsOnly{1, 2}},
       "per-term tests on this fit are F tests on the residual df; likelihood-ratio rows are not "
       "available, so leave the test at its default."},
      {{TermTestError::Message{"shown as it is {}"}}, "shown as it is {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace veltra::formula::anova
