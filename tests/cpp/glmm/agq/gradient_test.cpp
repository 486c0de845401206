// The analytic gradient of the quadrature deviance for one random intercept: against numDeriv's
// gradient of lme4's glmer(nAGQ = k) deviance function (logit, Poisson;
// tests/reference/glmm_agq_gradient.R), against extrapolated central differences of the engine's
// own quadrature deviance (probit), the shapes it covers, and its bounds and edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "fault.h"
#include "glmm/agq/gradient.h"
#include "glmm/assembled/dual_step.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm {
namespace {

using agq_gradient::AgqGd;
using testing::GlmmDesign;

// Outputs are prefilled with infinity or NaN so that an entry assemble leaves unwritten fails the
// checks instead of passing as a plausible number.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A workspace for a single grouping in the blocked layout, carrying the design's weights and
// offset. The tests that need some other state overwrite its fields afterwards.
workspace::GlmmWorkspace intercept_workspace(const GlmmDesign& d, std::uint8_t nagq) {
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(d.groups);
  lmm::LmmGroupings groupings = lmm::LmmGroupings::from_shape(shape, d.n, {}, {});
  auto ws = workspace::GlmmWorkspace::from_groupings(std::move(groupings), d.family.tag_code(),
                                                     d.family.link_code(), d.p, d.n, nagq,
                                                     workspace::kLayoutBlocked);
  ws.prior_weights = d.w;
  // The weights are copied in either case; this flag tells the workspace whether the design is a
  // weighted one.
  ws.has_prior_weights = d.weighted ? 1 : 0;
  if (d.has_offset) ws.offset = d.offset;
  ws.pirls_tol = 1e-12;
  return ws;
}

// The quadrature deviance at params from a zero mode (the solve to 1e-12, as lme4's 1e-13).
double deviance_at(workspace::GlmmWorkspace& ws, const GlmmDesign& d,
                   std::span<const double> params) {
  // The solve starts from whatever u holds. Resetting it makes the value depend on params alone,
  // which matters where one workspace serves many evaluations, as in the central differences.
  std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  // No node count is passed here; the quadrature order is the one the workspace was built with.
  return deviance::laplace_deviance(ws, data, params, 0);
}

// The analytic gradient at params, after the evaluation that leaves the modes in the workspace.
std::vector<double> gradient_at(const GlmmDesign& d, std::span<const double> params,
                                std::uint8_t nagq, bool* in_range = nullptr) {
  workspace::GlmmWorkspace ws = intercept_workspace(d, nagq);
  EXPECT_TRUE(agq_gradient::covers(ws));
  // This call has to stay ahead of assemble, which reads the solved state in ws.pirls and does not
  // solve for the modes itself.
  EXPECT_TRUE(std::isfinite(deviance_at(ws, d, params)));
  AgqGd gd = AgqGd::for_shape(d.p, nagq);
  // for_shape leaves the row index empty, so it must be built from the design's cluster labels
  // before assemble uses it.
  agq::ClusterRowIndex::rebuild(gd.index, d.g, d.groups);
  // One entry for theta, then one for each of the p fixed effects, in the order of params.
  std::vector<double> out(d.p + 1, kInf);
  const bool ok = agq_gradient::assemble(ws.family, ws.link, d.groups, ws.pirls, d.w,
                                         linalg::view_of(d.x), d.y, gd.index, params, gd.scratch,
                                         out);
  if (in_range != nullptr) *in_range = ok;
  return out;
}

// Relative error for reference values above 1 in size, absolute below. Against 200 a difference of
// 1e-4 counts as 5e-7 and passes a limit of 1e-6; against 0.5 it counts in full and fails.
double gap(double got, double want) { return std::fabs(got - want) / std::max(1.0, std::fabs(want)); }

TEST(AgqGradient, MatchesNumDerivOfLme4DevianceFunction) {
  const testing::CsvTable ref("glmm_agq/lme4_gradients.csv");
  std::map<std::string, const GlmmDesign*> by_name;
  const auto designs = testing::load_glmm_designs();
  // The map holds pointers into designs, so that vector must outlive it and must not be resized.
  for (const GlmmDesign& d : designs) by_name[d.name] = &d;
  // Guards against a truncated reference table, which would otherwise pass with fewer comparisons.
  ASSERT_EQ(ref.size(), 45u);
  for (std::size_t r = 0; r < ref.size(); ++r) {
    const GlmmDesign& d = *by_name.at(ref.text(r, "design"));
    const auto point = static_cast<std::size_t>(ref.num(r, "point"));
    const auto nagq = static_cast<std::uint8_t>(ref.num(r, "nagq"));
    SCOPED_TRACE(::testing::Message() << d.name << " point " << point << " nagq " << int(nagq));
    bool ok = false;
    const std::vector<double> g = gradient_at(d, d.points[point].params, nagq, &ok);
    EXPECT_TRUE(ok);
    // Column g_0 is the derivative for theta and g_1 to g_p are those for the fixed effects.
    for (std::size_t m = 0; m <= d.p; ++m) {
      const double want = ref.num(r, "g_" + std::to_string(m));
      EXPECT_LT(gap(g[m], want), 1e-6) << "entry " << m << ": " << g[m] << " vs " << want;
    }
  }
}

// Probit has no lme4 quadrature to compare with: fourth-order central differences of the
// engine's quadrature deviance (itself checked against the numpy quadrature).
TEST(AgqGradient, ProbitMatchesCentralDifferences) {
  const auto designs = testing::load_glmm_designs();
  const GlmmDesign* probit = nullptr;
  for (const GlmmDesign& d : designs)
    if (d.name == "binary_probit") probit = &d;
  ASSERT_NE(probit, nullptr);
  const GlmmDesign& d = *probit;
  for (std::size_t point = 0; point < d.points.size(); ++point) {
    for (std::uint8_t nagq : {3, 7, 25}) {
      SCOPED_TRACE(::testing::Message() << "point " << point << " nagq " << int(nagq));
      const std::vector<double>& x = d.points[point].params;
      bool ok = false;
      const std::vector<double> g = gradient_at(d, x, nagq, &ok);
      EXPECT_TRUE(ok);
      // Separate from the workspace inside gradient_at, and shared by all the shifted evaluations
      // below.
      workspace::GlmmWorkspace ws = intercept_workspace(d, nagq);
      for (std::size_t m = 0; m <= d.p; ++m) {
        // The step grows with the parameter once it exceeds 1 in size, so the shift does not get
        // lost in the rounding of a large value.
        const double h = 1e-3 * std::max(1.0, std::fabs(x[m]));
        auto f = [&](double t) {
          std::vector<double> y = x;
          y[m] += t;
          return deviance_at(ws, d, y);
        };
        // The weights 8 and -1 cancel the cubic error term, leaving an error of order h^4. For
        // f(t) = t this is (16h - 4h) / 12h = 1. At h = 1e-3 an error in f can be magnified up to
        // 18 / 0.012 = 1500 times, hence the tight solve tolerance.
        const double fd =
            (8.0 * (f(h) - f(-h)) - (f(2.0 * h) - f(-2.0 * h))) / (12.0 * h);
        EXPECT_LT(gap(g[m], fd), 1e-6) << "entry " << m << ": " << g[m] << " vs " << fd;
      }
    }
  }
}

TEST(AgqGradient, NodeLogWeightsOfTheThreeNodeRule) {
  const AgqGd gd = AgqGd::for_shape(2, 3);
  ASSERT_EQ(gd.scratch.node_log_weight.size(), 3u);
  // Each entry is the squared node plus the log of its weight. The outer nodes are +-sqrt(1.5)
  // with weight sqrt(pi) / 6, giving 1.5 - 1.219394 = 0.280606. The middle node is 0 with weight 2
  // sqrt(pi) / 3, whose log is 0.166900.
  EXPECT_NEAR(gd.scratch.node_log_weight[0], 0.280605473696645, 1e-15);
  EXPECT_NEAR(gd.scratch.node_log_weight[1], 0.16689983481653556, 1e-15);
  // The rule is symmetric, and the two outer entries must agree exactly, not just within a
  // tolerance.
  EXPECT_EQ(gd.scratch.node_log_weight[0], gd.scratch.node_log_weight[2]);
  EXPECT_EQ(gd.scratch.node_score_x.size(), 6u);
  EXPECT_EQ(gd.scratch.mode_deriv.size(), 3u);
  EXPECT_TRUE(gd.index.offsets.empty());
  // A node count without a rule is refused when the scratch is built, not later in assemble.
  EXPECT_THROW(AgqGd::for_shape(2, 4), Fault);
}

TEST(AgqGradient, CoversTable) {
  const auto designs = testing::load_glmm_designs();
  const GlmmDesign& base = designs.front();
  struct Case {
    const char* what;
    spec::FamilyTag tag;
    std::uint8_t link;
    std::uint8_t nagq;
    std::size_t q;
    std::uint8_t layout;
    bool extra;
    bool covered;
  };
  using F = spec::FamilyTag;
  const std::uint8_t blocked = workspace::kLayoutBlocked;
  // The three covered pairs come first. The count test has its edge between one and two nodes, and
  // the rows after it change the effect count, the layout, the groupings or the family and link.
  const Case cases[] = {
      {"poisson", F::Poisson, 0, 3, 1, blocked, false, true},
      {"logit", F::Binomial, 0, 7, 1, blocked, false, true},
      {"probit", F::Binomial, 1, 25, 1, blocked, false, true},
      {"two nodes pass the count test", F::Binomial, 0, 2, 1, blocked, false, true},
      {"one node", F::Binomial, 0, 1, 1, blocked, false, false},
      {"q = 2", F::Poisson, 0, 3, 2, blocked, false, false},
      {"structured", F::Poisson, 0, 3, 1, workspace::kLayoutStructured, false, false},
      {"packed", F::Poisson, 0, 3, 1, workspace::kLayoutPacked, false, false},
      {"extra grouping", F::Poisson, 0, 3, 1, blocked, true, false},
      {"cloglog", F::Binomial, 2, 3, 1, blocked, false, false},
      {"gaussian", F::Gaussian, 0, 3, 1, blocked, false, false},
      {"gamma", F::Gamma, 1, 3, 1, blocked, false, false},
      {"negative binomial", F::NegativeBinomial, 0, 3, 1, blocked, false, false},
      {"inverse gaussian", F::InverseGaussian, 1, 3, 1, blocked, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new workspace for each row, so no change carries over. Its arrays stay sized for the
    // original design after the fields are overwritten, so it is fit only for asking covers and
    // not for a solve.
    workspace::GlmmWorkspace ws = intercept_workspace(base, 3);
    ws.family = static_cast<std::uint8_t>(c.tag);
    ws.link = c.link;
    ws.nagq = c.nagq;
    ws.groupings.q = c.q;
    ws.layout = c.layout;
    // One entry in extra_offsets is enough to stand for a second grouping.
    if (c.extra) ws.groupings.extra_offsets.push_back(0);
    EXPECT_EQ(agq_gradient::covers(ws), c.covered);
  }
}

// A hand-made solve state: theta = 0 puts every node's linear predictor at the fixed part.
struct Handmade {
  // Only eta_fixed and u are filled, by the constructor. Weights and the single design column are
  // all ones, so the fixed effect is an intercept.
  workspace::PirlsScratch<double> pirls;
  std::vector<double> w, y, x;
  agq::ClusterRowIndex index;
  AgqGd gd = AgqGd::for_shape(1, 5);

  // The initialisers read the length of eta_fixed, and they run before the body moves it into
  // pirls. Moving it earlier would leave w and x empty.
  Handmade(std::vector<double> eta_fixed, std::vector<double> response,
           std::vector<std::uint32_t> cluster, std::size_t clusters)
      : w(eta_fixed.size(), 1.0), y(std::move(response)), x(eta_fixed.size(), 1.0) {
    pirls.eta_fixed = std::move(eta_fixed);
    // At least one entry, so that u is not empty even when there are no clusters.
    pirls.u.assign(std::max<std::size_t>(clusters, 1), 0.0);
    agq::ClusterRowIndex::rebuild(index, cluster, clusters);
  }
  // clusters must match the count given to the constructor, since u and the index were sized by
  // it.
  bool run(spec::FamilyTag tag, std::uint8_t link, std::size_t clusters, double theta,
           std::span<double> out) {
    // Only theta is passed as a parameter; the fixed effects are already contained in eta_fixed.
    const std::vector<double> th{theta};
    return agq_gradient::assemble(static_cast<std::uint8_t>(tag), link, clusters, pirls, w,
                                  linalg::MatView::col_major(x.data(), x.size(), 1, x.size()), y,
                                  index, th, gd.scratch, out);
  }
};

TEST(AgqGradient, PoissonLinearPredictorBounds) {
  struct Case {
    double eta;
    bool in_range;
  };
  // The limits themselves are out of range and 699.9 is inside, on both sides. With theta = 0 no
  // node moves the predictor, so the outcome depends on eta alone.
  for (const Case c : {Case{700.0, false}, Case{-700.0, false}, Case{699.9, true},
                       Case{-699.9, true}, Case{3.0, true}}) {
    SCOPED_TRACE(c.eta);
    Handmade h({c.eta, 0.5}, {1.0, 2.0}, {0, 0}, 1);
    std::vector<double> out(2, kNaN);
    EXPECT_EQ(h.run(spec::FamilyTag::Poisson, 0, 1, 0.0, out), c.in_range);
    // The entries must be numbers only when the call reports success; after a false return they
    // are left unchecked.
    for (double v : out) EXPECT_FALSE(std::isnan(v) && c.in_range);
  }
  // The linear predictor at the mode counts too: theta u = 0.6 takes 699.5 beyond 700.
  Handmade h({699.5}, {1.0}, {0}, 1);
  h.pirls.u[0] = 0.6;
  std::vector<double> out(2);
  EXPECT_FALSE(h.run(spec::FamilyTag::Poisson, 0, 1, 1.0, out));
}

TEST(AgqGradient, EdgeCases) {
  using F = spec::FamilyTag;
  {
    SCOPED_TRACE("no clusters: zeros, true, entries after p + 1 untouched");
    Handmade h({}, {}, {}, 0);
    // The fives show that the two gradient entries are really set to zero and not just left alone.
    std::vector<double> out{5.0, 5.0, 7.0};
    EXPECT_TRUE(h.run(F::Binomial, 0, 0, 0.8, out));
    EXPECT_EQ(out, (std::vector<double>{0.0, 0.0, 7.0}));
  }
  {
    SCOPED_TRACE("a cluster without rows adds exactly nothing");
    Handmade one({0.3, -0.2, 1.1}, {1.0, 0.0, 1.0}, {0, 0, 0}, 1);
    // The same three rows now sit in cluster 1 and cluster 0 is empty. Setting the mode at u[1]
    // makes the rows' own work identical, so any difference would come from the empty cluster.
    Handmade two({0.3, -0.2, 1.1}, {1.0, 0.0, 1.0}, {1, 1, 1}, 2);
    one.pirls.u[0] = 0.4;
    two.pirls.u[1] = 0.4;
    std::vector<double> a(2), b(2);
    EXPECT_TRUE(one.run(F::Binomial, 0, 1, 0.8, a));
    EXPECT_TRUE(two.run(F::Binomial, 0, 2, 0.8, b));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::isfinite(a[0]) && std::isfinite(a[1]));
  }
  {
    SCOPED_TRACE("probit rows with y = 0 and y = 1 far in the tail stay finite");
    // ln Phi(-40) is about -804.6, so Phi(-40) and the density there both underflow to zero. A
    // ratio formed directly from them would be 0/0, even for the side whose response weight is
    // zero. The third row, with y = 0.5, uses both sides.
    Handmade h({-40.0, 40.0, 0.1}, {0.0, 1.0, 0.5}, {0, 0, 0}, 1);
    std::vector<double> out(2);
    EXPECT_TRUE(h.run(F::Binomial, 1, 1, 0.5, out));
    EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
  }
  {
    SCOPED_TRACE("no fixed effects: only the theta entry");
    Handmade h({0.3, -0.2}, {1.0, 0.0}, {0, 0}, 1);
    // x still has one column and out has room for two entries, so the count of fixed effects must
    // come from the scratch for the second entry to stay at 9.
    h.gd = AgqGd::for_shape(0, 5);
    std::vector<double> out{kNaN, 9.0};
    EXPECT_TRUE(h.run(F::Binomial, 0, 1, 0.8, out));
    EXPECT_TRUE(std::isfinite(out[0]));
    EXPECT_EQ(out[1], 9.0);
  }
  {
    SCOPED_TRACE("an uncovered pair is a fault");
    Handmade h({0.3}, {1.0}, {0}, 1);
    std::vector<double> out(2);
    // An unsupported pair throws, which keeps it apart from a false return, the sign of a linear
    // predictor out of range.
    EXPECT_THROW(h.run(F::Binomial, 2, 1, 0.8, out), Fault);
    EXPECT_THROW(h.run(F::Gamma, 1, 1, 0.8, out), Fault);
  }
}

// Three clusters with q = 2 need 3 * 2 * 2 = 12 block entries and 3 * 2 = 6 step entries. The
// flags start out false, so asking for the storage does not turn the exact step on.
TEST(BlockDualStep, SizesWithAndWithoutTheExactStep) {
  using D = dual::Dual<4>;
  const auto with = assembled::block_dual_step<D>(3, 2, true);
  EXPECT_EQ(with.obs_blocks.size(), 12u);
  EXPECT_EQ(with.cluster_blocks.size(), 12u);
  EXPECT_EQ(with.coupling.size(), 1u);
  EXPECT_EQ(with.tail.size(), 1u);
  EXPECT_EQ(with.step.size(), 6u);
  EXPECT_FALSE(with.enabled || with.valid);
  EXPECT_EQ(with.min_evals, 0u);
  for (const D& v : with.obs_blocks) EXPECT_EQ(scalar::value(v), 0.0);

  const auto empty = assembled::block_dual_step<D>(0, 2, true);
  EXPECT_TRUE(empty.obs_blocks.empty() && empty.step.empty());
  // Without clusters these three buffers still keep one entry each, whereas obs_blocks and step
  // are truly empty.
  EXPECT_EQ(empty.cluster_blocks.size(), 1u);
  EXPECT_EQ(empty.coupling.size(), 1u);
  EXPECT_EQ(empty.tail.size(), 1u);

  // With the exact step not requested no buffer gets storage, whatever the cluster count.
  const auto without = assembled::block_dual_step<dual::Dual<12>>(5, 3, false);
  EXPECT_TRUE(without.obs_blocks.empty() && without.cluster_blocks.empty() &&
              without.coupling.empty() && without.tail.empty() && without.step.empty());
  EXPECT_FALSE(without.enabled || without.valid);
}

}  // namespace
}  // namespace veltra::glmm
