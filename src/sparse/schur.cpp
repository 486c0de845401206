#include "sparse/schur.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "linalg/cholesky.h"
#include "sparse/gather_scatter.h"

namespace veltra::sparse {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool positive_finite(double v) { return v > 0.0 && v < kInf; }


// out(i, j) (+)= sum_r sum_s L1[r][i] A(r, s) L2[s][j] for i < k1, j < k2: Lambda_1' A Lambda_2
// with A(r, s) = a[r*rs + s*cs] (k1 x k2) and lower factors L1 (k1 x k1), L2 (k2 x k2).
// tmp holds k1*k2 values.
void congruence(double* out, std::size_t ld, const double* a, std::ptrdiff_t rs, std::ptrdiff_t cs,
                const double* l1, std::size_t k1, const double* l2, std::size_t k2, double* tmp,
                bool accumulate) {
  if (k1 == 1 && k2 == 1) {
    const double v = l1[0] * a[0] * l2[0];
    out[0] = accumulate ? out[0] + v : v;
    return;
  }
  // tmp = A L2.
  for (std::size_t r = 0; r < k1; ++r) {
    for (std::size_t j = 0; j < k2; ++j) {
      double v = 0.0;
      for (std::size_t s = j; s < k2; ++s) {
        v += a[static_cast<std::ptrdiff_t>(r) * rs + static_cast<std::ptrdiff_t>(s) * cs] * l2[s * k2 + j];
      }
      tmp[r * k2 + j] = v;
    }
  }
  // out = L1' tmp.
  for (std::size_t i = 0; i < k1; ++i) {
    for (std::size_t j = 0; j < k2; ++j) {
      double v = 0.0;
      for (std::size_t r = i; r < k1; ++r) v += l1[r * k1 + i] * tmp[r * k2 + j];
      out[i * ld + j] = accumulate ? out[i * ld + j] + v : v;
    }
  }
}

// Row `row` of dst (an Eigen column-major matrix) := sum_j L[j][i] zt_xy row (first + stride j):
// effect i of a block's Lambda_B' Z_B'W[X~ y].
void lambda_rhs_row(Eigen::MatrixXd& dst, Eigen::Index row, const SparseLmmWorkspace& ws,
                    const LamBlock& b, std::size_t i) {
  const std::size_t m = ws.n_rhs;
  const double* lam = ws.lambda.data() + b.lambda_offset;
  for (std::size_t k = 0; k < m; ++k) dst(row, static_cast<Eigen::Index>(k)) = 0.0;
  for (std::size_t j = i; j < b.size; ++j) {
    const double l = lam[j * b.size + i];
    const double* src = ws.zt_xy.data() + (b.first + b.stride * j) * m;
    for (std::size_t k = 0; k < m; ++k) dst(row, static_cast<Eigen::Index>(k)) += l * src[k];
  }
}

// Lambda_B' K_{c,B,g}' ... : the family rows x B columns of the family-to-tail coupling, added
// into out (row stride ld), for every family column group g.
void couple_member(double* out, std::size_t ld, const SparseLmmWorkspace& ws, const LamBlock& b,
                   std::size_t o, double* tmp) {
  const std::size_t q = ws.groupings.q;
  const std::size_t qn = ws.q_nested();
  const std::size_t np = ws.groupings.nested ? ws.groupings.np : 0;
  const std::size_t kb = b.size;
  const double* lb = ws.lambda.data() + b.lambda_offset;
  const double* lp = ws.lambda.data();
  const double* ln = ws.lambda.data() + q * q;
  const double* k = ws.coupling.data() + o;
  // Primary columns: A = K' (q x kb), K row-major kb x q.
  congruence(out, ld, k, 1, static_cast<std::ptrdiff_t>(q), lp, q, lb, kb, tmp, true);
  for (std::size_t t = 0; t < np; ++t) {
    const double* kt = k + kb * (q + t * qn);
    congruence(out + (q + t * qn) * ld, ld, kt, 1, static_cast<std::ptrdiff_t>(qn), ln, qn, lb, kb,
               tmp, true);
  }
}

}  // namespace

