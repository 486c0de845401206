/*
 * Evaluates the model row range by row range and adds each range's weighted cross products into
 * the cluster blocks, the cluster-by-tail coupling, the tail block and the right-hand side. A pass
 * clears the accumulators once with stream_zero, then calls stream_fill and stream_scatter in turn
 * on the same start and end. The two meet in StreamRows: the fill leaves eta, mu, weights and Z
 * Lambda rows there, indexed from the start of the range, and the scatter reads them before the
 * next fill overwrites them. The accumulators carry the sums across ranges.
 */
#include "glmm/pirls/stream_rows.h"

#include <algorithm>
#include <type_traits>

#include "dual/dual.h"
#include "family/family.h"
#include "fault.h"
#include "glmm/pirls/row_kernels.h"
#include "scalar/family_pass.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::glmm::pirls::blocked_extras {
namespace {

void need(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}

}  // namespace

// Sizes the buffers for ranges of up to row_block rows, with d consecutive Z Lambda values per
// row. primary_lambda starts at zero and stream_fill only reads it, so the factor must be written
// there before the first fill; otherwise the primary effects drop out of eta.
template <scalar::Scalar T>
StreamRows<T> StreamRows<T>::for_shape(std::size_t row_block, std::size_t d, std::size_t q) {
  const T zero = scalar::constant<T>(0.0);
  StreamRows<T> r;
  r.range_eta.assign(row_block, zero);
  r.range_mu.assign(row_block, zero);
  r.range_weights.assign(row_block, zero);
  r.range_scores.assign(row_block, zero);
  r.range_zl.assign(d * row_block, zero);
  r.primary_lambda.assign(q * q, zero);
  r.row_block = row_block;
  return r;
}

