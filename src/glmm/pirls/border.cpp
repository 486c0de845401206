/*
 * Accumulates weighted cross products of columns tile by tile into a packed triangle and a
 * gradient, then solves the resulting small dense system by Cholesky. BorderAcc sums through
 * scalar or SSE2 kernels with a fixed order of addition and unpacks into a symmetric matrix.
 * border_solve either factors that matrix directly or adds a curvature matrix and limits the step
 * to a trust radius. TrustState links the calls: curvature_control counts the solve and picks the
 * mode, border_solve records the step it took, and judge_step uses that record to resize the
 * radius for the next solve.
 */
#include "glmm/pirls/border.h"

#include <atomic>
#include <cmath>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace veltra::glmm::pirls {
namespace {

// Process-wide switch, read with relaxed ordering because no other data is published through it.
std::atomic<bool> scalar_forced{false};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scalar order: E over the even rows (the last row of an odd tile among them), O over the odd
// rows; d = O + E.
double dot_scalar(const double* a, const double* b, std::size_t n) {
  // With n = 5, e takes rows 0, 2 and 4 and o takes rows 1 and 3. Floating-point addition is not
  // associative, so merging the two sums into one could change the low bits.
  double e = 0.0, o = 0.0;
  std::size_t r = 0;
  for (; r + 1 < n; r += 2) {
    e = e + a[r] * b[r];
    o = o + a[r + 1] * b[r + 1];
  }
  if (r < n) e = e + a[r] * b[r];
  return o + e;
}

#if defined(__x86_64__)
// 2-lane order: partial sums S0..S3 over the rows r mod 4, without the last row of an odd tile;
// d = ((S0 + S2) + (S1 + S3)) + last.
double dot_two_lane(const double* a, const double* b, std::size_t n) {
  // Clearing the low bit rounds n down to an even count: n = 7 gives 6, so rows 0 to 3 go through
  // the loop, rows 4 and 5 through the pair step, and row 6 is added last.
  const std::size_t even = n & ~std::size_t{1};
  __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
  std::size_t r = 0;
  for (; r + 4 <= even; r += 4) {
    s01 = _mm_add_pd(s01, _mm_mul_pd(_mm_loadu_pd(a + r), _mm_loadu_pd(b + r)));
    s23 = _mm_add_pd(s23, _mm_mul_pd(_mm_loadu_pd(a + r + 2), _mm_loadu_pd(b + r + 2)));
  }
  // At most one pair is left here, and its rows are 0 and 1 modulo 4, so it belongs to S0 and S1
  // and must go into s01.
  if (r < even) s01 = _mm_add_pd(s01, _mm_mul_pd(_mm_loadu_pd(a + r), _mm_loadu_pd(b + r)));
  const __m128d t = _mm_add_pd(s01, s23);  // (S0 + S2, S1 + S3)
  double lanes[2];
  _mm_storeu_pd(lanes, t);
  double d = lanes[0] + lanes[1];
  if (even < n) d = d + a[even] * b[even];
  return d;
}

// Four dot products of a with b0..b3 in one pass, each in the 2-lane order.
void dot4_two_lane(const double* a, const double* const b[4], std::size_t n, double out[4]) {
  // Each pair of a is loaded once and shared by the four columns. The split into lo, hi and last
  // row has to stay in step with dot_two_lane, or entries would depend on whether they were summed
  // in a block of four or singly.
  const std::size_t even = n & ~std::size_t{1};
  __m128d lo[4], hi[4];
  for (int c = 0; c < 4; ++c) lo[c] = hi[c] = _mm_setzero_pd();
  std::size_t r = 0;
  for (; r + 4 <= even; r += 4) {
    const __m128d a0 = _mm_loadu_pd(a + r), a1 = _mm_loadu_pd(a + r + 2);
    for (int c = 0; c < 4; ++c) {
      lo[c] = _mm_add_pd(lo[c], _mm_mul_pd(a0, _mm_loadu_pd(b[c] + r)));
      hi[c] = _mm_add_pd(hi[c], _mm_mul_pd(a1, _mm_loadu_pd(b[c] + r + 2)));
    }
  }
  if (r < even) {
    const __m128d a0 = _mm_loadu_pd(a + r);
    for (int c = 0; c < 4; ++c) lo[c] = _mm_add_pd(lo[c], _mm_mul_pd(a0, _mm_loadu_pd(b[c] + r)));
  }
  for (int c = 0; c < 4; ++c) {
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_add_pd(lo[c], hi[c]));
    double d = lanes[0] + lanes[1];
    if (even < n) d = d + a[even] * b[c][even];
    out[c] = d;
  }
}