void fill_lambda_small(std::span<const double> theta, const lmm::LmmGroupings& g,
                       std::span<double> dst) {
  std::size_t at = 0;
  auto block = [&](std::size_t theta_offset, std::size_t k) {
    if (dst.size() < at + k * k) throw Fault("fill_lambda_small: destination shorter than the layout");
    if (theta.size() < theta_offset + k * (k + 1) / 2) {
      throw Fault("fill_lambda_small: theta shorter than the layout");
    }
    double* out = dst.data() + at;
    std::fill(out, out + k * k, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t r = c; r < k; ++r) out[r * k + c] = theta[lmm::theta_index(theta_offset, k, r, c)];
    }
    at += k * k;
  };
  block(0, g.q);
  if (g.nested) block(g.nested->theta_offset, g.nested->q);
  for (const auto& c : g.crossed) block(c.theta_offset, c.q);
}

void schur_phase_b(std::span<double> rows, std::size_t len, std::size_t count,
                   std::span<const double> factor, std::size_t factor_len) {
  if (rows.size() < len * count || factor.size() < factor_len * factor_len || factor_len < count) {
    throw Fault("schur_phase_b: buffers shorter than their shape");
  }
  for (std::size_t i = 0; i < count; ++i) {
    double* ri = rows.data() + i * len;
    for (std::size_t j = 0; j < i; ++j) {
      const double f = factor[i * factor_len + j];
      if (f == 0.0) continue;
      const double* rj = rows.data() + j * len;
      for (std::size_t k = 0; k < len; ++k) ri[k] -= f * rj[k];
    }
    const double inv = 1.0 / factor[i * factor_len + i];
    for (std::size_t k = 0; k < len; ++k) ri[k] *= inv;
  }
}

namespace {

// One evaluation of the blocked elimination at a filled Lambda: the families first, then the
// crossed tail, then the fixed effects with the response. Holds the sizes and scratch every
// step shares, and the running sum of the log pivots.
struct SchurPass {
  explicit SchurPass(SparseLmmWorkspace& w)
      : ws(w), G(w.groupings.n_groups), q(w.groupings.q), qn(w.q_nested()),
        np(w.groupings.nested ? w.groupings.np : 0), d(w.d), m(w.n_rhs), T(w.tail_dim()),
        base(G * d), first_crossed(G * (1 + np)), stride(w.fam_stride()), lp(w.lambda.data()),
        ln(w.lambda.data() + q * q), tmp(w.block_tmp.data()),
        prod(w.block_tmp.data() + w.block_tmp.size() / 2), tail(w.tail ? &*w.tail : nullptr),
        rec(w.recovery_bufs ? &*w.recovery_bufs : nullptr) {}

  static Eigen::Index ei(std::size_t v) { return static_cast<Eigen::Index>(v); }

  void tail_right_hand_sides();
  std::pair<const LamBlock&, const LamBlock&> a22_product(std::size_t pi);
  void sparse_tail_start();
  void dense_tail_start();
  bool eliminate_family(std::size_t c);
  bool family_factor(std::size_t c);
  void family_right_hand_sides(std::size_t c);
  void sparse_family_downdate(std::size_t c);
  void dense_family_downdate(std::size_t c);
  bool sparse_tail_factor();
  bool dense_tail_factor();
  bool fixed_effects_factor();

