/*
 * Puts a fitted theta and its random-effect modes into a standard form, judges which variances sit
 * on the boundary, and supplies tolerances and starting scales for the search. No state is kept
 * between calls: results are returned or written into the caller's spans. Sign changes belong
 * before the boundary tests, because those compare the signed diagonal with the threshold. Theta
 * is walked as packed lower factors, so a block of size q takes q (q + 1) / 2 entries. Misfitting
 * buffer sizes raise a Fault where they are tested.
 */
#include "glmm/finishing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>

#include "fault.h"
#include "lmm/estimates.h"

namespace veltra::glmm {

bool any_within(std::span<const double> failed, std::span<const double> x) {
  const std::size_t m = x.size();
  // With m = 0 the loop below would never advance, so an empty point must stop here.
  if (m == 0) throw Fault("any_within: empty point");
  // A trailing piece shorter than m is not compared. A NaN coordinate makes the distance NaN,
  // which fails the test and so counts as not near.
  for (std::size_t start = 0; start + m <= failed.size(); start += m) {
    double d2 = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const double d = failed[start + j] - x[j];
      d2 += d * d;
    }
    if (d2 <= kFailedPointRadius2) return true;
  }
  return false;
}

void canonicalize_signs(const lmm::LmmGroupings& groupings, std::span<double> theta,
                        std::span<double> mode) {
  if (groupings.n_extra() != 0) {
    throw Fault("canonicalize_signs: only the primary block is laid out");
  }
  const std::size_t q = groupings.q;
  const std::size_t g_count = groupings.n_groups;
  if (theta.size() < q * (q + 1) / 2 || mode.size() < g_count * q) {
    throw Fault("canonicalize_signs: theta or mode shorter than the block");
  }
  // Column c of the packed factor starts at its diagonal, sum_{j<c} (q - j).
  std::size_t col_start = 0;
  // For q = 3 the columns start at 0, 3 and 5 and hold 3, 2 and 1 entries. Factor column and mode
  // coordinate must flip together, since their product is what stays unchanged.
  for (std::size_t c = 0; c < q; ++c) {
    if (theta[col_start] < 0.0) {
      for (std::size_t g = 0; g < g_count; ++g) mode[g * q + c] = -mode[g * q + c];
      for (std::size_t r = 0; r < q - c; ++r) theta[col_start + r] = -theta[col_start + r];
    }
    col_start += q - c;
  }
}

void canonicalize_signs_kernel_layout(const lmm::LmmGroupings& groupings, std::span<double> theta,
                                      std::span<double> mode, bool primary_cluster_major) {
  if (mode.size() < groupings.n_re) throw Fault("canonicalize_signs: mode shorter than the layout");
  // Blocks in theta order: the primary one, then the extra groupings in declaration order.
  const std::size_t terms = 1 + groupings.n_extra();
  std::size_t theta_at = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t q = t == 0 ? groupings.q : groupings.extra_q[t - 1];
    const std::size_t first = t == 0 ? 0 : groupings.extra_offsets[t - 1];
    // A block's end is not stored: it is the nearest offset above its own start, or n_re when
    // there is none, so the extra offsets need not be ascending. With n_re = 20 and offsets 12 and
    // 16, the first extra block spans 12 to 16, which is two levels for q = 2.
    std::size_t end = groupings.n_re;
    if (t == 0) end = groupings.n_groups * q;
    for (std::size_t e = 0; e < groupings.n_extra(); ++e) {
      const std::size_t o = groupings.extra_offsets[e];
      if (o > first && o < end) end = o;
    }
    const std::size_t levels = (end - first) / q;
    if (theta.size() < theta_at + q * (q + 1) / 2) throw Fault("canonicalize_signs: theta shorter than the layout");
    std::size_t col_start = theta_at;
    for (std::size_t c = 0; c < q; ++c) {
      if (theta[col_start] < 0.0) {
        for (std::size_t l = 0; l < levels; ++l) {
          // With 3 clusters and q = 2, coordinate 1 of cluster 0 is entry 1 in cluster-major order
          // and entry 3 otherwise. Extra blocks are level-major in both cases.
          const std::size_t primary_at = primary_cluster_major ? l * q + c : c * groupings.n_groups + l;
          const std::size_t at = t == 0 ? primary_at : first + l * q + c;
          mode[at] = -mode[at];
        }
        for (std::size_t r = 0; r < q - c; ++r) theta[col_start + r] = -theta[col_start + r];
      }
      col_start += q - c;
    }
    theta_at += q * (q + 1) / 2;
  }
}

