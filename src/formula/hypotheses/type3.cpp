// Type III hypotheses, the rounding functions and the column tools of the likelihood-ratio rows.
#include <Eigen/Core>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "fault.h"
#include "formula/hypotheses/hypotheses.h"
#include "inference/evd.h"
#include "linalg/cholesky.h"
#include "message/format.h"

namespace veltra::formula::hypotheses {

namespace {

using materialize::Lowered;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// Rows whose absolute sum is at most this are dropped: after rounding to 7 significant digits
// such a row only carries rounding residue.
constexpr double kRowTolerance = 1e-8;
// A container column is a new basis direction when at least this fraction of its norm remains
// after removing the earlier directions.
constexpr double kBasisTolerance = 1e-7;
// A cell's coefficient on a kept column below this fraction of the cell's norm over the column's
// is rounding residue (true coefficients between a cell and a column that share their numeric
// variables are whole numbers times a ratio of norms of the data's own spread).
constexpr double kCellResidue = 1e-11;
// A diagonal entry of the unit-scaled triangle below this leaves X_K'X_K singular (the fit keeps
// no column with less than 1e-7 of its norm left by the columns before it).
constexpr double kSingularPivot = 1e-13;
// Entries of L (rdX columns x kept columns) up to which type III works on L itself; beyond, on
// the cells of the full-indicator design (a dozen crossed factors make L gigabytes).
constexpr std::size_t kExplicitEntries = std::size_t{1} << 22;

// Removes from c its components along the orthonormal basis vectors, twice over: one pass of
// modified Gram-Schmidt leaves residue of order eps x cond, the second brings it to eps.
void project_out(Eigen::VectorXd& c, const std::vector<Eigen::VectorXd>& basis) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const Eigen::VectorXd& b : basis) c -= b.dot(c) * b;
  }
}

// The shared first steps of zap and zapsmall: s = 10^d, or nothing when the matrix is left alone.
std::optional<double> rounding_scale(linalg::MutMatView m) {
  double mx = 0.0;
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (std::size_t i = 0; i < m.rows; ++i) {
      const double x = m(i, j);
      if (!std::isnan(x)) mx = std::max(mx, std::abs(x));
    }
  }
  if (!(mx > 0.0 && std::isfinite(mx))) return std::nullopt;
  // A largest entry within rounding noise above a power of ten counts as that power: an entry of
  // exactly 1 computed as 1 + 2^-52 must not cost the matrix a digit.
  const double d = std::max(0.0, 7.0 - std::ceil(std::log10(mx) - 1e-12));
  const double s = std::pow(10.0, d);
  // Only a largest entry near the subnormal range gets here: 7 digits relative to it are below
  // double resolution, so rounding would only turn every entry into NaN (x * inf / inf).
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

// The nearest whole number, halves away from zero, for v = x s. A value within 1e-4 of a half
// (1e-11 of the largest entry, several times the residue a projection over a few hundred columns
// leaves) is taken for that half: hypotheses of balanced designs hold exact halves at the 7th
// digit (2^-8 is 0.00390625), and two computations of one must not round it to different sides.
double nearest(double v) {
  const double lower = std::floor(v);
  const double gap = v - lower - 0.5;
  if (std::abs(gap) <= 1e-4) return v < 0.0 ? lower : lower + 1.0;
  return std::round(v);
}

}  // namespace

void zapsmall(linalg::MutMatView m) {
  const std::optional<double> s = rounding_scale(m);
  if (!s) return;
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (std::size_t i = 0; i < m.rows; ++i) m(i, j) = nearest(m(i, j) * *s) / *s;
  }
}

void zap(linalg::MutMatView m) {
  const std::optional<double> s = rounding_scale(m);
  if (!s) return;
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (std::size_t i = 0; i < m.rows; ++i) {
      if (nearest(m(i, j) * *s) == 0.0) m(i, j) = 0.0;
    }
  }
}

namespace {

// Higher-order terms first (stable), so a container is final before its terms are made
// orthogonal to it.
std::vector<std::size_t> orthogonalisation_order(const Lowered& lowered) {
  std::vector<std::size_t> order(lowered.terms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return lowered.terms[a].vars.size() > lowered.terms[b].vars.size();
  });
  return order;
}

// Kept column -> its rdX column, by position: two design columns may bear one name (a numeric
// f1 beside the dummy f1 of a factor f), so a name says nothing about which column it is.
std::vector<std::size_t> rdx_rows(const Lowered& lowered, std::span<const std::size_t> kept) {
  const std::size_t r = std::min(lowered.rdx.cols(), lowered.rdx.names.size());
  const std::vector<std::uint32_t>& positions = lowered.rdx.design_columns;
  std::vector<std::size_t> map(kept.size());
  for (std::size_t w = 0; w < kept.size(); ++w) {
    if (kept[w] >= lowered.names.size()) throw Fault("type3_with: kept index beyond the names");
    if (kept[w] >= positions.size() || positions[kept[w]] >= r) {
      throw Fault(message::format("design column {} is not an rdX column", lowered.names[kept[w]]));
    }
    map[w] = positions[kept[w]];
  }
  return map;
}

// One row per kept column of each term from `final` (kept rdX rows x kept columns); rows whose
// absolute sum is within the tolerance (or NaN) are dropped.
std::vector<TermHypothesis> term_rows(const Design& design, const Lowered& lowered,
                                      const Eigen::MatrixXd& final) {
  const std::size_t k = design.kept.size();
  std::vector<TermHypothesis> out;
  out.reserve(lowered.terms.size());
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    std::vector<std::vector<double>> rows;
    for (std::size_t own : design.cols[t]) {
      std::vector<double> row(k);
      double size = 0.0;
      for (std::size_t w = 0; w < k; ++w) {
        row[w] = final(idx(w), idx(own));
        size += std::abs(row[w]);
      }
      if (size > kRowTolerance) rows.push_back(std::move(row));  // NaN fails too
    }
    out.push_back(design.hypothesis(lowered.terms[t].label, rows));
  }
  return out;
}

