// compare(data, f0, f1): the nesting and the settings checked before any fit, both formulas
// fitted on one table, the comparison and both fits flattened.
#include "orchestrate/compare.h"

#include <cstdint>

#include "formula/parse.h"
#include "message/format.h"
#include "orchestrate/family.h"

namespace veltra::orchestrate {

std::expected<void, std::string> check_nsim(std::uint64_t nsim) {
  if (nsim == 0 || nsim > kMaxNsim) {
    return std::unexpected(
        message::format("nsim must be a whole number from 1 to {}, got {}", kMaxNsim, nsim));
  }
  return {};
}

// Compares the parsed offset() terms, not the formula texts. A formula that does not parse counts
// as having none, so true does not show that both parse; run_compare asks only after nesting has
// accepted the pair.
bool same_offset_term(const std::string& f0, const std::string& f1) {
  const auto offset_of = [](const std::string& f) -> std::optional<std::string> {
    auto parsed = formula::parse::parse(f);
    return parsed ? parsed->offset : std::nullopt;
  };
  return offset_of(f0) == offset_of(f1);
}

// Lowers the formula, fits it, then builds the comparison model from both results; the first
// failure ends the chain and its message is passed on unchanged.
std::expected<ComparedFit, std::string> fit_for_compare(const CompareContext& context,
                                                        const std::string& formula,
                                                        std::optional<std::vector<double>> weights,
                                                        std::optional<std::vector<double>> offset) {
  auto prepared = lower_with(formula, context.table, context.family, "hessian", context.nagq,
                             std::nullopt, std::move(weights), std::move(offset), true,
                             context.reml);
  if (!prepared) return std::unexpected(prepared.error());
  auto fit = fit_lowered(*prepared, std::nullopt);
  if (!fit) return std::unexpected(fit.error());
  // Reads prepared and fit, so it must come before the return statement moves them away.
  formula::anova::Model model = formula::anova::Model::from_fit(formula, *prepared, *fit);
  return ComparedFit{std::move(model), std::move(*prepared), std::move(*fit)};
}

std::expected<CompareResult, std::string> run_compare(CompareRequest request) {
  // Absent and zero differ: a missing nsim becomes 10000, while an explicit 0 reaches check_nsim
  // and is refused.
  const std::uint64_t nsim = request.nsim.value_or(kDefaultNsim);
  const std::uint64_t seed = request.seed.value_or(kDefaultSeed);
  if (auto ok = check_nsim(nsim); !ok) return std::unexpected(ok.error());
  auto family = family_from_str(request.family, request.link);
  if (!family) return std::unexpected(family.error());
  auto nested = formula::anova::nesting(request.f0, request.f1);
  if (!nested) return std::unexpected(nested.error().display());
  // With neither formula larger, the pair is refused only if the offset() terms also agree;
  // different offsets let it go on to the fits.
  if (nested->larger == formula::anova::kLargerNeither && same_offset_term(request.f0, request.f1)) {
    return std::unexpected(
        formula::anova::CompareError{formula::anova::CompareError::SameParts{}}.display());
  }
  // REML likelihoods are comparable only between models with the same fixed effects, so a Gaussian
  // pair that differs in more than random terms gets an explicit false. Other families leave the
  // value empty.
  std::optional<bool> reml;
  if (family->tag == spec::FamilyTag::Gaussian) {
    reml = nested->larger != formula::anova::kLargerNeither &&
           nested->differs == formula::anova::kDiffersRandom;
  }
  auto table = table_of(std::move(request.numeric_columns), std::move(request.factor_columns));
  if (!table) return std::unexpected(table.error());
  // The context borrows the table, which must stay alive until both fits are done.
  const CompareContext context{*table, *family, request.nagq, reml};
  // Weights and offset are copied here because the second fit needs them too; that last use can
  // move them.
  auto first = fit_for_compare(context, request.f0, request.weights, request.offset);
  if (!first) return std::unexpected(first.error());
  auto second = fit_for_compare(context, request.f1, std::move(request.weights),
                                std::move(request.offset));
  if (!second) return std::unexpected(second.error());
  // Must run before the flatten calls, which take each prepared request and fit by move.
  auto comparison = formula::anova::compare(first->model, second->model, nsim, seed);
  if (!comparison) return std::unexpected(comparison.error().display());
  auto flat0 = flatten(std::move(first->prepared), std::move(first->fit), 1);
  if (!flat0) return std::unexpected(flat0.error());
  auto flat1 = flatten(std::move(second->prepared), std::move(second->fit), 1);
  if (!flat1) return std::unexpected(flat1.error());
  return CompareResult{std::move(*comparison), std::move(*flat0), std::move(*flat1), nsim, seed};
}

}  // namespace veltra::orchestrate
