// The GLMM workspace: layout choice, parameter vectors and bounds, profile mode and optimizer
// settings, buffer shapes, and the small utilities of the workspace module.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dual/dual.h"
#include "fault.h"
#include "glmm/workspace/scratch.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::workspace {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

spec::Grouping crossed(std::uint32_t levels, std::size_t slopes = 0) {
  spec::Grouping g;
  g.levels = levels;
  g.relation = spec::Relation::Crossed;
  for (std::size_t k = 0; k < slopes; ++k) g.slopes.push_back(static_cast<std::uint32_t>(k));
  return g;
}

spec::Grouping nested(std::uint32_t levels) {
  spec::Grouping g;
  g.levels = levels;
  g.relation = spec::Relation::NestedWithin;
  return g;
}

// A model with q - 1 primary slopes and the given extra groupings, 10 primary levels.
GlmmWorkspace build(spec::Family family, std::size_t q, std::vector<spec::Grouping> extra,
                    std::size_t p = 2, std::uint8_t nagq = 1, std::size_t n = 40) {
  spec::ModelSpec model;
  model.family = family;
  spec::ReStructure re;
  re.primary_levels = 10;
  std::vector<std::size_t> primary;
  for (std::size_t k = 1; k < q; ++k) {
    re.primary_slopes.push_back(static_cast<std::uint32_t>(k));
    primary.push_back(0);
  }
  std::vector<std::vector<std::size_t>> extra_slopes;
  for (const auto& g : extra) extra_slopes.emplace_back(g.slopes.size(), 0);
  re.extra_groupings = std::move(extra);
  model.re = re;
  return GlmmWorkspace::for_cluster_spec_ext(p, model, n, primary, extra_slopes, nagq);
}

const spec::Family kPoisson = spec::Family::poisson();
const spec::Family kLogit = spec::Family::binomial(spec::BinomialLink::Logit);