// The coefficients of the cells of the full-indicator design on the kept columns: U = ((X_K'X_K)^-1
// X_K' C)' at the occupied cells (a cell over no row has a zero column of C, so a zero row of U,
// and every vector of the construction is a combination of U's columns). They are solved on the
// unit-scaled triangle, where a cell's coefficient over its norm is of the size of the data's
// spread and rounding residue of the size of the arithmetic; the residue is set to 0, so that no
// column in other units leaves it in the hypotheses.
struct CellCoefficients {
  std::vector<std::size_t> support;  // the occupied cells, ascending
  Eigen::MatrixXd u;                 // support x k
  bool solved = false;               // false: X_K'X_K is singular
};

// The numeric variables of each kept column's term (none for a column outside every term, the
// intercept), as one key: names in byte-wise order, each followed by a 0 byte.
std::vector<std::string> numeric_classes(const Lowered& lowered, std::span<const std::size_t> kept) {
  std::vector<std::string> out(kept.size());
  for (std::size_t b = 0; b < kept.size(); ++b) {
    for (const materialize::FixedTerm& term : lowered.terms) {
      if (kept[b] < term.start || kept[b] >= term.end) continue;
      std::vector<std::string> names;
      for (std::size_t v = 0; v < term.vars.size() && v < term.is_numeric.size(); ++v) {
        if (term.is_numeric[v]) names.push_back(term.vars[v]);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) out[b].append(name).push_back('\0');
      break;
    }
  }
  return out;
}

// Whether the columns of `part` (columns of the unit triangle R_u) are a triangle already: exact
// zeros below the diagonal, as the leading columns of R_u are. Every reflection of their QR
// would then have a zero tail and leave them unchanged, so they are their own R (a wide factor's
// block next to the intercept spent a QR of k x k on that).
bool is_triangle(const Eigen::MatrixXd& part) {
  for (Eigen::Index j = 0; j < part.cols(); ++j) {
    for (Eigen::Index i = j + 1; i < part.rows(); ++i) {
      if (part(i, j) != 0.0) return false;
    }
  }
  return true;
}

// A cell of a block whose root carries the numeric variables N lies in the span of the kept
// columns carrying N (the model holds the root and its margins), so its coefficients on every
// other column are exactly 0. Solving on those columns alone keeps a covariate far from its
// origin (x next to the intercept, X'X conditioned as (mean / sd)^2) out of every other cell's
// coefficients, where the solve on all columns leaves residue of that size. A cell is solved so
// only when the restricted fit reproduces the full one (W = Q'C, to 1e-8 of its norm); any
// other cell keeps the full solution.
void restrict_to_numeric_class(const Design& design, const Lowered& lowered,
                               std::span<const std::size_t> kept, const std::vector<std::size_t>& support,
                               const Eigen::MatrixXd& w, Eigen::MatrixXd& z) {
  const materialize::RdxCross& rdx = lowered.rdx;
  if (rdx.blocks.empty() || support.empty()) return;
  const std::vector<std::string> classes = numeric_classes(lowered, kept);
  std::size_t at = 0;  // the first support position of the block
  for (std::size_t b = 0; b < rdx.blocks.size(); ++b) {
    const std::size_t end = b + 1 < rdx.blocks.size() ? rdx.blocks[b + 1].first : rdx.cells();
    const std::size_t begin = at;
    while (at < support.size() && support[at] < end) ++at;
    if (at == begin) continue;
    std::string key;
    for (const std::string& name : rdx.blocks[b].numeric) key.append(name).push_back('\0');
    std::vector<std::size_t> cols;
    for (std::size_t c = 0; c < kept.size(); ++c) {
      if (classes[c] == key) cols.push_back(c);
    }
    // With every kept column in the class the restricted solve is the full one.
    if (cols.empty() || cols.size() == kept.size()) continue;
    // R of the unit-scaled columns `cols` alone: their columns of R_u reflected to a triangle.
    Eigen::MatrixXd part(design.r_unit.rows(), idx(cols.size()));
    for (std::size_t j = 0; j < cols.size(); ++j) part.col(idx(j)) = design.r_unit.col(idx(cols[j]));
    const bool triangle = is_triangle(part);
    const auto m = idx(cols.size());
    Eigen::MatrixXd r;
    if (triangle) {
      r = part.topRows(m).triangularView<Eigen::Upper>();
    } else {
      const Eigen::HouseholderQR<Eigen::MatrixXd> qr(part);
      r = qr.matrixQR().topRows(m).triangularView<Eigen::Upper>();
    }
    bool usable = true;
    for (std::size_t j = 0; j < cols.size() && usable; ++j) {
      usable = std::abs(r(idx(j), idx(j))) >= kSingularPivot && std::isfinite(r(idx(j), idx(j)));
    }
    if (!usable) continue;
    // Every cell of the block in one pair of triangular solves and one product (a cell at a
    // time, a wide factor's block spent its cells' count of matrix-vector passes over R).
    const auto count = idx(at - begin);
    Eigen::MatrixXd coef(idx(cols.size()), count);
    for (std::size_t s = begin; s < at; ++s) {
      const std::size_t cell = support[s];
      for (std::size_t j = 0; j < cols.size(); ++j) {
        coef(idx(j), idx(s - begin)) = rdx.cross(idx(kept[cols[j]]), idx(cell)) /
                                       (design.norms[idx(cols[j])] * rdx.scale_of(kept[cols[j]]));
      }
    }
    r.transpose().triangularView<Eigen::Lower>().solveInPlace(coef);
    r.triangularView<Eigen::Upper>().solveInPlace(coef);
    // R_u times the coefficients padded with 0 (a triangle's rows below it are 0).
    Eigen::MatrixXd fitted;
    if (triangle) {
      fitted = Eigen::MatrixXd::Zero(part.rows(), count);
      fitted.topRows(m).noalias() = r.triangularView<Eigen::Upper>() * coef;
    } else {
      fitted.noalias() = part * coef;
    }
    for (std::size_t s = begin; s < at; ++s) {
      const auto c = idx(s - begin);
      if (!((fitted.col(c) - w.col(idx(s))).norm() <= 1e-8 * w.col(idx(s)).norm())) continue;
      z.col(idx(s)).setZero();
      for (std::size_t j = 0; j < cols.size(); ++j) z(idx(cols[j]), idx(s)) = coef(idx(j), c);
    }
  }
}

