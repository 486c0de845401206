/*
 * Turns a Gram matrix into a unit upper-triangular U and column scales, then carries rows,
 * coefficients and factors between the two bases by triangular substitution. The mapping methods
 * read only U, so a refused Gram, which leaves the identity behind, makes them leave their input
 * unchanged. They work in place, and each loop direction is chosen so that no entry is overwritten
 * while its old value is still needed.
 */
#include "lmm/kernel/design_qr.h"

#include <cmath>

#include "fault.h"

namespace veltra::lmm::kernel {

DesignQr DesignQr::identity(std::size_t p) {
  DesignQr qr;
  const auto pi = static_cast<Eigen::Index>(p);
  qr.unit_r = Eigen::MatrixXd::Identity(pi, pi);
  qr.col_scale = Eigen::VectorXd::Ones(pi);
  qr.r_work.assign(p * p, 0.0);
  qr.tile.assign(64 * p, 0.0);
  qr.is_identity = true;
  return qr;
}

void DesignQr::reset_identity() {
  unit_r.setIdentity();
  col_scale.setOnes();
  is_identity = true;
}

bool DesignQr::set_from_gram(linalg::MatView gram) {
  const std::size_t p = dim();
  if (gram.rows < p || gram.cols < p) throw Fault("DesignQr::set_from_gram: Gram smaller than p x p");
  auto& r = unit_r;
  for (std::size_t k = 0; k < p; ++k) {
    const auto ki = static_cast<Eigen::Index>(k);
    const double g = gram(k, k);
    // With g = 0 the ratio test alone would pass as 0 >= 0, so h > 0 must hold too before the root
    // and the division by rkk.
    double h = g;
    for (Eigen::Index l = 0; l < ki; ++l) h -= r(l, ki) * r(l, ki);
    // Refuse a column that is (nearly) a combination of the earlier ones: its remaining squared
    // norm below 0.1% of its own (squared multiple correlation above 0.999), and any NaN/inf.
    if (!std::isfinite(g) || !std::isfinite(h) || !(h > 0.0 && h >= 0.001 * g)) {
      reset_identity();
      return false;
    }
    const double rkk = std::sqrt(h);
    r(ki, ki) = rkk;
    for (std::size_t j = k + 1; j < p; ++j) {
      const auto ji = static_cast<Eigen::Index>(j);
      double s = gram(j, k);
      for (Eigen::Index l = 0; l < ki; ++l) s -= r(l, ji) * r(l, ki);
      r(ki, ji) = s / rkk;
    }
  }
  // Rows are normalised only now because the sums above need the unscaled R. For G = [4 2; 2 5], R
  // = [2 1; 0 2] gives D = (2, 2) and U(0,1) = 0.5.
  for (std::size_t k = 0; k < p; ++k) {
    const auto ki = static_cast<Eigen::Index>(k);
    const double d = r(ki, ki);
    col_scale(ki) = d;
    for (Eigen::Index j = ki + 1; j < static_cast<Eigen::Index>(p); ++j) r(ki, j) /= d;
    r(ki, ki) = 1.0;
  }
  is_identity = false;
  return true;
}

void DesignQr::solve_row(std::span<double> x) const {
  const std::size_t p = dim();
  if (x.size() < p) throw Fault("DesignQr::solve_row: row shorter than p");
  // Ascending order: x[j] for j < i is already in the kernel basis. With U(0,1) = 0.5, (1, 3)
  // becomes (1, 2.5).
  for (std::size_t i = 1; i < p; ++i) {
    const double* ucol = unit_r.data() + i * p;  // column i of U, rows 0..i-1
    double s = x[i];
    for (std::size_t j = 0; j < i; ++j) s -= x[j] * ucol[j];
    x[i] = s;
  }
}

void DesignQr::map_beta(std::span<double> b) const {
  const std::size_t p = dim();
  if (b.size() < p) throw Fault("DesignQr::map_beta: vector shorter than p");
  // Back substitution from the last coefficient, so b[j] for j > i is already mapped.
  for (std::size_t i = p; i-- > 0;) {
    double s = b[i];
    for (std::size_t j = i + 1; j < p; ++j) s -= unit_r(static_cast<Eigen::Index>(i),
                                                       static_cast<Eigen::Index>(j)) * b[j];
    b[i] = s;
  }
}

void DesignQr::map_factor(linalg::MutMatView m) const {
  const std::size_t p = dim();
  if (m.rows < p || m.cols < p) throw Fault("DesignQr::map_factor: factor smaller than p x p");
  // Bottom-up, so rows k < r still hold their input values when row r is formed.
  for (std::size_t r = p; r-- > 0;) {
    const double* ucol = unit_r.data() + r * p;  // U[k][r], k < r
    for (std::size_t c = 0; c <= r; ++c) {
      double s = m(r, c);
      // The sum starts at c because M is lower triangular; the unit diagonal supplies the k = r
      // term as the initial s.
      for (std::size_t k = c; k < r; ++k) s += ucol[k] * m(k, c);
      m(r, c) = s;
    }
  }
}

}  // namespace veltra::lmm::kernel
