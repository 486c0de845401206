#include "linalg/qr_triangle.h"

#include <algorithm>
#include <cmath>

#include "fault.h"
#include "linalg/dense_llt.h"

namespace veltra::linalg {

namespace {

// Rows of x folded into the triangle at a time; the column panel of the folding's blocked
// updates; the most later columns one product of the dense kernels updates at a time.
constexpr Eigen::Index kTileRows = 256;
constexpr Eigen::Index kFoldPanel = 32;
constexpr Eigen::Index kChunk = 256;

// Scratch of `fold_tile` for p columns. The tile sits below `pad` spare rows: above a panel's
// columns they hold a block of W' (see `fold_tile`), above later columns they take the
// discarded part of a product.
struct FoldScratch {
  explicit FoldScratch(Eigen::Index p)
      : pad(std::min(kChunk, std::max<Eigen::Index>(p - kFoldPanel, 0))),
        buffer(pad + kTileRows, p),
        transposed(p, kTileRows),
        cross(p, std::min(kFoldPanel, p)),
        tau(p),
        t_factor(std::min(kFoldPanel, p), std::min(kFoldPanel, p)),
        product(std::min(kFoldPanel, p), p),
        scaled(std::min(kFoldPanel, p), p),
        column(std::min(kFoldPanel, p)) {}
  Eigen::Index pad;
  Eigen::MatrixXd buffer;      // [spare rows; tile], the tile t x p from row `pad`
  Eigen::MatrixXd transposed;  // the tile's columns from the panel on, one row each
  Eigen::MatrixXd cross;       // -[V'V; C'V] of the panel
  Eigen::VectorXd tau;
  Eigen::MatrixXd t_factor;  // T of the panel's block reflector I - V T V', upper triangular
  Eigen::MatrixXd product;   // R rows of the panel plus V'C
  Eigen::MatrixXd scaled;    // W = T' times that
  Eigen::VectorXd column;    // one column of T on its way
  linalg::DenseLlt kernel;
};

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
void fold_tile(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s) {
  const Eigen::Index p = r.cols();
  auto tile = s.buffer.block(s.pad, 0, t, p);
  const auto ld = static_cast<std::size_t>(s.buffer.rows());
  for (Eigen::Index jb = 0; jb < p; jb += kFoldPanel) {
    const Eigen::Index w = std::min(kFoldPanel, p - jb);
    const Eigen::Index je = jb + w;
    // The panel's own reflections, one column at a time.
    for (Eigen::Index j = jb; j < je; ++j) {
      auto v = tile.col(j);
      const double sigma = v.squaredNorm();
      if (sigma == 0.0) {  // nothing of this column in the tile: H_j = I
        s.tau(j) = 0.0;
        continue;
      }
      const double alpha = r(j, j);
      const double norm = std::sqrt(alpha * alpha + sigma);
      const double beta = alpha >= 0.0 ? -norm : norm;
      s.tau(j) = (beta - alpha) / beta;
      v *= 1.0 / (alpha - beta);
      r(j, j) = beta;
      for (Eigen::Index k = j + 1; k < je; ++k) {
        const double wk = s.tau(j) * (r(j, k) + v.dot(tile.col(k)));
        r(j, k) -= wk;
        tile.col(k) -= wk * v;
      }
    }
    if (je == p) break;
    const Eigen::Index rest = p - je;
    const Eigen::Index m = p - jb;
    auto rows_of = s.transposed.topLeftCorner(m, t);
    rows_of = tile.rightCols(m).transpose();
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


}  // namespace

QrTriangle qr_triangle(std::span<const double> x, std::size_t n, std::size_t stride,
                       std::span<const std::size_t> columns) {
  const std::size_t k = columns.size();
  for (std::size_t c : columns) {
    if (c >= stride) throw Fault("qr_triangle: column index beyond the row stride");
  }
  if (x.size() < n * stride) throw Fault("qr_triangle: x shorter than n rows");
  QrTriangle out;
  std::vector<double> largest(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.data() + i * stride;
    for (std::size_t j = 0; j < k; ++j) largest[j] = std::max(largest[j], std::abs(row[columns[j]]));
  }
  out.scale.assign(k, 1.0);
  for (std::size_t j = 0; j < k; ++j) {
    if (largest[j] > 0.0 && std::isfinite(largest[j])) {
      // 2^-(e+1) for a largest magnitude in [2^e, 2^(e+1)), within the normal range of doubles
      out.scale[j] = std::ldexp(1.0, std::clamp(-std::ilogb(largest[j]) - 1, -1022, 1022));
    }
  }
  const auto ki = static_cast<Eigen::Index>(k);
  out.r = Eigen::MatrixXd::Zero(ki, ki);
  if (k == 0) return out;
  FoldScratch scratch(ki);
  for (std::size_t f = 0; f < n; f += kTileRows) {
    const auto rows = static_cast<Eigen::Index>(std::min<std::size_t>(kTileRows, n - f));
    auto t = scratch.buffer.block(scratch.pad, 0, rows, ki);
    for (Eigen::Index i = 0; i < rows; ++i) {
      const double* row = x.data() + (f + static_cast<std::size_t>(i)) * stride;
      for (std::size_t j = 0; j < k; ++j) {
        t(i, static_cast<Eigen::Index>(j)) = row[columns[j]] * out.scale[j];
      }
    }
    fold_tile(out.r, rows, scratch);
  }
  return out;
}

}  // namespace veltra::linalg
