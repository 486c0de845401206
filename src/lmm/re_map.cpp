/*
 * Carries covariance factors and effect vectors from the kernel's standardised slope columns to
 * the caller's columns. theta_to_caller does most of the work: it walks the blocks listed by
 * theta_blocks, unpacks a block to a dense square, moves the intercept row by the shifts, restores
 * the triangle through refactor and chol_pass, divides the slope rows by their scales and packs
 * the result. Nothing is kept between calls. The caller's scratch is split by position: the dense
 * block takes the first k*k doubles and refactor works in the 2*k*k after them.
 */
#include "lmm/re_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fault.h"

namespace veltra::lmm::re_map {

namespace {

constexpr double kEps = 0x1p-52;

// Block column 0 is the intercept, so slope j sits at list position j - 1. Callers must pass j >=
// 1, because j - 1 would wrap around for 0; block_std returns before reaching here in that case.
std::size_t slope_column(const LmmGroupings& layout, std::size_t g, std::size_t j) {
  if (g == 0) return layout.primary_slopes.at(j - 1);
  return layout.extra_slopes.at(g - 1).at(j - 1);
}

std::size_t block_size(const LmmGroupings& layout, std::size_t g) {
  return g == 0 ? layout.q : layout.extra_q.at(g - 1);
}

// Shift of block column j, NaN counting as nonzero.
bool shifted(double shift) { return !(shift == 0.0); }

// IEEE total order on doubles (NaN after +inf, -0 before +0).
bool total_less(double a, double b) {
  // Non-negative doubles already sort by their bits read as integers, while negative ones sort
  // backwards and are reflected here. For example, -0 has the smallest integer as its bits and
  // maps to -1, just below the 0 of +0.
  auto key = [](double v) {
    std::int64_t i;
    static_assert(sizeof(i) == sizeof(v));
    std::memcpy(&i, &v, sizeof(v));
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i - 1 : i;
  };
  return key(a) < key(b);
}

}  // namespace

std::pair<double, double> block_std(const LmmGroupings& layout, std::size_t g, std::size_t j,
                                    const standardize::ColumnScaling& scaling) {
  if (j == 0 || scaling.identity) return {0.0, 1.0};
  const std::size_t c = slope_column(layout, g, j);
  return {scaling.shift.at(c), scaling.scale.at(c)};
}

bool any_column_std(const LmmGroupings& layout, const standardize::ColumnScaling& scaling) {
  if (scaling.identity) return false;
  auto standardised = [&](std::size_t c) {
    const double h = scaling.shift.at(c);
    const double s = scaling.scale.at(c);
    return !(h == 0.0) || !(s == 1.0);
  };
  for (std::size_t c : layout.primary_slopes) {
    if (standardised(c)) return true;
  }
  for (const std::vector<std::size_t>& list : layout.extra_slopes) {
    for (std::size_t c : list) {
      if (standardised(c)) return true;
    }
  }
  return false;
}

void kernel_rows_to_caller(const LmmGroupings& layout, std::size_t g, std::size_t k, std::size_t m,
                           std::span<double> values, const standardize::ColumnScaling& scaling) {
  if (k < 2) return;
  if (values.size() < m * k) throw Fault("kernel_rows_to_caller: values shorter than m*k");
  for (std::size_t j = 1; j < k; ++j) {
    const double shift = block_std(layout, g, j, scaling).first;
    for (std::size_t i = 0; i < m; ++i) values[i] -= shift * values[j * m + i];
  }
  // The division needs its own pass after all the shifts. With b = (5, 4), shift 3 and scale 2,
  // the intercept becomes 5 - 3*4 = -7 and the slope 2; dividing first would give 5 - 3*2 = -1.
  for (std::size_t j = 1; j < k; ++j) {
    const double scale = block_std(layout, g, j, scaling).second;
    for (std::size_t i = 0; i < m; ++i) values[j * m + i] /= scale;
  }
}

std::vector<BlockRef> theta_blocks(const LmmGroupings& layout) {
  std::vector<BlockRef> blocks;
  blocks.reserve(1 + layout.extra_q.size());
  std::size_t o = 0;
  for (std::size_t g = 0; g <= layout.extra_q.size(); ++g) {
    const std::size_t k = block_size(layout, g);
    blocks.push_back({g, k, o});
    // A lower triangle of size k takes k(k+1)/2 entries, so q = 2 followed by an extra block of
    // size 1 gives offsets 0 and 3.
    o += k * (k + 1) / 2;
  }
  return blocks;
}

void unpack_block(std::span<const double> theta, std::size_t o, std::size_t k,
                  std::span<double> dense) {
  if (dense.size() < k * k) throw Fault("unpack_block: dense block shorter than k*k");
  if (theta.size() < o + k * (k + 1) / 2)
    throw Fault("unpack_block: theta shorter than its blocks");
  // The loop below writes only the lower triangle, while refactor reads whole rows, so leftovers
  // above the diagonal would enter its products.
  std::fill(dense.begin(), dense.begin() + static_cast<std::ptrdiff_t>(k * k), 0.0);
  std::size_t at = o;
  // Theta holds the triangle column by column: for k = 2, entries (a, b, c) become the rows (a, 0)
  // and (b, c).
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = c; r < k; ++r) dense[r * k + c] = theta[at++];
  }
}

