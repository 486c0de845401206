/*
 * Sizes, allocates and checks the number-type buffers that the exact Hessian routes keep between
 * evaluations. One function derives the masked sizes, and both the allocation and the match test
 * call it, so a size rule changed there moves both sides together. Building runs from the variant
 * tag to a cluster row index, then to the buffers, whose row blocks are cut from that index's
 * offsets. Matching only compares lengths and the presence of the optional records; it neither
 * allocates nor looks at stored values.
 */
#include "glmm/derivative/dual_scratch.h"

#include <algorithm>
#include <type_traits>

#include "fault.h"
#include "glmm/assembled/dual_step.h"
#include "glmm/pirls/structured.h"

namespace veltra::glmm::derivative {
namespace {

// Keeps a masked or empty size at one element, so a zero product still gives a buffer with a valid
// first entry.
std::uint64_t at_least_1(std::uint64_t v) { return v < 1 ? 1 : v; }

// True for the first-order duals only. A hyper-dual type falls to the primary template, which is
// how its buffers ignore the row-blocked and streamed flags and carry no assembly storage.
template <class X>
constexpr bool kIsDual = false;
template <int N>
constexpr bool kIsDual<dual::Dual<N>> = true;

// The derived sizes of the header comment.
struct Derived {
  std::uint64_t h, q, d, t, g, n, n_pirls, c_star, c_asm;
  bool observed, extras;
};

// The two flags come as arguments and not from the shape, because a caller may have to mask them:
// build_bufs clears them for hyper-dual types and matches_shape for every type.
Derived derive(const DualShape& s, bool row_blocked, bool streamed) {
  Derived v{};
  const bool packed = s.k > 0;
  v.h = packed ? 0 : s.h;
  v.q = packed ? 1 : s.q;
  v.d = packed ? 1 : s.d;
  v.t = packed ? 0 : s.t;
  v.observed = !packed && s.observed;
  v.extras = !packed && s.extras;
  v.g = packed || row_blocked ? 0 : s.g;
  v.n = packed || row_blocked ? 0 : s.n;
  v.n_pirls = streamed ? 0 : v.n;
  // Without a known count the coupling is bounded by the smaller of six entries per row and the
  // full cluster by tail grid. With d = 2, n = 100, g = 20, t = 10 that is min(600, 200) = 200, so
  // 400 elements; with n = 30 it is min(180, 200) = 180, so 360.
  const auto capacity = [&](std::uint64_t d, std::uint64_t n, std::uint64_t g, std::uint64_t t) {
    const std::uint64_t c = s.c_known && g > 0 && t > 0 ? *s.c_known : std::min(6 * n, g * t);
    return at_least_1(d * c);
  };
  v.c_star = capacity(v.d, v.n, v.g, v.t);
  // Uses the unmasked shape, so the assembly coupling keeps its full size even where the
  // structured coupling above has shrunk to one element.
  v.c_asm = capacity(s.d, s.n, s.g, s.t);
  return v;
}

template <scalar::Scalar X>
GlmmDualBufs<X> build_bufs(const DualShape& s, std::span<const std::uint32_t> offsets) {
  const bool dual_tag = kIsDual<X>;
  const bool rb = dual_tag && s.row_blocked;
  const bool st = dual_tag && s.streamed;
  const Derived v = derive(s, rb, st);
  const X zero = scalar::constant<X>(0.0);
  GlmmDualBufs<X> b;
  b.params.assign(s.params, zero);
  b.beta.assign(s.n_beta, zero);
  b.pirls = workspace::PirlsScratch<X>::for_shape(v.n_pirls, v.h, v.q, v.g, s.nagq);
  b.structured.blocks.assign(at_least_1(v.d * v.d * v.g), zero);
  b.structured.coupling.assign(v.c_star, zero);
  b.structured.tail.assign(at_least_1(v.t * v.t), zero);
  b.structured.zl_rows.assign(v.extras && !st ? at_least_1(v.n * v.d) : 1, zero);
  b.structured.extra_lambdas.assign(6, zero);
  if (v.observed) {
    b.step.obs_blocks.assign(v.q * v.q * v.g, zero);
    b.step.cluster_blocks.assign(at_least_1(v.d * v.d * v.g), zero);
    b.step.coupling.assign(v.c_star, zero);
    b.step.tail.assign(at_least_1(v.t * v.t), zero);
    b.step.step.assign(v.h, zero);
  }
  // The linearised Hessian pass's column of the plain tail solve (dual tags, unstreamed extras).
  if (dual_tag && v.extras && !st) b.step.plain_work.assign(at_least_1(v.h), 0.0);
  // The dual step starts switched off and marked invalid, so nothing in the zero-filled buffers
  // can pass for a computed step.
  b.step.min_evals = 0;
  b.step.enabled = false;
  b.step.valid = false;
  b.dual_grad.assign(s.params, zero);
  if constexpr (kIsDual<X>) {
    using assembled::AssemblyBufs;
    // The shared assembly set gets zero modes, rows and clusters here; the row-block record has
    // its own PIRLS scratch, assembly set and step, sized for q with no tail.
    if (rb) {
      b.asm_bufs = AssemblyBufs<X>::for_shape_coup(s.params, 0, 0, 0, s.d, s.t, s.observed, s.k,
                                                   std::nullopt);
      auto r = std::make_unique<assembled::RowBlockBufs<X>>(assembled::RowBlockBufs<X>::empty(
          s.q, s.n_beta, s.params, s.observed, s.nagq));
      r->pirls = workspace::PirlsScratch<X>::for_shape(0, 0, s.q, 0, s.nagq);
      r->asm_bufs = AssemblyBufs<X>::for_shape_coup(s.params, 0, 0, 0, s.q, 0, s.observed, 0);
      r->step = assembled::block_dual_step<X>(0, s.q, s.observed);
      // The partition fills the record's block list and returns the largest block, which ensure
      // then needs to grow the per-row and per-cluster buffers once for every block.
      const RowBlockPartition part = row_block_partition(offsets, s.g, s.row_block_size, r->row_blocks);
      r->ensure(part.max_rows, part.max_clusters);
      b.row_block = std::move(r);
    } else {
      b.asm_bufs = AssemblyBufs<X>::for_shape_coup(s.params, s.h, s.n, s.g, s.d, s.t, s.observed,
                                                   s.k, v.c_asm);
    }
    if (st) {
      b.stream = std::make_unique<pirls::blocked_extras::StreamRows<X>>(
          pirls::blocked_extras::StreamRows<X>::for_shape(s.stream_block, s.d, s.q));
    }
  }
  return b;
}

// Repeats the length formulas of build_bufs, so a buffer whose size changes there must change here
// too, or a fresh scratch would be refused or a wrong one reused.
template <scalar::Scalar X>
bool match(const GlmmDualBufs<X>& b, const DualShape& s, bool rb, bool st) {
  const Derived v = derive(s, rb, st);
  if ((b.row_block != nullptr) != rb || (b.stream != nullptr) != st) return false;
  if (st && b.stream->row_block != s.stream_block) return false;
  if (b.params.size() != s.params || b.dual_grad.size() != s.params || b.beta.size() != s.n_beta)
    return false;
  const workspace::PirlsScratch<X>& p = b.pirls;
  if (p.eta.size() != v.n_pirls || p.zl_rows.size() != v.q * v.n_pirls ||
      p.lambda.size() != v.q * v.q || p.u.size() != at_least_1(v.h) ||
      p.blocks.size() != at_least_1(v.q * v.q * v.g) ||
      p.agq_work.size() != agq_len(v.g, v.q, s.nagq))
    return false;
  const DualStructured<X>& sc = b.structured;
  // Coupling is a capacity, so a larger buffer is accepted; the blocks, tail and row buffers must
  // fit exactly.
  if (sc.blocks.size() != at_least_1(v.d * v.d * v.g) || sc.tail.size() != at_least_1(v.t * v.t) ||
      sc.zl_rows.size() != (v.extras && !st ? at_least_1(v.n * v.d) : 1) ||
      sc.coupling.size() < v.c_star)
    return false;
  if (b.step.cluster_blocks.size() != (v.observed ? at_least_1(v.d * v.d * v.g) : 0) ||
      b.step.tail.size() != (v.observed ? at_least_1(v.t * v.t) : 0) ||
      (v.observed && b.step.coupling.size() < v.c_star) ||
      (kIsDual<X> && v.extras && !st && b.step.plain_work.size() < at_least_1(v.h)))
    return false;
  const assembled::AssemblyBufs<X>& a = b.asm_bufs;
  if constexpr (kIsDual<X>) {
    if (rb) {
      if (a.param_u.size() != 1) return false;
    } else {
      // On the packed route one coupling element is enough, whatever capacity the plain sizes
      // would give.
      const std::uint64_t c = s.k > 0 ? 1 : v.c_asm;
      if (a.param_u.size() != at_least_1(s.params * s.h) || a.coupling.size() < c ||
          (s.observed && a.obs_coupling.size() < c))
        return false;
    }
  } else {
    if (!a.param_u.empty()) return false;
  }
  return a.packed.row_k_vals.size() == s.k * s.n &&
         a.packed.hh_obs.size() == (s.observed && s.k > 0 ? s.h * s.h : 0);
}

}  // namespace

std::uint64_t agq_len(std::uint64_t g, std::uint64_t q, std::uint64_t nagq) {
  return workspace::agq_len(g, q, nagq);
}

DualShape DualShape::of(const lmm::LmmGroupings& groupings, std::uint64_t params,
                        std::uint64_t n_beta, std::uint64_t h, std::uint64_t n, std::uint8_t nagq,
                        bool observed) {
  const auto dims = pirls::blocked_extras::StructuredDims::of(groupings);
  DualShape s;
  s.params = params;
  s.n_beta = n_beta;
  s.h = h;
  s.n = n;
  s.g = dims.g;
  s.q = dims.q;
  s.d = dims.d();
  s.t = dims.t;
  s.extras = groupings.n_extra() > 0;
  s.nagq = nagq;
  s.observed = observed;
  return s;
}

GlmmModeBufs GlmmModeBufs::for_shape(std::uint64_t h) {
  GlmmModeBufs m;
  m.saved_modes.assign(at_least_1(h), 0.0);
  m.point_modes.assign(h, 0.0);
  return m;
}

// With offsets 0, 3, 5, 9, 10 and block_rows = 4, the clusters hold 3, 2, 4 and 1 rows. The blocks
// are (0, 2), (2, 3) and (3, 4), with max_rows = 5 and max_clusters = 2. Zero clusters give no
// block and zero maxima.
RowBlockPartition row_block_partition(std::span<const std::uint32_t> offsets, std::uint64_t g,
                                      std::uint64_t block_rows,
                                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks) {
  if (offsets.size() < g + 1) throw Fault("row_block_partition: offsets shorter than the clusters");
  blocks.clear();
  // Every block but the last holds at least block_rows rows, so this bounds the count when
  // block_rows is positive: 10 / 4 + 1 = 3 above. The max avoids dividing by zero.
  blocks.reserve(offsets.empty() ? 1 : offsets[g] / std::max<std::uint64_t>(block_rows, 1) + 1);
  RowBlockPartition part;
  std::uint64_t first = 0, rows = 0;
  for (std::uint64_t c = 0; c < g; ++c) {
    // The comparison comes first because the offsets are unsigned: a decreasing pair counts as no
    // rows instead of wrapping round.
    rows += offsets[c + 1] > offsets[c] ? offsets[c + 1] - offsets[c] : 0;
    if (c + 1 == g || rows >= block_rows) {
      blocks.emplace_back(first, c + 1);
      part.max_rows = std::max(part.max_rows, rows);
      part.max_clusters = std::max(part.max_clusters, c + 1 - first);
      first = c + 1;
      rows = 0;
    }
  }
  return part;
}

GlmmDualScratch GlmmDualScratch::build(std::uint8_t tag, const DualShape& shape,
                                       std::span<const std::uint32_t> cluster_ids) {
  GlmmDualScratch s;
  s.tag = tag;
  // The index must exist before the buffers, since the row-blocked build reads its offsets.
  s.index = agq::ClusterRowIndex::build(cluster_ids, shape.g);
  const std::span<const std::uint32_t> offsets(s.index.offsets);
  // The case order is the tag order of the variant's alternatives; a width added to one has to be
  // added to the other.
  switch (tag) {
    case 0: s.bufs = build_bufs<dual::Dual<4>>(shape, offsets); break;
    case 1: s.bufs = build_bufs<dual::Dual<5>>(shape, offsets); break;
    case 2: s.bufs = build_bufs<dual::Dual<6>>(shape, offsets); break;
    case 3: s.bufs = build_bufs<dual::Dual<8>>(shape, offsets); break;
    case 4: s.bufs = build_bufs<dual::Dual<12>>(shape, offsets); break;
    case 5: s.bufs = build_bufs<dual::HyperDual<4>>(shape, offsets); break;
    case 6: s.bufs = build_bufs<dual::HyperDual<5>>(shape, offsets); break;
    case 7: s.bufs = build_bufs<dual::HyperDual<6>>(shape, offsets); break;
    case 8: s.bufs = build_bufs<dual::HyperDual<8>>(shape, offsets); break;
    case 9: s.bufs = build_bufs<dual::HyperDual<12>>(shape, offsets); break;
    default: throw Fault("GlmmDualScratch::build: variant tag above 9");
  }
  s.mode_bufs = GlmmModeBufs::for_shape(shape.h);
  return s;
}

// With both flags passed as false, a scratch that holds a row-block or stream record never matches
// here.
bool GlmmDualScratch::matches_shape(const DualShape& shape) const {
  return std::visit([&](const auto& b) { return match(b, shape, false, false); }, bufs);
}

template <scalar::Scalar X>
bool bufs_match_shape(const GlmmDualBufs<X>& bufs, const DualShape& shape) {
  return match(bufs, shape, shape.row_blocked, shape.streamed);
}

#define VELTRA_DUAL_SCRATCH_INSTANCE(T) \
  template bool bufs_match_shape<T>(const GlmmDualBufs<T>&, const DualShape&);
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_DUAL_SCRATCH_INSTANCE)
#undef VELTRA_DUAL_SCRATCH_INSTANCE

}  // namespace veltra::glmm::derivative
