// Row kernels of the profiled fixed effects: the row-major design and its product, the
// leverage, the three routes to the border, and the log-determinant derivatives of the exact
// profile against differences of the Laplace evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "dual/dual.h"
#include "family/family.h"
#include "glmm/pirls/border.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/blocked.h"
#include "glmm/profile_designs.h"
#include "glmm/pirls/profile_rows.h"
#include "glmm/pirls/row_kernels.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::pirls {
namespace {

using testing::GlmmDesign;

// The check is on exact bits, not a tolerance. Floating-point sums depend on their order, so this
// passes only while the row-major kernel adds the columns in the same sequence as the column-major
// one; a kernel that regroups the terms fails here even if it is just as accurate.
TEST(GlmmProfileKernels, RowMajorProductMatchesTheColumnMajorOne) {
  std::mt19937 gen(5);
  std::normal_distribution<double> nd;
  // 37 is odd, so a kernel that takes rows in pairs or larger even chunks also has leftover rows
  // to handle.
  const std::size_t n = 37;
  for (std::size_t p = 1; p <= 10; ++p) {
    SCOPED_TRACE(p);
    Eigen::MatrixXd x(n, p);
    for (Eigen::Index j = 0; j < x.cols(); ++j)
      for (Eigen::Index i = 0; i < x.rows(); ++i) x(i, j) = nd(gen);
    std::vector<double> beta(p), offset(n), rows(n * p), a(n), b(n);
    for (auto& v : beta) v = nd(gen);
    for (auto& v : offset) v = nd(gen);
    blocked::fill_x_rows(linalg::view_of(x), rows, n, p);
    // The last slot shows that the fill reached the end with the right stride: for p = 10 the
    // index is 36 * 10 + 9 = 369 in a buffer of 370.
    EXPECT_EQ(rows[(n - 1) * p + p - 1], x(n - 1, p - 1));
    for (bool with_offset : {false, true}) {
      // An absent offset is passed as nullopt and not as a vector of zeros, so both branches of
      // the two kernels are compared.
      const auto off = with_offset ? std::optional<std::span<const double>>(offset) : std::nullopt;
      blocked::refresh_eta_fixed_rows(rows, p, beta, a, n, off);
      refresh_eta_fixed<double>(linalg::view_of(x), beta, b, n, p, off);
      EXPECT_EQ(a, b);  // same column order of the sums, offset added after
    }
  }
  std::vector<double> e(1);
  // Zero columns is a refused input: the kernel must raise Fault instead of writing an eta of
  // zeros.
  EXPECT_THROW(blocked::refresh_eta_fixed_rows(std::vector<double>(1), 0, std::vector<double>(1), e, 1, std::nullopt), Fault);
}

TEST(GlmmProfileKernels, LeverageIsTheQuadraticFormOfTheInverseBlock) {
  for (std::size_t q : {1u, 3u, 8u}) {
    SCOPED_TRACE(q);
    std::mt19937 gen(static_cast<unsigned>(q));
    std::normal_distribution<double> nd;
    Eigen::MatrixXd a(q, q);
    for (Eigen::Index j = 0; j < a.cols(); ++j)
      for (Eigen::Index i = 0; i < a.rows(); ++i) a(i, j) = nd(gen);
    const Eigen::MatrixXd h = a * a.transpose() + Eigen::MatrixXd::Identity(q, q);
    const Eigen::MatrixXd l = h.llt().matrixL();
    std::vector<double> rows(q * q);
    // Eigen stores l by columns while block_leverage takes the factor by rows, hence the copy
    // element by element. The part above the diagonal is copied as zeros.
    for (std::size_t i = 0; i < q; ++i)
      for (std::size_t k = 0; k < q; ++k) rows[i * q + k] = l(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k));
    Eigen::VectorXd zl(q);
    for (Eigen::Index i = 0; i < zl.size(); ++i) zl(i) = nd(gen);
    const double ref = zl.dot(h.llt().solve(zl));
    // The inverse of h is positive definite, so ref is positive for a nonzero zl and can scale the
    // tolerance.
    EXPECT_NEAR(block_leverage(rows, q, std::span<const double>(zl.data(), q)), ref, 1e-12 * ref);
  }
  // The buffers have the right lengths for q = 9 (81 and 9), so it is the block size itself that
  // must be refused, one above the largest size tried in the loop.
  EXPECT_THROW(block_leverage(std::vector<double>(81), 9, std::vector<double>(9)), Fault);
}

// The designs are loaded on the first call and then live until the program ends. AtMode keeps a
// pointer into one of them, so this must go on returning a reference to the static and not a copy.
const std::vector<testing::ProfileDesign>& designs() {
  static const std::vector<testing::ProfileDesign> d = testing::load_profile_designs();
  return d;
}

// One design at a converged held-beta mode, and the views of its point.
struct AtMode {
  workspace::GlmmWorkspace ws;
  // Not owned: the design must outlive this object.
  const GlmmDesign* d;
  std::vector<double> theta, beta;
  // Output buffers of border_by, shared by the three routes. A later call overwrites them, so a
  // test that compares routes copies the earlier result first.
  Eigen::MatrixXd coupling, solved, xp, border;
  std::vector<double> grad;

