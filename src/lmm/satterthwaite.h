// The Satterthwaite degrees-of-freedom record of a fit.
//
// It carries, at the estimate, the covariance C of the fixed effects, its derivatives with
// respect to the active covariance parameters and the covariance A of those parameters, with a
// status saying whether they exist and why not. A least-squares fit carries the residual record
// (C and the residual df only); readers tell it from a computed state by its empty `param_cov`.
// Plain value type; every matrix is owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace veltra::lmm::satterthwaite {

inline constexpr std::uint8_t kStatusValues = 0;
inline constexpr std::uint8_t kStatusFailed = 1;
inline constexpr std::uint8_t kStatusSwitchedOff = 2;
inline constexpr std::uint8_t kStatusNotRun = 3;

struct SatterthwaiteState {
  // A: (K+1) x (K+1), the K active theta entries then sigma^2; 0 x 0 when not produced.
  Eigen::MatrixXd param_cov;
  // J_k = dC/dtheta_(k), p x p each, in active order.
  std::vector<Eigen::MatrixXd> jacobians;
  // C at the estimate, caller's coefficient basis.
  Eigen::MatrixXd beta_cov;
  // Coefficients the matrices cover; absent means all p in order.
  std::optional<std::vector<std::uint32_t>> coef_index;
  double sigma2 = std::numeric_limits<double>::quiet_NaN();
  double resid_df = std::numeric_limits<double>::quiet_NaN();
  std::size_t dropped = 0;
  std::size_t negative = 0;
  bool gradient_route = false;
  std::uint8_t status = kStatusSwitchedOff;

  static SatterthwaiteState residual(Eigen::MatrixXd cov, double df) {
    SatterthwaiteState s;
    s.beta_cov = std::move(cov);
    s.resid_df = df;
    s.status = kStatusValues;
    return s;
  }
  static SatterthwaiteState switched_off() { return SatterthwaiteState{}; }
  static SatterthwaiteState failed_record() {
    SatterthwaiteState s;
    s.status = kStatusFailed;
    return s;
  }
  static SatterthwaiteState not_run() {
    SatterthwaiteState s;
    s.status = kStatusNotRun;
    return s;
  }
};

}  // namespace veltra::lmm::satterthwaite