  SparseLmmWorkspace& ws;
  const std::size_t G, q, qn, np, d, m, T, base, first_crossed, stride;
  const double* lp;
  const double* ln;
  double* tmp;
  double* prod;
  SparseTail* tail;
  RecoveryBufs* rec;
  double sum = 0.0;
};

// Lambda_B' Z_B'W[X~ y] for every crossed block B, in tail-index rows.
void SchurPass::tail_right_hand_sides() {
  for (std::size_t bi = first_crossed; bi < ws.blocks.size(); ++bi) {
    const LamBlock& b = ws.blocks[bi];
    for (std::size_t i = 0; i < b.size; ++i) lambda_rhs_row(ws.tail_rhs, ei(b.first - base + i), ws, b, i);
  }
}

// prod <- Lambda_r' A Lambda_c for A22 pair pi (blocks r, c), which it returns.
std::pair<const LamBlock&, const LamBlock&> SchurPass::a22_product(std::size_t pi) {
  const LamBlock& br = ws.blocks[ws.a22_pairs[pi].first];
  const LamBlock& bc = ws.blocks[ws.a22_pairs[pi].second];
  congruence(prod, bc.size, ws.a22_values.data() + ws.a22_offsets[pi], static_cast<std::ptrdiff_t>(bc.size),
             1, ws.lambda.data() + br.lambda_offset, br.size, ws.lambda.data() + bc.lambda_offset, bc.size,
             tmp, false);
  return {br, bc};
}

// Sparse tail: Lambda_2'A22 Lambda_2 + I at the precomputed positions, the downdate cleared.
void SchurPass::sparse_tail_start() {
  FamDowndate& dd = tail->downdate;
  if (dd.dense) std::fill(dd.accumulator.begin(), dd.accumulator.end(), 0.0);
  tail->factor.clear_values();
  std::span<double> values = tail->factor.values();
  std::size_t next = 0;
  for (std::size_t pi = 0; pi < ws.a22_pairs.size(); ++pi) {
    const auto [br, bc] = a22_product(pi);
    for (std::size_t j = 0; j < bc.size; ++j) {
      for (std::size_t i = 0; i < br.size; ++i) {
        if (br.first + i >= bc.first + j) values[tail->a22_pos[next++]] += prod[i * bc.size + j];
      }
    }
  }
  for (std::uint32_t pos : tail->diag_pos) values[pos] += 1.0;
}

// Dense tail: Lambda_2'A22 Lambda_2 + I; the families subtract their downdates from it.
void SchurPass::dense_tail_start() {
  std::fill(ws.tail_coupling.begin(), ws.tail_coupling.end(), 0.0);
  Eigen::MatrixXd& s22 = ws.tail_dense;
  s22.triangularView<Eigen::Lower>().setZero();
  for (std::size_t pi = 0; pi < ws.a22_pairs.size(); ++pi) {
    const auto [br, bc] = a22_product(pi);
    for (std::size_t i = 0; i < br.size; ++i) {
      for (std::size_t j = 0; j < bc.size; ++j) {
        const std::size_t r = br.first - base + i;
        const std::size_t cc = bc.first - base + j;
        if (r >= cc) s22(ei(r), ei(cc)) = prod[i * bc.size + j];
      }
    }
  }
  for (std::size_t t = 0; t < T; ++t) s22(ei(t), ei(t)) += 1.0;
}

// Family c: its factor, its solved right-hand sides, and its downdate of the tail.
bool SchurPass::eliminate_family(std::size_t c) {
  if (!family_factor(c)) return false;
  family_right_hand_sides(c);
  if (T == 0) return true;
  if (tail != nullptr) {
    sparse_family_downdate(c);
  } else {
    dense_family_downdate(c);
  }
  return true;
}

// F = Lambda_c' A_c Lambda_c + I (lower triangle, row-major), factored in place.
bool SchurPass::family_factor(std::size_t c) {
  double* f = ws.fam_factor.data();
  std::fill(ws.fam_factor.begin(), ws.fam_factor.end(), 0.0);
  const double* fam = ws.fam_blocks.data() + c * stride;
  congruence(f, d, fam, static_cast<std::ptrdiff_t>(q), 1, lp, q, lp, q, tmp, false);
  for (std::size_t t = 0; t < np; ++t) {
    const double* part = fam + q * q + t * qn * (q + qn);
    const std::size_t u = q + t * qn;
    congruence(f + u * d, d, part, static_cast<std::ptrdiff_t>(q), 1, ln, qn, lp, q, tmp, false);
    congruence(f + u * d + u, d, part + qn * q, static_cast<std::ptrdiff_t>(qn), 1, ln, qn, ln, qn,
               tmp, false);
  }
  for (std::size_t a = 0; a < d; ++a) f[a * d + a] += 1.0;
  if (!linalg::block_chol(std::span<double>(ws.fam_factor), d)) return false;
  for (std::size_t j = 0; j < d; ++j) sum += std::log(f[j * d + j]);
  if (rec != nullptr) {
    if (rec->fam_factors.size() != G * d * d) throw Fault("recovery buffers: family factors of the wrong length");
    std::copy(ws.fam_factor.begin(), ws.fam_factor.end(), rec->fam_factors.begin() + static_cast<std::ptrdiff_t>(c * d * d));
  }
  return true;
}

// The family's rows of Lambda' Z'W[X~ y], then forward substitution with its factor.
void SchurPass::family_right_hand_sides(std::size_t c) {
  const double* f = ws.fam_factor.data();
  for (std::size_t a = 0; a < d; ++a) {
    const std::size_t bi = a < q ? c : G + c * np + (a - q) / qn;
    const std::size_t i = a < q ? a : (a - q) % qn;
    lambda_rhs_row(ws.fam_rhs, ei(c * d + a), ws, ws.blocks[bi], i);
  }
  for (std::size_t a = 0; a < d; ++a) {
    const Eigen::Index ra = ei(c * d + a);
    for (std::size_t k = 0; k < m; ++k) {
      double v = ws.fam_rhs(ra, ei(k));
      for (std::size_t j = 0; j < a; ++j) v -= f[a * d + j] * ws.fam_rhs(ei(c * d + j), ei(k));
      ws.fam_rhs(ra, ei(k)) = v / f[a * d + a];
    }
  }
}

// Sparse tail: W~_c = L_c^-1 W_c, its downdate and the tail right-hand sides.
void SchurPass::sparse_family_downdate(std::size_t c) {
  const std::size_t lo = ws.clique_ptr[c];
  const std::size_t hi = ws.clique_ptr[c + 1];
  std::size_t t_c = 0;
  for (std::size_t ci = lo; ci < hi; ++ci) {
    const LamBlock& b = ws.blocks[ws.clique[ci]];
    for (std::size_t i = 0; i < b.size; ++i) tail->idx_scratch[t_c + i] = static_cast<std::uint32_t>(b.first - base + i);
    t_c += b.size;
  }
  if (t_c == 0) {
    if (rec != nullptr && rec->fam_coupling_ptr[c + 1] != rec->fam_coupling_ptr[c]) {
      throw Fault("recovery buffers: family coupling of the wrong length");
    }
    return;
  }
  double* w = tail->w_scratch.data();
  std::fill(w, w + d * t_c, 0.0);
  std::size_t col = 0;
  // A scalar primary factor and a scalar member block make the congruence one product, written
  // here as the congruence forms it.
  const bool scalar_primary = q == 1 && np == 0;
  for (std::size_t ci = lo; ci < hi; ++ci) {
    const LamBlock& b = ws.blocks[ws.clique[ci]];
    if (scalar_primary && b.size == 1) {
      w[col] += lp[0] * ws.coupling[ws.member_coupling[ci]] * ws.lambda[b.lambda_offset];
    } else {
      couple_member(w + col, t_c, ws, b, ws.member_coupling[ci], tmp);
    }
    col += b.size;
  }
  schur_phase_b(std::span<double>(w, d * t_c), t_c, d, ws.fam_factor, d);
  if (rec != nullptr) {
    const std::size_t at = rec->fam_coupling_ptr[c];
    if (rec->fam_coupling_ptr[c + 1] - at != d * t_c) {
      throw Fault("recovery buffers: family coupling of the wrong length");
    }
    std::copy(w, w + d * t_c, rec->fam_coupling.begin() + static_cast<std::ptrdiff_t>(at));
  }
  FamDowndate& dd = tail->downdate;
  const std::uint32_t* idx = tail->idx_scratch.data();
  // S_c = W~_c'W~_c into the accumulator, or W~_c kept by effect for the columns below.
  if (dd.dense) {
    for (std::size_t a = 0; a < t_c; ++a) {
      double* acc = dd.accumulator.data() + std::size_t{idx[a]} * T;
      for (std::size_t b = a; b < t_c; ++b) {
        double s = 0.0;
        for (std::size_t r = 0; r < d; ++r) s += w[r * t_c + a] * w[r * t_c + b];
        acc[idx[b]] += s;
      }
    }
  } else {
    const std::size_t from = dd.w_starts[c];
    const std::uint32_t* local = dd.local.data() + from;
    double* wa = dd.w_all.data() + from * d;
    if (d == 1) {
      for (std::size_t e = 0; e < t_c; ++e) wa[e] = w[local[e]];
    } else {
      for (std::size_t e = 0; e < t_c; ++e) {
        for (std::size_t r = 0; r < d; ++r) wa[e * d + r] = w[r * t_c + local[e]];
      }
    }
  }
  // tail_rhs -= W~_c' (family rhs): each effect's row of every right-hand side.
  double* g = tail->rhs_scratch.data();
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t k = 0; k < m; ++k) g[r * m + k] = ws.fam_rhs(ei(c * d + r), ei(k));
  }
  double* tr = ws.tail_rhs.data();
  const auto ldt = static_cast<std::size_t>(ws.tail_rhs.outerStride());
  for (std::size_t a = 0; a < t_c; ++a) {
    double* ta = tr + idx[a];
    if (d == 1) {
      const double wa = w[a];
      for (std::size_t k = 0; k < m; ++k) {
        double s = 0.0;
        s += wa * g[k];
        ta[k * ldt] -= s;
      }
      continue;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double s = 0.0;
      for (std::size_t r = 0; r < d; ++r) s += w[r * t_c + a] * g[r * m + k];
      ta[k * ldt] -= s;
    }
  }
}

