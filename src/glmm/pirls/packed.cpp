#include "glmm/pirls/packed.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <Eigen/Cholesky>

#include "family/family.h"
#include "fault.h"
#include "glmm/pirls/border.h"
#include "glmm/pirls/objective_watch.h"
#include "glmm/pirls/row_kernels.h"
#include "simd_transcendental/family_pass.h"
#include "linalg/cholesky.h"
#include "sparse/schur.h"

namespace veltra::glmm::pirls::packed {
namespace {

[[noreturn, gnu::noinline, gnu::cold]] void fail(const char* what) { throw Fault(what); }

// Inline, so that the checks inside the row loops cost a compare each.
inline void require(bool ok, const char* what) {
  if (!ok) [[unlikely]] fail(what);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Block size of term t: t = 0 the primary term, t >= 1 extra grouping t - 1.
std::size_t term_q(const lmm::LmmGroupings& g, std::size_t t) {
  return t == 0 ? g.q : g.extra_q[t - 1];
}

// Lower Cholesky factor of the dense matrix in place; false when a pivot is not a finite
// positive number (Eigen's factorization lets NaN and infinite pivots through).
bool dense_llt_in_place(Eigen::Ref<Eigen::MatrixXd> a) {
  if (Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(a) != -1) return false;
  for (Eigen::Index k = 0; k < a.rows(); ++k) {
    const double d = a(k, k);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
  }
  return true;
}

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

bool scatter_cluster(std::size_t k, std::size_t t) { return k * kScatterShare < t; }

// A grouping whose levels are eliminated first: term (0 the primary term, 1 + t extra grouping
// t), its levels of q modes each, its first slot in a row and its first mode (column k of level
// l at first + l q + k; the primary term's at l + k G instead).
struct Eliminated {
  std::size_t term = 0, q = 0, levels = 0, slot = 0, first = 0;
};

// Term e as the grouping eliminated first, or nothing when its modes do not form one run.
std::optional<Eliminated> eliminated_term(const lmm::LmmGroupings& g, std::size_t e,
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
double schur_indexed_weight(std::size_t t) { return t <= kCachedTail ? 1.0 : kIndexedUpdate; }
double general_indexed_weight(std::size_t t) {
  return t <= kCachedTail ? sparse::kScatteredEntry : kIndexedUpdate;
}

// The tail's lead columns (see `tail_lead`).
struct TailLead {
  std::vector<std::uint32_t> pos;       // tail index -> factorisation position
  std::vector<std::uint32_t> ptr, idx;  // the lead columns' rows, in factorisation positions
  // Their updates in multiply-adds of the dense kernel: k (k + 1) / 2 for k rows, each by index
  // (`schur_indexed_weight`), except those of a column whose rows are its predecessor's but one
  // (a twin: the two modes of a level with a slope), which ride along with its predecessor's.
  double work = 0.0;
};
TailLead tail_lead(const std::vector<std::vector<std::uint32_t>>& lists, std::size_t t,
                   double weight);

// One candidate Schur form: the eliminated grouping, the Schur order of the modes (empty: the
// modes' own), every cluster's sorted tail list, the tail's lead columns and the multiply-adds
// of one factorisation.
struct SchurCandidate {
  Eliminated el;
  std::vector<std::uint32_t> order;
  std::vector<std::vector<std::uint32_t>> lists;
  TailLead lead;
  double cost = 0.0;
};

// Work of one Schur-form factorisation in multiply-adds of the dense kernel: per cluster its
// d x d Cholesky, W_c = L_c^-1 B_c and the update of the tail (entry by entry, each weighing
// `schur_indexed_weight`, or the dense rank update over the whole tail); then the lead columns
// (`lead_work`) and the dense Cholesky of the rest.
double schur_cost(const std::vector<std::vector<std::uint32_t>>& lists, std::size_t d,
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

TailLead tail_lead(const std::vector<std::vector<std::uint32_t>>& lists, std::size_t t,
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

// diag_pos and pair_pos from the value position of a lower entry (row >= column).
// The slots of a row feed distinct modes, so each unordered pair has one stored position.
template <class Position>
void fill_positions(workspace::PackedSparse& sp, const std::uint32_t* cols, std::size_t n,
                    std::size_t m, std::size_t n_modes, const Position& position) {
  sp.diag_pos.resize(n_modes);
  for (std::size_t k = 0; k < n_modes; ++k)
    sp.diag_pos[k] = position(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k));
  const std::size_t np = m * (m + 1) / 2;
  sp.pair_pos.assign(n * np, workspace::PackedSparse::kNoPair);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* c = cols + i * m;
    std::uint32_t* out = sp.pair_pos.data() + i * np;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = a; b < m; ++b) *out++ = position(std::max(c[a], c[b]), std::min(c[a], c[b]));
  }
}

// Right-hand sides solved together: each column of the dense tail factor, read once from
// memory, serves all of them while it sits in cache.
constexpr std::size_t kSolveCols = 8;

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
void schur_solve_block(const workspace::PackedSchur& sc, double* const* x, std::size_t nc) {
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
void schur_reorder(workspace::PackedSchur& sc, double* x, bool to_schur) {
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

}  // namespace

std::size_t slot_stride(const lmm::LmmGroupings& g) {
  std::size_t m = g.q;
  for (std::size_t k : g.extra_q) m += k;
  return m;
}

void build_packed_layout(workspace::PackedScratch& s, const lmm::LmmGroupings& g,
                         std::span<const std::uint32_t> primary,
                         std::span<const std::vector<std::uint32_t>> extra, std::size_t n,
                         std::size_t max_schur_tail) {
  const std::size_t m = slot_stride(g);
  const std::size_t n_modes = g.n_re;
  require(s.stride == m, "build_packed_layout: scratch stride differs from the groupings");
  require(primary.size() >= n && extra.size() >= g.n_extra(),
          "build_packed_layout: group codes shorter than the rows");
  for (std::size_t t = 0; t < g.n_extra(); ++t)
    require(extra[t].size() >= n, "build_packed_layout: group codes shorter than the rows");
  if (s.cols.size() < n * m) s.cols.resize(n * m);
  if (s.m_vals.size() < n * m) s.m_vals.resize(n * m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t* c = s.cols.data() + i * m;
    const std::size_t gi = primary[i];
    require(gi < g.n_groups, "build_packed_layout: primary code out of range");
    for (std::size_t k = 0; k < g.q; ++k) *c++ = static_cast<std::uint32_t>(gi + k * g.n_groups);
    for (std::size_t t = 0; t < g.n_extra(); ++t) {
      const std::size_t q = g.extra_q[t];
      const std::size_t l = extra[t][i];
      const std::size_t first = g.extra_offsets[t] + l * q;
      require(first + q <= n_modes, "build_packed_layout: extra code out of range");
      for (std::size_t k = 0; k < q; ++k) *c++ = static_cast<std::uint32_t>(first + k);
    }
  }
  const auto ni = static_cast<Eigen::Index>(std::max<std::size_t>(n_modes, 1));
  if (n_modes < kSparseModes) {
    s.sparse.reset();
    if (s.system.rows() != ni || s.system.cols() != ni) s.system = Eigen::MatrixXd::Zero(ni, ni);
    if (s.factor.rows() != ni || s.factor.cols() != ni) s.factor = Eigen::MatrixXd::Zero(ni, ni);
    if (s.factor_mem.size() < n_modes) s.factor_mem = workspace::AlignedDoubles(n_modes);
    return;
  }
  s.system.resize(0, 0);
  s.factor.resize(0, 0);

  // The Schur form with one grouping eliminated first, the one of fewest multiply-adds (the
  // primary grouping on a tie).
  std::optional<SchurCandidate> best;
  bool primary_fills = false;
  for (std::size_t e = 0; e <= g.n_extra(); ++e) {
    std::optional<SchurCandidate> cand =
        schur_candidate(g, e, s.cols.data(), n, m, n_modes, max_schur_tail);
    if (!cand) continue;
    if (e == 0) primary_fills = fills_tail(*cand, n_modes - g.q * g.n_groups);
    if (!best || cand->cost < best->cost) best = std::move(cand);
  }
  auto sp = std::make_unique<workspace::PackedSparse>();
  sp->factor_weights.assign(n, 0.0);
  // With a tail that the primary clusters fill the Schur form stands; otherwise the general
  // sparse factor, split where its estimated work is least, unless a Schur form (its lead
  // columns counted) costs less; the weights of an update by index follow the size of the best
  // Schur form's tail (see kIndexedUpdate).
  bool use_schur = best.has_value() && primary_fills;
  if (!use_schur) {
    // Pattern: the diagonal and every co-occurring pair (row >= column), each once.
    std::vector<std::uint64_t> keys;
    keys.reserve(n_modes + n * m * (m + 1) / 2);
    const auto key = [](std::uint64_t row, std::uint64_t col) { return (col << 32) | row; };
    for (std::size_t k = 0; k < n_modes; ++k) keys.push_back(key(k, k));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* c = s.cols.data() + i * m;
      for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < m; ++b)
          if (c[a] >= c[b]) keys.push_back(key(c[a], c[b]));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(keys.size());
    for (std::size_t e = 0; e < keys.size(); ++e)
      entries[e] = {static_cast<std::uint32_t>(keys[e] & 0xffffffffu), static_cast<std::uint32_t>(keys[e] >> 32)};
    keys = {};
    const double weight = best ? general_indexed_weight(n_modes - best->el.levels * best->el.q)
                               : sparse::kScatteredEntry;
    sp->factor.analyze(n_modes, entries, 0, std::nullopt, sparse::SplitRule::LeastWork, weight);
    // The primary clusters couple only with themselves and the other groupings' modes, so they
    // are eliminated first; when the fill-reducing order leads with them, their columns stay
    // sparse (each a rank update of the trailing block) and the dense block starts after them,
    // even where the trailing block from an earlier column would pass the density test: that
    // block would carry the primary modes' zeros among themselves into the dense factorisation.
    const std::size_t n_primary = g.q * g.n_groups;
    std::size_t leading = 0;
    {
      std::vector<std::uint8_t> primary_at(n_modes, 0);
      for (std::size_t k = 0; k < std::min(n_primary, n_modes); ++k) primary_at[sp->factor.order_of(k)] = 1;
      while (leading < n_modes && primary_at[leading] != 0) ++leading;
    }
    if (leading > sp->factor.dense_from()) {
      sp->factor.analyze(n_modes, entries, 0, leading, sparse::SplitRule::LeastWork, weight);
    }
    use_schur = best.has_value() && best->cost < sp->factor.work();
    if (use_schur) sp->factor = sparse::TailFactor{};
  }
  if (use_schur) {
    sp->factor_work = best->cost;
    sp->schur = schur_form(std::move(*best), n_modes);
    const workspace::PackedSchur& sc = *sp->schur;
    require(sc.values.size() < workspace::PackedSparse::kNoPair, "packed A symbolic factorization");
    const auto at = [&](std::uint32_t row, std::uint32_t col) {
      const std::uint32_t r = sc.order.empty() ? row : sc.order[row];
      const std::uint32_t c = sc.order.empty() ? col : sc.order[col];
      const std::optional<std::size_t> p = schur_position(sc, std::max(r, c), std::min(r, c));
      require(p.has_value(), "pair in pattern");
      return static_cast<std::uint32_t>(*p);
    };
    fill_positions(*sp, s.cols.data(), n, m, n_modes, at);
    s.sparse = std::move(sp);
    return;
  }
  require(sp->factor.values().size() < workspace::PackedSparse::kNoPair,
          "packed A symbolic factorization");
  sp->factor_work = sp->factor.work();
  sp->no_rhs.resize(static_cast<Eigen::Index>(n_modes), 0);
  const auto position = [&](std::uint32_t row, std::uint32_t col) {
    const std::optional<std::size_t> at = sp->factor.position(row, col);
    require(at.has_value(), "pair in pattern");
    return static_cast<std::uint32_t>(*at);
  };
  fill_positions(*sp, s.cols.data(), n, m, n_modes, position);
  s.sparse = std::move(sp);
}

void fill_lambda_values(workspace::PackedScratch& s, const lmm::LmmGroupings& g,
                        std::span<const double> theta) {
  sparse::fill_lambda_small(theta, g, s.lambda_values);
}

void fill_m_vals(workspace::PackedScratch& s, const lmm::LmmGroupings& g,
                 std::span<const double> covariates, std::size_t n) {
  if (n == 0) return;
  const std::size_t m = s.stride;
  const std::size_t terms = 1 + g.n_extra();
  require(s.m_vals.size() >= n * m && s.lambda_offsets.size() >= g.n_extra(),
          "fill_m_vals: scratch shorter than the layout");
  std::size_t width = 0;
  for (std::size_t t = 0; t < terms; ++t) width += term_q(g, t) - 1;
  require(covariates.size() >= n * width, "fill_m_vals: covariates shorter than the rows");
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t q = term_q(g, t);
    const std::size_t o = t == 0 ? 0 : s.lambda_offsets[t - 1];
    require(o + q * q <= s.lambda_values.size(), "fill_m_vals: lambda values shorter than the layout");
  }
  std::size_t c = 0;
  double* out = s.m_vals.data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < terms; ++t) {
      const std::size_t q = term_q(g, t);
      const double* lam = s.lambda_values.data() + (t == 0 ? 0 : s.lambda_offsets[t - 1]);
      const double* z = covariates.data() + c;  // z_j = z[j - 1] for j >= 1
      for (std::size_t k = 0; k < q; ++k) {
        double v = 0.0;
        for (std::size_t j = k; j < q; ++j) v += (j == 0 ? 1.0 : z[j - 1]) * lam[k + j * q];
        *out++ = v;
      }
      c += q - 1;
    }
  }
}

