// TODO(#22): row-at-a-time stand-in for simd_transcendental::family_pass; delete when the
// vectorised pass is merged.
#include <algorithm>
#include <cmath>

#include "family/family.h"
#include "fault.h"
#include "glm/irls.h"

namespace veltra::glm::detail {

// Fills the mean mu, the floored weight w and, when z is not empty, the working response for each
// row of eta, and returns a flag with the summed deviance. Gaussian rows and the non-general
// binomial with link code 0 use closed forms and always return a false flag. Other cases first
// test eta for extreme values, then clamp it in place where the link needs it and call the family
// functions row by row.
PassResult family_pass_standin(spec::Family family, std::span<double> eta,
                               std::span<const double> y,
                               std::optional<std::span<const double>> prior_weights, double theta,
                               double s, bool general, std::span<double> mu, std::span<double> w,
                               std::span<double> z) {
  const std::size_t n = eta.size();
  if (y.size() < n || mu.size() < n || w.size() < n || (!z.empty() && z.size() < n) ||
      (prior_weights && prior_weights->size() < n)) {
    throw Fault("family_pass: view shorter than eta");
  }
  auto pw = [&](std::size_t i) { return prior_weights ? (*prior_weights)[i] : 1.0; };
  const std::uint8_t link = family.link_code();
  const spec::FamilyTag tag = family.tag;
  if (tag == spec::FamilyTag::Gaussian) {
    double dev = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      mu[i] = eta[i];
      // The floor keeps w positive for a zero prior weight, while the deviance below uses the
      // unfloored weight, so such a row adds 0.
      w[i] = std::max(pw(i), 1e-300);
      if (!z.empty()) z[i] = eta[i] + (y[i] - eta[i]);
      const double e = y[i] - eta[i];
      dev += pw(i) * e * e;
    }
    return {false, dev};
  }
  if (tag == spec::FamilyTag::Binomial && link == 0 && !general) {
    double sp = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Working from e^-|eta| avoids overflow: eta = 2 and eta = -2 both give e = 0.135, hence mu
      // = 0.881 and 0.119.
      const double e = std::exp(std::max(-std::abs(eta[i]), -700.0));
      const double l = std::log1p(e);
      mu[i] = (eta[i] >= 0.0 ? 1.0 : e) / (1.0 + e);
      // At eta = 40, mu rounds to 1 and the product to 0; the floor keeps the division for z
      // finite.
      w[i] = std::max(mu[i] * (1.0 - mu[i]), 1e-300);
      sp += eta[i] >= 0.0 ? eta[i] + l : l;
    }
    if (!z.empty()) {
      for (std::size_t i = 0; i < n; ++i) z[i] = eta[i] + (y[i] - mu[i]) / w[i];
    }
    // This is the deviance of 0/1 responses only if s holds the sum of y * eta; prior weights do
    // not enter.
    return {false, 2.0 * (sp - s)};
  }
  const bool log_link = tag == spec::FamilyTag::Poisson || tag == spec::FamilyTag::NegativeBinomial ||
                        (tag == spec::FamilyTag::Gamma && link == 0) ||
                        (tag == spec::FamilyTag::InverseGaussian && link == 1);
  const bool inverse = (tag == spec::FamilyTag::Gamma && link == 1) ||
                       (tag == spec::FamilyTag::InverseGaussian && link == 0);
  const bool cloglog = tag == spec::FamilyTag::Binomial && link == 2;
  bool flag = false;
  // Must run before the next loop, which overwrites eta with its clamped value.
  for (std::size_t i = 0; i < n; ++i) {
    const double e = eta[i];
    if (cloglog) flag = flag || (e < -700.0 && y[i] > 0.0) || (e > 700.0 && y[i] < 1.0);
    // With eta = -800, a response of 3 raises the flag but 0 does not.
    if (log_link) flag = flag || e > 700.0 || (e < -700.0 && y[i] > 0.0);
    if (inverse) flag = flag || e > 1e75 || e < 1e-75;
  }
  double dev = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double c = eta[i];
    if (cloglog || log_link) c = std::clamp(c, -700.0, 700.0);
    if (inverse) c = std::clamp(c, 1e-75, 1e75);
    if (cloglog || log_link || inverse) eta[i] = c;
    const auto r = family::irls_weight_and_resid(family, theta, y[i], c);
    mu[i] = r.mu;
    w[i] = std::max(pw(i) * r.w, 1e-300);
    if (!z.empty()) z[i] = c + r.r;
    dev += pw(i) * family::dev_resid_at(family, theta, y[i], c, r.mu);
  }
  return {flag, dev};
}

}  // namespace veltra::glm::detail
