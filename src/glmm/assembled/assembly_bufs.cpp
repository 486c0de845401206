/*
 * Sizes and zero-fills the working memory that the gradient assembly writes into, so the assembly
 * itself need not allocate. Both `for_shape_coup` overloads go through `build`, which lays out
 * either cluster blocks with a crossed tail or, when k > 0, the packed-row form. `fits_shape`
 * recomputes the same lengths to tell whether existing buffers can be reused. `RowBlockBufs`
 * starts nearly empty and must be grown by `ensure` before rows are put in it.
 */
#include "glmm/assembled/assembly_bufs.h"

#include <algorithm>

#include "dual/dual.h"
#include "glmm/assembled/dual_step.h"

namespace veltra::glmm::assembled {
namespace {

std::uint64_t at_least_1(std::uint64_t v) { return v < 1 ? 1 : v; }

template <scalar::Scalar S>
AssemblyBufs<S> build(std::uint64_t p, std::uint64_t h, std::uint64_t n, std::uint64_t g,
                      std::uint64_t d, std::uint64_t t, bool observed, std::uint64_t k,
                      std::optional<std::uint64_t> capacity) {
  const S zero = scalar::constant<S>(0.0);
  AssemblyBufs<S> b;
  if (k > 0) {
    // The packed-row layout has no cluster blocks and no tail.
    PackedAsmBufs<S>& pk = b.packed;
    pk.hh_a.assign(h * h, zero);
    pk.hh_b.assign(h * h, zero);
    pk.hh_obs.assign(observed ? h * h : 0, zero);
    pk.h_a.assign(at_least_1(h), zero);
    pk.row_k_vals.assign(k * n, zero);
    pk.row_a.assign(n, zero);
    pk.row_b.assign(n, zero);
    pk.row_c.assign(n, zero);
    pk.h_b.assign(at_least_1(h), zero);
    pk.k_work.assign(k, 0.0);
    // Zeroing the cluster and tail sizes shrinks the shared buffers below to one slot or none; p
    // and h keep their sizes.
    g = 0;
    d = 1;
    t = 0;
  }
  // A given capacity is used as is, without the minimum of one, and is ignored in the packed-row
  // layout.
  const std::uint64_t c = capacity && k == 0 ? *capacity : coupling_capacity(n, g, d, t);
  b.tail_inv.assign(at_least_1(t * t), zero);
  b.tail_work.assign(at_least_1(t), zero);
  b.tail_comp.assign(t, 0);
  b.comp_start.assign(t + 1, 0);
  b.comp_cols.assign(t, 0);
  b.grad.assign(p, zero);
  b.grad_aux.assign(p, zero);
  b.u_acc.assign(at_least_1(h), zero);
  b.u_acc_aux.assign(at_least_1(h), zero);
  b.param_u.assign(at_least_1(p * h), zero);
  b.u_rhs.assign(at_least_1(h), zero);
  b.coupling.assign(c, zero);
  b.blocks.assign(at_least_1(g * d * d), zero);
  // Empty means Fisher weights only; since the observed size is at least 1, `fits_shape` can tell
  // the two cases apart.
  b.obs_blocks.assign(observed ? at_least_1(g * d * d) : 0, zero);
  b.obs_coupling.assign(observed ? c : 0, zero);
  b.obs_tail.assign(observed ? at_least_1(t * t) : 0, zero);
  return b;
}

}  // namespace

// A row has at most 6 crossed entries, so the cluster-column pairs number at most 6n and at most g
// t, each holding d values. With n = 10, g = 4, d = 2, t = 5 this is 2 * min(60, 20) = 40.
std::uint64_t coupling_capacity(std::uint64_t n, std::uint64_t g, std::uint64_t d, std::uint64_t t) {
  return at_least_1(d * std::min(6 * n, g * t));
}

template <scalar::Scalar S>
AssemblyBufs<S> AssemblyBufs<S>::for_shape_coup(std::uint64_t p, std::uint64_t h, std::uint64_t n,
                                                std::uint64_t g, std::uint64_t d, std::uint64_t t,
                                                bool observed, std::uint64_t k) {
  return build<S>(p, h, n, g, d, t, observed, k, std::nullopt);
}

template <scalar::Scalar S>
AssemblyBufs<S> AssemblyBufs<S>::for_shape_coup(std::uint64_t p, std::uint64_t h, std::uint64_t n,
                                                std::uint64_t g, std::uint64_t d, std::uint64_t t,
                                                bool observed, std::uint64_t k,
                                                std::optional<std::uint64_t> capacity)
  requires(!std::is_same_v<S, double>)
{
  return build<S>(p, h, n, g, d, t, observed, k, capacity);
}

template <scalar::Scalar S>
bool AssemblyBufs<S>::fits_shape(std::uint64_t p, std::uint64_t h, std::uint64_t n,
                                 std::uint64_t g, std::uint64_t d, std::uint64_t t,
                                 bool observed) const {
  const std::uint64_t cluster_len = at_least_1(g * d * d);
  return grad.size() == p && param_u.size() == at_least_1(p * h) && u_rhs.size() == at_least_1(h) &&
         tail_inv.size() == at_least_1(t * t) && coupling.size() == coupling_capacity(n, g, d, t) &&
         blocks.size() == cluster_len && obs_blocks.size() == (observed ? cluster_len : 0);
}

template <scalar::Scalar S>
RowBlockBufs<S> RowBlockBufs<S>::empty(std::uint64_t block, std::uint64_t n_beta,
                                       std::uint64_t n_params, bool observed, std::uint8_t nagq) {
  RowBlockBufs<S> r;
  r.param_duals.assign(n_params, scalar::constant<S>(0.0));
  r.block = block;
  r.n_beta = n_beta;
  r.n_params = n_params;
  r.observed = observed ? 1 : 0;
  r.nagq = nagq;
  return r;
}

// Each limit grows separately and never shrinks: holding 100 rows and 4 clusters, a request for 50
// and 6 gives 100 and 6. Growth replaces the contents, so earlier data and spans into the buffers
// are lost.
template <scalar::Scalar S>
void RowBlockBufs<S>::ensure(std::uint64_t rows, std::uint64_t clusters) {
  if (rows <= max_rows && clusters <= max_clusters) return;
  const std::uint64_t r = std::max(max_rows, rows);
  const std::uint64_t k = std::max(max_clusters, clusters);
  const std::uint64_t d = block;
  const bool o = observed != 0;
  pirls = workspace::PirlsScratch<S>::for_shape(r, k * d, d, k, nagq);
  asm_bufs = AssemblyBufs<S>::for_shape_coup(n_params, k * d, r, k, d, 0, o, 0);
  step = block_dual_step<S>(k, d, o);
  const auto ri = static_cast<Eigen::Index>(r);
  const auto pi = static_cast<Eigen::Index>(n_beta);
  x_rows_a = Eigen::MatrixXd::Zero(ri, pi);
  x_rows_b = Eigen::MatrixXd::Zero(ri, pi);
  row_buf_a.assign(r, 0.0);
  row_buf_b.assign(r, 0.0);
  // The guard keeps the unsigned d - 1 from wrapping when d is 0.
  row_slopes.assign(d == 0 ? 0 : r * (d - 1), 0.0);
  // An empty `row_opt` stays empty, so a caller that needs it must make it non-empty before
  // growth.
  if (!row_opt.empty()) row_opt.assign(r, 0.0);
  row_idx.assign(r, 0);
  max_rows = r;
  max_clusters = k;
}

// The overload taking a capacity is constrained away for double, so this instantiation omits it.
template struct AssemblyBufs<double>;
#define VELTRA_ASSEMBLY_BUFS_INSTANCE(T) \
  template struct AssemblyBufs<T>;       \
  template struct RowBlockBufs<T>;
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_ASSEMBLY_BUFS_INSTANCE)
#undef VELTRA_ASSEMBLY_BUFS_INSTANCE

}  // namespace veltra::glmm::assembled