PackedThetaSlot packed_theta_slot(const lmm::LmmGroupings& g, std::size_t a) {
  const std::size_t terms = 1 + g.n_extra();
  std::size_t width = 0;
  for (std::size_t t = 0; t < terms; ++t) width += term_q(g, t) - 1;
  std::size_t local = a, slot = 0, slope = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t q = term_q(g, t);
    const std::size_t count = q * (q + 1) / 2;
    if (local >= count) {
      local -= count;
      slot += q;
      slope += q - 1;
      continue;
    }
    // Column c of the packed lower triangle holds rows c .. q-1.
    std::size_t c = 0, start = 0;
    while (local >= start + (q - c)) {
      start += q - c;
      ++c;
    }
    const std::size_t r = c + (local - start);
    return PackedThetaSlot{slot + c, r > 0 ? slope + r - 1 : PackedThetaSlot::kOne, width};
  }
  return PackedThetaSlot{};
}

void packed_m_vals_theta_deriv(const lmm::LmmGroupings& g, std::size_t a,
                               std::span<const double> covariates, std::size_t i,
                               std::span<double> out) {
  const std::size_t m = slot_stride(g);
  require(out.size() >= m, "packed_m_vals_theta_deriv: output shorter than a row");
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m), 0.0);
  const PackedThetaSlot at = packed_theta_slot(g, a);
  if (at.slot == PackedThetaSlot::kNone) return;
  double z = 1.0;
  if (at.covariate != PackedThetaSlot::kOne) {
    const std::size_t pos = i * at.width + at.covariate;
    require(pos < covariates.size(), "packed_m_vals_theta_deriv: covariate index out of range");
    z = covariates[pos];
  }
  out[at.slot] = z;
}

