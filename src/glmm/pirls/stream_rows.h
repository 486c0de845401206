// glmm::pirls::blocked_extras streamed rows: the structured system rebuilt range by range, with
// at most `row_block` rows of per-row values in memory, for models too large to keep every
// row's dual quantities.
//
// - `StreamRows<T>`: the per-row values of one row range [start, end) at local index
//   i = row - start: eta, mean, working weight, score and the d Z-Lambda values of each row,
//   and the primary Lambda (q x q, row-major) that the caller copies in before a sweep.
// - `stream_fill`: for each row of the range, z'Lambda (plus the nested lambda in the row's own
//   slot), eta = X beta (+ offset) + Z Lambda u, then the family pass over the range (its own
//   deviance and clamp flag, the dot product sum eta y started from zero per range) and, when
//   asked, observed-information weights in place of the Fisher weights.
// - `stream_zero`: zeroes the accumulated system (cluster blocks, coupling, tail, right-hand
//   side) and the observed-weight copies of an enabled step record, once per sweep.
// - `stream_scatter`: adds one range's rows to that system exactly as the in-memory structured
//   scatter does (same index layouts, triangles, product grouping and order), so the sums of a
//   whole sweep equal the in-memory ones.
//
// A sweep: stream_zero, then stream_fill and stream_scatter range after range in increasing
// order. The gradient assembly only fills, as its row loop reaches the end of the current range.
// Over doubles only stream_fill exists (the gradient assembly's own rows); zero and scatter
// serve the dual types. Reference: Bates et al., J. Stat. Softw. 67 (2015), section 3.7.
// Memory: (4 + d) row_block + q^2 numbers, allocated once by `for_shape`; no operation allocates.
// Every index is checked against its sequence (Fault); np > 0 without the nested grouping is the
// Fault "np > 0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "glmm/pirls/pirls.h"
#include "glmm/pirls/structured.h"
#include "linalg/view.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::glmm::pirls::blocked_extras {

template <scalar::Scalar T>
struct StreamRows {
  std::vector<T> range_eta;      // row_block
  std::vector<T> range_mu;       // row_block
  std::vector<T> range_weights;  // row_block: Fisher, or observed when filled with `observed`
  std::vector<T> range_scores;   // row_block: written by stream_scatter
  std::vector<T> range_zl;       // d row_block
  std::vector<T> primary_lambda;  // q q
  std::size_t row_block = 0;

  // Every number zero.
  static StreamRows for_shape(std::size_t row_block, std::size_t d, std::size_t q);
};

// What a fill or scatter reads besides the range buffers: the layout, the model rows and the
// current point (beta, nested lambda, crossed lambdas, mode u in mode order).
template <scalar::Scalar T>
struct StreamSource {
  StructuredDims dims;
  spec::Family family;
  double family_param = 0.0;
  linalg::MatView x;
  std::span<const T> beta;
  std::optional<std::span<const double>> offset;
  std::span<const double> y;
  std::span<const double> pw;
  std::span<const double> slopes;  // q - 1 per row
  std::span<const std::uint32_t> row_cluster;
  std::span<const std::vector<std::uint32_t>> extra_codes;
  std::optional<std::size_t> nested_index;  // the nested grouping's code vector in extra_codes
  T nested_lambda = scalar::constant<T>(0.0);
  std::span<const T> extra_lambdas;
  std::span<const std::uint32_t> extra_cols;    // 6 per row
  std::span<const std::uint8_t> extra_counts;   // per row
  std::span<const std::uint32_t> extra_slots;   // 6 per row
  std::span<const T> u;
};

template <scalar::Scalar T>
struct StreamFillResult {
  T deviance;
  bool flag = false;
};

// The range [start, end): see the header comment. pass_option: the family pass's weighted flag.
template <scalar::Scalar T>
StreamFillResult<T> stream_fill(StreamRows<T>& rows, const StreamSource<T>& src, std::size_t start,
                                std::size_t end, bool observed, std::uint8_t pass_option);

// blocks[0, d d G), coupling[0, d coupling_ptr[G]), tail[0, T T), rhs[0, rhs_len), then the
// enabled step record's cluster blocks, coupling and tail.
template <scalar::Scalar T>
void stream_zero(const StructuredDims& dims, std::span<const std::uint32_t> coupling_ptr,
                 std::span<T> blocks, std::span<T> coupling, std::span<T> tail, std::span<T> rhs,
                 std::size_t rhs_len, DualStep<T>* step);

// Adds the rows of [start, end) (filled by stream_fill) to the system; `weighted`: caller-given
// prior weights, so binomial-logit scores go through the family formula.
template <scalar::Scalar T>
void stream_scatter(StreamRows<T>& rows, const StreamSource<T>& src,
                    std::span<const std::uint32_t> coupling_ptr, std::size_t start, std::size_t end,
                    std::span<T> blocks, std::span<T> coupling, std::span<T> tail, std::span<T> rhs,
                    DualStep<T>* step, bool weighted);

#define VELTRA_STREAM_FILL_DECL(EXT, T)                                                         \
  EXT template struct StreamRows<T>;                                                            \
  EXT template StreamFillResult<T> stream_fill<T>(StreamRows<T>&, const StreamSource<T>&,       \
                                                  std::size_t, std::size_t, bool, std::uint8_t);
#define VELTRA_STREAM_SWEEP_DECL(EXT, T)                                                        \
  EXT template void stream_zero<T>(const StructuredDims&, std::span<const std::uint32_t>,       \
                                   std::span<T>, std::span<T>, std::span<T>, std::span<T>,      \
                                   std::size_t, DualStep<T>*);                                  \
  EXT template void stream_scatter<T>(StreamRows<T>&, const StreamSource<T>&,                   \
                                      std::span<const std::uint32_t>, std::size_t, std::size_t, \
                                      std::span<T>, std::span<T>, std::span<T>, std::span<T>,   \
                                      DualStep<T>*, bool);
#define VELTRA_STREAM_DUALS(X) X(dual::Dual<4>) X(dual::Dual<5>) X(dual::Dual<6>) X(dual::Dual<8>) X(dual::Dual<12>)
#define VELTRA_STREAM_EXTERN_ALL(T) VELTRA_STREAM_FILL_DECL(extern, T) VELTRA_STREAM_SWEEP_DECL(extern, T)
VELTRA_STREAM_FILL_DECL(extern, double)
VELTRA_STREAM_DUALS(VELTRA_STREAM_EXTERN_ALL)
#undef VELTRA_STREAM_EXTERN_ALL

}  // namespace veltra::glmm::pirls::blocked_extras
