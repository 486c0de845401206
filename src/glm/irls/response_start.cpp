// The rerun of a count fit whose first step from the mean ran into the clamps: a start from the
// rows' own responses.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "glm/irls/iteration.h"

namespace veltra::glm::irls {

// A zero count weighted 1e10 beside counts of a few puts the weighted mean at 1e-8 and the
// constant start at eta = -18 on every row. There the light rows' working responses are
// y / mu = 1e8 at working weights of 1e-8, and the first Fisher step takes their levels to
// eta = 1e8: sixteen halvings leave it past the clamps, and the fit ends after one step. The
// optimum lies far inside them (the heavy row at eta = -18, the rest near their own counts).
// Started from the rows' own responses (eta = log(y + 0.1), the start of a count fit without
// one), every row begins at its own scale: the heavy row's level comes down one unit of eta a
// step while the others stay at theirs. Only a fit from no start of the caller's takes it (the
// negative binomial's shape search and a GLMM's start pass their own), and only where the
// first fit ended at the clamps without separated data.
template <class XMap>
bool takes_response_start(const Iteration<XMap>& first,
                          std::optional<std::span<const double>> start) {
  return !start && first.logl && may_separate(first.tag) && first.clamped &&
         !first.converged && !(first.separated_data && *first.separated_data);
}

template <class XMap>
IrlsOutcome response_start_rerun(const Iteration<XMap>& first, IrlsOutcome blank,
                                 std::span<const std::uint32_t> reported,
                                 const standardize::ColumnScaling& scaling, double weight_scale) {
  IterationBuffers buffers(first.p);
  buffers.eta_settles = first.buffers.eta_settles;
  buffers.rows_step = first.buffers.rows_step;
  if (first.buffers.spread) {
    buffers.spread = true;
    buffers.spread_scratch.size_for(first.n, first.p);
    buffers.triangle.assign((first.p + 1) * (first.p + 1), 0.0);
  }
  Iteration<XMap> own(first.X, first.family, first.x, first.y, first.theta, first.prior_weights,
                      first.offset, first.s, first.ysum, buffers);
  own.response_start = true;
  own.iterate(std::nullopt);
  return own.finish(blank, reported, scaling, weight_scale);
}

#define VELTRA_IRLS_RESPONSE_START(M) \
  template bool takes_response_start(const Iteration<M>&, \
                                     std::optional<std::span<const double>>); \
  template IrlsOutcome response_start_rerun(const Iteration<M>&, IrlsOutcome, \
                                            std::span<const std::uint32_t>, \
                                            const standardize::ColumnScaling&, double);
VELTRA_IRLS_FOR_EACH_MAP(VELTRA_IRLS_RESPONSE_START)
#undef VELTRA_IRLS_RESPONSE_START

}  // namespace veltra::glm::irls