// Dense tail: the family's rows of L_c^-1 times the coupling, in tail-index columns, and their
// downdate of S22 and of the tail right-hand sides.
void SchurPass::dense_family_downdate(std::size_t c) {
  const std::size_t lo = ws.clique_ptr[c];
  const std::size_t hi = ws.clique_ptr[c + 1];
  double* rows = ws.tail_coupling.data() + c * d * T;
  for (std::size_t ci = lo; ci < hi; ++ci) {
    const LamBlock& b = ws.blocks[ws.clique[ci]];
    couple_member(rows + (b.first - base), T, ws, b, ws.member_coupling[ci], tmp);
  }
  schur_phase_b(std::span<double>(rows, d * T), T, d, ws.fam_factor, d);
  // The rows are zero outside the clique's tail indices, so S22 -= W~_c'W~_c and
  // tail_rhs -= W~_c' (family rhs) touch those indices only.
  std::size_t t_c = 0;
  for (std::size_t ci = lo; ci < hi; ++ci) {
    const LamBlock& b = ws.blocks[ws.clique[ci]];
    for (std::size_t i = 0; i < b.size; ++i) ws.tail_idx[t_c++] = static_cast<std::uint32_t>(b.first - base + i);
  }
  const std::uint32_t* idx = ws.tail_idx.data();
  for (std::size_t a = 0; a < t_c; ++a) {
    for (std::size_t bb = a; bb < t_c; ++bb) {
      double v = 0.0;
      for (std::size_t r = 0; r < d; ++r) v += rows[r * T + idx[a]] * rows[r * T + idx[bb]];
      ws.tail_dense(ei(idx[bb]), ei(idx[a])) -= v;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double v = 0.0;
      for (std::size_t r = 0; r < d; ++r) v += rows[r * T + idx[a]] * ws.fam_rhs(ei(c * d + r), ei(k));
      ws.tail_rhs(ei(idx[a]), ei(k)) -= v;
    }
  }
}

