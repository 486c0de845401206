#include "glmm/assembled/packed_schur_gradient.h"

#include <algorithm>
#include <cmath>

#include "family/family.h"
#include "fault.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "glmm/workspace/workspace.h"
#include "linalg/cholesky.h"
#include "linalg/row_axpy.h"
#include "linalg/spd_inverse_wide.h"
#include "linalg/triangular_rows.h"

namespace veltra::glmm::assembled {
namespace {

template <class V>
void size_to(V& v, std::size_t k) {
  if (v.size() != k) v.assign(k, {});
}

// Tails up to kSchurGradientTail modes take the inverse in the row-at-a-time kernels (see
// kSchurGradientFactors below); larger ones, up to kSchurWideGradientTail, only where the vector
// kernels of linalg::spd_inverse_wide take it, whole, several times faster (at T = 2,900 on the
// Intel Xeon with AVX-512: 0.65 s where the row-at-a-time form took 3.8 s, about six numeric
// factorisations of the system; forced onto the 4-lane kernels, 1.0 s). Crossed Poisson and
// binomial fits with random slopes and thousands of levels (10,000 rows over 1,900 x 1,450
// levels, T = 2,900; 20,000 rows over 2,132 x 1,923, T = 3,846) then reach the optimum in 35 and
// 15 evaluations where the stages without derivatives took 211 and 182, in 0.44 and 0.29 of the
// time; the first with every vector route forced to 4 lanes (as on a processor with AVX2 and
// no AVX-512), in 0.50 of the time (58.6 s against 118.2 s).
constexpr std::size_t kSchurGradientTail = 400;
constexpr std::size_t kSchurWideGradientTail = 4096;

bool wide_tail(std::size_t t) {
  return t > kSchurGradientTail && linalg::spd_inverse_wide_available();
}

// The most entries of A^-1[c, N_c] held T wide for all clusters (8 MB), which spares each row
// of the data a search of its cluster's list N_c for every tail slot.
constexpr std::size_t kSpreadEntries = std::size_t{1} << 20;
// Spread clusters meeting at least 1 / kSpreadRowsShare of the tail take A^-1[c, N_c] as whole
// rows of S^-1 (see cluster_entries).
constexpr std::size_t kSpreadRowsShare = 4;

// The work (multiply-adds) of the clusters' P_c entry by entry: S^-1(i, j), i >= j, is a sum
// of T - i products, and cluster c reads its k_c (k_c + 1) / 2 pairs.
double tail_entries_work(const workspace::PackedSchur& sc) {
  double w = 0.0;
  for (std::size_t c = 0; c < sc.groups; ++c) {
    const std::size_t p0 = sc.ptr[c], k = sc.ptr[c + 1] - p0;
    for (std::size_t a = 0; a < k; ++a)
      w += static_cast<double>(a + 1) * static_cast<double>(sc.t - sc.idx[p0 + a]);
  }
  return w;
}

// S^-1 from the tail's factor: L_T gathered row-major (the lead columns from their own rows),
// then L_T^-T into the upper triangle, and, where the clusters' lists read more of S^-1 than
// its whole lower triangle costs (`whole`), S^-1 itself into both triangles: the clusters and
// the rows then read its entries where they lie (T x T in cache) instead of a k_c x k_c copy
// per cluster (tens of megabytes where clusters meet hundreds of tail modes). Either way an
// entry is the sum linalg::spd_inverse_entry takes, in its order: the gradient is the same to
// the bit.
void tail_inverse_factor(const workspace::PackedSchur& sc, std::vector<double>& b, bool whole,
                         std::vector<double>& work, linalg::DenseLlt& llt) {
  const std::size_t t = sc.t;
  const double* tail = sc.values.data() + sc.tail_at;
  std::fill(b.begin(), b.end(), 0.0);
  for (std::size_t c = 0; c < t; ++c) {
    const double* col = tail + c * t;
    b[c * t + c] = col[c];
    if (c < sc.lead) {
      for (std::uint32_t e = sc.lead_ptr[c]; e < sc.lead_ptr[c + 1]; ++e)
        b[static_cast<std::size_t>(sc.lead_idx[e]) * t + c] = sc.lead_vals[e];
      continue;
    }
    for (std::size_t r = c + 1; r < t; ++r) b[r * t + c] = col[r];
  }
  if (wide_tail(t)) {
    linalg::spd_inverse_wide(b.data(), t, work, llt);
  } else if (whole) {
    linalg::spd_inverse_blocked(b.data(), t);
    for (std::size_t i = 0; i < t; ++i)
      for (std::size_t j = 0; j < i; ++j) b[j * t + i] = b[i * t + j];
  } else {
    linalg::spd_upper_inverse_blocked(b.data(), t);
  }
}

double tail_entry(const std::vector<double>& b, std::size_t t, std::size_t i, std::size_t j) {
  if (i < j) std::swap(i, j);
  return linalg::spd_inverse_entry(b.data(), t, i, j);
}

// Cluster cl's Y_c, A^-1[c, N_c] and A^-1[c, c] from its factor block and coupling rows.
// With `spread`, row r of A^-1[c, N_c] lies at xc[(c d + r) T + j] for tail index j (each
// cluster's rows T wide), so that a row of the data finds its entries without a search of N_c.
void cluster_entries(const workspace::PackedSchur& sc, std::size_t cl, bool whole, bool spread,
                     PackedSchurGradientBufs& bf) {
  const std::size_t d = sc.d, t = sc.t;
  const double* v = sc.values.data();
  const double* l = v + cl * d * d;  // L_c, row-major lower
  const std::size_t p0 = sc.ptr[cl], k = sc.ptr[cl + 1] - p0;
  const std::uint32_t* idx = sc.idx.data() + p0;
  const double* w = v + sc.coupling_at + d * p0;
  double* y = bf.y.data() + d * p0;
  double* x = spread ? bf.xc.data() + cl * d * t : bf.xc.data() + d * p0;
  const auto x_at = [&](std::size_t r, std::size_t j) -> double& {
    return spread ? x[r * t + idx[j]] : x[r * k + j];
  };
  double* acc = bf.acc.data() + cl * d * d;
  // P_c: read from the whole inverse where it is held (rows of S^-1 in cache), else gathered
  // entry by entry into pc.
  const double* full = bf.tail.data();
  double* pc = whole ? nullptr : bf.pc.data() + bf.pc_at[cl];
  if (!whole)
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b <= a; ++b) pc[a * k + b] = pc[b * k + a] = tail_entry(bf.tail, t, idx[a], idx[b]);
  // Y_c = L_c^-T W_c.
  std::copy(w, w + d * k, y);
  linalg::lower_transposed_solve_rows(l, d, y, k);
  // A^-1[c, N_c] = -Y_c P_c. Spread, where the cluster meets a good part of the tail, as whole
  // rows: X(r, :) = -sum over a of Y(r, a) S^-1(idx[a], :), contiguous rows of the symmetric
  // S^-1 in the vector row update instead of a gathered sum for each entry (T / k times the
  // multiply-adds, each entry's sum the same terms in the same order: the same numbers).
  if (spread && kSpreadRowsShare * k >= t) {
    for (std::size_t r = 0; r < d; ++r) {
      double* xr = x + r * t;
      std::fill(xr, xr + t, 0.0);
      for (std::size_t a = 0; a < k; ++a)
        linalg::row_axpy(xr, y[r * k + a], full + static_cast<std::size_t>(idx[a]) * t, t);
      for (std::size_t j = 0; j < k; ++j) xr[idx[j]] = -xr[idx[j]];
    }
  }
  for (std::size_t r = 0; r < d && !(spread && kSpreadRowsShare * k >= t); ++r)
    for (std::size_t j = 0; j < k; ++j) {
      double s = 0.0;
      if (whole) {
        const double* sj = full + static_cast<std::size_t>(idx[j]) * t;
        for (std::size_t a = 0; a < k; ++a) s += y[r * k + a] * sj[idx[a]];
      } else {
        for (std::size_t a = 0; a < k; ++a) s += y[r * k + a] * pc[a * k + j];
      }
      x_at(r, j) = -s;
    }
  // A^-1[c, c] = L_c^-T L_c^-1 - A^-1[c, N_c] Y_c': L_c^-1 into acc's lower triangle first.
  std::fill_n(acc, d * d, 0.0);
  for (std::size_t j = 0; j < d; ++j) {
    acc[j * d + j] = 1.0 / l[j * d + j];
    for (std::size_t r = j + 1; r < d; ++r) {
      double s = 0.0;
      for (std::size_t q = j; q < r; ++q) s += l[r * d + q] * acc[q * d + j];
      acc[r * d + j] = -s / l[r * d + r];
    }
  }
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t s = 0; s <= r; ++s) {
      double dinv = 0.0;
      for (std::size_t q = r; q < d; ++q) dinv += acc[q * d + r] * acc[q * d + s];
      double yy = 0.0;
      for (std::size_t a = 0; a < k; ++a) yy += x_at(r, a) * y[s * k + a];
      // Into the upper triangle (diagonal included), whose L_c^-1 entries are read no more;
      // the strict lower triangle keeps L_c^-1 for the later rows.
      acc[s * d + r] = dinv - yy;
    }
  }
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t s = 0; s < r; ++s) acc[r * d + s] = acc[s * d + r];
}