TEST(GlmmLayout, TableOfStructures) {
  struct Case {
    const char* name;
    std::size_t q;
    std::vector<spec::Grouping> extra;
    std::uint8_t layout;
  };
  const std::vector<Case> cases = {
      {"q = 8, no extra grouping", 8, {}, kLayoutBlocked},
      {"q = 9", 9, {}, kLayoutPacked},
      {"six crossed groupings, 500 levels",
       1,
       {crossed(100), crossed(100), crossed(100), crossed(100), crossed(50), crossed(50)},
       kLayoutStructured},
      {"six crossed groupings, 501 levels",
       1,
       {crossed(100), crossed(100), crossed(100), crossed(100), crossed(50), crossed(51)},
       kLayoutPacked},
      {"seven extra groupings", 1, std::vector<spec::Grouping>(7, crossed(2)), kLayoutPacked},
      {"an extra grouping with a slope", 1, {crossed(5, 1)}, kLayoutPacked},
      {"nested, q + np = 8", 2, {nested(6)}, kLayoutStructured},
      {"nested, q + np = 9", 2, {nested(7)}, kLayoutPacked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GlmmWorkspace ws = build(kLogit, c.q, c.extra, 2, 5);
    EXPECT_EQ(ws.layout, c.layout);
    // Quadrature is forced off for packed rows only.
    EXPECT_EQ(ws.nagq, c.layout == kLayoutPacked ? 1 : 5);
    EXPECT_EQ(ws.packed.stride == 0, c.layout != kLayoutPacked);
  }
}

TEST(GlmmLayout, ProfileModeSwitchesAndTrustRadius) {
  struct Case {
    const char* name;
    GlmmWorkspace ws;
    std::uint8_t profile_mode;
    bool grad;
    double rhobeg;
  };
  const auto packed_direct = [](std::size_t p, std::size_t n_extra) {
    lmm::ReShape shape;
    shape.primary_levels = 10;
    for (std::size_t k = 0; k < n_extra; ++k) shape.extra.push_back({0, 0, 3});
    return GlmmWorkspace::from_groupings(lmm::LmmGroupings::from_shape(shape, 40, {}, {}), 1, 0, p,
                                         40, 1, kLayoutPacked);
  };
  const auto structured_tail = [](std::uint32_t levels) {
    lmm::ReShape shape;
    shape.primary_levels = 10;
    shape.extra.push_back({0, 0, levels});
    return GlmmWorkspace::from_groupings(lmm::LmmGroupings::from_shape(shape, 40, {}, {}), 1, 0, 2,
                                         40, 1, kLayoutStructured);
  };
  std::vector<Case> cases;
  cases.push_back({"Poisson (1 | g), Laplace", build(kPoisson, 1, {}), 2, false, 0.03});
  cases.push_back({"Poisson (1 + x | g), Laplace", build(kPoisson, 2, {}), 2, true, 0.03});
  cases.push_back({"Poisson (1 | g), nagq 7", build(kPoisson, 1, {}, 2, 7), 0, true, 0.2});
  cases.push_back({"cloglog (1 | g), nagq 7",
                   build(spec::Family::binomial(spec::BinomialLink::Cloglog), 1, {}, 2, 7), 0,
                   false, 0.2});
  cases.push_back({"negative binomial (1 + x | g), Laplace",
                   build(spec::Family::negative_binomial(), 2, {}), 2, false, 0.03});
  cases.push_back({"(1 + x | g), nagq 5", build(kPoisson, 2, {}, 2, 5), 0, false, 0.2});
  // The structured layout takes the blocked layout's rows: the exact profile, and the gradient
  // search for a binomial model with its two covariance parameters while its crossed tail has
  // at most 500 columns.
  cases.push_back({"structured, tail 500", structured_tail(500), 2, true, 0.03});
  cases.push_back({"structured, tail 501", structured_tail(501), 2, false, 0.03});
  cases.push_back({"packed, p = 5", packed_direct(5, 1), 1, false, 0.03});
  cases.push_back({"packed, p = 4, n_theta = 2", packed_direct(4, 1), 0, false, 0.2});
  cases.push_back({"packed, extra slope", build(kLogit, 1, {crossed(5, 1)}), 1, false, 0.03});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ws.profile_mode, c.profile_mode);
    EXPECT_EQ(c.ws.grad_search_cold, c.grad);
    EXPECT_EQ(c.ws.grad_search_warm, c.grad);
    EXPECT_EQ(c.ws.joint_config.rhobeg, c.rhobeg);
    EXPECT_EQ(c.ws.theta_config.rhobeg, 0.2);
    EXPECT_EQ(c.ws.joint_config.rhoend, 3e-6);
    EXPECT_EQ(c.ws.joint_config.target, -kInf);
  }
}

