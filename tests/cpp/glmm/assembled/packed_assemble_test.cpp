// The closed-form gradient of the packed-row Laplace deviance: against glmmTMB's exact gradient
// (tests/reference/glmm_hessian.R), central differences of the engine's own deviance, its dual
// instances, the failure of a factorization, and its use by the gradient search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "glmm/grad_search.h"
#include "glmm/hessian_models.h"
#include "glmm/deviance/laplace.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/assembled/packed_hessian.h"

namespace veltra::glmm::assembled {
namespace {

using namespace testmodels;

// The packed Laplace deviance at a point, solved tightly from zero modes, leaving its state.
double deviance_at(Model& m, std::span<const double> point) {
  m.set_point(point);
  m.ws.pirls_tol = 1e-13;
  std::fill(m.ws.pirls.u.begin(), m.ws.pirls.u.end(), 0.0);
  const deviance::DevianceData data = deviance::deviance_data(m.ws, linalg::view_of(m.x), m.y, m.g);
  return deviance::laplace_deviance(m.ws, data, std::span<const double>(m.ws.params).first(point.size()), 0);
}

// The gradient over doubles on the state of a solve at the point.
std::vector<double> gradient_at(Model& m, std::span<const double> point) {
  EXPECT_TRUE(std::isfinite(deviance_at(m, point)));
  const std::size_t np = point.size();
  AssemblyBufs<double> bufs = AssemblyBufs<double>::for_shape_coup(
      np, m.ws.n_modes, m.n, 0, 1, 0, own_factor(m.family), m.ws.packed.stride);
  std::vector<double> g(np, kNaN);
  EXPECT_TRUE(packed_gradient_at_mode(m.ws, linalg::view_of(m.x), m.y, m.ws.prior_weights, m.p, m.n,
                                      bufs, g));
  return g;
}

class PackedGradient : public ::testing::TestWithParam<const char*> {};

TEST_P(PackedGradient, MatchesGlmmTmbAndDifferencesOfTheDeviance) {
  Model m = packed_design(GetParam());
  const Reference ref = load_reference(std::string("packed_") + GetParam());
  const std::vector<double> g = gradient_at(m, ref.x);
  for (std::size_t k = 0; k < g.size(); ++k)
    EXPECT_LE(std::fabs(g[k] - ref.g[k]), 1e-6 * std::max(std::fabs(ref.g[k]), 1.0)) << k;
  // Central differences of the deviance (inner tolerance 1e-13), one Richardson step.
  for (std::size_t j = 0; j < g.size(); ++j) {
    const auto diff = [&](double h) {
      std::vector<double> xp = ref.x, xm = ref.x;
      xp[j] += h;
      xm[j] -= h;
      return (deviance_at(m, xp) - deviance_at(m, xm)) / (2.0 * h);
    };
    const double h = 1e-3 * std::max(std::fabs(ref.x[j]), 1.0);
    const double fd = (4.0 * diff(h / 2.0) - diff(h)) / 3.0;
    EXPECT_LE(std::fabs(g[j] - fd), 1e-6 * std::max(std::fabs(g[j]), 1.0)) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, PackedGradient, ::testing::Values("poisson_slopes", "cbind_slope"));

// A second reference, the nested design included: numDeriv's gradient of lme4's deviance
// function (tests/reference/glmm_gradient.R). Its differences carry the noise of lme4's inner
// stop; here they agree to 6e-10 of the gradient's scale (at least 25), held to 1e-8 of it.
TEST(PackedGradient, MatchesLme4) {
  const testing::CsvTable refs("glmm_gradient/packed_gradients.csv");
  ASSERT_GE(refs.size(), 6u);
  for (std::size_t r = 0; r < refs.size(); ++r) {
    const std::string name = refs.text(r, "design");
    SCOPED_TRACE(name + " point " + refs.text(r, "point"));
    Model m = packed_design(name);
    const std::size_t k = m.ws.n_theta + m.p;
    ASSERT_EQ(k, static_cast<std::size_t>(refs.num(r, "n_theta") + refs.num(r, "p")));
    std::vector<double> par(k), ref(k);
    double scale = 25.0;
    for (std::size_t j = 0; j < k; ++j) {
      par[j] = refs.num(r, "par_" + std::to_string(j));
      ref[j] = refs.num(r, "g_" + std::to_string(j));
      scale = std::max(scale, std::fabs(ref[j]));
    }
    const std::vector<double> g = gradient_at(m, par);
    for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(g[j], ref[j], 1e-8 * scale) << j;
  }
}

// The dual instances: value parts equal the double gradient; a failing factorization returns
// false and leaves the output alone.
TEST(PackedGradient, DualValuesAndFailedFactorization) {
  Model m = simulated_packed(spec::Family::poisson(), 2, 3);
  const std::vector<double> x(m.ws.params.begin(), m.ws.params.begin() + 6);
  const std::vector<double> g = gradient_at(m, x);
  PackedAssemblyInput in;
  in.groupings = &m.ws.groupings;
  in.family = m.family;
  in.x = linalg::view_of(m.x);
  in.covariates = m.ws.z_slopes;
  in.y = m.y;
  in.prior_weights = m.ws.prior_weights;
  in.cols = m.ws.packed.cols;
  in.t = m.ws.packed.stride;
  in.n_modes = m.ws.n_modes;
  in.n_theta = 4;
  in.n_beta = 2;
  in.n = m.n;
  using D = dual::Dual<12>;
  AssemblyBufs<D> bufs = AssemblyBufs<D>::for_shape_coup(6, in.n_modes, m.n, 0, 1, 0, false, in.t, std::nullopt);
  for (std::size_t i = 0; i < m.n * in.t; ++i) bufs.packed.row_k_vals[i] = D(m.ws.packed.m_vals[i]);
  for (std::size_t i = 0; i < m.n; ++i) {
    bufs.packed.row_a[i] = D(m.ws.pirls.eta[i]);
    bufs.packed.row_b[i] = D(m.ws.pirls.mu[i]);
    bufs.packed.row_c[i] = D(m.ws.pirls.weights[i]);
  }
  for (std::size_t j = 0; j < in.n_modes; ++j) bufs.packed.h_b[j] = D(m.ws.pirls.u[j]);
  std::vector<D> out(6, D(0.0));
  ASSERT_TRUE(packed_assemble<D>(in, bufs, out));
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(out[k].val, g[k], 1e-13 * (std::fabs(g[k]) + 1.0));
  // Weights of -1e6 make A indefinite.
  for (std::size_t i = 0; i < m.n; ++i) bufs.packed.row_c[i] = D(-1e6);
  std::vector<D> untouched(6, D(42.0));
  EXPECT_FALSE(packed_assemble<D>(in, bufs, untouched));
  for (const D& v : untouched) EXPECT_EQ(v.val, 42.0);
}

// The gradient search of a packed fit uses the closed form: its gradient equals the assembled one
// (no beta scaling while it is disabled).
TEST(PackedGradient, GradientSearchUsesTheAssembly) {
  Model m = packed_design("cbind_slope");
  const Reference ref = load_reference("packed_cbind_slope");
  m.ws.pirls_tol = 1e-12;
  const deviance::DevianceData data = deviance::deviance_data(m.ws, linalg::view_of(m.x), m.y, m.g);
  std::vector<double> failed;
  GradSearch search(m.ws, data, false, 1.0, 0.0, failed);
  ASSERT_TRUE(search.evaluate(ref.x).first);
  std::vector<double> g(ref.x.size(), kNaN);
  ASSERT_TRUE(search.gradient(g));
  for (std::size_t k = 0; k < g.size(); ++k)
    EXPECT_LE(std::fabs(g[k] - ref.g[k]), 1e-6 * std::max(std::fabs(ref.g[k]), 1.0)) << k;
}

}  // namespace
}  // namespace veltra::glmm::assembled