// Forms eta = X beta + offset + zl'u for each row, then runs the family pass over the whole range
// for mu, the working weights, the deviance and the flag. Buffer entry i belongs to row start + i.
template <scalar::Scalar T>
StreamFillResult<T> stream_fill(StreamRows<T>& rows, const StreamSource<T>& src, std::size_t start,
                                std::size_t end, bool observed, std::uint8_t pass_option) {
  const StructuredDims& dims = src.dims;
  const std::size_t g = dims.g, q = dims.q, np = dims.np, d = dims.d();
  // Testing start <= end first keeps the unsigned difference from wrapping.
  need(start <= end && end - start <= rows.row_block, "stream_fill: range longer than the row block");
  need(end <= src.y.size() && end <= src.pw.size(), "stream_fill: range beyond the responses");
  const std::size_t m = end - start;
  need(rows.range_eta.size() >= m && rows.range_mu.size() >= m && rows.range_weights.size() >= m &&
           rows.range_zl.size() >= m * d && rows.primary_lambda.size() >= q * q,
       "stream_fill: range buffers shorter than the range");
  // The length of beta sets p; an empty beta skips the design entirely, including its row check.
  const std::size_t p = src.beta.size();
  need(p <= src.x.cols, "stream_fill: beta longer than the design's columns");
  const T zero = scalar::constant<T>(0.0);
  // Sum of eta_i y_i over the range, gathered here because the family pass takes it as an input.
  T dot = zero;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t row = start + i;
    need(row < src.row_cluster.size(), "stream_fill: row beyond the cluster codes");
    const std::size_t c = src.row_cluster[row];
    need(c < g, "stream_fill: cluster out of range");
    // f = X beta (+ offset, value part only)
    T f = zero;
    if (p > 0) need(row < src.x.rows, "stream_fill: row beyond the design");
    for (std::size_t k = 0; k < p; ++k) f = f + scalar::constant<T>(src.x(row, k)) * src.beta[k];
    if (src.offset) {
      need(row < src.offset->size(), "stream_fill: row beyond the offset");
      f = f + scalar::constant<T>((*src.offset)[row]);
    }
    // zl_j = sum over r >= j of z_r Lambda(r, j), z_0 = 1
    T* zl = rows.range_zl.data() + i * d;
    // Lambda is lower triangular, so column j starts at r = j. With q = 2, Lambda rows (2, 0) and
    // (0.5, 1) and slope 3, zl is (2 + 3 * 0.5, 3 * 1) = (3.5, 3).
    for (std::size_t j = 0; j < q; ++j) {
      T acc = zero;
      for (std::size_t r = j; r < q; ++r) {
        double z = 1.0;
        if (r >= 1) {
          // The intercept's 1 is not stored, so each row holds q - 1 slopes: with q = 3, row 4
          // reads positions 8 and 9.
          const std::size_t pos = row * (q - 1) + r - 1;
          need(pos < src.slopes.size(), "stream_fill: slope index beyond the slope values");
          z = src.slopes[pos];
        }
        acc = acc + scalar::constant<T>(z) * rows.primary_lambda[r * q + j];
      }
      zl[j] = acc;
    }
    if (np > 0) {
      if (!src.nested_index) throw Fault("np > 0");
      need(*src.nested_index < src.extra_codes.size(), "stream_fill: nested index beyond the code vectors");
      const auto& codes = src.extra_codes[*src.nested_index];
      need(row < codes.size(), "stream_fill: row beyond the nested codes");
      // Slots outside 0 .. np - 1 (a code of another cluster) leave every slot at the zero form.
      const std::size_t s = static_cast<std::size_t>(codes[row]) - np * c;
      for (std::size_t t = 0; t < np; ++t)
        zl[q + t] = t == s ? src.nested_lambda : src.nested_lambda * scalar::constant<T>(0.0);
    }
    T r = zero;
    for (std::size_t j = 0; j < d; ++j) {
      // u holds the primary modes of all clusters first, then the nested ones, then the tail from
      // g d on. With g = 3, q = 2, np = 1, cluster 1 reads u[2], u[3] and u[7], and the tail
      // starts at 9. The right-hand side in stream_scatter is ordered differently, by cluster.
      const std::size_t at = j < q ? c * q + j : g * q + c * np + (j - q);
      need(at < src.u.size(), "stream_fill: mode index beyond u");
      r = r + zl[j] * src.u[at];
    }
    need(row < src.extra_counts.size() || src.extra_counts.empty(), "stream_fill: row beyond the extra counts");
    // An empty count table means no row has extra entries. Otherwise each row owns six places in
    // the column table, of which the first e are used.
    const std::size_t e = src.extra_counts.empty() ? 0 : src.extra_counts[row];
    need(e <= 6 && e <= src.extra_lambdas.size(), "stream_fill: more extra entries than lambdas");
    for (std::size_t l = 0; l < e; ++l) {
      need(6 * row + l < src.extra_cols.size(), "stream_fill: row beyond the extra columns");
      const std::size_t at = g * d + src.extra_cols[6 * row + l];
      need(at < src.u.size(), "stream_fill: mode index beyond u");
      r = r + src.extra_lambdas[l] * src.u[at];
    }
    rows.range_eta[i] = f + r;
    dot = dot + rows.range_eta[i] * scalar::constant<T>(src.y[row]);
  }
  const std::span<T> eta(rows.range_eta.data(), m);
  const std::span<T> mu(rows.range_mu.data(), m);
  const std::span<T> w(rows.range_weights.data(), m);
  const std::span<const double> y = src.y.subspan(start, m);
  const std::span<const double> pw = src.pw.subspan(start, m);
  StreamFillResult<T> out{zero, false};
  if constexpr (std::is_same_v<T, double>) {
    const auto pass = simd_transcendental::family_pass(src.family, eta, y, pw, src.family_param, dot,
                                                       pass_option != 0, mu, w, {});
    out = {pass.deviance, pass.flag};
  } else {
    const auto pass = scalar::family_pass<T>(src.family, eta, y, pw, src.family_param, dot,
                                             pass_option != 0, mu, w);
    out = {pass.deviance, pass.flag};
  }
  // Runs after the family pass because it corrects the Fisher weights using mu. The deviance and
  // flag are already taken and do not change.
  if (observed) {
    observed_weights_in_place<T>(src.family, y, pw, std::span<const T>(eta), src.family_param,
                                 std::span<const T>(mu), w, m);
  }
  return out;
}

