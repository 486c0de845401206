// Type III hypotheses, the rounding functions and the column tools of the likelihood-ratio rows.
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "fault.h"
#include "formula/hypotheses.h"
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
  const double d = std::max(0.0, 7.0 - std::ceil(std::log10(mx)));
  const double s = std::pow(10.0, d);
  // Only a largest entry near the subnormal range gets here: 7 digits relative to it are below
  // double resolution, so rounding would only turn every entry into NaN (x * inf / inf).
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

}  // namespace

void zapsmall(linalg::MutMatView m) {
  const std::optional<double> s = rounding_scale(m);
  if (!s) return;
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (std::size_t i = 0; i < m.rows; ++i) m(i, j) = std::round(m(i, j) * *s) / *s;
  }
}

void zap(linalg::MutMatView m) {
  const std::optional<double> s = rounding_scale(m);
  if (!s) return;
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (std::size_t i = 0; i < m.rows; ++i) {
      if (std::round(m(i, j) * *s) == 0.0) m(i, j) = 0.0;
    }
  }
}

std::vector<TermHypothesis> type3_with(const Lowered& lowered, std::span<const std::size_t> kept,
                                       Rounding rounding) {
  const Design design = Design::make(lowered, kept);
  const std::size_t k = kept.size();
  const std::size_t n_terms = lowered.terms.size();
  if (k < 2 || n_terms < 2) return design.type1();
  const materialize::RdxCross& rdx = lowered.rdx;
  const Eigen::Index r = idx(rdx.cols());
  if (rdx.cross.rows() != idx(lowered.p)) throw Fault("type3_with: the rdX cross product needs p rows");

  // Z = (X_K'X_K)^-1 X_K' rdX (k x r); L = Z' (r x k): column t holds, for every rdX column, its
  // regression coefficient on kept column t.
  Eigen::MatrixXd z(idx(k), r);
  {
    Eigen::VectorXd cells(rdx.cross.cols());
    Eigen::VectorXd row(r);
    for (std::size_t b = 0; b < k; ++b) {
      cells = rdx.cross.row(idx(kept[b])).transpose();
      rdx.expand(std::span<const double>(cells.data(), rdx.cells()), std::span<double>(row.data(), rdx.cols()));
      z.row(idx(b)) = row.transpose();
    }
  }
  const std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(design.xtx));
  if (llt) {
    llt->factor().triangularView<Eigen::Lower>().solveInPlace(z);
    llt->factor().transpose().triangularView<Eigen::Upper>().solveInPlace(z);
  } else {
    z.setConstant(std::numeric_limits<double>::quiet_NaN());
  }
  Eigen::MatrixXd l = z.transpose();
  rounding(linalg::mut_view_of(l));

  // Higher-order terms first (stable), so a container is final before its terms are made
  // orthogonal to it.
  std::vector<std::size_t> order(n_terms);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return lowered.terms[a].vars.size() > lowered.terms[b].vars.size();
  });
  std::vector<Eigen::VectorXd> basis;
  Eigen::VectorXd c(r);
  Eigen::MatrixXd residual;
  for (std::size_t t : order) {
    const std::vector<std::size_t>& own = design.cols[t];
    if (design.containers[t].empty() || own.empty()) continue;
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
    }
    rounding(linalg::mut_view_of(residual));
    for (std::size_t j = 0; j < own.size(); ++j) l.col(idx(own[j])) = residual.col(idx(j));
  }

  // Kept column -> the rdX column of the same name (the first, should names repeat).
  std::vector<Eigen::Index> map(k);
  for (std::size_t w = 0; w < k; ++w) {
    if (kept[w] >= lowered.names.size()) throw Fault("type3_with: kept index beyond the names");
    const std::string& name = lowered.names[kept[w]];
    const auto at = std::find(lowered.rdx.names.begin(), lowered.rdx.names.end(), name);
    if (at == lowered.rdx.names.end() || at - lowered.rdx.names.begin() >= r) {
      throw Fault(message::format("design column {} is not an rdX column", name));
    }
    map[w] = at - lowered.rdx.names.begin();
  }

  std::vector<TermHypothesis> out;
  out.reserve(n_terms);
  for (std::size_t t = 0; t < n_terms; ++t) {
    std::vector<std::vector<double>> rows;
    for (std::size_t own : design.cols[t]) {
      std::vector<double> row(k);
      double size = 0.0;
      for (std::size_t w = 0; w < k; ++w) {
        row[w] = l(map[w], idx(own));
        size += std::abs(row[w]);
      }
      if (size > kRowTolerance) rows.push_back(std::move(row));  // NaN fails too
    }
    out.push_back(design.hypothesis(lowered.terms[t].label, rows));
  }
  return out;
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