  // This only allocates and zeroes. The mode, the weights and the factored blocks exist once
  // held() has run, so call held() before rows(), factors() or border_by().
  AtMode(const GlmmDesign& design, const std::vector<double>& th, const std::vector<double>& be)
      : ws(testing::workspace_for(design)), d(&design), theta(th), beta(be) {
    const std::size_t gq = d->groups * d->q, p = d->p;
    coupling = Eigen::MatrixXd::Zero(gq, p);
    solved = Eigen::MatrixXd::Zero(gq, p);
    xp = Eigen::MatrixXd::Zero(d->n, p);
    border = Eigen::MatrixXd::Zero(p, p);
    grad.assign(p, 0.0);
  }

  // The Laplace deviance with beta held, at a tight inner tolerance; leaves the scratch at the
  // mode (observed weights, factored observed-weight blocks).
  double held(const std::vector<double>& b) {
    // The difference tests divide small changes of this deviance by small steps, so error left in
    // the inner solve would be magnified; the tight tolerance keeps it below what those tests
    // allow.
    ws.pirls_tol = 1e-15;
    // The parameter vector is theta followed by beta. Here both parts are given and the last
    // argument of laplace_deviance is 0; the plain-profile solve in the last test passes theta
    // alone with 1.
    std::vector<double> params = theta;
    params.insert(params.end(), b.begin(), b.end());
    const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d->x), d->y, d->g);
    return deviance::laplace_deviance(ws, data, params, 0);
  }

  // The result is a set of views into the scratch, cut to this design's rows, not a snapshot.
  // Another held() call changes the numbers behind it, so kernels that must see one mode have to
  // run before the next solve.
  ProfileRows rows() const {
    const auto& s = ws.pirls;
    const std::size_t n = d->n;
    return {d->family, 0.0, d->y, d->w, std::span<const double>(s.eta.data(), n),
            std::span<const double>(s.mu.data(), n), std::span<const double>(s.weights.data(), n),
            std::span<const double>(s.zl_rows.data(), n * d->q), d->g, n, d->q, d->groups};
  }
  // The row-major span is left empty, which suits the Column and Dense routes. RowMajor needs a
  // FixedRows with the filled rows, as the border test builds.
  FixedRows fixed() const { return {{}, linalg::view_of(d->x), d->p}; }
  std::span<const double> factors() const {
    return std::span<const double>(ws.pirls.blocks.data(), d->groups * d->q * d->q);
  }

  // The factors must be those of the current mode: a pass that writes into ws.pirls.blocks has to
  // be followed by restoring or refactoring them before this is called.
  void border_by(BorderRoute route, const FixedRows& x) {
    profile_border(route, rows(), x, factors(), std::span<const double>(ws.pirls.u.data(), d->groups * d->q),
                   ws.pirls.border_rows, linalg::mut_view_of(coupling), linalg::mut_view_of(solved),
                   linalg::mut_view_of(xp), linalg::mut_view_of(border), grad);
  }
};

// Row-major (p <= 16), column (p <= 16) and dense (any p) give S and g to 1e-12 relative, and S
// is X'WX - B'H^-1 B formed directly.
TEST(GlmmProfileKernels, ThreeRoutesGiveTheSameBorder) {
  for (const auto& pd : designs()) {
    const GlmmDesign& d = pd.design;
    SCOPED_TRACE(d.name);
    AtMode m(d, pd.points[0].theta, pd.points[0].beta);
    ASSERT_TRUE(std::isfinite(m.held(m.beta)));
    const std::size_t p = d.p, n = d.n;
    // The dense route comes first because it takes any p and serves as the reference. Its results
    // are copied since the later routes write into the same members.
    m.border_by(BorderRoute::Dense, m.fixed());
    const Eigen::MatrixXd s_dense = m.border;
    const std::vector<double> g_dense = m.grad;
    const Eigen::MatrixXd c_dense = m.solved;
    const double scale = s_dense.cwiseAbs().maxCoeff();
    // Direct: B = Lambda'Z'W X per group, S = X'WX - B'H^-1 B.
    Eigen::MatrixXd xw = d.x;
    // Scaling row i by its weight gives W X, used both for X'WX and for the coupling of each
    // group.
    for (std::size_t i = 0; i < n; ++i) xw.row(static_cast<Eigen::Index>(i)) *= m.ws.pirls.weights[i];
    Eigen::MatrixXd s_direct = d.x.transpose() * xw;
    for (std::size_t g = 0; g < d.groups; ++g) {
      Eigen::MatrixXd hg = Eigen::MatrixXd::Identity(d.q, d.q), bg = Eigen::MatrixXd::Zero(d.q, p);
      for (std::size_t i = 0; i < n; ++i) {
        if (d.g[i] != g) continue;
        Eigen::VectorXd z(d.q);
        for (std::size_t k = 0; k < d.q; ++k) z(static_cast<Eigen::Index>(k)) = m.ws.pirls.zl_rows[i * d.q + k];
        hg += m.ws.pirls.weights[i] * z * z.transpose();
        bg += z * xw.row(static_cast<Eigen::Index>(i));
      }
      // H is block diagonal, so B'H^-1 B is the sum of the groups' own terms and can be taken off
      // one group at a time.
      s_direct -= bg.transpose() * hg.llt().solve(bg);
    }
    // The direct form sums in another order and subtracts large terms, so its tolerance is wider
    // than the 1e-12 asked between the routes.
    EXPECT_LT((s_direct - s_dense).cwiseAbs().maxCoeff(), 1e-9 * scale);
    // The other two routes have a column limit. Wider designs stop here, with the dense result
    // already checked against the direct form.
    if (p > kBorderMaxCols) continue;
    m.border_by(BorderRoute::Column, m.fixed());
    EXPECT_LT((m.border - s_dense).cwiseAbs().maxCoeff(), 1e-12 * scale);
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(m.grad[j], g_dense[j], 1e-12 * (1.0 + std::fabs(g_dense[j])));
    // Row-major: the fused pass first (it refills the blocks, so factor them again).
    std::vector<double> rows(n * p);
    blocked::fill_x_rows(linalg::view_of(d.x), rows, n, p);
    // The fused pass writes unfactored blocks over the factors that factors() reads, so the
    // factors are saved first.
    std::vector<double> blocks_copy(m.ws.pirls.blocks), rhs(d.groups * d.q);
    blocked::fused_profile_rows(m.rows(), rows, p, m.ws.pirls.blocks, rhs, m.ws.pirls.border_rows);
    // border_rows holds p values for each random effect in turn. Mapped as a column-major matrix
    // of p rows, it is the transpose of the coupling; m.coupling still holds the Column route's
    // result at this point.
    EXPECT_LT((Eigen::Map<Eigen::MatrixXd>(m.ws.pirls.border_rows.data(), p, d.groups * d.q).transpose() -
               m.coupling).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + m.coupling.cwiseAbs().maxCoeff()));
    // Putting the saved factors back keeps border_by from solving with raw blocks. border_rows
    // keeps what the fused pass wrote, for the row-major route to use.
    m.ws.pirls.blocks = blocks_copy;
    m.border_by(BorderRoute::RowMajor, FixedRows{rows, linalg::view_of(d.x), p});
    EXPECT_LT((m.border - s_dense).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_LT((m.solved - c_dense).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + c_dense.cwiseAbs().maxCoeff()));
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(m.grad[j], g_dense[j], 1e-12 * (1.0 + std::fabs(g_dense[j])));
  }
}

