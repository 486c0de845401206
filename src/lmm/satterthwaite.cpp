// Assembly of the Satterthwaite record from the collected stencil values, and the per-coefficient
// df read from it.
#include "lmm/satterthwaite.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "fault.h"
#include "inference/evd.h"
#include "linalg/view.h"

namespace veltra::lmm::satterthwaite {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pass failed when any value it collected is not finite (resid_df is exempt: m = 0 is legal
// and gives an infinite variance of sigma^2).
bool any_nonfinite(const Collected& c) {
  if (!std::isfinite(c.centre_dev) || !std::isfinite(c.sigma2)) return true;
  if (!c.centre_cov.allFinite() || !c.basis.allFinite()) return true;
  for (const ValuePair& d : c.dev_pairs) {
    if (!std::isfinite(d.first) || !std::isfinite(d.second)) return true;
  }
  for (const ValuePair& d : c.mixed_pairs) {
    if (!std::isfinite(d.first) || !std::isfinite(d.second)) return true;
  }
  for (const MatrixPair& m : c.cov_pairs) {
    if (!m.first.allFinite() || !m.second.allFinite()) return true;
  }
  if (c.grad_pairs) {
    for (const VectorPair& g : *c.grad_pairs) {
      if (!g.first.allFinite() || !g.second.allFinite()) return true;
    }
  }
  return false;
}

}  // namespace

void hessian_into(Eigen::MatrixXd& h, const Collected& c) {
  const std::size_t k_count = c.active.size();
  const auto kk = static_cast<Eigen::Index>(k_count);
  h.setZero(kk, kk);
  if (c.grad_pairs) {
    const std::vector<VectorPair>& g = *c.grad_pairs;
    if (g.size() < k_count || c.steps.size() < k_count) {
      throw Fault("hessian_into: one gradient pair and one step per active entry");
    }
    // Symmetrised central differences of the gradient.
    for (std::size_t j = 0; j < k_count; ++j) {
      for (std::size_t k = 0; k < k_count; ++k) {
        const auto ej = static_cast<Eigen::Index>(j);
        const auto ek = static_cast<Eigen::Index>(k);
        if (g[k].first.size() < kk || g[j].first.size() < kk) {
          throw Fault("hessian_into: a gradient shorter than the active list");
        }
        const double dk = (g[k].first(ej) - g[k].second(ej)) / (2.0 * c.steps[k]);
        const double dj = (g[j].first(ek) - g[j].second(ek)) / (2.0 * c.steps[j]);
        h(ej, ek) = 0.5 * (dk + dj);
      }
    }
    return;
  }
  const double d0 = c.centre_dev;
  const std::size_t diag = std::min({k_count, c.dev_pairs.size(), c.steps.size()});
  for (std::size_t k = 0; k < diag; ++k) {
    const auto ek = static_cast<Eigen::Index>(k);
    const double hk = c.steps[k];
    h(ek, ek) = (c.dev_pairs[k].first + c.dev_pairs[k].second - 2.0 * d0) / (hk * hk);
  }
  if (k_count > 1 && (c.dev_pairs.size() < k_count || c.steps.size() < k_count)) {
    throw Fault("hessian_into: one deviance pair and one step per active entry");
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < k_count; ++i) {
    for (std::size_t j = i + 1; j < k_count; ++j) {
      if (next >= c.mixed_pairs.size()) throw Fault("hessian_into: one mixed pair per i < j");
      const ValuePair& m = c.mixed_pairs[next++];
      const ValuePair& di = c.dev_pairs[i];
      const ValuePair& dj = c.dev_pairs[j];
      // D(++) + D(--) = 2 D0 + h_i^2 H_ii + h_j^2 H_jj + 2 h_i h_j H_ij + O(h^4).
      const double v =
          (2.0 * d0 + m.first + m.second - di.first - di.second - dj.first - dj.second) /
          (2.0 * c.steps[i] * c.steps[j]);
      h(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v;
      h(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = v;
    }
  }
}

namespace {

// Whether H is flat along some direction: in units of the stencil's steps (S H S, S the
// diagonal of the steps h_k, whose diagonal holds the second differences
// D(theta + h e_k) + D(theta - h e_k) - 2 D(theta)), an eigenvalue no larger than the rounding
// those differences carry. On the deviance route that is kCurvatureNoise ulps of |D|; on the
// gradient route, whose S H S entries are h times a difference of gradients whose rounding is of
// the order of ulps of |D| over the relative step, it is that times the relative step. A
// criterion that is flat in theta (a grouping confounded with the fixed effects) leaves only
// rounding there (145 times below this floor on the confounded design of the tests); on 300
// seeded random-intercept and random-slope fits of 8 to 105 rows the smallest eigenvalue sat at
// least 136 times above it, on the reference fits of the test suite 1.8e5 times.
bool flat_direction(const Collected& c, const Eigen::MatrixXd& h) {
  constexpr double kCurvatureNoise = 1024.0;
  const Eigen::Index k = h.rows();
  if (k == 0 || static_cast<Eigen::Index>(c.steps.size()) < k || !std::isfinite(c.centre_dev)) {
    return false;
  }
  Eigen::MatrixXd scaled = h;
  for (Eigen::Index a = 0; a < k; ++a) {
    for (Eigen::Index b = 0; b < k; ++b) {
      scaled(a, b) *= c.steps[static_cast<std::size_t>(a)] * c.steps[static_cast<std::size_t>(b)];
    }
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(scaled, Eigen::EigenvaluesOnly);
  if (eig.info() != Eigen::Success) return false;
  const double floor = kCurvatureNoise * std::numeric_limits<double>::epsilon() *
                       std::max(std::fabs(c.centre_dev), 1.0) *
                       (c.grad_pairs ? kGradientStep : 1.0);
  return eig.eigenvalues().cwiseAbs().minCoeff() <= floor;
}

}  // namespace

void assemble_into(SatterthwaiteState& state, const Collected& c, const Eigen::MatrixXd& h,
                   bool failed) {
  // Jacobians by central differences of C.
  const std::size_t n_jac = std::min(c.steps.size(), c.cov_pairs.size());
  state.jacobians.resize(n_jac);
  for (std::size_t k = 0; k < n_jac; ++k) {
    const MatrixPair& pair = c.cov_pairs[k];
    state.jacobians[k] = (pair.first - pair.second) / (2.0 * c.steps[k]);
  }

  const std::size_t k_count = c.active.size();
  const auto kk = static_cast<Eigen::Index>(k_count);
  state.param_cov.setConstant(kk + 1, kk + 1, kNaN);
  state.dropped = 0;
  state.negative = 0;
  state.singular = false;
  if (!failed) {
    auto pinv = inference::evd::psd_pseudo_inverse(linalg::view_of(h));
    if (!pinv) {
      failed = true;
    } else {
      // A = (H/2)^+ for theta (the deviance is -2 log-likelihood); Var(sigma^2) = 2 sigma^4 / m.
      state.param_cov.setZero();
      state.param_cov.topLeftCorner(kk, kk) = 2.0 * pinv->pinv;
      state.param_cov(kk, kk) = c.sigma2 * (2.0 * c.sigma2) / c.resid_df;
      state.dropped = pinv->n_zero;
      state.negative = pinv->n_negative;
      state.singular = flat_direction(c, h);
    }
  }
  state.beta_cov = c.centre_cov;
  state.basis = c.basis;
  state.sigma2 = c.sigma2;
  state.resid_df = c.resid_df;
  state.gradient_route = c.grad_pairs.has_value();
  state.coef_index.reset();
  state.status = failed ? kStatusFailed : kStatusValues;
}

void assemble(SatterthwaiteState& state, const Collected& c) {
  state = SatterthwaiteState::switched_off();
  const bool failed = any_nonfinite(c);
  Eigen::MatrixXd h;
  hessian_into(h, c);
  assemble_into(state, c, h, failed);
}

double coefficient_df(const SatterthwaiteState& state, std::size_t j) {
  if (state.status != kStatusValues) return kNaN;
  const double m = state.resid_df;
  if (state.jacobians.empty()) return m;
  const auto ej = static_cast<Eigen::Index>(j);
  const std::size_t k_count = state.jacobians.size();
  // The quadratic forms of the coefficient's row, each g_k over v: v^2 would leave the double
  // range long before v does when the response is far from unit scale.
  Eigen::VectorXd g(static_cast<Eigen::Index>(k_count));
  double v = 0.0;
  if (state.basis.size() == 0) {
    v = state.beta_cov(ej, ej);
    for (std::size_t k = 0; k < k_count; ++k) {
      g(static_cast<Eigen::Index>(k)) = state.jacobians[k](ej, ej) / v;
    }
  } else {
    // The row over a power of two near its largest entry: g_k / v does not depend on the row's
    // scale, which is the response's, and its squares stay normal doubles at every scale.
    Eigen::VectorXd w = state.basis.row(ej).transpose();
    const double largest = w.cwiseAbs().maxCoeff();
    if (std::isfinite(largest) && largest > 0.0) w *= std::ldexp(1.0, -std::ilogb(largest));
    v = w.dot(state.beta_cov * w);
    for (std::size_t k = 0; k < k_count; ++k) {
      g(static_cast<Eigen::Index>(k)) = w.dot(state.jacobians[k] * w) / v;
    }
  }
  const auto kk = static_cast<Eigen::Index>(k_count);
  const double q = g.dot(state.param_cov.topLeftCorner(kk, kk) * g);
  const double df = 1.0 / (1.0 / m + 0.5 * q);
  return df > m ? m : df;
}

}  // namespace veltra::lmm::satterthwaite
