#include "ols/spread_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "fault.h"
#include "ols/stats.h"

namespace veltra::ols {

namespace {

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// Binary exponents of the doubles, -1074 (the least subnormal) to 1023: bucket 1023 - e.
constexpr int kTopExponent = 1023;
constexpr std::size_t kBuckets = 1023 + 1074 + 1;
// A band holds the weights within 2^26 of its heaviest: the normal equations of such rows keep
// at least half the digits of the lightest of them.
constexpr int kBandExponents = 26;
// A remainder within 2^-40 of the largest term that entered it is rounding (module header). The
// rounding of a rotated entry is a few units of 2^-53 of the largest term it met per rotation,
// 2^-45 after 64 columns of rotations: 2^-40 stays above it, and a change of the data at 1e-12 of
// an entry's terms is below what any row's own digits say.
constexpr double kRounding = 0x1p-40;
// A band enters by its cross-product when it has this many rows per column and the cross-product
// is well conditioned: the smallest pivot ratio of its factor at least 0.001, the bar of the
// least-squares road's basis test.
constexpr std::size_t kGramRowsPerColumn = 4;
constexpr double kLeastPivotRatio = 1e-3;

// The binary exponent of a positive finite w, from its bits (a library call only for subnormals):
// the sort reads it twice per row.
int exponent_of(double w) {
  const auto biased = static_cast<int>((std::bit_cast<std::uint64_t>(w) >> 52) & 0x7ffU);
  return biased != 0 ? biased - 1023 : std::ilogb(w);
}

// Rotates the row v (q entries, destroyed) into the upper-triangular T (row-major q x q).
// size[j] (q entries, scratch) follows the largest term that has entered v_j: its rounding is a
// few units of 2^-53 of that. A remainder v_j of a design column within kRounding of its size,
// met where T's pivot in column j is as small, is rounding and is dropped, at its own column's
// rotation and after every rotation before it. Per column, not per row: a
// standardized column of a weighted fit can be 1e14 times another in the same row, and the
// smaller one's entries are data, not rounding. The last entry (the response) is always kept:
// it is the row's residual.
//
// `unsettled` (when given) gathers the squares of what rows leave in the residual sum of squares
// that the doubles cannot vouch for: a row whose design part the rows before it took whole, with
// a response remainder within kRounding of its size. That remainder is the rounding of its terms
// (of the rotations, and of the standardized design's own entries) or what its digits truly
// leave, which no rotation tells apart: rows that lie on the heavier rows' fit in exact
// arithmetic leave it, and their exact share is 0.
void rotate_in(double* tri, double* v, double* size, std::size_t q, std::size_t p,
               double* unsettled = nullptr) {
  for (std::size_t j = 0; j < q; ++j) size[j] = std::abs(v[j]);
  for (std::size_t k = 0; k < q; ++k) {
    const double b = v[k];
    if (b == 0.0) continue;
    if (k == p && unsettled != nullptr && std::abs(b) <= kRounding * size[p]) *unsettled += b * b;
    double* rk = tri + k * q;
    const double a = rk[k];
    if (k < p && std::abs(b) <= kRounding * size[k] && std::abs(a) <= kRounding * size[k]) {
      v[k] = 0.0;
      continue;
    }
    const double h = std::hypot(a, b);
    const double c = a / h;
    const double s = b / h;
    rk[k] = h;
    v[k] = 0.0;
    for (std::size_t j = k + 1; j < q; ++j) {
      const double rj = rk[j];
      const double vj = v[j];
      rk[j] = c * rj + s * vj;
      v[j] = c * vj - s * rj;
      size[j] = std::max(size[j], std::abs(c * vj) + std::abs(s * rj));
    }
    // The same test on the entries still to come, before the next rotation carries them into
    // T: a heavy row's remainder of rounding in column j, left there until column j's own turn,
    // would enter row k + 1 of T at the heavy row's scale, where the exact entry is 0 (heavy
    // rows of one factor level repeat the intercept in their level's column), and stand there
    // for a direction of the lighter rows; with a residual variance as large as the heavy rows'
    // weight, a standard error of theirs came out 1e5 times too large at weights 1e45 apart.
    for (std::size_t j = k + 1; j < p; ++j) {
      if (std::abs(v[j]) <= kRounding * size[j] && std::abs(tri[j * q + j]) <= kRounding * size[j]) {
        v[j] = 0.0;
      }
    }
  }
}

struct Rows {
  linalg::MatView x;
  std::span<const double> r;
  std::span<const double> w;
  bool by_root;
  double scale;
  std::size_t p;

