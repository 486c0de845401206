// Bodies of the per-row lookups of ProbitRows and CloglogRows (declared in family.h): each gives
// the bits of the row formula it stands for, from the values its pass computed once.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "fault.h"

namespace veltra::family {

// ---------------------------------------------------------------- ProbitRows, per row

inline void ProbitRows::check_row(std::size_t i) const {
  if (i >= eta_.size() || i >= mu_.size()) throw Fault("ProbitRows: row index out of bounds");
}

inline double ProbitRows::phi_at(std::size_t i) {
  if (phi_ != nullptr) return phi_[i];
  std::size_t w = i - start_;  // wraps for rows before the window
  if (w >= length_) {
    fill(i);
    w = 0;
  }
  return window_[w];
}

inline double ProbitRows::score(std::size_t i, double y, double w) {
  check_row(i);
  const double mu = mu_[i];
  if (!(mu <= detail::kTailLow || mu >= detail::kTailHigh)) {
    const double phi = phi_at(i);
    return (y - mu) * (w * phi) / (mu * (1.0 - mu));
  }
  const double eta = eta_[i];
  const double lp = detail::probit_side_parts<detail::kLambda>(eta)[1];
  const double lm = detail::probit_side_parts<detail::kLambda>(-eta)[1];
  return w * (y * lp - (1.0 - y) * lm);
}

inline double ProbitRows::observed_weight(std::size_t i, double y, double w, double W) {
  check_row(i);
  const double eta = eta_[i];
  const double mu = mu_[i];
  if (mu <= detail::kTailLow || mu >= detail::kTailHigh) {
    const double lp = detail::probit_side_parts<detail::kLambda1>(eta)[2];
    const double lm = detail::probit_side_parts<detail::kLambda1>(-eta)[2];
    return w * (-(lm * (1.0 - y)) - y * lp);
  }
  const double phi = phi_at(i);
  const double h = mu * (1.0 - mu);
  return W + w * (y - mu) * ((eta * h + (1.0 - 2.0 * mu) * phi) * phi / (h * h));
}

inline double ProbitRows::observed_weight_eta_deriv(std::size_t i, double y, double w) {
  check_row(i);
  const double eta = eta_[i];
  const double mu = mu_[i];
  if (mu <= detail::kTailLow || mu >= detail::kTailHigh) {
    const double sp = detail::probit_side_parts<detail::kLambda2>(eta)[3];
    const double sm = detail::probit_side_parts<detail::kLambda2>(-eta)[3];
    return w * ((1.0 - y) * sm - y * sp);
  }
  const double phi = phi_at(i);
  const double h = mu * (1.0 - mu);  // binomial variance
  const double l = (1.0 - 2.0 * mu) * phi;  // dh/deta
  const double m = -phi * (eta * h + l);  // m/h^2 = d(phi/h)/deta
  const double h2 = h * h;
  const double o = 2.0 * phi * (m / h2) - (eta * phi) * (phi / h);
  const double dm = (eta * phi * (eta * h + l) - phi * (h - 2.0 * phi * phi)) / h2 -
                    l * (2.0 * m) / (h * h2);
  return w * (o - (y - mu) * dm);
}

// ---------------------------------------------------------------- CloglogRows, per row

// The operations below are those of the generic cloglog branches at T = double, with
// scalar::exp(eta) read from the kExpEta slot, mu_eta(cloglog, eta) from kMuEta, and a tail
// row's success side from the last three (binomial_tail's combinations with y, then the prior
// weight's product, as row_score and the weight functions take them).

inline const double* CloglogRows::row(std::size_t i) const {
  if (i >= eta_.size() || i >= mu_.size() || (i + 1) * kSlots > v_.size()) {
    throw Fault("CloglogRows: row index out of bounds");
  }
  return v_.data() + i * kSlots;
}

inline double CloglogRows::score(std::size_t i, double y, double w) const {
  const double* v = row(i);
  const double mu = mu_[i];
  if (mu <= detail::kTailLow || mu >= detail::kTailHigh) {
    return w * (y * v[kSide] - (1.0 - y) * v[kExpEta]);
  }
  return ((y - mu) * (w * v[kMuEta])) / (mu * (1.0 - mu));
}

inline double CloglogRows::observed_weight(std::size_t i, double y, double w, double W) const {
  const double* v = row(i);
  const double mu = mu_[i];
  if (mu <= detail::kTailLow || mu >= detail::kTailHigh) {
    return w * ((1.0 - y) * v[kExpEta] - y * v[kSideSlope]);
  }
  const double kk = (v[kExpEta] / mu) * (1.0 - v[kMuEta] / mu);
  return W - (w * (y - mu)) * kk;
}

inline double CloglogRows::observed_weight_eta_deriv(std::size_t i, double y, double w) const {
  const double* v = row(i);
  const double eta = eta_[i];
  const double mu = mu_[i];
  if (mu <= detail::kTailLow || mu >= detail::kTailHigh) {
    return w * ((1.0 - y) * v[kExpEta] - y * v[kSideCurve]);
  }
  // e^c is e^eta unless the clamp moved eta.
  const double c = detail::clamp(eta, -700.0, 700.0);
  const double ec = c == eta ? v[kExpEta] : std::exp(c);
  const double mup = v[kMuEta];
  const double mupp = (1.0 - ec) * mup;
  const double e = v[kExpEta] / mu;
  const double u = 1.0 - mup / mu;
  const double kp = u * (e * u) - e * (mu * mupp - mup * mup) / (mu * mu);
  const double kk = e * u;
  const double V = mu * (1.0 - mu);
  return w * ((mup / V) * mupp + 2.0 * mup * kk - (y - mu) * kp);
}

}  // namespace veltra::family