// ---------------------------------------------------------------------------- the factor view

PackedFactor PackedFactor::over(workspace::PackedScratch& s, std::span<double> rhs,
                                double dispersion, std::size_t n_modes, spec::Family family,
                                std::size_t n) {
  const std::size_t nm = n * s.stride;
  require(nm <= s.cols.size() && nm <= s.m_vals.size(), "PackedFactor: cols or M values shorter than n rows");
  require(rhs.size() >= n_modes, "PackedFactor: rhs shorter than the modes");
  PackedFactor f;
  f.cols = std::span<const std::uint32_t>(s.cols).first(nm);
  f.m_vals = std::span<const double>(s.m_vals).first(nm);
  f.system = &s.system;
  f.factor = &s.factor;
  f.rhs = rhs;
  f.dispersion = dispersion;
  f.stride = s.stride;
  f.n_modes = n_modes;
  f.sparse = s.sparse.get();
  f.family = family;
  if (f.sparse == nullptr) {
    const auto ni = static_cast<Eigen::Index>(n_modes);
    require(s.system.rows() >= ni && s.system.cols() >= ni && s.factor.rows() == s.system.rows() &&
                s.factor.cols() == s.system.cols(),
            "PackedFactor: dense system does not fit the modes");
  } else {
    const std::size_t dim = f.sparse->schur ? f.sparse->schur->groups * f.sparse->schur->d + f.sparse->schur->t
                                            : f.sparse->factor.dim();
    require(dim == n_modes &&
                f.sparse->pair_pos.size() >= n * (s.stride * (s.stride + 1) / 2),
            "PackedFactor: sparse system does not fit the modes");
  }
  return f;
}