// Sparse tail: the remaining downdate, then factor and solve.
bool SchurPass::sparse_tail_factor() {
  FamDowndate& dd = tail->downdate;
  std::span<double> values = tail->factor.values();
  if (!dd.dense) sparse_tail_column_downdate(*tail, d);
  if (dd.dense) {
    for (std::size_t k = 0; k < dd.acc_index.size(); ++k) {
      values[tail->factor.slot(k)] -= dd.accumulator[dd.acc_index[k]];
    }
  }
  // The deviance needs only z = L^-1 P tail_rhs (tail_rhs' S22^-1 tail_rhs = z'z), which the
  // factorisation forms on the way; the full solution is formed for the random-effect
  // recovery only.
  if (!tail->factor.factorize(ws.tail_rhs)) return false;
  const Eigen::MatrixXd& z = tail->factor.forward_solution();
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t l = k; l < m; ++l) {
      double v = 0.0;
      for (Eigen::Index t = 0; t < z.rows(); ++t) v += z(t, ei(l)) * z(t, ei(k));
      tail->rhs_gram(ei(l), ei(k)) = v;
    }
  }
  if (rec != nullptr) tail->factor.backward_into(tail->solution);
  const double ls = tail->factor.logdet();
  if (!std::isfinite(ls)) return false;
  sum += ls / 2.0;
  return true;
}

