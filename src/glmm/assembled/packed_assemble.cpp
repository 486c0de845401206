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

std::size_t dual_block_modes(const lmm::LmmGroupings& g, spec::Family family, std::size_t n_modes) {
  const std::size_t gq = g.q, gn = g.n_groups, nd = gq * gn, ntl = nd < n_modes ? n_modes - nd : 0;
  const bool eliminate = !own_factor(family) && !g.nested && nd > 0 && ntl > 0 &&
                         ntl * ntl + nd * ntl + gn * gq * gq + gq * gq <= n_modes * n_modes;
  return eliminate ? ntl : n_modes;
}

namespace {

void need(bool ok) {
  if (!ok) throw Fault("packed_assemble: buffer shorter than the shape");
}

template <scalar::Scalar T>
void check_shape(const PackedAssemblyInput& in, const AssemblyBufs<T>& bufs, std::size_t out_size) {
  const std::size_t n = in.n, t = in.t, nu = in.n_modes, nb = in.n_beta;
  const std::size_t np = in.n_theta + nb;
  const bool own = own_factor(in.family);
  const PackedAsmBufs<T>& pk = bufs.packed;
  need(in.groupings != nullptr && out_size >= np && in.y.size() >= n &&
       in.prior_weights.size() >= n && in.cols.size() >= n * t && (nb == 0 || (in.x.rows >= n && in.x.cols >= nb)));
  need(bufs.grad.size() >= np && bufs.grad_aux.size() >= np && bufs.u_acc.size() >= nu &&
       bufs.u_acc_aux.size() >= nu && bufs.param_u.size() >= np * nu && bufs.u_rhs.size() >= nu);
  need(pk.hh_a.size() >= nu * nu && pk.hh_b.size() >= nu * nu && pk.h_a.size() >= nu &&
       pk.row_k_vals.size() >= n * t && pk.row_a.size() >= n && pk.row_b.size() >= n &&
       pk.row_c.size() >= n && pk.h_b.size() >= nu && pk.k_work.size() >= t &&
       (!own || pk.hh_obs.size() >= nu * nu));
  for (std::size_t i = 0; i < n * t; ++i) need(in.cols[i] < nu);
}

// Zero in the value and in every derivative slot: only such entries may be skipped.
template <scalar::Scalar T>
bool is_zero(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return v == 0.0;
  } else {
    if (v.val != 0.0) return false;
    for (double g : v.grad)
      if (g != 0.0) return false;
    return true;
  }
}

// One packed assembly: the system A, the entries of A^-1 the rows read, the pass over the rows
// and the adjoint solve, sharing the shape and the buffers' views.
//
// With the primary clusters' modes (c + k G) eliminated first, A = [D B; B' T] with D block
// diagonal, and the entries of A^-1 the rows read come from the tail's Schur complement alone.
// Over doubles the factor of A is kept for the callers' solves (the Hessian's mode
// sensitivities), so the elimination serves the dual instances only.
template <scalar::Scalar T>
class PackedPass {
 public:
  PackedPass(const PackedAssemblyInput& in, AssemblyBufs<T>& bufs)
      : in_(in), bufs_(bufs), pk_(bufs.packed), n_(in.n), t_(in.t), nu_(in.n_modes), nt_(in.n_theta),
        nb_(in.n_beta), np_(nt_ + nb_), own_(own_factor(in.family)),
        logit_(in.family.tag == spec::FamilyTag::Binomial && in.family.link_code() == 0),
        noncanonical_(family::exact_curvature_differs(in.family)), cols_(in.cols.data()),
        gq_(in.groupings->q), gn_(in.groupings->n_groups), nd_(gq_ * gn_), ntl_(nd_ < nu_ ? nu_ - nd_ : 0),
        schur_(!std::is_same_v<T, double> && dual_block_modes(*in.groupings, in.family, nu_) < nu_),
        ha_(pk_.hh_a.data()), hb_(pk_.hh_b.data()), sinv_(hb_), pdt_(hb_), pdd_(hb_), tmp_(hb_) {
    if (schur_) {
      pdt_ = hb_ + ntl_ * ntl_;
      pdd_ = pdt_ + nd_ * ntl_;
      tmp_ = pdd_ + gn_ * gq_ * gq_;
    }
  }

