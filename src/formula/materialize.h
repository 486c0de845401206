// veltra::formula::materialize: a parsed formula against the request's data.
//
// Computes: the fixed-effect design with R-style treatment coding of factors (a factor is
// fully coded where the terms before it do not already span its margin, as model.matrix
// does), coefficient names, response (a cbind pair becomes proportions with their totals as
// weights), offset, the random-effect structure with per-row group codes (crossed or nested
// extra groupings, padded codes for nesting, single-level groupings dropped with a note), the
// X'Z cross product of the full-indicator design used by type III hypotheses, and the labels
// that later pair fitted random effects with their levels. Also the column queries of
// `formula_columns`, which only read names.
// Assumes: a Table whose columns all have n_rows entries and whose factor codes index their
// level lists (the orchestration builds it so); a violation is a veltra::Fault. Values are
// not examined except where a refusal says so (transforms, offsets, cbind counts, grouping
// columns).
// Scratch: every call owns what it builds and returns it by value; nothing is shared.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fit/note.h"
#include "fit/options.h"
#include "formula/error.h"
#include "formula/parse.h"
#include "ids/ids.h"
#include "linalg/qr_triangle.h"
#include "spec/model.h"

namespace veltra::fit {
struct Fit;
}  // namespace veltra::fit

namespace veltra::formula::materialize {

using error::Error;

// One data column: numbers, or a factor given as level names and per-row level codes.
struct Column {
  enum class Kind : std::uint8_t { Numeric, Factor };
  Kind kind = Kind::Numeric;
  std::vector<double> values;        // Numeric: one per row
  std::vector<std::string> levels;   // Factor: level names in the caller's order
  std::vector<std::uint32_t> codes;  // Factor: one index into `levels` per row

  static Column numeric(std::vector<double> values) {
    return Column{Kind::Numeric, std::move(values), {}, {}};
  }
  static Column factor(std::vector<std::string> levels, std::vector<std::uint32_t> codes) {
    return Column{Kind::Factor, {}, std::move(levels), std::move(codes)};
  }
  bool is_factor() const { return kind == Kind::Factor; }
};

struct Table {
  // Looked up by exact, case-sensitive name; the first match wins.
  std::vector<std::pair<std::string, Column>> columns;
  std::size_t n_rows = 0;

  const Column* find(std::string_view name) const;
};

// One fixed term of the design; its columns are [start, end), counted with "(Intercept)".
struct FixedTerm {
  std::string label;              // variables joined with ":" in design order
  std::vector<std::string> vars;  // in design order
  std::vector<bool> is_numeric;   // per variable: false only for a factor column of the table
  std::size_t start = 0;
  std::size_t end = 0;
  // Per variable: the levels its columns run over, in order (every level where the factor is
  // fully coded, all but the first where it is treatment coded); empty for a numeric variable.
  // Column start + q of the term takes level (q / (product of the earlier variables' counts)) %
  // (this variable's count), a numeric variable counting 1.
  std::vector<std::vector<std::string>> levels;

  bool operator==(const FixedTerm&) const = default;
};

// Columns of Z that are sums of the cells of one term, the block's root: the terms whose
// variables are among the root's with the same numeric variables (the intercept belongs to a
// root without numeric variables). Two cells share one column of a term exactly when they agree
// on the factors the term keeps.
struct RdxBlock {
  std::size_t first = 0;               // the block's first cell
  std::vector<std::uint32_t> radices;  // level counts of the root's factors, earlier varying fastest
  std::vector<std::uint64_t> masks;    // per term of the block: the root's factors it keeps (bits)
  // The root's numeric variables, in byte-wise order: every cell of the block is their product
  // over the rows of the cell, so a cell's coefficients on design columns carrying other numeric
  // variables are 0.
  std::vector<std::string> numeric;
};

// X'Z for the type III hypotheses: Z is the design with every factor fully coded. Every fully
// coded column of a term is a sum of cells of its block's root, so only X' times each root cell
// is stored (c cells), with the recipe that sums them into Z's m columns: at k two-level factors
// in a full product that is 2^k cells for 3^k columns.
struct RdxCross {
  std::vector<std::string> names;  // Z's m column names
  Eigen::MatrixXd cross;           // p x c: column s is the sum over rows of x(i, .) cell_s(i)
  // Row i of `cross` is formed on design column i times row_scale[i], a power of two that
  // brings a column far from unit scale (beyond 2^+-64) near 1, so that its products with cells
  // of its own numeric variables stay within the doubles (x'x of a column near 1e160 does not);
  // 1 for every other column. Empty: every row at scale 1.
  std::vector<double> row_scale;
  // Column k of Z is the sum of the entries sources[offsets[k] .. offsets[k + 1]): a cell below
  // c, column s - c from c on. Empty offsets: column k is cell k.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sources;
  // The columns in an order in which every column comes after the columns it sums (empty:
  // ascending, which needs sources that are cells only).
  std::vector<std::uint32_t> order;
  std::vector<RdxBlock> blocks;  // empty: every cell is its own column and block
  std::vector<bool> zero;        // per column: X'Z's column is exactly 0 (empty: not recorded)
  // Per design column (p entries): the column of Z with the same variables at the same levels.
  // The type III rows are read at these positions; names play no part, since two design
  // columns may share a name (a numeric f1 beside the dummy f1 of a factor f).
  std::vector<std::uint32_t> design_columns;

