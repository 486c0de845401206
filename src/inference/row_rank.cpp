#include "inference/row_rank.h"

#include <cmath>

namespace veltra::inference::row_rank {

std::vector<Eigen::Index> independent_rows(const Eigen::MatrixXd& rows) {
  const Eigen::Index q = rows.rows();
  const Eigen::Index k = rows.cols();
  std::vector<Eigen::Index> kept;
  Eigen::MatrixXd basis(k, q);  // orthonormal columns: the kept rows' span
  Eigen::Index m = 0;
  Eigen::VectorXd c(k);
  for (Eigen::Index i = 0; i < q; ++i) {
    c = rows.row(i).transpose();
    if (!c.allFinite()) continue;
    const double norm = c.stableNorm();
    if (!(norm > 0.0) || !std::isfinite(norm)) continue;
    c /= norm;
    for (int pass = 0; pass < 2; ++pass) {
      for (Eigen::Index b = 0; b < m; ++b) c -= basis.col(b).dot(c) * basis.col(b);
    }
    const double left = c.stableNorm();
    if (!(left >= kRowTolerance)) continue;
    basis.col(m++) = c / left;
    kept.push_back(i);
  }
  return kept;
}

}  // namespace veltra::inference::row_rank
