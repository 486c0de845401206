// glmm::se and glmm::derivative: the fixed-effect Schur complement of every layout against a
// dense formula, the rx covariance with and without the orthogonalised basis, the route choice,
// counts and restoration of the standard-error driver, and the hyper-dual Hessian against
// differences of the deviance.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/Core>

#include "glmm/derivative/derivative.h"
#include "glmm/derivative/dual_scratch.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "glmm/se/se.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm {
namespace {

using workspace::GlmmWorkspace;
// Fills output buffers beforehand, so that an entry still NaN afterwards shows that nothing was
// written there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n rows, G clusters with a random intercept and slope on x, H crossed levels with an intercept
// (left out of the blocked layout), Poisson counts; X = (1, x, p - 2 noise columns).
struct Sim {
  std::size_t n, G, H, p;
  Eigen::MatrixXd x;
  // slopes repeats column 1 of x, the covariate of the random slope, in the form the workspace
  // takes; ones are unit prior weights.
  std::vector<double> y, slopes, ones;
  std::vector<std::uint32_t> g, h;
  // The first three entries are the lower triangular factor of the cluster effects by columns,
  // (0.6, -0.1; 0.3), and the last is the scale of the crossed intercept. They are evaluation
  // points, not the values the effects are drawn with below.
  std::vector<double> theta{0.6, -0.1, 0.3, 0.45};

  Sim(std::size_t n_, std::size_t G_, std::size_t H_, std::size_t p_, std::uint64_t seed)
      : n(n_), G(G_), H(H_), p(p_), x(n_, p_), y(n_), ones(n_, 1.0), g(n_), h(n_) {
    // The seed fixes the data for a given standard library, but the library's distributions may
    // differ between implementations. Checks should therefore compare two computations on the same
    // data and not hard-code results.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> norm(0.0, 1.0);
    std::vector<double> bg(2 * G), bh(H);
    for (double& v : bg) v = 0.5 * norm(rng);
    for (double& v : bh) v = 0.4 * norm(rng);
    for (std::size_t i = 0; i < n; ++i) {
      g[i] = static_cast<std::uint32_t>(i % G);
      // The i / G term spreads a cluster over the crossed levels. With G = 12 and H = 8, cluster 0
      // has rows 0, 12, 24, 36: 7i mod 8 alone would alternate between 0 and 4, while the shifted
      // code runs 0, 5, 2, 7.
      h[i] = static_cast<std::uint32_t>((i * 7 + i / G) % H);
      const double xi = norm(rng);
      const auto ii = static_cast<Eigen::Index>(i);
      x(ii, 0) = 1.0;
      if (p > 1) x(ii, 1) = xi;
      // These columns do not enter eta, so their true coefficients are zero. They are drawn before
      // the row's count from the same generator, so another p gives other counts as well, not just
      // a wider x.
      for (std::size_t j = 2; j < p; ++j) x(ii, static_cast<Eigen::Index>(j)) = 0.3 * norm(rng);
      slopes.push_back(xi);
      const double eta = 0.3 + 0.4 * xi + bg[2 * g[i]] + bg[2 * g[i] + 1] * xi + bh[h[i]];
      std::poisson_distribution<int> pois(std::exp(eta));
      y[i] = pois(rng);
    }
  }

  // Builds an unsolved workspace for one layout; a deviance evaluation has to follow before
  // anything reads modes, weights or factors from it.
  GlmmWorkspace workspace(std::uint8_t layout, std::uint8_t nagq = 1) const {
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(G);
    std::vector<std::vector<std::size_t>> es;
    if (layout != workspace::kLayoutBlocked) {
      // The crossed grouping has an intercept only, so its list of slope columns is empty, but the
      // entry must be there to keep es in step with shape.extra.
      shape.extra.push_back({0, 0, static_cast<std::uint32_t>(H)});
      es.emplace_back();
    }
    const std::vector<std::size_t> primary{1};
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, primary, es);
    GlmmWorkspace ws = GlmmWorkspace::from_groupings(std::move(gr), spec::Family::poisson().tag_code(),
                                                     spec::Family::poisson().link_code(), p, n, nagq,
                                                     layout);
    ws.z_slopes = slopes;
    ws.prior_weights = ones;
    // The crossed codes reach the two layouts differently: the structured one reads them from the
    // workspace, the packed one takes them when its layout is built. The build uses ws.groupings
    // because gr has been moved from.
    if (layout == workspace::kLayoutStructured) ws.extra_codes = {h};
    if (layout == workspace::kLayoutPacked) {
      const std::vector<std::vector<std::uint32_t>> extra{h};
      pirls::packed::build_packed_layout(ws.packed, ws.groupings, g, extra, n);
    }
    return ws;
  }

