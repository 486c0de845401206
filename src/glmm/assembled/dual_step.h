// glmm::assembled::block_dual_step: the exact-step record (`pirls::DualStep`) of a dual solve in
// the blocked layout, sized for G clusters of q random effects.
//
// With the exact step (every pair but Poisson and binomial-logit, whose observed and Fisher
// weights coincide): G q q zero numbers for the observed-weight blocks, G q for the step, and one
// zero number each (at least) for the structured-layout buffers, which the blocked solve does not
// read. Without it every buffer is empty, so a solve made with the record never builds the step
// (one that enables it anyway raises a Fault for the short buffers). In both cases the minimum
// evaluation count is 0 and `enabled` and `valid` are false: whoever runs a solve sets `enabled`.
#pragma once

#include <algorithm>
#include <cstddef>

#include "glmm/pirls/pirls.h"
#include "scalar/scalar.h"

namespace veltra::glmm::assembled {

template <scalar::Scalar T>
pirls::DualStep<T> block_dual_step(std::size_t clusters, std::size_t q, bool exact_step) {
  pirls::DualStep<T> d;
  if (exact_step) {
    const T zero = scalar::constant<T>(0.0);
    d.obs_blocks.assign(clusters * q * q, zero);
    d.cluster_blocks.assign(std::max<std::size_t>(1, clusters * q * q), zero);
    d.coupling.assign(1, zero);
    d.tail.assign(1, zero);
    d.step.assign(clusters * q, zero);
  }
  d.min_evals = 0;
  d.enabled = false;
  d.valid = false;
  return d;
}

}  // namespace veltra::glmm::assembled