// Needed before the first range of a pass, since stream_scatter only adds. Longer spans are
// accepted, and entries past the stated lengths keep their values.
template <scalar::Scalar T>
void stream_zero(const StructuredDims& dims, std::span<const std::uint32_t> coupling_ptr,
                 std::span<T> blocks, std::span<T> coupling, std::span<T> tail, std::span<T> rhs,
                 std::size_t rhs_len, DualStep<T>* step) {
  const std::size_t g = dims.g, d = dims.d(), t = dims.t;
  need(g < coupling_ptr.size(), "stream_zero: G not below the coupling offsets");
  // coupling_ptr[g] is the total of the clusters' coupling columns, each holding d values: offsets
  // 0, 2, 5 with d = 3 give 15 entries.
  const std::size_t nb = d * d * g, nc = d * coupling_ptr[g], nt = t * t;
  need(blocks.size() >= nb && coupling.size() >= nc && tail.size() >= nt && rhs.size() >= rhs_len,
       "stream_zero: accumulator shorter than its length");
  const T zero = scalar::constant<T>(0.0);
  const auto fill = [&](auto& v, std::size_t len) { std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(len), zero); };
  fill(blocks, nb);
  fill(coupling, nc);
  fill(tail, nt);
  fill(rhs, rhs_len);
  // A null or disabled step record is neither checked nor cleared, matching the test in
  // stream_scatter.
  if (step != nullptr && step->enabled) {
    need(step->cluster_blocks.size() >= nb && step->coupling.size() >= nc && step->tail.size() >= nt,
         "stream_zero: step record shorter than its length");
    fill(step->cluster_blocks, nb);
    fill(step->coupling, nc);
    fill(step->tail, nt);
  }
}