  // Parameters are ordered theta first, then beta. The blocked layout has no crossed scale and so
  // three thetas: with p = 2 it gets 5 entries, the other layouts 6. The first two coefficients
  // are always pushed, so p must be at least 2.
  std::vector<double> point(std::uint8_t layout) const {
    const std::size_t r = layout == workspace::kLayoutBlocked ? 3 : 4;
    std::vector<double> pt(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(r));
    pt.push_back(0.3);
    pt.push_back(0.4);
    for (std::size_t j = 2; j < p; ++j) pt.push_back(0.0);
    return pt;
  }

  // Z Lambda (n x nu) in the layout's order of the modes.
  Eigen::MatrixXd z_lambda(std::uint8_t layout, std::size_t nu) const {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(nu));
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      const double z1 = slopes[i];
      // The row (1, z1) times the lower triangular factor. For a slope value of 2 this is 0.6 -
      // 0.2 = 0.4 and 2 * 0.3 = 0.6.
      const double v0 = theta[0] + z1 * theta[1], v1 = z1 * theta[2];
      // The packed layout keeps the intercepts of the clusters together and then the slopes,
      // whereas the others interleave them by cluster. With G = 6, cluster 2 owns columns 2 and 8
      // when packed, and 4 and 5 otherwise. A wrong order here would pair modes with the wrong
      // columns.
      if (layout == workspace::kLayoutPacked) {
        m(ii, static_cast<Eigen::Index>(g[i])) = v0;
        m(ii, static_cast<Eigen::Index>(g[i] + G)) = v1;
      } else {
        m(ii, static_cast<Eigen::Index>(2 * g[i])) = v0;
        m(ii, static_cast<Eigen::Index>(2 * g[i] + 1)) = v1;
      }
      // The crossed levels follow the 2G cluster modes in both layouts that have them, so one
      // offset serves both.
      if (layout != workspace::kLayoutBlocked) m(ii, static_cast<Eigen::Index>(2 * G + h[i])) = theta[3];
    }
    return m;
  }
};

deviance::DevianceData data_of(const GlmmWorkspace& ws, const Sim& s, const Eigen::MatrixXd& x) {
  return deviance::deviance_data(ws, linalg::view_of(x), s.y, s.g);
}

// X'WX - X'W ZL (I + ZL'W ZL)^-1 ZL'W X with the weights the last solve left.
Eigen::MatrixXd dense_schur(const GlmmWorkspace& ws, const Eigen::MatrixXd& zl,
                            const Eigen::MatrixXd& x) {
  const Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(ws.pirls.weights.data(), x.rows());
  // The identity keeps this matrix positive definite for nonnegative weights, even where theta is
  // zero, so the plain Cholesky solve below is enough.
  const Eigen::MatrixXd a =
      Eigen::MatrixXd::Identity(zl.cols(), zl.cols()) + zl.transpose() * w.asDiagonal() * zl;
  const Eigen::MatrixXd b = zl.transpose() * w.asDiagonal() * x;
  return x.transpose() * w.asDiagonal() * x - b.transpose() * a.llt().solve(b);
}

const char* layout_name(std::uint8_t layout) {
  return layout == workspace::kLayoutBlocked      ? "blocked"
         : layout == workspace::kLayoutStructured ? "structured"
                                                  : "packed";
}

TEST(SchurFill, EqualsTheDenseComplementOnEveryLayout) {
  for (const std::size_t p : {16u, 17u}) {
    const Sim s(129, 6, 5, p, 11 + p);
    for (const std::uint8_t layout :
         {workspace::kLayoutBlocked, workspace::kLayoutStructured, workspace::kLayoutPacked}) {
      SCOPED_TRACE(::testing::Message() << layout_name(layout) << " p = " << p);
      GlmmWorkspace ws = s.workspace(layout);
      const deviance::DevianceData data = data_of(ws, s, s.x);
      // The evaluation comes first because schur_fill works from the weights and factors that this
      // inner solve leaves in the workspace.
      ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, s.point(layout), 0)));
      ASSERT_TRUE(se::schur_fill(ws, linalg::view_of(s.x), s.g, s.n));
      const Eigen::MatrixXd want = dense_schur(ws, s.z_lambda(layout, ws.n_modes), s.x);
      const auto pp = static_cast<Eigen::Index>(p);
      // Held as a matrix and not as a view: the second fill writes into the same storage, and a
      // view would then be compared with itself.
      const Eigen::MatrixXd got = ws.se.s.topLeftCorner(pp, pp);
      EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-10 * want.cwiseAbs().maxCoeff());
      // Exact symmetry is asked for, not symmetry to rounding, so both triangles must carry the
      // same bits.
      EXPECT_EQ((got - got.transpose()).cwiseAbs().maxCoeff(), 0.0);
      // A second fill from the same state is the same matrix bit for bit.
      ASSERT_TRUE(se::schur_fill(ws, linalg::view_of(s.x), s.g, s.n));
      EXPECT_EQ((ws.se.s.topLeftCorner(pp, pp) - got).cwiseAbs().maxCoeff(), 0.0);
    }
  }
}

