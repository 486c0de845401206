// lmm::LmmGroupings: the random-effect layout of one mixed model, and the theta layout.
//
// Says how many groups the primary grouping has, how many effects each block of each grouping
// carries (one intercept plus one per slope column), where each grouping's effects start in the
// random-effect vector and where each block's covariance parameters sit in theta.
//
// Theta: one block per grouping, the primary block first, then the extra groupings in
// declaration order. A block of size k holds the k(k+1)/2 entries of its lower-triangular
// relative covariance factor L packed column by column, each column starting at its diagonal:
// entry (r, c), c <= r, of a block starting at o is at o + c*k - c(c-1)/2 + (r - c).
// Unpacked into a dense k x k array, entry (r, c) goes to position r*k + c (zeros above the
// diagonal): the same memory as a column-major array holding L'.
//
// Random-effect vector: the primary stretch (G*q effects; effect t of group g at t*G + g), the
// nested stretch if any (G*np slots, level-major), then each crossed grouping level-major.
//
// Inputs: the model-shape check of the fit driver has already refused a second nested grouping
// and slope columns at or beyond p. Memory: plain owned vectors; copies are deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spec/model.h"

namespace veltra::lmm {

struct NestedFactor {
  std::size_t theta_offset = 0;
  std::size_t q = 1;
  std::size_t extra = 0;  // index among the extra groupings
};

struct CrossedFactor {
  std::size_t theta_offset = 0;
  std::size_t q = 1;
  std::size_t levels = 1;
  std::size_t extra = 0;
};

struct ThetaStartBounds {
  std::vector<double> start;
  std::vector<double> lower;
  std::vector<double> upper;
};

// The parts of a random-effect structure that the layout reads, one entry per extra grouping
// (the same information as spec::ReStructure, without the slope lists).
struct ExtraGroupingShape {
  std::size_t n_slopes = 0;
  std::uint32_t relation = 0;  // 0 crossed with the primary grouping, 1 nested within it
  std::uint32_t levels = 0;
};
struct ReShape {
  std::uint32_t primary_levels = 1;
  std::uint32_t primary_blocked = 0;  // non-zero: primary_levels counts rows per group
  std::vector<ExtraGroupingShape> extra;
};

struct LmmGroupings {
  std::optional<NestedFactor> nested;
  std::size_t n_groups = 0;
  std::size_t np = 0;
  std::vector<CrossedFactor> crossed;
  std::vector<std::size_t> extra_offsets;
  std::size_t n_re = 0;
  std::size_t q = 1;
  std::vector<std::size_t> primary_slopes;
  std::vector<std::size_t> theta_diag;
  std::vector<std::size_t> theta_col_len;
  bool extra_slopes_any = false;
  std::vector<std::size_t> extra_q;
  std::vector<std::vector<std::size_t>> extra_slopes;

  // Builds the layout from the model's random-effect structure; an absent structure is a Fault.
  // n (the row count) only matters when the primary count is given as rows per group.
  static LmmGroupings from_cluster_spec_ext(const std::optional<spec::ReStructure>& re,
                                            std::size_t n,
                                            std::span<const std::size_t> primary_slopes,
                                            std::span<const std::vector<std::size_t>> extra_slopes);
  // The same from the plain shape record.
  static LmmGroupings from_shape(const std::optional<ReShape>& re, std::size_t n,
                                 std::span<const std::size_t> primary_slopes,
                                 std::span<const std::vector<std::size_t>> extra_slopes);
  // The same from the model (its `re` field).
  static LmmGroupings from_cluster_spec_ext(const spec::ModelSpec& model, std::size_t n,
                                            std::span<const std::size_t> primary_slopes,
                                            std::span<const std::vector<std::size_t>> extra_slopes) {
    return from_cluster_spec_ext(model.re, n, primary_slopes, extra_slopes);
  }

  // Sum of k(k+1)/2 over every block.
  std::size_t n_theta() const;
  // Cold start: identity factor for every block; bounds -1000 and 1000 for every entry.
  ThetaStartBounds blind_theta_and_bounds() const;
  // Number of extra groupings.
  std::size_t n_extra() const { return extra_offsets.size(); }
  // Width of the primary and nested stretches: G*q + G*np*q_n.
  std::size_t primary_nested_width() const;
};

// Theta index of entry (r, c), c <= r, of a block of size k starting at o.
constexpr std::size_t theta_index(std::size_t o, std::size_t k, std::size_t r, std::size_t c) {
  return o + c * k - (c * (c == 0 ? 0 : c - 1)) / 2 + (r - c);
}

}  // namespace veltra::lmm
