// glmm::derivative::GlmmDualScratch: the cached number-type buffers of the exact Hessian routes,
// built once for a variant and a model shape and reused while the shape still matches.
//
// Variant tags (the number type of `bufs`):
//   0..4  dual::Dual<4, 5, 6, 8, 12>        exact assembly (closed-form gradient in duals)
//   5..9  dual::HyperDual<4, 5, 6, 8, 12>   hyper-dual Hessian of the deviance
// The workspace keeps one scratch per route family; a route compares the tag first, then asks
// `matches_shape` (or `bufs_match_shape` on the row-blocked and streamed paths).
//
// Sizing (unsigned 64-bit; the starred sizes are masked on the packed route, k > 0, where every
// blocked and structured buffer shrinks to one element or none, and on the row-blocked route,
// where the per-row and per-cluster buffers live in the row-block record instead):
//   h*, q*, d*, T* = 0, 1, 1, 0 when k > 0, else h, q, d, T;  o*, E* clear when k > 0
//   G*, n* = 0 when k > 0 or row-blocked;  n° (PIRLS rows) = 0 when streamed, else n*
//   C* = max(1, d* c), c = c_known when given and G* T* > 0, else min(6 n*, G* T*)
//   C_a = the same from the plain d, n, G, T (the assembly set's coupling capacity)
//   pirls      PirlsScratch::for_shape(n°, h*, q*, G*, A)
//   structured blocks max(1, d*^2 G*), coupling C*, tail max(1, T*^2),
//              zl_rows max(1, n* d*) when E* and not streamed, else 1;  6 extra lambdas
//   step       with o*: q*^2 G*, max(1, d*^2 G*), C*, max(1, T*^2), h*; else all empty
//   asm        for_shape_coup(P, h, n, G, d, T, o, k, C_a), or (P, 0, 0, 0, d, T, o, k) when
//              row-blocked; hyper-dual tags carry an empty set
//   row_block  row-blocked dual tags only: RowBlockBufs grown for the largest row block
//   stream     streamed dual tags only: StreamRows for B_s rows of d values (d, q plain)
// Row-block partition: clusters in order, a block closes at the last cluster or when its rows
// reach B (never inside a cluster, so a block may exceed B; trailing empty clusters join the
// last block; B = 0 makes every cluster a block).
//
// Memory: build allocates everything once; the matching rule only compares lengths (exact, but
// "at least" for the four coupling capacities), so a reused scratch allocates nothing and keeps
// whatever its last use left in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dual/dual.h"
#include "glmm/agq/rules.h"
#include "glmm/assembled/assembly_bufs.h"
#include "glmm/pirls/pirls.h"
#include "glmm/workspace/scratch.h"
#include "glmm/pirls/stream_rows.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"

namespace veltra::glmm::derivative {

// Length of the quadrature work area of a PIRLS scratch: max(1, 7 G) for q <= 1, else
// max(1, (q + 1) A^q + 2 G).
std::uint64_t agq_len(std::uint64_t g, std::uint64_t q, std::uint64_t nagq);

// The structured system over a number type: cluster blocks, coupling, tail, Z Lambda rows and
// the six crossed-grouping lambdas (the workspace's StructuredScratch over doubles).
template <scalar::Scalar X>
struct DualStructured {
  std::vector<X> blocks, coupling, tail, zl_rows, extra_lambdas;
};

template <scalar::Scalar X>
struct GlmmDualBufs {
  std::vector<X> params;     // P: the seeded outer parameters
  std::vector<X> beta;       // n_beta
  workspace::PirlsScratch<X> pirls;
  DualStructured<X> structured;
  pirls::DualStep<X> step;
  std::vector<X> dual_grad;  // P: one pass's assembled gradient
  assembled::AssemblyBufs<X> asm_bufs;
  std::unique_ptr<assembled::RowBlockBufs<X>> row_block;  // row-blocked dual tags only
  std::unique_ptr<pirls::blocked_extras::StreamRows<X>> stream;  // streamed dual tags only
};

// The modes saved around the double-precision solve at the point.
struct GlmmModeBufs {
  std::vector<double> saved_modes;  // max(1, h)
  std::vector<double> point_modes;  // h
  static GlmmModeBufs for_shape(std::uint64_t h);
};

// The shape a scratch is built for and matched against.
struct DualShape {
  std::uint64_t params = 0;  // P
  std::uint64_t n_beta = 0;
  std::uint64_t h = 0;
  std::uint64_t n = 0;
  std::uint64_t g = 0;
  std::uint64_t q = 0;
  std::uint64_t d = 0;
  std::uint64_t t = 0;
  bool extras = false;      // E
  std::uint8_t nagq = 1;    // A
  bool observed = false;    // o
  std::uint64_t k = 0;      // packed entries per row
  std::optional<std::uint64_t> c_known;
  bool row_blocked = false;  // R (dual tags only)
  std::uint64_t row_block_size = 0;  // B
  bool streamed = false;     // S (dual tags only)
  std::uint64_t stream_block = 0;    // B_s