// The tile's sums for P <= 3 columns in one pass over the rows: every entry of the triangle and
// every gradient sum is its own pair of partial sums in the 2-lane order above, and w_r x_rl is
// formed as the column loop forms it, so each sum has the bits of its own dot_two_lane call.
template <std::size_t P>
void fused_tile_two_lane(const std::span<const double>* cols, const double* w, const double* z,
                         std::size_t n, double* triangle, double* gradient) {
  // Entry (l, i) with i <= l sits at t = l(l + 1)/2 + i. For P = 3 there are 6 entries, and (2, 1)
  // is at 3 + 1 = 4.
  constexpr std::size_t T = P * (P + 1) / 2;
  const std::size_t even = n & ~std::size_t{1};
  const double* x[P];
  for (std::size_t l = 0; l < P; ++l) x[l] = cols[l].data();
  __m128d tlo[T], thi[T], glo[P], ghi[P];
  for (std::size_t t = 0; t < T; ++t) tlo[t] = thi[t] = _mm_setzero_pd();
  for (std::size_t l = 0; l < P; ++l) glo[l] = ghi[l] = _mm_setzero_pd();
  std::size_t r = 0;
  for (; r + 4 <= even; r += 4) {
    const __m128d w0 = _mm_loadu_pd(w + r), w1 = _mm_loadu_pd(w + r + 2);
    __m128d x0[P], x1[P];
    for (std::size_t l = 0; l < P; ++l) {
      x0[l] = _mm_loadu_pd(x[l] + r);
      x1[l] = _mm_loadu_pd(x[l] + r + 2);
    }
    std::size_t t = 0;
    for (std::size_t l = 0; l < P; ++l) {
      // The weight is multiplied into x_l before x_i. Grouping the product as w (x_l x_i) could
      // round differently from the column loop, which stores w_r x_rl first.
      const __m128d wx0 = _mm_mul_pd(w0, x0[l]), wx1 = _mm_mul_pd(w1, x1[l]);
      for (std::size_t i = 0; i <= l; ++i, ++t) {
        tlo[t] = _mm_add_pd(tlo[t], _mm_mul_pd(wx0, x0[i]));
        thi[t] = _mm_add_pd(thi[t], _mm_mul_pd(wx1, x1[i]));
      }
    }
    if (z != nullptr) {
      const __m128d z0 = _mm_loadu_pd(z + r), z1 = _mm_loadu_pd(z + r + 2);
      for (std::size_t l = 0; l < P; ++l) {
        glo[l] = _mm_add_pd(glo[l], _mm_mul_pd(z0, x0[l]));
        ghi[l] = _mm_add_pd(ghi[l], _mm_mul_pd(z1, x1[l]));
      }
    }
  }
  if (r < even) {
    const __m128d w0 = _mm_loadu_pd(w + r);
    __m128d x0[P];
    for (std::size_t l = 0; l < P; ++l) x0[l] = _mm_loadu_pd(x[l] + r);
    std::size_t t = 0;
    for (std::size_t l = 0; l < P; ++l) {
      const __m128d wx0 = _mm_mul_pd(w0, x0[l]);
      for (std::size_t i = 0; i <= l; ++i, ++t) tlo[t] = _mm_add_pd(tlo[t], _mm_mul_pd(wx0, x0[i]));
    }
    if (z != nullptr) {
      const __m128d z0 = _mm_loadu_pd(z + r);
      for (std::size_t l = 0; l < P; ++l) glo[l] = _mm_add_pd(glo[l], _mm_mul_pd(z0, x0[l]));
    }
  }
  // Adds the vectors first and the two lanes second, which is the (S0 + S2) + (S1 + S3) order of
  // dot_two_lane.
  const auto reduce = [](__m128d lo, __m128d hi) {
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_add_pd(lo, hi));
    return lanes[0] + lanes[1];
  };
  std::size_t t = 0;
  for (std::size_t l = 0; l < P; ++l) {
    for (std::size_t i = 0; i <= l; ++i, ++t) {
      // The tile's sum is completed before it joins the running total. Adding rows straight to
      // triangle[t] would change the rounding.
      double d = reduce(tlo[t], thi[t]);
      if (even < n) d = d + (w[even] * x[l][even]) * x[i][even];
      triangle[t] += d;
    }
    if (z != nullptr) {
      double d = reduce(glo[l], ghi[l]);
      if (even < n) d = d + z[even] * x[l][even];
      gradient[l] += d;
    }
  }
}
#endif

