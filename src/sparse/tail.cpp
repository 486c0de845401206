#include "sparse/tail.h"

#include <Eigen/Cholesky>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"
#include "sparse/gather_scatter.h"

namespace veltra::sparse {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool positive_finite(double v) { return v > 0.0 && v < kInf; }

// y[i] -= a x[i] for i < n (distinct buffers).
void sub_scaled(double* __restrict y, const double* __restrict x, double a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] -= x[i] * a;
}

// Supernodes at least this wide factor their diagonal block and solve the rows below it through
// the dense factorisation (its panel step); a single column is scaled by its pivot directly.
constexpr std::size_t kBlockedPivots = 2;
// Supernodes with at least this many rows below their diagonal block form their update through
// the dense rank update.
constexpr std::size_t kMinRankUpdateRows = 24;

// Relaxed supernodes of a symbolic factor (column starts lp, elimination tree parent): column
// j + 1 joins the supernode of j when it is j's parent and the merged block stays within
// CHOLMOD's default amalgamation limits (any run of up to 4 columns; up to 16 with less than
// 80% explicit zeros, up to 48 with less than 10%, any width with less than 5%). The rows of a
// run are its columns and the rows of its last column below it. Returns the first columns of the
// supernodes, then t.
std::vector<int> relaxed_supernodes(std::size_t t, const int* lp, const std::vector<int>& parent) {
  std::vector<int> first;
  double count_sum = 0.0;  // sum of the column counts of the current supernode
  std::size_t f = 0;
  for (std::size_t j = 0; j < t; ++j) {
    const auto cj = static_cast<double>(lp[j + 1] - lp[j]);
    if (j > 0 && parent[j - 1] == static_cast<int>(j)) {
      const auto w = static_cast<double>(j - f + 1);
      const double h = w + cj - 1.0;
      const double entries = w * h - w * (w - 1.0) / 2.0;
      const double zeros = (entries - count_sum - cj) / entries;
      if (w <= 4.0 || (w <= 16.0 && zeros < 0.8) || (w <= 48.0 && zeros < 0.1) || zeros < 0.05) {
        count_sum += cj;
        continue;
      }
    }
    first.push_back(static_cast<int>(j));
    f = j;
    count_sum = cj;
  }
  first.push_back(static_cast<int>(t));
  return first;
}

// The estimated work of every split column k (supernodes cut at k before it, the dense block
// from it), handed to `at(k, cost)` in ascending k.
template <class At>
void split_costs(std::size_t t, const int* lp, const std::vector<int>& first, double scattered,
                 const At& at) {
  double before = 0.0;  // work of the whole supernodes before the current one
  for (std::size_t s = 0; s + 1 < first.size(); ++s) {
    const auto f = static_cast<std::size_t>(first[s]);
    const auto l = static_cast<std::size_t>(first[s + 1]);
    const auto h = static_cast<double>(l - f) + static_cast<double>(lp[l] - lp[l - 1]) - 1.0;
    double part = 0.0;
    for (std::size_t k = f; k <= l; ++k) {
      const auto w = static_cast<double>(k - f);
      const double hb = h - w;
      part = w > 0.0 ? kSupernodeMadd * (w * hb * hb / 2.0 + w * w * h / 2.0) +
                           scattered * hb * hb / 2.0
                     : 0.0;
      const auto md = static_cast<double>(t - k);
      at(k, before + part + md * md * md / 6.0);
    }
    before += part;
  }
  if (first.size() < 2) at(t, 0.0);
}

// The split column with the least estimated work, and that work.
std::pair<std::size_t, double> cheapest_split(std::size_t t, const int* lp,
                                              const std::vector<int>& first, double scattered) {
  std::size_t best = t;
  double best_cost = kInf;
  split_costs(t, lp, first, scattered, [&](std::size_t k, double cost) {
    if (cost < best_cost) {
      best_cost = cost;
      best = k;
    }
  });
  return {best, best_cost};
}

