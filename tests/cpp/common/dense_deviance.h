// The brute-force profiled deviance of a linear mixed model that the kernel tests compare with:
// Z Lambda and [X y] are scaled by the square roots of the weights, and the whole penalised
// system A = [ZL X y]' [ZL X y] + diag(I, 0) is factored densely by Eigen. The diagonal of its
// factor gives log|L_Z|^2, log|L_X|^2 and the penalised residual sum of squares r^2; the deviance
// is log|L_Z|^2 (+ log|L_X|^2 under REML) + nu log(r^2 / nu), without the constant.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>
#include <optional>
#include <vector>

namespace veltra::testing {

struct DenseSystem {
  Eigen::VectorXd sw;  // square roots of the weights (ones when unweighted)
  Eigen::MatrixXd zl;  // sw Z Lambda
  Eigen::MatrixXd xy;  // sw [X y]
  Eigen::MatrixXd a;   // the penalised system
  Eigen::MatrixXd l;   // its lower Cholesky factor
  double deviance = 0.0;
};

// Empty when A is not positive definite. weights: empty for an unweighted model.
inline std::optional<DenseSystem> dense_deviance(const Eigen::MatrixXd& z, const Eigen::MatrixXd& lam,
                                                 const Eigen::MatrixXd& x, const std::vector<double>& y,
                                                 const std::vector<double>& weights, bool reml) {
  const Eigen::Index n = x.rows(), p = x.cols(), W = z.cols();
  DenseSystem s;
  s.sw = Eigen::VectorXd::Ones(n);
  for (std::size_t i = 0; i < weights.size(); ++i) s.sw(static_cast<Eigen::Index>(i)) = std::sqrt(weights[i]);
  s.zl = s.sw.asDiagonal() * z * lam;
  s.xy.resize(n, p + 1);
  s.xy.leftCols(p) = x;
  for (Eigen::Index i = 0; i < n; ++i) s.xy(i, p) = y[static_cast<std::size_t>(i)];
  s.xy = s.sw.asDiagonal() * s.xy;
  const Eigen::Index dim = W + p + 1;
  s.a.resize(dim, dim);
  s.a.topLeftCorner(W, W) = s.zl.transpose() * s.zl + Eigen::MatrixXd::Identity(W, W);
  s.a.bottomLeftCorner(p + 1, W) = s.xy.transpose() * s.zl;
  s.a.topRightCorner(W, p + 1) = s.zl.transpose() * s.xy;
  s.a.bottomRightCorner(p + 1, p + 1) = s.xy.transpose() * s.xy;
  Eigen::LLT<Eigen::MatrixXd> llt(s.a);
  if (llt.info() != Eigen::Success) return std::nullopt;
  s.l = llt.matrixL();
  double ldl = 0;
  double ldx = 0;
  for (Eigen::Index i = 0; i < W; ++i) ldl += 2 * std::log(s.l(i, i));
  for (Eigen::Index i = W; i < W + p; ++i) ldx += 2 * std::log(s.l(i, i));
  const double r2 = s.l(dim - 1, dim - 1) * s.l(dim - 1, dim - 1);
  const double nu = static_cast<double>(reml ? n - p : n);
  s.deviance = ldl + (reml ? ldx : 0.0) + nu * std::log(r2 / nu);
  return s;
}

}  // namespace veltra::testing