void pack_block(std::span<const double> dense, std::size_t k, std::span<double> theta,
                std::size_t o) {
  if (dense.size() < k * k) throw Fault("pack_block: dense block shorter than k*k");
  if (theta.size() < o + k * (k + 1) / 2) throw Fault("pack_block: theta shorter than its blocks");
  std::size_t at = o;
  // Entries above the diagonal are not read, so a block that has lost its triangular form must go
  // through refactor first.
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = c; r < k; ++r) theta[at++] = dense[r * k + c];
  }
}

std::vector<std::vector<double>> kernel_stddevs(const LmmGroupings& layout,
                                                std::span<const double> theta) {
  std::vector<std::vector<double>> out;
  for (const BlockRef& b : theta_blocks(layout)) {
    std::vector<double> l(b.k * b.k);
    unpack_block(theta, b.offset, b.k, l);
    std::vector<double> sd(b.k);
    for (std::size_t r = 0; r < b.k; ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < r; ++c) sum += l[r * b.k + c] * l[r * b.k + c];
      sd[r] = std::sqrt(sum + l[r * b.k + r] * l[r * b.k + r]);
    }
    out.push_back(std::move(sd));
  }
  return out;
}

std::optional<std::uint64_t> theta_to_caller(const LmmGroupings& layout,
                                             std::span<const double> theta, bool want_mask,
                                             std::span<double> out, std::span<double> scratch,
                                             const standardize::ColumnScaling& scaling) {
  bool recentred_any = false;
  for (const BlockRef& b : theta_blocks(layout)) {
    const std::size_t k = b.k;
    const std::size_t len = k * (k + 1) / 2;
    if (theta.size() < b.offset + len || out.size() < b.offset + len) {
      throw Fault("theta_to_caller: theta or output shorter than the layout");
    }
    // A block of size 1 holds only an intercept, which has neither shift nor scale, so it is
    // copied and needs no scratch.
    if (k == 1) {
      out[b.offset] = theta[b.offset];
      continue;
    }
    if (scratch.size() < k * k) throw Fault("theta_to_caller: scratch shorter than k*k");
    std::span<double> m = scratch.first(k * k);
    unpack_block(theta, b.offset, k, m);
    // Only a nonzero shift fills the intercept row to the right of the diagonal. Scaling alone
    // multiplies whole rows and keeps the triangle, so such a block skips refactor.
    bool recentre = false;
    if (!scaling.identity) {
      for (std::size_t j = 1; j < k; ++j) {
        if (shifted(block_std(layout, b.grouping, j, scaling).first)) recentre = true;
      }
    }
    bool nan_block = false;
    if (recentre) {
      recentred_any = true;
      for (std::size_t r = 0; r < k && !nan_block; ++r) {
        for (std::size_t c = 0; c <= r; ++c) nan_block = nan_block || std::isnan(m[r * k + c]);
      }
      // chol_pass rejects NaN pivots and leaves their columns zero, so refactoring this block
      // could turn a NaN into an apparent zero variance. Filling the whole block keeps the failure
      // visible.
      if (nan_block) {
        std::fill(m.begin(), m.end(), std::numeric_limits<double>::quiet_NaN());
      } else {
        // Zeros must be counted before the shifts alter the diagonal. The remaining count is the
        // number of pivots refactor aims to keep.
        std::size_t zeros = 0;
        for (std::size_t r = 0; r < k; ++r) zeros += m[r * k + r] == 0.0 ? 1 : 0;
        for (std::size_t j = 1; j < k; ++j) {
          const double shift = block_std(layout, b.grouping, j, scaling).first;
          for (std::size_t c = 0; c < k; ++c) m[c] -= shift * m[j * k + c];
        }
        if (scratch.size() < 3 * k * k) throw Fault("theta_to_caller: scratch shorter than 3k^2");
        refactor(k, m, scratch.subspan(k * k), true, k - zeros);
      }
    }
    if (!nan_block) {
      for (std::size_t j = 1; j < k; ++j) {
        const double scale = block_std(layout, b.grouping, j, scaling).second;
        for (std::size_t c = 0; c < k; ++c) m[j * k + c] /= scale;
      }
    }
    pack_block(m, k, out, b.offset);
  }
  if (!recentred_any) return std::nullopt;
  std::uint64_t mask = 0;
  if (want_mask) {
    for (std::size_t i = 0; i < layout.theta_diag.size() && i < 64; ++i) {
      // An exact comparison is enough, as chol_pass leaves the column of a rejected pivot at
      // exactly zero and the later division keeps it there.
      if (out[layout.theta_diag[i]] == 0.0) mask |= std::uint64_t{1} << i;
    }
  }
  return mask;
}

