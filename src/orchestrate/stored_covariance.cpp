// A stored fit's covariance of its coefficients: one scan for entries that are not normal doubles,
// not finite or not symmetric; the positive semi-definite check where a test reads it; the units
// at which a covariance far from unit scale is read.
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "inference/evd.h"
#include "linalg/dense_llt.h"
#include "linalg/view.h"
#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate {

namespace detail {

namespace {

// A fit's covariance is symmetric up to the rounding of its two triangles; 1e-8 of the
// standard errors' product is far above that and far below any covariance that changes a test.
constexpr double kSymmetryCut = 1e-8;

// Every entry of row[0, k) is a normal double or 0: read from its exponent bits, which are
// neither all zero (a subnormal; both zeros pass) nor all one (an infinity or NaN). The sweep
// has no branch, so that the compiler runs it on vectors.
bool normal_or_zero(const double* row, std::size_t k) {
  std::uint64_t other = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(row[i]);
    const std::uint64_t exponent = (bits >> 52) & 0x7ff;
    other |= static_cast<std::uint64_t>(exponent - 1 >= 0x7fe) &
             static_cast<std::uint64_t>((bits << 1) != 0);
  }
  return other == 0;
}

// The kept rows and columns of vcov, column-major; empty when the fit's standard errors are
// unavailable (every kept covariance NaN).
std::vector<double> kept_vcov(const formula::anova::Model& m, std::size_t& k) {
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < m.aliased.size(); ++j) {
    if (!m.aliased[j]) kept.push_back(j);
  }
  k = kept.size();
  std::vector<double> out(k * k);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < k; ++r) {
      const double v = m.vcov[kept[r]][kept[c]];
      if (!std::isfinite(v)) return {};
      out[c * k + r] = v;
    }
  }
  return out;
}

}  // namespace

VcovScan scan_vcov(const formula::anova::Model& m) {
  VcovScan out;
  std::vector<std::size_t> kept;
  kept.reserve(m.aliased.size());
  for (std::size_t j = 0; j < m.aliased.size(); ++j) {
    if (!m.aliased[j]) kept.push_back(j);
  }
  const std::size_t k = kept.size();
  std::vector<const double*> rows(k);
  std::vector<double> root(k);
  std::vector<char> huge(k);
  for (std::size_t b = 0; b < k; ++b) {
    rows[b] = m.vcov[kept[b]].data();
    const double v = rows[b][kept[b]];
    root[b] = std::sqrt(std::abs(v));
    huge[b] = v == HUGE_VAL;
  }
  // A row of normal doubles (and zeros off the diagonal) is passed in one sweep over its bits;
  // only a row with another entry is read entry by entry.
  const auto plain = [](double v) {
    const double size = std::abs(v);
    return ((size >= std::numeric_limits<double>::min()) &
            (size <= std::numeric_limits<double>::max())) |
           (v == 0.0);
  };
  const bool dense = k == m.aliased.size();  // no aliased column: kept[b] is b
  for (std::size_t a = 0; a < k; ++a) {
    const double* row = rows[a];
    bool all_plain = std::isnormal(row[kept[a]]) && !huge[a];
    if (dense) {
      all_plain = all_plain && normal_or_zero(row, k);
    } else {
      for (std::size_t b = 0; b < k && all_plain; ++b) all_plain = plain(row[kept[b]]);
    }
    if (all_plain) {
      out.all_nan = out.all_nan && k == 0;
      continue;
    }
    for (std::size_t b = 0; b < k; ++b) {
      const double v = row[kept[b]];
      const bool normal = std::isnormal(v) || (v == 0.0 && a != b);
      if (normal) {
        out.all_nan = out.all_nan && (huge[a] || huge[b]);
        continue;
      }
      if (!out.abnormal) out.abnormal = Entry{kept[a], kept[b]};
      // A variance past the doubles is what a fit of a column far from unit scale (near 1e-160)
      // stores: its row and column are passed over where no test reads them (the Wald F refuses
      // them before this).
      if (huge[a] || huge[b]) continue;
      out.all_nan = out.all_nan && std::isnan(v);
      if (!out.non_finite && !std::isfinite(v)) out.non_finite = Entry{kept[a], kept[b]};
    }
  }
  // Each entry above the diagonal against its mirror (NaN entries fail no comparison), in
  // blocks of rows, so that the mirrors' cache lines serve a block of columns.
  constexpr std::size_t kBlock = 16;
  const bool any_huge = std::find(huge.begin(), huge.end(), char{1}) != huge.end();
  for (std::size_t a0 = 0; a0 < k && !out.asymmetric; a0 += kBlock) {
    if (dense && !any_huge) {
      // A band of rows with no entry apart from its mirror (every covariance a fit stores) is
      // passed in one sweep without branches; only a band with one is read again below.
      bool apart = false;
      for (std::size_t b0 = a0; b0 < k; b0 += kBlock) {
        for (std::size_t a = a0; a < std::min(a0 + kBlock, k); ++a) {
          const double* row = rows[a];
          for (std::size_t b = std::max(b0, a + 1); b < std::min(b0 + kBlock, k); ++b) {
            apart |= std::abs(row[b] - rows[b][a]) > kSymmetryCut * (root[a] * root[b]);
          }
        }
      }
      if (!apart) continue;
    }
    // (the rows of a block are read to their end: the first entry in row order is reported)
    for (std::size_t b0 = a0; b0 < k; b0 += kBlock) {
      for (std::size_t a = a0; a < std::min(a0 + kBlock, k); ++a) {
        if (huge[a]) continue;
        const double* row = rows[a];
        for (std::size_t b = std::max(b0, a + 1); b < std::min(b0 + kBlock, k); ++b) {
          if (huge[b]) continue;
          if (std::abs(row[kept[b]] - rows[b][kept[a]]) > kSymmetryCut * (root[a] * root[b])) {
            if (!out.asymmetric || Entry{kept[a], kept[b]} < *out.asymmetric) {
              out.asymmetric = Entry{kept[a], kept[b]};
            }
          }
        }
      }
    }
  }
  return out;
}

