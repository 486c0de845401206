// ostrel::special::saddle: the saddle-point function e - ln(1 + e) of the incomplete ratios.
//
// Follows RLOG1 of DiDonato and Morris (ACM TOMS 708) with the rational function replaced by a
// truncated series in r = h/(h + 2), and extended by the ratio form of BRCOMP: far from e = 0 the
// caller's ratio p/q = 1 + e supplies the logarithm, so that 1 + e is never formed by rounding.
// Inputs: p, q > 0 with p/q = 1 + e. Memory: none.
#pragma once

namespace ostrel::special::saddle {

// e - ln(1 + e), where p/q equals 1 + e.
double rlog1_ratio(double e, double p, double q);

}  // namespace ostrel::special::saddle
