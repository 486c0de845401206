#include "glmm/pirls/packed_schur.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Cholesky>

#include "linalg/cholesky.h"
#include "sparse/schur.h"

namespace veltra::glmm::pirls::packed_schur {

// Primary blocks up to this size may take the Schur form.
constexpr std::size_t kSchurMaxBlock = 64;
// With the primary clusters eliminated first, the Schur form is taken whatever the cost count
// when their elimination fills at least this share of the tail's lower triangle, or when the
// tail has at most kSchurAnyFill modes (its dense factorisation then costs no more than a few
// rank updates from the clusters).
constexpr double kSchurMinFill = 0.5;
constexpr std::size_t kSchurAnyFill = 128;
// A cluster whose tail list is shorter than T / kScatterShare subtracts W_c'W_c entry by entry
// from the tail; a longer one joins the dense rank update.
constexpr std::size_t kScatterShare = 8;

static bool scatter_cluster(std::size_t k, std::size_t t) { return k * kScatterShare < t; }

// Term e as the grouping eliminated first, or nothing when its modes do not form one run.
static std::optional<Eliminated> eliminated_term(const lmm::LmmGroupings& g, std::size_t e,
                                                 std::size_t n_modes) {
  if (e == 0) return Eliminated{0, g.q, g.n_groups, 0, 0};
  const std::size_t t = e - 1;
  const std::size_t first = g.extra_offsets[t], q = g.extra_q[t];
  std::size_t end = n_modes, slot = g.q;
  if (first < g.q * g.n_groups) return std::nullopt;
  for (std::size_t u = 0; u < g.n_extra(); ++u) {
    if (g.extra_offsets[u] > first) end = std::min(end, g.extra_offsets[u]);
    if (u < t) slot += g.extra_q[u];
  }
  if (q == 0 || end <= first || (end - first) % q != 0) return std::nullopt;
  return Eliminated{e, q, (end - first) / q, slot, first};
}

// What an update of the tail by index (load the index, multiply-add, store) costs in the
// estimates of the factor's work, in multiply-adds of the dense factorisation's kernel, once the
// tail's T x T block (8 T^2 bytes) no longer fits the core's 1 MiB of second-level cache.
// Measured on the Intel Xeon with AVX-512 on the Schur form of a crossed Poisson GLMM with 3,800
// rows and 1,198 x 490 (intercept and slope) x 17 levels (T = 995): the lead columns' updates of
// the dense block, 6.5e5 a factorisation, and the general factor's supernode updates added by
// row index, 9.1e5, took 0.83-0.9 ns each, a multiply-add of the 675-wide dense block's
// factorisation 0.026 ns. The general factor's split is chosen with the same weight, so the
// forms compare in one unit.
// A tail that fits the cache is compared as the tail's own counts say: an update by index one
// multiply-add in the Schur form, the general factor's own weight there. On the same Xeon, on the
// packed-form test designs of 130 to 300 tail modes (tests/cpp/glmm/pirls/packed_test.cpp) that
// picks the faster form or one within 3% of it, where a common weight (with no cost per supernode
// in the model) would take the general factor for 2,400 binary rows over 150 x 130 levels, 10-18%
// slower a solve.
constexpr double kIndexedUpdate = 32.0;
constexpr std::size_t kCachedTail = 362;  // 8 T^2 <= 2^20

// The weight of an update by index in the Schur form's estimate and in the general factor's.
static double schur_indexed_weight(std::size_t t) {
  return t <= kCachedTail ? 1.0 : kIndexedUpdate;
}
double general_indexed_weight(std::size_t t) {
  return t <= kCachedTail ? sparse::kScatteredEntry : kIndexedUpdate;
}

static TailLead tail_lead(const std::vector<std::vector<std::uint32_t>>& lists, std::size_t t,
                          double weight);

// Work of one Schur-form factorisation in multiply-adds of the dense kernel: per cluster its
// d x d Cholesky, W_c = L_c^-1 B_c and the update of the tail (entry by entry, each weighing
// `schur_indexed_weight`, or the dense rank update over the whole tail); then the lead columns
// (`lead_work`) and the dense Cholesky of the rest.
static double schur_cost(const std::vector<std::vector<std::uint32_t>>& lists, std::size_t d,
                         std::size_t t, std::size_t lead, double lead_work) {
  const double dd = static_cast<double>(d), tt = static_cast<double>(t);
  const double md = static_cast<double>(t - lead);
  double cost = md * md * md / 6.0 + lead_work;
  for (const auto& l : lists) {
    const double k = static_cast<double>(l.size());
    cost += dd * dd * dd / 6.0 + dd * dd * k / 2.0;
    cost += scatter_cluster(l.size(), t) ? schur_indexed_weight(t) * dd * k * (k + 1.0) / 2.0
                                         : dd * tt * (tt + 1.0) / 2.0;
  }
  return cost;
}

// The candidate that eliminates grouping e first, or nothing when it has no tail, the tail is
// larger than max_tail or its blocks are too large.
std::optional<SchurCandidate> schur_candidate(const lmm::LmmGroupings& g, std::size_t e,
                                              const std::uint32_t* cols, std::size_t n,
                                              std::size_t m, std::size_t n_modes,
                                              std::size_t max_tail) {
  const std::optional<Eliminated> el = eliminated_term(g, e, n_modes);
  if (!el) return std::nullopt;
  const std::size_t groups = el->levels, d = el->q, np = groups * d;
  if (np >= n_modes || n_modes - np > max_tail || groups == 0 || d > kSchurMaxBlock) {
    return std::nullopt;
  }
  const std::size_t t = n_modes - np;
  SchurCandidate cand;
  cand.el = *el;
  if (e != 0) {
    cand.order.resize(n_modes);
    std::uint32_t next = static_cast<std::uint32_t>(np);
    for (std::size_t k = 0; k < n_modes; ++k) {
      if (k >= el->first && k < el->first + np) {
        const std::size_t l = (k - el->first) / d, c = (k - el->first) % d;
        cand.order[k] = static_cast<std::uint32_t>(l + c * groups);
      } else {
        cand.order[k] = next++;
      }
    }
  }
  const auto at = [&](std::uint32_t mode) { return e == 0 ? mode : cand.order[mode]; };
  cand.lists.resize(groups);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* c = cols + i * m;
    const std::size_t level = e == 0 ? c[0] : (c[el->slot] - el->first) / d;
    for (std::size_t a = 0; a < m; ++a)
      if (at(c[a]) >= np) cand.lists[level].push_back(static_cast<std::uint32_t>(at(c[a]) - np));
  }
  for (auto& l : cand.lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  cand.lead = tail_lead(cand.lists, t, schur_indexed_weight(t));
  cand.cost = schur_cost(cand.lists, d, t, cand.lead.ptr.size() - 1, cand.lead.work);
  return cand;
}

// Whether the primary clusters' elimination fills at least kSchurMinFill of the tail's lower
// triangle (or the tail has at most kSchurAnyFill modes).
bool fills_tail(const SchurCandidate& cand, std::size_t t) {
  if (t <= kSchurAnyFill) return true;
  std::vector<std::uint8_t> filled(t * t, 0);
  std::size_t count = 0;
  for (const auto& l : cand.lists) {
    for (std::size_t a = 0; a < l.size(); ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        std::uint8_t& f = filled[static_cast<std::size_t>(l[b]) * t + l[a]];
        count += f == 0;
        f = 1;
      }
  }
  for (std::size_t k = 0; k < t; ++k) count += filled[k * t + k] == 0;
  return static_cast<double>(count) >= kSchurMinFill * static_cast<double>(t * (t + 1) / 2);
}

// Tail modes eliminated one at a time before the dense block. The clusters' elimination leaves
// the tail a union of cliques, one per cluster list, and where the clusters meet few tail modes
// each (crossed groupings with many levels) some tail modes still have few neighbours.
// Eliminating a mode of k neighbours costs k (k + 1) / 2 scattered updates of the tail and
// fills in among those neighbours; keeping it in the dense block costs about n^2 / 2 fused
// multiply-adds there (n the modes not yet eliminated), each several times cheaper than a
// scattered update. So the mode of fewest neighbours goes first (the lowest index on a tie)
// while it has at most kLeadShare n of them.
constexpr double kLeadShare = 0.25;

static TailLead tail_lead(const std::vector<std::vector<std::uint32_t>>& lists, std::size_t t,
                          double weight) {
  const std::size_t words = (t + 63) / 64;
  const auto bit = [](std::uint32_t a) { return std::uint64_t{1} << (a % 64); };
  std::vector<std::uint64_t> adj(t * words, 0), mask(words, 0);
  for (const auto& l : lists) {
    for (std::uint32_t a : l) mask[a / 64] |= bit(a);
    for (std::uint32_t a : l)
      for (std::size_t w = 0; w < words; ++w) adj[a * words + w] |= mask[w];
    for (std::uint32_t a : l) mask[a / 64] = 0;
  }
  std::vector<std::uint32_t> deg(t, 0);
  const auto count = [&](std::size_t a) {
    std::uint32_t c = 0;
    for (std::size_t w = 0; w < words; ++w) c += static_cast<std::uint32_t>(std::popcount(adj[a * words + w]));
    return c;
  };
  for (std::size_t a = 0; a < t; ++a) {
    adj[a * words + a / 64] &= ~bit(static_cast<std::uint32_t>(a));
    deg[a] = count(a);
  }
  std::vector<std::uint8_t> alive(t, 1);
  TailLead out;
  out.pos.assign(t, 0);
  out.ptr.push_back(0);
  // The rows of the mode eliminated last, while the next one may be its twin.
  std::vector<std::uint64_t> prev_rows(words, 0);
  bool pair_open = false;
  for (std::size_t left = t; left > 0; --left) {
    std::size_t v = t;
    for (std::size_t a = 0; a < t; ++a)
      if (alive[a] != 0 && (v == t || deg[a] < deg[v])) v = a;
    if (static_cast<double>(deg[v]) > kLeadShare * static_cast<double>(left)) break;
    const std::uint64_t* nv = adj.data() + v * words;
    bool twin = pair_open && (prev_rows[v / 64] & bit(static_cast<std::uint32_t>(v))) != 0;
    for (std::size_t w = 0; twin && w < words; ++w)
      twin = (prev_rows[w] & ~(w == v / 64 ? bit(static_cast<std::uint32_t>(v)) : 0)) == nv[w];
    const std::size_t first = out.idx.size();
    for (std::size_t w = 0; w < words; ++w)
      for (std::uint64_t b = nv[w]; b != 0; b &= b - 1)
        out.idx.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    for (std::size_t i = first; i < out.idx.size(); ++i) {
      const std::uint32_t a = out.idx[i];
      std::uint64_t* na = adj.data() + a * words;
      for (std::size_t w = 0; w < words; ++w) na[w] |= nv[w];
      na[a / 64] &= ~bit(a);
      na[v / 64] &= ~bit(static_cast<std::uint32_t>(v));
      deg[a] = count(a);
    }
    const double k = static_cast<double>(out.idx.size() - first);
    out.work += (twin ? 1.0 : weight) * k * (k + 1.0) / 2.0;
    // The next mode is a twin of this one when this one's rows are it and its rows.
    if (twin) {
      pair_open = false;
    } else {
      std::copy(nv, nv + words, prev_rows.begin());
      pair_open = true;
    }
    alive[v] = 0;
    out.pos[v] = static_cast<std::uint32_t>(out.ptr.size() - 1);
    out.ptr.push_back(static_cast<std::uint32_t>(out.idx.size()));
  }
  std::uint32_t next = static_cast<std::uint32_t>(out.ptr.size() - 1);
  for (std::size_t a = 0; a < t; ++a)
    if (alive[a] != 0) out.pos[a] = next++;
  for (std::uint32_t& r : out.idx) r = out.pos[r];
  for (std::size_t j = 0; j + 1 < out.ptr.size(); ++j)
    std::sort(out.idx.begin() + out.ptr[j], out.idx.begin() + out.ptr[j + 1]);
  return out;
}

// The Schur form of a candidate, its values sized, its tail in the order of `tail_lead`.
workspace::PackedSchur schur_form(SchurCandidate&& cand, std::size_t n_modes) {
  workspace::PackedSchur sc;
  sc.groups = cand.el.levels;
  sc.d = cand.el.q;
  sc.t = n_modes - sc.groups * sc.d;
  sc.term = cand.el.term;
  const std::size_t groups = sc.groups, d = sc.d, t = sc.t, np = groups * d;
  TailLead lead = std::move(cand.lead);
  sc.lead = lead.ptr.size() - 1;
  if (sc.lead > 0) {
    const std::vector<std::uint32_t>& pos = lead.pos;
    if (cand.order.empty()) {
      cand.order.resize(n_modes);
      for (std::size_t k = 0; k < n_modes; ++k) cand.order[k] = static_cast<std::uint32_t>(k);
    }
    for (std::uint32_t& o : cand.order)
      if (o >= np) o = static_cast<std::uint32_t>(np + pos[o - np]);
    for (auto& l : cand.lists) {
      for (std::uint32_t& r : l) r = pos[r];
      std::sort(l.begin(), l.end());
    }
    sc.lead_ptr = std::move(lead.ptr);
    sc.lead_idx = std::move(lead.idx);
    sc.lead_vals.assign(sc.lead_idx.size(), 0.0);
    sc.lead_cptr.assign(t - sc.lead + 1, 0);
    for (std::uint32_t r : sc.lead_idx)
      if (r >= sc.lead) ++sc.lead_cptr[r - sc.lead + 1];
    for (std::size_t c = 0; c + sc.lead < t; ++c) sc.lead_cptr[c + 1] += sc.lead_cptr[c];
    sc.lead_at.resize(sc.lead_cptr.back());
    sc.lead_of.resize(sc.lead_cptr.back());
    std::vector<std::uint32_t> next(sc.lead_cptr.begin(), sc.lead_cptr.end() - 1);
    for (std::size_t j = 0; j < sc.lead; ++j)
      for (std::uint32_t p = sc.lead_ptr[j]; p < sc.lead_ptr[j + 1]; ++p) {
        const std::uint32_t r = sc.lead_idx[p];
        if (r < sc.lead) continue;
        const std::uint32_t at = next[r - sc.lead]++;
        sc.lead_at[at] = p;
        sc.lead_of[at] = static_cast<std::uint32_t>(j);
      }
    // Twins: lead column j + 1 whose rows are those of column j but j + 1 itself. A dense column
    // meets both or neither, j's entry first; the pair's updates go in one pass.
    std::vector<std::uint8_t> first_of_pair(sc.lead, 0);
    for (std::size_t j = 0; j + 1 < sc.lead; ++j) {
      if (j > 0 && first_of_pair[j - 1] != 0) continue;
      const std::uint32_t a0 = sc.lead_ptr[j], a1 = sc.lead_ptr[j + 1], b1 = sc.lead_ptr[j + 2];
      first_of_pair[j] = a1 - a0 == b1 - a1 + 1 && sc.lead_idx[a0] == j + 1 &&
                         std::equal(sc.lead_idx.begin() + a0 + 1, sc.lead_idx.begin() + a1,
                                    sc.lead_idx.begin() + a1);
    }
    sc.lead_twin.assign(sc.lead_at.size(), 0);
    for (std::size_t c = 0; c + sc.lead < t; ++c)
      for (std::uint32_t e = sc.lead_cptr[c]; e + 1 < sc.lead_cptr[c + 1]; ++e)
        sc.lead_twin[e] =
            first_of_pair[sc.lead_of[e]] != 0 && sc.lead_of[e + 1] == sc.lead_of[e] + 1;
  }
  sc.order = std::move(cand.order);
  if (!sc.order.empty()) sc.work.assign(n_modes, 0.0);
  sc.ptr.assign(groups + 1, 0);
  for (std::size_t c = 0; c < groups; ++c) {
    sc.ptr[c + 1] = sc.ptr[c] + static_cast<std::uint32_t>(cand.lists[c].size());
    sc.idx.insert(sc.idx.end(), cand.lists[c].begin(), cand.lists[c].end());
  }
  sc.coupling_at = groups * d * d;
  sc.diag_at = sc.coupling_at + d * sc.idx.size();
  sc.tail_at = sc.diag_at + t;
  sc.values.assign(sc.tail_at + t * t, 0.0);
  sc.panel.assign(t * workspace::kSchurPanel, 0.0);
  sc.llt.reserve(t);
  return sc;
}

// Value position of the lower entry (r, c), r >= c, of the system in the Schur form; none when
// the pair is not stored.
std::optional<std::size_t> schur_position(const workspace::PackedSchur& sc, std::uint32_t r,
                                          std::uint32_t c) {
  const std::size_t np = sc.groups * sc.d;
  if (r < np) {
    if (r % sc.groups != c % sc.groups) return std::nullopt;
    return (c % sc.groups) * sc.d * sc.d + (r / sc.groups) * sc.d + c / sc.groups;
  }
  if (c >= np) return r == c ? sc.diag_at + (c - np) : sc.tail_at + (c - np) * sc.t + (r - np);
  const std::size_t cl = c % sc.groups;
  const std::uint32_t* lo = sc.idx.data() + sc.ptr[cl];
  const std::uint32_t* hi = sc.idx.data() + sc.ptr[cl + 1];
  const std::uint32_t* at = std::lower_bound(lo, hi, static_cast<std::uint32_t>(r - np));
  if (at == hi || *at != r - np) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(hi - lo);
  return sc.coupling_at + sc.d * sc.ptr[cl] + (c / sc.groups) * k + static_cast<std::size_t>(at - lo);
}

// L_c of every cluster, W_c = L_c^-1 B_c, the tail's Schur complement T - sum W_c'W_c (its
// identity already added) and its dense factor. Half the log-determinant, or nothing when a
// pivot is not a finite positive number or the sum is not finite.
std::optional<double> schur_factor(workspace::PackedSchur& sc) {
  const std::size_t d = sc.d, t = sc.t;
  double* v = sc.values.data();
  double* tail = v + sc.tail_at;
  for (std::size_t j = 0; j < t; ++j) tail[j * t + j] = v[sc.diag_at + j];
  double sum = 0.0;
  std::size_t filled = 0;
  const auto flush = [&] {
    if (filled > 0) sc.llt.rank_update(tail, t, t, t, sc.panel.data(), filled, t);
    filled = 0;
  };
  for (std::size_t cl = 0; cl < sc.groups; ++cl) {
    double* l = v + cl * d * d;
    if (!linalg::block_chol(std::span<double>(l, d * d), d)) return std::nullopt;
    const std::size_t k = sc.ptr[cl + 1] - sc.ptr[cl];
    const std::uint32_t* idx = sc.idx.data() + sc.ptr[cl];
    double* w = v + sc.coupling_at + d * sc.ptr[cl];
    for (std::size_t r = 0; r < d; ++r) {
      sum += std::log(l[r * d + r]);
      double* wr = w + r * k;
      for (std::size_t q = 0; q < r; ++q) {
        const double lrq = l[r * d + q];
        const double* wq = w + q * k;
        for (std::size_t j = 0; j < k; ++j) wr[j] -= lrq * wq[j];
      }
      const double pivot = l[r * d + r];
      for (std::size_t j = 0; j < k; ++j) wr[j] /= pivot;
      if (k == 0) continue;
      if (scatter_cluster(k, t)) {
        // A short list: its k (k + 1) / 2 products straight into the tail's lower triangle.
        for (std::size_t a = 0; a < k; ++a) {
          const double wa = wr[a];
          const std::size_t row = idx[a];
          for (std::size_t b = 0; b <= a; ++b) tail[static_cast<std::size_t>(idx[b]) * t + row] -= wa * wr[b];
        }
        continue;
      }
      double* col = sc.panel.data() + filled * t;
      std::fill(col, col + t, 0.0);
      for (std::size_t j = 0; j < k; ++j) col[idx[j]] = wr[j];
      if (++filled == workspace::kSchurPanel) flush();
    }
  }
  flush();
  // The lead columns one at a time: each scales its rows and updates the later lead columns
  // among them; then each column of the dense block takes every lead column's update at once.
  const std::size_t lead = sc.lead;
  double* lv = sc.lead_vals.data();
  for (std::size_t j = 0; j < lead; ++j) {
    double* col = tail + j * t;
    const double p = col[j];
    if (!(p > 0.0) || !std::isfinite(p)) return std::nullopt;
    const double ljj = std::sqrt(p);
    col[j] = ljj;
    const std::size_t p0 = sc.lead_ptr[j], k = sc.lead_ptr[j + 1] - p0;
    const std::uint32_t* idx = sc.lead_idx.data() + p0;
    double* vals = lv + p0;
    for (std::size_t a = 0; a < k; ++a) vals[a] = col[idx[a]] / ljj;
    for (std::size_t b = 0; b < k && idx[b] < lead; ++b) {
      const double lb = vals[b];
      double* cb = tail + static_cast<std::size_t>(idx[b]) * t;
      for (std::size_t a = b; a < k; ++a) cb[idx[a]] -= vals[a] * lb;
    }
  }
  for (std::size_t c = 0; lead > 0 && c + lead < t; ++c) {
    double* cc = tail + (lead + c) * t;
    for (std::uint32_t e = sc.lead_cptr[c]; e < sc.lead_cptr[c + 1]; ++e) {
      const std::uint32_t p = sc.lead_at[e], end = sc.lead_ptr[sc.lead_of[e] + 1];
      const double lc = lv[p];
      const std::uint32_t* ri = sc.lead_idx.data();
      if (sc.lead_twin[e] != 0) {
        // The twin's values on the same rows, one pass for both (each entry takes the two
        // products in the order of the columns).
        const double* l2 = lv + sc.lead_at[e + 1] - p;
        const double lc2 = l2[p];
        for (std::uint32_t a = p; a < end; ++a) {
          double& x = cc[ri[a]];
          const double y = x - lv[a] * lc;
          x = y - l2[a] * lc2;
        }
        ++e;
        continue;
      }
      for (std::uint32_t a = p; a < end; ++a) cc[ri[a]] -= lv[a] * lc;
    }
  }
  if (lead < t && !sc.llt.factor(tail + lead * t + lead, t - lead, t)) return std::nullopt;
  for (std::size_t j = 0; j < t; ++j) {
    const double p = tail[j * t + j];
    if (!(p > 0.0) || !std::isfinite(p)) return std::nullopt;
    sum += std::log(p);
  }
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

// y[0 .. n) -= a x[0 .. n), four entries per step (which the compiler packs into vector lanes).
inline void sub_scaled(double* __restrict y, const double* __restrict x, double a, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    y[i] -= x[i] * a;
    y[i + 1] -= x[i + 1] * a;
    y[i + 2] -= x[i + 2] * a;
    y[i + 3] -= x[i + 3] * a;
  }
  for (; i < n; ++i) y[i] -= x[i] * a;
}

// The sum of x[i] y[i] over i < n in four interleaved partial sums, which the compiler keeps in
// vector lanes (one running sum is a chain of dependent additions).
inline double dot4(const double* __restrict x, const double* __restrict y, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

// x[j] (Schur order, n_modes values each, j < nc <= kSolveCols) <- A^-1 x[j] with the Schur
// form's factor; each vector sees the same operations in the same order as alone.
static void schur_solve_block(const workspace::PackedSchur& sc, double* const* x, std::size_t nc) {
  const std::size_t d = sc.d, t = sc.t, groups = sc.groups, np = groups * d;
  const double* v = sc.values.data();
  const double* tail = v + sc.tail_at;
  double y[kSchurMaxBlock * kSolveCols];  // y[r kSolveCols + j]
  for (std::size_t cl = 0; cl < groups; ++cl) {
    const double* l = v + cl * d * d;
    const std::size_t k = sc.ptr[cl + 1] - sc.ptr[cl];
    const std::uint32_t* idx = sc.idx.data() + sc.ptr[cl];
    const double* w = v + sc.coupling_at + d * sc.ptr[cl];
    for (std::size_t r = 0; r < d; ++r) {
      const double* wr = w + r * k;
      for (std::size_t j = 0; j < nc; ++j) {
        double* xj = x[j];
        double a = xj[cl + r * groups];
        for (std::size_t q = 0; q < r; ++q) a -= l[r * d + q] * y[q * kSolveCols + j];
        a /= l[r * d + r];
        y[r * kSolveCols + j] = a;
        xj[cl + r * groups] = a;
        double* xt = xj + np;
        for (std::size_t i = 0; i < k; ++i) xt[idx[i]] -= wr[i] * a;
      }
    }
  }
  // The tail's lead columns touch their own rows only (their values in lead_vals).
  for (std::size_t c = 0; c < t; ++c) {
    const double* col = tail + c * t;
    if (c < sc.lead) {
      const std::uint32_t* li = sc.lead_idx.data() + sc.lead_ptr[c];
      const double* lv = sc.lead_vals.data() + sc.lead_ptr[c];
      const std::size_t k = sc.lead_ptr[c + 1] - sc.lead_ptr[c];
      for (std::size_t j = 0; j < nc; ++j) {
        double* xt = x[j] + np;
        const double a = xt[c] / col[c];
        xt[c] = a;
        for (std::size_t i = 0; i < k; ++i) xt[li[i]] -= lv[i] * a;
      }
      continue;
    }
    for (std::size_t j = 0; j < nc; ++j) {
      double* xt = x[j] + np;
      const double a = xt[c] / col[c];
      xt[c] = a;
      sub_scaled(xt + c + 1, col + c + 1, a, t - c - 1);
    }
  }
  for (std::size_t c = t; c-- > 0;) {
    const double* col = tail + c * t;
    if (c < sc.lead) {
      const std::uint32_t* li = sc.lead_idx.data() + sc.lead_ptr[c];
      const double* lv = sc.lead_vals.data() + sc.lead_ptr[c];
      const std::size_t k = sc.lead_ptr[c + 1] - sc.lead_ptr[c];
      for (std::size_t j = 0; j < nc; ++j) {
        double* xt = x[j] + np;
        double a = 0.0;
        for (std::size_t i = 0; i < k; ++i) a += lv[i] * xt[li[i]];
        xt[c] = (xt[c] - a) / col[c];
      }
      continue;
    }
    for (std::size_t j = 0; j < nc; ++j) {
      double* xt = x[j] + np;
      xt[c] = (xt[c] - dot4(col + c + 1, xt + c + 1, t - c - 1)) / col[c];
    }
  }
  for (std::size_t cl = 0; cl < groups; ++cl) {
    const double* l = v + cl * d * d;
    const std::size_t k = sc.ptr[cl + 1] - sc.ptr[cl];
    const std::uint32_t* idx = sc.idx.data() + sc.ptr[cl];
    const double* w = v + sc.coupling_at + d * sc.ptr[cl];
    for (std::size_t j = 0; j < nc; ++j) {
      double* xj = x[j];
      const double* xt = xj + np;
      double* yj = y;  // this vector's d values, reused in turn
      for (std::size_t r = 0; r < d; ++r) {
        double a = xj[cl + r * groups];
        const double* wr = w + r * k;
        for (std::size_t i = 0; i < k; ++i) a -= wr[i] * xt[idx[i]];
        yj[r] = a;
      }
      for (std::size_t r = d; r-- > 0;) {
        double a = yj[r];
        for (std::size_t q = r + 1; q < d; ++q) a -= l[q * d + r] * yj[q];
        yj[r] = a / l[r * d + r];
        xj[cl + r * groups] = yj[r];
      }
    }
  }
}

// One vector between the modes' order and the Schur order (to_schur: into it).
static void schur_reorder(workspace::PackedSchur& sc, double* x, bool to_schur) {
  if (sc.order.empty()) return;
  double* w = sc.work.data();
  const std::size_t nm = sc.order.size();
  if (to_schur) {
    for (std::size_t k = 0; k < nm; ++k) w[sc.order[k]] = x[k];
  } else {
    for (std::size_t k = 0; k < nm; ++k) w[k] = x[sc.order[k]];
  }
  std::copy_n(w, nm, x);
}

// Every vector x[j] (mode order, j < nc) <- A^-1 x[j], kSolveCols at a time.
void schur_solve(workspace::PackedSchur& sc, double* const* x, std::size_t nc) {
  for (std::size_t j = 0; j < nc; ++j) schur_reorder(sc, x[j], true);
  for (std::size_t j0 = 0; j0 < nc; j0 += kSolveCols)
    schur_solve_block(sc, x + j0, std::min(kSolveCols, nc - j0));
  for (std::size_t j = 0; j < nc; ++j) schur_reorder(sc, x[j], false);
}

}  // namespace veltra::glmm::pirls::packed_schur
