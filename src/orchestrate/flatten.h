// From a finished fit to the Python-ready result record.
//
// `flatten` takes the prepared request and the fit, moves most of their contents over, and
// computes what the fit dictionary shows besides: the degrees-of-freedom method, per-coefficient
// p-values, the least-squares summary (rss, R squared), the automatic per-term test choice, the
// per-term tables, labelled random effects and the notes in flat form. A per-term table that
// fails holds its message instead of rows; it never fails the request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fit/fit.h"
#include "formula/anova/anova.h"
#include "formula/materialize.h"
#include "orchestrate/request.h"

namespace veltra::orchestrate {

// One diagnostic note in flat form; fields a kind does not use hold their empty values.
struct NoteInfo {
  std::string kind;
  std::vector<std::uint32_t> columns;
  double pivot = 0.0;
  std::uint32_t evals = 0;
  bool final_eval = false;
  std::string detail;
};

NoteInfo note_info(const fit::Note& note);

// A per-term table, or the text of its failure.
using TermTableResult = std::variant<formula::anova::TermTable, std::string>;

struct FitResult {
  std::vector<double> beta;
  std::vector<double> se;
  std::vector<std::vector<double>> vcov;
  std::vector<double> tau2;
  std::vector<std::vector<double>> varcorr;
  std::vector<double> stddev_se;
  std::vector<bool> aliased;
  double dispersion = 0.0;
  bool converged = false;
  std::uint64_t n_eval = 0;
  std::uint64_t n_grad = 0;
  std::optional<std::string> outer_stop;
  double outer_decrement = 0.0;
  double deviance = 0.0;
  bool singular = false;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::vector<std::string>>> re_groups;
  std::optional<std::string> agq_warning;
  std::optional<std::string> reml_warning;
  double loglik = 0.0;
  std::uint64_t df = 0;
  bool reml = false;
  std::vector<double> fitted;
  std::vector<double> ranef;
  std::vector<std::uint64_t> ranef_levels;
  std::vector<double> y;
  std::optional<std::vector<double>> weights;
  std::optional<fit::DesignSummary> design_summary;
  std::uint64_t nobs = 0;
  std::vector<formula::materialize::RanefBlock> ranef_blocks;
  std::string boundary;
  std::vector<std::vector<bool>> pinned;
  std::vector<NoteInfo> notes;
  std::vector<double> coef_df;
  std::vector<double> coef_p;
  std::string df_method;
  double rss = 0.0;
  double r_squared = 0.0;
  double adj_r_squared = 0.0;
  std::optional<std::vector<double>> offset;
  std::uint8_t objective = 0;
  std::uint8_t objective_nodes = 0;
  TermTableResult term_table_type3;
  TermTableResult term_table_type2;
  std::optional<TermTableResult> term_table_type3_lrt;
  std::optional<TermTableResult> term_table_type2_lrt;
  std::uint8_t term_test = 0;    // 0 "F", 1 "chisq", 2 "lrt"
  std::uint8_t term_reason = 0;  // the reason words of choice_tags
};

// (test word, reason word) of the automatic per-term test choice.
std::pair<std::string, std::string> choice_tags(std::uint8_t test, std::uint8_t reason);

// The per-term table of one fit for a sums-of-squares type (true III, false II) and a test kind
// (0 automatic, 1 Wald, 2 likelihood ratio).
TermTableResult build_term_table(const Prepared& prepared, const fit::Fit& fit, bool type3,
                                 std::uint8_t kind);
// The same, with the cache of sub-model fits that the likelihood-ratio tables of one fit share.
TermTableResult build_term_table(const Prepared& prepared, const fit::Fit& fit, bool type3,
                                 std::uint8_t kind, formula::anova::SubsetFits& cache);

// A table's per-row values as columns, for the table dictionary.
struct TermColumns {
  std::vector<std::string> label;
  std::vector<std::string> kind;
  std::vector<double> statistic;
  std::vector<double> num_df;
  std::vector<double> den_df;
  std::vector<std::string> den_df_kind;
  std::vector<double> p_value;
  std::vector<double> sum_sq;
  std::vector<double> mean_sq;
  std::vector<std::vector<std::string>> row_notes;
  std::vector<std::string> notes;
  std::string ss_type;
  std::string test;
  std::string reason;
};

TermColumns term_columns(const formula::anova::TermTable& table);

// `code`: the per-term test request, 0 "auto", 1 "Wald", 2 "LRT".
std::expected<FitResult, std::string> flatten(Prepared prepared, fit::Fit fit, std::uint8_t code);

}  // namespace veltra::orchestrate
