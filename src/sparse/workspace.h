// sparse::SparseLmmWorkspace: the block-sparse penalised system of a linear mixed model with
// crossed, nested or slope-carrying groupings, and every buffer its deviance evaluation needs.
//
// With u the spherical random effects, b = Lambda u (Lambda block diagonal, one lower-triangular
// factor per grouping, from theta), Z the random-effect design, W the prior weights and X~ the
// fixed-effect columns in the workspace's own kernel basis (`design_qr`), the kernel factors
//
//   [ Lambda'Z'WZ Lambda + I   Lambda'Z'W[X~ y] ]       families (block diagonal, d x d each)
//   [ [X~ y]'WZ Lambda         [X~ y]'W[X~ y]   ]       crossed tail (T x T, dense or sparse)
//                                                       fixed effects and response ((p+1)^2)
//
// eliminating first each family (one primary group with its nested slots: rows of different
// primary groups share no primary or nested effect), then the crossed tail (its Schur complement
// S22, dense for T <= 128, otherwise through a fill-reducing symbolic factorisation fixed here),
// then the fixed-effect columns with the response. Reference: Bates, Maechler, Bolker & Walker
// (2015), J. Stat. Softw. 67(1), section 3 (the penalised least-squares system), blocked here by
// family and tail.
//
// Random-effect order (as `lmm::LmmGroupings` fixes it): primary effect j of group c at c + j*G;
// nested effect j of slot s of group c at G*q + (c*np + s)*q_n + j; effect j of level l of a
// crossed grouping e at extra_offsets[e] + l*k_e + j. Tail index = random-effect index - G*d.
//
// The response is accumulated shifted (lmm/kernel/response_shift.h): centred on a value near
// its weighted mean when the design has a column of ones, then on the least-squares fit
// that the Givens pass of the change of basis yields at the cost of one more column;
// `response_shift` keeps what to add back to the fixed effects.
//
// Inputs: group codes in range for the layout (the fit driver's validation keeps bad codes out;
// a code out of range is a Fault). Memory: `build` sizes every buffer; `fill_values` and the
// deviance evaluation (sparse/schur.h) allocate nothing.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "linalg/dense_llt.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "lmm/kernel/design_qr.h"
#include "lmm/kernel/response_shift.h"
#include "lmm/scratch.h"
#include "sparse/tail.h"

namespace veltra::sparse {

// Largest tail that is factored densely; larger tails go through the sparse factorisation.
inline constexpr std::size_t MAX_DENSE_TAIL = 128;
// Largest T*T for which the family downdates may be gathered in a dense T x T accumulator.
inline constexpr double MAX_DENSE_ACCUMULATOR = 33554432.0;  // 2^25

// One block of Lambda: a primary group, a nested slot or a level of a crossed grouping.
struct LamBlock {
  std::size_t first = 0;          // random-effect index of effect 0
  std::size_t stride = 1;         // distance between consecutive effects (G for primary blocks)
  std::size_t size = 1;           // block size k
  std::size_t lambda_offset = 0;  // start of its k x k factor in `lambda`
};

// How each family's downdate W~_c'W~_c reaches the sparse S22: gathered in a dense T x T
// accumulator (few families that each meet much of the tail), or by column.
//
// By column: S22 -= sum_c W~_c'W~_c is formed a column at a time in the factor's order; the
// pairs of one family lie all over S22, so applying them family by family misses the cache on
// nearly every pair. Each family's effects are kept in the factor's order (family c at w_starts[c]):
// `order` their positions, `local` their places in the family's clique, and w_all their columns
// of W~_c (d values per effect, written by the family loop). Column j takes, from every family
// with an effect at j (col_runs[col_ptr[j] .. col_ptr[j+1]), families ascending), the products
// of that effect with the family's effects from it on. A column of the dense block (rows k0 ..
// T-1 contiguous) takes them in place; a column before it gathers them in the T-long
// accumulator `column`, whose rows and their value positions are listed (sparse_ptr,
// sparse_rows, sparse_slots) for one pass that subtracts and clears them.
struct FamDowndate {
  bool dense = false;
  // Dense: per family the tail indices of its clique's effects, from `starts` (G + 1 entries),
  // the accumulator (T*T row-major) and per stored S22 entry c*T + r of its entry.
  std::vector<std::uint32_t> entries;
  std::vector<std::size_t> starts;
  std::vector<double> accumulator;
  std::vector<std::size_t> acc_index;
  // By column.
  std::vector<std::size_t> w_starts;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> local;
  std::vector<double> w_all;
  std::vector<std::size_t> col_ptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> col_runs;  // effects [start, end)
  std::vector<std::size_t> sparse_ptr;
  std::vector<std::uint32_t> sparse_rows;
  std::vector<std::uint32_t> sparse_slots;
  std::vector<double> column;
};

// Everything of a tail with T > MAX_DENSE_TAIL.
struct SparseTail {
  TailFactor factor;               // pattern, ordering, symbolic and numeric factor of S22
  std::vector<std::uint32_t> diag_pos;  // T value positions of the diagonal entries
  std::vector<std::uint32_t> a22_pos;   // value positions of the lower entries of A22 blocks
  FamDowndate downdate;
  std::vector<double> w_scratch;   // d * t_max
  std::vector<std::uint32_t> idx_scratch;  // t_max: one family's tail indices
  std::vector<double> rhs_scratch;  // d * (p + 1): one family's solved right-hand sides
  // T x (p + 1): S22^-1 times the downdated tail rhs; formed by evaluations with recovery
  // buffers (the driver's final one), which is all the random-effect recovery reads.
  Eigen::MatrixXd solution;
  Eigen::MatrixXd rhs_gram;        // (p + 1)^2, lower: tail_rhs' S22^-1 tail_rhs
};

// Lists the fit driver prepares before its final evaluation for the random-effect recovery.
struct RecoveryBufs {
  std::vector<double> fam_factors;           // G * d * d: each family's factor L_c, row-major
  std::vector<double> fam_coupling;          // sum_c d * t_c: each W~_c (sparse tail only)
  std::vector<std::size_t> fam_coupling_ptr;  // G + 1 starts in fam_coupling
};

enum class TailMode : std::uint8_t { None, Dense, Sparse };

struct SparseLmmWorkspace {
  lmm::LmmGroupings groupings;
  std::vector<double> zt_xy;       // n_re x (p+1) row-major: sum w z_i (x~, y)
  Eigen::MatrixXd xy_gram;         // (p+1) x (p+1), both triangles: [X~ y]'W[X~ y]
  std::vector<double> fam_blocks;  // per family: q x q primary block, per slot coupling + block
  std::vector<double> coupling;    // per family and clique member: k_b x d
  std::vector<double> a22_values;  // per A22 pair: k_row x k_col, row-major
  std::vector<std::uint32_t> clique;
  std::vector<std::size_t> clique_ptr;    // G + 1
  std::vector<std::size_t> coupling_ptr;  // G + 1
  std::vector<std::pair<std::uint32_t, std::uint32_t>> a22_pairs;  // (row, col), by col then row
  std::vector<LamBlock> blocks;
  std::vector<double> lambda;
  std::vector<double> fam_factor;      // d x d, row-major lower
  std::vector<double> tail_coupling;   // (G d) x T row-major (dense tail only)
  Eigen::MatrixXd fam_rhs;             // (G d) x (p+1)
  Eigen::MatrixXd tail_dense;          // T x T, lower triangle (dense tail only)
  linalg::DenseLlt tail_llt;           // its factorisation (dense tail only)
  std::vector<std::uint32_t> tail_idx;  // t_max: one family's tail indices (dense tail only)
  Eigen::MatrixXd tail_rhs;            // T x (p+1)
  std::optional<SparseTail> tail;      // present for a sparse tail
  Eigen::MatrixXd r_factor;            // (p+1) x (p+1), lower factor R
  std::vector<double> ranef;           // n_re spherical modes after a recovery; empty otherwise
  std::optional<RecoveryBufs> recovery_bufs;
  lmm::kernel::DesignQr design_qr;
  lmm::kernel::ResponseShift response_shift;     // of the response the values were filled from
  std::vector<std::uint32_t> recorded_rows;
  std::vector<std::size_t> code_offsets;         // per extra grouping
  std::vector<std::size_t> crossed_first_block;  // per crossed grouping
  std::vector<std::size_t> member_coupling;      // per clique entry
  std::vector<std::size_t> a22_offsets;          // per A22 pair
  std::vector<double> x_row;                     // p
  std::vector<double> xi_row;                    // p + 1: one weighted kernel-basis row
  std::vector<double> block_tmp;                 // 2 k_max^2: one product Lambda' A Lambda
  std::vector<std::pair<std::size_t, double>> row_entries;

