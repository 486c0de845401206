#include "orchestrate/columns.h"

#include <exception>

#include "formula/error.h"
#include "formula/materialize.h"
#include "formula/parse.h"
#include "orchestrate/request.h"

namespace veltra::orchestrate {

std::expected<FormulaColumns, std::string> formula_columns(
    const std::string& formula, const std::vector<std::string>& available) {
  namespace mat = formula::materialize;
  // A fault site, like parse plus materialize in lower_with: a fault raised while scanning the
  // formula (a pattern that hits the matcher's limits) is the same message here as in fit.
  try {
    auto parsed = formula::parse::parse(formula);
    if (!parsed) return std::unexpected(formula::error::Error::parse(parsed.error()).display());
    FormulaColumns columns;
    columns.used = mat::referenced_columns(*parsed, available);
    columns.missing = mat::unresolved_columns(*parsed, available);
    if (parsed->cbind) {
      mat::push_resolved(columns.numeric_only, parsed->cbind->first, available);
      mat::push_resolved(columns.numeric_only, parsed->cbind->second, available);
    } else {
      mat::push_resolved(columns.numeric_only, parsed->response, available);
    }
    if (parsed->offset) mat::push_resolved(columns.numeric_only, *parsed->offset, available);
    return columns;
  } catch (...) {
    return std::unexpected(panic_message(std::current_exception()));
  }
}

}  // namespace veltra::orchestrate
