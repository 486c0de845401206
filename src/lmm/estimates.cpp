/*
 * Two independent steps around the final evaluation of a fit. The first edits theta in place, so
 * it has to run before the deviance is evaluated at the values to be reported; its result tells
 * fit_lmm to snap the diagonal again. The second runs on the columns of W that post_fit_estimates
 * has just solved for, and overwrites the caller's q and b while w and beta stay as they were.
 */
#include "lmm/estimates.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "fault.h"
#include "lmm/re_map.h"

namespace veltra::lmm {

namespace {

constexpr double kPinned = 1e-4;
constexpr std::size_t kMaxCanonicalBlock = 8;

}  // namespace

bool canonicalize_pinned_blocks(const LmmGroupings& layout, std::span<double> theta) {
  double block[kMaxCanonicalBlock * kMaxCanonicalBlock];
  double scratch[2 * kMaxCanonicalBlock * kMaxCanonicalBlock];
  bool changed = false;
  for (const re_map::BlockRef& b : re_map::theta_blocks(layout)) {
    const std::size_t k = b.k;
    // A 1 x 1 block has no off-diagonal entries to move, and one above 8 would overrun the stack
    // buffers; both stay as they are.
    if (k < 2 || k > kMaxCanonicalBlock) continue;
    bool pinned = false;
    for (std::size_t c = 0; c < k; ++c) {
      const double d = theta[theta_index(b.offset, k, c, c)];
      pinned = pinned || d <= kPinned;  // NaN is not pinned
    }
    if (!pinned) continue;
    std::span<double> dense(block, k * k);
    re_map::unpack_block(theta, b.offset, k, dense);
    re_map::refactor(k, dense, std::span<double>(scratch, 2 * k * k), false, k);
    const std::size_t len = k * (k + 1) / 2;
    double old[kMaxCanonicalBlock * (kMaxCanonicalBlock + 1) / 2];
    std::memcpy(old, theta.data() + b.offset, len * sizeof(double));
    re_map::pack_block(dense, k, theta, b.offset);
    // Bytes are compared, so -0.0 turning into 0.0 counts as a change.
    if (std::memcmp(old, theta.data() + b.offset, len * sizeof(double)) != 0) changed = true;
  }
  return changed;
}

double joint_wald_chi_sq(const Eigen::MatrixXd& w, std::span<const double> beta,
                         std::span<const std::uint32_t> targets, Eigen::MatrixXd& q,
                         std::span<double> b, double sigma2) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!(std::isfinite(sigma2) && sigma2 > 0.0) || targets.empty() || beta.empty()) return kNaN;
  const std::size_t m = targets.size();
  if (static_cast<std::size_t>(q.cols()) < m || b.size() < m || q.rows() < w.rows()) {
    throw Fault("joint_wald_chi_sq: scratch smaller than the targets");
  }
  const Eigen::Index rows = w.rows();
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t u = targets[i];
    if (u >= beta.size()) return kNaN;
    if (u >= static_cast<std::size_t>(w.cols())) throw Fault("joint_wald_chi_sq: target beyond W");
    const auto ii = static_cast<Eigen::Index>(i);
    q.col(ii).head(rows) = w.col(static_cast<Eigen::Index>(u));
    b[i] = beta[u];
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const auto kk = static_cast<Eigen::Index>(k);
    double r = 0.0;
    for (Eigen::Index i = 0; i < rows; ++i) r += q(i, kk) * q(i, kk);
    // A target that depends linearly on earlier ones, such as a repeated one, leaves a zero column
    // here when the subtraction is exact.
    if (!(r > 0.0)) return kNaN;
    const double a = std::sqrt(r);
    if (!std::isfinite(a)) return kNaN;
    for (Eigen::Index i = 0; i < rows; ++i) q(i, kk) /= a;
    // Columns (1, 0) and (1, 1) with b = (2, 5): z is 2, h is 1, the second column becomes (0, 1)
    // and its b 5 - 2 = 3, so sum ends at 4 + 9 = 13.
    const double z = b[k] / a;
    for (std::size_t j = k + 1; j < m; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      double h = 0.0;
      for (Eigen::Index i = 0; i < rows; ++i) h += q(i, kk) * q(i, jj);
      for (Eigen::Index i = 0; i < rows; ++i) q(i, jj) -= h * q(i, kk);
      b[j] -= z * h;
    }
    sum += z * z;
  }
  return std::isfinite(sum) ? sum / sigma2 : kNaN;
}

}  // namespace veltra::lmm