CellCoefficients cell_coefficients(const Design& design, const Lowered& lowered,
                                   std::span<const std::size_t> kept) {
  const std::size_t k = kept.size();
  const materialize::RdxCross& rdx = lowered.rdx;
  CellCoefficients out;
  for (std::size_t s = 0; s < rdx.cells(); ++s) {
    for (std::size_t b = 0; b < k; ++b) {
      if (rdx.cross(idx(kept[b]), idx(s)) != 0.0) {
        out.support.push_back(s);
        break;
      }
    }
  }
  const std::size_t cs = out.support.size();
  for (std::size_t b = 0; b < k; ++b) {
    const double pivot = design.r_unit(idx(b), idx(b));
    if (!(std::abs(pivot) >= kSingularPivot && std::isfinite(pivot))) return out;
  }
  // With X_K = Q R_u D (D the norms): D^-1 X_K' C = R_u' W, W = Q' C, and the coefficients in
  // unit-scaled columns are R_u^-1 W. A cell's norm in the span of X_K is that of its column of W.
  Eigen::MatrixXd z(idx(k), idx(cs));
  for (std::size_t s = 0; s < cs; ++s) {
    for (std::size_t b = 0; b < k; ++b) {
      z(idx(b), idx(s)) = rdx.cross(idx(kept[b]), idx(out.support[s])) /
                          (design.norms[idx(b)] * rdx.scale_of(kept[b]));
    }
  }
  design.r_unit.transpose().triangularView<Eigen::Lower>().solveInPlace(z);
  Eigen::VectorXd cell_norm(idx(cs));
  for (std::size_t s = 0; s < cs; ++s) cell_norm[idx(s)] = z.col(idx(s)).stableNorm();
  Eigen::MatrixXd w = z;
  design.r_unit.triangularView<Eigen::Upper>().solveInPlace(z);
  restrict_to_numeric_class(design, lowered, kept, out.support, w, z);
  w.resize(0, 0);  // k x cells: not held beside z and u
  out.u.resize(idx(cs), idx(k));
  for (std::size_t s = 0; s < cs; ++s) {
    const double floor = kCellResidue * cell_norm[idx(s)];
    for (std::size_t b = 0; b < k; ++b) {
      const double v = z(idx(b), idx(s));
      out.u(idx(s), idx(b)) = std::abs(v) < floor ? 0.0 : v / design.norms[idx(b)];
    }
  }
  out.solved = true;
  return out;
}

// The construction on L itself (r x k): L's columns are the cells' coefficients summed by the
// recipe. Rows of terms without containers come from L rounded as a whole; each contained term's
// columns are made orthogonal to its containers' unrounded columns (their residuals, when they
// were made orthogonal first: the same span) and the residual is rounded as a whole.
std::vector<TermHypothesis> type3_explicit(const Design& design, const Lowered& lowered,
                                           std::span<const std::size_t> kept, Rounding rounding) {
  const std::size_t k = kept.size();
  const materialize::RdxCross& rdx = lowered.rdx;
  const Eigen::Index r = idx(rdx.cols());

  const CellCoefficients cells = cell_coefficients(design, lowered, kept);
  if (!cells.solved) {
    // L is all NaN: no row of any term passes.
    Eigen::MatrixXd nan = Eigen::MatrixXd::Constant(idx(k), idx(k), std::numeric_limits<double>::quiet_NaN());
    return term_rows(design, lowered, nan);
  }
  // L (r x k): column t holds, for every rdX column, its regression coefficient on kept column t.
  Eigen::MatrixXd l(r, idx(k));
  {
    std::vector<double> values(rdx.cells(), 0.0);
    Eigen::VectorXd column(r);
    for (std::size_t b = 0; b < k; ++b) {
      for (std::size_t s = 0; s < cells.support.size(); ++s) values[cells.support[s]] = cells.u(idx(s), idx(b));
      rdx.expand(values, std::span<double>(column.data(), rdx.cols()));
      l.col(idx(b)) = column;
    }
  }
  Eigen::MatrixXd rounded = l;
  rounding(linalg::mut_view_of(rounded));

  const std::vector<std::size_t> order = orthogonalisation_order(lowered);
  std::vector<Eigen::VectorXd> basis;
  Eigen::VectorXd c(r);
  Eigen::MatrixXd residual;
  for (std::size_t t : order) {
    const std::vector<std::size_t>& own = design.cols[t];
    if (design.containers[t].empty() || own.empty()) continue;
    ++work_count().adjusted_terms;
    basis.clear();
    for (std::size_t u : design.containers[t]) {
      for (std::size_t w : design.cols[u]) {
        c = l.col(idx(w));
        const double tol = kBasisTolerance * c.norm();
        project_out(c, basis);
        const double sq = c.squaredNorm();
        if (sq > 0.0 && std::sqrt(sq) >= tol) basis.emplace_back(c / std::sqrt(sq));
      }
    }
    residual.resize(r, idx(own.size()));
    for (std::size_t j = 0; j < own.size(); ++j) {
      c = l.col(idx(own[j]));
      project_out(c, basis);
      residual.col(idx(j)) = c;
      l.col(idx(own[j])) = c;
    }
    rounding(linalg::mut_view_of(residual));
    for (std::size_t j = 0; j < own.size(); ++j) rounded.col(idx(own[j])) = residual.col(idx(j));
  }

  const std::vector<std::size_t> map = rdx_rows(lowered, kept);
  Eigen::MatrixXd final(idx(k), idx(k));
  for (std::size_t w = 0; w < k; ++w) final.row(idx(w)) = rounded.row(idx(map[w]));
  return term_rows(design, lowered, final);
}

}  // namespace

