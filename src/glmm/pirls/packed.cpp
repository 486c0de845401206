#include "glmm/pirls/packed.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <Eigen/Cholesky>

#include "family/family.h"
#include "fault.h"
#include "glmm/pirls/border.h"
#include "glmm/pirls/objective_watch.h"
#include "glmm/pirls/packed_schur.h"
#include "glmm/pirls/row_kernels.h"
#include "simd_transcendental/family_pass.h"
#include "linalg/cholesky.h"
#include "sparse/schur.h"

namespace veltra::glmm::pirls::packed {
namespace {

using packed_schur::fills_tail;
using packed_schur::general_indexed_weight;
using packed_schur::kSolveCols;
using packed_schur::schur_candidate;
using packed_schur::schur_factor;
using packed_schur::schur_form;
using packed_schur::schur_position;
using packed_schur::schur_solve;
using packed_schur::SchurCandidate;

[[noreturn, gnu::noinline, gnu::cold]] void fail(const char* what) { throw Fault(what); }

// Inline, so that the checks inside the row loops cost a compare each.
inline void require(bool ok, const char* what) {
  if (!ok) [[unlikely]] fail(what);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Block size of term t: t = 0 the primary term, t >= 1 extra grouping t - 1.
std::size_t term_q(const lmm::LmmGroupings& g, std::size_t t) {
  return t == 0 ? g.q : g.extra_q[t - 1];
}

// Lower Cholesky factor of the dense matrix in place; false when a pivot is not a finite
// positive number (Eigen's factorization lets NaN and infinite pivots through).
bool dense_llt_in_place(Eigen::Ref<Eigen::MatrixXd> a) {
  if (Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(a) != -1) return false;
  for (Eigen::Index k = 0; k < a.rows(); ++k) {
    const double d = a(k, k);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
  }
  return true;
}

// diag_pos and pair_pos from the value position of a lower entry (row >= column).
// The slots of a row feed distinct modes, so each unordered pair has one stored position.
template <class Position>
void fill_positions(workspace::PackedSparse& sp, const std::uint32_t* cols, std::size_t n,
                    std::size_t m, std::size_t n_modes, const Position& position) {
  sp.diag_pos.resize(n_modes);
  for (std::size_t k = 0; k < n_modes; ++k)
    sp.diag_pos[k] = position(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k));
  const std::size_t np = m * (m + 1) / 2;
  sp.pair_pos.assign(n * np, workspace::PackedSparse::kNoPair);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* c = cols + i * m;
    std::uint32_t* out = sp.pair_pos.data() + i * np;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = a; b < m; ++b) *out++ = position(std::max(c[a], c[b]), std::min(c[a], c[b]));
  }
}


}  // namespace

std::size_t slot_stride(const lmm::LmmGroupings& g) {
  std::size_t m = g.q;
  for (std::size_t k : g.extra_q) m += k;
  return m;
}