// Sends small p through the column loop as well. Both routes add in the same order, so this switch
// selects the path and not the arithmetic.
std::atomic<bool> fused_off{false};

bool two_lane_active() {
#if defined(__x86_64__)
  return !scalar_forced.load(std::memory_order_relaxed);  // SSE2 is part of x86-64
#else
  return false;
#endif
}

double dot(bool simd, const double* a, const double* b, std::size_t n) {
#if defined(__x86_64__)
  if (simd) return dot_two_lane(a, b, n);
#endif
  (void)simd;
  return dot_scalar(a, b, n);
}

void dot4(bool simd, const double* a, const double* const b[4], std::size_t n, double out[4]) {
#if defined(__x86_64__)
  if (simd) {
    dot4_two_lane(a, b, n, out);
    return;
  }
#endif
  // Without SIMD the four products are separate dot calls, so a column gets the same sum in a
  // block of four as on its own.
  for (int c = 0; c < 4; ++c) out[c] = dot(simd, a, b[c], n);
}

// Adds in index order over the first p entries; the spans may be longer than p.
double dot_vec(std::span<const double> a, std::span<const double> b, std::size_t p) {
  double s = 0.0;
  for (std::size_t i = 0; i < p; ++i) s = s + a[i] * b[i];
  return s;
}

void require(bool ok, const char* what) {
  if (!ok) throw Fault(what);
}

void copy_matrix(linalg::MatView from, linalg::MutMatView to, std::size_t p) {
  for (std::size_t c = 0; c < p; ++c)
    for (std::size_t r = 0; r < p; ++r) to(r, c) = from(r, c);
}

linalg::MutMatView mat_of(Eigen::MatrixXd& m) { return linalg::mut_view_of(m); }

}  // namespace

void force_scalar_border(bool on) { scalar_forced.store(on, std::memory_order_relaxed); }
void force_column_border(bool on) { fused_off.store(on, std::memory_order_relaxed); }
bool border_two_lane() { return two_lane_active(); }

