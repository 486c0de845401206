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

// dqrdc2's rule (R's lm): a column is aliased when the norm of what the earlier kept columns
// leave unexplained is below this share of its own norm.
constexpr double kAliasedRatio = 1e-7;

// Rows of x folded into the triangle at a time; the column panel of the folding's blocked
// updates; the most later columns one product of the dense kernels updates at a time.
constexpr Eigen::Index kTileRows = 256;
constexpr Eigen::Index kFoldPanel = 32;
constexpr Eigen::Index kChunk = 256;

// Scratch of `fold_tile` for p columns. The tile sits below `pad` spare rows: above a panel's
// columns they hold a block of W' (see `fold_tile`), above later columns they take the
// discarded part of a product.
struct FoldScratch {
  explicit FoldScratch(Eigen::Index p)
      : pad(std::min(kChunk, std::max<Eigen::Index>(p - kFoldPanel, 0))),
        buffer(pad + kTileRows, p),
        transposed(p, kTileRows),
        cross(p, std::min(kFoldPanel, p)),
        tau(p),
        t_factor(std::min(kFoldPanel, p), std::min(kFoldPanel, p)),
        product(std::min(kFoldPanel, p), p),
        scaled(std::min(kFoldPanel, p), p),
        column(std::min(kFoldPanel, p)) {}
  Eigen::Index pad;
  Eigen::MatrixXd buffer;      // [spare rows; tile], the tile t x p from row `pad`
  Eigen::MatrixXd transposed;  // the tile's columns from the panel on, one row each
  Eigen::MatrixXd cross;       // -[V'V; C'V] of the panel
  Eigen::VectorXd tau;
  Eigen::MatrixXd t_factor;  // T of the panel's block reflector I - V T V', upper triangular
  Eigen::MatrixXd product;   // R rows of the panel plus V'C
  Eigen::MatrixXd scaled;    // W = T' times that
  Eigen::VectorXd column;    // one column of T on its way
  linalg::DenseLlt kernel;
};

// Folds the tile of the t rows at scratch.buffer's row `pad` (column-major, consumed) into the
// p x p upper triangle r: the stacked [r; tile] is reduced by Householder reflections that each
// mix one row of r with the tile, so that afterwards r'r = r_old'r_old + tile'tile. Folding every
// row of X this way leaves the triangular factor of a QR of X: its columns have the norms and
// inner products of X's, in p^2 memory plus a tile, without the rounding of forming X'X.
//
// Reflection j is H_j = I - tau_j v_j v_j' with v_j = 1 at row j of r and the tile's part V below.
// A panel's reflections are found one by one; they reach the later columns C (their rows of r
// and of the tile) as one block I - V T' V': W = T' (r rows + V'C), r rows -= W, tile C -= V W.
// The two products over the tile are rank updates of the dense kernels: -[V'V; C'V] from the
// tile's columns transposed, and, with W' written into the spare rows above V, the tile's C
// below the spare rows above it takes -= [W'; V][W'; V]', whose part in the spare rows is
// discarded.
void fold_tile(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s) {
  const Eigen::Index p = r.cols();
  auto tile = s.buffer.block(s.pad, 0, t, p);
  const auto ld = static_cast<std::size_t>(s.buffer.rows());
  for (Eigen::Index jb = 0; jb < p; jb += kFoldPanel) {
    const Eigen::Index w = std::min(kFoldPanel, p - jb);
    const Eigen::Index je = jb + w;
    // The panel's own reflections, one column at a time.
    for (Eigen::Index j = jb; j < je; ++j) {
      auto v = tile.col(j);
      const double sigma = v.squaredNorm();
      if (sigma == 0.0) {  // nothing of this column in the tile: H_j = I
        s.tau(j) = 0.0;
        continue;
      }
      const double alpha = r(j, j);
      const double norm = std::sqrt(alpha * alpha + sigma);
      const double beta = alpha >= 0.0 ? -norm : norm;
      s.tau(j) = (beta - alpha) / beta;
      v *= 1.0 / (alpha - beta);
      r(j, j) = beta;
      for (Eigen::Index k = j + 1; k < je; ++k) {
        const double wk = s.tau(j) * (r(j, k) + v.dot(tile.col(k)));
        r(j, k) -= wk;
        tile.col(k) -= wk * v;
      }
    }
    if (je == p) break;
    const Eigen::Index rest = p - je;
    const Eigen::Index m = p - jb;
    auto rows_of = s.transposed.topLeftCorner(m, t);
    rows_of = tile.rightCols(m).transpose();
    auto cross = s.cross.topLeftCorner(m, w);
    cross.setZero();
    s.kernel.rank_update(cross.data(), static_cast<std::size_t>(w), static_cast<std::size_t>(m),
                         static_cast<std::size_t>(s.cross.rows()), rows_of.data(),
                         static_cast<std::size_t>(t),
                         static_cast<std::size_t>(s.transposed.rows()));
    // T column by column: T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)' v_i; the rows of r part of
    // distinct reflections never meet, so V(:, 0:i)' v_i is the tile's part alone.
    auto tf = s.t_factor.topLeftCorner(w, w);
    for (Eigen::Index i = 0; i < w; ++i) {
      const double ti = s.tau(jb + i);
      if (i > 0) {
        auto z = tf.col(i).head(i);
        z.noalias() = ti * cross.row(i).head(i).transpose();
        auto product = s.column.head(i);
        product.noalias() = tf.topLeftCorner(i, i).triangularView<Eigen::Upper>() * z;
        z = product;
      }
      tf(i, i) = ti;
    }
    auto wv = s.product.topLeftCorner(w, rest);
    auto twv = s.scaled.topLeftCorner(w, rest);
    auto r_rows = r.block(jb, je, w, rest);
    wv = r_rows - cross.bottomRows(rest).transpose();
    twv.noalias() = tf.triangularView<Eigen::Upper>().transpose() * wv;
    r_rows -= twv;
    for (Eigen::Index c0 = 0; c0 < rest; c0 += kChunk) {
      const Eigen::Index len = std::min(kChunk, rest - c0);
      const Eigen::Index top = s.pad - len;
      s.buffer.block(top, jb, len, w) = twv.middleCols(c0, len).transpose();
      s.kernel.rank_update(&s.buffer(top, je + c0), static_cast<std::size_t>(len),
                           static_cast<std::size_t>(len + t), ld, &s.buffer(top, jb),
                           static_cast<std::size_t>(w), ld);
    }
  }
}

