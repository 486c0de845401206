// Factor columns for the request road from the integer codes the reference scripts write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orchestrate/request.h"

namespace veltra::testing {

// A factor whose level names are the decimal codes 0..max.
inline orchestrate::FactorColumnData factor_of(const std::vector<double>& codes) {
  orchestrate::FactorColumnData f;
  double top = 0.0;
  for (double v : codes) {
    f.codes.push_back(static_cast<std::uint32_t>(v));
    top = std::max(top, v);
  }
  for (int l = 0; l <= static_cast<int>(top); ++l) f.levels.push_back(std::to_string(l));
  return f;
}

}  // namespace veltra::testing