// Adds one tile's sums to the totals already held, so a caller can feed any number of tiles. Row l
// of the packed triangle collects w x_l x_i for i <= l, and gradient[l] collects z x_l when z is
// given. z is not multiplied by w here.
void BorderAcc::add_tile(std::span<const std::span<const double>> cols, std::span<const double> w,
                         std::optional<std::span<const double>> z) {
  const std::size_t p = cols.size();
  const std::size_t n = w.size();
  // These checks come before any pointer is taken: the kernels below use raw pointers without
  // bounds checks, and wx has room for kBorderTile rows.
  require(p <= kBorderMaxCols, "BorderAcc::add_tile: triangle index out of range (more than 16 columns)");
  require(n <= kBorderTile, "BorderAcc::add_tile: a tile holds at most 128 rows");
  for (std::size_t l = 0; l < p; ++l)
    require(cols[l].size() >= n, "BorderAcc::add_tile: column slice shorter than the tile");
  require(!z || z->size() >= n, "BorderAcc::add_tile: values shorter than the tile");
  // Read once per tile, so a switch flipped by another thread cannot mix two summation orders
  // within the tile.
  const bool simd = two_lane_active();
#if defined(__x86_64__)
  if (simd && p >= 1 && p <= 3 && !fused_off.load(std::memory_order_relaxed)) {
    const double* zp = z ? z->data() : nullptr;
    if (p == 1) {
      fused_tile_two_lane<1>(cols.data(), w.data(), zp, n, triangle.data(), gradient.data());
    } else if (p == 2) {
      fused_tile_two_lane<2>(cols.data(), w.data(), zp, n, triangle.data(), gradient.data());
    } else {
      fused_tile_two_lane<3>(cols.data(), w.data(), zp, n, triangle.data(), gradient.data());
    }
    return;
  }
#endif
  alignas(16) double wx[kBorderTile];
  std::size_t t = 0;
  for (std::size_t l = 0; l < p; ++l) {
    const double* xl = cols[l].data();
    for (std::size_t r = 0; r < n; ++r) wx[r] = w[r] * xl[r];
    std::size_t i = 0;
    // Row l has l + 1 entries, taken four at a time and then singly. For l = 5 that is one block
    // for i = 0 to 3, followed by i = 4 and 5.
    for (; i + 4 <= l + 1; i += 4) {
      const double* b[4] = {cols[i].data(), cols[i + 1].data(), cols[i + 2].data(),
                            cols[i + 3].data()};
      double d[4];
      dot4(simd, wx, b, n, d);
      for (int c = 0; c < 4; ++c) triangle[t + static_cast<std::size_t>(c)] += d[c];
      t += 4;
    }
    for (; i <= l; ++i) triangle[t++] += dot(simd, wx, cols[i].data(), n);
    if (z) gradient[l] += dot(simd, z->data(), xl, n);
  }
}

// Unpacks in the order add_tile packed, row by row, and mirrors each entry into both halves. The
// position of an entry does not depend on p, so a smaller p yields the leading block.
void BorderAcc::write(std::size_t p, linalg::MutMatView m, std::optional<std::span<double>> g_out) const {
  require(p <= kBorderMaxCols, "BorderAcc::write: triangle index out of range (more than 16 columns)");
  require(m.rows >= p && m.cols >= p, "BorderAcc::write: matrix smaller than p x p");
  std::size_t t = 0;
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      m(i, j) = triangle[t];
      m(j, i) = triangle[t];
      ++t;
    }
  }
  if (g_out) {
    require(g_out->size() >= p, "BorderAcc::write: gradient shorter than p");
    for (std::size_t j = 0; j < p; ++j) (*g_out)[j] = gradient[j];
  }
}

// Exposes the columns as spans without copying, so they stay valid only as long as the matrix
// storage. Returns false, leaving out untouched, when there are too many columns or the rows of a
// column are not adjacent in memory. Entries of out past x.cols are not written.
bool border_cols(linalg::MatView x, std::span<std::span<const double>, kBorderMaxCols> out) {
  if (x.cols > kBorderMaxCols) return false;
  if (x.cols >= 1 && x.rows >= 1 && x.row_stride != 1) return false;
  for (std::size_t j = 0; j < x.cols; ++j) {
    out[j] = x.rows == 0 ? std::span<const double>()
                         : std::span<const double>(x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride, x.rows);
  }
  return true;
}

