// Comparison of two fitted models: the comparison record of each side, the nesting of two
// formulas, the refusals, the choice of test and the assembled result.
//
// `compare` checks that two models may be compared at all (converged, matching variance blocks,
// the same rows, response, weights, offset, family, held dispersion, nested formulas, one
// estimation method, something to test) and `case_` chooses and computes the test: an F test from
// residual sums of squares for two least-squares fits, a Wald F for Gamma and inverse Gaussian
// GLMs with estimated dispersion, otherwise a likelihood-ratio test against a chi-square, a 50:50
// chi-bar mixture (one variance component on its boundary) or the simulated exact restricted
// distribution (inference/rlrt.h).
//
// Reference: Self and Liang (1987) for the chi-bar mixture; Crainiceanu and Ruppert (2004) for
// the exact restricted test; the F tests as anova() of two lm fits and car::linearHypothesis.
//
// Inputs: `Model` records own copies of everything they hold, so they outlive the fits and
// requests they came from; the tests read them only. Refusals are `CompareError` values whose
// display text is the user's message. Memory: each call owns its results.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fit/fit.h"
#include "formula/error.h"
#include "formula/fixed_part.h"
#include "formula/parse.h"
#include "inference/lr.h"
#include "inference/wald.h"
#include "spec/model.h"

namespace veltra::orchestrate {
struct Prepared;
}  // namespace veltra::orchestrate

namespace veltra::formula::materialize {
struct Lowered;
}  // namespace veltra::formula::materialize

namespace veltra::formula::anova {

using fixed_part::VarSet;
// Grouping variable set -> the variable sets of its slope terms (the intercept is implicit).
using RandomPart = std::map<VarSet, std::set<VarSet>>;

// Codes of `Nesting::larger` and `Comparison::larger`.
inline constexpr std::uint8_t kLargerFirst = 0;
inline constexpr std::uint8_t kLargerSecond = 1;
inline constexpr std::uint8_t kLargerNeither = 2;
// Codes of `Nesting::differs` and `Comparison::differs`.
inline constexpr std::uint8_t kDiffersFixed = 0;
inline constexpr std::uint8_t kDiffersRandom = 1;
inline constexpr std::uint8_t kDiffersBoth = 2;

// What a design column is: per variable of its term, the variable and its level there (empty for
// a numeric variable), ordered by variable name; the intercept has none. Two fits on the same
// data whose columns have one key have one column, whatever the columns' names: names of two
// different columns may coincide ("ab" with level "c" and "a" with level "bc" are both "abc").
using ColumnKey = std::vector<std::pair<std::string, std::string>>;

// One fitted model as a comparison sees it; field names follow the keys of a stored fit.
struct Model {
  std::string formula;
  spec::Family family;
  double loglik = 0.0;  // the REML criterion for REML fits
  std::uint64_t npar = 0;
  std::uint64_t nobs = 0;
  bool reml = false;
  std::uint8_t objective = fit::kObjectiveLeastSquares;
  std::uint8_t objective_nodes = 0;
  bool converged = false;
  std::vector<std::vector<double>> varcorr;  // per grouping, packed lower triangle by columns
  std::vector<std::pair<std::string, std::vector<std::string>>> re_groups;
  std::vector<double> y;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<double>> offset;
  std::optional<double> dispersion_held;
  std::optional<fit::DesignSummary> design_summary;
  double rss = 0.0;  // NaN unless a converged least-squares fit
  // rss = rss_scaled 2^rss_exponent: a fresh fit's sum formed on the response and the weights
  // over powers of two near their largest, so that two fits' ratio of sums stays finite where
  // weights near 1e300 put the rss itself past the doubles. NaN where there is no such sum (the
  // F test then reads `rss`); a stored fit's is its rss, at exponent 0.
  double rss_scaled = std::numeric_limits<double>::quiet_NaN();
  int rss_exponent = 0;
  std::vector<std::string> coef_names;
  std::vector<double> coef;
  std::vector<std::vector<double>> vcov;
  // A fresh fit's coefficient units and covariance at them (`fit::Fit::coef_unit`); empty for
  // every other model, and for a stored fit.
  std::vector<double> coef_unit;
  std::vector<std::vector<double>> unit_vcov;
  std::vector<bool> aliased;
  // One key per coefficient; empty when the names could not be read unambiguously.
  std::vector<ColumnKey> columns;
  // A stored fit's coefficient names that read as different columns in ways that give the
  // comparison different tests (then `columns` is empty).
  std::vector<std::string> two_ways;
  // `formula` parsed, where it parses and whoever made the record has parsed it already (a
  // stored fit, to read its names); empty otherwise, and the comparison parses `formula`.
  std::optional<parse::ParsedFormula> parsed;

