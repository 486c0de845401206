// The engine side of compare(...): two formulas fitted on the same rows and compared, and the
// reverse of the objective naming for stored fits.
//
// `run_compare` checks the simulation settings, the family and the nesting of the two formulas
// before any fit, chooses the estimator (REML for a Gaussian pair only when the larger model adds
// random terms alone), builds the table once, fits both formulas as fit(...) does with fixed
// settings, compares the two comparison models and flattens both fits with Wald per-term tables.
// Every refusal is a message text; internal faults are caught around each fit only.
// Memory: the call owns its table, prepared requests and fits; results are returned by value.
//
// The definitions, one stage a file:
//   compare.cpp                 compare(data, f0, f1): run_compare, fit_for_compare
//   objective.cpp               the objective words (objective_word, objective_from_parts)
//   stored_model.cpp            check_stored_model, over the checks of stored_checks.h in
//                               stored_estimates.cpp, stored_covariance.cpp (with stored_units)
//                               and stored_design_summary.cpp
//   stored_comparison.cpp       check_stored_comparison, of_stored_model
//   stored_columns.cpp          a stored fit's names read as columns (stored_columns)
//   settle_stored_columns.cpp   two fits' readings settled together, check_stored_columns
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fit/fit.h"
#include "formula/anova/compare.h"
#include "orchestrate/flatten.h"
#include "orchestrate/request.h"