void build_packed_layout(workspace::PackedScratch& s, const lmm::LmmGroupings& g,
                         std::span<const std::uint32_t> primary,
                         std::span<const std::vector<std::uint32_t>> extra, std::size_t n,
                         std::size_t max_schur_tail) {
  const std::size_t m = slot_stride(g);
  const std::size_t n_modes = g.n_re;
  require(s.stride == m, "build_packed_layout: scratch stride differs from the groupings");
  require(primary.size() >= n && extra.size() >= g.n_extra(),
          "build_packed_layout: group codes shorter than the rows");
  for (std::size_t t = 0; t < g.n_extra(); ++t)
    require(extra[t].size() >= n, "build_packed_layout: group codes shorter than the rows");
  if (s.cols.size() < n * m) s.cols.resize(n * m);
  if (s.m_vals.size() < n * m) s.m_vals.resize(n * m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t* c = s.cols.data() + i * m;
    const std::size_t gi = primary[i];
    require(gi < g.n_groups, "build_packed_layout: primary code out of range");
    for (std::size_t k = 0; k < g.q; ++k) *c++ = static_cast<std::uint32_t>(gi + k * g.n_groups);
    for (std::size_t t = 0; t < g.n_extra(); ++t) {
      const std::size_t q = g.extra_q[t];
      const std::size_t l = extra[t][i];
      const std::size_t first = g.extra_offsets[t] + l * q;
      require(first + q <= n_modes, "build_packed_layout: extra code out of range");
      for (std::size_t k = 0; k < q; ++k) *c++ = static_cast<std::uint32_t>(first + k);
    }
  }
  const auto ni = static_cast<Eigen::Index>(std::max<std::size_t>(n_modes, 1));
  if (n_modes < kSparseModes) {
    s.sparse.reset();
    if (s.system.rows() != ni || s.system.cols() != ni) s.system = Eigen::MatrixXd::Zero(ni, ni);
    if (s.factor.rows() != ni || s.factor.cols() != ni) s.factor = Eigen::MatrixXd::Zero(ni, ni);
    if (s.factor_mem.size() < n_modes) s.factor_mem = workspace::AlignedDoubles(n_modes);
    return;
  }
  s.system.resize(0, 0);
  s.factor.resize(0, 0);

  // The Schur form with one grouping eliminated first, the one of fewest multiply-adds (the
  // primary grouping on a tie).
  std::optional<SchurCandidate> best;
  bool primary_fills = false;
  for (std::size_t e = 0; e <= g.n_extra(); ++e) {
    std::optional<SchurCandidate> cand =
        schur_candidate(g, e, s.cols.data(), n, m, n_modes, max_schur_tail);
    if (!cand) continue;
    if (e == 0) primary_fills = fills_tail(*cand, n_modes - g.q * g.n_groups);
    if (!best || cand->cost < best->cost) best = std::move(cand);
  }
  auto sp = std::make_unique<workspace::PackedSparse>();
  sp->factor_weights.assign(n, 0.0);
  // With a tail that the primary clusters fill the Schur form stands; otherwise the general
  // sparse factor, split where its estimated work is least, unless a Schur form (its lead
  // columns counted) costs less; the weights of an update by index follow the size of the best
  // Schur form's tail (see kIndexedUpdate).
  bool use_schur = best.has_value() && primary_fills;
  if (!use_schur) {
    // Pattern: the diagonal and every co-occurring pair (row >= column), each once.
    std::vector<std::uint64_t> keys;
    keys.reserve(n_modes + n * m * (m + 1) / 2);
    const auto key = [](std::uint64_t row, std::uint64_t col) { return (col << 32) | row; };
    for (std::size_t k = 0; k < n_modes; ++k) keys.push_back(key(k, k));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* c = s.cols.data() + i * m;
      for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < m; ++b)
          if (c[a] >= c[b]) keys.push_back(key(c[a], c[b]));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(keys.size());
    for (std::size_t e = 0; e < keys.size(); ++e)
      entries[e] = {static_cast<std::uint32_t>(keys[e] & 0xffffffffu), static_cast<std::uint32_t>(keys[e] >> 32)};
    keys = {};
    const double weight = best ? general_indexed_weight(n_modes - best->el.levels * best->el.q)
                               : sparse::kScatteredEntry;
    sp->factor.analyze(n_modes, entries, 0, std::nullopt, sparse::SplitRule::LeastWork, weight);
    // The primary clusters couple only with themselves and the other groupings' modes, so they
    // are eliminated first; when the fill-reducing order leads with them, their columns stay
    // sparse (each a rank update of the trailing block) and the dense block starts after them,
    // even where the trailing block from an earlier column would pass the density test: that
    // block would carry the primary modes' zeros among themselves into the dense factorisation.
    const std::size_t n_primary = g.q * g.n_groups;
    std::size_t leading = 0;
    {
      std::vector<std::uint8_t> primary_at(n_modes, 0);
      for (std::size_t k = 0; k < std::min(n_primary, n_modes); ++k) primary_at[sp->factor.order_of(k)] = 1;
      while (leading < n_modes && primary_at[leading] != 0) ++leading;
    }
    if (leading > sp->factor.dense_from()) {
      sp->factor.analyze(n_modes, entries, 0, leading, sparse::SplitRule::LeastWork, weight);
    }
    use_schur = best.has_value() && best->cost < sp->factor.work();
    if (use_schur) sp->factor = sparse::TailFactor{};
  }
  if (use_schur) {
    sp->factor_work = best->cost;
    sp->schur = schur_form(std::move(*best), n_modes);
    const workspace::PackedSchur& sc = *sp->schur;
    require(sc.values.size() < workspace::PackedSparse::kNoPair, "packed A symbolic factorization");
    const auto at = [&](std::uint32_t row, std::uint32_t col) {
      const std::uint32_t r = sc.order.empty() ? row : sc.order[row];
      const std::uint32_t c = sc.order.empty() ? col : sc.order[col];
      const std::optional<std::size_t> p = schur_position(sc, std::max(r, c), std::min(r, c));
      require(p.has_value(), "pair in pattern");
      return static_cast<std::uint32_t>(*p);
    };
    fill_positions(*sp, s.cols.data(), n, m, n_modes, at);
    s.sparse = std::move(sp);
    return;
  }
  require(sp->factor.values().size() < workspace::PackedSparse::kNoPair,
          "packed A symbolic factorization");
  sp->factor_work = sp->factor.work();
  sp->no_rhs.resize(static_cast<Eigen::Index>(n_modes), 0);
  const auto position = [&](std::uint32_t row, std::uint32_t col) {
    const std::optional<std::size_t> at = sp->factor.position(row, col);
    require(at.has_value(), "pair in pattern");
    return static_cast<std::uint32_t>(*at);
  };
  fill_positions(*sp, s.cols.data(), n, m, n_modes, position);
  s.sparse = std::move(sp);
}

void fill_lambda_values(workspace::PackedScratch& s, const lmm::LmmGroupings& g,
                        std::span<const double> theta) {
  sparse::fill_lambda_small(theta, g, s.lambda_values);
}

void fill_m_vals(workspace::PackedScratch& s, const lmm::LmmGroupings& g,
                 std::span<const double> covariates, std::size_t n) {
  if (n == 0) return;
  const std::size_t m = s.stride;
  const std::size_t terms = 1 + g.n_extra();
  require(s.m_vals.size() >= n * m && s.lambda_offsets.size() >= g.n_extra(),
          "fill_m_vals: scratch shorter than the layout");
  std::size_t width = 0;
  for (std::size_t t = 0; t < terms; ++t) width += term_q(g, t) - 1;
  require(covariates.size() >= n * width, "fill_m_vals: covariates shorter than the rows");
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t q = term_q(g, t);
    const std::size_t o = t == 0 ? 0 : s.lambda_offsets[t - 1];
    require(o + q * q <= s.lambda_values.size(), "fill_m_vals: lambda values shorter than the layout");
  }
  std::size_t c = 0;
  double* out = s.m_vals.data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < terms; ++t) {
      const std::size_t q = term_q(g, t);
      const double* lam = s.lambda_values.data() + (t == 0 ? 0 : s.lambda_offsets[t - 1]);
      const double* z = covariates.data() + c;  // z_j = z[j - 1] for j >= 1
      for (std::size_t k = 0; k < q; ++k) {
        double v = 0.0;
        for (std::size_t j = k; j < q; ++j) v += (j == 0 ? 1.0 : z[j - 1]) * lam[k + j * q];
        *out++ = v;
      }
      c += q - 1;
    }
  }
}

