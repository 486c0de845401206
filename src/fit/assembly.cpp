/*
 * Turns what the fitting kernels leave behind, a Cholesky factor, theta, spherical effects u and a
 * diagnostics record, into results on the caller's scale. Covariances come from triangular solves
 * against the factor, at unit scale where the column scaling has units, and are then moved to the
 * caller's scale by powers of two. Variance components and random effects both pass through
 * caller_lambda, which unpacks one block of theta and rescales its rows. start_to_design goes the
 * other way, from caller start values to the design's scale. unpermute_fit swaps entries the Fit
 * already holds, so it has to run once, after those entries are filled; a second call would undo
 * the first.
 */
#include "fit/assembly.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Core>

#include "fault.h"
#include "fit/checks.h"
#include "fit/dispatch.h"
#include "linalg/dense_llt.h"
#include "lmm/re_map.h"
#include "message/format.h"

namespace veltra::fit::common {

namespace {

// Marks an entry that was not requested or could not be estimated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

namespace {

// scale * R (L L')^-1 R' on the listed coefficients, R's row for coefficient j its caller-scale
// row (`caller_row`) or, at_units, that row times the coefficient's unit (`unit_row`).
std::vector<std::vector<double>> covariance_of_rows(linalg::MatView factor, std::size_t p,
                                                    std::span<const std::uint32_t> coefficients,
                                                    const standardize::ColumnScaling& scaling,
                                                    double scale, bool at_units) {
  // A larger factor is accepted; just the lower triangle of its leading p x p block is read.
  if (factor.rows < p || factor.cols < p) throw Fault("vcov_from_chol: factor smaller than p x p");
  std::vector<std::vector<double>> out = nan_vcov(p);
  std::vector<std::uint32_t> listed;
  // Indices at or beyond p are dropped. With p = 3 and the list {0, 5, 2}, rows and columns 0 and
  // 2 are filled and everything touching coefficient 1 stays NaN. A repeated index merely writes
  // its entries again.
  for (std::uint32_t j : coefficients) {
    if (j < p) listed.push_back(j);
  }
  if (listed.empty()) return out;
  // Every solve passes every row, so one zero pivot leaves every listed entry NaN.
  for (std::size_t i = 0; i < p; ++i) {
    if (factor(i, i) == 0.0) return out;
  }
  const auto pi = static_cast<Eigen::Index>(p);
  const auto k = static_cast<Eigen::Index>(listed.size());
  // The strict upper triangle is left uninitialised; the solve reads l through a lower triangular
  // view, so it must not be used as a full matrix.
  Eigen::MatrixXd l(pi, pi);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = j; i < p; ++i) {
      l(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = factor(i, j);
    }
  }
  // Row a of w: z_a' = r_a' L^-T, r_a the caller-scale row of coefficient listed[a]; all rows in
  // one blocked triangular solve, then the products z_a . z_b as one symmetric rank update.
  Eigen::MatrixXd w(k, pi);
  std::vector<double> r(p);
  for (Eigen::Index a = 0; a < k; ++a) {
    if (at_units) {
      scaling.unit_row(listed[static_cast<std::size_t>(a)], r);
    } else {
      scaling.caller_row(listed[static_cast<std::size_t>(a)], r);
    }
    w.row(a) = Eigen::Map<const Eigen::RowVectorXd>(r.data(), pi);
  }
  // Solves W L' = R in place, which leaves W = R L^-T, so that W W' is R (L L')^-1 R' without
  // forming an inverse.
  l.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(w);
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(k, k);  // lower triangle of -W W'
  linalg::DenseLlt kernel;
  kernel.rank_update(c.data(), listed.size(), listed.size(), listed.size(), w.data(), p,
                     listed.size());
  // The rows of a column near 1e-155 in size are near 1e155, and W W' overflows even where
  // scale W W' does not: then the scale goes into W before the products.
  double multiplier = scale;
  // The retry needs the square root of scale, hence the finite and non-negative test. For example,
  // rows of 1e155 square to 1e310 and overflow, but with scale 1e-10 they are first reduced to
  // 1e150 and their product is 1e300.
  if (!c.allFinite() && std::isfinite(scale) && scale >= 0.0) {
    w *= std::sqrt(scale);
    // The update accumulates into c, so the overflowed values have to be cleared first.
    c.setZero();
    kernel.rank_update(c.data(), listed.size(), listed.size(), listed.size(), w.data(), p,
                       listed.size());
    // The scale is already inside c now; applying it again would count it twice.
    multiplier = 1.0;
  }
  for (Eigen::Index a = 0; a < k; ++a) {
    for (Eigen::Index b = a; b < k; ++b) {
      // b runs from a, so this reads the lower triangle that the update filled, and the minus sign
      // undoes its subtraction. Writing both mirror entries from one value makes the result
      // exactly symmetric.
      const double v = -multiplier * c(b, a);
      out[listed[static_cast<std::size_t>(a)]][listed[static_cast<std::size_t>(b)]] = v;
      out[listed[static_cast<std::size_t>(b)]][listed[static_cast<std::size_t>(a)]] = v;
    }
  }
  return out;
}

}  // namespace

// Without units the caller-scale rows are used directly. With units the products are formed at
// unit scale, where the rows are of moderate size, and the change of scale is left to one final
// step per entry.
std::vector<std::vector<double>> vcov_from_chol(linalg::MatView factor, std::size_t p,
                                                std::span<const std::uint32_t> coefficients,
                                                const standardize::ColumnScaling& scaling,
                                                double scale) {
  if (!scaling.has_units()) {
    return covariance_of_rows(factor, p, coefficients, scaling, scale, false);
  }
  return vcov_from_units(covariance_of_rows(factor, p, coefficients, scaling, scale, true),
                         scaling);
}

// Stops before the conversion to the caller's scale, so the result suits set_units. Where the
// scaling has no units it equals what vcov_from_chol returns.
std::vector<std::vector<double>> unit_vcov_from_chol(linalg::MatView factor, std::size_t p,
                                                     std::span<const std::uint32_t> coefficients,
                                                     const standardize::ColumnScaling& scaling,
                                                     double scale) {
  return covariance_of_rows(factor, p, coefficients, scaling, scale, scaling.has_units());
}

// Divides entry (a, b) by the units of a and b, using their binary exponents alone, so a unit has
// to be a power of two for the result to be exact. With units 8 and 2, an entry of 32 becomes 32 x
// 2^(-3 - 1) = 2. NaN entries stay NaN.
std::vector<std::vector<double>> vcov_from_units(const std::vector<std::vector<double>>& at_units,
                                                 const standardize::ColumnScaling& scaling) {
  std::vector<std::vector<double>> out = at_units;
  for (std::size_t a = 0; a < out.size(); ++a) {
    const int ea = std::ilogb(scaling.unit(a));
    for (std::size_t b = 0; b < out[a].size(); ++b) {
      // One step, so the value is rounded once, into the subnormals or to 0 or inf where the
      // caller-scale covariance leaves the doubles.
      out[a][b] = std::ldexp(out[a][b], -ea - std::ilogb(scaling.unit(b)));
    }
  }
  return out;
}

// Fills the units, standard errors and both covariance matrices of the Fit from one square matrix
// at unit scale. Coefficients outside targets keep a NaN standard error even where their variance
// is known.
void set_units(Fit& fit, std::vector<std::vector<double>> at_units,
               const standardize::ColumnScaling& scaling, std::span<const std::uint32_t> targets) {
  const std::size_t p = at_units.size();
  fit.coef_unit.resize(p);
  for (std::size_t j = 0; j < p; ++j) fit.coef_unit[j] = scaling.unit(j);
  fit.se.assign(p, kNaN);
  for (std::uint32_t j : targets) {
    if (j >= p) continue;
    const double v = at_units[j][j];
    if (std::isfinite(v) && v >= 0.0) {
      // The root is taken before the rescaling, so a standard error survives where the
      // caller-scale variance underflows. With variance 4 at unit 2^600, that variance would be
      // 2^-1198, which is 0 in doubles, while the standard error 2^-599 is still representable.
      fit.se[j] = std::ldexp(std::sqrt(v), -std::ilogb(fit.coef_unit[j]));
    }
  }
  // This reads at_units, so it must come before the move below.
  fit.vcov = vcov_from_units(at_units, scaling);
  fit.unit_vcov = std::move(at_units);
}

// Gives every targeted coefficient the same n - p degrees of freedom and packs the full covariance
// into a state for later contrasts. A covariance passed in is copied and spares the solve; it must
// already be on the scale the state should hold.
std::pair<std::vector<double>, lmm::satterthwaite::SatterthwaiteState> residual_df(
    linalg::MatView factor, std::size_t n, std::size_t p,
    const standardize::ColumnScaling& scaling, std::span<const std::uint32_t> targets,
    bool has_factor, double scale, const std::vector<std::vector<double>>* covariance) {
  // Converted before subtracting, because unsigned arithmetic would wrap: 3 rows and 5
  // coefficients give -2.
  const double d = static_cast<double>(n) - static_cast<double>(p);
  std::vector<double> coef_df(p, kNaN);
  std::vector<std::vector<double>> c;
  if (has_factor) {
    if (covariance != nullptr) {
      if (covariance->size() != p) throw Fault("residual_df: covariance of another width");
      c = *covariance;
    } else {
      // All columns are requested, not just the targets, since the state holds the whole p x p
      // matrix.
      c = vcov_from_chol(factor, p, all_columns(p), scaling, scale);
    }
    for (std::uint32_t j : targets) {
      if (j < p) coef_df[j] = d;
    }
  } else {
    // Without a factor the covariance and the per-coefficient degrees of freedom are NaN, but the
    // state still receives d.
    c = nan_vcov(p);
  }
  const auto pi = static_cast<Eigen::Index>(p);
  Eigen::MatrixXd m(pi, pi);
  for (Eigen::Index i = 0; i < pi; ++i) {
    for (Eigen::Index j = 0; j < pi; ++j) {
      m(i, j) = c[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    }
  }
  return {std::move(coef_df), lmm::satterthwaite::SatterthwaiteState::residual(std::move(m), d)};
}

std::vector<std::uint32_t> all_columns(std::size_t p) {
  std::vector<std::uint32_t> all(p);
  for (std::size_t j = 0; j < p; ++j) all[j] = static_cast<std::uint32_t>(j);
  return all;
}

// Keeps an entry when both its row and its column are listed and makes the others NaN. From a 3 x
// 3 matrix with the list {0, 2}, entry (0, 2) is kept and (0, 1) is not. The input must be square.
std::vector<std::vector<double>> listed_vcov(const std::vector<std::vector<double>>& all,
                                             std::span<const std::uint32_t> coefficients) {
  const std::size_t p = all.size();
  std::vector<bool> listed(p, false);
  for (std::uint32_t j : coefficients) {
    if (j < p) listed[j] = true;
  }
  std::vector<std::vector<double>> out = nan_vcov(p);
  for (std::size_t a = 0; a < p; ++a) {
    if (!listed[a]) continue;
    for (std::size_t b = 0; b < p; ++b) {
      if (listed[b]) out[a][b] = all[a][b];
    }
  }
  return out;
}

// Expands the kernel's compact record into per-block flags and a list of notes. The blocks serve
// for their lengths alone, and must come in the order in which the kernel numbered the mask's
// bits.
Diagnostics materialize_diagnostics(const FitDiagnostics& record, std::size_t p,
                                    std::span<const std::vector<double>> blocks) {
  Diagnostics out;
  // With no bit set, pinned stays empty instead of holding blocks of false; unpermute_fit accepts
  // an empty list.
  if (record.snapped_mask != 0) {
    std::size_t d = 0;
    for (const std::vector<double>& block : blocks) {
      const auto len = static_cast<double>(block.size());
      // Inverts len = k (k + 1) / 2, the packed size of a k x k triangle: length 6 gives (7 - 1) /
      // 2 = 3.
      const auto k = (static_cast<std::size_t>(std::sqrt(8.0 * len + 1.0)) - 1) / 2;
      std::vector<bool> flags(k, false);
      for (std::size_t t = 0; t < k; ++t) {
        // d counts the components of earlier blocks, so blocks of packed length 6 and 1 use bits 0
        // to 2 and bit 3. Components from 64 on have no bit and read as false, since shifting a
        // 64-bit mask that far is undefined.
        if (d + t < 64) flags[t] = ((record.snapped_mask >> (d + t)) & 1u) != 0;
      }
      d += k;
      out.pinned.push_back(std::move(flags));
    }
  }
  if (record.ill_conditioned) {
    out.notes.emplace_back(note::IllConditioned{{record.min_pivot_col}, record.min_pivot});
  }
  if (record.pirls_exhausted != 0 || record.pirls_final_eval) {
    out.notes.emplace_back(note::PirlsExhausted{record.pirls_exhausted, record.pirls_final_eval});
  }
  if (record.hessian_se_fallback) out.notes.emplace_back(note::HessianSeFallback{});
  if (record.exact_profile_fallback) out.notes.emplace_back(note::ExactProfileFallback{});
  if (record.gradient_search_fallback) out.notes.emplace_back(note::GradientSearchFallback{});
  if (record.se_unavailable) out.notes.emplace_back(note::SeUnavailable{});
  if (record.precision_limited) out.notes.emplace_back(note::PrecisionLimited{});
  if (record.separated) out.notes.emplace_back(note::Separated{});
  // Aliasing is not part of the record, so the flags start false at full width p.
  out.aliased.assign(p, false);
  if (record.boundary_hit > 2) {
    throw Fault(message::format(
        "internal error: entered unreachable code: FitDiagnostics::boundary_hit is 0/1/2, got {}",
        record.boundary_hit));
  }
  out.boundary = record.boundary_hit;
  out.singular = record.boundary_hit == kBoundaryAt;
  out.converged = record.converged;
  out.n_grad = record.n_grad;
  out.outer_decrement = record.outer_decrement;
  out.outer_stop = record.outer_stop;
  return out;
}

std::vector<std::vector<double>> nan_vcov(std::size_t p) {
  return std::vector<std::vector<double>>(p, std::vector<double>(p, kNaN));
}

note::FailureCause no_residual_df_cause(std::size_t n, std::size_t p) {
  return note::FailureCause{
      message::format("no residual degrees of freedom are left: {} rows for {} estimable "
                      "coefficients",
                      n, p),
      {}};
}

// Builds a Fit whose vectors have their normal lengths but hold NaN, so code that indexes by
// coefficient works on a failed fit too. The boundary word starts as interior; a caller with a
// more specific outcome overwrites it.
Fit nan_fit(std::size_t nobs, std::size_t p, std::size_t n_theta) {
  Fit fit;
  fit.beta.assign(p, kNaN);
  fit.se.assign(p, kNaN);
  fit.coef_df.assign(p, kNaN);
  fit.vcov = nan_vcov(p);
  fit.tau2.assign(n_theta, kNaN);
  fit.diagnostics.aliased.assign(p, false);
  fit.diagnostics.n_grad = 0;
  fit.diagnostics.outer_decrement = kNaN;
  fit.diagnostics.converged = false;
  fit.diagnostics.singular = false;
  fit.diagnostics.boundary = kBoundaryInterior;
  fit.diagnostics.outer_stop = kOuterStopNone;
  fit.dispersion = kNaN;
  fit.deviance = kNaN;
  fit.loglik = kNaN;
  fit.n_eval = 0;
  fit.df = 0;
  fit.nobs = nobs;
  return fit;
}

// Describes a model that was refused before estimation. The objective and its node count are still
// derived from the options, so the result says which criterion would have been used.
Fit unfittable_random_slope_fit(std::size_t nobs, std::size_t p, const spec::ModelSpec& model,
                                const std::vector<bool>& aliased, const FitOptions& options) {
  Fit fit = nan_fit(nobs, p, theta_width(model.re ? &*model.re : nullptr));
  fit.diagnostics.aliased = aliased;
  // Nothing was estimated: the word the mixed-model kernels give a fit that found no optimum.
  fit.diagnostics.boundary = kBoundaryNoOptimum;
  fit.diagnostics.notes.emplace_back(note::FailureCause{"a random slope's column is aliased", {}});
  const bool gaussian = model.family.tag == spec::FamilyTag::Gaussian;
  // Only a Gaussian model with random effects takes the REML or maximum-likelihood label; the
  // other models take Laplace for nagq = 1 and adaptive quadrature otherwise.
  const bool lmm = gaussian && model.re.has_value();
  if (lmm) {
    fit.objective = options.reml != kRemlNo ? kObjectiveReml : kObjectiveMaximumLikelihood;
  } else {
    fit.objective = options.nagq == 1 ? kObjectiveLaplace : kObjectiveAgq;
  }
  fit.objective_nodes = options.nagq;
  fit.reml = lmm && options.reml != kRemlNo;
  if (gaussian) {
    if (options.satterthwaite) {
      core::record_failed_pass(fit);
    } else {
      fit.satterthwaite = lmm::satterthwaite::SatterthwaiteState::switched_off();
    }
  }
  return fit;
}

// Undoes the exchange of the primary grouping with extra grouping number promoted. Extras are
// counted from 0 and blocks from the primary, so promoted = 1 swaps blocks 0 and 2. Without a
// promotion the Fit is untouched.
void unpermute_fit(std::optional<std::size_t> promoted, Fit& fit) {
  if (!promoted) return;
  const std::size_t k1 = *promoted + 1;
  if (!fit.ranef_levels.empty()) {
    const std::size_t blocks = fit.ranef_levels.size();
    if (k1 >= blocks) throw Fault("unpermute_fit: promoted grouping beyond the blocks");
    // A fit that stopped without an optimum forms no random effects; only the level counts
    // move back then.
    if (!fit.ranef.empty()) {
      // Blocks can differ in length, so the effects are rebuilt from slices instead of swapped in
      // place. With level counts {2, 3, 1} and k1 = 2, the starts are 0, 2, 5 and 6, and the
      // slices are copied in the order 5 to 6, 2 to 5, 0 to 2.
      std::vector<std::size_t> start(blocks + 1, 0);
      for (std::size_t b = 0; b < blocks; ++b) start[b + 1] = start[b] + fit.ranef_levels[b];
      if (start[blocks] > fit.ranef.size()) throw Fault("unpermute_fit: ranef shorter than levels");
      std::vector<std::size_t> order(blocks);
      for (std::size_t b = 0; b < blocks; ++b) order[b] = b;
      std::swap(order[0], order[k1]);
      std::vector<double> ranef;
      ranef.reserve(fit.ranef.size());
      for (std::size_t b : order) {
        ranef.insert(ranef.end(), fit.ranef.begin() + static_cast<std::ptrdiff_t>(start[b]),
                     fit.ranef.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
      }
      fit.ranef = std::move(ranef);
    }
    // Swapped last, because the slice starts above are computed from the counts in their permuted
    // order.
    std::swap(fit.ranef_levels[0], fit.ranef_levels[k1]);
  }
  // Lists a fit did not produce are empty and skipped; a filled list too short to hold block k1 is
  // a broken invariant.
  auto exchange = [k1](auto& list) {
    if (list.empty()) return;
    if (k1 >= list.size()) throw Fault("unpermute_fit: promoted grouping beyond the list");
    std::swap(list[0], list[k1]);
  };
  exchange(fit.tau2);
  exchange(fit.stddev_se);
  exchange(fit.varcorr);
  exchange(fit.diagnostics.pinned);
  // Failure notes name a grouping by number, so 0 and k1 trade places here as well, and other
  // numbers stay.
  for (Note& n : fit.diagnostics.notes) {
    auto* cause = std::get_if<note::FailureCause>(&n);
    if (cause == nullptr || !cause->grouping) continue;
    if (*cause->grouping == 0) {
      cause->grouping = static_cast<std::uint32_t>(k1);
    } else if (*cause->grouping == k1) {
      cause->grouping = 0;
    }
  }
}

}  // namespace veltra::fit::common

namespace veltra::fit::common {

namespace {

// The theta offset of other block i (extra grouping i): the nested grouping or a crossed one.
std::size_t extra_theta_offset(const lmm::LmmGroupings& groupings, std::size_t i) {
  if (groupings.nested && groupings.nested->extra == i) return groupings.nested->theta_offset;
  for (const lmm::CrossedFactor& c : groupings.crossed) {
    if (c.extra == i) return c.theta_offset;
  }
  throw Fault("an extra grouping is either nested or crossed");
}

// Lambda of the block of size k at theta[o], row-major, on the caller's scale.
void caller_lambda(std::span<const double> theta, std::size_t o, std::size_t k,
                   const lmm::LmmGroupings& groupings, std::size_t block,
                   const standardize::ColumnScaling& scaling, std::vector<double>& lambda) {
  // A block of size k takes k (k + 1) / 2 entries of theta, so the last one read is at o plus that
  // count minus 1.
  if (o + k * (k + 1) / 2 > theta.size()) {
    throw Fault("theta shorter than its random-effect blocks");
  }
  // Callers reuse one buffer for blocks of different k, so it is resized and cleared for each
  // block.
  lambda.assign(k * k, 0.0);
  lmm::re_map::unpack_block(theta, o, k, lambda);
  lmm::re_map::kernel_rows_to_caller(groupings, block, k, k, lambda, scaling);
}

}  // namespace

// Rewrites caller start values in place for the centred and scaled design. Empty beta or theta are
// left alone. For theta, scratch must hold a k x k matrix plus the working space refactor takes
// from the remainder.
void start_to_design(start::StartValues& start, const standardize::ColumnScaling& scaling,
                     const lmm::LmmGroupings& groupings, std::span<double> scratch) {
  if (!start.beta.empty() && !scaling.identity) {
    std::vector<double>& b = start.beta;
    if (scaling.intercept) {
      const std::size_t c = *scaling.intercept;
      // Centring moves each slope's contribution at the centre into the intercept. This sum needs
      // the slopes in caller units, so it precedes their scaling: intercept 1, slope 2, centre 3
      // and scale 4 give 7 and 8.
      double add = 0.0;
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != c) add += b[i] * scaling.centre.at(i);
      }
      b.at(c) += add;
      for (std::size_t j = 0; j < b.size(); ++j) {
        if (j != c) b[j] *= scaling.scale.at(j);
      }
    } else {
      for (std::size_t j = 0; j < b.size(); ++j) b[j] *= scaling.scale.at(j);
    }
  }
  if (start.theta.empty() || !lmm::re_map::any_column_std(groupings, scaling)) return;
  for (const lmm::re_map::BlockRef& blk : lmm::re_map::theta_blocks(groupings)) {
    const std::size_t k = blk.k;
    // Row 0 is never scaled, so a block with a single row has nothing to convert.
    if (k == 1) continue;
    if (scratch.size() < k * k) throw Fault("mid > len");
    std::span<double> m = scratch.first(k * k);
    lmm::re_map::unpack_block(start.theta, blk.offset, k, m);
    for (std::size_t l = 1; l < k; ++l) {
      const double s = lmm::re_map::block_std(groupings, blk.grouping, l, scaling).second;
      for (std::size_t c = 0; c < k; ++c) m[l * k + c] *= s;
    }
    // Counted before the shift, because adding other rows to row 0 can turn a zero diagonal entry
    // into a non-zero one and hide the block's true rank.
    std::size_t zeros = 0;
    for (std::size_t r = 0; r < k; ++r) zeros += m[r * k + r] == 0.0 ? 1 : 0;
    bool centred = false;
    for (std::size_t l = 1; l < k; ++l) {
      centred = centred || lmm::re_map::block_std(groupings, blk.grouping, l, scaling).first != 0.0;
    }
    if (centred) {
      // The intercept row takes up the centring, as in beta; h multiplies rows already scaled by
      // s, so the order matters. From rows (1, 0) and (0.5, 2) with s = 2 and h = 3, row 1 becomes
      // (1, 4) and row 0 becomes (4, 12).
      for (std::size_t l = 1; l < k; ++l) {
        const double h = lmm::re_map::block_std(groupings, blk.grouping, l, scaling).first;
        for (std::size_t c = 0; c < k; ++c) m[c] += h * m[l * k + c];
      }
      // The shift puts values right of the diagonal in row 0, so the block must be made triangular
      // again before packing. Scaling rows alone keeps the triangle, which is why uncentred blocks
      // skip this.
      lmm::re_map::refactor(k, m, scratch.subspan(k * k), true, k - zeros);
    }
    lmm::re_map::pack_block(m, k, start.theta, blk.offset);
  }
}

// Forms dispersion x Lambda Lambda' for each block, primary first and then the extras. Blocks are
// read from theta back to back, so their order there must match extra_q.
std::vector<std::vector<double>> assemble_varcorr(std::span<const double> theta,
                                                  const lmm::LmmGroupings& groupings,
                                                  const standardize::ColumnScaling& scaling,
                                                  double dispersion) {
  std::vector<std::vector<double>> out;
  std::vector<double> lambda;
  std::size_t o = 0;
  for (std::size_t b = 0; b <= groupings.extra_q.size(); ++b) {
    const std::size_t k = b == 0 ? groupings.q : groupings.extra_q[b - 1];
    caller_lambda(theta, o, k, groupings, b, scaling, lambda);
    o += k * (k + 1) / 2;
    std::vector<double> packed;
    packed.reserve(k * (k + 1) / 2);
    for (std::size_t l = 0; l < k; ++l) {
      // m starts at l, so each covariance is stored once, in the order (0,0), (1,0), (1,1) for k =
      // 2. Lambda rows (2, 0) and (1, 3) with dispersion 0.5 give 2, 1, 5.
      for (std::size_t m = l; m < k; ++m) {
        double v = 0.0;
        for (std::size_t c = 0; c < k; ++c) v += lambda[l * k + c] * lambda[m * k + c];
        packed.push_back(dispersion * v);
      }
    }
    out.push_back(std::move(packed));
  }
  return out;
}

// Counts levels per block in the order of the random-effect output, primary first. A nested
// grouping has np levels within each of the n_groups primary groups, so its count is their
// product.
std::vector<std::size_t> ranef_level_counts(const lmm::LmmGroupings& groupings) {
  std::vector<std::size_t> out{groupings.n_groups};
  for (std::size_t i = 0; i < groupings.extra_q.size(); ++i) {
    if (groupings.nested && groupings.nested->extra == i) {
      out.push_back(groupings.np * groupings.n_groups);
      continue;
    }
    const auto it = std::find_if(groupings.crossed.begin(), groupings.crossed.end(),
                                 [i](const lmm::CrossedFactor& c) { return c.extra == i; });
    if (it == groupings.crossed.end()) throw Fault("an extra grouping is either nested or crossed");
    out.push_back(it->levels);
  }
  return out;
}

// Computes the effects as Lambda u, block by block, with no dispersion factor. The output lists
// all effects of one level before the next, whichever layout the primary part of u has.
std::vector<double> assemble_ranef_sparse(std::span<const double> theta,
                                          const lmm::LmmGroupings& groupings,
                                          std::span<const double> u,
                                          const standardize::ColumnScaling& scaling,
                                          bool primary_cluster_major) {
  const std::vector<std::size_t> levels = ranef_level_counts(groupings);
  std::vector<double> out;
  std::vector<double> lambda;
  // Primary block: u column-major (column c of level j at c G + j).
  const std::size_t q = groupings.q;
  const std::size_t G = groupings.n_groups;
  caller_lambda(theta, 0, q, groupings, 0, scaling, lambda);
  if (q * G > u.size()) throw Fault("assemble_ranef_sparse: u shorter than the primary block");
  for (std::size_t j = 0; j < G; ++j) {
    for (std::size_t r = 0; r < q; ++r) {
      double v = 0.0;
      // The flag selects the layout of u. With q = 2 and G = 3, column 1 of level 1 is at 1 x 2 +
      // 1 = 3 when cluster-major and at 1 x 3 + 1 = 4 otherwise.
      for (std::size_t c = 0; c < q; ++c)
        v += lambda[r * q + c] * u[primary_cluster_major ? j * q + c : c * G + j];
      out.push_back(v);
    }
  }
  // Other blocks: level-major from their start in u.
  for (std::size_t i = 0; i < groupings.extra_q.size(); ++i) {
    const std::size_t k = groupings.extra_q[i];
    // The offset is looked up instead of accumulated, so it follows the theta layout recorded in
    // the groupings.
    const std::size_t o = extra_theta_offset(groupings, i);
    if (o >= theta.size()) throw Fault("assemble_ranef_sparse: block start beyond theta");
    caller_lambda(theta, o, k, groupings, i + 1, scaling, lambda);
    const std::size_t s = groupings.extra_offsets.at(i);
    const std::size_t n_levels = levels[i + 1];
    if (s + n_levels * k > u.size()) throw Fault("assemble_ranef_sparse: u shorter than a block");
    for (std::size_t l = 0; l < n_levels; ++l) {
      for (std::size_t r = 0; r < k; ++r) {
        double v = 0.0;
        // With s = 10 and k = 2, column 1 of level 3 is read from u at 10 + 3 x 2 + 1 = 17.
        for (std::size_t c = 0; c < k; ++c) v += lambda[r * k + c] * u[s + l * k + c];
        out.push_back(v);
      }
    }
  }
  return out;
}

}  // namespace veltra::fit::common
