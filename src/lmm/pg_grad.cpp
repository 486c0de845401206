#include "lmm/pg_grad.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <utility>

#include "fault.h"

namespace veltra::lmm::pg_grad {
namespace {

constexpr std::size_t Q8 = MAX_PRIMARY_Q;

// S += sum over the chunk's groups of L_g^-T N_g L_g^-1, the block size fixed at compile time
// so that the small products unroll. v holds the reduced residuals (q per group); w the REML
// columns W (p per reduced row; null under ML).
template <std::size_t Q>
void accumulate_chunk(const double* factors, std::size_t ng, const double* v, const double* w,
                      std::size_t p, double kappa, double* S) {
  for (std::size_t gi = 0; gi < ng; ++gi) {
    const double* va = v + gi * Q;
    double N[Q][Q];
#pragma GCC unroll 8
    for (std::size_t a = 0; a < Q; ++a)
#pragma GCC unroll 8
      for (std::size_t b = 0; b <= a; ++b) {
        double x = (a == b ? 1.0 : 0.0) - kappa * va[a] * va[b];
        if (w != nullptr) {
          const double* wa = w + (gi * Q + a) * p;
          const double* wb = w + (gi * Q + b) * p;
          for (std::size_t k = 0; k < p; ++k) x -= wa[k] * wb[k];
        }
        N[a][b] = x;
        N[b][a] = x;
      }
    // T = L_g^-1 (lower); L_g(i, j) at i*Q + j.
    const double* L = factors + gi * Q * Q;
    double T[Q][Q] = {};
#pragma GCC unroll 8
    for (std::size_t j = 0; j < Q; ++j) {
      T[j][j] = 1.0 / L[j * Q + j];
#pragma GCC unroll 8
      for (std::size_t i = j + 1; i < Q; ++i) {
        double x = 0.0;
        for (std::size_t k = j; k < i; ++k) x -= L[i * Q + k] * T[k][j];
        T[i][j] = x / L[i * Q + i];
      }
    }
    // NT = N T; S += T' NT.
    double NT[Q][Q];
#pragma GCC unroll 8
    for (std::size_t a = 0; a < Q; ++a)
#pragma GCC unroll 8
      for (std::size_t j = 0; j < Q; ++j) {
        double x = 0.0;
        for (std::size_t b = j; b < Q; ++b) x += N[a][b] * T[b][j];
        NT[a][j] = x;
      }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Q; ++i)
#pragma GCC unroll 8
      for (std::size_t j = 0; j < Q; ++j) {
        double x = 0.0;
        for (std::size_t a = i; a < Q; ++a) x += T[a][i] * NT[a][j];
        S[i * Q8 + j] += x;
      }
  }
}

template <std::size_t... Qs>
void accumulate_dispatch(std::size_t q, const double* factors, std::size_t ng, const double* v,
                         const double* w, std::size_t p, double kappa, double* S,
                         std::index_sequence<Qs...>) {
  ((q == Qs + 1 ? (accumulate_chunk<Qs + 1>(factors, ng, v, w, p, kappa, S), true) : false) || ...);
}

}  // namespace

bool pg_gradient(const kernel::LmmSuffStats& suff, LmmFitScratch& sc, std::span<double> out) {
  const std::size_t q = suff.groupings.q;
  const std::size_t m = suff.xy_dim;
  const std::size_t p = m - 1;
  const std::size_t n = suff.n_rows;
  const std::size_t G = sc.n_regressions;
  if (G > 0 && (q < 1 || q > Q8))
    throw Fault("internal error: entered unreachable code: the route admits q ≤ MAX_PRIMARY_Q = 8");
  const std::size_t n_out = q * (q + 1) / 2;
  if (out.size() < n_out || sc.grad_beta.size() < p || sc.lambda_t.size() < q * q) throw Fault("pg_gradient: buffer too short");
  const auto& F = sc.xy_factor;
  auto f = [&F](std::size_t i, std::size_t j) {
    return F(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
  // beta from the last row of F: L_X' beta = l_yX.
  double* beta = sc.grad_beta.data();
  for (std::size_t k = p; k-- > 0;) {
    const double fkk = f(k, k);
    if (!(fkk > 0.0)) return false;
    double v = f(p, k);
    for (std::size_t j = k + 1; j < p; ++j) v -= f(j, k) * beta[j];
    beta[k] = v / fkk;
  }
  const double r = f(p, p);
  if (!(r > 0.0)) return false;
  const bool reml = sc.criterion == static_cast<std::uint8_t>(Criterion::Reml);
  const std::size_t nu = reml ? (n > p ? n - p : 0) : n;
  const double kappa = static_cast<double>(nu) / (r * r);

  double S[Q8 * Q8] = {};
  if (G > 0) {
    if (sc.grad_resid.size() < std::min(G, GRAD_CHUNK_GROUPS) * q ||
        (reml && sc.grad_w.size() < p * std::min(G, GRAD_CHUNK_GROUPS) * q) ||
        sc.group_factors.size() < q * q * G || sc.fam_solved.size() < m * q * G)
      throw Fault("pg_gradient: scratch too small for one chunk");
    double* v = sc.grad_resid.data();
    double* w = sc.grad_w.data();
    for (std::size_t g0 = 0; g0 < G; g0 += GRAD_CHUNK_GROUPS) {
      const std::size_t ng = std::min(GRAD_CHUNK_GROUPS, G - g0);
      const std::size_t nrows = ng * q;
      // Reduced row (g*q + a, k) is entry k of column a of group g's solved block (leading dim m).
      for (std::size_t row = 0; row < nrows; ++row) {
        const double* red = sc.fam_solved.data() + (g0 * q + row) * m;
        double vr = red[p];
        for (std::size_t k = 0; k < p; ++k) vr -= red[k] * beta[k];
        v[row] = vr;
        if (reml)
          for (std::size_t k = 0; k < p; ++k) w[row * p + k] = red[k];
      }
      if (reml && p > 0) {
        // W <- L_X^-1 W, every column of the chunk (forward substitution, sequential).
        const double* fx = F.data();
        const auto ld = static_cast<std::size_t>(F.rows());
        for (std::size_t col = 0; col < nrows; ++col) {
          double* wc = w + col * p;
          for (std::size_t i = 0; i < p; ++i) {
            double x = wc[i];
            for (std::size_t k = 0; k < i; ++k) x -= fx[k * ld + i] * wc[k];
            wc[i] = x / fx[i * ld + i];
          }
        }
      }
      accumulate_dispatch(q, sc.group_factors.data() + g0 * q * q, ng, v, reml ? w : nullptr, p,
                          kappa, S, std::make_index_sequence<Q8>{});
    }
  }
  // dd/dLambda(i, j) = 2 (S Lambda)(i, j); Lambda(l, j) = lambda_t[l*q + j], zero for l < j.
  std::size_t at = 0;
  const double* lt = sc.lambda_t.data();
  for (std::size_t j = 0; j < q; ++j)
    for (std::size_t i = j; i < q; ++i) {
      double x = 0.0;
      for (std::size_t l = j; l < q; ++l) x += S[i * Q8 + l] * lt[l * q + j];
      out[at++] = 2.0 * x;
    }
  for (double x : out)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace veltra::lmm::pg_grad
