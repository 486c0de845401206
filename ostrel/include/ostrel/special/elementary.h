// ostrel::special::elementary: logarithms of the gamma and beta functions.
//
// Computes ln Gamma(1 + x), ln Gamma(x), ln(Gamma(b)/Gamma(a + b)) and ln B(a, b) in double
// precision, following the GAMLN, ALGDIV and BETALN routines of DiDonato and Morris, "Algorithm
// 708: significant digit computation of the incomplete beta function ratios" (ACM TOMS 18, 1992),
// with the small-argument rational function replaced by the reciprocal-gamma Taylor series.
// Inputs: plain doubles; bad arguments give IEEE results (NaN or an infinity), never an error.
// Memory: none; every function is a fixed-length evaluation.
#pragma once

namespace ostrel::special::elementary {

// ln Gamma(1 + x) for -0.2 < x <= 1.25.
double ln_gamma_1p(double x);

// ln |Gamma(x)| for x > 0; for x < 0 the reflection formula, NaN where Gamma(x) < 0 and +inf at
// the poles (0 and the negative integers).
double lgamma(double x);

// ln(Gamma(b) / Gamma(a + b)) for b >= 8.
double algdiv(double a, double b);

// ln B(a, b) for a, b > 0.
double lbeta(double a, double b);

}  // namespace ostrel::special::elementary