TEST(SchurFill, PackedSparseFactorMarkedInvalidGivesFalse) {
  // Two effects for each of 200 clusters and one for each of 60 crossed levels make 2 * 200 + 60 =
  // 460 modes.
  const Sim s(900, 200, 60, 2, 5);
  GlmmWorkspace ws = s.workspace(workspace::kLayoutPacked);
  ASSERT_TRUE(ws.packed.sparse);  // 460 modes: the sparse form
  const deviance::DevianceData data = data_of(ws, s, s.x);
  ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, s.point(workspace::kLayoutPacked), 0)));
  ASSERT_TRUE(se::schur_fill(ws, linalg::view_of(s.x), s.g, s.n));
  const Eigen::MatrixXd before = ws.se.s.topLeftCorner(2, 2);
  const Eigen::MatrixXd want = dense_schur(ws, s.z_lambda(workspace::kLayoutPacked, ws.n_modes), s.x);
  EXPECT_LT((before - want).cwiseAbs().maxCoeff(), 1e-9 * want.cwiseAbs().maxCoeff());
  // Only the flag changes and the numbers of the factor stay in place, so the refusal must come
  // from the flag. The matrix from the earlier fill has to survive it, and the covariance routine
  // has to pass the failure on.
  ws.packed.sparse->factor_ok = false;
  EXPECT_FALSE(se::schur_fill(ws, linalg::view_of(s.x), s.g, s.n));
  EXPECT_EQ((ws.se.s.topLeftCorner(2, 2) - before).cwiseAbs().maxCoeff(), 0.0);
  Eigen::MatrixXd out(2, 2);
  EXPECT_FALSE(se::rx_cov_into(ws, linalg::view_of(s.x), s.g, 2, s.n, out));
}

TEST(RxCovariance, NearlyCollinearColumnsTakeTheOrthogonalisedBasis) {
  for (const bool collinear : {false, true}) {
    SCOPED_TRACE(collinear ? "nearly collinear" : "well conditioned");
    Sim s(129, 6, 5, 4, 23);
    if (collinear) {
      std::mt19937_64 rng(3);
      std::normal_distribution<double> norm(0.0, 1e-3);
      // Column 3 becomes column 2, of standard deviation 0.3, plus noise of 1e-3. The counts do
      // not depend on either column, so replacing it after the simulation leaves the data
      // consistent with the model.
      s.x.col(3) = s.x.col(2) + Eigen::VectorXd::NullaryExpr(s.x.rows(), [&] { return norm(rng); });
    }
    for (const std::uint8_t layout :
         {workspace::kLayoutBlocked, workspace::kLayoutStructured, workspace::kLayoutPacked}) {
      SCOPED_TRACE(layout_name(layout));
      GlmmWorkspace ws = s.workspace(layout);
      const deviance::DevianceData data = data_of(ws, s, s.x);
      ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, s.point(layout), 0)));
      const std::optional<se::RxFactor> f = se::rx_schur_llt(ws, linalg::view_of(s.x), s.g, s.n);
      ASSERT_TRUE(f);
      // The basis is present only when the columns had to be orthogonalised, so this pins both
      // sides of the switch: no needless basis for good columns, and no plain factor for nearly
      // dependent ones.
      EXPECT_EQ(f->basis.has_value(), collinear);
      if (collinear) {
        EXPECT_LT(ws.estimates.pivot_ratio, 1e-3);
      }
      Eigen::MatrixXd cov(4, 4);
      ASSERT_TRUE(se::rx_cov_into(ws, linalg::view_of(s.x), s.g, 4, s.n, cov));
      const Eigen::MatrixXd want = dense_schur(ws, s.z_lambda(layout, ws.n_modes), s.x).inverse();
      // The bound is looser than for the complement itself, since inversion magnifies rounding by
      // the condition number, here of the order of (0.3 / 1e-3)^2 = 9e4 for the collinear pair.
      EXPECT_LT((cov - want).cwiseAbs().maxCoeff(), 1e-7 * want.cwiseAbs().maxCoeff());
      // The root is stored so that the covariance is B'B, not BB'. Having taken the orthogonalised
      // basis must not show in it: the product is in the original columns.
      const Eigen::MatrixXd& b = ws.estimates.covariance_root;
      EXPECT_LT((b.transpose() * b - cov).cwiseAbs().maxCoeff(), 1e-10 * cov.cwiseAbs().maxCoeff());
    }
  }
}

