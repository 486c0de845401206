#include "inference/rlrt.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "inference/evd.h"
#include "linalg/cholesky.h"
#include "linalg/view.h"
#include "ostrel/dist/continuous.h"

// The grid kernels are built for AVX2 beside the baseline and chosen once at load time (an
// ifunc); elsewhere they are plain functions.
#if defined(__x86_64__) && defined(__GNUC__)
#define VELTRA_RLRT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELTRA_RLRT_CLONES
#endif

namespace veltra::inference::rlrt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// More levels than this are declined: the null distribution is then close to the 50:50 mixture.
constexpr std::size_t kMaxLevels = 100;
// Eigenvalues below this fraction of the largest are zero directions of Z'P0Z.
constexpr double kEigenCut = 1e-10;
// Counter words 2 and 3 of draw i are i XOR this constant ("RLRTNULL" in ASCII), so that these
// streams never meet the streams of other simulations keyed by the same seed.
constexpr std::uint64_t kStreamTag = 0x524c52544e554c4cULL;

// Per grid value t, the sum over s of tab[s][t] w[s] (tab s-major, kGridSize values per s), each
// added in increasing s:  out[t] = (((0 + tab[0][t] w[0]) + tab[1][t] w[1]) + ...).
// The vector clone adds in the same order per lane, and nothing is contracted into fused
// multiply-adds, so every clone gives the same bits as a plain loop over s.
VELTRA_RLRT_CLONES void grid_sums(const double* __restrict tab, const double* __restrict w,
                                  std::size_t m, double* __restrict out) {
  for (std::size_t t = 0; t < kGridSize; ++t) out[t] = 0.0;
  for (std::size_t s = 0; s < m; ++s) {
    const double ws = w[s];
    const double* row = tab + s * kGridSize;
    for (std::size_t t = 0; t < kGridSize; ++t) out[t] += row[t] * ws;
  }
}

// Whether bound_t - thr_t r + slack_t >= 0 for some grid value, slack_t = slack_factor_t scale;
// branch-free, so that the common draw that passes nowhere costs one vector pass.
VELTRA_RLRT_CLONES bool any_passes(const double* __restrict bound, const double* __restrict thr,
                                   const double* __restrict slack_factor, double r, double scale) {
  int passes = 0;
  for (std::size_t i = 0; i < kGridSize; ++i) {
    passes |= bound[i] - thr[i] * r + slack_factor[i] * scale >= 0.0;
  }
  return passes != 0;
}

// The same sum for one grid value from a t-major table: the same terms in the same order.
inline double column_dot(const double* col, const double* w, std::size_t m) {
  double sum = 0.0;
  for (std::size_t s = 0; s < m; ++s) sum += col[s] * w[s];
  return sum;
}

// The grid tables of one design: a = x/(x + 1) and b = 1/(x + 1) with x = lambda mu_s, s-major
// (a, b) and t-major (a_cols, b_cols); and c = sum_s log1p(x) per grid value.
struct GridTables {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> a_cols;
  std::vector<double> b_cols;
  std::array<double, kGridSize> c{};
};

GridTables grid_tables(const std::vector<double>& mu) {
  const auto& grid = LAMBDA_GRID.values();
  const std::size_t m = mu.size();
  GridTables g;
  g.a.resize(m * kGridSize);
  g.b.resize(m * kGridSize);
  g.a_cols.resize(m * kGridSize);
  g.b_cols.resize(m * kGridSize);
  for (std::size_t t = 0; t < kGridSize; ++t) {
    double c = 0.0;
    for (std::size_t s = 0; s < m; ++s) {
      const double x = grid[t] * mu[s];
      const double a = x / (x + 1.0);
      const double b = 1.0 / (x + 1.0);
      g.a[s * kGridSize + t] = g.a_cols[t * m + s] = a;
      g.b[s * kGridSize + t] = g.b_cols[t * m + s] = b;
      c += std::log1p(x);
    }
    g.c[t] = c;
  }
  return g;
}

// One block's scratch: w for every draw of the block (draw-major), R per draw, the sum rows.
struct BlockScratch {
  std::vector<double> w;
  std::vector<double> r;
  std::array<double, kGridSize> sum_a{};
  std::array<double, kGridSize> sum_b{};
  std::array<double, kGridSize> bound{};
};

// Eigenvalues are split into this many runs of neighbours for the screen of exact_p.
constexpr std::size_t kRuns = 6;