  std::size_t cols() const { return offsets.empty() ? static_cast<std::size_t>(cross.cols()) : offsets.size() - 1; }
  std::size_t cells() const { return static_cast<std::size_t>(cross.cols()); }
  // row_scale[i], 1 when there are none.
  double scale_of(std::size_t i) const { return row_scale.empty() ? 1.0 : row_scale[i]; }
  // Column k of X'Z (p entries), each row at its `row_scale`.
  Eigen::VectorXd column(std::size_t k) const;
  // out (m) <- every column's sum of the cell values `cell_values` (c): one row of X'Z from the
  // same row of `cross`, or any vector over the cells.
  void expand(std::span<const double> cell_values, std::span<double> out) const;
  // expand for kLanes vectors at once, lane by lane: cell_values holds c rows of kLanes values
  // and out m rows of kLanes; largest (kLanes) gets each lane's largest absolute entry of out,
  // NaN skipped. One walk of the recipe serves all lanes.
  static constexpr std::size_t kLanes = 8;
  void expand_lanes(std::span<const double> cell_values, std::span<double> out,
                    std::span<double> largest) const;
  // Column k's sum of `cell_values` alone.
  double value(std::size_t k, std::span<const double> cell_values) const;
  // Whether every entry of column k of X'Z is exactly 0 (an empty cell).
  bool column_is_zero(std::size_t k) const;
};

// Labels of one kept grouping, primary first.
struct ReGroupInfo {
  std::string group;               // as written: g, a:b, or g:h for the inner level of g/h
  std::vector<std::string> terms;  // "(Intercept)" then one label per slope column
  // One label per level slot in code order; none for the filler slots of a nested grouping.
  std::vector<std::optional<std::string>> slots;

