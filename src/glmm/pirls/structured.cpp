// The structured layout's coupling index and sparse tail structure, and its kernels over doubles
// and the dual types (the hyper-dual instances are in structured_hyper.cpp).
#include "glmm/pirls/structured_impl.h"

#include <algorithm>
#include <utility>

namespace veltra::glmm {

namespace workspace {

StructuredSchur build_structured_schur(std::size_t t, std::span<const std::uint32_t> coupling_cols,
                                       std::span<const std::uint32_t> coupling_ptr, std::size_t d,
                                       std::optional<std::size_t> dense_from) {
  StructuredSchur s;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (std::size_t j = 0; j < t; ++j) entries.emplace_back(j, j);
  std::size_t max_m = 0;
  for (std::size_t c = 0; c + 1 < coupling_ptr.size(); ++c) {
    const std::size_t b = coupling_ptr[c];
    const std::size_t e = coupling_ptr[c + 1];
    if (e < b || e > coupling_cols.size()) throw Fault("build_structured_schur: coupling range out of order");
    max_m = std::max(max_m, e - b);
    for (std::size_t l = b; l < e; ++l)
      for (std::size_t k = b; k < l; ++k)
        entries.emplace_back(std::max(coupling_cols[l], coupling_cols[k]),
                             std::min(coupling_cols[l], coupling_cols[k]));
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  s.factor.analyze(t, entries, 0, dense_from);
  s.no_rhs.resize(static_cast<Eigen::Index>(t), 0);
  s.downdate_scratch.assign(std::max<std::size_t>(1, d * max_m), 0.0);
  s.product_scratch.assign(std::max<std::size_t>(1, max_m * max_m), 0.0);
  std::vector<std::uint32_t> comp(t);
  s.comp_ptr.assign(t + 1, 0);
  s.comp_members.assign(t, 0);
  const std::size_t k = tail_components(coupling_cols, coupling_ptr, t, comp, s.comp_ptr, s.comp_members);
  s.comp_ptr.resize(k + 1);
  std::size_t largest = 0;
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t m = s.comp_ptr[c + 1] - s.comp_ptr[c];
    if (m > 8) largest = std::max(largest, m);
  }
  s.comp_factor_scratch.assign(largest * largest, 0.0);
  s.comp_work.assign(largest, 0.0);
  // The distinct coupled pairs of each component of more than 8 members, kept where reading them
  // (and the diagonal) one by one costs at most half the whole inverse's second stage, in
  // multiply-adds: an entry (i, j), i >= j, takes m - i; the whole second stage sums
  // (i + 1)(m - i).
  // The half covers the entries' scattered reads against the rows the whole inverse streams.
  // Measured on one core of an 8-core Xeon, T = 300 in one component, 450 clusters of a columns:
  // a = 3 by pairs 3.0 ms against 5.0 ms whole, a = 12 (the largest kept) 4.5 against 5.1; from
  // a = 14 on left whole. T = 400 with 600 clusters of 90 columns, which meet every pair in many
  // clusters, is left whole (12 ms; 170 ms reading each pair once per cluster that meets it).
  std::vector<std::uint32_t> pos(t, 0);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = s.comp_ptr[c]; r < s.comp_ptr[c + 1]; ++r)
      pos[s.comp_members[r]] = static_cast<std::uint32_t>(r - s.comp_ptr[c]);
  std::vector<double> pair_work(k, 0.0);
  std::vector<std::uint32_t> pair_count(k, 0);
  for (const auto& [hi, lo] : entries) {
    const std::size_t c = comp[hi];
    const std::size_t m = s.comp_ptr[c + 1] - s.comp_ptr[c];
    if (m <= 8) continue;
    pair_work[c] += static_cast<double>(m - pos[hi]);
    if (hi != lo) ++pair_count[c];
  }
  s.comp_by_pairs.assign(k, 0);
  s.comp_pair_ptr.assign(k + 1, 0);
  for (std::size_t c = 0; c < k; ++c) {
    const double m = static_cast<double>(s.comp_ptr[c + 1] - s.comp_ptr[c]);
    if (m <= 8) continue;
    // sum over i < m of (i + 1)(m - i) = m (m + 1) (m + 2) / 6
    const double whole = m * (m + 1.0) * (m + 2.0) / 6.0;
    if (2.0 * pair_work[c] <= whole) s.comp_by_pairs[c] = 1;
    s.comp_pair_ptr[c + 1] = s.comp_by_pairs[c] != 0 ? pair_count[c] : 0;
  }
  for (std::size_t c = 0; c < k; ++c) s.comp_pair_ptr[c + 1] += s.comp_pair_ptr[c];
  s.comp_pairs.assign(2 * static_cast<std::size_t>(s.comp_pair_ptr[k]), 0);
  std::vector<std::uint32_t> next(s.comp_pair_ptr.begin(), s.comp_pair_ptr.end() - 1);
  for (const auto& [hi, lo] : entries) {
    const std::size_t c = comp[hi];
    if (hi == lo || s.comp_by_pairs.empty() || s.comp_by_pairs[c] == 0) continue;
    const std::size_t at = next[c]++;
    s.comp_pairs[2 * at] = pos[hi];
    s.comp_pairs[2 * at + 1] = pos[lo];
  }
  return s;
}

}  // namespace workspace

