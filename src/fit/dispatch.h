// The dispatch of one fit by model kind and the assembly of its result from the solver view.
//
// `fit_on_hinted` checks a request against the settings frozen in the workspace (fit/workspace.h),
// standardizes the design into it, maps a warm start and runs the engine of the workspace's kind,
// returning the solver's view of the fit; `FitView::into_fit` turns that view into a `Fit`.
//
// Memory: a view borrows the workspace and must not outlive it or be held across another fit on
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fit/fit.h"
#include "fit/glm_road.h"
#include "fit/glmm_road.h"
#include "fit/lmm_road.h"
#include "fit/ls_road.h"
#include "fit/options.h"
#include "fit/workspace.h"
#include "ids/ids.h"
#include "standardize/standardize.h"
#include "start/start.h"

namespace veltra::fit::core {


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
  std::variant<ols::OlsPayload, lmm_road::LmmPayload, PrebuiltPayload, glm_road::GlmPayload,
               glmm_road::GlmmView>
      kind;

  // The fit record. x is n x p row-major as fitted, y the response, group codes as fitted.
  Fit into_fit(std::span<const double> x, std::span<const double> y,
               const ids::GroupIds& group_ids, std::size_t n, std::size_t p,
               std::uint8_t family_tag, const FitOptions& options) &&;
  // The same with the design's p = x.width() columns where they are.
  Fit into_fit(const standardize::DesignColumns& x, std::span<const double> y,
               const ids::GroupIds& group_ids, std::size_t n, std::uint8_t family_tag,
               const FitOptions& options) &&;
};

PrebuiltPayload prebuilt_kind(Fit fit);

// Runs one fit on the workspace. x is n x p row-major, y has n entries.
FitView fit_on_hinted(FitWorkspace& ws, std::span<const double> x, std::span<const double> y,
                      std::size_t n, const ids::GroupIds& group_ids,
                      const std::optional<start::StartValues>& start, const FitOptions& options);
// The same with the design's ws.p columns where they are (x.width() must be ws.p).
FitView fit_on_hinted(FitWorkspace& ws, const standardize::DesignColumns& x,
                      std::span<const double> y, std::size_t n, const ids::GroupIds& group_ids,
                      const std::optional<start::StartValues>& start, const FitOptions& options);

// Adds the Satterthwaite state of a linear mixed model fit; other kinds pass unchanged.
void attach_satterthwaite(FitWorkspace& ws, Fit& fit, const FitOptions& options);

// Records a failed Satterthwaite pass: the failed state (the fit's own note says why it failed).
void record_failed_pass(Fit& fit);

}  // namespace veltra::fit::core
