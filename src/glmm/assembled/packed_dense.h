// The dense Cholesky factor and inverse of the packed assembly's mode system, in blocks of rows
// (glmm::assembled::blocked_chol, blocked_inverse). Written once over the number type: the
// exact Hessian runs them in dual::Dual<N>, where a system of 600 modes takes 26 MB and the
// unblocked loops of linalg::spd_inverse_from_factor read every later row once per row; here
// each row read from memory serves a block of kBlock rows held in cache. The factor is
// linalg::block_chol, which blocks its rows the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "linalg/cholesky.h"

namespace veltra::glmm::assembled {

constexpr std::size_t kBlock = linalg::kCholBlock;

// linalg::block_chol (itself finished in blocks of rows) on a k x k row-major buffer.
template <class T>
bool blocked_chol(T* a, std::size_t k) {
  return linalg::block_chol(std::span<T>(a, k * k), k);
}

// linalg::spd_inverse_from_factor in blocks of rows. First U = L^-T into the upper triangle,
// row blocks from the last: the finished rows below a block are applied to all its rows as
// each is read, then the rows within the block from its last; then S^-1(i, j) = sum over
// k >= i of U(i, k) U(j, k) with each row j read once per block of rows i (the same operations
// in the same order as the unblocked form; only U's sums run in another order).
template <class T>
void blocked_inverse(T* b, std::size_t m) {
  const T zero(0.0), one(1.0);
  for (std::size_t i1 = m; i1 > 0;) {
    const std::size_t i0 = i1 > kBlock ? i1 - kBlock : 0;
    for (std::size_t i = i0; i < i1; ++i) {
      T* ui = b + i * m;
      for (std::size_t c = i + 1; c < m; ++c) ui[c] = zero;
    }
    for (std::size_t k = i1; k < m; ++k) {
      const T* uk = b + k * m;
      for (std::size_t i = i0; i < i1; ++i) {
        T* ui = b + i * m;
        const T a = uk[i];
        for (std::size_t c = k; c < m; ++c) ui[c] += a * uk[c];
      }
    }
    for (std::size_t i = i1; i-- > i0;) {
      T* ui = b + i * m;
      const T lii = ui[i];
      for (std::size_t k = i + 1; k < i1; ++k) {
        const T a = b[k * m + i];
        const T* uk = b + k * m;
        for (std::size_t c = k; c < m; ++c) ui[c] += a * uk[c];
      }
      for (std::size_t c = i + 1; c < m; ++c) ui[c] = (zero - ui[c]) / lii;
      ui[i] = one / lii;
    }
    i1 = i0;
  }
  for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
    const std::size_t i1 = std::min(m, i0 + kBlock);
    for (std::size_t j = 0; j < i1; ++j) {
      const T* uj = b + j * m;
      for (std::size_t i = std::max(i0, j); i < i1; ++i) {
        T* ri = b + i * m;
        T s = zero;
        if (j < i) {
          for (std::size_t k = i; k < m; ++k) s += ri[k] * uj[k];
          ri[j] = s;
        } else {
          for (std::size_t k = i; k < m; ++k) s += ri[k] * ri[k];
          ri[i] = s;
        }
      }
    }
  }
}

}  // namespace veltra::glmm::assembled
