#include "glmm/agq/gradient.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>

#include "family/family.h"
#include "fault.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::agq_gradient {
namespace {

enum class Kind { Logit, Log, Probit };

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Per unit prior weight: the log-likelihood (up to terms free of eta) and the score at a node.
struct RowNode {
  double ell, score;
};

// The probit row's node terms from its two sides (each read only where its coefficient is
// not zero).
RowNode probit_node(double y, const std::array<double, 4>& up, const std::array<double, 4>& down) {
  double ell = 0.0, score = 0.0;
  if (y > 0.0) {
    ell += y * up[0];
    score += y * up[1];
  }
  if (y < 1.0) {
    ell += (1.0 - y) * down[0];
    score -= (1.0 - y) * down[1];
  }
  return {ell, score};
}

// w l(eta) and its first three eta-derivatives at a mode; for probit and log rows also the node
// terms at eta (node_terms' values: the same functions of the same eta), which the rule's node
// at 0, where the linear predictor is the mode's, reads.
struct RowDerivs {
  double d1, d2, d3;
  RowNode at_mode{0.0, 0.0};
};

RowDerivs mode_derivs(Kind kind, double y, double w, double eta) {
  switch (kind) {
    case Kind::Logit: {
      const double mu = 1.0 / (1.0 + std::exp(-eta));
      const double d2 = -w * mu * (1.0 - mu);
      return {w * (y - mu), d2, (1.0 - 2.0 * mu) * d2};
    }
    case Kind::Log: {
      const double mu = std::exp(eta);
      return {w * (y - mu), -w * mu, -w * mu, {y * eta - mu, y - mu}};
    }
    case Kind::Probit: {
      // A side whose coefficient is zero is never evaluated: y = 0 or 1 never multiplies zero by
      // an infinite logarithm far in the tail.
      double a1 = 0.0, a2 = 0.0, a3 = 0.0;
      std::array<double, 4> up{}, down{};
      if (y > 0.0) {
        up = family::probit_side<double>(eta);
        a1 = y * up[1];
        a2 = y * up[2];
        a3 = y * up[3];
      }
      if (y < 1.0) {
        down = family::probit_side<double>(-eta);
        a1 -= (1.0 - y) * down[1];
        a2 += (1.0 - y) * down[2];
        a3 -= (1.0 - y) * down[3];
      }
      return {w * a1, w * a2, w * a3, probit_node(y, up, down)};
    }
  }
  return {0.0, 0.0, 0.0};
}

RowNode node_terms(Kind kind, double y, double eta) {
  switch (kind) {
    case Kind::Logit: {
      // One exponential serves both: e = e^-|eta|, ln(1 + e^eta) = max(eta, 0) + log1p(e),
      // and the mean 1 / (1 + e) above zero, e / (1 + e) at or below it.
      const double e = std::exp(-std::fabs(eta));
      const double log1p_exp_eta = eta > 0.0 ? eta + std::log1p(e) : std::log1p(e);
      const double mu = eta > 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
      return {y * eta - log1p_exp_eta, y - mu};
    }
    case Kind::Log: {
      const double mu = std::exp(eta);
      return {y * eta - mu, y - mu};
    }
    case Kind::Probit: {
      // The node reads ln Phi and lambda of each side only.
      constexpr unsigned kParts = family::detail::kLnPhi | family::detail::kLambda;
      std::array<double, 4> up{}, down{};
      if (y > 0.0) up = family::detail::probit_side_parts<kParts>(eta);
      if (y < 1.0) down = family::detail::probit_side_parts<kParts>(-eta);
      return probit_node(y, up, down);
    }
  }
  return {0.0, 0.0};
}

}  // namespace

AgqGd AgqGd::for_shape(std::size_t n_beta, std::uint8_t nagq) {
  const agq::GhRule rule = agq::gh_rule(nagq);
  AgqGd gd;
  AgqGradScratch& s = gd.scratch;
  const std::size_t k = nagq;
  s.curv_x.assign(n_beta, 0.0);
  s.third_x.assign(n_beta, 0.0);
  s.mode_deriv.assign(n_beta + 1, 0.0);
  s.log_scale_deriv.assign(n_beta + 1, 0.0);
  s.node_score_x.assign(k * n_beta, 0.0);
  s.node_score.assign(k, 0.0);
  s.node_log.assign(k, 0.0);
  s.node_b.assign(k, 0.0);
  s.node_log_weight.resize(k);
  for (std::size_t m = 0; m < k; ++m)
    s.node_log_weight[m] = std::log(rule.weights[m]) + rule.nodes[m] * rule.nodes[m];
  s.n_beta = n_beta;
  s.nagq = k;
  return gd;
}

bool covers(const workspace::GlmmWorkspace& ws) {
  if (ws.nagq < 2 || ws.groupings.q != 1 || ws.layout != workspace::kLayoutBlocked ||
      ws.groupings.n_extra() != 0)
    return false;
  const auto tag = static_cast<spec::FamilyTag>(ws.family);
  return tag == spec::FamilyTag::Poisson ||
         (tag == spec::FamilyTag::Binomial && (ws.link == 0 || ws.link == 1));
}