  double factor(std::uint32_t i) const { return by_root ? std::sqrt(w[i] * scale) : 1.0; }

  void load(std::uint32_t i, double* v) const { load_times(i, factor(i), v); }

  void load_times(std::uint32_t i, double f, double* v) const {
    for (std::size_t j = 0; j < p; ++j) v[j] = f * x(i, j);
    v[p] = f * r[i];
  }

  // Rows a and b have the same design row and response.
  bool same(std::uint32_t a, std::uint32_t b) const {
    for (std::size_t j = 0; j < p; ++j) {
      if (x(a, j) != x(b, j)) return false;
    }
    return r[a] == r[b];
  }

  // A hash of row i's values (0 and -0 alike, as `same` has them): equal rows hash alike.
  std::uint64_t hash(std::uint32_t i) const {
    auto mix = [](std::uint64_t h, double v) {
      const std::uint64_t bits = v == 0.0 ? 0 : std::bit_cast<std::uint64_t>(v);
      h ^= bits + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    };
    std::uint64_t h = 0;
    for (std::size_t j = 0; j < p; ++j) h = mix(h, x(i, j));
    h = mix(h, r[i]);
    return h ^ (h >> 29) ^ (h >> 47);
  }

  // The weighted rows rows[0..t) into the first t rows of the column-major panel (p + 1
  // columns, leading dimension ld), column by column: each column of x is read along its
  // length, and f (t entries) keeps the rows' factors.
  void load_tile(double* panel, std::size_t ld, double* f, const std::uint32_t* rows_at,
                 std::size_t t) const {
    // A band's rows mostly share one weight: its factor's square root once per weight.
    double last_w = -1.0;
    double last_f = 0.0;
    for (std::size_t k = 0; k < t; ++k) {
      const double wk = w[rows_at[k]];
      if (wk != last_w) {
        last_w = wk;
        last_f = factor(rows_at[k]);
      }
      f[k] = last_f;
    }
    // Runs of consecutive rows of a column-major x (a band of equal weights, between its few
    // rows of other weights) are stretches of each column: the same products, in vector lanes
    // and without an index per entry, where the runs are long (16 rows on average or more).
    std::size_t breaks = 0;
    for (std::size_t k = 1; k < t; ++k) breaks += rows_at[k] != rows_at[k - 1] + 1 ? 1 : 0;
    if (x.row_stride == 1 && t > 0 && 16 * breaks <= t) {
      using Stretch = Eigen::Map<const Eigen::ArrayXd>;
      for (std::size_t k0 = 0; k0 < t;) {
        std::size_t k1 = k0 + 1;
        while (k1 < t && rows_at[k1] == rows_at[k1 - 1] + 1) ++k1;
        const auto len = idx(k1 - k0);
        const Stretch fs(f + k0, len);
        const std::size_t first = rows_at[k0];
        for (std::size_t j = 0; j < p; ++j) {
          const double* col = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
          Eigen::Map<Eigen::ArrayXd>(panel + j * ld + k0, len) = fs * Stretch(col + first, len);
        }
        Eigen::Map<Eigen::ArrayXd>(panel + p * ld + k0, len) = fs * Stretch(r.data() + first, len);
        k0 = k1;
      }
      return;
    }
    for (std::size_t j = 0; j < p; ++j) {
      const double* col = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
      double* out = panel + j * ld;
      for (std::size_t k = 0; k < t; ++k) {
        out[k] = f[k] * col[static_cast<std::ptrdiff_t>(rows_at[k]) * x.row_stride];
      }
    }
    double* out = panel + p * ld;
    for (std::size_t k = 0; k < t; ++k) out[k] = f[k] * r[rows_at[k]];
  }
};

// The band's rows one by one. With `unsettled` given (rows weighted here, a band above the
// lightest) and a band of few rows (fewer than enter by their cross-product) or `every` set,
// repeats of a row
// (the same design row and response, whatever their weights) enter once, at its first place in
// the band, with the sum of their weights: k copies of one row are that row at k times its
// weight, exactly. Rotated one by one, the second copy leaves nothing, but every further one
// leaves the rounding of its response, at the heavy rows' scale, in the residual sum of squares,
// where the exact one is 0: at weights 1e32 on four such rows beside 60 rows of weight 1,
// standard errors 1.3 to 80 times the true ones. The rows that are not merged but still add only
// rounding to the sum are counted into `unsettled` (rotate_in); so are, without `every`, the
// repeats of a large band that enters row by row (its cross-product ill-conditioned), which the
// search for repeats would make some 2% dearer to fit.
void rotate_band(std::span<double> tri, SpreadScratch& s, const Rows& rows,
                 std::span<const std::uint32_t> band, double* unsettled, bool every) {
  const std::size_t q = rows.p + 1;
  if (unsettled == nullptr || !rows.by_root || (!every && band.size() >= kGramRowsPerColumn * q)) {
    for (std::uint32_t i : band) {
      rows.load(i, s.row.data());
      rotate_in(tri.data(), s.row.data(), s.size.data(), q, rows.p, unsettled);
    }
    return;
  }
  // Repeats by a hash of each row's bits into open slots (twice as many as rows): one pass, no
  // sort. Each row's first place takes the weights of its repeats (in band order); the repeats
  // stay at 0 and are passed over.
  const std::size_t m = band.size();
  std::size_t slots = 16;
  while (slots < 2 * m) slots *= 2;
  constexpr std::uint32_t kEmpty = 0xffffffffU;
  s.place.assign(slots, kEmpty);
  s.merged.resize(m);
  bool finite = true;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint32_t i = band[k];
    std::size_t at = rows.hash(i) & (slots - 1);
    while (s.place[at] != kEmpty && !rows.same(band[s.place[at]], i)) at = (at + 1) & (slots - 1);
    if (s.place[at] == kEmpty) {
      s.place[at] = static_cast<std::uint32_t>(k);
      s.merged[k] = rows.w[i];
    } else {
      double& sum = s.merged[s.place[at]];
      sum += rows.w[i];
      finite = finite && std::isfinite(sum);
      s.merged[k] = 0.0;
    }
  }
  // Weights near the largest double, whose sum overflows: one by one, as they are.
  if (!finite) {
    for (std::size_t k = 0; k < m; ++k) s.merged[k] = rows.w[band[k]];
  }
  for (std::size_t k = 0; k < m; ++k) {
    if (s.merged[k] == 0.0) continue;
    const std::uint32_t i = band[k];
    const double f = s.merged[k] == rows.w[i] ? rows.factor(i) : std::sqrt(s.merged[k] * rows.scale);
    rows.load_times(i, f, s.row.data());
    rotate_in(tri.data(), s.row.data(), s.size.data(), q, rows.p, unsettled);
  }
}

// Whether the band has fewer than `limit` distinct rows (design row and response), counted by
// the hash of rotate_band; the count stops at `limit`, so a band of distinct rows costs only
// that many looks.
bool few_distinct(SpreadScratch& s, const Rows& rows, std::span<const std::uint32_t> band,
                  std::size_t limit) {
  std::size_t slots = 16;
  while (slots < 2 * limit) slots *= 2;
  constexpr std::uint32_t kEmpty = 0xffffffffU;
  s.place.assign(slots, kEmpty);
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < band.size(); ++k) {
    const std::uint32_t i = band[k];
    std::size_t at = rows.hash(i) & (slots - 1);
    while (s.place[at] != kEmpty && !rows.same(band[s.place[at]], i)) at = (at + 1) & (slots - 1);
    if (s.place[at] != kEmpty) continue;
    if (++distinct >= limit) return false;
    s.place[at] = static_cast<std::uint32_t>(k);
  }
  return true;
}

