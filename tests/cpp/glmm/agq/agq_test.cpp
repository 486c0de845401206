// Adaptive Gauss-Hermite quadrature: the rule table, the cluster row index, and the quadrature
// deviance at fixed (theta, beta) against lme4's glmer(nAGQ = k) deviance function, an
// independent numpy quadrature and scipy's quad (tests/reference/glmm_agq.py and .R).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "fault.h"
#include "glmm/agq/agq.h"
#include "glmm/agq/fast.h"
#include "glmm/agq/rules.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm {
namespace {

using agq::ClusterRowIndex;
using testing::GlmmDesign;

constexpr double kSqrtPi = 1.7724538509055159;

double rel_diff(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1.0); }

// ---------------------------------------------------------------- rule table

TEST(GaussHermiteTable, EveryRuleSumsToSqrtPiMirrorsAndHasZeroInTheMiddle) {
  for (int n = 1; n <= 25; n += 2) {
    SCOPED_TRACE(n);
    const agq::GhRule r = agq::gh_rule(static_cast<std::uint8_t>(n));
    ASSERT_EQ(r.nodes.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(r.weights.size(), static_cast<std::size_t>(n));
    double sum = 0.0;
    for (double w : r.weights) sum += w;
    EXPECT_NEAR(sum, kSqrtPi, 1e-15);
    const std::size_t mid = static_cast<std::size_t>(n) / 2;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.nodes[mid]), 0u);  // +0.0 exactly
    for (std::size_t i = 0; i < r.nodes.size(); ++i) {
      const std::size_t j = r.nodes.size() - 1 - i;
      if (i != mid) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r.nodes[i]),
                  std::bit_cast<std::uint64_t>(-r.nodes[j]));
      }
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.weights[i]), std::bit_cast<std::uint64_t>(r.weights[j]));
      if (i > 0) {
        EXPECT_LT(r.nodes[i - 1], r.nodes[i]);
      }
      EXPECT_GT(r.weights[i], 0.0);
    }
  }
  EXPECT_EQ(agq::GH_OFFSETS.back(), agq::kGhTotal);
  for (std::size_t k = 0; k < agq::kGhRules; ++k) EXPECT_EQ(agq::GH_OFFSETS[k], k * k);
}

// The telling rows; weights to 1e-14 relative (the table is the 50-digit value rounded; the
// weights of 25 nodes differ from numpy's hermgauss in the last digits).
TEST(GaussHermiteTable, TellingRows) {
  struct Row {
    int n;
    std::size_t at;
    double node, weight;
  };
  const Row rows[] = {
      {1, 0, 0.0, 1.7724538509055159},
      {3, 0, -1.224744871391589, 0.2954089751509194},
      {3, 1, 0.0, 1.1816359006036772},
      {3, 2, 1.224744871391589, 0.2954089751509194},
      {5, 0, -2.0201828704560856, 0.019953242059045917},
      {5, 1, -0.9585724646138185, 0.3936193231522411},
      {5, 2, 0.0, 0.9453087204829418},
      {25, 0, -6.164272434052452, 2.7119235140383954e-17},
      {25, 12, 0.0, 0.43986872216948497},
      {25, 24, 6.164272434052452, 2.7119235140383954e-17},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.n << " nodes, entry " << r.at);
    const agq::GhRule rule = agq::gh_rule(static_cast<std::uint8_t>(r.n));
    EXPECT_EQ(rule.nodes[r.at], r.node);
    EXPECT_NEAR(rule.weights[r.at], r.weight, 1e-14 * r.weight);
  }
  // With one node the log node weight is ln sqrt(pi).
  EXPECT_DOUBLE_EQ(std::log(agq::gh_rule(1).weights[0]), 0.5723649429247001);
}

TEST(GaussHermiteTable, CountsOutsideTheTableAreFaults) {
  for (int n : {0, 2, 24, 27, 255}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(agq::gh_rule(static_cast<std::uint8_t>(n)), Fault);
  }
}

