// The gradient on the Schur form of the packed layout's sparse system against the dense packed
// assembly at the same mode, on crossed designs with random slopes held sparse (400 to 1,440
// modes), and the cases where it declines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "glmm/assembled/packed_assemble.h"
#include "glmm/assembled/packed_hessian.h"
#include "glmm/assembled/packed_schur_gradient.h"
#include "glmm/deviance/laplace.h"
#include "glmm/grad_search.h"
#include "common/forced_routes.h"
#include "glmm/hessian_models.h"
#include "linalg/spd_inverse_wide.h"

namespace veltra::glmm::assembled {
namespace {

using namespace testmodels;

struct Crossed {
  const char* name;
  bool poisson;
  std::size_t n, G, H, qg, qh;
  std::size_t K = 0;  // levels of a third grouping (intercepts), none when 0
  bool wide = false;  // a tail past the row-at-a-time inverse: the vector kernels' only
};

// Every level on n / L or n / L + 1 rows, codes shuffled; y from a random intercept and slope
// per level of both groupings (and an intercept per level of the third).
Model crossed_model(const Crossed& c) {
  std::mt19937_64 rng(c.n * 31 + c.G);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto codes = [&](std::size_t levels) {
    std::vector<std::uint32_t> v(c.n);
    for (std::size_t i = 0; i < c.n; ++i) v[i] = static_cast<std::uint32_t>(i % levels);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  const spec::Family fam = c.poisson ? spec::Family::poisson()
                                     : spec::Family::binomial(spec::BinomialLink::Logit);
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(c.G);
  shape.extra.push_back({c.qh - 1, 0u, static_cast<std::uint32_t>(c.H)});
  if (c.K > 0) shape.extra.push_back({0u, 0u, static_cast<std::uint32_t>(c.K)});
  std::vector<std::size_t> ps;
  if (c.qg == 2) ps.push_back(1);
  std::vector<std::vector<std::size_t>> es{c.qh == 2 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{}};
  if (c.K > 0) es.emplace_back();
  lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, c.n, ps, es);
  Model m(fam, GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), 2, c.n, 1,
                                             workspace::kLayoutPacked));
  m.n = c.n;
  m.p = 2;
  m.g = codes(c.G);
  m.extra.assign(1, codes(c.H));
  if (c.K > 0) m.extra.push_back(codes(c.K));
  std::vector<double> ga(c.G), gb(c.G), ha(c.H), hb(c.H), ka(c.K);
  for (double& v : ga) v = 0.5 * normal(rng);
  for (double& v : gb) v = 0.3 * normal(rng);
  for (double& v : ha) v = 0.6 * normal(rng);
  for (double& v : hb) v = 0.4 * normal(rng);
  for (double& v : ka) v = 0.3 * normal(rng);
  m.x.resize(static_cast<Eigen::Index>(c.n), 2);
  std::vector<double> slopes;
  for (std::size_t i = 0; i < c.n; ++i) {
    const double xi = normal(rng);
    m.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    m.x(static_cast<Eigen::Index>(i), 1) = xi;
    if (c.qg == 2) slopes.push_back(xi);
    if (c.qh == 2) slopes.push_back(xi);
    const std::uint32_t a = m.g[i], b = m.extra[0][i];
    const double eta = 0.4 + 0.3 * xi + ga[a] + ha[b] + (c.qg == 2 ? gb[a] * xi : 0.0) +
                       (c.qh == 2 ? hb[b] * xi : 0.0) + (c.K > 0 ? ka[m.extra[1][i]] : 0.0);
    if (c.poisson) {
      m.y.push_back(static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng)));
    } else {
      m.y.push_back(std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0);
    }
  }
  m.ws.prior_weights.assign(c.n, 1.0);
  m.ws.has_prior_weights = 0;
  m.ws.z_slopes = slopes;
  pirls::packed::build_packed_layout(m.ws.packed, m.ws.groupings, m.g, m.extra, c.n);
  return m;
}

// A point of the right length: diagonal theta entries 0.5, off-diagonal 0.1, beta (0.3, 0.2).
std::vector<double> point_of(const Model& m) {
  std::vector<double> x(m.ws.n_theta + m.p, 0.1);
  for (std::size_t k : m.ws.groupings.theta_diag) x[k] = 0.5;
  x[m.ws.n_theta] = 0.3;
  x[m.ws.n_theta + 1] = 0.2;
  return x;
}

// The search's gradient at the model's own point, its modes solved to 1e-12; empty where the
// evaluation or the gradient fails.
std::vector<double> schur_gradient_at_point(Model& m) {
  const std::vector<double> x = point_of(m);
  m.set_point(x);
  m.ws.pirls_tol = 1e-12;
  const deviance::DevianceData data = deviance::deviance_data(m.ws, linalg::view_of(m.x), m.y, m.g);
  std::vector<double> failed;
  GradSearch search(m.ws, data, false, 1.0, 0.0, failed);
  std::vector<double> g(x.size(), kNaN);
  if (!search.evaluate(x).first || !search.gradient(g)) return {};
  return g;
}