// 2 half_logdet at the mode u + t v, beta held (the evaluation at a given mode, no solve).
double logdet_at(const AtMode& m, std::span<const double> u0, std::span<const double> v, double t) {
  // Works on a copy of the scratch, so moving u and refreshing eta, mu, the weights and the blocks
  // leaves m at its mode and the two sides of a difference start from the same state.
  workspace::PirlsScratch<double> s = m.ws.pirls;
  const std::size_t gq = m.d->groups * m.d->q;
  for (std::size_t k = 0; k < gq; ++k) s.u[k] = u0[k] + t * v[k];
  // The view must refer to the copy s and not to m.ws.pirls, otherwise the evaluation would
  // overwrite the factors that later kernels read.
  blocked::BlockedFactor<double> view{std::span<double>(s.blocks), std::span<double>(s.rhs),
                                      std::span<const double>(s.zl_rows), m.d->g, 0.0, m.d->q,
                                      m.d->groups, gq, m.d->family};
  const auto r = evaluate_at_mode<double>(view, m.d->family, m.d->y, m.d->w, 0.0, false,
                                          std::span<const double>(s.eta_fixed), std::span<const double>(s.u),
                                          std::span<double>(s.eta), std::span<double>(s.mu),
                                          std::span<double>(s.weights), m.d->n);
  return 2.0 * r->second;
}

