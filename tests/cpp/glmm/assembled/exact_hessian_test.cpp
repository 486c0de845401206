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
#include <variant>
#include <vector>

#include "common/reference.h"
#include "fault.h"
#include "glmm/hessian_models.h"
#include "glmm/assembled/hessian.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/assembled/exact_entry.h"
#include "glmm/assembled/exact_rules.h"
#include "glmm/glmm_designs.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/assembled/packed_hessian.h"
#include "glmm/pirls/packed.h"
#include "glmm/workspace/workspace.h"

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
      // A Poisson row at or below -700 keeps the row formulas (its mean is nothing).
      {spec::Family::poisson(), -700.0, false},
      {spec::Family::poisson(), -1000.0, false},
      {spec::Family::poisson(), 699.999, false},
      {spec::Family::gamma(spec::GammaLink::Inverse), 1e-75, true},
      {spec::Family::gamma(spec::GammaLink::Inverse), 2e-75, false},
      {spec::Family::gamma(spec::GammaLink::Log), 700.0, true},
      // So does a cloglog row: a success there has the score 1 and the weight nothing.
      {spec::Family::binomial(spec::BinomialLink::Cloglog), -700.0, false},
      {spec::Family::binomial(spec::BinomialLink::Cloglog), -1000.0, false},
      {spec::Family::binomial(spec::BinomialLink::Cloglog), 700.0, true},
      {spec::Family::binomial(spec::BinomialLink::Logit), 1e300, false},
      {spec::Family::binomial(spec::BinomialLink::Probit), -inf, true},
      {spec::Family::negative_binomial(), 700.0, true},
      {spec::Family::negative_binomial(), -700.0, true},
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
    m.ws.row_block = m.n;  // in memory: n equal to the row block is not above it
    ASSERT_EQ(m.hessian(g1, h1), 0);
    EXPECT_EQ(m.ws.dual_scratch->as<dual::Dual<5>>().row_block, nullptr);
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

// Poisson and logit passes end after their first iteration (no exact step to fail), and so does a
// probit pass whose observed-weight step factors: one iteration per pass of the driver.
TEST(AssembledHessian, PassesEndAfterOneIteration) {
  for (const char* name : {"poisson_slope", "binary", "binary_probit", "binom_cbind"}) {
    SCOPED_TRACE(name);
    Model m = blocked_design(name);
    const std::size_t np = m.ws.n_theta + m.p;
    const DualWidth width = dual_width(np);
    ASSERT_EQ(width.width, 5);
    const derivative::DualShape shape = derivative::DualShape::of(
        m.ws.groupings, np, m.p, m.ws.n_modes, m.n, m.ws.nagq, own_factor(m.family));
    derivative::GlmmDualScratch sc = derivative::GlmmDualScratch::build(width.tag, shape, m.g);
    ASSERT_TRUE(mode_solve_f64(m.ws, linalg::view_of(m.x), m.y, m.g, m.extra, 1e-10, m.p, m.n));
    const std::vector<double> modes(m.ws.pirls.u.begin(), m.ws.pirls.u.begin() + static_cast<std::ptrdiff_t>(shape.h));
    std::size_t iterations = 0;
    HessianInputs in;
    in.family = m.family;
    in.groupings = &m.ws.groupings;
    in.x = linalg::view_of(m.x);
    in.y = m.y;
    in.tolerance = 1e-10;
    in.prior_weights = m.ws.prior_weights;
    in.rows_flag = m.ws.has_prior_weights != 0;
    in.cluster_ids = m.g;
    in.slopes = m.ws.z_slopes;
    if (m.ws.offset) in.offset = std::span<const double>(*m.ws.offset);
    in.n = m.n;
    in.iterations = &iterations;
    std::vector<double> grad(np);
    Eigen::MatrixXd h(static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(np));
    ASSERT_EQ(run_assembled_hessian<5>(sc.as<dual::Dual<5>>(), in, std::span<const double>(m.ws.params).first(np),
                                       modes, m.ws.n_theta, m.p, grad, linalg::mut_view_of(h)),
              0);
    EXPECT_EQ(iterations, (np + 4) / 5);
  }
}