// The tail's inverse (L_T^-T, T^3 / 6 multiply-adds on kernels several times slower than the
// factorisation's) pays at most kSchurGradientFactors numeric factorisations of the system
// (PackedSparse::factor_work), on a tail of at most kSchurGradientTail modes. Measured on
// crossed Poisson fits with random slopes (675-1,130 rows, 4 and 6 covariance parameters; one
// core, old and new trees side by side): at T = 230-400 and a ratio of 1.6-4.1 the search took
// 16-29 evaluations (84-92 where a slope's variance is near zero and the polish follows)
// instead of 130-283, in 0.3-0.6 of the time; at a ratio of 11 (T = 331, a tail of many lead
// columns and cheap factorisations) it took 2-5 times as long, and at T = 448-460 with the
// polish twice as long.
constexpr double kSchurGradientFactors = 5.0;
// The rest of a gradient (the inverse's entries the clusters read, the clusters' products, the
// pass over the rows) pays at most kRestEvaluations evaluations, each kEvaluationFactors
// factorisations and as many passes over the rows. A row of the gradient's pass (its A^-1 block
// and leverage, per parameter a few products of the slot width) weighs kRowMadd multiply-adds
// per operation counted, as does a row of an evaluation's inner pass (working weights, the
// scatter of the slot pairs) per slot pair. Measured on GLMMs of four groupings with a random
// slope (Poisson and binomial, 20,000-100,000 rows; one core): a gradient cost about two
// evaluations there, and the search by gradient took 52-100 evaluations and 41-85 gradients
// where the stages without derivatives took 225-435, in 0.31-0.60 of the time. Since the cross
// columns meet the adjoint in a second, short pass over the rows (and the clusters meeting most
// of the tail read whole rows of its inverse), a gradient costs about one evaluation there (at
// 100,000 rows perf puts the gradient's own code at 21% of the fit, from 32%). The count below
// still charges the cross columns per slot and parameter: an upper bound, which leaves the
// designs the gradient serves as they were.
constexpr double kRowMadd = 8.0;
constexpr double kEvaluationFactors = 3.0;
constexpr double kRestEvaluations = 4.0;

}  // namespace

