// Bodies of the structured-layout kernels, included only by the translation units that
// instantiate them (structured.cpp, structured_hyper.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "family/family.h"
#include "fault.h"
#include "glmm/workspace/scratch.h"
#include "glmm/pirls/structured.h"
#include "linalg/cholesky.h"
#include "linalg/triangular_rows.h"

namespace veltra::glmm::pirls::blocked_extras {

namespace detail {

// Throws in every build, unlike an assert, so the raw indexing after a passed check can rely on
// it.
inline void require(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}

// ln L(k, k) summed from zero in index order over a k x k row-major factor.
template <scalar::Scalar T>
T diag_log_sum(std::span<const T> f, std::size_t k) {
  // The sum is half the log determinant of the factored matrix, whose determinant is the product
  // of the squared diagonal. Diagonal entries 2 and 3 give ln 6 where the determinant is 36. An
  // empty factor gives 0.
  T acc = scalar::constant<T>(0.0);
  for (std::size_t j = 0; j < k; ++j) acc = acc + scalar::ln(f[j * k + j]);
  return acc;
}

}  // namespace detail

// Subtracts B' A^-1 B of one cluster from the tail in place, with A = L L' read from lc and B
// stored as d rows of m entries. Column k of B belongs to tail column cols[k], so the product is
// spread over the tail by index. Only the lower triangle is kept up to date, which is what the
// later factorization reads. One-column blocks, the sparse tail and the general case each have
// their own route to the same quantity.
template <scalar::Scalar T>
void TailKernel<T>::tail_downdate(std::span<const T> lc, std::size_t d, std::span<const T> bc,
                                  std::size_t t, std::span<const std::uint32_t> cols,
                                  workspace::StructuredSchur* sparse, std::span<T> tail) {
  const std::size_t m = cols.size();
  // A cluster without coupling changes nothing, and leaving here keeps m - 1 below from wrapping
  // round.
  if (m == 0) return;
  detail::require(lc.size() >= d * d && bc.size() >= d * m && tail.size() >= t * t,
                  "tail_downdate: slice shorter than its dimensions");
  for (std::size_t k = 0; k < m; ++k) detail::require(cols[k] < t, "tail_downdate: column beyond the tail");
  const auto at = [&](std::size_t r, std::size_t c) -> T& { return tail[r * t + c]; };
  if constexpr (std::is_same_v<T, double>) {
    // Taken with or without a sparse structure, because the updates go into the dense t x t tail
    // either way.
    if (d == 1) {
      // Single column: w_k = b_k / l / l once per tile of 256, reused against every later position.
      // Strictly: the run test below takes m ascending columns spanning m positions as consecutive.
      for (std::size_t k = 1; k < m; ++k)
        detail::require(cols[k - 1] < cols[k], "tail_downdate: coupling columns not strictly ascending");
      constexpr std::size_t kTile = 256;
      std::array<double, kTile> w;
      const double l = lc[0];
      // Two lanes at a time, spelled out: the compiler leaves these short loops scalar at -O2,
      // and their speed then swung by a third with where the linker happened to place them.
      // The same operations per entry, so the results are unchanged.
      using Pair = double __attribute__((vector_size(16)));
      const Pair l2 = {l, l};
      const std::uint32_t* cc = cols.data();
      // Ascending columns that span exactly m tail entries are consecutive: a row's updates are
      // then one contiguous run (subjects that answered every item).
      const bool consecutive = cc[m - 1] - cc[0] == m - 1;
      for (std::size_t t0 = 0; t0 < m; t0 += kTile) {
        const std::size_t t1 = std::min(m, t0 + kTile);
        std::size_t k0 = t0;
        for (; k0 + 2 <= t1; k0 += 2) {
          Pair v;
          // Copied through memcpy because k0 can start at an address that is not 16-byte aligned,
          // which a direct load of Pair would assume.
          __builtin_memcpy(&v, bc.data() + k0, sizeof v);
          // Two divisions, not one by l * l, so a lane rounds exactly like the scalar remainder
          // below. With b = 6 and l = 2 the steps are 3, then 1.5.
          v = (v / l2) / l2;
          __builtin_memcpy(w.data() + (k0 - t0), &v, sizeof v);
        }
        for (; k0 < t1; ++k0) w[k0 - t0] = (bc[k0] / l) / l;
        // Rows before t0 have no column of this tile on or below the diagonal, so the scan starts
        // at the tile itself.
        for (std::size_t i = t0; i < m; ++i) {
          // Stops at the diagonal, so only the lower triangle is touched. With m = 300, row 260
          // takes columns 0 to 255 in the first tile and 256 to 260 in the second.
          const std::size_t ke = std::min(t1, i + 1);
          double* row = tail.data() + static_cast<std::size_t>(cc[i]) * t;
          const double bi = bc[i];
          if (consecutive) {
            // As the columns are consecutive, run[k] is the entry at column cc[t0 + k], and no
            // index lookup is needed.
            double* run = row + cc[t0];
            const std::size_t len = ke - t0;
            const Pair b2 = {bi, bi};
            std::size_t k = 0;
            for (; k + 2 <= len; k += 2) {
              Pair r, v;
              __builtin_memcpy(&r, run + k, sizeof r);
              __builtin_memcpy(&v, w.data() + k, sizeof v);
              r -= b2 * v;
              __builtin_memcpy(run + k, &r, sizeof r);
            }
            for (; k < len; ++k) run[k] -= bi * w[k];
          } else {
            for (std::size_t k = t0; k < ke; ++k) row[cc[k]] -= bi * w[k - t0];
          }
        }
      }
      return;
    }
    if (sparse != nullptr) {
      // W = A_c^-1 B_c row by row over all m columns, then the lower triangle of B_c' W.
      detail::require(sparse->downdate_scratch.size() >= d * m && sparse->product_scratch.size() >= m * m,
                      "tail_downdate: sparse scratch shorter than the cluster");
      double* wv = sparse->downdate_scratch.data();
      // The solves overwrite their input, while the product below still needs the original B,
      // hence the copy.
      std::copy(bc.begin(), bc.begin() + static_cast<std::ptrdiff_t>(d * m), wv);
      // The first solve applies L^-1 and the second L^-T. Together they apply A^-1, so the order
      // matters.
      linalg::lower_solve_rows(lc.data(), d, wv, m);
      linalg::lower_transposed_solve_rows(lc.data(), d, wv, m);
      double* pm = sparse->product_scratch.data();
      // Only entries with k <= l are computed. The rest of the scratch keeps old values and must
      // not be read.
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t k = 0; k <= l; ++k) {
          double s = 0.0;
          for (std::size_t r = 0; r < d; ++r) s += bc[r * m + l] * wv[r * m + k];
          pm[l * m + k] = s;
        }
      }
      // Position (l, k) of the product goes to row cols[l], column cols[k], which lies in the
      // lower triangle when the columns ascend.
      for (std::size_t k = 0; k < m; ++k)
        for (std::size_t l = k; l < m; ++l) at(cols[l], cols[k]) -= pm[l * m + k];
      return;
    }
  } else {
    detail::require(sparse == nullptr, "tail_downdate: the sparse tail is for doubles");
  }
  // Dense path: x = A_c^-1 b_i, then the dot products with every later column.
  detail::require(d <= 8, "tail_downdate: block order above 8");
  std::array<T, 8> x;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t r = 0; r < d; ++r) x[r] = bc[r * m + i];
    workspace::glmm_block_solve<T>(lc, d, std::span<T>(x.data(), d));
    for (std::size_t k = 0; k < m; ++k) {
      // Each pair is handled from its smaller column, so this path needs no sorted columns. With
      // cols = {5, 2}, i = 0 skips column 2, and i = 1 writes the pair once at (5, 2).
      if (cols[k] < cols[i]) continue;
      T s = scalar::constant<T>(0.0);
      for (std::size_t r = 0; r < d; ++r) s = s + x[r] * bc[r * m + k];
      at(cols[k], cols[i]) -= s;
    }
  }
}

