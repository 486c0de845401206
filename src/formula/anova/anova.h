// Per-term test tables and model comparison: records, refusals and their texts.
//
// A per-term table (`TermTable`) has one `FixedRow` per fixed term, each carrying the term's
// linear test. A `TermTestError` refuses one whole per-term table; its display text is what the
// user reads (and what the Python helper `f_table_refusal` returns). `linear_note_line` renders
// a row's note as the sentence the user reads. Plain values, no scratch.
//
// The likelihood-ratio tables (`lrt_rows`, src/formula/anova/lrt.cpp) compare the fit with
// sub-models fitted again on the same data under each term's hypothesis: column subsets of the
// design (cached in a `SubsetFits` that the type III and type II tables of one fit share) or, for
// type III hypotheses that only constrain combinations of columns, the design times a basis of the
// unconstrained directions. Refits start from the parent fit (its linear predictor projected on
// the sub-model's columns, its covariance parameters) and again cold where that start fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fit/fit.h"
#include "formula/hypotheses/hypotheses.h"
#include "formula/materialize.h"
#include "inference/wald.h"
#include "start/start.h"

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

// A type II row of a term that has kept columns in [start, end) but adds no rank to the terms not
// containing it carries the note that says so (an aliased column has its own note).
void note_spanned(inference::wald::LinearTest& row, const fit::Fit& fit, std::size_t start,
                  std::size_t end);

// The rows of a least-squares fit from the triangle of its design (src/formula/anova/
// least_squares.cpp): a row's sum of squares is the difference of the residual sums of squares of
// the two models it compares, formed in the coordinates of Q of a QR of the kept columns, so it
// is as accurate as the fit's own residuals and never reads the coefficients' covariance.
// `LsTriangle` holds R of sqrt(W) X_K S (S the triangle's powers of two per column), z =
// Q' sqrt(W)(y - offset) (R b, as accurate as the fit's coefficients b) and the residual sum of
// squares at them; R is the fit's triangle when that is of these columns and unweighted, else
// one folded here (n k^2, up to 2e7 multiply-adds). Nothing beyond that, or when the fit or its
// columns leave no finite triangle.
struct LsTriangle {
  Eigen::MatrixXd r;      // k x k, upper triangular
  Eigen::VectorXd scale;  // k
  Eigen::VectorXd z;      // k
  double rss = 0.0;
};
std::optional<LsTriangle> ls_triangle(const materialize::Lowered& lowered, const fit::Fit& fit,
                                      std::span<const std::size_t> kept);

// A row's sum of squares and its degrees of freedom.
struct LsSum {
  double ss = 0.0;
  std::size_t df = 0;
};

// The hypothesis L b = 0, L over the kept positions (rows x k): the sum of squares of its rows
// that are independent by the fit's rank rule, on as many df.
LsSum ls_hypothesis_sum(const LsTriangle& t, const Eigen::MatrixXd& l_kept);

// What the design columns `added` add to the model of the columns `smaller` (both independent
// lists, as `hypotheses::type2_models` gives them; columns the fit aliased are read by their
// coordinates in the kept columns, one pass over the rows each), on |added| df.
LsSum ls_added_sum(const LsTriangle& t, const materialize::Lowered& lowered,
                   std::span<const std::size_t> kept, std::span<const std::size_t> smaller,
                   std::span<const std::size_t> added);

// The sentence of one note of a row; `names` are the table's coefficient names.
std::string linear_note_line(const inference::wald::LinearNote& note,
                             std::span<const std::string> names);

// --- likelihood-ratio tables and their sub-model refits ---

// Per grouping (primary first, then the extra groupings in declaration order), the design
// columns, or positions in a column list, that carry a random slope.
using SlopeLists = std::vector<std::vector<std::uint32_t>>;

// Fits of column subsets of one parent fit, in the order they were made. A pair's column list
// (ascending design column indices) is the subset its fit used.
struct SubsetFits {
  std::vector<std::pair<std::vector<std::size_t>, fit::Fit>> fits;

  // The fit of exactly these columns, or null.
  const fit::Fit* find(std::span<const std::size_t> cols) const;
};

// The slope lists of a random-effect structure (copies); none without random effects.
SlopeLists slope_lists(const std::optional<spec::ReStructure>& re);

// Every entry rewritten from a design column to its first position in `columns`; absent when
// some entry is not among them. A position beyond 32 bits is a Fault.
std::optional<SlopeLists> remap_all(const SlopeLists& lists, std::span<const std::size_t> columns);

