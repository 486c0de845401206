// Quad-precision references for the kernels' accuracy checks over 10^6 arguments: GCC's
// libquadmath on x86-64, long double where it is IEEE binary128 (aarch64 Linux). The tests
// check these references against the committed mpmath tables before trusting them.
#pragma once

#include <cfloat>
#include <cmath>

#if defined(__x86_64__)
#include <quadmath.h>
#define VELTRA_TEST_HAVE_QUAD 1
#elif LDBL_MANT_DIG == 113
#define VELTRA_TEST_HAVE_QUAD 1
#else
#define VELTRA_TEST_HAVE_QUAD 0
#endif

#if VELTRA_TEST_HAVE_QUAD
namespace veltra::simd_transcendental::quad {

#if defined(__x86_64__)
using Quad = __float128;
inline Quad exp(Quad x) { return expq(x); }
inline Quad log(Quad x) { return logq(x); }
inline Quad erfc(Quad x) { return erfcq(x); }
inline Quad sqrt(Quad x) { return sqrtq(x); }
inline Quad fabs(Quad x) { return fabsq(x); }
#else
using Quad = long double;
inline Quad exp(Quad x) { return std::exp(x); }
inline Quad log(Quad x) { return std::log(x); }
inline Quad erfc(Quad x) { return std::erfc(x); }
inline Quad sqrt(Quad x) { return std::sqrt(x); }
inline Quad fabs(Quad x) { return std::fabs(x); }
#endif

// ln Phi(x) = ln(erfc(-x/sqrt2)/2), with quad's range (Phi(-37) ~ 6e-300 is far from its floor).
inline Quad ln_phi(double x) { return log(erfc(-Quad(x) / sqrt(Quad(2))) / Quad(2)); }

// The spacing of doubles just above |v| (Python's math.ulp): the unit of the ulp errors.
inline double ulp(double v) {
  const double a = std::fabs(v);
  return std::nextafter(a, INFINITY) - a;
}

// |got - truth| in units of ulp(truth rounded to double).
inline double ulp_error(double got, Quad truth) {
  const double unit = ulp(static_cast<double>(truth));
  return static_cast<double>(fabs(Quad(got) - truth) / Quad(unit));
}

// |got - truth| / |truth|.
inline double relative_error(double got, Quad truth) {
  return static_cast<double>(fabs(Quad(got) - truth) / fabs(truth));
}

}  // namespace veltra::simd_transcendental::quad
#endif
