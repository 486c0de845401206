// A quadrature deviance whose node sum overflows is a failed evaluation (+inf), not the best
// point there is (-inf). Poisson is log-concave, so a sum can only overflow when the inner solve
// stops short of the mode: here a tolerance so loose that the solve stops after two Newton steps
// from modes started at 30, where the nodes sit on the steep side of the integrand and
// exp(h(b) - h(u)) exceeds the double range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

// A far-offset logit design at a fixed point of 5-node quadrature: one row's offset is +700, and
// its level's conditional mode (-2.78) carries it back to eta = -4.4. The other levels start at
// their modes and that level from a mode well below its own, as a search that moved there leaves
// them: the Newton step from there goes to 0, where the far row's eta is +622, its weight next to
// nothing and its deviance 1244, and the solve once took that point as the mode (log-likelihood
// -77.536 by 5 nodes, -79.744 at the mode). Such a start may end in a failed evaluation, never in
// a finite value away from the numpy and mpmath evaluations of
// tests/reference/glmm_far_offset_points.py (one node: the numpy Laplace value); from zero modes
// the solve reaches the mode.
TEST(AgqMend, StaleModesBelowAFarRowLevelGiveTheModeOrAFailure) {
  const testing::CsvTable points("glmm_far_offset/points.csv");
  ASSERT_EQ(points.size(), 1u);
  const std::string name = points.text(0, "name");
  const testing::Columns rows = testing::read_csv("glmm_far_offset/" + name + ".csv");
  const std::vector<double>& y = rows.at("y");
  const std::vector<double>& offset = rows.at("offset");
  const std::size_t n = y.size();
  GlmmDesign d;
  d.family = spec::Family::binomial(spec::BinomialLink::Logit);
  d.n = n;
  d.p = 2;
  d.has_offset = true;
  d.y = y;
  d.w.assign(n, 1.0);
  d.offset = offset;
  d.x.resize(static_cast<Eigen::Index>(n), 2);
  std::uint32_t levels = 0;
  for (std::size_t i = 0; i < n; ++i) {
    d.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    d.x(static_cast<Eigen::Index>(i), 1) = rows.at("x")[i];
    d.g.push_back(static_cast<std::uint32_t>(rows.at("g")[i]));
    levels = std::max(levels, d.g.back() + 1);
  }
  d.groups = levels;
  const std::vector<std::uint32_t>& g = d.g;
  std::size_t far_level = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (offset[i] > 100.0) far_level = g[i];
  const lmm::LmmGroupings groupings = testing::groupings_for(d);
  deviance::BlockedInputs in = testing::blocked_inputs(d, groupings, 1e-12);
  const agq::ClusterRowIndex index = agq::ClusterRowIndex::build(g, levels);
  const std::vector<double> theta{points.num(0, "sd")};
  const auto loglik = [&](std::uint8_t nagq, double far_start, bool generic) {
    auto scratch = workspace::PirlsScratch<double>::for_shape(n, levels, 1, levels, 5);
    std::vector<double> beta{points.num(0, "beta0"), points.num(0, "beta1")};
    // The modes from zero, then the far row's level moved below its own.
    agq::agq_deviance<double>(in, theta, beta, scratch, nullptr, nagq, &index, generic);
    if (!std::isnan(far_start)) scratch.u[far_level] = far_start;
    return -0.5 * agq::agq_deviance<double>(in, theta, beta, scratch, nullptr, nagq, &index, generic);
  };
  const double five = points.num(0, "numpy");
  ASSERT_LT(std::fabs(five - points.num(0, "mpmath")), 1e-9);
  const double laplace = points.num(0, "laplace");
  struct Row {
    std::uint8_t nagq;
    double far_start;  // NaN: the modes from zero as they are
    double reference;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row cases[] = {{5, nan, five},    {5, -20.0, five}, {5, -5.86, five}, {5, -3.5, five},
                       {5, -3.07, five}, {1, nan, laplace}, {1, -20.0, laplace}, {1, -3.5, laplace}};
  for (bool tight : {true, false}) {
    in.tolerance = 1e-12;
    in.tolerance_given = tight;
    for (const Row& c : cases) {
      for (bool generic : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "nagq " << int(c.nagq) << ", far level from "
                                          << c.far_start << (tight ? ", tolerance 1e-12" : "")
                                          << (generic ? ", generic loop" : ""));
        const double got = loglik(c.nagq, c.far_start, generic);
        if (std::isnan(c.far_start) || std::isfinite(got)) {
          EXPECT_NEAR(got, c.reference, tight ? 1e-8 : 1e-5);
        } else {
          EXPECT_EQ(got, -kInf);  // the deviance +inf of a failed evaluation
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltra::glmm
