#include "fit/checks.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Householder>

#include "fault.h"
#include "linalg/dense_llt.h"
#include "message/format.h"


namespace veltra::fit::common {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint8_t kMaxNagq = 25;

std::size_t block_width(std::size_t slopes) { return (slopes + 1) * (slopes + 2) / 2; }

// A column is aliased when the part of it that the earlier kept columns leave unexplained has at
// most this share of its squared norm (1e-7 of the norm itself).
constexpr double kAliasedShare = 1e-14;

// Below this share the normal-equations remainder is too close to its own rounding error to
// decide (for an exact dependency among a few hundred columns it comes out near 1e-13, above
// kAliasedShare), so the decision is taken again on the design itself.
constexpr double kDoubtfulShare = 1e-8;

// Householder reflections of the kept columns of a walk over columns of `dim` rows, in panels:
// inside a panel the reflections are found and applied one by one; the reflections of each
// finished panel form one block H_1 ... H_b = I - V T V' (T upper triangular, formed once),
// which reaches every later panel as three matrix products.
class Reflections {
 public:
  static constexpr Eigen::Index kPanel = 64;

  Reflections(Eigen::Index dim, Eigen::Index columns)
      : dim_(dim),
        vectors_(Eigen::MatrixXd::Zero(dim, std::min(dim, columns))),
        tau_(Eigen::VectorXd::Zero(std::min(dim, columns))),
        t_factors_(Eigen::MatrixXd::Zero(std::min(kPanel, std::min(dim, columns)),
                                         std::min(dim, columns))),
        product_(std::min(kPanel, std::min(dim, columns)), kPanel),
        workspace_(kPanel) {}

  Eigen::Index rank() const { return rank_; }

  // Walks the panel `block` (dim x w, consumed), whose columns had the norms `norms` before any
  // transformation, and flags the aliased ones at aliased[first ..].
  void walk(Eigen::Ref<Eigen::MatrixXd> block, const Eigen::VectorXd& norms,
            std::vector<bool>& aliased, std::size_t first_column) {
    const Eigen::Index w = block.cols();
    // Q' = H_b ... H_1 = I - V T' V' of each earlier block, in order.
    for (const auto& [first, count] : blocks_) {
      const auto v = vectors_.block(first, first, dim_ - first, count);
      auto rows = block.bottomRows(dim_ - first);
      auto wv = product_.topLeftCorner(count, w);
      wv.noalias() = v.transpose() * rows;
      wv = t_factors_.block(0, first, count, count).triangularView<Eigen::Upper>().transpose() * wv;
      rows.noalias() -= v * wv;
    }
    const double norm_share = std::sqrt(kAliasedShare);
    const Eigen::Index first = rank_;
    for (Eigen::Index c = 0; c < w; ++c) {
      const auto j = first_column + static_cast<std::size_t>(c);
      if (rank_ == dim_) {
        aliased[j] = true;
        continue;
      }
      auto tail = block.col(c).segment(rank_, dim_ - rank_);
      if (tail.stableNorm() <= norm_share * norms(c)) {  // NaN compares false: not aliased
        aliased[j] = true;
        continue;
      }
      double beta = 0.0;
      tail.makeHouseholderInPlace(tau_(rank_), beta);
      const Eigen::Index below = dim_ - rank_ - 1;
      vectors_(rank_, rank_) = 1.0;
      vectors_.col(rank_).tail(below) = tail.tail(below);
      if (c + 1 < w) {
        block.block(rank_, c + 1, dim_ - rank_, w - c - 1)
            .applyHouseholderOnTheLeft(tail.tail(below), tau_(rank_), workspace_.data());
      }
      ++rank_;
    }
    const Eigen::Index count = rank_ - first;
    if (count == 0) return;
    // T of the new block, column by column: T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)' v_i.
    const auto v = vectors_.block(first, first, dim_ - first, count);
    auto tf = t_factors_.block(0, first, count, count);
    for (Eigen::Index i = 0; i < count; ++i) {
      const double ti = tau_(first + i);
      if (i > 0) {
        auto z = tf.col(i).head(i);
        z.noalias() = -ti * (v.leftCols(i).transpose() * v.col(i));
        z = tf.topLeftCorner(i, i).triangularView<Eigen::Upper>() * z;
      }
      tf(i, i) = ti;
    }
    blocks_.emplace_back(first, count);
  }

