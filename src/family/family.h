// family: the per-row formulas of the GLM families and links, and their tail-stable forms.
//
// For one row of a GLM or GLMM, given its linear predictor eta, these functions give the mean
// mu = g^-1(eta), dmu/deta, the variance function V(mu), the unit deviance, the score dl/deta,
// the Fisher weight mu'^2/V and the observed (Newton) weight -d2l/deta2, and the derivatives
// of both weights along eta. References: McCullagh & Nelder, Generalized Linear Models (2nd
// ed., 1989), section 2.5 (IRLS with Fisher and observed weights) and table 2.1 (variance
// functions and deviances); the normal tail follows Cody, "Rational Chebyshev approximations
// for the error function", Math. Comp. 23 (1969), third interval.
//
// Every formula is written once over the number type T (scalar::Scalar: double,
// dual::Dual<N>, dual::HyperDual<N>), so the same code gives values, gradients or Hessians.
// Branches (clamps, tail tests, floors) read value parts only, and a clamped quantity becomes a
// constant with zero derivative parts.
//
// Where the mean sits at the edge of its range the ordinary formulas lose every digit or
// overflow: a binomial mean within 1e-12 of 0 or 1, or a log-link mean beyond e^230. Such rows
// are "tail rows" (`in_tail`) and their quantities come from `tail_row` and `dev_resid_at`,
// which build them from eta through ln mu and ln(1 - mu) (binomial) or from ratios such as
// y/mu (log links) without forming 1 - mu or mu^2.
//
// Inputs: y is the response (binomial: success proportion), pw the prior weight, theta the
// negative-binomial shape (read only by that family). Clamps: eta to [-700, 700] before an
// exponential, to [1e-75, 1e75] before a reciprocal or square root; probit and cloglog means to
// [1e-12, 0.999999999999].
// Memory: nothing allocates. `ProbitRows` borrows the pass's eta and mu and keeps its window of
// 64 densities inside itself (or borrows the pass's densities); `CloglogRows` borrows the pass's
// eta, mu and exponentials.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "dual/dual.h"
#include "scalar/scalar.h"
#include "spec/model.h"

namespace veltra::family {

// ---------------------------------------------------------------- rules

// Whether the row's quantities must come from the tail forms: binomial (any link) with
// mu <= 1e-12 or mu >= 0.9999; negative binomial, Gamma log and inverse Gaussian log with
// |eta| > 230. Never for Gaussian, Poisson, Gamma inverse, inverse Gaussian inverse-squared.
template <scalar::Scalar T>
bool in_tail(spec::Family fam, const T& eta, const T& mu);

// The floor of a tail row's Fisher weight (prior weight included) and of the weight its working
// residual divides by: 1e-300, except the smallest normal double for the inverse Gaussian log
// link, whose tail weight 1/mu is a true weight of the fit down to e^-700 (about 1e-304), so
// that responses near 1e300 keep their weights as they do in other units.
double tail_weight_floor(spec::Family fam);

// Whether the observed weight differs from the Fisher weight: the five non-canonical pairs
// (binomial probit and cloglog, Gamma log, negative binomial, inverse Gaussian log).
bool exact_curvature_differs(spec::Family fam);

// ---------------------------------------------------------------- links and variances

// The mean g^-1(eta).
template <scalar::Scalar T>
T link_inv(spec::Family fam, const T& eta);

// dmu/deta at eta. Independent of link_inv: the probit and cloglog forms do not see the mean
// clamp.
template <scalar::Scalar T>
T mu_eta(spec::Family fam, const T& eta);

// V(mu).
template <scalar::Scalar T>
T variance(spec::FamilyTag tag, const T& mu, double theta);

// ln(a/b) for a plain a > 0, given diff = a - b formed without cancellation: log1p(diff/b)
// when a >= b/2, else ln a - ln b.
template <scalar::Scalar T>
T ln_ratio(double a, const T& b, const T& diff);

// The unit deviance of a row from y and mu, before the prior weight.
template <scalar::Scalar T>
T dev_resid(spec::FamilyTag tag, double theta, double y, const T& mu);

// ---------------------------------------------------------------- scores and weights

// dl/deta, prior weight included.
template <scalar::Scalar T>
T row_score(spec::Family fam, double theta, double y, double pw, const T& eta, const T& mu);

// -d2l/deta2, prior weight included. W is the caller's Fisher weight (prior weight included);
// canonical pairs return it unchanged.
template <scalar::Scalar T>
T observed_weight(spec::Family fam, double theta, double y, double pw, const T& eta, const T& mu,
                  const T& W);

// The mean, the Fisher weight mu'^2/V at unit prior weight and the working residual
// (y - mu)/mu' of a row; seeding eta's derivative with 1 gives their derivatives along eta.
template <scalar::Scalar T>
struct IrlsWeightResid {
  T mu;
  T w;
  T r;
};
template <scalar::Scalar T>
IrlsWeightResid<T> irls_weight_and_resid(spec::Family fam, double theta, double y, const T& eta);

// dW/deta of the given Fisher weight W (W times d ln W/deta), so whatever the caller put into W
// (prior weight, floor) carries into the result.
template <scalar::Scalar T>
T weight_eta_deriv(spec::Family fam, double theta, const T& eta, const T& mu, const T& W);

// d(observed weight)/deta, prior weight included; 0 for the canonical pairs.
template <scalar::Scalar T>
T observed_weight_eta_deriv(spec::Family fam, double theta, double y, double pw, const T& eta,
                            const T& mu);

// ---------------------------------------------------------------- tail-stable forms

// [ln Phi(x), lambda = phi/Phi, lambda', lambda''] (lambda = (ln Phi)'), finite and accurate
// on the whole line. Below x = -4 sqrt 2 it uses Cody's asymptotic rational for erfc and never
// forms phi or Phi, so nothing underflows before x^2 overflows.
template <scalar::Scalar T>
std::array<T, 4> probit_side(const T& x);

// The five eta-derivatives of a tail row's log-likelihood, per unit prior weight:
// [score, Fisher weight W, d ln W/deta, observed weight, d(observed weight)/deta].
// Binomial rows read eta only, log-link rows mu only. Pairs without a tail form (Gaussian,
// Poisson, Gamma inverse, inverse Gaussian inverse-squared) raise a Fault.
template <scalar::Scalar T>
std::array<T, 5> tail_row(spec::Family fam, double theta, double y, const T& eta, const T& mu);

// The unit deviance of a row from eta and mu: dev_resid outside the tail; in the tail the
// binomial takes ln mu and ln(1 - mu) from eta and the log links work with y/mu.
template <scalar::Scalar T>
T dev_resid_at(spec::Family fam, double theta, double y, const T& eta, const T& mu);

// dev_resid_at(cloglog, theta, y, eta, link_inv(cloglog, eta)): the same bits, from one e^eta
// and one e^-u - 1 where the two calls would each compute them (a quadrature node's rows, whose
// eta is held to [-700, 700] first). This and cloglog_tail are inline only, outside the instance
// list below: the row loops that call them inline them.
template <scalar::Scalar T>
T cloglog_dev_resid_at(double y, const T& eta);

// tail_row and dev_resid_at of a cloglog row whose mean is in the tail, from one e^eta and one
// e^-u - 1: the same bits as the two calls.
template <scalar::Scalar T>
struct CloglogTail {
  std::array<T, 5> row;
  T deviance;
};
template <scalar::Scalar T>
CloglogTail<T> cloglog_tail(double y, const T& eta);

// ---------------------------------------------------------------- probit rows of a pass

// Per-row probit quantities over one pass's eta and mu, with the normal density of up to 64
// consecutive rows computed in one vectorised sweep. Tail rows (mu <= 1e-12 or mu >= 0.9999)
// are answered by probit_side from eta and never touch the window. One user at a time: every
// lookup may refill the window. Row indices beyond eta or mu raise a Fault.
class ProbitRows {
 public:
  static constexpr std::size_t kWindow = 64;