PackedThetaSlot packed_theta_slot(const lmm::LmmGroupings& g, std::size_t a) {
  const std::size_t terms = 1 + g.n_extra();
  std::size_t width = 0;
  for (std::size_t t = 0; t < terms; ++t) width += term_q(g, t) - 1;
  std::size_t local = a, slot = 0, slope = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t q = term_q(g, t);
    const std::size_t count = q * (q + 1) / 2;
    if (local >= count) {
      local -= count;
      slot += q;
      slope += q - 1;
      continue;
    }
    // Column c of the packed lower triangle holds rows c .. q-1.
    std::size_t c = 0, start = 0;
    while (local >= start + (q - c)) {
      start += q - c;
      ++c;
    }
    const std::size_t r = c + (local - start);
    return PackedThetaSlot{slot + c, r > 0 ? slope + r - 1 : PackedThetaSlot::kOne, width};
  }
  return PackedThetaSlot{};
}

void packed_m_vals_theta_deriv(const lmm::LmmGroupings& g, std::size_t a,
                               std::span<const double> covariates, std::size_t i,
                               std::span<double> out) {
  const std::size_t m = slot_stride(g);
  require(out.size() >= m, "packed_m_vals_theta_deriv: output shorter than a row");
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m), 0.0);
  const PackedThetaSlot at = packed_theta_slot(g, a);
  if (at.slot == PackedThetaSlot::kNone) return;
  double z = 1.0;
  if (at.covariate != PackedThetaSlot::kOne) {
    const std::size_t pos = i * at.width + at.covariate;
    require(pos < covariates.size(), "packed_m_vals_theta_deriv: covariate index out of range");
    z = covariates[pos];
  }
  out[at.slot] = z;
}

// ---------------------------------------------------------------------------- the factor view

PackedFactor PackedFactor::over(workspace::PackedScratch& s, std::span<double> rhs,
                                double dispersion, std::size_t n_modes, spec::Family family,
                                std::size_t n) {
  const std::size_t nm = n * s.stride;
  require(nm <= s.cols.size() && nm <= s.m_vals.size(), "PackedFactor: cols or M values shorter than n rows");
  require(rhs.size() >= n_modes, "PackedFactor: rhs shorter than the modes");
  PackedFactor f;
  f.cols = std::span<const std::uint32_t>(s.cols).first(nm);
  f.m_vals = std::span<const double>(s.m_vals).first(nm);
  f.system = &s.system;
  f.factor = &s.factor;
  f.rhs = rhs;
  f.dispersion = dispersion;
  f.stride = s.stride;
  f.n_modes = n_modes;
  f.sparse = s.sparse.get();
  f.family = family;
  if (f.sparse == nullptr) {
    const auto ni = static_cast<Eigen::Index>(n_modes);
    require(s.system.rows() >= ni && s.system.cols() >= ni && s.factor.rows() == s.system.rows() &&
                s.factor.cols() == s.system.cols(),
            "PackedFactor: dense system does not fit the modes");
  } else {
    const std::size_t dim = f.sparse->schur ? f.sparse->schur->groups * f.sparse->schur->d + f.sparse->schur->t
                                            : f.sparse->factor.dim();
    require(dim == n_modes &&
                f.sparse->pair_pos.size() >= n * (s.stride * (s.stride + 1) / 2),
            "PackedFactor: sparse system does not fit the modes");
  }
  return f;
}

void row_scores(spec::Family family, double dispersion, std::span<const double> y,
                std::span<const double> pw, std::span<const double> eta,
                std::span<const double> mu, std::span<double> out) {
  const std::size_t n = out.size();
  require(n <= y.size() && n <= pw.size() && n <= eta.size() && n <= mu.size(),
          "row_scores: span shorter than the rows");
  std::optional<family::ProbitRows> probit;
  if (family.tag == spec::FamilyTag::Binomial && family.link == 1) probit.emplace(eta, mu);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = probit ? probit->score(i, y[i], pw[i])
                    : family::row_score(family, dispersion, y[i], pw[i], eta[i], mu[i]);
  }
}

double PackedFactor::eta_from_mode(std::span<const double> u, std::span<const double> eta_fixed,
                                   std::span<double> eta, std::span<const double> r,
                                   std::size_t n) const {
  require(n <= eta_fixed.size() && n <= eta.size() && n <= r.size() && n * stride <= cols.size(),
          "PackedFactor::eta_from_mode: span shorter than n");
  require(u.size() >= n_modes, "PackedFactor::eta_from_mode: mode shorter than n_modes");
  // The slot count fixed at compile time for the common widths (0: read at run time), the
  // row's loop unrolled; the same sums in the same order.
  const auto rows = [&](auto width) {
    constexpr std::size_t kWidth = decltype(width)::value;
    const std::size_t m = kWidth == 0 ? stride : kWidth;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* c = cols.data() + i * m;
      const double* v = m_vals.data() + i * m;
      double e = 0.0;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < m; ++k) {
        require(c[k] < n_modes, "PackedFactor: slot mode index out of range");
        e += v[k] * u[c[k]];
      }
      e += eta_fixed[i];
      eta[i] = e;
      sum += e * r[i];
    }
    return sum;
  };
  switch (stride) {
    case 1: return rows(std::integral_constant<std::size_t, 1>{});
    case 2: return rows(std::integral_constant<std::size_t, 2>{});
    case 3: return rows(std::integral_constant<std::size_t, 3>{});
    case 4: return rows(std::integral_constant<std::size_t, 4>{});
    case 5: return rows(std::integral_constant<std::size_t, 5>{});
    case 6: return rows(std::integral_constant<std::size_t, 6>{});
    default: return rows(std::integral_constant<std::size_t, 0>{});
  }
}

