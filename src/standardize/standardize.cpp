#include "standardize/standardize.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "fault.h"
#include "linalg/transpose.h"

namespace veltra::standardize {

namespace {

// The weighted root mean square of column j's deviations from c, formed on the deviations
// divided by a power of two near the largest of them: a column near 1e155 in size (or 1e-155)
// overflows (or underflows) the plain sum of squares. 0 when every deviation is 0.
template <class At>
double spread_in_range(const At& at, std::size_t n, std::size_t j, double c,
                       const std::vector<double>* weights, double total_weight) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(at(i, j) - c));
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0.0;
  const int k = std::ilogb(largest);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = std::ldexp(at(i, j) - c, -k);
    sum += weights != nullptr ? (*weights)[i] * e * e : e * e;
  }
  return std::ldexp(std::sqrt(sum / total_weight), k);
}

}  // namespace

ColumnScaling ColumnScaling::identity_for(std::size_t p) {
  ColumnScaling s;
  s.centre.assign(p, 0.0);
  s.scale.assign(p, 1.0);
  s.shift.assign(p, 0.0);
  s.flags.assign(p, 0);
  s.slope.assign(p, false);
  return s;
}

void ColumnScaling::reset() {
  intercept.reset();
  std::fill(centre.begin(), centre.end(), 0.0);
  std::fill(scale.begin(), scale.end(), 1.0);
  std::fill(shift.begin(), shift.end(), 0.0);
  identity = true;
}

double ColumnScaling::beta_coef(std::size_t j, std::span<const double> d) const {
  if (identity) return d[j];
  if (!intercept || j != *intercept) return d[j] / scale.at(j);
  double b = d[j];
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i != j) b -= d[i] * shift.at(i);
  }
  return b;
}

void ColumnScaling::beta_to_caller(std::span<double> d) const {
  if (identity) return;
  if (intercept) {
    const std::size_t c = *intercept;
    d[c] = beta_coef(c, d);
    for (std::size_t j = 0; j < d.size(); ++j) {
      if (j != c) d[j] /= scale.at(j);
    }
  } else {
    for (std::size_t j = 0; j < d.size(); ++j) d[j] /= scale.at(j);
  }
}

void ColumnScaling::caller_row(std::size_t j, std::span<double> g) const {
  std::fill(g.begin(), g.end(), 0.0);
  if (identity) {
    g[j] = 1.0;
  } else if (intercept && j == *intercept) {
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = (i == j) ? 1.0 : -shift.at(i);
  } else {
    g[j] = 1.0 / scale.at(j);
  }
}

double ColumnScaling::unit(std::size_t j) const {
  if (identity || (intercept && j == *intercept)) return 1.0;
  const double s = scale.at(j);
  if (!(s > 0.0) || !std::isfinite(s)) return 1.0;
  const int e = std::ilogb(s);
  return std::abs(e) > kUnitExponent ? std::ldexp(1.0, e) : 1.0;
}

bool ColumnScaling::has_units() const {
  if (identity) return false;
  for (std::size_t j = 0; j < scale.size(); ++j) {
    if (unit(j) != 1.0) return true;
  }
  return false;
}

void ColumnScaling::unit_row(std::size_t j, std::span<double> g) const {
  caller_row(j, g);
  const double u = unit(j);
  if (u == 1.0) return;
  // Not the intercept: the only entry is 1/scale_j, and u/scale_j lies in (1/2, 2].
  std::fill(g.begin(), g.end(), 0.0);
  g[j] = u / scale.at(j);
}