  void zero_accumulators() {
    const T zero = scalar::constant<T>(0.0);
    std::fill_n(bufs_.grad.begin(), np_, zero);
    std::fill_n(bufs_.grad_aux.begin(), np_, zero);
    std::fill_n(bufs_.u_acc.begin(), nu_, zero);
    std::fill_n(bufs_.u_acc_aux.begin(), nu_, zero);
    std::fill_n(bufs_.param_u.begin(), np_ * nu_, zero);
    std::fill_n(pk_.hh_a.begin(), nu_ * nu_, zero);
  }

  // A = I + sum_i W_i z_i z_i', both triangles.
  void build_system() {
    const T* w = pk_.row_c.data();
    for (std::size_t i = 0; i < n_; ++i) {
      const T* m = row_values(i);
      const std::uint32_t* c = cols_ + i * t_;
      for (std::size_t k = 0; k < t_; ++k) {
        const T wm = w[i] * m[k];
        for (std::size_t l = 0; l < t_; ++l) pk_.hh_a[c[l] + nu_ * c[k]] += wm * m[l];
      }
    }
    for (std::size_t j = 0; j < nu_; ++j) pk_.hh_a[j * nu_ + j] += scalar::constant<T>(1.0);
  }

  // The entries of A^-1 the rows read; false when A is not positive definite.
  bool invert() {
    if (!schur_) return invert_whole();
    for (std::size_t c = 0; c < gn_; ++c)
      if (!eliminate_cluster(c)) return false;
    if (!invert_schur_complement()) return false;
    primary_entries();
    return true;
  }

  void zero_observed_system() {
    if (own_) std::fill_n(pk_.hh_obs.begin(), nu_ * nu_, scalar::constant<T>(0.0));
  }

  // The row's terms of g1, g2, v1, v2, C and, for the own-factor pairs, of H_o.
  void add_row(std::size_t i) {
    const Row r = row_weights(i);
    fixed_and_mode_terms(r);
    for (std::size_t th = 0; th < nt_; ++th) theta_term(r, th);
    if (own_) {
      for (std::size_t k = 0; k < t_; ++k) {
        const T om = r.omega * r.m[k];
        for (std::size_t l = 0; l < t_; ++l) pk_.hh_obs[r.c[l] + nu_ * r.c[k]] += om * r.m[l];
      }
    }
  }

  // z = half H_s^-1 dD/du, dD/du at fixed psi being the log-determinant part plus the (residual)
  // penalized-deviance part; false when the own system is not positive definite.
  bool solve_modes() {
    const T one = scalar::constant<T>(1.0);
    const T two = scalar::constant<T>(2.0);
    const T* u = pk_.h_b.data();
    const std::span<T> z(bufs_.u_rhs.data(), nu_);
    for (std::size_t j = 0; j < nu_; ++j) z[j] = bufs_.u_acc_aux[j] + (bufs_.u_acc[j] + two * u[j]);
    std::span<T> h_factor(pk_.hh_a.data(), nu_ * nu_);
    if (own_) {
      h_factor = std::span<T>(pk_.hh_obs.data(), nu_ * nu_);
      for (std::size_t j = 0; j < nu_; ++j) h_factor[j * nu_ + j] += one;
      if (!blocked_chol(h_factor.data(), nu_)) return false;
    }
    if (schur_) {
      schur_solve(z);
    } else {
      workspace::glmm_block_solve<T>(h_factor, nu_, z);
    }
    const T half = scalar::constant<T>(0.5);
    for (std::size_t j = 0; j < nu_; ++j) z[j] = z[j] * half;
    return true;
  }

  // The explicit parts less z' C: the total derivative along the mode.
  void write_gradient(std::span<T> out) const {
    const T* z = bufs_.u_rhs.data();
    const T* cross = bufs_.param_u.data();
    for (std::size_t k = 0; k < np_; ++k) {
      T gk = bufs_.grad[k] + bufs_.grad_aux[k];
      for (std::size_t j = 0; j < nu_; ++j) gk -= z[j] * cross[j + nu_ * k];
      out[k] = gk;
    }
  }

