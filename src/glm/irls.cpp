#include "glm/irls.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "fault.h"
#include "glm/irls/iteration.h"
#include "glm/separation.h"
#include "linalg/weight_range.h"

namespace veltra::glm {

namespace {

using irls::Iteration;
using irls::kNaN;
using irls::idx;

// Callers guarantee every length: a short input is a broken invariant, not a user error.
void check_inputs(linalg::MatView x, std::span<const double> y, std::size_t k,
                  std::optional<std::span<const double>> start,
                  std::optional<std::span<const double>> prior_weights,
                  std::optional<std::span<const double>> offset, const IrlsScratch& s) {
  const std::size_t n = s.eta.size();
  const std::size_t p = x.cols;
  if (x.rows < n || y.size() < n || s.mu.size() < n || s.weights.size() < n || s.z.size() < n ||
      s.beta.size() < p || s.candidate.size() < p || s.var.size() < k || s.wald.size() < k ||
      s.last_step.size() < p || s.beta_prev.size() < p || s.xtwx.rows < p || s.xtwx.cols < p ||
      s.factor.rows < p || s.factor.cols < p || (p > 0 && s.wx.rows < n) || s.wx.cols < p ||
      (start && start->size() < p) || (prior_weights && prior_weights->size() < n) ||
      (offset && offset->size() < n)) {
    throw Fault("glm_irls_fit_mapped: index out of range");
  }
  // The factorisations work on contiguous column-major p x p blocks.
  if (p > 0 && (s.xtwx.row_stride != 1 || s.xtwx.col_stride != static_cast<std::ptrdiff_t>(p) ||
                s.factor.row_stride != 1 ||
                s.factor.col_stride != static_cast<std::ptrdiff_t>(p))) {
    throw Fault("glm_irls_fit_mapped: xtwx and factor must be contiguous p x p blocks");
  }
}

// The outcome of a fit that has not (yet) succeeded: NaN coefficients, variances, Wald values,
// deviances and pivot ratio, every view pointing into the scratch.
IrlsOutcome unfinished_outcome(const IrlsScratch& s, std::size_t n, std::size_t p, std::size_t k) {
  std::fill_n(s.beta.begin(), p, kNaN);
  std::fill_n(s.var.begin(), k, kNaN);
  std::fill_n(s.wald.begin(), k, kNaN);

  IrlsOutcome out;
  out.beta = std::span<const double>(s.beta.data(), p);
  out.var = std::span<const double>(s.var.data(), k);
  out.wald = std::span<const double>(s.wald.data(), k);
  out.mu = std::span<const double>(s.mu.data(), n);
  out.factor = linalg::MatView{s.factor.data, p, p, s.factor.row_stride, s.factor.col_stride};
  out.deviance = kNaN;
  out.null_deviance = kNaN;
  out.min_pivot_ratio = kNaN;
  return out;
}

// A failed run's outcome held while another run of the same call writes the scratch its views
// point into: their contents (coefficients, variances, Wald values, means, factor) copied out and
// written back when that outcome is the one returned, so its views show its own last iterate.
// Allocates, once, on the road of a second run only.
class HeldOutcome {
 public:
  HeldOutcome(const IrlsOutcome& out, std::size_t p)
      : out_(out),
        beta_(out.beta.begin(), out.beta.end()),
        var_(out.var.begin(), out.var.end()),
        wald_(out.wald.begin(), out.wald.end()),
        mu_(out.mu.begin(), out.mu.end()),
        factor_(p * p) {
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = 0; i < p; ++i) factor_[j * p + i] = out.factor(i, j);
    }
  }

  IrlsOutcome restore(const IrlsScratch& s, std::size_t p) const {
    std::copy(beta_.begin(), beta_.end(), s.beta.begin());
    std::copy(var_.begin(), var_.end(), s.var.begin());
    std::copy(wald_.begin(), wald_.end(), s.wald.begin());
    std::copy(mu_.begin(), mu_.end(), s.mu.begin());
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = 0; i < p; ++i) s.factor(i, j) = factor_[j * p + i];
    }
    return out_;
  }

 private:
  IrlsOutcome out_;
  std::vector<double> beta_;
  std::vector<double> var_;
  std::vector<double> wald_;
  std::vector<double> mu_;
  std::vector<double> factor_;
};