// ---------------------------------------------------------------- cluster row index

TEST(ClusterRowIndex, Cases) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;
    std::size_t clusters;
    std::vector<std::uint32_t> offsets, rows;
  };
  const Case cases[] = {
      {"interleaved", {1, 0, 1, 0}, 2, {0, 2, 4}, {1, 3, 0, 2}},
      {"no rows", {}, 3, {0, 0, 0, 0}, {}},
      {"no rows, no clusters", {}, 0, {0}, {}},
      {"empty middle cluster", {0, 2, 2, 0}, 3, {0, 2, 2, 4}, {0, 3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClusterRowIndex built = ClusterRowIndex::build(c.ids, c.clusters);
    EXPECT_EQ(built.offsets, c.offsets);
    EXPECT_EQ(built.rows, c.rows);
    ClusterRowIndex re = ClusterRowIndex::build(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 0, 1}, 5);
    ClusterRowIndex::rebuild(re, c.ids, c.clusters);
    EXPECT_EQ(re.offsets, c.offsets);
    EXPECT_EQ(re.rows, c.rows);
  }
  const ClusterRowIndex idx = ClusterRowIndex::build(std::vector<std::uint32_t>{0, 2, 2, 0}, 3);
  EXPECT_TRUE(idx.rows_of(1).empty());
  EXPECT_EQ(idx.range_of(1), std::make_pair(2u, 2u));
  EXPECT_EQ(idx.range_of(2), std::make_pair(2u, 4u));
  EXPECT_EQ(std::vector<std::uint32_t>(idx.rows_of(2).begin(), idx.rows_of(2).end()),
            (std::vector<std::uint32_t>{1, 2}));
}