class SchurGradient : public ::testing::TestWithParam<Crossed> {};

TEST_P(SchurGradient, EqualsTheDenseAssemblyAtTheMode) {
  if (GetParam().wide && !linalg::spd_inverse_wide_available()) GTEST_SKIP() << "no vector route";
  Model m = crossed_model(GetParam());
  ASSERT_TRUE(m.ws.packed.sparse && m.ws.packed.sparse->schur) << "the design is not in the Schur form";
  ASSERT_TRUE(packed_schur_gradient_serves(m.ws));
  // The search's gradient (the Schur form's) against the dense assembly on the same state.
  const std::vector<double> g = schur_gradient_at_point(m);
  ASSERT_FALSE(g.empty());
  const std::size_t np = g.size();
  AssemblyBufs<double> bufs = AssemblyBufs<double>::for_shape_coup(np, m.ws.n_modes, m.n, 0, 1, 0, false,
                                                                   m.ws.packed.stride);
  std::vector<double> dense(np, kNaN);
  ASSERT_TRUE(packed_gradient_at_mode(m.ws, linalg::view_of(m.x), m.y, m.ws.prior_weights, m.p, m.n,
                                      bufs, dense));
  double scale = 1.0;
  for (double v : dense) scale = std::max(scale, std::fabs(v));
  for (std::size_t k = 0; k < np; ++k) EXPECT_NEAR(g[k], dense[k], 1e-9 * scale) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Designs, SchurGradient,
    ::testing::Values(Crossed{"poisson_one_slope", true, 1130, 230, 328, 1, 2},
                      Crossed{"poisson_two_slopes", true, 680, 140, 260, 2, 2},
                      Crossed{"logit_two_slopes", false, 900, 150, 200, 2, 2},
                      // Many rows a level and three groupings: every cluster meets most of the
                      // tail, which the gradient then reads from the tail's whole inverse.
                      Crossed{"poisson_three_groupings_many_rows", true, 12000, 240, 35, 1, 2, 115},
                      Crossed{"logit_three_groupings_many_rows", false, 12000, 240, 35, 1, 2, 115},
                      // Thousands of levels and a few rows a level: a tail of 580 modes whose
                      // inverse the vector kernels take whole.
                      Crossed{"poisson_two_slopes_large_tail", true, 2000, 380, 290, 2, 2, 0, true},
                      Crossed{"logit_two_slopes_large_tail", false, 2400, 420, 300, 2, 2, 0, true}),
    [](const ::testing::TestParamInfo<Crossed>& i) { return std::string(i.param.name); });

// A large tail on each vector route: the gradient of every route forced in turn equals the
// machine's bit for bit (the 4-lane inverse and factor give the 8-lane sums in the same order),
// and on the plain route, without a whole-tail kernel, the Schur form declines the large tail.
TEST(SchurGradient, LargeTailOnEachRoute) {
  for (const Crossed& c : {Crossed{"poisson_two_slopes_large_tail", true, 2000, 380, 290, 2, 2, 0, true},
                          Crossed{"logit_two_slopes_large_tail", false, 2400, 420, 300, 2, 2, 0, true}}) {
    std::vector<double> machine;
    for (const testing::Routes& r : testing::route_cases()) {
      if (r.dense && !linalg::DenseLlt::available(*r.dense)) continue;
      testing::ForcedRoutes forced(r);
      Model m = crossed_model(c);
      ASSERT_TRUE(m.ws.packed.sparse && m.ws.packed.sparse->schur) << c.name;
      const bool vector = linalg::DenseLlt::route() != linalg::DenseLlt::Route::Plain;
      ASSERT_EQ(packed_schur_gradient_serves(m.ws), vector) << c.name << ", " << r.name;
      if (!vector) continue;
      const std::vector<double> g = schur_gradient_at_point(m);
      ASSERT_FALSE(g.empty()) << c.name << ", " << r.name;
      if (machine.empty()) {
        machine = g;
        continue;
      }
      for (std::size_t k = 0; k < g.size(); ++k) EXPECT_EQ(g[k], machine[k]) << c.name << ", " << r.name << " " << k;
    }
  }
}

// Without exact gradients, or before any solve left a factor, the Schur form gives none and
// writes nothing.
TEST(SchurGradient, DeclinesWithoutAFactorOrExactGradients) {
  Model m = crossed_model(Crossed{"poisson_one_slope", true, 1130, 230, 328, 1, 2});
  const deviance::DevianceData data = deviance::deviance_data(m.ws, linalg::view_of(m.x), m.y, m.g);
  std::vector<double> g(m.ws.n_theta + m.p, 42.0);
  EXPECT_FALSE(packed_schur_gradient(m.ws, data, m.ws.prior_weights, g));
  m.ws.exact_gradient = false;
  EXPECT_FALSE(packed_schur_gradient_serves(m.ws));
  for (double v : g) EXPECT_EQ(v, 42.0);
}

}  // namespace
}  // namespace veltra::glmm::assembled
