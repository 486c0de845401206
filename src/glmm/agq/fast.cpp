#include "glmm/agq/fast.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "family/family.h"
#include "fault.h"
#include "simd_transcendental/simd_transcendental.h"

namespace veltra::glmm::agq_fast {
namespace {

using family::detail::Pair;

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSpreadLimit = 600.0;
constexpr double kMagnitudeLimit = 1048576.0;  // 2^20
constexpr double kCollapseLimit = 200.0;
constexpr double kOnePlus = 1.000000000001;
constexpr double kProbitBound = 37.0;
// e^x is +0 in the doubles for every x below -745.14 (the smallest subnormal is e^-744.44); the
// tests against this value keep a margin for the rounding of the sums they read.
constexpr double kUnderflow = -746.0;
constexpr std::size_t kBlock = 128;
// The cluster-major pass of the scalar kinds takes up to 256 (node, row) pairs at a time, so a
// cluster of 20 rows takes 7 nodes at once (its kernels are element-wise: the block size changes
// no value).
constexpr std::size_t kScalarBlock = 256;

struct Node {
  double z;
  double lw;
};

struct Table {
  std::array<Node, agq::kGhMaxNodes> node{};
  std::size_t k = 0;
  double zmax = 0.0;
};

Table table_of(const agq::GhRule& rule) {
  Table t;
  t.k = rule.nodes.size();
  for (std::size_t m = 0; m < t.k; ++m) {
    const double z = rule.nodes[m];
    t.node[m] = {z, z * z + std::log(rule.weights[m])};
    if (std::fabs(z) > t.zmax) t.zmax = std::fabs(z);
  }
  return t;
}

double kind_bound(Pair pair) {
  switch (pair) {
    case Pair::Logit:
      return std::numeric_limits<double>::infinity();
    case Pair::Poisson:
      return 700.0;
    case Pair::GammaLog:
    case Pair::NegativeBinomial:
      return 230.0;
    default:
      throw Fault(
          "internal error: entered unreachable code: agq_fast::kind admits only Poisson, "
          "Gamma-log, logit and NB");
  }
}

// on ? a : b by bit masks, for selections whose condition the branch predictor cannot learn.
inline double pick(bool on, double a, double b) {
  const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(on);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) |
                               (std::bit_cast<std::uint64_t>(b) & ~m));
}

struct Coefs {
  double a, p, s, b;
};

// e_logit: e^-|eta| for the logit pair (read by no other pair).
[[gnu::always_inline]] inline Coefs coefficients(Pair pair, double y, double w, double eta,
                                                 double mu, double t, double e_logit) {
  switch (pair) {
    case Pair::Poisson:
      return {w * mu, 0.0, 1.0, -(y * w)};
    case Pair::GammaLog:
      return {w * (y / mu), 0.0, -1.0, w};
    case Pair::Logit: {
      const double e = e_logit;
      const double p = e / (e + 1.0);
      // Both slopes, then a selection on the bit patterns: the sign of eta follows no pattern,
      // so a branch on it (which the compiler makes of a conditional) is mispredicted half the
      // time.
      const bool up = eta > 0.0;
      return Coefs{w, p, pick(up, -1.0, 1.0), pick(up, w * (1.0 - y), -(y * w))};
    }
    case Pair::NegativeBinomial:
      return mu > t ? Coefs{w * (y + t), t / (mu + t), -1.0, w * t}
                    : Coefs{w * (y + t), mu / (mu + t), 1.0, -(y * w)};
    default:
      throw Fault(
          "internal error: entered unreachable code: agq_fast::kind admits only Poisson, "
          "Gamma-log, logit and NB");
  }
}

// g of a block of x = s delta values: e^x - 1, and for the bounded kinds ln(1 + p (e^x - 1))
// (an accurate log1p). x and p hold `count` values; g is written into x.
void eval_block(std::array<double, kBlock>& x, const std::array<double, kBlock>& p,
                std::size_t count, bool bounded) {
  // The array form of exp_kernel: two lanes with hardware fused multiply-adds where the
  // processor has them (the same bits as the inline kernel with std::fma).
  for (std::size_t i = 0; i < count; ++i) x[i] = std::clamp(x[i], -700.0, 700.0);
  simd_transcendental::exp_fill(std::span<double>(x.data(), count));
  for (std::size_t i = 0; i < count; ++i) x[i] -= 1.0;
  if (!bounded) return;
  for (std::size_t i = 0; i < count; ++i) x[i] = p[i] * x[i];
  simd_transcendental::log1p_fill(x, count);
}