namespace pirls {

void build_coupling_csr(std::span<const std::uint32_t> row_cluster,
                        std::span<const std::uint32_t> extra_cols,
                        std::span<const std::uint8_t> extra_counts, std::size_t n_clusters,
                        std::size_t n, std::span<std::uint32_t> coupling_cols,
                        std::span<std::uint32_t> coupling_ptr, std::span<std::uint32_t> extra_slots) {
  constexpr const char* kRange = "build_coupling_csr: index out of range";
  const std::size_t g = n_clusters;
  if (coupling_ptr.size() < g + 1) throw Fault(kRange);
  if (row_cluster.size() < n || extra_counts.size() < n || extra_cols.size() < 6 * n) throw Fault(kRange);
  std::fill(coupling_ptr.begin(), coupling_ptr.begin() + static_cast<std::ptrdiff_t>(g + 1), 0u);
  for (std::size_t i = 0; i < n; ++i) {
    if (row_cluster[i] >= g || extra_counts[i] > 6) throw Fault(kRange);
    coupling_ptr[row_cluster[i] + 1] += extra_counts[i];
  }
  for (std::size_t c = 0; c < g; ++c) coupling_ptr[c + 1] += coupling_ptr[c];
  if (coupling_cols.size() < coupling_ptr[g]) throw Fault(kRange);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = row_cluster[i];
    for (std::size_t k = 0; k < extra_counts[i]; ++k) coupling_cols[coupling_ptr[c]++] = extra_cols[6 * i + k];
  }
  for (std::size_t c = g; c >= 1; --c) coupling_ptr[c] = coupling_ptr[c - 1];
  coupling_ptr[0] = 0;
  // Sort each raw region and compact it in place: the write cursor never passes the reads.
  std::uint32_t j = 0;
  std::size_t s = 0;
  for (std::size_t c = 0; c < g; ++c) {
    const std::size_t e = coupling_ptr[c + 1];
    std::sort(coupling_cols.begin() + static_cast<std::ptrdiff_t>(s),
              coupling_cols.begin() + static_cast<std::ptrdiff_t>(e));
    coupling_ptr[c] = j;
    for (std::size_t p = s; p < e; ++p) {
      if (p == s || coupling_cols[p] != coupling_cols[p - 1]) coupling_cols[j++] = coupling_cols[p];
    }
    s = e;
  }
  coupling_ptr[g] = j;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k_n = extra_counts[i];
    if (k_n == 0) continue;
    if (extra_slots.size() < 6 * i + k_n) throw Fault(kRange);
    const std::size_t c = row_cluster[i];
    const auto lo = coupling_cols.begin() + coupling_ptr[c];
    const auto hi = coupling_cols.begin() + coupling_ptr[c + 1];
    for (std::size_t k = 0; k < k_n; ++k) {
      const std::uint32_t col = extra_cols[6 * i + k];
      const auto at = std::lower_bound(lo, hi, col);
      if (at == hi || *at != col) throw Fault("a row's crossed column is in its cluster's CSR");
      extra_slots[6 * i + k] = static_cast<std::uint32_t>(at - lo);
    }
  }
}

namespace blocked_extras {

StructuredDims StructuredDims::of(const lmm::LmmGroupings& groupings) {
  StructuredDims d;
  d.g = groupings.n_groups;
  d.q = groupings.q;
  d.np = groupings.nested ? groupings.np : 0;
  const std::size_t k_nested = groupings.nested ? groupings.nested->q : 0;
  const std::size_t front = d.g * (d.q + d.np * k_nested);
  if (groupings.n_re < front) throw Fault("StructuredDims: fewer random effects than the cluster blocks");
  d.t = groupings.n_re - front;
  return d;
}

#define VELTRA_STRUCTURED_DEFINE(T) VELTRA_STRUCTURED_DECL(, T)
VELTRA_STRUCTURED_DEFINE(double)
VELTRA_STRUCTURED_DEFINE(dual::Dual<4>)
VELTRA_STRUCTURED_DEFINE(dual::Dual<5>)
VELTRA_STRUCTURED_DEFINE(dual::Dual<6>)
VELTRA_STRUCTURED_DEFINE(dual::Dual<8>)
VELTRA_STRUCTURED_DEFINE(dual::Dual<12>)
#undef VELTRA_STRUCTURED_DEFINE

}  // namespace blocked_extras
}  // namespace pirls
}  // namespace veltra::glmm