namespace {

// The Gram matrix G = A A' of the cells' recipe (A: cells x rdX columns, 0/1) times u, whose
// rows are the cells in `support` (ascending; every other cell is 0 in the vectors G multiplies),
// restricted to those rows: G_SS u. G is block diagonal over the blocks. Two cells of a block
// share one column of each of the block's terms that keeps only factors on which they agree, so
// G's entry is the number of such terms. A block holding every term of its root's factors (a
// full product) has G = the Kronecker product over the factors of (I + J), applied factor by
// factor over all the block's cells when that is cheaper than G_SS over the occupied ones.
Eigen::MatrixXd gram_times(const materialize::RdxCross& rdx, std::span<const std::size_t> support,
                           const Eigen::MatrixXd& u) {
  if (rdx.blocks.empty()) return u;
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(u.rows(), u.cols());
  std::size_t at = 0;  // the first support row of the block
  for (std::size_t b = 0; b < rdx.blocks.size(); ++b) {
    const materialize::RdxBlock& block = rdx.blocks[b];
    const std::size_t first = block.first;
    const std::size_t end = b + 1 < rdx.blocks.size() ? rdx.blocks[b + 1].first : rdx.cells();
    const std::size_t cells = end - first;
    std::size_t stop = at;
    while (stop < support.size() && support[stop] < end) ++stop;
    const std::size_t occupied = stop - at;
    const std::size_t begin = at;
    at = stop;
    if (occupied == 0) continue;
    const std::size_t factors = block.radices.size();
    if (factors >= 32) throw Fault("type3_with: a block with too many factors");
    // f[M]: the block's terms keeping only factors in M.
    std::vector<double> f(std::size_t{1} << factors, 0.0);
    for (std::uint64_t mask : block.masks) f[mask & (f.size() - 1)] += 1.0;
    bool full = true;
    for (std::size_t mask = 0; mask < f.size() && full; ++mask) full = f[mask] == 1.0;
    for (std::size_t v = 0; v < factors; ++v) {
      for (std::size_t mask = 0; mask < f.size(); ++mask) {
        if ((mask >> v & 1U) != 0) f[mask] += f[mask ^ (std::size_t{1} << v)];
      }
    }
    auto in = u.middleRows(idx(begin), idx(occupied));
    auto res = out.middleRows(idx(begin), idx(occupied));
    if (full && cells * (factors + 2) < occupied * occupied) {
      // One column per cell, so each step adds contiguous columns.
      Eigen::MatrixXd spread = Eigen::MatrixXd::Zero(u.cols(), idx(cells));
      for (std::size_t a = 0; a < occupied; ++a) {
        spread.col(idx(support[begin + a] - first)) = in.row(idx(a)).transpose();
      }
      std::size_t stride = 1;
      Eigen::VectorXd total(u.cols());
      for (std::size_t v = 0; v < factors; ++v) {
        const std::size_t levels = block.radices[v];
        for (std::size_t outer = 0; outer < cells; outer += stride * levels) {
          for (std::size_t inner = 0; inner < stride; ++inner) {
            total.setZero();
            for (std::size_t l = 0; l < levels; ++l) total += spread.col(idx(outer + inner + l * stride));
            for (std::size_t l = 0; l < levels; ++l) spread.col(idx(outer + inner + l * stride)) += total;
          }
        }
        stride *= levels;
      }
      for (std::size_t a = 0; a < occupied; ++a) {
        res.row(idx(a)) = spread.col(idx(support[begin + a] - first)).transpose();
      }
      continue;
    }
    std::vector<std::uint32_t> digits(occupied * factors);
    for (std::size_t a = 0; a < occupied; ++a) {
      std::size_t q = support[begin + a] - first;
      for (std::size_t v = 0; v < factors; ++v) {
        digits[a * factors + v] = static_cast<std::uint32_t>(q % block.radices[v]);
        q /= block.radices[v];
      }
    }
    Eigen::MatrixXd g(idx(occupied), idx(occupied));
    for (std::size_t a = 0; a < occupied; ++a) {
      for (std::size_t c = 0; c < occupied; ++c) {
        std::size_t agree = 0;
        for (std::size_t v = 0; v < factors; ++v) {
          if (digits[a * factors + v] == digits[c * factors + v]) agree |= std::size_t{1} << v;
        }
        g(idx(a), idx(c)) = f[agree];
      }
    }
    res.noalias() = g * in;
  }
  return out;
}

// max |entry| of a vector, NaN skipped.
double max_abs(const std::vector<double>& v, double start) {
  for (double x : v) {
    if (!std::isnan(x)) start = std::max(start, std::abs(x));
  }
  return start;
}

// `rounding` of m with its scale taken from `largest`, the largest absolute entry of the whole
// matrix m is a part of: the rounding functions read the scale off their argument, so one extra
// entry carries it.
void round_as_part(Eigen::MatrixXd& m, double largest, Rounding rounding) {
  Eigen::MatrixXd with(m.rows() + 1, m.cols());
  with.topRows(m.rows()) = m;
  with.row(m.rows()).setZero();
  if (m.cols() > 0) with(m.rows(), 0) = largest;
  rounding(linalg::mut_view_of(with));
  m = with.topRows(m.rows());
}

// out's rows (of eight lanes) = the sums over l < levels of the rows of part l of a, each part
// `rows` rows long.
inline void sum_parts8(const double* __restrict a, std::size_t levels, std::size_t rows,
                       double* __restrict out) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t l = 0; l < 8; ++l) out[r * 8 + l] = a[r * 8 + l];
  }
  for (std::size_t p = 1; p < levels; ++p) {
    const double* part = a + p * rows * 8;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t l = 0; l < 8; ++l) out[r * 8 + l] += part[r * 8 + l];
    }
  }
}

