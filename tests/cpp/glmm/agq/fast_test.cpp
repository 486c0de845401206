// Closed-form node sums of the one-effect quadrature against the row-by-row sum of the unit
// deviances, for the five pairs, with and without a cluster row index, across the tests that
// send rows to the exact evaluation and clusters to the collapse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "family/family.h"
#include "glmm/agq/fast.h"
#include "glmm/agq/rules.h"
#include "spec/model.h"

namespace veltra::glmm {
namespace {

// A Gauss-Hermite rule integrates against exp(-x^2), so a node x becomes the step sqrt(2) x / L
// from the mode when the integrand is close to a normal density with curvature factor L.
constexpr double kSqrt2 = 1.4142135623730951;

// One set of inputs for both ways of summing. eta, mu, y, pw, fixed and cluster hold one entry per
// row; modes and factors hold one per cluster, and g is their common length. eta and mu are the
// values at the mode, the point every deviance difference is taken from.
struct Problem {
  spec::Family family;
  double shape = 0.0;
  double lambda = 0.8;
  std::vector<double> eta, mu, y, pw, fixed, modes, factors;
  std::vector<std::uint32_t> cluster;
  std::size_t g = 0;
};

// Rows at the given linear predictors, spread over the clusters in turn; the fixed part is
// eta - lambda u so that the node's predictor is eta + lambda (node shift).
Problem make(spec::Family fam, const std::vector<double>& etas, const std::vector<double>& ys,
             std::vector<double> modes, std::vector<double> factors, double lambda, double shape) {
  // Row i goes to cluster i % g and takes the response ys[i % ys.size()]. The cluster count comes
  // from modes, so modes must not be empty when there are rows.
  Problem p;
  p.family = fam;
  p.shape = shape;
  p.lambda = lambda;
  p.modes = std::move(modes);
  p.factors = std::move(factors);
  p.g = p.modes.size();
  for (std::size_t i = 0; i < etas.size(); ++i) {
    const std::uint32_t j = static_cast<std::uint32_t>(i % p.g);
    p.cluster.push_back(j);
    p.eta.push_back(etas[i]);
    double e = etas[i];
    // Only the mean sees the clamped predictor; p.eta keeps the value as given. exp(700) is about
    // 1e304, still finite, while exp overflows a double just below 710.
    if (fam.tag != spec::FamilyTag::Binomial) e = std::clamp(e, -700.0, 700.0);
    p.mu.push_back(family::link_inv(fam, e));
    p.y.push_back(ys[i % ys.size()]);
    // The weights cycle through 1, 1.5 and 2, so a sum that drops or misplaces a weight gives
    // another result.
    p.pw.push_back(1.0 + 0.5 * static_cast<double>(i % 3));
    // Example: eta = 0.4 in a cluster with mode -0.4 and lambda = 0.8 gives 0.4 + 0.32 = 0.72.
    // Adding lambda times the mode brings back 0.4.
    p.fixed.push_back(etas[i] - lambda * p.modes[j]);
  }
  return p;
}

// ln S_j by the generic sum: every row's unit deviance at every node.
std::vector<double> generic_log_sums(const Problem& p, const agq::GhRule& rule) {
  std::vector<double> out(p.g);
  for (std::size_t j = 0; j < p.g; ++j) {
    double s = 0.0;
    for (std::size_t m = 0; m < rule.nodes.size(); ++m) {
      // a is the distance of the node from the mode on the scale of u. A larger factor means a
      // narrower integrand and a smaller step.
      const double a = rule.nodes[m] * kSqrt2 / p.factors[j];
      // Change of the standard normal log density from u to u + a, that is 0.5 u^2 - 0.5 (u +
      // a)^2. With u = 0.2 and a = 1 both forms give -0.7.
      double h = -a * (p.modes[j] + 0.5 * a);
      for (std::size_t i = 0; i < p.eta.size(); ++i) {
        if (p.cluster[i] != j) continue;
        double eta = p.fixed[i] + (p.modes[j] + a) * p.lambda;
        // The same limit as in make, applied again because the node shift can carry a row past it
        // even when its value at the mode is inside.
        if (p.family.tag != spec::FamilyTag::Binomial || p.family.link == 2)
          eta = std::clamp(eta, -700.0, 700.0);
        const double mu = family::link_inv(p.family, eta);
        // Half the weighted rise in deviance since the mode is the drop in log-likelihood. Taking
        // the difference makes a row that does not move contribute zero, so S_j is relative to the
        // integrand at the mode.
        h -= 0.5 * p.pw[i] *
             (family::dev_resid_at(p.family, p.shape, p.y[i], eta, mu) -
              family::dev_resid_at(p.family, p.shape, p.y[i], p.eta[i], p.mu[i]));
      }
      // The node squared undoes the exp(-x^2) built into the rule's weights. Adding the log weight
      // inside the exponent keeps each term a single exp, which may overflow to infinity; the
      // tests expect that.
      s += std::exp(h + rule.nodes[m] * rule.nodes[m] + std::log(rule.weights[m]));
    }
    out[j] = std::log(s);
  }
  return out;
}

// Runs the closed-form kernel on the same problem and returns ln S_j, comparable entry by entry
// with generic_log_sums. with_index picks the traversal: with the row index the clusters are taken
// one after another, with a null index the rows are streamed node by node.
std::vector<double> fast_log_sums(const Problem& p, const agq::GhRule& rule, bool with_index) {
  const agq_fast::FastInputs in{p.family, p.shape, p.eta, p.mu, p.y, p.pw, p.fixed, p.cluster,
                                p.modes,  p.factors, p.lambda, rule, p.eta.size(), p.g};
  // work is seven blocks of g values. The sums are read back from the fourth, entries 3g to 4g -
  // 1.
  std::vector<double> work(7 * p.g, 0.0), rows;
  std::vector<std::uint32_t> exact;
  const agq::ClusterRowIndex index = agq::ClusterRowIndex::build(p.cluster, p.g);
  const agq::ClusterRowIndex* ip = with_index ? &index : nullptr;
  const agq_fast::Route route = agq_fast::route_of(p.family);
  // A pair whose route is None would also fall into the scalar branch, as unbounded, so cases()
  // must hold only pairs that have a closed form.
  if (route == agq_fast::Route::Probit)
    agq_fast::probit_sums(in, ip, rows, exact, work);
  else
    agq_fast::scalar_sums(in, route == agq_fast::Route::Bounded, ip, rows, exact, work);
  std::vector<double> out(p.g);
  for (std::size_t j = 0; j < p.g; ++j) out[j] = std::log(work[3 * p.g + j]);
  return out;
}

struct Case {
  std::string name;
  Problem problem;
};

// The table of problems for the two comparison tests. Most share three clusters with a positive, a
// negative and a zero mode and factors from 1.3 to 5, so that nodes lie at quite different
// distances from the mode.
std::vector<Case> cases() {
  using spec::Family;
  const Family logit = Family::binomial(spec::BinomialLink::Logit);
  const Family probit = Family::binomial(spec::BinomialLink::Probit);
  const Family poisson = Family::poisson();
  const Family gamma = Family::gamma(spec::GammaLink::Log);
  const Family nb = Family::negative_binomial();
  const std::vector<double> m3{0.2, -0.4, 0.0}, f3{1.3, 2.0, 5.0};
  // Dealt out in turn over three clusters, these give cluster 0 the rows -1000, 0 and 30, cluster
  // 1 the rows -30, 0.7 and 1000, and cluster 2 the rows -2, 5 and -0.3. Extreme and moderate rows
  // therefore meet in one sum.
  const std::vector<double> wide{-1000, -30, -2, 0, 0.7, 5, 30, 1000, -0.3};
  const std::vector<double> mid{-5, -2, -0.5, 0, 0.4, 1.5, 3, 6, 2.2};
  std::vector<Case> out;
  out.push_back({"logit, |eta| to 1000", make(logit, wide, {0, 1, 1, 0, 1}, m3, f3, 0.8, 0)});
  out.push_back({"logit, cbind proportions", make(logit, mid, {0.25, 0.5, 1, 0.1}, m3, f3, 1.4, 0)});
  out.push_back({"probit, binary", make(probit, mid, {0, 1, 1, 0}, m3, f3, 0.8, 0)});
  // Responses 0.5 and 0.3 need ln Phi on both sides of a row, while 0 and 1 need one side only.
  out.push_back({"probit, two-sided and tails", make(probit, {-40, -8, -1, 0, 0.5, 3, 9, 36, -36.5}, {0.5, 1, 0, 0.3}, m3, f3, 0.8, 0)});
  out.push_back({"poisson, collapsing", make(poisson, mid, {0, 1, 3, 7, 2}, m3, f3, 0.8, 0)});
  // The row at 699.5 lies in cluster 0 (mode 0.2, factor 1.3). With three nodes the outer one is
  // sqrt(1.5), so a = 1.732 / 1.3 = 1.332 and the predictor moves by 0.8 * 1.332 = 1.066, past the
  // limit of 700.
  out.push_back({"poisson, some rows exact", make(poisson, {-1000, -3, 0, 2, 650, 1, 699.5, 0.5, 201}, {0, 1, 3}, m3, f3, 0.8, 0)});
  out.push_back({"gamma log", make(gamma, mid, {0.5, 1.3, 2.0, 4.1}, m3, f3, 0.6, 0)});
  out.push_back({"gamma log, large eta", make(gamma, {-250, -100, 0, 180, 229, 2, 1, -2, 3}, {0.5, 1.3, 2.0}, m3, f3, 0.6, 0)});
  out.push_back({"negative binomial", make(nb, mid, {0, 2, 5, 11}, m3, f3, 0.9, 2.5)});
  out.push_back({"negative binomial, wide", make(nb, {-300, -20, 0, 1.2, 4, 40, 229.9, 3, 2}, {0, 2, 5}, m3, f3, 0.9, 2.5)});
  // With lambda = 250 and factor 1.001 the outer node of the three-node rule moves the predictors
  // of cluster 0 by about 433, so rows that are moderate at the mode are extreme at the nodes.
  out.push_back({"logit, large lambda (exact rows)", make(logit, mid, {0, 1}, {1.0, -2.0, 0.5}, {1.001, 1.0, 1.2}, 250.0, 0)});
  // Two clusters of 301 rows: the cluster-major pass takes them one node and 256 rows at a
  // time, with an odd remainder.
  std::vector<double> many;
  // The sign follows the parity of i, and so does the cluster. Cluster 0 gets predictors from -0.2
  // up to 1.048, cluster 1 from -0.2 down to -1.448. Each has 301 = 256 + 45 rows.
  for (int i = 0; i < 602; ++i) many.push_back(0.013 * (i % 97) * (i % 2 == 0 ? 1.0 : -1.0) - 0.2);
  out.push_back({"logit, clusters of 301 rows", make(logit, many, {0, 1, 1, 0.3, 0}, {0.1, -0.2}, {9.0, 12.0}, 0.8, 0)});
  out.push_back({"negative binomial, clusters of 301 rows", make(nb, many, {0, 2, 5}, {0.1, -0.2}, {9.0, 12.0}, 0.8, 2.5)});
  out.push_back({"poisson, one cluster empty", make(poisson, mid, {1, 2, 0}, {0.1, 0.3, -0.2, 0.0}, {1.5, 1.1, 2.0, 1.0}, 0.8, 0)});
  return out;
}

TEST(AgqFastSums, AgreeWithTheRowByRowSum) {
  for (const Case& c : cases()) {
    for (int nagq : {3, 7, 25}) {
      const agq::GhRule rule = agq::gh_rule(static_cast<std::uint8_t>(nagq));
      // The reference does not depend on the traversal, so one result per rule serves both.
      const std::vector<double> want = generic_log_sums(c.problem, rule);
      for (bool with_index : {true, false}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", nagq " << nagq
                                          << (with_index ? ", cluster-major" : ", node-major"));
        const std::vector<double> got = fast_log_sums(c.problem, rule, with_index);
        for (std::size_t j = 0; j < want.size(); ++j) {
          // The Poisson row at 699.5 gets here: a node below the mode lowers its mean by more than
          // 1e303, so the exponent is huge and exp gives infinity. EXPECT_NEAR would form infinity
          // minus infinity, a NaN, and fail; equality compares the infinities directly.
          if (std::isinf(want[j])) {
            EXPECT_EQ(got[j], want[j]) << "cluster " << j;  // a sum beyond the double range
          } else {
            // Absolute 1e-12 for log sums up to 1 in size and relative beyond: a log sum of 40 may
            // differ by 4e-11.
            EXPECT_NEAR(got[j], want[j], 1e-12 * std::max(1.0, std::fabs(want[j])))
                << "cluster " << j;
          }
        }
      }
    }
  }
}

// Cluster by cluster the rows of one cluster share their shift, so the cluster-major pass forms
// the exponentials once per node and sign; the node-major stream evaluates them per row. Both
// must give the same sums bit for bit.
TEST(AgqFastSums, ClusterMajorEqualsNodeMajorBitwise) {
  for (const Case& c : cases()) {
    for (int nagq : {3, 7, 25}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", nagq " << nagq);
      const agq::GhRule rule = agq::gh_rule(static_cast<std::uint8_t>(nagq));
      const std::vector<double> cluster_major = fast_log_sums(c.problem, rule, true);
      const std::vector<double> node_major = fast_log_sums(c.problem, rule, false);
      for (std::size_t j = 0; j < cluster_major.size(); ++j)
        EXPECT_EQ(cluster_major[j], node_major[j]) << "cluster " << j;
    }
  }
}