  // The last dim - rank columns of Q = H_1 ... H_rank: an orthonormal basis of what the kept
  // columns leave unexplained.
  Eigen::MatrixXd complement() const {
    const Eigen::Index d = dim_ - rank_;
    Eigen::MatrixXd e = Eigen::MatrixXd::Zero(dim_, d);
    e.bottomRows(d).setIdentity();
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      const auto [first, count] = *it;
      const auto v = vectors_.block(first, first, dim_ - first, count);
      auto rows = e.bottomRows(dim_ - first);
      const Eigen::MatrixXd wv =
          t_factors_.block(0, first, count, count).triangularView<Eigen::Upper>() *
          (v.transpose() * rows);
      rows.noalias() -= v * wv;
    }
    return e;
  }

 private:
  Eigen::Index dim_;
  Eigen::Index rank_ = 0;
  // Reflection r: column r, zero above row r, 1 at row r, its vector below; factor tau(r).
  Eigen::MatrixXd vectors_;
  Eigen::VectorXd tau_;
  // The T factor of each block, at the columns of its reflections (rows 0 .. size-1).
  Eigen::MatrixXd t_factors_;
  std::vector<std::pair<Eigen::Index, Eigen::Index>> blocks_;  // (first reflection, count)
  Eigen::MatrixXd product_;
  Eigen::VectorXd workspace_;
};

// The same walk as the Cholesky below, on the rows of x: Householder reflections of the kept
// columns, left to right; a column is aliased when the norm of what is left of it below the
// kept rows is at most sqrt(kAliasedShare) of its own norm. The remainder is accurate to the
// rounding of the column itself rather than of its square, so exact dependencies come out near
// 1e-16 and are never confused with a legitimate small remainder.
//
// Once the kept columns fill more than half of the n rows, what is left of a later column is
// its part in the orthogonal complement of dimension d = n - rank: the walk goes on in that
// complement's coordinates (the columns times an orthonormal basis of it), d rows instead of n,
// and every reflection found so far no longer has to reach each later panel. The same step
// repeats inside the complement whenever its own kept directions fill more than half of it.
std::vector<bool> aliased_by_reflections(std::span<const double> x, std::size_t n,
                                         std::size_t p) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  constexpr Eigen::Index kPanel = Reflections::kPanel;
  const auto ni = static_cast<Eigen::Index>(n);
  const auto pi = static_cast<Eigen::Index>(p);
  const Eigen::Map<const RowMajor> design(x.data(), ni, pi);
  std::vector<bool> aliased(p, false);
  Reflections full(ni, pi);
  std::optional<Reflections> reduced;
  Eigen::MatrixXd basis;  // n x d, the complement's orthonormal basis
  Eigen::MatrixXd panel(ni, std::min(kPanel, pi));
  Eigen::MatrixXd coordinates;
  Eigen::VectorXd norms(panel.cols());
  for (Eigen::Index start = 0; start < pi; start += kPanel) {
    const Eigen::Index w = std::min(kPanel, pi - start);
    if (full.rank() == ni || (reduced && reduced->rank() == basis.cols())) {
      // the kept columns span every row: the rest are combinations of them
      std::fill(aliased.begin() + start, aliased.end(), true);
      break;
    }
    auto block = panel.leftCols(w);
    block = design.middleCols(start, w);
    for (Eigen::Index c = 0; c < w; ++c) norms(c) = block.col(c).stableNorm();
    if (reduced) {
      auto in_basis = coordinates.leftCols(w);
      in_basis.noalias() = basis.transpose() * block;
      reduced->walk(in_basis, norms, aliased, static_cast<std::size_t>(start));
      const Eigen::Index d = basis.cols();
      if (2 * reduced->rank() > d && reduced->rank() < d && start + kPanel < pi) {
        // The same step again inside the complement: its own kept directions leave a smaller one.
        basis = basis * reduced->complement();
        reduced.emplace(basis.cols(), pi - start - kPanel);
        coordinates.resize(basis.cols(), std::min(kPanel, pi));
      }
      continue;
    }
    full.walk(block, norms, aliased, static_cast<std::size_t>(start));
    if (2 * full.rank() > ni && full.rank() < ni && start + kPanel < pi) {
      basis = full.complement();
      reduced.emplace(basis.cols(), pi - start - kPanel);
      coordinates.resize(basis.cols(), std::min(kPanel, pi));
    }
  }
  return aliased;
}

}  // namespace

std::size_t theta_width(const spec::ReStructure* re) {
  if (re == nullptr) return 0;
  std::size_t width = block_width(re->primary_slopes.size());
  for (const spec::Grouping& g : re->extra_groupings) width += block_width(g.slopes.size());
  return width;
}

std::string assert_eq_text(std::string_view message, std::string_view left,
                           std::string_view right) {
  return message::format("assertion `left {} right` failed: {}\n  left: {}\n right: {}", "==",
                         message, left, right);
}

void assert_eq(std::size_t actual, std::size_t expected, std::string_view message) {
  if (actual != expected) {
    throw Fault(assert_eq_text(message, std::to_string(actual), std::to_string(expected)));
  }
}

