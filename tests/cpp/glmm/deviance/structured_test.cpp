// The structured Laplace deviance (crossed and nested groupings) against lme4's deviance function
// and glmmTMB at fixed points (tests/reference/glmm_structured.R), dense against sparse tails,
// the nested and the crossed form of one model, the zero-lambda rule of the coupling index,
// packed M rows, and the hyper-dual deviance through the derivative checker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "common/derivative_checker.h"
#include "common/reference.h"
#include "family/family.h"
#include "fault.h"
#include "glmm/glmm_designs.h"
#include "fit/glmm_road.h"
#include "glmm/grad_search.h"
#include "standardize/standardize.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "glmm/deviance/structured.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Point {
  std::vector<double> params;
  double objective = kNaN, lme4 = kNaN, tmb = kNaN;
};

// One design of glmm_structured/ with its groupings and every buffer of a structured solve.
struct Case {
  std::string name;
  spec::Family family;
  std::size_t n = 0, p = 0, q = 1, g = 0, levels = 0;
  bool nested = false, weighted = false;
  std::vector<double> y, w, x_slope;
  std::vector<std::uint32_t> cluster;
  std::vector<std::vector<std::uint32_t>> codes;
  Eigen::MatrixXd x;
  std::vector<Point> points;
  lmm::LmmGroupings groupings;
  std::optional<workspace::StructuredSchur> schur;

  std::size_t n_theta() const { return q * (q + 1) / 2 + 1; }
  std::size_t d() const { return q + (nested ? groupings.np : 0); }
  std::size_t t() const { return nested ? 0 : levels; }

  deviance::StructuredInputs inputs(double tol, bool sparse) const {
    deviance::StructuredInputs in;
    in.family = family;
    in.groupings = &groupings;
    in.tolerance = tol;
    in.tolerance_given = true;
    if (q == 2) in.slopes = x_slope;
    in.extra_codes = codes;
    in.x = linalg::view_of(x);
    in.y = y;
    in.prior_weights = w;
    in.rows_flag = weighted;
    in.cluster_ids = cluster;
    in.n = n;
    in.sparse_tail = sparse && schur ? const_cast<workspace::StructuredSchur*>(&*schur) : nullptr;
    return in;
  }
};

// Buffers of one number type, sized as the workspace sizes them.
template <class T>
struct Buffers {
  workspace::PirlsScratch<T> scratch;
  std::vector<T> blocks, coupling, tail, zl, lambdas;
  workspace::StructuredPattern pattern;

  explicit Buffers(const Case& c) {
    const std::size_t nm = c.groupings.n_re, d = c.d(), t = c.t();
    scratch = workspace::PirlsScratch<T>::for_shape(c.n, nm, c.q, c.g, 1);
    const T zero = scalar::constant<T>(0.0);
    blocks.assign(c.g * d * d + 1, zero);
    coupling.assign(d * 6 * c.n + 1, zero);
    tail.assign(t * t + 1, zero);
    zl.assign(c.n * d + 1, zero);
    lambdas.assign(6, zero);
    pattern.extra_cols.assign(6 * c.n, 0);
    pattern.extra_counts.assign(c.n, 0);
    pattern.coupling_cols.assign(6 * c.n, 0);
    pattern.coupling_ptr.assign(c.g + 1, 0);
    pattern.extra_slots.assign(6 * c.n, 0);
  }
  deviance::StructuredBuffers<T> spans() { return {blocks, coupling, tail, zl, lambdas}; }
};