// largest[l] = max(largest[l], |a[r * 8 + l]|) over the rows r of eight lanes; std::max(m, NaN)
// is m, so NaN entries are skipped.
inline void keep_largest8(const double* __restrict a, std::size_t rows, double* __restrict largest) {
  double m[8];
  for (std::size_t l = 0; l < 8; ++l) m[l] = largest[l];
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t l = 0; l < 8; ++l) m[l] = std::max(m[l], std::abs(a[r * 8 + l]));
  }
  for (std::size_t l = 0; l < 8; ++l) largest[l] = m[l];
}

// Z's columns of a block that holds every term of its root's factors (a full product) are the
// sums of the block's cells over every choice, per factor, of one level or all of them. The
// largest of them is found by recursion on the factors, last factor first, over scratch that
// shrinks by the factor's levels at each step, so the 3^k sums of k two-level factors are
// visited in cache and never stored. A subtree is skipped when no sum in it can exceed the
// largest found so far: each is a sum of the subtree's cells, so at most the sum of their sizes
// (many small subtrees of a product with more cells than rows are empty).
// The wanted columns are summed from their own cells. Any other recipe (a block missing a term,
// or no blocks) leaves the reader unusable.
class CylinderReader {
 public:
  static constexpr std::size_t kLanes = materialize::RdxCross::kLanes;
  static_assert(kLanes == 8, "the kernels work on rows of eight lanes");

  CylinderReader(const materialize::RdxCross& rdx, std::span<const std::size_t> wanted);
  bool usable() const { return usable_; }
  // largest (kLanes): on entry a value some sum of each lane reaches (0 will do); on exit each
  // lane's largest absolute sum, NaN skipped. cell_values: c rows of kLanes.
  void largest(std::span<const double> cell_values, std::span<double> largest);
  // The wanted columns of vectors over the cells in `support` (ascending; the others 0).
  void on_support(std::span<const std::size_t> support, std::size_t cells);
  // out (one per wanted column) <- the sums of x (one per support cell) over each column's cells.
  void sums(const double* x, std::span<double> out);

 private:
  struct Block {
    std::size_t first = 0;             // its first cell
    std::vector<std::size_t> radices;  // levels per factor, earlier varying fastest
    std::vector<std::size_t> rows;     // rows[j]: cells of the first j factors
  };

  void walk(const Block& block, std::size_t j, const double* a);

  bool usable_ = false;
  std::vector<Block> blocks_;
  std::vector<std::size_t> where_;            // per wanted entry: its distinct column
  std::vector<std::size_t> cell_offsets_;     // per distinct wanted column: its cells in cell_list_
  std::vector<std::size_t> cell_list_;        // (cells, or support positions after on_support)
  std::vector<double> distinct_sums_;
  std::vector<std::vector<double>> scratch_;  // per factor level of the recursion
  double largest_[kLanes] = {};
};

CylinderReader::CylinderReader(const materialize::RdxCross& rdx, std::span<const std::size_t> wanted) {
  if (rdx.blocks.empty() || rdx.offsets.empty()) return;
  std::size_t sums = 0;
  std::size_t deepest = 0;
  std::vector<std::size_t> level_rows;
  for (std::size_t b = 0; b < rdx.blocks.size(); ++b) {
    const materialize::RdxBlock& rb = rdx.blocks[b];
    const std::size_t factors = rb.radices.size();
    if (factors >= 32) return;
    std::vector<std::size_t> terms(std::size_t{1} << factors, 0);
    for (std::uint64_t mask : rb.masks) {
      if (mask >= terms.size()) return;
      ++terms[mask];
    }
    for (std::size_t t : terms) {
      if (t != 1) return;
    }
    Block block;
    block.first = rb.first;
    block.rows.push_back(1);
    std::size_t leaves = 1;
    for (std::uint32_t levels : rb.radices) {
      block.radices.push_back(levels);
      block.rows.push_back(block.rows.back() * levels);
      leaves *= levels + 1;
    }
    const std::size_t end = b + 1 < rdx.blocks.size() ? rdx.blocks[b + 1].first : rdx.cells();
    if (end - rb.first != block.rows.back()) return;
    sums += leaves;
    deepest = std::max(deepest, factors);
    if (level_rows.size() < factors) level_rows.resize(factors, 0);
    for (std::size_t j = 0; j < factors; ++j) level_rows[j] = std::max(level_rows[j], block.rows[j]);
    blocks_.push_back(std::move(block));
  }
  if (sums != rdx.cols()) return;
  // Each wanted column's cells, checked to be one block's cells that share a level or take
  // every level of each factor.
  std::vector<std::size_t> cells;
  std::vector<std::size_t> stack;
  std::unordered_map<std::size_t, std::size_t> distinct;
  where_.resize(wanted.size());
  cell_offsets_.push_back(0);
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    const std::size_t k = wanted[w];
    if (k >= rdx.cols()) return;
    const auto [at, fresh] = distinct.try_emplace(k, distinct.size());
    where_[w] = at->second;
    if (!fresh) continue;
    cells.clear();
    stack.assign(1, k);
    while (!stack.empty()) {
      const std::size_t col = stack.back();
      stack.pop_back();
      for (std::uint32_t i = rdx.offsets[col]; i < rdx.offsets[col + 1]; ++i) {
        const std::size_t s = rdx.sources[i];
        if (s < rdx.cells()) {
          cells.push_back(s);
        } else {
          stack.push_back(s - rdx.cells());
        }
      }
    }
    if (cells.empty()) return;
    std::size_t b = 0;
    while (b + 1 < blocks_.size() && blocks_[b + 1].first <= cells[0]) ++b;
    const Block& block = blocks_[b];
    std::size_t expected = 1;
    for (std::size_t v = 0; v < block.radices.size(); ++v) {
      const auto digit = [&](std::size_t cell) { return (cell - block.first) / block.rows[v] % block.radices[v]; };
      bool shared = true;
      for (std::size_t cell : cells) {
        if (cell < block.first || cell - block.first >= block.rows.back()) return;
        shared = shared && digit(cell) == digit(cells[0]);
      }
      if (!shared) expected *= block.radices[v];
    }
    std::sort(cells.begin(), cells.end());
    if (cells.size() != expected || std::adjacent_find(cells.begin(), cells.end()) != cells.end()) return;
    cell_list_.insert(cell_list_.end(), cells.begin(), cells.end());
    cell_offsets_.push_back(cell_list_.size());
  }
  distinct_sums_.assign(distinct.size(), 0.0);
  scratch_.resize(deepest);
  for (std::size_t j = 0; j < deepest; ++j) scratch_[j].resize(level_rows[j] * kLanes);
  usable_ = true;
}