// Factors the tail after every cluster's downdate and returns half its log determinant, or nullopt
// when the factorization fails. The dense route replaces the tail by its factor. The sparse route
// keeps the factor in the structure, so later solves must be given the same structure.
template <scalar::Scalar T>
std::optional<T> TailKernel<T>::tail_factor(std::span<T> tail, std::size_t t,
                                            workspace::StructuredSchur* sparse) {
  if constexpr (std::is_same_v<T, double>) {
    if (sparse != nullptr) {
      detail::require(sparse->factor.dim() == t, "tail_factor: sparse structure of another order");
      detail::require(tail.size() >= t * t, "tail_factor: tail shorter than T*T");
      // The factor lives in the structure from here on. tail_inverse counts on the tail still
      // holding the unfactored lower triangle in this case.
      sparse->factor.load_lower(tail, t);
      if (!sparse->factor.factorize(sparse->no_rhs)) return std::nullopt;
      const double ld = sparse->factor.logdet();
      // A factorization that ran through but gave an infinite or NaN determinant is reported as a
      // failure too.
      if (!std::isfinite(ld)) return std::nullopt;
      // Halved to match the dense route, which sums ln L(k, k): a log determinant of ln 36 is
      // returned as ln 6.
      return ld * 0.5;
    }
  } else {
    detail::require(sparse == nullptr, "tail_factor: the sparse tail is for doubles");
  }
  detail::require(tail.size() >= t * t, "tail_factor: tail shorter than T*T");
  if (!linalg::block_chol(tail.first(t * t), t)) return std::nullopt;
  return detail::diag_log_sum<T>(tail, t);
}