Case load(const std::string& name) {
  const testing::CsvTable designs("glmm_structured/designs.csv");
  for (std::size_t r = 0; r < designs.size(); ++r) {
    if (designs.text(r, "design") != name) continue;
    Case c;
    c.name = name;
    c.family = testing::family_named(designs.text(r, "family"), designs.text(r, "link"));
    c.n = static_cast<std::size_t>(designs.num(r, "n"));
    c.p = static_cast<std::size_t>(designs.num(r, "p"));
    c.q = static_cast<std::size_t>(designs.num(r, "q"));
    c.nested = designs.num(r, "nested") != 0.0;
    const testing::Columns data = testing::read_csv("glmm_structured/" + name + ".csv");
    c.y = data.at("y");
    c.w = data.at("w");
    c.x_slope = data.at("x");
    for (double v : c.w) c.weighted = c.weighted || v != 1.0;
    std::vector<std::uint32_t> e0;
    for (double v : data.at("g")) c.cluster.push_back(static_cast<std::uint32_t>(v));
    for (double v : data.at("e0")) e0.push_back(static_cast<std::uint32_t>(v));
    for (auto v : c.cluster) c.g = std::max<std::size_t>(c.g, v + 1);
    for (auto v : e0) c.levels = std::max<std::size_t>(c.levels, v + 1);
    c.codes.push_back(e0);
    c.x.resize(static_cast<Eigen::Index>(c.n), static_cast<Eigen::Index>(c.p));
    for (std::size_t j = 0; j < c.p; ++j) {
      const auto& col = data.at("X_" + std::to_string(j));
      for (std::size_t i = 0; i < c.n; ++i) c.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = col[i];
    }
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(c.g);
    // Nested: two broods per location, codes location * 2 + slot.
    shape.extra.push_back({0, c.nested ? 1u : 0u, static_cast<std::uint32_t>(c.nested ? 2 : c.levels)});
    std::vector<std::size_t> slopes;
    if (c.q == 2) slopes.push_back(1);
    c.groupings = lmm::LmmGroupings::from_shape(shape, c.n, slopes, {});
    const testing::Columns pts = testing::read_csv("glmm_structured/" + name + "_points.csv");
    for (std::size_t k = 0; k < pts.values[0].size(); ++k) {
      Point pt;
      for (std::size_t j = 0; j < c.n_theta(); ++j) pt.params.push_back(pts.at("theta_" + std::to_string(j))[k]);
      for (std::size_t j = 0; j < c.p; ++j) pt.params.push_back(pts.at("beta_" + std::to_string(j))[k]);
      pt.objective = pts.at("objective")[k];
      pt.lme4 = pts.at("lme4_dev")[k];
      pt.tmb = pts.at("tmb_2fn")[k];
      c.points.push_back(pt);
    }
    if (c.t() > 0) {
      // The coupling index of every grouping present, built once as the workspace would.
      Buffers<double> b(c);
      std::vector<double> params = c.points[0].params;
      workspace::build_packed_m<double>(c.groupings, params, c.x_slope, c.codes, b.scratch.lambda,
                                        c.cluster, b.zl, b.lambdas, b.pattern.extra_cols,
                                        b.pattern.extra_counts, c.n);
      pirls::build_coupling_csr(c.cluster, b.pattern.extra_cols, b.pattern.extra_counts, c.g, c.n,
                                b.pattern.coupling_cols, b.pattern.coupling_ptr, b.pattern.extra_slots);
      c.schur = workspace::build_structured_schur(c.t(), b.pattern.coupling_cols, b.pattern.coupling_ptr, c.d());
    }
    return c;
  }
  throw std::runtime_error("no design " + name);
}

const Case& design(const std::string& name) {
  static std::deque<Case> cache;
  for (const auto& c : cache)
    if (c.name == name) return c;
  cache.push_back(load(name));
  return cache.back();
}

// The double deviance at params (theta, beta) from a zero mode.
deviance::LaplaceOutcome<double> run(const Case& c, std::span<const double> params, bool sparse,
                                     double tol = 1e-12) {
  Buffers<double> b(c);
  const auto in = c.inputs(tol, sparse);
  std::vector<double> beta(params.begin() + static_cast<std::ptrdiff_t>(c.n_theta()), params.end());
  return deviance::structured_laplace_deviance<double>(in, params, beta, b.scratch, b.spans(), b.pattern,
                                                       nullptr);
}

class StructuredReference : public ::testing::TestWithParam<const char*> {};