void assert_model_shape(const spec::ModelSpec& model, std::size_t p, std::uint8_t nagq) {
  if (nagq % 2 == 0 || nagq < 1 || nagq > kMaxNagq) {
    throw Fault(message::format("nagq={} must be odd in 1..={}", nagq, kMaxNagq));
  }
  if (nagq == 1) {
    if (!model.re) return;
    if (model.family.tag == spec::FamilyTag::InverseGaussian) {
      throw Fault("inverse-Gaussian mixed models are not implemented (fixed-effects GLM only)");
    }
  } else {
    if (!model.re) throw Fault("nagq>1 requires a mixed model (re: Some)");
    const std::uint8_t tag = model.family.tag_code();
    if (tag < 1 || tag > 4) {
      throw Fault(message::format(
          "nagq>1 applies only to binomial, Poisson, negative-binomial and Gamma GLMMs, not {:?}",
          spec::debug(model.family)));
    }
    if (!model.re->extra_groupings.empty()) {
      throw Fault("nagq>1 needs a single grouping factor (no crossed or nested extra groupings)");
    }
    const std::size_t q = model.re->primary_slopes.size() + 1;
    if (q > 3) {
      throw Fault(message::format(
          "nagq>1 with q_p={} random effects per group exceeds the temporary q_p≤3 cap (a "
          "cost/oracle-coverage boundary, not a code limit)",
          q));
    }
  }
  const spec::ReStructure& re = *model.re;
  for (std::uint32_t col : re.primary_slopes) {
    if (col >= p) {
      throw Fault(message::format("primary slope column {} out of range (p={})", col, p));
    }
  }
  std::size_t nested = 0;
  for (const spec::Grouping& g : re.extra_groupings) {
    for (std::uint32_t col : g.slopes) {
      if (col >= p) {
        throw Fault(message::format("extra-grouping slope column {} out of range (p={})", col, p));
      }
    }
    if (g.relation == spec::Relation::NestedWithin) ++nested;
  }
  if (nested > 1) {
    throw Fault(message::format(
        "at most one NestedWithin extra grouping is supported (got {})", nested));
  }
}

void assert_group_ids(std::size_t n_extra, const ids::GroupIds& group_ids, std::size_t n) {
  assert_eq(group_ids.primary.size(), n, "GroupIds.primary must have n elements");
  assert_eq(group_ids.extra.size(), n_extra,
            "GroupIds.extra must align 1:1 with re.extra_groupings (declaration order)");
  for (std::size_t i = 0; i < group_ids.extra.size(); ++i) {
    assert_eq(group_ids.extra[i].size(), n,
              message::format("GroupIds.extra[{}] must have n elements", i));
  }
}

std::uint32_t count_non_whole(std::span<const double> y, const spec::Family& family,
                              const std::optional<std::vector<double>>& weights) {
  // The nearest whole number of a half is taken away from zero, as std::round does.
  auto not_whole = [](double v) { return std::abs(v - std::round(v)) > 0.001; };
  std::uint32_t count = 0;
  switch (family.tag) {
    case spec::FamilyTag::Poisson:
    case spec::FamilyTag::NegativeBinomial:
      for (double v : y) count += not_whole(v) ? 1 : 0;
      break;
    case spec::FamilyTag::Binomial:
      for (std::size_t i = 0; i < y.size(); ++i) {
        count += not_whole(weights ? y[i] * weights->at(i) : y[i]) ? 1 : 0;
      }
      break;
    default:
      break;
  }
  return count;
}