// At a converged mode with observed weights: logdet_change is the directional derivative of
// log det H in u, ld_grad_beta the derivative of log det H along the profile (the mode
// following beta) and K half its second derivative, against central differences of the
// evaluation at the mode and of tightly converged held-beta solves.
TEST(GlmmProfileKernels, LogDeterminantDerivativesMatchDifferences) {
  for (const auto& pd : designs()) {
    const GlmmDesign& d = pd.design;
    // The differences are costly: the gradient takes 2p held solves and the curvature 4 for each
    // of p(p + 1)/2 pairs, so p = 5 already means 10 + 60 = 70 solves per design.
    if (d.p > 5) continue;
    SCOPED_TRACE(d.name);
    AtMode m(d, pd.points[1].theta, pd.points[1].beta);
    ASSERT_TRUE(std::isfinite(m.held(m.beta)));
    const std::size_t gq = d.groups * d.q, p = d.p;
    // Copied now because the held solves further down overwrite the scratch.
    const std::vector<double> u0(m.ws.pirls.u.begin(), m.ws.pirls.u.begin() + static_cast<std::ptrdiff_t>(gq));
    std::vector<double> v(gq), u_prev(gq);
    for (std::size_t k = 0; k < gq; ++k) {
      v[k] = std::sin(1.0 + 3.0 * static_cast<double>(k));
      // The kernel reports the change for the step from u_prev to u0. Setting u_prev to u0 - v
      // makes that step v, the same direction the central difference moves along.
      u_prev[k] = u0[k] - v[k];
    }
    ExactProfileBufs e = ExactProfileBufs::blocked(d.n, d.groups, d.q, p);
    const FixedRows x = m.fixed();
    // The three log-determinant kernels share e and run in this order: the gradient pass, the
    // completion of the beta gradient, then the curvature, which also needs the solved coupling.
    const double change = logdet_gradient_rows(m.rows(), x, m.factors(), u0, u_prev, e);
    const double h = 1e-5;
    const double fd_change = (logdet_at(m, u0, v, h) - logdet_at(m, u0, v, -h)) / (2.0 * h);
    EXPECT_NEAR(change, fd_change, 1e-6 * (std::fabs(fd_change) + 1e-3));

    // Fills m.solved, which the curvature call below reads.
    m.border_by(BorderRoute::Column, x);
    complete_logdet_beta_gradient(m.rows(), x, e);
    logdet_beta_curvature(e, x, linalg::view_of(m.solved), m.rows());
    // The analytic results are taken before any difference is formed. From here on the held solves
    // move the scratch to other values of beta, so m.rows() and m.factors() no longer describe the
    // mode being tested.
    const std::vector<double> grad(e.ld_grad_beta.begin(), e.ld_grad_beta.begin() + static_cast<std::ptrdiff_t>(p));
    const Eigen::MatrixXd k_mat = e.curvature_matrix;

    // log det H at the held-beta mode: the Laplace deviance less the penalized deviance.
    const auto logdet_profile = [&](const std::vector<double>& b) {
      const double dl = m.held(b);
      return dl - m.ws.pirls.last_pdev;
    };
    // Larger than the step used for u because these values come from iterative solves: dividing by
    // 2 * 1e-4 multiplies their remaining error by 5000.
    const double hb = 1e-4;
    for (std::size_t j = 0; j < p; ++j) {
      std::vector<double> bp = m.beta, bm = m.beta;
      bp[j] += hb;
      bm[j] -= hb;
      const double fd = (logdet_profile(bp) - logdet_profile(bm)) / (2.0 * hb);
      EXPECT_NEAR(grad[j], fd, 1e-6 * (std::fabs(fd) + 1.0)) << "beta " << j;
    }
    // A second difference divides by 4 * hk * hk = 1.6e-5, which multiplies solver error by 62500,
    // so the step is larger again than for the gradient.
    const double hk = 2e-3;
    // The largest entry of K sets the scale of the tolerance, so an entry near zero isn't held to
    // a relative error of its own.
    double kmax = 0.0;
    for (Eigen::Index j = 0; j < k_mat.rows(); ++j)
      for (Eigen::Index k = 0; k < k_mat.cols(); ++k) kmax = std::max(kmax, std::fabs(k_mat(j, k)));
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0; k <= j; ++k) {
        // On the diagonal, j == k, the two shifts add up: at(1, 1) moves by 2 hk, at(1, -1) and
        // at(-1, 1) not at all. The same formula then becomes the ordinary second difference with
        // step 2 hk.
        const auto at = [&](double sj, double sk) {
          std::vector<double> b = m.beta;
          b[j] += sj * hk;
          b[k] += sk * hk;
          // K is half the second derivative, and the factor 0.5 is put into the function so that
          // the difference compares with K directly.
          return 0.5 * logdet_profile(b);
        };
        const double fd = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * hk * hk);
        EXPECT_NEAR(k_mat(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)), fd, 1e-5 * kmax + 1e-7)
            << "K " << j << "," << k;
      }
    }
  }
}

// A Gaussian row has w' = w'' = 0: K is zero.
TEST(GlmmProfileKernels, GaussianCurvatureIsZero) {
  const auto& pd = designs()[0];
  const GlmmDesign& d = pd.design;
  AtMode m(d, pd.points[0].theta, pd.points[0].beta);
  ASSERT_TRUE(std::isfinite(m.held(m.beta)));
  ExactProfileBufs e = ExactProfileBufs::blocked(d.n, d.groups, d.q, d.p);
  // A nonzero start shows that the kernel overwrites the matrix: if it merely added zero or
  // returned early, the 3.0 would remain.
  e.curvature_matrix.setConstant(3.0);
  ProfileRows rows = m.rows();
  // Only the view's family changes. The mode, weights and factors still come from the design's own
  // solve, so a zero result has to come from the Gaussian slopes.
  rows.family = spec::Family::gaussian();
  const FixedRows x = m.fixed();
  m.border_by(BorderRoute::Column, x);
  // logdet_gradient_rows isn't run here, so the buffers it shares with the curvature are filled by
  // hand, with nonzero values so that the zero can't come from empty inputs.
  std::fill(e.work_a.begin(), e.work_a.end(), 0.5);
  std::fill(e.leverages.begin(), e.leverages.end(), 0.25);
  std::copy(m.ws.pirls.blocks.begin(), m.ws.pirls.blocks.begin() + static_cast<std::ptrdiff_t>(d.groups * d.q * d.q),
            e.cluster_factors.begin());
  logdet_beta_curvature(e, x, linalg::view_of(m.solved), rows);
  EXPECT_EQ(e.curvature_matrix.cwiseAbs().maxCoeff(), 0.0);
}

