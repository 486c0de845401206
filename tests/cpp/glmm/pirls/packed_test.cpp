// The packed-row layout: slot values and their theta derivatives, the dense and sparse forms of
// the factor view, and the behaviour of the packed inner solve.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <random>
#include <string>
#include <algorithm>
#include <vector>

#include "fault.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::pirls::packed {
namespace {

using workspace::GlmmWorkspace;
using workspace::kLayoutPacked;

// Simulated data with a primary grouping of G levels (q_g effects) and a crossed grouping of H
// levels (q_h effects), both slopes on the same covariate x; p = 2 (intercept, x).
struct Crossed {
  std::size_t n, G, H, qg, qh;
  spec::Family family;
  Eigen::MatrixXd x;
  std::vector<double> y, slopes;
  std::vector<std::uint32_t> g;
  std::vector<std::vector<std::uint32_t>> extra;

  // scattered: the second grouping's level of each row drawn at random (each level once among
  // the first H rows) instead of the regular crossing; nested: the second grouping's level is
  // the primary level's modulo H, so each primary level meets one of them.
  Crossed(spec::Family fam, std::size_t n_, std::size_t G_, std::size_t H_, std::size_t qg_,
          std::size_t qh_, std::uint64_t seed, bool scattered = false, bool nested = false)
      : n(n_), G(G_), H(H_), qg(qg_), qh(qh_), family(fam), x(n_, 2), y(n_), g(n_), extra(1) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> norm(0.0, 1.0);
    std::vector<double> bg(G * 2), bh(H * 2);
    for (double& v : bg) v = 0.5 * norm(rng);
    for (double& v : bh) v = 0.4 * norm(rng);
    extra[0].resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      g[i] = static_cast<std::uint32_t>(i % G);
      extra[0][i] = static_cast<std::uint32_t>(nested       ? g[i] % H
                                               : !scattered ? (i * 7 + i / G) % H
                                               : i < H      ? (i * 3) % H
                                                            : rng() % H);
      const double xi = norm(rng);
      x(static_cast<Eigen::Index>(i), 0) = 1.0;
      x(static_cast<Eigen::Index>(i), 1) = xi;
      if (qg == 2) slopes.push_back(xi);
      if (qh == 2) slopes.push_back(xi);
      double eta = 0.2 + 0.4 * xi + bg[2 * g[i]] + bh[2 * extra[0][i]];
      if (qg == 2) eta += bg[2 * g[i] + 1] * xi;
      if (qh == 2) eta += bh[2 * extra[0][i] + 1] * xi;
      if (fam.tag == spec::FamilyTag::Poisson) {
        std::poisson_distribution<int> pois(std::exp(eta));
        y[i] = pois(rng);
      } else {
        std::bernoulli_distribution bern(1.0 / (1.0 + std::exp(-eta)));
        y[i] = bern(rng) ? 1.0 : 0.0;
      }
    }
  }

  // p fixed-effect columns: the intercept, x, then small random columns.
  void widen(std::size_t p) {
    std::mt19937_64 rng(p);
    std::normal_distribution<double> norm(0.0, 0.3);
    x.conservativeResize(Eigen::NoChange, static_cast<Eigen::Index>(p));
    for (Eigen::Index j = 2; j < x.cols(); ++j)
      for (Eigen::Index i = 0; i < x.rows(); ++i) x(i, j) = norm(rng);
  }

  std::vector<std::size_t> primary_slopes() const {
    return qg == 2 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{};
  }

  GlmmWorkspace workspace() const {
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(G);
    shape.extra.push_back({qh - 1, 0, static_cast<std::uint32_t>(H)});
    std::vector<std::vector<std::size_t>> es{qh == 2 ? std::vector<std::size_t>{1}
                                                     : std::vector<std::size_t>{}};
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, primary_slopes(), es);
    GlmmWorkspace ws = GlmmWorkspace::from_groupings(std::move(gr), family.tag_code(),
                                                     family.link_code(),
                                                     static_cast<std::size_t>(x.cols()), n, 1,
                                                     kLayoutPacked);
    ws.z_slopes = slopes;
    build_packed_layout(ws.packed, ws.groupings, g, extra, n);
    return ws;
  }

  PackedProblem problem(const GlmmWorkspace& ws) const {
    PackedProblem pb;
    pb.family = family;
    pb.n_modes = ws.n_modes;
    pb.x = linalg::view_of(x);
    pb.y = y;
    pb.prior_weights = ws.prior_weights;
    pb.n = n;
    return pb;
  }
};

// theta of the two terms: the primary block then the extra block.
std::vector<double> theta_for(std::size_t qg, std::size_t qh) {
  std::vector<double> t;
  if (qg == 2) t = {0.6, -0.1, 0.3};
  else t = {0.7};
  if (qh == 2) t.insert(t.end(), {0.5, 0.15, 0.25});
  else t.push_back(0.45);
  return t;
}

void load_theta(GlmmWorkspace& ws, std::span<const double> theta, std::size_t n) {
  fill_lambda_values(ws.packed, ws.groupings, theta);
  fill_m_vals(ws.packed, ws.groupings, ws.z_slopes, n);
}

// A copy of a sparse-form scratch held in the dense form.
workspace::PackedScratch dense_copy(const workspace::PackedScratch& s, std::size_t n_modes) {
  workspace::PackedScratch d;
  d.lambda_offsets = s.lambda_offsets;
  d.lambda_values = s.lambda_values;
  d.cols = s.cols;
  d.m_vals = s.m_vals;
  d.stride = s.stride;
  const auto ni = static_cast<Eigen::Index>(n_modes);
  d.system = Eigen::MatrixXd::Zero(ni, ni);
  d.factor = Eigen::MatrixXd::Zero(ni, ni);
  d.factor_mem = workspace::AlignedDoubles(n_modes);
  return d;
}

BetaStep profile_step(GlmmWorkspace& ws) {
  const deviance::DevianceBuffers b = deviance::deviance_buffers(ws);
  BetaStep st;
  st.profile = true;
  st.solved_coupling = b.solved_coupling;
  st.border = b.border;
  st.border_grad = b.border_grad;
  st.beta_prev = b.beta_prev;
  st.solve_scratch = b.solve_scratch;
  return st;
}

