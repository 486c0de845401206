// Edge cases of the blocked Laplace deviance and of the objective: Lambda from theta, the
// combination rule when the inner solve fails or runs out of evaluations, the counting rule of
// unconverged solves, the Gamma weight scaling and the faults of broken invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fault.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::deviance {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small Poisson design with (1 + x1 + x2 | g): 60 rows, 6 groups, q = 3, p = 2.
struct SlopeData {
  std::size_t n = 60, g = 6, q = 3;
  Eigen::MatrixXd x;
  std::vector<double> y, w, slopes;
  std::vector<std::uint32_t> groups;
  lmm::LmmGroupings groupings;

  SlopeData() : x(60, 2), y(60), w(60, 1.0), slopes(120), groups(60) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      groups[i] = static_cast<std::uint32_t>(i % g);
      x(static_cast<Eigen::Index>(i), 0) = 1.0;
      x(static_cast<Eigen::Index>(i), 1) = unif(rng);
      slopes[2 * i] = unif(rng);
      slopes[2 * i + 1] = unif(rng);
      std::poisson_distribution<int> pois(std::exp(0.3 + 0.5 * slopes[2 * i] + 0.2 * unif(rng)));
      y[i] = pois(rng);
    }
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(g);
    groupings = lmm::LmmGroupings::from_shape(shape, n, std::vector<std::size_t>{1, 2}, {});
  }

  BlockedInputs inputs(double tol = 1e-9, bool given = false) const {
    BlockedInputs in;
    in.family = spec::Family::poisson();
    in.groupings = &groupings;
    in.tolerance = tol;
    in.tolerance_given = given;
    in.slopes = slopes;
    in.x = linalg::view_of(x);
    in.y = y;
    in.prior_weights = w;
    in.cluster_ids = groups;
    in.n = n;
    return in;
  }

  workspace::PirlsScratch<double> scratch() const {
    return workspace::PirlsScratch<double>::for_shape(n, g * q, q, g, 1);
  }
};

const std::vector<double> kTheta = {0.6, 0.1, -0.2, 0.4, 0.05, 0.3};

TEST(GlmmDeviance, LambdaFromThetaColumnByColumn) {
  const SlopeData d;
  auto s = d.scratch();
  s.lambda.resize(12, 5.0);  // longer than q^2: the tail keeps its contents
  std::vector<double> params = kTheta;
  std::vector<double> beta = {0.2, 0.1};
  const auto r = blocked_laplace_deviance<double>(d.inputs(), params, beta, s, nullptr,
                                                  pirls::BetaStep::held(), {});
  EXPECT_TRUE(r.converged);
  // theta (a, b, c, d, e, f): rows (a, 0, 0), (b, d, 0), (c, e, f).
  EXPECT_EQ(std::vector<double>(s.lambda.begin(), s.lambda.begin() + 9),
            (std::vector<double>{0.6, 0, 0, 0.1, 0.4, 0, -0.2, 0.05, 0.3}));
  EXPECT_EQ(std::vector<double>(s.lambda.begin() + 9, s.lambda.end()), std::vector<double>(3, 5.0));

  // Entries after theta (the fixed effects, a dispersion) do not shape Lambda.
  std::vector<double> longer = kTheta;
  longer.insert(longer.end(), {9.0, 9.0, 9.0});
  auto s2 = d.scratch();
  const auto r2 = blocked_laplace_deviance<double>(d.inputs(), longer, beta, s2, nullptr,
                                                   pirls::BetaStep::held(), {});
  EXPECT_EQ(r2.deviance, r.deviance);

  // Fewer entries than theta: a fault before anything is written.
  auto s3 = d.scratch();
  const std::vector<double> shorter(kTheta.begin(), kTheta.begin() + 5);
  EXPECT_THROW(blocked_laplace_deviance<double>(d.inputs(), shorter, beta, s3, nullptr,
                                                pirls::BetaStep::held(), {}),
               Fault);
  EXPECT_EQ(s3.lambda, std::vector<double>(9, 0.0));
}

