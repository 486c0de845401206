// Per-term test tables and model comparison: records, refusals and their texts.
//
// A per-term table (`TermTable`) has one `FixedRow` per fixed term, each carrying the term's
// linear test. A `TermTestError` refuses one whole per-term table; its display text is what the
// user reads (and what the Python helper `f_table_refusal` returns). `linear_note_line` renders
// a row's note as the sentence the user reads. Plain values, no scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "inference/wald.h"

namespace veltra::fit {
struct Fit;
}  // namespace veltra::fit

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

// Codes of `TermTable::reason`: why the table's test was chosen.
inline constexpr std::uint8_t kReasonRequested = 0;
inline constexpr std::uint8_t kReasonFTest = 1;
inline constexpr std::uint8_t kReasonPoissonMixed = 2;
inline constexpr std::uint8_t kReasonBinomialMixed = 3;
inline constexpr std::uint8_t kReasonNegativeBinomialMixed = 4;
inline constexpr std::uint8_t kReasonOtherMixed = 5;
inline constexpr std::uint8_t kReasonNoRandomEffects = 6;

// One row of a per-term table.
struct FixedRow {
  // Present only when the fit carries a denominator-df record: statistic x df x dispersion, and
  // statistic x dispersion.
  std::optional<double> sum_sq;
  std::optional<double> mean_sq;
  std::string label;
  inference::wald::LinearTest result;
};

struct TermTable {
  std::vector<FixedRow> rows;                   // term order
  std::vector<std::string> notes;               // table-level notes, in the order added
  std::vector<std::string> names;               // the design's coefficient names
  std::uint8_t test = inference::wald::kTestF;  // inference::wald::kTest*
  std::uint8_t reason = kReasonRequested;       // kReason*
  bool type3 = true;                            // false: type II
};

// One Wald row of a per-term table: an F test through the fit's contrast F test when `f_test`,
// else a Wald chi-square test. `l` is the term's hypothesis matrix, `rows` x p entries row after
// row (p the fit's coefficient count); [start, end) the term's design columns; den_df_kind 1 for
// residual df, 0 for Satterthwaite df. Refusals (nothing to test, non-finite L, no denominator df,
// aliased coefficients) are rows of NaN with notes.
inference::wald::LinearTest term_test(const fit::Fit& fit, std::span<const double> l,
                                      std::size_t rows, std::size_t start, std::size_t end,
                                      bool f_test, std::uint8_t den_df_kind);

// The sentence of one note of a row; `names` are the table's coefficient names.
std::string linear_note_line(const inference::wald::LinearNote& note,
                             std::span<const std::string> names);

}  // namespace veltra::formula::anova