namespace veltra::orchestrate {

inline constexpr std::uint64_t kMaxNsim = 1000000;
inline constexpr std::uint64_t kDefaultNsim = 10000;
inline constexpr std::uint64_t kDefaultSeed = 20261008;

struct CompareRequest {
  std::string f0;
  std::string f1;
  NumericColumnMap numeric_columns;
  FactorColumnMap factor_columns;
  std::string family;
  std::string link;
  std::uint8_t nagq = 1;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<double>> offset;
  std::optional<std::uint64_t> nsim;
  std::optional<std::uint64_t> seed;
};

struct CompareResult {
  formula::anova::Comparison comparison;
  FitResult fit0;
  FitResult fit1;
  std::uint64_t nsim = 0;
  std::uint64_t seed = 0;
};

// "nsim must be a whole number from 1 to 1000000, got {}" unless 1 <= nsim <= kMaxNsim.
std::expected<void, std::string> check_nsim(std::uint64_t nsim);

std::expected<CompareResult, std::string> run_compare(CompareRequest request);

// What both fits of one comparison share.
struct CompareContext {
  const formula::materialize::Table& table;
  spec::Family family;
  std::uint8_t nagq = 1;
  std::optional<bool> reml;
};

struct ComparedFit {
  formula::anova::Model model;
  Prepared prepared;
  fit::Fit fit;
};

std::expected<ComparedFit, std::string> fit_for_compare(const CompareContext& context,
                                                        const std::string& formula,
                                                        std::optional<std::vector<double>> weights,
                                                        std::optional<std::vector<double>> offset);

// Both formulas lack an offset() term, or both have the same one.
bool same_offset_term(const std::string& f0, const std::string& f1);

// The word under which a fit's objective code is stored and shown.
const char* objective_word(std::uint8_t code);

// (objective code, node count) of a stored objective word and count, or the refusal text.
std::expected<std::pair<std::uint8_t, std::uint8_t>, std::string> objective_from_parts(
    const std::string& objective, std::uint8_t nodes);

// A stored fit's values that no fit produces, refused with a text naming the key: nobs below 1 or
// other than the number of values in y; an empty or non-finite response; weights or an offset of
// another length; a prior weight that is not finite and > 0; a non-finite offset; a held
// dispersion that is not finite and > 0; an objective that disagrees with the reml flag, the
// family or the presence of random effects; coef, vcov or aliased whose lengths disagree with coef_names; an rss that is neither
// NaN nor finite and > 0 (finite and >= 0 for a converged least-squares fit). For a converged
// fit besides: a log-likelihood whose -2 loglik is not finite (other than the +inf of an exact
// least-squares fit, which goes with rss 0 and only with it); a coefficient that is not finite
// where not aliased; a covariance between kept columns that is not finite (a mixed model whose
// standard errors are unavailable stores them all as NaN); a variance block entry that is not
// finite; a covariance between kept columns that is not symmetric to rounding, or not positive
// semi-definite where the REML log-likelihood of a least-squares fit reads it; a covariance
// between kept columns past the normal doubles (a variance of 0 or below
// 2^-1022, as a column far from unit scale leaves it) where the Wald F reads it; a log-likelihood
// above 0 for a Poisson fit, a binomial fit of 0/1 responses or a negative-binomial fit of counts;
// a least-squares fit with no more rows than estimated coefficients, or whose log-likelihood is
// not the one its rss gives (by REML through the covariance's determinant); a df other than the
// fit kind's parameter count (outside [non-aliased coefficients, coefficients + variance
// parameters + 1] where the blocks do not match the groupings); a design summary on a fit that
// keeps none, or one whose counts, sizes and cross-products are not of the fit's rows.
std::expected<void, std::string> check_stored_model(const formula::anova::Model& model);

// A refusal of one stored fit's values said of the model it reads, by its place in the call:
// "the second model's StoredFit.loglik must be ...", "the first model: unknown family ...".
std::string of_stored_model(const std::string& refusal, bool second);

// A comparison of two stored fits that holds values no pair of fits produces: a Wald F read from
// a larger fit's covariance that is not positive semi-definite, a likelihood-ratio statistic
// 2 (l1 - l0) that is not finite, a larger model with fewer parameters, a larger
// least-squares model with a larger rss, or a larger model whose added random terms all have
// variance 0 with a log-likelihood above the smaller model's.
std::expected<void, std::string> check_stored_comparison(const formula::anova::Model& first,
                                                         const formula::anova::Model& second,
                                                         const formula::anova::Comparison& c);

// What each coefficient of a stored fit may be, read from its names against its formula
// (`formula::anova::read_columns`): every reading, or none where the formula does not parse or
// the names read too many ways; a refusal naming coef_names where they read no way at all (names
// out of the formula's order).
struct StoredColumns {
  std::vector<formula::anova::ColumnKey> table;          // the keys the readings use
  std::vector<std::vector<std::uint32_t>> readings;      // per reading, per name: index in table
  std::vector<std::size_t> two_ways;  // the names that read as different columns
};
std::expected<StoredColumns, std::string> stored_columns(const formula::anova::Model& model);

// The columns of two stored fits, settled together: a name that reads two ways in one fit is
// read as the other fit's columns decide (the smaller fit's kept columns lie among the larger's).
// Sets each model's `columns` to a reading of the pair where every pair of readings that covers
// gives the same tested columns; where two give different tests, leaves them empty and names the
// names that read two ways in `two_ways`. True where the columns it sets were read as no
// contradiction already (check_stored_columns would pass them).
bool settle_stored_columns(formula::anova::Model& m0, StoredColumns r0, formula::anova::Model& m1,
                           StoredColumns r1);

// Two stored fits of one data set read as columns that no two fits of one data set have: a
// variable that is a factor in one fit and a numeric column in the other, or a factor with two
// levels that one fit estimates and the other does not code (a fit leaves out one level at most,
// its reference, which each fit may choose; levels no row has are coded but aliased). The
// refusal names the fit and the entries of coef_names. Fits whose columns are not settled pass.
std::expected<void, std::string> check_stored_columns(const formula::anova::Model& m0,
                                                      const formula::anova::Model& m1);

// A stored fit carries its covariance on the caller's scale only. Where a coefficient's column is
// far from unit scale, that covariance is near 2^-1000 (or 2^1000) and a test on it overflows;
// read at units u_j, powers of two near 1 / sqrt(V_jj) (`fit::Fit::coef_unit`), it is near 1 and
// exact. Sets the model's `coef_unit` and `unit_vcov` when some kept variance is more than 2^128
// from 1 and every kept entry is a normal double or 0 off the diagonal; leaves them empty
// otherwise (ordinary fits keep their bits).
void stored_units(formula::anova::Model& model);

}  // namespace veltra::orchestrate
