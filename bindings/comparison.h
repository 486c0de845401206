// The comparison dictionary of compare(...) and compare_fits(...), and the advice that
// compare_fits adds to some refusals.
#pragma once

#include <cstdint>
#include <string>

#include "formula/anova/compare.h"
#include "pyref.h"

namespace veltra::bindings {

// Keys in insertion order: sides, larger, differs, [objective, objective_nodes,] test, statistic,
// df, p_value, reference, notes, nsim, seed; the two objective keys only for a likelihood-ratio
// test.
Ref comparison_dict(const formula::anova::Comparison& comparison, std::uint64_t nsim,
                    std::uint64_t seed, double rss0, double rss1);

// The refusal's text, followed by a sentence pointing to veltra.compare where one helps.
std::string refusal_with_advice(const formula::anova::CompareError& error);

}  // namespace veltra::bindings