void CylinderReader::walk(const Block& block, std::size_t j, const double* a) {
  // Skip the subtree when no lane's bound exceeds its largest so far (a NaN bound never skips).
  const std::size_t n = block.rows[j];
  double bound[kLanes] = {};
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t l = 0; l < kLanes; ++l) bound[l] += std::abs(a[r * kLanes + l]);
  }
  bool skip = true;
  // Widened past the rounding of the sums that form the entries.
  for (std::size_t l = 0; l < kLanes; ++l) skip = skip && bound[l] * (1.0 + 1e-12) <= largest_[l];
  if (skip) return;
  if (j == 0) {
    keep_largest8(a, 1, largest_);
    return;
  }
  const std::size_t levels = block.radices[j - 1];
  const std::size_t part = block.rows[j - 1] * kLanes;
  double* sum = scratch_[j - 1].data();
  sum_parts8(a, levels, block.rows[j - 1], sum);
  if (j == 1) {
    // The last step inline: the levels' rows and their sum are sums of the block themselves.
    keep_largest8(a, levels, largest_);
    keep_largest8(sum, 1, largest_);
    return;
  }
  // The sum over the factor first: its sums are the largest more often, and skip more after.
  walk(block, j - 1, sum);
  for (std::size_t l = 0; l < levels; ++l) walk(block, j - 1, a + l * part);
}

void CylinderReader::largest(std::span<const double> cell_values, std::span<double> largest) {
  if (!usable_) throw Fault("CylinderReader::largest: the recipe is not a set of full products");
  if (largest.size() != kLanes) throw Fault("CylinderReader::largest: sizes differ");
  std::copy(largest.begin(), largest.end(), largest_);
  for (const Block& block : blocks_) {
    if (cell_values.size() < (block.first + block.rows.back()) * kLanes) {
      throw Fault("CylinderReader::largest: too few cell values");
    }
    walk(block, block.radices.size(), cell_values.data() + block.first * kLanes);
  }
  std::copy(largest_, largest_ + kLanes, largest.begin());
}

void CylinderReader::on_support(std::span<const std::size_t> support, std::size_t cells) {
  std::vector<std::int64_t> position(cells, -1);
  for (std::size_t s = 0; s < support.size(); ++s) position[support[s]] = static_cast<std::int64_t>(s);
  std::size_t out = 0;
  std::size_t from = 0;
  for (std::size_t d = 0; d + 1 < cell_offsets_.size(); ++d) {
    const std::size_t to = cell_offsets_[d + 1];
    for (; from < to; ++from) {
      const std::int64_t at = position[cell_list_[from]];
      if (at >= 0) cell_list_[out++] = static_cast<std::size_t>(at);
    }
    cell_offsets_[d + 1] = out;
  }
  cell_list_.resize(out);
}

void CylinderReader::sums(const double* x, std::span<double> out) {
  if (out.size() != where_.size()) throw Fault("CylinderReader::sums: sizes differ");
  for (std::size_t d = 0; d + 1 < cell_offsets_.size(); ++d) {
    double sum = 0.0;
    for (std::size_t i = cell_offsets_[d]; i < cell_offsets_[d + 1]; ++i) sum += x[cell_list_[i]];
    distinct_sums_[d] = sum;
  }
  for (std::size_t w = 0; w < where_.size(); ++w) out[w] = distinct_sums_[where_[w]];
}

// The containers' columns are made G-orthonormal this many at a time.
constexpr std::size_t kContainerBlock = 32;

