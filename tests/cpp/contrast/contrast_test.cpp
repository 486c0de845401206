// Contrast tests on least-squares fits against statsmodels' t_test and f_test, and the
// refusals and notes that do not depend on the numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "common/reference.h"
#include "fault.h"
#include "fit/fit.h"

namespace veltra {
namespace {

using testing::Reference;

// Runs one least-squares fit from a reference file. The keys n, p, x and y must be present, since
// a missing key throws, while weights and offset are set only when the file has them. x goes in as
// one flat array of n * p values, row after row, the layout the aliasing test below builds by
// hand.
fit::Fit fit_case(const Reference& data) {
  const auto n = static_cast<std::size_t>(data.scalar("n"));
  const auto p = static_cast<std::size_t>(data.scalar("p"));
  auto options = fit::FitOptions::for_design(p);
  if (data.has("weights")) options.weights = data["weights"];
  if (data.has("offset")) options.offset = data["offset"];
  return fit::fit_warm(data["x"], data["y"], n, p,
                       spec::ModelSpec{std::nullopt, spec::Family::gaussian()}, ids::GroupIds{},
                       std::nullopt, options);
}

// Compares the whole sentence, so a change of wording in the note makes this return false. For
// rows = 3 and rank = 2 it looks for "The 3 tested coefficients span 2 directions of their
// covariance; the F is on those 2."
bool has_rank_note(const std::vector<inference::wald::LinearNote>& notes, std::size_t rank,
                   std::size_t rows) {
  for (const auto& note : notes) {
    if (note.text({}) == "The " + std::to_string(rows) + " tested coefficients span " +
                             std::to_string(rank) + " directions of their covariance; the F is on those " +
                             std::to_string(rank) + ".") {
      return true;
    }
  }
  return false;
}

// The parameter is a file stem: the same name must exist under ols/ (the data) and under contrast/
// (the expected statistics).
class ContrastVsStatsmodels : public ::testing::TestWithParam<const char*> {};

TEST_P(ContrastVsStatsmodels, TAndFTests) {
  const std::string name = GetParam();
  Reference data("ols/" + name + ".txt");
  Reference ref("contrast/" + name + ".txt");
  fit::Fit f = fit_case(data);
  const std::size_t p = f.beta.size();

  // Per-coefficient t tests on the residual df: the classic OLS/WLS t test.
  for (std::size_t j = 0; j < p; ++j) {
    SCOPED_TRACE("coefficient " + std::to_string(j));
    // A unit vector picks out beta[j] alone, so the contrast is the plain t test of that
    // coefficient.
    std::vector<double> l(p, 0.0);
    l[j] = 1.0;
    auto t = f.contrast_t(l);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->notes.empty());
    EXPECT_EQ(t->df, ref.scalar("tdf"));
    EXPECT_NEAR(t->t, ref["tt"][j], 1e-9 * std::abs(ref["tt"][j]));
    // The tolerance is relative; the added 1e-300 keeps it above zero when the reference p-value
    // is 0 or so small that the product underflows.
    EXPECT_NEAR(t->p_value, ref["tp"][j], 1e-8 * ref["tp"][j] + 1e-300);
  }