SchurGradientCost packed_schur_gradient_cost(const workspace::GlmmWorkspace& ws) {
  SchurGradientCost c;
  const workspace::PackedSparse* sp = ws.packed.sparse.get();
  if (sp == nullptr || !sp->schur) return c;
  const workspace::PackedSchur& sc = *sp->schur;
  const double t = static_cast<double>(sc.t), d = static_cast<double>(sc.d);
  const double third = t * t * t / 6.0;
  double clusters = 0.0;
  for (std::size_t g = 0; g < sc.groups; ++g) {
    const double k = static_cast<double>(sc.ptr[g + 1] - sc.ptr[g]);
    clusters += d * k * k + d * d * k;
  }
  const double n = static_cast<double>(sp->factor_weights.size());
  const double m = static_cast<double>(ws.packed.stride);
  const double nt = static_cast<double>(ws.n_theta), nb = static_cast<double>(ws.n_beta);
  c.gradient = third + std::min(third, tail_entries_work(sc)) + clusters +
               kRowMadd * n * (2.0 * m * m + m * (2.0 * nt + nb) + 2.0 * nb);
  c.evaluation = kEvaluationFactors * (sp->factor_work + kRowMadd * n * (m * m + 8.0));
  return c;
}

std::size_t packed_schur_tail_cap(const workspace::GlmmWorkspace& ws) {
  const bool gradient = ws.layout == workspace::kLayoutPacked && ws.nagq == 1 &&
                        ws.exact_gradient && !own_factor(ws.family_of()) &&
                        linalg::spd_inverse_wide_available();
  return gradient ? kSchurWideGradientTail : pirls::packed::kSchurMaxTail;
}

