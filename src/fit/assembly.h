// The assembly helpers of the fit roads: solver output turned into parts of a `Fit`.
//
// The coefficient covariance from a Cholesky factor of the standardized cross-product, the
// residual degrees-of-freedom record, the diagnostics with their notes, the all-NaN results the
// fit entry returns when nothing can be estimated, the grouping order restored after a
// promotion, and the moves between the caller's scale and the kernel's for warm starts,
// variance components and random effects. Every refusal is a `veltra::Fault` with a fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fit/fit.h"
#include "fit/options.h"
#include "ids/ids.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "lmm/satterthwaite.h"
#include "spec/model.h"
#include "standardize/standardize.h"
#include "start/start.h"

namespace veltra::fit {

// The solver-side diagnostics each assembly fills and hands to `materialize_diagnostics`.
struct FitDiagnostics {
  std::uint64_t snapped_mask = 0;  // bit d: d-th diagonal theta entry on the zero boundary
  double min_pivot = 0.0;
  double outer_decrement = 0.0;
  std::uint32_t min_pivot_col = 0;
  std::uint32_t pirls_exhausted = 0;
  std::uint32_t n_grad = 0;
  std::uint8_t boundary_hit = 0;  // 0, 1 or 2
  std::uint8_t outer_stop = kOuterStopNone;
  bool converged = false;
  bool ill_conditioned = false;
  bool pirls_final_eval = false;
  bool hessian_se_fallback = false;
  bool exact_profile_fallback = false;
  bool se_unavailable = false;
  bool precision_limited = false;
  bool separated = false;
  bool gradient_search_fallback = false;
};

}  // namespace veltra::fit

namespace veltra::fit::common {

// scale * T (L L')^-1 T' on the listed coefficients (T the standardized-to-caller map of
// `scaling`), NaN elsewhere. L is the leading p x p lower triangle of `factor`.
std::vector<std::vector<double>> vcov_from_chol(linalg::MatView factor, std::size_t p,
                                                std::span<const std::uint32_t> coefficients,
                                                const standardize::ColumnScaling& scaling,
                                                double scale);

// The covariance at the coefficients' units (`ColumnScaling::unit`): scale * (U T)(L L')^-1
// (U T)' on the listed coefficients, U = diag(units), NaN elsewhere. `vcov_from_chol` itself
// when every unit is 1; with units, `vcov_from_chol` is this divided back (`vcov_from_units`).
std::vector<std::vector<double>> unit_vcov_from_chol(linalg::MatView factor, std::size_t p,
                                                     std::span<const std::uint32_t> coefficients,
                                                     const standardize::ColumnScaling& scaling,
                                                     double scale);

// The caller-scale covariance from one at the units: entry (a, b) divided by u_a u_b, rounded
// once (into the subnormals, to 0 or to inf where it leaves the doubles).
std::vector<std::vector<double>> vcov_from_units(const std::vector<std::vector<double>>& at_units,
                                                 const standardize::ColumnScaling& scaling);

// A fit with units: its units, its covariance at them (p x p, NaN off the targets), the
// standard errors of the targets from that covariance's diagonal (each the root divided by the
// unit, so within the doubles wherever the caller-scale variance is not), and `vcov`.
void set_units(Fit& fit, std::vector<std::vector<double>> at_units,
               const standardize::ColumnScaling& scaling, std::span<const std::uint32_t> targets);

// (coef_df, residual record): n - p at every target when there is a factor. `covariance`, when
// given, is the covariance of every column that `vcov_from_chol` gave for this factor, scaling
// and scale; it is taken instead of being formed again.
std::pair<std::vector<double>, lmm::satterthwaite::SatterthwaiteState> residual_df(
    linalg::MatView factor, std::size_t n, std::size_t p,
    const standardize::ColumnScaling& scaling, std::span<const std::uint32_t> targets,
    bool has_factor, double scale,
    const std::vector<std::vector<double>>* covariance = nullptr);

// Every column of a p-column covariance: 0 .. p-1.
std::vector<std::uint32_t> all_columns(std::size_t p);

// The covariance of the listed coefficients from that of every column: NaN in every row and
// column of an unlisted one, as `vcov_from_chol` with that list.
std::vector<std::vector<double>> listed_vcov(const std::vector<std::vector<double>>& all,
                                             std::span<const std::uint32_t> coefficients);

// The diagnostics of a fit from the solver's record; `blocks` are packed lower triangles whose
// lengths give the block dimensions for `pinned`.
Diagnostics materialize_diagnostics(const FitDiagnostics& record, std::size_t p,
                                    std::span<const std::vector<double>> blocks);

// Nothing estimated: NaN estimates, vcov, variances and likelihood; no column aliased; not
// converged, interior, df 0. Callers set the objective and any other word they own.
Fit nan_fit(std::size_t nobs, std::size_t p, std::size_t n_theta);

// The fit returned when a random slope sits on an aliased column: nothing estimated.
Fit unfittable_random_slope_fit(std::size_t nobs, std::size_t p, const spec::ModelSpec& model,
                                const std::vector<bool>& aliased, const FitOptions& options);

// p rows of p NaN values.
std::vector<std::vector<double>> nan_vcov(std::size_t p);

// The cause of a fit with as many estimable coefficients as rows (n <= p) whose model estimates
// a dispersion from the residuals: none are left to estimate it from.
note::FailureCause no_residual_df_cause(std::size_t n, std::size_t p);

// Restores the caller's grouping order after the fit entry moved extra grouping `promoted` into
// the primary position (every grouping then is a crossed intercept-only grouping).
void unpermute_fit(std::optional<std::size_t> promoted, Fit& fit);

// Rewrites a caller-scale warm start to the standardized scale in place: the coefficients, and
// the factor of every random-effect block (k >= 2) whose slope columns are standardized (rows
// scaled, the intercept row recentred and the block refactored when a slope column is
// centred). scratch: at least 3 m^2 doubles, m the largest block. The dispersion is untouched.
void start_to_design(start::StartValues& start, const standardize::ColumnScaling& scaling,
                     const lmm::LmmGroupings& groupings, std::span<double> scratch);

// Per random-effect block in theta order, dispersion * Lambda Lambda' on the caller's scale,
// packed lower triangle by columns. theta is on the kernel's standardized scale.
std::vector<std::vector<double>> assemble_varcorr(std::span<const double> theta,
                                                  const lmm::LmmGroupings& groupings,
                                                  const standardize::ColumnScaling& scaling,
                                                  double dispersion);

// Number of levels (level slots) of each random-effect block: G, then per extra grouping its
// levels, or np * G for the nested one.
std::vector<std::size_t> ranef_level_counts(const lmm::LmmGroupings& groupings);

// b = Lambda u on the caller's scale: block after block in theta order, level after level, k
// values per level. u is in the kernel layout (primary block column-major, others level-major);
// primary_cluster_major: the primary block level-major too (the structured layout's mode order).
std::vector<double> assemble_ranef_sparse(std::span<const double> theta,
                                          const lmm::LmmGroupings& groupings,
                                          std::span<const double> u,
                                          const standardize::ColumnScaling& scaling,
                                          bool primary_cluster_major = false);

}  // namespace veltra::fit::common