bool assemble(std::uint8_t family, std::uint8_t link, std::size_t n_clusters,
              const workspace::PirlsScratch<double>& pirls, std::span<const double> prior_weights,
              linalg::MatView design, std::span<const double> y,
              const agq::ClusterRowIndex& index, std::span<const double> theta,
              AgqGradScratch& s, std::span<double> out) {
  Kind kind = Kind::Log;
  double lo = -kInf, hi = kInf;
  const auto tag = static_cast<spec::FamilyTag>(family);
  if (tag == spec::FamilyTag::Poisson) {
    kind = Kind::Log;
    lo = -700.0;
    hi = 700.0;
  } else if (tag == spec::FamilyTag::Binomial && link == 0) {
    kind = Kind::Logit;
  } else if (tag == spec::FamilyTag::Binomial && link == 1) {
    kind = Kind::Probit;
  } else {
    throw Fault("assemble: covers_shape() holds");
  }
  const agq::GhRule rule = agq::gh_rule(static_cast<std::uint8_t>(s.nagq));
  const std::size_t p = s.n_beta;
  const std::size_t nk = s.nagq;
  if (out.size() < p + 1 || theta.empty() || design.cols < p || index.n_clusters() < n_clusters ||
      pirls.u.size() < n_clusters || s.node_log_weight.size() < nk || s.node_score_x.size() < nk * p)
    throw Fault("assemble: buffers shorter than the shape");
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p + 1), 0.0);
  if (n_clusters == 0) return true;

  const double th = theta[0];
  // The rule's node at 0 (odd rules hold an exact 0.0) puts every row at its mode's linear
  // predictor: its terms are those the mode stage computed, kept per row for clusters of at
  // most kKeptRows rows (larger clusters evaluate that node like the others).
  constexpr std::size_t kKeptRows = 256;
  std::array<RowNode, kKeptRows> kept;
  const bool keeps = kind != Kind::Logit;
  bool in_range = true;
  auto mark = [&](double eta) {
    if (eta <= lo || eta >= hi) in_range = false;
  };
  for (std::size_t j = 0; j < n_clusters; ++j) {
    const std::span<const std::uint32_t> rows = index.rows_of(j);
    const double u = pirls.u[j];

    // The mode stage: curvature and third derivative at the mode, with their column sums.
    std::fill(s.curv_x.begin(), s.curv_x.end(), 0.0);
    std::fill(s.third_x.begin(), s.third_x.end(), 0.0);
    double s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const bool keep = keeps && rows.size() <= kKeptRows;
    std::size_t at = 0;
    for (const std::uint32_t i : rows) {
      const double eta = th * u + pirls.eta_fixed[i];
      mark(eta);
      const RowDerivs d = mode_derivs(kind, y[i], prior_weights[i], eta);
      if (keep) kept[at++] = d.at_mode;
      s1 += d.d1;
      s2 += d.d2;
      s3 += d.d3;
      for (std::size_t m = 0; m < p; ++m) {
        const double x = design(i, m);
        s.curv_x[m] += d.d2 * x;
        s.third_x[m] += d.d3 * x;
      }
    }
    const double h = 1.0 - th * th * s2;
    s.mode_deriv[0] = (s1 + th * u * s2) / h;
    s.log_scale_deriv[0] =
        0.5 * (th * th * u * s3 + 2.0 * th * s2 + th * th * th * s3 * s.mode_deriv[0]) / h;
    for (std::size_t m = 0; m < p; ++m) {
      s.mode_deriv[m + 1] = th * s.curv_x[m] / h;
      s.log_scale_deriv[m + 1] = 0.5 * (th * th * s.third_x[m] + th * th * th * s3 * s.mode_deriv[m + 1]) / h;
    }

    // The node stage: each node's log integrand, score and score by column.
    const double c = (1.0 / std::sqrt(h)) * kSqrt2;
    double top = -kInf;
    for (std::size_t k = 0; k < nk; ++k) {
      const double b = u + c * rule.nodes[k];
      s.node_b[k] = b;
      double* sx = s.node_score_x.data() + k * p;
      std::fill(sx, sx + p, 0.0);
      double psi = -0.5 * b * b;
      double t = 0.0;
      // b is u itself, bit for bit, at the node 0 (with c finite): every row's eta is then the
      // mode stage's.
      const bool at_mode =
          keep && std::bit_cast<std::uint64_t>(b) == std::bit_cast<std::uint64_t>(u);
      std::size_t row = 0;
      for (const std::uint32_t i : rows) {
        const double eta = th * b + pirls.eta_fixed[i];
        mark(eta);
        const RowNode r = at_mode ? kept[row++] : node_terms(kind, y[i], eta);
        const double w = prior_weights[i];
        psi += w * r.ell;
        t += w * r.score;
        for (std::size_t m = 0; m < p; ++m) sx[m] += w * r.score * design(i, m);
      }
      s.node_score[k] = t;
      s.node_log[k] = psi + s.node_log_weight[k];
      top = std::fmax(top, s.node_log[k]);
    }
    double total = 0.0;
    for (std::size_t k = 0; k < nk; ++k) total += std::exp(s.node_log[k] - top);
    const double lse = top + std::log(total);
    // Each node's share of the cluster's integral, the same for every parameter.
    std::array<double, agq::kGhMaxNodes> share;
    for (std::size_t k = 0; k < nk; ++k) share[k] = std::exp(s.node_log[k] - lse);

    // d/dP of ln(1/L_j) + ln sum_k exp(psi_k): the node positions move along with the mode
    // and the scale, the integrand moves with the parameter at a fixed node.
    for (std::size_t par = 0; par <= p; ++par) {
      double g = s.log_scale_deriv[par];
      for (std::size_t k = 0; k < nk; ++k) {
        const double pi = share[k];
        const double direct =
            par == 0 ? s.node_b[k] * s.node_score[k] : s.node_score_x[k * p + par - 1];
        const double move = s.mode_deriv[par] + s.log_scale_deriv[par] * c * rule.nodes[k];
        g += pi * (direct + (th * s.node_score[k] - s.node_b[k]) * move);
      }
      out[par] -= 2.0 * g;
    }
  }
  return in_range;
}

}  // namespace veltra::glmm::agq_gradient