void PackedFactor::scatter(std::span<const double> w, std::span<const double> mu,
                           std::span<const double> eta, std::span<const double> y,
                           std::span<const double> pw, std::size_t n, DualStep<double>*) {
  require(n <= w.size() && n <= mu.size() && n <= eta.size() && n <= y.size() && n <= pw.size() &&
              n * stride <= cols.size(),
          "PackedFactor::scatter: span shorter than n");
  const auto nm = static_cast<Eigen::Index>(n_modes);
  std::fill(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n_modes), 0.0);
  double* lower = nullptr;
  if (sparse != nullptr) {
    // The system is written where the factor was.
    sparse->factor_ok = false;
    if (sparse->schur) {
      // The tail's factorisation reads and writes its lower triangle only, and of a lead column
      // only its diagonal and its rows (whose factor values go to lead_vals): the rest is read by
      // nothing (the long lists' rank update only subtracts zeros there, or NaN after a failed
      // evaluation).
      workspace::PackedSchur& sc = *sparse->schur;
      std::fill_n(sc.values.begin(), sc.tail_at, 0.0);
      double* tail = sc.values.data() + sc.tail_at;
      for (std::size_t c = 0; c < sc.t; ++c) {
        double* col = tail + c * sc.t;
        if (c < sc.lead) {
          col[c] = 0.0;
          for (std::uint32_t p = sc.lead_ptr[c]; p < sc.lead_ptr[c + 1]; ++p) col[sc.lead_idx[p]] = 0.0;
          continue;
        }
        std::fill(col + c, col + sc.t, 0.0);
      }
      lower = sc.values.data();
    } else {
      sparse->factor.clear_values();
      lower = sparse->factor.values().data();
    }
  } else {
    system->topLeftCorner(nm, nm).setZero();
  }
  const bool probit = family.tag == spec::FamilyTag::Binomial && family.link == 1;
  std::optional<family::ProbitRows> probit_rows;
  if (probit) probit_rows.emplace(eta, mu);
  const std::size_t m = stride;
  // Sparse form: the row's pairs a <= b in order, one stored position each.
  const std::uint32_t* pair = sparse != nullptr ? sparse->pair_pos.data() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = probit_rows ? probit_rows->score(i, y[i], pw[i])
                                 : family::row_score(family, dispersion, y[i], pw[i], eta[i], mu[i]);
    const std::uint32_t* c = cols.data() + i * m;
    const double* v = m_vals.data() + i * m;
    for (std::size_t a = 0; a < m; ++a) {
      require(c[a] < n_modes, "PackedFactor: slot mode index out of range");
      const double t = w[i] * v[a];
      if (lower != nullptr) {
        for (std::size_t b = a; b < m; ++b) lower[*pair++] += t * v[b];
      } else {
        for (std::size_t b = 0; b < m; ++b) (*system)(c[a], c[b]) += t * v[b];
      }
      rhs[c[a]] += s * v[a];
    }
  }
}

