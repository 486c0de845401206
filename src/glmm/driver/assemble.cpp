// glmm::driver: the result of a settled point. The fixed effects on the caller's columns,
// their covariance from the Hessian (glmm/se/se.h) or the fixed-effect Schur complement, the
// Wald statistics, and the outcome record.

#include "glmm/driver/driver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "family/likelihood.h"
#include "glmm/deviance/laplace.h"
#include "glmm/finishing.h"
#include "glmm/fit_glmm.h"
#include "glmm/outcome.h"
#include "glmm/se/se.h"
#include "linalg/cholesky.h"
#include "linalg/view.h"
#include "lmm/estimates.h"
#include "ols/stats.h"

namespace veltra::glmm::driver {
namespace {

// The `rx_se` code of a fit without standard errors.
constexpr std::uint8_t kNoStandardErrors = 2;
// ln(1e6) - 1e-6: a Gamma log dispersion this far out sits on its bound.
constexpr double kGammaLogDispFail = 13.815509557964274;
// A conditioning of X'WX below this makes the Hessian use the search coordinates.
constexpr double kHessianPivot = 0.001;

}  // namespace

void Driver::assemble(double final_deviance, double term, const Pinned& pinned) {
  std::span<double> x(ws_.params.data(), n_all_);
  GlmmEstimates& est = ws_.estimates;
  const std::size_t k = r_ + p_;
  if (gamma_ && estimated_dispersion_ && std::abs(x[k]) >= kGammaLogDispFail) {
    nan_fit(out_, est, reported_, evaluations_, ws_.fallback_flags[0], ws_.fallback_flags[1]);
    out_.dispersion_at_bound = x[k] < 0.0 ? 1 : 2;
    return;
  }
  const double s_sum = precision_sum(ws_, n_);
  std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(r_), p_, est.beta_estimate.begin());
  scaling_.beta_to_caller(est.beta_estimate);
  est.theta_covariance.setConstant(kNaN);
  est.pivot_ratio = kNaN;
  if (rx_se_ == kNoStandardErrors) {
    // Nobody reads this fit's standard errors: they stay NaN, without a note.
    est.coef_covariance.setConstant(kNaN);
    for (std::uint32_t i : reported_) est.coef_variance.at(i) = est.coef_wald.at(i) = kNaN;
    out_.hessian_se_fallback = 0;
    out_.se_unavailable = 0;
    write_outcome(final_deviance, term, pinned, s_sum, kNaN);
    return;
  }

  const Eigen::MatrixXd t_map = caller_map();
  const std::vector<double> final_mode(ws_.mode_best.begin(), ws_.mode_best.end());
  std::vector<double> point(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k));
  // The standard errors hold a Gamma dispersion phi in the prior weights, w / phi, with phi 1:
  // the divided weights are swapped in for the prior weights until the covariance is known.
  deviance::DevianceData se_data = data_;
  std::vector<double> gamma_weights;
  const bool fold = gamma_ && ws_.dispersion != 1.0;
  if (fold) {
    gamma_weights.resize(ws_.prior_weights.size());
    for (std::size_t i = 0; i < gamma_weights.size(); ++i)
      gamma_weights[i] = ws_.prior_weights[i] / ws_.dispersion;
    std::swap(ws_.prior_weights, gamma_weights);
    se_data.prior_weights = ws_.prior_weights;
  }
  const double kept_dispersion = ws_.dispersion;
  const std::vector<double>& caller_weights = fold ? gamma_weights : ws_.prior_weights;
  Eigen::MatrixXd factor_cols;  // columns f_i with V[i][j] = f_i . f_j (caller's columns)
  est.coef_covariance.setConstant(kNaN);
  const bool have_se =
      rx_se_ == 0
          ? hessian_covariance(t_map, se_data, caller_weights, kept_dispersion, point, factor_cols)
          : rx_covariance(t_map, factor_cols);
  // The SE evaluations moved the inner solve; the reported modes are the final point's.
  std::copy(final_mode.begin(), final_mode.end(), ws_.pirls.u.begin());
  ws_.dispersion = kept_dispersion;
  if (fold) std::swap(ws_.prior_weights, gamma_weights);

  const double joint_wald = have_se ? wald_statistics(factor_cols) : no_standard_errors();
  write_outcome(final_deviance, term, pinned, s_sum, joint_wald);
}

