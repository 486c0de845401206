#include "orchestrate/compare.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "fit/checks.h"
#include "formula/parse.h"
#include "inference/evd.h"
#include "linalg/dense_llt.h"
#include "linalg/view.h"
#include "message/format.h"
#include "orchestrate/family.h"

namespace veltra::orchestrate {

std::expected<void, std::string> check_nsim(std::uint64_t nsim) {
  if (nsim == 0 || nsim > kMaxNsim) {
    return std::unexpected(
        message::format("nsim must be a whole number from 1 to {}, got {}", kMaxNsim, nsim));
  }
  return {};
}

bool same_offset_term(const std::string& f0, const std::string& f1) {
  const auto offset_of = [](const std::string& f) -> std::optional<std::string> {
    auto parsed = formula::parse::parse(f);
    return parsed ? parsed->offset : std::nullopt;
  };
  return offset_of(f0) == offset_of(f1);
}

std::expected<std::pair<std::uint8_t, std::uint8_t>, std::string> objective_from_parts(
    const std::string& objective, std::uint8_t nodes) {
  if (objective == "least_squares" && nodes == 0) return std::pair{fit::kObjectiveLeastSquares, nodes};
  if (objective == "maximum_likelihood" && nodes == 0) {
    return std::pair{fit::kObjectiveMaximumLikelihood, nodes};
  }
  if (objective == "reml" && nodes == 0) return std::pair{fit::kObjectiveReml, nodes};
  if (objective == "laplace" && nodes == 1) return std::pair{fit::kObjectiveLaplace, nodes};
  // Adaptive quadrature runs on an odd node count up to the fit's largest rule.
  if (objective == "agq" && nodes >= 3 && nodes % 2 == 1 && nodes <= fit::common::kMaxNagq) {
    return std::pair{fit::kObjectiveAgq, nodes};
  }
  return std::unexpected(message::format("no fit stores the objective {:?} with {} quadrature {}",
                                         objective, unsigned{nodes}, nodes == 1 ? "node" : "nodes"));
}

namespace {

// The first entry of `values` that fails `ok`, as "got {value} at index {i}".
template <typename Ok>
std::optional<std::string> first_bad(const std::vector<double>& values, Ok ok) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!ok(values[i])) return message::format("got {} at index {}", values[i], i);
  }
  return std::nullopt;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1 + log(2 pi), as the least-squares fit writes its log-likelihood.
constexpr double kOnePlusLog2Pi = 2.8378770664093453;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

const char* python_bool(bool b) { return b ? "True" : "False"; }

// The family's word as a stored fit gives it.
const char* family_word(spec::FamilyTag tag) {
  switch (tag) {
    case spec::FamilyTag::Gaussian: return "gaussian";
    case spec::FamilyTag::Binomial: return "binomial";
    case spec::FamilyTag::Poisson: return "poisson";
    case spec::FamilyTag::Gamma: return "gamma";
    case spec::FamilyTag::NegativeBinomial: return "negativebinomial";
    case spec::FamilyTag::InverseGaussian: return "inversegaussian";
  }
  return "";
}

// A row count that agrees with the response, an optional per-row list of the same length.
std::expected<void, std::string> check_row_lengths(const formula::anova::Model& m) {
  if (m.nobs != m.y.size()) {
    return std::unexpected(message::format(
        "StoredFit.nobs must equal the number of values in y ({}), got {}", m.y.size(), m.nobs));
  }
  const auto per_row = [&m](const std::optional<std::vector<double>>& v,
                            const char* key) -> std::expected<void, std::string> {
    if (v && v->size() != m.y.size()) {
      return std::unexpected(message::format(
          "StoredFit.{} must hold one value per row ({}), got {}", key, m.y.size(), v->size()));
    }
    return {};
  };
  if (auto ok = per_row(m.weights, "weights"); !ok) return ok;
  return per_row(m.offset, "offset");
}

// coef, vcov and aliased: one entry (a row of p for vcov) per name of coef_names.
std::expected<void, std::string> check_coefficient_shapes(const formula::anova::Model& m) {
  const std::size_t p = m.coef_names.size();
  if (m.coef.size() != p) {
    return std::unexpected(message::format(
        "StoredFit.coef must hold one value per name in coef_names ({}), got {}", p,
        m.coef.size()));
  }
  if (m.vcov.size() != p) {
    return std::unexpected(message::format(
        "StoredFit.vcov must hold one row per name in coef_names ({}), got {}", p, m.vcov.size()));
  }
  for (std::size_t i = 0; i < p; ++i) {
    if (m.vcov[i].size() != p) {
      return std::unexpected(message::format(
          "StoredFit.vcov must hold one value per name in coef_names ({}) in each row, got {} "
          "in row {}",
          p, m.vcov[i].size(), i));
    }
  }
  if (m.aliased.size() != p) {
    return std::unexpected(message::format(
        "StoredFit.aliased must hold one flag per name in coef_names ({}), got {}", p,
        m.aliased.size()));
  }
  return {};
}

