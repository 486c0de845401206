/*
 * Provides the storage, starting values and index arithmetic that the GLMM workspace rests on.
 * Constructors and factories yield buffers in a defined initial shape, while the free functions
 * write into spans owned by the caller and throw Fault when a span is too short. The grouping of
 * tail columns and the theta derivatives work on plain index arrays and keep no state between
 * calls.
 */
#include "glmm/workspace/scratch.h"

#include <algorithm>
#include <new>

namespace veltra::glmm::workspace {
namespace {

std::uint32_t& at(std::span<std::uint32_t> s, std::size_t i, const char* what) {
  if (i >= s.size()) throw Fault(what);
  return s[i];
}

}  // namespace

// Length for g groups: 7g for q below 2, otherwise (q + 1) nagq^q + 2g. With g = 10, q = 2 and
// nagq = 5 that is 3 * 25 + 20 = 95. The result is at least 1, even for no groups.
std::size_t agq_len(std::size_t g, std::size_t q, std::size_t nagq) {
  std::size_t len = 7 * g;
  if (q >= 2) {
    std::size_t power = 1;
    for (std::size_t k = 0; k < q; ++k) power *= nagq;
    len = (q + 1) * power + 2 * g;
  }
  return std::max<std::size_t>(len, 1);
}

AlignedDoubles::AlignedDoubles(std::size_t count) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, and 8 doubles make 64
  // bytes. A count of 9 becomes 16 and 0 becomes 8, so size_ can exceed the request. The contents
  // start uninitialised.
  const std::size_t rounded = std::max<std::size_t>((count + 7) / 8 * 8, 8);
  if (rounded > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
  void* p = std::aligned_alloc(64, rounded * sizeof(double));
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<double*>(p));
  size_ = rounded;
}

PackedScratch PackedScratch::unused() {
  PackedScratch s;
  s.factor_mem = AlignedDoubles(8);
  return s;
}

// The closing false leaves the scaling disabled, so to_search and from_search return their input
// unchanged until set or set_info succeeds.
BetaScale BetaScale::make(std::size_t p, std::size_t k) {
  BetaScale b{lmm::kernel::DesignQr::identity(p), std::vector<double>(p, 1.0),
              std::vector<double>(p, 0.0), std::vector<double>(k, 0.0), false};
  return b;
}

Eigen::MatrixXd nan_matrix(std::size_t m) {
  const auto size = static_cast<Eigen::Index>(m);
  return Eigen::MatrixXd::Constant(size, size, kNaN);
}

// Writes rows back to back, primary slopes first and then each extra list in order. A column named
// in two lists is stored twice. With 2 primary and 2 extra slopes, row i starts at 4i.
void fill_z_f64(const lmm::LmmGroupings& groupings, linalg::MatView m, std::span<double> dest,
                std::size_t n) {
  std::size_t slot = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto put = [&](std::size_t col) {
      if (slot >= dest.size()) throw Fault("fill_z_f64: destination too short");
      dest[slot++] = m.at(i, col);
    };
    for (std::size_t c : groupings.primary_slopes) put(c);
    for (const auto& list : groupings.extra_slopes)
      for (std::size_t c : list) put(c);
  }
}

