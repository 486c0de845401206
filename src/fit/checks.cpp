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
#include "linalg/qr_triangle.h"
#include "message/format.h"


namespace veltra::fit::common {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t block_width(std::size_t slopes) { return (slopes + 1) * (slopes + 2) / 2; }

// dqrdc2's rule (R's lm): a column is aliased when the norm of what the earlier kept columns
// leave unexplained is below this share of its own norm.
constexpr double kAliasedRatio = 1e-7;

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
  auto not_whole = [](double v, double slack) { return std::abs(v - std::round(v)) > slack; };
  std::uint32_t count = 0;
  switch (family.tag) {
    case spec::FamilyTag::Poisson:
    case spec::FamilyTag::NegativeBinomial:
      for (double v : y) count += not_whole(v, 0.001) ? 1 : 0;
      break;
    case spec::FamilyTag::Binomial:
      for (std::size_t i = 0; i < y.size(); ++i) {
        if (!weights) {
          count += not_whole(y[i], 0.001) ? 1 : 0;
          continue;
        }
        // Successes are read back as the proportion times the trials, two roundings away from
        // the count: up to 2^-52 of it, which passes 0.001 from 2^42 (4.4e12) successes on.
        const double v = y[i] * weights->at(i);
        count += not_whole(v, std::max(0.001, std::abs(v) * 0x1p-51)) ? 1 : 0;
      }
      break;
    default:
      break;
  }
  return count;
}

std::vector<bool> detect_aliased(std::span<const double> x, std::size_t n, std::size_t p) {
  return find_aliased(x, n, p).aliased;
}

AliasedColumns find_aliased(std::span<const double> x, std::size_t n, std::size_t p) {
  if (x.size() < n * p) throw Fault("detect_aliased: x shorter than n*p");
  AliasedColumns out;
  std::vector<bool>& aliased = out.aliased;
  aliased.assign(p, false);
  if (p == 0) return out;
  // R of a QR of X, then the columns of R left to right as dqrdc2 walks those of X (R'R = X'X,
  // so every remainder is the same): a column is kept when the norm of what the kept columns
  // before it leave unexplained is at least kAliasedRatio of its own norm, and at most n
  // columns are kept. The remainders come from reflections, accurate to the rounding of the
  // columns themselves: an exact dependency leaves about 1e-16 of its column even when the
  // columns it depends on are nearly collinear.
  std::vector<std::size_t> all(p);
  for (std::size_t j = 0; j < p; ++j) all[j] = j;
  out.kept = linalg::qr_triangle(x, n, p, all);
  Eigen::MatrixXd& r = out.kept.r;
  const auto pi = static_cast<Eigen::Index>(p);
  Eigen::VectorXd norms(pi);
  for (Eigen::Index j = 0; j < pi; ++j) norms(j) = r.col(j).head(j + 1).stableNorm();
  // Kept column k sits at row `rank` once reflected; while nothing is aliased the triangle is
  // already that (rank = j, nothing below the diagonal). After an aliased column, column j has
  // its unexplained part in rows rank..j, and the reflection that keeps it mixes only those rows.
  Eigen::Index rank = 0;
  Eigen::VectorXd workspace(pi);
  // Per aliased column, the number of kept columns before it: its rows above that are final
  // (later reflections mix only the rows of later kept columns, and only the columns after them).
  std::vector<Eigen::Index> rank_before;
  for (Eigen::Index j = 0; j < pi; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    if (static_cast<std::size_t>(rank) == n) {  // the kept columns span every row
      aliased[jj] = true;
      rank_before.push_back(rank);
      continue;
    }
    auto remainder = r.col(j).segment(rank, j - rank + 1);
    const double left = remainder.stableNorm();
    if (norms(j) == 0.0 || left < kAliasedRatio * norms(j)) {  // NaN: not aliased
      aliased[jj] = true;
      rank_before.push_back(rank);
      continue;
    }
    if (rank < j) {
      double tau = 0.0, beta = 0.0;
      remainder.makeHouseholderInPlace(tau, beta);
      if (j + 1 < pi) {
        r.block(rank, j + 1, j - rank + 1, pi - j - 1)
            .applyHouseholderOnTheLeft(remainder.tail(j - rank), tau, workspace.data());
      }
      // The kept column's part below its row is the reflection's vector, not R.
      remainder(0) = beta;
      remainder.tail(j - rank).setZero();
    }
    ++rank;
  }
  if (rank == pi) return out;
  // The aliased columns' entries over the kept rows before them, read before the kept columns
  // are moved over them.
  linalg::QrTriangle& kept = out.kept;
  kept.left_out_r.setZero(rank, pi - rank);
  for (std::size_t j = 0, a = 0; j < p; ++j) {
    if (!aliased[j]) continue;
    const auto col = static_cast<Eigen::Index>(j);
    kept.left_out.push_back(j);
    kept.left_out_scale.push_back(kept.scale[j]);
    kept.left_out_norm.push_back(norms(col));
    const Eigen::Index above = rank_before[a];
    kept.left_out_r.col(static_cast<Eigen::Index>(a)).head(above) = r.col(col).head(above);
    ++a;
  }
  // The kept columns' rows 0..rank-1 are their triangle (everything below is zero or aliased).
  std::size_t m = 0;
  for (std::size_t j = 0; j < p; ++j) {
    if (aliased[j]) continue;
    const auto col = static_cast<Eigen::Index>(m);
    if (m != j) r.col(col).head(col + 1) = r.col(static_cast<Eigen::Index>(j)).head(col + 1);
    out.kept.scale[m] = out.kept.scale[j];
    out.kept.columns[m] = j;
    ++m;
  }
  r.conservativeResize(rank, rank);
  r.triangularView<Eigen::StrictlyLower>().setZero();
  out.kept.scale.resize(m);
  out.kept.columns.resize(m);
  return out;
}

}  // namespace veltra::fit::common
