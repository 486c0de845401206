#include "linalg/fold/fold.h"

#include <cmath>

#include "linalg/transpose.h"

namespace veltra::linalg::fold {

namespace {

#ifdef VELTRA_QR_FUSED
// Asks for the `bytes` bytes from `from` in the second-level cache, a cache line at a time.
void prefetch(const char* from, std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(from + b, _MM_HINT_T1);
}
#else
void prefetch(const char*, std::size_t) {}
#endif

}  // namespace

#ifdef VELTRA_QR_FUSED
// The vector reflections where the dense kernels take a vector route (the processor has AVX2
// and FMA, or AVX-512, and no test forced the plain route); the plain route keeps Eigen's loops.
// The routes round differently from one another (lane counts and sums).
DenseLlt::Route reflect_route() { return DenseLlt::route(); }
#else
DenseLlt::Route reflect_route() { return DenseLlt::Route::Plain; }
#endif

// Asks for up to `bytes` more of the next tile's rows (s.ahead) in the second-level cache.
void prefetch_ahead(FoldScratch& s, std::size_t bytes) {
  const std::size_t now = std::min(bytes, s.ahead.left());
  if (now == 0) return;
  prefetch(s.ahead.at, now);
  s.ahead.at += now;
}

// Folds the tile of the t rows at scratch.buffer's row `pad` (column-major, consumed) into the
// p x p upper triangle r: the stacked [r; tile] is reduced by Householder reflections that each
// mix one row of r with the tile, so that afterwards r'r = r_old'r_old + tile'tile. Folding every
// row of X this way leaves the triangular factor of a QR of X: its columns have the norms and
// inner products of X's, in p^2 memory plus a tile, without the rounding of forming X'X.
//
// Reflection j is H_j = I - tau_j v_j v_j' with v_j = 1 at row j of r and the tile's part V below.
// A panel's reflections are found one by one; they reach the later columns C (their rows of r
// and of the tile) as one block I - V T' V': W = T' (r rows + V'C), r rows -= W, tile C -= V W.
// The two products over the tile are rank updates of the dense kernels: -[V'V; C'V] from the
// tile's columns transposed, and, with W' written into the spare rows above V, the tile's C
// below the spare rows above it takes -= [W'; V][W'; V]', whose part in the spare rows is
// discarded.
void fold_tile(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s, DenseLlt::Route route) {
  const Eigen::Index p = r.cols();
  if (route == DenseLlt::Route::Wide && p <= kOnePanel) {
    fold_tile_wide(r, t, s);
    return;
  }
  prefetch_ahead(s, s.ahead.left());
  auto tile = s.buffer.block(s.pad, 0, t, p);
  const auto ld = static_cast<std::size_t>(s.buffer.rows());
  const Eigen::Index panel = panel_width(p);
  for (Eigen::Index jb = 0; jb < p; jb += panel) {
    const Eigen::Index w = std::min(panel, p - jb);
    const Eigen::Index je = jb + w;
    // The panel's own reflections, one column at a time.
    // Reflection j's vector, tau and diagonal entry of r; false when the tile holds nothing of
    // column j (H_j = I).
    const bool vector = route != DenseLlt::Route::Plain;
    auto set_up = [&](Eigen::Index j) {
      auto v = tile.col(j);
      const double sigma = vector ? square_sum(v.data(), static_cast<std::size_t>(t)) : v.squaredNorm();
      if (sigma == 0.0) {  // nothing of this column in the tile: H_j = I
        s.tau(j) = 0.0;
        return false;
      }
      const double alpha = r(j, j);
      const double norm = std::sqrt(alpha * alpha + sigma);
      const double beta = alpha >= 0.0 ? -norm : norm;
      s.tau(j) = (beta - alpha) / beta;
      if (vector) {
        scale_by(v.data(), static_cast<std::size_t>(t), 1.0 / (alpha - beta));
      } else {
        v *= 1.0 / (alpha - beta);
      }
      r(j, j) = beta;
      return true;
    };
    const auto rs = static_cast<std::size_t>(r.rows());
    const auto tt = static_cast<std::size_t>(t);
    if (route == DenseLlt::Route::Wide) {
      // Reflection j reaches column j + 1 first, which then sets up reflection j + 1; the other
      // columns take reflection j and, in the same pass, give reflection j + 1 their products
      // with its vector (s.dots), so that every column is passed once per reflection.
      bool ready = set_up(jb);
      bool ahead = false;  // s.dots holds v_j'c_k for the columns after j
      for (Eigen::Index j = jb; j + 1 < je; ++j) {
        if (!ready) {
          ready = set_up(j + 1);
          ahead = false;
          continue;
        }
        const auto count = static_cast<std::size_t>(je - j - 1);
        double* d = s.dots.data() + j + 1;
        const double* v = tile.col(j).data();
        if (!ahead) dots_wide(v, tile.col(j + 1).data(), ld, tt, count, d);
        reflect_ahead_wide(s.tau(j), v, nullptr, tile.col(j + 1).data(), ld, tt, 1, &r(j, j + 1),
                           rs, d);
        ready = set_up(j + 1);
        if (count > 1) {
          reflect_ahead_wide(s.tau(j), v, ready ? tile.col(j + 1).data() : nullptr,
                             tile.col(j + 2).data(), ld, tt, count - 1, &r(j, j + 2), rs, d + 1);
        }
        ahead = ready;
      }
    } else {
      for (Eigen::Index j = jb; j < je; ++j) {
        if (!set_up(j)) continue;
        auto v = tile.col(j);
        if (route != DenseLlt::Route::Plain) {
          if (j + 1 == je) continue;
          reflect(s.tau(j), v.data(), tile.col(j + 1).data(), ld, tt,
                  static_cast<std::size_t>(je - j - 1), &r(j, j + 1), rs);
          continue;
        }
        for (Eigen::Index k = j + 1; k < je; ++k) {
          const double wk = s.tau(j) * (r(j, k) + v.dot(tile.col(k)));
          r(j, k) -= wk;
          tile.col(k) -= wk * v;
        }
      }
    }
    if (je == p) break;
    const Eigen::Index rest = p - je;
    const Eigen::Index m = p - jb;
    auto rows_of = s.transposed.topLeftCorner(m, t);
    transpose(&tile(0, jb), static_cast<std::size_t>(t), static_cast<std::size_t>(m),
              static_cast<std::size_t>(tile.outerStride()), rows_of.data(),
              static_cast<std::size_t>(s.transposed.outerStride()));
    auto cross = s.cross.topLeftCorner(m, w);
    cross.setZero();
    s.kernel.rank_update(cross.data(), static_cast<std::size_t>(w), static_cast<std::size_t>(m),
                         static_cast<std::size_t>(s.cross.rows()), rows_of.data(),
                         static_cast<std::size_t>(t),
                         static_cast<std::size_t>(s.transposed.rows()));
    // T column by column: T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)' v_i; the rows of r part of
    // distinct reflections never meet, so V(:, 0:i)' v_i is the tile's part alone.
    auto tf = s.t_factor.topLeftCorner(w, w);
    for (Eigen::Index i = 0; i < w; ++i) {
      const double ti = s.tau(jb + i);
      if (i > 0) {
        auto z = tf.col(i).head(i);
        z.noalias() = ti * cross.row(i).head(i).transpose();
        auto product = s.column.head(i);
        product.noalias() = tf.topLeftCorner(i, i).triangularView<Eigen::Upper>() * z;
        z = product;
      }
      tf(i, i) = ti;
    }
    auto wv = s.product.topLeftCorner(w, rest);
    auto twv = s.scaled.topLeftCorner(w, rest);
    auto r_rows = r.block(jb, je, w, rest);
    wv = r_rows - cross.bottomRows(rest).transpose();
    twv.noalias() = tf.triangularView<Eigen::Upper>().transpose() * wv;
    r_rows -= twv;
    for (Eigen::Index c0 = 0; c0 < rest; c0 += kChunk) {
      const Eigen::Index len = std::min(kChunk, rest - c0);
      const Eigen::Index top = s.pad - len;
      s.buffer.block(top, jb, len, w) = twv.middleCols(c0, len).transpose();
      s.kernel.rank_update(&s.buffer(top, je + c0), static_cast<std::size_t>(len),
                           static_cast<std::size_t>(len + t), ld, &s.buffer(top, jb),
                           static_cast<std::size_t>(w), ld);
    }
  }
}

}  // namespace veltra::linalg::fold
