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

// Components of at least this many members are inverted from their factor in blocks of rows
// (m^3 / 3 multiply-adds) rather than by unit solves (m^3).
constexpr std::size_t kBlockedComponent = 32;

// S^-1 on each connected component of the tail from the dense factor L_S (exact: L_S has no
// entry between components). The largest component, when it has kBlockedComponent members or
// more, goes first: its factor is gathered into the front of the inverse's buffer, inverted
// there and moved to its members' places (entry (i, j) moves from i m + j to mem[i] t + mem[j],
// never to an earlier place, so going from the last entry back overwrites only entries already
// moved). The others take unit solves.
template <scalar::Scalar S>
void tail_inverse_by_components(const AssembleInputs<S>& in, std::size_t t, AssemblyBufs<S>& b) {
  need(in.tail_factor.size() >= t * t, "assemble: tail factor shorter than T*T");
  const std::size_t k = workspace::tail_components(in.coupling_cols, in.coupling_ptr, t, b.tail_comp,
                                                   b.comp_start, b.comp_cols);
  const S zero = scalar::constant<S>(0.0);
  const auto& l = in.tail_factor;
  std::span<S> e(b.tail_work.data(), t);
  std::size_t largest = 0;
  for (std::size_t comp = 1; comp < k; ++comp)
    if (b.comp_start[comp + 1] - b.comp_start[comp] > b.comp_start[largest + 1] - b.comp_start[largest]) largest = comp;
  const bool blocked = k > 0 && b.comp_start[largest + 1] - b.comp_start[largest] >= kBlockedComponent;
  if (blocked) {
    const std::uint32_t* mem = b.comp_cols.data() + b.comp_start[largest];
    const std::size_t s = b.comp_start[largest + 1] - b.comp_start[largest];
    S* f = b.tail_inv.data();
    for (std::size_t r = 0; r < s; ++r)
      for (std::size_t j = 0; j <= r; ++j) f[r * s + j] = l[mem[r] * t + mem[j]];
    constexpr std::uint32_t kOutside = 0xFFFFFFFFu;
    std::uint32_t* pos = b.tail_comp.data();
    for (std::size_t c = 0; c < t; ++c)
      if (pos[c] != largest) pos[c] = kOutside;
    for (std::size_t r = 0; r < s; ++r) pos[mem[r]] = static_cast<std::uint32_t>(r);
    // Only the pairs of columns that share a cluster are read (K_c and the rows' tail forms):
    // those entries and the diagonal, from U = L^-T, each as the whole inverse would give it. A
    // pair met in several clusters is read again in each, so the pairs are taken only while at
    // most s multiply-adds for each of them, met as often as it is, stay within half the whole
    // inverse's second stage (s (s + 1) (s + 2) / 6); otherwise the whole inverse.
    const std::size_t g = in.groupings->n_groups;
    const double sd = static_cast<double>(s);
    double pair_work = sd * sd;
    for (std::size_t c = 0; c < g; ++c) {
      double inside = 0.0;
      for (std::size_t x = in.coupling_ptr[c]; x < in.coupling_ptr[c + 1]; ++x)
        if (pos[in.coupling_cols[x]] != kOutside) inside += 1.0;
      pair_work += inside * (inside - 1.0) * 0.5 * sd;
    }
    if (2.0 * pair_work > sd * (sd + 1.0) * (sd + 2.0) / 6.0) {
      linalg::spd_inverse_blocked(f, s);
    } else {
      // The other entries keep the factor's values and are never read.
      linalg::spd_upper_inverse_blocked(f, s);
      for (std::size_t c = 0; c < g; ++c) {
        const std::uint32_t* cols = in.coupling_cols.data() + in.coupling_ptr[c];
        const std::size_t a = in.coupling_ptr[c + 1] - in.coupling_ptr[c];
        for (std::size_t x = 0; x < a; ++x) {
          const std::uint32_t px = pos[cols[x]];
          if (px == kOutside) continue;
          for (std::size_t y = 0; y < a; ++y) {
            const std::uint32_t py = pos[cols[y]];
            if (py == kOutside || py >= px) continue;
            f[px * s + py] = linalg::spd_inverse_entry(f, s, px, py);
          }
        }
      }
      for (std::size_t r = 0; r < s; ++r) e[r] = linalg::spd_inverse_entry(f, s, r, r);
      for (std::size_t r = 0; r < s; ++r) f[r * s + r] = e[r];
    }
    for (std::size_t r = s; r-- > 0;)
      for (std::size_t j = r + 1; j-- > 0;) f[mem[r] * t + mem[j]] = f[r * s + j];
    for (std::size_t r = 0; r < s; ++r)
      for (std::size_t j = 0; j < r; ++j) f[mem[j] * t + mem[r]] = f[mem[r] * t + mem[j]];
  }
  for (std::size_t comp = 0; comp < k; ++comp) {
    if (blocked && comp == largest) continue;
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

namespace {

// The sizes of one assembly. Block order: cluster c's d entries at c d, the tail at G d + t.
struct Shape {
  pirls::blocked_extras::StructuredDims dims;
  std::size_t g = 0, q = 0, np = 0, d = 0, t = 0;
  std::size_t gd = 0, nu = 0;              // G d and the length of u, G d + T
  std::size_t nth = 0, p = 0, np_all = 0;  // theta, beta and both
  std::size_t n = 0;
  std::size_t n_coupled = 0;               // coupled (cluster, tail column) pairs
  bool has_entries = false;                // the rows carry crossed entries
};

// Every precondition on the inputs and buffers, checked once before anything is written.
template <scalar::Scalar S>
Shape shape_of(const AssembleInputs<S>& in, const AssemblyBufs<S>& bufs, std::span<S> out, bool streaming,
               const FamilyClass& fc) {
  need(in.groupings != nullptr, "assemble: no groupings");
  Shape sh;
  sh.dims = pirls::blocked_extras::StructuredDims::of(*in.groupings);
  sh.g = sh.dims.g;
  sh.q = sh.dims.q;
  sh.np = sh.dims.np;
  sh.d = sh.dims.d();
  sh.t = sh.dims.t;
  sh.gd = sh.g * sh.d;
  sh.nu = sh.gd + sh.t;
  sh.nth = in.n_theta;
  sh.p = in.n_beta;
  sh.np_all = sh.nth + sh.p;
  sh.n = in.n;
  const std::size_t g = sh.g, q = sh.q, d = sh.d, t = sh.t, nu = sh.nu, nth = sh.nth, p = sh.p;
  const std::size_t np_all = sh.np_all, n = sh.n;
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
  if constexpr (!std::is_same_v<S, double>) {
    need(!in.tail_inverse_ready && in.sparse_tail == nullptr, "assemble: the tail hand-over is for doubles");
  }
  sh.has_entries = !in.extra_counts.empty();
  if (sh.has_entries) {
    need(in.extra_counts.size() >= n && in.extra_cols.size() >= 6 * n && in.extra_slots.size() >= 6 * n,
         "assemble: extra-entry tables shorter than n");
  }
  if (t > 0 || sh.has_entries) {
    need(in.coupling_ptr.size() >= g + 1 && in.coupling_ptr[g] <= in.coupling_cols.size() &&
             in.coupling.size() >= d * in.coupling_ptr[g],
         "assemble: coupling index shorter than the clusters");
  }
  sh.n_coupled = t > 0 || sh.has_entries ? in.coupling_ptr[g] : 0;
  if (t > 0) {
    need(bufs.tail_inv.size() >= t * t && bufs.tail_work.size() >= t && bufs.tail_comp.size() >= t &&
             bufs.comp_start.size() >= t + 1 && bufs.comp_cols.size() >= t &&
             bufs.coupling.size() >= d * sh.n_coupled && bufs.blocks.size() >= g * d * d,
         "assemble: tail buffers shorter than the shape");
  }
  if (fc.own_system) {
    need(bufs.obs_blocks.size() >= g * d * d && (t == 0 || (bufs.obs_coupling.size() >= d * sh.n_coupled &&
                                                            bufs.obs_tail.size() >= t * t)),
         "assemble: own-system buffers shorter than the shape");
  }
  return sh;
}

// Zeroes what the rows accumulate and forms the tail's share of H^-1 (S^-1, K_c, M_c) that
// every row of a coupled cluster reads.
template <scalar::Scalar S>
void prepare(const AssembleInputs<S>& in, const Shape& sh, const FamilyClass& fc, AssemblyBufs<S>& bufs) {
  const S zero = scalar::constant<S>(0.0);
  const std::size_t np_all = sh.np_all, nu = sh.nu, g = sh.g, d = sh.d, t = sh.t;
  std::fill(bufs.grad.begin(), bufs.grad.begin() + static_cast<std::ptrdiff_t>(np_all), zero);
  std::fill(bufs.grad_aux.begin(), bufs.grad_aux.begin() + static_cast<std::ptrdiff_t>(np_all), zero);
  std::fill(bufs.u_acc.begin(), bufs.u_acc.begin() + static_cast<std::ptrdiff_t>(nu), zero);
  std::fill(bufs.u_acc_aux.begin(), bufs.u_acc_aux.begin() + static_cast<std::ptrdiff_t>(nu), zero);
  std::fill(bufs.param_u.begin(), bufs.param_u.begin() + static_cast<std::ptrdiff_t>(np_all * nu), zero);
  if (t > 0) {
    if (!(std::is_same_v<S, double> && in.tail_inverse_ready)) tail_inverse_by_components(in, t, bufs);
    cluster_products(in, g, d, t, bufs);
  }
  if (fc.own_system) {
    std::fill(bufs.obs_blocks.begin(), bufs.obs_blocks.begin() + static_cast<std::ptrdiff_t>(g * d * d), zero);
    if (t > 0) {
      std::fill(bufs.obs_coupling.begin(), bufs.obs_coupling.begin() + static_cast<std::ptrdiff_t>(d * sh.n_coupled),
                zero);
      std::fill(bufs.obs_tail.begin(), bufs.obs_tail.begin() + static_cast<std::ptrdiff_t>(t * t), zero);
    }
  }
}

// The pass over the rows. Each row's values are read once into the members below and shared by
// its steps; the fixed 8- and 6-slot arrays keep the pass free of allocation.
template <scalar::Scalar S>
class RowPass {
 public:
  RowPass(const AssembleInputs<S>& in, const Shape& sh, const FamilyClass& fc, AssemblyBufs<S>& bufs,
          RowStream<S>* stream)
      : in_(in), sh_(sh), fc_(fc), bufs_(bufs), stream_(stream), cross_(bufs.param_u.data()) {
    theta_slots<std::is_same_v<S, double>>(*in.groupings, in.params, sh.nth, slots_);
    if (stream_ != nullptr) open_stream();
  }

  void add_row(std::size_t i) {
    i_ = i;
    read_values();
    c_ = in_.cluster[i];
    need(c_ < sh_.g, "assemble: row cluster out of range");
    read_entries();
    coupled_ = sh_.t > 0 && in_.coupling_ptr[c_ + 1] > in_.coupling_ptr[c_];
    leverage();
    family_weights();
    fixed_effects();
    for (std::size_t k = 0; k < sh_.d; ++k) mode_terms(c_ * sh_.d + k, zl_[k]);
    for (std::size_t l = 0; l < m_; ++l) mode_terms(sh_.gd + cols_[l], lam_[l]);
    for (std::size_t k = 0; k < sh_.nth; ++k) theta_term(k);
    if (fc_.own_system) own_system_terms();
  }

 private:
  // Where dZ Lambda / dtheta_k moves the current row: block column `col` by dz (a slope value,
  // 1 for the intercept or the nested slot), or crossed entry `entry` by 1 (entry < m).
  struct Move {
    bool block = false;
    std::size_t col = 0, entry = 0;
    double dz = 0.0;
  };

  std::span<const std::uint32_t> entries() const { return {cols_.data(), m_}; }
  std::span<const S> lambdas() const { return {lam_.data(), m_}; }
  std::span<const S> block_solution() const { return {xs_.data(), sh_.d}; }

  void open_stream() {
    need(stream_->rows != nullptr && stream_->rows->row_block > 0, "assemble: stream without row buffers");
    // The rows depend on the current point: a stream kept from an earlier call holds nothing of
    // use, and its range would misplace every row.
    stream_->first = 0;
    stream_->end = 0;
    src_.dims = sh_.dims;
    src_.family = in_.family;
    src_.family_param = in_.family_param;
    src_.x = in_.x;
    src_.beta = stream_->beta;
    src_.offset = stream_->offset;
    src_.y = in_.y;
    src_.pw = in_.prior_weights;
    src_.slopes = in_.slopes;
    src_.row_cluster = in_.cluster;
    src_.extra_codes = in_.nested_levels;
    if (stream_->mode == 1) src_.nested_index = stream_->nested_index;
    src_.nested_lambda = stream_->nested_lambda;
    src_.extra_lambdas = in_.extra_lambdas;
    src_.extra_cols = in_.extra_cols;
    src_.extra_counts = in_.extra_counts;
    src_.extra_slots = in_.extra_slots;
    src_.u = in_.u;
  }

  // eta, mu, W and the Z Lambda block row, from the inputs or from the stream's current range
  // (refilled when the row reaches its end).
  void read_values() {
    const std::size_t i = i_, d = sh_.d;
    if (stream_ != nullptr) {
      if (i == stream_->end) {
        const std::size_t e = std::min(sh_.n, i + stream_->rows->row_block);
        pirls::blocked_extras::stream_fill<S>(*stream_->rows, src_, i, e, true, stream_->pass_option);
        stream_->first = i;
        stream_->end = e;
      }
      const std::size_t li = i - stream_->first;
      eta_ = stream_->rows->range_eta[li];
      mu_ = stream_->rows->range_mu[li];
      w_ = stream_->rows->range_weights[li];
      for (std::size_t k = 0; k < d; ++k) zl_[k] = stream_->rows->range_zl[li * d + k];
    } else {
      eta_ = in_.eta[i];
      mu_ = in_.mu[i];
      w_ = in_.weights[i];
      for (std::size_t k = 0; k < d; ++k) zl_[k] = in_.zl[i * d + k];
    }
  }

  // The row's crossed entries: tail columns and lambdas.
  void read_entries() {
    m_ = sh_.has_entries ? in_.extra_counts[i_] : 0;
    need(m_ <= 6 && m_ <= in_.extra_lambdas.size(), "assemble: more than 6 crossed entries in a row");
    for (std::size_t l = 0; l < m_; ++l) {
      cols_[l] = in_.extra_cols[6 * i_ + l];
      need(cols_[l] < sh_.t, "assemble: crossed column beyond the tail");
      lam_[l] = in_.extra_lambdas[l];
    }
  }

  // h_i = z_i'H^-1 z_i = zl'x (+ the Schur part), x = A_c^-1 zl. The same x gives every
  // covariance parameter's block part dzl'x, so no solve per parameter.
  void leverage() {
    const std::size_t d = sh_.d;
    std::copy(zl_.begin(), zl_.begin() + static_cast<std::ptrdiff_t>(d), xs_.begin());
    workspace::glmm_block_solve<S>(in_.factors.subspan(c_ * d * d, d * d), d, std::span<S>(xs_.data(), d));
    h_ = dot<S>(zl_.data(), xs_.data(), d);
    if (coupled_) {
      h_ = h_ + schur_row_form<S>(bufs_, d, sh_.t, in_.coupling_ptr, in_.coupling_cols, c_, block_solution(),
                                  block_solution(), entries(), lambdas(), lambdas())
                    .form;
    }
  }

  // Score, weight derivative and Hessian weight by the family class, and the row's factors
  // -2 s, h W' and 2 omega.
  void family_weights() {
    const double yi = in_.y[i_], pwi = in_.prior_weights[i_];
    S s;
    if (fc_.logit) {
      s = scalar::constant<S>(pwi) * (scalar::constant<S>(yi) - mu_);
    } else {
      s = family::row_score(in_.family, in_.family_param, yi, pwi, eta_, mu_);
    }
    if (fc_.noncanonical) {
      wd_ = family::observed_weight_eta_deriv(in_.family, in_.family_param, yi, pwi, eta_, mu_);
      omega_ = w_;
    } else {
      wd_ = family::weight_eta_deriv(in_.family, in_.family_param, eta_, mu_, w_);
      omega_ = family::observed_weight(in_.family, in_.family_param, yi, pwi, eta_, mu_, w_);
    }
    gs_ = scalar::constant<S>(-2.0) * s;
    tw_ = h_ * wd_;
    two_omega_ = scalar::constant<S>(2.0) * omega_;
  }

  void fixed_effects() {
    const std::size_t nth = sh_.nth;
    for (std::size_t l = 0; l < sh_.p; ++l) {
      const S xil = scalar::constant<S>(in_.x(i_, l));
      bufs_.grad[nth + l] += gs_ * xil;
      bufs_.grad_aux[nth + l] += tw_ * xil;
    }
  }

  // One entry z of the row at block-order position j: both u-gradients and the fixed effects'
  // rows of the cross matrix.
  void mode_terms(std::size_t j, const S& z) {
    const std::size_t nth = sh_.nth, nu = sh_.nu;
    bufs_.u_acc[j] += gs_ * z;
    bufs_.u_acc_aux[j] += tw_ * z;
    const S oz = two_omega_ * z;
    for (std::size_t l = 0; l < sh_.p; ++l) cross_[(nth + l) * nu + j] += oz * scalar::constant<S>(in_.x(i_, l));
  }

  Move move_of(std::size_t k) const {
    const ThetaSlot& ts = slots_[k];
    Move mv;
    mv.entry = m_;
    if (ts.kind == ThetaSlot::kPrimary) {
      mv.block = true;
      mv.col = ts.col;
      mv.dz = ts.slope == 0 ? 1.0 : in_.slopes[i_ * (sh_.q - 1) + ts.slope - 1];
    } else if (ts.kind == ThetaSlot::kNested) {
      const std::size_t list = k - sh_.q * (sh_.q + 1) / 2;
      need(list < in_.nested_levels.size() && i_ < in_.nested_levels[list].size(),
           "assemble: nested codes shorter than the rows");
      mv.col = sh_.q + (in_.nested_levels[list][i_] - sh_.np * c_);
      need(mv.col < sh_.d, "assemble: nested slot outside the cluster");
      mv.block = true;
      mv.dz = 1.0;
    } else if (ts.kind == ThetaSlot::kCrossed && ts.entry < m_) {
      mv.entry = ts.entry;
    }
    return mv;
  }

  // The Schur part of z_i'H^-1 dz_i: y = A_c^-1 dzl and the crossed derivatives dlam (a unit
  // entry).
  S schur_derivative(const Move& mv, const S& dzs) {
    const S zero = scalar::constant<S>(0.0);
    const S one = scalar::constant<S>(1.0);
    const std::size_t d = sh_.d;
    std::fill(ys_.begin(), ys_.begin() + static_cast<std::ptrdiff_t>(d), zero);
    if (mv.block) {
      ys_[mv.col] = dzs;
      workspace::glmm_block_solve<S>(in_.factors.subspan(c_ * d * d, d * d), d, std::span<S>(ys_.data(), d));
    }
    for (std::size_t l = 0; l < m_; ++l) dlam_s_[l] = l == mv.entry ? one : zero;
    return schur_row_form<S>(bufs_, d, sh_.t, in_.coupling_ptr, in_.coupling_cols, c_, block_solution(),
                             std::span<const S>(ys_.data(), d), entries(), lambdas(),
                             std::span<const S>(dlam_s_.data(), m_))
        .form;
  }

  // Covariance parameter k: b = d eta_i at fixed u, f = z_i'H^-1 dz_i, and the row's share of
  // the cross matrix.
  void theta_term(std::size_t k) {
    const Move mv = move_of(k);
    if (!mv.block && mv.entry == m_) return;  // this row's Z Lambda does not move with theta_k
    const S zero = scalar::constant<S>(0.0);
    const S two = scalar::constant<S>(2.0);
    const std::size_t c = c_, d = sh_.d, gd = sh_.gd;
    const S dzs = scalar::constant<S>(mv.dz);
    S b = zero, f = zero;
    if (mv.block) {
      b = dzs * in_.u[sh_.dims.mode_of(c, mv.col)];
      f = dzs * xs_[mv.col];
    }
    if (mv.entry < m_) b = b + in_.u[gd + cols_[mv.entry]];
    if (coupled_) f = f + schur_derivative(mv, dzs);
    bufs_.grad[k] += gs_ * b;
    bufs_.grad_aux[k] += two * w_ * f + h_ * (wd_ * b);
    const S ob = two_omega_ * b;
    S* ck = cross_ + k * sh_.nu;
    for (std::size_t l = 0; l < d; ++l) ck[c * d + l] += ob * zl_[l];
    if (mv.block) ck[c * d + mv.col] += gs_ * dzs;
    for (std::size_t l = 0; l < m_; ++l) ck[gd + cols_[l]] += ob * lam_[l];
    if (mv.entry < m_) ck[gd + cols_[mv.entry]] += gs_;
  }

  // The row's omega z z' in the own observed-information system (lower triangles).
  void own_system_terms() {
    const std::size_t c = c_, d = sh_.d, t = sh_.t;
    S* blk = bufs_.obs_blocks.data() + c * d * d;
    for (std::size_t k = 0; k < d; ++k) {
      const S ok = omega_ * zl_[k];
      for (std::size_t l = 0; l <= k; ++l) blk[k * d + l] += ok * zl_[l];
    }
    if (m_ == 0) return;
    const std::size_t off = in_.coupling_ptr[c];
    const std::size_t ac = in_.coupling_ptr[c + 1] - off;
    S* cpl = bufs_.obs_coupling.data() + d * off;
    for (std::size_t l = 0; l < m_; ++l) {
      const std::size_t pos = in_.extra_slots[6 * i_ + l];
      need(pos < ac, "assemble: coupling position beyond the cluster's columns");
      for (std::size_t k = 0; k < d; ++k) cpl[k * ac + pos] += (omega_ * zl_[k]) * lam_[l];
    }
    for (std::size_t l = 0; l < m_; ++l) {
      const S ol = omega_ * lam_[l];
      for (std::size_t l2 = 0; l2 < m_; ++l2)
        if (cols_[l2] <= cols_[l]) bufs_.obs_tail[cols_[l] * t + cols_[l2]] += ol * lam_[l2];
    }
  }

  const AssembleInputs<S>& in_;
  const Shape& sh_;
  const FamilyClass& fc_;
  AssemblyBufs<S>& bufs_;
  RowStream<S>* stream_;
  S* cross_;
  std::array<ThetaSlot, kMaxTheta> slots_{};
  pirls::blocked_extras::StreamSource<S> src_;
  // The current row.
  std::size_t i_ = 0, c_ = 0, m_ = 0;
  bool coupled_ = false;
  S eta_, mu_, w_, h_, wd_, omega_, gs_, tw_, two_omega_;
  std::array<S, 8> zl_{}, xs_{}, ys_{};
  std::array<S, 6> lam_{}, dlam_s_{};
  std::array<std::uint32_t, 6> cols_{};
};

// The total u-gradient in block order: deviance part + 2u + log-determinant part.
template <scalar::Scalar S>
void total_u_gradient(const AssembleInputs<S>& in, const Shape& sh, AssemblyBufs<S>& bufs) {
  const S two = scalar::constant<S>(2.0);
  S* v = bufs.u_rhs.data();
  for (std::size_t c = 0; c < sh.g; ++c)
    for (std::size_t k = 0; k < sh.d; ++k) {
      const std::size_t j = c * sh.d + k;
      v[j] = bufs.u_acc[j] + two * in.u[sh.dims.mode_of(c, k)] + bufs.u_acc_aux[j];
    }
  for (std::size_t j = sh.gd; j < sh.nu; ++j) v[j] = bufs.u_acc[j] + two * in.u[j] + bufs.u_acc_aux[j];
}

// H_obs = H (observed and Fisher weights coincide): the caller's factors solve it.
template <scalar::Scalar S>
void solve_with_callers_factors(const AssembleInputs<S>& in, const Shape& sh, std::span<S> vs) {
  if (sh.t > 0) {
    workspace::StructuredSchur* sparse = nullptr;
    if constexpr (std::is_same_v<S, double>) sparse = in.sparse_tail;
    pirls::blocked_extras::structured_ainv_solve<S>(sh.dims, in.factors, in.coupling, in.tail_factor,
                                                     in.coupling_cols, in.coupling_ptr, sparse, vs);
  } else {
    for (std::size_t c = 0; c < sh.g; ++c)
      workspace::glmm_block_solve<S>(in.factors.subspan(c * sh.d * sh.d, sh.d * sh.d), sh.d, vs.subspan(c * sh.d, sh.d));
  }
}

// The own system: I added to the accumulated Lambda'Z' Omega Z Lambda, factored and solved;
// false when it is not positive definite.
template <scalar::Scalar S>
bool solve_with_own_system(const AssembleInputs<S>& in, const Shape& sh, AssemblyBufs<S>& bufs, std::span<S> vs) {
  const S one = scalar::constant<S>(1.0);
  const std::size_t g = sh.g, d = sh.d, t = sh.t;
  for (std::size_t c = 0; c < g; ++c)
    for (std::size_t k = 0; k < d; ++k) bufs.obs_blocks[c * d * d + k * (d + 1)] += one;
  if (t > 0) {
    for (std::size_t j = 0; j < t; ++j) bufs.obs_tail[j * (t + 1)] += one;
    const std::span<S> ob(bufs.obs_blocks.data(), g * d * d);
    const std::span<S> ot(bufs.obs_tail.data(), t * t);
    const std::span<const S> oc(bufs.obs_coupling.data(), d * sh.n_coupled);
    if (!pirls::blocked_extras::structured_factor<S>(sh.dims, ob, oc, ot, in.coupling_cols, in.coupling_ptr,
                                                      nullptr)) {
      return false;
    }
    pirls::blocked_extras::structured_ainv_solve<S>(sh.dims, std::span<const S>(ob), oc, std::span<const S>(ot),
                                                     in.coupling_cols, in.coupling_ptr, nullptr, vs);
    return true;
  }
  for (std::size_t c = 0; c < g; ++c)
    if (!linalg::block_chol(std::span<S>(bufs.obs_blocks.data() + c * d * d, d * d), d)) return false;
  for (std::size_t c = 0; c < g; ++c)
    workspace::glmm_block_solve<S>(std::span<const S>(bufs.obs_blocks.data() + c * d * d, d * d), d,
                                   vs.subspan(c * d, d));
  return true;
}

// out = explicit parts - (half H_obs^-1 v)' cross, the implicit part of the mode's move.
template <scalar::Scalar S>
void write_gradient(const Shape& sh, AssemblyBufs<S>& bufs, std::span<S> out) {
  const S half = scalar::constant<S>(0.5);
  S* v = bufs.u_rhs.data();
  const S* cross = bufs.param_u.data();
  const std::size_t nu = sh.nu;
  for (std::size_t j = 0; j < nu; ++j) v[j] = v[j] * half;
  for (std::size_t k = 0; k < sh.np_all; ++k) {
    S acc = bufs.grad[k] + bufs.grad_aux[k];
    const S* ck = cross + k * nu;
    for (std::size_t j = 0; j < nu; ++j) acc = acc - v[j] * ck[j];
    out[k] = acc;
  }
}

}  // namespace

template <scalar::Scalar S>
bool assemble(const AssembleInputs<S>& in, AssemblyBufs<S>& bufs, std::span<S> out,
              RowStream<S>* stream) {
  const bool streaming = stream != nullptr && stream->mode != 2;
  const FamilyClass fc = classify(in.family);
  const Shape sh = shape_of(in, bufs, out, streaming, fc);
  prepare(in, sh, fc, bufs);
  RowPass<S> rows(in, sh, fc, bufs, streaming ? stream : nullptr);
  for (std::size_t i = 0; i < sh.n; ++i) rows.add_row(i);
  total_u_gradient(in, sh, bufs);
  const std::span<S> vs(bufs.u_rhs.data(), sh.nu);
  if (!fc.own_system) {
    solve_with_callers_factors(in, sh, vs);
  } else if (!solve_with_own_system(in, sh, bufs, vs)) {
    return false;
  }
  write_gradient(sh, bufs, out);
  return true;
}

#define VELTRA_ASSEMBLE_INSTANCE(S) VELTRA_ASSEMBLE_DECL(, S)
VELTRA_ASSEMBLE_TYPES(VELTRA_ASSEMBLE_INSTANCE)
#undef VELTRA_ASSEMBLE_INSTANCE

}  // namespace veltra::glmm::assembled
