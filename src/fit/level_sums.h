// What a grouping level's weight total loses when summed as the kernels sum it (row after row in
// doubles).
//
// A level's total weight enters every random-effect sum of the level, and what the rows other
// than the heaviest add to it is what the within-level variation rests on. Summed in doubles
// beside a row far heavier, that share keeps only the digits the heavy row leaves it: one row
// at 1e18 among rows of weight 1 leaves none. `weight_lost` measures it: per level the running
// sum in row order against the same sum carried exactly (two-sum error terms); the largest
// error over the levels, in the weights' units. Rows far below the bulk lose their digits too
// and count for nothing: the caller weighs the loss against a typical weight.
//
// Inputs: the weights and the level codes of n rows (codes below `levels`). Memory: two
// per-level buffers, allocated here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veltra::fit::level_sums {

double weight_lost(std::span<const double> w, std::span<const std::uint32_t> codes,
                   std::size_t levels);

}  // namespace veltra::fit::level_sums