// The probit route takes ln Phi at the mode and at the nodes from the same kernel, so a node
// that does not move the predictor adds exactly nothing: with lambda = 0 every node has
// delta = 0 and the sums equal, bit for bit, those of the same clusters without rows.
TEST(AgqFastSums, ProbitZeroShiftAddsExactlyNothing) {
  const spec::Family probit = spec::Family::binomial(spec::BinomialLink::Probit);
  const std::vector<double> modes{0.3, -1.1, 0.0}, factors{1.3, 2.0, 1.01};
  const std::vector<double> etas{-36.5, -8, -1, 0, 0.37, 3, 5.2, 9, 36.9, -0.01, 1.9, -2.6};
  // No predictors means no rows, so the single response is not read. The three modes still fix the
  // cluster count, and what is left in each sum is the normal density term and the node weights.
  const Problem empty = make(probit, {}, {1}, modes, factors, 0.0, 0.0);
  // The first set is binary; the second has proportions, whose rows combine two ln Phi terms that
  // must each cancel.
  for (const auto& ys : {std::vector<double>{0, 1, 1, 0}, std::vector<double>{0.5, 1, 0, 0.3}}) {
    const Problem p = make(probit, etas, ys, modes, factors, 0.0, 0.0);
    for (int nagq : {3, 7, 25}) {
      const agq::GhRule rule = agq::gh_rule(static_cast<std::uint8_t>(nagq));
      const std::vector<double> want = fast_log_sums(empty, rule, true);
      for (bool with_index : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "y0 " << ys[0] << ", nagq " << nagq
                                          << (with_index ? ", cluster-major" : ", node-major"));
        const std::vector<double> got = fast_log_sums(p, rule, with_index);
        for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(got[j], want[j]) << "cluster " << j;
      }
    }
  }
}

