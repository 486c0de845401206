/*
 * Inverts an upper-triangular matrix in place by recursive halving, and builds a symmetric inverse
 * Gram matrix from the result. The public inverse checks the shape, runs the recursion, which
 * reads upper triangles only, and clears the strict lower part last. The Gram routine inverts a
 * copy, so its argument stays unchanged.
 */
#include "linalg/upper_inverse.h"

#include <Eigen/Dense>

#include "fault.h"
#include "linalg/dense_llt.h"

namespace veltra::linalg {

namespace {

// Below this size a block is inverted by a triangular solve against the identity.
constexpr Eigen::Index kDirect = 32;

void invert(Eigen::Ref<Eigen::MatrixXd> r) {
  const Eigen::Index n = r.rows();
  if (n <= kDirect) {
    Eigen::MatrixXd id = Eigen::MatrixXd::Identity(n, n);
    r.triangularView<Eigen::Upper>().solveInPlace(id);
    r.triangularView<Eigen::Upper>() = id;
    return;
  }
  const Eigen::Index h = n / 2;
  invert(r.topLeftCorner(h, h));
  invert(r.bottomRightCorner(n - h, n - h));
  // Both diagonal blocks must hold their inverses by now; t keeps A^-1 B in its own storage, so
  // the next line can overwrite B without aliasing.
  const Eigen::MatrixXd t = r.topLeftCorner(h, h).triangularView<Eigen::Upper>() * r.topRightCorner(h, n - h);
  r.topRightCorner(h, n - h).noalias() = -(t * r.bottomRightCorner(n - h, n - h).triangularView<Eigen::Upper>());
}

}  // namespace

void upper_inverse(Eigen::Ref<Eigen::MatrixXd> r) {
  if (r.rows() != r.cols()) throw Fault("upper_inverse: the matrix must be square");
  invert(r);
  r.triangularView<Eigen::StrictlyLower>().setZero();
}

Eigen::MatrixXd gram_inverse_of_triangle(const Eigen::MatrixXd& r) {
  const Eigen::Index k = r.rows();
  if (r.cols() != k) throw Fault("gram_inverse_of_triangle: the matrix must be square");
  Eigen::MatrixXd r_inv = r;
  upper_inverse(r_inv);
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(k, k);
  if (k == 0) return g;
  DenseLlt update;
  const auto n = static_cast<std::size_t>(k);
  update.reserve(n);
  // Lower part of 0 - R^-1 R^-T, then negated and mirrored.
  update.rank_update(g.data(), n, n, n, r_inv.data(), n, n);
  g.triangularView<Eigen::Lower>() = -g;
  // eval() copies the transpose first, since source and destination are the same matrix.
  g.triangularView<Eigen::StrictlyUpper>() = g.transpose().eval();
  return g;
}

}  // namespace veltra::linalg