// Adds the range last evaluated by stream_fill. Diagonal blocks and the tail receive their lower
// triangles only, so a reader must not rely on the upper entries. An empty range returns before
// any check.
template <scalar::Scalar T>
void stream_scatter(StreamRows<T>& rows, const StreamSource<T>& src,
                    std::span<const std::uint32_t> coupling_ptr, std::size_t start, std::size_t end,
                    std::span<T> blocks, std::span<T> coupling, std::span<T> tail, std::span<T> rhs,
                    DualStep<T>* step, bool weighted) {
  if (start >= end) return;
  const StructuredDims& dims = src.dims;
  const std::size_t g = dims.g, d = dims.d(), t = dims.t, dd = d * d, m = end - start;
  need(m <= rows.row_block && end <= src.y.size() && end <= src.pw.size(),
       "stream_scatter: range beyond the row block or the responses");
  need(g < coupling_ptr.size(), "stream_scatter: G not below the coupling offsets");
  const std::size_t rr = coupling_ptr[g];
  need(blocks.size() >= g * dd && coupling.size() >= d * rr && tail.size() >= t * t && rhs.size() >= g * d + t,
       "stream_scatter: accumulator shorter than the layout");
  const bool second = step != nullptr && step->enabled;
  if (second) {
    need(step->cluster_blocks.size() >= g * dd && step->coupling.size() >= d * rr && step->tail.size() >= t * t,
         "stream_scatter: step record shorter than the layout");
  }
  const spec::Family fam = src.family;
  // For the logit with unit prior weights the score is just y - mu, for example 1 - 0.7 = 0.3.
  // This branch does not read pw, so weighted must be true whenever some prior weight differs from
  // one.
  const bool logit_residual = fam.tag == spec::FamilyTag::Binomial && fam.link == 0 && !weighted;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t row = start + i;
    rows.range_scores[i] = logit_residual
                               ? scalar::constant<T>(src.y[row]) - rows.range_mu[i]
                               : family::row_score(fam, src.family_param, src.y[row], src.pw[row],
                                                   rows.range_eta[i], rows.range_mu[i]);
  }
  // One row's products into (blk, cpl, tl) with weight wt; the right-hand side only when asked.
  const auto add_row = [&](std::size_t i, const T& wt, T* blk, T* cpl, T* tl, bool with_rhs) {
    const std::size_t row = start + i;
    const std::size_t c = src.row_cluster[row];
    // Cluster c owns a dense row-major d x mc coupling block starting at d a. With d = 3 and
    // offsets 0, 2, 5, cluster 1 has a = 2 and mc = 3, so its entry (1, 2) lies at 6 + 3 + 2 = 11.
    const std::size_t a = coupling_ptr[c];
    const std::size_t mc = coupling_ptr[c + 1] - a;
    const std::size_t e = src.extra_counts.empty() ? 0 : src.extra_counts[row];
    const T* z = rows.range_zl.data() + i * d;
    const T& s = rows.range_scores[i];
    T* bc = blk + c * dd;
    T* cc = cpl + d * a;
    for (std::size_t j = 0; j < d; ++j) {
      // Here the modes of one cluster are contiguous, at c d + j, to line up with its d x d block;
      // this is not the order of u.
      if (with_rhs) rhs[c * d + j] += s * z[j];
      const T v = wt * z[j];
      for (std::size_t k = 0; k <= j; ++k) bc[j * d + k] += v * z[k];
      // extra_slots gives the column's position within this cluster's coupling block, while
      // extra_cols gives its position in the whole tail.
      for (std::size_t l = 0; l < e; ++l) cc[j * mc + src.extra_slots[6 * row + l]] += v * src.extra_lambdas[l];
    }
    for (std::size_t k = 0; k < e; ++k) {
      const std::size_t kk = src.extra_cols[6 * row + k];
      if (with_rhs) rhs[g * d + kk] += s * src.extra_lambdas[k];
      const T v = wt * src.extra_lambdas[k];
      for (std::size_t l = 0; l < e; ++l) {
        const std::size_t mm = src.extra_cols[6 * row + l];
        // The loops visit both orders of a pair and keep the one in the lower triangle: columns 4
        // and 1 add to (4, 1) only. Two entries sharing a column add all four products, so lambdas
        // 2 and 3 give 4 + 6 + 6 + 9 = 25, the square of their sum.
        if (mm <= kk) tl[kk * t + mm] += v * src.extra_lambdas[l];
      }
    }
  };
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t row = start + i;
    // add_row indexes without checks, so the row's codes are tested first. A Fault leaves the
    // earlier rows already added; the accumulators must then be cleared before reuse.
    need(row < src.row_cluster.size() && src.row_cluster[row] < g, "stream_scatter: row cluster out of range");
    const std::size_t e = src.extra_counts.empty() ? 0 : src.extra_counts[row];
    need(e <= 6 && e <= src.extra_lambdas.size() && (e == 0 || 6 * row + e <= src.extra_cols.size()) &&
             (e == 0 || 6 * row + e <= src.extra_slots.size()),
         "stream_scatter: extra entries beyond their tables");
    const std::size_t c = src.row_cluster[row];
    for (std::size_t l = 0; l < e; ++l) {
      need(src.extra_cols[6 * row + l] < t, "stream_scatter: extra column beyond the tail");
      need(src.extra_slots[6 * row + l] < coupling_ptr[c + 1] - coupling_ptr[c],
           "stream_scatter: slot beyond the cluster's columns");
    }
    add_row(i, rows.range_weights[i], blocks.data(), coupling.data(), tail.data(), true);
    if (second) {
      // The step record gets the same products under observed weights, while the main accumulators
      // keep range_weights. observed_weight starts from the Fisher weight, so with an enabled step
      // the range must be filled with observed false, or the correction is applied twice. Both
      // share one right-hand side, added only in the first call.
      const T o = family::observed_weight(fam, src.family_param, src.y[row], src.pw[row], rows.range_eta[i],
                                          rows.range_mu[i], rows.range_weights[i]);
      add_row(i, o, step->cluster_blocks.data(), step->coupling.data(), step->tail.data(), false);
    }
  }
}

#define VELTRA_STREAM_INSTANCE_ALL(T) VELTRA_STREAM_FILL_DECL(, T) VELTRA_STREAM_SWEEP_DECL(, T)
// For double only the fill macro is expanded here, while the macro handed to VELTRA_STREAM_DUALS
// expands both the fill and the sweep.
VELTRA_STREAM_FILL_DECL(, double)
VELTRA_STREAM_DUALS(VELTRA_STREAM_INSTANCE_ALL)
#undef VELTRA_STREAM_INSTANCE_ALL

}  // namespace veltra::glmm::pirls::blocked_extras
