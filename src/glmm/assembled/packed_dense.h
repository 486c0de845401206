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

// linalg::spd_inverse_blocked (linalg::spd_inverse_from_factor in blocks of rows).
template <class T>
void blocked_inverse(T* b, std::size_t m) {
  linalg::spd_inverse_blocked(b, m);
}

}  // namespace veltra::glmm::assembled
