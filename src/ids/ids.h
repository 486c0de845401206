// Per-row group codes of a mixed model.
//
// `primary` holds one code per row for the primary grouping, `extra` one code list per extra
// grouping, aligned one to one (and in the same order) with `spec::ReStructure::extra_groupings`.
// Codes index the level slots of their grouping; the fit entry derives level counts from them.
// Both lists are empty for a model without random effects.
#pragma once

#include <cstdint>
#include <vector>

namespace veltra::ids {

struct GroupIds {
  std::vector<std::uint32_t> primary;
  std::vector<std::vector<std::uint32_t>> extra;

  friend bool operator==(const GroupIds&, const GroupIds&) = default;
};

}  // namespace veltra::ids