void row_scores(spec::Family family, double dispersion, std::span<const double> y,
                std::span<const double> pw, std::span<const double> eta,
                std::span<const double> mu, std::span<double> out) {
  const std::size_t n = out.size();
  require(n <= y.size() && n <= pw.size() && n <= eta.size() && n <= mu.size(),
          "row_scores: span shorter than the rows");
  std::optional<family::ProbitRows> probit;
  if (family.tag == spec::FamilyTag::Binomial && family.link == 1) probit.emplace(eta, mu);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = probit ? probit->score(i, y[i], pw[i])
                    : family::row_score(family, dispersion, y[i], pw[i], eta[i], mu[i]);
  }
}

double PackedFactor::eta_from_mode(std::span<const double> u, std::span<const double> eta_fixed,
                                   std::span<double> eta, std::span<const double> r,
                                   std::size_t n) const {
  require(n <= eta_fixed.size() && n <= eta.size() && n <= r.size() && n * stride <= cols.size(),
          "PackedFactor::eta_from_mode: span shorter than n");
  require(u.size() >= n_modes, "PackedFactor::eta_from_mode: mode shorter than n_modes");
  // The slot count fixed at compile time for the common widths (0: read at run time), the
  // row's loop unrolled; the same sums in the same order.
  const auto rows = [&](auto width) {
    constexpr std::size_t kWidth = decltype(width)::value;
    const std::size_t m = kWidth == 0 ? stride : kWidth;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* c = cols.data() + i * m;
      const double* v = m_vals.data() + i * m;
      double e = 0.0;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < m; ++k) {
        require(c[k] < n_modes, "PackedFactor: slot mode index out of range");
        e += v[k] * u[c[k]];
      }
      e += eta_fixed[i];
      eta[i] = e;
      sum += e * r[i];
    }
    return sum;
  };
  switch (stride) {
    case 1: return rows(std::integral_constant<std::size_t, 1>{});
    case 2: return rows(std::integral_constant<std::size_t, 2>{});
    case 3: return rows(std::integral_constant<std::size_t, 3>{});
    case 4: return rows(std::integral_constant<std::size_t, 4>{});
    case 5: return rows(std::integral_constant<std::size_t, 5>{});
    case 6: return rows(std::integral_constant<std::size_t, 6>{});
    default: return rows(std::integral_constant<std::size_t, 0>{});
  }
}

void PackedFactor::scatter(std::span<const double> w, std::span<const double> mu,
                           std::span<const double> eta, std::span<const double> y,
                           std::span<const double> pw, std::size_t n, DualStep<double>*) {
  require(n <= w.size() && n <= mu.size() && n <= eta.size() && n <= y.size() && n <= pw.size() &&
              n * stride <= cols.size(),
          "PackedFactor::scatter: span shorter than n");
  const auto nm = static_cast<Eigen::Index>(n_modes);
  std::fill(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n_modes), 0.0);
  double* lower = nullptr;
  if (sparse != nullptr) {
    // The system is written where the factor was.
    sparse->factor_ok = false;
    if (sparse->schur) {
      // The tail's factorisation reads and writes its lower triangle only, and of a lead column
      // only its diagonal and its rows (whose factor values go to lead_vals): the rest is read by
      // nothing (the long lists' rank update only subtracts zeros there, or NaN after a failed
      // evaluation).
      workspace::PackedSchur& sc = *sparse->schur;
      std::fill_n(sc.values.begin(), sc.tail_at, 0.0);
      double* tail = sc.values.data() + sc.tail_at;
      for (std::size_t c = 0; c < sc.t; ++c) {
        double* col = tail + c * sc.t;
        if (c < sc.lead) {
          col[c] = 0.0;
          for (std::uint32_t p = sc.lead_ptr[c]; p < sc.lead_ptr[c + 1]; ++p) col[sc.lead_idx[p]] = 0.0;
          continue;
        }
        std::fill(col + c, col + sc.t, 0.0);
      }
      lower = sc.values.data();
    } else {
      sparse->factor.clear_values();
      lower = sparse->factor.values().data();
    }
  } else {
    system->topLeftCorner(nm, nm).setZero();
  }
  const bool probit = family.tag == spec::FamilyTag::Binomial && family.link == 1;
  std::optional<family::ProbitRows> probit_rows;
  if (probit) probit_rows.emplace(eta, mu);
  const std::size_t m = stride;
  // Sparse form: the row's pairs a <= b in order, one stored position each.
  const std::uint32_t* pair = sparse != nullptr ? sparse->pair_pos.data() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = probit_rows ? probit_rows->score(i, y[i], pw[i])
                                 : family::row_score(family, dispersion, y[i], pw[i], eta[i], mu[i]);
    const std::uint32_t* c = cols.data() + i * m;
    const double* v = m_vals.data() + i * m;
    for (std::size_t a = 0; a < m; ++a) {
      require(c[a] < n_modes, "PackedFactor: slot mode index out of range");
      const double t = w[i] * v[a];
      if (lower != nullptr) {
        for (std::size_t b = a; b < m; ++b) lower[*pair++] += t * v[b];
      } else {
        for (std::size_t b = 0; b < m; ++b) (*system)(c[a], c[b]) += t * v[b];
      }
      rhs[c[a]] += s * v[a];
    }
  }
}

