#include "sparse/tail.h"

#include <Eigen/OrderingMethods>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.h"

namespace veltra::sparse {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool positive_finite(double v) { return v > 0.0 && v < kInf; }

}  // namespace

void TailFactor::analyze(std::size_t t,
                         std::span<const std::pair<std::uint32_t, std::uint32_t>> entries,
                         std::size_t n_rhs) {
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
  upper_.resize(ti, ti);
  upper_.setFromTriplets(trip.begin(), trip.end());
  upper_.makeCompressed();
  std::fill(upper_.valuePtr(), upper_.valuePtr() + upper_.nonZeros(), 0.0);
  entry_col_.assign(nnz(), 0);
  for (int c = 0; c < ti; ++c) {
    for (int k = upper_.outerIndexPtr()[c]; k < upper_.outerIndexPtr()[c + 1]; ++k) {
      entry_col_[static_cast<std::size_t>(k)] = c;
    }
  }
  llt_->analyze(upper_);
  solve_scratch_ = Eigen::MatrixXd::Zero(ti, static_cast<Eigen::Index>(n_rhs));
}

std::optional<std::size_t> TailFactor::position(std::size_t r, std::size_t c) const {
  if (r >= perm_.size() || c >= perm_.size()) return std::nullopt;
  const int a = perm_[r];
  const int b = perm_[c];
  const int row = std::min(a, b);
  const int col = std::max(a, b);
  const int* inner = upper_.innerIndexPtr();
  const int* lo = inner + upper_.outerIndexPtr()[col];
  const int* hi = inner + upper_.outerIndexPtr()[col + 1];
  const int* at = std::lower_bound(lo, hi, row);
  if (at == hi || *at != row) return std::nullopt;
  return static_cast<std::size_t>(at - inner);
}

std::pair<std::uint32_t, std::uint32_t> TailFactor::entry_at(std::size_t pos) const {
  const auto r = static_cast<std::uint32_t>(iperm_[static_cast<std::size_t>(upper_.innerIndexPtr()[pos])]);
  const auto c = static_cast<std::uint32_t>(iperm_[static_cast<std::size_t>(entry_col_[pos])]);
  return {std::max(r, c), std::min(r, c)};
}

bool TailFactor::factorize() { return llt_->factor(upper_); }

double TailFactor::logdet() const {
  const TailMatrix& l = llt_->lower_factor();
  const auto cols = static_cast<std::size_t>(l.cols());
  return logdet_llt({l.outerIndexPtr(), cols + 1}, {l.innerIndexPtr(), static_cast<std::size_t>(l.nonZeros())},
                    {l.valuePtr(), static_cast<std::size_t>(l.nonZeros())});
}

void TailFactor::solve_in_place(Eigen::MatrixXd& b) {
  const TailMatrix& l = llt_->lower_factor();
  const Eigen::Index t = l.cols();
  const Eigen::Index m = b.cols();
  if (b.rows() != t || solve_scratch_.rows() != t || solve_scratch_.cols() < m) {
    throw Fault("tail solve: right-hand sides do not match the factor");
  }
  const int* outer = l.outerIndexPtr();
  const int* inner = l.innerIndexPtr();
  const double* val = l.valuePtr();
  for (Eigen::Index j = 0; j < m; ++j) {
    double* x = solve_scratch_.col(j).data();
    for (Eigen::Index i = 0; i < t; ++i) x[perm_[static_cast<std::size_t>(i)]] = b(i, j);
    // L x = b: the diagonal is each column's first stored entry.
    for (Eigen::Index c = 0; c < t; ++c) {
      const double v = x[c] / val[outer[c]];
      x[c] = v;
      for (int k = outer[c] + 1; k < outer[c + 1]; ++k) x[inner[k]] -= val[k] * v;
    }
    // L' x = y.
    for (Eigen::Index c = t; c-- > 0;) {
      double v = x[c];
      for (int k = outer[c] + 1; k < outer[c + 1]; ++k) v -= val[k] * x[inner[k]];
      x[c] = v / val[outer[c]];
    }
    for (Eigen::Index i = 0; i < t; ++i) b(i, j) = x[perm_[static_cast<std::size_t>(i)]];
  }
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