Pinned pin_diagonals(const lmm::LmmGroupings& groupings, std::span<double> theta) {
  // Runs first because it also checks the diagonal positions, which the loop below then indexes
  // without a test. Off-diagonal entries of a pinned column keep their values.
  const Pinned out = boundary_diagonals(groupings, theta);
  for (std::size_t i = 0; i < groupings.theta_diag.size(); ++i) {
    double& t = theta[groupings.theta_diag[i]];
    if (t <= kPinThreshold) t = 0.0;
  }
  return out;
}

Pinned boundary_diagonals(const lmm::LmmGroupings& groupings, std::span<const double> theta) {
  Pinned out;
  for (std::size_t i = 0; i < groupings.theta_diag.size(); ++i) {
    const std::size_t at = groupings.theta_diag[i];
    if (at >= theta.size()) throw Fault("boundary_diagonals: diagonal position beyond theta");
    // The comparison is signed: a diagonal of -0.5 counts as pinned, so columns must have had
    // their signs made canonical beforehand.
    if (theta[at] <= kPinThreshold) {  // NaN is not pinned
      // Shifting a 64-bit value by 64 or more is undefined; later positions are reported through
      // any alone.
      if (i < 64) out.mask |= std::uint64_t{1} << i;
      out.any = true;
    }
  }
  return out;
}

Pinned canonical_pinned(const lmm::LmmGroupings& groupings, std::span<double> theta,
                        Pinned pinned, bool keep_theta) {
  // Declared outside the branch because target may view it until the return.
  std::vector<double> copy;
  std::span<double> target = theta;
  if (keep_theta) {
    copy.assign(theta.begin(), theta.end());
    target = copy;
  }
  // The canonical factor of a pinned block may carry a boundary variance on another diagonal
  // than the optimised one ((0, 1e-5, 0) becomes (0, 0, 1e-5)): the set is judged afresh by the
  // pinning threshold, not by which entries happen to be exactly 0.
  return lmm::canonicalize_pinned_blocks(groupings, target) ? boundary_diagonals(groupings, target)
                                                            : pinned;
}

CheckTolerances CheckTolerances::from_best(double best) {
  constexpr double kRel = 0x1p-46;
  // The relative part takes over only for large values: above about 7.0e7 for upper and 7.0e6 for
  // gain. A best of 1000 gives upper 1000.000001 and gain 1e-7.
  const double rel = std::abs(best) * kRel;
  return {best + std::max(rel, 1e-6), std::max(rel, 1e-7)};
}

bool precision_limited(double deviance, double precision_sum) {
  // The limit is reached when the sum passes about 4.5e13.
  return (std::abs(deviance) + precision_sum) * 0x1p-52 > 0.01;
}

std::uint32_t rows_at_log_clamp(bool log_link, std::span<const double> eta, std::size_t n) {
  if (eta.size() < n) throw Fault("rows_at_log_clamp: eta shorter than n");
  if (!log_link) return 0;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::abs(eta[i]) >= kLogLinkClamp) ++count;
  }
  return count;
}

bool joint_run_polishes(const lmm::LmmGroupings& groupings, std::span<const double> theta,
                        bool rescaled, bool after_covariance_run) {
  if (rescaled || !after_covariance_run) return false;
  for (std::size_t k : groupings.theta_diag) {
    if (k >= theta.size()) throw Fault("joint_run_polishes: diagonal position beyond theta");
    // Entries already pinned to 0 count too; the absolute value makes the column's sign
    // irrelevant.
    if (std::abs(theta[k]) < 0.01) return true;
  }
  return false;
}