// The objective against the reml flag and the family: REML is the objective of REML fits only,
// least squares and REML of Gaussian fits only, the Laplace and quadrature objectives of
// non-Gaussian mixed models only.
std::expected<void, std::string> check_objective(const formula::anova::Model& m) {
  const bool reml_objective = m.objective == fit::kObjectiveReml;
  if (m.objective != fit::kObjectiveLeastSquares && m.reml != reml_objective) {
    return std::unexpected(message::format("StoredFit.reml must be {} for the objective {:?}, got {}",
                                           python_bool(reml_objective),
                                           objective_word(m.objective), python_bool(m.reml)));
  }
  const bool gaussian = m.family.tag == spec::FamilyTag::Gaussian;
  const bool gaussian_only = m.objective == fit::kObjectiveLeastSquares || reml_objective;
  const bool non_gaussian_only =
      m.objective == fit::kObjectiveLaplace || m.objective == fit::kObjectiveAgq;
  if ((gaussian_only && !gaussian) || (non_gaussian_only && gaussian)) {
    return std::unexpected(message::format("StoredFit.objective {:?} is the objective of no {} fit",
                                           objective_word(m.objective),
                                           family_word(m.family.tag)));
  }
  // Adaptive quadrature and the Laplace approximation integrate over random effects.
  if (non_gaussian_only && m.re_groups.empty()) {
    return std::unexpected(message::format(
        "StoredFit.objective {:?} is the objective of no fit without random effects",
        objective_word(m.objective)));
  }
  // Each kind of fit has its own objectives: a Gaussian model without random effects is fitted
  // by least squares only, with them by ML or REML; a GLM by maximum likelihood.
  const bool mixed = !m.re_groups.empty();
  const bool kind_word = gaussian ? (mixed ? m.objective == fit::kObjectiveMaximumLikelihood ||
                                                 m.objective == fit::kObjectiveReml
                                           : m.objective == fit::kObjectiveLeastSquares)
                                  : (mixed ? non_gaussian_only
                                           : m.objective == fit::kObjectiveMaximumLikelihood);
  if (!kind_word) {
    return std::unexpected(message::format(
        "StoredFit.objective {:?} is the objective of no {} fit {} random effects",
        objective_word(m.objective), family_word(m.family.tag), mixed ? "with" : "without"));
  }
  return {};
}

// The response within the family's support, as the fit entry requires it.
std::expected<void, std::string> check_response_support(const formula::anova::Model& m) {
  if (m.family.tag == spec::FamilyTag::Gaussian) return {};
  const spec::Family family = m.family;
  if (auto bad = first_bad(m.y, [family](double v) { return family.in_support(v); })) {
    return std::unexpected(message::format("StoredFit.y must hold numbers {} for a {} fit, {}",
                                           family.support_text(), family_word(m.family.tag),
                                           *bad));
  }
  return {};
}

// What the aliased flags say of the coefficients: a column the fit left out has no estimate.
std::expected<void, std::string> check_aliased_coefficients(const formula::anova::Model& m) {
  for (std::size_t j = 0; j < m.coef.size(); ++j) {
    if (m.aliased[j] && !std::isnan(m.coef[j])) {
      return std::unexpected(message::format(
          "StoredFit.coef must hold NaN where aliased, got {} at index {}", m.coef[j], j));
    }
  }
  return {};
}

// The number of parameters a converged fit of this kind reports: its estimated coefficients and
// covariance parameters, plus the residual variance of a Gaussian fit, the shape of a
// negative-binomial fit and the dispersion of a Gamma or inverse-Gaussian fit that estimated it.
std::uint64_t parameter_count(const formula::anova::Model& m, std::uint64_t estimated,
                              std::uint64_t variances) {
  std::uint64_t extra = 0;
  switch (m.family.tag) {
    case spec::FamilyTag::Gaussian:
    case spec::FamilyTag::NegativeBinomial:
      extra = 1;
      break;
    case spec::FamilyTag::Gamma:
    case spec::FamilyTag::InverseGaussian:
      extra = m.dispersion_held ? 0 : 1;
      break;
    case spec::FamilyTag::Binomial:
    case spec::FamilyTag::Poisson:
      break;
  }
  return estimated + variances + extra;
}

// Columns of a packed lower-triangular block of `len` values (len = k (k + 1) / 2); a length
// that is no such count gives the largest k that fits.
std::size_t block_columns(std::size_t len) {
  std::size_t k = 0;
  while ((k + 1) * (k + 2) / 2 <= len) ++k;
  return k;
}

using Entry = std::pair<std::size_t, std::size_t>;

// What one pass over the covariance between kept columns finds (each first in row order).
struct VcovScan {
  // The first entry that is not a normal double: infinite, NaN, a subnormal, or a variance of 0.
  std::optional<Entry> abnormal;
  // The first entry that is not finite, rows and columns of an infinite variance passed over.
  std::optional<Entry> non_finite;
  bool all_nan = true;  // every entry so read is NaN
  // The first entry above the diagonal that differs from its mirror by more than rounding.
  std::optional<Entry> asymmetric;
};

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

