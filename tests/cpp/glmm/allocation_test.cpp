// Objective evaluations of a GLMM allocate nothing: every buffer is sized with the workspace
// (or with the dual scratch) before the first evaluation.
#include <gtest/gtest.h>

#include "common/counting_allocator.h"
#include "family/family.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "glmm/profile_designs.h"
#include "fit/glmm_road.h"
#include "glmm/assemble_models.h"
#include "glmm/grad_search.h"
#include "glmm/deviance/structured.h"

#include <random>

// Eigen takes its buffers (blocking space of matrix solves, temporaries of sparse
// factorisations) from malloc, which the counting operator new does not see: in this program
// malloc, calloc and realloc count too (glibc; not under AddressSanitizer, which supplies its
// own).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
extern "C" {
// These are the entry points of glibc's own heap. The replacements below forward to them, because
// a call to malloc from inside malloc would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
// The tests compare the counter before and after a stretch of work, so it matters whether it moved
// and not by how much. Relaxed order is enough because the counter guards no other data.
void* malloc(std::size_t n) {
  veltra::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
// The product k * n is not formed here, so the check for its overflow stays with glibc.
void* calloc(std::size_t k, std::size_t n) {
  veltra::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(k, n);
}
// This counts even when the block is shrunk or grown in place, so a buffer resized during an
// evaluation shows up although its address may stay the same.
void* realloc(void* p, std::size_t n) {
  veltra::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace veltra::glmm {
namespace {

TEST(GlmmAllocation, LaplaceEvaluationsAllocateNothing) {
  // The designs are loaded, and each workspace is built and given its dispersion, before the
  // counter is read, since that work may allocate.
  const auto designs = testing::load_glmm_designs();
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    auto ws = testing::workspace_for(d);
    const deviance::DevianceData data =
        deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    testing::set_dispersion(ws, d, d.points[0]);
    // No evaluation runs before this reading, so the very first one is held to the rule as well. A
    // buffer that grew on first use would fail here.
    const std::uint64_t before = testing::allocation_count();
    double sum = 0.0;
    for (const auto& pt : d.points) sum += deviance::laplace_deviance(ws, data, pt.params, 0);
    EXPECT_EQ(testing::allocation_count(), before);
    // One infinite or NaN deviance makes the whole sum non-finite, so this checks each evaluation
    // without storing the values.
    EXPECT_TRUE(std::isfinite(sum));
  }
}

// The quadrature objective (q = 1 and 2) reuses the workspace's row index: once the first
// evaluation has sized it, evaluations allocate nothing.
TEST(GlmmAllocation, QuadratureEvaluationsAllocateNothing) {
  for (const auto& d : testing::load_glmm_designs()) {
    if (d.family.tag == spec::FamilyTag::Gaussian) continue;
    SCOPED_TRACE(d.name);
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(d.groups);
    std::vector<std::size_t> slope_cols;
    // With q = 2 the random slope is on column 1 of x. The intercept term is implied and is not
    // listed.
    if (d.q == 2) slope_cols.push_back(1);
    // The 5 asks for five quadrature nodes, where the Laplace tests in this file pass 1.
    auto ws = workspace::GlmmWorkspace::from_groupings(
        lmm::LmmGroupings::from_shape(shape, d.n, slope_cols, {}), d.family.tag_code(),
        d.family.link_code(), d.p, d.n, 5, workspace::kLayoutBlocked);
    ws.prior_weights = d.w;
    ws.has_prior_weights = d.weighted ? 1 : 0;
    if (d.has_offset) ws.offset = d.offset;
    if (d.q == 2) ws.z_slopes = d.slopes;
    testing::set_dispersion(ws, d, d.points[0]);
    const deviance::DevianceData data =
        deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    // This evaluation stays outside the count because it sizes the row index. It still enters the
    // sum, so a non-finite result here fails the test too.
    double sum = deviance::laplace_deviance(ws, data, d.points[0].params, 0);
    const std::uint64_t before = testing::allocation_count();
    for (const auto& pt : d.points) sum += deviance::laplace_deviance(ws, data, pt.params, 0);
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_TRUE(std::isfinite(sum));
    // One cluster per group shows that the row index was filled, so the counted evaluations had it
    // to reuse.
    EXPECT_EQ(ws.agq_rows.n_clusters(), d.groups);
  }
}

// The profiled solves (plain and exact, with the curvature, the trust region and the three
// border routes: p = 1, 5 and 17) work in the workspace's buffers as well.
TEST(GlmmAllocation, ProfiledEvaluationsAllocateNothing) {
  for (const auto& pd : testing::load_profile_designs()) {
    const auto& d = pd.design;
    SCOPED_TRACE(d.name);
    auto ws = testing::workspace_for(d);
    const deviance::DevianceData data =
        deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    const std::uint64_t before = testing::allocation_count();
    double sum = 0.0;
    for (std::uint8_t mode : {1, 2}) {
      // Both modes are handed theta alone, because beta is solved for inside the evaluation.
      for (const auto& pt : pd.points) {
        // The reset makes every solve start from the same beta instead of the one the last solve
        // left behind. Filling in place keeps the buffer's size, so it does not disturb the count.
        std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
        sum += deviance::laplace_deviance(ws, data, pt.theta, mode);
      }
    }
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_TRUE(std::isfinite(sum));
  }
}

// The structured layout (subjects crossed with items) in every beta mode, with the sparse and the
// dense tail: the coupling index, the sparse tail structure and every buffer of the exact profile
// are built with the workspace.
TEST(GlmmAllocation, StructuredEvaluationsAllocateNothing) {
  // Each subject meets each item once, which gives 60 * 12 = 720 rows.
  constexpr std::size_t kSubjects = 60, kItems = 12, n = kSubjects * kItems, p = 2;
  lmm::ReShape shape;
  shape.primary_levels = kSubjects;
  // The extra grouping has no slopes, is not nested and has 12 levels.
  shape.extra.push_back({0, 0, kItems});
  auto ws = workspace::GlmmWorkspace::from_groupings(
      lmm::LmmGroupings::from_shape(shape, n, {}, {}), spec::Family::binomial(spec::BinomialLink::Logit).tag_code(), 0, p,
      n, 1, workspace::kLayoutStructured);
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd x(static_cast<Eigen::Index>(n), 2);
  std::vector<double> y(n), b(kSubjects), c(kItems);
  std::vector<std::uint32_t> subject(n), item(n);
  for (double& v : b) v = normal(rng);
  for (double& v : c) v = 0.5 * normal(rng);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows run through the items within a subject: row 25 is subject 25 / 12 = 2 and item 25 % 12
    // = 1.
    subject[i] = static_cast<std::uint32_t>(i / kItems);
    item[i] = static_cast<std::uint32_t>(i % kItems);
    x(static_cast<Eigen::Index>(i), 0) = 1.0;
    x(static_cast<Eigen::Index>(i), 1) = normal(rng);
    const double eta = -0.3 + 0.8 * x(static_cast<Eigen::Index>(i), 1) + b[subject[i]] + c[item[i]];
    y[i] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0;
  }
  // The codes must be in the workspace before the pattern is prepared, since the call below reads
  // them from there.
  ws.extra_codes = {item};
  workspace::prepare_structured_pattern(ws.pattern, ws.groupings, ws.extra_codes, subject, n);
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(x), y, subject);
  // Two theta values come first, then two beta values. Mode 0 takes all four, and the profiled
  // modes take a view of the first two.
  const std::vector<double> point = {0.9, 0.4, -0.2, 0.7};
  const std::uint64_t before = testing::allocation_count();
  double sum = 0.0;
  for (bool dense : {false, true}) {
    // The switch is flipped on a workspace that is already built, inside the counted stretch, so
    // the buffers of both tails have to exist by then. The two loops make 2 * 3 = 6 evaluations.
    ws.pattern.dense_tail = dense;
    for (std::uint8_t mode : {0, 1, 2}) {
      std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
      sum += deviance::laplace_deviance(ws, data, mode == 0 ? std::span<const double>(point)
                                                            : std::span<const double>(point).first(2),
                                        mode);
    }
  }
  EXPECT_EQ(testing::allocation_count(), before);
  EXPECT_TRUE(std::isfinite(sum));
}

// The packed-row layout: a Poisson y ~ x + (1 + x | g) + (1 + x | h) on crossed levels, in the
// sparse form (G x H = 100 x 60, 320 modes) and the dense one (40 x 30, 140 modes). Once the
// layout is built, plain and profiled evaluations (a factorisation and solves per Newton step,
// the border of the profiled fixed effects) allocate nothing.
TEST(GlmmAllocation, PackedEvaluationsAllocateNothing) {
  // The last field is the form the layout is expected to choose for these sizes. It is checked
  // below and not passed to the builder.
  struct Case {
    std::size_t n, groups, levels;
    bool sparse;
  };
  for (const Case c : {Case{3000, 100, 60, true}, Case{1200, 40, 30, false}}) {
    SCOPED_TRACE(c.sparse);
    std::mt19937_64 rng(31);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd x(static_cast<Eigen::Index>(c.n), 2);
    std::vector<double> y(c.n), slopes;
    std::vector<std::uint32_t> g(c.n);
    std::vector<std::vector<std::uint32_t>> h(1, std::vector<std::uint32_t>(c.n));
    for (std::size_t i = 0; i < c.n; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      g[i] = static_cast<std::uint32_t>(i % c.groups);
      // The term i / c.groups spreads each group over many levels. In the first case the rows of a
      // group are 100 apart, so its level moves by 701 % 60 = 41 each time, and its 30 rows meet
      // 30 different levels. Without the term the step would be 700 % 60 = 40, and the group would
      // meet just three.
      h[0][i] = static_cast<std::uint32_t>((i * 7 + i / c.groups) % c.levels);
      x(r, 0) = 1.0;
      x(r, 1) = normal(rng);
      // Each row holds two slope values, one for g and one for h. They are equal because both
      // groupings have their slope on column 1 of x.
      slopes.insert(slopes.end(), {x(r, 1), x(r, 1)});
      // Sines and cosines of the level codes stand in for random effects, which keeps them within
      // 0.3 of zero and the Poisson means moderate.
      const double eta = 0.3 + 0.4 * x(r, 1) + 0.3 * std::sin(3.0 * g[i]) + 0.3 * std::cos(h[0][i]);
      y[i] = std::poisson_distribution<int>(std::exp(eta))(rng);
    }
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(c.groups);
    shape.extra.push_back({1, 0, static_cast<std::uint32_t>(c.levels)});
    const std::vector<std::size_t> slope_col{1};
    const std::vector<std::vector<std::size_t>> extra_slopes{slope_col};
    auto ws = workspace::GlmmWorkspace::from_groupings(
        lmm::LmmGroupings::from_shape(shape, c.n, slope_col, extra_slopes), spec::Family::poisson().tag_code(),
        spec::Family::poisson().link_code(), 2, c.n, 1, workspace::kLayoutPacked);
    ws.z_slopes = slopes;
    pirls::packed::build_packed_layout(ws.packed, ws.groupings, g, h, c.n);
    // If the rule that picks the form changed, both cases could land on the same one and the other
    // would go unmeasured. This stops the test in that event.
    ASSERT_EQ(ws.packed.sparse != nullptr, c.sparse);
    const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(x), y, g);
    // Each point has eight values: three theta for the intercept and slope of g, three for those
    // of h, and two beta.
    const std::vector<std::vector<double>> points{{0.6, -0.1, 0.3, 0.5, 0.1, 0.2, 0.3, 0.4},
                                                  {0.5, 0.0, 0.2, 0.4, 0.05, 0.25, 0.2, 0.5}};
    const std::uint64_t before = testing::allocation_count();
    double sum = 0.0;
    for (std::uint8_t mode : {0, 1}) {
      for (const auto& pt : points) {
        std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
        sum += deviance::laplace_deviance(ws, data, pt, mode);
      }
    }
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_TRUE(std::isfinite(sum));
  }
}

TEST(GlmmAllocation, DualEvaluationsAllocateNothing) {
  const auto designs = testing::load_glmm_designs();
  for (const auto& d : designs) {
    if (d.name != "binary_probit" && d.name != "poisson_slope") continue;
    SCOPED_TRACE(d.name);
    using H = dual::HyperDual<5>;
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(d.groups);
    std::vector<std::size_t> slopes;
    if (d.q == 2) slopes.push_back(1);
    const lmm::LmmGroupings g = lmm::LmmGroupings::from_shape(shape, d.n, slopes, {});
    deviance::BlockedInputs in;
    in.family = d.family;
    in.groupings = &g;
    in.tolerance = 1e-9;
    in.slopes = d.slopes;
    in.x = linalg::view_of(d.x);
    in.y = d.y;
    in.prior_weights = d.w;
    in.cluster_ids = d.g;
    in.n = d.n;
    // The scratch and the step are built over the dual type before the count. The evaluation
    // receives both from outside, so it has no need to make its own.
    auto scratch = workspace::PirlsScratch<H>::for_shape(d.n, d.groups * d.q, d.q, d.groups, 1);
    auto step = pirls::DualStep<H>::blocked(d.groups, d.q, 3, family::exact_curvature_differs(d.family));
    std::vector<H> params, beta;
    for (std::size_t k = 0; k < d.points[0].params.size(); ++k) {
      // Parameter k is seeded in derivative direction k. The type has five directions, so a design
      // used here may have at most five parameters.
      params.push_back(scalar::variable<H>(d.points[0].params[k], k));
    }
    // Beta is copied from the tail of the seeded parameters, so it carries their derivative
    // directions too. The evaluation below holds it fixed.
    beta.assign(params.begin() + static_cast<std::ptrdiff_t>(d.n_theta), params.end());
    const std::uint64_t before = testing::allocation_count();
    const auto r = deviance::blocked_laplace_deviance<H>(in, params, beta, scratch, &step,
                                                         pirls::BetaStep::held(), {});
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_TRUE(r.converged);
  }
}

// The gradient search builds its assembly buffers once per shape and then assembles without
// allocating, for both layouts.
TEST(ExactGradientFit, GradientsAllocateNothingAfterTheFirst) {
  for (const char* name : {"binary_slope", "crossed_poisson"}) {
    SCOPED_TRACE(name);
    const bool structured = std::string(name) == "crossed_poisson";
    const testing::AsmModel m = structured ? testing::structured_model(name) : testing::blocked_model("glmm_deviance", name);
    auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
        m.groupings, m.family.tag_code(), m.family.link_code(), m.p, m.n, 1,
        structured ? glmm::workspace::kLayoutStructured : glmm::workspace::kLayoutBlocked);
    ws.prior_weights = m.w;
    if (m.q >= 2) ws.z_slopes = m.slopes;
    fit::FitOptions options = fit::FitOptions::for_design(m.p);
    fit::glmm_road::prep_glmm_design(ws, m.n, options, m.cluster, m.codes);
    const glmm::deviance::DevianceData data =
        glmm::deviance::deviance_data(ws, linalg::view_of(m.x), m.y, m.cluster);
    std::vector<double> failed;
    // Room for 64 entries is taken now, so that appending to this list during the counted stretch
    // would not by itself allocate.
    failed.reserve(64);
    glmm::GradSearch search(ws, data, false, 1.0, 0.0, failed);
    const testing::Columns pts = testing::read_csv((structured ? "glmm_structured/" : "glmm_deviance/") + m.name + "_points.csv");
    std::vector<double> x;
    // Index 1 is the second row of the points file. Theta goes in first and beta after it, the
    // order in which the search reads its vector.
    for (std::size_t j = 0; j < m.n_theta(); ++j) x.push_back(pts.at("theta_" + std::to_string(j))[1]);
    for (std::size_t j = 0; j < m.p; ++j) x.push_back(pts.at("beta_" + std::to_string(j))[1]);
    std::vector<double> g(x.size());
    ASSERT_TRUE(search.evaluate(x).first);
    // The call takes no point of its own: it works from the state the evaluation just before it
    // left, so the two must stay in this order.
    ASSERT_TRUE(search.gradient(g));
    ASSERT_TRUE(ws.assembly.has_value());
    // The address of the gradient buffer is kept to show at the end that the assembly was reused
    // and not built again.
    const auto* kept = ws.assembly->grad.data();
    // The exact gradient at the point, through the search.
    const std::vector<double> want = testing::gradient_at(m, x, 1e-9);
    // The tolerance is 1e-6 absolute for components up to 1 in size and relative above that: a
    // component of 50 may differ by 5e-5.
    for (std::size_t j = 0; j < x.size(); ++j) EXPECT_NEAR(g[j], want[j], 1e-6 * std::max(1.0, std::abs(want[j])));
    // Moving the first theta by one percent makes the second round work at a new point, so a
    // result remembered for the old one cannot pass for it.
    x[0] *= 1.01;
    const std::uint64_t before = testing::allocation_count();
    // These assertions sit inside the counted stretch, which works because a passing check builds
    // no message.
    ASSERT_TRUE(search.evaluate(x).first);
    ASSERT_TRUE(search.gradient(g));
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_EQ(ws.assembly->grad.data(), kept);
  }
}

}  // namespace
}  // namespace veltra::glmm
