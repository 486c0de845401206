// Objective evaluations of a GLMM allocate nothing: every buffer is sized with the workspace
// (or with the dual scratch) before the first evaluation.
#include <gtest/gtest.h>

#include "common/counting_allocator.h"
#include "family/family.h"
#include "glmm/glmm_designs.h"
#include "glmm/laplace_deviance.h"
#include "glmm/profile_designs.h"
#include "fit/glmm_road.h"
#include "glmm/assemble_models.h"
#include "glmm/grad_search.h"

namespace veltra::glmm {
namespace {

TEST(GlmmAllocation, LaplaceEvaluationsAllocateNothing) {
  const auto designs = testing::load_glmm_designs();
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    auto ws = testing::workspace_for(d);
    const deviance::DevianceData data =
        deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    testing::set_dispersion(ws, d, d.points[0]);
    const std::uint64_t before = testing::allocation_count();
    double sum = 0.0;
    for (const auto& pt : d.points) sum += deviance::laplace_deviance(ws, data, pt.params, 0);
    EXPECT_EQ(testing::allocation_count(), before);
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
    if (d.q == 2) slope_cols.push_back(1);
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
    double sum = deviance::laplace_deviance(ws, data, d.points[0].params, 0);
    const std::uint64_t before = testing::allocation_count();
    for (const auto& pt : d.points) sum += deviance::laplace_deviance(ws, data, pt.params, 0);
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_TRUE(std::isfinite(sum));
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
      for (const auto& pt : pd.points) {
        std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
        sum += deviance::laplace_deviance(ws, data, pt.theta, mode);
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
    auto scratch = workspace::PirlsScratch<H>::for_shape(d.n, d.groups * d.q, d.q, d.groups, 1);
    auto step = pirls::DualStep<H>::blocked(d.groups, d.q, 3, family::exact_curvature_differs(d.family));
    std::vector<H> params, beta;
    for (std::size_t k = 0; k < d.points[0].params.size(); ++k) {
      params.push_back(scalar::variable<H>(d.points[0].params[k], k));
    }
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
    failed.reserve(64);
    glmm::GradSearch search(ws, data, false, 1.0, 0.0, failed);
    const testing::Columns pts = testing::read_csv((structured ? "glmm_structured/" : "glmm_deviance/") + m.name + "_points.csv");
    std::vector<double> x;
    for (std::size_t j = 0; j < m.n_theta(); ++j) x.push_back(pts.at("theta_" + std::to_string(j))[1]);
    for (std::size_t j = 0; j < m.p; ++j) x.push_back(pts.at("beta_" + std::to_string(j))[1]);
    std::vector<double> g(x.size());
    ASSERT_TRUE(search.evaluate(x).first);
    ASSERT_TRUE(search.gradient(g));
    ASSERT_TRUE(ws.assembly.has_value());
    const auto* kept = ws.assembly->grad.data();
    // The exact gradient at the point, through the search.
    const std::vector<double> want = testing::gradient_at(m, x, 1e-9);
    for (std::size_t j = 0; j < x.size(); ++j) EXPECT_NEAR(g[j], want[j], 1e-6 * std::max(1.0, std::abs(want[j])));
    x[0] *= 1.01;
    const std::uint64_t before = testing::allocation_count();
    ASSERT_TRUE(search.evaluate(x).first);
    ASSERT_TRUE(search.gradient(g));
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_EQ(ws.assembly->grad.data(), kept);
  }
}

}  // namespace
}  // namespace veltra::glmm