// A covariance matrix is positive semi-definite: an eigenvalue below minus the cut of the Wald
// tests' pseudo-inverse (1e-8 times the largest) is no rounding of one. A fit's covariance of
// its kept columns is positive definite but for exact fits, so a Cholesky factor (blocked, a
// fraction of the eigenvalues' cost) settles nearly every stored fit; only one that has none is
// checked through the eigenvalues, which the refusal quotes. `log_det` gets the logarithm of
// the determinant (-inf for a singular covariance).
std::expected<void, std::string> check_positive_semidefinite(const formula::anova::Model& m,
                                                             double& log_det) {
  log_det = kNaN;
  std::size_t k = 0;
  std::vector<double> v = kept_vcov(m, k);
  if (v.empty()) return {};
  {
    // Factored in place (on the processor's widest route); a covariance without a factor is
    // read again for its eigenvalues.
    linalg::DenseLlt llt;
    llt.reserve(k);
    if (llt.factor(v.data(), k, k)) {
      log_det = 0.0;
      for (std::size_t j = 0; j < k; ++j) log_det += 2.0 * std::log(v[j * k + j]);
      return {};
    }
  }
  v = kept_vcov(m, k);
  auto eigen = inference::evd::sym_eigen(linalg::MatView::col_major(v.data(), k, k, k), false);
  if (!eigen) return {};
  const std::vector<double>& values = eigen->values;
  const double largest = values.back();
  if (values.front() < -1e-8 * std::max(largest, 0.0) || largest < 0.0) {
    return std::unexpected(message::format(
        "StoredFit.vcov must be positive semi-definite between columns that are not aliased, "
        "got the eigenvalue {} beside the largest {}",
        values.front(), largest));
  }
  log_det = 0.0;
  for (double e : values) log_det += e > 0.0 ? std::log(e) : -HUGE_VAL;
  return {};
}