// The row's weight slopes equal, bit for bit, those a first-order dual number carries through
// the family's Fisher weight and its eta-derivative (the logit's own route writes that
// arithmetic out), at ordinary means, in both tails, at their edges and at NaN; the links whose
// observed weight differs take the dual route themselves.
TEST(GlmmProfileKernels, WeightSlopesMatchTheDualRouteBitForBit) {
  using D1 = dual::Dual<1>;
  // Returns the first and second eta-derivatives of the row's weight. Seeding e with derivative 1
  // makes grad[0] the derivative in eta, so applying it to a formula for w' gives w''. For the
  // logit at eta = 0 and pw = 1, w = 0.25, w' = 0 and w'' = -0.125.
  const auto by_dual = [](spec::Family fam, double y, double pw, double eta) {
    D1 e(eta);
    e.grad[0] = 1.0;
    const family::IrlsWeightResid<D1> r = family::irls_weight_and_resid(fam, 0.0, y, e);
    // Where the observed weight differs from the Fisher weight the slopes are those of the
    // observed one, which depends on y; otherwise the Fisher weight, already multiplied by the
    // prior weight, is differentiated.
    if (family::exact_curvature_differs(fam)) {
      const D1 d = family::observed_weight_eta_deriv(fam, 0.0, y, pw, e, r.mu);
      return std::pair<double, double>{d.val, d.grad[0]};
    }
    const D1 d = family::weight_eta_deriv(fam, 0.0, e, r.mu, D1(pw) * r.w);
    return std::pair<double, double>{d.val, d.grad[0]};
  };
  // Comparing bytes tells 0.0 from -0.0, which == would not. Two NaNs count as equal whatever
  // their payload.
  const auto same = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  // The close pairs, such as 9.2102 and 9.2104, put values on both sides of an edge, where the two
  // routes could take different branches. Both signed zeros are present because the comparison
  // tells them apart.
  std::vector<double> etas{0.0, -0.0, 1e-300, 0.3, -0.3, 2.5, -7.0, 9.2102, 9.2104, -27.6310,
                           -27.6311, 40.0, -700.0, 800.0, std::nan("")};
  std::mt19937 gen(17);
  std::normal_distribution<double> nd(0.0, 4.0);
  for (int k = 0; k < 400; ++k) etas.push_back(nd(gen));
  for (const spec::Family fam : {spec::Family::binomial(spec::BinomialLink::Logit),
                                 spec::Family::binomial(spec::BinomialLink::Probit),
                                 spec::Family::binomial(spec::BinomialLink::Cloglog)}) {
    for (const double eta : etas) {
      for (const double pw : {1.0, 0.37, 3.0, 0.0}) {
        for (const double y : {0.0, 1.0}) {
          SCOPED_TRACE(::testing::Message() << "link " << int(fam.link) << " eta " << eta << " pw "
                                          << pw << " y " << y);
          const auto [d, dd] = weight_slopes(fam, 0.0, y, pw, eta);
          const auto [ed, edd] = by_dual(fam, y, pw, eta);
          EXPECT_TRUE(same(d, ed)) << d << " " << ed;
          EXPECT_TRUE(same(dd, edd)) << dd << " " << edd;
          if (fam.link == 2) {
            // Read from a pass's cloglog values: the same bits.
            const double mu = family::link_inv(fam, eta);
            // The buffer holds the slots of a single row, so v.data() is that row's start; the
            // pointer handed to weight_slopes must belong to the same eta and mu as the call.
            std::vector<double> v(family::CloglogRows::kSlots);
            family::CloglogRows::values(std::span<const double>(&eta, 1), std::span<const double>(&mu, 1), v);
            const auto [cd, cdd] = weight_slopes(fam, 0.0, y, pw, eta, v.data());
            EXPECT_TRUE(same(cd, ed)) << cd << " " << ed;
            EXPECT_TRUE(same(cdd, edd)) << cdd << " " << edd;
          }
        }
      }
    }
  }
}

