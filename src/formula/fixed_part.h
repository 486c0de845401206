// The fixed part of a parsed formula as a set of variable sets, for deciding whether one model
// is nested in another.
//
// A term is identified by the set of its variable names, so a:b and b:a are one term and a:a is
// the term a; the intercept is the empty set. Only set equality and inclusion are relied on.
// Inputs: a parsed formula, borrowed. Memory: the result owns its sets.
#pragma once

#include <set>
#include <string>

#include "formula/parse.h"

namespace veltra::formula::fixed_part {

// The variable names of one term or grouping.
using VarSet = std::set<std::string>;
// The terms of a fixed part, each as its variable set.
using FixedPart = std::set<VarSet>;

// One variable set per fixed term (equal sets once), plus the empty set when the formula keeps
// its intercept.
FixedPart fixed_terms(const parse::ParsedFormula& formula);

}  // namespace veltra::formula::fixed_part
