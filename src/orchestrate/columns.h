// What a formula reads from a dataset whose column names are given: the answer of
// formula_columns(...), from one parse and without touching data.
//
// The parse runs with internal faults caught, as it does on the fit road, so a formula that
// breaks the parser fails here with the same message text as in fit.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace veltra::orchestrate {

struct FormulaColumns {
  std::vector<std::string> used;     // every column the formula reads, sorted by bytes
  std::vector<std::string> missing;  // names it reads that are not available, in order met
  // Columns that always stay numeric: the response (or both cbind() columns), then the
  // offset() column, each only when available.
  std::vector<std::string> numeric_only;
};

std::expected<FormulaColumns, std::string> formula_columns(
    const std::string& formula, const std::vector<std::string>& available);

}  // namespace veltra::orchestrate
