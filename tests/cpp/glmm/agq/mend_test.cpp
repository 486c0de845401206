// A quadrature deviance whose node sum overflows is a failed evaluation (+inf), not the best
// point there is (-inf). Poisson is log-concave, so a sum can only overflow when the inner solve
// stops short of the mode: here a tolerance so loose that the solve stops after two Newton steps
// from modes started at 30, where the nodes sit on the steep side of the integrand and
// exp(h(b) - h(u)) exceeds the double range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "glmm/agq/agq.h"
#include "glmm/glmm_designs.h"

namespace veltra::glmm {
namespace {

using testing::GlmmDesign;

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
T deviance_from_far_modes(const GlmmDesign& d, const lmm::LmmGroupings& groupings,
                          std::uint8_t nagq, double loose_tolerance, bool generic) {
  const std::size_t g = d.groups, q = d.q;
  deviance::BlockedInputs in;
  in.family = d.family;
  in.groupings = &groupings;
  in.tolerance = loose_tolerance;
  in.tolerance_given = true;
  in.slopes = d.slopes;
  in.x = linalg::view_of(d.x);
  in.y = d.y;
  in.prior_weights = d.w;
  in.rows_flag = d.weighted;
  in.cluster_ids = d.g;
  if (d.has_offset) in.offset = std::span<const double>(d.offset);
  in.n = d.n;
  auto scratch = workspace::PirlsScratch<T>::for_shape(d.n, g * q, q, g, nagq);
  for (T& u : scratch.u) u = scalar::constant<T>(30.0);
  const std::vector<double>& x = d.points[0].params;
  std::vector<T> p;
  for (std::size_t k = 0; k < x.size(); ++k) p.push_back(scalar::variable<T>(x[k], k));
  std::vector<T> beta(p.begin() + static_cast<std::ptrdiff_t>(d.n_theta), p.end());
  const agq::ClusterRowIndex index = agq::ClusterRowIndex::build(d.g, g);
  auto step = pirls::DualStep<T>::blocked(g, q, 0, false);
  return agq::agq_deviance<T>(in, std::span<const T>(p), beta, scratch,
                              std::is_same_v<T, double> ? nullptr : &step, nagq, &index, generic);
}

TEST(AgqMend, OverflowingNodeSumIsAFailedEvaluation) {
  const std::vector<GlmmDesign> all = testing::load_glmm_designs();
  for (const std::string name : {"poisson_offset", "poisson_slope"}) {
    const GlmmDesign* found = nullptr;
    for (const GlmmDesign& d : all)
      if (d.name == name) found = &d;
    ASSERT_NE(found, nullptr);
    const GlmmDesign& d = *found;
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(d.groups);
    std::vector<std::size_t> slopes;
    if (d.q == 2) slopes.push_back(1);
    const lmm::LmmGroupings groupings = lmm::LmmGroupings::from_shape(shape, d.n, slopes, {});
    for (bool generic : {true, false}) {
      SCOPED_TRACE(name + (generic ? ", generic loop" : ", closed-form sums"));
      EXPECT_EQ(deviance_from_far_modes<double>(d, groupings, 3, 1e300, generic), kInf);
      // The same start with the ordinary tolerance reaches the mode and a finite deviance.
      EXPECT_TRUE(std::isfinite(deviance_from_far_modes<double>(d, groupings, 3, 1e-10, generic)));
    }
    SCOPED_TRACE(name + ", hyper-dual");
    using H = dual::HyperDual<5>;
    ASSERT_EQ(d.points[0].params.size(), 5u);
    const H h = deviance_from_far_modes<H>(d, groupings, 3, 1e300, true);
    EXPECT_EQ(h.val, kInf);
    for (double v : h.grad) EXPECT_EQ(v, 0.0);
    for (double v : h.hess) EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
}  // namespace veltra::glmm