// Fills draws [first, first + count) of the block scratch.
void fill_block(BlockScratch& scratch, std::uint64_t first, std::size_t count, std::size_t m,
                std::size_t resid_df, const ostrel::random::Key& key) {
  for (std::size_t j = 0; j < count; ++j) {
    ostrel::random::Philox4x32 stream = draw_stream(first + j, key);
    scratch.r[j] = draw_inputs(stream, std::span<double>(scratch.w.data() + j * m, m), resid_df);
  }
}

// v_t = (n - k) log1p(N_t / D_t) - c_t with N_t = sum_a and D_t = R + sum_b.
inline double grid_value(double sum_a, double sum_b, double c, double resid_df, double r) {
  return resid_df * std::log1p(sum_a / (r + sum_b)) - c;
}

}  // namespace

const std::array<double, kGridSize>& LambdaGrid::values() const {
  static std::once_flag once;
  static std::array<double, kGridSize> grid{};
  std::call_once(once, [] {
    const double h = 1.0 / 11.0;
    grid[0] = 0.0;
    for (std::size_t i = 0; i + 1 < kGridSize; ++i) {
      const double step = static_cast<double>(i) * h;
      grid[i + 1] = std::exp(step - 10.0);
    }
  });
  return grid;
}

std::string_view decline_text(Decline reason) {
  switch (reason) {
    case Decline::TooManyGroups:
      return "the grouping factor has more than 100 groups (levels with rows); there the exact "
             "test is close to the 50:50 mixture and takes more time than it gains";
    case Decline::MalformedSummary:
      return "the design summary is not one a fit gives (sizes that disagree, a non-finite entry, "
             "a count that is not a row count, an X'X that is not positive definite, or more "
             "nonzero eigenvalues than n - p)";
    case Decline::NoResidualDf:
      return "the design leaves no residual degrees of freedom (n - p < 1 after aliased columns "
             "are dropped)";
    case Decline::AbsorbedGrouping:
      return "the fixed effects absorb the grouping factor, so the random intercept has no "
             "variation left to test";
    case Decline::EigenFailure:
      return "the eigendecomposition of the design's Z'P0Z failed";
  }
  return "";
}

std::expected<RlrtDesign, Decline> rlrt_design(std::span<const double> counts,
                                               std::span<const double> s,
                                               std::span<const double> c,
                                               std::span<const double> first_block) {
  const std::size_t with_rows = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](double v) { return v > 0.0; }));
  if (with_rows > kMaxLevels) return std::unexpected(Decline::TooManyGroups);
  RlrtDesign design;
  design.boundary = !first_block.empty() && first_block[0] == 0.0;

  std::size_t k = static_cast<std::size_t>(std::sqrt(static_cast<double>(c.size())));
  while (k * k > c.size()) --k;
  while ((k + 1) * (k + 1) <= c.size()) ++k;
  if (k * k != c.size() || s.size() != k * counts.size()) {
    return std::unexpected(Decline::MalformedSummary);
  }
  for (double v : counts) {
    if (!std::isfinite(v) || v < 0.0 || v != std::floor(v)) {
      return std::unexpected(Decline::MalformedSummary);
    }
  }
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(s.begin(), s.end(), finite) || !std::all_of(c.begin(), c.end(), finite)) {
    return std::unexpected(Decline::MalformedSummary);
  }
  double total = 0.0;
  for (double v : counts) total += v;
  const auto n = static_cast<std::size_t>(total);
  if (n <= k) return std::unexpected(Decline::NoResidualDf);

  const Eigen::Index kk = static_cast<Eigen::Index>(k);
  const Eigen::Map<const Eigen::MatrixXd> cross(c.data(), kk, kk);
  const std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(cross));
  if (!llt) return std::unexpected(Decline::MalformedSummary);

  // S': the column sums of the levels with rows; W = L_C^-1 S'.
  const Eigen::Index mr = static_cast<Eigen::Index>(with_rows);
  Eigen::MatrixXd w(kk, mr);
  Eigen::VectorXd level_rows(mr);
  Eigen::Index j = 0;
  for (std::size_t g = 0; g < counts.size(); ++g) {
    if (!(counts[g] > 0.0)) continue;
    for (Eigen::Index i = 0; i < kk; ++i) w(i, j) = s[g * k + static_cast<std::size_t>(i)];
    level_rows(j) = counts[g];
    ++j;
  }
  llt->factor().triangularView<Eigen::Lower>().solveInPlace(w);
  // A = diag(counts) - W'W = Z'P0Z over the levels with rows.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(mr, mr);
  a.noalias() -= w.transpose() * w;
  a.diagonal() += level_rows;
  a.triangularView<Eigen::StrictlyUpper>() = a.transpose();

  auto eig = evd::sym_eigen(linalg::view_of(a), false);
  if (!eig) return std::unexpected(Decline::EigenFailure);
  std::vector<double> values = std::move(eig->values);
  for (double& v : values) v = std::max(v, 0.0);
  std::sort(values.begin(), values.end(),
            [](double x, double y) { return std::strong_order(y, x) < 0; });
  const double mu_max = values.empty() ? 0.0 : values.front();
  double c_max = 0.0;
  for (double v : counts) c_max = std::max(c_max, v);
  if (mu_max <= kEigenCut * c_max) return std::unexpected(Decline::AbsorbedGrouping);
  for (double v : values) {
    const double scaled = v / mu_max;
    if (scaled >= kEigenCut) design.mu.push_back(scaled);
  }
  if (design.mu.size() > n - k) return std::unexpected(Decline::MalformedSummary);
  design.n = n;
  design.k = k;
  return design;
}

