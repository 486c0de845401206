#include "sparse/workspace.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "fault.h"
#include "message/format.h"

namespace veltra::sparse {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t pair_key(std::uint32_t row, std::uint32_t col) {
  return (std::uint64_t{col} << 32) | row;
}

// The crossed grouping (index into `crossed`) of each extra grouping; none for the nested one.
std::vector<std::optional<std::size_t>> crossed_index_of_extra(const lmm::LmmGroupings& g) {
  std::vector<std::optional<std::size_t>> out(g.n_extra());
  for (std::size_t e = 0; e < g.crossed.size(); ++e) out.at(g.crossed[e].extra) = e;
  return out;
}

}  // namespace

std::size_t SparseLmmWorkspace::fam_stride() const {
  const std::size_t q = groupings.q;
  const std::size_t qn = q_nested();
  return q * q + groupings.np * qn * (q + qn);
}

void record_rows(std::vector<std::uint32_t>& out, std::span<const std::uint32_t> primary,
                 std::span<const std::vector<std::uint32_t>> extra, std::size_t n) {
  out.clear();
  if (primary.size() < n) throw Fault("record_rows: primary codes shorter than n");
  out.insert(out.end(), primary.begin(), primary.begin() + static_cast<std::ptrdiff_t>(n));
  for (const auto& col : extra) {
    if (col.size() < n) throw Fault("record_rows: extra code column shorter than n");
    out.insert(out.end(), col.begin(), col.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

bool SparseLmmWorkspace::same_codes(std::span<const std::uint32_t> primary,
                                    std::span<const std::vector<std::uint32_t>> extra) const {
  if (n == 0 || recorded_rows.size() != n * (1 + extra.size())) return false;
  if (primary.size() < n || !std::equal(primary.begin(), primary.begin() + static_cast<std::ptrdiff_t>(n),
                                        recorded_rows.begin())) {
    return false;
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (extra[i].size() < n) return false;
    const auto at = recorded_rows.begin() + static_cast<std::ptrdiff_t>(n * (1 + i));
    if (!std::equal(extra[i].begin(), extra[i].begin() + static_cast<std::ptrdiff_t>(n), at)) {
      return false;
    }
  }
  return true;
}

namespace {

// Value position of S22 entry (r, c), r >= c; the pattern was built to hold every entry asked for.
std::uint32_t s22_position(const TailFactor& factor, std::size_t r, std::size_t c) {
  const auto found = factor.position(r, c);
  if (!found) throw Fault(message::format("S22 pattern missing entry ({}, {})", r, c));
  return static_cast<std::uint32_t>(*found);
}

// Tail index of effect i of block b.
std::uint32_t tail_index(const SparseLmmWorkspace& ws, std::uint32_t b, std::size_t i) {
  const std::size_t base = ws.groupings.n_groups * ws.d;
  return static_cast<std::uint32_t>(ws.blocks[b].first - base + i);
}

// The blocks of Lambda: primary groups, nested slots, then the levels of each crossed grouping,
// each with the offset of its grouping's factor in `lambda`.
void lay_out_blocks(SparseLmmWorkspace& ws) {
  const lmm::LmmGroupings& g = ws.groupings;
  const std::size_t G = g.n_groups;
  const std::size_t q = g.q;
  const std::size_t np = g.nested ? g.np : 0;
  const std::size_t qn = ws.q_nested();
  ws.blocks.reserve(G * (1 + np));
  for (std::size_t c = 0; c < G; ++c) ws.blocks.push_back({c, G, q, 0});
  for (std::size_t c = 0; c < G && g.nested; ++c) {
    for (std::size_t s = 0; s < np; ++s) ws.blocks.push_back({G * q + (c * np + s) * qn, 1, qn, q * q});
  }
  std::size_t lam = q * q + qn * qn;
  for (const auto& cf : g.crossed) {
    const std::size_t o = g.extra_offsets.at(cf.extra);
    for (std::size_t l = 0; l < cf.levels; ++l) ws.blocks.push_back({o + l * cf.q, 1, cf.q, lam});
    lam += cf.q * cf.q;
  }
  ws.lambda.assign(std::max<std::size_t>(lam, 1), 0.0);
}

// Each crossed grouping's first block and each extra grouping's first place in a row's entry
// list. Returns the length of that list.
std::size_t first_blocks_and_offsets(SparseLmmWorkspace& ws) {
  const lmm::LmmGroupings& g = ws.groupings;
  std::size_t first = g.n_groups * (1 + (g.nested ? g.np : 0));
  for (const auto& cf : g.crossed) {
    ws.crossed_first_block.push_back(first);
    first += cf.levels;
  }
  std::size_t off = g.q;
  for (std::size_t i = 0; i < g.n_extra(); ++i) {
    ws.code_offsets.push_back(off);
    off += g.extra_q.at(i);
  }
  const auto crossed_of = crossed_index_of_extra(g);
  return off;
}

// The row scan: every family's crossed blocks as sorted, distinct keys (family << 32) | block,
// and the A22 pattern (pairs of crossed blocks met in one row) into `a22_pairs`, sorted by
// column block, then row block.
std::vector<std::uint64_t> scan_rows(SparseLmmWorkspace& ws, std::span<const std::uint32_t> primary,
                                     std::span<const std::vector<std::uint32_t>> extra, std::size_t n) {
  const lmm::LmmGroupings& g = ws.groupings;
  std::vector<std::uint64_t> members;  // (family << 32) | block
  members.reserve(n * g.crossed.size());
  std::unordered_set<std::uint64_t> a22;
  std::vector<std::uint32_t> row_blocks(g.crossed.size());
  for (std::size_t w = 0; w < n; ++w) {
    const std::uint32_t c = primary[w];
    if (c >= g.n_groups) throw Fault("sparse workspace: primary code out of range");
    for (std::size_t e = 0; e < g.crossed.size(); ++e) {
      const std::uint32_t code = extra[g.crossed[e].extra][w];
      if (code >= g.crossed[e].levels) throw Fault("sparse workspace: crossed code out of range");
      const auto b = static_cast<std::uint32_t>(code + ws.crossed_first_block[e]);
      row_blocks[e] = b;
      members.push_back((std::uint64_t{c} << 32) | b);
      for (std::size_t e2 = 0; e2 <= e; ++e2) {
        a22.insert(pair_key(std::max(b, row_blocks[e2]), std::min(b, row_blocks[e2])));
      }
    }
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::vector<std::uint64_t> a22_sorted(a22.begin(), a22.end());
  std::sort(a22_sorted.begin(), a22_sorted.end());  // key order: column block, then row block
  ws.a22_pairs.reserve(a22_sorted.size());
  for (std::uint64_t k : a22_sorted) {
    ws.a22_pairs.emplace_back(static_cast<std::uint32_t>(k & 0xffffffffu),
                              static_cast<std::uint32_t>(k >> 32));
  }
  return members;
}

// Each family's clique (its crossed blocks) with the start of every member's coupling block;
// t_max, the largest clique in effects.
void build_cliques(SparseLmmWorkspace& ws, std::span<const std::uint64_t> members) {
  const std::size_t G = ws.groupings.n_groups;
  ws.clique.reserve(members.size());
  ws.member_coupling.reserve(members.size());
  std::size_t coupling_total = 0;
  std::size_t at = 0;
  ws.t_max = 0;
  for (std::size_t c = 0; c < G; ++c) {
    ws.clique_ptr.push_back(ws.clique.size());
    ws.coupling_ptr.push_back(coupling_total);
    std::size_t t_c = 0;
    for (; at < members.size() && (members[at] >> 32) == c; ++at) {
      const auto b = static_cast<std::uint32_t>(members[at] & 0xffffffffu);
      if (b >= ws.blocks.size()) throw Fault("sparse workspace: clique member beyond the blocks");
      ws.clique.push_back(b);
      ws.member_coupling.push_back(coupling_total);
      coupling_total += ws.d * ws.blocks[b].size;
      t_c += ws.blocks[b].size;
    }
    ws.t_max = std::max(ws.t_max, t_c);
  }
  ws.clique_ptr.push_back(ws.clique.size());
  ws.coupling_ptr.push_back(coupling_total);
  ws.coupling.assign(coupling_total, 0.0);
}

// Where each A22 pair's block starts in `a22_values`.
void place_a22_blocks(SparseLmmWorkspace& ws) {
  std::size_t a22_total = 0;
  for (const auto& [r, c] : ws.a22_pairs) {
    ws.a22_offsets.push_back(a22_total);
    a22_total += ws.blocks.at(r).size * ws.blocks.at(c).size;
  }
  ws.a22_values.assign(a22_total, 0.0);
}

// The S22 pattern as distinct (row, column) pairs, row >= column, column by column: the T
// diagonal entries, every pair of effects of two members of one clique, every A22 pair. Families
// share most of their pairs (a crossed level meets many families), so the pairs are bucketed by
// column and each is kept once: the pattern analysis then sorts the distinct entries only.
std::vector<std::pair<std::uint32_t, std::uint32_t>> s22_entries(const SparseLmmWorkspace& ws, std::size_t T) {
  auto for_each_pair = [&](auto&& emit) {
    for (std::uint32_t t = 0; t < T; ++t) emit(t, t);
    auto block_pair = [&](std::uint32_t b1, std::uint32_t b2) {
      for (std::size_t i = 0; i < ws.blocks[b1].size; ++i) {
        const std::uint32_t r = tail_index(ws, b1, i);
        for (std::size_t j = 0; j < ws.blocks[b2].size; ++j) {
          const std::uint32_t s = tail_index(ws, b2, j);
          emit(std::max(r, s), std::min(r, s));
        }
      }
    };
    for (std::size_t c = 0; c < ws.groupings.n_groups; ++c) {
      for (std::size_t a = ws.clique_ptr[c]; a < ws.clique_ptr[c + 1]; ++a) {
        for (std::size_t b = ws.clique_ptr[c]; b <= a; ++b) block_pair(ws.clique[a], ws.clique[b]);
      }
    }
    for (const auto& [r, c] : ws.a22_pairs) block_pair(r, c);
  };
  std::vector<std::size_t> start(T + 1, 0);
  for_each_pair([&](std::uint32_t, std::uint32_t c) { ++start[std::size_t{c} + 1]; });
  for (std::size_t c = 0; c < T; ++c) start[c + 1] += start[c];
  std::vector<std::uint32_t> rows(start[T]);
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for_each_pair([&](std::uint32_t r, std::uint32_t c) { rows[next[c]++] = r; });
  next = {};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<std::uint32_t> mark(T, std::numeric_limits<std::uint32_t>::max());
  for (std::uint32_t c = 0; c < T; ++c) {
    for (std::size_t k = start[c]; k < start[std::size_t{c} + 1]; ++k) {
      const std::uint32_t r = rows[k];
      if (mark[r] == c) continue;
      mark[r] = c;
      entries.emplace_back(r, c);
    }
  }
  return entries;
}

// Value positions of the diagonal and of the lower entries of every A22 block.
void diagonal_and_a22_positions(const SparseLmmWorkspace& ws, SparseTail& tail, std::size_t T) {
  for (std::size_t t = 0; t < T; ++t) tail.diag_pos.push_back(s22_position(tail.factor, t, t));
  for (const auto& [br, bc] : ws.a22_pairs) {
    for (std::size_t j = 0; j < ws.blocks[bc].size; ++j) {
      for (std::size_t i = 0; i < ws.blocks[br].size; ++i) {
        const std::uint32_t r = tail_index(ws, br, i);
        const std::uint32_t c = tail_index(ws, bc, j);
        if (r >= c) tail.a22_pos.push_back(s22_position(tail.factor, r, c));
      }
    }
  }
}

// The dense accumulation pays only when the T x T accumulator is small and cheaper than
// scattering each family's pairs: h is half the pairs the families downdate.
void choose_downdate(const SparseLmmWorkspace& ws, SparseTail& tail, std::size_t T) {
  double h = 0.0;
  std::size_t effects = 0;
  for (std::size_t c = 0; c < ws.groupings.n_groups; ++c) {
    std::size_t t_c = 0;
    for (std::size_t a = ws.clique_ptr[c]; a < ws.clique_ptr[c + 1]; ++a) t_c += ws.blocks[ws.clique[a]].size;
    const auto tc = static_cast<double>(t_c);
    h += tc * (tc + 1.0) / 2.0;
    effects += t_c;
  }
  h *= 0.5;
  const double t2 = static_cast<double>(T) * static_cast<double>(T);
  FamDowndate& dd = tail.downdate;
  dd.dense = t2 <= MAX_DENSE_ACCUMULATOR && t2 + static_cast<double>(tail.factor.nnz()) < h;
  if (!dd.dense && effects >= std::numeric_limits<std::uint32_t>::max()) {
    throw Fault("family effects of the tail beyond 32 bits");
  }
}

// Per family its clique's tail indices: listed as they are for the dense accumulation, else
// kept in the factor's order (`order`, `local`) with each effect's tail index in `effect_tail`.
void family_effects(const SparseLmmWorkspace& ws, SparseTail& tail, std::vector<std::uint32_t>& effect_tail) {
  FamDowndate& dd = tail.downdate;
  if (!dd.dense) dd.w_starts.push_back(0);
  std::vector<std::uint32_t> idx;
  for (std::size_t c = 0; c < ws.groupings.n_groups; ++c) {
    idx.clear();
    for (std::size_t a = ws.clique_ptr[c]; a < ws.clique_ptr[c + 1]; ++a) {
      const std::uint32_t b = ws.clique[a];
      for (std::size_t i = 0; i < ws.blocks[b].size; ++i) idx.push_back(tail_index(ws, b, i));
    }
    if (dd.dense) {
      dd.starts.push_back(dd.entries.size());
      dd.entries.insert(dd.entries.end(), idx.begin(), idx.end());
      continue;
    }
    // The family's effects in the factor's order.
    const auto from = static_cast<std::ptrdiff_t>(dd.local.size());
    for (std::size_t a = 0; a < idx.size(); ++a) dd.local.push_back(static_cast<std::uint32_t>(a));
    const auto rank = [&](std::uint32_t a) { return tail.factor.order_of(idx[a]); };
    std::stable_sort(dd.local.begin() + from, dd.local.end(),
                     [&](std::uint32_t u, std::uint32_t v) { return rank(u) < rank(v); });
    for (auto e = from; e < static_cast<std::ptrdiff_t>(dd.local.size()); ++e) {
      const std::uint32_t a = dd.local[static_cast<std::size_t>(e)];
      dd.order.push_back(static_cast<std::uint32_t>(rank(a)));
      effect_tail.push_back(idx[a]);
    }
    dd.w_starts.push_back(dd.local.size());
  }
  if (dd.dense) dd.starts.push_back(dd.entries.size());
}

// By column: each column's runs of family effects (col_ptr, col_runs), then for the columns
// before the dense block the rows they receive and where those rows are.
void column_downdate(const SparseLmmWorkspace& ws, SparseTail& tail, std::span<const std::uint32_t> effect_tail,
                     std::size_t T) {
  FamDowndate& dd = tail.downdate;
  const std::size_t n_eff = dd.order.size();
  dd.w_all.assign(ws.d * n_eff, 0.0);
  dd.column.assign(T, 0.0);
  dd.col_ptr.assign(T + 1, 0);
  for (std::uint32_t j : dd.order) ++dd.col_ptr[j + 1];
  for (std::size_t j = 0; j < T; ++j) dd.col_ptr[j + 1] += dd.col_ptr[j];
  dd.col_runs.resize(n_eff);
  std::vector<std::size_t> next(dd.col_ptr.begin(), dd.col_ptr.end() - 1);
  for (std::size_t c = 0; c < ws.groupings.n_groups; ++c) {
    const auto end = static_cast<std::uint32_t>(dd.w_starts[c + 1]);
    for (auto e = static_cast<std::uint32_t>(dd.w_starts[c]); e < end; ++e) {
      dd.col_runs[next[dd.order[e]]++] = {e, end};
    }
  }
  const std::size_t k0 = tail.factor.dense_from();
  dd.sparse_ptr.assign(1, 0);
  std::vector<std::uint8_t> seen(T, 0);
  for (std::size_t j = 0; j < std::min(k0, T); ++j) {
    const std::size_t from = dd.sparse_rows.size();
    for (std::size_t r = dd.col_ptr[j]; r < dd.col_ptr[j + 1]; ++r) {
      const auto [run_from, run_end] = dd.col_runs[r];
      for (std::uint32_t e = run_from; e < run_end; ++e) {
        const std::uint32_t i = dd.order[e];
        if (seen[i] != 0) continue;
        seen[i] = 1;
        dd.sparse_rows.push_back(i);
        dd.sparse_slots.push_back(s22_position(tail.factor, effect_tail[e], effect_tail[run_from]));
      }
    }
    for (std::size_t k = from; k < dd.sparse_rows.size(); ++k) seen[dd.sparse_rows[k]] = 0;
    dd.sparse_ptr.push_back(dd.sparse_rows.size());
  }
}

// The T x T accumulator and, per stored S22 entry, its place c*T + r in it.
void dense_downdate(SparseTail& tail, std::size_t T) {
  FamDowndate& dd = tail.downdate;
  dd.accumulator.assign(T * T, 0.0);
  dd.acc_index.resize(tail.factor.nnz());
  for (std::size_t k = 0; k < tail.factor.nnz(); ++k) {
    const auto [r, c] = tail.factor.entry_at(k);
    dd.acc_index[k] = std::size_t{c} * T + r;
  }
}

// A tail too large to factor densely: the S22 pattern and its symbolic factorisation, the
// value positions the fill and the family downdates write to, and the tail's scratch.
SparseTail build_sparse_tail(const SparseLmmWorkspace& ws, std::size_t T, std::size_t m) {
  SparseTail tail;
  {
    const auto entries = s22_entries(ws, T);
    tail.factor.analyze(T, entries, m, std::nullopt, SplitRule::LeastWork);
  }
  // Value positions are kept in 32 bits.
  if (tail.factor.values().size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Fault("S22 value positions beyond 32 bits");
  }
  diagonal_and_a22_positions(ws, tail, T);
  choose_downdate(ws, tail, T);
  std::vector<std::uint32_t> effect_tail;  // by column: each effect's tail index
  family_effects(ws, tail, effect_tail);
  if (tail.downdate.dense) {
    dense_downdate(tail, T);
  } else {
    column_downdate(ws, tail, effect_tail, T);
  }
  tail.w_scratch.assign(ws.d * ws.t_max, 0.0);
  tail.idx_scratch.assign(ws.t_max, 0);
  tail.rhs_scratch.assign(ws.d * m, 0.0);
  tail.solution = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(T), static_cast<Eigen::Index>(m));
  tail.rhs_gram = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  return tail;
}

// Every buffer a value fill and a deviance evaluation use, at its final size, and the
// scalars of the workspace's first state.
void size_buffers(SparseLmmWorkspace& ws, std::size_t T, std::size_t row_entries, std::size_t n,
                  std::size_t p, lmm::Criterion criterion) {
  const lmm::LmmGroupings& g = ws.groupings;
  const std::size_t G = g.n_groups;
  const std::size_t d = ws.d;
  const std::size_t m = p + 1;
  const std::size_t qn = ws.q_nested();
  const auto ei = [](std::size_t v) { return static_cast<Eigen::Index>(v); };
  ws.zt_xy.assign(g.n_re * m, 0.0);
  ws.xy_gram = Eigen::MatrixXd::Zero(ei(m), ei(m));
  ws.fam_factor.assign(d * d, 0.0);
  ws.tail_coupling.assign(ws.tail_mode == TailMode::Dense ? G * d * T : 0, 0.0);
  ws.fam_rhs = Eigen::MatrixXd::Zero(ei(G * d), ei(m));
  const std::size_t td = ws.tail_mode == TailMode::Dense ? T : 0;
  ws.tail_dense = Eigen::MatrixXd::Zero(ei(td), ei(td));
  ws.tail_llt.reserve(td);
  ws.tail_idx.assign(ws.tail_mode == TailMode::Dense ? ws.t_max : 0, 0);
  ws.tail_rhs = Eigen::MatrixXd::Zero(ei(T), ei(m));
  ws.r_factor = Eigen::MatrixXd::Zero(ei(m), ei(m));
  ws.x_row.assign(p, 0.0);
  ws.xi_row.assign(m, 0.0);
  std::size_t k_max = std::max<std::size_t>(g.q, qn);
  for (const auto& cf : g.crossed) k_max = std::max(k_max, cf.q);
  ws.block_tmp.assign(2 * k_max * k_max, 0.0);
  ws.row_entries.reserve(row_entries);
  ws.design_qr = lmm::kernel::DesignQr::identity(p);
  ws.response_shift = lmm::kernel::ResponseShift::for_dims(p);
  ws.ranef.clear();
  ws.recovery_bufs.reset();
  ws.sigma2 = kNaN;
  ws.n_rhs = m;
  ws.p = p;
  ws.n = n;
  ws.criterion = criterion;
}

}  // namespace

SparseLmmWorkspace SparseLmmWorkspace::build(const lmm::LmmGroupings& groupings,
                                             linalg::MatView design,
                                             std::span<const std::uint32_t> primary,
                                             std::span<const std::vector<std::uint32_t>> extra,
                                             std::span<const double> y, std::size_t n,
                                             std::size_t p,
                                             std::optional<std::span<const double>> row_factors,
                                             lmm::Criterion criterion,
                                             std::size_t max_dense_tail,
                                             std::optional<std::size_t> ones_column) {
  SparseLmmWorkspace ws;
  ws.groupings = groupings;
  const lmm::LmmGroupings& g = ws.groupings;
  const std::size_t G = g.n_groups;
  if (extra.size() != g.n_extra()) throw Fault("sparse workspace: one code column per extra grouping");
  if (primary.size() < n) throw Fault("sparse workspace: primary codes shorter than n");
  for (const auto& col : extra) {
    if (col.size() < n) throw Fault("sparse workspace: extra code column shorter than n");
  }

  lay_out_blocks(ws);
  // Family width d and tail size T.
  ws.d = g.q + (g.nested ? g.np : 0) * ws.q_nested();
  if (g.n_re < G * ws.d) throw Fault("sparse workspace: layout narrower than its families");
  const std::size_t T = g.n_re - G * ws.d;
  ws.tail_mode = T == 0 ? TailMode::None : (T <= max_dense_tail ? TailMode::Dense : TailMode::Sparse);

  const std::size_t row_entries = first_blocks_and_offsets(ws);
  const std::vector<std::uint64_t> members = scan_rows(ws, primary, extra, n);
  ws.fam_blocks.assign(G * ws.fam_stride(), 0.0);
  build_cliques(ws, members);
  place_a22_blocks(ws);
  if (ws.tail_mode == TailMode::Sparse) ws.tail = build_sparse_tail(ws, T, p + 1);

  record_rows(ws.recorded_rows, primary, extra, n);
  size_buffers(ws, T, row_entries, n, p, criterion);
  ws.fill_values(design, primary, extra, y, row_factors, ones_column);
  return ws;
}

}  // namespace veltra::sparse