// The driver on a fit state at a point: the workspace evaluated there, the point in its slot.
struct DriverCase {
  // sim is declared first because the initialisers of ws and pt call it.
  Sim sim;
  GlmmWorkspace ws;
  std::vector<double> pt;

  // More than 100 crossed levels bring three rows a level, so 400 levels give 1,200 rows;
  // otherwise there are 240. With optimum set, the point is first moved to a minimum of the
  // Laplace deviance, which the cases expecting a definite Hessian need. Without it, pt stays at
  // the fixed point of the simulation.
  DriverCase(std::uint8_t layout, std::size_t p, bool optimum = false, std::size_t levels = 8,
             std::uint8_t nagq = 1, std::size_t clusters = 12)
      : sim(levels > 100 ? 3 * levels : 240, clusters, levels, p, 41), ws(sim.workspace(layout, nagq)),
        pt(sim.point(layout)) {
    if (optimum) {
      // Newton steps with the hyper-dual Hessian, on the structured layout when the packed
      // one is asked for (the same model with the same parameters).
      const std::uint8_t newton_layout = layout == workspace::kLayoutPacked
                                             ? std::uint8_t{workspace::kLayoutStructured}
                                             : layout;
      // The search runs in a workspace of its own, so ws sees only the final solve at the point
      // found, whatever path led there.
      GlmmWorkspace nw = sim.workspace(newton_layout);
      const deviance::DevianceData nd = data_of(nw, sim, sim.x);
      const auto k = static_cast<Eigen::Index>(pt.size());
      const auto dev = [&](const std::vector<double>& at) {
        return deviance::laplace_deviance(nw, nd, at, 0);
      };
      double f = dev(pt);
      for (int it = 0; it < 60; ++it) {
        EXPECT_TRUE(std::isfinite(dev(pt)));
        // laplace_hessian has no argument for the point: it is taken from the workspace, so the
        // slot must be refreshed before each call.
        std::copy(pt.begin(), pt.end(), nw.se.eval.begin());
        std::vector<double> grad(pt.size());
        Eigen::MatrixXd hess(k, k);
        EXPECT_EQ(derivative::laplace_hessian(nw, nd, p, sim.n, grad, hess), 0);
        // Damped Newton: a shifted Hessian where it is not positive definite, step halving.
        double shift = 0.0;
        // The shift starts at a thousandth of the largest diagonal entry and grows fourfold until
        // the factorisation succeeds. With a largest entry of 200 the tries are 0, 0.2, 0.8, 3.2.
        // A definite Hessian takes no shift and keeps the full Newton step.
        while ((hess + shift * Eigen::MatrixXd::Identity(k, k)).llt().info() != Eigen::Success)
          shift = shift == 0.0 ? 1e-3 * hess.diagonal().cwiseAbs().maxCoeff() : 4.0 * shift;
        const Eigen::VectorXd step = (hess + shift * Eigen::MatrixXd::Identity(k, k))
                                         .llt().solve(Eigen::Map<const Eigen::VectorXd>(grad.data(), k));
        std::vector<double> cand(pt.size());
        double t = 1.0;
        for (; t > 1e-8; t *= 0.5) {
          for (std::size_t j = 0; j < pt.size(); ++j) cand[j] = pt[j] - t * step(static_cast<Eigen::Index>(j));
          const double fc = dev(cand);
          // The slack of 1e-12 |f| lets steps through near the minimum, where the true decrease is
          // below rounding and a strict test would halve the step for nothing.
          if (std::isfinite(fc) && fc <= f + 1e-12 * std::fabs(f)) {
            f = fc;
            break;
          }
        }
        pt = cand;
        if (t * step.norm() < 1e-10) break;
      }

    }
    const deviance::DevianceData data = data_of(ws, sim, sim.x);
    // The driver expects two things from a finished fit: the solved state of the workspace and the
    // point in se.eval. Both are set here for the same pt.
    EXPECT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, pt, 0)));
    std::copy(pt.begin(), pt.end(), ws.se.eval.begin());
  }
  // Built anew on each call, so a test that changes sim.x after construction passes the changed
  // matrix.
  se::SeInputs inputs() const { return {data_of(ws, sim, sim.x), linalg::view_of(sim.x), false, {}}; }
};