bool packed_schur_gradient_serves(const workspace::GlmmWorkspace& ws) {
  if (ws.layout != workspace::kLayoutPacked || ws.nagq != 1 || !ws.exact_gradient) return false;
  const workspace::PackedSparse* sp = ws.packed.sparse.get();
  if (sp == nullptr || !sp->schur || sp->schur->groups == 0 ||
      sp->schur->t > (wide_tail(sp->schur->t) ? kSchurWideGradientTail : kSchurGradientTail))
    return false;
  if (own_factor(ws.family_of())) return false;
  const SchurGradientCost c = packed_schur_gradient_cost(ws);
  const double t = static_cast<double>(sp->schur->t), tail = t * t * t / 6.0;
  return tail <= kSchurGradientFactors * sp->factor_work &&
         c.gradient - tail <= kRestEvaluations * c.evaluation;
}

bool packed_schur_gradient(workspace::GlmmWorkspace& ws, const deviance::DevianceData& data,
                           std::span<const double> prior_weights, std::span<double> out) {
  if (!packed_schur_gradient_serves(ws) || !ws.packed.sparse->factor_ok) return false;
  const workspace::PackedSchur& sc = *ws.packed.sparse->schur;
  const spec::Family fam = ws.family_of();
  const bool logit = fam.tag == spec::FamilyTag::Binomial && fam.link_code() == 0;
  const std::size_t n = data.n_rows, nb = data.n_fixed, nt = ws.n_theta, np = nt + nb;
  const std::size_t nu = ws.n_modes, t = ws.packed.stride, d = sc.d, groups = sc.groups;
  const std::size_t lead_modes = groups * d;
  if (out.size() < np || ws.packed.cols.size() < n * t || ws.packed.m_vals.size() < n * t ||
      ws.pirls.eta.size() < n || ws.pirls.u.size() < nu || prior_weights.size() < n ||
      data.response.size() < n || (nb > 0 && (data.x.rows < n || data.x.cols < nb)) ||
      (!sc.order.empty() && sc.order.size() != nu) || lead_modes + sc.t != nu)
    throw Fault("packed_schur_gradient: inputs shorter than the shape");

  if (!ws.packed_schur_gradient) ws.packed_schur_gradient = std::make_unique<PackedSchurGradientBufs>();
  PackedSchurGradientBufs& bf = *ws.packed_schur_gradient;
  const double t3 = static_cast<double>(sc.t) * static_cast<double>(sc.t) * static_cast<double>(sc.t);
  const bool whole = wide_tail(sc.t) || t3 / 6.0 < tail_entries_work(sc);
  const bool spread = whole && groups * d * sc.t <= kSpreadEntries;
  size_to(bf.pc_at, groups + 1);
  bf.pc_at[0] = 0;
  for (std::size_t c = 0; c < groups; ++c) {
    const std::size_t k = sc.ptr[c + 1] - sc.ptr[c];
    bf.pc_at[c + 1] = bf.pc_at[c] + static_cast<std::uint32_t>(whole ? 0 : k * k);
  }
  size_to(bf.tail, sc.t * sc.t);
  size_to(bf.y, d * sc.idx.size());
  size_to(bf.xc, spread ? groups * d * sc.t : d * sc.idx.size());
  size_to(bf.acc, groups * d * d);
  size_to(bf.pc, bf.pc_at[groups]);
  size_to(bf.grad, np);
  size_to(bf.grad_aux, np);
  size_to(bf.u_acc, nu);
  size_to(bf.u_acc_aux, nu);
  size_to(bf.u_rhs, nu);
  size_to(bf.row_terms, 2 * n);
  size_to(bf.adjoint, np);
  size_to(bf.theta_slot, nt);
  size_to(bf.theta_cov, nt);
  size_to(bf.sig, t * t);
  size_to(bf.slot_at, 2 * t);

  size_to(bf.tail_work, wide_tail(sc.t) ? linalg::spd_inverse_wide_work(sc.t) : 0);
  tail_inverse_factor(sc, bf.tail, whole, bf.tail_work, bf.tail_llt);
  for (std::size_t c = 0; c < groups; ++c) cluster_entries(sc, c, whole, spread, bf);

  // Each theta moves one slot of a row's values (by 1 or one of the row's covariates), so a
  // theta's terms below read one entry of the row's A^-1 block times M, not the whole block.
  for (std::size_t th = 0; th < nt; ++th) {
    const pirls::packed::PackedThetaSlot at = pirls::packed::packed_theta_slot(ws.groupings, th);
    if (at.slot >= t) throw Fault("packed_schur_gradient: a covariance parameter without a slot");
    bf.theta_slot[th] = at.slot;
    bf.theta_cov[th] = at.covariate;
    if (at.covariate != pirls::packed::PackedThetaSlot::kOne && (n - 1) * at.width + at.covariate >= ws.z_slopes.size())
      throw Fault("packed_schur_gradient: slope values shorter than the rows");
  }
  std::size_t z_width = 0;
  if (nt > 0) z_width = pirls::packed::packed_theta_slot(ws.groupings, 0).width;

  std::fill(bf.grad.begin(), bf.grad.end(), 0.0);
  std::fill(bf.grad_aux.begin(), bf.grad_aux.end(), 0.0);
  std::fill(bf.u_acc.begin(), bf.u_acc.end(), 0.0);
  std::fill(bf.u_acc_aux.begin(), bf.u_acc_aux.end(), 0.0);
  const double shape = ws.dispersion;
  const double* u = ws.pirls.u.data();
  const double* zs = ws.z_slopes.data();
  double* sig = bf.sig.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double* m = ws.packed.m_vals.data() + i * t;
    const std::uint32_t* cols = ws.packed.cols.data() + i * t;
    // The row's cluster, then each slot's place: its row within the cluster, or its tail
    // mode's position in the cluster's (ascending) list; spread, its tail index (then also
    // at slot_at[t + k] otherwise, for the whole inverse).
    std::size_t cl = groups;
    for (std::size_t k = 0; k < t; ++k) {
      if (cols[k] >= nu) throw Fault("packed_schur_gradient: a slot without a mode");
      const std::size_t s = sc.order.empty() ? cols[k] : sc.order[cols[k]];
      if (s < lead_modes) {
        cl = s % groups;
        bf.slot_at[k] = static_cast<std::uint32_t>(s / groups);
      }
    }
    if (cl == groups) throw Fault("packed_schur_gradient: a row without a level of the eliminated grouping");
    const std::size_t p0 = sc.ptr[cl], kc = sc.ptr[cl + 1] - p0;
    const std::uint32_t* idx = sc.idx.data() + p0;
    for (std::size_t k = 0; k < t; ++k) {
      const std::size_t s = sc.order.empty() ? cols[k] : sc.order[cols[k]];
      if (s < lead_modes) continue;
      const std::uint32_t j = static_cast<std::uint32_t>(s - lead_modes);
      if (spread) {
        bf.slot_at[k] = static_cast<std::uint32_t>(d + j);
        continue;
      }
      const std::uint32_t* at = std::lower_bound(idx, idx + kc, j);
      if (at == idx + kc || *at != j) throw Fault("packed_schur_gradient: a tail mode outside its cluster's list");
      bf.slot_at[k] = static_cast<std::uint32_t>(d + static_cast<std::size_t>(at - idx));
      bf.slot_at[t + k] = j;
    }
    // The row's block of A^-1.
    const double* x = spread ? bf.xc.data() + cl * d * sc.t : bf.xc.data() + d * p0;
    const std::size_t x_width = spread ? sc.t : kc;
    const double* acc = bf.acc.data() + cl * d * d;
    const double* pc = bf.pc.data() + bf.pc_at[cl];
    for (std::size_t a = 0; a < t; ++a) {
      const std::size_t pa = bf.slot_at[a];
      for (std::size_t b = 0; b <= a; ++b) {
        const std::size_t pb = bf.slot_at[b];
        double v;
        if (pa < d && pb < d) {
          v = acc[pa * d + pb];
        } else if (pa < d) {
          v = x[pa * x_width + (pb - d)];
        } else if (pb < d) {
          v = x[pb * x_width + (pa - d)];
        } else if (spread) {
          v = bf.tail[(pa - d) * sc.t + (pb - d)];
        } else if (whole) {
          v = bf.tail[static_cast<std::size_t>(bf.slot_at[t + a]) * sc.t + bf.slot_at[t + b]];
        } else {
          v = pc[(pa - d) * kc + (pb - d)];
        }
        sig[a * t + b] = sig[b * t + a] = v;
      }
    }
    double h = 0.0;
    for (std::size_t a = 0; a < t; ++a) {
      double s = 0.0;
      for (std::size_t b = 0; b < t; ++b) s += sig[a * t + b] * m[b];
      h += m[a] * s;
    }
    const double eta = ws.pirls.eta[i], mu = ws.pirls.mu[i], w = ws.pirls.weights[i];
    const double yi = data.response[i], pw = prior_weights[i];
    const double score = logit ? pw * (yi - mu) : family::row_score(fam, shape, yi, pw, eta, mu);
    const double wd = family::weight_eta_deriv(fam, shape, eta, mu, w);
    const double omega = family::observed_weight(fam, shape, yi, pw, eta, mu, w);
    const double sigma = -2.0 * score, two_omega = 2.0 * omega, a_lev = h * wd;
    for (std::size_t j = 0; j < nb; ++j) {
      const double xj = data.x(i, j);
      bf.grad[nt + j] += sigma * xj;
      bf.grad_aux[nt + j] += a_lev * xj;
    }
    for (std::size_t k = 0; k < t; ++k) {
      bf.u_acc[cols[k]] += sigma * m[k];
      bf.u_acc_aux[cols[k]] += a_lev * m[k];
    }
    bf.row_terms[2 * i] = sigma;
    bf.row_terms[2 * i + 1] = two_omega;
    for (std::size_t th = 0; th < nt; ++th) {
      // dM/dtheta is z at slot sl and 0 elsewhere: delta = z u_sl, lambda = M' Sigma dM.
      const std::size_t sl = bf.theta_slot[th];
      const double z = bf.theta_cov[th] == pirls::packed::PackedThetaSlot::kOne ? 1.0 : zs[i * z_width + bf.theta_cov[th]];
      const double delta = z * u[cols[sl]];
      double lambda = 0.0;
      for (std::size_t a = 0; a < t; ++a) lambda += m[a] * (sig[a * t + sl] * z);
      bf.grad[th] += sigma * delta;
      bf.grad_aux[th] += a_lev * delta + 2.0 * w * lambda;
    }
  }

  // The adjoint: z = A^-1 (v2 + v1 + 2u) / 2 with the factor in hand.
  for (std::size_t j = 0; j < nu; ++j) bf.u_rhs[j] = bf.u_acc_aux[j] + (bf.u_acc[j] + 2.0 * u[j]);
  pirls::packed::PackedFactor view =
      pirls::packed::PackedFactor::over(ws.packed, bf.u_rhs, shape, nu, fam, n);
  view.solve_in_place();
  // The cross columns against the adjoint, a second pass over the rows: row i adds 2 omega_i
  // M_i to the modes of its slots times x_i (beta) or delta_i (theta), and sigma_i z_i at the
  // slot theta moves, so that z' times a column is a sum over the rows of 2 omega_i (z_i' M_i)
  // times the same factors; the row's z_i' M_i once, instead of a U x P array written in slot
  // by parameter products.
  const double* zr = bf.u_rhs.data();
  std::fill(bf.adjoint.begin(), bf.adjoint.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* m = ws.packed.m_vals.data() + i * t;
    const std::uint32_t* cols = ws.packed.cols.data() + i * t;
    double zm = 0.0;
    for (std::size_t k = 0; k < t; ++k) zm += zr[cols[k]] * m[k];
    const double sigma = bf.row_terms[2 * i], om = bf.row_terms[2 * i + 1] * zm;
    for (std::size_t j = 0; j < nb; ++j) bf.adjoint[nt + j] += om * data.x(i, j);
    for (std::size_t th = 0; th < nt; ++th) {
      const std::size_t sl = bf.theta_slot[th];
      const double z = bf.theta_cov[th] == pirls::packed::PackedThetaSlot::kOne ? 1.0 : zs[i * z_width + bf.theta_cov[th]];
      bf.adjoint[th] += om * (z * u[cols[sl]]) + sigma * z * zr[cols[sl]];
    }
  }
  for (std::size_t k = 0; k < np; ++k) {
    const double gk = bf.grad[k] + bf.grad_aux[k] - 0.5 * bf.adjoint[k];
    if (!std::isfinite(gk)) return false;
    bf.grad[k] = gk;
  }
  std::copy_n(bf.grad.begin(), np, out.begin());
  return true;
}

}  // namespace veltra::glmm::assembled
