/*
 * Looks up quadrature rules in a shared table and groups row numbers by cluster with a counting
 * sort. Both grouping routines validate every id first, then count, prefix-sum and place rows in
 * input order; they differ only in where the write cursors live.
 */
#include <string>
#include <utility>

#include "fault.h"
#include "glmm/agq/rules.h"

namespace veltra::glmm::agq {
namespace {

void check_rows(std::span<const std::uint32_t> cluster_of_row, std::size_t n_clusters) {
  // Bounding the row count also keeps every prefix sum within 32 bits.
  if (cluster_of_row.size() >= (std::size_t{1} << 32))
    throw Fault("ClusterRowIndex: more rows than 32-bit row numbers hold");
  for (const std::uint32_t c : cluster_of_row)
    if (c >= n_clusters)
      throw Fault("ClusterRowIndex: cluster id " + std::to_string(c) + " not below " +
                  std::to_string(n_clusters));
}

}  // namespace

GhRule gh_rule(std::uint8_t nagq) {
  const std::size_t k = (static_cast<std::size_t>(nagq) - 1) / 2;
  // Test order matters: zero wraps k to a huge value, and k is bounded before it indexes the
  // offsets. For nagq = 5, k = 2 and the slice covers entries 4 to 8.
  if (nagq == 0 || nagq % 2 == 0 || k >= kGhRules || GH_OFFSETS[k] + nagq > kGhTotal)
    throw Fault("gh_rule: no Gauss-Hermite rule with " + std::to_string(nagq) + " nodes");
  const std::size_t start = GH_OFFSETS[k];
  return {std::span<const double>(GH_NODES).subspan(start, nagq),
          std::span<const double>(GH_WEIGHTS).subspan(start, nagq)};
}

ClusterRowIndex ClusterRowIndex::build(std::span<const std::uint32_t> cluster_of_row,
                                       std::size_t n_clusters) {
  check_rows(cluster_of_row, n_clusters);
  ClusterRowIndex index;
  index.offsets.assign(n_clusters + 1, 0);
  // Counting one place up makes the prefix sum yield starts: ids {1, 0, 1} with two clusters give
  // offsets {0, 1, 3} and rows {1, 0, 2}.
  for (const std::uint32_t c : cluster_of_row) ++index.offsets[c + 1];
  for (std::size_t c = 1; c <= n_clusters; ++c) index.offsets[c] += index.offsets[c - 1];
  std::vector<std::uint32_t> cursor(index.offsets);
  index.rows.assign(cluster_of_row.size(), 0);
  for (std::size_t i = 0; i < cluster_of_row.size(); ++i)
    index.rows[cursor[cluster_of_row[i]]++] = static_cast<std::uint32_t>(i);
  return index;
}

void ClusterRowIndex::rebuild(ClusterRowIndex& index,
                              std::span<const std::uint32_t> cluster_of_row,
                              std::size_t n_clusters) {
  // Checking before any write leaves the index unchanged on a Fault.
  check_rows(cluster_of_row, n_clusters);
  index.offsets.assign(n_clusters + 1, 0);
  for (const std::uint32_t c : cluster_of_row) ++index.offsets[c + 1];
  for (std::size_t c = 1; c <= n_clusters; ++c) index.offsets[c] += index.offsets[c - 1];
  index.rows.assign(cluster_of_row.size(), 0);
  // offsets serves as its own cursor, then is shifted back one place.
  for (std::size_t i = 0; i < cluster_of_row.size(); ++i)
    index.rows[index.offsets[cluster_of_row[i]]++] = static_cast<std::uint32_t>(i);
  // Each start has advanced to its cluster's end, so {0, 1, 3} became {1, 3, 3}; going downward
  // reads each value before overwriting it.
  for (std::size_t c = n_clusters; c >= 1; --c) index.offsets[c] = index.offsets[c - 1];
  index.offsets[0] = 0;
}

}  // namespace veltra::glmm::agq
