#include "glm/balanced_within_levels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace veltra::glm {

namespace {

// A pair's difference counts when it exceeds this share of the column's largest magnitude:
// smaller ones are left to the simplex, whose rank decisions treat them as rounding.
constexpr double kClearShare = 1e-8;

struct LevelRange {
  double up_min = std::numeric_limits<double>::infinity();
  double up_max = -std::numeric_limits<double>::infinity();
  double down_min = std::numeric_limits<double>::infinity();
  double down_max = -std::numeric_limits<double>::infinity();
  bool up = false, down = false;
};

}  // namespace

bool balanced_within_levels(linalg::MatView x, std::span<const double> y,
                            std::span<const std::uint32_t> level, std::size_t n_levels,
                            std::optional<std::span<const double>> prior_weights) {
  const std::size_t n = y.size();
  const std::size_t p = x.cols;
  if (n == 0 || level.size() < n || x.rows < n) return false;
  if (prior_weights && prior_weights->size() < n) return false;
  // Each level's first row with a positive weight: the reference its other rows are compared
  // with, column by column, to find the columns that vary within a level.
  std::vector<std::size_t> first(n_levels, n);
  std::vector<std::uint8_t> varies(p, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    if (!(w > 0.0)) continue;
    if (!(y[i] == 0.0 || y[i] == 1.0) || level[i] >= n_levels) return false;
    any = true;
    std::size_t& ref = first[level[i]];
    if (ref == n) ref = i;
    for (std::size_t j = 0; j < p; ++j) {
      const double v = x(i, j);
      if (!std::isfinite(v)) return false;
      if (v != x(ref, j)) varies[j] = 1;
    }
  }
  if (!any) return false;
  const std::size_t varying = static_cast<std::size_t>(std::count(varies.begin(), varies.end(), 1));
  if (varying > 1) return false;
  const std::size_t c = varying == 1
                            ? static_cast<std::size_t>(std::find(varies.begin(), varies.end(), 1) -
                                                       varies.begin())
                            : 0;
  std::vector<LevelRange> ranges(n_levels);
  double size = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    if (!(w > 0.0)) continue;
    LevelRange& r = ranges[level[i]];
    const double v = varying == 1 ? x(i, c) : 0.0;
    size = std::max(size, std::fabs(v));
    if (y[i] == 1.0) {
      r.up = true;
      r.up_min = std::min(r.up_min, v);
      r.up_max = std::max(r.up_max, v);
    } else {
      r.down = true;
      r.down_min = std::min(r.down_min, v);
      r.down_max = std::max(r.down_max, v);
    }
  }
  // Every pair within a level at weight 1 puts a positive weight on every row; a sum of their
  // differences that is not 0 is cancelled by more weight on a pair of the other sign.
  double rises = 0.0, falls = 0.0;
  for (std::size_t g = 0; g < n_levels; ++g) {
    const LevelRange& r = ranges[g];
    if (first[g] == n) continue;
    if (!r.up || !r.down) return false;
    rises = std::max(rises, r.up_max - r.down_min);
    falls = std::max(falls, r.down_max - r.up_min);
  }
  if (varying == 0) return true;
  const double clear = kClearShare * size;
  return rises > clear && falls > clear;
}

}  // namespace veltra::glm