// Solves with the tail's factor and overwrites the first t entries of rhs. tail_factor must have
// succeeded first. With a sparse structure the tail argument is not read at all, since the factor
// is in the structure.
template <scalar::Scalar T>
void TailKernel<T>::tail_solve(std::span<const T> tail, std::size_t t,
                               workspace::StructuredSchur* sparse, std::span<T> rhs) {
  detail::require(rhs.size() >= t, "tail_solve: vector shorter than T");
  if constexpr (std::is_same_v<T, double>) {
    if (sparse != nullptr) {
      sparse->factor.solve_in_place(rhs.first(t));
      return;
    }
  }
  workspace::glmm_block_solve<T>(tail, t, rhs.first(t));
}

// Writes the inverse of the downdated tail into out. Without a structure it starts from the dense
// factor. With one it treats each connected component alone, because the inverse has no entries
// between components. Those cross entries of out are not written on the component route, nor are
// pairs left out by a pair list, so a caller must not read them as results.
template <scalar::Scalar T>
void TailKernel<T>::tail_inverse(std::span<const T> tail, std::size_t t,
                                 workspace::StructuredSchur* sparse, std::span<double> work,
                                 std::span<double> out, bool pairs_only) {
  if constexpr (!std::is_same_v<T, double>) {
    throw Fault("tail_inverse: doubles only");
  } else {
    detail::require(out.size() >= t * t, "tail_inverse: output shorter than T*T");
    // Solves against one unit vector at a time. Column a of the inverse is stored as row a, which
    // is the same thing for a symmetric matrix. It needs only the factor from tail_factor, so it
    // also serves as the fallback below.
    const auto unit_solves = [&] {
      detail::require(work.size() >= t, "tail_inverse: work shorter than T");
      for (std::size_t a = 0; a < t; ++a) {
        // The previous solve left its solution in work, so the unit vector is rebuilt each time.
        std::fill(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(t), 0.0);
        work[a] = 1.0;
        tail_solve(tail, t, sparse, work);
        std::copy(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(t),
                  out.begin() + static_cast<std::ptrdiff_t>(a * t));
      }
    };
    if (sparse == nullptr) {
      // The tail holds L_S: S^-1 from a copy of it, in the output, then mirrored.
      detail::require(tail.size() >= t * t, "tail_inverse: tail shorter than T*T");
      for (std::size_t a = 0; a < t; ++a)
        for (std::size_t b = 0; b <= a; ++b) out[a * t + b] = tail[a * t + b];
      linalg::spd_inverse_from_factor(out.data(), t);
      for (std::size_t a = 0; a < t; ++a)
        for (std::size_t b = 0; b < a; ++b) out[b * t + a] = out[a * t + b];
      return;
    }
    // Component c owns the members from ptr[c] up to ptr[c + 1], so the list has one entry more
    // than there are components.
    const auto& ptr = sparse->comp_ptr;
    detail::require(!ptr.empty(), "tail_inverse: empty component list");
    // The pair lists are used only if they cover every component. Writing size + 1 on the left
    // avoids subtracting from an unsigned size. If either array is short, the full inverse of each
    // component is formed instead.
    const bool listed = pairs_only && sparse->comp_by_pairs.size() + 1 >= ptr.size() &&
                        sparse->comp_pair_ptr.size() >= ptr.size();
    for (std::size_t c = 0; c + 1 < ptr.size(); ++c) {
      const std::uint32_t* u = sparse->comp_members.data() + ptr[c];
      const std::size_t m = ptr[c + 1] - ptr[c];
      if (m == 0) continue;
      // A component of at most 8 members in stack buffers, a larger one in the structure's scratch.
      std::array<double, 64> small{};
      std::array<double, 8> e{};
      const bool fits = m <= 8;
      if (!fits) {
        detail::require(sparse->comp_factor_scratch.size() >= m * m && sparse->comp_work.size() >= m,
                        "tail_inverse: component scratch shorter than m*m");
      }
      std::span<double> f = fits ? std::span<double>(small.data(), m * m)
                                 : std::span<double>(sparse->comp_factor_scratch.data(), m * m);
      std::span<double> v = fits ? std::span<double>(e.data(), m)
                                 : std::span<double>(sparse->comp_work.data(), m);
      // The scratch is shared between components and may hold the last one's numbers, while the
      // gather below fills only the lower triangle.
      std::fill(f.begin(), f.end(), 0.0);
      // Gathers the component's own rows and columns from the tail: local position (r, s) comes
      // from tail position (u[r], u[s]).
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t s = 0; s <= r; ++s) f[r * m + s] = tail[u[r] * t + u[s]];
      // If one component cannot be factored alone, the whole output is produced from the sparse
      // factor instead. That overwrites the components already done, so the loop must not go on.
      if (!linalg::block_chol(f, m)) {
        unit_solves();
        return;
      }
      if (fits) {
        // Small components get all m x m entries by unit solves, whether or not only pairs were
        // asked for.
        for (std::size_t i = 0; i < m; ++i) {
          std::fill(v.begin(), v.end(), 0.0);
          v[i] = 1.0;
          workspace::glmm_block_solve<double>(f, m, v);
          for (std::size_t j = 0; j < m; ++j) out[u[i] * t + u[j]] = v[j];
        }
      } else if (listed && sparse->comp_by_pairs[c] != 0) {
        // U = L^-T, then the diagonal and each listed pair once.
        linalg::spd_upper_inverse(f.data(), m);
        // The diagonal is filled for every member, even one that appears in no listed pair.
        for (std::size_t i = 0; i < m; ++i) out[u[i] * t + u[i]] = linalg::spd_inverse_entry(f.data(), m, i, i);
        const std::size_t p0 = sparse->comp_pair_ptr[c], p1 = sparse->comp_pair_ptr[c + 1];
        // Each pair takes two numbers, hence the factor 2. Pairs p0 = 3 to p1 = 5 read numbers 6
        // to 9, so at least 10 must exist.
        detail::require(p0 <= p1 && 2 * p1 <= sparse->comp_pairs.size(),
                        "tail_inverse: pair list out of order");
        for (std::size_t p = p0; p < p1; ++p) {
          // Pair entries are positions within the component, not tail columns. They go through u
          // before they index out.
          const std::uint32_t px = sparse->comp_pairs[2 * p], py = sparse->comp_pairs[2 * p + 1];
          detail::require(py < px && px < m, "tail_inverse: pair beyond its component");
          const double entry = linalg::spd_inverse_entry(f.data(), m, px, py);
          out[u[px] * t + u[py]] = entry;
          out[u[py] * t + u[px]] = entry;
        }
      } else {
        linalg::spd_inverse_from_factor(f.data(), m);
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j <= i; ++j) {
            const double x = f[i * m + j];
            out[u[i] * t + u[j]] = x;
            out[u[j] * t + u[i]] = x;
          }
      }
    }
  }
}