// The band by its cross-product: T_band = [L' L'b; 0 sqrt(rss)] with L L' = X'X of the band, b
// its coefficients and rss its residual sum of squares from the residuals themselves. False
// (nothing rotated in) when the cross-product has no well-conditioned factor.
bool gram_band(std::span<double> tri, SpreadScratch& s, const Rows& rows,
               std::span<const std::uint32_t> band) {
  const std::size_t p = rows.p;
  const std::size_t q = p + 1;
  auto gram = s.gram.topLeftCorner(idx(q), idx(q));
  gram.setZero();
  const auto ld = static_cast<std::size_t>(s.panel.rows());
  for (std::size_t t0 = 0; t0 < band.size(); t0 += kTileRows) {
    const std::size_t t = std::min(kTileRows, band.size() - t0);
    rows.load_tile(s.panel.data(), ld, s.tile_factor.data(), band.data() + t0, t);
    gram.selfadjointView<Eigen::Lower>().rankUpdate(s.panel.topLeftCorner(idx(t), idx(q)).transpose());
  }
  // L L' = the band's X'X (lower triangle), in place of a library factor that would allocate.
  auto l = s.factor.topLeftCorner(idx(p), idx(p));
  l.setZero();
  for (std::size_t j = 0; j < p; ++j) {
    double d = gram(idx(j), idx(j));
    for (std::size_t k = 0; k < j; ++k) d -= l(idx(j), idx(k)) * l(idx(j), idx(k));
    if (!(d > 0.0) || !std::isnormal(d)) return false;
    const double root = std::sqrt(d);
    l(idx(j), idx(j)) = root;
    for (std::size_t i = j + 1; i < p; ++i) {
      double v = gram(idx(i), idx(j));
      for (std::size_t k = 0; k < j; ++k) v -= l(idx(i), idx(k)) * l(idx(j), idx(k));
      l(idx(i), idx(j)) = v / root;
    }
  }
  const linalg::MatView lv = linalg::MatView::col_major(s.factor.data(), p, p,
                                                        static_cast<std::size_t>(s.factor.rows()));
  if (!(min_pivot_ratio(lv, p).second >= kLeastPivotRatio)) return false;
  // t = L^-1 c is the band's R b; b = L'^-1 t.
  auto coef = s.coef.head(idx(p));
  coef = gram.row(idx(p)).head(idx(p)).transpose();
  l.triangularView<Eigen::Lower>().solveInPlace(coef);
  for (std::size_t k = 0; k < p; ++k) {
    std::fill(s.row.begin(), s.row.end(), 0.0);
    for (std::size_t j = k; j < p; ++j) s.row[j] = l(idx(j), idx(k));
    s.row[p] = coef(idx(k));
    rotate_in(tri.data(), s.row.data(), s.size.data(), q, p);
  }
  l.triangularView<Eigen::Lower>().transpose().solveInPlace(coef);
  // Residuals of the weighted rows themselves, f r_i - sum_j (f x_ij) b_j, a tile at a time (the
  // columns in order for every row): the same roundings whether the rows come weighted or are
  // weighted here.
  double rss = 0.0;
  for (std::size_t t0 = 0; t0 < band.size(); t0 += kTileRows) {
    const std::size_t t = std::min(kTileRows, band.size() - t0);
    rows.load_tile(s.panel.data(), ld, s.tile_factor.data(), band.data() + t0, t);
    double* e = s.panel.data() + p * ld;
    Eigen::Map<Eigen::ArrayXd> residual(e, idx(t));
    for (std::size_t j = 0; j < p; ++j) {
      residual -= Eigen::Map<const Eigen::ArrayXd>(s.panel.data() + j * ld, idx(t)) * coef(idx(j));
    }
    for (std::size_t k = 0; k < t; ++k) rss += e[k] * e[k];
  }
  double& last = tri[p * q + p];
  last = std::hypot(last, std::sqrt(rss));
  return true;
}

}  // namespace