// (1/2) pw [dev at the node - dev at the mode] of one row, the node's eta from the fixed part.
double exact_term(const FastInputs& in, Pair pair, std::size_t i, double z) {
  const std::uint32_t j = in.cluster[i];
  double eta = in.eta_fixed[i] + (in.modes[j] + z * ((1.0 / in.factors[j]) * kSqrt2)) * in.lambda;
  // A count below the clamp adds pw y (-700 - eta) to the clamped row's half deviance, at the
  // node and at the mode alike (the family pass's rows below the clamp).
  double below = 0.0;
  if ((pair == Pair::Poisson || pair == Pair::NegativeBinomial) && in.y[i] > 0.0) {
    const double at_mode = in.eta_fixed[i] + in.modes[j] * in.lambda;
    const double w = in.prior_weights[i] * in.y[i];
    below = w * (std::max(-700.0 - eta, 0.0) - std::max(-700.0 - at_mode, 0.0));
  }
  if (pair == Pair::Poisson || pair == Pair::GammaLog || pair == Pair::NegativeBinomial) {
    if (eta < -700.0) eta = -700.0;
    if (eta > 700.0) eta = 700.0;
  }
  const double mu = family::link_inv(in.family, eta);
  const double d_node = family::dev_resid_at(in.family, in.shape, in.y[i], eta, mu);
  const double d_mode = family::dev_resid_at(in.family, in.shape, in.y[i], in.eta[i], in.mu[i]);
  return 0.5 * in.prior_weights[i] * (d_node - d_mode) + below;
}

struct Slices {
  std::span<double> spread, range, sums;
};

Slices slices_of(std::span<double> work, std::size_t g) {
  if (work.size() < 4 * g) throw Fault("agq_fast: quadrature work area shorter than 4 G");
  return {work.subspan(g, g), work.subspan(2 * g, g), work.subspan(3 * g, g)};
}

void check_inputs(const FastInputs& in) {
  const std::size_t n = in.n;
  if (in.eta.size() < n || in.mu.size() < n || in.y.size() < n || in.prior_weights.size() < n ||
      in.eta_fixed.size() < n || in.cluster.size() < n || in.modes.size() < in.g ||
      in.factors.size() < in.g)
    throw Fault("agq_fast: inputs shorter than n rows or G clusters");
}

// Two doubles as one vector value (GCC's vector extension: SSE2 or NEON registers, plain
// element-wise arithmetic elsewhere).
using Pair2 = double __attribute__((vector_size(16)));

