// Helpers that more than one file of the incomplete ratios uses. Not part of the
// library's interface.
#pragma once

#include <cstdint>

namespace ostrel::special::incomplete::detail {

// Legendre's continued fraction Gamma(a, x) x^-a e^x = 1/(x + 1 - a - 1(1 - a)/(x + 3 - a - ...)),
// evaluated forward by Steed's method with a compensated sum, at most max_steps steps after the
// first term.
double legendre_fraction(double a, double x, std::uint64_t max_steps);

// e^(r^2) erfc(r) for r >= 0: directly below 4, by its continued fraction from 4 on, where the
// direct product would overflow or lose its digits.
double erfc_scaled(double r);

}  // namespace ostrel::special::incomplete::detail