// T: standardized coefficients to the caller's (row i: caller coefficient i).
Eigen::MatrixXd Driver::caller_map() const {
  const auto pp = static_cast<Eigen::Index>(p_);
  Eigen::MatrixXd t_map(pp, pp);
  std::vector<double> row(p_);
  for (std::size_t i = 0; i < p_; ++i) {
    scaling_.caller_row(i, row);
    for (std::size_t j = 0; j < p_; ++j) {
      t_map(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
    }
  }
  return t_map;
}

// The covariance from the Hessian at the optimum (or its fallback), in the caller's columns.
// False when it has no usable first element.
bool Driver::hessian_covariance(const Eigen::MatrixXd& t_map, const deviance::DevianceData& se_data,
                                const std::vector<double>& caller_weights, double kept_dispersion,
                                std::vector<double>& point, Eigen::MatrixXd& factor_cols) {
  GlmmEstimates& est = ws_.estimates;
  const auto pp = static_cast<Eigen::Index>(p_);
  se::SeInputs in{se_data, x_, false, count_groups_};
  Eigen::MatrixXd rebuilt;
  const bool rescaled = hessian_design(in, rebuilt, point);
  const auto [mode, curvature] = dispersion_border(kept_dispersion, caller_weights);
  if (gamma_) ws_.dispersion = 1.0;
  std::copy(point.begin(), point.end(), ws_.se.eval.begin());
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(pp, pp);
  const bool fell_back = se::joint_hessian_cov_at(ws_, in, curvature, p_, n_, cov, mode);
  out_.hessian_se_fallback = fell_back ? 1 : 0;
  hessian_not_pd_ = fell_back && ws_.se.not_pd != 0;
  Eigen::MatrixXd root = Eigen::MatrixXd::Constant(pp, pp, kNaN);
  if (!fell_back) {
    std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(cov));
    if (llt) root = llt->factor();
  } else {
    // The fallback's factor B has cov = B'B: root = B' (root root' = cov), design coordinates.
    root = est.covariance_root.transpose();
  }
  if (rescaled && !fell_back) covariance_to_design(cov, root);
  est.covariance_root = root;
  if (!std::isfinite(cov(0, 0))) return false;
  const Eigen::MatrixXd v = t_map * cov * t_map.transpose();
  factor_cols = (t_map * root).transpose();
  for (std::uint32_t i : reported_) {
    for (std::uint32_t j : reported_) est.coef_covariance(i, j) = v(i, j);
    est.coef_variance.at(i) = v(i, i);
  }
  return true;
}

// Conditioning of X'WX at the mode: a poor one moves the Hessian to search coordinates, with
// the design rebuilt in `rebuilt` and the point's fixed effects mapped. True when it moved.
bool Driver::hessian_design(se::SeInputs& in, Eigen::MatrixXd& rebuilt, std::vector<double>& point) {
  const auto pp = static_cast<Eigen::Index>(p_);
  Eigen::MatrixXd xtwx = Eigen::MatrixXd::Zero(pp, pp);
  for (std::size_t i = 0; i < n_; ++i) {
    const double w = ws_.pirls.weights[i];
    for (std::size_t a = 0; a < p_; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        xtwx(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) +=
            w * x_.at(i, a) * x_.at(i, b);
      }
    }
  }
  std::optional<linalg::SeqLlt> gram = linalg::SeqLlt::make(linalg::view_of(xtwx));
  double ratio = kNaN;
  if (gram) ratio = ols::min_pivot_ratio(linalg::view_of(gram->factor()), p_).second;
  if (gram && ratio >= kHessianPivot) return false;
  ws_.beta_scale.set(x_, ws_.prior_weights, n_);
  if (!ws_.beta_scale.enabled) return false;
  rebuilt.resize(static_cast<Eigen::Index>(n_), pp);
  std::vector<double> row(p_);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < p_; ++j) row[j] = x_.at(i, j);
    ws_.beta_scale.qr.solve_row(row);
    for (std::size_t j = 0; j < p_; ++j) {
      rebuilt(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
          row[j] / ws_.beta_scale.scale[j];
    }
  }
  in.data.x = linalg::view_of(rebuilt);
  in.search_basis = true;
  ws_.beta_scale.to_search(std::span<double>(point).subspan(r_, p_));
  return true;
}

// Dispersion border of the Hessian: the log shape, an estimated Gamma log dispersion (with the
// curvature of its constant), or none.
std::pair<std::uint8_t, double> Driver::dispersion_border(
    double kept_dispersion, const std::vector<double>& caller_weights) const {
  std::uint8_t mode = se::kBorderNone;
  double curvature = 0.0;
  if (nb_) {
    mode = se::kBorderNb;
  } else if (gamma_ && estimated_dispersion_) {
    mode = se::kBorderGamma;
    const double a = std::exp(-std::log(kept_dispersion));
    double c = 0.0;
    if (ws_.has_prior_weights) {
      for (std::size_t i = 0; i < n_; ++i) {
        const double v = a * caller_weights[i];
        const auto [r0, r1] = family::ln_minus_digamma(v);
        c += v * (r0 + v * r1);
      }
    } else {
      const auto [r0, r1] = family::ln_minus_digamma(a);
      c = (a * static_cast<double>(n_)) * (r0 + a * r1);
    }
    curvature = -2.0 * c;
  }
  return {mode, curvature};
}