double gamma_moment_log_dispersion(linalg::MatView x, std::span<const double> beta,
                                   std::span<const double> y, std::span<const double> weights,
                                   std::optional<std::span<const double>> offset,
                                   std::uint8_t link, std::size_t n, double lower, double upper) {
  // std::clamp at the end requires ordered bounds.
  if (lower > upper) throw Fault("gamma_moment_log_dispersion: lower bound above upper bound");
  if (y.size() < n || weights.size() < n || (offset && offset->size() < n)) {
    throw Fault("gamma_moment_log_dispersion: rows shorter than n");
  }
  const bool log_link = link == 0;
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double eta = offset ? (*offset)[i] : 0.0;
    for (std::size_t j = 0; j < x.cols; ++j) eta += x.at(i, j) * beta[j];
    double mu = 0.0;
    if (log_link) {
      // Keeps exp finite and above zero, so the divisions by mu stay defined.
      eta = std::clamp(eta, -700.0, 700.0);
      mu = std::exp(eta);
    } else {
      // Link values other than 0 are treated as the inverse link. The lower bound also turns a
      // zero or negative predictor into a small positive one, keeping the mean positive.
      eta = std::clamp(eta, 1e-75, 1e75);
      mu = 1.0 / eta;
    }
    // The unit deviance is (y - mu) / mu - log(y / mu), in three forms chosen for accuracy. Near
    // the mean log1p avoids cancellation: y = 3, mu = 2 gives 0.5 - 0.405 = 0.095. Far below it, 1
    // + r loses y: for y = 1e-20, mu = 1, r rounds to -1 and log1p would be infinite, while
    // separate logs give about 45.05.
    double d = 0.0;
    if (log_link && std::abs(eta) > 230.0) {
      d = std::log(mu) - std::log(y[i]) + (y[i] / mu - 1.0);
    } else {
      const double r = (y[i] - mu) / mu;
      d = y[i] >= mu / 2.0 ? r - std::log1p(r) : r - (std::log(y[i]) - std::log(mu));
    }
    num += 2.0 * weights[i] * d;
    den += weights[i];
  }
  double phi = n == 0 ? 0.0 : num / den;
  // The negated test also catches NaN, as from weights summing to zero. A zero response makes its
  // deviance infinite and ends here too.
  if (!(phi > 0.0) || !std::isfinite(phi)) phi = 1e-6;
  return std::clamp(std::log(phi), lower, upper);
}

std::vector<std::pair<double, double>> nb_count_groups(std::span<const double> y,
                                                       std::optional<std::span<const double>> w,
                                                       std::size_t n) {
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(y[i], w ? (*w)[i] : 1.0);
  // A plain less-than is no valid sort order once NaN is present; strong_order ranks all doubles,
  // with -0.0 before 0.0.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) < 0;
  });
  std::vector<std::pair<double, double>> merged;
  for (const auto& pr : pairs) {
    // Bit equality matches that order, so equal values are adjacent and -0.0 stays apart from 0.0.
    // Responses 2, 0, 2 with weights 1, 3, 0.5 give (0, 3) and (2, 1.5).
    if (!merged.empty() && std::bit_cast<std::uint64_t>(merged.back().first) ==
                               std::bit_cast<std::uint64_t>(pr.first)) {
      merged.back().second += pr.second;
    } else {
      merged.push_back(pr);
    }
  }
  return merged;
}

double nb_shape_scale(std::optional<std::span<const double>> w, std::size_t n) {
  if (!w || n == 0) return 1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += (*w)[i];
  const double mean = sum / static_cast<double>(n);
  // Written so that a NaN mean gives 1; an infinite one does as well.
  if (!(mean >= kNbShapeScaleFrom) || !std::isfinite(mean)) return 1.0;
  // Halving the base-2 logarithm takes the square root: a mean of 100 gives 3.32, rounded to 3,
  // hence a scale of 1/8.
  const int half = static_cast<int>(std::round(0.5 * std::log2(mean)));
  return half > 0 ? std::ldexp(1.0, -half) : 1.0;
}

}  // namespace veltra::glmm
