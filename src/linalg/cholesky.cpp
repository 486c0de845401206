#include "linalg/cholesky.h"

#include <Eigen/Cholesky>

#include <cmath>

namespace veltra::linalg {
namespace {

// Eigen's LLT stops on a pivot <= 0 but lets NaN through; a factor whose every diagonal entry
// is finite and > 0 is the test we need (a NaN or infinite pivot leaves a non-finite diagonal,
// because everything later in that column and below depends on it).
template <class M>
bool llt_in_place(M&& m) {
  const Eigen::Index n = m.rows();
  if (n == 0) return true;
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(m);
  if (llt.info() != Eigen::Success) return false;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double d = m(i, i);
    if (!(d > 0.0 && std::isfinite(d))) return false;
  }
  return true;
}

}  // namespace

std::optional<SeqLlt> SeqLlt::make(MatView a) {
  if (a.rows != a.cols) throw Fault("SeqLlt: matrix is not square");
  const auto n = static_cast<Eigen::Index>(a.rows);
  Eigen::MatrixXd l = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = j; i < n; ++i)
      l(i, j) = a(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
  if (!llt_in_place(l)) return std::nullopt;
  l.triangularView<Eigen::StrictlyUpper>().setZero();
  return SeqLlt(std::move(l));
}

bool chol_lower(std::span<const double> src, std::size_t n, std::span<double> dst) {
  if (src.size() < n * n || dst.size() < n * n) throw Fault("chol_lower: buffer shorter than n*n");
  const auto ni = static_cast<Eigen::Index>(n);
  Eigen::Map<Eigen::MatrixXd> l(dst.data(), ni, ni);
  Eigen::Map<const Eigen::MatrixXd> s(src.data(), ni, ni);
  l.setZero();
  l.triangularView<Eigen::Lower>() = s.triangularView<Eigen::Lower>();
  if (!llt_in_place(l)) return false;
  // Eigen's LLT leaves the strict upper triangle as it found it: zero.
  return true;
}

void syrk_lower_sub(std::span<const double> b_mat, std::size_t a, std::size_t b,
                    std::span<double> s) {
  if (b_mat.size() < a * b || s.size() < a * a) throw Fault("syrk_lower_sub: buffer too short");
  if (a == 0 || b == 0) return;
  const auto ai = static_cast<Eigen::Index>(a);
  const auto bi = static_cast<Eigen::Index>(b);
  Eigen::Map<const Eigen::MatrixXd> bm(b_mat.data(), ai, bi);
  Eigen::Map<Eigen::MatrixXd> sm(s.data(), ai, ai);
  sm.selfadjointView<Eigen::Lower>().rankUpdate(bm, -1.0);
}

}  // namespace veltra::linalg
