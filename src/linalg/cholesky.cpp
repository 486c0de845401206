#include "linalg/cholesky.h"

#include <Eigen/Cholesky>

#include <cmath>
#include <utility>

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

// S (A x A lower) -= B B', B A x b column-major.
template <std::size_t A>
void syrk_small(const double* bm, std::size_t b, double* s) {
  if constexpr (A == 0) {
    return;
  } else {
    double acc[A * (A + 1) / 2] = {};
    for (std::size_t k = 0; k < b; ++k) {
      const double* col = bm + k * A;
      std::size_t t = 0;
#pragma GCC unroll 16
      for (std::size_t c = 0; c < A; ++c) {
        const double f = col[c];
#pragma GCC unroll 16
        for (std::size_t r = c; r < A; ++r) acc[t++] += col[r] * f;
      }
    }
    std::size_t t = 0;
    for (std::size_t c = 0; c < A; ++c)
      for (std::size_t r = c; r < A; ++r) s[c * A + r] -= acc[t++];
  }
}

template <std::size_t... As>
void syrk_small_dispatch(const double* bm, std::size_t a, std::size_t b, double* s,
                         std::index_sequence<As...>) {
  ((a == As ? (syrk_small<As>(bm, b, s), true) : false) || ...);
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
  // Few rows and many columns (the fixed-effect and response block of the LMM kernel): the
  // triangle of B B' is accumulated in registers with the row count fixed at compile time;
  // the packed general product would spend its time packing.
  if (a <= 16) {
    syrk_small_dispatch(b_mat.data(), a, b, s.data(), std::make_index_sequence<17>{});
    return;
  }
  const auto ai = static_cast<Eigen::Index>(a);
  const auto bi = static_cast<Eigen::Index>(b);
  Eigen::Map<const Eigen::MatrixXd> bm(b_mat.data(), ai, bi);
  Eigen::Map<Eigen::MatrixXd> sm(s.data(), ai, ai);
  sm.selfadjointView<Eigen::Lower>().rankUpdate(bm, -1.0);
}

}  // namespace veltra::linalg