// A covariance and its factor from search coordinates back to design coordinates.
void Driver::covariance_to_design(Eigen::MatrixXd& cov, Eigen::MatrixXd& root) {
  const auto pp = static_cast<Eigen::Index>(p_);
  const auto map_cols = [&](Eigen::MatrixXd& m) {
    std::vector<double> col(p_);
    for (Eigen::Index c = 0; c < pp; ++c) {
      for (Eigen::Index a = 0; a < pp; ++a) col[static_cast<std::size_t>(a)] = m(a, c);
      ws_.beta_scale.from_search(col);
      for (Eigen::Index a = 0; a < pp; ++a) m(a, c) = col[static_cast<std::size_t>(a)];
    }
  };
  map_cols(cov);
  cov.transposeInPlace();
  map_cols(cov);
  map_cols(root);
}

// The covariance from the fixed-effect Schur complement at the optimum (the last evaluation of
// the final checks was there: its weights and factors). False when it does not factor.
bool Driver::rx_covariance(const Eigen::MatrixXd& t_map, Eigen::MatrixXd& factor_cols) {
  GlmmEstimates& est = ws_.estimates;
  const auto pp = static_cast<Eigen::Index>(p_);
  std::optional<se::RxFactor> l = se::rx_schur_llt(ws_, x_, cluster_.first(n_), n_);
  out_.hessian_se_fallback = 0;
  if (!l) return false;
  const Eigen::MatrixXd& f = l->factor.factor();
  factor_cols = Eigen::MatrixXd::Zero(pp, pp);
  std::vector<double> c(p_);
  for (std::uint32_t i : reported_) {
    for (std::size_t j = 0; j < p_; ++j) c[j] = t_map(i, static_cast<Eigen::Index>(j));
    if (l->basis) l->basis->solve_row(c);
    Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(c.data(), pp);
    f.triangularView<Eigen::Lower>().solveInPlace(v);
    factor_cols.col(i) = v;
  }
  for (std::uint32_t i : reported_) {
    for (std::uint32_t j : reported_) {
      est.coef_covariance(i, j) = factor_cols.col(i).dot(factor_cols.col(j));
    }
    est.coef_variance.at(i) = factor_cols.col(i).squaredNorm();
  }
  return true;
}

// Per-coefficient Wald statistics and the joint one of the reported coefficients.
double Driver::wald_statistics(const Eigen::MatrixXd& factor_cols) {
  GlmmEstimates& est = ws_.estimates;
  for (std::uint32_t i : reported_) {
    const double v = est.coef_variance.at(i);
    const double b = est.beta_estimate.at(i);
    est.coef_wald.at(i) = std::isfinite(v) && v > 0.0 ? b * b / v : kNaN;
  }
  est.wald_factor = factor_cols;
  Eigen::MatrixXd q_work(static_cast<Eigen::Index>(p_), static_cast<Eigen::Index>(reported_.size()));
  std::vector<double> b_work(reported_.size());
  const double joint_wald =
      lmm::joint_wald_chi_sq(factor_cols, est.beta_estimate, reported_, q_work, b_work, 1.0);
  out_.se_unavailable = 0;
  return joint_wald;
}

// No usable covariance: the estimates stand, every standard-error output is NaN.
double Driver::no_standard_errors() {
  GlmmEstimates& est = ws_.estimates;
  est.coef_covariance.setConstant(kNaN);
  for (std::uint32_t i : reported_) {
    est.coef_variance.at(i) = kNaN;
    est.coef_wald.at(i) = kNaN;
  }
  out_.hessian_se_fallback = 0;
  out_.se_unavailable = 1;
  return kNaN;
}

void Driver::write_outcome(double final_deviance, double term, const Pinned& pinned, double s_sum,
                           double joint_wald) {
  out_.pinned_mask = limit_stop_ ? 0 : pinned.mask;
  out_.evaluations = evaluations_;
  out_.joint_wald = joint_wald;
  out_.objective = final_deviance + term;
  out_.boundary = limit_stop_ ? 2 : (pinned.any ? 1 : 0);
  out_.converged = limit_stop_ ? 0 : 1;
  out_.exact_profile_fallback = ws_.fallback_flags[0];
  out_.gradient_search_fallback = ws_.fallback_flags[1];
  out_.precision_limited = rounding_limited(final_deviance, term, s_sum, eta_rounding_) ? 1 : 0;
  out_.separated = 0;
}

}  // namespace veltra::glmm::driver
