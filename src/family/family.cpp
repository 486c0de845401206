// The number-type instances of the family row formulas, the window fill of ProbitRows and the
// per-pass values of ProbitRows and CloglogRows.
#include "family/family.h"

#include <algorithm>

namespace veltra::family {

VELTRA_FAMILY_FOR_EACH_TYPE(template)

namespace {

// out[k] = phi(eta[k]) for k < eta.size(); the exponential is taken value by value, so an
// entry does not depend on where its array starts.
void normal_densities(std::span<const double> eta, double* out) {
  const std::size_t count = eta.size();
  for (std::size_t k = 0; k < count; ++k) {
    const double v = eta[k];
    // -eta^2/2, held at -700 for the kernel: beyond |eta| = sqrt(1400) an entry stays at
    // e^-700/sqrt(2 pi) and never reaches 0.
    out[k] = std::max(v * (v * -0.5), -700.0);
  }
  simd_transcendental::exp_fill(std::span<double>(out, count));
  for (std::size_t k = 0; k < count; ++k) out[k] *= detail::kInvSqrt2Pi;
}

}  // namespace

ProbitRows::ProbitRows(std::span<const double> eta, std::span<const double> mu,
                       std::span<const double> phi)
    : eta_(eta), mu_(mu), phi_(phi.data()) {
  if (phi.size() < eta.size() || phi.size() < mu.size()) {
    throw Fault("ProbitRows: densities shorter than the rows");
  }
}

void ProbitRows::fill(std::size_t row) {
  if (row > eta_.size()) throw Fault("ProbitRows: row index out of bounds");
  const std::size_t count = std::min<std::size_t>(eta_.size() - row, kWindow);
  normal_densities(eta_.subspan(row, count), window_.data());
  start_ = row;
  length_ = count;
}

void ProbitRows::densities(std::span<const double> eta, std::span<double> out) {
  if (out.size() < eta.size()) throw Fault("ProbitRows::densities: output shorter than eta");
  normal_densities(eta, out.data());
}

void CloglogRows::values(std::span<const double> eta, std::span<const double> mu,
                         std::span<double> out) {
  const std::size_t n = eta.size();
  if (mu.size() < n || out.size() < n * kSlots) {
    throw Fault("CloglogRows::values: mu or the output shorter than eta");
  }
  for (std::size_t i = 0; i < n; ++i) {
    double* v = out.data() + i * kSlots;
    const double eta_i = eta[i];
    // mu_eta's own steps, e^(c - e^c), with e^c read from e^eta where the clamp left eta as
    // it was.
    const double c = detail::clamp(eta_i, -700.0, 700.0);
    const double e = scalar::exp(eta_i);
    v[kExpEta] = e;
    v[kMuEta] = scalar::exp(c - (c == eta_i ? e : scalar::exp(c)));
    if (mu[i] <= detail::kTailLow || mu[i] >= detail::kTailHigh) {
      const std::array<double, 5> sides = detail::cloglog_sides(e, detail::cloglog_m(e));
      v[kSide] = sides[1];
      v[kSideSlope] = sides[2];
      v[kSideCurve] = sides[3];
    }
  }
}

}  // namespace veltra::family