// The estimated work of split column k0.
double cost_at_split(std::size_t t, const int* lp, const std::vector<int>& first, std::size_t k0,
                     double scattered) {
  double out = kInf;
  split_costs(t, lp, first, scattered, [&](std::size_t k, double cost) {
    if (k == k0) out = std::min(out, cost);
  });
  return out;
}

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
                         std::size_t n_rhs, std::optional<std::size_t> dense_from, SplitRule rule,
                         double scattered_weight) {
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
  const std::vector<int> parent(an.parent().data(), an.parent().data() + t);
  const std::vector<int> first = relaxed_supernodes(t, lp, parent);
  std::size_t k0 = t;
  if (rule == SplitRule::LeastWork) {
    k0 = cheapest_split(t, lp, first, scattered_weight).first;
  } else {
    double filled = 0.0;
    for (std::size_t k = t; k-- > 0;) {
      filled += static_cast<double>(lp[k + 1] - lp[k]);
      const auto size = static_cast<double>(t - k);
      if (filled >= kDenseShare * size * (size + 1.0) / 2.0) k0 = k;
    }
  }
  if (t - k0 < kMinDenseBlock) k0 = t;
  if (dense_from) k0 = std::min(*dense_from, t);
  k0_ = k0;
  est_work_ = cost_at_split(t, lp, first, k0, scattered_weight);
  sparse_l_nnz_ = static_cast<std::size_t>(lp[k0]);
  lay_out_supernodes(t, lp, parent, first);
  std::size_t max_rows = 0;  // the supernodes' blocks go through the dense kernels too
  for (std::size_t s = 0; s + 1 < sn_row_ptr_.size(); ++s) {
    max_rows = std::max(max_rows, sn_row_ptr_[s + 1] - sn_row_ptr_[s]);
  }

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
  // Upper entry (r, c), r < k0, is L's entry (c, r): column r's supernode, at row c.
  assemble_.assign(n_sparse_, 0);
  for (std::size_t c = 0; c < t; ++c) {
    for (int p = sparse_ptr_[c]; p < sparse_ptr_[c + 1]; ++p) {
      const int r = sparse_row_[static_cast<std::size_t>(p)];
      const auto sn = static_cast<std::size_t>(sn_of_[static_cast<std::size_t>(r)]);
      const int* rows = sn_row_.data() + sn_row_ptr_[sn];
      const int* rows_end = sn_row_.data() + sn_row_ptr_[sn + 1];
      const int* at = std::lower_bound(rows, rows_end, static_cast<int>(c));
      if (at == rows_end || *at != static_cast<int>(c)) throw Fault("S22 supernode rows hold the pattern");
      const auto h = static_cast<std::size_t>(rows_end - rows);
      assemble_[static_cast<std::size_t>(p)] =
          sn_val_[sn] + static_cast<std::size_t>(r - sn_first_[sn]) * h + static_cast<std::size_t>(at - rows);
    }
  }
  dense_llt_.reserve(std::max({ld_, ldu_, max_rows}));
  solve_scratch_ = Eigen::MatrixXd::Zero(ti, static_cast<Eigen::Index>(n_rhs));
  work_.assign(t, 0.0);
}

