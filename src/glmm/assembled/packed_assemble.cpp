#include "glmm/assembled/packed_assemble.h"

#include <algorithm>
#include <type_traits>

#include "family/family.h"
#include "fault.h"
#include "glmm/assembled/packed_dense.h"
#include "glmm/pirls/packed.h"
#include "glmm/workspace/scratch.h"
#include "linalg/cholesky.h"

namespace veltra::glmm::assembled {
bool own_factor(spec::Family family) {
  const bool poisson = family.tag == spec::FamilyTag::Poisson;
  const bool logit = family.tag == spec::FamilyTag::Binomial && family.link_code() == 0;
  return !(poisson || logit);
}

template <scalar::Scalar T>
bool packed_assemble(const PackedAssemblyInput& in, AssemblyBufs<T>& bufs, std::span<T> out) {
  const std::size_t n = in.n, t = in.t, nu = in.n_modes, nt = in.n_theta, nb = in.n_beta;
  const std::size_t np = nt + nb;
  const spec::Family fam = in.family;
  const bool own = own_factor(fam);
  const bool logit = fam.tag == spec::FamilyTag::Binomial && fam.link_code() == 0;
  const bool noncanonical = family::exact_curvature_differs(fam);
  PackedAsmBufs<T>& pk = bufs.packed;
  const auto need = [](bool ok) {
    if (!ok) throw Fault("packed_assemble: buffer shorter than the shape");
  };
  need(in.groupings != nullptr && out.size() >= np && in.y.size() >= n &&
       in.prior_weights.size() >= n && in.cols.size() >= n * t && (nb == 0 || (in.x.rows >= n && in.x.cols >= nb)));
  need(bufs.grad.size() >= np && bufs.grad_aux.size() >= np && bufs.u_acc.size() >= nu &&
       bufs.u_acc_aux.size() >= nu && bufs.param_u.size() >= np * nu && bufs.u_rhs.size() >= nu);
  need(pk.hh_a.size() >= nu * nu && pk.hh_b.size() >= nu * nu && pk.h_a.size() >= nu &&
       pk.row_k_vals.size() >= n * t && pk.row_a.size() >= n && pk.row_b.size() >= n &&
       pk.row_c.size() >= n && pk.h_b.size() >= nu && pk.k_work.size() >= t &&
       (!own || pk.hh_obs.size() >= nu * nu));

  const T zero = scalar::constant<T>(0.0);
  const T one = scalar::constant<T>(1.0);
  const T two = scalar::constant<T>(2.0);
  const auto cst = [](double v) { return scalar::constant<T>(v); };
  std::fill_n(bufs.grad.begin(), np, zero);
  std::fill_n(bufs.grad_aux.begin(), np, zero);
  std::fill_n(bufs.u_acc.begin(), nu, zero);
  std::fill_n(bufs.u_acc_aux.begin(), nu, zero);
  std::fill_n(bufs.param_u.begin(), np * nu, zero);
  std::fill_n(pk.hh_a.begin(), nu * nu, zero);

  const std::span<const T> m_vals(pk.row_k_vals.data(), n * t);
  const std::span<const T> eta(pk.row_a.data(), n), mu(pk.row_b.data(), n), w(pk.row_c.data(), n);
  const std::span<const T> u(pk.h_b.data(), nu);
  const std::uint32_t* cols = in.cols.data();
  for (std::size_t i = 0; i < n * t; ++i) need(cols[i] < nu);

  // A = I + sum_i W_i z_i z_i', both triangles.
  for (std::size_t i = 0; i < n; ++i) {
    const T* m = m_vals.data() + i * t;
    const std::uint32_t* c = cols + i * t;
    for (std::size_t k = 0; k < t; ++k) {
      const T wm = w[i] * m[k];
      for (std::size_t l = 0; l < t; ++l) pk.hh_a[c[l] + nu * c[k]] += wm * m[l];
    }
  }
  for (std::size_t j = 0; j < nu; ++j) pk.hh_a[j * nu + j] += one;
  const std::span<T> a_factor(pk.hh_a.data(), nu * nu);
  // With the primary clusters' modes (c + k G) eliminated first, A = [D B; B' T] with D block
  // diagonal, and the entries of A^-1 the rows read come from the tail's Schur complement alone.
  const lmm::LmmGroupings& gr = *in.groupings;
  const std::size_t gq = gr.q, gn = gr.n_groups, nd = gq * gn;
  const std::size_t ntl = nd < nu ? nu - nd : 0;
  // Over doubles the factor of A is kept for the callers' solves (the Hessian's mode
  // sensitivities), so the elimination serves the dual instances only.
  const bool schur = !std::is_same_v<T, double> && !own && !gr.nested && nd > 0 && ntl > 0 &&
                     ntl * ntl + nd * ntl + gn * gq * gq + gq * gq <= nu * nu;
  T* hb = pk.hh_b.data();
  T* sinv = hb;                     // ntl x ntl
  T* pdt = hb + ntl * ntl;          // nd x ntl: (A^-1)(primary i, tail j)
  T* pdd = pdt + nd * ntl;          // gn blocks gq x gq: (A^-1) within a cluster
  T* tmp = pdd + gn * gq * gq;      // gq x gq
  T* ha = pk.hh_a.data();
  const auto is_zero = [](const T& v) {
    if constexpr (std::is_same_v<T, double>) {
      return v == 0.0;
    } else {
      if (v.val != 0.0) return false;
      for (double g : v.grad)
        if (g != 0.0) return false;
      return true;
    }
  };
  // K(i, j) = (D^-1 B)(i, j) is kept where B' was, at (nd + j) nu + i.
  const auto kat = [&](std::size_t i, std::size_t j) -> T& { return ha[(nd + j) * nu + i]; };
  if (schur) {
    for (std::size_t c = 0; c < gn; ++c) {
      for (std::size_t k = 0; k < gq; ++k)
        for (std::size_t l = 0; l < gq; ++l) tmp[k * gq + l] = ha[(c + k * gn) * nu + c + l * gn];
      if (!blocked_chol(tmp, gq)) return false;
      blocked_inverse(tmp, gq);
      T* dinv = pdd + c * gq * gq;
      for (std::size_t k = 0; k < gq; ++k)
        for (std::size_t l = 0; l < gq; ++l) dinv[k * gq + l] = k >= l ? tmp[k * gq + l] : tmp[l * gq + k];
      // D_c^-1 also replaces D_c in A (read nowhere else), for the adjoint solve below.
      for (std::size_t k = 0; k < gq; ++k)
        for (std::size_t l = 0; l < gq; ++l) ha[(c + k * gn) * nu + c + l * gn] = dinv[k * gq + l];
      for (std::size_t j = 0; j < ntl; ++j) {
        for (std::size_t k = 0; k < gq; ++k) {
          T s = zero;
          for (std::size_t l = 0; l < gq; ++l) s += dinv[k * gq + l] * ha[(c + l * gn) * nu + nd + j];
          kat(c + k * gn, j) = s;
        }
      }
      // T - sum_k B(i_k, .)' K(i_k, .) over the tail columns the cluster touches.
      for (std::size_t k = 0; k < gq; ++k) {
        const std::size_t i = c + k * gn;
        const T* brow = ha + i * nu + nd;
        for (std::size_t j1 = 0; j1 < ntl; ++j1) {
          if (is_zero(brow[j1])) continue;
          T* srow = ha + (nd + j1) * nu + nd;
          for (std::size_t j2 = 0; j2 < ntl; ++j2) {
            const T& kv = kat(i, j2);
            if (!is_zero(kv)) srow[j2] -= brow[j1] * kv;
          }
        }
      }
    }
    for (std::size_t j1 = 0; j1 < ntl; ++j1)
      for (std::size_t j2 = 0; j2 < ntl; ++j2) sinv[j1 * ntl + j2] = ha[(nd + j1) * nu + nd + j2];
    if (!blocked_chol(sinv, ntl)) return false;
    blocked_inverse(sinv, ntl);
    for (std::size_t i = 0; i < ntl; ++i)
      for (std::size_t j = 0; j < i; ++j) sinv[j * ntl + i] = sinv[i * ntl + j];
    for (std::size_t i = 0; i < nd; ++i) {
      T* prow = pdt + i * ntl;
      std::fill_n(prow, ntl, zero);
      for (std::size_t j1 = 0; j1 < ntl; ++j1) {
        const T& kv = kat(i, j1);
        if (is_zero(kv)) continue;
        const T* srow = sinv + j1 * ntl;
        for (std::size_t j2 = 0; j2 < ntl; ++j2) prow[j2] -= kv * srow[j2];
      }
    }
    for (std::size_t c = 0; c < gn; ++c) {
      T* blk = pdd + c * gq * gq;
      for (std::size_t k = 0; k < gq; ++k)
        for (std::size_t l = 0; l < gq; ++l) {
          const T* prow = pdt + (c + k * gn) * ntl;
          T s = blk[k * gq + l];
          for (std::size_t j = 0; j < ntl; ++j) s -= prow[j] * kat(c + l * gn, j);
          blk[k * gq + l] = s;
        }
    }
  } else {
    if (!blocked_chol(a_factor.data(), nu)) return false;
    // A^-1 from the factor (a third of the work of unit solves), mirrored into the upper
    // triangle so that column j at j nu and row j read the same.
    std::copy_n(pk.hh_a.begin(), nu * nu, pk.hh_b.begin());
    blocked_inverse(pk.hh_b.data(), nu);
    for (std::size_t i = 0; i < nu; ++i)
      for (std::size_t j = 0; j < i; ++j) pk.hh_b[j * nu + i] = pk.hh_b[i * nu + j];
  }
  // (A^-1)(a, b) for modes a and b of one row.
  const auto ainv = [&](std::size_t a, std::size_t b) -> const T& {
    if (!schur) return hb[a * nu + b];
    if (a >= nd && b >= nd) return sinv[(a - nd) * ntl + (b - nd)];
    if (a < nd && b >= nd) return pdt[a * ntl + (b - nd)];
    if (a >= nd) return pdt[b * ntl + (a - nd)];
    return pdd[(a % gn) * gq * gq + (a / gn) * gq + b / gn];
  };
  if (own) std::fill_n(pk.hh_obs.begin(), nu * nu, zero);

  T* g_dev = bufs.grad.data();
  T* g_ld = bufs.grad_aux.data();
  T* v_dev = bufs.u_acc.data();
  T* v_ld = bufs.u_acc_aux.data();
  T* cross = bufs.param_u.data();
  double* dm = pk.k_work.data();
  for (std::size_t i = 0; i < n; ++i) {
    const T* m = m_vals.data() + i * t;
    const std::uint32_t* c = cols + i * t;
    // Leverage z_i' A^-1 z_i.
    T h = zero;
    for (std::size_t k = 0; k < t; ++k) {
      T s = zero;
      for (std::size_t l = 0; l < t; ++l) s += ainv(c[k], c[l]) * m[l];
      h += m[k] * s;
    }
    const double yi = in.y[i], pw = in.prior_weights[i];
    const T score = logit ? cst(pw) * (cst(yi) - mu[i])
                          : family::row_score(fam, in.shape, yi, pw, eta[i], mu[i]);
    T wd, omega;
    if (noncanonical) {
      wd = family::observed_weight_eta_deriv(fam, in.shape, yi, pw, eta[i], mu[i]);
      omega = w[i];
    } else {
      wd = family::weight_eta_deriv(fam, in.shape, eta[i], mu[i], w[i]);
      omega = family::observed_weight(fam, in.shape, yi, pw, eta[i], mu[i], w[i]);
    }
    const T a = h * wd;
    const T sigma = cst(-2.0) * score;
    const T two_omega = two * omega;
    for (std::size_t j = 0; j < nb; ++j) {
      const T xj = cst(in.x(i, j));
      g_dev[nt + j] += sigma * xj;
      g_ld[nt + j] += a * xj;
    }
    for (std::size_t k = 0; k < t; ++k) {
      v_dev[c[k]] += sigma * m[k];
      v_ld[c[k]] += a * m[k];
      const T om = two_omega * m[k];
      for (std::size_t j = 0; j < nb; ++j) cross[c[k] + nu * (nt + j)] += om * cst(in.x(i, j));
    }
    for (std::size_t th = 0; th < nt; ++th) {
      pirls::packed::packed_m_vals_theta_deriv(*in.groupings, th, in.covariates, i,
                                               std::span<double>(dm, t));
      T delta = zero;  // d eta_i / d theta at fixed u
      for (std::size_t k = 0; k < t; ++k) delta += cst(dm[k]) * u[c[k]];
      T lambda = zero;  // z_i' A^-1 dz_i/dtheta
      for (std::size_t k = 0; k < t; ++k) {
        T s = zero;
        for (std::size_t l = 0; l < t; ++l) s += ainv(c[k], c[l]) * cst(dm[l]);
        lambda += m[k] * s;
      }
      g_dev[th] += sigma * delta;
      g_ld[th] += h * wd * delta + two * w[i] * lambda;
      const T od = two_omega * delta;
      for (std::size_t l = 0; l < t; ++l) cross[c[l] + nu * th] += od * m[l] + sigma * cst(dm[l]);
    }
    if (own) {
      for (std::size_t k = 0; k < t; ++k) {
        const T om = omega * m[k];
        for (std::size_t l = 0; l < t; ++l) pk.hh_obs[c[l] + nu * c[k]] += om * m[l];
      }
    }
  }

  // dD/du at fixed psi: the log-determinant part plus the (residual) penalized-deviance part.
  const std::span<T> z(bufs.u_rhs.data(), nu);
  for (std::size_t j = 0; j < nu; ++j) z[j] = v_ld[j] + (v_dev[j] + two * u[j]);
  std::span<T> h_factor = a_factor;
  if (own) {
    h_factor = std::span<T>(pk.hh_obs.data(), nu * nu);
    for (std::size_t j = 0; j < nu; ++j) h_factor[j * nu + j] += one;
    if (!blocked_chol(h_factor.data(), nu)) return false;
  }
  if (schur) {
    // z_T = S^-1 (r_T - K' r_D), z_D = D^-1 r_D - K z_T.
    T* rhs = pk.h_a.data();
    for (std::size_t j = 0; j < ntl; ++j) {
      T s = z[nd + j];
      for (std::size_t i = 0; i < nd; ++i) s -= kat(i, j) * z[i];
      rhs[j] = s;
    }
    for (std::size_t j = 0; j < ntl; ++j) {
      T s = zero;
      for (std::size_t l = 0; l < ntl; ++l) s += sinv[j * ntl + l] * rhs[l];
      z[nd + j] = s;
    }
    for (std::size_t c = 0; c < gn; ++c) {
      // D_c^-1, kept in A's place of D_c by the elimination.
      for (std::size_t k = 0; k < gq; ++k) {
        T s = zero;
        for (std::size_t l = 0; l < gq; ++l) s += ha[(c + k * gn) * nu + c + l * gn] * z[c + l * gn];
        rhs[ntl + k] = s;
      }
      for (std::size_t k = 0; k < gq; ++k) {
        const std::size_t i = c + k * gn;
        T s = rhs[ntl + k];
        for (std::size_t j = 0; j < ntl; ++j) s -= kat(i, j) * z[nd + j];
        z[i] = s;
      }
    }
  } else {
    workspace::glmm_block_solve<T>(h_factor, nu, z);
  }
  const T half = scalar::constant<T>(0.5);
  for (std::size_t j = 0; j < nu; ++j) z[j] = z[j] * half;
  for (std::size_t k = 0; k < np; ++k) {
    T gk = g_dev[k] + g_ld[k];
    for (std::size_t j = 0; j < nu; ++j) gk -= z[j] * cross[j + nu * k];
    out[k] = gk;
  }
  return true;
}

#define VELTRA_PACKED_ASSEMBLE_INSTANCE(T) VELTRA_PACKED_ASSEMBLE_DECL(, T)
VELTRA_PACKED_ASSEMBLE_INSTANCE(double)
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_PACKED_ASSEMBLE_INSTANCE)
#undef VELTRA_PACKED_ASSEMBLE_INSTANCE

}  // namespace veltra::glmm::assembled