// Two random effects (intercept and slope): each row moves by its own shift; rows whose
// predictor can leave the closed forms' range at some grid point are summed exactly.
TEST(AgqFastSums, TwoEffectsAgreeWithTheRowByRowSum) {
  using spec::Family;
  const std::size_t q = 2, g = 3;
  // Lower triangular, stored by rows: lambda[2] couples the slope to the first effect and
  // lambda[1] is the zero above the diagonal. Each cluster's four entries of factors have the same
  // layout, and modes holds the q = 2 values of a cluster side by side.
  const std::vector<double> lambda{0.7, 0.0, -0.3, 0.5};
  const std::vector<double> modes{0.2, -0.1, -0.4, 0.3, 0.0, 0.0};
  const std::vector<double> factors{1.3, 0.0, 0.4, 1.1, 2.0, 0.0, -0.3, 1.7, 1.0, 0.0, 0.0, 1.0};
  const std::vector<double> etas{-1000, -30, -2, 0, 0.7, 5, 30, 1000, -0.3, 650, 1.5, -4};
  struct Pairs {
    const char* name;
    Family family;
    std::vector<double> ys;
    double shape;
  };
  const Pairs pairs[] = {
      {"logit", Family::binomial(spec::BinomialLink::Logit), {0, 1, 0.25}, 0.0},
      {"poisson", Family::poisson(), {0, 1, 4}, 0.0},
      {"gamma log", Family::gamma(spec::GammaLink::Log), {0.5, 1.3, 2.0}, 0.0},
      {"negative binomial", Family::negative_binomial(), {0, 2, 7}, 2.5},
  };
  for (const Pairs& pr : pairs) {
    const bool binomial = pr.family.tag == spec::FamilyTag::Binomial;
    std::vector<double> eta, mu, y, pw, fixed, slopes;
    std::vector<std::uint32_t> cluster;
    for (std::size_t i = 0; i < etas.size(); ++i) {
      const std::uint32_t j = static_cast<std::uint32_t>(i % g);
      // Slopes run through -1, -0.5, 0, 0.5 and 1, so one cluster's rows move by different amounts
      // and even in opposite directions. A row with s = 0 moves with the intercept alone.
      const double s = 0.5 * static_cast<double>(i % 5) - 1.0;
      double e = etas[i];
      // Here, unlike in make, the clamped value is also stored as the predictor at the mode, so
      // eta, mu and fixed all belong to the same point.
      if (!binomial) e = std::clamp(e, -700.0, 700.0);
      cluster.push_back(j);
      eta.push_back(e);
      mu.push_back(family::link_inv(pr.family, e));
      y.push_back(pr.ys[i % pr.ys.size()]);
      pw.push_back(1.0 + 0.25 * static_cast<double>(i % 3));
      slopes.push_back(s);
      // f = eta - (1, s) Lambda u_j
      const double b0 = lambda[0] * modes[j * q];
      const double b1 = lambda[2] * modes[j * q] + lambda[3] * modes[j * q + 1];
      // Example: row 4 has eta 0.7, s = 1 and modes (-0.4, 0.3). Then b0 = -0.28, b1 = 0.12 + 0.15
      // = 0.27 and the fixed part is 0.7 + 0.28 - 0.27 = 0.71.
      fixed.push_back(e - b0 - s * b1);
    }
    for (int nagq : {3, 7}) {
      SCOPED_TRACE(::testing::Message() << pr.name << ", nagq " << nagq);
      const agq::GhRule rule = agq::gh_rule(static_cast<std::uint8_t>(nagq));
      const std::size_t k = rule.nodes.size();
      std::vector<double> grid;
      double zmax = 0.0;
      for (std::size_t p = 0; p < k * k; ++p) {
        // The first coordinate runs fastest: with k = 3, point 5 pairs node 2 with node 1. A point
        // takes three entries of grid, the two coordinates and then the log weight.
        const std::size_t m0 = p % k, m1 = p / k;
        grid.push_back(rule.nodes[m0]);
        grid.push_back(rule.nodes[m1]);
        // The log of the product weight, with both squared nodes added back as in the one-effect
        // sum.
        grid.push_back(rule.nodes[m0] * rule.nodes[m0] + std::log(rule.weights[m0]) +
                       rule.nodes[m1] * rule.nodes[m1] + std::log(rule.weights[m1]));
        // Looking at the first coordinate is enough, since it visits all k nodes and the second
        // draws on the same set.
        zmax = std::max(zmax, std::fabs(rule.nodes[m0]));
      }
      const agq::ClusterRowIndex index = agq::ClusterRowIndex::build(cluster, g);
      const agq_fast::VectorInputs in{pr.family, pr.shape, q,       eta,    mu,      y,
                                      pw,        fixed,    slopes,  modes,  factors, lambda,
                                      grid,      k * k,    zmax,    eta.size(), g};
      std::vector<double> rows, sums(g);
      agq_fast::vector_sums(in, index, rows, sums);
      for (std::size_t j = 0; j < g; ++j) {
        const double* L = factors.data() + j * 4;
        double s_gen = 0.0;
        for (std::size_t p = 0; p < k * k; ++p) {
          // Back substitution for L^T v = z, so v1 has to come before v0. With L = (1.3, 0.4, 1.1)
          // in cluster 0, z = (1.7, 1.1) gives v1 = 1 and v0 = (1.7 - 0.4) / 1.3 = 1.
          const double v1 = grid[3 * p + 1] / L[3];
          const double v0 = (grid[3 * p] - L[2] * v1) / L[0];
          const double b0 = modes[j * q] + kSqrt2 * v0, b1 = modes[j * q + 1] + kSqrt2 * v1;
          // Change of the two-dimensional standard normal log density from the mode to the grid
          // point.
          double h = -0.5 * (b0 * b0 + b1 * b1) + 0.5 * (modes[j * q] * modes[j * q] +
                                                         modes[j * q + 1] * modes[j * q + 1]);
          for (std::size_t i = 0; i < eta.size(); ++i) {
            if (cluster[i] != j) continue;
            // The node's predictor is the fixed part plus (1, s) Lambda b, the inverse of the step
            // that formed fixed, so at b = u it returns eta.
            double e = fixed[i] + lambda[0] * b0 + slopes[i] * (lambda[2] * b0 + lambda[3] * b1);
            if (!binomial) e = std::clamp(e, -700.0, 700.0);
            const double m = family::link_inv(pr.family, e);
            h -= 0.5 * pw[i] *
                 (family::dev_resid_at(pr.family, pr.shape, y[i], e, m) -
                  family::dev_resid_at(pr.family, pr.shape, y[i], eta[i], mu[i]));
          }
          s_gen += std::exp(h + grid[3 * p + 2]);
        }
        const double want = std::log(s_gen), got = std::log(sums[j]);
        if (std::isinf(want)) {
          EXPECT_EQ(got, want) << "cluster " << j;
        } else {
          EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << "cluster " << j;
        }
      }
    }
  }
}

