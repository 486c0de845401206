// How much of a grouping level's lighter rows its weight total keeps when summed as the kernels
// sum it (row after row in doubles).
//
// A level's total weight enters every random-effect sum of the level, and what the rows other
// than the heaviest add to it is what the within-level variation rests on. Summed in doubles
// beside a row far heavier, that share keeps only the digits the heavy row leaves it: one row
// at 1e18 among rows of weight 1 leaves none. `share_lost` measures it: per level the running
// sum in row order against the same sum carried exactly (two-sum error terms), the error over
// the share of the rows other than the heaviest; the largest over the levels. 0 when no level
// has more than one row with a positive weight.
//
// Inputs: the weights and the level codes of n rows (codes below `levels`). Memory: three
// per-level buffers, allocated here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veltra::fit::level_sums {

double share_lost(std::span<const double> w, std::span<const std::uint32_t> codes,
                  std::size_t levels);

}  // namespace veltra::fit::level_sums
