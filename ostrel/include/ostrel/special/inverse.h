// ostrel::special::inverse: the inverse complementary error function and the lower-tail normal
// quantile.
//
// Acklam's rational approximation of the inverse normal distribution function (P. J. Acklam,
// "An algorithm for computing the inverse normal cumulative distribution function", 2003) with one
// Halley refinement on the platform erf/erfc, plus a Newton step in log space on the asymptotic
// Mills-ratio series for arguments whose half would be subnormal. Normal quantiles are
// Phi^-1(p) = -sqrt(2) erfc_inv(2p). Inputs: plain doubles; out-of-range arguments give the limits
// (+inf for y <= 0, -inf for y >= 2) and NaN gives NaN. Memory: none.
#pragma once

namespace ostrel::special::inverse {

// x with erfc(x) = y, for 0 <= y <= 2.
double erfc_inv(double y);

// Phi^-1(p) for 0 < p < 0.02425.
double norm_ppf_lower(double p);

}  // namespace ostrel::special::inverse
