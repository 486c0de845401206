// ostrel::special::incomplete: the regularized incomplete gamma and beta ratios in log space.
//
// Computes P(a, x) and Q(a, x) = 1 - P(a, x), and I_x(a, b) and 1 - I_x(a, b), returning the
// smaller (or better-conditioned) tail directly as a split value m e^s, so that probabilities far
// below the smallest double keep their relative accuracy and the other tail is formed as a
// complement without cancellation.
//
// References: DiDonato and Morris, "Computation of the incomplete gamma function ratios and their
// inverse" (ACM TOMS 12, 1986, algorithm 654) for the small-shape series and Temme's uniform
// expansion; DiDonato and Morris, "Significant digit computation of the incomplete beta function
// ratios" (ACM TOMS 18, 1992, algorithm 708: BRCOMP, BFRAC, BASYM, BGRAT, BUP, BPSER, BRATIO);
// Temme, "The asymptotic expansion of the incomplete gamma functions" (SIAM J. Math. Anal. 10,
// 1979). Where these routines differ from the published ones, the implementation says so.
//
// Inputs: shapes a, b > 0; x >= 0 for the gamma ratio; 0 <= x, y <= 1 with x + y = 1 for the beta
// ratio (both passed so that the smaller one is exact). Out-of-domain arguments are not validated
// and give IEEE results. Memory: none; every loop runs on fixed-size stack arrays.
#pragma once

#include <cstdint>

namespace ostrel::special::incomplete {

// A value held as mantissa m and log scale s, meaning m e^s.
struct Split {
  double m;
  double s;
};

// A probability as returned by the incomplete ratios: the split value holds either the requested
// tail or its complement, and `flag` says which (gamma_pq: 1 = Q; betai_kernel: 1 = 1 - I).
struct TailParts {
  double mantissa;
  double log_scale;
  std::uint8_t flag;
};

// Status and value of the BGRAT expansion (status 1 = computed, 0 = not usable here).
struct BgratResult {
  std::uint64_t status;
  double mantissa;
  double log_scale;
};

// The plain double of m e^s (below e^-700 the scale is applied in two steps).
double split_value(double m, double s);

// ln(m e^s) if bit 0 of `direct` is set, else ln(1 - m e^s).
double ln_from_parts(unsigned direct, double m, double s);

// 1/Gamma(x) for 0 < x < 16.
double rgamma_small(double x);
// 1/Gamma(a + b) for the exact sum a + b (a, b > 0, a + b < 16).
double rgamma_sum(double a, double b);

// x^a e^-x / Gamma(a) (TOMS 708's RCOMP) as a split value; allow_power permits folding x^a into
// the mantissa where its logarithm is large.
Split gamma_prefactor(bool allow_power, double a, double x);

// Tail requests of gamma_pq: whether the caller takes the logarithm of P, of Q, or uses the plain
// value. The request only decides whether x^a may be folded into the mantissa.
inline constexpr std::uint8_t kLnP = 0;
inline constexpr std::uint8_t kLnQ = 1;
inline constexpr std::uint8_t kPlain = 2;

// P(a, x) (flag 0) or Q(a, x) (flag 1), whichever is computed directly.
TailParts gamma_pq(std::uint8_t request, double a, double x);

// x^a y^b / B(a, b) (TOMS 708's BRCOMP); `careful` nonzero carries the rounding errors of the log
// scale into the mantissa, 0 accepts the plain log form. lambda = a - (a + b) x.
Split brcomp(int careful, double a, double b, double x, double y, double lambda);

// I_x(a, b) by the continued fraction of TOMS 708's BFRAC times brcomp; accurate for x below the
// mean region, x < (a + 1)/(a + b + 2).
Split bfrac(int careful, double a, double b, double x, double y, double lambda);

// I_x(a, b) for a, b > 100 and x near the mean, lambda = a - (a + b) x >= 0 (TOMS 708's BASYM).
Split basym(double a, double b, double lambda);

// w + I_x(a, b) for a large and b <= 1 (TOMS 708's BGRAT), w = w_m e^(w_s).
BgratResult bgrat(double a, double b, double x, double y, double w_m, double w_s);

// I_x(a, b) (flag 0) or 1 - I_x(a, b) (flag 1), the smaller tail computed directly. log_flag 1
// tells that the caller takes the logarithm of the result, so the plain log prefactor suffices in
// the direct orientation.
TailParts betai_kernel(int log_flag, double a, double b, double x, double y);

}  // namespace ostrel::special::incomplete
