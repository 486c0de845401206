#include "family/cloglog_deviance.h"

#include <cmath>

#include "fault.h"

namespace veltra::family {

namespace {

// Below this u the series eta - u/2 + u^2/24 is exact to eta's last bit (eta < -46 there) and
// -expm1(-u) would reach the subnormals once eta is below -708.
constexpr double kSeriesEdge = 1e-20;
constexpr double kLn2 = 0.6931471805599453;

}  // namespace

double cloglog_ln_mu(double eta) {
  const double u = std::exp(eta);
  if (u < kSeriesEdge) return eta - u / 2.0;
  if (u <= kLn2) return std::log(-std::expm1(-u));
  return std::log1p(-std::exp(-u));
}

double cloglog_deviance(std::span<const double> y, std::span<const double> eta,
                        std::optional<std::span<const double>> weights) {
  const std::size_t n = y.size();
  if (eta.size() < n || (weights && weights->size() < n)) {
    throw Fault("cloglog_deviance: linear predictor or weights shorter than the response");
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights ? (*weights)[i] : 1.0;
    if (w == 0.0) continue;
    const double yi = y[i];
    double d = 0.0;
    if (yi > 0.0) d += yi * (std::log(yi) - cloglog_ln_mu(eta[i]));
    if (yi < 1.0) d += (1.0 - yi) * (std::log1p(-yi) + std::exp(eta[i]));
    sum += w * (2.0 * d);
  }
  return sum;
}

}  // namespace veltra::family
