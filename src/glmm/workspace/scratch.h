// glmm::workspace scratch records and the small utilities of the GLMM workspace.
//
// - `PirlsScratch<T>`: the working state of one blocked inner solve (penalized IRLS) over the
//   number type T: per-row eta, mu, working weights and the fixed part of eta, the rows of
//   Z Lambda, Lambda itself, the spherical modes u (kept between solves as the warm start), the
//   per-group blocks and right-hand sides, and the quadrature work area. The workspace keeps one
//   over doubles; the exact-derivative routes build their own over `dual::Dual` and
//   `dual::HyperDual` with `for_shape`.
// - `glmm_block_solve`: A x = b for a small SPD block from its Cholesky factor as
//   `linalg::block_chol` leaves it.
// - `fill_z_f64`, `tail_components`, `packed_m_theta_deriv`: per-row random-effect covariates,
//   connected components of the crossed tail, one row of dM/dtheta of the packed layout.
// - `PackedScratch::unused`, `BetaScale::make` (the neutral fixed-effect scaling), `nan_matrix`.
//
// Reference: Bates, Maechler, Bolker & Walker, "Fitting linear mixed-effects models using lme4",
// J. Stat. Softw. 67 (2015), section 3 (spherical random effects u, b = Lambda u, and the
// penalized system I + Lambda'Z'WZ Lambda); the union-find with path halving of
// `tail_components` is Tarjan & van Leeuwen, J. ACM 31 (1984).
//
// Memory: every record owns its buffers, sized once per model shape; nothing here allocates after
// construction. Index checks throw `Fault`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "fault.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "lmm/kernel/design_qr.h"
#include "scalar/scalar.h"
#include "linalg/dense_llt.h"
#include "sparse/tail.h"

namespace veltra::glmm::workspace {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Length of the adaptive-quadrature work area for g groups of q effects and nagq nodes:
// 7g for q <= 1, (q + 1) nagq^q + 2g otherwise; at least 1.
std::size_t agq_len(std::size_t g, std::size_t q, std::size_t nagq);

template <scalar::Scalar T>
struct PirlsScratch {
  std::vector<T> eta;        // n: linear predictor
  std::vector<T> mu;         // n: means
  std::vector<T> weights;    // n: working weights (Fisher, or observed where the solve says)
  std::vector<T> eta_fixed;  // n: X beta + offset
  std::vector<T> row_aux;    // n: spare per-row vector, unused by the blocked solve
  std::vector<T> zl_rows;    // n*q: row i's Lambda' z_i at i*q .. i*q + q - 1
  std::vector<T> lambda;     // q*q: Lambda, entry (i, j) at i*q + j, zeros above the diagonal
  std::vector<T> u;          // max(gq, 1): the modes, q per group; the warm start of every solve
  std::vector<T> u_prev;     // max(gq, 1): modes at the last accepted evaluation
  std::vector<T> rhs;        // max(gq, 1): per-group right-hand sides, then the Newton step
  std::vector<T> blocks;     // max(q*q*g, 1): per-group blocks, then their Cholesky factors
  std::vector<T> agq_work;   // agq_len(g, q, nagq)
  std::vector<double> x_rows;        // row-major copy of X for the profiled fixed effects
  std::vector<double> border_rows;   // per-group coupling rows of the profiled fixed effects
  std::vector<double> pass_values;   // probit and cloglog: the per-row values the profiled
                                     // solve's kernels share within a pass
  std::vector<double> agq_values;    // per-cluster values of the quadrature over doubles
  std::vector<std::uint32_t> agq_clusters;
  double last_pdev = kNaN;  // penalized deviance of the last Laplace evaluation