// Overwrites the lower triangle with L, where L L^T = m, and neither reads nor writes above the
// diagonal. [[4, 2], [2, 5]] becomes 2 in the first row and 1, 2 in the second. On false the
// earlier columns are already overwritten, so a caller that wants to retry needs its own copy.
bool llt_factor(linalg::MutMatView m, std::span<double> /*scratch*/) {
  const std::size_t n = m.rows;
  require(m.cols == n, "llt_factor: matrix is not square");
  for (std::size_t j = 0; j < n; ++j) {
    double d = m(j, j);
    for (std::size_t k = 0; k < j; ++k) d = d - m(j, k) * m(j, k);
    // Written as a negation so that a NaN pivot is rejected along with zero and negative ones.
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double ljj = std::sqrt(d);
    m(j, j) = ljj;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = m(i, j);
      for (std::size_t k = 0; k < j; ++k) s = s - m(i, k) * m(j, k);
      m(i, j) = s / ljj;
    }
  }
  return true;
}

// Expects the factor left by llt_factor and replaces x with the solution. With the factor 2; 1, 2
// and x = (8, 12), the forward pass gives (4, 4) and the backward pass (1, 2).
void llt_solve(linalg::MatView m, std::span<double> x) {
  const std::size_t n = m.rows;
  require(x.size() >= n, "llt_solve: vector shorter than the matrix");
  for (std::size_t i = 0; i < n; ++i) {
    double s = x[i];
    for (std::size_t k = 0; k < i; ++k) s = s - m(i, k) * x[k];
    x[i] = s / m(i, i);
  }
  // The backward pass needs L^T, read as m(k, i) from the lower triangle because the upper half
  // does not hold the factor. Testing before decrementing lets the unsigned index stop at 0 and
  // skips n = 0.
  for (std::size_t i = n; i-- > 0;) {
    double s = x[i];
    for (std::size_t k = i + 1; k < n; ++k) s = s - m(k, i) * x[k];
    x[i] = s / m(i, i);
  }
}

namespace {

linalg::MatView cview(linalg::MutMatView m) {
  return {m.data, m.rows, m.cols, m.row_stride, m.col_stride};
}

// H = H0 + C + lambda I from the copy of H0.
void form_shifted(linalg::MutMatView h, linalg::MatView h0, linalg::MatView c, double lambda,
                  std::size_t p) {
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) h(j, i) = h0(j, i) + c(j, i);
    h(i, i) = lambda + h(i, i);
  }
}

