// The design summary a stored fit keeps for the exact restricted test, checked against the fit's
// rows.
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "message/format.h"
#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate::detail {

// The design summary that the exact restricted test reads (per-level row counts, and the
// per-level column sums and cross-products of the fixed-effect columns, in the fit's own basis of
// their span) is kept by a Gaussian mixed model whose one random term is an unweighted (1 | g)
// or single slope: it describes that fit's rows and groups. Its counts are whole numbers of rows
// summing to nobs (0 for a level the grouping declares but no row has, whose sums are 0 too); and
// since the ones of all rows, projected on the columns' span, have a squared length of b'C^-1 b
// (b the column sums over all levels, C the cross-products) whatever the basis, that length is at
// most nobs, and nobs itself where the columns hold an intercept.
std::expected<void, std::string> check_design_summary(const formula::anova::Model& m) {
  if (!m.design_summary) return {};
  const bool mixed_gaussian =
      m.family.tag == spec::FamilyTag::Gaussian &&
      (m.objective == fit::kObjectiveReml || m.objective == fit::kObjectiveMaximumLikelihood);
  const bool keeps_one = mixed_gaussian && !m.weights && m.re_groups.size() == 1 &&
                         m.re_groups[0].second.size() == 1;
  if (!keeps_one) {
    return std::unexpected(std::string(
        "StoredFit.design_summary must be None for a fit other than a Gaussian mixed model "
        "without weights whose only random term has one column, as (1 | g)"));
  }
  const fit::DesignSummary& ds = *m.design_summary;
  const std::size_t groups = ds.counts.size();
  std::size_t k = 0;
  while ((k + 1) * (k + 1) <= ds.c.size()) ++k;
  if (groups == 0 || k == 0 || k * k != ds.c.size() || ds.s.size() != groups * k ||
      k > m.coef.size()) {
    return std::unexpected(message::format(
        "StoredFit.design_summary must hold at least one count, k x k cross-products of at most "
        "the fit's {} columns and k column sums per count, got {} counts, {} cross-products and "
        "{} column sums",
        m.coef.size(), groups, ds.c.size(), ds.s.size()));
  }
  double total = 0.0;
  for (std::size_t g = 0; g < groups; ++g) {
    const double v = ds.counts[g];
    // (a level the grouping declares and no row has is part of the summary, with count 0)
    if (!(v >= 0.0 && v == std::floor(v) && v <= 9007199254740992.0)) {
      return std::unexpected(message::format(
          "StoredFit.design_summary counts must be whole numbers of rows >= 0, got {} at index {}",
          v, g));
    }
    total += v;
  }
  if (total != static_cast<double>(m.nobs)) {
    return std::unexpected(message::format(
        "StoredFit.design_summary counts must sum to nobs ({}), got {}", m.nobs, total));
  }
  const auto finite = [](double v) { return std::isfinite(v); };
  if (first_bad(ds.s, finite) || first_bad(ds.c, finite)) {
    return std::unexpected(
        std::string("StoredFit.design_summary must hold finite column sums and cross-products"));
  }
  const auto size = static_cast<Eigen::Index>(k);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(size);
  for (std::size_t g = 0; g < groups; ++g) {
    b += Eigen::Map<const Eigen::VectorXd>(ds.s.data() + g * k, size);
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(Eigen::Map<const Eigen::MatrixXd>(ds.c.data(), size, size));
  // (cross-products without a factor are the exact test's to decline)
  if (llt.info() != Eigen::Success) return {};
  const double length = b.dot(llt.solve(b));
  const double n = static_cast<double>(m.nobs);
  const bool intercept = m.coef_names[0] == "(Intercept)";
  if (!(length <= n * (1.0 + 1e-8)) || (intercept && !(length >= n * (1.0 - 1e-8)))) {
    return std::unexpected(message::format(
        "StoredFit.design_summary must describe the fit's rows: its column sums and "
        "cross-products give the ones of all rows a squared length of {} in the columns' span, "
        "where the fit's nobs ({}) makes it {}",
        length, m.nobs, intercept ? "nobs" : "at most nobs"));
  }
  // Where the columns span the ones (a length of nobs), a = C^-1 b are the coefficients of the
  // ones on them, and each level's rows count s_g'a ones: its count. A count moved from one
  // level to another, or two levels' counts swapped, contradicts the level's own sums.
  if (length >= n * (1.0 - 1e-8)) {
    const Eigen::VectorXd a = llt.solve(b);
    const double slack = std::min(0.5, 1e-6 * n);
    for (std::size_t g = 0; g < groups; ++g) {
      const double ones = Eigen::Map<const Eigen::VectorXd>(ds.s.data() + g * k, size).dot(a);
      if (!(std::abs(ones - ds.counts[g]) <= slack)) {
        return std::unexpected(message::format(
            "StoredFit.design_summary counts must be the rows of each level, which its column "
            "sums and cross-products give as {}, got {} at index {}",
            ones, ds.counts[g], g));
      }
    }
  }
  return {};
}

}  // namespace veltra::orchestrate::detail
