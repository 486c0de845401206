// Column standardization of the fixed-effect design.
//
// Every engine fits on a standardized copy of the design: the intercept (the first column of
// ones) is found, continuous columns are centred on their (weighted) mean when there is an
// intercept and divided by their (weighted) population standard deviation (divisor W = total
// weight), 0/1 indicator columns are left alone unless they carry a random slope. A standardized
// column is (x - centre) / scale; coefficients d on that scale map back to the caller's b by
//   b_j = d_j / scale_j                       (j not the intercept)
//   b_c = d_c - sum_{j != c} d_j * shift_j    (intercept c, shift = centre / scale).
// The scaling is reset and recomputed at every fit; `standardize` allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace veltra::standardize {

// Classification bits of a column (before the decision step overwrites `flags`).
inline constexpr std::uint8_t kIndicator = 1;  // every value is 0 or 1
inline constexpr std::uint8_t kOnes = 2;       // every value is 1
inline constexpr std::uint8_t kConstant = 4;   // every value equals the first (not NaN)

struct ColumnScaling {
  std::optional<std::size_t> intercept;
  std::vector<double> centre;
  std::vector<double> scale;
  std::vector<double> shift;
  // After a fit: 1 where the column was selected for scaling, else 0.
  std::vector<std::uint8_t> flags;
  // The column carries a random slope of some grouping.
  std::vector<bool> slope;
  bool identity = true;

  // The identity scaling of p columns with no slope marks.
  static ColumnScaling identity_for(std::size_t p);

  // Back to the identity (slope marks kept).
  void reset();

  // Coefficient j on the caller's scale from standardized coefficients d.
  double beta_coef(std::size_t j, std::span<const double> d) const;
  // Rewrites standardized coefficients d to the caller's scale. The intercept is computed from
  // the standardized slopes before they are divided.
  void beta_to_caller(std::span<double> d) const;
  // Row j of the linear map of `beta_coef` (standardized -> caller), written into g (p entries).
  void caller_row(std::size_t j, std::span<double> g) const;

  // The unit of coefficient j: for a scaled column other than the intercept whose scale lies
  // beyond 2^+-kUnitExponent, the power of two nearest its scale; 1 for every other column. A
  // coefficient times its unit, and its covariances times both units, are near the size of
  // the standardized fit's, within the doubles where the caller-scale values of a column near
  // 1e160 (or 1e-160) in size are not: its variance is then near 1e-320 (or 1e320).
  double unit(std::size_t j) const;
  // Some coefficient has a unit other than 1.
  bool has_units() const;
  // unit(j) * caller_row(j), formed without leaving the doubles.
  void unit_row(std::size_t j, std::span<double> g) const;
};

// Columns within 2^64 of unit scale keep the unit 1: their covariances are far inside the
// doubles, and their fits read exactly as before.
inline constexpr int kUnitExponent = 64;

// The design a fit reads: the columns `columns` of the n-row row-major matrix x with `stride`
// entries a row, in that order (every column, p = stride, when `columns` is empty). A fit on some
// of the columns of a design reads them where they are instead of from a copy.
struct DesignColumns {
  std::span<const double> x;
  std::size_t stride = 0;
  std::span<const std::size_t> columns;

  std::size_t width() const { return columns.empty() ? stride : columns.size(); }
  double operator()(std::size_t i, std::size_t j) const {
    return x[i * stride + (columns.empty() ? j : columns[j])];
  }
};

// Standardizes the n x p row-major design x (all finite) with optional prior weights (at least n
// entries) into `scaling` and the first n rows of the column-major `design` (at least n x p).
void standardize(ColumnScaling& scaling, std::span<const double> x, std::size_t n, std::size_t p,
                 const std::vector<double>* weights, Eigen::MatrixXd& design);
// The same on the picked columns of a design (p = x.width()).
void standardize(ColumnScaling& scaling, const DesignColumns& x, std::size_t n,
                 const std::vector<double>* weights, Eigen::MatrixXd& design);

}  // namespace veltra::standardize