std::vector<bool> detect_aliased(std::span<const double> x, std::size_t n, std::size_t p) {
  if (x.size() < n * p) throw Fault("detect_aliased: x shorter than n*p");
  std::vector<bool> aliased(p, false);
  if (p == 0) return aliased;
  // Pivot-free Cholesky of G = X'X that skips aliased columns, left-looking in panels of up to
  // kPanel columns. Only the kept rows of R are formed, and only the entries of G the walk reads:
  // with thousands of columns on fewer rows most columns are aliased, and the first doubtful
  // remainder hands the whole decision to the reflections, so the walk stops there. For a panel,
  // its own lower triangle of G and its products with the kept columns come from one symmetric
  // rank update of the dense kernels over row tiles [panel | kept columns]; what the kept
  // columns explain is then one triangular solve C = R^-T G(kept, panel) and one product C'C;
  // the kept columns inside the panel follow one by one.
  constexpr std::size_t kTile = 512;
  const auto pi = static_cast<Eigen::Index>(p);
  const Eigen::Index panel_width = std::min<Eigen::Index>(64, pi);
  // Kept columns beyond n arise from rounding alone, and their remainders are doubtful.
  Eigen::Index cap = std::min<Eigen::Index>(pi, static_cast<Eigen::Index>(n) + panel_width);
  Eigen::MatrixXd r(cap, cap);                    // R over the kept columns, upper triangle
  Eigen::MatrixXd g(panel_width + cap, panel_width);  // -[G(panel, panel); G(kept, panel)]
  Eigen::MatrixXd c(cap, panel_width);
  Eigen::MatrixXd s(panel_width, panel_width);  // C'C, lower triangle
  Eigen::MatrixXd t(panel_width, panel_width);  // R rows of the panel's own kept columns
  Eigen::VectorXd d(panel_width);               // their R diagonal
  std::vector<double> tile;  // row-major: panel columns ending at panel_width, then kept ones
  std::vector<std::size_t> kept;               // kept columns so far, ascending
  std::vector<Eigen::Index> local;             // panel positions of the panel's kept columns
  linalg::DenseLlt kernel;
  for (Eigen::Index k0 = 0; k0 < pi; k0 += panel_width) {
    const Eigen::Index w = std::min(panel_width, pi - k0);
    const auto m = static_cast<Eigen::Index>(kept.size());
    if (m + w > cap) {
      cap = std::min(pi, std::max(2 * cap, m + w));
      r.conservativeResize(cap, cap);
      c.resize(cap, panel_width);
      g.resize(panel_width + cap, panel_width);
    }
    const auto ld = static_cast<std::size_t>(panel_width + m);
    const auto offset = static_cast<std::size_t>(panel_width - w);
    tile.resize(kTile * ld);
    auto gp = g.topLeftCorner(w + m, w);
    gp.setZero();
    // Before any column is kept the panel's columns of x itself are the operand: the row-major
    // n x p design is the column-major p x n matrix X'.
    if (m == 0 && n > 0) {
      kernel.rank_update(g.data(), static_cast<std::size_t>(w), static_cast<std::size_t>(w),
                         static_cast<std::size_t>(g.rows()), x.data() + k0, n, p);
    }
    for (std::size_t f = 0; f < n && m > 0; f += kTile) {
      const std::size_t rows = std::min(kTile, n - f);
      for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x.data() + (f + i) * p;
        double* dst = tile.data() + i * ld;
        std::copy(row + k0, row + k0 + w, dst + offset);
        for (std::size_t l = 0; l < kept.size(); ++l) dst[panel_width + l] = row[kept[l]];
      }
      kernel.rank_update(g.data(), static_cast<std::size_t>(w), static_cast<std::size_t>(w + m),
                         static_cast<std::size_t>(g.rows()), tile.data() + offset, rows, ld);
    }
    auto cm = c.topLeftCorner(m, w);
    auto sm = s.topLeftCorner(w, w);
    sm.setZero();
    if (m > 0) {
      cm = -g.block(w, 0, m, w);
      r.topLeftCorner(m, m).triangularView<Eigen::Upper>().transpose().solveInPlace(cm);
      sm.selfadjointView<Eigen::Lower>().rankUpdate(cm.transpose());
    }
    local.clear();
    for (Eigen::Index cc = 0; cc < w; ++cc) {
      const double gkk = -g(cc, cc);
      for (std::size_t jj = 0; jj < local.size(); ++jj) {
        const Eigen::Index cj = local[jj];
        const auto j = static_cast<Eigen::Index>(jj);
        double v = -g(cc, cj) - s(cc, cj);
        for (Eigen::Index ll = 0; ll < j; ++ll) v -= t(ll, cj) * t(ll, cc);
        t(j, cc) = v / d(j);
      }
      double v = gkk - s(cc, cc);
      for (std::size_t jj = 0; jj < local.size(); ++jj) {
        const double e = t(static_cast<Eigen::Index>(jj), cc);
        v -= e * e;
      }
      if (gkk > 0.0 && v < kDoubtfulShare * gkk) return aliased_by_reflections(x, n, p);
      if (v <= kAliasedShare * gkk) {  // NaN compares false: not aliased
        aliased[static_cast<std::size_t>(k0 + cc)] = true;
        continue;
      }
      d(static_cast<Eigen::Index>(local.size())) = std::sqrt(v);
      local.push_back(cc);
    }
    for (std::size_t jj = 0; jj < local.size(); ++jj) {
      const auto j = static_cast<Eigen::Index>(jj);
      const Eigen::Index cj = local[jj];
      const Eigen::Index col = m + j;
      r.col(col).head(m) = cm.col(cj);
      for (Eigen::Index ll = 0; ll < j; ++ll) r(m + ll, col) = t(ll, cj);
      r(col, col) = d(j);
      kept.push_back(static_cast<std::size_t>(k0 + cj));
    }
  }
  return aliased;
}

}  // namespace veltra::fit::common