// Factors the whole matrix by eliminating the clusters first. Each diagonal block is replaced by
// its Cholesky factor, its coupling is folded into the tail, and the remaining tail is factored
// last. The result is half the log determinant of the full matrix. The coupling is left as it was,
// since the solve needs it. After nullopt, blocks and tail may be half overwritten and must be
// rebuilt before another attempt.
template <scalar::Scalar T>
std::optional<T> structured_factor(const StructuredDims& dims, std::span<T> blocks,
                                   std::span<const T> coupling, std::span<T> tail,
                                   std::span<const std::uint32_t> coupling_cols,
                                   std::span<const std::uint32_t> coupling_ptr,
                                   workspace::StructuredSchur* sparse) {
  const std::size_t g = dims.g;
  const std::size_t d = dims.d();
  const std::size_t dd = d * d;
  detail::require(blocks.size() >= g * dd, "structured_factor: blocks shorter than G*d*d");
  detail::require(coupling_ptr.size() >= g + 1, "structured_factor: coupling_ptr shorter than G + 1");
  T acc = scalar::constant<T>(0.0);
  for (std::size_t c = 0; c < g; ++c) {
    std::span<T> lc = blocks.subspan(c * dd, dd);
    // Must come before the downdate, which divides by this factor.
    if (!linalg::block_chol(lc, d)) return std::nullopt;
    for (std::size_t k = 0; k < d; ++k) acc = acc + scalar::ln(lc[k * d + k]);
    const std::size_t b = coupling_ptr[c];
    const std::size_t e = coupling_ptr[c + 1];
    detail::require(b <= e && e <= coupling_cols.size(), "structured_factor: coupling range out of order");
    if (e > b) {
      detail::require(coupling.size() >= d * e, "structured_factor: coupling shorter than its index");
      // The coupling of all clusters is stored end to end, d numbers per column. With d = 2, b = 3
      // and e = 5 the slice starts at 6 and holds 4 numbers.
      TailKernel<T>::tail_downdate(std::span<const T>(lc), d, coupling.subspan(d * b, d * (e - b)),
                                   dims.t, coupling_cols.subspan(b, e - b), sparse, tail);
    }
  }
  // Only now has every cluster been subtracted, so the tail is the full Schur complement.
  const std::optional<T> h = TailKernel<T>::tail_factor(tail, dims.t, sparse);
  if (!h) return std::nullopt;
  return acc + *h;
}