// The route codes seen in this file are 1 for the exact Hessian, 2 for differences of the
// gradient, 3 for the hyper-dual Hessian and 4 for differences of the deviance. Besides the
// choice, the test requires that the driver leaves the fit state as it found it.
TEST(JointHessianCov, RouteChoiceCountsAndRestoration) {
  struct Row {
    const char* what;
    std::uint8_t layout;
    std::size_t p, levels;
    std::uint8_t nagq, route;
    // Marks the rows whose point is moved to the optimum. Only there is a definite Hessian, and so
    // no fallback, required.
    bool interior;
    std::size_t clusters = 12;
  };
  // The exact route serves every Laplace layout and any P; a crossed tail above 500 levels goes
  // straight to differences of the deviance, and so does a packed system whose differences cost
  // less than the exact route's dense dual algebra (1,200 rows, 200 clusters with a slope, 400
  // crossed levels: 73 evaluations on the sparse system against the dense inversions of 800 and
  // 400 modes, within the exact route's storage bound); quadrature with two effects per cluster
  // takes the hyper-dual route.
  const Row rows[] = {
      {"blocked", workspace::kLayoutBlocked, 2, 8, 1, 1, true},
      {"structured", workspace::kLayoutStructured, 2, 8, 1, 1, true},
      {"packed", workspace::kLayoutPacked, 2, 8, 1, 1, true},
      {"packed, sparse and few rows a level", workspace::kLayoutPacked, 2, 400, 1, 4, false, 200},
      {"blocked P = 13", workspace::kLayoutBlocked, 10, 8, 1, 1, false},
      {"structured T = 501", workspace::kLayoutStructured, 2, 501, 1, 4, false},
      {"quadrature q = 2", workspace::kLayoutBlocked, 2, 8, 5, 3, false},
      {"quadrature q = 2, P = 13", workspace::kLayoutBlocked, 10, 8, 5, 4, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DriverCase c(row.layout, row.p, row.interior, row.levels, row.nagq, row.clusters);
    // Copies taken before the call, since the driver solves at other points in the same buffers.
    const std::vector<double> modes(c.ws.pirls.u.begin(), c.ws.pirls.u.end());
    const std::vector<double> means(c.ws.pirls.mu.begin(), c.ws.pirls.mu.end());
    const auto pp = static_cast<Eigen::Index>(row.p);
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(pp, pp);
    const bool fell_back =
        se::joint_hessian_cov_at(c.ws, c.inputs(), 0.0, row.p, c.sim.n, out, se::kBorderNone);
    EXPECT_EQ(c.ws.se.route, row.route);
    // Differences need the centre, two values for each diagonal entry and four for each pair: 1 +
    // 2P + 4 P(P - 1) / 2 = 1 + 2P^2. For the structured row P = 4 + 2 = 6, so 73 and one more
    // make 74.
    const std::size_t p_total = c.ws.n_theta + row.p;
    if (row.route == 4) {
      // 1 + 2 P^2 for the Hessian, one more to put the inner solve back at the point; the
      // general steps: 0.01 for theta, 0.01 max(|beta|, 1) for the fixed effects; the packed
      // steps 1e-4 max(|x|, 1) for both.
      EXPECT_EQ(c.ws.se.evaluations, 2 + 2 * p_total * p_total);
      const bool packed = row.layout == workspace::kLayoutPacked;
      for (std::size_t k = 0; k < p_total; ++k) {
        const double want = packed         ? 1e-4 * std::max(std::fabs(c.pt[k]), 1.0)
                            : k < c.ws.n_theta ? 0.01
                                               : 0.01 * std::max(std::fabs(c.pt[k]), 1.0);
        EXPECT_EQ(c.ws.se_steps[k], want) << k;
      }
    }
    // Away from the optimum the Hessian may be indefinite, so the other rows only have to yield a
    // finite positive variance, from the Hessian or from the fallback.
    EXPECT_TRUE(std::isfinite(out(0, 0)) && out(0, 0) > 0.0);
    if (row.interior) {
      EXPECT_FALSE(fell_back);
      EXPECT_TRUE(std::isfinite(c.ws.estimates.theta_covariance(0, 0)));
    }
    // Restoration is checked for equality, not closeness. The warm start and the tolerance
    // override must be off as well, or later inner solves would start and stop differently.
    for (std::size_t k = 0; k < p_total; ++k) EXPECT_EQ(c.ws.se.eval[k], c.pt[k]);
    EXPECT_EQ(std::vector<double>(c.ws.pirls.u.begin(), c.ws.pirls.u.end()), modes);
    EXPECT_EQ(std::vector<double>(c.ws.pirls.mu.begin(), c.ws.pirls.mu.end()), means);
    EXPECT_EQ(c.ws.se.warm_start, 0);
    EXPECT_FALSE(c.ws.pirls_tol.has_value());
  }
}

TEST(JointHessianCov, QuadratureWithOneEffectDifferencesItsGradient) {
  const testing::GlmmDesign& d = testing::glmm_design("poisson_offset");
  GlmmWorkspace ws = testing::workspace_for(d, 7);
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  const std::vector<double>& pt = d.points[0].params;
  ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, pt, 0)));
  std::copy(pt.begin(), pt.end(), ws.se.eval.begin());
  // Set on purpose before the call: the check at the end shows that the driver clears an override
  // and does not put the caller's value back.
  ws.pirls_tol = 1e-12;
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(d.p), static_cast<Eigen::Index>(d.p));
  const se::SeInputs in{data, linalg::view_of(d.x), false, {}};
  se::joint_hessian_cov_at(ws, in, 0.0, d.p, d.n, out, se::kBorderNone);
  EXPECT_EQ(ws.se.route, 2);
  // 2P inner solves and one deviance back at the point.
  EXPECT_EQ(ws.se.evaluations, 2 * pt.size() + 2);
  EXPECT_TRUE(ws.agq_gradient.has_value());
  EXPECT_FALSE(ws.pirls_tol.has_value());
}

