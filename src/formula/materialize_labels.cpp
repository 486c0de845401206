// Labels of fitted random effects: pairs the fit's per-slot values with the level labels that
// lowering recorded, grouping by grouping.
#include "fit/fit.h"
#include "formula/materialize.h"
#include "message/format.h"

namespace veltra::formula::materialize {

// Cuts the flat ranef values into one labelled block per grouping. Values lie grouping by
// grouping, then slot by slot, with one value per term: with 2 terms, slot 1 of the first grouping
// holds values 2 and 3. Sizes that disagree with the lowered groups give a label_mismatch error.
std::expected<std::vector<RanefBlock>, Error> label_ranef(std::span<const double> ranef,
                                                          std::span<const std::size_t> ranef_levels,
                                                          const std::vector<ReGroupInfo>& groups) {
  std::vector<RanefBlock> blocks;
  // Empty values yield no blocks, even when groups is not empty.
  if (ranef.empty()) return blocks;
  if (ranef_levels.size() != groups.size()) {
    return std::unexpected(Error::label_mismatch(message::format(
        "fit has {} grouping(s), the formula lowered {}", ranef_levels.size(), groups.size())));
  }
  std::size_t span = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) span += ranef_levels[g] * groups[g].terms.size();
  if (span != ranef.size()) {
    return std::unexpected(Error::label_mismatch(message::format(
        "ranef holds {} value(s), the lowered blocks span {}", ranef.size(), span)));
  }
  std::size_t offset = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const ReGroupInfo& info = groups[g];
    const std::size_t q = info.terms.size();
    // The total can agree while groupings do not: with equal term counts, 2 and 3 levels span as
    // much as 3 and 2. This check also keeps the subspan below within this grouping's values.
    if (ranef_levels[g] != info.slots.size()) {
      return std::unexpected(Error::label_mismatch(
          message::format("grouping {:?} has {} slot label(s) for {} level(s)", info.group,
                          info.slots.size(), ranef_levels[g])));
    }
    RanefBlock block;
    block.group = info.group;
    block.terms = info.terms;
    for (std::size_t j = 0; j < info.slots.size(); ++j) {
      // The skipped slot still occupies q values; j counts it, so later slots keep their
      // positions.
      if (!info.slots[j]) continue;  // a filler slot of a nested grouping
      block.levels.push_back(*info.slots[j]);
      auto values = ranef.subspan(offset + j * q, q);
      block.values.insert(block.values.end(), values.begin(), values.end());
    }
    blocks.push_back(std::move(block));
    // Advances past filler slots too, hence ranef_levels and not block.levels.size().
    offset += ranef_levels[g] * q;
  }
  return blocks;
}

std::expected<std::vector<RanefBlock>, Error> label_ranef(const fit::Fit& fit,
                                                          const std::vector<ReGroupInfo>& groups) {
  return label_ranef(std::span<const double>(fit.ranef),
                     std::span<const std::size_t>(fit.ranef_levels), groups);
}

}  // namespace veltra::formula::materialize
