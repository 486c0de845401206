// veltra::linalg::transpose: b = a' for column-major matrices, in blocks of four by four with
// 4-lane loads and stores where the processor has AVX2 (the dense kernels' vector routes), else
// element by element. Exact: the values are moved, not computed.
#pragma once

#include <cstddef>

namespace veltra::linalg {

// b (cols x rows, leading dimension ldb) <- a' for a (rows x cols, leading dimension lda).
void transpose(const double* a, std::size_t rows, std::size_t cols, std::size_t lda, double* b,
               std::size_t ldb);

}  // namespace veltra::linalg