// The model set at the design's reference point (covariance parameters, then coefficients), which
// it returns.
std::vector<double> set_reference_point(Model& m, const std::string& name) {
  const testing::Columns pts = testing::read_csv("glmm_structured/" + name + "_points.csv");
  std::vector<double> point;
  for (std::size_t j = 0; j < m.ws.n_theta; ++j) point.push_back(pts.at("theta_" + std::to_string(j))[0]);
  for (std::size_t j = 0; j < m.p; ++j) point.push_back(pts.at("beta_" + std::to_string(j))[0]);
  m.set_point(point);
  return point;
}

// A structured model with more rows than the row block streams its dual rows in ranges; the
// Hessian equals the in-memory one (ranges of 64 rows, and of 7, which does not divide n).
TEST(StreamedHessian, EqualsTheInMemoryHessian) {
  for (const char* name : {"crossed_poisson", "nested_poisson", "cloglog_crossed"}) {
    SCOPED_TRACE(name);
    Model m = structured_design(name);
    const std::vector<double> point = set_reference_point(m, name);
    const std::size_t np = point.size();
    std::vector<double> g1(np), g2(np);
    Eigen::MatrixXd h1, h2;
    m.ws.row_block = m.n;
    ASSERT_EQ(m.hessian(g1, h1), 0);
    for (std::size_t block : {std::size_t{64}, std::size_t{7}}) {
      SCOPED_TRACE(block);
      m.ws.row_block = block;
      ASSERT_EQ(m.hessian(g2, h2), 0);
      ASSERT_NE(m.ws.dual_scratch, nullptr);
      const bool streamed = std::visit([](auto& b) { return b.stream != nullptr; }, m.ws.dual_scratch->bufs);
      EXPECT_TRUE(streamed);
      expect_close(h2, h1, 1e-10, "streamed");
      for (std::size_t k = 0; k < np; ++k) EXPECT_NEAR(g2[k], g1[k], 1e-10 * (std::fabs(g1[k]) + 1.0));
    }
  }
}

