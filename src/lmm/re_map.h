// lmm::re_map: random effects and covariance factors between the kernel's standardised columns
// and the caller's columns.
//
// The kernels fit on standardised fixed-effect columns (standardize::ColumnScaling), and random
// slopes use the same columns, so conditional modes, the relative factors in theta and their
// standard deviations come out on the kernel scale. For a block of k effects (intercept first)
// with slope columns standardised as (x - h s) / s per column, a kernel effect vector b maps to
// the caller's scale as T b:
//   (T b)_0 = b_0 - sum_{j>=1} shift_j b_j,    (T b)_j = b_j / scale_j   (j >= 1),
// so a covariance maps as T S T' and a relative factor L to a lower factor of T L L' T'. When a
// block's intercept row is recentred, the factor is no longer triangular and is refactored by
// `refactor`, the canonical (non-negative diagonal, zero columns for rejected pivots) lower
// Cholesky factor of A A'.
//
// Block matrices use the dense block convention of lmm/groupings.h: a k x k array with entry
// (r, c) at r*k + c, lower-triangular factors zero above the diagonal.
// Grouping index g: 0 the primary grouping, i + 1 extra grouping i.
// Inputs: buffers sized from the layout (theta of n_theta entries, scratch as documented per
// function); a short buffer or an out-of-range index is a broken invariant (Fault).
// Memory: nothing allocates except `theta_to_caller_vec` and `kernel_stddevs`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lmm/groupings.h"
#include "standardize/standardize.h"

namespace veltra::lmm::re_map {

// (shift, scale) of block column j of grouping g: (0, 1) for the intercept (j = 0) and under an
// identity scaling, else the shift and scale of the slope's design column.
std::pair<double, double> block_std(const LmmGroupings& layout, std::size_t g, std::size_t j,
                                    const standardize::ColumnScaling& scaling);

// True when the scaling is not the identity and some slope column of any block is standardised
// (shift != 0 or scale != 1; NaN counts as standardised).
bool any_column_std(const LmmGroupings& layout, const standardize::ColumnScaling& scaling);

// Maps m effect vectors of block g (size k) to the caller's scale in place. values is an m x k
// column-major array (column j at j*m), one effect vector per row; with m = k it is a k x k
// block matrix in the dense block convention whose columns are the effect vectors. All shifts
// use the kernel-scale slope values. Nothing happens for k < 2.
void kernel_rows_to_caller(const LmmGroupings& layout, std::size_t g, std::size_t k, std::size_t m,
                           std::span<double> values, const standardize::ColumnScaling& scaling);

// Per block in theta order, the k relative standard deviations on the kernel scale: the
// Euclidean norms of the rows of the block's factor.
std::vector<std::vector<double>> kernel_stddevs(const LmmGroupings& layout,
                                                std::span<const double> theta);

// theta on the caller's scale into out (at least n_theta entries). scratch needs k^2 doubles for
// a block of size k >= 2 and 3 k^2 for a recentred block (3 kmax^2 always suffice). The result
// is absent when no block was recentred (identity scaling or no slope column with a nonzero
// shift); otherwise 0, or with want_mask bit m set when the output's m-th diagonal entry
// (m < 64) is zero.
std::optional<std::uint64_t> theta_to_caller(const LmmGroupings& layout,
                                             std::span<const double> theta, bool want_mask,
                                             std::span<double> out, std::span<double> scratch,
                                             const standardize::ColumnScaling& scaling);

// The same into a new vector of theta's length, with a scratch of 3 kmax^2 doubles.
std::pair<std::vector<double>, std::optional<std::uint64_t>> theta_to_caller_vec(
    const LmmGroupings& layout, std::span<const double> theta, bool want_mask,
    const standardize::ColumnScaling& scaling);

// Pivot-skipping lower Cholesky of the symmetric s (read on and below the diagonal) into out
// (first k^2 entries zeroed, then filled). A pivot is rejected (its column stays zero) when its
// bit is set in mask (columns below 64), when it is NaN or at most its tolerance: k 2^-52
// trace(s) in default mode, k 2^-52 s_ii with per_pivot. Returns the accepted count.
std::size_t chol_pass(std::span<const double> s, std::size_t k, std::span<double> out,
                      bool per_pivot, std::uint64_t mask);

// Replaces the k x k block a by the canonical lower factor of a a'. scratch: at least 2 k^2.
// In per-pivot mode, pivots beyond target_rank that rounding left above their tolerance are
// dropped (the smallest relative pivots first) when the factor still reproduces a a'.
void refactor(std::size_t k, std::span<double> a, std::span<double> scratch, bool per_pivot,
              std::size_t target_rank);

// Blocks of theta in theta order: grouping index, block size and first theta index.
struct BlockRef {
  std::size_t grouping;
  std::size_t k;
  std::size_t offset;
};
std::vector<BlockRef> theta_blocks(const LmmGroupings& layout);

// Unpacks the block of size k at theta[o] into dense (k x k, zeroed first), and packs it back.
void unpack_block(std::span<const double> theta, std::size_t o, std::size_t k,
                  std::span<double> dense);
void pack_block(std::span<const double> dense, std::size_t k, std::span<double> theta,
                std::size_t o);

}  // namespace veltra::lmm::re_map