  bool operator==(const ReGroupInfo&) const = default;
};

struct Lowered {
  fit::FitOptions options;
  std::vector<double> x;  // n x p, row-major
  std::vector<double> y;
  std::vector<std::string> names;  // p coefficient names
  ids::GroupIds ids;
  std::vector<ReGroupInfo> re_groups;
  std::vector<fit::Note> notes;
  std::vector<FixedTerm> terms;
  RdxCross rdx;
  spec::ModelSpec spec;
  // R of a QR of the kept columns of x, from the fit of this model (`fit::Fit::triangle`) once
  // there is one: the hypothesis designs read it instead of factoring x again.
  std::shared_ptr<const linalg::QrTriangle> triangle;
  std::size_t n = 0;
  std::size_t p = 0;
  bool intercept = true;
};

// Design column of every numeric single-variable term, by variable text.
using NumericIndex = std::unordered_map<std::string, std::uint32_t>;
// Treatment dummies (name, design column) of every factor main effect, by variable name.
using FactorIndex =
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::uint32_t>>>;
// Named columns of a term's expansion.
using NamedColumns = std::vector<std::pair<std::string, std::vector<double>>>;

// --- fixed part ---

// Each fixed term's variables, in the order of first appearance in the formula, then the terms
// stably sorted by their number of variables (main effects, two-way interactions, ...): the
// order of the design's terms and of the variables within each.
std::vector<std::vector<std::string>> design_order(const parse::ParsedFormula& formula);

std::expected<Lowered, Error> materialize(const parse::ParsedFormula& formula, const Table& table,
                                          std::uint8_t family_tag, std::uint8_t family_link);

// A numeric column by name, or a whitelisted transform of one (checked finite row by row).
std::expected<std::vector<double>, Error> numeric_column(std::string_view text, const Table& table);

// Indicator columns "{var}{level}": one per level when `full`, else all but the first.
std::expected<NamedColumns, Error> factor_dummies(std::string_view var,
                                                  const std::vector<std::string>& levels,
                                                  const std::vector<std::uint32_t>& codes,
                                                  bool full);

// A factor's dummies, or the one numeric column of anything else.
std::expected<NamedColumns, Error> expand_var(std::string_view var, bool full, const Table& table);

// Products of the variables' expansions, earlier variables varying fastest ("fB:gY").
std::expected<NamedColumns, Error> interaction_columns(const std::vector<std::string>& vars,
                                                       const std::vector<bool>& full,
                                                       const Table& table);

// X'Z of the design x (n x p, row-major) with the full-indicator design of the fixed terms (the
// design's own, with their column ranges), "(Intercept)" first when `intercept`.
std::expected<RdxCross, Error> full_indicator_cross(const std::vector<FixedTerm>& terms,
                                                    bool intercept, const Table& table,
                                                    std::span<const double> x, std::size_t p);

// --- random effects ---

struct ReLowering {
  ids::GroupIds ids;
  std::vector<ReGroupInfo> re_groups;
  spec::ModelSpec spec;
  std::vector<fit::Note> notes;
};

std::expected<ReLowering, Error> lower_random_effects(const std::vector<parse::RandomEffect>& terms,
                                                      const Table& table, std::uint8_t family_tag,
                                                      std::uint8_t family_link, std::size_t n,
                                                      const NumericIndex& numeric_index,
                                                      const FactorIndex& factor_index);

struct GroupingFactor {
  std::vector<std::string> levels;
  std::vector<std::uint32_t> codes;
};

// Levels and codes of a grouping column: a factor as it is; whole numbers sorted ascending,
// labelled in plain decimal digits.
std::expected<GroupingFactor, Error> grouping_factor(std::string_view name, const Table& table);

// The level label of every row.
std::expected<std::vector<std::string>, Error> grouping_row_labels(std::string_view name,
                                                                   const Table& table);

// Distinct texts in ascending byte order and every row's index among them.
std::pair<std::vector<std::string>, std::vector<std::uint32_t>> sorted_levels_and_codes(
    const std::vector<std::string>& texts);

struct GroupingIds {
  std::vector<std::uint32_t> codes;
  std::vector<std::optional<std::string>> slots;
  std::vector<std::string> empty_levels;
};

std::expected<GroupingIds, Error> grouping_ids(const parse::RandomEffect& term, const Table& table);

struct PaddedIds {
  std::vector<std::uint32_t> codes;
  std::vector<std::optional<std::string>> slots;
  std::size_t slots_per_group = 1;  // K: slot p*K + r is the r-th inner label of outer group p
};

// Codes of an inner grouping padded to K slots per outer group (K = most inner labels seen in
// one outer group), so that code / K is the outer group.
PaddedIds nested_padded_ids(const std::vector<std::uint32_t>& outer_codes,
                            const std::vector<std::string>& inner_labels);

std::expected<std::vector<std::uint32_t>, Error> slope_cols(const parse::RandomEffect& term,
                                                            const NumericIndex& numeric_index,
                                                            const FactorIndex& factor_index);

ReGroupInfo re_group_info(const parse::RandomEffect& term, const FactorIndex& factor_index,
                          std::vector<std::optional<std::string>> slots);

std::optional<fit::Note> unused_levels_note(std::string_view group,
                                            std::vector<std::string> empty_levels);

// --- labels of fitted random effects ---

struct RanefBlock {
  std::string group;
  std::vector<std::string> terms;
  std::vector<std::string> levels;  // labelled slots only, in slot order
  std::vector<double> values;       // per level its q = terms.size() values

  bool operator==(const RanefBlock&) const = default;
};

// Pairs the predicted random effects (all groupings one after another, level slot by level
// slot, q values per slot) and the slot count of each grouping with the lowered labels.
std::expected<std::vector<RanefBlock>, Error> label_ranef(std::span<const double> ranef,
                                                          std::span<const std::size_t> ranef_levels,
                                                          const std::vector<ReGroupInfo>& groups);

// The same for a fit record, read through its `ranef` and `ranef_levels` fields.
std::expected<std::vector<RanefBlock>, Error> label_ranef(const fit::Fit& fit,
                                                          const std::vector<ReGroupInfo>& groups);

// --- column queries of formula_columns ---

// Columns the formula reads, sorted by bytes, without repeats. A transform such as log(x)
// counts as its column x when only x is available; grouping names a:b count piece by piece.
std::vector<std::string> referenced_columns(const parse::ParsedFormula& formula,
                                            std::span<const std::string> available);

// Names the formula reads that are not available, without repeats, in the order first met
// (response, fixed terms, random-effect groupings and slopes, offset).
std::vector<std::string> unresolved_columns(const parse::ParsedFormula& formula,
                                            std::span<const std::string> available);

// Appends the column `text` stands for (itself, or the inner column of a whitelisted
// transform) when that column is available; otherwise appends nothing.
void push_resolved(std::vector<std::string>& list, std::string_view text,
                   std::span<const std::string> available);

}  // namespace veltra::formula::materialize
