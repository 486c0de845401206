// stored_columns: a stored fit's names read against its formula, as every reading they allow.
#include <cstdint>
#include <optional>

#include "formula/parse.h"
#include "message/format.h"
#include "orchestrate/compare.h"

namespace veltra::orchestrate {

// Turns a stored fit's coefficient names into a key table plus readings. It takes the fit's parsed
// formula or parses the text itself, hands that and the names to read_columns, and branches on the
// status. Unreadable names become a refusal, while an unparsable formula gives an empty result,
// not an error.
std::expected<StoredColumns, std::string> stored_columns(const formula::anova::Model& m) {
  // A formula that does not parse is the comparison's refusal, with its own message.
  std::optional<formula::parse::ParsedFormula> own;
  if (!m.parsed) {
    auto parsed = formula::parse::parse(m.formula);
    if (!parsed) return StoredColumns{};
    own = std::move(*parsed);
  }
  // A reference, not a copy: `own` is declared outside the branch so that a formula parsed here
  // outlives it.
  const formula::parse::ParsedFormula& parsed = m.parsed ? *m.parsed : *own;
  formula::anova::ColumnReading reading = formula::anova::read_columns(parsed, m.coef_names);
  using Status = formula::anova::ColumnReading::Status;
  if (reading.status == Status::Unreadable) {
    // An index at or past the number of names has no name to quote, so that case reports the count
    // instead.
    if (reading.at < m.coef_names.size()) {
      return std::unexpected(message::format(
          "StoredFit.coef_names must name the columns of the formula's terms in the order its fit "
          "gives them, got {:?} at index {}",
          m.coef_names[reading.at], reading.at));
    }
    return std::unexpected(message::format(
        "StoredFit.coef_names must name the columns of the formula's terms in the order its fit "
        "gives them, got {} names, too few for its terms",
        m.coef_names.size()));
  }
  StoredColumns out;
  if (reading.status == Status::Read) {
    out.table = std::move(reading.keys);
    std::vector<std::uint32_t> ids(out.table.size());
    // A sole reading takes the table in order: three keys give the ids 0, 1, 2.
    for (std::size_t j = 0; j < ids.size(); ++j) ids[j] = static_cast<std::uint32_t>(j);
    out.readings.push_back(std::move(ids));
  } else {
    out.table = std::move(reading.table);
    out.readings = std::move(reading.readings);
  }
  out.two_ways = std::move(reading.two_ways);
  return out;
}

}  // namespace veltra::orchestrate