  ProbitRows(std::span<const double> eta, std::span<const double> mu) : eta_(eta), mu_(mu) {}
  // With the pass's densities already at hand (what `densities` writes, one per row of eta):
  // the window is never filled and every lookup reads them.
  ProbitRows(std::span<const double> eta, std::span<const double> mu,
             std::span<const double> phi);

  // window[k] = phi(eta[row + k]) for k below min(rows - row, 64).
  void fill(std::size_t row);

  // out[i] = phi(eta[i]) for i < eta.size(), the window's values (out at least as long).
  static void densities(std::span<const double> eta, std::span<double> out);

  // (y - mu) phi / (mu (1 - mu)), times w.
  double score(std::size_t i, double y, double w);
  // W + w (y - mu) (-d(phi/V)/deta): the observed weight from the stored Fisher weight W.
  double observed_weight(std::size_t i, double y, double w, double W);
  // d(observed weight)/deta, times w.
  double observed_weight_eta_deriv(std::size_t i, double y, double w);

  std::size_t start() const { return start_; }
  std::size_t length() const { return length_; }

 private:
  void check_row(std::size_t i) const;
  double phi_at(std::size_t i);

  std::span<const double> eta_;
  std::span<const double> mu_;
  const double* phi_ = nullptr;  // the pass's densities, when given
  std::array<double, kWindow> window_;  // read only where a fill has written it
  std::size_t start_ = 0;
  std::size_t length_ = 0;
};

// ---------------------------------------------------------------- complementary log-log rows of a pass

// Per-row cloglog quantities over one pass's eta and mu, from values that the score, the
// observed weight and its slope would each compute again: e^eta and mu' = e^(c - e^c) (c being
// eta held to [-700, 700]) of every row, and for tail rows the success side's s, s t and a3 of
// tail_row (the failure side is e^eta itself). `values` computes them once per row into the
// caller's buffer (kSlots per row); each lookup then gives the same bits as row_score,
// observed_weight and observed_weight_eta_deriv of the cloglog pair (the same operations on the
// same values). Row indices beyond eta, mu or the buffer raise a Fault.
class CloglogRows {
 public:
  static constexpr std::size_t kSlots = 5;
  enum Slot : std::size_t { kExpEta = 0, kMuEta = 1, kSide = 2, kSideSlope = 3, kSideCurve = 4 };

  // out[kSlots i + kExpEta] = e^eta[i], out[kSlots i + kMuEta] = mu_eta(cloglog, eta[i]); rows
  // whose mu[i] is in the tail also get tail_row's success side in the other three slots.
  static void values(std::span<const double> eta, std::span<const double> mu,
                     std::span<double> out);

  CloglogRows(std::span<const double> eta, std::span<const double> mu,
              std::span<const double> values)
      : eta_(eta), mu_(mu), v_(values) {}

  // row_score with prior weight w. (Out of line, so that the flattened row loops of the other
  // pairs keep their code as it was.)
  [[gnu::noinline]] double score(std::size_t i, double y, double w) const;
  // observed_weight with prior weight w and Fisher weight W.
  [[gnu::noinline]] double observed_weight(std::size_t i, double y, double w, double W) const;
  // observed_weight_eta_deriv with prior weight w.
  [[gnu::noinline]] double observed_weight_eta_deriv(std::size_t i, double y, double w) const;

 private:
  const double* row(std::size_t i) const;

  std::span<const double> eta_, mu_, v_;
};

}  // namespace veltra::family

#include "family/family_impl.h"
#include "family/pass_rows_impl.h"
