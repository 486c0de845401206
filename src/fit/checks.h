// Validation shared by the fit entry and the workspace builder.
//
// The model's shape against p columns and the quadrature request (`assert_model_shape`), the
// group codes against n rows (`assert_group_ids`), the equality assertions behind their refusal
// texts, the width of theta for a structure, whole-number counts of a count response and the
// detection of aliased design columns. Every refusal is a `veltra::Fault` with a fixed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ids/ids.h"
#include "linalg/qr_triangle.h"
#include "spec/model.h"

namespace veltra::fit::common {

// Number of covariance parameters of a structure: per block with k slope columns the packed
// lower triangle of a (k+1) x (k+1) factor, (k+1)(k+2)/2; 0 without a structure.
std::size_t theta_width(const spec::ReStructure* re);

// The three-line text of a failed equality assertion.
std::string assert_eq_text(std::string_view message, std::string_view left,
                           std::string_view right);
// Raises the equality-assertion fault unless actual == expected.
void assert_eq(std::size_t actual, std::size_t expected, std::string_view message);

// Refuses a model that does not fit p columns or the quadrature request (nagq).
void assert_model_shape(const spec::ModelSpec& model, std::size_t p, std::uint8_t nagq);

// Refuses group codes that do not match n rows and the extra groupings.
void assert_group_ids(std::size_t n_extra, const ids::GroupIds& group_ids, std::size_t n);

// Rows whose count response is not a whole number (more than 0.001 from the nearest one):
// y for Poisson and negative binomial, y (or y * w, the successes, with weights) for binomial;
// 0 for the other families.
std::uint32_t count_non_whole(std::span<const double> y, const spec::Family& family,
                              const std::optional<std::vector<double>>& weights);

// The largest adaptive quadrature node count (odd counts from 1 up to it are accepted).
inline constexpr std::uint8_t kMaxNagq = 25;

// One flag per column of the n x p row-major x: true when the column is (numerically) a linear
// combination of earlier kept columns. As R's QR with limited pivoting decides (dqrdc2, tol
// 1e-7), from the triangular factor of a QR of x built tile by tile of rows (p^2 memory): left
// to right, a column is aliased when the norm of what the kept columns before it leave
// unexplained is below 1e-7 of its own norm, or when n columns are kept already.
std::vector<bool> detect_aliased(std::span<const double> x, std::size_t n, std::size_t p);

// The flags of `detect_aliased` and the triangle they were read from, cut to the kept columns:
// R of a QR of the kept columns of x (scaled by `scale`, `columns` the kept ones), which the fit
// hands on so that nothing after it factors the design again. Without an aliased column it is
// exactly `linalg::qr_triangle` of every column; after one, the kept columns' reflections in the
// walk bring it to a triangle, equal to that of the kept columns alone to rounding, and the
// aliased columns come with their entries over the kept rows before them (`left_out_r`), from
// which their coordinates in the kept columns are one triangular solve.
struct AliasedColumns {
  std::vector<bool> aliased;
  linalg::QrTriangle kept;
};
AliasedColumns find_aliased(std::span<const double> x, std::size_t n, std::size_t p);

}  // namespace veltra::fit::common