Pair2 load2(const double* p) {
  Pair2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store2(double* p, Pair2 v) { std::memcpy(p, &v, sizeof v); }

// The per-row model of the traversals: the scalar kinds and probit differ only in how a block
// is filled and evaluated and how a row's result enters the partial sum.
struct ScalarRows {
  std::span<const double> a, p, s, b;
  bool bounded;
};

struct ProbitRows {
  std::span<const double> se, s, w1, w2, lp1, lp2;
  bool two_sided;
};

// P_m for the rows rows[0 .. count) at the nodes delta[0 .. nb), a block at a time. The row
// numbers come from `row_at`; P[m] is updated in place.
//
// Every row of the cluster moves by the same delta_m and its sign s_i is +1, -1 or 0 (exact
// rows), so the block's exponentials e^(s_i delta_m) - 1 take three values per node: they are
// formed once per node by the same kernel and read per row, which gives the bits of the block
// evaluation of every (node, row) pair; only the logarithm of the bounded kinds runs per pair.
template <class RowAt>
void scalar_pass(const ScalarRows& r, RowAt row_at, std::size_t count, const double* delta,
                 std::size_t nb, double* P) {
  // Per node m: e^(delta) - 1, e^(-delta) - 1, e^(0 delta) - 1 at 3m, 3m + 1, 3m + 2.
  std::array<double, 3 * agq::kGhMaxNodes> em1;
  for (std::size_t m = 0; m < nb; ++m) {
    em1[3 * m] = std::clamp(delta[m], -700.0, 700.0);
    em1[3 * m + 1] = std::clamp(-1.0 * delta[m], -700.0, 700.0);
    em1[3 * m + 2] = std::clamp(0.0 * delta[m], -700.0, 700.0);
  }
  simd_transcendental::exp_fill(std::span<double>(em1.data(), 3 * nb));
  for (std::size_t m = 0; m < 3 * nb; ++m) em1[m] -= 1.0;
  // Column of a sign in em1 without a branch (the signs of logit rows follow no pattern).
  const auto column = [](double sign) {
    return static_cast<std::size_t>(sign < 0.0) + 2 * static_cast<std::size_t>(sign == 0.0);
  };
  const std::size_t chunk = std::max<std::size_t>(1, kScalarBlock / nb);
  // The chunk's row coefficients, gathered once for all the nodes of the batch.
  std::array<double, kScalarBlock> ra, rp, rb, rs;
  std::array<std::size_t, kScalarBlock> rcol;
  std::array<double, kScalarBlock> x;
  for (std::size_t start = 0; start < count; start += chunk) {
    const std::size_t rc = std::min(chunk, count - start);
    for (std::size_t q = 0; q < rc; ++q) {
      const std::size_t i = row_at(start + q);
      ra[q] = r.a[i];
      rp[q] = r.p[i];
      rb[q] = r.b[i];
      rs[q] = r.s[i];
    }
    // Rows outside, nodes inside: each P[m] still takes its rows in chunk order, and the nodes'
    // independent sums overlap in the pipeline.
    if (!r.bounded) {
      for (std::size_t q = 0; q < rc; ++q) rcol[q] = column(rs[q]);
      for (std::size_t q = 0; q < rc; ++q)
        for (std::size_t m = 0; m < nb; ++m)
          P[m] -= ra[q] * em1[3 * m + rcol[q]] + rb[q] * delta[m];
      continue;
    }
    // t = p (e^(s delta) - 1) by a selection: an exact row (s = 0) has p = 0, so it gets
    // 0 (e^(-delta) - 1) = +-0 instead of 0 (e^0 - 1) = 0, and the logarithm maps both to +0.
    // Two rows at a time as a pair vector (element-wise IEEE operations, the same values as
    // one at a time; the compiler does not pair these loops by itself at -O2).
    const std::size_t rc2 = rc - rc % 2;
    for (std::size_t m = 0; m < nb; ++m) {
      const double ep = em1[3 * m];
      const double en = em1[3 * m + 1];
      const Pair2 ep2 = {ep, ep}, en2 = {en, en};
      double* xm = x.data() + m * rc;
      for (std::size_t q = 0; q < rc2; q += 2)
        store2(xm + q, load2(&rp[q]) * (load2(&rs[q]) > 0.0 ? ep2 : en2));
      if (rc2 < rc) xm[rc2] = rp[rc2] * (rs[rc2] > 0.0 ? ep : en);
    }
    simd_transcendental::log1p_fill(x, nb * rc);
    // The terms a g + b delta, node by node over contiguous rows, then each P[m] takes its
    // rows' terms in row order, four nodes' chains side by side.
    for (std::size_t m = 0; m < nb; ++m) {
      const double dm = delta[m];
      const Pair2 dm2 = {dm, dm};
      double* xm = x.data() + m * rc;
      for (std::size_t q = 0; q < rc2; q += 2)
        store2(xm + q, load2(&ra[q]) * load2(xm + q) + load2(&rb[q]) * dm2);
      if (rc2 < rc) xm[rc2] = ra[rc2] * xm[rc2] + rb[rc2] * dm;
    }
    std::size_t m = 0;
    for (; m + 4 <= nb; m += 4) {
      const double* x0 = x.data() + m * rc;
      double p0 = P[m], p1 = P[m + 1], p2 = P[m + 2], p3 = P[m + 3];
      for (std::size_t q = 0; q < rc; ++q) {
        p0 -= x0[q];
        p1 -= x0[rc + q];
        p2 -= x0[2 * rc + q];
        p3 -= x0[3 * rc + q];
      }
      P[m] = p0;
      P[m + 1] = p1;
      P[m + 2] = p2;
      P[m + 3] = p3;
    }
    for (; m < nb; ++m) {
      const double* xm = x.data() + m * rc;
      double pm = P[m];
      for (std::size_t q = 0; q < rc; ++q) pm -= xm[q];
      P[m] = pm;
    }
  }
}

// The probit rows' gain at the nodes delta[0 .. nb): the chunk's row values are gathered once
// for all the nodes of the batch; the negated block exists only on a two-sided call.
template <class RowAt>
void probit_pass(const ProbitRows& r, RowAt row_at, std::size_t count, const double* delta,
                 std::size_t nb, double* P) {
  const std::size_t chunk = std::max<std::size_t>(1, kBlock / nb);
  std::array<double, kBlock> rse, rs, rw1, rw2, rlp1, rlp2;
  std::array<double, kBlock> x;
  std::array<double, kBlock> x2;
  for (std::size_t start = 0; start < count; start += chunk) {
    const std::size_t rc = std::min(chunk, count - start);
    const std::size_t len = nb * rc;
    for (std::size_t q = 0; q < rc; ++q) {
      const std::size_t i = row_at(start + q);
      rse[q] = r.se[i];
      rs[q] = r.s[i];
      rw1[q] = r.w1[i];
      rlp1[q] = r.lp1[i];
      if (r.two_sided) {
        rw2[q] = r.w2[i];
        rlp2[q] = r.lp2[i];
      }
    }
    for (std::size_t m = 0; m < nb; ++m)
      for (std::size_t q = 0; q < rc; ++q) x[m * rc + q] = rse[q] + rs[q] * delta[m];
    if (r.two_sided) {
      for (std::size_t v = 0; v < len; ++v) x2[v] = -x[v];
      simd_transcendental::ln_phi_poly_fill(std::span<double>(x2.data(), len));
    }
    simd_transcendental::ln_phi_poly_fill(std::span<double>(x.data(), len));
    // Rows outside, nodes inside: each P[m] still takes its rows in chunk order, and the nodes'
    // independent sums overlap in the pipeline.
    if (r.two_sided) {
      for (std::size_t q = 0; q < rc; ++q)
        for (std::size_t m = 0; m < nb; ++m)
          P[m] += rw1[q] * (x[m * rc + q] - rlp1[q]) + rw2[q] * (x2[m * rc + q] - rlp2[q]);
    } else {
      for (std::size_t q = 0; q < rc; ++q)
        for (std::size_t m = 0; m < nb; ++m) P[m] += rw1[q] * (x[m * rc + q] - rlp1[q]);
    }
  }
}

// Node-major row passes: every row at its own cluster's shift delta[c(i)], rows in order in
// blocks of 128, the result into partial[c(i)].
void scalar_stream(const ScalarRows& r, std::span<const std::uint32_t> cluster, std::size_t n,
                   std::span<const double> delta, std::span<double> partial) {
  std::array<double, kBlock> x;
  std::array<double, kBlock> p;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t rc = std::min(kBlock, n - start);
    for (std::size_t q = 0; q < rc; ++q) {
      const std::size_t i = start + q;
      x[q] = r.s[i] * delta[cluster[i]];
      p[q] = r.p[i];
    }
    eval_block(x, p, rc, r.bounded);
    for (std::size_t q = 0; q < rc; ++q) {
      const std::size_t i = start + q;
      partial[cluster[i]] -= r.a[i] * x[q] + r.b[i] * delta[cluster[i]];
    }
  }
}