namespace {

// Every column of x, in order, p entries a row.
struct AllColumns {
  const double* x;
  std::size_t p;
  const double* row(std::size_t i) const { return x + i * p; }
  std::size_t col(std::size_t j) const { return j; }
};

// Some of the columns of x, `stride` entries a row.
struct PickedColumns {
  const double* x;
  std::size_t stride;
  const std::size_t* columns;
  const double* row(std::size_t i) const { return x + i * stride; }
  std::size_t col(std::size_t j) const { return columns[j]; }
};

template <class Columns>
void standardize_on(ColumnScaling& scaling, const Columns& cols, std::size_t n, std::size_t p,
                    const std::vector<double>* weights, Eigen::MatrixXd& design) {
  if (static_cast<std::size_t>(design.rows()) < n || static_cast<std::size_t>(design.cols()) < p) {
    throw Fault("standardize: design buffer smaller than n x p");
  }
  if (weights != nullptr && weights->size() < n) {
    throw Fault("standardize: weights shorter than n");
  }
  scaling.reset();
  std::fill(scaling.flags.begin(), scaling.flags.end(), std::uint8_t{0});

  auto at = [&](std::size_t i, std::size_t j) { return cols.row(i)[cols.col(j)]; };

  if (n > 0 && p > 0) {
    // Classification: each bit's scan stops at its first failing value. The rows go by in
    // blocks, every column still in doubt scanned over a block while its rows are in cache (a
    // whole column at a time met a new cache line at every row).
    constexpr std::size_t kScanBlock = 64;
    for (std::size_t j = 0; j < p; ++j) {
      const double v = at(0, j);
      scaling.flags[j] = static_cast<std::uint8_t>(kIndicator | kOnes |
                                                   (std::isnan(v) ? 0 : kConstant));
    }
    std::size_t doubtful = p;
    for (std::size_t i0 = 0; i0 < n && doubtful > 0; i0 += kScanBlock) {
      const std::size_t i1 = std::min(n, i0 + kScanBlock);
      doubtful = 0;
      for (std::size_t j = 0; j < p; ++j) {
        std::uint8_t bits = scaling.flags[j];
        if (bits == 0) continue;
        const double v = at(0, j);
        for (std::size_t i = i0; i < i1 && bits != 0; ++i) {
          const double xi = at(i, j);
          if ((bits & kIndicator) && xi * (xi - 1.0) != 0.0) bits &= ~kIndicator;
          if ((bits & kOnes) && xi != 1.0) bits &= ~kOnes;
          if ((bits & kConstant) && xi != v) bits &= ~kConstant;
        }
        scaling.flags[j] = bits;
        doubtful += bits != 0 ? 1 : 0;
      }
    }
    for (std::size_t j = 0; j < p; ++j) {
      if (scaling.flags[j] & kOnes) {
        scaling.intercept = j;
        break;
      }
    }
    const bool has_intercept = scaling.intercept.has_value();

    double total_weight = 0.0;
    if (weights != nullptr) {
      for (std::size_t i = 0; i < n; ++i) total_weight += (*weights)[i];
    } else {
      total_weight = static_cast<double>(n);
    }

    // Decide every column. Row-major passes accumulate all columns at once; `shift` holds the
    // candidate centre and `scale` the sum of squared deviations until the final step.
    std::vector<double>& cand = scaling.shift;
    std::vector<double>& sq = scaling.scale;
    for (std::size_t j = 0; j < p; ++j) {
      const std::uint8_t bits = scaling.flags[j];
      const bool keep_uncentred = (bits & kIndicator) || ((bits & kConstant) && has_intercept);
      bool scaled;
      bool centred = false;
      if (keep_uncentred) {
        const bool is_intercept = has_intercept && *scaling.intercept == j;
        scaled = scaling.slope[j] && !is_intercept;
      } else {
        scaled = true;
        centred = has_intercept;
      }
      // flags: 1 selected for scaling; bit 1 marks "centred" until the end of this step.
      scaling.flags[j] = static_cast<std::uint8_t>((scaled ? 1 : 0) | (centred ? 2 : 0));
      cand[j] = 0.0;
      sq[j] = 0.0;
    }
    if constexpr (std::is_same_v<Columns, AllColumns>) {
      // Every column's sums as one array operation a row, the same additions in the same order
      // as column by column; the sums of the columns that are not centred (or not scaled) are
      // then dropped.
      const auto pi = static_cast<Eigen::Index>(p);
      Eigen::Map<Eigen::ArrayXd> sums(cand.data(), pi);
      Eigen::Map<Eigen::ArrayXd> squares(sq.data(), pi);
      for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Map<const Eigen::ArrayXd> row(cols.row(i), pi);
        if (weights != nullptr) {
          sums += (*weights)[i] * row;
        } else {
          sums += row;
        }
      }
      for (std::size_t j = 0; j < p; ++j) {
        cand[j] = (scaling.flags[j] & 2) ? cand[j] / total_weight : 0.0;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Map<const Eigen::ArrayXd> row(cols.row(i), pi);
        if (weights != nullptr) {
          squares += ((*weights)[i] * (row - sums)) * (row - sums);
        } else {
          squares += (row - sums) * (row - sums);
        }
      }
      for (std::size_t j = 0; j < p; ++j) {
        if (!(scaling.flags[j] & 1)) sq[j] = 0.0;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const double w = weights != nullptr ? (*weights)[i] : 1.0;
        const double* row = cols.row(i);
        for (std::size_t j = 0; j < p; ++j) {
          const double xj = row[cols.col(j)];
          if (scaling.flags[j] & 2) cand[j] += weights != nullptr ? w * xj : xj;
        }
      }
      for (std::size_t j = 0; j < p; ++j) {
        if (scaling.flags[j] & 2) cand[j] /= total_weight;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const double w = weights != nullptr ? (*weights)[i] : 1.0;
        const double* row = cols.row(i);
        for (std::size_t j = 0; j < p; ++j) {
          if (scaling.flags[j] & 1) {
            const double e = row[cols.col(j)] - cand[j];
            sq[j] += weights != nullptr ? w * e * e : e * e;
          }
        }
      }
    }
    for (std::size_t j = 0; j < p; ++j) {
      const bool scaled = scaling.flags[j] & 1;
      const double c = cand[j];
      double v = sq[j] / total_weight;
      double d = std::sqrt(v);
      if (scaled && std::isfinite(c) && !(std::isnormal(v) && std::isfinite(d))) {
        d = spread_in_range(at, n, j, c, weights, total_weight);
        v = d > 0.0 ? 1.0 : 0.0;  // only its sign is read below
      }
      scaling.flags[j] = scaled ? 1 : 0;
      if (scaled && std::isfinite(c) && v > 0.0 && std::isfinite(d)) {
        scaling.centre[j] = c;
        scaling.scale[j] = d;
        scaling.shift[j] = c / d;
        scaling.identity = false;
      } else {
        scaling.centre[j] = 0.0;
        scaling.scale[j] = 1.0;
        scaling.shift[j] = 0.0;
      }
    }
  }