// The p x p upper-triangular factor of a QR of x, each column first scaled by the power of two
// that brings its largest magnitude into [0.5, 1) (exact, and it changes no decision below):
// neither the squares of huge entries overflow nor those of tiny ones underflow.
Eigen::MatrixXd triangular_factor(std::span<const double> x, std::size_t n, std::size_t p) {
  std::vector<double> largest(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.data() + i * p;
    for (std::size_t j = 0; j < p; ++j) largest[j] = std::max(largest[j], std::abs(row[j]));
  }
  std::vector<double> scale(p, 1.0);
  for (std::size_t j = 0; j < p; ++j) {
    if (largest[j] > 0.0 && std::isfinite(largest[j])) {
      // 2^-(e+1) for a largest magnitude in [2^e, 2^(e+1)), within the normal range of doubles
      scale[j] = std::ldexp(1.0, std::clamp(-std::ilogb(largest[j]) - 1, -1022, 1022));
    }
  }
  const auto pi = static_cast<Eigen::Index>(p);
  Eigen::MatrixXd r = Eigen::MatrixXd::Zero(pi, pi);
  FoldScratch scratch(pi);
  for (std::size_t f = 0; f < n; f += kTileRows) {
    const auto rows = static_cast<Eigen::Index>(std::min<std::size_t>(kTileRows, n - f));
    auto t = scratch.buffer.block(scratch.pad, 0, rows, pi);
    for (Eigen::Index i = 0; i < rows; ++i) {
      const double* row = x.data() + (f + static_cast<std::size_t>(i)) * p;
      for (std::size_t j = 0; j < p; ++j) t(i, static_cast<Eigen::Index>(j)) = row[j] * scale[j];
    }
    fold_tile(r, rows, scratch);
  }
  return r;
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
  // R of a QR of X, then the columns of R left to right as dqrdc2 walks those of X (R'R = X'X,
  // so every remainder is the same): a column is kept when the norm of what the kept columns
  // before it leave unexplained is at least kAliasedRatio of its own norm, and at most n
  // columns are kept. The remainders come from reflections, accurate to the rounding of the
  // columns themselves: an exact dependency leaves about 1e-16 of its column even when the
  // columns it depends on are nearly collinear.
  Eigen::MatrixXd r = triangular_factor(x, n, p);
  const auto pi = static_cast<Eigen::Index>(p);
  Eigen::VectorXd norms(pi);
  for (Eigen::Index j = 0; j < pi; ++j) norms(j) = r.col(j).head(j + 1).stableNorm();
  // Kept column k sits at row `rank` once reflected; while nothing is aliased the triangle is
  // already that (rank = j, nothing below the diagonal). After an aliased column, column j has
  // its unexplained part in rows rank..j, and the reflection that keeps it mixes only those rows.
  Eigen::Index rank = 0;
  Eigen::VectorXd workspace(pi);
  for (Eigen::Index j = 0; j < pi; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    if (static_cast<std::size_t>(rank) == n) {  // the kept columns span every row
      aliased[jj] = true;
      continue;
    }
    auto remainder = r.col(j).segment(rank, j - rank + 1);
    const double left = remainder.stableNorm();
    if (norms(j) == 0.0 || left < kAliasedRatio * norms(j)) {  // NaN: not aliased
      aliased[jj] = true;
      continue;
    }
    if (rank < j && j + 1 < pi) {
      double tau = 0.0, beta = 0.0;
      remainder.makeHouseholderInPlace(tau, beta);
      r.block(rank, j + 1, j - rank + 1, pi - j - 1)
          .applyHouseholderOnTheLeft(remainder.tail(j - rank), tau, workspace.data());
    }
    ++rank;
  }
  return aliased;
}

}  // namespace veltra::fit::common