void TailFactor::lay_out_supernodes(std::size_t t, const int* lp, const std::vector<int>& parent,
                                    const std::vector<int>& first) {
  const auto k0 = static_cast<int>(k0_);
  // Rows of columns < k0 (diagonal first, then ascending): row k of L has its entries in the
  // columns met climbing the elimination tree from each entry of row k of A (Liu 1986).
  std::vector<int> col_rows(static_cast<std::size_t>(lp[k0_]));
  std::vector<int> fill(k0_, 1);
  std::vector<int> mark(k0_, -1);
  for (int j = 0; j < k0; ++j) col_rows[static_cast<std::size_t>(lp[j])] = j;
  for (std::size_t k = 0; k < t; ++k) {
    const auto ki = static_cast<int>(k);
    for (int p = upper_ptr_[k]; p < upper_ptr_[k + 1]; ++p) {
      for (int i = upper_row_[static_cast<std::size_t>(p)]; i < k0 && i < ki && mark[static_cast<std::size_t>(i)] != ki;
           i = parent[static_cast<std::size_t>(i)]) {
        mark[static_cast<std::size_t>(i)] = ki;
        auto& at = fill[static_cast<std::size_t>(i)];
        col_rows[static_cast<std::size_t>(lp[i] + at++)] = ki;
        if (parent[static_cast<std::size_t>(i)] < 0) break;
      }
    }
  }
  sn_first_.clear();
  for (int f : first) {
    if (f >= k0) break;
    sn_first_.push_back(f);
  }
  sn_first_.push_back(k0);
  const std::size_t n_sn = sn_first_.size() - 1;
  sn_row_ptr_.assign(1, 0);
  sn_row_.clear();
  sn_val_.assign(1, 0);
  sn_of_.assign(k0_, 0);
  ldu_ = 0;
  for (std::size_t s = 0; s < n_sn; ++s) {
    const int f = sn_first_[s];
    const int l = sn_first_[s + 1];
    for (int c = f; c < l; ++c) {
      sn_of_[static_cast<std::size_t>(c)] = static_cast<int>(s);
      sn_row_.push_back(c);
    }
    const std::size_t last = static_cast<std::size_t>(l - 1);
    for (int p = lp[last] + 1; p < lp[last + 1]; ++p) sn_row_.push_back(col_rows[static_cast<std::size_t>(p)]);
    sn_row_ptr_.push_back(sn_row_.size());
    const std::size_t h = sn_row_ptr_[s + 1] - sn_row_ptr_[s];
    const auto w = static_cast<std::size_t>(l - f);
    sn_val_.push_back(sn_val_.back() + h * w);
    ldu_ = std::max(ldu_, h - w);
  }
  // Update runs: the below rows of supernode s that are columns of one later supernode, and
  // where the rows from there on sit in that supernode's rows.
  run_ptr_.assign(1, 0);
  runs_.clear();
  rel_.clear();
  std::vector<std::uint32_t> place(t, 0);
  for (std::size_t s = 0; s < n_sn; ++s) {
    const auto w = static_cast<std::size_t>(sn_first_[s + 1] - sn_first_[s]);
    const int* rows = sn_row_.data() + sn_row_ptr_[s] + w;
    const std::size_t hb = sn_row_ptr_[s + 1] - sn_row_ptr_[s] - w;
    for (std::size_t jj = 0; jj < hb && rows[jj] < k0; ++jj) {
      const auto target = static_cast<std::uint32_t>(sn_of_[static_cast<std::size_t>(rows[jj])]);
      if (runs_.size() > run_ptr_.back() && runs_.back().target == target) {
        runs_.back().to = static_cast<std::uint32_t>(jj + 1);
        continue;
      }
      runs_.push_back({static_cast<std::uint32_t>(jj), static_cast<std::uint32_t>(jj + 1), target, rel_.size()});
      const int* trows = sn_row_.data() + sn_row_ptr_[target];
      const std::size_t th = sn_row_ptr_[target + 1] - sn_row_ptr_[target];
      for (std::size_t i = 0; i < th; ++i) place[static_cast<std::size_t>(trows[i])] = static_cast<std::uint32_t>(i + 1);
      for (std::size_t ii = jj; ii < hb; ++ii) {
        const std::uint32_t at = place[static_cast<std::size_t>(rows[ii])];
        if (at == 0) throw Fault("S22 supernode rows hold their updates");
        rel_.push_back(static_cast<std::int32_t>(at - 1));
      }
      for (std::size_t i = 0; i < th; ++i) place[static_cast<std::size_t>(trows[i])] = 0;
    }
    run_ptr_.push_back(runs_.size());
  }
  lx_.assign(sn_val_.back(), 0.0);
  update_.assign(ldu_ * ldu_, 0.0);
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

std::size_t TailFactor::factor_nnz() const { return sparse_l_nnz_ + md_ * (md_ + 1) / 2; }

void TailFactor::clear_values() {
  std::fill(vals_.begin(), vals_.begin() + static_cast<std::ptrdiff_t>(n_sparse_), 0.0);
  for (std::size_t c = 0; c < md_; ++c) std::fill(dense_col(c) + c, dense_col(c) + md_, 0.0);
}

bool TailFactor::factorize(const Eigen::MatrixXd& b) {
  const std::size_t t = dim();
  const std::size_t k0 = k0_;
  double* lx = lx_.data();
  std::fill(lx_.begin(), lx_.end(), 0.0);
  for (std::size_t p = 0; p < n_sparse_; ++p) lx[assemble_[p]] = vals_[p];

  // Supernode by supernode: its diagonal block and the rows below it, then B B' of those rows
  // subtracted from the later supernodes and the dense block (none before `analyze`).
  const std::size_t n_sn = sn_first_.empty() ? 0 : sn_first_.size() - 1;
  double* u = update_.data();
  const std::size_t ldu = ldu_;
  const bool wide = gather_scatter_active();
  for (std::size_t s = 0; s < n_sn; ++s) {
    const auto f = static_cast<std::size_t>(sn_first_[s]);
    const std::size_t w = static_cast<std::size_t>(sn_first_[s + 1]) - f;
    const std::size_t h = sn_row_ptr_[s + 1] - sn_row_ptr_[s];
    const std::size_t hb = h - w;
    double* blk = lx + sn_val_[s];
    if (w >= kBlockedPivots) {
      if (!dense_llt_.factor_rows(blk, w, h, h)) return false;
    } else {
      for (std::size_t j = 0; j < w; ++j) {
        double* cj = blk + j * h;
        if (!positive_finite(cj[j])) return false;
        const double dj = std::sqrt(cj[j]);
        cj[j] = dj;
        const double inv = 1.0 / dj;
        for (std::size_t i = j + 1; i < h; ++i) cj[i] *= inv;
        for (std::size_t k = j + 1; k < w; ++k) sub_scaled(blk + k * h + k, cj + k, cj[k], h - k);
      }
    }
    if (hb == 0) continue;
    // u (lower, leading dimension ldu) <- -B B', B the hb x w rows below the diagonal block.
    const double* bl = blk + w;
    if (hb < kMinRankUpdateRows) {
      for (std::size_t k = 0; k < w; ++k) {
        const double* bk = bl + k * h;
        for (std::size_t jj = 0; jj < hb; ++jj) sub_scaled(u + jj * ldu + jj, bk + jj, bk[jj], hb - jj);
      }
    } else {
      dense_llt_.rank_update(u, hb, hb, ldu, bl, w, h);
    }
    // Added where each entry belongs, the scratch cleared on the way (only its lower triangle
    // is ever read).
    const int* rows = sn_row_.data() + sn_row_ptr_[s] + w;
    std::size_t run = run_ptr_[s];
    for (std::size_t jj = 0; jj < hb; ++jj) {
      const auto c = static_cast<std::size_t>(rows[jj]);
      double* uc = u + jj * ldu;
      if (c >= k0) {
        add_and_clear(dense_col(c - k0) - k0, c, t, rows + jj, uc + jj, hb - jj, wide);
        continue;
      }
      while (runs_[run].to <= jj) ++run;
      const UpdateRun& r = runs_[run];
      const std::size_t ht = sn_row_ptr_[r.target + 1] - sn_row_ptr_[r.target];
      double* tcol = lx + sn_val_[r.target] + (c - static_cast<std::size_t>(sn_first_[r.target])) * ht;
      add_and_clear(tcol, c - static_cast<std::size_t>(sn_first_[r.target]), ht,
                    rel_.data() + r.rel + (jj - r.from), uc + jj, hb - jj, wide);
    }
  }
  forward_sparse(b);
  if (k0 == t) return true;

  // Dense block: A22 - L21 L21' is in place; its Cholesky factor, with the right-hand sides'
  // dense rows below it when there are any.
  const std::size_t ld = ld_;
  double* dense = dense_col(0);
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
  for (std::size_t s = 0; s + 1 < sn_first_.size(); ++s) {
    const std::size_t h = sn_row_ptr_[s + 1] - sn_row_ptr_[s];
    const double* blk = lx_.data() + sn_val_[s];
    for (std::size_t j = 0; j < static_cast<std::size_t>(sn_first_[s + 1] - sn_first_[s]); ++j) {
      const double v = blk[j * h + j];
      if (!positive_finite(v)) return kInf;
      sum += std::log(v);
    }
  }
  for (std::size_t j = 0; j < md_; ++j) {
    const double v = dense_col(j)[j];
    if (!positive_finite(v)) return kInf;
    sum += std::log(v);
  }
  return 2.0 * sum;
}

void TailFactor::sparse_forward(double* x) const {
  for (std::size_t s = 0; s + 1 < sn_first_.size(); ++s) {
    const auto f = static_cast<std::size_t>(sn_first_[s]);
    const auto w = static_cast<std::size_t>(sn_first_[s + 1]) - f;
    const std::size_t h = sn_row_ptr_[s + 1] - sn_row_ptr_[s];
    const int* rows = sn_row_.data() + sn_row_ptr_[s];
    const double* blk = lx_.data() + sn_val_[s];
    for (std::size_t j = 0; j < w; ++j) {
      const double* cj = blk + j * h;
      const double v = x[f + j] / cj[j];
      x[f + j] = v;
      for (std::size_t i = j + 1; i < h; ++i) x[rows[i]] -= cj[i] * v;
    }
  }
}

void TailFactor::sparse_backward(double* x) const {
  for (std::size_t s = sn_first_.empty() ? 0 : sn_first_.size() - 1; s-- > 0;) {
    const auto f = static_cast<std::size_t>(sn_first_[s]);
    const auto w = static_cast<std::size_t>(sn_first_[s + 1]) - f;
    const std::size_t h = sn_row_ptr_[s + 1] - sn_row_ptr_[s];
    const int* rows = sn_row_.data() + sn_row_ptr_[s];
    const double* blk = lx_.data() + sn_val_[s];
    for (std::size_t j = w; j-- > 0;) {
      const double* cj = blk + j * h;
      double v = x[f + j];
      for (std::size_t i = j + 1; i < h; ++i) v -= cj[i] * x[rows[i]];
      x[f + j] = v / cj[j];
    }
  }
}

void TailFactor::forward_sparse(const Eigen::MatrixXd& b) {
  const auto t = static_cast<Eigen::Index>(dim());
  const Eigen::Index m = b.cols();
  if (b.rows() != t || solve_scratch_.rows() != t || solve_scratch_.cols() != m) {
    throw Fault("tail solve: right-hand sides do not match the factor");
  }
  for (Eigen::Index j = 0; j < m; ++j) {
    double* x = solve_scratch_.col(j).data();
    for (Eigen::Index i = 0; i < t; ++i) x[perm_[static_cast<std::size_t>(i)]] = b(i, j);
    sparse_forward(x);  // L11 and L21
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
  for (Eigen::Index j = 0; j < m; ++j) {
    double* x = solve_scratch_.col(j).data();
    sparse_backward(x);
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
  sparse_forward(w);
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
  sparse_backward(w);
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