// The More-Sorensen search for (H0 + C + lambda I) s = g with |s| about Delta.
void trust_region_step(linalg::MutMatView h, std::span<double> step, std::span<double> scratch,
                       ExactProfileBufs& e, TrustState& t, double delta, std::size_t p) {
  const linalg::MatView h0 = linalg::view_of(e.border_copy);
  const linalg::MatView c = linalg::view_of(e.curvature_matrix);
  const std::span<const double> g(e.rhs_copy.data(), p);
  const double gn = std::sqrt(dot_vec(g, g, p));
  // A non-finite gradient would spoil the bounds on lambda, so the search is skipped and g itself
  // is passed on as the step. The NaN curvature makes the ratio in judge_step NaN, which leaves
  // the radius alone for a finite new objective.
  if (!std::isfinite(gn)) {
    for (std::size_t i = 0; i < p; ++i) step[i] = g[i];
    t.slope = dot_vec(g, g, p);
    t.curvature = kNaN;
    t.step_norm = kNaN;
    t.step_scale = 1.0;
    t.stepped = 1;
    t.limited = 1;
    return;
  }
  // u_bound is the largest absolute column sum, which bounds the size of every eigenvalue of H0 +
  // C. e_bound is the least shift that leaves no negative diagonal entry, a necessary condition
  // for a positive definite matrix.
  double u_bound = 0.0, e_bound = 0.0;
  for (std::size_t col = 0; col < p; ++col) {
    double sum = 0.0;
    for (std::size_t r = 0; r < p; ++r) sum = sum + std::fabs(h0(r, col) + c(r, col));
    u_bound = std::max(u_bound, sum);
    e_bound = std::max(e_bound, -(h0(col, col) + c(col, col)));
  }
  // Since |s| lies between |g| / (lambda + u_bound) and |g| / (lambda - u_bound), these ends
  // bracket the wanted shift. For a 1 x 1 matrix of 1 with g = 6 and Delta = 2, lo = 2 and hi = 4,
  // and the first trial gives s = 6 / 3 = 2, which is accepted.
  double lo = std::max(std::max(e_bound, gn / delta - u_bound), 0.0);
  double hi = gn / delta + u_bound;
  double c_acc = kNaN, lambda = lo, w_len = 0.0;
  int tries = 0;
  const auto solve_at = [&](double lam) {
    // The matrix is rebuilt for each trial because the previous factorization overwrote h. Each
    // trial counts toward the limit of 30, whether it succeeds or not.
    form_shifted(h, h0, c, lam, p);
    ++tries;
    return llt_factor(h, scratch);
  };
  while (tries < 30) {
    bool ok = solve_at(lambda);
    bool failed_before = false;
    double lf = lambda;
    while (!ok) {
      failed_before = true;
      lf = lambda;
      if (tries >= 30) break;
      // After a failed factorization the shift rises to the geometric mean of hi and the failed
      // value, but by at least 1% of the gap, since the mean is stuck at 0 when lf = 0. With hi =
      // 4 the trials run 0, 0.04, 0.4, about 1.26.
      lambda = std::max(std::sqrt(hi * lf), lf + 0.01 * (hi - lf));
      ok = solve_at(lambda);
    }
    // If an earlier trial succeeded, step, w_len and c_acc still describe it and are used below,
    // although h no longer holds its factor.
    if (!ok) break;
    c_acc = lambda;
    for (std::size_t i = 0; i < p; ++i) step[i] = g[i];
    llt_solve(cview(h), step);
    w_len = std::sqrt(dot_vec(step, step, p));
    // Accepts a length within 10% of Delta, or a shorter step at zero shift, where the unshifted
    // minimum already lies inside the region.
    if (std::fabs(w_len - delta) <= 0.1 * delta || (c_acc == 0.0 && w_len <= delta)) break;
    // The step shortens as lambda grows, so a short step makes this shift the new upper end and a
    // long one makes it the lower end. The last shift that failed to factor is also a valid lower
    // end.
    if (w_len < delta) {
      hi = c_acc;
      if (failed_before) lo = lf;
    } else {
      lo = c_acc;
    }
    // q = L^-1 s
    std::span<double> qv(e.secular_work.data(), p);
    for (std::size_t i = 0; i < p; ++i) {
      double s = step[i];
      for (std::size_t k = 0; k < i; ++k) s = s - h(i, k) * qv[k];
      qv[i] = s / h(i, i);
    }
    const double r_len = std::sqrt(dot_vec(qv, qv, p));
    const double ratio = w_len / r_len;
    // Newton's update on 1/|s| - 1/Delta. With c_acc = 1, |s| = 3, |q| = 1.5 and Delta = 2 it
    // gives 1 + (1 * 4) / 2 = 3.
    lambda = c_acc + ((w_len - delta) * (ratio * ratio)) / delta;
    // The negated test also catches NaN. A value outside the open bracket is replaced by the
    // geometric mean, at least 1% above lo: lo = 1 and hi = 4 give 2.
    if (!(lo < lambda && lambda < hi)) lambda = std::max(std::sqrt(lo * hi), lo + 0.01 * (hi - lo));
  }
  double v = 0.0;
  // No shift was accepted, so the upper bound is tried. If that fails to factor too, step remains
  // g and is cut to the radius below.
  if (std::isnan(c_acc)) {
    form_shifted(h, h0, c, hi, p);
    for (std::size_t i = 0; i < p; ++i) step[i] = g[i];
    if (llt_factor(h, scratch)) llt_solve(cview(h), step);
    w_len = std::sqrt(dot_vec(step, step, p));
    v = w_len * (hi * w_len);
  } else {
    // v is lambda |s|^2. From (B + lambda I) s = g follows s^T B s = g^T s - v, which is the
    // curvature stored below without the artificial shift.
    v = w_len * (w_len * c_acc);
  }
  const double scale = w_len > delta ? delta / w_len : 1.0;
  t.stepped = 1;
  t.limited = 1;
  // Slope, curvature and norm describe the step before scaling, so they are taken ahead of the
  // loop that shortens it. judge_step applies step_scale itself.
  t.slope = dot_vec(g, step, p);
  t.curvature = t.slope - v;
  t.step_norm = w_len;
  t.step_scale = scale;
  for (std::size_t i = 0; i < p; ++i) step[i] *= scale;
}

}  // namespace