TEST(PackedLayout, ColumnsAndSlotValuesFollowZLambda) {
  const Crossed c(spec::Family::poisson(), 30, 5, 4, 2, 2, 1);
  GlmmWorkspace ws = c.workspace();
  const std::vector<double> theta = theta_for(2, 2);
  load_theta(ws, theta, c.n);
  ASSERT_EQ(ws.packed.stride, 4u);
  ASSERT_EQ(ws.n_modes, 18u);
  EXPECT_FALSE(ws.packed.sparse);
  EXPECT_EQ(ws.packed.system.rows(), 18);
  // Lambda_g = [0.6 0; -0.1 0.3], Lambda_h = [0.5 0; 0.15 0.25]; z = (1, x).
  for (std::size_t i = 0; i < c.n; ++i) {
    SCOPED_TRACE(i);
    const double xi = c.x(static_cast<Eigen::Index>(i), 1);
    const std::uint32_t* cols = ws.packed.cols.data() + i * 4;
    const double* v = ws.packed.m_vals.data() + i * 4;
    EXPECT_EQ(cols[0], c.g[i]);
    EXPECT_EQ(cols[1], c.g[i] + 5);
    EXPECT_EQ(cols[2], 10 + 2 * c.extra[0][i]);
    EXPECT_EQ(cols[3], 11 + 2 * c.extra[0][i]);
    EXPECT_DOUBLE_EQ(v[0], 0.6 - 0.1 * xi);
    EXPECT_DOUBLE_EQ(v[1], 0.3 * xi);
    EXPECT_DOUBLE_EQ(v[2], 0.5 + 0.15 * xi);
    EXPECT_DOUBLE_EQ(v[3], 0.25 * xi);
  }
}

TEST(PackedLayout, IntercepOnlyTermsReadNoCovariate) {
  const Crossed c(spec::Family::poisson(), 12, 3, 4, 1, 1, 2);
  GlmmWorkspace ws = c.workspace();
  ws.z_slopes.clear();
  load_theta(ws, std::vector<double>{0.8, 0.3}, c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    EXPECT_EQ(ws.packed.m_vals[2 * i], 0.8);
    EXPECT_EQ(ws.packed.m_vals[2 * i + 1], 0.3);
  }
  // No rows: nothing is written or read.
  fill_m_vals(ws.packed, ws.groupings, {}, 0);
}

TEST(PackedLayout, ThetaDerivativeIsTheDifferenceOfSlotValues) {
  const Crossed c(spec::Family::poisson(), 25, 5, 4, 2, 2, 3);
  GlmmWorkspace ws = c.workspace();
  const std::size_t m = ws.packed.stride;
  std::vector<double> out(m), zero_theta(6, 0.0);
  for (std::size_t a = 0; a < 7; ++a) {
    SCOPED_TRACE(a);
    // From theta = 0, the slot values at the unit vector e_a are dM/dtheta_a exactly.
    std::vector<double> unit(6, 0.0);
    if (a < 6) unit[a] = 1.0;
    load_theta(ws, unit, c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      packed_m_vals_theta_deriv(ws.groupings, a, ws.z_slopes, i, out);
      for (std::size_t k = 0; k < m; ++k) EXPECT_EQ(out[k], ws.packed.m_vals[i * m + k]);
    }
  }
  // And at a general point M(theta + e_a) - M(theta) up to rounding.
  const std::vector<double> theta = theta_for(2, 2);
  load_theta(ws, theta, c.n);
  const std::vector<double> base = ws.packed.m_vals;
  for (std::size_t a = 0; a < 6; ++a) {
    std::vector<double> t = theta;
    t[a] += 1.0;
    load_theta(ws, t, c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      packed_m_vals_theta_deriv(ws.groupings, a, ws.z_slopes, i, out);
      for (std::size_t k = 0; k < m; ++k)
        EXPECT_NEAR(out[k], ws.packed.m_vals[i * m + k] - base[i * m + k], 1e-15);
    }
  }
  packed_m_vals_theta_deriv(ws.groupings, 3, ws.z_slopes, 0, out);
  EXPECT_EQ(out, (std::vector<double>{0.0, 0.0, 1.0, 0.0}));  // intercept of the extra term
}

TEST(PackedLayout, SparseFormFrom256Modes) {
  const Crossed small(spec::Family::poisson(), 400, 200, 55, 1, 1, 4);  // 255 modes
  EXPECT_FALSE(small.workspace().packed.sparse);
  const Crossed big(spec::Family::poisson(), 400, 200, 56, 1, 1, 4);  // 256 modes
  GlmmWorkspace ws = big.workspace();
  ASSERT_TRUE(ws.packed.sparse);
  EXPECT_EQ(ws.packed.system.size(), 0);
  const workspace::PackedSparse& sp = *ws.packed.sparse;
  EXPECT_EQ(sp.diag_pos.size(), 256u);
  // Each row: its pairs (0,0), (0,1), (1,1): two diagonal entries and the off-diagonal one,
  // stored once, at a position of its own.
  // Rows of one (g, h) pair share that position, and no two pairs or diagonal entries do.
  ASSERT_EQ(sp.pair_pos.size(), 3 * big.n);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> off;
  for (std::size_t i = 0; i < big.n; ++i) {
    const std::uint32_t* pp = sp.pair_pos.data() + i * 3;
    EXPECT_EQ(pp[0], sp.diag_pos[big.g[i]]);
    EXPECT_EQ(pp[2], sp.diag_pos[200 + big.extra[0][i]]);
    const auto [at, fresh] = off.emplace(std::make_pair(big.g[i], big.extra[0][i]), pp[1]);
    EXPECT_EQ(at->second, pp[1]);
  }
  std::set<std::uint32_t> positions(sp.diag_pos.begin(), sp.diag_pos.end());
  for (const auto& [pair, pos] : off) positions.insert(pos);
  EXPECT_EQ(positions.size(), sp.diag_pos.size() + off.size());
}

// Both forms built for one model give the same solve.
// schur: the primary clusters' elimination fills the other grouping's block, which the sparse
// form then holds dense (the Schur form), or eliminating the clusters of `term` (0 the primary
// grouping, 1 the second) costs fewer multiply-adds; otherwise the general sparse factor serves.
struct FormCase {
  const char* name;
  spec::Family family;
  std::size_t n, G, H, qg, qh;
  bool schur;
  bool scattered = false;  // the second grouping's levels drawn at random
  std::size_t term = 0;
};

class PackedForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(PackedForms, DenseAndSparseAgree) {
  const FormCase fc = GetParam();
  const Crossed c(fc.family, fc.n, fc.G, fc.H, fc.qg, fc.qh, 5, fc.scattered);
  GlmmWorkspace ws = c.workspace();
  ASSERT_TRUE(ws.packed.sparse);
  ASSERT_EQ(ws.packed.sparse->schur.has_value(), fc.schur);
  if (fc.schur) {
    EXPECT_EQ(ws.packed.sparse->schur->term, fc.term);
  }
  load_theta(ws, theta_for(fc.qg, fc.qh), c.n);
  workspace::PackedScratch dense = dense_copy(ws.packed, ws.n_modes);
  const PackedProblem pb = c.problem(ws);
  for (bool profile : {false, true}) {
    SCOPED_TRACE(profile);
    std::vector<double> beta_s{0.1, 0.3}, beta_d = beta_s;
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
    const BetaStep st = profile ? profile_step(ws) : BetaStep::held();
    const auto os = pirls_solve_packed(pb, 1e-12, true, beta_s, st, ws.pirls, ws.packed,
                                       linalg::mut_view_of(ws.schur_rows));
    EXPECT_TRUE(ws.packed.sparse->factor_ok);
    const std::vector<double> u_s = ws.pirls.u;
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
    const auto od = pirls_solve_packed(pb, 1e-12, true, beta_d, st, ws.pirls, dense,
                                       linalg::mut_view_of(ws.schur_rows));
    ASSERT_TRUE(os.converged && od.converged);
    EXPECT_NEAR(os.deviance, od.deviance, 1e-10 * std::fabs(od.deviance));
    EXPECT_NEAR(os.half_logdet, od.half_logdet, 1e-10 * std::fabs(od.half_logdet));
    EXPECT_NEAR(os.penalty, od.penalty, 1e-10 * od.penalty);
    for (std::size_t k = 0; k < ws.n_modes; ++k) ASSERT_NEAR(u_s[k], ws.pirls.u[k], 1e-10);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(beta_s[j], beta_d[j], 1e-10);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PackedForms,
    ::testing::Values(FormCase{"poisson_slopes", spec::Family::poisson(), 1500, 80, 60, 2, 2, true},
                      // 16 rows per cluster: the tail of 130 modes a third full, a few of them
                      // eliminated one at a time before its dense block.
                      FormCase{"binary_intercepts", spec::Family::binomial(spec::BinomialLink::Logit),
                               2400, 150, 130, 1, 1, true},
                      // 60 rows per cluster: the tail of 150 modes fills; eliminating those 150
                      // levels first instead leaves a tail of 120 for fewer multiply-adds.
                      FormCase{"poisson_filled_tail", spec::Family::poisson(), 7200, 120, 150, 1, 1, true,
                               false, 1},
                      // Each cluster meets a band of h levels: a tail of 140 modes a third full.
                      FormCase{"probit_slope_h", spec::Family::binomial(spec::BinomialLink::Probit),
                               1600, 140, 70, 1, 2, false},
                      // Two or three rows per primary cluster: the Schur complement stays sparse,
                      // and most of its modes go one at a time before a small dense block.
                      FormCase{"poisson_few_rows", spec::Family::poisson(), 900, 400, 300, 1, 1, true},
                      FormCase{"poisson_slopes_few_rows", spec::Family::poisson(), 800, 300, 200, 1, 2,
                               true, false, 1},
                      // Slopes on the second grouping, 16 rows per cluster: neither Schur form
                      // beats the general factor.
                      FormCase{"poisson_slope_h", spec::Family::poisson(), 2400, 150, 130, 1, 2, false},
                      // Ten rows per primary cluster, the second grouping's levels met by random
                      // clusters: eliminating those levels (intercepts, or intercept and slope
                      // blocks) first leaves the primary clusters as the smaller dense tail.
                      FormCase{"poisson_second_first", spec::Family::poisson(), 2600, 260, 290, 1, 1,
                               true, true, 1},
                      FormCase{"binary_second_slopes_first",
                               spec::Family::binomial(spec::BinomialLink::Logit), 2600, 260, 290, 1, 2,
                               true, true, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PackedFactorView, NonFinitePivotIsAFailedFactorization) {
  // The dense form, the Schur form and the general sparse factor.
  for (const Crossed& c : {Crossed(spec::Family::poisson(), 40, 5, 4, 1, 1, 6),
                           Crossed(spec::Family::poisson(), 600, 200, 60, 1, 1, 6),
                           Crossed(spec::Family::poisson(), 1600, 140, 70, 1, 2, 6)}) {
    SCOPED_TRACE(c.G);
    GlmmWorkspace ws = c.workspace();
    ASSERT_EQ(ws.packed.sparse && ws.packed.sparse->schur, c.G == 200);
    ASSERT_EQ(ws.packed.sparse != nullptr, c.G != 5);
    load_theta(ws, theta_for(c.qg, c.qh), c.n);
    for (double bad : {1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
      SCOPED_TRACE(bad);
      std::vector<double> w(c.n, 1.0), mu(c.n, 1.0), eta(c.n, 0.0), pw(c.n, 1.0);
      w[3] = bad;
      PackedFactor view = PackedFactor::over(ws.packed, ws.pirls.rhs, 0.0, ws.n_modes, c.family, c.n);
      view.scatter(w, mu, eta, c.y, pw, c.n);
      EXPECT_EQ(view.factor_logdet().has_value(), bad == 1.0);
      if (ws.packed.sparse) {
        EXPECT_EQ(ws.packed.sparse->factor_ok, bad == 1.0);
      }
    }
  }
}

// The form the layout takes for a model: dense below 256 modes, the general sparse factor, or
// the Schur form with the primary grouping (0) or the second grouping (1) eliminated first.
enum class Form { Dense, General, Schur0, Schur1 };

Form form_of(const workspace::PackedScratch& s) {
  if (!s.sparse) return Form::Dense;
  if (!s.sparse->schur) return Form::General;
  return s.sparse->schur->term == 0 ? Form::Schur0 : Form::Schur1;
}

// Working weights base + step (i mod period) over n rows.
std::vector<double> cyclic_weights(std::size_t n, double base, double step, std::size_t period) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = base + step * static_cast<double>(i % period);
  return w;
}

// The rows' system scattered into the view from working weights w (means 1, linear predictors 0,
// unit prior weights).
void scatter_rows(PackedFactor& view, std::span<const double> y, const std::vector<double>& w) {
  const std::size_t n = w.size();
  const std::vector<double> mu(n, 1.0), eta(n, 0.0), pw(n, 1.0);
  view.scatter(w, mu, eta, y, pw, n);
}

// A = I + sum_i w_i z_i z_i' from the rows of the layout.
Eigen::MatrixXd explicit_a(const GlmmWorkspace& ws, std::size_t n, const std::vector<double>& w) {
  const auto ni = static_cast<Eigen::Index>(ws.n_modes);
  const std::size_t m = ws.packed.stride;
  Eigen::MatrixXd a = Eigen::MatrixXd::Identity(ni, ni);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t p = 0; p < m; ++p)
      for (std::size_t q = 0; q < m; ++q)
        a(ws.packed.cols[i * m + p], ws.packed.cols[i * m + q]) +=
            w[i] * ws.packed.m_vals[i * m + p] * ws.packed.m_vals[i * m + q];
  return a;
}

// The view's factor against A: its half log-determinant, and a solve of A x = b.
void expect_factor_of(const Eigen::MatrixXd& a, double half, PackedFactor& view, GlmmWorkspace& ws) {
  EXPECT_NEAR(half, Eigen::MatrixXd(a.llt().matrixL()).diagonal().array().log().sum(), 1e-9 * std::abs(half));
  const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(a.rows(), -1.0, 1.0);
  std::copy_n(b.data(), ws.n_modes, ws.pirls.rhs.begin());
  view.solve_in_place();
  const Eigen::Map<const Eigen::VectorXd> x(ws.pirls.rhs.data(), a.rows());
  EXPECT_LT((a * x - b).cwiseAbs().maxCoeff(), 1e-10);
}

// How many tail modes of a Schur form go one at a time before its dense block.
enum class Lead { None, Some, All };

struct SolveCase {
  const char* name;
  std::size_t n, G, H;
  bool scattered, nested;
  Form form;
  Lead lead;
  std::size_t qh = 1;  // effects per level of the second grouping
};

class PackedSolveColumns : public ::testing::TestWithParam<SolveCase> {};

// Many right-hand sides solved together (more than one pass of the blocked solve, with the
// step's right-hand side first) give what each gives alone, bit for bit, and solve A x = b for
// the A that the rows build, in every form of the factor.
TEST_P(PackedSolveColumns, TogetherAsAloneAndSolvesTheSystem) {
  const SolveCase sc = GetParam();
  const Crossed c(spec::Family::poisson(), sc.n, sc.G, sc.H, 1, sc.qh, 8, sc.scattered, sc.nested);
  GlmmWorkspace ws = c.workspace();
  ASSERT_EQ(form_of(ws.packed), sc.form);
  load_theta(ws, theta_for(1, sc.qh), c.n);
  const std::size_t nm = ws.n_modes;
  const std::vector<double> w = cyclic_weights(c.n, 0.5, 0.25, 7);
  PackedFactor view = PackedFactor::over(ws.packed, ws.pirls.rhs, 0.0, nm, c.family, c.n);
  scatter_rows(view, c.y, w);
  const std::optional<double> half = view.factor_logdet();
  ASSERT_TRUE(half.has_value());
  if (ws.packed.sparse && ws.packed.sparse->schur) {
    const workspace::PackedSchur& schur = *ws.packed.sparse->schur;
    const Lead lead = schur.lead == 0 ? Lead::None : schur.lead < schur.t ? Lead::Some : Lead::All;
    EXPECT_EQ(lead, sc.lead);
  }
  const auto ni = static_cast<Eigen::Index>(nm);
  const Eigen::MatrixXd a = explicit_a(ws, c.n, w);
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Eigen::MatrixXd b(ni, 11);
  for (Eigen::Index k = 0; k < b.size(); ++k) b.data()[k] = unif(rng);
  Eigen::VectorXd r0(ni);
  for (Eigen::Index k = 0; k < ni; ++k) r0[k] = unif(rng);

  Eigen::MatrixXd alone = b;
  for (Eigen::Index j = 0; j < alone.cols(); ++j) {
    std::copy_n(alone.col(j).data(), nm, ws.pirls.rhs.begin());
    view.solve_in_place();
    std::copy_n(ws.pirls.rhs.begin(), nm, alone.col(j).data());
  }
  std::copy_n(r0.data(), nm, ws.pirls.rhs.begin());
  view.solve_in_place();
  const std::vector<double> r_alone(ws.pirls.rhs.begin(), ws.pirls.rhs.begin() + ni);

  Eigen::MatrixXd together = b;
  std::copy_n(r0.data(), nm, ws.pirls.rhs.begin());
  view.solve_columns(together, true);
  for (std::size_t k = 0; k < nm; ++k) ASSERT_EQ(ws.pirls.rhs[k], r_alone[k]) << k;
  for (Eigen::Index k = 0; k < b.size(); ++k) ASSERT_EQ(together.data()[k], alone.data()[k]) << k;
  EXPECT_NEAR(*half, Eigen::MatrixXd(a.llt().matrixL()).diagonal().array().log().sum(),
              1e-9 * std::abs(*half));
  EXPECT_LT((a * together - b).cwiseAbs().maxCoeff(), 1e-10);
  const Eigen::Map<const Eigen::VectorXd> r(r_alone.data(), ni);
  EXPECT_LT((a * r - r0).cwiseAbs().maxCoeff(), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PackedSolveColumns,
    ::testing::Values(SolveCase{"dense", 40, 5, 4, false, false, Form::Dense, Lead::None},
                      SolveCase{"primary_first", 600, 200, 60, false, false, Form::Schur0, Lead::Some},
                      // Slopes on the second grouping: the general sparse factor.
                      SolveCase{"general", 1600, 140, 70, false, false, Form::General, Lead::None, 2},
                      // Two or three rows per primary cluster: most tail modes go first.
                      SolveCase{"few_rows", 900, 400, 300, false, false, Form::Schur0, Lead::Some},
                      // More levels of the second grouping, each met by a few random clusters:
                      // eliminating them first leaves the primary clusters as the dense tail.
                      SolveCase{"second_first", 2600, 260, 290, true, false, Form::Schur1, Lead::Some},
                      // Each cluster meets one tail mode: no tail mode has a neighbour, and every
                      // one goes before an empty dense block.
                      SolveCase{"nested_tail", 600, 300, 30, false, true, Form::Schur0, Lead::All}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A pivot that is not positive in the tail's last lead column fails the factorisation after the
// other lead columns have written their rows; the next rows' system, scattered over those
// values, factors as if nothing had happened (its half log-determinant and a solve against the
// explicit A).
TEST(PackedSchurLead, FailedLeadPivotLeavesTheNextFactorisationWhole) {
  const Crossed c(spec::Family::poisson(), 600, 200, 60, 1, 1, 8);
  GlmmWorkspace ws = c.workspace();
  ASSERT_EQ(form_of(ws.packed), Form::Schur0);
  workspace::PackedSchur& schur = *ws.packed.sparse->schur;
  ASSERT_GT(schur.lead, 0u);
  load_theta(ws, std::vector<double>{0.7, 0.4}, c.n);
  const std::size_t nm = ws.n_modes;
  const std::vector<double> w = cyclic_weights(c.n, 0.5, 0.25, 7);
  PackedFactor view = PackedFactor::over(ws.packed, ws.pirls.rhs, 0.0, nm, c.family, c.n);
  scatter_rows(view, c.y, w);
  schur.values[schur.diag_at + schur.lead - 1] = -1e6;  // the last lead column's diagonal
  EXPECT_FALSE(view.factor_logdet().has_value());
  EXPECT_FALSE(ws.packed.sparse->factor_ok);

  const std::vector<double> w2 = cyclic_weights(c.n, 0.75, 0.125, 5);
  scatter_rows(view, c.y, w2);
  const std::optional<double> half = view.factor_logdet();
  ASSERT_TRUE(half.has_value());
  expect_factor_of(explicit_a(ws, c.n, w2), *half, view, ws);
}

// Two further groupings besides the primary one: every row couples two tail modes, so the
// rows' own tail pairs (not only the clusters' fill) must land in the lead columns' rows.
TEST(PackedSchurLead, RowsCouplingTwoTailModesFactorAndSolve) {
  const std::size_t n = 600, G = 300, H = 60;
  std::vector<std::uint32_t> g(n);
  std::vector<std::vector<std::uint32_t>> extra(2, std::vector<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = static_cast<std::uint32_t>(i % G);
    extra[0][i] = static_cast<std::uint32_t>((g[i] / 5 + i / G) % H);
    extra[1][i] = static_cast<std::uint32_t>((g[i] * 7 + 3 * (i / G)) % H);
  }
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(G);
  shape.extra.push_back({0, 0, static_cast<std::uint32_t>(H)});
  shape.extra.push_back({0, 0, static_cast<std::uint32_t>(H)});
  const std::vector<std::vector<std::size_t>> no_slopes(2);
  lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, {}, no_slopes);
  GlmmWorkspace ws = GlmmWorkspace::from_groupings(std::move(gr), spec::Family::poisson().tag_code(),
                                                   spec::Family::poisson().link_code(), 2, n, 1,
                                                   kLayoutPacked);
  build_packed_layout(ws.packed, ws.groupings, g, extra, n);
  ASSERT_EQ(form_of(ws.packed), Form::Schur0);
  const workspace::PackedSchur& schur = *ws.packed.sparse->schur;
  ASSERT_GT(schur.lead, 0u);
  ASSERT_LT(schur.lead, schur.t);
  load_theta(ws, std::vector<double>{0.8, 0.6, 0.5}, n);
  const std::vector<double> w = cyclic_weights(n, 0.5, 0.25, 7), y(n, 1.0);
  PackedFactor view = PackedFactor::over(ws.packed, ws.pirls.rhs, 0.0, ws.n_modes, spec::Family::poisson(), n);
  scatter_rows(view, y, w);
  const std::optional<double> half = view.factor_logdet();
  ASSERT_TRUE(half.has_value());
  expect_factor_of(explicit_a(ws, n, w), *half, view, ws);
}

// The factor of c's system under cyclic weights of the given period matches the explicit A.
void expect_factor_under_cyclic_weights(GlmmWorkspace& ws, const Crossed& c, std::size_t period) {
  const std::vector<double> w = cyclic_weights(c.n, 0.25, 0.5, period);
  PackedFactor view = PackedFactor::over(ws.packed, ws.pirls.rhs, 0.0, ws.n_modes, c.family, c.n);
  scatter_rows(view, c.y, w);
  const std::optional<double> half = view.factor_logdet();
  ASSERT_TRUE(half.has_value());
  expect_factor_of(explicit_a(ws, c.n, w), *half, view, ws);
}

// A seeded family of crossed designs of random sizes and levels: wherever the layout takes a
// Schur form, its factor (lead columns or none) matches the explicit A.
TEST(PackedSchurLead, SeededCrossedDesignsMatchTheExplicitSystem) {
  std::mt19937_64 rng(2026);
  std::size_t schur_forms = 0, with_lead = 0;
  for (int k = 0; k < 12; ++k) {
    const std::size_t G = 200 + rng() % 300, H = 200 + rng() % 300, n = (G + H) * (3 + rng() % 5);
    SCOPED_TRACE("n " + std::to_string(n) + ", G " + std::to_string(G) + ", H " + std::to_string(H));
    const Crossed c(spec::Family::poisson(), n, G, H, 1, 1, 100 + static_cast<std::uint64_t>(k), true);
    GlmmWorkspace ws = c.workspace();
    if (!ws.packed.sparse || !ws.packed.sparse->schur) continue;
    ++schur_forms;
    with_lead += ws.packed.sparse->schur->lead > 0;
    load_theta(ws, std::vector<double>{0.3 + 0.1 * k, 0.9 - 0.05 * k}, c.n);
    expect_factor_under_cyclic_weights(ws, c, 3 + k % 5);
  }
  EXPECT_GE(schur_forms, 8u);
  EXPECT_GE(with_lead, 4u);
}

// Slopes on the tail's grouping: the intercept and slope of a level meet the same rows, so lead
// columns come in twins whose updates of the dense block go in one pass. Seeded designs with two
// to three rows per primary level and tails of 400 to 900 modes (beyond the cache, where the
// lead columns' updates by index weigh most): wherever the primary clusters are eliminated first,
// the factor matches the explicit A.
TEST(PackedSchurLead, TwinLeadColumnsMatchTheExplicitSystem) {
  std::mt19937_64 rng(58);
  std::size_t twins = 0, schur_forms = 0;
  for (int k = 0; k < 6; ++k) {
    const std::size_t G = 600 + rng() % 400, H = 200 + rng() % 250, n = G * 2 + rng() % G;
    SCOPED_TRACE("n " + std::to_string(n) + ", G " + std::to_string(G) + ", H " + std::to_string(H));
    const Crossed c(spec::Family::poisson(), n, G, H, 1, 2, 300 + static_cast<std::uint64_t>(k),
                    true);
    GlmmWorkspace ws = c.workspace();
    if (form_of(ws.packed) != Form::Schur0) continue;
    ++schur_forms;
    const workspace::PackedSchur& schur = *ws.packed.sparse->schur;
    ASSERT_GT(schur.lead, 0u);
    twins += static_cast<std::size_t>(
        std::count(schur.lead_twin.begin(), schur.lead_twin.end(), std::uint8_t{1}));
    load_theta(ws, std::vector<double>{0.8 - 0.05 * k, 0.5, 0.2 + 0.05 * k, 0.3}, c.n);
    expect_factor_under_cyclic_weights(ws, c, 3 + k % 5);
  }
  EXPECT_GE(schur_forms, 4u);
  EXPECT_GE(twins, 100u);
}

TEST(PackedSolve, OutOfRangeFirstEvaluationIsHalvedTowardZero) {
  const Crossed c(spec::Family::poisson(), 200, 10, 8, 1, 1, 7);
  GlmmWorkspace ws = c.workspace();
  load_theta(ws, std::vector<double>{0.7, 0.4}, c.n);
  const PackedProblem pb = c.problem(ws);
  std::vector<double> beta{0.1, 0.3};
  std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
  const auto cold = pirls_solve_packed(pb, 1e-12, true, beta, BetaStep::held(), ws.pirls, ws.packed, {});
  ASSERT_TRUE(cold.converged);
  // A fixed part out of range cannot be halved away: every evaluation is rejected, the modes
  // are halved toward 0 after each of the first 16, and the 17th ends the solve in failure.
  std::vector<double> huge{800.0, 0.0};
  std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 5000.0);
  const auto f = pirls_solve_packed(pb, 1e-12, true, huge, BetaStep::held(), ws.pirls, ws.packed, {});
  EXPECT_FALSE(f.converged);
  for (std::size_t k = 0; k < ws.n_modes; ++k) EXPECT_EQ(ws.pirls.u[k], 5000.0 / 65536.0);
  EXPECT_TRUE(std::isnan(f.deviance) && std::isnan(f.penalty) && std::isnan(f.half_logdet));
}

TEST(PackedSolve, WarmStartAtTheModeGivesTheSameResult) {
  const Crossed c(spec::Family::poisson(), 300, 12, 9, 2, 2, 8);
  GlmmWorkspace ws = c.workspace();
  load_theta(ws, theta_for(2, 2), c.n);
  const PackedProblem pb = c.problem(ws);
  std::vector<double> beta{0.1, 0.3};
  std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
  const auto a = pirls_solve_packed(pb, 1e-13, true, beta, BetaStep::held(), ws.pirls, ws.packed, {});
  const std::vector<double> mode = ws.pirls.u;
  const auto b = pirls_solve_packed(pb, 1e-13, true, beta, BetaStep::held(), ws.pirls, ws.packed, {});
  ASSERT_TRUE(a.converged && b.converged);
  EXPECT_NEAR(a.deviance, b.deviance, 1e-9);
  EXPECT_NEAR(a.half_logdet, b.half_logdet, 1e-10);
  for (std::size_t k = 0; k < ws.n_modes; ++k) EXPECT_NEAR(mode[k], ws.pirls.u[k], 1e-7);
}

// A warm solve after theta moved by 0.1% from a converged solve's, with the family's default
// tolerance as the deviance runs it: near the mode the sparse form's steps solve with the factor
// in hand instead of factoring again, and the solve ends where the dense form of the same model,
// which factors at every step, ends from the same start (and, profiling, leaves the border factor
// of that point, which the fit driver reads). At most `factorisations` numeric factorisations
// (the first step's and the returned mode's; factoring at every step takes 4 or 5).
struct ReuseCase {
  const char* name;
  spec::Family family;
  std::size_t n, G, H, qg, qh;
  bool schur;
  std::size_t factorisations;
};

class PackedReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(PackedReuse, WarmSolveEndsWhereEveryStepFactors) {
  const ReuseCase rc = GetParam();
  const Crossed c(rc.family, rc.n, rc.G, rc.H, rc.qg, rc.qh, 11);
  GlmmWorkspace ws = c.workspace();
  ASSERT_TRUE(ws.packed.sparse);
  ASSERT_EQ(ws.packed.sparse->schur.has_value(), rc.schur);
  const PackedProblem pb = c.problem(ws);
  const auto schur_rows = linalg::mut_view_of(ws.schur_rows);
  for (bool profile : {false, true}) {
    SCOPED_TRACE(profile);
    BetaStep st = profile ? profile_step(ws) : BetaStep::held();
    st.border_at_mode = profile;
    std::vector<double> theta = theta_for(rc.qg, rc.qh), beta{0.1, 0.3};
    load_theta(ws, theta, c.n);
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
    ASSERT_TRUE(pirls_solve_packed(pb, 0.0, false, beta, st, ws.pirls, ws.packed, schur_rows).converged);
    for (double& t : theta) t *= 1.001;
    load_theta(ws, theta, c.n);
    workspace::PackedScratch dense = dense_copy(ws.packed, ws.n_modes);
    const std::vector<double> start = ws.pirls.u;
    std::vector<double> beta_d = beta;
    const std::size_t before = ws.packed.sparse->factorisations;
    const auto os = pirls_solve_packed(pb, 0.0, false, beta, st, ws.pirls, ws.packed, schur_rows);
    EXPECT_LE(ws.packed.sparse->factorisations - before, rc.factorisations);
    const std::vector<double> u_s = ws.pirls.u;
    const Eigen::MatrixXd border_s = ws.border.border;
    std::copy(start.begin(), start.end(), ws.pirls.u.begin());
    const auto od = pirls_solve_packed(pb, 0.0, false, beta_d, st, ws.pirls, dense, schur_rows);
    ASSERT_TRUE(os.converged && od.converged);
    EXPECT_NEAR(os.deviance, od.deviance, 1e-11 * std::fabs(od.deviance));
    EXPECT_NEAR(os.penalty, od.penalty, 1e-11 * od.penalty);
    EXPECT_NEAR(os.half_logdet, od.half_logdet, 1e-11 * std::fabs(od.half_logdet));
    for (std::size_t k = 0; k < ws.n_modes; ++k) ASSERT_NEAR(u_s[k], ws.pirls.u[k], 1e-9);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(beta[j], beta_d[j], 1e-10);
    if (profile) {
      for (Eigen::Index j = 0; j < 2; ++j)
        for (Eigen::Index i = j; i < 2; ++i)
          EXPECT_NEAR(border_s(i, j), ws.border.border(i, j), 1e-9 * std::fabs(ws.border.border(i, j)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PackedReuse,
    ::testing::Values(
        ReuseCase{"poisson_few_rows_schur", spec::Family::poisson(), 900, 400, 300, 1, 1, true, 3},
        ReuseCase{"binary_intercepts_schur", spec::Family::binomial(spec::BinomialLink::Logit), 2400,
                  150, 130, 1, 1, true, 3},
        ReuseCase{"poisson_slope_h_general", spec::Family::poisson(), 2400, 150, 130, 1, 2, false, 3},
        // Observed weights apart from the Fisher ones.
        ReuseCase{"probit_slope_h_general", spec::Family::binomial(spec::BinomialLink::Probit), 1600,
                  140, 70, 1, 2, false, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// p = 2 and 16 take the border accumulator, p = 17 the plain loop: each profiled beta is the
// minimiser of the held penalized deviance.
class PackedProfile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackedProfile, ProfiledBetaMinimisesTheHeldPenalizedDeviance) {
  const std::size_t p = GetParam();
  Crossed c(spec::Family::binomial(spec::BinomialLink::Logit), 600, 20, 15, 2, 1, 9);
  c.widen(p);
  GlmmWorkspace ws = c.workspace();
  load_theta(ws, theta_for(2, 1), c.n);
  const PackedProblem pb = c.problem(ws);
  std::vector<double> beta(p, 0.0);
  std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
  const auto prof = pirls_solve_packed(pb, 1e-13, true, beta, profile_step(ws), ws.pirls, ws.packed,
                                       linalg::mut_view_of(ws.schur_rows));
  ASSERT_TRUE(prof.converged);
  const auto pdev_at = [&](std::vector<double> b) {
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
    const auto o = pirls_solve_packed(pb, 1e-13, true, b, BetaStep::held(), ws.pirls, ws.packed, {});
    EXPECT_TRUE(o.converged);
    return o.deviance + o.penalty;
  };
  const double at = pdev_at(beta);
  EXPECT_NEAR(at, prof.deviance + prof.penalty, 1e-8);
  // A minimum: a central difference of the held penalized deviance vanishes at the profiled beta.
  const double h = 1e-4;
  for (std::size_t j = 0; j < p; ++j) {
    SCOPED_TRACE(j);
    std::vector<double> up = beta, down = beta;
    up[j] += h;
    down[j] -= h;
    const double fu = pdev_at(up), fd = pdev_at(down);
    EXPECT_GT(fu, at);
    EXPECT_GT(fd, at);
    EXPECT_LT(std::fabs((fu - fd) / (2 * h)), 1e-5);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, PackedProfile, ::testing::Values(2u, 16u, 17u));

TEST(PackedSolve, TheExactProfileIsRefused) {
  const Crossed c(spec::Family::poisson(), 40, 5, 4, 1, 1, 10);
  GlmmWorkspace ws = c.workspace();
  load_theta(ws, std::vector<double>{0.7, 0.4}, c.n);
  BetaStep st = profile_step(ws);
  st.exact = &ws.exact_profile;
  std::vector<double> beta{0.0, 0.0};
  try {
    (void)pirls_solve_packed(c.problem(ws), 1e-9, true, beta, st, ws.pirls, ws.packed,
                             linalg::mut_view_of(ws.schur_rows));
    FAIL();
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "the packed-row layout has no exact Laplace β-profile");
  }
}

// The reference designs of one grouping fitted through the packed layout: the Laplace deviance
// of the objective at the reference points equals lme4's and glmmTMB's.
TEST(PackedReference, OneGroupingDesignsMatchTheReferences) {
  for (const testing::GlmmDesign& d : testing::load_glmm_designs()) {
    if (d.has_disp) continue;
    SCOPED_TRACE(d.name);
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(d.groups);
    std::vector<std::size_t> slope_cols;
    if (d.q == 2) slope_cols.push_back(1);
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, d.n, slope_cols, {});
    GlmmWorkspace ws = GlmmWorkspace::from_groupings(std::move(gr), d.family.tag_code(),
                                                     d.family.link_code(), d.p, d.n, 1, kLayoutPacked);
    ws.prior_weights = d.w;
    ws.has_prior_weights = d.weighted ? 1 : 0;
    if (d.has_offset) ws.offset = d.offset;
    if (d.q == 2) ws.z_slopes = d.slopes;
    build_packed_layout(ws.packed, ws.groupings, d.g, {}, d.n);
    ws.pirls_tol = 1e-13;
    const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    for (const testing::GlmmPoint& pt : d.points) {
      const double dl = deviance::laplace_deviance(ws, data, pt.params, 0);
      EXPECT_LT(std::fabs(dl - pt.objective) / std::fabs(pt.objective), 1e-7) << dl << " vs " << pt.objective;
      if (!std::isnan(pt.lme4_dev)) {
        EXPECT_LT(std::fabs(dl + pt.constant - pt.lme4_dev) / std::fabs(pt.lme4_dev), 1e-7);
      }
    }
  }
}


// Designs with two groupings (tests/reference/glmm_packed.R): the packed objective at each
// (theta, beta) point minus twice the saturated log-likelihood equals lme4's deviance function.
struct TwoGroupingDesign {
  std::string name;
  spec::Family family;
  std::size_t n = 0, G = 0, H = 0, qg = 1, qh = 1;
  std::vector<double> y, w, slopes;
  std::vector<std::uint32_t> g;
  std::vector<std::vector<std::uint32_t>> extra{1};
  Eigen::MatrixXd x;
  ::veltra::testing::Columns points;

  GlmmWorkspace workspace() const {
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(G);
    const bool nested = name == "nested";
    shape.extra.push_back({qh - 1, nested ? 1u : 0u, static_cast<std::uint32_t>(nested ? H / G : H)});
    std::vector<std::size_t> ps;
    if (qg == 2) ps.push_back(1);
    std::vector<std::vector<std::size_t>> es{qh == 2 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{}};
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, ps, es);
    GlmmWorkspace ws = GlmmWorkspace::from_groupings(std::move(gr), family.tag_code(),
                                                     family.link_code(), 2, n, 1, kLayoutPacked);
    ws.prior_weights = w;
    ws.has_prior_weights = std::any_of(w.begin(), w.end(), [](double v) { return v != 1.0; }) ? 1 : 0;
    ws.z_slopes = slopes;
    build_packed_layout(ws.packed, ws.groupings, g, extra, n);
    return ws;
  }
};

std::vector<TwoGroupingDesign> load_two_grouping_designs() {
  const ::veltra::testing::CsvTable table("glmm_packed/designs.csv");
  std::vector<TwoGroupingDesign> out;
  for (std::size_t r = 0; r < table.size(); ++r) {
    TwoGroupingDesign d;
    d.name = table.text(r, "design");
    d.family = table.text(r, "family") == "poisson" ? spec::Family::poisson()
                                                     : spec::Family::binomial(spec::BinomialLink::Logit);
    d.n = static_cast<std::size_t>(table.num(r, "n"));
    d.G = static_cast<std::size_t>(table.num(r, "G"));
    d.H = static_cast<std::size_t>(table.num(r, "H"));
    d.qg = static_cast<std::size_t>(table.num(r, "qg"));
    d.qh = static_cast<std::size_t>(table.num(r, "qh"));
    const ::veltra::testing::Columns data = ::veltra::testing::read_csv("glmm_packed/" + d.name + ".csv");
    d.y = data.at("y");
    d.w = data.at("w");
    const std::vector<double>& xs = data.at("x");
    d.x.resize(static_cast<Eigen::Index>(d.n), 2);
    for (std::size_t i = 0; i < d.n; ++i) {
      d.g.push_back(static_cast<std::uint32_t>(data.at("g")[i]));
      d.extra[0].push_back(static_cast<std::uint32_t>(data.at("h")[i]));
      d.x(static_cast<Eigen::Index>(i), 0) = 1.0;
      d.x(static_cast<Eigen::Index>(i), 1) = xs[i];
      if (d.qg == 2) d.slopes.push_back(xs[i]);
      if (d.qh == 2) d.slopes.push_back(xs[i]);
    }
    d.points = ::veltra::testing::read_csv("glmm_packed/" + d.name + "_points.csv");
    out.push_back(std::move(d));
  }
  return out;
}

TEST(PackedReference, TwoGroupingDesignsMatchLme4) {
  const std::vector<TwoGroupingDesign> designs = load_two_grouping_designs();
  ASSERT_EQ(designs.size(), 4u);
  for (const TwoGroupingDesign& d : designs) {
    SCOPED_TRACE(d.name);
    GlmmWorkspace ws = d.workspace();
    EXPECT_EQ(ws.packed.sparse != nullptr, ws.n_modes >= kSparseModes);
    ws.pirls_tol = 1e-13;
    const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(d.x), d.y, d.g);
    const std::size_t nt = ws.n_theta;
    for (std::size_t k = 0; k < d.points.at("lme4_dev").size(); ++k) {
      std::vector<double> params;
      for (std::size_t j = 0; j < nt; ++j) params.push_back(d.points.at("theta_" + std::to_string(j))[k]);
      for (std::size_t j = 0; j < 2; ++j) params.push_back(d.points.at("beta_" + std::to_string(j))[k]);
      const double dl = deviance::laplace_deviance(ws, data, params, 0);
      const double ref = d.points.at("lme4_dev")[k];
      const double sat = d.points.at("two_sat_loglik")[k];
      EXPECT_LT(std::fabs(dl - sat - ref) / std::fabs(ref), 1e-7) << k << ": " << dl - sat << " vs " << ref;
    }
  }
}

}  // namespace

// The profiled solve with the coupling held by rows (the fit's buffers) and column by column (no
// such buffer): the same products in the same order, so the same bits, cold and from a warm
// start after theta moved by 0.1% (where steps reuse the factor in hand and the border is
// rebuilt at the returned mode). Dense, Schur and general sparse forms; p = 2 and 16 (17 takes
// the columns either way).
struct ByRowsCase {
  const char* name;
  spec::Family family;
  std::size_t n, G, H, qg, qh, p;
};

class PackedCouplingByRows : public ::testing::TestWithParam<ByRowsCase> {};

TEST_P(PackedCouplingByRows, SameBitsAsByColumns) {
  const ByRowsCase bc = GetParam();
  Crossed c(bc.family, bc.n, bc.G, bc.H, bc.qg, bc.qh, 13);
  c.widen(bc.p);
  GlmmWorkspace ws = c.workspace();
  const PackedProblem pb = c.problem(ws);
  const auto schur_rows = linalg::mut_view_of(ws.schur_rows);
  struct Run {
    std::vector<double> u, beta;
    Eigen::MatrixXd border;
    PirlsOutcome<double> cold, warm;
  };
  const auto run = [&](bool by_rows) {
    BetaStep st = profile_step(ws);
    st.border_at_mode = true;
    if (by_rows) st.coupling = deviance::deviance_buffers(ws).coupling;
    Run r;
    r.beta.assign(bc.p, 0.0);
    r.beta[0] = 0.1;
    std::vector<double> theta = theta_for(bc.qg, bc.qh);
    load_theta(ws, theta, c.n);
    std::fill(ws.pirls.u.begin(), ws.pirls.u.end(), 0.0);
    r.cold = pirls_solve_packed(pb, 0.0, false, r.beta, st, ws.pirls, ws.packed, schur_rows);
    for (double& t : theta) t *= 1.001;
    load_theta(ws, theta, c.n);
    r.warm = pirls_solve_packed(pb, 0.0, false, r.beta, st, ws.pirls, ws.packed, schur_rows);
    r.u.assign(ws.pirls.u.begin(), ws.pirls.u.begin() + static_cast<std::ptrdiff_t>(ws.n_modes));
    r.border = ws.border.border;
    return r;
  };
  const Run cols = run(false), rows = run(true);
  ASSERT_TRUE(cols.cold.converged && cols.warm.converged);
  for (const auto& [a, b] : {std::pair{cols.cold, rows.cold}, std::pair{cols.warm, rows.warm}}) {
    EXPECT_EQ(a.converged, b.converged);
    EXPECT_EQ(a.deviance, b.deviance);
    EXPECT_EQ(a.penalty, b.penalty);
    EXPECT_EQ(a.half_logdet, b.half_logdet);
  }
  EXPECT_EQ(cols.u, rows.u);
  EXPECT_EQ(cols.beta, rows.beta);
  for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(bc.p); ++j)
    for (Eigen::Index i = j; i < static_cast<Eigen::Index>(bc.p); ++i)
      EXPECT_EQ(cols.border(i, j), rows.border(i, j));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PackedCouplingByRows,
    ::testing::Values(
        ByRowsCase{"dense_poisson", spec::Family::poisson(), 600, 20, 15, 2, 1, 2},
        ByRowsCase{"dense_logit_wide", spec::Family::binomial(spec::BinomialLink::Logit), 600, 20,
                   15, 2, 1, 16},
        ByRowsCase{"schur_poisson", spec::Family::poisson(), 900, 400, 300, 1, 1, 2},
        ByRowsCase{"schur_logit_wide", spec::Family::binomial(spec::BinomialLink::Logit), 2400, 150,
                   130, 1, 1, 16},
        ByRowsCase{"general_probit", spec::Family::binomial(spec::BinomialLink::Probit), 1600, 140,
                   70, 1, 2, 5},
        ByRowsCase{"too_wide_for_rows", spec::Family::poisson(), 600, 20, 15, 2, 1, 17}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace veltra::glmm::pirls::packed