TEST(ClusterRowIndex, RebuildKeepsCapacityAndMatchesBuild) {
  std::vector<std::uint32_t> big(1000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint32_t>((i * 7) % 50);
  ClusterRowIndex idx = ClusterRowIndex::build(big, 50);
  const std::size_t cap_rows = idx.rows.capacity();
  const std::size_t cap_off = idx.offsets.capacity();
  const std::vector<std::uint32_t> small{3, 1, 1, 0, 3};
  ClusterRowIndex::rebuild(idx, small, 4);
  const ClusterRowIndex fresh = ClusterRowIndex::build(small, 4);
  EXPECT_EQ(idx.offsets, fresh.offsets);
  EXPECT_EQ(idx.rows, fresh.rows);
  EXPECT_GE(idx.rows.capacity(), cap_rows);
  EXPECT_GE(idx.offsets.capacity(), cap_off);
}

TEST(ClusterRowIndex, IdBeyondTheClusterCountIsAFault) {
  EXPECT_THROW(ClusterRowIndex::build(std::vector<std::uint32_t>{0, 2}, 2), Fault);
  ClusterRowIndex idx;
  EXPECT_THROW(ClusterRowIndex::rebuild(idx, std::vector<std::uint32_t>{5}, 5), Fault);
}

// ---------------------------------------------------------------- quadrature deviance

// The designs with three random effects per group that glmm_agq.py simulates (same format as
// glmm_deviance/, without the Laplace reference columns).
std::vector<GlmmDesign> load_q3_designs() {
  const testing::CsvTable table("glmm_agq/designs.csv");
  std::vector<GlmmDesign> out;
  for (std::size_t r = 0; r < table.size(); ++r) {
    GlmmDesign d = testing::read_design_data(table, r, "glmm_agq");
    const testing::Columns pts = testing::read_csv("glmm_agq/" + d.name + "_points.csv");
    for (std::size_t k = 0; k < pts.values[0].size(); ++k) {
      testing::GlmmPoint pt;
      for (std::size_t j = 0; j < d.n_theta; ++j)
        pt.params.push_back(pts.at("theta_" + std::to_string(j))[k]);
      for (std::size_t j = 0; j < d.p; ++j)
        pt.params.push_back(pts.at("beta_" + std::to_string(j))[k]);
      d.points.push_back(pt);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Every reference design: those of glmm_deviance/ (q = 1, 2), then the q = 3 ones.
const std::vector<GlmmDesign>& designs() {
  static const std::vector<GlmmDesign> d = [] {
    std::vector<GlmmDesign> all = testing::load_glmm_designs();
    for (GlmmDesign& e : load_q3_designs()) all.push_back(std::move(e));
    return all;
  }();
  return d;
}

// design, point, nagq -> value
using RefTable = std::map<std::tuple<std::string, int, int>, double>;

RefTable read_refs(const std::string& file, const std::string& column) {
  const testing::CsvTable t("glmm_agq/" + file);
  RefTable out;
  for (std::size_t r = 0; r < t.size(); ++r) {
    const int nagq = file == "exact.csv" ? 0 : static_cast<int>(t.num(r, "nagq"));
    out[{t.text(r, "design"), static_cast<int>(t.num(r, "point")), nagq}] = t.num(r, column);
  }
  return out;
}

// The objective's quadrature route from a zero mode, the solve run to 1e-12 as the references'.
double evaluate(const GlmmDesign& d, const testing::GlmmPoint& pt, std::uint8_t nagq) {
  workspace::GlmmWorkspace ws = testing::workspace_for(d, nagq);
  testing::set_dispersion(ws, d, pt);
  ws.pirls_tol = 1e-12;
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  return deviance::laplace_deviance(ws, data, pt.params, 0);
}

TEST(AgqDeviance, MatchesNumpyQuadratureAndLme4AtEveryPoint) {
  const RefTable numpy = read_refs("agq_points.csv", "deviance");
  const RefTable lme4 = read_refs("lme4_points.csv", "lme4_dev");
  std::size_t lme4_checked = 0;
  for (const GlmmDesign& d : designs()) {
    for (std::size_t k = 0; k < d.points.size(); ++k) {
      for (int nagq : {3, 5, 7, 25}) {
        if (d.q == 3 && nagq > 5) continue;
        SCOPED_TRACE(::testing::Message() << d.name << " point " << k << " nagq " << nagq);
        const auto key = std::make_tuple(d.name, static_cast<int>(k), nagq);
        ASSERT_TRUE(numpy.count(key));
        const double got = evaluate(d, d.points[k], static_cast<std::uint8_t>(nagq));
        EXPECT_LT(rel_diff(got, numpy.at(key)), 1e-7) << got << " vs " << numpy.at(key);
        if (lme4.count(key)) {
          ++lme4_checked;
          EXPECT_LT(rel_diff(got, lme4.at(key)), 1e-7) << got << " vs lme4 " << lme4.at(key);
        }
      }
    }
  }
  EXPECT_EQ(lme4_checked, 45u);
}

TEST(AgqDeviance, TwentyFiveNodesGiveTheExactIntegral) {
  const RefTable exact = read_refs("exact.csv", "deviance");
  for (const GlmmDesign& d : designs()) {
    if (d.q != 1) continue;
    SCOPED_TRACE(d.name);
    const auto key = std::make_tuple(d.name, 0, 0);
    ASSERT_TRUE(exact.count(key));
    EXPECT_LT(rel_diff(evaluate(d, d.points[0], 25), exact.at(key)), 1e-6);
  }
}

// One node is the Laplace deviance; with a row index or without, the same bits.
TEST(AgqDeviance, OneNodeIsLaplaceAndTheRowIndexChangesNothing) {
  for (const GlmmDesign& d : designs()) {
    SCOPED_TRACE(d.name);
    const testing::GlmmPoint& pt = d.points[1];
    workspace::GlmmWorkspace ws = testing::workspace_for(d, d.q == 3 ? 5 : 25);
    testing::set_dispersion(ws, d, pt);
    const bool gamma = d.family.tag == spec::FamilyTag::Gamma;
    std::vector<double> pw = d.w;
    if (gamma)
      for (double& v : pw) v /= ws.dispersion;
    const double shape = d.family.tag == spec::FamilyTag::NegativeBinomial ? ws.nb_shape : 0.0;
    const deviance::BlockedInputs in{d.family, &ws.groupings, shape, 1e-12, true, d.slopes,
                                     linalg::view_of(d.x), d.y, pw, d.weighted, d.g,
                                     d.has_offset ? std::optional<std::span<const double>>(d.offset)
                                                  : std::nullopt,
                                     d.n};
    std::vector<double> beta(pt.params.begin() + static_cast<std::ptrdiff_t>(d.n_theta),
                             pt.params.end());
    const std::span<const double> params(pt.params);
    const double laplace = deviance::blocked_laplace_deviance<double>(
                               in, params, beta, ws.pirls, nullptr, pirls::BetaStep::held(),
                               linalg::MutMatView{})
                               .deviance;
    const double one = agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr, 1, nullptr);
    EXPECT_LT(rel_diff(one, laplace), 1e-10) << one << " vs " << laplace;

    // Cluster by cluster or node by node: the generic loop adds in the same order (same bits),
    // the closed-form sums in another (floating-point error); the generic and the closed-form
    // sums agree to 1e-12.
    const ClusterRowIndex index = ClusterRowIndex::build(d.g, d.groups);
    for (bool generic : {true, false}) {
      SCOPED_TRACE(generic ? "generic loop" : "closed-form sums where the pair has them");
      const double without =
          agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr, 5, nullptr, generic);
      const double with =
          agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr, 5, &index, generic);
      EXPECT_TRUE(std::isfinite(with));
      if (generic || agq_fast::route_of(d.family) == agq_fast::Route::None) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(with), std::bit_cast<std::uint64_t>(without));
      } else {
        EXPECT_LT(rel_diff(with, without), 1e-13);
      }
    }
    for (int nagq : {3, 5, 25}) {
      if (d.q == 3 && nagq > 5) continue;
      SCOPED_TRACE(nagq);
      const double generic = agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr,
                                                       static_cast<std::uint8_t>(nagq), &index, true);
      const double fast = agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr,
                                                    static_cast<std::uint8_t>(nagq), &index);
      EXPECT_LT(std::fabs(fast - generic), 1e-12 * std::fabs(generic));
    }
  }
}