  // Working design, column-major, written in blocks of rows so that the row-major reads and
  // the column-major writes both stay in cache.
  constexpr std::size_t kBlock = 64;
  const std::ptrdiff_t ld = design.rows();
  if constexpr (std::is_same_v<Columns, AllColumns>) {
    // A block of rows moved into its columns by the vector transposition, then each centred or
    // scaled column of the block as one array operation (the same subtraction and division).
    for (std::size_t i0 = 0; i0 < n && p > 0; i0 += kBlock) {
      const std::size_t len = std::min(n, i0 + kBlock) - i0;
      linalg::transpose(cols.row(i0), p, len, p, design.data() + i0, static_cast<std::size_t>(ld));
      for (std::size_t j = 0; j < p; ++j) {
        const double c = scaling.centre[j];
        const double s = scaling.scale[j];
        if (c == 0.0 && s == 1.0) continue;
        Eigen::Map<Eigen::ArrayXd> col(design.data() + static_cast<std::ptrdiff_t>(j) * ld +
                                           static_cast<std::ptrdiff_t>(i0),
                                       static_cast<Eigen::Index>(len));
        col = (col - c) / s;
      }
    }
    return;
  }
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t i1 = std::min(n, i0 + kBlock);
    for (std::size_t j = 0; j < p; ++j) {
      double* col = design.data() + static_cast<std::ptrdiff_t>(j) * ld;
      const double c = scaling.centre[j];
      const double s = scaling.scale[j];
      if (c != 0.0 || s != 1.0) {
        for (std::size_t i = i0; i < i1; ++i) col[i] = (at(i, j) - c) / s;
      } else {
        for (std::size_t i = i0; i < i1; ++i) col[i] = at(i, j);
      }
    }
  }
}

}  // namespace

void standardize(ColumnScaling& scaling, std::span<const double> x, std::size_t n, std::size_t p,
                 const std::vector<double>* weights, Eigen::MatrixXd& design) {
  if (scaling.centre.size() != p || scaling.slope.size() != p) {
    throw Fault("standardize: scaling was built for another column count");
  }
  if (x.size() < n * p) throw Fault("standardize: x shorter than n*p");
  standardize_on(scaling, AllColumns{x.data(), p}, n, p, weights, design);
}

void standardize(ColumnScaling& scaling, const DesignColumns& x, std::size_t n,
                 const std::vector<double>* weights, Eigen::MatrixXd& design) {
  if (x.columns.empty()) {
    standardize(scaling, x.x, n, x.stride, weights, design);
    return;
  }
  const std::size_t p = x.columns.size();
  if (scaling.centre.size() != p || scaling.slope.size() != p) {
    throw Fault("standardize: scaling was built for another column count");
  }
  if (x.x.size() < n * x.stride) throw Fault("standardize: x shorter than n rows");
  for (std::size_t c : x.columns) {
    if (c >= x.stride) throw Fault("standardize: a column beyond the row");
  }
  standardize_on(scaling, PickedColumns{x.x.data(), x.stride, x.columns.data()}, n, p, weights,
                 design);
}

}  // namespace veltra::standardize