// The estimates of a converged fit: finite coefficients where not aliased, a finite and
// symmetric covariance between kept columns and finite variance blocks. A mixed model whose
// standard errors are unavailable reports every kept covariance as NaN; that whole block of NaN
// is what such a fit stores.
std::expected<void, std::string> check_converged_estimates(const formula::anova::Model& m,
                                                           const VcovScan& scan) {
  const std::size_t p = m.coef.size();
  for (std::size_t j = 0; j < p; ++j) {
    if (!m.aliased[j] && !std::isfinite(m.coef[j])) {
      return std::unexpected(message::format(
          "StoredFit.coef must hold finite numbers where not aliased, got {} at index {}",
          m.coef[j], j));
    }
  }
  const bool unavailable_allowed =
      m.objective == fit::kObjectiveLaplace || m.objective == fit::kObjectiveAgq;
  if (scan.non_finite && !(scan.all_nan && unavailable_allowed)) {
    const auto [i, j] = *scan.non_finite;
    return std::unexpected(message::format(
        "StoredFit.vcov must hold finite numbers between columns that are not aliased, got {} "
        "in row {}, column {}",
        m.vcov[i][j], i, j));
  }
  // (a NaN entry fails the comparison, so a covariance of NaN throughout passes)
  if (scan.asymmetric) {
    const auto [i, j] = *scan.asymmetric;
    return std::unexpected(message::format(
        "StoredFit.vcov must be symmetric between columns that are not aliased, got {} in row {}, "
        "column {} and {} in row {}, column {}",
        m.vcov[i][j], i, j, m.vcov[j][i], j, i));
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (!m.aliased[j] && m.vcov[j][j] < 0.0) {
      return std::unexpected(message::format(
          "StoredFit.vcov must hold variances >= 0 on its diagonal, got {} in row {}, column {}",
          m.vcov[j][j], j, j));
    }
  }
  for (std::size_t b = 0; b < m.varcorr.size(); ++b) {
    const std::vector<double>& block = m.varcorr[b];
    for (std::size_t k = 0; k < block.size(); ++k) {
      if (!std::isfinite(block[k])) {
        return std::unexpected(message::format(
            "StoredFit.varcorr must hold finite numbers, got {} in block {} at index {}",
            block[k], b, k));
      }
    }
    // A block of k columns holds k (k + 1) / 2 values, column by column of its lower triangle;
    // each column starts with its variance.
    const std::size_t columns = block_columns(block.size());
    std::size_t diagonal = 0;
    for (std::size_t step = 0; step < columns; ++step) {
      if (block[diagonal] < 0.0) {
        return std::unexpected(message::format(
            "StoredFit.varcorr must hold variances >= 0, got {} in block {} at index {}",
            block[diagonal], b, diagonal));
      }
      diagonal += columns - step;
    }
  }
  return {};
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

// A fit whose comparisons test by the Wald F, which reads its covariance.
bool reads_wald_f(const formula::anova::Model& m) {
  return (m.family.tag == spec::FamilyTag::Gamma ||
          m.family.tag == spec::FamilyTag::InverseGaussian) &&
         m.objective == fit::kObjectiveMaximumLikelihood && !m.dispersion_held;
}

// The log-likelihood of a least-squares fit is a function of its rss: by maximum likelihood
//   l = (sum log w - n (1 + log 2 pi - log n + log rss)) / 2,
// by REML, with m = n - k residual degrees of freedom and V = rss / m (X'WX)^-1 the covariance of
// its k estimated coefficients,
//   l = -(m (1 + log 2 pi) + (m + k) log(rss / m) - log det V - sum log w) / 2.
// A relative error d in rss moves l by about n d / 2; the cut allows 1e-8 of rss (rss and l of a
// fit are the same sum rounded apart) and, by REML, 1e-6 of log det V per coefficient, which its
// eigenvalues lose at a condition number of 1e10.
std::expected<void, std::string> check_least_squares_loglik(const formula::anova::Model& m,
                                                            std::uint64_t estimated,
                                                            double log_det) {
  double log_w = 0.0;
  if (m.weights) {
    for (double w : *m.weights) log_w += std::log(w);
  }
  const double n = static_cast<double>(m.nobs);
  const double k = static_cast<double>(estimated);
  double expected = kNaN;
  double slack = 0.5 * n * 1e-8 + 1e-12 * std::abs(m.loglik);
  if (!m.reml) {
    expected = 0.5 * (log_w - n * (kOnePlusLog2Pi - std::log(n) + std::log(m.rss)));
  } else {
    if (!std::isfinite(log_det)) return {};
    const double df = n - k;
    expected = -0.5 * (df * kOnePlusLog2Pi + (df + k) * std::log(m.rss / df) - log_det - log_w);
    slack += 1e-6 * k;
  }
  if (std::isfinite(expected) && !(std::abs(m.loglik - expected) <= slack)) {
    return std::unexpected(message::format(
        "StoredFit.loglik must be {} for a converged least-squares fit by {} with rss {}, got {}",
        expected, m.reml ? "REML" : "maximum likelihood", m.rss, m.loglik));
  }
  return {};
}

// Discrete families' likelihoods are probabilities (of counts, or of 0/1 responses), so their
// logarithms are at most 0; so are their Laplace approximations, whose curvature term is at most
// 1 per random effect.
std::expected<void, std::string> check_probability_loglik(const formula::anova::Model& m) {
  const auto all = [&m](auto ok) { return std::all_of(m.y.begin(), m.y.end(), ok); };
  const char* what = nullptr;
  switch (m.family.tag) {
    case spec::FamilyTag::Poisson:
      what = "poisson fit";
      break;
    case spec::FamilyTag::Binomial:
      if (all([](double v) { return v == 0.0 || v == 1.0; })) what = "binomial fit of 0/1 responses";
      break;
    case spec::FamilyTag::NegativeBinomial:
      if (all([](double v) { return v == std::floor(v); })) what = "negativebinomial fit of counts";
      break;
    default:
      break;
  }
  if (what != nullptr && m.loglik > 0.0) {
    return std::unexpected(message::format(
        "StoredFit.loglik must be at most 0 for a {}, whose likelihood is a probability, got {}",
        what, m.loglik));
  }
  return {};
}

// The design summary that the exact restricted test reads (per-level row counts, and the
// per-level column sums and cross-products of the fixed-effect columns, in the fit's own basis of
// their span) is kept by a Gaussian mixed model whose one random term is an unweighted (1 | g)
// or single slope: it describes that fit's rows and groups. Its counts are whole numbers of rows
// summing to nobs; and since the ones of all rows, projected on the columns' span, have a
// squared length of b'C^-1 b (b the column sums over all levels, C the cross-products) whatever
// the basis, that length is at most nobs, and nobs itself where the columns hold an intercept.
std::expected<void, std::string> check_design_summary(const formula::anova::Model& m) {
  if (!m.design_summary) return {};
  const bool mixed_gaussian =
      m.family.tag == spec::FamilyTag::Gaussian &&
      (m.objective == fit::kObjectiveReml || m.objective == fit::kObjectiveMaximumLikelihood);
  const bool keeps_one = mixed_gaussian && !m.weights && m.re_groups.size() == 1 &&
                         m.re_groups[0].second.size() == 1;
  if (!keeps_one) {
    return std::unexpected(std::string(
        "StoredFit.design_summary must be None for a fit other than a Gaussian mixed model "
        "without weights whose only random term has one column, as (1 | g)"));
  }
  const fit::DesignSummary& ds = *m.design_summary;
  const std::size_t groups = ds.counts.size();
  std::size_t k = 0;
  while ((k + 1) * (k + 1) <= ds.c.size()) ++k;
  if (groups == 0 || k == 0 || k * k != ds.c.size() || ds.s.size() != groups * k ||
      k > m.coef.size()) {
    return std::unexpected(message::format(
        "StoredFit.design_summary must hold at least one count, k x k cross-products of at most "
        "the fit's {} columns and k column sums per count, got {} counts, {} cross-products and "
        "{} column sums",
        m.coef.size(), groups, ds.c.size(), ds.s.size()));
  }
  double total = 0.0;
  for (std::size_t g = 0; g < groups; ++g) {
    const double v = ds.counts[g];
    if (!(v >= 1.0 && v == std::floor(v) && v <= 9007199254740992.0)) {
      return std::unexpected(message::format(
          "StoredFit.design_summary counts must be whole numbers of rows >= 1, got {} at index {}",
          v, g));
    }
    total += v;
  }
  if (total != static_cast<double>(m.nobs)) {
    return std::unexpected(message::format(
        "StoredFit.design_summary counts must sum to nobs ({}), got {}", m.nobs, total));
  }
  const auto finite = [](double v) { return std::isfinite(v); };
  if (first_bad(ds.s, finite) || first_bad(ds.c, finite)) {
    return std::unexpected(
        std::string("StoredFit.design_summary must hold finite column sums and cross-products"));
  }
  const auto size = static_cast<Eigen::Index>(k);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(size);
  for (std::size_t g = 0; g < groups; ++g) {
    b += Eigen::Map<const Eigen::VectorXd>(ds.s.data() + g * k, size);
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(Eigen::Map<const Eigen::MatrixXd>(ds.c.data(), size, size));
  // (cross-products without a factor are the exact test's to decline)
  if (llt.info() != Eigen::Success) return {};
  const double length = b.dot(llt.solve(b));
  const double n = static_cast<double>(m.nobs);
  const bool intercept = m.coef_names[0] == "(Intercept)";
  if (!(length <= n * (1.0 + 1e-8)) || (intercept && !(length >= n * (1.0 - 1e-8)))) {
    return std::unexpected(message::format(
        "StoredFit.design_summary must describe the fit's rows: its column sums and "
        "cross-products give the ones of all rows a squared length of {} in the columns' span, "
        "where the fit's nobs ({}) makes it {}",
        length, m.nobs, intercept ? "nobs" : "at most nobs"));
  }
  // Where the columns span the ones (a length of nobs), a = C^-1 b are the coefficients of the
  // ones on them, and each level's rows count s_g'a ones: its count. A count moved from one
  // level to another, or two levels' counts swapped, contradicts the level's own sums.
  if (length >= n * (1.0 - 1e-8)) {
    const Eigen::VectorXd a = llt.solve(b);
    const double slack = std::min(0.5, 1e-6 * n);
    for (std::size_t g = 0; g < groups; ++g) {
      const double ones = Eigen::Map<const Eigen::VectorXd>(ds.s.data() + g * k, size).dot(a);
      if (!(std::abs(ones - ds.counts[g]) <= slack)) {
        return std::unexpected(message::format(
            "StoredFit.design_summary counts must be the rows of each level, which its column "
            "sums and cross-products give as {}, got {} at index {}",
            ones, ds.counts[g], g));
      }
    }
  }
  return {};
}

}  // namespace

const char* objective_word(std::uint8_t code) {
  switch (code) {
    case fit::kObjectiveLeastSquares: return "least_squares";
    case fit::kObjectiveMaximumLikelihood: return "maximum_likelihood";
    case fit::kObjectiveReml: return "reml";
    case fit::kObjectiveLaplace: return "laplace";
    default: return "agq";
  }
}

std::expected<void, std::string> check_stored_model(const formula::anova::Model& m) {
  if (m.nobs == 0) return std::unexpected(std::string("StoredFit.nobs must be at least 1, got 0"));
  if (m.y.empty()) return std::unexpected(std::string("StoredFit.y must not be empty"));
  if (auto ok = check_row_lengths(m); !ok) return ok;
  const auto finite = [](double v) { return std::isfinite(v); };
  if (auto bad = first_bad(m.y, finite)) {
    return std::unexpected("StoredFit.y must hold finite numbers, " + *bad);
  }
  if (m.weights) {
    if (auto bad = first_bad(*m.weights, finite_positive)) {
      return std::unexpected("StoredFit.weights must hold finite numbers > 0, " + *bad);
    }
  }
  if (m.offset) {
    if (auto bad = first_bad(*m.offset, finite)) {
      return std::unexpected("StoredFit.offset must hold finite numbers, " + *bad);
    }
  }
  if (m.dispersion_held && !finite_positive(*m.dispersion_held)) {
    return std::unexpected(message::format(
        "StoredFit.dispersion_held must be None or a finite number > 0, got {}", *m.dispersion_held));
  }
  if (auto ok = check_objective(m); !ok) return ok;
  if (auto ok = check_coefficient_shapes(m); !ok) return ok;
  if (auto ok = check_response_support(m); !ok) return ok;
  if (auto ok = check_aliased_coefficients(m); !ok) return ok;
  // A converged least-squares fit has a residual sum of squares, 0 for an exact fit.
  const bool converged_ls = m.converged && m.objective == fit::kObjectiveLeastSquares;
  if (converged_ls) {
    if (!(std::isfinite(m.rss) && m.rss >= 0.0)) {
      return std::unexpected(message::format(
          "StoredFit.rss must be a finite number >= 0 for a converged least-squares fit, got {}",
          m.rss));
    }
  } else if (!std::isnan(m.rss) && !finite_positive(m.rss)) {
    return std::unexpected(
        message::format("StoredFit.rss must be NaN or a finite number > 0, got {}", m.rss));
  }
  if (!m.converged) return {};  // not comparable at all: the comparison says so
  if (converged_ls && m.rss == 0.0) {
    // The one converged fit without a finite log-likelihood: a zero residual variance.
    if (m.loglik != HUGE_VAL) {
      return std::unexpected(message::format(
          "StoredFit.loglik must be inf for a converged least-squares fit with rss 0, got {}",
          m.loglik));
    }
  } else if (!std::isfinite(-2.0 * m.loglik)) {
    return std::unexpected(message::format(
        "StoredFit.loglik must be a finite number whose -2 loglik is finite, got {}", m.loglik));
  }
  // The covariance enters a comparison through the Wald F of Gamma and inverse Gaussian GLMs
  // that estimated their dispersion (the larger fit's: `check_stored_comparison` checks it),
  // and the REML log-likelihood of a least-squares fit through its determinant; there it must
  // be a covariance. (Elsewhere no test reads it, and the check would cost a factorisation of
  // p x p.)
  const bool wald_f = reads_wald_f(m);
  // A fit of a column far from unit scale has a covariance past the normal doubles on the
  // caller's scale; a stored fit carries no other, so the Wald F cannot be formed from it.
  const VcovScan scan = scan_vcov(m);
  const std::optional<Entry>& far = scan.abnormal;
  if (wald_f && far && !std::isnan(m.vcov[far->first][far->second])) {
    const auto [i, j] = *far;
    return std::unexpected(message::format(
        "StoredFit.vcov holds {} in row {}, column {}, outside the normal range of doubles (the "
        "covariance of a coefficient whose column is far from unit scale), so the Wald F test "
        "cannot be formed from it; veltra.compare(data, f0, f1) forms it at the columns' scale",
        m.vcov[i][j], i, j));
  }
  if (auto ok = check_converged_estimates(m, scan); !ok) return ok;
  double log_det = kNaN;
  // By REML, a least-squares covariance past the normal doubles keeps too few bits for its
  // determinant: the log-likelihood is not checked through it (no test reads it either).
  if (converged_ls && m.reml && !far) {
    if (auto ok = check_positive_semidefinite(m, log_det); !ok) return ok;
  }
  std::uint64_t estimated = 0;
  for (std::size_t j = 0; j < m.coef.size(); ++j) {
    if (!m.aliased[j]) ++estimated;
  }
  if (auto ok = check_probability_loglik(m); !ok) return ok;
  if (converged_ls && m.nobs <= estimated) {
    return std::unexpected(message::format(
        "StoredFit.nobs must be above the number of estimated coefficients ({}) for a converged "
        "least-squares fit, got {}",
        estimated, m.nobs));
  }
  if (converged_ls && m.rss > 0.0) {
    if (auto ok = check_least_squares_loglik(m, estimated, log_det); !ok) return ok;
  }
  std::uint64_t variances = 0;
  for (const std::vector<double>& block : m.varcorr) variances += block.size();
  // Blocks that do not match the groupings are refused by the comparison itself, with the
  // message that says so; the count of parameters needs them to match, and where it is known a
  // df on either side of it gets the same message.
  std::uint64_t grouped = 0;
  for (const auto& group : m.re_groups) {
    const std::uint64_t k = group.second.size();
    grouped += k * (k + 1) / 2;
  }
  const std::uint64_t count = parameter_count(m, estimated, variances);
  if (grouped == variances && m.npar != count) {
    const bool held = m.dispersion_held && (m.family.tag == spec::FamilyTag::Gamma ||
                                            m.family.tag == spec::FamilyTag::InverseGaussian);
    return std::unexpected(message::format(
        "StoredFit.df must be {} for a converged {} fit with {} estimated coefficients and {} "
        "variance parameters{}, got {}",
        count, family_word(m.family.tag), estimated, variances,
        held ? " and a held dispersion" : "", m.npar));
  }
  const std::uint64_t low = std::max<std::uint64_t>(estimated, 1);
  const std::uint64_t high = static_cast<std::uint64_t>(m.coef.size()) + variances + 1;
  if (m.npar < low || m.npar > high) {
    return std::unexpected(message::format(
        "StoredFit.df must be from {} to {} for a converged fit with {} estimated coefficients and "
        "{} variance parameters, got {}",
        low, high, estimated, variances, m.npar));
  }
  return check_design_summary(m);
}

std::expected<void, std::string> check_stored_comparison(const formula::anova::Model& first,
                                                         const formula::anova::Model& second,
                                                         const formula::anova::Comparison& c) {
  const bool second_larger = c.larger == formula::anova::kLargerSecond;
  const formula::anova::Model& larger = second_larger ? second : first;
  const formula::anova::Model& smaller = second_larger ? first : second;
  if (larger.npar < smaller.npar) {
    return std::unexpected(message::format(
        "StoredFit.df of the larger model ({}) is below the smaller model's ({}); a larger model "
        "never has fewer parameters",
        larger.npar, smaller.npar));
  }
  // The Wald F read the larger fit's covariance.
  if (c.test.is_f() && reads_wald_f(larger)) {
    double log_det = kNaN;
    if (auto ok = check_positive_semidefinite(larger, log_det); !ok) return ok;
  }
  const double statistic = 2.0 * (larger.loglik - smaller.loglik);
  if (!c.test.is_f() && !std::isfinite(statistic)) {
    return std::unexpected(message::format(
        "StoredFit.loglik values {} and {} give no finite likelihood-ratio statistic",
        first.loglik, second.loglik));
  }
  // Least squares on more columns leaves at most the residual sum of squares of fewer; the cut
  // is far above the rounding of two sums of squares.
  if (larger.objective == fit::kObjectiveLeastSquares &&
      smaller.objective == fit::kObjectiveLeastSquares &&
      larger.rss - smaller.rss > 1e-7 * smaller.rss) {
    return std::unexpected(message::format(
        "StoredFit.rss of the larger model ({}) is above the smaller model's ({}); least squares "
        "on more columns never leaves more",
        larger.rss, smaller.rss));
  }
  // Where every random term the larger model adds has variance 0, the larger model is the
  // smaller one at its own estimates, so it cannot fit better than the smaller model's optimum
  // (beyond the two optimisations' tolerance).
  if (formula::anova::dropped_at_zero(larger, smaller, c.differs) && std::isfinite(statistic) &&
      statistic > 1e-4 + 1e-7 * std::abs(smaller.loglik)) {
    return std::unexpected(message::format(
        "StoredFit.loglik of the larger model ({}) is above the smaller model's ({}) although "
        "every random term it adds has variance 0, where the larger model is the smaller one",
        larger.loglik, smaller.loglik));
  }
  return {};
}

std::expected<StoredColumns, std::string> stored_columns(const formula::anova::Model& m) {
  // A formula that does not parse is the comparison's refusal, with its own message.
  std::optional<formula::parse::ParsedFormula> own;
  if (!m.parsed) {
    auto parsed = formula::parse::parse(m.formula);
    if (!parsed) return StoredColumns{};
    own = std::move(*parsed);
  }
  const formula::parse::ParsedFormula& parsed = m.parsed ? *m.parsed : *own;
  formula::anova::ColumnReading reading = formula::anova::read_columns(parsed, m.coef_names);
  using Status = formula::anova::ColumnReading::Status;
  if (reading.status == Status::Unreadable) {
    if (reading.at < m.coef_names.size()) {
      return std::unexpected(message::format(
          "StoredFit.coef_names must name the columns of the formula's terms in the order its fit "
          "gives them, got {:?} at index {}",
          m.coef_names[reading.at], reading.at));
    }
    return std::unexpected(message::format(
        "StoredFit.coef_names must name the columns of the formula's terms in the order its fit "
        "gives them, got {} names, too few for its terms",
        m.coef_names.size()));
  }
  StoredColumns out;
  if (reading.status == Status::Read) {
    out.table = std::move(reading.keys);
    std::vector<std::uint32_t> ids(out.table.size());
    for (std::size_t j = 0; j < ids.size(); ++j) ids[j] = static_cast<std::uint32_t>(j);
    out.readings.push_back(std::move(ids));
  } else {
    out.table = std::move(reading.table);
    out.readings = std::move(reading.readings);
  }
  out.two_ways = std::move(reading.two_ways);
  return out;
}

namespace {

// Comparisons of reading pairs past this much work (readings of one fit times readings of the
// other times their names) are not worth making: the names are left unread.
constexpr std::uint64_t kSettleBudget = 50000000;

// What makes two fits' columns no two fits of one data set have (see check_stored_columns), as
// the refusal's text; nothing when they agree.
std::optional<std::string> columns_contradiction(
    const std::vector<formula::anova::ColumnKey>& c0, const std::vector<std::string>& names0,
    const std::vector<formula::anova::ColumnKey>& c1, const std::vector<std::string>& names1) {
  // Per variable of one fit: its levels (empty for a numeric column) and the first name that
  // carries each.
  using Levels = std::map<std::string, std::map<std::string, std::size_t>>;
  const auto levels_of = [](const std::vector<formula::anova::ColumnKey>& columns) {
    Levels out;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      for (const auto& [var, level] : columns[j]) {
        auto& levels = out[var];
        if (!level.empty()) levels.try_emplace(level, j);
      }
    }
    return out;
  };
  const Levels l0 = levels_of(c0);
  const Levels l1 = levels_of(c1);
  const std::vector<std::string>* names[2] = {&names0, &names1};
  const char* which[2] = {"first", "second"};
  for (const auto& [var, a] : l0) {
    const auto other = l1.find(var);
    if (other == l1.end()) continue;
    const auto& b = other->second;
    // One data set: a variable is a numeric column in both fits or a factor in both.
    if (a.empty() != b.empty()) {
      const int f = a.empty() ? 1 : 0;
      std::size_t j = static_cast<std::size_t>(-1);
      for (const auto& [level, at] : (f == 0 ? a : b)) j = std::min(j, at);
      return message::format(
          "StoredFit.coef_names of the {} model read {} as a factor ({:?} at index {}), where "
          "the {} model's read it as a numeric column; two fits of one data set agree on it",
          which[f], var, (*names[f])[j], j, which[1 - f]);
    }
    // A factor's coded levels are all its levels, or all but the first: two fits' differ by at
    // most that first level.
    const auto extra = [](const std::map<std::string, std::size_t>& x,
                          const std::map<std::string, std::size_t>& y)
        -> std::vector<std::size_t> {
      std::vector<std::size_t> out;
      for (const auto& [level, j] : x) {
        if (!y.contains(level)) out.push_back(j);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::size_t> in0 = extra(a, b);
    const std::vector<std::size_t> in1 = extra(b, a);
    if ((in0.empty() && in1.size() <= 1) || (in1.empty() && in0.size() <= 1)) continue;
    // The side with a level the other lacks, where the other has one it lacks too or two such.
    const int f = !in0.empty() && (in0.size() > 1 || !in1.empty()) && (in1.size() <= in0.size())
                      ? 0
                      : 1;
    const std::size_t j = (f == 0 ? in0 : in1).front();
    return message::format(
        "StoredFit.coef_names of the {} model give the factor {} a level the {} model's do not "
        "({:?} at index {}); two fits of one data set code the same levels, all of them or all "
        "but the first",
        which[f], var, which[1 - f], (*names[f])[j], j);
  }
  return std::nullopt;
}

std::vector<formula::anova::ColumnKey> keys_of(const StoredColumns& r, std::size_t reading) {
  std::vector<formula::anova::ColumnKey> out;
  out.reserve(r.readings[reading].size());
  for (std::uint32_t id : r.readings[reading]) out.push_back(r.table[id]);
  return out;
}

}  // namespace

void settle_stored_columns(formula::anova::Model& m0, StoredColumns r0, formula::anova::Model& m1,
                           StoredColumns r1) {
  const auto one = [](const StoredColumns& r) { return r.readings.size() == 1; };
  if (one(r0) && one(r1)) {
    m0.columns = keys_of(r0, 0);
    m1.columns = keys_of(r1, 0);
    return;
  }
  const auto names_of = [](const formula::anova::Model& m, const StoredColumns& r) {
    std::vector<std::string> out;
    for (std::size_t j : r.two_ways) out.push_back(m.coef_names[j]);
    return out;
  };
  const auto unread = [&] {
    m0.two_ways = names_of(m0, r0);
    m1.two_ways = names_of(m1, r1);
  };
  // Names of a fit that could not be read at all (too many readings) leave no test to form.
  if (r0.readings.empty() || r1.readings.empty()) return unread();
  // The larger model as the comparison decides it; a pair it refuses needs no columns.
  auto nested = formula::anova::nesting(m0, m1);
  if (!nested || nested->larger == formula::anova::kLargerNeither) return;
  const bool second_larger = nested->larger == formula::anova::kLargerSecond;
  formula::anova::Model& larger = second_larger ? m1 : m0;
  formula::anova::Model& smaller = second_larger ? m0 : m1;
  StoredColumns& rl = second_larger ? r1 : r0;
  StoredColumns& rs = second_larger ? r0 : r1;
  const std::uint64_t work = static_cast<std::uint64_t>(rl.readings.size()) *
                             rs.readings.size() *
                             (larger.coef_names.size() + smaller.coef_names.size() + 1);
  if (work > kSettleBudget) return unread();
  // One id per distinct key of the two fits: the smaller fit's table first, then the larger's
  // keys that it lacks.
  std::map<formula::anova::ColumnKey, std::uint32_t> ids;
  std::vector<std::uint32_t> small_id(rs.table.size());
  std::vector<std::uint32_t> large_id(rl.table.size());
  for (std::size_t i = 0; i < rs.table.size(); ++i) {
    small_id[i] = ids.try_emplace(rs.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  for (std::size_t i = 0; i < rl.table.size(); ++i) {
    large_id[i] = ids.try_emplace(rl.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  // Per smaller reading, its kept columns' ids marked with the reading's stamp; per pair, the
  // larger reading's kept columns that carry no mark are tested, and the pair covers when every
  // marked id is met.
  std::vector<std::size_t> mark(ids.size(), 0);
  std::vector<std::size_t> met(ids.size(), 0);
  std::size_t stamp = 0;
  std::optional<std::pair<std::size_t, std::size_t>> chosen;
  std::optional<std::pair<std::size_t, std::size_t>> first_covering;
  std::vector<std::size_t> chosen_tested;
  std::vector<std::size_t> tested;
  for (std::size_t b = 0; b < rs.readings.size(); ++b) {
    const std::vector<std::uint32_t>& small = rs.readings[b];
    const std::size_t base = ++stamp;
    std::size_t wanted = 0;
    for (std::size_t j = 0; j < small.size() && j < smaller.aliased.size(); ++j) {
      if (smaller.aliased[j]) continue;
      const std::uint32_t id = small_id[small[j]];
      if (mark[id] != base) ++wanted;
      mark[id] = base;
    }
    for (std::size_t a = 0; a < rl.readings.size(); ++a) {
      const std::vector<std::uint32_t>& large = rl.readings[a];
      const std::size_t seen = ++stamp;
      std::size_t hits = 0;
      tested.clear();
      for (std::size_t j = 0; j < large.size() && j < larger.aliased.size(); ++j) {
        if (larger.aliased[j]) continue;
        const std::uint32_t id = large_id[large[j]];
        if (mark[id] != base) {
          tested.push_back(j);
        } else if (met[id] != seen) {
          met[id] = seen;
          ++hits;
        }
      }
      if (hits != wanted) continue;
      // Two readings that no two fits of one data set have (a variable a factor in one and
      // numeric in the other, a factor's levels apart) are not the fits' columns.
      if (columns_contradiction(keys_of(rl, a), larger.coef_names, keys_of(rs, b),
                                smaller.coef_names)) {
        if (!first_covering) first_covering = std::pair{a, b};
        continue;
      }
      if (!chosen) {
        chosen = std::pair{a, b};
        chosen_tested = tested;
      } else if (tested != chosen_tested) {
        return unread();
      }
    }
  }
  // No pair of readings agrees: the first that covers, whose contradiction the check of the
  // columns refuses; no pair covers: the Wald F cannot be formed on any of them, as on the first.
  if (!chosen) chosen = first_covering;
  const auto [a, b] = chosen.value_or(std::pair<std::size_t, std::size_t>{0, 0});
  larger.columns = keys_of(rl, a);
  smaller.columns = keys_of(rs, b);
}

std::expected<void, std::string> check_stored_columns(const formula::anova::Model& m0,
                                                      const formula::anova::Model& m1) {
  if (m0.columns.size() != m0.coef_names.size() || m1.columns.size() != m1.coef_names.size()) {
    return {};
  }
  if (auto text = columns_contradiction(m0.columns, m0.coef_names, m1.columns, m1.coef_names)) {
    return std::unexpected(std::move(*text));
  }
  return {};
}

std::expected<ComparedFit, std::string> fit_for_compare(const CompareContext& context,
                                                        const std::string& formula,
                                                        std::optional<std::vector<double>> weights,
                                                        std::optional<std::vector<double>> offset) {
  auto prepared = lower_with(formula, context.table, context.family, "hessian", context.nagq,
                             std::nullopt, std::move(weights), std::move(offset), true,
                             context.reml);
  if (!prepared) return std::unexpected(prepared.error());
  auto fit = fit_lowered(*prepared, std::nullopt);
  if (!fit) return std::unexpected(fit.error());
  formula::anova::Model model = formula::anova::Model::from_fit(formula, *prepared, *fit);
  return ComparedFit{std::move(model), std::move(*prepared), std::move(*fit)};
}

std::expected<CompareResult, std::string> run_compare(CompareRequest request) {
  const std::uint64_t nsim = request.nsim.value_or(kDefaultNsim);
  const std::uint64_t seed = request.seed.value_or(kDefaultSeed);
  if (auto ok = check_nsim(nsim); !ok) return std::unexpected(ok.error());
  auto family = family_from_str(request.family, request.link);
  if (!family) return std::unexpected(family.error());
  auto nested = formula::anova::nesting(request.f0, request.f1);
  if (!nested) return std::unexpected(nested.error().display());
  if (nested->larger == formula::anova::kLargerNeither && same_offset_term(request.f0, request.f1)) {
    return std::unexpected(
        formula::anova::CompareError{formula::anova::CompareError::SameParts{}}.display());
  }
  std::optional<bool> reml;
  if (family->tag == spec::FamilyTag::Gaussian) {
    reml = nested->larger != formula::anova::kLargerNeither &&
           nested->differs == formula::anova::kDiffersRandom;
  }
  auto table = table_of(std::move(request.numeric_columns), std::move(request.factor_columns));
  if (!table) return std::unexpected(table.error());
  const CompareContext context{*table, *family, request.nagq, reml};
  auto first = fit_for_compare(context, request.f0, request.weights, request.offset);
  if (!first) return std::unexpected(first.error());
  auto second = fit_for_compare(context, request.f1, std::move(request.weights),
                                std::move(request.offset));
  if (!second) return std::unexpected(second.error());
  auto comparison = formula::anova::compare(first->model, second->model, nsim, seed);
  if (!comparison) return std::unexpected(comparison.error().display());
  auto flat0 = flatten(std::move(first->prepared), std::move(first->fit), 1);
  if (!flat0) return std::unexpected(flat0.error());
  auto flat1 = flatten(std::move(second->prepared), std::move(second->fit), 1);
  if (!flat1) return std::unexpected(flat1.error());
  return CompareResult{std::move(*comparison), std::move(*flat0), std::move(*flat1), nsim, seed};
}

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