 private:
  // A row's packed values and columns with its leverage h, weight derivative wd, Hessian weight
  // omega, and the factors sigma = -2 s and 2 omega.
  struct Row {
    std::size_t i;
    const T* m;
    const std::uint32_t* c;
    T h, wd, omega, sigma, two_omega;
  };

  const T* row_values(std::size_t i) const { return pk_.row_k_vals.data() + i * t_; }

  // K(i, j) = (D^-1 B)(i, j) is kept where B' was, at (nd + j) nu + i.
  T& kat(std::size_t i, std::size_t j) const { return ha_[(nd_ + j) * nu_ + i]; }

  // (A^-1)(a, b) for modes a and b of one row.
  const T& ainv(std::size_t a, std::size_t b) const {
    if (!schur_) return hb_[a * nu_ + b];
    if (a >= nd_ && b >= nd_) return sinv_[(a - nd_) * ntl_ + (b - nd_)];
    if (a < nd_ && b >= nd_) return pdt_[a * ntl_ + (b - nd_)];
    if (a >= nd_) return pdt_[b * ntl_ + (a - nd_)];
    return pdd_[(a % gn_) * gq_ * gq_ + (a / gn_) * gq_ + b / gn_];
  }

  bool invert_whole() {
    if (!blocked_chol(pk_.hh_a.data(), nu_)) return false;
    // A^-1 from the factor (a third of the work of unit solves), mirrored into the upper
    // triangle so that column j at j nu and row j read the same.
    std::copy_n(pk_.hh_a.begin(), nu_ * nu_, pk_.hh_b.begin());
    blocked_inverse(pk_.hh_b.data(), nu_);
    for (std::size_t i = 0; i < nu_; ++i)
      for (std::size_t j = 0; j < i; ++j) pk_.hh_b[j * nu_ + i] = pk_.hh_b[i * nu_ + j];
    return true;
  }

  // Cluster c's D_c^-1 (kept in pdd and in A's place of D_c), its K rows, and its downdate of
  // the tail block towards the Schur complement.
  bool eliminate_cluster(std::size_t c) {
    const T zero = scalar::constant<T>(0.0);
    const std::size_t gq = gq_, gn = gn_, nd = nd_, nu = nu_, ntl = ntl_;
    T* ha = ha_;
    T* tmp = tmp_;
    for (std::size_t k = 0; k < gq; ++k)
      for (std::size_t l = 0; l < gq; ++l) tmp[k * gq + l] = ha[(c + k * gn) * nu + c + l * gn];
    if (!blocked_chol(tmp, gq)) return false;
    blocked_inverse(tmp, gq);
    T* dinv = pdd_ + c * gq * gq;
    for (std::size_t k = 0; k < gq; ++k)
      for (std::size_t l = 0; l < gq; ++l) dinv[k * gq + l] = k >= l ? tmp[k * gq + l] : tmp[l * gq + k];
    // D_c^-1 also replaces D_c in A (read nowhere else), for the adjoint solve.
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
    return true;
  }

  // S^-1 from the downdated tail block, both triangles.
  bool invert_schur_complement() {
    const std::size_t nd = nd_, nu = nu_, ntl = ntl_;
    T* sinv = sinv_;
    for (std::size_t j1 = 0; j1 < ntl; ++j1)
      for (std::size_t j2 = 0; j2 < ntl; ++j2) sinv[j1 * ntl + j2] = ha_[(nd + j1) * nu + nd + j2];
    if (!blocked_chol(sinv, ntl)) return false;
    blocked_inverse(sinv, ntl);
    for (std::size_t i = 0; i < ntl; ++i)
      for (std::size_t j = 0; j < i; ++j) sinv[j * ntl + i] = sinv[i * ntl + j];
    return true;
  }

