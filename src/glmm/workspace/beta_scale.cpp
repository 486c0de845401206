// The fixed-effect search scaling of the joint searches: z = S U beta, with R = D U the upper
// factor of the weighted design (R'R = X'WX) built row by row with Givens rotations and
// S = D / sqrt(W). In z the fixed-effect part of the objective has roughly unit curvature, so one
// trust radius suits every fixed effect whatever the columns' scales and correlations.
//
// Reference: Golub & Van Loan, Matrix Computations (4th ed.), section 5.1.8 (Givens updates of
// a triangular factor). Memory: the rotations run in the DesignQr's work triangle (row-major
// p x p) and tile buffer (64 p); nothing allocates.
#include <cmath>

#include "fault.h"
#include "glmm/workspace/scratch.h"
#include "lmm/kernel/tiles.h"

namespace veltra::glmm::workspace {
namespace {

constexpr std::size_t kTileRows = 64;

// Folds the row r (p values, destroyed) into the upper triangle R (row-major p x p).
void givens_fold(std::span<double> r_tri, std::span<double> r, std::size_t p) {
  for (std::size_t k = 0; k < p; ++k) {
    const double rk = r[k];
    if (rk == 0.0) continue;
    double& rkk = r_tri[k * p + k];
    const double h = std::sqrt(rk * rk + rkk * rkk);
    const double c = rkk / h;
    const double t = rk / h;
    rkk = h;
    for (std::size_t j = k + 1; j < p; ++j) {
      const double a = r_tri[k * p + j];
      const double b = r[j];
      r_tri[k * p + j] = c * a + t * b;
      r[j] = c * b - t * a;
    }
  }
}

// A total weight that can divide the diagonal: positive and finite. An infinite one (weights
// near the largest double summing past it) would give s = d / sqrt(W) = 0 and a division by zero
// on the way back; NaN and non-positive totals have no meaning as a scale.
bool usable_total(double total) { return total > 0.0 && std::isfinite(total); }

// Stores R = D U (r(k, j) its entry for k <= j, positive diagonal) as the search scaling and
// enables it; total is the sum of the prior weights.
template <class Entry>
void load_factor(BetaScale& bs, std::size_t p, double total, Entry r) {
  for (std::size_t k = 0; k < p; ++k) {
    const auto kk = static_cast<Eigen::Index>(k);
    const double d = r(k, k);
    bs.qr.col_scale(kk) = d;
    bs.qr.unit_r(kk, kk) = 1.0;
    for (std::size_t j = k + 1; j < p; ++j) {
      bs.qr.unit_r(kk, static_cast<Eigen::Index>(j)) = r(k, j) / d;
      bs.qr.unit_r(static_cast<Eigen::Index>(j), kk) = 0.0;
    }
  }
  bs.qr.is_identity = false;
  bs.enabled = true;
  const double root_w = std::sqrt(total);
  for (std::size_t k = 0; k < std::min(p, bs.scale.size()); ++k) {
    bs.scale[k] = bs.qr.col_scale(static_cast<Eigen::Index>(k)) / root_w;
  }
}

}  // namespace

void BetaScale::set(linalg::MatView design, std::span<const double> weights, std::size_t n) {
  const std::size_t p = qr.dim();
  if (weights.size() < n || design.rows < n) throw Fault("BetaScale::set: fewer rows than n");
  if (qr.r_work.size() < p * p || qr.tile.size() < kTileRows * p || set_work.size() < p) {
    throw Fault("BetaScale::set: scratch shorter than the fixed effects need");
  }
  double total = -0.0;
  for (std::size_t i = 0; i < n; ++i) total += weights[i];
  if (n == 0 || !usable_total(total)) {
    enabled = false;
    return;
  }
  std::span<double> r_tri(qr.r_work.data(), p * p);
  std::fill(r_tri.begin(), r_tri.end(), 0.0);
  std::span<double> row(set_work.data(), p);
  for (std::size_t start = 0; start < n; start += kTileRows) {
    const std::size_t rows = std::min(kTileRows, n - start);
    lmm::kernel::load_tile(design, start, rows, qr.tile);
    for (std::size_t i = 0; i < rows; ++i) {
      const double sw = std::sqrt(weights[start + i]);
      for (std::size_t j = 0; j < p; ++j) row[j] = sw * qr.tile[i * p + j];
      givens_fold(r_tri, row, p);
    }
  }
  for (std::size_t k = 0; k < p; ++k) {
    const double d = r_tri[k * p + k];
    if (d == 0.0 || !std::isfinite(d)) {
      qr.reset_identity();
      enabled = false;
      return;
    }
  }
  load_factor(*this, p, total, [&](std::size_t k, std::size_t j) { return r_tri[k * p + j]; });
}

bool BetaScale::set_info(linalg::MutMatView l, double total) {
  const std::size_t p = qr.dim();
  if (l.rows < p || l.cols < p) throw Fault("BetaScale::set_info: factor smaller than p x p");
  if (l.rows > l.cols) throw Fault("BetaScale::set_info: factor with more rows than columns");
  if (qr.r_work.size() < p * p || set_work.size() < p) {
    throw Fault("BetaScale::set_info: scratch shorter than the fixed effects need");
  }
  // Only the lower triangle is the factor; what a solve left above it is cleared.
  for (std::size_t c = 1; c < p; ++c) {
    for (std::size_t r = 0; r < c; ++r) l(r, c) = 0.0;
  }
  if (!usable_total(total)) {
    enabled = false;
    return false;
  }
  // R'R = L L' from the rows of L' folded like design rows: a negative diagonal of L comes out
  // positive, a zero or non-finite one leaves a diagonal of R that cannot scale.
  std::span<double> r_tri(qr.r_work.data(), p * p);
  std::fill(r_tri.begin(), r_tri.end(), 0.0);
  std::span<double> row(set_work.data(), p);
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t j = 0; j < p; ++j) row[j] = l(j, c);
    givens_fold(r_tri, row, p);
  }
  for (std::size_t k = 0; k < p; ++k) {
    const double d = r_tri[k * p + k];
    if (d == 0.0 || !std::isfinite(d)) {
      qr.reset_identity();
      enabled = false;
      return false;
    }
  }
  load_factor(*this, p, total, [&](std::size_t k, std::size_t j) { return r_tri[k * p + j]; });
  return true;
}

void BetaScale::to_search(std::span<double> v) const {
  if (!enabled) return;
  const std::size_t p = qr.dim();
  if (v.size() < p) throw Fault("BetaScale::to_search: fewer entries than fixed effects");
  for (std::size_t j = 0; j < p; ++j) {
    double s = v[j];
    for (std::size_t l = j + 1; l < p; ++l) {
      s += qr.unit_r(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(l)) * v[l];
    }
    v[j] = s;
  }
  for (std::size_t k = 0; k < std::min(scale.size(), v.size()); ++k) v[k] *= scale[k];
}

void BetaScale::from_search(std::span<double> v) const {
  if (!enabled) return;
  const std::size_t p = qr.dim();
  if (v.size() < p) throw Fault("BetaScale::from_search: fewer entries than fixed effects");
  for (std::size_t k = 0; k < std::min(scale.size(), p); ++k) v[k] /= scale[k];
  qr.map_beta(v.first(p));
}

}  // namespace veltra::glmm::workspace