// In memory, the passes of a canonical pair (Poisson, binomial logit) keep the modes' values and
// take their derivative parts from the plain factor at the modes; the streamed solve still
// iterates Newton steps in duals. Both give one Hessian and gradient, and the pairs with an
// observed-weight system of their own (probit, cloglog) iterate in memory too.
TEST(StructuredHessian, ModesLinearisedAtTheOptimumGiveTheIteratedHessian) {
  const struct {
    const char* name;
    bool linearised;
  } rows[] = {{"crossed_poisson", true}, {"nested_poisson", true}, {"crossed_binary", true},
              {"cbind_slope", true},     {"probit_crossed", false}, {"cloglog_crossed", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Model m = structured_design(r.name);
    const std::vector<double> point = set_reference_point(m, r.name);
    const std::size_t np = point.size();
    std::vector<double> g1(np), g2(np);
    Eigen::MatrixXd h1, h2;
    m.ws.row_block = m.n;
    ASSERT_EQ(m.hessian(g1, h1), 0);
    // The dual modes of the last pass against the modes of the point, value parts bitwise.
    const std::vector<double>& modes = m.ws.dual_scratch->mode_bufs.point_modes;
    const bool kept = std::visit(
        [&](auto& b) {
          for (std::size_t j = 0; j < modes.size(); ++j)
            if (b.pirls.u[j].val != modes[j]) return false;
          return true;
        },
        m.ws.dual_scratch->bufs);
    EXPECT_EQ(kept, r.linearised);
    m.ws.row_block = 16;
    ASSERT_EQ(m.hessian(g2, h2), 0);
    expect_close(h1, h2, 1e-9, "linearised against iterated");
    for (std::size_t k = 0; k < np; ++k) EXPECT_NEAR(g1[k], g2[k], 1e-10 * (std::fabs(g2[k]) + 1.0));
  }
}

// run_assembled_hessian on the first-order dual scratch; 255 on any other.
template <int N>
std::uint8_t hessian_on(derivative::GlmmDualBufs<dual::Dual<N>>& b, const HessianInputs& in,
                        std::span<const double> point, std::span<const double> modes,
                        std::size_t n_theta, std::size_t n_beta, std::span<double> grad,
                        Eigen::MatrixXd& h) {
  return run_assembled_hessian<N>(b, in, point, modes, n_theta, n_beta, grad, linalg::mut_view_of(h));
}
template <class Other>
std::uint8_t hessian_on(Other&, const HessianInputs&, std::span<const double>, std::span<const double>,
                        std::size_t, std::size_t, std::span<double>, Eigen::MatrixXd&) {
  return 255;
}

// A lent plain factor that is no Cholesky factor (a negative diagonal entry in its tail, or in a
// cluster block) sends each pass the iterative way: the Hessian and gradient are still the
// iterated ones, not a solve with the spoiled factor.
TEST(StructuredHessian, SpoiledPlainFactorFallsBackToIterating) {
  for (const int spoil_block : {0, 1}) {
    SCOPED_TRACE(spoil_block != 0 ? "cluster block" : "tail");
    Model m = structured_design("crossed_poisson");
    const std::vector<double> point = set_reference_point(m, "crossed_poisson");
    const std::size_t np = point.size();
    std::vector<double> g_lin(np), g_iter(np), g_bad(np, kNaN);
    Eigen::MatrixXd h_lin, h_iter;
    m.ws.row_block = m.n;
    ASSERT_EQ(m.hessian(g_lin, h_lin), 0);
    m.ws.row_block = 16;
    ASSERT_EQ(m.hessian(g_iter, h_iter), 0);
    m.ws.row_block = m.n;
    ASSERT_EQ(m.hessian(g_lin, h_lin), 0);
    // That call left the plain factor at the modes in the workspace and its scratch in place.
    std::vector<double> blocks = m.ws.structured.blocks, coupling = m.ws.structured.coupling,
                        tail = m.ws.structured.tail;
    // A sign change alone on a column with nothing below the diagonal would solve the same.
    if (spoil_block != 0) {
      blocks[0] = -1.0;
    } else {
      tail[0] = -1.0;
    }
    HessianInputs in;
    in.family = m.ws.family_of();
    in.groupings = &m.ws.groupings;
    in.x = linalg::view_of(m.x);
    in.y = m.y;
    in.shape = m.ws.dispersion;
    in.tolerance = exact_tolerance(m.ws.pirls_tol, in.family);
    in.prior_weights = std::span<const double>(m.ws.prior_weights).first(m.n);
    in.rows_flag = m.ws.has_prior_weights != 0;
    in.cluster_ids = m.g;
    in.slopes = m.ws.z_slopes;
    in.extra_codes = m.extra;
    if (m.ws.offset) in.offset = std::span<const double>(*m.ws.offset);
    in.n = m.n;
    in.pattern = &m.ws.pattern;
    in.plain_blocks = blocks;
    in.plain_coupling = coupling;
    in.plain_tail = tail;
    const std::vector<double> modes = m.ws.dual_scratch->mode_bufs.point_modes;
    Eigen::MatrixXd h_bad = Eigen::MatrixXd::Constant(static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(np), kNaN);
    const std::uint8_t status = std::visit(
        [&](auto& b) { return hessian_on(b, in, point, modes, m.ws.n_theta, m.p, g_bad, h_bad); },
        m.ws.dual_scratch->bufs);
    ASSERT_EQ(status, 0);
    expect_close(h_bad, h_iter, 1e-9, "spoiled factor against iterated");
    for (std::size_t k = 0; k < np; ++k) EXPECT_NEAR(g_bad[k], g_iter[k], 1e-10 * (std::fabs(g_iter[k]) + 1.0));
  }
}

// A gradient output shorter than P receives its own length; a longer one keeps what lies beyond P.
TEST(PackedHessian, GradientOutputOfAnyLength) {
  Model m = simulated_packed(spec::Family::poisson(), 2, 23);
  std::vector<double> full(6), shorter(3, kNaN), longer(9, 5.0);
  Eigen::MatrixXd h(6, 6);
  const auto run = [&](std::span<double> g) {
    return joint_hessian_columns(m.ws, linalg::view_of(m.x), m.y, m.g, m.extra, m.p, m.n, g,
                                 linalg::mut_view_of(h));
  };
  ASSERT_EQ(run(full), 0);
  ASSERT_EQ(run(shorter), 0);
  ASSERT_EQ(run(longer), 0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(shorter[k], full[k]);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(longer[k], full[k]);
  for (std::size_t k = 6; k < 9; ++k) EXPECT_EQ(longer[k], 5.0);
}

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

// The blocked route: a failed re-solve is status 1 with the modes bitwise as they were; a Gamma
// dispersion is folded into the weights and both are put back bitwise; the modes are unchanged
// by a successful call too.
TEST(ExactEntry, BlockedGuardsAndGammaFold) {
  {
    Model m = blocked_design("poisson_slope");
    for (std::size_t k = 0; k < m.ws.pirls.u.size(); ++k) m.ws.pirls.u[k] = 0.001 * static_cast<double>(k % 5);
    const std::vector<double> u0 = m.ws.pirls.u;
    std::vector<double> grad(5, 3.0);
    Eigen::MatrixXd h;
    ASSERT_EQ(m.hessian(grad, h), 0);
    EXPECT_EQ(0, std::memcmp(u0.data(), m.ws.pirls.u.data(), u0.size() * sizeof(double)));
    m.ws.pirls_tol = 0.0;
    std::fill(grad.begin(), grad.end(), 3.0);
    EXPECT_EQ(m.hessian(grad, h), 1);
    EXPECT_EQ(0, std::memcmp(u0.data(), m.ws.pirls.u.data(), u0.size() * sizeof(double)));
    EXPECT_EQ(grad[0], 3.0);
    std::vector<double> g(5);
    EXPECT_FALSE(gradient_f64_with_dev(m.ws, linalg::view_of(m.x), m.y, m.g, m.extra, m.p, m.n, g, std::nullopt));
    EXPECT_EQ(0, std::memcmp(u0.data(), m.ws.pirls.u.data(), u0.size() * sizeof(double)));
  }
  {
    const testing::GlmmDesign& d = testing::glmm_design("gamma_log");
    Model m = blocked_design("gamma_log");
    m.ws.pirls_tol = 1e-12;
    const std::vector<double> w = m.ws.prior_weights;
    const std::size_t np = m.ws.n_theta + m.p;
    std::vector<double> g1(np), g2(np);
    Eigen::MatrixXd h1, h2;
    m.ws.dispersion = 2.0;
    ASSERT_EQ(m.hessian(g1, h1), 0);
    EXPECT_EQ(m.ws.dispersion, 2.0);
    EXPECT_EQ(0, std::memcmp(w.data(), m.ws.prior_weights.data(), w.size() * sizeof(double)));
    for (std::size_t i = 0; i < d.n; ++i) m.ws.prior_weights[i] = w[i] / 2.0;
    m.ws.dispersion = 1.0;
    ASSERT_EQ(m.hessian(g2, h2), 0);
    expect_close(h1, h2, 1e-12, "folded");
  }
}

TEST(ExactEntry, RefusalsGiveStatusTwo) {
  // A structured tail of 501 crossed levels is refused before anything is solved; 500 is not.
  for (const std::uint32_t levels : {501u, 500u}) {
    SCOPED_TRACE(levels);
    const std::size_t n = 2 * levels;
    lmm::ReShape shape;
    shape.primary_levels = 3;
    shape.extra.push_back({0, 0u, levels});
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, {}, {});
    const spec::Family fam = spec::Family::poisson();
    Model m(fam, GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), 1, n, 1,
                                               workspace::kLayoutStructured));
    m.n = n;
    m.p = 1;
    m.x = Eigen::MatrixXd::Ones(static_cast<Eigen::Index>(n), 1);
    m.extra.assign(1, {});
    for (std::size_t i = 0; i < n; ++i) {
      m.g.push_back(static_cast<std::uint32_t>(i % 3));
      m.extra[0].push_back(static_cast<std::uint32_t>(i % levels));
      m.y.push_back(static_cast<double>(i % 4));
    }
    m.ws.extra_codes = m.extra;
    const std::vector<double> point{0.5, 0.4, 0.2};
    m.set_point(point);
    std::vector<double> grad(3, 3.0);
    Eigen::MatrixXd h;
    EXPECT_EQ(m.hessian(grad, h), levels == 501u ? 2 : 0);
    std::vector<double> g(3);
    EXPECT_EQ(gradient_f64_with_dev(m.ws, linalg::view_of(m.x), m.y, m.g, m.extra, m.p, m.n, g, std::nullopt),
              levels == 500u);
  }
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
    Model m = blocked_design("binary_slope", 5);
    std::vector<double> grad(5);
    Eigen::MatrixXd h;
    EXPECT_EQ(m.hessian(grad, h), 2);
  }
}

}  // namespace
}  // namespace veltra::glmm::assembled
