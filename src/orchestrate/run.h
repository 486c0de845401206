// The whole road of one fit(...) request: checks, lowering, warm start, fit, flattening.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orchestrate/flatten.h"
#include "orchestrate/request.h"
#include "start/start.h"

namespace veltra::orchestrate {

struct FitRequest {
  std::string formula;
  NumericColumnMap numeric_columns;
  FactorColumnMap factor_columns;
  std::string family;
  std::string link;
  std::string wald_se;
  std::uint8_t nagq = 1;
  std::optional<double> dispersion;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<double>> offset;
  std::optional<start::StartValues> warm_start;
  bool satterthwaite = true;
  std::optional<bool> reml;
  std::string anova_test = "auto";
};

// The first failing step ends the request with its message.
std::expected<FitResult, std::string> run_fit(FitRequest request);

}  // namespace veltra::orchestrate