// Solves the full system in place, with G*d cluster entries of x first and T tail entries after
// them. It needs the factors left by structured_factor and the untouched coupling. Take A = 4
// (factor 2), B = 2, an original tail of 3 and x = (4, 3). The downdated tail is 3 - 1 = 2. The
// first pass gives 1 and leaves 3 - 2 = 1, the tail solve gives 0.5, and the last pass gives 1 -
// 0.25 = 0.75.
template <scalar::Scalar T>
void structured_ainv_solve(const StructuredDims& dims, std::span<const T> blocks,
                           std::span<const T> coupling, std::span<const T> tail,
                           std::span<const std::uint32_t> coupling_cols,
                           std::span<const std::uint32_t> coupling_ptr,
                           workspace::StructuredSchur* sparse, std::span<T> x) {
  const std::size_t g = dims.g;
  const std::size_t d = dims.d();
  const std::size_t dd = d * d;
  const std::size_t t = dims.t;
  const std::size_t gd = g * d;
  detail::require(d <= 8, "structured_ainv_solve: block order above 8");
  detail::require(x.size() >= gd + t, "structured_ainv_solve: vector shorter than G*d + T");
  detail::require(blocks.size() >= g * dd, "structured_ainv_solve: blocks shorter than G*d*d");
  detail::require(coupling_ptr.size() >= g + 1, "structured_ainv_solve: coupling_ptr shorter than G + 1");
  // Gives a cluster's first coupling column and its column count, after checking that both lie
  // within the spans.
  const auto range = [&](std::size_t c) {
    const std::size_t b = coupling_ptr[c];
    const std::size_t e = coupling_ptr[c + 1];
    detail::require(b <= e && e <= coupling_cols.size() && coupling.size() >= d * e,
                    "structured_ainv_solve: coupling range out of order");
    return std::pair{b, e - b};
  };
  for (std::size_t c = 0; c < g; ++c) {
    std::span<T> xc = x.subspan(c * d, d);
    workspace::glmm_block_solve<T>(blocks.subspan(c * dd, dd), d, xc);
    const auto [b, m] = range(c);
    const T* bc = coupling.data() + d * b;
    for (std::size_t k = 0; k < m; ++k) {
      T s = scalar::constant<T>(0.0);
      for (std::size_t r = 0; r < d; ++r) s = s + bc[r * m + k] * xc[r];
      const std::size_t col = coupling_cols[b + k];
      detail::require(col < t, "structured_ainv_solve: column beyond the tail");
      // Uses xc after the block solve, so this removes B' A^-1 r from the tail side, not B' r.
      x[gd + col] -= s;
    }
  }
  // Without a tail the clusters are independent and the solves above are already the answer.
  if (t == 0) return;
  TailKernel<T>::tail_solve(tail, t, sparse, x.subspan(gd, t));
  std::array<T, 8> tmp;
  for (std::size_t c = 0; c < g; ++c) {
    const auto [b, m] = range(c);
    const T* bc = coupling.data() + d * b;
    for (std::size_t r = 0; r < d; ++r) {
      T s = scalar::constant<T>(0.0);
      // Reads the solved tail. The first pass has already checked each of these columns against t.
      for (std::size_t k = 0; k < m; ++k) s = s + bc[r * m + k] * x[gd + coupling_cols[b + k]];
      tmp[r] = s;
    }
    workspace::glmm_block_solve<T>(blocks.subspan(c * dd, dd), d, std::span<T>(tmp.data(), d));
    // x still holds A^-1 r from the first pass, so the correction is built in tmp and only then
    // subtracted.
    for (std::size_t r = 0; r < d; ++r) x[c * d + r] -= tmp[r];
  }
}

