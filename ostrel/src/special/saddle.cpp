#include "ostrel/special/saddle.h"

#include <cmath>

#include "special/series.h"

namespace ostrel::special::saddle {

double rlog1_ratio(double e, double p, double q) {
  if (std::fabs(e) <= 0.6) return detail::rho(e);
  // Far from 0 (or NaN): the logarithm of 1 + e comes from the caller's exact ratio.
  const double r = p / q;
  if (r >= detail::kMinNormal) return e - std::log(r);
  return e - (std::log(p) - std::log(q));
}

}  // namespace ostrel::special::saddle
