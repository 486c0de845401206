#include "fit/glm_road.h"

#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "family/cloglog_deviance.h"

namespace veltra::fit::glm_road {

namespace {

std::optional<std::span<const double>> opt_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

bool is_cloglog(spec::Family family) {
  return family.tag == spec::FamilyTag::Binomial &&
         family.link == static_cast<std::uint8_t>(spec::BinomialLink::Cloglog);
}

// From this mean on a success row's ln mu, taken by the iteration from the double m = 1 - e^-u,
// keeps fewer digits than its own rounding: m's last bit (2^-54) against |ln mu| < 1e-4.
constexpr double kNearOne = 0.9999;

// The deviance a converged cloglog fit reports. The iteration's own sum, which its steps and
// stopping rule used, rounds each success row's ln mu to the last bit of m = 1 - e^-u, an error
// of up to 2^-53 w y in the deviance from a row of weight w near mu = 1 (a y = 1 row of weight
// 1e16 put the log-likelihood 0.41 off). Where the success rows within 1e-4 of 1 weigh more
// than the deviance itself, so that this error can pass the sum's own rounding (2^-53 of the
// deviance), the deviance is formed
// again from eta = X beta + offset (as the iteration forms it, into the scratch's working-response
// array, which the outcome does not read) with ln mu to every digit (family::cloglog_deviance).
// Other fits keep the iteration's sum bit for bit and pay one scan of the means; a sum that is
// not finite leaves it too.
void report_cloglog_deviance(veltra::glm::IrlsOutcome& o, const veltra::glm::IrlsScratch& s,
                             linalg::MatView design, std::span<const double> y, std::size_t n,
                             std::optional<std::span<const double>> w,
                             std::optional<std::span<const double>> offset) {
  double near_one = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (y[i] > 0.0 && o.mu[i] >= kNearOne) near_one += (w ? (*w)[i] : 1.0) * y[i];
  }
  if (!(near_one > std::fabs(o.deviance))) return;
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  const auto rows = static_cast<Eigen::Index>(n);
  const auto cols = static_cast<Eigen::Index>(o.beta.size());
  const Eigen::Map<const Eigen::MatrixXd, 0, Stride> X(
      design.data, rows, cols, Stride(design.col_stride, design.row_stride));
  Eigen::Map<Eigen::VectorXd> eta(s.z.data(), rows);
  eta.noalias() = X * Eigen::Map<const Eigen::VectorXd>(o.beta.data(), cols);
  if (offset) eta += Eigen::Map<const Eigen::VectorXd>(offset->data(), rows);
  const double d = family::cloglog_deviance(y.first(n), s.z.first(n), w);
  if (std::isfinite(d)) o.deviance = d;
}

}  // namespace

GlmPayload run(glm::GlmScratchBuf& scratch, spec::Family family, linalg::MatView design,
               std::span<const double> y, std::size_t n, const FitOptions& options,
               std::span<const std::uint32_t> targets, const standardize::ColumnScaling& scaling) {
  const std::optional<std::span<const double>> w = opt_span(options.weights);
  const std::optional<std::span<const double>> offset = opt_span(options.offset);
  const veltra::glm::IrlsScratch views = scratch.views(n);
  GlmPayload pay{veltra::glm::glm_irls_fit_mapped(family, design, y, targets,
                                                  std::numeric_limits<double>::quiet_NaN(),
                                                  std::nullopt, w, offset, views, scaling),
                 family};
  if (pay.outcome.converged && is_cloglog(family)) {
    report_cloglog_deviance(pay.outcome, views, design, y, n, w, offset);
  }
  return pay;
}

Fit assemble(const GlmPayload& pay, std::span<const double> beta, std::span<const double> y,
             std::size_t n, std::size_t p, std::uint8_t family_tag, const FitOptions& options,
             const standardize::ColumnScaling& scaling) {
  return glm::glm_view_to_fit(pay.outcome, std::vector<double>(beta.begin(), beta.end()), y,
                              pay.family.tag == static_cast<spec::FamilyTag>(family_tag)
                                  ? pay.family
                                  : spec::Family{static_cast<spec::FamilyTag>(family_tag), 0},
                              n, p,
                              std::numeric_limits<double>::quiet_NaN(), options, scaling);
}

Fit run_negative_binomial(linalg::MatView design, std::span<const double> y, std::size_t n,
                          std::size_t p, std::optional<double> start_theta,
                          const FitOptions& options, const standardize::ColumnScaling& scaling) {
  return glm::fit_glm_nb(design, y, n, p, start_theta, options, scaling).first;
}

}  // namespace veltra::fit::glm_road