  // The record of a fresh fit made from `prepared`.
  static Model from_fit(const std::string& formula, const orchestrate::Prepared& prepared,
                        const fit::Fit& fit);
};

// What the result reports of one side.
struct ModelInfo {
  std::string formula;
  std::vector<std::string> coef_names;
  std::uint64_t npar = 0;
  std::uint64_t nobs = 0;
  double loglik = 0.0;
  std::optional<double> aic;  // absent for REML fits
  std::optional<double> bic;
  std::uint8_t objective = 0;
  std::uint8_t objective_nodes = 0;

  static ModelInfo of(const Model& model);
};

// The refusal of a comparison.
struct CompareError {
  struct NotConverged {
    bool first_failed = false;
    bool second_failed = false;
  };
  struct RowCounts {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };
  struct ResponseValues {};
  struct Weights {};
  struct Offsets {};
  struct FamilyLink {
    spec::Family first;
    spec::Family second;
  };
  struct Dispersion {
    std::optional<double> first;
    std::optional<double> second;
  };
  struct FormulaParse {
    bool second = false;  // which model's formula failed
    error::ParseError error;
  };
  struct Responses {
    std::string first;
    std::string second;
  };
  struct NotNested {
    std::string first;
    std::string second;
  };
  struct Method {
    bool first_is_ml = false;  // the first model the ML fit and the second the REML one
  };
  struct RemlFixedEffects {};
  struct SameParts {};
  struct SameParameterCount {
    std::uint64_t npar = 0;
  };
  struct BlockMismatch {
    bool second = false;
  };

  std::variant<NotConverged, RowCounts, ResponseValues, Weights, Offsets, FamilyLink, Dispersion,
               FormulaParse, Responses, NotNested, Method, RemlFixedEffects, SameParts,
               SameParameterCount, BlockMismatch>
      kind;

  std::string display() const;
};

// The coefficient names of a fit of `formula` read as columns of its terms.
struct ColumnReading {
  enum class Status : std::uint8_t {
    Read,        // `keys` holds one key per name
    Ambiguous,   // more than one reading fits the names (or the search gave up): no keys
    Unreadable,  // no reading fits: `at` is the first name none reaches (the name count: too few)
  };
  Status status = Status::Read;
  std::vector<ColumnKey> keys;
  std::size_t at = 0;
  // Ambiguous: every reading, when the search found them all (at most `kMaxReadings`; empty
  // when it gave up), each one index into `table` per name (readings of a factor's levels
  // share most of their keys, which `table` holds once), and the positions of the names that
  // read two ways.
  std::vector<ColumnKey> table;
  std::vector<std::vector<std::uint32_t>> readings;
  std::vector<std::size_t> two_ways;
};
// A name may end one term's run or start the next one's (a factor "g1" of many levels beside a
// factor "g": "g1q5" is g1's level "q5" or g's level "1q5"), so the readings of a fit grow with
// its levels; past this many the names are left unread.
inline constexpr std::size_t kMaxReadings = 16384;

// The keys of a lowered design's columns.
std::vector<ColumnKey> column_keys(const materialize::Lowered& lowered);

// Reads names as a fit of `formula` writes them: the intercept's, then each term's columns in
// the design order, a factor's levels as a suffix of its name, the variables of an interaction
// joined by ":" with the earlier varying fastest. The data are not at hand, so which variables
// are factors and their levels are whatever makes every term's columns one product of level
// lists, consistent across terms (a factor coded in full in one term and without its first
// level in another).
ColumnReading read_columns(const parse::ParsedFormula& formula, std::span<const std::string> names);

// Which model is the larger and what it adds.
struct Nesting {
  std::uint8_t larger = kLargerNeither;  // kLarger*
  std::uint8_t differs = kDiffersFixed;  // kDiffers*; meaningless when larger is kLargerNeither
};

// A likelihood-ratio test of two models.
struct LrTest {
  std::vector<inference::lr::LrNote> notes;
  inference::wald::Reference reference = inference::wald::Reference::chisq(0);  // or chibar, exact
  double statistic = 0.0;
  std::uint64_t df = 0;
  double p_value = 0.0;
  std::uint8_t objective = 0;  // the larger model's objective code and node count
  std::uint8_t objective_nodes = 0;
};

// The test of a comparison: likelihood ratio, or an F test (residual sums of squares or Wald).
struct ComparisonTest {
  std::variant<LrTest, inference::wald::LinearTest> kind;

