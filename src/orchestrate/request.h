// The road of one fit request: checks in a fixed order, the data table, lowering with the
// caller's options, warm-start checks and the fit with its faults caught.
//
// Every refusal is a message text (the user's ValueError). Internal faults are caught here
// at exactly two places: around parse plus materialize (lower_with) and around the fit
// (fit_lowered). Each call owns its table, prepared request and fit; nothing survives it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fit/fit.h"
#include "formula/materialize.h"
#include "spec/model.h"
#include "start/start.h"

namespace veltra::orchestrate {

using NumericColumnMap = std::vector<std::pair<std::string, std::vector<double>>>;
struct FactorColumnData {
  std::vector<std::string> levels;
  std::vector<std::uint32_t> codes;
};
using FactorColumnMap = std::vector<std::pair<std::string, FactorColumnData>>;

// A lowered request with the caller's options applied, and the two downgrade warnings.
struct Prepared {
  formula::materialize::Lowered lowered;
  std::optional<std::string> agq_warning;
  std::optional<std::string> reml_warning;
};

// The text of a caught fault: its own text, or the fixed text for a payload that is not text.
std::string panic_message(const std::exception_ptr& fault);

// Numeric columns first, then factor columns, each in the map's order. Factor codes, then
// factor level lists (a level named twice is refused), are checked before lengths.
std::expected<formula::materialize::Table, std::string> table_of(NumericColumnMap numeric,
                                                                 FactorColumnMap factors);

std::expected<Prepared, std::string> lower_with(const std::string& formula,
                                                const formula::materialize::Table& table,
                                                spec::Family family, const std::string& wald_se,
                                                std::uint8_t nagq, std::optional<double> dispersion,
                                                std::optional<std::vector<double>> weights,
                                                std::optional<std::vector<double>> offset,
                                                bool satterthwaite, std::optional<bool> reml);

// Checks a warm start against the lowered model: dispersion, then beta, then theta lengths.
std::expected<void, std::string> check_warm_start(const start::StartValues& start,
                                                  const formula::materialize::Lowered& lowered);

std::expected<fit::Fit, std::string> fit_lowered(const Prepared& prepared,
                                                 const std::optional<start::StartValues>& start);

// "dispersion must be a finite number > 0, got {}" unless absent or finite and positive.
std::expected<void, std::string> check_dispersion(std::optional<double> dispersion);

// A held dispersion only the gamma and inverse Gaussian families can hold: the others estimate
// their scale (gaussian, negative binomial) or fix it at 1 (binomial and poisson, which accept
// a held 1). Refused with the family and the reason rather than ignored.
std::expected<void, std::string> check_held_dispersion(spec::Family family,
                                                      std::optional<double> dispersion);

}  // namespace veltra::orchestrate