void probit_stream(const ProbitRows& r, std::span<const std::uint32_t> cluster, std::size_t n,
                   std::span<const double> delta, std::span<double> partial) {
  std::array<double, kBlock> x;
  std::array<double, kBlock> x2;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t rc = std::min(kBlock, n - start);
    for (std::size_t q = 0; q < rc; ++q) {
      const std::size_t i = start + q;
      x[q] = r.se[i] + r.s[i] * delta[cluster[i]];
    }
    if (r.two_sided) {
      for (std::size_t q = 0; q < rc; ++q) x2[q] = -x[q];
      simd_transcendental::ln_phi_poly_fill(std::span<double>(x2.data(), rc));
    }
    simd_transcendental::ln_phi_poly_fill(std::span<double>(x.data(), rc));
    if (r.two_sided) {
      for (std::size_t q = 0; q < rc; ++q) {
        const std::size_t i = start + q;
        partial[cluster[i]] += r.w1[i] * (x[q] - r.lp1[i]) + r.w2[i] * (x2[q] - r.lp2[i]);
      }
    } else {
      for (std::size_t q = 0; q < rc; ++q) {
        const std::size_t i = start + q;
        partial[cluster[i]] += r.w1[i] * (x[q] - r.lp1[i]);
      }
    }
  }
}

// The two traversals, shared by both routes. Pass(rows-at, count, delta, nb, P) adds the fast
// rows; is_exact(i) tells an exact row; exact_count(j) > 0 when cluster j has one; collapsed(j)
// and collapsed_value(j, delta, pi) give the collapse. block bounds the (node, row) pairs of
// one cluster-major pass.
template <class Pass, class Stream, class IsExact, class ExactCount, class Collapsed,
          class CollapsedTerm>
void traverse(const FastInputs& in, Pair pair, const Table& t, const agq::ClusterRowIndex* index,
              std::span<const std::uint32_t> exact_rows, Slices sl, bool any_uncollapsed,
              Pass pass, Stream stream, IsExact is_exact, ExactCount exact_count, Collapsed collapsed,
              CollapsedTerm collapsed_term, std::size_t block = kBlock) {
  const std::size_t g = in.g;
  const std::size_t k = t.k;
  if (index != nullptr) {
    std::array<double, agq::kGhMaxNodes> delta{};
    std::array<double, agq::kGhMaxNodes> P{};
    for (std::size_t j = 0; j < g; ++j) {
      const double step = kSqrt2 / in.factors[j];
      const double u = in.modes[j];
      double S = 0.0;
      if (collapsed(j)) {
        for (std::size_t m = 0; m < k; ++m) {
          const double a = t.node[m].z * step;
          const double d = in.lambda * a;
          const double pi = -a * (u + 0.5 * a);
          S += std::exp(pi - collapsed_term(j, d) + t.node[m].lw);
        }
        sl.sums[j] = S;
        continue;
      }
      const std::span<const std::uint32_t> rows = index->rows_of(j);
      const std::size_t nj = rows.size();
      const std::size_t batch =
          nj <= block ? std::min(block / std::max<std::size_t>(nj, 1), std::max<std::size_t>(k, 1))
                      : 1;
      for (std::size_t m0 = 0; m0 < k; m0 += batch) {
        const std::size_t nb = std::min(batch, k - m0);
        for (std::size_t m = 0; m < nb; ++m) {
          const double a = t.node[m0 + m].z * step;
          delta[m] = in.lambda * a;
          P[m] = -a * (u + 0.5 * a);
        }
        pass([&](std::size_t q) { return static_cast<std::size_t>(rows[q]); }, nj, delta.data(),
             nb, P.data());
        for (std::size_t m = 0; m < nb; ++m) {
          if (exact_count(j))
            for (const std::uint32_t i : rows)
              if (is_exact(i)) P[m] -= exact_term(in, pair, i, t.node[m0 + m].z);
          S += std::exp(P[m] + t.node[m0 + m].lw);
        }
      }
      sl.sums[j] = S;
    }
    return;
  }
  // Node by node: slice 1 holds delta_jk, slice 2 the partial sums.
  for (std::size_t m = 0; m < k; ++m) {
    for (std::size_t j = 0; j < g; ++j) {
      const double a = t.node[m].z * (kSqrt2 / in.factors[j]);
      const double d = in.lambda * a;
      const double pi = -a * (in.modes[j] + 0.5 * a);
      sl.spread[j] = d;
      sl.range[j] = collapsed(j) ? pi - collapsed_term(j, d) : pi;
    }
    if (any_uncollapsed) stream(std::span<const double>(sl.spread), sl.range);
    for (const std::uint32_t i : exact_rows)
      sl.range[in.cluster[i]] -= exact_term(in, pair, i, t.node[m].z);
    for (std::size_t j = 0; j < g; ++j) sl.sums[j] += std::exp(t.node[m].lw + sl.range[j]);
  }
}

}  // namespace

