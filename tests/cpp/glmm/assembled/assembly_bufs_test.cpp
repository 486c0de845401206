// Sizing of the gradient-assembly buffers and growth of the row-block buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dual/dual.h"
#include "glmm/assembled/assembly_bufs.h"

namespace veltra::glmm::assembled {
namespace {

using D4 = dual::Dual<4>;

// Lengths of the buffers that depend on the shape, in one fixed order. The expected rows in the
// tests are brace lists in this same order, and since every field is a std::size_t, a reordered
// field would still compile and compare the wrong pairs.
struct Lengths {
  std::size_t tail_inv, tail_work, tail_comp, comp_start, comp_cols, grad, grad_aux, u_acc,
      u_acc_aux, param_u, u_rhs, coupling, blocks, obs_blocks, obs_coupling, obs_tail;
};

// Templated so that the double and dual sets can be held to the same expected rows: the lengths
// count scalars of type S, not doubles.
template <class S>
Lengths lengths_of(const AssemblyBufs<S>& b) {
  // Filled by position, so this list has to follow the declaration order of Lengths exactly.
  return {b.tail_inv.size(), b.tail_work.size(), b.tail_comp.size(), b.comp_start.size(),
          b.comp_cols.size(), b.grad.size(),     b.grad_aux.size(),  b.u_acc.size(),
          b.u_acc_aux.size(), b.param_u.size(),  b.u_rhs.size(),     b.coupling.size(),
          b.blocks.size(),    b.obs_blocks.size(), b.obs_coupling.size(), b.obs_tail.size()};
}

// Uses EXPECT rather than ASSERT, so one run reports every length that differs. A failure points
// into this helper, which is why callers looping over cases set a SCOPED_TRACE first.
void expect_lengths(const Lengths& got, const Lengths& want) {
  EXPECT_EQ(got.tail_inv, want.tail_inv);
  EXPECT_EQ(got.tail_work, want.tail_work);
  EXPECT_EQ(got.tail_comp, want.tail_comp);
  EXPECT_EQ(got.comp_start, want.comp_start);
  EXPECT_EQ(got.comp_cols, want.comp_cols);
  EXPECT_EQ(got.grad, want.grad);
  EXPECT_EQ(got.grad_aux, want.grad_aux);
  EXPECT_EQ(got.u_acc, want.u_acc);
  EXPECT_EQ(got.u_acc_aux, want.u_acc_aux);
  EXPECT_EQ(got.param_u, want.param_u);
  EXPECT_EQ(got.u_rhs, want.u_rhs);
  EXPECT_EQ(got.coupling, want.coupling);
  EXPECT_EQ(got.blocks, want.blocks);
  EXPECT_EQ(got.obs_blocks, want.obs_blocks);
  EXPECT_EQ(got.obs_coupling, want.obs_coupling);
  EXPECT_EQ(got.obs_tail, want.obs_tail);
}

// Holds each shape to hand-computed lengths. In the first case h = G d + T = 10 * 2 + 7 = 27,
// param_u = P h = 5 * 27 = 135, blocks = G d^2 = 40 and comp_start = T + 1 = 8. The obs_ fields
// have length 0 without the own system, but at least 1 with it, even when there are no random
// effects. In the last case 6n = 18 is below G T = 3000, so the coupling holds 18.
TEST(AssemblyBufs, SizesFollowTheShape) {
  struct Case {
    const char* name;
    std::uint64_t p, h, n, g, d, t;
    bool o;
    Lengths want;
  };
  // Structured: P 5, G 10, d 2, T 7, n 40: C = 2 min(240, 70) = 140.
  // Blocked (T = 0): the tail fields keep one element, the component lists are empty.
  // P = 0: grad and grad_aux empty, param_u one element.
  // A tail larger than 6n / G: C = d 6 n.
  const std::vector<Case> cases = {
      {"structured, own system", 5, 27, 40, 10, 2, 7, true,
       {49, 7, 7, 8, 7, 5, 5, 27, 27, 135, 27, 140, 40, 40, 140, 49}},
      {"structured, caller's factors", 5, 27, 40, 10, 2, 7, false,
       {49, 7, 7, 8, 7, 5, 5, 27, 27, 135, 27, 140, 40, 0, 0, 0}},
      {"blocked, own system", 3, 12, 30, 6, 2, 0, true,
       {1, 1, 0, 1, 0, 3, 3, 12, 12, 36, 12, 1, 24, 24, 1, 1}},
      {"no parameters", 0, 4, 8, 4, 1, 0, false, {1, 1, 0, 1, 0, 0, 0, 4, 4, 1, 4, 1, 4, 0, 0, 0}},
      {"no random effects", 2, 0, 5, 0, 1, 0, true, {1, 1, 0, 1, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"tail bounded by rows", 2, 1003, 3, 3, 1, 1000, false,
       {1000000, 1000, 1000, 1001, 1000, 2, 2, 1003, 1003, 2006, 1003, 18, 3, 0, 0, 0}},
  };
  // Passing 0 as the last argument asks for no packed rows, so the cluster shape determines the
  // lengths.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = AssemblyBufs<double>::for_shape_coup(c.p, c.h, c.n, c.g, c.d, c.t, c.o, 0);
    expect_lengths(lengths_of(b), c.want);
    EXPECT_TRUE(b.fits_shape(c.p, c.h, c.n, c.g, c.d, c.t, c.o));
    // One more parameter lengthens grad, even in the case with P = 0, where it goes from 0 to 1.
    EXPECT_FALSE(b.fits_shape(c.p + 1, c.h, c.n, c.g, c.d, c.t, c.o));
    // Flipping the own-system flag must be noticed for every shape: the obs_ fields move between 0
    // and at least 1, so even the case without random effects differs.
    EXPECT_FALSE(b.fits_shape(c.p, c.h, c.n, c.g, c.d, c.t, !c.o));
    // Unlike the tail fields, unused packed fields keep no placeholder element.
    EXPECT_TRUE(b.packed.hh_a.empty() && b.packed.hh_b.empty() && b.packed.hh_obs.empty() &&
                b.packed.h_a.empty() && b.packed.row_k_vals.empty() && b.packed.row_a.empty() &&
                b.packed.row_b.empty() && b.packed.row_c.empty() && b.packed.h_b.empty() &&
                b.packed.k_work.empty());
    // The dual set must give the same element counts, and the value parts of param_u must start at
    // zero.
    const auto bd = AssemblyBufs<D4>::for_shape_coup(c.p, c.h, c.n, c.g, c.d, c.t, c.o, 0);
    expect_lengths(lengths_of(bd), c.want);
    for (const D4& v : bd.param_u) EXPECT_EQ(v.val, 0.0);
  }
}

// Each rejected call changes one argument and keeps the others, so h is deliberately not adjusted
// to match G d + T. With T = 11, tail_inv would need 121 elements instead of 144; with h = 23,
// param_u would need 92 instead of 88; with G = 6, blocks would need 24 instead of 20.
TEST(AssemblyBufs, FitsShapeSeesAChangedTail) {
  const auto b = AssemblyBufs<double>::for_shape_coup(4, 22, 50, 5, 2, 12, false, 0);
  EXPECT_TRUE(b.fits_shape(4, 22, 50, 5, 2, 12, false));
  EXPECT_FALSE(b.fits_shape(4, 22, 50, 5, 2, 11, false));   // tail_inv
  EXPECT_FALSE(b.fits_shape(4, 23, 50, 5, 2, 12, false));   // param_u, u_rhs
  EXPECT_FALSE(b.fits_shape(4, 22, 50, 6, 2, 12, false));   // coupling, blocks
}

// The shape passed in (G = 7, d = 3, T = 5) would need h = 26, yet h is 9: with k > 0 the lengths
// come from p, h, n and k alone.
TEST(AssemblyBufs, PackedCountIgnoresTheClusterShape) {
  // k > 0 with nonzero G, d, T: exactly the set of G = 0, d = 1, T = 0, plus the packed fields.
  const std::uint64_t p = 4, h = 9, n = 20, k = 3;
  for (const bool o : {false, true}) {
    SCOPED_TRACE(o ? "own system" : "caller's factors");
    const auto b = AssemblyBufs<double>::for_shape_coup(p, h, n, 7, 3, 5, o, k);
    // The own system still leaves one element in each obs_ field here; the packed counterpart that
    // grows with h is hh_obs.
    expect_lengths(lengths_of(b), {1, 1, 0, 1, 0, p, p, h, h, p * h, h, 1, 1, o ? 1u : 0u,
                                   o ? 1u : 0u, o ? 1u : 0u});
    EXPECT_EQ(b.packed.hh_a.size(), h * h);
    EXPECT_EQ(b.packed.hh_b.size(), h * h);
    EXPECT_EQ(b.packed.hh_obs.size(), o ? h * h : 0);
    EXPECT_EQ(b.packed.h_a.size(), h);
    EXPECT_EQ(b.packed.row_k_vals.size(), k * n);
    EXPECT_EQ(b.packed.row_a.size(), n);
    EXPECT_EQ(b.packed.row_b.size(), n);
    EXPECT_EQ(b.packed.row_c.size(), n);
    EXPECT_EQ(b.packed.h_b.size(), h);
    EXPECT_EQ(b.packed.k_work.size(), k);
    // A capacity given to a dual set is ignored for packed rows and used as given otherwise.
    const auto bd = AssemblyBufs<D4>::for_shape_coup(p, h, n, 7, 3, 5, o, k, 50);
    EXPECT_EQ(bd.coupling.size(), 1u);
    const auto bc = AssemblyBufs<D4>::for_shape_coup(p, h, n, 7, 3, 5, o, 0, 50);
    // Without the capacity the coupling would be 3 * min(120, 35) = 105, so 50 shows that the
    // given value replaces the computed bound.
    EXPECT_EQ(bc.coupling.size(), 50u);
    EXPECT_EQ(bc.obs_coupling.size(), o ? 50u : 0u);
  }
}

// Starts from a set with no rows or clusters and d = 2, then requests sizes that grow both bounds,
// fit within them, or exceed just one. The per-cluster lengths follow from d: 4 clusters give 8
// entries of u and 4 * 2 * 2 = 16 block elements.
TEST(RowBlockBufs, EnsureGrowsBothMaximaAndNeverShrinks) {
  auto r = RowBlockBufs<D4>::empty(2, 3, 5, true, 1);
  EXPECT_EQ(r.max_rows, 0u);
  EXPECT_EQ(r.max_clusters, 0u);
  // The parameter duals depend on neither bound, so they have their full length before the first
  // ensure.
  EXPECT_EQ(r.param_duals.size(), 5u);
  EXPECT_TRUE(r.row_opt.empty());
  r.ensure(5, 4);
  EXPECT_EQ(r.max_rows, 5u);
  EXPECT_EQ(r.max_clusters, 4u);
  EXPECT_EQ(r.pirls.eta.size(), 5u);
  EXPECT_EQ(r.pirls.u.size(), 8u);
  EXPECT_EQ(r.asm_bufs.param_u.size(), 5u * 8u);
  EXPECT_EQ(r.asm_bufs.blocks.size(), 16u);
  EXPECT_EQ(r.asm_bufs.obs_blocks.size(), 16u);
  EXPECT_EQ(r.step.obs_blocks.size(), 16u);
  EXPECT_EQ(r.x_rows_a.rows(), 5);
  EXPECT_EQ(r.x_rows_b.cols(), 3);
  EXPECT_EQ(r.row_slopes.size(), 5u);
  EXPECT_EQ(r.row_idx.size(), 5u);
  EXPECT_TRUE(r.row_opt.empty());

  // Fitting requests change nothing, contents included.
  r.row_buf_a[4] = 7.0;
  // Giving row_opt a length marks it as in use; while it is empty, ensure leaves it empty.
  r.row_opt.assign(5, 1.0);
  r.ensure(3, 2);
  EXPECT_EQ(r.max_rows, 5u);
  EXPECT_EQ(r.max_clusters, 4u);
  EXPECT_EQ(r.row_buf_a[4], 7.0);

  // One bound exceeded: both maxima are the larger values, every buffer comes back zeroed,
  // row_opt (in use) regrown.
  r.ensure(8, 2);
  EXPECT_EQ(r.max_rows, 8u);
  // The request named only 2 clusters; taking it literally would shrink the cluster buffers while
  // growing the rows.
  EXPECT_EQ(r.max_clusters, 4u);
  EXPECT_EQ(r.row_buf_a.size(), 8u);
  for (double v : r.row_buf_a) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(r.row_opt.size(), 8u);
  for (double v : r.row_opt) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(r.pirls.u.size(), 8u);
  EXPECT_EQ(r.param_duals.size(), 5u);
  // The mirror case: clusters grow to 6, giving u_rhs 6 * 2 = 12 entries, while the row bound
  // stays at 8 despite a request for 1.
  r.ensure(1, 6);
  EXPECT_EQ(r.max_rows, 8u);
  EXPECT_EQ(r.max_clusters, 6u);
  EXPECT_EQ(r.asm_bufs.u_rhs.size(), 12u);
  EXPECT_EQ(r.x_rows_a.rows(), 8);
}

// Growing the set must not allocate the own-system buffers when the flag is off, in the step or in
// the assembly buffers.
TEST(RowBlockBufs, WithoutOwnSystemTheStepIsEmpty) {
  auto r = RowBlockBufs<dual::Dual<12>>::empty(1, 2, 3, false, 1);
  r.ensure(4, 2);
  EXPECT_TRUE(r.step.obs_blocks.empty());
  EXPECT_TRUE(r.asm_bufs.obs_blocks.empty());
  EXPECT_TRUE(r.row_slopes.empty());
}

}  // namespace
}  // namespace veltra::glmm::assembled
