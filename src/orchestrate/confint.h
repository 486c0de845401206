// Confidence intervals per coefficient: the Student t quantile where the coefficient has a
// finite positive df, the normal quantile elsewhere, so every caller gets one rule.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace veltra::orchestrate {

std::expected<std::vector<std::pair<double, double>>, std::string> confint(
    const std::vector<double>& beta, const std::vector<double>& se,
    const std::vector<double>& coef_df, double level);

}  // namespace veltra::orchestrate