  // P, n_beta, h, n, A and o as given; G, q, d, T and E from the groupings' structured system
  // (d = q + the nested slots, T the tail levels). The routes set what only they know: k,
  // c_known and the row-block and stream fields.
  static DualShape of(const lmm::LmmGroupings& groupings, std::uint64_t params,
                      std::uint64_t n_beta, std::uint64_t h, std::uint64_t n, std::uint8_t nagq,
                      bool observed);
};

// The row blocks of whole clusters (first, end) for clusters whose rows the index offsets give,
// with the largest row count and the largest cluster count of a block.
struct RowBlockPartition {
  std::uint64_t max_rows = 0;
  std::uint64_t max_clusters = 0;
};
RowBlockPartition row_block_partition(std::span<const std::uint32_t> offsets, std::uint64_t g,
                                      std::uint64_t block_rows,
                                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks);

using DualBufsVariant =
    std::variant<GlmmDualBufs<dual::Dual<4>>, GlmmDualBufs<dual::Dual<5>>,
                 GlmmDualBufs<dual::Dual<6>>, GlmmDualBufs<dual::Dual<8>>,
                 GlmmDualBufs<dual::Dual<12>>, GlmmDualBufs<dual::HyperDual<4>>,
                 GlmmDualBufs<dual::HyperDual<5>>, GlmmDualBufs<dual::HyperDual<6>>,
                 GlmmDualBufs<dual::HyperDual<8>>, GlmmDualBufs<dual::HyperDual<12>>>;

struct GlmmDualScratch {
  std::uint8_t tag = 0;
  DualBufsVariant bufs;
  agq::ClusterRowIndex index;
  GlmmModeBufs mode_bufs;

  // A fresh, zero-filled scratch for the tag (0..9; anything else is a Fault) and shape;
  // cluster_ids: the primary code of every row, each below G.
  static GlmmDualScratch build(std::uint8_t tag, const DualShape& shape,
                               std::span<const std::uint32_t> cluster_ids);
  // The matching rule for whatever tag the scratch holds, with the row-blocked and streamed
  // flags clear (the shape's own flags are ignored).
  bool matches_shape(const DualShape& shape) const;

  // The buffers over X; a scratch of another tag is a Fault.
  template <scalar::Scalar X>
  GlmmDualBufs<X>& as() {
    auto* b = std::get_if<GlmmDualBufs<X>>(&bufs);
    if (b == nullptr) throw Fault("GlmmDualScratch: buffers of another number type");
    return *b;
  }
};

// The matching rule of a dual tag's buffers (every flag of the shape read).
template <scalar::Scalar X>
bool bufs_match_shape(const GlmmDualBufs<X>& bufs, const DualShape& shape);

#define VELTRA_DUAL_SCRATCH_EXTERN(T) \
  extern template bool bufs_match_shape<T>(const GlmmDualBufs<T>&, const DualShape&);
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_DUAL_SCRATCH_EXTERN)
#undef VELTRA_DUAL_SCRATCH_EXTERN

}  // namespace veltra::glmm::derivative
