/*
 * Computes one term's test row from a fit and a hypothesis matrix, and words the refusals of whole
 * tables. term_test settles an empty or non-finite hypothesis first, then takes either the Wald
 * chi-square path or the fit's contrast F path. Failures that belong to a single row come back as
 * NaN rows, so the other rows of a table can still be shown. note_spanned adds to a row that
 * already exists.
 */
#include "formula/anova/anova.h"

#include <cmath>
#include <limits>

#include "fault.h"
#include "fit/fit.h"
#include "fit/units.h"
#include "message/format.h"

namespace veltra::formula::anova {

std::string TermTestError::display() const {
  struct Visitor {
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const FTestsOnly& f) const {
      const char* on = f.den_df_kind != 0 ? "this fit are F tests on the residual df"
                                          : "a Gaussian mixed model are F tests";
      // Codes other than 0 and 1 all read as likelihood-ratio.
      const char* rows = f.asked == 0   ? "chi-squared"
                         : f.asked == 1 ? "Wald chi-squared"
                                        : "likelihood-ratio";
      const char* advice = f.asked == 0 ? "" : ", so leave the test at its default";
      return message::format("per-term tests on {}; {} rows are not available{}.", on, rows, advice);
    }
    std::string operator()(const NagqMismatch& n) const {
      // The refit count is passed twice: once as what the refits would use, and once as the count
      // to fit the model with.
      return message::format(
          "the fit's quadrature node count is {} and the refits of its likelihood-ratio rows would "
          "use {} (a count of 1 is the Laplace approximation), so each row would compare two "
          "approximations of the likelihood. Fit the model with a node count of {}, or ask for the "
          "Wald test.",
          unsigned{n.fit_nagq}, unsigned{n.refit_nagq}, unsigned{n.refit_nagq});
    }
  };
  return std::visit(Visitor{}, kind);
}

std::string linear_note_line(const inference::wald::LinearNote& note,
                             std::span<const std::string> names) {
  return note.text(names);
}

inference::wald::LinearTest term_test(const fit::Fit& fit, std::span<const double> l,
                                      std::size_t rows, std::size_t start, std::size_t end,
                                      bool f_test, std::uint8_t den_df_kind) {
  using inference::wald::LinearNote;
  using inference::wald::LinearTest;
  using inference::wald::Reference;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Builds the NaN row that the refusals share. It still records the requested kind of test and
  // its reference, so a refused row is labelled like its neighbours.
  auto empty_row = [&] {
    LinearTest row{{}, f_test ? Reference::f(kNaN, kNaN, den_df_kind) : Reference::chisq(0)};
    row.test = f_test ? inference::wald::kTestF : inference::wald::kTestChisq;
    row.statistic = row.df = row.p_value = kNaN;
    return row;
  };
  const std::size_t q = rows;
  if (q == 0) {
    // Nothing left to test: say which of the term's columns were aliased away.
    LinearTest row = empty_row();
    // With start 2, end 5 and columns 2 and 4 aliased, the row gets two notes, one for each of
    // those columns. An index beyond the aliasing record throws, since the term's range then does
    // not match the fit.
    for (std::size_t j = start; j < end; ++j) {
      if (j >= fit.diagnostics.aliased.size()) throw Fault("term_test: term column out of range");
      if (fit.diagnostics.aliased[j]) row.notes.push_back(LinearNote{LinearNote::Aliased{j}});
    }
    return row;
  }
  // Checked before either test, so a NaN or infinite entry of L never enters the covariance
  // arithmetic.
  for (double v : l) {
    if (!std::isfinite(v)) return empty_row();
  }
  // A statistic that comes out NaN with no note to say why: the covariance and the tested
  // coefficients leave it 0 / 0 (an exact fit whose tested coefficients are 0) or not finite.
  auto explained = [](LinearTest row) {
    // A row that already has a note keeps its own explanation; the generic one is added only when
    // nothing else accounts for the NaN.
    if (std::isnan(row.statistic) && row.notes.empty()) {
      row.notes.push_back(LinearNote{LinearNote::NotFinite{}});
    }
    return row;
  };
  if (!f_test) {
    return explained(
        fit::units::wald_chisq(fit.beta, fit.diagnostics.aliased, fit.vcov, fit.coef_unit,
                               fit.unit_vcov, l, q));
  }
  // The contrast test returns either a result or the reason it has no denominator df; that reason
  // becomes the note of a NaN row.
  auto r = fit.contrast_f(l, q);
  if (!r) {
    LinearTest row = empty_row();
    row.notes.push_back(LinearNote{LinearNote::NoDf{r.error()}});
    return row;
  }
  LinearTest row{{}, Reference::f(r->num_df, r->den_df, den_df_kind)};
  row.test = inference::wald::kTestF;
  row.statistic = r->f;
  // Only the numerator df goes in this field; the denominator df is held by the reference built
  // above.
  row.df = r->num_df;
  row.p_value = r->p_value;
  row.notes = std::move(r->notes);
  return explained(std::move(row));
}

// Adds at most one note, and only if the term has a kept column. For columns 2 to 4 with only 2
// aliased, the note is added at column 3 and the loop ends; if all three are aliased, the row is
// unchanged. Unlike term_test, it stops quietly at the end of the aliasing record instead of
// throwing.
void note_spanned(inference::wald::LinearTest& row, const fit::Fit& fit, std::size_t start,
                  std::size_t end) {
  for (std::size_t c = start; c < end && c < fit.diagnostics.aliased.size(); ++c) {
    if (!fit.diagnostics.aliased[c]) {
      row.notes.push_back(inference::wald::LinearNote{inference::wald::LinearNote::Spanned{}});
      return;
    }
  }
}

}  // namespace veltra::formula::anova
