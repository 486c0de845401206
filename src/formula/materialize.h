// veltra::formula::materialize: a parsed formula against the request's data.
//
// Computes: which data columns a formula reads (`referenced_columns`) and which of its names
// the caller does not have (`unresolved_columns`), for `formula_columns`.
// Assumes: the formula parsed; available names are compared exactly and case-sensitively.
// Scratch: none; results are fresh lists.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/parse.h"

namespace veltra::formula::materialize {

// Columns the formula reads, sorted by bytes, without repeats. A transform such as log(x)
// counts as its column x when only x is available; grouping names a:b count piece by piece.
std::vector<std::string> referenced_columns(const parse::ParsedFormula& formula,
                                            std::span<const std::string> available);

// Names the formula reads that are not available, without repeats, in the order first met
// (response, fixed terms, random-effect groupings and slopes, offset).
std::vector<std::string> unresolved_columns(const parse::ParsedFormula& formula,
                                            std::span<const std::string> available);

// Appends the column `text` stands for (itself, or the inner column of a whitelisted
// transform) when that column is available; otherwise appends nothing.
void push_resolved(std::vector<std::string>& list, std::string_view text,
                   std::span<const std::string> available);

}  // namespace veltra::formula::materialize
