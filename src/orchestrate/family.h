// Family and link words of a request, and the per-term test word.
//
// Pure functions over texts; the returned message is the user's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "spec/model.h"

namespace veltra::orchestrate {

// "gaussian" takes any link word; every other family checks its link word exactly.
std::expected<spec::Family, std::string> family_from_str(std::string_view family,
                                                         std::string_view link);

// The per-term test word: "auto" 0, "Wald" 1, "LRT" 2.
std::expected<std::uint8_t, std::string> anova_test_code(std::string_view word);

}  // namespace veltra::orchestrate
