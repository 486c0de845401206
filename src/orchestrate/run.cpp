/*
 * Runs one request from its raw fields to the result record, handing each step's output to the
 * next and checking the cheap settings before any table is built.
 */
#include "orchestrate/run.h"

#include "orchestrate/family.h"

namespace veltra::orchestrate {

std::expected<FitResult, std::string> run_fit(FitRequest request) {
  // The code is used only by flatten at the end, but resolving it first refuses an unknown word
  // before a fit is spent on it.
  auto code = anova_test_code(request.anova_test);
  if (!code) return std::unexpected(code.error());
  auto family = family_from_str(request.family, request.link);
  if (!family) return std::unexpected(family.error());
  if (auto ok = check_dispersion(request.dispersion); !ok) return std::unexpected(ok.error());
  if (auto ok = check_held_dispersion(*family, request.dispersion); !ok) {
    return std::unexpected(ok.error());
  }
  // The columns are moved out, so request's column maps must not be read after this call.
  auto table = table_of(std::move(request.numeric_columns), std::move(request.factor_columns));
  if (!table) return std::unexpected(table.error());
  auto prepared = lower_with(request.formula, *table, *family, request.wald_se, request.nagq,
                             request.dispersion, std::move(request.weights),
                             std::move(request.offset), request.satterthwaite, request.reml);
  if (!prepared) return std::unexpected(prepared.error());
  if (request.warm_start) {
    if (auto ok = check_warm_start(*request.warm_start, prepared->lowered); !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto fit = fit_lowered(*prepared, request.warm_start);
  if (!fit) return std::unexpected(fit.error());
  return flatten(std::move(*prepared), std::move(*fit), *code);
}

}  // namespace veltra::orchestrate