// The construction on the cells: every column of L is A' u for a u over the c cells, and inner
// products of columns of L are u' G v, so the orthogonalisation runs on vectors over the
// occupied cells and L's r rows are only summed, for each rounding's scale and at the kept rows.
// It rounds L and each term's residual at the rows read out, with the scale of the whole matrix;
// the orthogonalisation itself runs on the unrounded columns.
std::vector<TermHypothesis> type3_cells(const Design& design, const Lowered& lowered,
                                        std::span<const std::size_t> kept, Rounding rounding) {
  const std::size_t k = kept.size();
  const materialize::RdxCross& rdx = lowered.rdx;
  const std::size_t c = rdx.cells();
  const std::size_t r = rdx.cols();
  const std::vector<std::size_t> map = rdx_rows(lowered, kept);

  // U = ((X_K'X_K)^-1 X_K' C)' on the occupied cells (`support`), with G_SS for the inner
  // products of the vectors over them.
  CellCoefficients coefficients = cell_coefficients(design, lowered, kept);
  if (!coefficients.solved) {
    // L is all NaN: no row of any term passes.
    Eigen::MatrixXd nan = Eigen::MatrixXd::Constant(idx(k), idx(k), std::numeric_limits<double>::quiet_NaN());
    return term_rows(design, lowered, nan);
  }
  const std::vector<std::size_t>& support = coefficients.support;
  const std::size_t cs = support.size();
  Eigen::MatrixXd u = std::move(coefficients.u);
  Eigen::MatrixXd gu = gram_times(rdx, support, u);

  // The kept rows and the largest entries of columns of L: rows.col(j) <- the kept rows of A'
  // times column columns[j] of `vectors`, largest[j] <- its largest entry. With the reader, the
  // kept rows are sums over their occupied cells, and each search for the largest entry starts
  // from the largest of those and of the cells (each an entry: a full product holds its root);
  // when `shared`, only the largest over all the columns counts, and every search starts from
  // the largest so far. Otherwise the recipe is walked for eight columns at a time.
  constexpr std::size_t lanes = materialize::RdxCross::kLanes;
  CylinderReader reader(rdx, map);
  if (reader.usable()) reader.on_support(support, c);
  std::vector<double> lane_cells(c * lanes, 0.0);
  std::vector<double> lane_largest(lanes);
  std::vector<double> lane_out(reader.usable() ? 0 : r * lanes);
  std::vector<double> sums(k);
  auto read_out = [&](const Eigen::MatrixXd& vectors, std::span<const std::size_t> columns, bool shared,
                      Eigen::MatrixXd& rows, std::vector<double>& largest) {
    rows.resize(idx(k), idx(columns.size()));
    largest.assign(columns.size(), 0.0);
    double so_far = 0.0;
    for (std::size_t start = 0; start < columns.size(); start += lanes) {
      const std::size_t width = std::min(lanes, columns.size() - start);
      for (std::size_t l = 0; l < lanes; ++l) {
        const double* v = l < width ? vectors.col(idx(columns[start + l])).data() : nullptr;
        for (std::size_t s = 0; s < cs; ++s) lane_cells[support[s] * lanes + l] = v != nullptr ? v[s] : 0.0;
      }
      if (reader.usable()) {
        for (std::size_t l = 0; l < lanes; ++l) {
          lane_largest[l] = so_far;
          if (l >= width) continue;
          const double* v = vectors.col(idx(columns[start + l])).data();
          reader.sums(v, sums);
          for (std::size_t w = 0; w < k; ++w) rows(idx(w), idx(start + l)) = sums[w];
          double reached = max_abs(sums, so_far);
          for (std::size_t s = 0; s < cs; ++s) reached = std::max(reached, std::abs(v[s]));
          lane_largest[l] = reached;
        }
        reader.largest(lane_cells, lane_largest);
      } else {
        rdx.expand_lanes(lane_cells, lane_out, lane_largest);
        for (std::size_t l = 0; l < width; ++l) {
          for (std::size_t w = 0; w < k; ++w) rows(idx(w), idx(start + l)) = lane_out[map[w] * lanes + l];
        }
      }
      for (std::size_t l = 0; l < width; ++l) {
        largest[start + l] = lane_largest[l];
        if (shared) so_far = std::max(so_far, lane_largest[l]);
      }
    }
  };
  Eigen::MatrixXd final;
  std::vector<double> largest_of;
  {
    std::vector<std::size_t> all(k);
    std::iota(all.begin(), all.end(), std::size_t{0});
    read_out(u, all, true, final, largest_of);
  }
  round_as_part(final, max_abs(largest_of, 0.0), rounding);

  // The G-orthonormal basis of the containers' columns (v in basis_v, G v in basis_gv, the first
  // nb columns), at most k vectors. Components are removed by classical Gram-Schmidt applied
  // twice, as matrix-vector products over the whole basis: the second pass brings the residue to
  // rounding as the modified form does, at a fraction of its memory traffic.
  Eigen::MatrixXd basis_v(idx(cs), idx(k));
  Eigen::MatrixXd basis_gv(idx(cs), idx(k));
  Eigen::Index nb = 0;
  Eigen::VectorXd xv(idx(cs));
  Eigen::VectorXd xgv(idx(cs));
  Eigen::VectorXd coef(idx(k));
  auto project = [&]() {
    if (nb == 0) return;
    for (int pass = 0; pass < 2; ++pass) {
      coef.head(nb).noalias() = basis_gv.leftCols(nb).transpose() * xv;
      xv.noalias() -= basis_v.leftCols(nb) * coef.head(nb);
      xgv.noalias() -= basis_gv.leftCols(nb) * coef.head(nb);
    }
  };
  Eigen::MatrixXd block_v(idx(cs), idx(kContainerBlock));
  Eigen::MatrixXd block_gv(idx(cs), idx(kContainerBlock));
  Eigen::MatrixXd block_coef(idx(k), idx(kContainerBlock));
  std::vector<double> block_tol(kContainerBlock);
  std::vector<std::size_t> container_cols;
  std::vector<std::size_t> done;       // the terms orthogonalised, in order
  std::vector<std::size_t> residuals;  // their kept columns, term after term
  for (std::size_t t : orthogonalisation_order(lowered)) {
    const std::vector<std::size_t>& own = design.cols[t];
    if (design.containers[t].empty() || own.empty()) continue;
    ++work_count().adjusted_terms;
    nb = 0;
    container_cols.clear();
    for (std::size_t w2 : design.containers[t]) {
      container_cols.insert(container_cols.end(), design.cols[w2].begin(), design.cols[w2].end());
    }
    // A block of the containers' columns at a time: both passes against the basis so far as
    // matrix products for the whole block, then each column against the vectors the block added
    // before it, in order (the same projections as one column at a time, which spent most of a
    // many-term table in matrix-vector products).
    for (std::size_t i0 = 0; i0 < container_cols.size(); i0 += kContainerBlock) {
      const std::size_t width = std::min(kContainerBlock, container_cols.size() - i0);
      const auto bw = idx(width);
      for (std::size_t i = 0; i < width; ++i) {
        const std::size_t w = container_cols[i0 + i];
        block_v.col(idx(i)) = u.col(idx(w));
        block_gv.col(idx(i)) = gu.col(idx(w));
        block_tol[i] = kBasisTolerance * std::sqrt(std::max(0.0, block_gv.col(idx(i)).dot(block_v.col(idx(i)))));
      }
      const Eigen::Index before = nb;
      if (before > 0) {
        auto bv = block_v.leftCols(bw);
        auto bgv = block_gv.leftCols(bw);
        auto bc = block_coef.topLeftCorner(before, bw);
        for (int pass = 0; pass < 2; ++pass) {
          bc.noalias() = basis_gv.leftCols(before).transpose() * bv;
          bv.noalias() -= basis_v.leftCols(before) * bc;
          bgv.noalias() -= basis_gv.leftCols(before) * bc;
        }
      }
      for (std::size_t i = 0; i < width; ++i) {
        xv = block_v.col(idx(i));
        xgv = block_gv.col(idx(i));
        const Eigen::Index fresh = nb - before;
        for (int pass = 0; pass < 2 && fresh > 0; ++pass) {
          coef.head(fresh).noalias() = basis_gv.middleCols(before, fresh).transpose() * xv;
          xv.noalias() -= basis_v.middleCols(before, fresh) * coef.head(fresh);
          xgv.noalias() -= basis_gv.middleCols(before, fresh) * coef.head(fresh);
        }
        const double sq = xgv.dot(xv);
        if (sq > 0.0 && std::sqrt(sq) >= block_tol[i]) {
          if (nb == idx(k)) throw Fault("type3_with: more basis vectors than kept columns");
          const double norm = std::sqrt(sq);
          basis_v.col(nb) = xv / norm;
          basis_gv.col(nb) = xgv / norm;
          ++nb;
        }
      }
    }
    done.push_back(t);
    for (std::size_t j = 0; j < own.size(); ++j) {
      xv = u.col(idx(own[j]));
      xgv = gu.col(idx(own[j]));
      project();
      u.col(idx(own[j])) = xv;
      gu.col(idx(own[j])) = xgv;
      residuals.push_back(own[j]);
    }
  }
  // Each term's residual columns, read out together and rounded term by term with the scale of
  // the term's whole residual (the orthogonalisation above never reads the rounded values).
  Eigen::MatrixXd residual_rows;
  read_out(u, residuals, false, residual_rows, largest_of);
  std::size_t at = 0;
  for (std::size_t t : done) {
    const std::vector<std::size_t>& own = design.cols[t];
    Eigen::MatrixXd own_rows = residual_rows.middleCols(idx(at), idx(own.size()));
    double term_largest = 0.0;
    for (std::size_t j = 0; j < own.size(); ++j) term_largest = std::max(term_largest, largest_of[at + j]);
    round_as_part(own_rows, term_largest, rounding);
    for (std::size_t j = 0; j < own.size(); ++j) final.col(idx(own[j])) = own_rows.col(idx(j));
    at += own.size();
  }
  return term_rows(design, lowered, final);
}

}  // namespace