// Checks the row indices once so that the row loops can index without tests. A completed pass is
// remembered, and later calls for as many rows or fewer return at once. A larger n checks again
// from row 0.
template <scalar::Scalar T>
void StructuredFactor<T>::check_rows(std::size_t n) const {
  if (rows_checked_ >= n) return;
  const std::size_t g = dims.g;
  // Every row owns six places in the extra arrays, however many it uses, which is why the stride
  // is 6 throughout.
  detail::require(n <= row_cluster.size() && n <= extra_counts.size() && 6 * n <= extra_cols.size() &&
                      6 * n <= extra_slots.size() && coupling_ptr.size() >= g + 1,
                  "StructuredFactor: index spans shorter than the rows");
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = row_cluster[i];
    detail::require(c < g, "StructuredFactor: row cluster out of range");
    const std::size_t e = extra_counts[i];
    detail::require(e <= 6 && e <= extra_lambdas.size(), "StructuredFactor: extra entries beyond the lambdas");
    const std::size_t m = coupling_ptr[c + 1] - coupling_ptr[c];
    for (std::size_t l = 0; l < e; ++l) {
      detail::require(extra_cols[6 * i + l] < dims.t, "StructuredFactor: extra column beyond the tail");
      // A slot counts within the cluster's own coupling columns, whereas an extra column counts
      // within the tail. They have different limits.
      detail::require(extra_slots[6 * i + l] < m, "StructuredFactor: slot beyond the cluster's columns");
    }
  }
  // Reached only if no row threw, so a failed check is never remembered as passed.
  rows_checked_ = n;
}