TEST(GlmmLayout, ParameterVectorsAndBounds) {
  const spec::Family gamma = spec::Family::gamma(spec::GammaLink::Log);
  const GlmmWorkspace g = build(gamma, 2, {}, 3);  // n_theta 3, p 3
  ASSERT_EQ(g.params.size(), 7u);
  EXPECT_EQ(g.params, (std::vector<double>{1, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(g.lower[0], -1000.0);
  EXPECT_EQ(g.upper[2], 1000.0);
  EXPECT_EQ(g.lower[4], -kInf);
  EXPECT_EQ(g.upper[5], kInf);
  EXPECT_EQ(g.lower[6], -13.815510557964274);
  EXPECT_EQ(g.upper[6], 13.815510557964274);
  EXPECT_EQ(g.theta_params, (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(g.theta_lower.back(), -13.815510557964274);
  EXPECT_EQ(g.saved_params.size(), 7u);
  EXPECT_EQ(g.beta_scale.eval_buf.size(), 7u);

  const GlmmWorkspace nb = build(spec::Family::negative_binomial(), 1, {}, 2);
  ASSERT_EQ(nb.params.size(), 4u);
  EXPECT_EQ(nb.lower[3], -6.907755278982137);
  EXPECT_EQ(nb.upper[3], 9.210340371976184);
  EXPECT_EQ(nb.theta_upper, (std::vector<double>{1000.0, 9.210340371976184}));

  for (const spec::Family f : {kLogit, kPoisson, spec::Family::inverse_gaussian(spec::InverseGaussianLink::Log)}) {
    const GlmmWorkspace w = build(f, 1, {}, 2);
    EXPECT_EQ(w.params.size(), 3u);
    EXPECT_EQ(w.theta_params.size(), 1u);
  }
}

TEST(GlmmLayout, InterpolationPoints) {
  // N = 4 (Gamma, n_theta 1, p 2): 2N + 1.
  EXPECT_EQ(build(spec::Family::gamma(spec::GammaLink::Log), 1, {}, 2).joint_config.npt, 9u);
  // m = 1 .. 5: 3, 5, 6, 7, 9.
  const spec::Family gamma = spec::Family::gamma(spec::GammaLink::Log);
  EXPECT_EQ(build(kPoisson, 1, {}).theta_config.npt, 3u);
  EXPECT_EQ(build(gamma, 1, {}).theta_config.npt, 5u);
  EXPECT_EQ(build(kPoisson, 2, {}).theta_config.npt, 6u);
  EXPECT_EQ(build(gamma, 2, {}).theta_config.npt, 7u);
  EXPECT_EQ(build(gamma, 2, {crossed(4)}).theta_config.npt, 9u);
}

TEST(GlmmLayout, BuffersAreSizedForTheShape) {
  const GlmmWorkspace ws = build(kPoisson, 2, {}, 3, 1, 40);  // G 10, q 2, nu 20
  EXPECT_EQ(ws.n_modes, 20u);
  EXPECT_EQ(ws.pirls.eta.size(), 40u);
  EXPECT_EQ(ws.pirls.zl_rows.size(), 80u);
  EXPECT_EQ(ws.pirls.u.size(), 20u);
  EXPECT_EQ(ws.pirls.blocks.size(), 40u);
  EXPECT_EQ(ws.pirls.x_rows.size(), 120u);
  EXPECT_EQ(ws.pirls.border_rows.size(), 60u);
  EXPECT_TRUE(std::isnan(ws.pirls.last_pdev));
  EXPECT_EQ(ws.z_slopes.size(), 40u);
  EXPECT_EQ(ws.prior_weights, std::vector<double>(40, 1.0));
  EXPECT_EQ(ws.schur_rows.rows(), 40);
  EXPECT_EQ(ws.schur_rows.cols(), 3);
  EXPECT_TRUE(ws.inference.theta_cov.array().isNaN().all());
  EXPECT_EQ(ws.inference.theta_cov.rows(), 3);
  // Exact profile: the row-sized lists only with profile mode 2.
  EXPECT_EQ(ws.profile_mode, 2);
  EXPECT_EQ(ws.exact_profile.leverages.size(), 40u);
  EXPECT_EQ(build(kPoisson, 1, {}, 2, 5).exact_profile.leverages.size(), 1u);
  EXPECT_EQ(ws.unconverged_solves, 0u);
  EXPECT_EQ(ws.row_block, 4096u);
  EXPECT_EQ(ws.last_stage.code, 255);
}

TEST(GlmmLayout, PackedScratchForPackedRowsOnly) {
  const GlmmWorkspace ws = build(kLogit, 1, {crossed(5, 1)}, 2, 1, 12);
  EXPECT_EQ(ws.layout, kLayoutPacked);
  EXPECT_EQ(ws.packed.stride, 3u);  // q 1 + the extra block of 2
  EXPECT_EQ(ws.packed.cols.size(), 36u);
  EXPECT_EQ(ws.packed.cols[0], std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(ws.packed.lambda_values.size(), 5u);
  EXPECT_EQ(ws.packed.lambda_offsets, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(ws.pirls.x_rows.empty());

  PackedScratch unused = PackedScratch::unused();
  EXPECT_TRUE(unused.cols.empty() && unused.m_vals.empty() && unused.lambda_values.empty());
  EXPECT_EQ(unused.system.size(), 0);
  EXPECT_EQ(unused.factor_mem.size(), 8u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(unused.factor_mem.data()) % 64, 0u);
}

TEST(GlmmLayout, SlopeCarryingExtraGroupingIsRefusedByTheBlockedKernels) {
  lmm::ReShape shape;
  shape.primary_levels = 4;
  shape.extra.push_back({1, 0, 3});
  lmm::LmmGroupings g = lmm::LmmGroupings::from_shape(shape, 10, {}, {});
  try {
    (void)GlmmWorkspace::from_groupings(std::move(g), 1, 0, 2, 10, 1, kLayoutStructured);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "blocked and structured GLMM kernels cannot fit a slope-carrying extra grouping");
  }
}

TEST(GlmmScratch, ForShapeLengths) {
  using D = dual::Dual<4>;
  const auto a = PirlsScratch<D>::for_shape(0, 0, 1, 0, 1);
  EXPECT_TRUE(a.eta.empty() && a.mu.empty() && a.zl_rows.empty());
  EXPECT_EQ(a.u.size(), 1u);
  EXPECT_EQ(a.rhs.size(), 1u);
  EXPECT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.agq_work.size(), 1u);
  EXPECT_TRUE(std::isnan(a.last_pdev));
  const auto b = PirlsScratch<dual::HyperDual<5>>::for_shape(7, 8, 2, 4, 3);
  EXPECT_EQ(b.agq_work.size(), 35u);  // 3 * 3^2 + 2 * 4
  EXPECT_EQ(b.zl_rows.size(), 14u);
  EXPECT_EQ(b.blocks.size(), 16u);
  EXPECT_TRUE(b.x_rows.empty() && b.border_rows.empty() && b.agq_values.empty() &&
              b.agq_clusters.empty());
  EXPECT_EQ(b.eta[3].val, 0.0);
  EXPECT_EQ(b.u[2].hess[9], 0.0);
  EXPECT_EQ(PirlsScratch<D>::for_shape(3, 5, 1, 5, 1).agq_work.size(), 35u);  // 7g
}

TEST(GlmmScratch, TailComponents) {
  std::vector<std::uint32_t> comp(5), start(6), members(5);
  const std::vector<std::uint32_t> ids = {3, 1, 4, 3};
  const std::vector<std::uint32_t> lists = {0, 2, 4};
  EXPECT_EQ(tail_components(ids, lists, 5, comp, start, members), 3u);
  EXPECT_EQ(comp, (std::vector<std::uint32_t>{0, 1, 2, 1, 1}));
  EXPECT_EQ(std::vector<std::uint32_t>(start.begin(), start.begin() + 4),
            (std::vector<std::uint32_t>{0, 1, 4, 5}));
  EXPECT_EQ(members, (std::vector<std::uint32_t>{0, 1, 3, 4, 2}));

  // No list of two or more entries: every column its own component.
  const std::vector<std::uint32_t> singles = {2, 0};
  const std::vector<std::uint32_t> single_lists = {0, 1, 1, 2};
  EXPECT_EQ(tail_components(singles, single_lists, 4, comp, start, members), 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(comp.begin(), comp.begin() + 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(start.begin(), start.begin() + 5), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  std::vector<std::uint32_t> short_start(2);
  EXPECT_THROW(tail_components(singles, single_lists, 4, comp, short_start, members), Fault);
}

TEST(GlmmScratch, BlockSolve) {
  // k = 0: nothing read or written.
  glmm_block_solve<double>({}, 0, {});
  // k = 1: two successive divisions.
  std::vector<double> b1 = {1.0};
  glmm_block_solve<double>(std::vector<double>{3.0}, 1, b1);
  EXPECT_EQ(b1[0], (1.0 / 3.0) / 3.0);
  // A 3 x 3 factor with junk above the diagonal, and a right-hand side longer than k.
  const std::vector<double> clean = {2.0, 0.0, 0.0, 0.5, 1.5, 0.0, -0.25, 0.75, 1.25};
  std::vector<double> junk = clean;
  junk[1] = 99.0;
  junk[2] = std::numeric_limits<double>::quiet_NaN();
  junk[5] = -7.0;
  std::vector<double> x1 = {1.0, -2.0, 0.5, 42.0}, x2 = x1;
  glmm_block_solve<double>(clean, 3, x1);
  glmm_block_solve<double>(junk, 3, x2);
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(x1[3], 42.0);
  // L L' x = b.
  const auto l = [&](int i, int j) { return j <= i ? clean[i * 3 + j] : 0.0; };
  const std::vector<double> b = {1.0, -2.0, 0.5};
  for (int i = 0; i < 3; ++i) {
    double s = 0.0;
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) s += l(i, k) * l(j, k) * x1[j];
    EXPECT_NEAR(s, b[i], 1e-14);
  }
  // A zero pivot gives non-finite entries, no fault; a short factor is a fault.
  std::vector<double> z = {1.0};
  glmm_block_solve<double>(std::vector<double>{0.0}, 1, z);
  EXPECT_FALSE(std::isfinite(z[0]));
  std::vector<double> two = {1.0, 1.0};
  EXPECT_THROW(glmm_block_solve<double>(std::vector<double>{1.0, 0.0, 1.0}, 2, two), Fault);
  // Over Dual: a constant factor acts linearly on the derivative parts.
  using D = dual::Dual<4>;
  std::vector<D> fd = {D(2.0)};
  std::vector<D> bd = {scalar::variable<D>(4.0, 1)};
  glmm_block_solve<D>(fd, 1, bd);
  EXPECT_EQ(bd[0].val, 1.0);
  EXPECT_EQ(bd[0].grad[1], 0.25);
}

TEST(GlmmScratch, PackedThetaDerivativeAndSlopeCopy) {
  lmm::ReShape shape;
  shape.primary_levels = 2;
  lmm::LmmGroupings g = lmm::LmmGroupings::from_shape(shape, 3, std::vector<std::size_t>{1}, {});
  const std::vector<double> slopes = {0.5, -1.5, 2.5};
  const std::vector<std::uint32_t> cluster = {0, 1, 1};
  std::vector<double> buf(2), extra(6, 7.0);
  const std::vector<double> theta = {1.0, 0.2, 0.8};
  const std::vector<std::vector<double>> expected = {{1.0, 0.0}, {-1.5, 0.0}, {0.0, -1.5}};
  for (std::size_t a = 0; a < 3; ++a) {
    packed_m_theta_deriv(g, a, theta, true, slopes, {}, cluster, 1, buf, extra);
    EXPECT_EQ(buf, expected[a]);
  }
  EXPECT_EQ(extra, std::vector<double>(6, 7.0));  // no extra grouping takes a slot

  // The slope values of every row, q - 1 per row.
  const Eigen::MatrixXd m = (Eigen::MatrixXd(3, 2) << 1, 0.5, 1, -1.5, 1, 2.5).finished();
  std::vector<double> dest(3, 0.0);
  fill_z_f64(g, linalg::view_of(m), dest, 3);
  EXPECT_EQ(dest, slopes);
}

TEST(GlmmScratch, NeutralBetaScale) {
  const BetaScale s = BetaScale::make(3, 6);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.scale, std::vector<double>(3, 1.0));
  EXPECT_EQ(s.set_work, std::vector<double>(3, 0.0));
  EXPECT_EQ(s.eval_buf.size(), 6u);
  EXPECT_TRUE(s.qr.is_identity);
  EXPECT_EQ(s.qr.dim(), 3u);
}

}  // namespace
}  // namespace veltra::glmm::workspace

namespace veltra::glmm::workspace {
namespace {

// The scale from a fixed-effect information factor: the strict upper triangle of the factor is
// cleared in every case; a factor that cannot scale, or a total weight that is not positive,
// leaves the scaling disabled rather than the scale of the previous call in force.
TEST(GlmmBetaScale, SetInfoEdgeCases) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double diag1;  // L(1, 1)
    double total;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"clean factor", 0.5, 4.0, true},
      {"zero total weight", 0.5, 0.0, false},
      {"negative total weight", 0.5, -1.0, false},
      {"NaN total weight", 0.5, kNaN, false},
      {"total weight past the largest double", 0.5, 1e308 + 1e308, false},
      {"zero diagonal", 0.0, 4.0, false},
      {"NaN diagonal", kNaN, 4.0, false},
      {"infinite diagonal", kInf, 4.0, false},
  };
  // L lower triangular with 9 in every entry above the diagonal (what a solve may leave there).
  const auto factor = [](double diag1) {
    Eigen::MatrixXd l(3, 3);
    l << 2.0, 9.0, 9.0, 0.4, diag1, 9.0, -1.0, 0.3, 1.5;
    return l;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BetaScale s = BetaScale::make(3, 6);
    // An earlier scale in force, from another factor.
    Eigen::MatrixXd earlier = factor(3.0);
    ASSERT_TRUE(s.set_info(linalg::mut_view_of(earlier), 9.0));
    ASSERT_TRUE(s.enabled);
    Eigen::MatrixXd l = factor(c.diag1);
    EXPECT_EQ(s.set_info(linalg::mut_view_of(l), c.total), c.enabled);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(l(0, 1), 0.0);
    EXPECT_EQ(l(0, 2), 0.0);
    EXPECT_EQ(l(1, 2), 0.0);
    std::vector<double> v = {1.0, -2.0, 0.5};
    const std::vector<double> before = v;
    s.to_search(v);
    if (!c.enabled) {
      EXPECT_EQ(v, before);  // disabled: the search coordinates are the fixed effects
      if (c.total > 0.0 && std::isfinite(c.total)) {
        EXPECT_TRUE(s.qr.is_identity);
        for (Eigen::Index k = 0; k < 3; ++k) EXPECT_EQ(s.qr.col_scale(k), 1.0);
      }
      continue;
    }
    // d_k = L_kk, U = the rows of L' over their diagonal, s = d / sqrt(W): z'z W = beta' L L' beta.
    for (Eigen::Index k = 0; k < 3; ++k) {
      EXPECT_EQ(s.qr.col_scale(k), l(k, k));
      for (Eigen::Index j = k + 1; j < 3; ++j) EXPECT_DOUBLE_EQ(s.qr.unit_r(k, j), l(j, k) / l(k, k));
    }
    const Eigen::Map<const Eigen::VectorXd> beta(before.data(), 3);
    const Eigen::Map<const Eigen::VectorXd> z(v.data(), 3);
    const Eigen::MatrixXd info = l * l.transpose();
    EXPECT_NEAR(c.total * z.squaredNorm(), beta.dot(info * beta), 1e-12);
  }
}

// Two rows of weight 1e308 sum to W = +inf while the rows themselves fold into a finite factor
// (sqrt(1e308) x stays finite for |x| < 1): a scale turned on there is s = d / sqrt(W) = 0, and
// the way back divides by it. Both builds leave the scaling off, and the fixed effects are their
// own search coordinates.
TEST(GlmmBetaScale, InfiniteTotalWeightLeavesTheScalingOff) {
  Eigen::MatrixXd x(2, 2);
  x << 0.5, 0.25, 0.5, -0.5;
  const std::vector<double> w{1e308, 1e308};
  BetaScale s = BetaScale::make(2, 4);
  s.set(linalg::view_of(x), w, 2);
  EXPECT_FALSE(s.enabled);

  Eigen::MatrixXd l(2, 2);
  l << 0.75, 0.0, 0.3, 0.5;
  EXPECT_FALSE(s.set_info(linalg::mut_view_of(l), w[0] + w[1]));
  EXPECT_FALSE(s.enabled);
  std::vector<double> v{1.0, -2.0};
  s.to_search(v);
  s.from_search(v);
  EXPECT_EQ(v, (std::vector<double>{1.0, -2.0}));
}

// The factor is p x p; a taller view is a caller's mistake, not a factor to read its top from.
TEST(GlmmBetaScale, SetInfoTallFactorIsAFault) {
  BetaScale s = BetaScale::make(2, 4);
  Eigen::MatrixXd tall = Eigen::MatrixXd::Identity(3, 2);
  EXPECT_THROW(s.set_info(linalg::mut_view_of(tall), 2.0), Fault);
  Eigen::MatrixXd square = Eigen::MatrixXd::Identity(2, 2);
  EXPECT_TRUE(s.set_info(linalg::mut_view_of(square), 2.0));
}

}  // namespace
}  // namespace veltra::glmm::workspace