// The kernels of one pass give the same bits with the pass's shared values (probit densities,
// cloglog exponentials and tail sides) as without them: the observed weights, the fused scatter,
// the border by two routes, the log-determinant gradient and its curvature. Rows across both tails, past
// the clamps, with prior weights 0 to 3 and responses 0, 1 and proportions.
TEST(GlmmProfileKernels, SharedPassValuesLeaveEveryKernelsBits) {
  const std::size_t n = 96, G = 12, p = 3;
  std::vector<double> eta, y, pw, zl, x(n * p), u(G), u_prev(G);
  std::vector<std::uint32_t> group;
  std::mt19937 gen(41);
  std::normal_distribution<double> nd(0.0, 3.0);
  const std::vector<double> edges{-40.0, -27.6311, -9.0, -7.035, 2.2204, 3.7191, 9.0, 800.0, -701.0};
  // Groups cycle with i % 12 and prior weights with i % 4, so the weight is constant within a
  // group. Groups 0, 4 and 8 have zero-weight rows alone, which covers a group that adds nothing
  // to its block.
  for (std::size_t i = 0; i < n; ++i) {
    eta.push_back(i < edges.size() ? edges[i] : nd(gen));
    y.push_back(i % 5 == 0 ? 0.4 : static_cast<double>(i % 2));
    pw.push_back(static_cast<double>(i % 4));
    zl.push_back(0.5 + 0.01 * static_cast<double>(i % 7));
    group.push_back(static_cast<std::uint32_t>(i % G));
    for (std::size_t j = 0; j < p; ++j) x[i * p + j] = j == 0 ? 1.0 : nd(gen) / 3.0;
  }
  for (std::size_t g = 0; g < G; ++g) {
    u[g] = 0.1 * static_cast<double>(g) - 0.5;
    u_prev[g] = 0.05 * static_cast<double>(g);
  }
  const auto same = [](const auto& a, const auto& b, std::size_t m) {
    return std::memcmp(a.data(), b.data(), m * sizeof(double)) == 0;
  };
  for (const spec::Family fam : {spec::Family::binomial(spec::BinomialLink::Probit),
                                 spec::Family::binomial(spec::BinomialLink::Cloglog)}) {
    SCOPED_TRACE(int(fam.link));
    ASSERT_TRUE(shares_pass_values(fam));
    std::vector<double> mu, w;
    for (std::size_t i = 0; i < n; ++i) {
      const family::IrlsWeightResid<double> r = family::irls_weight_and_resid(fam, 0.0, y[i], eta[i]);
      mu.push_back(r.mu);
      w.push_back(pw[i] * r.w);
    }
    std::vector<double> values(pass_values_size(fam, n));
    fill_pass_values(fam, eta, mu, values);
    // plain leaves the shared span empty and its copy differs in that field alone, so a mismatch
    // between the two runs points to the use of the shared values.
    const ProfileRows plain{fam, 0.0, y, pw, eta, mu, w, zl, group, n, 1, G};
    ProfileRows shared = plain;
    shared.shared = values;

    struct Out {
      std::vector<double> obs, blocks, rhs, border_rows, coupling, solved, xp, border, grad,
          ld_mode, ld_beta, lev, t, curv;
    };
    // Runs the chain of kernels with outputs of its own, so nothing carries over from the first
    // run to the second.
    const auto run = [&](const ProfileRows& rw) {
      Out o;
      // The observed-weight kernel updates the weights in place, so it gets a copy; the later
      // kernels go on reading w through the view.
      o.obs = w;
      observed_weights_rows(rw, o.obs);
      o.blocks.assign(G, 0.0);
      o.rhs.assign(G, 0.0);
      o.border_rows.assign(G * p, 0.0);
      blocked::fused_profile_rows(rw, x, p, o.blocks, o.rhs, o.border_rows);
      std::vector<double> factors(G);
      // With one effect per group a block is a single number, and the fused pass leaves out the
      // identity. The factor of H is therefore the square root of 1 plus the block: a block of 3
      // gives 2.
      for (std::size_t g = 0; g < G; ++g) factors[g] = std::sqrt(1.0 + o.blocks[g]);
      Eigen::MatrixXd xm(n, p), coupling(G, p), solved(G, p), xp(n, p), border(p, p);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) xm(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x[i * p + j];
      o.grad.assign(2 * p, 0.0);
      for (const BorderRoute route : {BorderRoute::RowMajor, BorderRoute::Dense}) {
        const FixedRows fx = route == BorderRoute::RowMajor ? FixedRows{x, linalg::view_of(xm), p}
                                                            : FixedRows{{}, linalg::view_of(xm), p};
        // A fresh copy for each route, since the routine takes border_rows as a mutable buffer and
        // the second route must start from the same values as the first.
        std::vector<double> br = o.border_rows;
        // The first p entries belong to the row-major route and the next p to the dense one.
        std::span<double> g(o.grad.data() + (route == BorderRoute::Dense ? p : 0), p);
        profile_border(route, rw, fx, factors, u_prev, br, linalg::mut_view_of(coupling),
                       linalg::mut_view_of(solved), linalg::mut_view_of(xp), linalg::mut_view_of(border), g);
        o.border.insert(o.border.end(), border.data(), border.data() + p * p);
      }
      ExactProfileBufs e = ExactProfileBufs::blocked(n, G, 1, p);
      const double change = logdet_gradient_rows(rw, FixedRows{x, linalg::view_of(xm), p}, factors, u, u_prev, e);
      complete_logdet_beta_gradient(rw, FixedRows{x, linalg::view_of(xm), p}, e);
      o.ld_mode = e.ld_grad_mode;
      o.ld_beta = e.ld_grad_beta;
      // The scalar change is stored after the p gradient entries, which is why the comparison
      // below covers p + 1 values.
      o.ld_beta.push_back(change);
      o.lev = e.leverages;
      o.t = e.work_a;
      // Made-up values stand in for the solved coupling. The kernel reads them as a plain input,
      // and both runs get the same ones. They are laid out by rows, so the view has row stride p
      // and column stride 1.
      std::vector<double> c(G * p);
      for (std::size_t r = 0; r < G; ++r)
        for (std::size_t j = 0; j < p; ++j) c[r * p + j] = 0.01 * static_cast<double>(r + j);
      logdet_beta_curvature(e, FixedRows{x, linalg::view_of(xm), p},
                            linalg::MatView{c.data(), G, p, p, 1}, rw);
      o.curv.assign(e.curvature_matrix.data(), e.curvature_matrix.data() + p * p);
      return o;
    };
    const Out a = run(plain), b = run(shared);
    EXPECT_TRUE(same(a.obs, b.obs, n));
    EXPECT_TRUE(same(a.blocks, b.blocks, G));
    EXPECT_TRUE(same(a.rhs, b.rhs, G));
    EXPECT_TRUE(same(a.border_rows, b.border_rows, G * p));
    EXPECT_TRUE(same(a.border, b.border, 2 * p * p));
    EXPECT_TRUE(same(a.grad, b.grad, 2 * p));
    EXPECT_TRUE(same(a.ld_mode, b.ld_mode, G));
    EXPECT_TRUE(same(a.ld_beta, b.ld_beta, p + 1));
    EXPECT_TRUE(same(a.lev, b.lev, n));
    EXPECT_TRUE(same(a.t, b.t, n));
    EXPECT_TRUE(same(a.curv, b.curv, p * p));
    // The rows are not all settled in one tail: the sums above carry ordinary rows too.
    EXPECT_NE(a.rhs[1], 0.0);
  }
  EXPECT_FALSE(shares_pass_values(spec::Family::binomial(spec::BinomialLink::Logit)));
  EXPECT_FALSE(shares_pass_values(spec::Family::poisson()));
  std::vector<double> out(n);
  EXPECT_EQ(pass_values_size(spec::Family::poisson(), n), 0u);
  // The call must be refused for a family without shared values, so the contents of the arguments
  // don't matter and eta serves for mu as well.
  EXPECT_THROW(fill_pass_values(spec::Family::poisson(), eta, eta, out), Fault);
}