TEST(GlmmDeviance, FailedAndExhaustedSolves) {
  const SlopeData d;
  std::vector<double> beta = {0.2, 0.1};
  {
    SCOPED_TRACE("NaN theta: the solve fails");
    auto s = d.scratch();
    std::vector<double> params = kTheta;
    params[3] = kNaN;
    const auto r = blocked_laplace_deviance<double>(d.inputs(), params, beta, s, nullptr,
                                                    pirls::BetaStep::held(), {});
    EXPECT_EQ(r.deviance, kInf);
    EXPECT_FALSE(r.converged);
    EXPECT_FALSE(r.deviance_finite);
    EXPECT_TRUE(std::isnan(r.penalized_deviance));
  }
  {
    SCOPED_TRACE("NaN theta over Dual: +inf with zero derivative parts");
    using D = dual::Dual<4>;
    auto s = workspace::PirlsScratch<D>::for_shape(d.n, d.g * d.q, d.q, d.g, 1);
    std::vector<D> params;
    for (std::size_t k = 0; k < kTheta.size(); ++k) params.push_back(scalar::variable<D>(kTheta[k], k % 4));
    params[0] = D(kNaN);
    std::vector<D> b = {D(0.2), D(0.1)};
    auto step = pirls::DualStep<D>::blocked(d.g, d.q, 0, false);
    const auto r = blocked_laplace_deviance<D>(d.inputs(), params, b, s, &step,
                                               pirls::BetaStep::held(), {});
    EXPECT_EQ(r.deviance.val, kInf);
    EXPECT_EQ(r.deviance.grad, (std::array<double, 4>{}));
    EXPECT_TRUE(std::isnan(r.penalized_deviance.val));
    EXPECT_EQ(r.penalized_deviance.grad, (std::array<double, 4>{}));
  }
  {
    SCOPED_TRACE("no convergence before the 200th evaluation: +inf, finite deviance");
    auto s = d.scratch();
    auto step = pirls::DualStep<double>::blocked(d.g, d.q, 1000, false);
    const auto r = blocked_laplace_deviance<double>(d.inputs(), kTheta, beta, s, &step,
                                                    pirls::BetaStep::held(), {});
    EXPECT_EQ(r.deviance, kInf);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(r.deviance_finite);
    EXPECT_TRUE(std::isfinite(r.penalized_deviance));
    EXPECT_TRUE(step.valid);
    // The values it reached are those of the converged solve.
    auto s2 = d.scratch();
    const auto ok = blocked_laplace_deviance<double>(d.inputs(), kTheta, beta, s2, nullptr,
                                                     pirls::BetaStep::held(), {});
    EXPECT_NEAR(r.penalized_deviance, ok.penalized_deviance, 1e-8 * ok.penalized_deviance);
  }
  {
    SCOPED_TRACE("a hopeless fixed part: every evaluation is flagged, 16 halvings, NaN");
    auto s = d.scratch();
    std::vector<double> huge = {800.0, 0.0};
    const auto r = blocked_laplace_deviance<double>(d.inputs(), kTheta, huge, s, nullptr,
                                                    pirls::BetaStep::held(), {});
    EXPECT_EQ(r.deviance, kInf);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(std::isnan(r.penalized_deviance));
  }
}

// A warm start whose linear predictors lie beyond the link's range is halved towards zero
// (u_prev starts at zero) at most 16 times: from 1e9 that never gets within range, and the
// 17th rejected evaluation fails the solve with the NaN outcome.
TEST(GlmmDeviance, HopelessWarmStartFailsAfterSixteenHalvings) {
  const SlopeData d;
  std::vector<double> beta = {0.2, 0.1};
  auto s = d.scratch();
  std::fill(s.u.begin(), s.u.end(), 1e9);
  const auto r = blocked_laplace_deviance<double>(d.inputs(), kTheta, beta, s, nullptr,
                                                  pirls::BetaStep::held(), {});
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.deviance, kInf);
  EXPECT_TRUE(std::isnan(r.penalized_deviance));
  EXPECT_EQ(s.u[0], 1e9 / 65536.0);  // 16 halvings towards zero, then the failure
}

// Profiling the fixed effects needs the border buffers (over doubles) and plain doubles.
TEST(GlmmDeviance, ProfilingNeedsItsBuffersAndDoubles) {
  const SlopeData d;
  std::vector<double> beta = {0.2, 0.1};
  auto s = d.scratch();
  pirls::BetaStep profile;
  profile.profile = true;
  EXPECT_THROW(blocked_laplace_deviance<double>(d.inputs(), kTheta, beta, s, nullptr, profile, {}),
               Fault);
  using H = dual::HyperDual<6>;
  auto sh = workspace::PirlsScratch<H>::for_shape(d.n, d.g * d.q, d.q, d.g, 1);
  std::vector<H> ph, bh = {H(0.2), H(0.1)};
  for (double t : kTheta) ph.push_back(H(t));
  auto step = pirls::DualStep<H>::blocked(d.g, d.q, 0, false);
  try {
    blocked_laplace_deviance<H>(d.inputs(), ph, bh, sh, &step, profile, {});
    FAIL();
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "BetaStep::Profile is f64-only");
  }
}