double observed_statistic(double l1, double l0, bool boundary) {
  if (std::isnan(l1) || std::isnan(l0) || l1 == -HUGE_VAL || l0 == -HUGE_VAL) return kNaN;
  const double d = (l1 - l0) + (l1 - l0);
  if (!(d > 0.0) || boundary) return 0.0;
  return d;
}

ostrel::random::Philox4x32 draw_stream(std::uint64_t i, const ostrel::random::Key& key) {
  const std::uint64_t tagged = i ^ kStreamTag;
  return ostrel::random::Philox4x32(
      {0u, 0u, static_cast<std::uint32_t>(tagged), static_cast<std::uint32_t>(tagged >> 32)}, key);
}

double draw_inputs(ostrel::random::Philox4x32& stream, std::span<double> w, std::size_t resid_df) {
  const ostrel::dist::continuous::Normal standard{0.0, 1.0};
  for (double& ws : w) {
    const double z = standard.sample(stream);
    ws = z * z;
  }
  if (resid_df == w.size()) return 0.0;
  const double shape = static_cast<double>(resid_df - w.size()) / 2.0;
  return 2.0 * ostrel::dist::continuous::gamma_draw(stream, shape);
}

std::vector<double> simulate(const RlrtDesign& design, std::uint64_t nsim, std::uint64_t seed,
                             std::size_t block) {
  const std::size_t m = design.mu.size();
  const std::size_t resid_df = design.n - design.k;
  const double df = static_cast<double>(resid_df);
  const GridTables g = grid_tables(design.mu);
  const ostrel::random::Key key = ostrel::random::key_from_seed(seed);
  std::vector<double> out;
  out.reserve(nsim);
  BlockScratch scratch;
  scratch.w.resize(std::min<std::uint64_t>(block, nsim) * m);
  scratch.r.resize(std::min<std::uint64_t>(block, nsim));
  for (std::uint64_t first = 0; first < nsim; first += block) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block, nsim - first));
    fill_block(scratch, first, count, m, resid_df, key);
    for (std::size_t j = 0; j < count; ++j) {
      const double* w = scratch.w.data() + j * m;
      grid_sums(g.a.data(), w, m, scratch.sum_a.data());
      grid_sums(g.b.data(), w, m, scratch.sum_b.data());
      const double r = scratch.r[j];
      double best = grid_value(scratch.sum_a[0], scratch.sum_b[0], g.c[0], df, r);
      for (std::size_t t = 1; t < kGridSize; ++t) {
        const double v = grid_value(scratch.sum_a[t], scratch.sum_b[t], g.c[t], df, r);
        if (v > best) best = v;
      }
      out.push_back(best);
    }
  }
  return out;
}

