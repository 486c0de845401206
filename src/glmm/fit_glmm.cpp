#include "glmm/fit_glmm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fault.h"
#include "glmm/driver/driver.h"
#include "glmm/driver/start_past_clamp.h"

namespace veltra::glmm {
namespace {

// How far, relative to its value, a fit may end above the deviance of a caller's start (below
// its log-likelihood) before it counts as a stop below the start.
constexpr double kBelowStart = 1e-6;

}  // namespace

double precision_sum(const workspace::GlmmWorkspace& ws, std::size_t n) {
  const std::size_t q = ws.groupings.q;
  const std::span<const double> w = ws.pirls.weights;
  if (w.size() < n) throw Fault("precision_sum: fewer working weights than rows");
  double sum = 0.0;
  if (ws.layout == workspace::kLayoutPacked) {
    const std::size_t m = ws.packed.stride;
    const std::vector<double>& vals = ws.packed.m_vals;
    if (vals.size() < n * m || q > m) throw Fault("precision_sum: packed rows shorter than n");
    for (std::size_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (std::size_t s = q; s < m; ++s) row += vals[i * m + s] * vals[i * m + s];
      sum += w[i] * row;
    }
  } else if (ws.layout == workspace::kLayoutStructured) {
    const std::size_t np = ws.groupings.np, d = q + np;
    const workspace::StructuredScratch& st = ws.structured;
    const std::vector<std::uint8_t>& counts = ws.pattern.extra_counts;
    if (st.zl.size() < n * d || counts.size() < n) {
      throw Fault("precision_sum: structured rows shorter than n");
    }
    for (std::size_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (std::size_t s = q; s < d; ++s) row += st.zl[i * d + s] * st.zl[i * d + s];
      const std::size_t c = std::min<std::size_t>(counts[i], st.extra_lambdas.size());
      for (std::size_t j = 0; j < c; ++j) row += st.extra_lambdas[j] * st.extra_lambdas[j];
      sum += w[i] * row;
    }
  }
  return sum;
}

void fit_glmm(GlmmFit& out, workspace::GlmmWorkspace& ws, linalg::MatView x_design,
              std::span<const double> response, std::span<const std::uint32_t> cluster_of_row,
              std::span<const std::uint32_t> reported,
              std::optional<std::span<const double>> theta_start,
              std::span<const double> beta_start, std::size_t n, std::uint8_t rx_se,
              const standardize::ColumnScaling& scaling) {
  double carried = std::numeric_limits<double>::infinity();
  {
    driver::Driver stages(out, ws, x_design, response, cluster_of_row, reported, n, rx_se,
                          scaling);
    stages.run(theta_start, beta_start);
    carried = stages.carried_start_value();
  }
  if (std::isfinite(carried) &&
      !(out.objective <= carried + kBelowStart * std::max(1.0, std::fabs(carried)))) {
    // A caller's start that only modes carrying its rows past the link's end back make finite,
    // whose search from the default covariance start failed or ended below the start's own
    // value: the search from the start's carried modes. A failure again leaves the first
    // search's outcome (run again, for the readers of the workspace), as does a stop lower
    // than the first.
    GlmmFit retry;
    {
      driver::Driver stages(retry, ws, x_design, response, cluster_of_row, reported, n, rx_se,
                            scaling);
      stages.start_from_carried_modes();
      stages.run(theta_start, beta_start);
    }
    if (std::isfinite(retry.objective) &&
        !(std::isfinite(out.objective) && out.objective <= retry.objective)) {
      retry.evaluations += out.evaluations;
      out = retry;
      return;
    }
    // The two searches' evaluations count too: the repeat only puts the first one back.
    const std::uint64_t spent = out.evaluations + retry.evaluations;
    out = GlmmFit{};
    {
      driver::Driver stages(out, ws, x_design, response, cluster_of_row, reported, n, rx_se,
                            scaling);
      stages.run(theta_start, beta_start);
    }
    out.evaluations += spent;
    return;
  }
  std::vector<double> shifted;
  if (theta_start || !driver::start_past_clamp(out, ws, x_design, response, beta_start, n, scaling,
                                       shifted)) {
    return;
  }
  // The search from the default start failed on a deviance that one row's offset put past
  // what its rounding resolves: once more from the intercept that takes that row's offset
  // back to 0. A failure again stands as the first one (run again, for the readers of the
  // workspace), and the evaluations of all three searches count.
  GlmmFit retry;
  {
    driver::Driver stages(retry, ws, x_design, response, cluster_of_row, reported, n, rx_se,
                          scaling);
    stages.restart_inward_at_limit();
    stages.run(std::nullopt, shifted);
  }
  if (retry.converged != 0 && std::isfinite(retry.objective)) {
    retry.evaluations += out.evaluations;
    out = retry;
    return;
  }
  const std::uint64_t spent = out.evaluations + retry.evaluations;
  out = GlmmFit{};
  {
    driver::Driver stages(out, ws, x_design, response, cluster_of_row, reported, n, rx_se,
                          scaling);
    stages.run(std::nullopt, beta_start);
  }
  out.evaluations += spent;
}

}  // namespace veltra::glmm