TEST(GlmmDeviance, CountingRuleOfUnconvergedSolves) {
  const LaplaceOutcome<double> unconverged{kInf, 10.0, false, true};
  const LaplaceOutcome<double> failed{kInf, kNaN, false, false};
  const LaplaceOutcome<double> converged{12.0, 10.0, true, true};
  const spec::Family poisson = spec::Family::poisson();
  const spec::Family gamma = spec::Family::gamma(spec::GammaLink::Log);
  struct Case {
    const char* name;
    LaplaceOutcome<double> outcome;
    spec::Family family;
    bool given;
    double tol;
    bool counted;
  };
  const Case cases[] = {
      {"Poisson, given 1e-9", unconverged, poisson, true, 1e-9, false},
      {"Poisson, given 1e-7", unconverged, poisson, true, 1e-7, true},
      {"Gamma, given 1e-8", unconverged, gamma, true, 1e-8, false},
      {"Gamma, given 2e-8", unconverged, gamma, true, 2e-8, true},
      {"no tolerance given", unconverged, poisson, false, 1e-12, true},
      {"non-finite deviance", failed, poisson, false, 0.0, false},
      {"converged", converged, poisson, false, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counts_as_unconverged(c.outcome, c.family, c.given, c.tol), c.counted);
  }
}

// Through the objective: a warm start of 600 in every mode of the Poisson design puts linear
// predictors near 300, from which the Newton steps come down about one unit each, so the 200
// evaluations run out with finite values: +inf, counted unless the given tolerance is no
// looser than the Poisson default 1e-9.
TEST(GlmmDeviance, ExhaustedSolvesAreCountedByTheObjective) {
  const auto designs = testing::load_glmm_designs();
  const testing::GlmmDesign* pois = nullptr;
  for (const auto& d : designs)
    if (d.name == "poisson_offset") pois = &d;
  ASSERT_NE(pois, nullptr);
  auto ws = testing::workspace_for(*pois);
  const DevianceData data = deviance_data(ws, linalg::view_of(pois->x), pois->y, pois->g);
  struct Case {
    const char* name;
    std::optional<double> tol;
    std::uint32_t counted;
  };
  const Case cases[] = {{"family default", std::nullopt, 1}, {"given 1e-9", 1e-9, 0},
                        {"given 1e-7", 1e-7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws.pirls_tol = c.tol;
    ws.unconverged_solves = 0;
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 600.0);
    EXPECT_EQ(laplace_deviance(ws, data, pois->points[0].params, 0), kInf);
    EXPECT_EQ(ws.unconverged_solves, c.counted);
    EXPECT_TRUE(std::isfinite(ws.pirls.last_pdev));
  }
}

// Through the objective: theta, then the fixed effects; the Gamma dispersion divides the prior
// weights; a failed solve is +inf and is not counted.
TEST(GlmmDeviance, ObjectiveOnTheWorkspace) {
  const auto designs = testing::load_glmm_designs();
  const testing::GlmmDesign* gamma = nullptr;
  for (const auto& d : designs)
    if (d.name == "gamma_log") gamma = &d;
  ASSERT_NE(gamma, nullptr);
  auto ws = testing::workspace_for(*gamma);
  const DevianceData data = deviance_data(ws, linalg::view_of(gamma->x), gamma->y, gamma->g);
  const auto& pt = gamma->points[1];
  ws.dispersion = std::exp(pt.log_disp);
  const double v = laplace_deviance(ws, data, pt.params, 0);
  EXPECT_NEAR(v, pt.objective, 1e-7 * pt.objective);
  EXPECT_EQ(ws.beta, std::vector<double>(pt.params.begin() + 1, pt.params.end()));
  EXPECT_EQ(ws.weights_work[0], 1.0 / ws.dispersion);
  // Dispersion exactly 1: the prior weights themselves, the buffer untouched.
  std::fill(ws.weights_work.begin(), ws.weights_work.end(), -1.0);
  ws.dispersion = 1.0;
  (void)laplace_deviance(ws, data, pt.params, 0);
  EXPECT_EQ(ws.weights_work[0], -1.0);

  std::vector<double> bad = pt.params;
  bad[0] = kNaN;
  EXPECT_EQ(laplace_deviance(ws, data, bad, 0), kInf);
  EXPECT_EQ(ws.unconverged_solves, 0u);
  EXPECT_TRUE(std::isnan(ws.pirls.last_pdev));
  // Fixed effects from the point need R + p entries.
  EXPECT_THROW(laplace_deviance(ws, data, std::span<const double>(pt.params).first(2), 0), Fault);
  // nagq >= 2 takes the quadrature route (its values are checked in agq_test.cpp).
  const double laplace = laplace_deviance(ws, data, pt.params, 0);
  ws.nagq = 5;
  const double quadrature = laplace_deviance(ws, data, pt.params, 0);
  EXPECT_TRUE(std::isfinite(quadrature));
  EXPECT_NE(quadrature, laplace);
}

}  // namespace
}  // namespace veltra::glmm::deviance
