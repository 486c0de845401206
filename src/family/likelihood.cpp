/*
 * Evaluates log-likelihood terms through 2Q(z) and solves for the Gamma dispersion by Newton's
 * method. two_q switches between a Lanczos sum and a Stirling series, and ln_minus_digamma between
 * a recurrence and a series, so that large logarithms are not subtracted from each other at large
 * arguments. saturated_loglik and gamma_dispersion_term add up two_q over rows, while
 * gamma_ml_dispersion iterates on ln_minus_digamma, whose second value is the slope for the Newton
 * step. The functions keep no state between calls.
 */
#include "family/likelihood.h"

#include <cmath>
#include <limits>

#include "fault.h"
#include "fit/glm.h"

namespace veltra::family {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double lanczos_ln_gamma(double z) {
  // The sum below approximates ln Gamma(t + 1), hence the shift. two_q calls this with arguments
  // from 0.5 up to 20, or up to 1.5 after its recurrence step.
  const double t = z - 1.0;
  const double a = 0.9999999999998099 + 676.5203681218851 / (t + 1.0) -
                   1259.1392167224028 / (t + 2.0) + 771.3234287776531 / (t + 3.0) -
                   176.6150291621406 / (t + 4.0) + 12.507343278686905 / (t + 5.0) -
                   0.13857109526572012 / (t + 6.0) + 9.984369578019572e-6 / (t + 7.0) +
                   1.5056327351493116e-7 / (t + 8.0);
  return (t + 0.5) * std::log(t + 7.5) + 0.9189385332046728 - (t + 7.5) + std::log(a);
}

void check_weights(std::optional<std::span<const double>> w, std::size_t n) {
  // Absent weights pass, and so does an array longer than n.
  if (w && w->size() < n) throw Fault("family likelihood: prior weights shorter than n");
}

}  // namespace

double two_q(double z) {
  // Below 1/2 the series' shift z - 1 is no longer exact and drops z altogether once z is under
  // half an ulp of 1 (a count of 0.1 + 0.2 - 0.3 made the log-likelihood -inf); one step of the
  // recurrence ln Gamma(z) = ln Gamma(z + 1) - ln z keeps every digit of z.
  if (z < 0.5) {
    return 2.0 * z - 2.0 * z * std::log(z) + 2.0 * (lanczos_ln_gamma(z + 1.0) - std::log(z));
  }
  if (z < 20.0) return 2.0 * z - 2.0 * z * std::log(z) + 2.0 * lanczos_ln_gamma(z);
  const double r = 1.0 / z;
  const double r2 = r * r;
  const double s = r * (0.08333333333333333 -
                        r2 * (0.002777777777777778 - r2 * (0.0007936507936507937 - r2 / 1680.0)));
  // Stirling's own z ln z and z cancel algebraically against those in Q, so just the logarithm and
  // the small correction s are left to compute.
  return 1.8378770664093453 - std::log(z) + 2.0 * s;
}

std::pair<double, double> ln_minus_digamma(double x) {
  // From 20 on the difference is summed directly as a series in 1/x; subtracting digamma from ln x
  // would lose digits as the two draw together. fp is the term-by-term derivative of f.
  if (x >= 20.0) {
    const double a = 1.0 / x;
    const double a2 = a * a;
    const double a4 = a2 * a2;
    const double a6 = a4 * a2;
    const double a8 = a4 * a4;
    const double a10 = a8 * a2;
    const double f = a / 2.0 + a2 / 12.0 - a4 / 120.0 + a6 / 252.0 - a8 / 240.0 + a10 / 132.0;
    const double fp = -(a2 / 2.0 + a2 * a / 6.0 - a4 * a / 30.0 + a6 * a / 42.0 -
                        a8 * a / 30.0 + 5.0 * a10 * a / 66.0);
    return {f, fp};
  }
  double shift = 0.0;
  double shift2 = 0.0;
  double d = x;
  // Uses digamma(x) = digamma(x + 1) - 1/x, and likewise 1/x^2 for trigamma, to climb to where the
  // series is accurate. For x = 12.5 it adds the terms at 12.5 and 13.5 and stops at d = 14.5.
  while (d < 14.0) {
    shift += 1.0 / d;
    shift2 += 1.0 / (d * d);
    d += 1.0;
  }
  const double i1 = 1.0 / d;
  const double i2 = i1 * i1;
  const double i4 = i2 * i2;
  const double i6 = i4 * i2;
  const double i8 = i4 * i4;
  const double i10 = i8 * i2;
  const double digamma = std::log(d) - i1 / 2.0 - i2 / 12.0 + i4 / 120.0 - i6 / 252.0 +
                         i8 / 240.0 - i10 / 132.0 - shift;
  const double trigamma = shift2 + i1 + i2 / 2.0 + i2 * i1 / 6.0 - i4 * i1 / 30.0 +
                          i6 * i1 / 42.0 - i8 * i1 / 30.0;
  return {std::log(x) - digamma, 1.0 / x - trigamma};
}