// Computes each row's linear predictor from its cluster's modes, its extra tail modes and the
// fixed part, writes it to eta, and returns the sum of eta times r in the same pass.
template <scalar::Scalar T>
T StructuredFactor<T>::eta_from_mode(std::span<const T> u, std::span<const T> eta_fixed,
                                     std::span<T> eta, std::span<const double> r,
                                     std::size_t n) const {
  const std::size_t g = dims.g, d = dims.d();
  detail::require(n <= eta_fixed.size() && n <= eta.size() && n <= r.size() && n <= row_cluster.size() &&
                      n * d <= zl.size() && n <= extra_counts.size() && 6 * n <= extra_cols.size(),
                  "StructuredFactor::eta_from_mode: span shorter than n");
  detail::require(u.size() >= dims.n_modes(), "StructuredFactor::eta_from_mode: mode shorter than N");
  check_rows(n);
  T sum = scalar::constant<T>(0.0);
  // The tail modes follow the G*d cluster modes in u.
  const T* tail_u = u.data() + g * d;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = row_cluster[i];
    T acc = scalar::constant<T>(0.0);
    const T* z = zl.data() + i * d;
    for (std::size_t k = 0; k < d; ++k) acc = acc + z[k] * u[dims.mode_of(c, k)];
    const std::size_t e = extra_counts[i];
    const std::uint32_t* cols = extra_cols.data() + 6 * i;
    // The lambda goes with the position l in the row, not with the column, so the l-th extra of
    // every row shares one scale.
    for (std::size_t l = 0; l < e; ++l) acc = acc + extra_lambdas[l] * tail_u[cols[l]];
    eta[i] = acc + eta_fixed[i];
    sum = sum + eta[i] * scalar::constant<T>(r[i]);
  }
  return sum;
}