std::optional<double> PackedFactor::factor_logdet() {
  if (sparse != nullptr) {
    sparse->factor_ok = false;
    ++sparse->factorisations;
    if (sparse->schur) {
      double* values = sparse->schur->values.data();
      for (std::uint32_t p : sparse->diag_pos) values[p] += 1.0;
      const std::optional<double> half = schur_factor(*sparse->schur);
      if (!half) return std::nullopt;
      sparse->factor_ok = true;
      return half;
    }
    double* values = sparse->factor.values().data();
    for (std::uint32_t p : sparse->diag_pos) values[p] += 1.0;
    if (!sparse->factor.factorize(sparse->no_rhs)) return std::nullopt;
    const double logdet = sparse->factor.logdet();
    if (!std::isfinite(logdet)) return std::nullopt;
    sparse->factor_ok = true;
    return 0.5 * logdet;
  }
  const auto nm = static_cast<Eigen::Index>(n_modes);
  for (Eigen::Index k = 0; k < nm; ++k) (*system)(k, k) += 1.0;
  require(factor->rows() == system->rows() && factor->cols() == system->cols(),
          "PackedFactor::factor_logdet: factor and system differ in shape");
  auto f = factor->topLeftCorner(nm, nm);
  f.triangularView<Eigen::Lower>() = system->topLeftCorner(nm, nm);
  if (!dense_llt_in_place(f)) {
    // A failed factorisation may leave every diagonal entry positive (Eigen's route stops before
    // it writes the failing one): mark it so that nothing takes it for a factor.
    f(0, 0) = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  double sum = 0.0;
  for (Eigen::Index k = 0; k < nm; ++k) sum += std::log(f(k, k));
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

void PackedFactor::solve_in_place() {
  Eigen::Map<Eigen::VectorXd> r(rhs.data(), static_cast<Eigen::Index>(n_modes));
  solve_columns(r, false);
}

void PackedFactor::solve_columns(Eigen::Ref<Eigen::MatrixXd> c, bool with_rhs) {
  const auto nm = static_cast<Eigen::Index>(n_modes);
  require(c.rows() == nm, "PackedFactor::solve_columns: rows differ from the modes");
  if (sparse != nullptr) {
    if (sparse->schur) {
      // The step and the columns together, kSolveCols vectors per pass over the factor.
      std::array<double*, kSolveCols> x{};
      std::size_t nc = 0;
      if (with_rhs) x[nc++] = rhs.data();
      for (Eigen::Index j = 0; j < c.cols(); ++j) {
        x[nc++] = c.col(j).data();
        if (nc == kSolveCols) {
          schur_solve(*sparse->schur, x.data(), nc);
          nc = 0;
        }
      }
      if (nc > 0) schur_solve(*sparse->schur, x.data(), nc);
      return;
    }
    if (with_rhs) sparse->factor.solve_in_place(rhs.first(n_modes));
    for (Eigen::Index j = 0; j < c.cols(); ++j)
      sparse->factor.solve_in_place(std::span<double>(c.col(j).data(), n_modes));
    return;
  }
  if (with_rhs) {
    Eigen::Map<Eigen::VectorXd> r(rhs.data(), nm);
    solve_columns(r, false);
  }
  // Column by column: the matrix form takes blocking space from the heap.
  auto f = factor->topLeftCorner(nm, nm);
  for (Eigen::Index j = 0; j < c.cols(); ++j) {
    Eigen::Map<Eigen::VectorXd> x(c.col(j).data(), nm);
    f.triangularView<Eigen::Lower>().solveInPlace(x);
    f.triangularView<Eigen::Lower>().transpose().solveInPlace(x);
  }
}

// ---------------------------------------------------------------------------- the solve

namespace {

// Largest change of a working weight, relative to its value at the point of the factor in hand,
// at which a Newton step of the sparse form reuses that factor.
constexpr double kReuseWeightChange = 1e-3;

// One evaluation at u: the family pass's deviance and whether an invalid row rejects the point.
struct Eval {
  double deviance;
  bool invalid;
};

// One packed-row solve: the problem, its buffers and the loop state its steps share.
struct PackedSolve {
  const PackedProblem& pb;
  std::span<double> beta;
  BetaStep& bs;
  workspace::PirlsScratch<double>& s;
  linalg::MutMatView xa;
  PackedFactor view;
  std::size_t n, nu, m, p;
  std::span<double> u, u_prev, eta, mu, w;
  std::span<const double> y, pw;
  double tol;

  double prev_pdev = kInf;
  double last_half_logdet = 0.0, step_norm2 = kNaN;
  std::size_t evaluations = 0;
  // The weights at the point of the factor this solve holds (sparse form only; empty: every
  // step factors), whether such a factor is in hand and whether the last step reused it.
  std::span<double> factor_w;
  bool have_factor = false, reused = false;

  PackedSolve(const PackedProblem& problem, double tolerance, bool tolerance_given,
              std::span<double> beta_io, BetaStep& step, workspace::PirlsScratch<double>& scratch,
              workspace::PackedScratch& packed, linalg::MutMatView xa_out)
      : pb(problem), beta(beta_io), bs(step), s(scratch), xa(xa_out),
        view(PackedFactor::over(packed, scratch.rhs, problem.dispersion, problem.n_modes,
                                problem.family, problem.n)),
        n(problem.n), nu(problem.n_modes), m(packed.stride), p(problem.x.cols),
        u(scratch.u.data(), nu), u_prev(scratch.u_prev.data(), nu), eta(scratch.eta.data(), n),
        mu(scratch.mu.data(), n), w(scratch.weights.data(), n), y(problem.y.first(n)),
        pw(problem.prior_weights.first(n)),
        tol(tolerance_given ? tolerance : default_tolerance(problem.family)) {
    if (packed.sparse != nullptr && packed.sparse->factor_weights.size() >= n)
      factor_w = std::span<double>(packed.sparse->factor_weights).first(n);
  }

  static PirlsOutcome<double> failed() { return PirlsOutcome<double>{}; }

  void refresh() {
    refresh_eta_fixed<double>(pb.x, std::span<const double>(beta), std::span<double>(s.eta_fixed), n,
                              p, pb.offset);
  }

  double norm2() const {
    double acc = -0.0;
    for (std::size_t k = 0; k < nu; ++k) acc += u[k] * u[k];
    return acc;
  }

  Eval evaluate() {
    const double sy = view.eta_from_mode(u, s.eta_fixed, eta, y, n);
    const auto r = simd_transcendental::family_pass(pb.family, eta, y, pw, pb.dispersion, sy,
                                                    pb.weighted, mu, w, {});
    return {r.deviance, r.flag};
  }

  // The start point is the first one accepted whatever its deviance.
  void start() {
    refresh();
    std::fill(u_prev.begin(), u_prev.end(), 0.0);
    if (bs.profile) std::copy_n(beta.begin(), p, bs.beta_prev.begin());
  }

  // Full step, then halvings toward the last accepted point until the penalized deviance does not
  // rise; an outcome when the solve ends here.
  std::optional<PirlsOutcome<double>> accept_or_halve(Eval& ev, double& pdev) {
    for (std::size_t tries = 1;; ++tries) {
      ev = evaluate();
      ++evaluations;
      pdev = ev.deviance + norm2();
      if (!ev.invalid && std::isfinite(pdev) && pdev - prev_pdev <= tol * (std::fabs(pdev) + 1.0)) {
        return std::nullopt;
      }
      if (tries >= 17) return failed();
      for (std::size_t k = 0; k < nu; ++k) u[k] = (u[k] + u_prev[k]) * 0.5;
      if (bs.profile) {
        for (std::size_t j = 0; j < p; ++j) beta[j] = (beta[j] + bs.beta_prev[j]) * 0.5;
        refresh();
      }
      if (evaluations >= 200) {
        return PirlsOutcome<double>{ev.deviance, step_norm2, last_half_logdet, false};
      }
    }
  }

  // Whether the caller's coupling buffer holds C by rows (n_modes x p, a mode's p entries side
  // by side) for the row passes below: a row's slots then read and write one run of p entries
  // each, where C's columns put every entry of a slot in a cache line of its own.
  bool by_rows() const {
    const linalg::MutMatView& b = bs.coupling;
    return b.data != nullptr && p > 0 && p <= kBorderMaxCols && b.rows >= nu && b.cols >= p &&
           b.col_stride == 1 && b.row_stride >= static_cast<std::ptrdiff_t>(p);
  }

  // f(std::integral_constant<std::size_t, p>) for the widths up to 8, whose row passes then
  // keep a row's p values in registers; f(0) (the width read at run time) for wider borders.
  template <class F>
  void with_width(std::size_t width, F&& f) const {
    switch (width) {
      case 1: return f(std::integral_constant<std::size_t, 1>{});
      case 2: return f(std::integral_constant<std::size_t, 2>{});
      case 3: return f(std::integral_constant<std::size_t, 3>{});
      case 4: return f(std::integral_constant<std::size_t, 4>{});
      case 5: return f(std::integral_constant<std::size_t, 5>{});
      case 6: return f(std::integral_constant<std::size_t, 6>{});
      case 7: return f(std::integral_constant<std::size_t, 7>{});
      case 8: return f(std::integral_constant<std::size_t, 8>{});
      default: return f(std::integral_constant<std::size_t, 0>{});
    }
  }

  // C by rows (ct, a mode's p entries at r * rs): += w_i x_i v_a for every row's slot a, rows in
  // order. P: p fixed at compile time (0: read at run time), its loops unrolled so that a row's
  // values stay in registers.
  template <std::size_t P>
  void coupling_rows(double* ct, std::size_t rs) {
    const std::size_t q = P == 0 ? p : P;
    std::array<double, kBorderMaxCols> t{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < q; ++j) t[j] = w[i] * pb.x(i, j);
      for (std::size_t k = 0; k < m; ++k) {
        double* row = ct + static_cast<std::size_t>(ci[k]) * rs;
        const double v = vi[k];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < q; ++j) row[j] += t[j] * v;
      }
    }
  }

  // Xa = X - M C with C by rows (ct as above), each entry's products subtracted slot by slot.
  template <std::size_t P>
  void adjusted_rows(const double* ct, std::size_t rs) {
    const std::size_t q = P == 0 ? p : P;
    std::array<double, kBorderMaxCols> v{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < q; ++j) v[j] = pb.x(i, j);
      for (std::size_t k = 0; k < m; ++k) {
        const double* row = ct + static_cast<std::size_t>(ci[k]) * rs;
        const double a = vi[k];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < q; ++j) v[j] -= a * row[j];
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < q; ++j) xa(i, j) = v[j];
    }
  }

  // Profiling: C = B' = (X'WM)' (n_modes x p) from this step's weights, solved with the step.
  // By rows, each entry takes the same products in the same order of rows as column by column.
  void form_coupling(linalg::MutMatView c) {
    if (by_rows()) {
      const linalg::MutMatView& b = bs.coupling;
      const std::size_t rs = static_cast<std::size_t>(b.row_stride);
      for (std::size_t r = 0; r < nu; ++r) std::fill_n(b.data + r * rs, p, 0.0);
      with_width(p, [&](auto width) { coupling_rows<width()>(b.data, rs); });
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t r = 0; r < nu; ++r) c(r, j) = b.data[r * rs + j];
      return;
    }
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < nu; ++r) c(r, j) = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
      for (std::size_t j = 0; j < p; ++j) {
        const double t = w[i] * pb.x(i, j);
        double* cj = c.data + static_cast<std::ptrdiff_t>(j) * c.col_stride;
        for (std::size_t k = 0; k < m; ++k) cj[static_cast<std::ptrdiff_t>(ci[k]) * c.row_stride] += t * vi[k];
      }
    }
  }

  // C's columns solved with the factor in hand: where they lie when they are contiguous (with
  // the step's right-hand side too when `with_rhs`), else through a copy (never with it).
  void solve_coupling(linalg::MutMatView c, bool with_rhs) {
    if (c.row_stride == 1) {
      Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> cc(
          c.data, static_cast<Eigen::Index>(nu), static_cast<Eigen::Index>(p),
          Eigen::OuterStride<>(c.col_stride));
      view.solve_columns(cc, with_rhs);
    } else {
      Eigen::Map<Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>> cm(
          c.data, static_cast<Eigen::Index>(nu), static_cast<Eigen::Index>(p),
          Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(c.col_stride, c.row_stride));
      Eigen::MatrixXd tmp = cm;
      view.solve_columns(tmp);
      cm = tmp;
    }
  }

  void solve_step(bool border, linalg::MutMatView c) {
    if (border && c.row_stride == 1) {
      // Columns contiguous: solved where they lie, together with the step.
      solve_coupling(c, true);
    } else {
      view.solve_in_place();
      if (border) solve_coupling(c, false);
    }
  }

  // Whether every working weight lies within kReuseWeightChange of its value at the point of
  // the factor in hand, relative to that value. The system (and, profiling, the joint system of
  // modes and fixed effects) is [M X]'W[M X] plus the identity on the modes, so its change is
  // then at most that share of the factored one in every direction, and a step with the factor
  // in hand shrinks the distance to the mode by about that share where a new factor would
  // square it.
  bool factor_close() const {
    if (!have_factor) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(std::fabs(w[i] - factor_w[i]) <= kReuseWeightChange * factor_w[i])) return false;
    }
    return true;
  }

  // Newton step for u from the accepted point with observed weights; false when A = I + M'WM
  // does not factor. Close to the point of the factor in hand (sparse form), the step solves
  // the current gradient with that factor instead (and, profiling, with its border).
  bool newton_step() {
    std::copy(u.begin(), u.end(), u_prev.begin());
    if (bs.profile) std::copy_n(beta.begin(), p, bs.beta_prev.begin());
    observed_weights_in_place<double>(pb.family, y, pw, eta, pb.dispersion, mu, w, n);
    reused = factor_close();
    if (reused) {
      reuse_step();
      return true;
    }
    view.scatter(w, mu, eta, y, pw, n);
    for (std::size_t k = 0; k < nu; ++k) s.rhs[k] -= u[k];
    const std::optional<double> hl = view.factor_logdet();
    have_factor = false;
    if (!hl) return false;
    last_half_logdet = *hl;
    const bool border = bs.profile && nu > 0 && p > 0;
    linalg::MutMatView c = bs.solved_coupling;
    if (border) form_coupling(c);
    solve_step(border, c);
    for (std::size_t k = 0; k < nu; ++k) u[k] += s.rhs[k];
    if (!factor_w.empty()) {
      std::copy(w.begin(), w.end(), factor_w.begin());
      have_factor = true;
    }
    return true;
  }

  // The step from the accepted point with the factor in hand: rhs = M's - u solved with it and,
  // profiling, the fixed effects' step from the border of the same point, g = X's - C'rhs
  // solved with H's factor, the modes moved by -C g as in the border step.
  void reuse_step() {
    row_scores();
    std::fill_n(s.rhs.begin(), nu, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
      const double si = s.row_aux[i];
      for (std::size_t a = 0; a < m; ++a) s.rhs[ci[a]] += si * vi[a];
    }
    for (std::size_t k = 0; k < nu; ++k) s.rhs[k] -= u[k];
    const bool border = bs.profile && p > 0;
    std::span<double> g = bs.border_grad;
    if (border) {
      std::fill_n(g.begin(), p, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) g[j] += s.row_aux[i] * pb.x(i, j);
      for (std::size_t r = 0; r < nu; ++r)
        for (std::size_t j = 0; j < p; ++j) g[j] -= bs.solved_coupling(r, j) * s.rhs[r];
      const linalg::MutMatView h = bs.border;
      llt_solve(linalg::MatView{h.data, p, p, h.row_stride, h.col_stride}, g.first(p));
    }
    view.solve_in_place();
    for (std::size_t k = 0; k < nu; ++k) u[k] += s.rhs[k];
    if (border) {
      for (std::size_t j = 0; j < p; ++j) beta[j] += g[j];
      for (std::size_t r = 0; r < nu; ++r) {
        double d = 0.0;
        for (std::size_t j = 0; j < p; ++j) d += bs.solved_coupling(r, j) * g[j];
        u[r] -= d;
      }
    }
    if (bs.profile) refresh();
  }

  // Now C = A^-1 M'WX; Xa = X - M C. By rows (C copied into the coupling buffer), each entry
  // subtracts the same products in the same order.
  void adjusted_design() {
    if (n > 0 && nu > 0 && by_rows()) {
      const linalg::MutMatView& b = bs.coupling;
      const std::size_t rs = static_cast<std::size_t>(b.row_stride);
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t r = 0; r < nu; ++r) b.data[r * rs + j] = bs.solved_coupling(r, j);
      with_width(p, [&](auto width) { adjusted_rows<width()>(b.data, rs); });
      return;
    }
    if (p > 0 && n > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* ci = view.cols.data() + i * m;
        const double* vi = view.m_vals.data() + i * m;
        for (std::size_t j = 0; j < p; ++j) {
          double v = pb.x(i, j);
          if (nu > 0)
            for (std::size_t k = 0; k < m; ++k) v -= vi[k] * bs.solved_coupling(ci[k], j);
          xa(i, j) = v;
        }
      }
    }
  }

  void row_scores() {
    packed::row_scores(pb.family, pb.dispersion, y, pw, eta, mu, std::span<double>(s.row_aux).first(n));
  }

  // H = Xa'W Xa + C'C, g = Xa's + C'u_prev.
  void border_system() {
    linalg::MutMatView h = bs.border;
    std::span<double> g = bs.border_grad;
    std::array<std::span<const double>, kBorderMaxCols> xcols{}, ccols{};
    const linalg::MatView xav{xa.data, n, p, xa.row_stride, xa.col_stride};
    const linalg::MatView cv{bs.solved_coupling.data, nu, p, bs.solved_coupling.row_stride,
                             bs.solved_coupling.col_stride};
    if (p > 0 && p <= kBorderMaxCols && border_cols(xav, xcols) && border_cols(cv, ccols)) {
      // Row tiles of the accumulator: the data rows, then the modes with unit weights.
      BorderAcc acc;
      acc.reset();
      const std::span<const std::span<const double>> xc(xcols.data(), p), cc(ccols.data(), p);
      acc.add_rows(xc, n, [&](std::size_t r) { return w[r]; },
                   [&](std::size_t r) { return s.row_aux[r]; });
      if (nu > 0) acc.add_rows(cc, nu, std::span<const double>(u_prev));
      acc.write(p, h, g.first(p));
    } else {
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k <= j; ++k) {
          double acc = 0.0;
          for (std::size_t i = 0; i < n; ++i) acc += (w[i] * xa(i, j)) * xa(i, k);
          for (std::size_t r = 0; r < nu; ++r) acc += bs.solved_coupling(r, j) * bs.solved_coupling(r, k);
          h(j, k) = acc;
          h(k, j) = acc;
        }
      }
      std::fill_n(g.begin(), p, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) g[j] += s.row_aux[i] * xa(i, j);
      for (std::size_t r = 0; r < nu; ++r)
        for (std::size_t j = 0; j < p; ++j) g[j] += u_prev[r] * bs.solved_coupling(r, j);
    }
  }

  // The beta step H^-1 g by Cholesky, and the modes moved with it by -C g; false when H does not
  // factor.
  bool border_step() {
    adjusted_design();
    row_scores();
    border_system();
    linalg::MutMatView h = bs.border;
    std::span<double> g = bs.border_grad;
    if (p > 0) {
      if (!llt_factor(h, bs.solve_scratch)) return false;
      llt_solve(linalg::MatView{h.data, p, p, h.row_stride, h.col_stride}, g.first(p));
      for (std::size_t j = 0; j < p; ++j) beta[j] += g[j];
      for (std::size_t r = 0; r < nu; ++r) {
        double d = 0.0;
        for (std::size_t j = 0; j < p; ++j) d += bs.solved_coupling(r, j) * g[j];
        u[r] -= d;
      }
    }
    refresh();
    return true;
  }

  // Half the step, once the objective has started to oscillate.
  void damp() {
    for (std::size_t k = 0; k < nu; ++k) u[k] = u_prev[k] + (u[k] - u_prev[k]) * 0.5;
    if (bs.profile) {
      for (std::size_t j = 0; j < p; ++j) beta[j] = bs.beta_prev[j] + (beta[j] - bs.beta_prev[j]) * 0.5;
      refresh();
    }
  }

  // C and H's factor at the returned point, as a Newton step there would leave them (a solve
  // whose last step reused an earlier factor holds those of that factor's point), for a caller
  // that reads them; false when H does not factor.
  bool border_at_mode() {
    linalg::MutMatView c = bs.solved_coupling;
    form_coupling(c);
    solve_coupling(c, false);
    adjusted_design();
    row_scores();
    border_system();
    return llt_factor(bs.border, bs.solve_scratch);
  }

  // Final evaluation at the converged mode; the factor of the returned mode stays behind.
  PirlsOutcome<double> final_evaluation(double un2) {
    const double sy = view.eta_from_mode(u, s.eta_fixed, eta, y, n);
    const auto r = simd_transcendental::family_pass(pb.family, eta, y, pw, pb.dispersion, sy,
                                                    pb.weighted, mu, w, {});
    if (r.flag) return failed();
    observed_weights_in_place<double>(pb.family, y, pw, eta, pb.dispersion, mu, w, n);
    view.scatter(w, mu, eta, y, pw, n);
    const std::optional<double> hf = view.factor_logdet();
    if (!hf) return failed();
    if (reused && bs.profile && bs.border_at_mode && p > 0 && !border_at_mode()) return failed();
    return {r.deviance, un2, *hf, true};
  }
};

}  // namespace

