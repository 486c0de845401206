/*
 * Reduces a formula's fixed terms to variable sets, dropping order and repeats.
 */
#include "formula/fixed_part.h"

namespace veltra::formula::fixed_part {

FixedPart fixed_terms(const parse::ParsedFormula& formula) {
  FixedPart part;
  for (const parse::Term& term : formula.fixed) {
    part.insert(VarSet(term.names.begin(), term.names.end()));
  }
  // With no fixed terms, the result is {{}} with an intercept and {} without.
  if (formula.intercept) part.insert(VarSet{});
  return part;
}

}  // namespace veltra::formula::fixed_part