std::optional<double> PackedFactor::factor_logdet() {
  if (sparse != nullptr) {
    sparse->factor_ok = false;
    ++sparse->factorisations;
    if (sparse->schur) {
      double* values = sparse->schur->values.data();
      for (std::uint32_t p : sparse->diag_pos) values[p] += 1.0;
      const std::optional<double> half = schur_factor(*sparse->schur);
      if (!half) return std::nullopt;
      sparse->factor_ok = true;
      return half;
    }
    double* values = sparse->factor.values().data();
    for (std::uint32_t p : sparse->diag_pos) values[p] += 1.0;
    if (!sparse->factor.factorize(sparse->no_rhs)) return std::nullopt;
    const double logdet = sparse->factor.logdet();
    if (!std::isfinite(logdet)) return std::nullopt;
    sparse->factor_ok = true;
    return 0.5 * logdet;
  }
  const auto nm = static_cast<Eigen::Index>(n_modes);
  for (Eigen::Index k = 0; k < nm; ++k) (*system)(k, k) += 1.0;
  require(factor->rows() == system->rows() && factor->cols() == system->cols(),
          "PackedFactor::factor_logdet: factor and system differ in shape");
  auto f = factor->topLeftCorner(nm, nm);
  f.triangularView<Eigen::Lower>() = system->topLeftCorner(nm, nm);
  if (!dense_llt_in_place(f)) {
    // A failed factorisation may leave every diagonal entry positive (Eigen's route stops before
    // it writes the failing one): mark it so that nothing takes it for a factor.
    f(0, 0) = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  double sum = 0.0;
  for (Eigen::Index k = 0; k < nm; ++k) sum += std::log(f(k, k));
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

void PackedFactor::solve_in_place() {
  Eigen::Map<Eigen::VectorXd> r(rhs.data(), static_cast<Eigen::Index>(n_modes));
  solve_columns(r, false);
}

void PackedFactor::solve_columns(Eigen::Ref<Eigen::MatrixXd> c, bool with_rhs) {
  const auto nm = static_cast<Eigen::Index>(n_modes);
  require(c.rows() == nm, "PackedFactor::solve_columns: rows differ from the modes");
  if (sparse != nullptr) {
    if (sparse->schur) {
      // The step and the columns together, kSolveCols vectors per pass over the factor.
      std::array<double*, kSolveCols> x{};
      std::size_t nc = 0;
      if (with_rhs) x[nc++] = rhs.data();
      for (Eigen::Index j = 0; j < c.cols(); ++j) {
        x[nc++] = c.col(j).data();
        if (nc == kSolveCols) {
          schur_solve(*sparse->schur, x.data(), nc);
          nc = 0;
        }
      }
      if (nc > 0) schur_solve(*sparse->schur, x.data(), nc);
      return;
    }
    if (with_rhs) sparse->factor.solve_in_place(rhs.first(n_modes));
    for (Eigen::Index j = 0; j < c.cols(); ++j)
      sparse->factor.solve_in_place(std::span<double>(c.col(j).data(), n_modes));
    return;
  }
  if (with_rhs) {
    Eigen::Map<Eigen::VectorXd> r(rhs.data(), nm);
    solve_columns(r, false);
  }
  // Column by column: the matrix form takes blocking space from the heap.
  auto f = factor->topLeftCorner(nm, nm);
  for (Eigen::Index j = 0; j < c.cols(); ++j) {
    Eigen::Map<Eigen::VectorXd> x(c.col(j).data(), nm);
    f.triangularView<Eigen::Lower>().solveInPlace(x);
    f.triangularView<Eigen::Lower>().transpose().solveInPlace(x);
  }
}

// ---------------------------------------------------------------------------- the solve

namespace {

// Largest change of a working weight, relative to its value at the point of the factor in hand,
// at which a Newton step of the sparse form reuses that factor.
constexpr double kReuseWeightChange = 1e-3;

// One evaluation at u: the family pass's deviance and whether an invalid row rejects the point.
struct Eval {
  double deviance;
  bool invalid;
};

// One packed-row solve: the problem, its buffers and the loop state its steps share.
struct PackedSolve {
  const PackedProblem& pb;
  std::span<double> beta;
  BetaStep& bs;
  workspace::PirlsScratch<double>& s;
  linalg::MutMatView xa;
  PackedFactor view;
  std::size_t n, nu, m, p;
  std::span<double> u, u_prev, eta, mu, w;
  std::span<const double> y, pw;
  double tol;

  double prev_pdev = kInf;
  double last_half_logdet = 0.0, step_norm2 = kNaN;
  std::size_t evaluations = 0;
  // The weights at the point of the factor this solve holds (sparse form only; empty: every
  // step factors), whether such a factor is in hand and whether the last step reused it.
  std::span<double> factor_w;
  bool have_factor = false, reused = false;

  PackedSolve(const PackedProblem& problem, double tolerance, bool tolerance_given,
              std::span<double> beta_io, BetaStep& step, workspace::PirlsScratch<double>& scratch,
              workspace::PackedScratch& packed, linalg::MutMatView xa_out)
      : pb(problem), beta(beta_io), bs(step), s(scratch), xa(xa_out),
        view(PackedFactor::over(packed, scratch.rhs, problem.dispersion, problem.n_modes,
                                problem.family, problem.n)),
        n(problem.n), nu(problem.n_modes), m(packed.stride), p(problem.x.cols),
        u(scratch.u.data(), nu), u_prev(scratch.u_prev.data(), nu), eta(scratch.eta.data(), n),
        mu(scratch.mu.data(), n), w(scratch.weights.data(), n), y(problem.y.first(n)),
        pw(problem.prior_weights.first(n)),
        tol(tolerance_given ? tolerance : default_tolerance(problem.family)) {
    if (packed.sparse != nullptr && packed.sparse->factor_weights.size() >= n)
      factor_w = std::span<double>(packed.sparse->factor_weights).first(n);
  }

  static PirlsOutcome<double> failed() { return PirlsOutcome<double>{}; }

  void refresh() {
    refresh_eta_fixed<double>(pb.x, std::span<const double>(beta), std::span<double>(s.eta_fixed), n,
                              p, pb.offset);
  }

  double norm2() const {
    double acc = -0.0;
    for (std::size_t k = 0; k < nu; ++k) acc += u[k] * u[k];
    return acc;
  }

  Eval evaluate() {
    const double sy = view.eta_from_mode(u, s.eta_fixed, eta, y, n);
    const auto r = simd_transcendental::family_pass(pb.family, eta, y, pw, pb.dispersion, sy,
                                                    pb.weighted, mu, w, {});
    return {r.deviance, r.flag};
  }

  // The start point is the first one accepted whatever its deviance.
  void start() {
    refresh();
    std::fill(u_prev.begin(), u_prev.end(), 0.0);
    if (bs.profile) std::copy_n(beta.begin(), p, bs.beta_prev.begin());
  }

  // Full step, then halvings toward the last accepted point until the penalized deviance does not
  // rise; an outcome when the solve ends here.
  std::optional<PirlsOutcome<double>> accept_or_halve(Eval& ev, double& pdev) {
    for (std::size_t tries = 1;; ++tries) {
      ev = evaluate();
      ++evaluations;
      pdev = ev.deviance + norm2();
      if (!ev.invalid && std::isfinite(pdev) && pdev - prev_pdev <= tol * (std::fabs(pdev) + 1.0)) {
        return std::nullopt;
      }
      if (tries >= 17) return failed();
      for (std::size_t k = 0; k < nu; ++k) u[k] = (u[k] + u_prev[k]) * 0.5;
      if (bs.profile) {
        for (std::size_t j = 0; j < p; ++j) beta[j] = (beta[j] + bs.beta_prev[j]) * 0.5;
        refresh();
      }
      if (evaluations >= 200) {
        return PirlsOutcome<double>{ev.deviance, step_norm2, last_half_logdet, false};
      }
    }
  }

  // Whether the caller's coupling buffer holds C by rows (n_modes x p, a mode's p entries side
  // by side) for the row passes below: a row's slots then read and write one run of p entries
  // each, where C's columns put every entry of a slot in a cache line of its own.
  bool by_rows() const {
    const linalg::MutMatView& b = bs.coupling;
    return b.data != nullptr && p > 0 && p <= kBorderMaxCols && b.rows >= nu && b.cols >= p &&
           b.col_stride == 1 && b.row_stride >= static_cast<std::ptrdiff_t>(p);
  }

  // f(std::integral_constant<std::size_t, p>) for the widths up to 8, whose row passes then
  // keep a row's p values in registers; f(0) (the width read at run time) for wider borders.
  template <class F>
  void with_width(std::size_t width, F&& f) const {
    switch (width) {
      case 1: return f(std::integral_constant<std::size_t, 1>{});
      case 2: return f(std::integral_constant<std::size_t, 2>{});
      case 3: return f(std::integral_constant<std::size_t, 3>{});
      case 4: return f(std::integral_constant<std::size_t, 4>{});
      case 5: return f(std::integral_constant<std::size_t, 5>{});
      case 6: return f(std::integral_constant<std::size_t, 6>{});
      case 7: return f(std::integral_constant<std::size_t, 7>{});
      case 8: return f(std::integral_constant<std::size_t, 8>{});
      default: return f(std::integral_constant<std::size_t, 0>{});
    }
  }

  // C by rows (ct, a mode's p entries at r * rs): += w_i x_i v_a for every row's slot a, rows in
  // order. P: p fixed at compile time (0: read at run time), its loops unrolled so that a row's
  // values stay in registers.
  template <std::size_t P>
  void coupling_rows(double* ct, std::size_t rs) {
    const std::size_t q = P == 0 ? p : P;
    std::array<double, kBorderMaxCols> t{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < q; ++j) t[j] = w[i] * pb.x(i, j);
      for (std::size_t k = 0; k < m; ++k) {
        double* row = ct + static_cast<std::size_t>(ci[k]) * rs;
        const double v = vi[k];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < q; ++j) row[j] += t[j] * v;
      }
    }
  }

  // Xa = X - M C with C by rows (ct as above), each entry's products subtracted slot by slot.
  template <std::size_t P>
  void adjusted_rows(const double* ct, std::size_t rs) {
    const std::size_t q = P == 0 ? p : P;
    std::array<double, kBorderMaxCols> v{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
#pragma GCC unroll 8
      for (std::size_t j = 0; j < q; ++j) v[j] = pb.x(i, j);
      for (std::size_t k = 0; k < m; ++k) {
        const double* row = ct + static_cast<std::size_t>(ci[k]) * rs;
        const double a = vi[k];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < q; ++j) v[j] -= a * row[j];
      }
#pragma GCC unroll 8
      for (std::size_t j = 0; j < q; ++j) xa(i, j) = v[j];
    }
  }

  // Profiling: C = B' = (X'WM)' (n_modes x p) from this step's weights, solved with the step.
  // By rows, each entry takes the same products in the same order of rows as column by column.
  void form_coupling(linalg::MutMatView c) {
    if (by_rows()) {
      const linalg::MutMatView& b = bs.coupling;
      const std::size_t rs = static_cast<std::size_t>(b.row_stride);
      for (std::size_t r = 0; r < nu; ++r) std::fill_n(b.data + r * rs, p, 0.0);
      with_width(p, [&](auto width) { coupling_rows<width()>(b.data, rs); });
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t r = 0; r < nu; ++r) c(r, j) = b.data[r * rs + j];
      return;
    }
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < nu; ++r) c(r, j) = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
      for (std::size_t j = 0; j < p; ++j) {
        const double t = w[i] * pb.x(i, j);
        double* cj = c.data + static_cast<std::ptrdiff_t>(j) * c.col_stride;
        for (std::size_t k = 0; k < m; ++k) cj[static_cast<std::ptrdiff_t>(ci[k]) * c.row_stride] += t * vi[k];
      }
    }
  }

  // C's columns solved with the factor in hand: where they lie when they are contiguous (with
  // the step's right-hand side too when `with_rhs`), else through a copy (never with it).
  void solve_coupling(linalg::MutMatView c, bool with_rhs) {
    if (c.row_stride == 1) {
      Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> cc(
          c.data, static_cast<Eigen::Index>(nu), static_cast<Eigen::Index>(p),
          Eigen::OuterStride<>(c.col_stride));
      view.solve_columns(cc, with_rhs);
    } else {
      Eigen::Map<Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>> cm(
          c.data, static_cast<Eigen::Index>(nu), static_cast<Eigen::Index>(p),
          Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(c.col_stride, c.row_stride));
      Eigen::MatrixXd tmp = cm;
      view.solve_columns(tmp);
      cm = tmp;
    }
  }

  void solve_step(bool border, linalg::MutMatView c) {
    if (border && c.row_stride == 1) {
      // Columns contiguous: solved where they lie, together with the step.
      solve_coupling(c, true);
    } else {
      view.solve_in_place();
      if (border) solve_coupling(c, false);
    }
  }

  // Whether every working weight lies within kReuseWeightChange of its value at the point of
  // the factor in hand, relative to that value. The system (and, profiling, the joint system of
  // modes and fixed effects) is [M X]'W[M X] plus the identity on the modes, so its change is
  // then at most that share of the factored one in every direction, and a step with the factor
  // in hand shrinks the distance to the mode by about that share where a new factor would
  // square it.
  bool factor_close() const {
    if (!have_factor) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(std::fabs(w[i] - factor_w[i]) <= kReuseWeightChange * factor_w[i])) return false;
    }
    return true;
  }

  // Newton step for u from the accepted point with observed weights; false when A = I + M'WM
  // does not factor. Close to the point of the factor in hand (sparse form), the step solves
  // the current gradient with that factor instead (and, profiling, with its border).
  bool newton_step() {
    std::copy(u.begin(), u.end(), u_prev.begin());
    if (bs.profile) std::copy_n(beta.begin(), p, bs.beta_prev.begin());
    observed_weights_in_place<double>(pb.family, y, pw, eta, pb.dispersion, mu, w, n);
    reused = factor_close();
    if (reused) {
      reuse_step();
      return true;
    }
    view.scatter(w, mu, eta, y, pw, n);
    for (std::size_t k = 0; k < nu; ++k) s.rhs[k] -= u[k];
    const std::optional<double> hl = view.factor_logdet();
    have_factor = false;
    if (!hl) return false;
    last_half_logdet = *hl;
    const bool border = bs.profile && nu > 0 && p > 0;
    linalg::MutMatView c = bs.solved_coupling;
    if (border) form_coupling(c);
    solve_step(border, c);
    for (std::size_t k = 0; k < nu; ++k) u[k] += s.rhs[k];
    if (!factor_w.empty()) {
      std::copy(w.begin(), w.end(), factor_w.begin());
      have_factor = true;
    }
    return true;
  }

  // The step from the accepted point with the factor in hand: rhs = M's - u solved with it and,
  // profiling, the fixed effects' step from the border of the same point, g = X's - C'rhs
  // solved with H's factor, the modes moved by -C g as in the border step.
  void reuse_step() {
    row_scores();
    std::fill_n(s.rhs.begin(), nu, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* ci = view.cols.data() + i * m;
      const double* vi = view.m_vals.data() + i * m;
      const double si = s.row_aux[i];
      for (std::size_t a = 0; a < m; ++a) s.rhs[ci[a]] += si * vi[a];
    }
    for (std::size_t k = 0; k < nu; ++k) s.rhs[k] -= u[k];
    const bool border = bs.profile && p > 0;
    std::span<double> g = bs.border_grad;
    if (border) {
      std::fill_n(g.begin(), p, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) g[j] += s.row_aux[i] * pb.x(i, j);
      for (std::size_t r = 0; r < nu; ++r)
        for (std::size_t j = 0; j < p; ++j) g[j] -= bs.solved_coupling(r, j) * s.rhs[r];
      const linalg::MutMatView h = bs.border;
      llt_solve(linalg::MatView{h.data, p, p, h.row_stride, h.col_stride}, g.first(p));
    }
    view.solve_in_place();
    for (std::size_t k = 0; k < nu; ++k) u[k] += s.rhs[k];
    if (border) {
      for (std::size_t j = 0; j < p; ++j) beta[j] += g[j];
      for (std::size_t r = 0; r < nu; ++r) {
        double d = 0.0;
        for (std::size_t j = 0; j < p; ++j) d += bs.solved_coupling(r, j) * g[j];
        u[r] -= d;
      }
    }
    if (bs.profile) refresh();
  }

  // Now C = A^-1 M'WX; Xa = X - M C. By rows (C copied into the coupling buffer), each entry
  // subtracts the same products in the same order.
  void adjusted_design() {
    if (n > 0 && nu > 0 && by_rows()) {
      const linalg::MutMatView& b = bs.coupling;
      const std::size_t rs = static_cast<std::size_t>(b.row_stride);
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t r = 0; r < nu; ++r) b.data[r * rs + j] = bs.solved_coupling(r, j);
      with_width(p, [&](auto width) { adjusted_rows<width()>(b.data, rs); });
      return;
    }
    if (p > 0 && n > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* ci = view.cols.data() + i * m;
        const double* vi = view.m_vals.data() + i * m;
        for (std::size_t j = 0; j < p; ++j) {
          double v = pb.x(i, j);
          if (nu > 0)
            for (std::size_t k = 0; k < m; ++k) v -= vi[k] * bs.solved_coupling(ci[k], j);
          xa(i, j) = v;
        }
      }
    }
  }

  void row_scores() {
    packed::row_scores(pb.family, pb.dispersion, y, pw, eta, mu, std::span<double>(s.row_aux).first(n));
  }

  // H = Xa'W Xa + C'C, g = Xa's + C'u_prev.
  void border_system() {
    linalg::MutMatView h = bs.border;
    std::span<double> g = bs.border_grad;
    std::array<std::span<const double>, kBorderMaxCols> xcols{}, ccols{};
    const linalg::MatView xav{xa.data, n, p, xa.row_stride, xa.col_stride};
    const linalg::MatView cv{bs.solved_coupling.data, nu, p, bs.solved_coupling.row_stride,
                             bs.solved_coupling.col_stride};
    if (p > 0 && p <= kBorderMaxCols && border_cols(xav, xcols) && border_cols(cv, ccols)) {
      // Row tiles of the accumulator: the data rows, then the modes with unit weights.
      BorderAcc acc;
      acc.reset();
      const std::span<const std::span<const double>> xc(xcols.data(), p), cc(ccols.data(), p);
      acc.add_rows(xc, n, [&](std::size_t r) { return w[r]; },
                   [&](std::size_t r) { return s.row_aux[r]; });
      if (nu > 0) acc.add_rows(cc, nu, std::span<const double>(u_prev));
      acc.write(p, h, g.first(p));
    } else {
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k <= j; ++k) {
          double acc = 0.0;
          for (std::size_t i = 0; i < n; ++i) acc += (w[i] * xa(i, j)) * xa(i, k);
          for (std::size_t r = 0; r < nu; ++r) acc += bs.solved_coupling(r, j) * bs.solved_coupling(r, k);
          h(j, k) = acc;
          h(k, j) = acc;
        }
      }
      std::fill_n(g.begin(), p, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) g[j] += s.row_aux[i] * xa(i, j);
      for (std::size_t r = 0; r < nu; ++r)
        for (std::size_t j = 0; j < p; ++j) g[j] += u_prev[r] * bs.solved_coupling(r, j);
    }
  }

  // The beta step H^-1 g by Cholesky, and the modes moved with it by -C g; false when H does not
  // factor.
  bool border_step() {
    adjusted_design();
    row_scores();
    border_system();
    linalg::MutMatView h = bs.border;
    std::span<double> g = bs.border_grad;
    if (p > 0) {
      if (!llt_factor(h, bs.solve_scratch)) return false;
      llt_solve(linalg::MatView{h.data, p, p, h.row_stride, h.col_stride}, g.first(p));
      for (std::size_t j = 0; j < p; ++j) beta[j] += g[j];
      for (std::size_t r = 0; r < nu; ++r) {
        double d = 0.0;
        for (std::size_t j = 0; j < p; ++j) d += bs.solved_coupling(r, j) * g[j];
        u[r] -= d;
      }
    }
    refresh();
    return true;
  }

  // Half the step, once the objective has started to oscillate.
  void damp() {
    for (std::size_t k = 0; k < nu; ++k) u[k] = u_prev[k] + (u[k] - u_prev[k]) * 0.5;
    if (bs.profile) {
      for (std::size_t j = 0; j < p; ++j) beta[j] = bs.beta_prev[j] + (beta[j] - bs.beta_prev[j]) * 0.5;
      refresh();
    }
  }

  // C and H's factor at the returned point, as a Newton step there would leave them (a solve
  // whose last step reused an earlier factor holds those of that factor's point), for a caller
  // that reads them; false when H does not factor.
  bool border_at_mode() {
    linalg::MutMatView c = bs.solved_coupling;
    form_coupling(c);
    solve_coupling(c, false);
    adjusted_design();
    row_scores();
    border_system();
    return llt_factor(bs.border, bs.solve_scratch);
  }

  // Final evaluation at the converged mode; the factor of the returned mode stays behind.
  PirlsOutcome<double> final_evaluation(double un2) {
    const double sy = view.eta_from_mode(u, s.eta_fixed, eta, y, n);
    const auto r = simd_transcendental::family_pass(pb.family, eta, y, pw, pb.dispersion, sy,
                                                    pb.weighted, mu, w, {});
    if (r.flag) return failed();
    observed_weights_in_place<double>(pb.family, y, pw, eta, pb.dispersion, mu, w, n);
    view.scatter(w, mu, eta, y, pw, n);
    const std::optional<double> hf = view.factor_logdet();
    if (!hf) return failed();
    if (reused && bs.profile && bs.border_at_mode && p > 0 && !border_at_mode()) return failed();
    return {r.deviance, un2, *hf, true};
  }
};

}  // namespace