// Rebuilds the weighted cross products and the right-hand side from the rows. The unit diagonal is
// not added here but in factor_logdet, which has to follow. Scores are computed first because the
// row loop reads them. A given and enabled step is also prepared, with the same layout as the main
// buffers.
template <scalar::Scalar T>
void StructuredFactor<T>::scatter(std::span<const T> w, std::span<const T> mu, std::span<const T> eta,
                                  std::span<const double> y, std::span<const double> pw,
                                  std::size_t n, DualStep<T>* step) {
  const std::size_t g = dims.g, d = dims.d(), t = dims.t, dd = d * d;
  detail::require(coupling_ptr.size() >= g + 1, "StructuredFactor::scatter: coupling_ptr shorter than G + 1");
  const std::size_t rr = coupling_ptr[g];
  detail::require(blocks.size() >= g * dd && coupling.size() >= d * rr && tail.size() >= t * t &&
                      rhs.size() >= g * d + t,
                  "StructuredFactor::scatter: buffers shorter than the layout");
  detail::require(n <= w.size() && n <= mu.size() && n <= eta.size() && n <= y.size() && n <= pw.size() &&
                      n <= scores.size() && n <= row_cluster.size() && n * d <= zl.size() &&
                      n <= extra_counts.size() && 6 * n <= extra_cols.size() && 6 * n <= extra_slots.size(),
                  "StructuredFactor::scatter: span shorter than n");
  // With link 0 and no weights the score is simply y - mu, for example 1 - 0.8 = 0.2. The other
  // cases go through the family code.
  const bool logit_residual = family.tag == spec::FamilyTag::Binomial && family.link == 0 && !weighted;
  const bool probit = family.tag == spec::FamilyTag::Binomial && family.link == 1;
  std::optional<family::ProbitRows> probit_rows;
  if constexpr (std::is_same_v<T, double>) {
    // Built once from the whole eta and mu spans and then asked row by row. Other scalar types use
    // row_score for this link.
    if (probit && !logit_residual) probit_rows.emplace(eta, mu);
  }
  check_rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (logit_residual) {
      scores[i] = scalar::constant<T>(y[i]) - mu[i];
    } else if (probit_rows) {
      if constexpr (std::is_same_v<T, double>) scores[i] = probit_rows->score(i, y[i], pw[i]);
    } else {
      scores[i] = family::row_score(family, dispersion, y[i], pw[i], eta[i], mu[i]);
    }
  }
  const T zero = scalar::constant<T>(0.0);
  const auto zero_fill = [&](std::span<T> s, std::size_t len) {
    std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len), zero);
  };
  // add_row only adds, and an earlier factorization has overwritten these buffers, so every
  // rebuild has to start from zero.
  zero_fill(blocks, g * dd);
  zero_fill(coupling, d * rr);
  zero_fill(tail, t * t);
  zero_fill(rhs, g * d + t);
  const bool second = step != nullptr && step->enabled;
  if (second) {
    detail::require(step->cluster_blocks.size() >= g * dd && step->coupling.size() >= d * rr &&
                        step->tail.size() >= t * t,
                    "StructuredFactor::scatter: step record shorter than the layout");
    zero_fill(step->cluster_blocks, g * dd);
    zero_fill(step->coupling, d * rr);
    zero_fill(step->tail, t * t);
  }
  // One row's products into (blk, cpl, tl) with weight wt; the right-hand side only when asked.
  const auto add_row = [&](std::size_t i, const T& wt, T* blk, T* cpl, T* tl, bool with_rhs) {
    const std::size_t c = row_cluster[i];
    const std::size_t a = coupling_ptr[c];
    const std::size_t m = coupling_ptr[c + 1] - a;
    const std::size_t e = extra_counts[i];
    const T* z = zl.data() + i * d;
    const T& s = scores[i];
    T* bc = blk + c * dd;
    T* cc = cpl + d * a;
    const std::uint32_t* slots = extra_slots.data() + 6 * i;
    for (std::size_t j = 0; j < d; ++j) {
      if (with_rhs) rhs[c * d + j] += s * z[j];
      const T v = wt * z[j];
      for (std::size_t k = 0; k <= j; ++k) bc[j * d + k] += v * z[k];
      // A cluster's coupling is d rows of m entries. With m = 3, j = 1 and slot 2 the target is
      // entry 5.
      for (std::size_t l = 0; l < e; ++l) cc[j * m + slots[l]] += v * extra_lambdas[l];
    }
    for (std::size_t k = 0; k < e; ++k) {
      const std::size_t kk = extra_cols[6 * i + k];
      if (with_rhs) rhs[g * d + kk] += s * extra_lambdas[k];
      const T v = wt * extra_lambdas[k];
      for (std::size_t l = 0; l < e; ++l) {
        const std::size_t mm = extra_cols[6 * i + l];
        // Both orders of a pair come by, and only the one in the lower triangle is kept. Two
        // extras on the same column pass both times, as they should: lambdas 2 and 3 with weight 1
        // add 4 + 6 + 6 + 9 = 25, the square of their sum.
        if (mm <= kk) tl[kk * t + mm] += v * extra_lambdas[l];
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    add_row(i, w[i], blocks.data(), coupling.data(), tail.data(), true);
    if constexpr (!std::is_same_v<T, double>) {
      if (second) {
        const T o = family::observed_weight(family, dispersion, y[i], pw[i], eta[i], mu[i], w[i]);
        // Same products with the observed weight. The right-hand side is left out because the
        // first call has already added this row's score.
        add_row(i, o, step->cluster_blocks.data(), step->coupling.data(), step->tail.data(), false);
      }
    }
  }
}

// Adds the identity to the scattered matrix, factors it and returns half the log determinant. Call
// it once per scatter: the buffers then hold factors, and a second call would add ones to those.
template <scalar::Scalar T>
std::optional<T> StructuredFactor<T>::factor_logdet() {
  const std::size_t g = dims.g, d = dims.d(), t = dims.t, dd = d * d;
  detail::require(blocks.size() >= g * dd && tail.size() >= t * t,
                  "StructuredFactor::factor_logdet: buffers shorter than the layout");
  const T one = scalar::constant<T>(1.0);
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t j = 0; j < d; ++j) blocks[c * dd + j * d + j] += one;
  for (std::size_t j = 0; j < t; ++j) tail[j * t + j] += one;
  return structured_factor<T>(dims, blocks, std::span<const T>(coupling), tail, coupling_cols,
                              coupling_ptr, tail_structure());
}

// Turns the right-hand side from scatter into the solution, in place. A successful factor_logdet
// must come between the two, and a second call would solve again with the solution as input.
template <scalar::Scalar T>
void StructuredFactor<T>::solve_in_place() {
  structured_ainv_solve<T>(dims, std::span<const T>(blocks), std::span<const T>(coupling),
                           std::span<const T>(tail), coupling_cols, coupling_ptr, tail_structure(), rhs);
}

}  // namespace veltra::glmm::pirls::blocked_extras