struct GeneralRowLoops {
  // The switch is global, so a guard object clears it even if a kernel throws. Leaving the scope
  // sets it to false rather than to its earlier value, so guards must not be nested.
  GeneralRowLoops() { force_general_row_loops(true); }
  ~GeneralRowLoops() { force_general_row_loops(false); }
};

// With one effect per group the kernels sum a run of a group's rows in registers and fix p <= 4
// at compile time; against their general row loops every output keeps its bits. Layouts: runs
// of 4-5 rows (each group once), rows cycling over the groups (a run of one row), and runs that
// come back to a group.
TEST(GlmmProfileKernels, OneEffectFormsKeepTheGeneralLoopsBits) {
  const std::size_t n = 61, G = 13;
  std::mt19937 gen(7);
  std::normal_distribution<double> nd(0.0, 2.5);
  std::vector<double> eta, y, pw, zl, u(G), u_prev(G);
  const std::vector<double> edges{-40.0, -27.6311, 9.0, 800.0, -701.0, 2.2204};
  for (std::size_t i = 0; i < n; ++i) {
    eta.push_back(i < edges.size() ? edges[i] : nd(gen));
    y.push_back(static_cast<double>((i * 7) % 3 == 0));
    pw.push_back(i % 6 == 0 ? 2.0 : 1.0);
    zl.push_back(0.4 + 0.03 * static_cast<double>(i % 5));
  }
  for (std::size_t g = 0; g < G; ++g) {
    u[g] = 0.2 * static_cast<double>(g) - 1.0;
    u_prev[g] = 0.07 * static_cast<double>(g);
  }
  std::vector<std::vector<std::uint32_t>> layouts(3);
  // With 61 rows and 13 groups, the first layout gives rows 0 to 4 to group 0 and starts group 1
  // at row 5. The third has runs of three rows and returns to group 0 at row 39, ending with a run
  // of one row in group 7.
  for (std::size_t i = 0; i < n; ++i) {
    layouts[0].push_back(static_cast<std::uint32_t>(std::min<std::size_t>(i * G / n, G - 1)));
    layouts[1].push_back(static_cast<std::uint32_t>(i % G));
    layouts[2].push_back(static_cast<std::uint32_t>((i / 3) % G));
  }
  const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  for (const spec::Family fam : {spec::Family::binomial(spec::BinomialLink::Logit),
                                 spec::Family::binomial(spec::BinomialLink::Probit),
                                 spec::Family::binomial(spec::BinomialLink::Cloglog),
                                 spec::Family::poisson()}) {
    std::vector<double> mu, w;
    for (std::size_t i = 0; i < n; ++i) {
      const double yi = fam.tag == spec::FamilyTag::Poisson ? 3.0 * y[i] : y[i];
      // The exponential of the edge value 800 would overflow to infinity under the log link, so
      // the Poisson case limits eta to 30 either way. Its responses are 0 or 3 instead of 0 or 1.
      const double e = fam.tag == spec::FamilyTag::Poisson ? std::clamp(eta[i], -30.0, 30.0) : eta[i];
      const family::IrlsWeightResid<double> r = family::irls_weight_and_resid(fam, 0.0, yi, e);
      mu.push_back(r.mu);
      w.push_back(pw[i] * r.w);
    }
    // The kernels must see the same responses and eta from which mu and w were computed, so the
    // Poisson changes are repeated here.
    std::vector<double> ys(y), es(eta);
    if (fam.tag == spec::FamilyTag::Poisson) {
      for (std::size_t i = 0; i < n; ++i) {
        ys[i] = 3.0 * y[i];
        es[i] = std::clamp(eta[i], -30.0, 30.0);
      }
    }
    // The size is zero for families that share nothing; the fill is then skipped, as it would
    // raise Fault, and the view carries an empty span.
    std::vector<double> values(pass_values_size(fam, n));
    if (!values.empty()) fill_pass_values(fam, es, mu, values);
    for (std::size_t layout = 0; layout < layouts.size(); ++layout) {
      // 1, 2 and 4 use the forms with p fixed at compile time, 5 the one for larger p.
      for (std::size_t p : {1u, 2u, 4u, 5u}) {
        SCOPED_TRACE("family " + std::to_string(int(fam.tag)) + "/" + std::to_string(int(fam.link)) +
                     " layout " + std::to_string(layout) + " p " + std::to_string(p));
        std::vector<double> x(n * p);
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < p; ++j) x[i * p + j] = j == 0 ? 1.0 : nd(gen);
        Eigen::MatrixXd xm(n, p);
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < p; ++j) xm(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x[i * p + j];
        const ProfileRows rw{fam, 0.0, ys, pw, es, mu, w, zl, layouts[layout], n, 1, G, values};
        const FixedRows fx{x, linalg::view_of(xm), p};
        // Takes no argument because the two calls differ only in the global switch.
        const auto run = [&] {
          // Slots 0 to 6 are filled by index and the border with its gradient is appended as slot
          // 7. A failure message gives this number as its output.
          std::vector<std::vector<double>> o(7);
          o[0].assign(G, 0.0);
          o[1].assign(G, 0.0);
          o[2].assign(G * p, 0.0);
          blocked::fused_profile_rows(rw, x, p, o[0], o[1], o[2]);
          std::vector<double> factors(G);
          for (std::size_t g = 0; g < G; ++g) factors[g] = std::sqrt(1.0 + o[0][g]);
          Eigen::MatrixXd coupling(G, p), solved(G, p), xp(n, p), border(p, p);
          std::vector<double> border_rows = o[2], grad(p);
          profile_border(BorderRoute::RowMajor, rw, fx, factors, u_prev, border_rows,
                         linalg::mut_view_of(coupling), linalg::mut_view_of(solved),
                         linalg::mut_view_of(xp), linalg::mut_view_of(border), grad);
          o.emplace_back(border.data(), border.data() + p * p);
          o.back().insert(o.back().end(), grad.begin(), grad.end());
          ExactProfileBufs e = ExactProfileBufs::blocked(n, G, 1, p);
          const double change = logdet_gradient_rows(rw, fx, factors, u, u_prev, e);
          o[3] = e.ld_grad_mode;
          // Taken before complete_logdet_beta_gradient runs, so this slot compares the beta
          // gradient as the first pass leaves it; the completed state enters through the curvature
          // call.
          o[4] = e.ld_grad_beta;
          o[4].push_back(change);
          o[5] = e.leverages;
          complete_logdet_beta_gradient(rw, fx, e);
          std::vector<double> c(G * p);
          for (std::size_t r = 0; r < G; ++r)
            for (std::size_t j = 0; j < p; ++j) c[r * p + j] = 0.01 * static_cast<double>(r + j) - 0.05;
          logdet_beta_curvature(e, fx, linalg::MatView{c.data(), G, p, p, 1}, rw);
          o[6].assign(e.curvature_matrix.data(), e.curvature_matrix.data() + p * p);
          return o;
        };
        const std::vector<std::vector<double>> runs = run();
        std::vector<std::vector<double>> by_memory;
        {
          // The inner scope ends the forced mode before the next case. Otherwise the next run()
          // would also use the general loops and be compared with itself.
          GeneralRowLoops guard;
          by_memory = run();
        }
        for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_TRUE(same(runs[k], by_memory[k])) << "output " << k;
        EXPECT_NE(runs[1][1], 0.0);
      }
    }
  }
}

}  // namespace
}  // namespace veltra::glmm::pirls