TEST_P(StructuredReference, ObjectiveMatchesLme4AndGlmmTmb) {
  const Case& c = design(GetParam());
  ASSERT_GE(c.points.size(), 4u);
  for (std::size_t k = 0; k < c.points.size(); ++k) {
    SCOPED_TRACE(k);
    const Point& pt = c.points[k];
    const auto dense = run(c, pt.params, false);
    ASSERT_TRUE(dense.converged);
    EXPECT_NEAR(dense.deviance, pt.objective, 1e-7 * std::abs(pt.objective));
    if (c.t() > 0) {
      const auto sparse = run(c, pt.params, true);
      ASSERT_TRUE(sparse.converged);
      EXPECT_NEAR(sparse.deviance, dense.deviance, 1e-10 * std::abs(dense.deviance));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, StructuredReference,
                         ::testing::Values("crossed_binary", "nested_poisson", "crossed_poisson",
                                           "cbind_slope", "probit_crossed", "cloglog_crossed"));

// The fit's objective routes the structured layout to the same solve (fixed effects held); the
// exact profile needs its buffers and the layout its scratch (Faults otherwise).
TEST_P(StructuredReference, FitObjectiveRoutesTheLayout) {
  const Case& c = design(GetParam());
  const Point& pt = c.points[0];
  Buffers<double> b(c);
  workspace::StructuredScratch sb{b.blocks, b.coupling, b.tail, b.zl, b.lambdas};
  deviance::DevianceData data;
  data.response = c.y;
  data.prior_weights = c.w;
  data.group_of_row = c.cluster;
  if (c.q == 2) data.z_values = c.x_slope;
  data.extra_codes = c.codes;
  data.n_rows = c.n;
  data.n_fixed = c.p;
  data.x = linalg::view_of(c.x);
  data.groupings = &c.groupings;
  data.family = static_cast<std::uint8_t>(c.family.tag);
  data.link = c.family.link;
  data.layout = workspace::kLayoutStructured;
  data.rows_flag = c.weighted ? 1 : 0;
  deviance::DevianceBuffers buffers{};
  buffers.structured = &sb;
  buffers.pattern = &b.pattern;
  std::vector<double> beta(c.p, 0.0);
  std::uint32_t unconverged = 0;
  const double d = deviance::laplace_deviance(data, 1, pt.params, beta, b.scratch, 0.0, 1.0, 1e-12,
                                              buffers, {}, 0, true, unconverged);
  EXPECT_NEAR(d, pt.objective, 1e-7 * std::abs(pt.objective));
  EXPECT_EQ(unconverged, 0u);
  EXPECT_THROW(deviance::laplace_deviance(data, 1, pt.params, beta, b.scratch, 0.0, 1.0, 1e-12,
                                          buffers, {}, 2, true, unconverged),
               Fault);
  deviance::DevianceBuffers missing{};
  EXPECT_THROW(deviance::laplace_deviance(data, 1, pt.params, beta, b.scratch, 0.0, 1.0, 1e-12,
                                          missing, {}, 0, true, unconverged),
               Fault);
}

// (1 | location/brood) and (1 | brood) + (1 | location) are one model: the same deviance with
// the two lambdas swapped.
TEST(StructuredDeviance, NestedAndCrossedFormsAgree) {
  const Case& nested = design("nested_poisson");
  const Case& crossed = design("crossed_poisson");
  ASSERT_EQ(nested.points.size(), crossed.points.size());
  for (std::size_t k = 0; k < nested.points.size(); ++k) {
    std::vector<double> swapped = nested.points[k].params;
    std::swap(swapped[0], swapped[1]);
    ASSERT_EQ(swapped, crossed.points[k].params);
    const double a = run(nested, nested.points[k].params, false).deviance;
    const double b = run(crossed, crossed.points[k].params, true).deviance;
    EXPECT_NEAR(a, b, 1e-7 * std::abs(a)) << k;
  }
}

// The coupling index is rebuilt only when the set of zero-lambda crossed groupings changes:
// 0.0 and -0.0 drop the grouping, NaN does not; a hyper-dual call after a zero-lambda double call
// rebuilds with every grouping.
TEST(StructuredDeviance, CouplingIndexRebuiltOnlyWhenTheZeroMaskChanges) {
  const Case& c = design("crossed_binary");
  Buffers<double> b(c);
  const auto in = c.inputs(1e-10, false);
  std::vector<double> params = c.points[0].params;
  std::vector<double> beta(params.begin() + 2, params.end());
  const auto call = [&] {
    return deviance::structured_laplace_deviance<double>(in, params, beta, b.scratch, b.spans(), b.pattern,
                                                         nullptr);
  };
  const double d0 = call().deviance;
  EXPECT_EQ(b.pattern.csr_builds, 1u);
  EXPECT_EQ(b.pattern.csr_mask, std::optional<std::uint64_t>(0));
  EXPECT_NEAR(call().deviance, d0, 1e-9 * d0);
  EXPECT_EQ(b.pattern.csr_builds, 1u);
  for (double zero : {0.0, -0.0}) {
    params[1] = zero;  // the crossed lambda
    const auto r = call();
    EXPECT_EQ(b.pattern.csr_mask, std::optional<std::uint64_t>(1));
    EXPECT_EQ(b.pattern.extra_counts[0], 0);
    EXPECT_TRUE(r.converged);
  }
  EXPECT_EQ(b.pattern.csr_builds, 2u);  // -0.0 after 0.0: the same mask
  params[1] = kNaN;                     // not zero: the grouping comes back
  EXPECT_EQ(call().deviance, kInf);
  EXPECT_EQ(b.pattern.csr_builds, 3u);
  EXPECT_EQ(b.pattern.csr_mask, std::optional<std::uint64_t>(0));
  params[1] = 0.0;
  call();
  EXPECT_EQ(b.pattern.csr_builds, 4u);
  using H = dual::HyperDual<4>;
  Buffers<H> h(c);
  h.pattern = b.pattern;
  std::vector<H> hp;
  for (double v : c.points[0].params) hp.emplace_back(v);
  std::vector<H> hbeta(hp.begin() + 2, hp.end());
  const auto hr = deviance::structured_laplace_deviance<H>(in, hp, hbeta, h.scratch, h.spans(), h.pattern,
                                                           nullptr);
  EXPECT_EQ(h.pattern.csr_mask, std::optional<std::uint64_t>(0));
  EXPECT_EQ(h.pattern.csr_builds, 5u);
  EXPECT_NEAR(hr.deviance.val, d0, 1e-8 * d0);
  // A hyper-dual call with a zero lambda keeps the grouping: no rebuild.
  hp[1] = H(0.0);
  deviance::structured_laplace_deviance<H>(in, hp, hbeta, h.scratch, h.spans(), h.pattern, nullptr);
  EXPECT_EQ(h.pattern.csr_builds, 5u);
  EXPECT_EQ(h.pattern.extra_counts[0], 1);
}

// Lambda, M rows, extra entries; the zero rule over doubles and not over the dual types; the
// seeded derivative of a primary M value is its z_r.
TEST(PackedM, RowsLambdaAndZeroRule) {
  lmm::ReShape shape;
  shape.primary_levels = 2;
  shape.extra = {{0, 1, 3}, {0, 0, 4}, {0, 0, 2}};  // nested (3 slots), crossed 4 and 2 levels
  const std::vector<std::size_t> slopes_cols = {1};
  const auto g = lmm::LmmGroupings::from_shape(shape, 3, slopes_cols, {});
  ASSERT_EQ(g.n_theta(), 6u);
  const std::vector<double> params = {0.5, 0.2, 0.4, 0.7, 0.0, 1.5, 9.0};
  const std::vector<double> slopes = {2.0, -1.0, 0.5};
  const std::vector<std::uint32_t> cluster = {0, 1, 1};
  const std::vector<std::vector<std::uint32_t>> codes = {{1, 3, 7}, {0, 3, 2}, {1, 0, 1}};
  std::vector<double> lambda(4, 9.0), m(3 * 5, 9.0), lam(6, 9.0);
  std::vector<std::uint32_t> cols(18, 77);
  std::vector<std::uint8_t> counts(3, 9);
  workspace::build_packed_m<double>(g, params, slopes, codes, lambda, cluster, m, lam, cols, counts, 3);
  EXPECT_EQ(lambda, (std::vector<double>{0.5, 0.0, 0.2, 0.4}));
  // Row 1: z = (1, -1): primary z'Lambda = (0.5 - 0.2, -0.4); nested slot 3 - 3 = 0.
  EXPECT_DOUBLE_EQ(m[5 + 0], 0.5 + -1.0 * 0.2);
  EXPECT_DOUBLE_EQ(m[5 + 1], -0.4);
  EXPECT_EQ(m[5 + 2], 0.7);
  EXPECT_EQ(m[5 + 3], 0.0);
  // Row 2: nested code 7 is outside cluster 1's slots 3..5: an all-zero nested part.
  EXPECT_EQ(m[10 + 2], 0.0);
  EXPECT_EQ(m[10 + 3], 0.0);
  EXPECT_EQ(m[10 + 4], 0.0);
  // The first crossed grouping has lambda 0: only the second (offset 4 in the tail) is kept.
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(cols[0], 4u + 1u);
  EXPECT_EQ(cols[1], 77u);
  EXPECT_EQ(lam[0], 1.5);
  EXPECT_EQ(workspace::zero_lambda_mask(g, params), 1u);
  // Over a dual type every grouping stays; d M(i, 0) / d Lambda(1, 0) = z_1.
  using D = dual::Dual<4>;
  std::vector<D> pd;
  for (double v : params) pd.emplace_back(v);
  pd[1].grad[0] = 1.0;
  std::vector<D> lambda_d(4), m_d(15), lam_d(6);
  workspace::build_packed_m<D>(g, pd, slopes, codes, lambda_d, cluster, m_d, lam_d, cols, counts, 3);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(cols[0], 0u);
  EXPECT_EQ(cols[1], 4u + 1u);
  EXPECT_EQ(m_d[0].grad[0], 2.0);
  EXPECT_EQ(m_d[5].grad[0], -1.0);
  EXPECT_EQ(m_d[1].grad[0], 0.0);
  // n = 0: only Lambda written.
  std::vector<double> m0(15, 3.0);
  workspace::build_packed_m<double>(g, params, slopes, codes, lambda, cluster, m0, lam, cols, counts, 0);
  EXPECT_EQ(m0[0], 3.0);
}

// A solve that cannot converge (tolerance 0: no change is small enough, and no rise is allowed)
// ends unconverged with an infinite Laplace deviance; a huge tolerance converges, but only at the
// second Newton step (the first comparison is with +inf), short of the tight mode.
TEST(StructuredDeviance, UnconvergedSolvesAndEarliestConvergence) {
  const Case& c = design("crossed_poisson");
  const auto stuck = run(c, c.points[0].params, true, 0.0);
  EXPECT_FALSE(stuck.converged);
  EXPECT_EQ(stuck.deviance, kInf);
  const auto loose = run(c, c.points[0].params, true, 1e6);
  const auto tight = run(c, c.points[0].params, true);
  ASSERT_TRUE(loose.converged);
  EXPECT_TRUE(std::isfinite(loose.deviance));
  EXPECT_NE(loose.deviance, tight.deviance);
}

// Profiling the fixed effects inside the solve reaches the beta that minimises the penalized
// deviance: central differences of the fixed-beta penalized deviance vanish there, and the
// fixed-beta solve at that beta gives the same Laplace deviance.
TEST(StructuredDeviance, ProfiledFixedEffectsMinimiseThePenalizedDeviance) {
  for (const char* name : {"crossed_binary", "nested_poisson", "cbind_slope", "probit_crossed"}) {
    SCOPED_TRACE(name);
    const Case& c = design(name);
    const std::size_t p = c.p, nm = c.groupings.n_re;
    Buffers<double> b(c);
    Eigen::MatrixXd cross(p, nm), solved(nm, p), border(p, p), xa(c.n, p);
    std::vector<double> grad(p), beta_prev(p), scratch(p * p + 16);
    pirls::BetaStep bs;
    bs.profile = true;
    bs.coupling = linalg::mut_view_of(cross);
    bs.solved_coupling = linalg::mut_view_of(solved);
    bs.border = linalg::mut_view_of(border);
    bs.border_grad = grad;
    bs.beta_prev = beta_prev;
    bs.solve_scratch = scratch;
    const std::vector<double> params = c.points[0].params;
    std::vector<double> beta(p, 0.0);
    const auto in = c.inputs(1e-12, true);
    const auto r = deviance::structured_laplace_deviance<double>(in, params, beta, b.scratch, b.spans(),
                                                                 b.pattern, nullptr, bs, linalg::mut_view_of(xa));
    ASSERT_TRUE(r.converged);
    const auto pdev_at = [&](std::vector<double> be) {
      std::vector<double> at = params;
      std::copy(be.begin(), be.end(), at.begin() + static_cast<std::ptrdiff_t>(c.n_theta()));
      return run(c, at, true);
    };
    const auto fixed = pdev_at(beta);
    EXPECT_NEAR(fixed.deviance, r.deviance, 1e-8 * std::abs(r.deviance));
    for (std::size_t j = 0; j < p; ++j) {
      const double h = 1e-4;
      std::vector<double> up = beta, down = beta;
      up[j] += h;
      down[j] -= h;
      const double slope = (pdev_at(up).penalized_deviance - pdev_at(down).penalized_deviance) / (2 * h);
      EXPECT_LT(std::abs(slope), 1e-5 * (std::abs(r.penalized_deviance) + 1.0)) << j;
    }
  }
}

// The hyper-dual deviance carries the gradient and Hessian of the double one over (theta, beta).
// The checker's first-order run (Dual) is served by the hyper-dual instance, since the
// structured deviance has no Dual form.
struct StructuredKernel {
  const Case* c;

  template <class T>
  void operator()(std::span<const T> p, std::span<T> out) const {
    constexpr bool plain = std::is_same_v<T, double>;
    if constexpr (plain) {
      const auto r = run(*c, p, false, 1e-11);
      out[0] = r.deviance;
    } else {
      using H = std::conditional_t<std::is_same_v<T, dual::Dual<5>>, dual::HyperDual<5>, T>;
      std::vector<H> hp;
      for (const auto& v : p) {
        H h(v.val);
        for (std::size_t k = 0; k < v.grad.size(); ++k) h.grad[k] = v.grad[k];
        hp.push_back(h);
      }
      Buffers<H> b(*c);
      const std::size_t nm = c->groupings.n_re, d = c->d(), t = c->t();
      pirls::DualStep<H> step;
      step.cluster_blocks.assign(c->g * d * d + 1, H(0.0));
      step.coupling.assign(d * 6 * c->n + 1, H(0.0));
      step.tail.assign(t * t + 1, H(0.0));
      step.step.assign(nm + 1, H(0.0));
      step.enabled = family::exact_curvature_differs(c->family);
      const auto in = c->inputs(1e-11, false);
      std::vector<H> hbeta(hp.begin() + static_cast<std::ptrdiff_t>(c->n_theta()), hp.end());
      const auto r = deviance::structured_laplace_deviance<H>(in, hp, hbeta, b.scratch, b.spans(), b.pattern,
                                                              &step);
      if constexpr (std::is_same_v<T, H>) {
        out[0] = r.deviance;
      } else {
        T v(r.deviance.val);
        for (std::size_t k = 0; k < v.grad.size(); ++k) v.grad[k] = r.deviance.grad[k];
        out[0] = v;
      }
    }
  }
};

class StructuredDerivatives : public ::testing::TestWithParam<const char*> {};

TEST_P(StructuredDerivatives, HyperDualMatchesDifferencesOfTheDoubleDeviance) {
  const Case& c = design(GetParam());
  testing::CheckOptions opt;
  opt.value_rel_tol = 1e-9;
  opt.rel_tol = 1e-6;
  opt.nan_derivatives = false;
  const StructuredKernel kernel{&c};
  ASSERT_LE(c.points[1].params.size(), 5u);
  testing::check_derivatives_at<5>(kernel, c.points[1].params, 1, opt);
}

INSTANTIATE_TEST_SUITE_P(Designs, StructuredDerivatives,
                         ::testing::Values("crossed_poisson", "nested_poisson", "probit_crossed"));


// A fit's workspace for a design, with the pattern prepared as the fit prepares it: every buffer
// of the objective (the profile and exact-profile ones included) sized by the workspace. dense:
// the double solves keep the tail dense although the sparse structure exists.
struct FitWorkspace {
  workspace::GlmmWorkspace ws;
  deviance::DevianceData data;

  FitWorkspace(const Case& c, std::uint8_t layout, bool dense)
      : ws(workspace::GlmmWorkspace::from_groupings(lmm::LmmGroupings(c.groupings), c.family.tag_code(),
                                                    c.family.link_code(), c.p, c.n, 1, layout)) {
    ws.prior_weights = c.w;
    ws.has_prior_weights = c.weighted ? 1 : 0;
    if (c.q == 2) ws.z_slopes = c.x_slope;
    if (layout == workspace::kLayoutStructured) {
      ws.extra_codes = c.codes;
      workspace::prepare_structured_pattern(ws.pattern, ws.groupings, ws.extra_codes, c.cluster, c.n);
      ws.pattern.dense_tail = dense;
    } else {
      pirls::packed::build_packed_layout(ws.packed, ws.groupings, c.cluster, c.codes, c.n);
    }
    data = deviance::deviance_data(ws, linalg::view_of(c.x), c.y, c.cluster);
  }

  // The objective at theta (beta_mode 1, 2: profiled from beta = 0) or at (theta, beta) (mode 0),
  // from a zero mode.
  double at(std::span<const double> params, std::uint8_t beta_mode, double tol, std::uint32_t& unconverged) {
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
    if (beta_mode != 0) std::fill(ws.beta.begin(), ws.beta.end(), 0.0);
    return deviance::laplace_deviance(data, 1, params, ws.beta, ws.pirls, 0.0, 1.0, tol,
                                      deviance::deviance_buffers(ws), ws.weights_work, beta_mode, true,
                                      unconverged);
  }
};

// The prepared pattern holds the coupling index of every grouping (mask 0) and, with crossed
// levels, the sparse tail structure.
TEST_P(StructuredReference, PreparedPatternCarriesTheSparseTail) {
  const Case& c = design(GetParam());
  FitWorkspace f(c, workspace::kLayoutStructured, false);
  EXPECT_EQ(f.ws.pattern.csr_mask, std::optional<std::uint64_t>(0));
  EXPECT_EQ(f.ws.pattern.sparse_tail.has_value(), c.t() > 0);
  EXPECT_EQ(f.ws.profile_mode, 2);
  std::uint32_t unconverged = 0;
  f.at(c.points[0].params, 0, 1e-10, unconverged);
  EXPECT_EQ(f.ws.pattern.csr_builds, 1u);  // the evaluation reused the prepared index
}

// The exact profile reaches the fixed effects at which the Laplace deviance itself is stationary
// (central differences of the fixed-beta deviance), with the dense and the sparse tail alike.
TEST_P(StructuredReference, ExactProfileMakesTheLaplaceDevianceStationaryInBeta) {
  const Case& c = design(GetParam());
  for (std::size_t k : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(k);
    const std::vector<double> theta(c.points[k].params.begin(),
                                    c.points[k].params.begin() + static_cast<std::ptrdiff_t>(c.n_theta()));
    double laplace[2];
    std::vector<double> beta_hat[2];
    for (int dense = 0; dense < 2; ++dense) {
      FitWorkspace f(c, workspace::kLayoutStructured, dense == 1);
      std::uint32_t unconverged = 0;
      laplace[dense] = f.at(theta, 2, 1e-12, unconverged);
      ASSERT_TRUE(std::isfinite(laplace[dense]));
      beta_hat[dense] = f.ws.beta;
      if (dense == 1) continue;
      const double tol = 1e-5 * (std::abs(laplace[0]) + 1.0);
      std::vector<double> at(theta);
      at.insert(at.end(), beta_hat[0].begin(), beta_hat[0].end());
      EXPECT_NEAR(f.at(at, 0, 1e-12, unconverged), laplace[0], 1e-8 * std::abs(laplace[0]));
      for (std::size_t j = 0; j < c.p; ++j) {
        const double h = 1e-4 * std::max(1.0, std::abs(beta_hat[0][j]));
        std::vector<double> up = at, down = at;
        up[c.n_theta() + j] += h;
        down[c.n_theta() + j] -= h;
        const double slope = (f.at(up, 0, 1e-12, unconverged) - f.at(down, 0, 1e-12, unconverged)) / (2.0 * h);
        EXPECT_LT(std::abs(slope), tol) << "beta " << j;
      }
      // The plain profile stops short of it: its deviance is not below the exact one.
      EXPECT_GE(f.at(theta, 1, 1e-12, unconverged), laplace[0] - 1e-9 * std::abs(laplace[0]));
      EXPECT_EQ(unconverged, 0u);
    }
    EXPECT_NEAR(laplace[1], laplace[0], 1e-10 * std::abs(laplace[0]));
    for (std::size_t j = 0; j < c.p; ++j) EXPECT_NEAR(beta_hat[1][j], beta_hat[0][j], 1e-8);
  }
}

// The gradient search's closed-form gradient is the same whether the evaluation factored the
// crossed tail sparsely (S^-1 then comes from the sparse factor) or densely, and agrees with
// central differences of the deviance.
TEST_P(StructuredReference, SearchGradientAgreesForBothTails) {
  const Case& c = design(GetParam());
  if (c.t() == 0) GTEST_SKIP() << "no crossed tail";
  const std::vector<double>& point = c.points[1].params;
  std::vector<double> g[3];
  for (int k = 0; k < 2; ++k) {
    FitWorkspace f(c, workspace::kLayoutStructured, k == 1);
    f.ws.pirls_tol = 1e-12;
    std::vector<double> failed;
    GradSearch search(f.ws, f.data, false, 1.0, 0.0, failed);
    const auto [ok, value] = search.evaluate(point);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(std::isfinite(value));
    g[k].assign(point.size(), kNaN);
    ASSERT_TRUE(search.gradient(g[k]));
  }
  {
    // Central differences of the search's own values, step 1e-5 max(|x|, 1).
    FitWorkspace f(c, workspace::kLayoutStructured, false);
    f.ws.pirls_tol = 1e-12;
    std::vector<double> failed;
    GradSearch search(f.ws, f.data, false, 1.0, 0.0, failed);
    std::vector<double> probe = point;
    g[2].assign(point.size(), kNaN);
    for (std::size_t j = 0; j < point.size(); ++j) {
      const double h = 1e-5 * std::max(std::abs(point[j]), 1.0);
      probe[j] = point[j] + h;
      const double up = search.evaluate(probe).second;
      probe[j] = point[j] - h;
      const double down = search.evaluate(probe).second;
      probe[j] = point[j];
      g[2][j] = (up - down) / (2.0 * h);
    }
  }
  for (std::size_t j = 0; j < point.size(); ++j) {
    const double scale = std::abs(g[0][j]) + 1.0;
    EXPECT_NEAR(g[0][j], g[1][j], 1e-8 * scale) << j;
    EXPECT_NEAR(g[0][j], g[2][j], 1e-4 * scale) << j;
  }
}

// Whole fits reach one optimum on four roads: the default one (gradient search, then the
// exact-profile stage when the search does not settle the fit) with the sparse and with the dense
// tail; the exact-profile stage alone (gradient search off), which is accepted without falling
// back to the plain profile; and the joint search over every parameter, which needs more
// evaluations for it.
TEST_P(StructuredReference, FitsOnEveryRoadAndTailAgree) {
  const Case& c = design(GetParam());
  const standardize::ColumnScaling scaling = standardize::ColumnScaling::identity_for(c.p);
  fit::FitOptions options = fit::FitOptions::for_design(c.p);
  if (c.weighted) options.weights = c.w;
  enum Road { kSparse, kDense, kExactStage, kJoint, kRoads };
  glmm::GlmmFit out[kRoads];
  std::vector<double> params[kRoads];
  for (int road = 0; road < kRoads; ++road) {
    SCOPED_TRACE(road);
    workspace::GlmmWorkspace ws = workspace::GlmmWorkspace::from_groupings(
        lmm::LmmGroupings(c.groupings), c.family.tag_code(), c.family.link_code(), c.p, c.n, 1,
        workspace::kLayoutStructured);
    fit::glmm_road::prep_glmm_design(ws, c.n, options, c.cluster, c.codes);
    ASSERT_EQ(ws.pattern.sparse_tail.has_value(), c.t() > 0);
    ASSERT_EQ(ws.profile_mode, 2);
    ws.pattern.dense_tail = road == kDense;
    if (road >= kExactStage) ws.grad_search_cold = ws.grad_search_warm = false;
    if (road == kJoint) ws.profile_mode = 0;
    out[road] = fit::glmm_road::run_glmm_on(ws, linalg::view_of(c.x), c.y, c.n, c.p, kNaN, c.cluster,
                                            nullptr, options, scaling)
                    .outcome;
    ASSERT_EQ(out[road].converged, 1);
    EXPECT_EQ(out[road].exact_profile_fallback, 0);
    params[road].assign(ws.params.begin(), ws.params.begin() + static_cast<std::ptrdiff_t>(c.n_theta() + c.p));
  }
  EXPECT_NEAR(out[kDense].objective, out[kSparse].objective, 1e-8 * std::abs(out[kSparse].objective));
  for (std::size_t j = 0; j < params[kSparse].size(); ++j)
    EXPECT_NEAR(params[kDense][j], params[kSparse][j], 1e-5) << j;
  for (int road : {kExactStage, kJoint}) {
    EXPECT_NEAR(out[road].objective, out[kSparse].objective, 2e-6) << road;
    for (std::size_t j = 0; j < params[kSparse].size(); ++j)
      EXPECT_NEAR(std::abs(params[road][j]), std::abs(params[kSparse][j]), 2e-3) << road << " " << j;
  }
  EXPECT_LT(out[kExactStage].evaluations, out[kJoint].evaluations);
}

// Forced to the packed-row layout, the same model gives the same Laplace deviance.
TEST_P(StructuredReference, PackedLayoutGivesTheSameDeviance) {
  const Case& c = design(GetParam());
  FitWorkspace structured(c, workspace::kLayoutStructured, false);
  FitWorkspace packed(c, workspace::kLayoutPacked, false);
  for (std::size_t k = 0; k < c.points.size(); ++k) {
    SCOPED_TRACE(k);
    std::uint32_t unconverged = 0;
    const double a = structured.at(c.points[k].params, 0, 1e-12, unconverged);
    const double b = packed.at(c.points[k].params, 0, 1e-12, unconverged);
    EXPECT_NEAR(a, b, 1e-8 * std::abs(a));
  }
}

// An evaluation budget spent without convergence returns the last values, not NaN, in the
// fixed-beta, profile and exact-profile modes alike (a budget of 4 evaluations here: the mode
// is not reached from zero by then at a tolerance of 1e-12).
TEST(StructuredDeviance, EvaluationBudgetStopIsNotNaN) {
  const Case& c = design("crossed_binary");
  for (std::uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FitWorkspace f(c, workspace::kLayoutStructured, false);
    auto in = c.inputs(1e-12, true);
    in.max_evaluations = 4;
    const deviance::DevianceBuffers buffers = deviance::deviance_buffers(f.ws);
    pirls::BetaStep bs = pirls::BetaStep::held();
    if (mode != 0) {
      bs.profile = true;
      bs.exact = mode == 2 ? &f.ws.exact_profile : nullptr;
      bs.coupling = buffers.coupling;
      bs.solved_coupling = buffers.solved_coupling;
      bs.border = buffers.border;
      bs.border_grad = buffers.border_grad;
      bs.beta_prev = buffers.beta_prev;
      bs.solve_scratch = buffers.solve_scratch;
    }
    std::vector<double> beta(c.points[0].params.begin() + static_cast<std::ptrdiff_t>(c.n_theta()),
                             c.points[0].params.end());
    workspace::StructuredScratch& sb = f.ws.structured;
    const auto r = deviance::structured_laplace_deviance<double>(
        in, c.points[0].params, beta, f.ws.pirls, {sb.blocks, sb.coupling, sb.tail, sb.zl, sb.extra_lambdas},
        f.ws.pattern, nullptr, bs, buffers.schur_rows);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.deviance, kInf);
    EXPECT_TRUE(r.deviance_finite);
    EXPECT_TRUE(std::isfinite(r.penalized_deviance));
  }
}

// The convergence and damping control of the structured loops: never converged at the first
// test; the earliest damped step is the sixth; a change of exactly 0.8 of the previous one in
// the other direction is no oscillation.
TEST(StructuredDeviance, ObjectiveWatchConvergesAndDampsAtTheEarliestSteps) {
  using pirls::ObjectiveWatch;
  ObjectiveWatch first;
  EXPECT_FALSE(first.converged(5.0, 1e6));
  first.record(5.0, true);
  EXPECT_TRUE(first.converged(5.0, 1e-9));
  // Changes -10, +9, -8.5, +8 after the first (infinite) one: oscillations at the third, fourth
  // and fifth tests, so damping is set after the fifth and the sixth step is the first damped.
  ObjectiveWatch w;
  const double objectives[] = {100.0, 90.0, 99.0, 90.5, 98.5};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_FALSE(w.damping) << k;
    ASSERT_FALSE(w.converged(objectives[k], 1e-9));
    w.record(objectives[k], true);
  }
  EXPECT_TRUE(w.damping);
  EXPECT_EQ(w.flips, 3u);
  // Without the right to damp (dual loops), the count alone goes up.
  ObjectiveWatch held;
  for (double obj : objectives) held.record(obj, false);
  EXPECT_EQ(held.flips, 3u);
  EXPECT_FALSE(held.damping);
  // Exactly 0.8 of the previous change, reversed: not an oscillation, the count restarts.
  ObjectiveWatch edge;
  for (double obj : {100.0, 90.0, 98.0}) edge.record(obj, true);
  EXPECT_EQ(edge.flips, 0u);
}

}  // namespace
}  // namespace veltra::glmm