TEST(JointHessianCov, NegativeBinomialBorderLeavesTheShapeBitwise) {
  const testing::GlmmDesign& d = testing::glmm_design("negbin");
  GlmmWorkspace ws = testing::workspace_for(d);
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  const testing::GlmmPoint& pt = d.points[0];
  // The dispersion has to be in the workspace before the deviance is evaluated, as the inner solve
  // depends on it.
  testing::set_dispersion(ws, d, pt);
  const double shape = ws.nb_shape;
  ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, pt.params, 0)));
  std::copy(pt.params.begin(), pt.params.end(), ws.se.eval.begin());
  std::vector<std::pair<double, double>> groups;
  // One pair for each observation with weight 1; equal counts are not merged.
  for (double y : d.y) groups.emplace_back(y, 1.0);
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(d.p), static_cast<Eigen::Index>(d.p));
  const se::SeInputs in{data, linalg::view_of(d.x), false, groups};
  se::joint_hessian_cov_at(ws, in, 0.0, d.p, d.n, out, se::kBorderNb);
  // Comparing the bits demands the very same double, so a shape recomputed to within rounding
  // would not pass.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ws.nb_shape), std::bit_cast<std::uint64_t>(shape));
  EXPECT_TRUE(std::isfinite(out(0, 0)));
}

TEST(JointHessianCov, IndefiniteHessianFallsBackOnTheRxCovariance) {
  // theta = 0 maximises the deviance along theta on data with between-cluster variation.
  DriverCase c(workspace::kLayoutBlocked, 2);
  // Only the three thetas are zeroed in the slot, while the workspace still holds the solve at the
  // old point. The driver must therefore solve again at the new one.
  std::fill(c.ws.se.eval.begin(), c.ws.se.eval.begin() + 3, 0.0);
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(2, 2);
  EXPECT_TRUE(se::joint_hessian_cov_at(c.ws, c.inputs(), 0.0, 2, c.sim.n, out, se::kBorderNone));
  EXPECT_TRUE(std::isnan(c.ws.estimates.theta_covariance(0, 0)));
  // The rx covariance at theta = 0 is (X'WX)^-1.
  const Eigen::VectorXd w =
      Eigen::Map<const Eigen::VectorXd>(c.ws.pirls.weights.data(), static_cast<Eigen::Index>(c.sim.n));
  // With theta = 0 the product Z Lambda vanishes and the correction term of the Schur complement
  // with it. The weights are read after the call, so they belong to the solve at this point.
  const Eigen::MatrixXd want = (c.sim.x.transpose() * w.asDiagonal() * c.sim.x).inverse();
  EXPECT_LT((out - want).cwiseAbs().maxCoeff(), 1e-9 * want.cwiseAbs().maxCoeff());
}

TEST(JointHessianCov, RxFailingAsWellGivesNaN) {
  // A fixed-effect column of zeros: neither the Hessian nor the Schur complement is definite,
  // and the orthogonalisation gives up on the zero column.
  DriverCase c(workspace::kLayoutBlocked, 2);
  // Changed after construction, so the data, the inner solve and the slot are renewed below. The
  // deviance stays finite, because a coefficient on a zero column has no effect on eta.
  c.sim.x.col(1).setZero();
  const deviance::DevianceData data = data_of(c.ws, c.sim, c.sim.x);
  ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(c.ws, data, c.pt, 0)));
  std::copy(c.pt.begin(), c.pt.end(), c.ws.se.eval.begin());
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(2, 2);
  EXPECT_TRUE(se::joint_hessian_cov_at(c.ws, c.inputs(), 0.0, 2, c.sim.n, out, se::kBorderNone));
  // out started as zeros, so NaN here shows that the failure was written and not just signalled by
  // the return value.
  EXPECT_TRUE(out.array().isNaN().all());
  EXPECT_TRUE(c.ws.estimates.covariance_root.array().isNaN().all());
  EXPECT_TRUE(c.ws.estimates.theta_covariance.array().isNaN().all());
}

