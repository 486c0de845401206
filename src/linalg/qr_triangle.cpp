#include "linalg/qr_triangle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "fault.h"
#include "linalg/fold/fold.h"

namespace veltra::linalg {

namespace {

using fold::Ahead;
using fold::FoldScratch;
using fold::kPrefetchBytes;
using fold::kTileRows;
using fold::fold_tile;
using fold::gather_tile;
using fold::reflect_route;

// A column's power of two for its largest magnitude `top`: 2^-(e+1) for top in [2^e, 2^(e+1)),
// within the normal range of doubles; 1 for a column of zeros or one that is not finite.
double power_for(double top) {
  if (!(top > 0.0) || !std::isfinite(top)) return 1.0;
  return std::ldexp(1.0, std::clamp(-std::ilogb(top) - 1, -1022, 1022));
}

// Columns whose largest magnitude lies in [2^-kUnscaledExponent, 2^kUnscaledExponent) are
// folded as they are and R's columns scaled afterwards: every step of the folding is homogeneous
// in each column (a reflection's vector is its column over a multiple of the column's own
// entries, its tau a ratio of two of them), so a power of two passes through every rounding and
// R(X S) = R(X) S bit for bit, while no square or product of such entries leaves the normal
// range. Outside it (or with a value that is not finite) the columns are scaled before folding.
constexpr int kUnscaledExponent = 256;

}  // namespace

QrTriangle qr_triangle(std::span<const double> x, std::size_t n, std::size_t stride,
                       std::span<const std::size_t> columns, std::span<const double> row_factor) {
  const std::size_t k = columns.size();
  for (std::size_t c : columns) {
    if (c >= stride) throw Fault("qr_triangle: column index beyond the row stride");
  }
  if (x.size() < n * stride) throw Fault("qr_triangle: x shorter than n rows");
  if (!row_factor.empty() && row_factor.size() < n) {
    throw Fault("qr_triangle: fewer row factors than rows");
  }
  const double* rf = row_factor.empty() ? nullptr : row_factor.data();
  QrTriangle out;
  out.columns.assign(columns.begin(), columns.end());
  out.scale.assign(k, 1.0);
  const auto ki = static_cast<Eigen::Index>(k);
  out.r = Eigen::MatrixXd::Zero(ki, ki);
  if (k == 0) return out;
  FoldScratch scratch(ki);
  const DenseLlt::Route route = reflect_route();
  // One pass over the rows: the columns folded as they are, each one's largest magnitude found
  // on its way through the tile.
  std::vector<double> top(k, 0.0);
  bool finite = true;
  for (std::size_t f = 0; f < n; f += kTileRows) {
    const auto rows = static_cast<Eigen::Index>(std::min<std::size_t>(kTileRows, n - f));
    gather_tile(x, f, rows, stride, columns, rf, nullptr, scratch, route, top.data(), finite);
    // The next tile's rows on their way to the second-level cache while this one is folded
    // (measured on an Intel Xeon with AVX-512: the QR of 10^6 rows by 20 columns 5% faster).
    scratch.ahead = Ahead{};
    if (f + kTileRows < n) {
      const std::size_t next = std::min<std::size_t>(kTileRows, n - f - kTileRows);
      const std::size_t bytes = next * stride * sizeof(double);
      if (bytes <= kPrefetchBytes) {
        scratch.ahead.at = reinterpret_cast<const char*>(x.data() + (f + kTileRows) * stride);
        scratch.ahead.end = scratch.ahead.at + bytes;
      }
    }
    fold_tile(out.r, rows, scratch, route);
  }
  bool in_range = finite;
  for (std::size_t j = 0; j < k && in_range; ++j) {
    in_range = top[j] == 0.0 || std::abs(std::ilogb(top[j])) < kUnscaledExponent;
  }
  if (in_range) {
    for (std::size_t j = 0; j < k; ++j) {
      out.scale[j] = power_for(top[j]);
      out.r.col(static_cast<Eigen::Index>(j)) *= out.scale[j];
    }
    return out;
  }
  // Again on the scaled columns. With every value finite the first pass's maxima are exact;
  // otherwise each column's largest magnitude is read again, a row at a time as one array
  // operation (contiguous columns in place, others gathered first).
  if (finite) {
    for (std::size_t j = 0; j < k; ++j) out.scale[j] = power_for(top[j]);
  } else {
    Eigen::ArrayXd largest = Eigen::ArrayXd::Zero(ki);
    bool contiguous = true;
    for (std::size_t j = 1; j < k && contiguous; ++j) contiguous = columns[j] == columns[0] + j;
    Eigen::ArrayXd gathered(ki);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = x.data() + i * stride;
      if (rf != nullptr) {
        for (std::size_t j = 0; j < k; ++j) gathered[static_cast<Eigen::Index>(j)] = rf[i] * row[columns[j]];
        largest = largest.max(gathered.abs());
      } else if (contiguous) {
        largest = largest.max(Eigen::Map<const Eigen::ArrayXd>(row + columns[0], ki).abs());
      } else {
        for (std::size_t j = 0; j < k; ++j) gathered[static_cast<Eigen::Index>(j)] = row[columns[j]];
        largest = largest.max(gathered.abs());
      }
    }
    for (std::size_t j = 0; j < k; ++j) out.scale[j] = power_for(largest[static_cast<Eigen::Index>(j)]);
  }
  out.r.setZero();
  for (std::size_t f = 0; f < n; f += kTileRows) {
    const auto rows = static_cast<Eigen::Index>(std::min<std::size_t>(kTileRows, n - f));
    gather_tile(x, f, rows, stride, columns, rf, out.scale.data(), scratch, route, nullptr, finite);
    fold_tile(out.r, rows, scratch, route);
  }
  return out;
}

}  // namespace veltra::linalg
