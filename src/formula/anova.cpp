/*
 * Turns a refused per-term table, or one note of a row, into the sentence the user reads. The
 * refusal's variant selects the wording through a visitor, while a note renders itself from the
 * coefficient names.
 */
#include "formula/anova.h"

#include "message/format.h"

namespace veltra::formula::anova {

std::string TermTestError::display() const {
  // std::visit needs an overload for each alternative of kind, so a new refusal type does not
  // compile until its text is added here.
  struct Visitor {
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const FTestsOnly& f) const {
      const char* on = f.den_df_kind != 0 ? "this fit are F tests on the residual df"
                                          : "a Gaussian mixed model are F tests";
      const char* rows = f.asked == 0   ? "chi-squared"
                         : f.asked == 1 ? "Wald chi-squared"
                                        : "likelihood-ratio";
      // The advice is empty for code 0; codes 1 and 2 append the hint to keep the default test.
      const char* advice = f.asked == 0 ? "" : ", so leave the test at its default";
      return message::format("per-term tests on {}; {} rows are not available{}.", on, rows, advice);
    }
    std::string operator()(const NagqMismatch& n) const {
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

}  // namespace veltra::formula::anova
