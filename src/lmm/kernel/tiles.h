// lmm::kernel::load_tile: the one way every kernel reads rows of the fixed-effect design.
//
// Rows are copied in tiles of TILE_ROWS consecutive rows from a strided view into a small
// row-major buffer (element (i, j) of the tile at i*p + j), so the kernel finds each row as p
// consecutive doubles whatever the storage order of the design. The copy is bit for bit.
//
// Calling pattern: for start = 0, 64, 128, ... while start < n: rows = min(64, n - start);
// load_tile(x, start, rows, tile); then process tile rows 0..rows-1.
// Memory: the tile belongs to the caller (64*p doubles serve every call); nothing is allocated.
#pragma once

#include <cstddef>
#include <span>

#include "linalg/view.h"

namespace veltra::lmm::kernel {

inline constexpr std::size_t TILE_ROWS = 64;

// dst[i*p + j] = x(start + i, j) for i < rows, j < p. A row range beyond x is a Fault (on the
// contiguous-column path before anything is written). Positions beyond dst's end are not
// written; a dst shorter than p - 1 values is a Fault.
void load_tile(linalg::MatView x, std::size_t start, std::size_t rows, std::span<double> dst);

}  // namespace veltra::lmm::kernel