Route route_of(spec::Family family) {
  switch (family::detail::pair_of(family)) {
    case Pair::Logit:
    case Pair::NegativeBinomial:
      return Route::Bounded;
    case Pair::Poisson:
    case Pair::GammaLog:
      return Route::Unbounded;
    case Pair::Probit:
      return Route::Probit;
    default:
      return Route::None;
  }
}

SplitRows split_rows(std::vector<double>& buffer, std::size_t n, std::size_t e) {
  if (buffer.size() < 4 * n + e) buffer.resize(4 * n + e, 0.0);
  double* p = buffer.data();
  return {{p, n}, {p + n, n}, {p + 2 * n, n}, {p + 3 * n, n}, {p + 4 * n, e}};
}

void scalar_sums(const FastInputs& in, bool bounded, const agq::ClusterRowIndex* index,
                 std::vector<double>& row_scratch, std::vector<std::uint32_t>& exact_rows,
                 std::span<double> work) {
  check_inputs(in);
  const Pair pair = family::detail::pair_of(in.family);
  const double bound = kind_bound(pair);
  const std::size_t n = in.n;
  const std::size_t g = in.g;
  const Table t = table_of(in.rule);
  const Slices sl = slices_of(work, g);
  for (std::size_t j = 0; j < g; ++j) {
    const double d = t.zmax * (std::fabs(in.lambda) * kSqrt2) * (1.0 / in.factors[j]);
    sl.spread[j] = d;
    sl.range[j] = bounded ? d : std::expm1(d);
  }
  const SplitRows rows = split_rows(row_scratch, n, 4 * g);
  const std::span<double> count = rows.e.subspan(0, g);
  const std::span<double> A = rows.e.subspan(g, g);
  const std::span<double> B = rows.e.subspan(2 * g, g);
  const std::span<double> M = rows.e.subspan(3 * g, g);  // then the collapse flag
  std::fill(count.begin(), count.end(), 0.0);
  if (!bounded) {
    std::fill(A.begin(), A.end(), 0.0);
    std::fill(B.begin(), B.end(), 0.0);
    std::fill(M.begin(), M.end(), 0.0);
  }
  exact_rows.clear();
  // Logit: e^-|eta| of every row into the p column first, by the 2-lane exponential a block at a
  // time (the library exponential per row was a fifth of the node sums at 7 nodes); beyond
  // |eta| = 700, outside the kernel's domain, the library's.
  const bool logit = pair == Pair::Logit;
  if (logit) {
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t rc = std::min(kBlock, n - start);
      const std::span<double> e = rows.b.subspan(start, rc);
      for (std::size_t q = 0; q < rc; ++q) e[q] = std::clamp(-std::fabs(in.eta[start + q]), -700.0, 0.0);
      simd_transcendental::exp_fill(e);
      for (std::size_t q = 0; q < rc; ++q)
        if (std::fabs(in.eta[start + q]) > 700.0) e[q] = std::exp(-std::fabs(in.eta[start + q]));
    }
  }
  // The row loop once per pair, so that the coefficients of the pair are inlined.
  const auto classify = [&](auto pair_constant) {
    constexpr Pair kPair = decltype(pair_constant)::value;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t j = in.cluster[i];
      const double d = sl.spread[j];
      const double ae = std::fabs(in.eta[i]);
      bool fast = d <= kSpreadLimit && (ae + d) * kOnePlus < bound;
      Coefs c{0.0, 0.0, 0.0, 0.0};
      if (fast) {
        c = coefficients(kPair, in.y[i], in.prior_weights[i], in.eta[i], in.mu[i], in.shape,
                         kPair == Pair::Logit ? rows.b[i] : 0.0);
        fast = std::fabs(c.b) * d + std::fabs(c.a) * sl.range[j] <= kMagnitudeLimit;
      }
      if (fast) {
        rows.a[i] = c.a;
        rows.b[i] = c.p;
        rows.c[i] = c.s;
        rows.d[i] = c.b;
        if (!bounded) {
          A[j] += c.a;
          B[j] += c.b;
        }
      } else {
        rows.a[i] = rows.b[i] = rows.c[i] = rows.d[i] = 0.0;
        exact_rows.push_back(static_cast<std::uint32_t>(i));
        count[j] += 1.0;
      }
      if (!bounded && ae > M[j]) M[j] = ae;
    }
  };
  switch (pair) {
    case Pair::Logit:
      classify(std::integral_constant<Pair, Pair::Logit>{});
      break;
    case Pair::NegativeBinomial:
      classify(std::integral_constant<Pair, Pair::NegativeBinomial>{});
      break;
    case Pair::Poisson:
      classify(std::integral_constant<Pair, Pair::Poisson>{});
      break;
    default:
      classify(std::integral_constant<Pair, Pair::GammaLog>{});
      break;
  }
  bool any_uncollapsed = bounded;
  if (!bounded) {
    for (std::size_t j = 0; j < g; ++j) {
      const bool c = count[j] == 0.0 && std::isfinite(A[j]) && M[j] + sl.spread[j] <= kCollapseLimit &&
                     std::isfinite(B[j]);
      M[j] = c ? 1.0 : 0.0;
      if (!c) any_uncollapsed = true;
    }
    if (index == nullptr && n > 0 && any_uncollapsed)
      for (std::size_t i = 0; i < n; ++i)
        if (M[in.cluster[i]] == 1.0) rows.a[i] = rows.b[i] = rows.c[i] = rows.d[i] = 0.0;
  }
  const double sign = pair == Pair::Poisson ? 1.0 : -1.0;
  const ScalarRows sr{rows.a, rows.b, rows.c, rows.d, bounded};
  traverse(
      in, pair, t, index, exact_rows, sl, any_uncollapsed,
      [&](auto row_at, std::size_t cnt, const double* delta, std::size_t nb, double* P) {
        scalar_pass(sr, row_at, cnt, delta, nb, P);
      },
      [&](std::span<const double> delta, std::span<double> partial) {
        scalar_stream(sr, in.cluster, n, delta, partial);
      },
      [&](std::size_t i) { return rows.c[i] == 0.0; },
      [&](std::size_t j) { return count[j] > 0.0; },
      [&](std::size_t j) { return !bounded && M[j] == 1.0; },
      [&](std::size_t j, double d) { return A[j] * std::expm1(sign * d) + d * B[j]; },
      kScalarBlock);
}