void SpreadScratch::size_for(std::size_t n, std::size_t p) {
  const std::size_t q = p + 1;
  order.resize(n);
  // Zero between calls: spread_triangle clears the buckets it used before it returns.
  if (count.size() != kBuckets + 1) count.assign(kBuckets + 1, 0);
  if (panel.rows() != idx(kTileRows) || panel.cols() != idx(q)) panel.resize(idx(kTileRows), idx(q));
  if (gram.rows() != idx(q)) gram.resize(idx(q), idx(q));
  if (factor.rows() != idx(p)) factor.resize(idx(p), idx(p));
  if (coef.size() != idx(p)) coef.resize(idx(p));
  row.assign(q, 0.0);
  size.assign(q, 0.0);
  tile_factor.assign(kTileRows, 0.0);
}

void spread_triangle(std::span<double> tri, SpreadScratch& s, linalg::MatView x,
                     std::span<const double> r, std::span<const double> w, bool by_root,
                     double scale, double* unsettled, bool every_band) {
  const std::size_t n = r.size();
  const std::size_t p = x.cols;
  const std::size_t q = p + 1;
  if (tri.size() < q * q || w.size() < n || x.rows < n || s.order.size() < n ||
      s.count.size() < kBuckets + 1 || s.row.size() < q || s.gram.rows() < idx(q) ||
      s.factor.rows() < idx(p) || s.panel.cols() < idx(q) || s.tile_factor.size() < kTileRows) {
    throw Fault("spread_triangle: scratch or inputs smaller than the fit");
  }
  std::fill(tri.begin(), tri.begin() + static_cast<std::ptrdiff_t>(q * q), 0.0);
  if (unsettled != nullptr) *unsettled = 0.0;

  // Rows by binary exponent of their weight, heaviest first (a counting sort, stable within an
  // exponent); rows without a positive finite weight are left out. The counts arrive zero and
  // only the buckets from the heaviest to the lightest row's are summed and cleared: a few
  // dozen, not the 2,098 of every exponent.
  std::size_t top = kBuckets;  // the heaviest row's bucket
  std::size_t bottom = 0;      // the lightest row's
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] > 0.0 && std::isfinite(w[i])) {
      const auto b = static_cast<std::size_t>(kTopExponent - exponent_of(w[i]));
      ++s.count[1 + b];
      top = std::min(top, b);
      bottom = std::max(bottom, b);
    }
  }
  std::size_t used = 0;
  if (top <= bottom) {
    for (std::size_t b = top + 1; b <= bottom + 1; ++b) s.count[b] += s.count[b - 1];
    used = s.count[bottom + 1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] > 0.0 && std::isfinite(w[i])) {
      s.order[s.count[kTopExponent - exponent_of(w[i])]++] = static_cast<std::uint32_t>(i);
    }
  }

  // count[b] now ends bucket b (top <= b <= bottom): a band, the exponents within
  // kBandExponents of its heaviest, ends where the last of its buckets does.
  const Rows rows{x, r, w, by_root, scale, p};
  std::size_t lo = 0;
  while (lo < used) {
    const auto first = static_cast<std::size_t>(kTopExponent - exponent_of(w[s.order[lo]]));
    const std::size_t hi = s.count[std::min(first + kBandExponents - 1, bottom)];
    const std::span<const std::uint32_t> band(s.order.data() + lo, hi - lo);
    // The lightest band's rounding is at the scale of its own rows' residuals.
    // A heavier band that is a few rows given many times enters as those rows, each once at
    // the sum of its weights, as the same data with the repeats merged would: by its
    // cross-product, the repeats' residuals (the rounding of their fit at the band's weight)
    // would stand in the residual sum of squares where the merged rows leave 0 (a line through
    // two rows of weight 1e100 given 2 and 10 times read a sum of 1.7e64 for 1.1e-6).
    const bool heavy = hi < used && unsettled != nullptr && by_root;
    const std::size_t gram_rows = kGramRowsPerColumn * q;
    const bool repeats =
        heavy && band.size() >= gram_rows && few_distinct(s, rows, band, gram_rows);
    if (band.size() < gram_rows || repeats || !gram_band(tri, s, rows, band)) {
      rotate_band(tri, s, rows, band, hi < used ? unsettled : nullptr, every_band || repeats);
    }
    lo = hi;
  }
  if (top <= bottom) std::fill(s.count.begin() + idx(top), s.count.begin() + idx(bottom) + 2, 0U);
}

}  // namespace veltra::ols
