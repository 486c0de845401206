// The optimizer budget shared by every mixed-model fit, and its two environment overrides.
//
// `apply_campaign_overrides` finishes every BOBYQA configuration before a solver is built from
// it: budget 1000 n, fully-quadratic switch off, one restart after 1/8 of the budget, and the
// formulas of LMM_NPT_FORMULA (interpolation points) and LMM_MAX_FUN_FORMULA (evaluation
// budget). A formula is a coefficient c, the letter n and an integer k ("1.5n+2"), valued
// ceil(c n) + k for n parameters. The variables are read once per process, on first use, under
// a once-guard; later changes of the environment have no effect. Nothing here allocates after
// that first read except the optional texts themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "optim/bobyqa.h"

namespace veltra::lmm {

inline constexpr std::string_view kNptFormulaVar = "LMM_NPT_FORMULA";
inline constexpr std::string_view kMaxFunFormulaVar = "LMM_MAX_FUN_FORMULA";

// The count a formula gives for n parameters; none when the text is malformed.
std::optional<std::uint64_t> eval_formula(std::string_view text, std::uint64_t n);

// The text of LMM_NPT_FORMULA or LMM_MAX_FUN_FORMULA as read on the first request in this
// process: none when unset, empty or not valid UTF-8. Any other name is an internal fault.
std::optional<std::string_view> env_formula(std::string_view name);

// Budget, restart policy and overrides for a configuration with n >= 1 parameters.
void apply_campaign_overrides(optim::bobyqa::Config& config, std::size_t n);

}  // namespace veltra::lmm