void probit_sums(const FastInputs& in, const agq::ClusterRowIndex* index,
                 std::vector<double>& row_scratch, std::vector<std::uint32_t>& exact_rows,
                 std::span<double> work) {
  check_inputs(in);
  const std::size_t n = in.n;
  const std::size_t g = in.g;
  const Table t = table_of(in.rule);
  const Slices sl = slices_of(work, g);
  for (std::size_t j = 0; j < g; ++j)
    sl.spread[j] = t.zmax * (std::fabs(in.lambda) * kSqrt2) * (1.0 / in.factors[j]);
  if (row_scratch.size() < 6 * n) row_scratch.resize(6 * n, 0.0);
  double* base = row_scratch.data();
  const std::span<double> se(base, n), s(base + n, n), w1(base + 2 * n, n), w2(base + 3 * n, n),
      lp1(base + 4 * n, n), lp2(base + 5 * n, n);
  // Slice 2 (no range on this route) counts the exact rows of each cluster.
  std::fill(sl.range.begin(), sl.range.end(), 0.0);
  exact_rows.clear();
  bool two_sided = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t j = in.cluster[i];
    if ((sl.spread[j] + std::fabs(in.eta[i])) * kOnePlus < kProbitBound) {
      const double y = in.y[i];
      const double w = in.prior_weights[i];
      // Selections without branches: binary responses follow no pattern.
      const bool minus = y < 0.5;  // NaN reads as +1
      const double si = pick(minus, -1.0, 1.0);
      const double wy = w * y;
      const double wn = w * (1.0 - y);
      se[i] = si * in.eta[i];
      s[i] = si;
      w1[i] = pick(minus, wn, wy);
      w2[i] = pick(minus, wy, wn);
      two_sided |= w2[i] != 0.0;
    } else {
      se[i] = s[i] = w1[i] = w2[i] = 0.0;
      exact_rows.push_back(static_cast<std::uint32_t>(i));
      sl.range[j] += 1.0;
    }
  }
  // ln Phi at the mode by the kernel of the node blocks, so that a node with delta = 0 cancels
  // exactly. The rows' values lie in (-37, 37), where it is within 2 ulp (or far below 1e-22
  // absolute in the right tail).
  std::copy_n(se.begin(), n, lp1.begin());
  simd_transcendental::ln_phi_poly_fill(lp1);
  if (two_sided) {
    for (std::size_t i = 0; i < n; ++i) lp2[i] = -se[i];
    simd_transcendental::ln_phi_poly_fill(lp2);
  }
  // The exact counts in slice 2 are read by the cluster-major traversal only; the node-major
  // one reuses the slice and takes its exact rows from the list.
  const ProbitRows pr{se, s, w1, w2, lp1, lp2, two_sided};
  const std::span<const double> exact_count(sl.range);
  traverse(
      in, Pair::Probit, t, index, exact_rows, sl, true,
      [&](auto row_at, std::size_t cnt, const double* delta, std::size_t nb, double* P) {
        probit_pass(pr, row_at, cnt, delta, nb, P);
      },
      [&](std::span<const double> delta, std::span<double> partial) {
        probit_stream(pr, in.cluster, n, delta, partial);
      },
      [&](std::size_t i) { return s[i] == 0.0; },
      [&](std::size_t j) { return exact_count[j] > 0.0; },
      [](std::size_t) { return false; }, [](std::size_t, double) { return 0.0; });
}