double saturated_loglik(spec::FamilyTag tag, std::span<const double> y,
                        std::optional<std::span<const double>> weights, double theta) {
  const std::size_t n = y.size();
  check_weights(weights, n);
  auto w = [&](std::size_t i) { return weights ? (*weights)[i] : 1.0; };
  double sum = 0.0;
  switch (tag) {
    case spec::FamilyTag::Gaussian: return 0.0;
    case spec::FamilyTag::Binomial:
      for (std::size_t i = 0; i < n; ++i) {
        const double m = w(i);
        const double g = y[i] * m;
        const double h = m - g;
        // With no successes or no failures the saturated fit predicts the row with certainty, so
        // it contributes 0; skipping it also keeps log(0) out.
        if (g <= 0.0 || h <= 0.0) continue;
        // The z ln z parts of the log binomial coefficient cancel against the saturated
        // probabilities. For m = 2 and y = 0.5, g = h = 1 and the term is ln 0.5, the log of 2 x
        // 0.25.
        sum += (two_q(m) - two_q(g) - two_q(h)) / 2.0 + std::log(m) - std::log(g) - std::log(h);
      }
      return sum;
    case spec::FamilyTag::Poisson:
      for (std::size_t i = 0; i < n; ++i) {
        // A zero count has saturated mean 0 and probability 1, so its term is 0.
        if (y[i] <= 0.0) continue;
        sum += w(i) * (-two_q(y[i]) / 2.0 - std::log(y[i]));
      }
      return sum;
    case spec::FamilyTag::NegativeBinomial: return fit::glm::nb_profile_loglik(y, y, weights, theta);
    case spec::FamilyTag::Gamma:
    case spec::FamilyTag::InverseGaussian: break;
  }
  return kNaN;
}

double gamma_ml_dispersion(std::optional<std::span<const double>> weights, std::size_t n,
                           double deviance) {
  check_weights(weights, n);
  const double nd = static_cast<double>(n);
  const double b = deviance / (2.0 * nd);
  // n = 0 also ends here, since the division gives NaN or an infinity.
  if (!std::isfinite(b)) return kNaN;
  if (b <= 0.0) return 0.0;
  const double dbar = deviance / nd;
  // Closed-form start for ln nu; working in the logarithm keeps nu positive at every step. With
  // deviance 10 over 10 rows, dbar = 1, b = 0.5 and nu starts at 8/7.
  double d = std::log((6.0 + 2.0 * dbar) / (dbar * (6.0 + dbar)));
  for (int it = 0; it < 100; ++it) {
    double step = 0.0;
    if (!weights) {
      const double nu = std::exp(d);
      const auto [f, fp] = ln_minus_digamma(nu);
      // Newton step for ln nu - digamma(nu) = b; the factor nu turns the derivative in nu into one
      // in d = ln nu.
      step = (f - b) / (nu * fp);
    } else {
      const double nu = std::exp(d);
      // With weights each row has its own argument nu w_i, so the equation becomes sum w_i f(nu
      // w_i) = deviance / 2.
      double score = -deviance / 2.0;
      double slope = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double wi = (*weights)[i];
        const double x = nu * wi;
        const auto [f, fp] = ln_minus_digamma(x);
        score += wi * f;
        // nu w^2 f'(x) = x^2 f'(x) / nu. Below x of about 1e-154 (a weight of 1e-200) the
        // trigamma's 1/x^2 overflows and the product with w^2, which underflows, is NaN; then
        // x^2 f'(x) = x - 1 - x^2 (1/(x + 1) - f'(x + 1)) by psi'(x) = psi'(x + 1) + 1/x^2.
        if (std::isfinite(fp)) {
          slope += nu * wi * wi * fp;
        } else {
          const double fp1 = ln_minus_digamma(x + 1.0).second;
          slope += (x - 1.0 - x * x * (1.0 / (x + 1.0) - fp1)) / nu;
        }
      }
      step = score / slope;
    }
    d -= step;
    // The tolerance is relative for |d| above 1 and absolute below, so a root near d = 0 can still
    // stop the loop.
    if (std::abs(step) <= std::max(std::abs(d), 1.0) * 8.881784197001252e-16) break;
  }
  return std::exp(-d);
}

double gamma_dispersion_term(std::optional<std::span<const double>> weights, std::size_t n,
                             double a, double b) {
  check_weights(weights, n);
  const double nu = std::exp(-a);
  // Equal rows share one two_q value, so it is evaluated once and multiplied by n.
  if (!weights) return 2.0 * b + static_cast<double>(n) * two_q(nu);
  double sum = 2.0 * b;
  for (std::size_t i = 0; i < n; ++i) sum += two_q(nu * (*weights)[i]);
  return sum;
}

}  // namespace veltra::family
