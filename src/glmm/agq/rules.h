// glmm::agq: the Gauss-Hermite rules of adaptive quadrature and the rows of the data by cluster.
//
// - `GH_NODES`, `GH_WEIGHTS`, `GH_OFFSETS`: the rules for the weight e^(-x^2) on the real line
//   with n = 1, 3, ..., 25 nodes, rule k (n = 2k + 1) at entries k^2 .. k^2 + 2k, nodes ascending,
//   mirror-symmetric bit for bit with an exact 0.0 in the middle; weights sum to sqrt(pi). The
//   numbers are generated at 50 digits (tests/reference/gauss_hermite.py) and rounded to double.
// - `gh_rule(nagq)`: the rule with nagq nodes as two slices of the table.
// - `ClusterRowIndex`: the row numbers grouped by cluster (a stable counting sort), so that a
//   per-cluster loop reads only its own rows; `rebuild` refills it without allocating when the
//   capacities suffice.
//
// Users form the log node weight ln w + z^2 themselves; the table holds no logarithms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace veltra::glmm::agq {

inline constexpr std::size_t kGhRules = 13;
inline constexpr std::size_t kGhTotal = 169;
inline constexpr std::uint8_t kGhMaxNodes = 25;

// Start of rule k (k^2) and the closing total.
inline constexpr std::array<std::uint64_t, kGhRules + 1> GH_OFFSETS = {
    0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121, 144, 169};

extern const std::array<double, kGhTotal> GH_NODES;
extern const std::array<double, kGhTotal> GH_WEIGHTS;

struct GhRule {
  std::span<const double> nodes;
  std::span<const double> weights;
};

// The rule with nagq nodes. nagq must be odd in 1 .. 25 (the fit refuses every other count); a
// count outside the table is a Fault.
GhRule gh_rule(std::uint8_t nagq);

struct ClusterRowIndex {
  std::vector<std::uint32_t> offsets;  // n_clusters + 1 prefix sums of the rows per cluster
  std::vector<std::uint32_t> rows;     // row numbers grouped by cluster, ascending within one

  // Every id must be below n_clusters (Fault otherwise).
  static ClusterRowIndex build(std::span<const std::uint32_t> cluster_of_row,
                               std::size_t n_clusters);
  // The same contents as build, in place; capacities are kept and grown only when short.
  static void rebuild(ClusterRowIndex& index, std::span<const std::uint32_t> cluster_of_row,
                      std::size_t n_clusters);

  std::size_t n_clusters() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> rows_of(std::size_t c) const {
    return std::span<const std::uint32_t>(rows).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }
  // Half-open position range [first, second) of cluster c's rows in `rows`.
  std::pair<std::uint32_t, std::uint32_t> range_of(std::size_t c) const {
    return {offsets[c], offsets[c + 1]};
  }
};

}  // namespace veltra::glmm::agq
