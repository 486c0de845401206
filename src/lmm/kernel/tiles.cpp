/*
 * Copies a block of design rows into a row-major buffer one column at a time, through a plain
 * pointer where a column's elements are adjacent and through strided element access otherwise.
 */
#include "lmm/kernel/tiles.h"

#include "fault.h"

namespace veltra::lmm::kernel {

void load_tile(linalg::MatView x, std::size_t start, std::size_t rows, std::span<double> dst) {
  const std::size_t p = x.cols;
  if (p == 0) return;
  if (dst.size() + 1 < p) throw Fault("load_tile: tile buffer shorter than one row");
  const std::size_t len = dst.size();
  if (x.row_stride == 1) {
    // Subtracting only once start is known to fit keeps the unsigned arithmetic from wrapping, as
    // start + rows could.
    if (start > x.rows || rows > x.rows - start) throw Fault("load_tile: rows beyond the design");
    for (std::size_t j = 0; j < p; ++j) {
      const double* src = x.data + static_cast<std::ptrdiff_t>(start) +
                          static_cast<std::ptrdiff_t>(j) * x.col_stride;
      for (std::size_t i = 0, pos = j; i < rows && pos < len; ++i, pos += p) dst[pos] = src[i];
    }
    return;
  }
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0, pos = j; i < rows && pos < len; ++i, pos += p) {
      if (start + i >= x.rows) throw Fault("load_tile: rows beyond the design");
      dst[pos] = x(start + i, j);
    }
  }
}

}  // namespace veltra::lmm::kernel