PirlsOutcome<double> pirls_solve_packed(const PackedProblem& pb, double tolerance,
                                        bool tolerance_given, std::span<double> beta,
                                        BetaStep bs, workspace::PirlsScratch<double>& s,
                                        workspace::PackedScratch& packed, linalg::MutMatView xa) {
  if (bs.profile && bs.exact != nullptr)
    throw Fault("the packed-row layout has no exact Laplace β-profile");
  const std::size_t n = pb.n, nu = pb.n_modes;
  const std::size_t p = pb.x.cols;
  require(s.u.size() >= nu && s.u_prev.size() >= nu && s.rhs.size() >= nu && s.eta.size() >= n &&
              s.mu.size() >= n && s.weights.size() >= n && s.eta_fixed.size() >= n &&
              s.row_aux.size() >= n && pb.y.size() >= n && pb.prior_weights.size() >= n &&
              beta.size() >= p,
          "pirls_solve_packed: scratch does not fit the shape");
  if (bs.profile) {
    require(bs.beta_prev.size() >= p && bs.border_grad.size() >= p && bs.border.rows >= p &&
                bs.border.cols >= p && (p == 0 || (bs.solved_coupling.rows >= nu &&
                                                   bs.solved_coupling.cols >= p)) &&
                (p == 0 || n == 0 || (xa.rows >= n && xa.cols >= p)),
            "pirls_solve_packed: profile buffers do not fit the shape");
  }
  PackedSolve st(pb, tolerance, tolerance_given, beta, bs, s, packed, xa);
  st.start();
  ObjectiveWatch watch{huge_objective(pb.prior_weights.first(n))};
  for (;;) {
    Eval ev{};
    double pdev = kNaN;
    if (auto end = st.accept_or_halve(ev, pdev)) return *end;
    if (!st.newton_step()) return PackedSolve::failed();
    if (bs.profile && !st.reused && !st.border_step()) return PackedSolve::failed();
    if (watch.damping) st.damp();
    const double un2 = st.norm2();

    // Convergence test on the change of the objective, deviance plus squared norm.
    const double objective = ev.deviance + un2;
    if (watch.converged(objective, st.tol)) return st.final_evaluation(un2);
    watch.record(objective, true);
    st.prev_pdev = pdev;
    st.step_norm2 = un2;
    if (st.evaluations >= 200) return {ev.deviance, un2, st.last_half_logdet, false};
  }
}

}  // namespace veltra::glmm::pirls::packed
