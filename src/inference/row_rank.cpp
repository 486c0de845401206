#include "inference/row_rank.h"

#include <algorithm>
#include <cmath>

namespace veltra::inference::row_rank {

namespace {

// Rows taken against the basis so far as one block: the two projections on the basis are then
// matrix products (a row at a time spent a wide hypothesis's test in q^2 dot products and
// updates of length k). Within a block each row still meets the rows of the block kept before
// it one at a time, as the rule reads.
constexpr Eigen::Index kBlockRows = 32;

}  // namespace

std::vector<Eigen::Index> independent_rows(const Eigen::MatrixXd& rows) {
  const Eigen::Index q = rows.rows();
  const Eigen::Index k = rows.cols();
  std::vector<Eigen::Index> kept;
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
