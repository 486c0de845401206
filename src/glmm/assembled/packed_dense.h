// The dense Cholesky factor and inverse of the packed assembly's mode system under the names the
// assembly uses (glmm::assembled::blocked_chol, blocked_inverse): both are the linear-algebra
// layer's blocked forms (linalg::block_chol, linalg::spd_inverse_blocked), written once over the
// number type, so that the exact Hessian's dual::Dual<N> systems (600 modes take 26 MB) read each
// row from memory once per block of rows held in cache.
#pragma once

#include <cstddef>
#include <span>

#include "linalg/cholesky.h"

namespace veltra::glmm::assembled {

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
