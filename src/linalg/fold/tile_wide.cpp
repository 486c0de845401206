#include "linalg/fold/fold.h"

#include <cmath>

namespace veltra::linalg::fold {

// The 8-lane route's fold of a tile for up to kOnePanel columns, the result that of `fold_tile`
// to rounding. The reflections keep their vectors unscaled: reflection j's vector is v_j = f_j
// u_j, u_j the tile's column j when its turn comes, so that no pass scales a column, and the
// reflection that reaches column j + 1 first finds its new squared norm (the set-up of
// reflection j + 1) in the same pass, and u_{j+1}'c_k of the block's other columns in the pass
// that updates them. Blocks of kWideBlock columns: a block's reflections one by one within it,
// then the later columns C take them as one block reflector I - V T V': Y = V'C over the tile,
// W = T'(r rows + Y), r rows -= W, C -= V W, both products in the register-blocked kernels, and
// V'V for T with Y.
void fold_tile_wide(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s) {
  const Eigen::Index p = r.cols();
  auto tile = s.buffer.block(s.pad, 0, t, p);
  const auto ld = static_cast<std::size_t>(s.buffer.rows());
  const auto rs = static_cast<std::size_t>(r.rows());
  const auto tt = static_cast<std::size_t>(t);
  const auto b = static_cast<Eigen::Index>(kWideBlock);
  // Reflection j's tau, f and diagonal entry of r from sigma = u_j'u_j; false when the tile
  // holds nothing of column j (H_j = I, f_j = 0).
  auto set_up = [&](Eigen::Index j, double sigma) {
    if (sigma == 0.0) {
      s.tau(j) = 0.0;
      s.factor(j) = 0.0;
      return false;
    }
    const double alpha = r(j, j);
    const double norm = std::sqrt(alpha * alpha + sigma);
    const double beta = alpha >= 0.0 ? -norm : norm;
    s.tau(j) = (beta - alpha) / beta;
    s.factor(j) = 1.0 / (alpha - beta);
    r(j, j) = beta;
    return true;
  };
  // The next tile's rows asked for a share at each reflection and a line at a time in the
  // products of the blocks, so that they arrive while this tile is folded: asked for at once,
  // they stalled the folding until most were on their way (measured on an Intel Xeon with
  // AVX-512: the QR of 10^6 rows by 20 columns 41 ms at once, 31 ms in shares).
  const std::size_t share =
      (s.ahead.left() / static_cast<std::size_t>(2 * p) + 63) /
      64 * 64;
  double* d = s.dots.data();  // d[k] = u_j'c_k for the block's columns k > j (k = j: u_j'u_j)
  for (Eigen::Index jb = 0; jb < p; jb += b) {
    const Eigen::Index je = std::min(jb + b, p);
    dots_wide(tile.col(jb).data(), tile.col(jb).data(), ld, tt, static_cast<std::size_t>(je - jb),
              d + jb);
    bool ready = set_up(jb, d[jb]);
    for (Eigen::Index j = jb; j + 1 < je; ++j) {
      prefetch_ahead(s, share);
      if (!ready) {
        dots_wide(tile.col(j + 1).data(), tile.col(j + 1).data(), ld, tt,
                  static_cast<std::size_t>(je - j - 1), d + j + 1);
        ready = set_up(j + 1, d[j + 1]);
        continue;
      }
      const double* u = tile.col(j).data();
      reflect_unscaled(s.tau(j), s.factor(j), u, nullptr, tile.col(j + 1).data(), ld, tt, 1,
                       &r(j, j + 1), rs, d + j + 1);
      if (j + 2 < je) {
        reflect_unscaled(s.tau(j), s.factor(j), u, tile.col(j + 1).data(), tile.col(j + 2).data(),
                         ld, tt, static_cast<std::size_t>(je - j - 2), &r(j, j + 2), rs, d + j + 2);
      }
      ready = set_up(j + 1, d[j + 1]);
    }
    prefetch_ahead(s, share);
    if (je == p) break;
    // Y = U'[U C] by rows (ys apart), U = [u_jb .. u_je-1]: V = U F, so V'V = F (U'U) F and
    // V'C = F (U'C).
    const auto ys = static_cast<std::size_t>(p);
    const auto rest = static_cast<std::size_t>(p - je);
    double* y = s.block_y.data();
    const double* f = s.factor.data() + jb;
    block_dots(tile.col(jb).data(), ld, tt, tile.col(jb).data(), static_cast<std::size_t>(p - jb),
               y, ys, s.ahead);
    // T column by column: T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)'v_i; the rows of r part of
    // distinct reflections never meet, so V(:, 0:i)'v_i is the tile's part alone.
    double tf[kWideBlock][kWideBlock] = {};
    for (std::size_t i = 0; i < kWideBlock; ++i) {
      const double ti = s.tau(jb + static_cast<Eigen::Index>(i));
      double z[kWideBlock];
      // f_l y_li first: y_li is at most |u_l||u_i| and f about 1 / |u|, so no partial product
      // leaves the doubles (f_l f_i alone does on the remainders that a few rows leave of tens of
      // columns).
      for (std::size_t l = 0; l < i; ++l) z[l] = -ti * ((f[l] * y[l * ys + i]) * f[i]);
      for (std::size_t l = 0; l < i; ++l) {
        double acc = 0.0;
        for (std::size_t q = l; q < i; ++q) acc += tf[l][q] * z[q];
        tf[l][i] = acc;
      }
      tf[i][i] = ti;
    }
    // W = T'(r rows + V'C); r rows -= W; the tile's C takes -= U (F W).
    double* w = s.block_w.data();
    for (std::size_t k = 0; k < rest; ++k) {
      const auto col = je + static_cast<Eigen::Index>(k);
      double m[kWideBlock];
      for (std::size_t a = 0; a < kWideBlock; ++a) {
        m[a] = r(jb + static_cast<Eigen::Index>(a), col) + f[a] * y[a * ys + kWideBlock + k];
      }
      for (std::size_t a = 0; a < kWideBlock; ++a) {
        double acc = 0.0;
        for (std::size_t l = 0; l <= a; ++l) acc += tf[l][a] * m[l];
        r(jb + static_cast<Eigen::Index>(a), col) -= acc;
        w[a * ys + k] = f[a] * acc;
      }
    }
    block_update(tile.col(jb).data(), ld, tt, w, ys, tile.col(je).data(), rest, s.ahead);
  }
  prefetch_ahead(s, s.ahead.left());
}

}  // namespace veltra::linalg::fold