// Sets the radius to a quarter of the length actually taken: norm 8 with scale 0.5 gives 1. A
// zero, infinite or NaN candidate leaves the radius as it was.
void shrink_radius(TrustState& t) {
  const double candidate = 0.25 * t.step_scale * t.step_norm;
  if (candidate > 0.0 && candidate < kInf) {
    t.radius = candidate;
    t.radius_cut = 1;
  }
}

void judge_step(TrustState& t, double objective_new, double objective_acc, double allowed,
                bool trust_active) {
  const bool moved = t.stepped != 0;
  // Cleared before the early return, so a recorded step is judged at most once.
  t.stepped = 0;
  if (!(std::isfinite(objective_acc) && trust_active && moved)) return;
  if (!std::isfinite(objective_new)) {
    shrink_radius(t);
    return;
  }
  const double a = t.step_scale;
  const double pred = 2.0 * a * t.slope - a * a * t.curvature;
  const double act = objective_acc - objective_new;
  // When the two falls differ by no more than the allowance, the quotient may be mostly rounding
  // noise, so the step counts as a perfect prediction.
  const double ratio = std::fabs(act - pred) <= allowed ? 1.0 : act / pred;
  if (ratio < 0.25) {
    // The radius grows only if it held the step back; a full step inside the region gives no
    // reason to widen it.
    shrink_radius(t);
  } else if (ratio > 0.75 && t.limited != 0) {
    t.radius = 2.0 * t.radius;
  }
}

// Decides whether this solve uses the curvature matrix, and must run before border_solve, which
// relies on the count raised here. A set keep starts the mode with a comparison on the first
// solve, whose result is read on the second. A trigger starts it without requesting a comparison
// and sets keep.
bool curvature_control(TrustState& t, std::uint8_t& keep, bool triggered) {
  ++t.solves;
  if (t.exact_on != 0) {
    // The probe: K changed the first step by less than 10% of its length, so it is dropped.
    if (t.solves == 2 && t.compare != 0 && t.step_change < 0.1) {
      t.exact_on = 0;
      keep = 0;
      return false;
    }
    return true;
  }
  if (keep != 0) {
    t.exact_on = 1;
    t.compare = 1;
    return true;
  }
  if (triggered) {
    t.exact_on = 1;
    keep = 1;
    return true;
  }
  return false;
}