void vector_sums(const VectorInputs& in, const agq::ClusterRowIndex& index,
                 std::vector<double>& row_scratch, std::span<double> sums) {
  const std::size_t n = in.n;
  const std::size_t q = in.q;
  if (q < 2 || q > 3) throw Fault("agq_fast::vector_sums: q outside 2..3");
  if (in.eta.size() < n || in.mu.size() < n || in.y.size() < n || in.prior_weights.size() < n ||
      in.eta_fixed.size() < n || in.slopes.size() < n * (q - 1) || in.modes.size() < in.g * q ||
      in.factors.size() < in.g * q * q || sums.size() < in.g)
    throw Fault("agq_fast::vector_sums: inputs shorter than n rows or G clusters");
  const Pair pair = family::detail::pair_of(in.family);
  const double bound = kind_bound(pair);
  const bool bounded = pair == Pair::Logit || pair == Pair::NegativeBinomial;
  // After the four coefficient columns: each exact row's eta at the mode (Lambda u_j read
  // against its (1, slopes)) and its unit deviance at the solve's eta and mean, which every grid
  // point of its cluster reads, and the most its term can raise a point's log summand: its
  // deviance at a point is at least 0 (and a count's part below the clamp at least 0 there), so
  // at most (1/2) pw d at the mode plus pw y (-700 - eta) where the mode is below the clamp.
  const SplitRows rows = split_rows(row_scratch, n, 3 * n);
  const std::span<double> mode_eta = rows.e.first(n);
  const std::span<double> mode_dev = rows.e.subspan(n, n);
  const std::span<double> mode_rise = rows.e.subspan(2 * n, n);
  const auto zrow = [&](std::size_t i, std::size_t k) {
    return k == 0 ? 1.0 : in.slopes[i * (q - 1) + k - 1];
  };
  std::array<double, kBlock> x;
  std::array<double, kBlock> p;
  std::array<double, kBlock> dl;
  for (std::size_t j = 0; j < in.g; ++j) {
    const double* L = in.factors.data() + j * q * q;
    const double* u = in.modes.data() + j * q;
    const std::span<const std::uint32_t> members = index.rows_of(j);
    // Classify the cluster's rows: w = sqrt(2) L^-1 Lambda' z_i, |delta| <= zmax |w|_1.
    bool any_exact = false;
    double rise_total = 0.0;  // the exact rows' mode_rise summed
    for (const std::uint32_t i : members) {
      std::array<double, 3> lw{};
      for (std::size_t c = 0; c < q; ++c) {
        double t = 0.0;
        for (std::size_t r = c; r < q; ++r) t += in.lambda[r * q + c] * zrow(i, r);
        lw[c] = t;
      }
      double d = 0.0;
      for (std::size_t r = 0; r < q; ++r) {
        double t = lw[r];
        for (std::size_t c = 0; c < r; ++c) t -= L[r * q + c] * lw[c];
        lw[r] = t / L[r * q + r];
        d += std::fabs(lw[r]);
      }
      d = in.zmax * (d * kSqrt2);
      const double range = bounded ? d : std::expm1(d);
      bool fast = d <= kSpreadLimit && (std::fabs(in.eta[i]) + d) * kOnePlus < bound;
      Coefs cf{0.0, 0.0, 0.0, 0.0};
      if (fast) {
        cf = coefficients(pair, in.y[i], in.prior_weights[i], in.eta[i], in.mu[i], in.shape,
                          pair == Pair::Logit ? std::exp(-std::fabs(in.eta[i])) : 0.0);
        fast = std::fabs(cf.b) * d + std::fabs(cf.a) * range <= kMagnitudeLimit;
      }
      if (!fast) {
        cf = {0.0, 0.0, 0.0, 0.0};
        any_exact = true;
        double eta = in.eta_fixed[i];
        for (std::size_t r = 0; r < q; ++r) {
          double b = 0.0;
          for (std::size_t c = 0; c <= r; ++c) b += in.lambda[r * q + c] * u[c];
          eta += b * zrow(i, r);
        }
        mode_eta[i] = eta;
        mode_dev[i] = family::dev_resid_at(in.family, in.shape, in.y[i], in.eta[i], in.mu[i]);
        double rise = 0.5 * in.prior_weights[i] * mode_dev[i];
        if ((pair == Pair::Poisson || pair == Pair::NegativeBinomial) && in.y[i] > 0.0)
          rise += in.prior_weights[i] * in.y[i] * std::max(-700.0 - eta, 0.0);
        mode_rise[i] = rise;
        rise_total += rise;
      }
      rows.a[i] = cf.a;
      rows.b[i] = cf.p;
      rows.c[i] = cf.s;
      rows.d[i] = cf.b;
    }
    const std::size_t nj = members.size();
    const std::size_t batch =
        nj <= kBlock ? std::min(kBlock / std::max<std::size_t>(nj, 1), in.n_points) : 1;
    const std::size_t chunk = std::max<std::size_t>(1, kBlock / std::max<std::size_t>(batch, 1));
    double S = 0.0;
    std::array<std::array<double, 3>, kBlock> cvec;  // Lambda b-offset per point of the batch
    std::array<double, kBlock> P;
    for (std::size_t g0 = 0; g0 < in.n_points; g0 += batch) {
      const std::size_t nb = std::min(batch, in.n_points - g0);
      for (std::size_t m = 0; m < nb; ++m) {
        const double* z = in.grid.data() + (g0 + m) * (q + 1);
        std::array<double, 3> v{};
        for (std::size_t r = q; r-- > 0;) {
          double t = z[r];
          for (std::size_t c = r + 1; c < q; ++c) t -= L[c * q + r] * v[c];
          v[r] = t / L[r * q + r];
        }
        for (std::size_t r = 0; r < q; ++r) v[r] *= kSqrt2;
        double pi = 0.0;
        for (std::size_t r = 0; r < q; ++r) pi -= v[r] * (u[r] + 0.5 * v[r]);
        for (std::size_t r = 0; r < q; ++r) {
          double t = 0.0;
          for (std::size_t c = 0; c <= r; ++c) t += in.lambda[r * q + c] * v[c];
          cvec[m][r] = t;
        }
        P[m] = pi;
      }
      for (std::size_t start = 0; start < nj; start += chunk) {
        const std::size_t rc = std::min(chunk, nj - start);
        for (std::size_t m = 0; m < nb; ++m)
          for (std::size_t t = 0; t < rc; ++t) {
            const std::size_t i = members[start + t];
            double delta = cvec[m][0];
            for (std::size_t r = 1; r < q; ++r) delta += cvec[m][r] * zrow(i, r);
            dl[m * rc + t] = delta;
            x[m * rc + t] = rows.c[i] * delta;
            p[m * rc + t] = rows.b[i];
          }
        eval_block(x, p, nb * rc, bounded);
        for (std::size_t m = 0; m < nb; ++m)
          for (std::size_t t = 0; t < rc; ++t) {
            const std::size_t i = members[start + t];
            P[m] -= rows.a[i] * x[m * rc + t] + rows.d[i] * dl[m * rc + t];
          }
      }
      for (std::size_t m = 0; m < nb; ++m) {
        const double lw = in.grid[(g0 + m) * (q + 1) + q];
        if (any_exact) {
          // Once the rows still to come cannot lift the point's summand back above the
          // exponential's underflow, its share is 0 whatever they add: they are not evaluated
          // (at standard deviations in the hundreds one row's term puts most points there). A
          // NaN anywhere fails the test and every row is evaluated. The running difference
          // of the rises carries their sum's rounding (2^-52 of it a row, rises of 1e20 from
          // heavy prior weights): the test keeps 2^-40 of the sum in hand.
          double rise = rise_total;
          const double slack = 0x1p-40 * rise_total;
          for (const std::uint32_t i : members) {
            if (rows.c[i] != 0.0) continue;
            if (P[m] + lw + rise + slack < kUnderflow) {
              P[m] = -std::numeric_limits<double>::infinity();
              break;
            }
            rise -= mode_rise[i];
            double delta = cvec[m][0];
            for (std::size_t r = 1; r < q; ++r) delta += cvec[m][r] * zrow(i, r);
            const double at_mode = mode_eta[i];
            double eta = at_mode + delta;
            // A count below the clamp: pw y (-700 - eta) on top, at the node and the mode alike.
            double below = 0.0;
            if ((pair == Pair::Poisson || pair == Pair::NegativeBinomial) && in.y[i] > 0.0)
              below = in.prior_weights[i] * in.y[i] *
                      (std::max(-700.0 - eta, 0.0) - std::max(-700.0 - at_mode, 0.0));
            if (pair != Pair::Logit) eta = std::clamp(eta, -700.0, 700.0);
            const double mu = family::link_inv(in.family, eta);
            const double dev = family::dev_resid_at(in.family, in.shape, in.y[i], eta, mu);
            P[m] -= 0.5 * in.prior_weights[i] * (dev - mode_dev[i]) + below;
          }
        }
        // A point far below the mode adds exactly 0; the library's exponential would reach that
        // 0 by its underflow path, which sets errno and costs many times an ordinary call (most
        // points of a cluster whose standard deviations are in the hundreds lie there).
        const double lp = P[m] + lw;
        if (!(lp < kUnderflow)) S += std::exp(lp);
      }
    }
    sums[j] = S;
  }
}

}  // namespace veltra::glmm::agq_fast