  // Every number zero, the double-only vectors empty, last_pdev NaN.
  static PirlsScratch for_shape(std::size_t n, std::size_t gq, std::size_t q, std::size_t g,
                                std::uint8_t nagq) {
    const T zero = scalar::constant<T>(0.0);
    const auto at_least_1 = [](std::size_t v) { return v < 1 ? std::size_t{1} : v; };
    PirlsScratch s;
    s.eta.assign(n, zero);
    s.mu.assign(n, zero);
    s.weights.assign(n, zero);
    s.eta_fixed.assign(n, zero);
    s.row_aux.assign(n, zero);
    s.zl_rows.assign(n * q, zero);
    s.lambda.assign(q * q, zero);
    s.u.assign(at_least_1(gq), zero);
    s.u_prev.assign(at_least_1(gq), zero);
    s.rhs.assign(at_least_1(gq), zero);
    s.blocks.assign(at_least_1(q * q * g), zero);
    s.agq_work.assign(agq_len(g, q, nagq), zero);
    return s;
  }
};

// Solves L L' x = b in place for a k x k factor L held row-major in the lower triangle
// (L(i, j), j <= i, at i*k + j; positions above the diagonal are never read). Forward then back
// substitution, each dividing by the pivot itself (no reciprocal), inner sums in ascending j:
// the result is reproducible bit for bit. No pivot test: a zero pivot gives inf or NaN.
// A factor shorter than k*k or b shorter than k is a Fault at the first index beyond its end.
template <scalar::Scalar T>
void glmm_block_solve(std::span<const T> factor, std::size_t k, std::span<T> b) {
  const auto f = [&](std::size_t pos) -> const T& {
    if (pos >= factor.size()) throw Fault("glmm_block_solve: factor index out of range");
    return factor[pos];
  };
  const auto x = [&](std::size_t pos) -> T& {
    if (pos >= b.size()) throw Fault("glmm_block_solve: right-hand side index out of range");
    return b[pos];
  };
  for (std::size_t i = 0; i < k; ++i) {
    T s = x(i);
    for (std::size_t j = 0; j < i; ++j) s = s - f(i * k + j) * x(j);
    x(i) = s / f(i * k + i);
  }
  for (std::size_t i = k; i-- > 0;) {
    T s = x(i);
    for (std::size_t j = i + 1; j < k; ++j) s = s - f(j * k + i) * x(j);
    x(i) = s / f(i * k + i);
  }
}

// A zero-initialised block of doubles aligned to 64 bytes, for factorization scratch.
class AlignedDoubles {
 public:
  AlignedDoubles() = default;
  // Room for the smallest multiple of 8 doubles that is at least `count` (at least 8).
  explicit AlignedDoubles(std::size_t count);
  std::span<double> span() { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  const double* data() const { return data_.get(); }

 private:
  struct Free {
    void operator()(double* p) const { std::free(p); }
  };
  std::unique_ptr<double, Free> data_;
  std::size_t size_ = 0;
};

// The sparse form of the packed-row system, for 256 modes and more: the lower triangle of
// I + Lambda'Z'WZ Lambda on a pattern fixed once per set of group codes (every diagonal entry and
// every pair of modes that share a row), factored by `sparse::TailFactor`: an
// approximate-minimum-degree ordering and the symbolic analysis once, then per Newton step a
// sparse up-looking factorisation of the leading columns and a dense one of the trailing block
// that crossed groupings fill (after the primary clusters are eliminated the levels of the other
// groupings are coupled almost completely). Values are scattered straight into the factor's
// value buffer, so nothing is copied, permuted or allocated per factorisation.
//   pair_pos[i*m(m+1)/2 + k]   value position in `factor` that the k-th slot pair (a, b), a <= b
//                              in the order (0,0), (0,1) .. (0,m-1), (1,1) .. of row i feeds
//                              (the slots of a row feed distinct modes: one entry per pair)
//   diag_pos[k]                value position of diagonal entry (k, k)
// factor_ok is true only while `factor` holds a valid factor with a finite log-determinant.
//
// When eliminating the levels of one grouping first (its block is block diagonal: a row meets
// one level of each grouping) leaves a tail (every other mode) small enough to be held dense,
// and that costs fewer multiply-adds than the general sparse factor, the factor is instead the
// Schur form `PackedSchur`, with the values in its buffer. The Schur form works in its own
// order of the modes: the eliminated grouping's column k of level l at l + k G (the primary
// grouping's own order), then the other modes, the tail, in the order of their factorisation:
// the tail modes eliminated one at a time first (fewest neighbours first), then the rest in
// increasing index.
struct PackedSchur {
  std::size_t groups = 0, d = 0, t = 0;  // G clusters of d modes; T tail modes (index - G d)
  std::size_t term = 0;                   // the eliminated grouping: 0 primary, 1 + t extra t
  std::vector<std::uint32_t> order;       // mode -> Schur-order index; empty: the same
  std::vector<double> work;               // n_modes: one vector moved into the Schur order
  std::vector<std::uint32_t> ptr;         // G + 1: cluster c's tail list at idx[ptr[c] .. ptr[c+1])
  std::vector<std::uint32_t> idx;         // tail indices, ascending within each cluster
  // values: the G cluster blocks (d x d, lower, row-major), then per cluster its d coupling rows
  // (row r of cluster c at d ptr[c] + r k_c, k_c its list length), then the tail's diagonal as
  // the rows fill it (T values side by side, where the rows' scattered sums stay in cache; the
  // factorisation copies them into the tail first), then the tail (T x T,
  // column-major, lower triangle). Factorising overwrites them with L_c, W_c = L_c^-1 B_c and
  // the factor of T - sum W_c'W_c (of its lead columns only the diagonal: their rows' values
  // are in lead_vals).
  std::vector<double> values;
  std::size_t coupling_at = 0, diag_at = 0, tail_at = 0;
  std::vector<double> panel;  // T x kSchurPanel: gathered rows of the W_c
  // The tail's first `lead` columns are eliminated one at a time on their own rows (the tail
  // indices at lead_idx[lead_ptr[j] .. lead_ptr[j+1]), ascending, all > j) before the dense
  // factorisation of the trailing T - lead block; their other entries are never read.
  // The dense block's columns take the lead columns' updates column by column (each column
  // then stays in cache): column lead + c from the entries lead_at[lead_cptr[c] .. lead_cptr[c+1])
  // of lead_idx, one per lead column j that has a row there (lead_of gives j).
  std::size_t lead = 0;
  std::vector<std::uint32_t> lead_ptr;  // lead + 1
  std::vector<std::uint32_t> lead_idx;
  std::vector<double> lead_vals;  // the lead columns' factor values below the diagonal, as lead_idx
  std::vector<std::uint32_t> lead_cptr, lead_at, lead_of;
  // Per entry of lead_at: 1 when its lead column j and column j + 1 are twins (j + 1's rows are
  // j's but j + 1 itself), whose entry then follows it and which it updates along with its own.
  std::vector<std::uint8_t> lead_twin;
  linalg::DenseLlt llt;
};
inline constexpr std::size_t kSchurPanel = 64;

struct PackedSparse {
  static constexpr std::uint32_t kNoPair = std::numeric_limits<std::uint32_t>::max();
  std::optional<PackedSchur> schur;  // the Schur form, when chosen; `factor` is then unused
  sparse::TailFactor factor;
  Eigen::MatrixXd no_rhs;  // n_modes x 0: the factorisation carries no right-hand side
  std::vector<std::uint32_t> pair_pos;
  std::vector<std::uint32_t> diag_pos;
  // n: the working weights of the rows at the point of the factor that a packed solve holds;
  // its later Newton steps reuse that factor while the weights stay close to these.
  std::vector<double> factor_weights;
  bool factor_ok = false;
  std::size_t factorisations = 0;  // numeric factorisations since the layout was built
  // The estimated work of one numeric factorisation of the form chosen (Schur or general), in
  // multiply-adds of the dense kernel: what the standard errors weigh their routes by.
  double factor_work = 0.0;
};

// Scratch of the packed-row layout. Layouts other than the packed one carry the empty value.
struct PackedScratch {
  std::vector<std::size_t> lambda_offsets;  // per extra grouping: first entry in lambda_values
  std::vector<double> lambda_values;
  std::vector<std::uint32_t> cols;          // per row and slot: the mode index (max = none)
  std::vector<double> m_vals;               // per row and slot: the Z Lambda value
  Eigen::MatrixXd system;
  Eigen::MatrixXd factor;
  AlignedDoubles factor_mem;
  std::size_t stride = 0;  // slots per row
  std::unique_ptr<PackedSparse> sparse;  // present exactly when there are 256 modes or more