  // The primary rows of A^-1: -K S^-1 against the tail, D_c^-1 + K S^-1 K' within a cluster.
  void primary_entries() {
    const T zero = scalar::constant<T>(0.0);
    const std::size_t gq = gq_, gn = gn_, nd = nd_, ntl = ntl_;
    for (std::size_t i = 0; i < nd; ++i) {
      T* prow = pdt_ + i * ntl;
      std::fill_n(prow, ntl, zero);
      for (std::size_t j1 = 0; j1 < ntl; ++j1) {
        const T& kv = kat(i, j1);
        if (is_zero(kv)) continue;
        const T* srow = sinv_ + j1 * ntl;
        for (std::size_t j2 = 0; j2 < ntl; ++j2) prow[j2] -= kv * srow[j2];
      }
    }
    for (std::size_t c = 0; c < gn; ++c) {
      T* blk = pdd_ + c * gq * gq;
      for (std::size_t k = 0; k < gq; ++k)
        for (std::size_t l = 0; l < gq; ++l) {
          const T* prow = pdt_ + (c + k * gn) * ntl;
          T s = blk[k * gq + l];
          for (std::size_t j = 0; j < ntl; ++j) s -= prow[j] * kat(c + l * gn, j);
          blk[k * gq + l] = s;
        }
    }
  }

  // Leverage z_i' A^-1 z_i, score, weight derivative and Hessian weight by the family class.
  Row row_weights(std::size_t i) const {
    const T zero = scalar::constant<T>(0.0);
    const auto cst = [](double v) { return scalar::constant<T>(v); };
    const T* m = row_values(i);
    const std::uint32_t* c = cols_ + i * t_;
    const T eta = pk_.row_a[i], mu = pk_.row_b[i], w = pk_.row_c[i];
    T h = zero;
    for (std::size_t k = 0; k < t_; ++k) {
      T s = zero;
      for (std::size_t l = 0; l < t_; ++l) s += ainv(c[k], c[l]) * m[l];
      h += m[k] * s;
    }
    const spec::Family fam = in_.family;
    const double yi = in_.y[i], pw = in_.prior_weights[i];
    const T score = logit_ ? cst(pw) * (cst(yi) - mu) : family::row_score(fam, in_.shape, yi, pw, eta, mu);
    T wd, omega;
    if (noncanonical_) {
      wd = family::observed_weight_eta_deriv(fam, in_.shape, yi, pw, eta, mu);
      omega = w;
    } else {
      wd = family::weight_eta_deriv(fam, in_.shape, eta, mu, w);
      omega = family::observed_weight(fam, in_.shape, yi, pw, eta, mu, w);
    }
    return Row{i, m, c, h, wd, omega, cst(-2.0) * score, scalar::constant<T>(2.0) * omega};
  }

  void fixed_and_mode_terms(const Row& r) {
    const auto cst = [](double v) { return scalar::constant<T>(v); };
    const T a = r.h * r.wd;
    T* cross = bufs_.param_u.data();
    for (std::size_t j = 0; j < nb_; ++j) {
      const T xj = cst(in_.x(r.i, j));
      bufs_.grad[nt_ + j] += r.sigma * xj;
      bufs_.grad_aux[nt_ + j] += a * xj;
    }
    for (std::size_t k = 0; k < t_; ++k) {
      bufs_.u_acc[r.c[k]] += r.sigma * r.m[k];
      bufs_.u_acc_aux[r.c[k]] += a * r.m[k];
      const T om = r.two_omega * r.m[k];
      for (std::size_t j = 0; j < nb_; ++j) cross[r.c[k] + nu_ * (nt_ + j)] += om * cst(in_.x(r.i, j));
    }
  }