// The grid of q = 2, three nodes: the first dimension varies fastest, so point 5 has node
// indices (2, 1); point 4 is the centre.
TEST(AgqDeviance, GridPointsRunFirstDimensionFastest) {
  const GlmmDesign* slope = nullptr;
  for (const GlmmDesign& d : designs())
    if (d.name == "binary_slope") slope = &d;
  ASSERT_NE(slope, nullptr);
  workspace::GlmmWorkspace ws = testing::workspace_for(*slope, 3);
  const deviance::DevianceData data =
      deviance::deviance_data(ws, linalg::view_of(slope->x), slope->y, slope->g);
  ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, slope->points[0].params, 0)));
  const agq::GhRule r = agq::gh_rule(3);
  const double* p5 = ws.pirls.agq_work.data() + 2 * slope->groups + 5 * 3;
  EXPECT_EQ(p5[0], 1.224744871391589);
  EXPECT_EQ(p5[1], 0.0);
  EXPECT_DOUBLE_EQ(p5[2], std::log(r.weights[2]) + 1.224744871391589 * 1.224744871391589 +
                              std::log(r.weights[1]));
  const double* p4 = ws.pirls.agq_work.data() + 2 * slope->groups + 4 * 3;
  EXPECT_EQ(p4[0], 0.0);
  EXPECT_EQ(p4[1], 0.0);
}