  bool is_f() const { return kind.index() == 1; }
};

struct Comparison {
  std::array<ModelInfo, 2> sides;  // in the order of the call
  ComparisonTest test;
  std::uint8_t larger = kLargerFirst;
  std::uint8_t differs = kDiffersFixed;

  // The notes' sentences, in order.
  std::vector<std::string> note_lines() const;
};

// The variable set of a name: its pieces between colons, verbatim.
VarSet vars(std::string_view name);

// The random part of a formula's random-effect terms; a later term of the same grouping wins.
RandomPart random_part(const std::vector<parse::RandomEffect>& terms);

// Every grouping of `inner` is in `outer` with its slope terms among the outer ones.
bool random_inside(const RandomPart& inner, const RandomPart& outer);

// Nesting of two formula texts: FormulaParse, Responses or NotNested when they are not nested.
std::expected<Nesting, CompareError> nesting(std::string_view f0, std::string_view f1);
// The same of two models' formulas, read from their parses where both models hold them.
std::expected<Nesting, CompareError> nesting(const Model& first, const Model& second);

// The two arrays compare equal numerically once an absent one is n copies of `fallback`.
bool same_or_default(const std::optional<std::vector<double>>& a,
                     const std::optional<std::vector<double>>& b, std::size_t n, double fallback);

// The smaller model's column keys in the larger model's coding of each factor: where the two
// code a factor from different reference levels (each codes one level the other does not, among
// the columns whose margin in the factor is a column too), the smaller's keys of the larger's
// reference level take the smaller's reference level instead, which spans the same columns where
// the smaller model estimates the key without the factor (or, for a main effect without an
// intercept column, codes its first factor in full). Nothing where the codings differ
// otherwise, or not at all.
std::optional<std::vector<ColumnKey>> in_larger_coding(const Model& larger, const Model& smaller);

// The positions, in increasing order, of the larger model's kept columns that the smaller
// model's kept columns leave out, matched by their `columns` (in the larger model's coding where
// the two code a factor from different reference levels). Where the two alias different columns
// of one span, those the smaller model names at all leave out, when the larger's kept columns
// among them are as many as the smaller's kept ones. Nothing where neither holds, or a model's
// `columns` are not one per coefficient.
std::optional<std::vector<std::size_t>> added_columns(const Model& larger, const Model& smaller);

// The Wald F of the coefficients the larger model adds, or nothing when it cannot be formed.
std::optional<inference::wald::LinearTest> wald_f(const Model& larger, const Model& smaller);

// The larger model adds only random terms whose fitted variances are exactly 0.
bool dropped_at_zero(const Model& larger, const Model& smaller, std::uint8_t differs);

// Chooses and computes the test of an accepted pair; `larger` is 0 or 1.
ComparisonTest case_(const Model& first, const Model& second, std::uint8_t larger,
                     std::uint8_t differs, std::uint64_t nsim, std::uint64_t seed);

std::expected<Comparison, CompareError> compare(const Model& first, const Model& second,
                                                std::uint64_t nsim, std::uint64_t seed);

}  // namespace veltra::formula::anova