// Dense tail (its A22 part and every family's downdate are in place already): factor, then
// tail_rhs <- L_S^-1 tail_rhs.
bool SchurPass::dense_tail_factor() {
  Eigen::MatrixXd& s22 = ws.tail_dense;
  if (!ws.tail_llt.factor(s22.data(), T, static_cast<std::size_t>(s22.outerStride()))) return false;
  for (std::size_t t = 0; t < T; ++t) {
    const double v = s22(ei(t), ei(t));
    if (!positive_finite(v)) return false;
    sum += std::log(v);
  }
  for (std::size_t k = 0; k < m; ++k) {
    double* x = ws.tail_rhs.col(ei(k)).data();
    for (std::size_t c = 0; c < T; ++c) {
      const double* col = s22.col(ei(c)).data();
      const double v = x[c] / col[c];
      x[c] = v;
      for (std::size_t i = c + 1; i < T; ++i) x[i] -= col[i] * v;
    }
  }
  return true;
}

// R: the Cholesky factor of [X~ y]'[X~ y] less what the random effects explain.
bool SchurPass::fixed_effects_factor() {
  Eigen::MatrixXd& r = ws.r_factor;
  r.setZero();
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t l = k; l < m; ++l) {
      double v = ws.xy_gram(ei(l), ei(k));
      for (Eigen::Index row = 0; row < ws.fam_rhs.rows(); ++row) {
        v -= ws.fam_rhs(row, ei(l)) * ws.fam_rhs(row, ei(k));
      }
      if (tail != nullptr) {
        v -= tail->rhs_gram(ei(l), ei(k));
      } else if (T > 0) {
        // Dense tail: tail_rhs holds L_S^-1 times the downdated right-hand sides already.
        for (std::size_t t = 0; t < T; ++t) v -= ws.tail_rhs(ei(t), ei(l)) * ws.tail_rhs(ei(t), ei(k));
      }
      r(ei(l), ei(k)) = v;
    }
  }
  return Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(r) < 0;
}

}  // namespace