// The binomial y ~ x + (1 + x | g) design of glmm_agq25_slope/ (60 rows, 30 groups of 2,
// weights, two rows offset to -30 and +10) in the fit's coordinates: x centred on its weighted
// mean and divided by its weighted population standard deviation, as glmm_agq25_slope.py has it.
GlmmDesign agq25_slope_design() {
  const testing::Columns data = testing::read_csv("glmm_agq25_slope/data.csv");
  GlmmDesign d;
  d.name = "agq25_slope";
  d.family = spec::Family::binomial(spec::BinomialLink::Logit);
  d.n = data.at("y").size();
  d.p = 2;
  d.q = 2;
  d.groups = 30;
  d.n_theta = 3;
  d.has_offset = true;
  d.weighted = true;
  d.y = data.at("y");
  d.w = data.at("w");
  d.offset = data.at("off");
  for (double v : data.at("g")) d.g.push_back(static_cast<std::uint32_t>(v));
  const std::vector<double>& x = data.at("x");
  double sw = 0.0, swx = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < d.n; ++i) {
    sw += d.w[i];
    swx += d.w[i] * x[i];
  }
  const double centre = swx / sw;
  for (std::size_t i = 0; i < d.n; ++i) sxx += d.w[i] * (x[i] - centre) * (x[i] - centre);
  const double scale = std::sqrt(sxx / sw);
  d.x.resize(static_cast<Eigen::Index>(d.n), 2);
  for (std::size_t i = 0; i < d.n; ++i) {
    const double z = (x[i] - centre) / scale;
    d.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    d.x(static_cast<Eigen::Index>(i), 1) = z;
    d.slopes.push_back(z);
  }
  // The optimum of the independent quadrature (caller's units) in the fit's coordinates.
  const testing::Columns opt = testing::read_csv("glmm_agq25_slope/optimum.csv");
  const double b0 = opt.at("b0")[0], b1 = opt.at("b1")[0];
  testing::GlmmPoint pt;
  pt.params = {opt.at("theta0")[0], opt.at("theta1")[0], opt.at("theta2")[0], b0 + b1 * centre,
               b1 * scale};
  pt.objective = -2.0 * opt.at("loglik")[0];
  d.points.push_back(pt);
  return d;
}

// Standard deviations in the hundreds put every row's spread over the 25 x 25 grid past what
// the closed-form node sums hold, so each row is evaluated exactly at every point: the closed-
// form route then gives the generic loop's deviance (summed in another order: the rows' terms
// reach 1e5 at the far point), and at the optimum the independent quadrature's. Rows: the
// optimum, and the point 25 times further out with each entry held to its bound (where the
// restart of that fit from its optimum starts).
TEST(AgqDeviance, LargeSlopeVariancesEvaluateEveryRowExactly) {
  const GlmmDesign d = agq25_slope_design();
  struct Row {
    const char* what;
    std::vector<double> theta;
    bool reference;
  };
  const std::vector<double>& opt = d.points[0].params;
  const Row rows[] = {
      {"optimum", {opt[0], opt[1], opt[2]}, true},
      {"25 times out, held to the bounds", {1000.0, 25.0 * opt[1], 1000.0}, false},
  };
  const lmm::LmmGroupings groupings = testing::groupings_for(d);
  const deviance::BlockedInputs in = testing::blocked_inputs(d, groupings, 1e-12);
  const ClusterRowIndex index = ClusterRowIndex::build(d.g, d.groups);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    workspace::GlmmWorkspace ws = testing::workspace_for(d, 25);
    std::vector<double> params = row.theta;
    params.push_back(opt[3]);
    params.push_back(opt[4]);
    std::vector<double> beta{opt[3], opt[4]};
    const double fast =
        agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr, 25, &index);
    const double generic =
        agq::agq_deviance<double>(in, params, beta, ws.pirls, nullptr, 25, &index, true);
    ASSERT_TRUE(std::isfinite(fast));
    EXPECT_LT(rel_diff(fast, generic), 1e-10) << fast << " vs " << generic;
    if (row.reference) EXPECT_NEAR(fast, d.points[0].objective, 1e-6);
  }
}

}  // namespace
}  // namespace veltra::glmm