std::pair<std::vector<double>, std::optional<std::uint64_t>> theta_to_caller_vec(
    const LmmGroupings& layout, std::span<const double> theta, bool want_mask,
    const standardize::ColumnScaling& scaling) {
  std::size_t kmax = layout.q;
  for (std::size_t k : layout.extra_q) kmax = std::max(kmax, k);
  std::vector<double> out(theta.size(), 0.0);
  std::vector<double> scratch(3 * kmax * kmax, 0.0);
  std::optional<std::uint64_t> mask =
      theta_to_caller(layout, theta, want_mask, out, scratch, scaling);
  return {std::move(out), mask};
}

std::size_t chol_pass(std::span<const double> s, std::size_t k, std::span<double> out,
                      bool per_pivot, std::uint64_t mask) {
  if (s.size() < k * k || out.size() < k * k) throw Fault("chol_pass: buffers shorter than k*k");
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k * k), 0.0);
  double trace = 0.0;
  for (std::size_t i = 0; i < k; ++i) trace += s[i * k + i];
  const double kd = static_cast<double>(k);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < k; ++i) {
    double h = s[i * k + i];
    for (std::size_t c = 0; c < i; ++c) h -= out[i * k + c] * out[i * k + c];
    // The per-pivot tolerance judges a row against its own size. For s = diag(1, 1e-20) and k = 2,
    // the trace tolerance of about 4.4e-16 rejects the second pivot, while its own, about 4.4e-36,
    // accepts it.
    const double tol = per_pivot ? kd * kEps * s[i * k + i] : kd * kEps * trace;
    const bool masked = i < 64 && ((mask >> i) & 1u) != 0;
    // NaN needs its own test because it compares false with tol. The <= also rejects h = 0 when
    // tol is 0, so the division by root below never sees a zero.
    if (masked || std::isnan(h) || h <= tol) continue;
    const double root = std::sqrt(h);
    out[i * k + i] = root;
    ++accepted;
    for (std::size_t r = i + 1; r < k; ++r) {
      double v = s[r * k + i];
      for (std::size_t c = 0; c < i; ++c) v -= out[r * k + c] * out[i * k + c];
      out[r * k + i] = v / root;
    }
  }
  return accepted;
}

void refactor(std::size_t k, std::span<double> a, std::span<double> scratch, bool per_pivot,
              std::size_t target_rank) {
  const std::size_t kk = k * k;
  if (a.size() < kk) throw Fault("refactor: block shorter than k*k");
  if (scratch.size() < 2 * kk) throw Fault("mid > len");
  std::span<double> s = scratch.first(kk);
  std::span<double> f = scratch.subspan(kk, kk);
  std::fill(s.begin(), s.end(), 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0.0;
      // The sum runs over the full width because a recentred row has entries above the diagonal.
      // Only the lower triangle of s is formed, which is all chol_pass reads.
      for (std::size_t t = 0; t < k; ++t) v += a[i * k + t] * a[j * k + t];
      s[i * k + j] = v;
    }
  }
  const std::size_t r = chol_pass(s, k, f, per_pivot, 0);
  // In default mode the target is k, which the accepted count cannot exceed, so the dropping below
  // happens only in per-pivot mode.
  const std::size_t target = per_pivot ? target_rank : k;
  if (r > target) {
    // Ratios of the first factor decide which pivots go; they are kept while the mask grows.
    double ratio[64];
    bool eligible[64];
    const std::size_t lim = std::min<std::size_t>(k, 64);
    for (std::size_t j = 0; j < lim; ++j) {
      const double d = f[j * k + j];
      eligible[j] = d > 0.0;
      // This is the share of row j's squared length that earlier columns leave unexplained. With
      // s_jj = 4 and d = 1e-7 it is 2.5e-15, just above the k = 2 tolerance of 4.4e-16 and so
      // typical of rounding.
      ratio[j] = d * d / s[j * k + j];
    }
    std::uint64_t mask = 0;
    for (std::size_t drop = 0; drop < r - target; ++drop) {
      std::size_t best = lim;
      for (std::size_t j = 0; j < lim; ++j) {
        if (!eligible[j] || ((mask >> j) & 1u) != 0) continue;
        if (best == lim || total_less(ratio[j], ratio[best])) best = j;
      }
      if (best < lim) mask |= std::uint64_t{1} << best;
    }
    // The factor is rebuilt from s, since zeroing a column changes the pivots after it.
    chol_pass(s, k, f, per_pivot, mask);
    double trace = 0.0;
    for (std::size_t i = 0; i < k; ++i) trace += s[i * k + i];
    const double tol = 1e-8 * trace;
    bool ok = true;
    for (std::size_t i = 0; i < k && ok; ++i) {
      for (std::size_t j = 0; j <= i && ok; ++j) {
        double v = 0.0;
        for (std::size_t c = 0; c <= j; ++c) v += f[i * k + c] * f[j * k + c];
        ok = std::abs(v - s[i * k + j]) <= tol;  // a NaN difference fails
      }
    }
    // A zero diagonal does not always lower the rank: the rows (0, 0) and (1, 0) have two zeros
    // but rank 1. When dropping loses part of s, the undropped factor is restored.
    if (!ok) chol_pass(s, k, f, per_pivot, 0);
  }
  std::copy(f.begin(), f.end(), a.begin());
}

}  // namespace veltra::lmm::re_map
