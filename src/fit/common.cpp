/*
 * Sizes theta by adding up one packed triangle per grouping, primary and extra.
 */
#include "fit/common.h"

namespace veltra::fit::common {

namespace {

// The added 1 counts the intercept: no slopes give 1, two give 3 * 4 / 2 = 6.
std::size_t block_width(std::size_t slopes) { return (slopes + 1) * (slopes + 2) / 2; }

}  // namespace

std::size_t theta_width(const spec::ReStructure* re) {
  if (re == nullptr) return 0;
  std::size_t width = block_width(re->primary_slopes.size());
  for (const spec::Grouping& g : re->extra_groupings) width += block_width(g.slopes.size());
  return width;
}

}  // namespace veltra::fit::common