  // theta_th: delta = d eta_i / d theta at fixed u, lambda = z_i' A^-1 dz_i/dtheta.
  void theta_term(const Row& r, std::size_t th) {
    const T zero = scalar::constant<T>(0.0);
    const auto cst = [](double v) { return scalar::constant<T>(v); };
    double* dm = pk_.k_work.data();
    const T* u = pk_.h_b.data();
    const T* m = r.m;
    const std::uint32_t* c = r.c;
    pirls::packed::packed_m_vals_theta_deriv(*in_.groupings, th, in_.covariates, r.i, std::span<double>(dm, t_));
    T delta = zero;
    for (std::size_t k = 0; k < t_; ++k) delta += cst(dm[k]) * u[c[k]];
    T lambda = zero;
    for (std::size_t k = 0; k < t_; ++k) {
      T s = zero;
      for (std::size_t l = 0; l < t_; ++l) s += ainv(c[k], c[l]) * cst(dm[l]);
      lambda += m[k] * s;
    }
    bufs_.grad[th] += r.sigma * delta;
    bufs_.grad_aux[th] += r.h * r.wd * delta + scalar::constant<T>(2.0) * pk_.row_c[r.i] * lambda;
    const T od = r.two_omega * delta;
    T* cross = bufs_.param_u.data();
    for (std::size_t l = 0; l < t_; ++l) cross[c[l] + nu_ * th] += od * m[l] + r.sigma * cst(dm[l]);
  }

  // z_T = S^-1 (r_T - K' r_D), z_D = D^-1 r_D - K z_T.
  void schur_solve(std::span<T> z) {
    const T zero = scalar::constant<T>(0.0);
    const std::size_t gq = gq_, gn = gn_, nd = nd_, nu = nu_, ntl = ntl_;
    T* rhs = pk_.h_a.data();
    for (std::size_t j = 0; j < ntl; ++j) {
      T s = z[nd + j];
      for (std::size_t i = 0; i < nd; ++i) s -= kat(i, j) * z[i];
      rhs[j] = s;
    }
    for (std::size_t j = 0; j < ntl; ++j) {
      T s = zero;
      for (std::size_t l = 0; l < ntl; ++l) s += sinv_[j * ntl + l] * rhs[l];
      z[nd + j] = s;
    }
    for (std::size_t c = 0; c < gn; ++c) {
      // D_c^-1, kept in A's place of D_c by the elimination.
      for (std::size_t k = 0; k < gq; ++k) {
        T s = zero;
        for (std::size_t l = 0; l < gq; ++l) s += ha_[(c + k * gn) * nu + c + l * gn] * z[c + l * gn];
        rhs[ntl + k] = s;
      }
      for (std::size_t k = 0; k < gq; ++k) {
        const std::size_t i = c + k * gn;
        T s = rhs[ntl + k];
        for (std::size_t j = 0; j < ntl; ++j) s -= kat(i, j) * z[nd + j];
        z[i] = s;
      }
    }
  }

  const PackedAssemblyInput& in_;
  AssemblyBufs<T>& bufs_;
  PackedAsmBufs<T>& pk_;
  const std::size_t n_, t_, nu_, nt_, nb_, np_;
  const bool own_, logit_, noncanonical_;
  const std::uint32_t* cols_;
  // The elimination's shape: nd primary modes (gn clusters of gq), ntl tail modes.
  const std::size_t gq_, gn_, nd_, ntl_;
  const bool schur_;
  T* ha_;
  T* hb_;
  T* sinv_;  // ntl x ntl
  T* pdt_;   // nd x ntl: (A^-1)(primary i, tail j)
  T* pdd_;   // gn blocks gq x gq: (A^-1) within a cluster
  T* tmp_;   // gq x gq
};

}  // namespace

template <scalar::Scalar T>
bool packed_assemble(const PackedAssemblyInput& in, AssemblyBufs<T>& bufs, std::span<T> out) {
  check_shape(in, bufs, out.size());
  PackedPass<T> pass(in, bufs);
  pass.zero_accumulators();
  pass.build_system();
  if (!pass.invert()) return false;
  pass.zero_observed_system();
  for (std::size_t i = 0; i < in.n; ++i) pass.add_row(i);
  if (!pass.solve_modes()) return false;
  pass.write_gradient(out);
  return true;
}

#define VELTRA_PACKED_ASSEMBLE_INSTANCE(T) VELTRA_PACKED_ASSEMBLE_DECL(, T)
VELTRA_PACKED_ASSEMBLE_INSTANCE(double)
VELTRA_ASSEMBLY_BUFS_DUAL(VELTRA_PACKED_ASSEMBLE_INSTANCE)
#undef VELTRA_PACKED_ASSEMBLE_INSTANCE

}  // namespace veltra::glmm::assembled