  // F tests, including a duplicated direction and a zero row (rank notes).
  for (int i = 0; ref.has("L" + std::to_string(i)); ++i) {
    // Hypotheses are numbered from 0 and the loop ends at the first missing L key, so a gap in the
    // numbering would silently skip those after it.
    const std::string k = std::to_string(i);
    SCOPED_TRACE("hypothesis " + k);
    const auto rows = static_cast<std::size_t>(ref.scalar("rows" + k));
    auto r = f.contrast_f(ref["L" + k], rows);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->f, ref.scalar("F" + k), 1e-9 * ref.scalar("F" + k));
    EXPECT_EQ(r->num_df, ref.scalar("dfnum" + k));
    EXPECT_EQ(r->den_df, ref.scalar("dfden" + k));
    EXPECT_NEAR(r->p_value, ref.scalar("p" + k), 1e-8 * ref.scalar("p" + k) + 1e-300);
    const auto rank = static_cast<std::size_t>(r->num_df);
    // The numerator df is the rank actually tested. A row given twice makes rows = 2 and rank = 1,
    // and the note must appear; at full rank it must be absent.
    EXPECT_EQ(has_rank_note(r->notes, rank, rows), rank < rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Ols, ContrastVsStatsmodels, ::testing::Values("well", "weighted"));

TEST(Contrast, RefusalsFollowTheRecord) {
  Reference data("ols/well.txt");
  fit::Fit f = fit_case(data);
  const std::vector<double> l{0.0, 1.0, 0.0, 0.0};
  using inference::contrast::NoDfReason;
  // Pairs a state of the Satterthwaite record with the reason that both contrast calls must return
  // for it.
  struct Case {
    std::optional<lmm::satterthwaite::SatterthwaiteState> record;
    NoDfReason reason;
  } cases[] = {
      {std::nullopt, NoDfReason::FitKindWithoutDf},
      {lmm::satterthwaite::SatterthwaiteState::switched_off(), NoDfReason::NotComputed},
      {lmm::satterthwaite::SatterthwaiteState::not_run(), NoDfReason::NoRecord},
      {lmm::satterthwaite::SatterthwaiteState::failed_record(), NoDfReason::PassFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // Work on a copy, so that each case changes only the record and the estimates stay those of
    // the one fit.
    fit::Fit g = f;
    g.satterthwaite = c.record;
    EXPECT_EQ(g.contrast_t(l).error(), c.reason);
    EXPECT_EQ(g.contrast_f(l, 1).error(), c.reason);
  }
}

TEST(Contrast, ArgumentContractsAreFaults) {
  Reference data("ols/well.txt");
  fit::Fit f = fit_case(data);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Misuse by the caller throws, unlike the refusals above, which come back as values. The four
  // cases are a vector of the wrong length, a NaN weight, a hypothesis without rows, and 4 numbers
  // announced as 2 rows, which would need 8.
  EXPECT_THROW(f.contrast_t(std::vector<double>{1.0}), Fault);
  EXPECT_THROW(f.contrast_t(std::vector<double>{0.0, nan, 0.0, 0.0}), Fault);
  EXPECT_THROW(f.contrast_f(std::vector<double>{}, 0), Fault);
  EXPECT_THROW(f.contrast_f(std::vector<double>{0.0, 1.0, 0.0, 0.0}, 2), Fault);
}

TEST(Contrast, AliasedCoefficientGivesNotesOnly) {
  // w = x1 + x2 is aliased: a contrast weighting it is not tested.
  const std::size_t n = 30, p = 4;
  std::vector<double> x(n * p), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::sin(0.7 * static_cast<double>(i)), b = std::cos(1.3 * static_cast<double>(i));
    x[i * p + 0] = 1.0;
    x[i * p + 1] = a;
    x[i * p + 2] = b;
    x[i * p + 3] = a + b;
    // The small sine term keeps the response off the exact plane 1 + 2a - b, so the residual
    // variance is not zero and the t test further down has a finite p-value.
    y[i] = 1.0 + 2.0 * a - b + 0.1 * std::sin(5.1 * static_cast<double>(i));
  }
  fit::Fit f = fit::fit_warm(x, y, n, p, spec::ModelSpec{std::nullopt, spec::Family::gaussian()},
                             ids::GroupIds{}, std::nullopt, fit::FitOptions::for_design(p));
  // The checks below rely on the last of the dependent columns being the one dropped, so stop here
  // if it is not.
  ASSERT_TRUE(f.diagnostics.aliased[3]);
  auto t = f.contrast_t(std::vector<double>{0.0, 0.0, 0.0, 1.0});
  // An aliased coefficient is not an error: the call succeeds, with NaN numbers and a note that
  // says why.
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->notes.size(), 1u);
  EXPECT_EQ(t->notes[0].text({}), "A tested coefficient is aliased, so the hypothesis was not tested.");
  EXPECT_TRUE(std::isnan(t->p_value) && std::isnan(t->estimate));
  auto ok = f.contrast_t(std::vector<double>{0.0, 1.0, 0.0, 0.0});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->df, 27.0);  // n minus the three estimable coefficients
  EXPECT_TRUE(std::isfinite(ok->p_value));
}

}  // namespace
}  // namespace veltra