std::vector<TermHypothesis> type3_with(const Lowered& lowered, std::span<const std::size_t> kept,
                                       Rounding rounding, std::size_t explicit_entries) {
  const Design design = Design::make(lowered, kept);
  const std::size_t k = kept.size();
  if (k < 2 || lowered.terms.size() < 2) return design.type1();
  if (lowered.rdx.cross.rows() != idx(lowered.p)) {
    throw Fault("type3_with: the rdX cross product needs p rows");
  }
  if (lowered.rdx.cols() * k <= explicit_entries) return type3_explicit(design, lowered, kept, rounding);
  return type3_cells(design, lowered, kept, rounding);
}

std::vector<TermHypothesis> type3_with(const Lowered& lowered, std::span<const std::size_t> kept,
                                       Rounding rounding) {
  return type3_with(lowered, kept, rounding, kExplicitEntries);
}

std::vector<std::size_t> untouched_columns(linalg::MatView l) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < l.cols; ++j) {
    bool zero = true;
    for (std::size_t i = 0; i < l.rows && zero; ++i) zero = l(i, j) == 0.0;
    if (zero) out.push_back(j);
  }
  return out;
}

std::expected<Eigen::MatrixXd, std::uint8_t> null_directions(linalg::MatView l) {
  const std::size_t c = l.cols;
  if (c == 0) return Eigen::MatrixXd(0, 0);
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(idx(c), idx(c));
  // G = l'l, accumulated over the rows of the view whatever its strides.
  for (std::size_t i = 0; i < l.rows; ++i) {
    for (std::size_t a = 0; a < c; ++a) {
      const double la = l(i, a);
      for (std::size_t b = 0; b < c; ++b) g(idx(a), idx(b)) += la * l(i, b);
    }
  }
  auto eig = inference::evd::sym_eigen(linalg::view_of(g), true);
  if (!eig) return std::unexpected(kNullDirectionsRefused);
  if (!eig->vectors) throw Fault("eigenvectors were asked for");
  const double tol = 1e-8 * eig->values.back();
  std::vector<std::size_t> directions;
  for (std::size_t j = 0; j < c; ++j) {
    if (eig->values[j] <= tol) directions.push_back(j);
  }
  Eigen::MatrixXd out(idx(c), idx(directions.size()));
  for (std::size_t d = 0; d < directions.size(); ++d) {
    out.col(idx(d)) = eig->vectors->col(idx(directions[d]));
  }
  return out;
}

Eigen::MatrixXd type3_null_basis(linalg::MatView m, std::span<const std::size_t> columns) {
  Eigen::MatrixXd out(idx(m.rows), idx(columns.size()));
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j] >= m.cols) throw Fault("type3_null_basis: column index beyond the matrix");
    for (std::size_t i = 0; i < m.rows; ++i) out(idx(i), idx(j)) = m(i, columns[j]);
  }
  return out;
}

}  // namespace veltra::formula::hypotheses