// Replaces g with the step and overwrites h. Without exact buffers it is a plain Cholesky solve.
// With them it tries the full step on h plus curvature first and searches for a shift only if that
// matrix fails to factor or the step exceeds the radius. False means that the border without
// curvature could not be factored.
bool border_solve(linalg::MutMatView h, std::span<double> g, std::span<double> scratch,
                  ExactProfileBufs* exact, TrustState& t) {
  const std::size_t p = h.rows;
  require(h.cols == p && g.size() >= p, "border_solve: border or gradient shorter than p");
  if (exact == nullptr) {
    if (!llt_factor(h, scratch)) return false;
    llt_solve(cview(h), g);
    return true;
  }
  ExactProfileBufs& e = *exact;
  require(static_cast<std::size_t>(e.border_copy.rows()) == p &&
              static_cast<std::size_t>(e.border_copy.cols()) == p &&
              static_cast<std::size_t>(e.plain_matrix.rows()) == p &&
              static_cast<std::size_t>(e.plain_matrix.cols()) == p &&
              static_cast<std::size_t>(e.curvature_matrix.rows()) >= p &&
              static_cast<std::size_t>(e.curvature_matrix.cols()) >= p &&
              e.rhs_copy.size() >= p && e.secular_work.size() >= p && e.plain_step.size() >= p,
          "border_solve: exact-profile buffers do not fit the border");
  const bool comparing = t.compare != 0 && t.solves == 1;
  if (comparing) {
    linalg::MutMatView pm = mat_of(e.plain_matrix);
    copy_matrix(cview(h), pm, p);
    for (std::size_t i = 0; i < p; ++i) e.plain_step[i] = g[i];
    if (llt_factor(pm, scratch)) {
      llt_solve(cview(pm), e.plain_step);
    } else {
      // NaN carries through the difference below and turns step_change into infinity, so
      // curvature_control will not drop the curvature on the strength of a missing plain step.
      for (std::size_t i = 0; i < p; ++i) e.plain_step[i] = kNaN;
    }
  }
  // Saved before the curvature is added and h is factored in place, because both the fallback and
  // the shift search start again from these values.
  copy_matrix(cview(h), mat_of(e.border_copy), p);
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t col = 0; col < p; ++col) h(r, col) = e.curvature_matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(col)) + h(r, col);
  for (std::size_t i = 0; i < p; ++i) e.rhs_copy[i] = g[i];
  double delta = t.radius;
  if (llt_factor(h, scratch)) {
    llt_solve(cview(h), g);
    const std::span<const double> s(g.data(), p);
    const double s_len = std::sqrt(dot_vec(s, s, p));
    if (comparing) {
      double d2 = 0.0;
      for (std::size_t i = 0; i < p; ++i) {
        const double d = s[i] - e.plain_step[i];
        d2 = d2 + d * d;
      }
      const double change = std::sqrt(d2) / s_len;
      t.step_change = std::isnan(change) ? kInf : change;
    }
    if (!std::isfinite(s_len) || s_len <= delta) {
      const double gs = dot_vec(std::span<const double>(e.rhs_copy.data(), p), s, p);
      t.stepped = 1;
      t.limited = 0;
      // The unshifted system was solved exactly in form, B s = g, so s^T B s equals g^T s and one
      // product serves for both.
      t.slope = gs;
      t.curvature = gs;
      t.step_norm = s_len;
      t.step_scale = 1.0;
      return true;
    }
  } else if (std::isinf(delta)) {
    // With no finite radius yet, there is no length to search for. The plain border is solved
    // instead, and the length of its step becomes the first radius for the search on the curved
    // matrix.
    copy_matrix(linalg::view_of(e.border_copy), h, p);
    if (!llt_factor(h, scratch)) return false;
    for (std::size_t i = 0; i < p; ++i) g[i] = e.rhs_copy[i];
    llt_solve(cview(h), g);
    const std::span<const double> s0(g.data(), p);
    const double n2 = dot_vec(s0, s0, p);
    const double len = std::sqrt(n2);
    // A zero or non-finite length cannot serve as a radius, so the plain step is returned as it is
    // and the radius stays infinite.
    if (!(n2 > 0.0) || !std::isfinite(len)) return true;
    t.radius = len;
    delta = len;
  }
  // Reached with a full step that was too long or a matrix that did not factor. The search works
  // from the saved copies, so whatever h and g hold by now is simply overwritten.
  trust_region_step(h, g, scratch, e, t, delta, p);
  return true;
}

}  // namespace veltra::glmm::pirls
