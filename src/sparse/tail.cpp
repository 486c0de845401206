#include "sparse/tail.h"

#include <Eigen/Cholesky>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"

namespace veltra::sparse {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool positive_finite(double v) { return v > 0.0 && v < kInf; }

}  // namespace

namespace {

// Eigen's simplicial analysis of a matrix already in its final order, read out: the elimination
// tree and the column starts of L (diagonal included).
class Analysis
    : public Eigen::SimplicialLLT<TailMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>> {
 public:
  explicit Analysis(const TailMatrix& upper) { analyzePattern_preordered(upper, false); }
  const VectorI& parent() const { return m_parent; }
  const int* column_starts() const { return m_matrix.outerIndexPtr(); }
};

}  // namespace

void TailFactor::analyze(std::size_t t,
                         std::span<const std::pair<std::uint32_t, std::uint32_t>> entries,
                         std::size_t n_rhs, std::optional<std::size_t> dense_from) {
  const auto ti = static_cast<int>(t);
  std::vector<Eigen::Triplet<double, int>> trip;
  trip.reserve(entries.size());
  for (const auto& [r, c] : entries) {
    if (r >= t || c > r) throw Fault("S22 pattern triplets well-formed");
    trip.emplace_back(static_cast<int>(r), static_cast<int>(c), 1.0);
  }
  TailMatrix lower(ti, ti);
  lower.setFromTriplets(trip.begin(), trip.end());

  // The ordering functor returns the inverse permutation: new position j holds old index pinv[j].
  Eigen::AMDOrdering<int> amd;
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> pinv;
  amd(lower.selfadjointView<Eigen::Lower>(), pinv);
  lower = TailMatrix();
  perm_.assign(t, 0);
  iperm_.assign(t, 0);
  for (int j = 0; j < ti; ++j) {
    const int old = pinv.size() == ti ? pinv.indices()[j] : j;
    perm_[static_cast<std::size_t>(old)] = j;
    iperm_[static_cast<std::size_t>(j)] = old;
  }

  for (auto& tr : trip) {
    const int a = perm_[static_cast<std::size_t>(tr.row())];
    const int b = perm_[static_cast<std::size_t>(tr.col())];
    tr = Eigen::Triplet<double, int>(std::min(a, b), std::max(a, b), 0.0);
  }
  TailMatrix upper(ti, ti);
  upper.setFromTriplets(trip.begin(), trip.end());
  upper.makeCompressed();
  trip = {};
  const auto stored = static_cast<std::size_t>(upper.nonZeros());
  upper_ptr_.assign(upper.outerIndexPtr(), upper.outerIndexPtr() + t + 1);
  upper_row_.assign(upper.innerIndexPtr(), upper.innerIndexPtr() + stored);

  // Symbolic factorisation, then the split between sparse and dense columns.
  const Analysis an(upper);
  upper = TailMatrix();
  const int* lp = an.column_starts();
  parent_.assign(an.parent().data(), an.parent().data() + t);
  std::size_t k0 = t;
  double filled = 0.0;
  for (std::size_t k = t; k-- > 0;) {
    filled += static_cast<double>(lp[k + 1] - lp[k]);
    const auto size = static_cast<double>(t - k);
    if (filled >= kDenseShare * size * (size + 1.0) / 2.0) k0 = k;
  }
  if (t - k0 < kMinDenseBlock) k0 = t;
  if (dense_from) k0 = std::min(*dense_from, t);
  k0_ = k0;
  lp_.assign(lp, lp + k0 + 1);
  li_.assign(static_cast<std::size_t>(lp_[k0]), 0);
  lx_.assign(static_cast<std::size_t>(lp_[k0]), 0.0);
  col_fill_.assign(k0, 0);
  y_.assign(t, 0.0);
  pattern_.assign(t, 0);
  tags_.assign(t, -1);

  // Value positions: entries of rows < k0 first, column by column, then the dense block.
  sparse_ptr_.assign(t + 1, 0);
  sparse_row_.clear();
  entry_row_.resize(stored);
  entry_col_.resize(stored);
  slot_.resize(stored);
  for (std::size_t c = 0; c < t; ++c) {
    for (int k = upper_ptr_[c]; k < upper_ptr_[c + 1]; ++k) {
      const int r = upper_row_[static_cast<std::size_t>(k)];
      entry_row_[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(r);
      entry_col_[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(c);
      if (static_cast<std::size_t>(r) < k0) {
        slot_[static_cast<std::size_t>(k)] = sparse_row_.size();
        sparse_row_.push_back(r);
      }
    }
    sparse_ptr_[c + 1] = static_cast<int>(sparse_row_.size());
  }
  n_sparse_ = sparse_row_.size();
  md_ = t - k0;
  ld_ = md_ + n_rhs;
  for (std::size_t k = 0; k < stored; ++k) {
    const std::size_t r = entry_row_[k];
    // Upper entry (r, c), r <= c, is the dense block's lower entry (c - k0, r - k0).
    if (r >= k0) slot_[k] = n_sparse_ + (r - k0) * ld_ + (entry_col_[k] - k0);
  }
  vals_.assign(n_sparse_ + ld_ * md_, 0.0);
  heavy_.assign(k0 > 0 ? md_ * kHeavyGroup : 0, 0.0);
  dense_llt_.reserve(ld_);
  solve_scratch_ = Eigen::MatrixXd::Zero(ti, static_cast<Eigen::Index>(n_rhs));
  work_.assign(t, 0.0);
}

std::optional<std::size_t> TailFactor::position(std::size_t r, std::size_t c) const {
  if (r >= perm_.size() || c >= perm_.size()) return std::nullopt;
  const int a = perm_[r];
  const int b = perm_[c];
  const int row = std::min(a, b);
  const int col = std::max(a, b);
  const auto k0 = static_cast<int>(k0_);
  if (row >= k0) {
    return n_sparse_ + static_cast<std::size_t>(row - k0) * ld_ + static_cast<std::size_t>(col - k0);
  }
  const int* lo = upper_row_.data() + upper_ptr_[static_cast<std::size_t>(col)];
  const int* hi = upper_row_.data() + upper_ptr_[static_cast<std::size_t>(col) + 1];
  const int* at = std::lower_bound(lo, hi, row);
  if (at == hi || *at != row) return std::nullopt;
  return slot_[static_cast<std::size_t>(at - upper_row_.data())];
}

std::pair<std::uint32_t, std::uint32_t> TailFactor::entry_at(std::size_t k) const {
  const auto r = static_cast<std::uint32_t>(iperm_[entry_row_[k]]);
  const auto c = static_cast<std::uint32_t>(iperm_[entry_col_[k]]);
  return {std::max(r, c), std::min(r, c)};
}

std::size_t TailFactor::factor_nnz() const {
  return static_cast<std::size_t>(lp_[k0_]) + md_ * (md_ + 1) / 2;
}

void TailFactor::clear_values() {
  std::fill(vals_.begin(), vals_.begin() + static_cast<std::ptrdiff_t>(n_sparse_), 0.0);
  for (std::size_t c = 0; c < md_; ++c) std::fill(dense_col(c) + c, dense_col(c) + md_, 0.0);
}

bool TailFactor::factorize(const Eigen::MatrixXd& b) {
  const int t = static_cast<int>(dim());
  const int k0 = static_cast<int>(k0_);
  const int* ap = sparse_ptr_.data();
  const int* ai = sparse_row_.data();
  const double* ax = vals_.data();
  int* li = li_.data();
  double* lx = lx_.data();
  double* y = y_.data();
  int* pattern = pattern_.data();
  int* tags = tags_.data();
  std::fill(tags_.begin(), tags_.end(), -1);

  // Row k of L: a sparse triangular solve with the rows before it (columns < k0 only); the
  // dense block's entries of A22 are in place already.
  for (int k = 0; k < t; ++k) {
    tags[k] = k;
    int top = t;
    if (k < k0) {
      y[k] = 0.0;
      col_fill_[static_cast<std::size_t>(k)] = 0;
    }
    for (int p = ap[k]; p < ap[k + 1]; ++p) {
      int i = ai[p];
      y[i] += ax[p];
      int len = 0;
      for (; i >= 0 && i < k0 && tags[i] != k; i = parent_[static_cast<std::size_t>(i)]) {
        pattern[len++] = i;
        tags[i] = k;
      }
      while (len > 0) pattern[--top] = pattern[--len];
    }
    double d = 0.0;
    if (k < k0) {
      d = y[k];
      y[k] = 0.0;
    }
    for (; top < t; ++top) {
      const int i = pattern[top];
      const double yi = y[i];
      y[i] = 0.0;
      const int start = lp_[static_cast<std::size_t>(i)];
      const double lki = yi / lx[start];
      const int end = start + col_fill_[static_cast<std::size_t>(i)];
      for (int p = start + 1; p < end; ++p) {
        const int r = li[p];
        if (r >= k0) break;  // rows are stored in increasing order
        y[r] -= lx[p] * lki;
      }
      d -= lki * lki;
      li[end] = k;
      lx[end] = lki;
      ++col_fill_[static_cast<std::size_t>(i)];
    }
    if (k < k0) {
      if (!positive_finite(d)) return false;
      const int start = lp_[static_cast<std::size_t>(k)];
      li[start] = k;
      lx[start] = std::sqrt(d);
      col_fill_[static_cast<std::size_t>(k)] = 1;
    }
  }
  forward_sparse(b);
  if (k0 == t) return true;

  // Dense block: A22 - L21 L21', then its Cholesky factor, with the right-hand sides' dense rows
  // below it when there are any. Columns of L21 with many rows in the dense block are gathered
  // and subtracted kHeavyGroup at a time by the blocked rank update; the others entry by entry.
  const std::size_t ld = ld_;
  double* dense = dense_col(0);
  const std::size_t heavy_rows = std::max<std::size_t>(kMinHeavyRows, md_ / 8);
  std::size_t heavy = 0;
  for (int c = 0; c < k0; ++c) {
    const int start = lp_[static_cast<std::size_t>(c)];
    const int end = start + col_fill_[static_cast<std::size_t>(c)];
    int first = end;
    while (first > start + 1 && li[first - 1] >= k0) --first;
    if (static_cast<std::size_t>(end - first) >= heavy_rows) {
      double* col = heavy_.data() + heavy * md_;
      std::fill(col, col + md_, 0.0);
      for (int e = first; e < end; ++e) col[li[e] - k0] = lx[e];
      if (++heavy == kHeavyGroup) {
        dense_llt_.rank_update(dense, md_, md_, ld, heavy_.data(), heavy, md_);
        heavy = 0;
      }
      continue;
    }
    // Column by column of the dense block (rows ascending within a column), each entry taking
    // the same single product as row by row.
    for (int f = first; f < end; ++f) {
      const double vf = lx[f];
      double* dcol = dense + static_cast<std::size_t>(li[f] - k0) * ld;
      for (int e = f; e < end; ++e) dcol[li[e] - k0] -= lx[e] * vf;
    }
  }
  if (heavy > 0) dense_llt_.rank_update(dense, md_, md_, ld, heavy_.data(), heavy, md_);
  const Eigen::Index m = solve_scratch_.cols();
  for (Eigen::Index j = 0; j < m; ++j) {
    const double* x = solve_scratch_.col(j).data() + k0;
    for (std::size_t c = 0; c < md_; ++c) dense[c * ld + md_ + static_cast<std::size_t>(j)] = x[c];
  }
  if (!dense_llt_.factor_rows(dense, md_, md_ + static_cast<std::size_t>(m), ld)) return false;
  for (Eigen::Index j = 0; j < m; ++j) {
    double* x = solve_scratch_.col(j).data() + k0;
    for (std::size_t c = 0; c < md_; ++c) x[c] = dense[c * ld + md_ + static_cast<std::size_t>(j)];
  }
  return true;
}

double TailFactor::logdet() const {
  double sum = 0.0;
  for (std::size_t c = 0; c < k0_; ++c) {
    const double v = lx_[static_cast<std::size_t>(lp_[c])];
    if (!positive_finite(v)) return kInf;
    sum += std::log(v);
  }
  for (std::size_t j = 0; j < md_; ++j) {
    const double v = dense_col(j)[j];
    if (!positive_finite(v)) return kInf;
    sum += std::log(v);
  }
  return 2.0 * sum;
}

void TailFactor::forward_sparse(const Eigen::MatrixXd& b) {
  const auto t = static_cast<Eigen::Index>(dim());
  const auto k0 = static_cast<Eigen::Index>(k0_);
  const Eigen::Index m = b.cols();
  if (b.rows() != t || solve_scratch_.rows() != t || solve_scratch_.cols() != m) {
    throw Fault("tail solve: right-hand sides do not match the factor");
  }
  const int* li = li_.data();
  const double* lx = lx_.data();
  for (Eigen::Index j = 0; j < m; ++j) {
    double* x = solve_scratch_.col(j).data();
    for (Eigen::Index i = 0; i < t; ++i) x[perm_[static_cast<std::size_t>(i)]] = b(i, j);
    // L11 and L21.
    for (Eigen::Index c = 0; c < k0; ++c) {
      const int start = lp_[static_cast<std::size_t>(c)];
      const int end = start + col_fill_[static_cast<std::size_t>(c)];
      const double v = x[c] / lx[start];
      x[c] = v;
      for (int p = start + 1; p < end; ++p) x[li[p]] -= lx[p] * v;
    }
  }
}

void TailFactor::backward_into(Eigen::MatrixXd& out) {
  const auto t = static_cast<Eigen::Index>(dim());
  const auto k0 = static_cast<Eigen::Index>(k0_);
  const Eigen::Index m = solve_scratch_.cols();
  if (out.rows() != t || out.cols() != m) throw Fault("tail solve: solution does not match the factor");
  const auto md = static_cast<Eigen::Index>(md_);
  for (Eigen::Index c = md; c-- > 0;) {
    const double* col = dense_col(static_cast<std::size_t>(c));
    for (Eigen::Index j = 0; j < m; ++j) {
      double* x = solve_scratch_.col(j).data() + k0;
      double v = x[c];
      for (Eigen::Index i = c + 1; i < md; ++i) v -= col[i] * x[i];
      x[c] = v / col[c];
    }
  }
  const int* li = li_.data();
  const double* lx = lx_.data();
  for (Eigen::Index j = 0; j < m; ++j) {
    double* x = solve_scratch_.col(j).data();
    for (Eigen::Index c = k0; c-- > 0;) {
      const int start = lp_[static_cast<std::size_t>(c)];
      const int end = start + col_fill_[static_cast<std::size_t>(c)];
      double v = x[c];
      for (int p = start + 1; p < end; ++p) v -= lx[p] * x[li[p]];
      x[c] = v / lx[start];
    }
    for (Eigen::Index i = 0; i < t; ++i) out(i, j) = x[perm_[static_cast<std::size_t>(i)]];
  }
}

void TailFactor::load_lower(std::span<const double> dense, std::size_t ld) {
  const std::size_t t = dim();
  if (ld < t || (t > 0 && dense.size() < (t - 1) * ld + t)) {
    throw Fault("TailFactor::load_lower: matrix shorter than the tail");
  }
  for (std::size_t k = 0; k < entry_row_.size(); ++k) {
    if (entry_row_[k] >= k0_) continue;
    const auto [r, c] = entry_at(k);
    vals_[slot_[k]] = dense[static_cast<std::size_t>(r) * ld + c];
  }
  // The dense block stores every entry, fill included: entry (i, j), i >= j, of column j.
  for (std::size_t j = 0; j < md_; ++j) {
    const auto tj = static_cast<std::size_t>(iperm_[k0_ + j]);
    double* col = dense_col(j);
    for (std::size_t i = j; i < md_; ++i) {
      const auto ti = static_cast<std::size_t>(iperm_[k0_ + i]);
      col[i] = ti >= tj ? dense[ti * ld + tj] : dense[tj * ld + ti];
    }
  }
}

void TailFactor::solve_in_place(std::span<double> x) {
  const std::size_t t = dim();
  if (x.size() < t) throw Fault("TailFactor::solve_in_place: vector shorter than the tail");
  double* w = work_.data();
  for (std::size_t i = 0; i < t; ++i) w[perm_[i]] = x[i];
  const int* li = li_.data();
  const double* lx = lx_.data();
  for (std::size_t c = 0; c < k0_; ++c) {
    const int start = lp_[c];
    const int end = start + col_fill_[c];
    const double v = w[c] / lx[start];
    w[c] = v;
    for (int p = start + 1; p < end; ++p) w[li[p]] -= lx[p] * v;
  }
  double* wd = w + k0_;
  for (std::size_t c = 0; c < md_; ++c) {
    const double* col = dense_col(c);
    const double v = wd[c] / col[c];
    wd[c] = v;
    for (std::size_t i = c + 1; i < md_; ++i) wd[i] -= col[i] * v;
  }
  for (std::size_t c = md_; c-- > 0;) {
    const double* col = dense_col(c);
    double v = wd[c];
    for (std::size_t i = c + 1; i < md_; ++i) v -= col[i] * wd[i];
    wd[c] = v / col[c];
  }
  for (std::size_t c = k0_; c-- > 0;) {
    const int start = lp_[c];
    const int end = start + col_fill_[c];
    double v = w[c];
    for (int p = start + 1; p < end; ++p) v -= lx[p] * w[li[p]];
    w[c] = v / lx[start];
  }
  for (std::size_t i = 0; i < t; ++i) x[i] = w[perm_[i]];
}

double logdet_llt(std::span<const int> outer, std::span<const int> inner,
                  std::span<const double> values) {
  if (outer.empty()) return 0.0;
  const std::size_t cols = outer.size() - 1;
  if (static_cast<std::size_t>(outer[cols]) != values.size() || inner.size() != values.size()) {
    throw Fault("logdet_llt: factor values do not match its structure");
  }
  double sum = 0.0;
  for (std::size_t c = 0; c < cols; ++c) {
    double diag = 0.0;
    bool found = false;
    for (int k = outer[c]; k < outer[c + 1]; ++k) {
      if (static_cast<std::size_t>(inner[static_cast<std::size_t>(k)]) == c) {
        diag = values[static_cast<std::size_t>(k)];
        found = true;
        break;
      }
    }
    if (!found || !positive_finite(diag)) return kInf;
    sum += std::log(diag);
  }
  return 2.0 * sum;
}

}  // namespace veltra::sparse