// Fits the model on the design columns `cols` (with `slopes` over positions in `cols`) and
// appends it to `cache`, unless `cols` equals `kept` (the parent serves) or is cached already.
void fit_subset(const materialize::Lowered& lowered, const fit::Fit& fit,
                std::span<const std::size_t> kept, std::span<const std::size_t> cols,
                const SlopeLists& slopes, SubsetFits& cache);

// Fits the model whose fixed design is `x` (n x ncols, row after row), everything else from
// `lowered`, warm from `beta_start` (ncols entries, or none) and the parent fit's covariance
// blocks and dispersion, a start that a GLMM fit takes as next to its optimum
// (`fit::FitOptions::start_near_optimum`). Where the warm fit fails, or a non-Gaussian mixed model's warm fit ends
// below the log-likelihood of its fixed part alone (a point of the model, so a worse optimum),
// the model is fitted again from a cold start and the better fit is returned. Faults of the fit
// driver travel to the caller.
fit::Fit refit(const materialize::Lowered& lowered, const fit::Fit& fit, std::span<const double> x,
               std::size_t ncols, const SlopeLists& slopes, std::span<const double> beta_start);

// One likelihood-ratio row: 2 (ll_larger - ll_smaller) on df degrees of freedom. A failed or
// non-finite fit gives NaN with `LrRefitFailed`; a smaller model above the larger one gives 0,
// with `LrRefitHigher` when it is above by more than 4e-5.
inference::wald::LinearTest lrt_test(bool larger_ok, bool smaller_ok, std::uint64_t df,
                                     double ll_larger, double ll_smaller);

struct LrtRows {
  std::vector<inference::wald::LinearTest> rows;
  std::vector<std::string> notes;  // table-level notes
};

// The rows of one likelihood-ratio table (type III when `type3`, else type II) for the table's
// hypotheses, one per fixed term; `kept` the fit's non-aliased columns, ascending. Sub-models of
// column subsets are taken from or added to `cache`.
LrtRows lrt_rows(const materialize::Lowered& lowered, const fit::Fit& fit,
                 std::span<const std::size_t> kept, bool type3,
                 const std::vector<hypotheses::TermHypothesis>& hypotheses, SubsetFits& cache);

namespace detail {

// Start coefficients of a sub-model on `x` (n x ncols, row after row): the least-squares fit of
// the parent's fixed linear predictor (over its kept columns) on x's columns. The linear
// predictor does not move when a covariate's origin does, so neither does this start, where the
// parent's own intercept would. Empty when it is not finite.
std::vector<double> projected_start(const materialize::Lowered& lowered, const fit::Fit& fit,
                                    std::span<const std::size_t> kept, std::span<const double> x,
                                    std::size_t ncols);

// One column of a sub-design as a combination of design columns: (design column, weight) pairs.
using ColumnMix = std::vector<std::pair<std::size_t, double>>;

// `projected_start` without a pass over the rows for the factorization: with the fit's triangle
// of its kept columns (`Lowered::triangle`, X_K S = Q R), the parent's linear predictor is
// Q R S^-1 beta_K and a sub-design column X_K b is Q R S^-1 b, so the projection is the
// least-squares solve of the k x m system R S^-1 B gamma = R S^-1 beta_K. A column of the mix
// that is not kept (an aliased column, in the kept span up to the aliasing tolerance) enters as
// Q'c = R^-T S X_K'c, one pass over the rows for all such columns. Absent when the triangle is
// not of the columns `kept` or the system is not finite (the caller then takes
// `projected_start`); empty, as there, when the start is not finite.
std::optional<std::vector<double>> triangle_start(const materialize::Lowered& lowered,
                                                  const fit::Fit& fit,
                                                  std::span<const std::size_t> kept,
                                                  std::span<const ColumnMix> columns);

// The warm start of a refit (see `refit`).
start::StartValues refit_start(const materialize::Lowered& lowered, const fit::Fit& fit,
                               std::span<const double> beta_start);

// The lower Cholesky factor of a packed symmetric block (lower triangle, column by column),
// packed the same way; a column whose pivot is within k x eps x trace stays zero, so
// semi-definite blocks have a factor too.
std::vector<double> packed_cholesky(std::span<const double> block);

}  // namespace detail

}  // namespace veltra::formula::anova