  // Every vector empty, both matrices 0 x 0, 8 aligned doubles (64 bytes), stride 0.
  static PackedScratch unused();
};

// The fixed-effect search scaling: in force only once enabled.
struct BetaScale {
  lmm::kernel::DesignQr qr;
  std::vector<double> scale;     // p: diagonal search scale
  std::vector<double> set_work;  // p
  std::vector<double> eval_buf;  // k: evaluation buffer of the joint objectives
  bool enabled = false;

  // The neutral scaling for p fixed effects and a parameter vector of k entries: identity basis,
  // unit scale, zero buffers, disabled.
  static BetaScale make(std::size_t p, std::size_t k);

  // Search coordinates z = S U beta with (S U)'(S U) = X'WX / W over the first n rows
  // (beta_scale.cpp). n = 0 or a total weight that is not a positive finite number leaves the
  // scaling disabled.
  void set(linalg::MatView design, std::span<const double> weights, std::size_t n);
  // The same map from the information of the profiled fixed effects: l is the lower Cholesky
  // factor of the border S = X'WX - B'H^-1 B that the last profile step of a plain-profile
  // solve left (S = L L', so R = L' up to the signs of its rows), total the sum of the prior
  // weights. The strict upper triangle of l is zeroed first. False with the scaling disabled
  // when total is not a positive finite number, and false with the identity basis and the
  // scaling disabled when a diagonal entry of L is zero or not finite: no earlier scale stays in
  // force. A view with more rows than columns is a Fault.
  bool set_info(linalg::MutMatView l, double total);
  // v <- S U v on the first p entries; nothing while disabled.
  void to_search(std::span<double> v) const;
  // The inverse: v <- U^-1 S^-1 v on the first p entries; nothing while disabled.
  void from_search(std::span<double> v) const;
};

// An m x m matrix with every entry a quiet NaN.
Eigen::MatrixXd nan_matrix(std::size_t m);

// Copies the random-effect slope values of every row into dest, row-major: for row i, the
// primary grouping's slope columns, then each extra grouping's slope columns, in declaration
// order (the intercepts are 1 and are not stored). With w values per row, row i fills
// dest[i*w .. i*w + w - 1]. Out-of-range rows or columns of m, or a short dest, are Faults.
void fill_z_f64(const lmm::LmmGroupings& groupings, linalg::MatView m, std::span<double> dest,
                std::size_t n);

// Connected components of the crossed tail: every adjacency list (col_ids[list_starts[i] ..
// list_starts[i + 1]]) joins its columns. Returns k; comp[t] is the component of column t,
// numbered by smallest member; component c lists its columns ascending at
// members[comp_start[c] .. comp_start[c + 1]]. Short outputs or out-of-range ids are Faults.
std::size_t tail_components(std::span<const std::uint32_t> col_ids,
                            std::span<const std::uint32_t> list_starts, std::size_t t_count,
                            std::span<std::uint32_t> comp, std::span<std::uint32_t> comp_start,
                            std::span<std::uint32_t> members);

// Row b of dM/dtheta_a for the packed layout, M = Z Lambda: buf gets the q primary and np nested
// columns (zeros but the one that parameter a moves), extra_out the crossed extra groupings'
// entries (1 for the one that a belongs to); with only_active, only groupings with theta != 0
// take a slot. nested_levels holds one level list per parameter after the primary block.
void packed_m_theta_deriv(const lmm::LmmGroupings& groupings, std::size_t a,
                          std::span<const double> theta, bool only_active,
                          std::span<const double> slopes,
                          std::span<const std::vector<std::uint32_t>> nested_levels,
                          std::span<const std::uint32_t> cluster, std::size_t b,
                          std::span<double> buf, std::span<double> extra_out);

}  // namespace veltra::glmm::workspace