TEST(JointHessianCov, NonFiniteDevianceAtTheOptimumGivesNaN) {
  DriverCase c(workspace::kLayoutBlocked, 2);
  // Entry 3 is the intercept, after the three thetas of the blocked layout. The workspace keeps
  // the good solve at c.pt, and its modes must still be there after the failed one.
  c.ws.se.eval[3] = 800.0;  // exp(800): no finite deviance
  const std::vector<double> point(c.ws.se.eval.begin(), c.ws.se.eval.begin() + 5);
  const std::vector<double> modes(c.ws.pirls.u.begin(), c.ws.pirls.u.end());
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(2, 2);
  EXPECT_TRUE(se::joint_hessian_cov_at(c.ws, c.inputs(), 0.0, 2, c.sim.n, out, se::kBorderNone));
  // The exact route failed its solve at the point (status 1): straight to the fallback, whose
  // one evaluation is the deviance at the optimum, with no differences tried.
  EXPECT_EQ(c.ws.se.route, 1);
  EXPECT_EQ(c.ws.se.evaluations, 1u);
  EXPECT_EQ(std::vector<double>(c.ws.se.eval.begin(), c.ws.se.eval.begin() + 5), point);
  EXPECT_EQ(std::vector<double>(c.ws.pirls.u.begin(), c.ws.pirls.u.end()), modes);
  EXPECT_EQ(c.ws.se.warm_start, 0);
  EXPECT_FALSE(c.ws.pirls_tol.has_value());
  EXPECT_TRUE(out.array().isNaN().all());
  EXPECT_TRUE(c.ws.estimates.covariance_root.array().isNaN().all());
  EXPECT_TRUE(c.ws.estimates.theta_covariance.array().isNaN().all());
}

TEST(HyperDualHessian, MatchesDifferencesOfTheDeviance) {
  // Blocked Poisson and binomial probit (observed-weight step), structured Poisson.
  for (const char* name : {"poisson_offset", "binary_probit", "probit_slope"}) {
    SCOPED_TRACE(name);
    const testing::GlmmDesign& d = testing::glmm_design(name);
    GlmmWorkspace ws = testing::workspace_for(d);
    const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    const std::vector<double>& pt = d.points[0].params;
    // A second difference divides the error of the deviance by h^2, a factor of 1e6 at h = 1e-3,
    // so the inner solves must be far tighter than the agreement asked for.
    ws.pirls_tol = 1e-12;
    ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, pt, 0)));
    std::copy(pt.begin(), pt.end(), ws.se.eval.begin());
    const std::size_t k = pt.size();
    std::vector<double> grad(k);
    Eigen::MatrixXd hess = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    ASSERT_EQ(derivative::laplace_hessian(ws, data, d.p, d.n, grad, hess), 0);
    // Central differences of the deviance (Richardson over h and h/2) from the same modes.
    std::copy(pt.begin(), pt.end(), ws.se_center.begin());
    // Saved after the Hessian call and before warm_start is set, so the differenced solves all
    // begin from the same modes and their starting error does not vary with the step.
    std::copy(ws.pirls.u.begin(), ws.pirls.u.end(), ws.se.saved_modes.begin());
    ws.se.warm_start = 1;
    const auto fd = [&](std::size_t i, std::size_t j, double h) {
      const std::size_t idx[2] = {i, j};
      if (i == j) {
        const double up[1] = {h}, down[1] = {-h};
        const double f0 = se::fd_eval(ws, data, {}, {});
        return (se::fd_eval(ws, data, std::span(idx, 1), up) - 2.0 * f0 +
                se::fd_eval(ws, data, std::span(idx, 1), down)) / (h * h);
      }
      return se::mixed_diff(ws, data, i, j, h, h);
    };
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        const double a = fd(i, j, 2e-3), b = fd(i, j, 1e-3);
        // The error of a central difference falls by four when h is halved, so 4b - a cancels its
        // h^2 term: with errors 4e and e, (4e - 4e) / 3 = 0.
        const double want = (4.0 * b - a) / 3.0;
        const double got = hess(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        EXPECT_NEAR(got, want, 2e-5 * std::max(1.0, std::fabs(want))) << i << "," << j;
      }
    }
  }
}

