// Per-term test tables and model comparison: records, refusals and their texts.
//
// A `TermTestError` refuses one whole per-term table; its display text is what the user reads
// (and what the Python helper `f_table_refusal` returns). Plain values, no scratch.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace veltra::formula::anova {

struct TermTestError {
  // Any other refusal, shown unchanged.
  struct Message {
    std::string text;
  };
  // The fit's per-term rows are F tests and another kind of row was asked for.
  // den_df_kind: 1 residual df (no random effects), 0 Satterthwaite (Gaussian mixed model).
  // asked: 0 chi-squared, 1 Wald chi-squared, 2 likelihood-ratio.
  struct FTestsOnly {
    uint8_t den_df_kind;
    uint8_t asked;
  };
  // Likelihood-ratio refits would use another quadrature node count than the fit.
  struct NagqMismatch {
    uint8_t fit_nagq;
    uint8_t refit_nagq;
  };

  std::variant<Message, FTestsOnly, NagqMismatch> kind;

  std::string display() const;
};

}  // namespace veltra::formula::anova
