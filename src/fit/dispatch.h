// The fit workspace, the dispatch by model kind and the assembly of a fit from the solver view.
//
// `build_workspace` sizes every buffer of one fit from the model, n, p and the options, and
// freezes the settings that decide its layout (n_max, p, nagq, the criterion, the number of
// targets, whether weights and an offset are present, parallel_inner, the level counts).
// `fit_on_hinted` checks a request against those settings, standardizes the design into the
// workspace, maps a warm start and runs the engine of the workspace's kind, returning the
// solver's view of the fit; `FitView::into_fit` turns that view into a `Fit`.
//
// Memory: the workspace owns all scratch; a view borrows the workspace and must not outlive it
// or be held across another fit on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "fit/fit.h"
#include "fit/lmm_road.h"
#include "fit/ls_road.h"
#include "fit/options.h"
#include "ids/ids.h"
#include "lmm/workspace.h"
#include "spec/model.h"
#include "standardize/standardize.h"
#include "start/start.h"

namespace veltra::fit::core {

// Engine state per kind of model. The GLM, LMM, GLMM and negative-binomial engines plug in here.
struct OlsKind {
  ols::OlsScratch scratch;
};
struct GlmKind {};
struct LmmKind {
  lmm::LmmWorkspace lmm;
  std::vector<double> working_y;  // n: y - offset when an offset is given
};
struct GlmmKind {};
struct NegativeBinomialKind {};

using FitKind = std::variant<OlsKind, GlmKind, LmmKind, GlmmKind, NegativeBinomialKind>;

struct FitWorkspace {
  std::optional<std::size_t> promoted;
  standardize::ColumnScaling scaling;
  start::StartValues start;
  FitKind kind;
  std::vector<std::size_t> level_capacity;
  std::vector<std::uint32_t> targets;
  std::vector<double> beta_caller;   // max(p, 1)
  std::vector<double> theta_scratch;  // 3 m^2, m the largest random-effect block
  spec::ModelSpec spec;
  Eigen::MatrixXd design;  // max(n, 1) x max(p, 1), column-major, standardized
  std::size_t n_max = 0;
  std::size_t p = 0;
  std::size_t primary_levels = 0;
  std::size_t target_count = 0;
  bool has_weights = false;
  bool has_offset = false;
  bool parallel_inner = false;
  Criterion criterion = Criterion::None;
  std::uint8_t nagq = 1;
};

FitWorkspace build_workspace(const spec::ModelSpec& model, std::optional<std::size_t> promoted,
                             std::size_t n, std::size_t p, const FitOptions& options);

// A finished fit carried through the view unchanged (negative-binomial and degenerate fits).
struct PrebuiltPayload {
  Fit fit;
  std::vector<double> se2;  // dropped unread by the assembly
  std::vector<double> z2;
};

struct FitView {
  std::optional<std::size_t> promoted;
  std::span<const double> beta;  // caller's scale (least squares and GLM)
  const standardize::ColumnScaling* scaling = nullptr;
  std::span<const double> caller_theta;
  std::optional<std::uint64_t> theta_mask;
  std::variant<ols::OlsPayload, lmm_road::LmmPayload, PrebuiltPayload> kind;

  // The fit record. x is n x p row-major as fitted, y the response, group codes as fitted.
  Fit into_fit(std::span<const double> x, std::span<const double> y,
               const ids::GroupIds& group_ids, std::size_t n, std::size_t p,
               std::uint8_t family_tag, const FitOptions& options) &&;
};

PrebuiltPayload prebuilt_kind(Fit fit);

// Runs one fit on the workspace. x is n x p row-major, y has n entries.
FitView fit_on_hinted(FitWorkspace& ws, std::span<const double> x, std::span<const double> y,
                      std::size_t n, const ids::GroupIds& group_ids,
                      const std::optional<start::StartValues>& start, const FitOptions& options);

// Adds the Satterthwaite state of a linear mixed model fit; other kinds pass unchanged.
void attach_satterthwaite(FitWorkspace& ws, Fit& fit, const FitOptions& options);

// Records a failed Satterthwaite pass: failed state and a "satterthwaite_curvature" note.
void record_failed_pass(Fit& fit);

}  // namespace veltra::fit::core