ExactOutcome exact_p(const RlrtDesign& design, double t, std::uint64_t nsim, std::uint64_t seed,
                     std::size_t block) {
  ExactOutcome outcome{t, 1.0, 0};
  if (std::isnan(t)) {
    outcome.p_value = kNaN;
    return outcome;
  }
  if (!(t > 0.0)) return outcome;
  const std::size_t m = design.mu.size();
  const std::size_t resid_df = design.n - design.k;
  const double df = static_cast<double>(resid_df);
  const GridTables g = grid_tables(design.mu);
  const ostrel::random::Key key = ostrel::random::key_from_seed(seed);

  // A draw counts when some v_t >= T, that is N_t >= thr_t D_t with
  // thr_t = expm1((T + c_t)/(n - k)), or L_t = sum_s (a_ts - thr_t b_ts) w_s - thr_t R >= 0.
  // Draws are screened on an upper bound of L_t: the eigenvalues are cut into runs of
  // neighbours, and each run's terms are at most the run's largest coefficient times the run's
  // sum of w (all w are >= 0). thr_t is lowered by a margin far above the rounding of v_t, and
  // both screens widened by far more than the rounding of their sums (sum_b <= sum w, so the
  // slack also covers thr_t D_t), so the screen never drops a draw that
  // counts. Grid values that pass are decided by v_t exactly as T* is defined (sums over s in
  // order), so the count is the one of the plain definition.
  std::array<double, kGridSize> thr{};
  for (std::size_t i = 0; i < kGridSize; ++i) {
    // v_t's rounding: a few ulps of T and c_t, and (n - k) times that of N_t / D_t (m terms).
    const double margin =
        1e-7 * (1.0 + t + std::fabs(g.c[i])) + 1e-12 * df * static_cast<double>(m + 1);
    thr[i] = std::expm1((t + g.c[i] - margin) / df);
  }
  const std::size_t runs = std::min(m, kRuns);
  std::vector<std::size_t> run_start(runs + 1);
  for (std::size_t q = 0; q <= runs; ++q) run_start[q] = q * m / runs;
  std::vector<double> run_max(runs * kGridSize);  // run-major
  for (std::size_t q = 0; q < runs; ++q) {
    for (std::size_t i = 0; i < kGridSize; ++i) {
      double top = -HUGE_VAL;
      for (std::size_t s = run_start[q]; s < run_start[q + 1]; ++s) {
        top = std::max(top, g.a[s * kGridSize + i] - thr[i] * g.b[s * kGridSize + i]);
      }
      run_max[q * kGridSize + i] = top;
    }
  }
  std::array<double, kGridSize> slack_factor{};
  for (std::size_t i = 0; i < kGridSize; ++i) slack_factor[i] = 1e-12 * (1.0 + std::fabs(thr[i]));
  std::vector<double> run_sums(runs);
  BlockScratch scratch;
  scratch.w.resize(std::min<std::uint64_t>(block, nsim) * m);
  scratch.r.resize(std::min<std::uint64_t>(block, nsim));
  std::uint64_t at_least = 0;
  for (std::uint64_t first = 0; first < nsim; first += block) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(block, nsim - first));
    fill_block(scratch, first, count, m, resid_df, key);
    for (std::size_t j = 0; j < count; ++j) {
      const double* w = scratch.w.data() + j * m;
      const double r = scratch.r[j];
      double total = 0.0;
      for (std::size_t q = 0; q < runs; ++q) {
        double sum = 0.0;
        for (std::size_t s = run_start[q]; s < run_start[q + 1]; ++s) sum += w[s];
        run_sums[q] = sum;
        total += sum;
      }
      grid_sums(run_max.data(), run_sums.data(), runs, scratch.bound.data());
      const double scale = total + r;
      if (!any_passes(scratch.bound.data(), thr.data(), slack_factor.data(), r, scale)) continue;
      for (std::size_t i = 0; i < kGridSize; ++i) {
        const double slack = slack_factor[i] * scale;
        if (!(scratch.bound[i] - thr[i] * r + slack >= 0.0)) continue;
        const double sum_b = column_dot(g.b_cols.data() + i * m, w, m);
        if (!(total - sum_b + slack >= thr[i] * (r + sum_b))) continue;
        const double sum_a = column_dot(g.a_cols.data() + i * m, w, m);
        if (grid_value(sum_a, sum_b, g.c[i], df, r) >= t) {
          ++at_least;
          break;
        }
      }
    }
  }
  outcome.nsim = nsim;
  outcome.p_value = static_cast<double>(at_least + 1) / (static_cast<double>(nsim) + 1.0);
  return outcome;
}

std::expected<ExactOutcome, Decline> exact_rlrt(std::span<const double> counts,
                                                std::span<const double> s,
                                                std::span<const double> c,
                                                std::span<const double> first_block, double l1,
                                                double l0, std::uint64_t nsim, std::uint64_t seed) {
  auto design = rlrt_design(counts, s, c, first_block);
  if (!design) return std::unexpected(design.error());
  return exact_p(*design, observed_statistic(l1, l0, design->boundary), nsim, seed);
}

}  // namespace veltra::inference::rlrt