PirlsOutcome<double> pirls_solve_packed(const PackedProblem& pb, double tolerance,
                                        bool tolerance_given, std::span<double> beta,
                                        BetaStep bs, workspace::PirlsScratch<double>& s,
                                        workspace::PackedScratch& packed, linalg::MutMatView xa) {
  if (bs.profile && bs.exact != nullptr)
    throw Fault("the packed-row layout has no exact Laplace β-profile");
  const std::size_t n = pb.n, nu = pb.n_modes;
  const std::size_t p = pb.x.cols;
  require(s.u.size() >= nu && s.u_prev.size() >= nu && s.rhs.size() >= nu && s.eta.size() >= n &&
              s.mu.size() >= n && s.weights.size() >= n && s.eta_fixed.size() >= n &&
              s.row_aux.size() >= n && pb.y.size() >= n && pb.prior_weights.size() >= n &&
              beta.size() >= p,
          "pirls_solve_packed: scratch does not fit the shape");
  if (bs.profile) {
    require(bs.beta_prev.size() >= p && bs.border_grad.size() >= p && bs.border.rows >= p &&
                bs.border.cols >= p && (p == 0 || (bs.solved_coupling.rows >= nu &&
                                                   bs.solved_coupling.cols >= p)) &&
                (p == 0 || n == 0 || (xa.rows >= n && xa.cols >= p)),
            "pirls_solve_packed: profile buffers do not fit the shape");
  }
  PackedSolve st(pb, tolerance, tolerance_given, beta, bs, s, packed, xa);
  st.start();
  ObjectiveWatch watch;
  for (;;) {
    Eval ev{};
    double pdev = kNaN;
    if (auto end = st.accept_or_halve(ev, pdev)) return *end;
    if (!st.newton_step()) return PackedSolve::failed();
    if (bs.profile && !st.reused && !st.border_step()) return PackedSolve::failed();
    if (watch.damping) st.damp();
    const double un2 = st.norm2();

    // Convergence test on the change of the objective, deviance plus squared norm.
    const double objective = ev.deviance + un2;
    if (watch.converged(objective, st.tol)) return st.final_evaluation(un2);
    watch.record(objective, true);
    st.prev_pdev = pdev;
    st.step_norm2 = un2;
    if (st.evaluations >= 200) return {ev.deviance, un2, st.last_half_logdet, false};
  }
}

}  // namespace veltra::glmm::pirls::packed
