// The exact joint Hessian of the Laplace deviance over (theta, beta): the packed-row route and
// the entry point, against numDeriv Hessians of lme4's deviance function and of glmmTMB's
// gradient (tests/reference/glmm_hessian.R), against central differences of the exact gradient,
// and the route's guards, widths and caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/reference.h"
#include "fault.h"
#include "glmm/hessian_models.h"
#include "glmm/dual_scratch.h"
#include "glmm/exact_entry.h"
#include "glmm/exact_rules.h"
#include "glmm/glmm_designs.h"
#include "glmm/packed_assemble.h"
#include "glmm/packed_hessian.h"
#include "glmm/pirls_packed.h"
#include "glmm/workspace.h"

namespace veltra::glmm::assembled {
namespace {

using namespace testmodels;

TEST(ExactRules, WidthTable) {
  const struct {
    std::size_t p;
    int width;
    std::uint8_t tag;
  } rows[] = {{0, 4, 0},  {4, 4, 0},  {5, 5, 1},  {6, 6, 2},  {7, 8, 3},   {8, 8, 3},  {9, 5, 1},
              {10, 5, 1}, {11, 12, 4}, {12, 12, 4}, {13, 8, 3}, {16, 8, 3}, {17, 6, 2}, {18, 6, 2},
              {19, 12, 4}, {40, 12, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.p);
    EXPECT_EQ(dual_width(r.p).width, r.width);
    EXPECT_EQ(dual_width(r.p).tag, r.tag);
  }
}

TEST(ExactRules, LinearPredictorRangeIsOpen) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    spec::Family f;
    double eta;
    bool out;
  } rows[] = {
      {spec::Family::poisson(), 700.0, true},
      {spec::Family::poisson(), -700.0, true},
      {spec::Family::poisson(), 699.999, false},
      {spec::Family::gamma(spec::GammaLink::Inverse), 1e-75, true},
      {spec::Family::gamma(spec::GammaLink::Inverse), 2e-75, false},
      {spec::Family::gamma(spec::GammaLink::Log), 700.0, true},
      {spec::Family::binomial(spec::BinomialLink::Cloglog), -700.0, true},
      {spec::Family::binomial(spec::BinomialLink::Logit), 1e300, false},
      {spec::Family::binomial(spec::BinomialLink::Probit), -inf, true},
      {spec::Family::negative_binomial(), 700.0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.eta);
    const double e[] = {0.1, r.eta};
    EXPECT_EQ(eta_out_of_range(r.f, e), r.out);
  }
}

TEST(ExactRules, PackedMemoryEstimate) {
  // n = 1000, k = 4, h = 100, g = 8: 112 (11000 + 30500 + 800 + 16) + 8 (8 + 4 + 800) + 1600.
  EXPECT_EQ(packed_memory_estimate(1000, 4, 100, 6, 2), 112u * 42316u + 8u * 812u + 1600u);
  EXPECT_EQ(packed_memory_estimate(0, 0, 0, 0, 0), 0u);
  // The largest n whose estimate stays within the limit, for k = 1, h = 0, g = 0: 112 * 8 n.
  const std::uint64_t n = kPackedMemoryLimit / 896;
  EXPECT_LE(packed_memory_estimate(n, 1, 0, 0, 0), kPackedMemoryLimit);
  EXPECT_GT(packed_memory_estimate(n + 1, 1, 0, 0, 0), kPackedMemoryLimit);
}

class PackedHessianReference : public ::testing::TestWithParam<const char*> {};

TEST_P(PackedHessianReference, MatchesTheReferences) {
  Model m = packed_design(GetParam());
  check_against_reference(m, load_reference(std::string("packed_") + GetParam()));
  // The gradient output is the double assembly's gradient at the point.
  std::vector<double> grad(m.ws.n_theta + m.p, kNaN);
  Eigen::MatrixXd h;
  ASSERT_EQ(m.hessian(grad, h), 0);
  ASSERT_NE(m.ws.packed_gradient, nullptr);
  const std::vector<double>& gd = m.ws.packed_gradient->gradient;
  for (std::size_t k = 0; k < grad.size(); ++k)
    EXPECT_LE(std::fabs(grad[k] - gd[k]), 1e-8 * (std::fabs(gd[k]) + 1.0)) << k;
}

INSTANTIATE_TEST_SUITE_P(Designs, PackedHessianReference, ::testing::Values("poisson_slopes", "cbind_slope"));

// Blocked (q = 1 and 2, logit, Poisson, probit) and structured (nested, crossed) designs.
struct LayoutCase {
  const char* reference;
  const char* design;
  bool structured;
};