// Sparse tail, families kept by effect: column by column, the products of the families' W~
// rows subtracted in place in a column of the dense block, else gathered into one dense column
// and subtracted at the factor's slots.
void sparse_tail_column_downdate(SparseTail& tail, std::size_t d) {
  FamDowndate& dd = tail.downdate;
  std::span<double> values = tail.factor.values();
  const std::size_t T = tail.factor.dim();
  const std::span<const double> wa(dd.w_all);
  const std::span<const std::uint32_t> order(dd.order);
  double* col = dd.column.data();
  const std::size_t k0 = tail.factor.dense_from();
  const bool wide = gather_scatter_active();
  for (std::size_t j = 0; j < T; ++j) {
    if (dd.col_ptr[j] == dd.col_ptr[j + 1]) continue;
    if (j >= k0) {
      // A column of the dense block holds rows k0 .. T-1 contiguously: the products go
      // straight into it, with no column to gather and subtract.
      double* dst = values.data() + tail.factor.dense_column_slot(j) - k0;
      for (std::size_t r = dd.col_ptr[j]; r < dd.col_ptr[j + 1]; ++r) {
        const auto [run_from, run_end] = dd.col_runs[r];
        const double* wj = wa.data() + std::size_t{run_from} * d;
        if (d == 1) {
          scatter_products(dst, j, T, order, wa, -wj[0], run_from, run_end, wide);
          continue;
        }
        for (std::uint32_t e = run_from; e < run_end; ++e) {
          const double* we = wa.data() + std::size_t{e} * d;
          double s = 0.0;
          for (std::size_t k = 0; k < d; ++k) s += wj[k] * we[k];
          dst[order[e]] -= s;
        }
      }
      continue;
    }
    for (std::size_t r = dd.col_ptr[j]; r < dd.col_ptr[j + 1]; ++r) {
      const auto [run_from, run_end] = dd.col_runs[r];
      const double* wj = wa.data() + std::size_t{run_from} * d;
      if (d == 1) {
        scatter_products(col, j, T, order, wa, wj[0], run_from, run_end, wide);
        continue;
      }
      for (std::uint32_t e = run_from; e < run_end; ++e) {
        const double* we = wa.data() + std::size_t{e} * d;
        double s = 0.0;
        for (std::size_t k = 0; k < d; ++k) s += wj[k] * we[k];
        col[order[e]] += s;
      }
    }
    for (std::size_t s = dd.sparse_ptr[j]; s < dd.sparse_ptr[j + 1]; ++s) {
      const std::uint32_t i = dd.sparse_rows[s];
      values[dd.sparse_slots[s]] -= col[i];
      col[i] = 0.0;
    }
  }
}

// Eliminates each family (a small dense Cholesky), then the crossed tail's Schur complement,
// then the fixed effects with the response; logdet = log det(Lambda'Z'WZ Lambda + I).
SchurResult sparse_schur_factor(std::span<const double> theta, SparseLmmWorkspace& ws) {
  SchurResult out;
  fill_lambda_small(theta, ws.groupings, ws.lambda);
  SchurPass pass(ws);
  pass.tail_right_hand_sides();
  if (pass.tail != nullptr) pass.sparse_tail_start();
  if (ws.tail_mode == TailMode::Dense) pass.dense_tail_start();
  for (std::size_t c = 0; c < pass.G; ++c) {
    if (!pass.eliminate_family(c)) return out;
  }
  if (pass.tail != nullptr) {
    if (!pass.sparse_tail_factor()) return out;
  } else if (ws.tail_mode == TailMode::Dense) {
    if (!pass.dense_tail_factor()) return out;
  }
  if (!pass.fixed_effects_factor()) return out;
  out.ok = true;
  out.logdet = 2.0 * pass.sum;
  return out;
}

double sparse_deviance(SparseLmmWorkspace& ws, std::span<const double> theta) {
  ws.sigma2 = kNaN;
  const std::size_t p = ws.p;
  const std::size_t n = ws.n;
  if (p == 0 || n <= p) return kInf;
  const SchurResult s = sparse_schur_factor(theta, ws);
  if (!s.ok) return kInf;
  const Eigen::MatrixXd& r = ws.r_factor;
  const auto ei = [](std::size_t v) { return static_cast<Eigen::Index>(v); };
  double log_rx = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const double v = r(ei(i), ei(i));
    if (!positive_finite(v)) return kInf;
    log_rx += std::log(v);
  }
  const bool reml = ws.criterion == lmm::Criterion::Reml;
  const double dof = static_cast<double>(reml ? n - p : n);
  const double rp = r(ei(p), ei(p));
  const double r2 = rp * rp;
  const double sigma2 = r2 / dof;
  // A residual sum of squares at rounding level of the response means the model reproduces it.
  const double floor = ws.response_shift.rounding_floor(
      ws.xy_gram(ei(p), ei(p)), static_cast<double>(ws.groupings.n_re + p + 1));
  if (!positive_finite(sigma2) || !(r2 > floor)) return kInf;
  ws.sigma2 = sigma2;
  return s.logdet + (reml ? 2.0 * log_rx : 0.0) + dof * std::log(sigma2);
}

}  // namespace veltra::sparse
