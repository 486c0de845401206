#include <cmath>

#include "ostrel/dist/continuous.h"
#include "ostrel/special/incomplete.h"

namespace ostrel::dist::continuous {

double ln_1m_exp(double v) {
  // Near 0, 1 - e^v cancels: use expm1 there; further out log1p(-e^v) keeps e^v's digits.
  if (v > -0.6931471805599453) return std::log(-std::expm1(v));
  return std::log1p(-std::exp(v));
}

double ln_betai_complement(double a, double b, double x, double y) {
  const special::incomplete::TailParts r = special::incomplete::betai_kernel(0, a, b, x, y);
  if (r.flag == 0) return std::log1p(-special::incomplete::split_value(r.mantissa, r.log_scale));
  return r.log_scale + std::log(r.mantissa);
}

}  // namespace ostrel::dist::continuous
