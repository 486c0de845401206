// Body of the quadrature deviance, included only by the translation units that instantiate it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "family/family.h"
#include "fault.h"
#include "glmm/agq/agq.h"
#include "glmm/agq/fast.h"

namespace veltra::glmm::agq {
namespace detail {

inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kHalfLnPi = 0.5723649429247001;

template <scalar::Scalar T>
T k(double c) {
  return scalar::constant<T>(c);
}

// eta as the node's inverse link and unit deviance see it: held to [-700, 700] on the log links
// and cloglog, to [1e-75, 1e75] for Gamma inverse; a clamped value is a constant, NaN passes.
template <scalar::Scalar T>
T clamp_eta(family::detail::Pair pair, const T& eta) {
  using family::detail::Pair;
  double lo = 0.0;
  double hi = 0.0;
  switch (pair) {
    case Pair::Cloglog:
    case Pair::Poisson:
    case Pair::NegativeBinomial:
    case Pair::GammaLog:
    case Pair::InverseGaussianLog:
      lo = -700.0;
      hi = 700.0;
      break;
    case Pair::GammaInverse:
    case Pair::InverseGaussianInverseSquared:
      lo = 1e-75;
      hi = 1e75;
      break;
    default:
      return eta;
  }
  const double v = scalar::value(eta);
  if (v < lo) return k<T>(lo);
  if (v > hi) return k<T>(hi);
  return eta;
}

// What a row with a count (or successes) and eta below -700 adds to (1/2) pw d on top of the
// clamped row's: pw y (-700 - eta). Its mean is nothing next to y there, so only the y eta of
// its log-likelihood moves with eta (the family pass's rows below the clamp, the same way).
template <scalar::Scalar T>
T half_below_clamp(family::detail::Pair pair, double y, double pw, const T& eta) {
  using family::detail::Pair;
  if (!(y > 0.0) || !(scalar::value(eta) < -700.0)) return k<T>(0.0);
  if (pair != Pair::Cloglog && pair != Pair::Poisson && pair != Pair::NegativeBinomial)
    return k<T>(0.0);
  return k<T>(pw * y) * (k<T>(-700.0) - eta);
}

// (1/2) pw d(y, eta) of one row at a node.
template <scalar::Scalar T>
T half_row_deviance(spec::Family fam, family::detail::Pair pair, double shape, double y, double pw,
                    const T& eta) {
  const T e = clamp_eta(pair, eta);
  if (pair == family::detail::Pair::Cloglog) {
    // The mean's e^eta and expm1 serve the tail form too.
    return k<T>(0.5 * pw) * family::cloglog_dev_resid_at(y, e) + half_below_clamp(pair, y, pw, eta);
  }
  const T mu = family::link_inv(fam, e);
  return k<T>(0.5 * pw) * family::dev_resid_at(fam, shape, y, e, mu) +
         half_below_clamp(pair, y, pw, eta);
}

// +inf (zero derivative entries) for a failed evaluation.
template <scalar::Scalar T>
T failed() {
  return k<T>(std::numeric_limits<double>::infinity());
}

// A sum that is -inf or NaN is a failed evaluation too.
template <scalar::Scalar T>
T mend(const T& d) {
  const double v = scalar::value(d);
  return std::isnan(v) || v == -std::numeric_limits<double>::infinity() ? failed<T>() : d;
}

// Lambda from theta and the blocked solve with the fixed effects held: the scratch then holds the
// modes, the factors at the mode, eta, mu and the fixed part of eta. False when it did not
// converge.
template <scalar::Scalar T>
bool solve_modes(const deviance::BlockedInputs& in, std::span<const T> theta, std::span<T> beta,
                 workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step) {
  const deviance::LaplaceOutcome<T> out = deviance::blocked_laplace_deviance<T>(
      in, theta, beta, scratch, step, pirls::BetaStep::held(), linalg::MutMatView{});
  return out.converged;
}

inline void check_shape(const deviance::BlockedInputs& in, std::uint8_t nagq, std::size_t q,
                        std::size_t work_len) {
  if (in.groupings == nullptr) throw Fault("agq_deviance: no groupings");
  if (q < 1 || q > 3) throw Fault("agq_deviance: q=" + std::to_string(q) + " outside 1..3");
  if (in.groupings->n_extra() != 0) throw Fault("agq_deviance: extra groupings");
  (void)gh_rule(nagq);  // Fault for a count the table does not hold
  std::size_t points = 1;
  for (std::size_t d = 0; d < q; ++d) points *= nagq;
  const std::size_t g = in.groupings->n_groups;
  const std::size_t need = q == 1 ? 4 * g : 2 * g + (q + 1) * points;
  if (work_len < need) throw Fault("agq_deviance: quadrature work area too short");
  if (in.cluster_ids.size() < in.n || in.y.size() < in.n || in.prior_weights.size() < in.n ||
      in.slopes.size() < in.n * (q - 1))
    throw Fault("agq_deviance: per-row inputs shorter than n");
}

// eta_i at the mode u_j of a cluster with q effects: sum_r (Lambda u_j)_r z_ir + eta_fixed_i,
// z_i = (1, slopes of row i).
template <scalar::Scalar T>
T mode_eta(const workspace::PirlsScratch<T>& s, std::span<const double> slopes, std::size_t q,
           std::size_t j, std::size_t i) {
  T eta = s.eta_fixed[i];
  for (std::size_t r = 0; r < q; ++r) {
    T b = k<T>(0.0);
    for (std::size_t m = 0; m <= r; ++m) b = b + s.lambda[r * q + m] * s.u[j * q + m];
    eta = r == 0 ? eta + b : eta + b * k<T>(slopes[i * (q - 1) + r - 1]);
  }
  return eta;
}

// H_j = -|u_j|^2 / 2 - (1/2) sum_{i in j} pw_i d(y_i, eta_i, mu_i) at the solve's own eta, mu.
template <scalar::Scalar T>
void mode_terms(const deviance::BlockedInputs& in, const workspace::PirlsScratch<T>& s,
                std::size_t q, std::span<T> h) {
  const std::size_t g = h.size();
  for (std::size_t j = 0; j < g; ++j) {
    T acc = k<T>(0.0);
    for (std::size_t c = 0; c < q; ++c) acc = acc + s.u[j * q + c] * (s.u[j * q + c] * k<T>(-0.5));
    h[j] = acc;
  }
  const auto pair = family::detail::pair_of(in.family);
  for (std::size_t i = 0; i < in.n; ++i) {
    const std::uint32_t c = in.cluster_ids[i];
    h[c] = h[c] - k<T>(0.5 * in.prior_weights[i]) *
                      family::dev_resid_at(in.family, in.shape, in.y[i], s.eta[i], s.mu[i]);
    // The solve left eta clamped: the mode's own eta is Lambda u_j read against the row's
    // (1, slopes), as the node sums form it.
    if (scalar::value(s.eta[i]) <= -700.0) {
      const T eta = q == 1 ? s.lambda[0] * s.u[c] + s.eta_fixed[i]
                           : mode_eta(s, in.slopes, q, c, i);
      h[c] = h[c] - half_below_clamp(pair, in.y[i], in.prior_weights[i], eta);
    }
  }
}

}  // namespace detail

template <scalar::Scalar T>
T agq_deviance(const deviance::BlockedInputs& in, std::span<const T> theta, std::span<T> beta,
               workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step, std::uint8_t nagq,
               const ClusterRowIndex* row_index, bool generic_only) {
  using detail::k;
  const std::size_t q = in.groupings == nullptr ? 0 : in.groupings->q;
  detail::check_shape(in, nagq, q, scratch.agq_work.size());
  if (q >= 2)
    return agq_deviance_vec<T>(in, theta, beta, scratch, step, nagq, row_index, generic_only);
  if (!detail::solve_modes<T>(in, theta, beta, scratch, step)) return detail::failed<T>();

  const spec::Family fam = in.family;
  const auto pair = family::detail::pair_of(fam);
  const std::size_t g = in.groupings->n_groups;
  const T lambda = scratch.lambda[0];
  const GhRule rule = gh_rule(nagq);
  std::array<double, kGhMaxNodes> lw{};
  for (std::size_t m = 0; m < nagq; ++m)
    lw[m] = std::log(rule.weights[m]) + rule.nodes[m] * rule.nodes[m];

  std::span<T> work(scratch.agq_work);
  std::span<T> h = work.subspan(0, g);
  std::span<T> node_b = work.subspan(g, g);
  std::span<T> node_h = work.subspan(2 * g, g);
  std::span<T> sums = work.subspan(3 * g, g);
  detail::mode_terms<T>(in, scratch, 1, h);
  for (std::size_t j = 0; j < g; ++j) sums[j] = k<T>(0.0);

  const agq_fast::Route route = agq_fast::route_of(fam);
  bool summed = false;
  if constexpr (std::is_same_v<T, double>) {
    if (route != agq_fast::Route::None && !generic_only) {
      const agq_fast::FastInputs fin{fam,           in.shape,
                                     std::span<const double>(scratch.eta).first(in.n),
                                     std::span<const double>(scratch.mu).first(in.n),
                                     in.y,          in.prior_weights,
                                     std::span<const double>(scratch.eta_fixed).first(in.n),
                                     in.cluster_ids, scratch.u,
                                     scratch.blocks, lambda,
                                     rule,          in.n,
                                     g};
      if (route == agq_fast::Route::Probit)
        agq_fast::probit_sums(fin, row_index, scratch.agq_values, scratch.agq_clusters, work);
      else
        agq_fast::scalar_sums(fin, route == agq_fast::Route::Bounded, row_index,
                              scratch.agq_values, scratch.agq_clusters, work);
      summed = true;
    }
  }
  if (summed) {
    // the closed-form sums are in place
  } else if (row_index != nullptr) {
    for (std::size_t j = 0; j < g; ++j) {
      const T s = k<T>(detail::kSqrt2) * (k<T>(1.0) / scratch.blocks[j]);
      T acc = k<T>(0.0);
      for (std::size_t m = 0; m < nagq; ++m) {
        const T b = scratch.u[j] + k<T>(rule.nodes[m]) * s;
        T hb = b * (b * k<T>(-0.5));
        for (const std::uint32_t i : row_index->rows_of(j)) {
          const T eta = lambda * b + scratch.eta_fixed[i];
          hb = hb - detail::half_row_deviance(fam, pair, in.shape, in.y[i], in.prior_weights[i], eta);
        }
        acc = acc + scalar::exp((hb + k<T>(lw[m])) - h[j]);
      }
      sums[j] = acc;
    }
  } else {
    // Node by node over all rows: each cluster sees the same operations in the same order as
    // above, so both routes give the same sums bit for bit.
    for (std::size_t m = 0; m < nagq; ++m) {
      for (std::size_t j = 0; j < g; ++j) {
        node_b[j] = scratch.u[j] + k<T>(rule.nodes[m]) *
                                       (k<T>(detail::kSqrt2) * (k<T>(1.0) / scratch.blocks[j]));
        node_h[j] = node_b[j] * (node_b[j] * k<T>(-0.5));
      }
      for (std::size_t i = 0; i < in.n; ++i) {
        const std::uint32_t c = in.cluster_ids[i];
        const T eta = lambda * node_b[c] + scratch.eta_fixed[i];
        node_h[c] = node_h[c] -
                    detail::half_row_deviance(fam, pair, in.shape, in.y[i], in.prior_weights[i], eta);
      }
      for (std::size_t j = 0; j < g; ++j)
        sums[j] = sums[j] + scalar::exp((node_h[j] + k<T>(lw[m])) - h[j]);
    }
  }

  T dev = k<T>(0.0);
  for (std::size_t j = 0; j < g; ++j)
    dev = dev - k<T>(2.0) * (((h[j] - scalar::ln(scratch.blocks[j])) + scalar::ln(sums[j])) +
                             k<T>(-detail::kHalfLnPi));
  return detail::mend(dev);
}

template <scalar::Scalar T>
void cluster_node_sum(const NodeSumContext<T>& ctx, const ClusterRowIndex& index, std::size_t j,
                      T* out) {
  using detail::k;
  const std::size_t q = ctx.q;
  const auto pair = family::detail::pair_of(ctx.family);
  const T* lj = ctx.factors.data() + j * q * q;
  const T* uj = ctx.modes.data() + j * q;
  const std::span<const std::uint32_t> rows = index.rows_of(j);
  T acc = k<T>(0.0);
  for (std::size_t p = 0; p < ctx.n_points; ++p) {
    const T* z = ctx.grid.data() + p * (q + 1);
    // v = L_j^-T z, last coordinate first.
    std::array<T, 3> v{};
    for (std::size_t r = q; r-- > 0;) {
      T t = z[r];
      for (std::size_t c = r + 1; c < q; ++c) t = t - lj[c * q + r] * v[c];
      v[r] = t / lj[r * q + r];
    }
    std::array<T, 3> b{};
    for (std::size_t r = 0; r < q; ++r) b[r] = uj[r] + v[r] * k<T>(detail::kSqrt2);
    std::array<T, 3> cb{};
    for (std::size_t r = 0; r < q; ++r) {
      T t = k<T>(0.0);
      for (std::size_t m = 0; m <= r; ++m) t = t + ctx.lambda[r * q + m] * b[m];
      cb[r] = t;
    }
    T h = k<T>(0.0);
    for (std::size_t r = 0; r < q; ++r) h = h + b[r] * (b[r] * k<T>(-0.5));
    for (const std::uint32_t i : rows) {
      T eta = cb[0] + ctx.eta_fixed[i];
      for (std::size_t r = 1; r < q; ++r) eta = eta + cb[r] * k<T>(ctx.slopes[i * (q - 1) + r - 1]);
      h = h - detail::half_row_deviance(ctx.family, pair, ctx.shape, ctx.y[i],
                                        ctx.prior_weights[i], eta);
    }
    acc = acc + scalar::exp((z[q] + h) - ctx.mode_terms[j]);
  }
  *out = acc;
}

template <scalar::Scalar T>
T agq_deviance_vec(const deviance::BlockedInputs& in, std::span<const T> theta, std::span<T> beta,
                   workspace::PirlsScratch<T>& scratch, pirls::DualStep<T>* step,
                   std::uint8_t nagq, const ClusterRowIndex* row_index, bool generic_only) {
  using detail::k;
  const std::size_t q = in.groupings == nullptr ? 0 : in.groupings->q;
  detail::check_shape(in, nagq, q, scratch.agq_work.size());
  if (q < 2) throw Fault("agq_deviance_vec: q=" + std::to_string(q) + " below 2");
  if (!detail::solve_modes<T>(in, theta, beta, scratch, step)) return detail::failed<T>();

  const std::size_t g = in.groupings->n_groups;
  const GhRule rule = gh_rule(nagq);
  std::size_t points = 1;
  for (std::size_t d = 0; d < q; ++d) points *= nagq;
  std::span<T> work(scratch.agq_work);
  std::span<T> h = work.subspan(0, g);
  std::span<T> sums = work.subspan(g, g);
  std::span<T> grid = work.subspan(2 * g, (q + 1) * points);
  std::array<double, kGhMaxNodes> ln_w{};
  for (std::size_t m = 0; m < nagq; ++m) ln_w[m] = std::log(rule.weights[m]);
  for (std::size_t p = 0; p < points; ++p) {
    std::size_t rest = p;
    double lw = 0.0;
    for (std::size_t d = 0; d < q; ++d) {
      const std::size_t m = rest % nagq;
      rest /= nagq;
      grid[p * (q + 1) + d] = k<T>(rule.nodes[m]);
      lw = lw + (rule.nodes[m] * rule.nodes[m] + ln_w[m]);
    }
    grid[p * (q + 1) + q] = k<T>(lw);
  }
  detail::mode_terms<T>(in, scratch, q, h);
  for (std::size_t j = 0; j < g; ++j) sums[j] = k<T>(0.0);

  std::optional<ClusterRowIndex> temporary;
  if (row_index == nullptr) {
    temporary = ClusterRowIndex::build(in.cluster_ids.first(in.n), g);
    row_index = &*temporary;
  }
  const NodeSumContext<T> ctx{in.family,       in.shape,  q,          points,
                              grid,            scratch.u, scratch.blocks, scratch.lambda,
                              scratch.eta_fixed, in.slopes, in.y,     in.prior_weights,
                              h};
  bool summed = false;
  if constexpr (std::is_same_v<T, double>) {
    const agq_fast::Route route = agq_fast::route_of(in.family);
    if (!generic_only && (route == agq_fast::Route::Bounded || route == agq_fast::Route::Unbounded)) {
      double zmax = 0.0;
      for (const double z : rule.nodes) zmax = std::max(zmax, std::fabs(z));
      const agq_fast::VectorInputs vin{in.family,
                                       in.shape,
                                       q,
                                       std::span<const double>(scratch.eta).first(in.n),
                                       std::span<const double>(scratch.mu).first(in.n),
                                       in.y,
                                       in.prior_weights,
                                       std::span<const double>(scratch.eta_fixed).first(in.n),
                                       in.slopes,
                                       scratch.u,
                                       scratch.blocks,
                                       scratch.lambda,
                                       grid,
                                       points,
                                       zmax,
                                       in.n,
                                       g};
      agq_fast::vector_sums(vin, *row_index, scratch.agq_values, sums);
      summed = true;
    }
  }
  if (!summed)
    for (std::size_t j = 0; j < g; ++j) cluster_node_sum<T>(ctx, *row_index, j, &sums[j]);

  T dev = k<T>(0.0);
  for (std::size_t j = 0; j < g; ++j) {
    T ld = k<T>(0.0);
    for (std::size_t c = 0; c < q; ++c) ld = ld - scalar::ln(scratch.blocks[j * q * q + c * q + c]);
    dev = dev - k<T>(2.0) * (((ld + h[j]) + scalar::ln(sums[j])) -
                             k<T>(static_cast<double>(q) * detail::kHalfLnPi));
  }
  return detail::mend(dev);
}

}  // namespace veltra::glmm::agq
