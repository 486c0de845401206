#include "inference/row_rank.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "linalg/dense_llt.h"

namespace veltra::inference::row_rank {

namespace {

// Rows taken against the basis so far as one block: the two projections on the basis are then
// matrix products (a row at a time spent a wide hypothesis's test in q^2 dot products and
// updates of length k). Within a block each row still meets the rows of the block kept before
// it one at a time, as the rule reads.
constexpr Eigen::Index kBlockRows = 32;

// Squared remainder from which a row is clear of the rows before it: a remainder of 1e-3, four
// orders of magnitude above the tolerance.
constexpr double kClearRemainder2 = 1e-6;

// Whether every row is kept, decided without the Gram-Schmidt where the answer is clear. With
// unit rows, the remainders that the Gram-Schmidt leaves are the diagonal of R in G = R'R, the
// Cholesky factor of the rows' Gram matrix. G and its factor carry an absolute error of the
// order of (k + q) 2^-52, far below a squared remainder of 1e-6, so a factor whose every pivot
// passes that says every row is kept, at a quarter of the Gram-Schmidt's multiply-adds (and on
// the vector route of the dense factor). Anything less clear is left to the Gram-Schmidt.
bool every_row_clear(const Eigen::MatrixXd& rows) {
  const Eigen::Index q = rows.rows();
  const Eigen::Index k = rows.cols();
  if (q < 2 || q > k) return false;
  Eigen::MatrixXd unit(q, k);
  for (Eigen::Index i = 0; i < q; ++i) {
    if (!rows.row(i).allFinite()) return false;
    const double norm = rows.row(i).stableNorm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    unit.row(i) = rows.row(i) / norm;
  }
  const auto n = static_cast<std::size_t>(q);
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(q, q);
  linalg::DenseLlt llt;
  llt.reserve(n);
  // The lower triangle of -G, then G.
  llt.rank_update(gram.data(), n, n, n, unit.data(), static_cast<std::size_t>(k), n);
  gram = -gram;
  if (!llt.factor(gram.data(), n, n)) return false;
  for (Eigen::Index i = 0; i < q; ++i) {
    if (!(gram(i, i) * gram(i, i) >= kClearRemainder2)) return false;
  }
  return true;
}

}  // namespace

std::vector<Eigen::Index> independent_rows(const Eigen::MatrixXd& rows) {
  const Eigen::Index q = rows.rows();
  const Eigen::Index k = rows.cols();
  std::vector<Eigen::Index> kept;
  if (every_row_clear(rows)) {
    kept.resize(static_cast<std::size_t>(q));
    std::iota(kept.begin(), kept.end(), Eigen::Index{0});
    return kept;
  }
  Eigen::MatrixXd basis(k, q);  // orthonormal columns: the kept rows' span
  Eigen::MatrixXd block(k, std::min(q, kBlockRows));
  Eigen::MatrixXd h(q, std::min(q, kBlockRows));
  std::vector<Eigen::Index> source;
  Eigen::Index m = 0;
  Eigen::VectorXd c(k);
  for (Eigen::Index i0 = 0; i0 < q; i0 += kBlockRows) {
    const Eigen::Index i1 = std::min(q, i0 + kBlockRows);
    source.clear();
    for (Eigen::Index i = i0; i < i1; ++i) {
      c = rows.row(i).transpose();
      if (!c.allFinite()) continue;
      const double norm = c.stableNorm();
      if (!(norm > 0.0) || !std::isfinite(norm)) continue;
      block.col(static_cast<Eigen::Index>(source.size())) = c / norm;
      source.push_back(i);
    }
    const auto width = static_cast<Eigen::Index>(source.size());
    if (width == 0) continue;
    auto z = block.leftCols(width);
    // Gram-Schmidt with a second pass against the basis before this block ...
    const Eigen::Index before = m;
    if (before > 0) {
      auto hb = h.topLeftCorner(before, width);
      for (int pass = 0; pass < 2; ++pass) {
        hb.noalias() = basis.leftCols(before).transpose() * z;
        z.noalias() -= basis.leftCols(before) * hb;
      }
    }
    // ... and against the rows this block has added, one at a time.
    for (Eigen::Index j = 0; j < width; ++j) {
      c = z.col(j);
      for (int pass = 0; pass < 2; ++pass) {
        for (Eigen::Index b = before; b < m; ++b) c -= basis.col(b).dot(c) * basis.col(b);
      }
      const double left = c.stableNorm();
      if (!(left >= kRowTolerance)) continue;
      basis.col(m++) = c / left;
      kept.push_back(source[static_cast<std::size_t>(j)]);
    }
  }
  return kept;
}

}  // namespace veltra::inference::row_rank