// Fixes which kernel each pair reaches. Bounded or Unbounded becomes the flag that fast_log_sums
// hands to scalar_sums, and None marks pairs without closed-form sums.
TEST(AgqFastSums, RouteByFamily) {
  using spec::Family;
  EXPECT_EQ(agq_fast::route_of(Family::binomial(spec::BinomialLink::Logit)), agq_fast::Route::Bounded);
  EXPECT_EQ(agq_fast::route_of(Family::negative_binomial()), agq_fast::Route::Bounded);
  EXPECT_EQ(agq_fast::route_of(Family::poisson()), agq_fast::Route::Unbounded);
  EXPECT_EQ(agq_fast::route_of(Family::gamma(spec::GammaLink::Log)), agq_fast::Route::Unbounded);
  EXPECT_EQ(agq_fast::route_of(Family::binomial(spec::BinomialLink::Probit)), agq_fast::Route::Probit);
  EXPECT_EQ(agq_fast::route_of(Family::binomial(spec::BinomialLink::Cloglog)), agq_fast::Route::None);
  EXPECT_EQ(agq_fast::route_of(Family::gamma(spec::GammaLink::Inverse)), agq_fast::Route::None);
}

TEST(AgqFastSums, SplitRowsGrowsWithZerosAndKeepsValues) {
  std::vector<double> buf{1.0, 2.0};
  const agq_fast::SplitRows s = agq_fast::split_rows(buf, 3, 2);
  // Three rows and a tail of two need 4 * 3 + 2 = 14 values. The two values already present stay
  // in front and the growth is filled with zeros.
  EXPECT_EQ(buf.size(), 14u);
  EXPECT_EQ(s.a[0], 1.0);
  EXPECT_EQ(s.a[1], 2.0);
  EXPECT_EQ(s.d[2], 0.0);
  EXPECT_EQ(s.e.size(), 2u);
  // The tail starts after four blocks of three and points into buf itself, so the parts hold only
  // as long as buf is not reallocated.
  EXPECT_EQ(s.e.data(), buf.data() + 12);
  std::vector<double> big(100, 7.0);
  agq_fast::split_rows(big, 3, 2);
  // A buffer that is already large enough keeps its size; nothing is shrunk to 14.
  EXPECT_EQ(big.size(), 100u);
}

}  // namespace
}  // namespace veltra::glmm
