// The fit driver's public face: the fit record `Fit` and the fit entry `fit_warm`.
//
// `fit_warm` is the one entry through which every model is fitted: it validates the lowered
// model (design, response, structure, group codes, start, options), refits without aliased
// columns when there are any and widens the result back with NaN, completes the level counts,
// may move the largest crossed grouping into the primary position, builds a fresh workspace,
// dispatches by model kind and assembles the result. Refusals are `veltra::Fault`s with fixed
// texts, which the orchestration turns into the user's message; numerical failure is reported
// inside the returned `Fit` (NaN values, `converged` false, notes).
//
// All inputs are borrowed and never changed; the workspace lives only inside one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "fit/contrast.h"
#include "fit/note.h"
#include "fit/options.h"
#include "ids/ids.h"
#include "linalg/qr_triangle.h"
#include "lmm/satterthwaite.h"
#include "spec/model.h"
#include "start/start.h"

namespace veltra::fit {

// Codes of `Fit::objective`.
inline constexpr std::uint8_t kObjectiveLeastSquares = 0;
inline constexpr std::uint8_t kObjectiveMaximumLikelihood = 1;
inline constexpr std::uint8_t kObjectiveReml = 2;
inline constexpr std::uint8_t kObjectiveLaplace = 3;
inline constexpr std::uint8_t kObjectiveAgq = 4;

// Codes of `Diagnostics::boundary`.
inline constexpr std::uint8_t kBoundaryInterior = 0;
inline constexpr std::uint8_t kBoundaryAt = 1;
inline constexpr std::uint8_t kBoundaryNoOptimum = 2;
inline constexpr std::uint8_t kBoundaryUpperLimit = 3;

// `Diagnostics::outer_stop` when there was no outer gradient search.
inline constexpr std::uint8_t kOuterStopNone = 255;

struct Diagnostics {
  // p flags: the column was dropped as aliased.
  std::vector<bool> aliased;
  // Per random-effect block, per diagonal of its relative factor: on the zero boundary. Empty
  // (no blocks at all) when no diagonal is.
  std::vector<std::vector<bool>> pinned;
  std::vector<Note> notes;
  std::uint64_t n_grad = 0;
  double outer_decrement = 0.0;
  bool converged = false;
  bool singular = false;
  std::uint8_t boundary = kBoundaryInterior;
  std::uint8_t outer_stop = kOuterStopNone;
};

// What the exact restricted likelihood-ratio test needs of a one-grouping LMM.
struct DesignSummary {
  std::vector<double> counts;  // G rows per level
  std::vector<double> s;       // G*p per-level column sums, level after level
  std::vector<double> c;       // p*p X'X, row after row
};

// The numerical result of one fit of any kind. p coefficients, n rows.
struct Fit {
  std::vector<double> beta;               // p, caller's scale
  std::vector<double> se;                 // p, NaN except usable target variances
  std::vector<std::vector<double>> vcov;  // p rows of p; NaN rows/columns off the targets
  // Where some column lies far from unit scale (`standardize::ColumnScaling::unit`): the p units
  // u_j, and the covariance u_j u_k V_jk formed on the standardized columns (NaN off the
  // targets as in `vcov`), which stays within the doubles where V itself underflows or
  // overflows. The tests read the coefficients and covariance at these units (fit/units.h), and
  // the Satterthwaite record's covariances are at them too. Both empty for every other fit.
  std::vector<double> coef_unit;
  std::vector<std::vector<double>> unit_vcov;
  std::vector<double> tau2;               // per theta entry; empty without random effects
  Diagnostics diagnostics;
  std::vector<std::vector<double>> varcorr;  // per block, packed lower triangle
  std::vector<double> stddev_se;
  std::vector<double> fitted;  // n, or empty when not formed
  std::vector<double> ranef;
  std::vector<std::size_t> ranef_levels;
  std::vector<double> coef_df;  // p
  std::optional<lmm::satterthwaite::SatterthwaiteState> satterthwaite;
  std::optional<DesignSummary> design_summary;
  // R of a QR of the design's kept (not aliased) columns, from the aliasing test: what reads the
  // design's triangle after the fit (the per-term hypotheses) takes it from here. Null when the
  // test did not run (no rows or no columns).
  std::shared_ptr<const linalg::QrTriangle> triangle;
  // A least-squares fit with prior weights solved by its normal equations: R of W^1/2 X over the
  // fitted columns on the caller's scale (R'R = X'WX), from the fit's own factor. The per-term
  // rows read it in place of folding the weighted rows a second time. Empty otherwise.
  Eigen::MatrixXd weighted_r;
  // The deviance a least-squares fit or a GLM rests its likelihood on, which `deviance` does not
  // report for them: a GLM's at the caller's weights, a least-squares fit's weighted residual sum
  // of squares at the prior weights over `summed_scale` (a power of four). NaN for the other fits
  // and for a fit with no solution. The guard (fit/guard.h) checks it against the rows.
  double summed_deviance = std::numeric_limits<double>::quiet_NaN();
  double summed_scale = 1.0;
  double dispersion = 0.0;
  std::uint64_t n_eval = 0;
  double deviance = 0.0;
  double loglik = 0.0;
  std::size_t df = 0;
  std::size_t nobs = 0;
  std::uint8_t objective = kObjectiveLeastSquares;
  std::uint8_t objective_nodes = 0;
  bool reml = false;

  // t test of l'b = 0; l has p finite entries (else a Fault).
  std::expected<ContrastT, inference::contrast::NoDfReason> contrast_t(
      std::span<const double> l) const;
  // F test of L b = 0; L holds rows x p finite entries row after row, rows >= 1 (else a Fault).
  std::expected<ContrastF, inference::contrast::NoDfReason> contrast_f(std::span<const double> l,
                                                                       std::size_t rows) const;
};

// Fits one lowered model. x is n x p row-major; y has n entries (the success proportion for
// binomial). Raises `veltra::Fault` with the refusal text on invalid input.
Fit fit_warm(std::span<const double> x, std::span<const double> y, std::size_t n, std::size_t p,
             const spec::ModelSpec& model, const ids::GroupIds& group_ids,
             const std::optional<start::StartValues>& start, const FitOptions& options);

}  // namespace veltra::fit
