// The gradient assembly over doubles and the dual widths: one translation unit for every
// instance of the kernel.
#include "glmm/assembled/assemble.h"

#include <algorithm>
#include <type_traits>

#include "dual/dual.h"
#include "family/family.h"
#include "fault.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/workspace/scratch.h"
#include "linalg/cholesky.h"

namespace veltra::glmm::assembled {
namespace {

void need(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}

// Family classes: whether W' comes from the observed weight, and whether the caller's factor
// of H serves the implicit step (observed = Fisher weights).
struct FamilyClass {
  bool logit = false;
  bool own_system = true;
  bool noncanonical = false;
};

FamilyClass classify(spec::Family fam) {
  FamilyClass k;
  k.logit = fam.tag == spec::FamilyTag::Binomial && fam.link == 0;
  k.own_system = own_factor(fam);
  k.noncanonical = family::exact_curvature_differs(fam);
  return k;
}

// S^-1 on each connected component of the tail from the dense factor L_S: unit solves with the
// factor restricted to the component's members (exact: L_S has no entry between components).
template <scalar::Scalar S>
void tail_inverse_by_components(const AssembleInputs<S>& in, std::size_t t, AssemblyBufs<S>& b) {
  need(in.tail_factor.size() >= t * t, "assemble: tail factor shorter than T*T");
  const std::size_t k = workspace::tail_components(in.coupling_cols, in.coupling_ptr, t, b.tail_comp,
                                                   b.comp_start, b.comp_cols);
  const S zero = scalar::constant<S>(0.0);
  const auto& l = in.tail_factor;
  std::span<S> e(b.tail_work.data(), t);
  for (std::size_t comp = 0; comp < k; ++comp) {
    const std::uint32_t* mem = b.comp_cols.data() + b.comp_start[comp];
    const std::size_t s = b.comp_start[comp + 1] - b.comp_start[comp];
    for (std::size_t kk = 0; kk < s; ++kk) {
      std::fill(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(s), zero);
      e[kk] = scalar::constant<S>(1.0);
      for (std::size_t r = 0; r < s; ++r) {
        S v = e[r];
        for (std::size_t j = 0; j < r; ++j) v = v - e[j] * l[mem[r] * t + mem[j]];
        e[r] = v / l[mem[r] * (t + 1)];
      }
      for (std::size_t r = s; r-- > 0;) {
        S v = e[r];
        for (std::size_t j = r + 1; j < s; ++j) v = v - l[mem[j] * t + mem[r]] * e[j];
        e[r] = v / l[mem[r] * (t + 1)];
      }
      for (std::size_t j = 0; j < s; ++j) b.tail_inv[mem[kk] * t + mem[j]] = e[j];
    }
  }
}

// K_c = B_c S^-1 on c's coupled columns and M_c = K_c B_c' for every coupled cluster.
template <scalar::Scalar S>
void cluster_products(const AssembleInputs<S>& in, std::size_t g, std::size_t d, std::size_t t,
                      AssemblyBufs<S>& b) {
  const S zero = scalar::constant<S>(0.0);
  for (std::size_t c = 0; c < g; ++c) {
    const std::size_t off = in.coupling_ptr[c];
    const std::size_t a = in.coupling_ptr[c + 1] - off;
    if (a == 0) continue;
    const std::uint32_t* cols = in.coupling_cols.data() + off;
    const S* bc = in.coupling.data() + d * off;
    S* kc = b.coupling.data() + d * off;
    for (std::size_t k = 0; k < d; ++k) {
      for (std::size_t p = 0; p < a; ++p) {
        S acc = zero;
        for (std::size_t l = 0; l < a; ++l) acc = acc + bc[k * a + l] * b.tail_inv[cols[p] * t + cols[l]];
        kc[k * a + p] = acc;
      }
    }
    S* mc = b.blocks.data() + c * d * d;
    for (std::size_t k = 0; k < d; ++k) {
      for (std::size_t k2 = 0; k2 < d; ++k2) {
        S acc = zero;
        for (std::size_t l = 0; l < a; ++l) acc = acc + kc[k * a + l] * bc[k2 * a + l];
        mc[k * d + k2] = acc;
      }
    }
  }
}

// Position of column col in the ascending list, or a (not found).
std::size_t find_column(const std::uint32_t* cols, std::size_t a, std::uint32_t col) {
  if (a == 1) return cols[0] == col ? 0 : a;
  const std::uint32_t* it = std::lower_bound(cols, cols + a, col);
  return it != cols + a && *it == col ? static_cast<std::size_t>(it - cols) : a;
}

// What dZ Lambda / dtheta_k is in every row: primary entry (r, j) of Lambda moves block column j
// by the row's slope r (1 for r = 0); the nested lambda moves the row's nested slot by 1; a
// crossed lambda moves the row's entry of that grouping by 1. Crossed entries are numbered as
// the rows list them: over doubles only groupings whose lambda is not zero have one.
struct ThetaSlot {
  enum : std::uint8_t { kNone = 0, kPrimary = 1, kNested = 2, kCrossed = 3 };
  std::uint8_t kind = kNone;
  std::uint8_t col = 0;    // primary: block column j
  std::uint8_t slope = 0;  // primary: row r of Lambda (0: the intercept)
  std::uint8_t entry = 0;  // crossed: position among the row's entries
};
constexpr std::size_t kMaxTheta = 64;

template <bool only_active>
void theta_slots(const lmm::LmmGroupings& grp, std::span<const double> params, std::size_t nth,
                 std::array<ThetaSlot, kMaxTheta>& slots) {
  need(nth <= kMaxTheta, "assemble: more than 64 covariance parameters");
  const std::size_t q = grp.q;
  std::size_t a = 0;
  for (std::size_t j = 0; j < q; ++j)
    for (std::size_t r = j; r < q; ++r, ++a)
      if (a < nth) slots[a] = {ThetaSlot::kPrimary, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(r), 0};
  if (grp.nested && grp.nested->theta_offset < nth) slots[grp.nested->theta_offset].kind = ThetaSlot::kNested;
  std::size_t slot = 0;
  for (std::size_t l = 0; l < grp.crossed.size(); ++l) {
    const std::size_t e = grp.crossed[l].theta_offset;
    if constexpr (only_active) {
      need(e < params.size(), "assemble: crossed lambda beyond the parameters");
      if (params[e] == 0.0) continue;
    } else {
      slot = l;
    }
    need(slot < 6, "assemble: more than 6 crossed groupings");
    if (e < nth) slots[e] = {ThetaSlot::kCrossed, 0, 0, static_cast<std::uint8_t>(slot)};
    ++slot;
  }
}

template <scalar::Scalar S>
S dot(const S* a, const S* b, std::size_t k) {
  S acc = scalar::constant<S>(0.0);
  for (std::size_t i = 0; i < k; ++i) acc = acc + a[i] * b[i];
  return acc;
}

}  // namespace

template <scalar::Scalar S>
SchurForm<S> schur_row_form(const AssemblyBufs<S>& bufs, std::size_t d, std::size_t t,
                            std::span<const std::uint32_t> coupling_ptr,
                            std::span<const std::uint32_t> coupling_cols, std::size_t c,
                            std::span<const S> x, std::span<const S> y,
                            std::span<const std::uint32_t> entries, std::span<const S> a,
                            std::span<const S> b) {
  const S zero = scalar::constant<S>(0.0);
  need(c + 1 < coupling_ptr.size() && x.size() >= d && y.size() >= d && a.size() >= entries.size() &&
           b.size() >= entries.size() && entries.size() <= 6,
       "schur_row_form: index out of range");
  const std::size_t off = coupling_ptr[c];
  const std::size_t ac = coupling_ptr[c + 1] - off;
  need(off + ac <= coupling_cols.size() && bufs.blocks.size() >= (c + 1) * d * d &&
           bufs.coupling.size() >= d * (off + ac),
       "schur_row_form: index out of range");
  const S* mc = bufs.blocks.data() + c * d * d;
  S form = zero;
  for (std::size_t r = 0; r < d; ++r) form = form + x[r] * dot<S>(mc + r * d, y.data(), d);
  const std::uint32_t* cols = coupling_cols.data() + off;
  const S* kc = bufs.coupling.data() + d * off;
  std::array<std::size_t, 6> pos{};
  S cross = zero;
  for (std::size_t l = 0; l < entries.size(); ++l) {
    pos[l] = find_column(cols, ac, entries[l]);
    if (pos[l] == ac) continue;
    S xk = zero, ky = zero;
    for (std::size_t r = 0; r < d; ++r) {
      xk = xk + x[r] * kc[r * ac + pos[l]];
      ky = ky + kc[r * ac + pos[l]] * y[r];
    }
    cross = cross + xk * b[l] + ky * a[l];
  }
  S tail = zero;
  for (std::size_t l = 0; l < entries.size(); ++l) {
    if (pos[l] == ac) continue;
    need(entries[l] < t, "schur_row_form: column beyond the tail");
    S inner = zero;
    for (std::size_t m = 0; m < entries.size(); ++m) {
      if (pos[m] == ac) continue;
      inner = inner + bufs.tail_inv[entries[l] * t + entries[m]] * b[m];
    }
    tail = tail + a[l] * inner;
  }
  return {form - cross + tail, cross, tail};
}

template <scalar::Scalar S>
bool assemble(const AssembleInputs<S>& in, AssemblyBufs<S>& bufs, std::span<S> out,
              RowStream<S>* stream) {
  constexpr bool plain = std::is_same_v<S, double>;
  need(in.groupings != nullptr, "assemble: no groupings");
  const lmm::LmmGroupings& grp = *in.groupings;
  const pirls::blocked_extras::StructuredDims dims = pirls::blocked_extras::StructuredDims::of(grp);
  const std::size_t g = dims.g, q = dims.q, np = dims.np, d = dims.d(), t = dims.t;
  const std::size_t gd = g * d, nu = gd + t;
  const std::size_t nth = in.n_theta, p = in.n_beta, np_all = nth + p, n = in.n;
  const bool streaming = stream != nullptr && stream->mode != 2;
  need(d <= 8, "assemble: block size above 8");
  need(out.size() >= np_all, "assemble: output shorter than P");
  need(bufs.grad.size() >= np_all && bufs.grad_aux.size() >= np_all && bufs.u_acc.size() >= nu &&
           bufs.u_acc_aux.size() >= nu && bufs.u_rhs.size() >= nu && bufs.param_u.size() >= np_all * nu,
       "assemble: buffers shorter than the shape");
  need(in.u.size() >= nu && in.factors.size() >= g * d * d && in.cluster.size() >= n &&
           in.y.size() >= n && in.prior_weights.size() >= n && (p == 0 || (in.x.rows >= n && in.x.cols >= p)),
       "assemble: inputs shorter than the shape");
  if (!streaming) {
    need(in.eta.size() >= n && in.mu.size() >= n && in.weights.size() >= n && in.zl.size() >= n * d,
         "assemble: row values shorter than n");
  }
  if (nth > 0) {
    need(in.params.size() >= nth, "assemble: parameter values shorter than n_theta");
    need(q < 2 || in.slopes.size() >= n * (q - 1), "assemble: slope values shorter than the rows");
  }
  if constexpr (!plain) {
    need(!in.tail_inverse_ready && in.sparse_tail == nullptr, "assemble: the tail hand-over is for doubles");
  }
  const FamilyClass fc = classify(in.family);
  const bool has_entries = !in.extra_counts.empty();
  if (has_entries) {
    need(in.extra_counts.size() >= n && in.extra_cols.size() >= 6 * n && in.extra_slots.size() >= 6 * n,
         "assemble: extra-entry tables shorter than n");
  }
  if (t > 0 || has_entries) {
    need(in.coupling_ptr.size() >= g + 1 && in.coupling_ptr[g] <= in.coupling_cols.size() &&
             in.coupling.size() >= d * in.coupling_ptr[g],
         "assemble: coupling index shorter than the clusters");
  }
  const std::size_t n_coupled = t > 0 || has_entries ? in.coupling_ptr[g] : 0;
  if (t > 0) {
    need(bufs.tail_inv.size() >= t * t && bufs.tail_work.size() >= t && bufs.tail_comp.size() >= t &&
             bufs.comp_start.size() >= t + 1 && bufs.comp_cols.size() >= t &&
             bufs.coupling.size() >= d * n_coupled && bufs.blocks.size() >= g * d * d,
         "assemble: tail buffers shorter than the shape");
  }
  if (fc.own_system) {
    need(bufs.obs_blocks.size() >= g * d * d && (t == 0 || (bufs.obs_coupling.size() >= d * n_coupled &&
                                                            bufs.obs_tail.size() >= t * t)),
         "assemble: own-system buffers shorter than the shape");
  }

  // Preparation.
  const S zero = scalar::constant<S>(0.0);
  const S two = scalar::constant<S>(2.0);
  std::fill(bufs.grad.begin(), bufs.grad.begin() + static_cast<std::ptrdiff_t>(np_all), zero);
  std::fill(bufs.grad_aux.begin(), bufs.grad_aux.begin() + static_cast<std::ptrdiff_t>(np_all), zero);
  std::fill(bufs.u_acc.begin(), bufs.u_acc.begin() + static_cast<std::ptrdiff_t>(nu), zero);
  std::fill(bufs.u_acc_aux.begin(), bufs.u_acc_aux.begin() + static_cast<std::ptrdiff_t>(nu), zero);
  std::fill(bufs.param_u.begin(), bufs.param_u.begin() + static_cast<std::ptrdiff_t>(np_all * nu), zero);
  if (t > 0) {
    if (!(plain && in.tail_inverse_ready)) tail_inverse_by_components(in, t, bufs);
    cluster_products(in, g, d, t, bufs);
  }
  if (fc.own_system) {
    std::fill(bufs.obs_blocks.begin(), bufs.obs_blocks.begin() + static_cast<std::ptrdiff_t>(g * d * d), zero);
    if (t > 0) {
      std::fill(bufs.obs_coupling.begin(), bufs.obs_coupling.begin() + static_cast<std::ptrdiff_t>(d * n_coupled),
                zero);
      std::fill(bufs.obs_tail.begin(), bufs.obs_tail.begin() + static_cast<std::ptrdiff_t>(t * t), zero);
    }
  }

  const auto mode_of = [&](std::size_t c, std::size_t k) { return k < q ? c * q + k : g * q + c * np + (k - q); };
  S* cross = bufs.param_u.data();
  std::array<S, 8> zl{}, xs{}, ys{};
  std::array<S, 6> lam{}, dlam_s{};
  const S one = scalar::constant<S>(1.0);
  const std::size_t r0 = q * (q + 1) / 2;
  std::array<ThetaSlot, kMaxTheta> slots{};
  theta_slots<plain>(grp, in.params, nth, slots);
  std::array<std::uint32_t, 6> cols{};
  pirls::blocked_extras::StreamSource<S> src;
  if (streaming) {
    need(stream->rows != nullptr && stream->rows->row_block > 0, "assemble: stream without row buffers");
    // The rows depend on the current point: a stream kept from an earlier call holds nothing of
    // use, and its range would misplace every row.
    stream->first = 0;
    stream->end = 0;
    src.dims = dims;
    src.family = in.family;
    src.family_param = in.family_param;
    src.x = in.x;
    src.beta = stream->beta;
    src.offset = stream->offset;
    src.y = in.y;
    src.pw = in.prior_weights;
    src.slopes = in.slopes;
    src.row_cluster = in.cluster;
    src.extra_codes = in.nested_levels;
    if (stream->mode == 1) src.nested_index = stream->nested_index;
    src.nested_lambda = stream->nested_lambda;
    src.extra_lambdas = in.extra_lambdas;
    src.extra_cols = in.extra_cols;
    src.extra_counts = in.extra_counts;
    src.extra_slots = in.extra_slots;
    src.u = in.u;
  }

  for (std::size_t i = 0; i < n; ++i) {
    // 1. The row's values.
    S eta_i, mu_i, w_i;
    if (streaming) {
      if (i == stream->end) {
        const std::size_t e = std::min(n, i + stream->rows->row_block);
        pirls::blocked_extras::stream_fill<S>(*stream->rows, src, i, e, true, stream->pass_option);
        stream->first = i;
        stream->end = e;
      }
      const std::size_t li = i - stream->first;
      eta_i = stream->rows->range_eta[li];
      mu_i = stream->rows->range_mu[li];
      w_i = stream->rows->range_weights[li];
      for (std::size_t k = 0; k < d; ++k) zl[k] = stream->rows->range_zl[li * d + k];
    } else {
      eta_i = in.eta[i];
      mu_i = in.mu[i];
      w_i = in.weights[i];
      for (std::size_t k = 0; k < d; ++k) zl[k] = in.zl[i * d + k];
    }
    const std::size_t c = in.cluster[i];
    need(c < g, "assemble: row cluster out of range");
    // 2. Crossed entries.
    const std::size_t m = has_entries ? in.extra_counts[i] : 0;
    need(m <= 6 && m <= in.extra_lambdas.size(), "assemble: more than 6 crossed entries in a row");
    for (std::size_t l = 0; l < m; ++l) {
      cols[l] = in.extra_cols[6 * i + l];
      need(cols[l] < t, "assemble: crossed column beyond the tail");
      lam[l] = in.extra_lambdas[l];
    }
    const bool coupled = t > 0 && in.coupling_ptr[c + 1] > in.coupling_ptr[c];
    const std::span<const std::uint32_t> ent(cols.data(), m);
    const std::span<const S> lams(lam.data(), m);
    // 3. Leverage h_i = z_i'H^-1 z_i = zl'x (+ the Schur part), x = A_c^-1 zl. The same x gives
    // every covariance parameter's block part dzl'x below, so no solve per parameter.
    std::copy(zl.begin(), zl.begin() + static_cast<std::ptrdiff_t>(d), xs.begin());
    workspace::glmm_block_solve<S>(in.factors.subspan(c * d * d, d * d), d, std::span<S>(xs.data(), d));
    S h = dot<S>(zl.data(), xs.data(), d);
    if (coupled) {
      h = h + schur_row_form<S>(bufs, d, t, in.coupling_ptr, in.coupling_cols, c, std::span<const S>(xs.data(), d),
                                std::span<const S>(xs.data(), d), ent, lams, lams)
                  .form;
    }
    // 4. Score, weight derivative, Hessian weight.
    const double yi = in.y[i], pwi = in.prior_weights[i];
    S s, wd, omega;
    if (fc.logit) {
      s = scalar::constant<S>(pwi) * (scalar::constant<S>(yi) - mu_i);
    } else {
      s = family::row_score(in.family, in.family_param, yi, pwi, eta_i, mu_i);
    }
    if (fc.noncanonical) {
      wd = family::observed_weight_eta_deriv(in.family, in.family_param, yi, pwi, eta_i, mu_i);
      omega = w_i;
    } else {
      wd = family::weight_eta_deriv(in.family, in.family_param, eta_i, mu_i, w_i);
      omega = family::observed_weight(in.family, in.family_param, yi, pwi, eta_i, mu_i, w_i);
    }
    const S gs = scalar::constant<S>(-2.0) * s;
    const S tw = h * wd;
    const S two_omega = two * omega;
    // 5. Fixed effects.
    for (std::size_t l = 0; l < p; ++l) {
      const S xil = scalar::constant<S>(in.x(i, l));
      bufs.grad[nth + l] += gs * xil;
      bufs.grad_aux[nth + l] += tw * xil;
    }
    // 6. Cluster block and 7. crossed entries.
    const auto mode_terms = [&](std::size_t j, const S& z) {
      bufs.u_acc[j] += gs * z;
      bufs.u_acc_aux[j] += tw * z;
      const S oz = two_omega * z;
      for (std::size_t l = 0; l < p; ++l) cross[(nth + l) * nu + j] += oz * scalar::constant<S>(in.x(i, l));
    };
    for (std::size_t k = 0; k < d; ++k) mode_terms(c * d + k, zl[k]);
    for (std::size_t l = 0; l < m; ++l) mode_terms(gd + cols[l], lam[l]);
    // 8. Covariance parameters: dZ Lambda / dtheta_k of this row is one block entry (a slope
    // value, 1 for the intercept or the nested slot) or one crossed entry's 1.
    for (std::size_t k = 0; k < nth; ++k) {
      const ThetaSlot& ts = slots[k];
      bool block = false;
      std::size_t col = 0, entry = m;
      double dz = 0.0;
      if (ts.kind == ThetaSlot::kPrimary) {
        block = true;
        col = ts.col;
        dz = ts.slope == 0 ? 1.0 : in.slopes[i * (q - 1) + ts.slope - 1];
      } else if (ts.kind == ThetaSlot::kNested) {
        const std::size_t list = k - r0;
        need(list < in.nested_levels.size() && i < in.nested_levels[list].size(),
             "assemble: nested codes shorter than the rows");
        col = q + (in.nested_levels[list][i] - np * c);
        need(col < d, "assemble: nested slot outside the cluster");
        block = true;
        dz = 1.0;
      } else if (ts.kind == ThetaSlot::kCrossed && ts.entry < m) {
        entry = ts.entry;
      }
      if (!block && entry == m) continue;  // this row's Z Lambda does not move with theta_k
      const S dzs = scalar::constant<S>(dz);
      S b = zero, f = zero;
      if (block) {
        b = dzs * in.u[mode_of(c, col)];
        f = dzs * xs[col];
      }
      if (entry < m) b = b + in.u[gd + cols[entry]];
      if (coupled) {
        // The Schur part with y = A_c^-1 dzl and the crossed derivatives dlam (a unit entry).
        std::fill(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(d), zero);
        if (block) {
          ys[col] = dzs;
          workspace::glmm_block_solve<S>(in.factors.subspan(c * d * d, d * d), d, std::span<S>(ys.data(), d));
        }
        for (std::size_t l = 0; l < m; ++l) dlam_s[l] = l == entry ? one : zero;
        f = f + schur_row_form<S>(bufs, d, t, in.coupling_ptr, in.coupling_cols, c,
                                  std::span<const S>(xs.data(), d), std::span<const S>(ys.data(), d), ent, lams,
                                  std::span<const S>(dlam_s.data(), m))
                    .form;
      }
      bufs.grad[k] += gs * b;
      bufs.grad_aux[k] += two * w_i * f + h * (wd * b);
      const S ob = two_omega * b;
      S* ck = cross + k * nu;
      for (std::size_t l = 0; l < d; ++l) ck[c * d + l] += ob * zl[l];
      if (block) ck[c * d + col] += gs * dzs;
      for (std::size_t l = 0; l < m; ++l) ck[gd + cols[l]] += ob * lam[l];
      if (entry < m) ck[gd + cols[entry]] += gs;
    }
    // 9. The own observed-information system.
    if (fc.own_system) {
      S* blk = bufs.obs_blocks.data() + c * d * d;
      for (std::size_t k = 0; k < d; ++k) {
        const S ok = omega * zl[k];
        for (std::size_t l = 0; l <= k; ++l) blk[k * d + l] += ok * zl[l];
      }
      if (m > 0) {
        const std::size_t off = in.coupling_ptr[c];
        const std::size_t ac = in.coupling_ptr[c + 1] - off;
        S* cpl = bufs.obs_coupling.data() + d * off;
        for (std::size_t l = 0; l < m; ++l) {
          const std::size_t pos = in.extra_slots[6 * i + l];
          need(pos < ac, "assemble: coupling position beyond the cluster's columns");
          for (std::size_t k = 0; k < d; ++k) cpl[k * ac + pos] += (omega * zl[k]) * lam[l];
        }
        for (std::size_t l = 0; l < m; ++l) {
          const S ol = omega * lam[l];
          for (std::size_t l2 = 0; l2 < m; ++l2)
            if (cols[l2] <= cols[l]) bufs.obs_tail[cols[l] * t + cols[l2]] += ol * lam[l2];
        }
      }
    }
  }

  // Total u-gradient (block order), then half H_obs^-1 times it.
  S* v = bufs.u_rhs.data();
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t k = 0; k < d; ++k) {
      const std::size_t j = c * d + k;
      v[j] = bufs.u_acc[j] + two * in.u[mode_of(c, k)] + bufs.u_acc_aux[j];
    }
  for (std::size_t j = gd; j < nu; ++j) v[j] = bufs.u_acc[j] + two * in.u[j] + bufs.u_acc_aux[j];
  const std::span<S> vs(v, nu);
  if (!fc.own_system) {
    if (t > 0) {
      workspace::StructuredSchur* sparse = nullptr;
      if constexpr (plain) sparse = in.sparse_tail;
      pirls::blocked_extras::structured_ainv_solve<S>(dims, in.factors, in.coupling, in.tail_factor,
                                                       in.coupling_cols, in.coupling_ptr, sparse, vs);
    } else {
      for (std::size_t c = 0; c < g; ++c)
        workspace::glmm_block_solve<S>(in.factors.subspan(c * d * d, d * d), d, vs.subspan(c * d, d));
    }
  } else {
    for (std::size_t c = 0; c < g; ++c)
      for (std::size_t k = 0; k < d; ++k) bufs.obs_blocks[c * d * d + k * (d + 1)] += one;
    if (t > 0) {
      for (std::size_t j = 0; j < t; ++j) bufs.obs_tail[j * (t + 1)] += one;
      const std::span<S> ob(bufs.obs_blocks.data(), g * d * d);
      const std::span<S> ot(bufs.obs_tail.data(), t * t);
      const std::span<const S> oc(bufs.obs_coupling.data(), d * n_coupled);
      if (!pirls::blocked_extras::structured_factor<S>(dims, ob, oc, ot, in.coupling_cols, in.coupling_ptr,
                                                        nullptr)) {
        return false;
      }
      pirls::blocked_extras::structured_ainv_solve<S>(dims, std::span<const S>(ob), oc, std::span<const S>(ot),
                                                       in.coupling_cols, in.coupling_ptr, nullptr, vs);
    } else {
      for (std::size_t c = 0; c < g; ++c)
        if (!linalg::block_chol(std::span<S>(bufs.obs_blocks.data() + c * d * d, d * d), d)) return false;
      for (std::size_t c = 0; c < g; ++c)
        workspace::glmm_block_solve<S>(std::span<const S>(bufs.obs_blocks.data() + c * d * d, d * d), d,
                                       vs.subspan(c * d, d));
    }
  }
  const S half = scalar::constant<S>(0.5);
  for (std::size_t j = 0; j < nu; ++j) v[j] = v[j] * half;
  for (std::size_t k = 0; k < np_all; ++k) {
    S acc = bufs.grad[k] + bufs.grad_aux[k];
    const S* ck = cross + k * nu;
    for (std::size_t j = 0; j < nu; ++j) acc = acc - v[j] * ck[j];
    out[k] = acc;
  }
  return true;
}

#define VELTRA_ASSEMBLE_INSTANCE(S) VELTRA_ASSEMBLE_DECL(, S)
VELTRA_ASSEMBLE_TYPES(VELTRA_ASSEMBLE_INSTANCE)
#undef VELTRA_ASSEMBLE_INSTANCE

}  // namespace veltra::glmm::assembled