  std::size_t d = 0;
  double sigma2 = 0.0;
  std::size_t n_rhs = 1;
  std::size_t p = 0;
  std::size_t n = 0;
  lmm::Criterion criterion = lmm::Criterion::Reml;
  TailMode tail_mode = TailMode::None;
  std::size_t t_max = 0;

  // Structure, patterns, symbolic factorisation and buffers from the rows, then the values
  // (`fill_values`). `design`: at least n rows, fixed-effect columns first (slope columns are
  // read from it by index); `extra`: one code column per extra grouping in declaration order,
  // the nested one with padded codes c*np + s; `row_factors`: sqrt(w) per row or none.
  // `max_dense_tail` moves the switch between the dense and the sparse tail (tests only);
  // `ones_column`: the design's column of ones, if any.
  static SparseLmmWorkspace build(const lmm::LmmGroupings& groupings, linalg::MatView design,
                                  std::span<const std::uint32_t> primary,
                                  std::span<const std::vector<std::uint32_t>> extra,
                                  std::span<const double> y, std::size_t n, std::size_t p,
                                  std::optional<std::span<const double>> row_factors,
                                  lmm::Criterion criterion,
                                  std::size_t max_dense_tail = MAX_DENSE_TAIL,
                                  std::optional<std::size_t> ones_column = std::nullopt);

  // Recomputes every value from the rows (same codes as at build): the response shift, the
  // change of basis, the cross-products and the blocks of Z'WZ the structure keeps.
  void fill_values(linalg::MatView design, std::span<const std::uint32_t> primary,
                   std::span<const std::vector<std::uint32_t>> extra, std::span<const double> y,
                   std::optional<std::span<const double>> row_factors,
                   std::optional<std::size_t> ones_column = std::nullopt);

  // True when the codes are those the structure was built from (first n of each).
  bool same_codes(std::span<const std::uint32_t> primary,
                  std::span<const std::vector<std::uint32_t>> extra) const;

  std::size_t n_groups() const { return groupings.n_groups; }
  std::size_t tail_dim() const { return groupings.n_re - groupings.n_groups * d; }
  std::size_t q_nested() const { return groupings.nested ? groupings.nested->q : 0; }
  // Values per family in `fam_blocks`.
  std::size_t fam_stride() const;
};

// out := the first n primary codes, then the first n codes of every extra column in order.
// A column shorter than n is a Fault.
void record_rows(std::vector<std::uint32_t>& out, std::span<const std::uint32_t> primary,
                 std::span<const std::vector<std::uint32_t>> extra, std::size_t n);

}  // namespace veltra::sparse