class LayoutReference : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutReference, MatchesTheReferenceAndTheDoubleGradient) {
  const LayoutCase c = GetParam();
  Model m = c.structured ? structured_design(c.design) : blocked_design(c.design);
  // The in-memory drivers: a crossed model above the row block would stream its rows.
  m.ws.row_block = std::max<std::size_t>(m.ws.row_block, m.n);
  check_against_reference(m, load_reference(c.reference));
  std::vector<double> grad(m.ws.n_theta + m.p, kNaN);
  Eigen::MatrixXd h;
  ASSERT_EQ(m.hessian(grad, h), 0);
  std::vector<double> dev(grad.size(), kNaN);
  std::vector<double> gd(grad.size(), kNaN);
  ASSERT_TRUE(gradient_f64_with_dev(m.ws, linalg::view_of(m.x), m.y, m.g, m.extra, m.p, m.n, gd, dev));
  for (std::size_t k = 0; k < grad.size(); ++k) {
    EXPECT_LE(std::fabs(grad[k] - gd[k]), 1e-8 * (std::fabs(gd[k]) + 1.0)) << k;
    EXPECT_TRUE(std::isfinite(dev[k]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Designs, LayoutReference,
    ::testing::Values(LayoutCase{"blocked_q1_logit", "binary", false},
                      LayoutCase{"blocked_q2_poisson", "poisson_slope", false},
                      LayoutCase{"blocked_q1_probit", "binary_probit", false},
                      LayoutCase{"nested_poisson", "nested_poisson", true},
                      LayoutCase{"crossed_poisson", "crossed_poisson", true},
                      LayoutCase{"crossed_binary", "crossed_binary", true},
                      LayoutCase{"cloglog_crossed", "cloglog_crossed", true}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.reference); });

// Row blocks of whole clusters give the in-memory Hessian (a blocked model with more rows than
// the row block), for a canonical and a non-canonical pair.
TEST(RowBlockedHessian, EqualsTheInMemoryHessian) {
  for (const char* name : {"binary", "binary_probit"}) {
    SCOPED_TRACE(name);
    Model m = blocked_design(name);
    const std::size_t np = m.ws.n_theta + m.p;
    std::vector<double> g1(np), g2(np);
    Eigen::MatrixXd h1, h2;
    m.ws.row_block = m.n;  // in memory
    ASSERT_EQ(m.hessian(g1, h1), 0);
    m.ws.row_block = m.n / 8;  // about eight blocks
    ASSERT_EQ(m.hessian(g2, h2), 0);
    ASSERT_NE(m.ws.dual_scratch, nullptr);
    auto& b = m.ws.dual_scratch->as<dual::Dual<5>>();
    ASSERT_NE(b.row_block, nullptr);
    EXPECT_GE(b.row_block->row_blocks.size(), 7u);
    expect_close(h2, h1, 1e-10, "row-blocked");
    for (std::size_t k = 0; k < np; ++k) EXPECT_NEAR(g2[k], g1[k], 1e-10 * (std::fabs(g1[k]) + 1.0));
  }
}

// Widths and passes: P = 7 (one pass of 8), 9 (two of 5), 13 (two of 8), 17 (three of 6), for a
// canonical and a non-canonical pair. Every column is written (the matrix starts NaN), matches
// differences of the gradient, and the scratch has the width's tag.
class PackedWidths : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(PackedWidths, EveryColumnOnceAtEveryWidth) {
  const auto [np, fam_code] = GetParam();
  const spec::Family fam = fam_code == 0 ? spec::Family::poisson()
                                         : spec::Family::binomial(spec::BinomialLink::Probit);
  Model m = simulated_packed(fam, np - 4, 7 + np);
  m.ws.pirls_tol = 1e-12;
  std::vector<double> grad(np, kNaN);
  Eigen::MatrixXd h;
  ASSERT_EQ(m.hessian(grad, h), 0);
  EXPECT_TRUE(h.allFinite());
  ASSERT_NE(m.ws.dual_scratch, nullptr);
  EXPECT_EQ(m.ws.dual_scratch->tag, dual_width(np).tag);
  expect_close(h, h.transpose(), 1e-7, "symmetry");
  const std::vector<double> x0(m.ws.params.begin(), m.ws.params.begin() + static_cast<std::ptrdiff_t>(np));
  expect_close(h, central_differences(m, x0), 1e-6, "central differences of the gradient");
}

INSTANTIATE_TEST_SUITE_P(Passes, PackedWidths,
                         ::testing::Combine(::testing::Values(std::size_t{7}, std::size_t{9},
                                                              std::size_t{13}, std::size_t{17}),
                                            ::testing::Values(0, 1)));

TEST(PackedHessian, FailedSolveLeavesTheModesBitwise) {
  Model m = simulated_packed(spec::Family::poisson(), 2, 11);
  std::vector<double> grad(6, kNaN);
  Eigen::MatrixXd h;
  ASSERT_EQ(m.hessian(grad, h), 0);
  for (std::size_t k = 0; k < m.ws.pirls.u.size(); ++k) m.ws.pirls.u[k] = 0.01 * static_cast<double>(k);
  const std::vector<double> u0 = m.ws.pirls.u;
  m.ws.pirls_tol = 0.0;  // the convergence test can never pass
  std::fill(grad.begin(), grad.end(), 7.0);
  EXPECT_EQ(m.hessian(grad, h), 1);
  EXPECT_EQ(0, std::memcmp(u0.data(), m.ws.pirls.u.data(), u0.size() * sizeof(double)));
  EXPECT_EQ(grad[0], 7.0);
}

TEST(PackedHessian, GammaDispersionIsFoldedAndRestoredBitwise) {
  Model m = simulated_packed(spec::Family::gamma(spec::GammaLink::Log), 2, 13);
  m.ws.pirls_tol = 1e-12;
  std::vector<double> w(m.n);
  for (std::size_t i = 0; i < m.n; ++i) w[i] = 0.5 + 0.1 * static_cast<double>(i % 7);
  m.ws.prior_weights = w;
  m.ws.has_prior_weights = 1;
  std::vector<double> g1(6), g2(6);
  Eigen::MatrixXd h1, h2;
  // phi = 2 is the same as weights w / 2 with phi = 1.
  m.ws.dispersion = 2.0;
  const std::vector<double> spare = m.ws.weights_work;
  ASSERT_EQ(m.hessian(g1, h1), 0);
  EXPECT_EQ(m.ws.dispersion, 2.0);
  EXPECT_EQ(0, std::memcmp(w.data(), m.ws.prior_weights.data(), w.size() * sizeof(double)));
  for (std::size_t i = 0; i < m.n; ++i) w[i] /= 2.0;
  m.ws.prior_weights = w;
  m.ws.dispersion = 1.0;
  ASSERT_EQ(m.hessian(g2, h2), 0);
  EXPECT_EQ(m.ws.dispersion, 1.0);
  expect_close(h1, h2, 1e-12, "folded");
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(g1[k], g2[k], 1e-12 * (std::fabs(g2[k]) + 1.0));
}

TEST(PackedHessian, ScratchIsReusedAndRebuiltForAnotherWidth) {
  Model m = simulated_packed(spec::Family::binomial(spec::BinomialLink::Logit), 3, 17);
  // n_theta = 4: P = 6 with two fixed effects, 7 with three.
  std::vector<double> grad(7);
  Eigen::MatrixXd h(7, 7);
  const auto run = [&](std::size_t nb) {
    return joint_hessian_columns(m.ws, linalg::view_of(m.x), m.y, m.g, m.extra, nb, m.n, grad,
                                 linalg::mut_view_of(h));
  };
  ASSERT_EQ(run(2), 0);
  const derivative::GlmmDualScratch* first = m.ws.dual_scratch.get();
  const PackedGradientBufs* pg = m.ws.packed_gradient.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tag, 2);
  ASSERT_EQ(run(2), 0);
  EXPECT_EQ(m.ws.dual_scratch.get(), first);
  EXPECT_EQ(m.ws.packed_gradient.get(), pg);
  ASSERT_EQ(run(3), 0);
  ASSERT_NE(m.ws.dual_scratch, nullptr);
  EXPECT_EQ(m.ws.dual_scratch->tag, 3);
}

TEST(ExactEntry, RefusalsGiveStatusTwo) {
  // A packed model above the memory limit: 2 before anything is solved.
  {
    Model m = simulated_packed(spec::Family::poisson(), 2, 19, 300000);
    std::vector<double> grad(6, 3.0);
    Eigen::MatrixXd h;
    EXPECT_GT(packed_memory_estimate(m.n, m.ws.packed.stride, m.ws.n_modes, m.ws.n_theta, m.ws.n_beta),
              kPackedMemoryLimit);
    EXPECT_EQ(m.hessian(grad, h), 2);
    EXPECT_EQ(grad[0], 3.0);
    EXPECT_EQ(m.ws.dual_scratch, nullptr);
  }
  // A single grouping that quadrature serves (nagq 5, q = 2, logit) goes elsewhere.
  {
    const testing::GlmmDesign& d = testing::glmm_design("binary_slope");
    Model m(d.family, testing::workspace_for(d, 5));
    m.n = d.n;
    m.p = d.p;
    m.x = d.x;
    m.y = d.y;
    m.g = d.g;
    m.set_point(d.points[0].params);
    std::vector<double> grad(5);
    Eigen::MatrixXd h;
    EXPECT_EQ(m.hessian(grad, h), 2);
  }
}

}  // namespace
}  // namespace veltra::glmm::assembled
