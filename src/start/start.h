// A warm start for a fit.
//
// Plain value type, owned by the request; the fit entry borrows it and checks the lengths.
#pragma once

#include <optional>
#include <vector>

namespace veltra::start {

struct StartValues {
  // Fixed effects on the caller's scale: p entries, or empty for a cold start of beta.
  std::vector<double> beta;
  // Covariance parameters: exactly theta_width entries, or empty for a cold start of theta.
  std::vector<double> theta;
  // Dispersion start, finite and > 0, or absent.
  std::optional<double> dispersion;

  friend bool operator==(const StartValues&, const StartValues&) = default;
};

}  // namespace veltra::start
