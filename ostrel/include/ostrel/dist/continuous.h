// ostrel::dist::continuous: Student t, Fisher F, Gamma and Normal distributions.
//
// Tail probabilities are computed in log space on the regularized incomplete beta and gamma
// ratios (ostrel::special::incomplete), with closed-form leading terms in the far tails, so that
// p-values far below the smallest double keep their relative accuracy and order. The t quantile
// is a safeguarded Newton iteration in log space from an exact (1 and 2 df) or asymptotic start.
// Variates come from a Philox stream one 32-bit word at a time: u = (w + 0.5) 2^-32, normals by
// inversion, gammas by Marsaglia and Tsang ("A simple method for generating gamma variables",
// ACM TOMS 26, 2000) with a uniform boost below shape 1.
//
// Inputs: positive degrees of freedom, shapes and rates; out-of-domain arguments give NaN or an
// infinity with the exact limits, never an error. Memory: none; the stream is the caller's.
#pragma once

#include <optional>

#include "ostrel/dist.h"
#include "ostrel/random/philox.h"

namespace ostrel::dist::continuous {

// ln(1 - e^v) for v <= 0.
double ln_1m_exp(double v);

// ln(1 - I_x(a, b)), y = 1 - x.
double ln_betai_complement(double a, double b, double x, double y);

// P(0 < T < |t|) and P(T > |t|); central = 0.5 - tail.
struct Halves {
  double central;
  double tail;
};

struct StudentT {
  double df;

  // ln f(t) = C - ((nu + 1)/2) ln(1 + t^2/nu), C = -0.5 ln nu - ln B(1/2, nu/2) from the caller.
  static double log_density_with(double nu, double c, double t);
  // ln P(T > |t|) from the leading term of the tail where that term is exact to double
  // precision; x = nu/(nu + t^2). Absent otherwise.
  static std::optional<double> far_tail_ln(double nu, double t, double x);
  static Halves halves(double nu, double t);
  // t > 0 with P(T > t) = p, for 0 < p <= 0.5 (0 and +inf at the limits, NaN outside).
  static double solve_tail(double nu, double p);

  // P(T > x)
  double sf(double x) const;
};

struct CdfSf {
  double cdf;
  double sf;
};

struct FisherF {
  double d1;
  double d2;

  CdfSf cdf_sf(double x) const;
  double ln_sf(double x) const;
  double ln_cdf(double x) const;
};

// Gamma with shape and rate; shape df/2 and rate 1/2 is the chi-square on df degrees of freedom.
struct Gamma {
  double shape;
  double rate;

  double ln_cdf(double x) const;
  // P(X > x); 1 for x <= 0 or shape <= 0.
  double sf(double x) const;
};

struct Normal {
  double mean;
  double sd;

  // mean + sd z, z = Phi^-1(u) from exactly one word of the stream.
  double sample(random::Philox4x32& stream) const;
};

// One Gamma(shape, 1) variate, shape >= 0 (NaN, without consuming words, for a negative,
// infinite or NaN shape).
double gamma_draw(random::Philox4x32& stream, double shape);

static_assert(ContinuousCdf<StudentT>);
static_assert(ContinuousCdf<Gamma>);
static_assert(Sampler<Normal>);

}  // namespace ostrel::dist::continuous