// Where the logarithm of the covariance's determinant may lie once each entry V_ij may be off by
// `rel` |V_ij|. Read on the correlations C = D^-1/2 V D^-1/2 (D the variances): log det V is
// log det C + sum log V_jj, each log V_jj within 2 rel of its stored value, and each entry of C
// is off by at most 2 rel |C_ij| <= 2 rel, plus the scaling's rounding, so C by at most
// d = k (2 rel + 2^-51) in the 2-norm (the Frobenius norm bounds it). Each eigenvalue of the
// true C then lies within d of the stored one's, once the eigensolver's own error (within
// 4 k 2^-53 of C's largest eigenvalue, at most k) is added to d (Weyl's inequality), and
// log det C between sum log(l_i - d) and sum log(l_i + d). An eigenvalue within d of 0 leaves no
// low end: the rounding hides how small it is (a row weighted 1e60 leaves one near 1e-60, which
// the entries of V, near 1, cannot carry). NaN ends where the covariance has a variance <= 0
// or no eigenvalues.
LogDetRange log_det_range(const formula::anova::Model& m, double rel) {
  LogDetRange out{kNaN, kNaN};
  std::size_t k = 0;
  std::vector<double> v = kept_vcov(m, k);
  if (v.empty()) return out;
  double log_diagonal = 0.0;
  std::vector<double> scale(k);
  for (std::size_t j = 0; j < k; ++j) {
    if (!(v[j * k + j] > 0.0)) return out;
    log_diagonal += std::log(v[j * k + j]);
    scale[j] = 1.0 / std::sqrt(v[j * k + j]);
  }
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < k; ++r) v[c * k + r] *= scale[r] * scale[c];
  }
  auto eigen = inference::evd::sym_eigen(linalg::MatView::col_major(v.data(), k, k, k), false);
  if (!eigen) return out;
  const double kd = static_cast<double>(k);
  const double d = kd * (2.0 * rel + 0x1p-51) + 4.0 * kd * kd * 0x1p-53;
  const double diagonal_slack = 2.0 * rel * kd;
  double low = log_diagonal - diagonal_slack;
  double high = log_diagonal + diagonal_slack;
  for (double l : eigen->values) {
    low += l - d > 0.0 ? std::log(l - d) : -HUGE_VAL;
    high += l + d > 0.0 ? std::log(l + d) : -HUGE_VAL;
  }
  out.low = low;
  out.high = high;
  return out;
}

// A fit whose comparisons test by the Wald F, which reads its covariance.
bool reads_wald_f(const formula::anova::Model& m) {
  return (m.family.tag == spec::FamilyTag::Gamma ||
          m.family.tag == spec::FamilyTag::InverseGaussian) &&
         m.objective == fit::kObjectiveMaximumLikelihood && !m.dispersion_held;
}

}  // namespace detail

using detail::kNaN;
using detail::scan_vcov;

void stored_units(formula::anova::Model& m) {
  m.coef_unit.clear();
  m.unit_vcov.clear();
  const std::size_t p = m.coef.size();
  if (m.vcov.size() != p || m.aliased.size() != p) return;
  std::vector<int> k(p, 0);
  bool far = false;
  for (std::size_t j = 0; j < p; ++j) {
    if (m.aliased[j]) continue;
    // u_j = 2^k_j near 1 / sqrt(V_jj): V_jj u_j^2 lies in [1/2, 4).
    k[j] = -(std::ilogb(m.vcov[j][j]) / 2);
    far = far || std::abs(k[j]) >= 64;
  }
  // (the whole covariance is read only for the rare fit that needs the units)
  if (!far || scan_vcov(m).abnormal) return;
  m.coef_unit.resize(p);
  m.unit_vcov.assign(p, std::vector<double>(p, kNaN));
  for (std::size_t i = 0; i < p; ++i) {
    m.coef_unit[i] = std::ldexp(1.0, k[i]);
    for (std::size_t j = 0; j < p; ++j) {
      if (m.aliased[i] || m.aliased[j]) continue;
      // |V_ij| <= sqrt(V_ii V_jj): the product is below 4 and exact.
      m.unit_vcov[i][j] = std::ldexp(m.vcov[i][j], k[i] + k[j]);
    }
  }
}

}  // namespace veltra::orchestrate