namespace veltra::glmm::workspace {
namespace {

// After a plain-profile solve the border holds the factor L of S = X'WX - B'H^-1 B; the scale
// rebuilt from it maps beta to z with beta'S beta = W |z|^2 (W the sum of the prior weights),
// and back. A factor with a zero diagonal entry disables the scale (its values are left as they
// were, unused).
TEST(GlmmBetaScale, SetInfoWhitensTheProfiledInformation) {
  const auto all = testing::load_profile_designs();
  const auto& pd = all[1];
  const testing::GlmmDesign& d = pd.design;
  auto ws = testing::workspace_for(d);
  const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
  ASSERT_TRUE(std::isfinite(deviance::laplace_deviance(ws, data, pd.points[0].theta, 1)));
  // Takes only the lower triangle, so whatever lies above the diagonal of the border can't enter
  // S. The copy is made before set_info receives a mutable view of the same matrix.
  const Eigen::MatrixXd l = ws.border.border.triangularView<Eigen::Lower>();
  const Eigen::MatrixXd s = l * l.transpose();
  double total = 0.0;
  for (double w : d.w) total += w;
  ASSERT_TRUE(ws.beta_scale.set_info(linalg::mut_view_of(ws.border.border), total));
  EXPECT_TRUE(ws.beta_scale.enabled);
  Eigen::VectorXd beta(static_cast<Eigen::Index>(d.p));
  for (Eigen::Index j = 0; j < beta.size(); ++j) beta(j) = 0.3 * static_cast<double>(j) - 0.5;
  // to_search and from_search work in place, so beta is kept apart as the reference for the way
  // back.
  std::vector<double> z(beta.data(), beta.data() + beta.size());
  ws.beta_scale.to_search(z);
  const Eigen::Map<Eigen::VectorXd> zv(z.data(), static_cast<Eigen::Index>(z.size()));
  // Links the scale to S independently: z comes from the scale, S from the factor copied earlier.
  EXPECT_NEAR(beta.dot(s * beta), total * zv.squaredNorm(), 1e-10 * beta.dot(s * beta));
  ws.beta_scale.from_search(z);
  for (std::size_t j = 0; j < d.p; ++j) EXPECT_NEAR(z[j], beta(static_cast<Eigen::Index>(j)), 1e-12);

  const std::vector<double> kept = ws.beta_scale.scale;
  // A zero on the diagonal makes the triangular factor singular, so no inverse map exists. Entry
  // (1, 1) needs a design with at least two fixed effects.
  Eigen::MatrixXd bad = l;
  bad(1, 1) = 0.0;
  EXPECT_FALSE(ws.beta_scale.set_info(linalg::mut_view_of(bad), total));
  EXPECT_FALSE(ws.beta_scale.enabled);
  // The refusal must come before anything is written: the old values stay as they were, and
  // enabled is what tells a caller not to use them.
  EXPECT_EQ(ws.beta_scale.scale, kept);
}

}  // namespace
}  // namespace veltra::glmm::workspace