// The fitter over the design map X (n x p): a column-major map with unit row stride for the
// workspace's design, a general strided one otherwise.
template <class XMap>
IrlsOutcome fit_on(const XMap& X, spec::Family family, linalg::MatView x, std::span<const double> y,
                   std::span<const std::uint32_t> reported, double theta,
                   std::optional<std::span<const double>> start,
                   std::optional<std::span<const double>> prior_weights,
                   std::optional<std::span<const double>> offset, const IrlsScratch& s,
                   const standardize::ColumnScaling& scaling, bool rows_step) {
  check_inputs(x, y, reported.size(), start, prior_weights, offset, s);
  const std::size_t n = s.eta.size();
  const std::size_t p = x.cols;
  IrlsOutcome out = unfinished_outcome(s, n, p, reported.size());

  // Nothing to fit: no columns, more columns than rows, or as many as rows in a family that
  // estimates a dispersion from the residuals.
  double ysum = 0.0;
  for (std::size_t i = 0; i < n; ++i) ysum += y[i];
  if (p == 0 || p > n || (p == n && !fits_every_row(family))) return out;
  // A binomial response without both outcomes is separated by any column of one sign (an
  // intercept among them): its likelihood rises without end as that coefficient runs off, as
  // it does for counts that are all zero. The test decides; a design it finds no such direction
  // in has a finite optimum, which the iteration reaches as for any other response.
  if (family.tag == spec::FamilyTag::Binomial && !(ysum > 0.0 && ysum < static_cast<double>(n))) {
    if (!(ysum >= 0.0 && ysum <= static_cast<double>(n))) return out;
    if (separable(family, x, y.first(n), prior_weights)) {
      out.separated = true;
      return out;
    }
  }
  if (s.wx.row_stride != 1) throw Fault("glm_irls_fit_mapped: wx must be column-major");

  // The working weights are floored at 1e-300 in absolute terms; prior weights of 1e-300 would
  // put every row on that floor and turn the fit into another one. The fit runs on the prior
  // weights over 4^q, q = round(mean log2 w / 2), a power of two whose square root is one too,
  // so the division, the deviances and the factor map back exactly and a fit is the same at
  // every scale of its weights. Non-positive or non-finite weights are left out of the mean;
  // |q| stays at most 500, so 4^q is a finite normal number.
  double weight_scale = 1.0;
  if (prior_weights) {
    const double q =
        std::clamp(std::round(irls::mean_log2(*prior_weights, n) / 2.0), -500.0, 500.0);
    if (q != 0.0) {
      if (s.prior.size() < n) throw Fault("glm_irls_fit_mapped: prior scratch shorter than n");
      weight_scale = std::ldexp(1.0, 2 * static_cast<int>(q));
      for (std::size_t i = 0; i < n; ++i) s.prior[i] = (*prior_weights)[i] / weight_scale;
      prior_weights = std::span<const double>(s.prior.data(), n);
    }
  }

  // Prior weights more than kSpreadWeights apart: steps solved by rotations of the weighted
  // rows, heaviest first (Iteration::spread_solve). Up to kNormalFirstWeights apart the fit on
  // X'WX goes first and stands where it converges (from kEtaSettlesWeights apart only once its
  // steps stop moving eta); the rotations answer where it stops without an optimum.
  bool spread = false;
  bool normal_first = true;
  bool eta_settles = false;
  if (prior_weights) {
    const linalg::WeightRange range = linalg::weight_range(prior_weights->first(n));
    spread = range.wider_than(irls::kSpreadWeights);
    normal_first = !range.wider_than(irls::kNormalFirstWeights);
    eta_settles = range.wider_than(irls::kEtaSettlesWeights);
  }
  const auto run = [&](bool rotations) {
    irls::IterationBuffers buffers(p);
    buffers.eta_settles = !rotations && eta_settles;
    buffers.rows_step = rows_step;
    if (rotations) {
      buffers.spread = true;
      buffers.spread_scratch.size_for(n, p);
      buffers.triangle.assign((p + 1) * (p + 1), 0.0);
    }
    Iteration<XMap> fit(X, family, x, y, theta, prior_weights, offset, s, ysum, buffers);
    fit.iterate(start);
    IrlsOutcome first = fit.finish(out, reported, scaling, weight_scale);
    if (irls::takes_response_start(fit, start)) {
      // The first step from the mean ran into the clamps: the rerun from the rows' own
      // responses stands where it converges, else the failure stands as it was.
      const HeldOutcome held(first, p);
      const IrlsOutcome own = irls::response_start_rerun(
          fit, unfinished_outcome(s, n, p, reported.size()), reported, scaling, weight_scale);
      if (own.converged || own.separated) return own;
      first = held.restore(s, p);
    }
    // Under rotations the fit settles on eta alone: one that ran out of iterations with its
    // steps still moving eta gets the same rerun.
    const bool ran_out = rotations && !first.converged && !first.separated &&
                         first.iterations >= irls::kMaxIterations;
    if ((first.running || ran_out) && irls::takes_response_rerun(fit)) {
      // Light rows below the deviance's rounding: the rerun from the rows' own responses
      // stands where it converges, else the failure stands as it was.
      const HeldOutcome held(first, p);
      const std::vector<double> failed_at(first.beta.begin(), first.beta.end());
      const IrlsOutcome own =
          irls::response_rerun(fit, failed_at, unfinished_outcome(s, n, p, reported.size()),
                               reported, scaling, weight_scale);
      if (own.converged) return own;
      first = held.restore(s, p);
    }
    if (first.converged || first.separated || !offset) return first;
    if (start) {
      if (!irls::takes_line_rerun(fit)) return first;
      const HeldOutcome held(first, p);
      const IrlsOutcome line = irls::line_rerun(
          fit, start, unfinished_outcome(s, n, p, reported.size()), reported, scaling,
          weight_scale);
      return line.converged || line.separated ? line : held.restore(s, p);
    }
    if (fit.inverse) {
      // A row offset below the others' eta left the column start outside the link's domain.
      // The first outcome's views are held before the blank outcome fills beta with NaN; the
      // blank is made before the run writes it.
      const HeldOutcome held(first, p);
      const IrlsOutcome blank = unfinished_outcome(s, n, p, reported.size());
      Iteration<XMap> lifted(X, family, x, y, theta, prior_weights, offset, s, ysum, buffers);
      lifted.lift_start = true;
      lifted.iterate(std::nullopt);
      const IrlsOutcome second = lifted.finish(blank, reported, scaling, weight_scale);
      return second.converged ? second : held.restore(s, p);
    }
    const IrlsOutcome again = irls::rerun_from_model_point(
        fit, unfinished_outcome(s, n, p, reported.size()), reported, scaling, weight_scale);
    if (again.converged || again.separated || !irls::takes_line_rerun(fit)) return again;
    // The rerun's failure stands unless the line rerun converges.
    const HeldOutcome held(again, p);
    const IrlsOutcome line =
        irls::line_rerun(fit, std::nullopt, unfinished_outcome(s, n, p, reported.size()),
                         reported, scaling, weight_scale);
    return line.converged || line.separated ? line : held.restore(s, p);
  };
  if (!spread) return run(false);
  if (!normal_first) return run(true);
  const IrlsOutcome first = run(false);
  if (first.converged || first.separated) return first;
  const HeldOutcome held(first, p);
  const IrlsOutcome rotated = run(true);
  if (rotated.converged || rotated.separated) return rotated;
  // Neither converged: the failure of the fit on X'WX, as it was.
  return held.restore(s, p);
}

}  // namespace

bool fits_every_row(spec::Family family) {
  return family.tag == spec::FamilyTag::Binomial || family.tag == spec::FamilyTag::Poisson;
}

IrlsOutcome glm_irls_fit_mapped(spec::Family family, linalg::MatView x, std::span<const double> y,
                                std::span<const std::uint32_t> reported, double theta,
                                std::optional<std::span<const double>> start,
                                std::optional<std::span<const double>> prior_weights,
                                std::optional<std::span<const double>> offset,
                                const IrlsScratch& s, const standardize::ColumnScaling& scaling,
                                bool rows_step) {
  const std::size_t n = std::min(s.eta.size(), x.rows);
  if (x.row_stride == 1) {
    const irls::UnitStrideMap X(x.data, idx(n), idx(x.cols), Eigen::OuterStride<>(x.col_stride));
    return fit_on(X, family, x, y, reported, theta, start, prior_weights, offset, s, scaling,
                  rows_step);
  }
  const irls::StridedMap X(x.data, idx(n), idx(x.cols), irls::Stride(x.col_stride, x.row_stride));
  return fit_on(X, family, x, y, reported, theta, start, prior_weights, offset, s, scaling,
                rows_step);
}

}  // namespace veltra::glm