TEST(HyperDualHessian, EqualsTheExactJointHessian) {
  for (const std::uint8_t layout : {workspace::kLayoutBlocked, workspace::kLayoutStructured}) {
    SCOPED_TRACE(layout_name(layout));
    DriverCase c(layout, 2, true);
    const std::size_t k = c.pt.size();
    const auto kk = static_cast<Eigen::Index>(k);
    // The constructor filled se.eval only; the centre is set as well before either Hessian is
    // asked for, so both refer to the same point.
    std::copy(c.pt.begin(), c.pt.end(), c.ws.se_center.begin());
    std::vector<double> g_exact(k), g_hyper(k);
    Eigen::MatrixXd h_exact(kk, kk), h_hyper(kk, kk);
    const deviance::DevianceData data = c.inputs().data;
    ASSERT_EQ(se::exact_joint_hessian(c.ws, data, 2, c.sim.n, g_exact, h_exact), 0);
    ASSERT_EQ(derivative::laplace_hessian(c.ws, data, 2, c.sim.n, g_hyper, h_hyper), 0);
    // The exact Hessian is not taken to be symmetric to the last bit, so its symmetric part is
    // compared.
    const Eigen::MatrixXd sym = 0.5 * (h_exact + h_exact.transpose());
    EXPECT_LT((h_hyper - sym).cwiseAbs().maxCoeff(), 1e-8 * sym.cwiseAbs().maxCoeff());
    // The gradient is near zero at the optimum, where a purely relative bound would be
    // meaningless; the added 1 makes it absolute there.
    for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(g_hyper[i], g_exact[i], 1e-8 * (1.0 + std::fabs(g_exact[i])));
  }
}

TEST(HyperDualHessian, BuffersAreCachedPerWidthAndShape) {
  DriverCase c(workspace::kLayoutBlocked, 2, true);
  const deviance::DevianceData data = c.inputs().data;
  std::vector<double> grad(5);
  Eigen::MatrixXd hess(5, 5);
  ASSERT_EQ(derivative::laplace_hessian(c.ws, data, 2, c.sim.n, grad, hess), 0);
  ASSERT_TRUE(c.ws.se.hyper);
  // The tag is the width plus one: 5 gives 6 here, and 6 gives 7 below.
  EXPECT_EQ(c.ws.se.hyper->tag, 6);  // P = 5: width 5
  // A plain pointer kept for identity only: the second call must reuse the same object, and the
  // equal Hessian shows that nothing left in it from the first call leaks into the result.
  const derivative::GlmmDualScratch* first = c.ws.se.hyper.get();
  const Eigen::MatrixXd h1 = hess;
  ASSERT_EQ(derivative::laplace_hessian(c.ws, data, 2, c.sim.n, grad, hess), 0);
  EXPECT_EQ(c.ws.se.hyper.get(), first);
  EXPECT_EQ((hess - h1).cwiseAbs().maxCoeff(), 0.0);
  // A third fixed effect: P = 6, width 6, a new scratch.
  DriverCase wider(workspace::kLayoutBlocked, 3, false);
  // Hands a scratch of width 5 to a fit of six parameters, so the call must notice the mismatch
  // and replace it. The status is not checked, since only the cache matters here.
  wider.ws.se.hyper = std::move(c.ws.se.hyper);
  std::vector<double> g6(6);
  Eigen::MatrixXd h6(6, 6);
  derivative::laplace_hessian(wider.ws, wider.inputs().data, 3, wider.sim.n, g6, h6);
  ASSERT_TRUE(wider.ws.se.hyper);
  EXPECT_EQ(wider.ws.se.hyper->tag, 7);
}

// The count is rounded up to the next width on offer, so 7 parameters run at 8 and 9 run at 12.
// Zero means that no width is large enough.
TEST(HyperDualHessian, WidthFollowsTheParameterCount) {
  EXPECT_EQ(derivative::hyper_width(4), 4u);
  EXPECT_EQ(derivative::hyper_width(5), 5u);
  EXPECT_EQ(derivative::hyper_width(7), 8u);
  EXPECT_EQ(derivative::hyper_width(9), 12u);
  EXPECT_EQ(derivative::hyper_width(12), 12u);
  EXPECT_EQ(derivative::hyper_width(13), 0u);
  // P = 13 on a blocked fit: not served, nothing written.
  DriverCase c(workspace::kLayoutBlocked, 10);
  std::vector<double> grad(13, kNaN);
  Eigen::MatrixXd hess = Eigen::MatrixXd::Constant(13, 13, kNaN);
  // Status 2 says that the size is not served, as opposed to 1 for a failed solve; callers have to
  // test for it before reading the outputs.
  EXPECT_EQ(derivative::laplace_hessian(c.ws, c.inputs().data, 10, c.sim.n, grad, hess), 2);
  EXPECT_TRUE(hess.array().isNaN().all());
}

}  // namespace
}  // namespace veltra::glmm
