// The workspace of one fit and its engine state by model kind.
//
// `build_workspace` sizes every buffer of one fit from the model, n, p and the options, and
// freezes the settings that decide its layout (n_max, p, nagq, the criterion, the number of
// targets, whether weights and an offset are present, parallel_inner, the level counts).
//
// Memory: the workspace owns all scratch of a fit; nothing it holds is shared between fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "fit/fit.h"
#include "fit/glm.h"
#include "fit/ls_road.h"
#include "fit/options.h"
#include "glmm/workspace/workspace.h"
#include "lmm/workspace.h"
#include "spec/model.h"
#include "standardize/standardize.h"
#include "start/start.h"


namespace veltra::fit::core {

// Engine state per kind of model. The GLM, LMM, GLMM and negative-binomial engines plug in here.
struct OlsKind {
  ols::OlsScratch scratch;
};
struct GlmKind {
  glm::GlmScratchBuf scratch;
};
struct LmmKind {
  lmm::LmmWorkspace lmm;
  std::vector<double> working_y;  // n: y - offset when an offset is given
};
struct GlmmKind {
  std::optional<glmm::workspace::GlmmWorkspace> glmm;  // absent for a degenerate design
};
// With random effects: the GLMM workspace, allocated on its own (absent without them or for a
// degenerate design).
struct NegativeBinomialKind {
  std::unique_ptr<glmm::workspace::GlmmWorkspace> glmm;
};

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

}  // namespace veltra::fit::core