// Union-find over tail columns that share a list, followed by a counting sort. Lists {0,3} and
// {3,4} over 5 columns give comp 0 1 2 0 0, comp_start 0 3 4 5, members 0 3 4 1 2 and a return
// value of 3.
std::size_t tail_components(std::span<const std::uint32_t> col_ids,
                            std::span<const std::uint32_t> list_starts, std::size_t t_count,
                            std::span<std::uint32_t> comp, std::span<std::uint32_t> comp_start,
                            std::span<std::uint32_t> members) {
  constexpr const char* kRange = "tail_components: index out of range";
  if (comp.size() < t_count || members.size() < t_count) throw Fault(kRange);
  for (std::size_t t = 0; t < t_count; ++t) comp[t] = static_cast<std::uint32_t>(t);
  // Root of x with path halving: every visited entry is pointed at its grandparent.
  const auto find = [&](std::uint32_t x) {
    while (at(comp, x, kRange) != x) {
      comp[x] = at(comp, comp[x], kRange);
      x = comp[x];
    }
    return x;
  };
  for (std::size_t i = 0; i + 1 < list_starts.size(); ++i) {
    const std::size_t s = list_starts[i];
    const std::size_t e = list_starts[i + 1];
    if (e < s || e > col_ids.size()) throw Fault(kRange);
    if (e - s < 2) continue;
    for (std::size_t k = s + 1; k < e; ++k) {
      const std::uint32_t a = find(col_ids[s]);
      const std::uint32_t b = find(col_ids[k]);
      // The smaller index becomes the root, so a root is the least member of its component. The
      // in-place renumbering below depends on this.
      if (a != b) comp[std::max(a, b)] = std::min(a, b);
    }
  }
  for (std::size_t t = 0; t < t_count; ++t) comp[t] = find(static_cast<std::uint32_t>(t));
  std::size_t k = 0;
  for (std::size_t t = 0; t < t_count; ++t) {
    // A non-root's root has a smaller index, so its entry already holds the new number when it is
    // read here.
    comp[t] = comp[t] == t ? static_cast<std::uint32_t>(k++) : comp[comp[t]];
  }
  if (comp_start.size() < k + 1) throw Fault(kRange);
  std::fill(comp_start.begin(), comp_start.begin() + static_cast<std::ptrdiff_t>(k + 1), 0u);
  for (std::size_t t = 0; t < t_count; ++t) ++comp_start[comp[t] + 1];
  for (std::size_t c = 1; c <= k; ++c) comp_start[c] += comp_start[c - 1];
  // Counting sort; comp_start[c] runs ahead while component c is written, then shifts back.
  for (std::size_t t = 0; t < t_count; ++t) members[comp_start[comp[t]]++] = static_cast<std::uint32_t>(t);
  // Runs downwards so that each start is read before it is overwritten.
  for (std::size_t c = k; c-- > 0;) comp_start[c + 1] = comp_start[c];
  comp_start[0] = 0;
  return k;
}

// Differentiates row b of Z Lambda with respect to theta[a]. The row is linear in theta, so the
// result is a single covariate value or 1 in the affected slot and 0 elsewhere; theta itself is
// read only to skip zero lambdas.
void packed_m_theta_deriv(const lmm::LmmGroupings& groupings, std::size_t a,
                          std::span<const double> theta, bool only_active,
                          std::span<const double> slopes,
                          std::span<const std::vector<std::uint32_t>> nested_levels,
                          std::span<const std::uint32_t> cluster, std::size_t b,
                          std::span<double> buf, std::span<double> extra_out) {
  constexpr const char* kRange = "packed_m_theta_deriv: index out of range";
  const std::size_t q = groupings.q;
  const std::size_t np = groupings.np;
  if (buf.size() < q + np) throw Fault(kRange);
  std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(q + np), 0.0);
  const std::size_t r0 = q * (q + 1) / 2;
  if (a < r0) {
    // Packed column by column: column j holds rows j .. q - 1.
    std::size_t j = 0, first = 0;
    // Finds the column j that holds a. For q = 3 and a = 4, column 0 covers 0 to 2 and column 1
    // covers 3 to 4, so j = 1 and r = 2.
    while (a >= first + (q - j)) {
      first += q - j;
      ++j;
    }
    const std::size_t r = j + (a - first);
    // Row 0 of Lambda multiplies the intercept, which is not stored in slopes; hence the factor 1
    // and the shift by one in pos.
    double z = 1.0;
    if (r >= 1) {
      const std::size_t pos = b * (q - 1) + r - 1;
      if (pos >= slopes.size()) throw Fault(kRange);
      z = slopes[pos];
    }
    buf[j] = z;
  } else if (groupings.nested && a == groupings.nested->theta_offset) {
    const std::size_t list = a - r0;
    if (list >= nested_levels.size() || b >= nested_levels[list].size() || b >= cluster.size())
      throw Fault(kRange);
    // Turns a level code numbered across clusters into a slot within its own. With q = 1, np = 4,
    // cluster 2 and level 9, the slot is 1 + 9 - 8 = 2.
    const std::size_t slot = q + nested_levels[list][b] - np * cluster[b];
    if (slot >= buf.size()) throw Fault(kRange);
    buf[slot] = 1.0;
  }
  std::size_t slot = 0;
  for (std::size_t l = 0; l < groupings.crossed.size(); ++l) {
    const std::size_t e = groupings.crossed[l].theta_offset;
    // Slots must line up with the row's crossed entries: active-only mode closes the gaps left by
    // zero lambdas, the other keeps declaration positions. Lambdas 0.5, 0, 0.8 use slots 0 and 1
    // in the first mode and 0 to 2 in the second. Later entries of extra_out are left untouched.
    if (only_active) {
      if (e >= theta.size()) throw Fault(kRange);
      if (theta[e] == 0.0) continue;
    } else {
      slot = l;
    }
    if (slot >= 6 || slot >= extra_out.size()) throw Fault(kRange);
    extra_out[slot] = a == e ? 1.0 : 0.0;
    ++slot;
  }
}

}  // namespace veltra::glmm::workspace
