// The packed-row GLMM on every vector route the build has (see common/forced_routes.h), for
// both sparse forms of its system whose dense part exceeds one 128-column panel:
//   - the Schur form: random intercepts of two groupings crossed at random, one grouping's
//     levels eliminated first and the other's (more than 128) factored as a dense tail;
//   - the general sparse factor: two groupings of more than 1,024 levels each (too large a tail
//     for the Schur form), its supernode updates scattered and a dense trailing block;
//   - the Schur form of a tail of 1,000 levels with few rows per level, where most of the work
//     is in the lead columns (a cost count of the dense tail alone took the general factor).
// Laplace deviances at fixed parameters: each route bit for bit the same on every run, the
// gather/scatter routes the same as each other, the dense routes agreeing to rounding. Whole
// fits of a larger crossed design through the request road: each route repeats bit for bit, and the
// routes agree to the optimizer's tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/factors.h"
#include "common/forced_routes.h"
#include "common/route_fits.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "glmm/workspace/workspace.h"
#include "orchestrate/request.h"

namespace veltra::glmm::pirls::packed {
namespace {

namespace workspace = veltra::glmm::workspace;
namespace deviance = veltra::glmm::deviance;

// y ~ x + (1 | g) + (1 | h), Poisson log, g and h drawn at random (every level at least once).
struct CrossedIntercepts {
  std::size_t n, G, H;
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  std::vector<std::vector<std::uint32_t>> h;

  CrossedIntercepts(std::size_t n_, std::size_t G_, std::size_t H_, std::uint64_t seed)
      : n(n_), G(G_), H(H_), x(static_cast<Eigen::Index>(n_), 2), y(n_), g(n_),
        h(1, std::vector<std::uint32_t>(n_)) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> bg(G), bh(H);
    for (double& v : bg) v = 0.5 * normal(rng);
    for (double& v : bh) v = 0.4 * normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      g[i] = static_cast<std::uint32_t>(i < G ? i : rng() % G);
      h[0][i] = static_cast<std::uint32_t>(i < H ? (i * 3) % H : rng() % H);
      const double xi = normal(rng);
      x(static_cast<Eigen::Index>(i), 0) = 1.0;
      x(static_cast<Eigen::Index>(i), 1) = xi;
      y[i] = std::poisson_distribution<int>(std::exp(0.3 + 0.4 * xi + bg[g[i]] + bh[h[0][i]]))(rng);
    }
  }

  workspace::GlmmWorkspace workspace() const {
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(G);
    shape.extra.push_back({0, 0, static_cast<std::uint32_t>(H)});
    const std::vector<std::vector<std::size_t>> extra{{}};
    workspace::GlmmWorkspace ws = workspace::GlmmWorkspace::from_groupings(
        lmm::LmmGroupings::from_shape(shape, n, {}, extra), spec::Family::poisson().tag_code(),
        spec::Family::poisson().link_code(), 2, n, 1, workspace::kLayoutPacked);
    build_packed_layout(ws.packed, ws.groupings, g, h, n);
    return ws;
  }

  // Laplace deviances at a few (theta, beta), each solve from the modes the last one left, the
  // fixed effects held (mode 0) and profiled (mode 1).
  std::vector<double> deviances() const {
    workspace::GlmmWorkspace ws = workspace();
    const deviance::DevianceData data = deviance::deviance_data(ws, linalg::view_of(x), y, g);
    std::vector<double> out;
    for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
      for (const std::vector<double>& at : {std::vector<double>{0.5, 0.4, 0.3, 0.4},
                                            std::vector<double>{0.9, 0.2, 0.25, 0.35},
                                            std::vector<double>{0.3, 0.7, 0.2, 0.5}}) {
        ws.beta[0] = at[2];
        ws.beta[1] = at[3];
        out.push_back(deviance::laplace_deviance(ws, data, at, mode));
      }
    }
    return out;
  }
};

struct Design {
  std::string name;
  CrossedIntercepts data;
  bool schur;  // which sparse form the layout must take
};

std::vector<Design> designs() {
  return {{"Schur form, 200-wide dense tail", CrossedIntercepts(2000, 200, 220, 31005), true},
          {"general sparse factor", CrossedIntercepts(5000, 1100, 1100, 31006), false},
          // Three rows per primary level: the elimination of the primary clusters leaves the
          // 1,000-level tail sparse, many of its modes go one at a time before the dense block,
          // and the Schur form costs less than the general factor.
          {"Schur form, few rows per level", CrossedIntercepts(3800, 1260, 1000, 31007), true}};
}

TEST(PackedRoutes, DesignsTakeTheirSparseFormWithAWideDensePart) {
  for (const Design& d : designs()) {
    SCOPED_TRACE(d.name);
    const workspace::GlmmWorkspace ws = d.data.workspace();
    ASSERT_NE(ws.packed.sparse, nullptr);
    const workspace::PackedSparse& sp = *ws.packed.sparse;
    ASSERT_EQ(sp.schur.has_value(), d.schur);
    if (d.schur) {
      // Some tail modes go one at a time first; the dense block after them still spans panels.
      EXPECT_GT(sp.schur->lead, 0u);
      EXPECT_GT(sp.schur->t - sp.schur->lead, 128u);
    } else {
      EXPECT_GT(sp.factor.dense_from(), 0u);
      EXPECT_GT(sp.factor.dim() - sp.factor.dense_from(), 128u);
    }
  }
}

TEST(PackedRoutes, DeviancesAgreeAcrossRoutesAndRepeatBitForBit) {
  for (const Design& d : designs()) {
    SCOPED_TRACE(d.name);
    std::vector<double> machine;
    for (const testing::Routes& r : testing::route_cases()) {
      SCOPED_TRACE(r.name);
      const testing::ForcedRoutes forced(r);
      const std::vector<double> first = d.data.deviances();
      const std::vector<double> again = d.data.deviances();
      ASSERT_EQ(first.size(), again.size());
      for (std::size_t k = 0; k < first.size(); ++k) {
        ASSERT_TRUE(std::isfinite(first[k])) << "evaluation " << k;
        EXPECT_EQ(first[k], again[k]) << "evaluation " << k;
      }
      // The dense routes round differently, and each solve starts from the modes the last one
      // left, so the differences carry through the Newton steps: still far below the solve's
      // own tolerance.
      testing::hold_against_machine(r, first, machine, 1e-10);
    }
  }
}

fit::Fit crossed_fit(const CrossedIntercepts& d) {
  std::vector<double> x(d.n), gc(d.n), hc(d.n);
  for (std::size_t i = 0; i < d.n; ++i) {
    x[i] = d.x(static_cast<Eigen::Index>(i), 1);
    gc[i] = d.g[i];
    hc[i] = d.h[0][i];
  }
  auto table = orchestrate::table_of({{"y", d.y}, {"x", x}},
                                     {{"g", testing::factor_of(gc)}, {"h", testing::factor_of(hc)}});
  EXPECT_TRUE(table.has_value());
  auto prepared = orchestrate::lower_with("y ~ x + (1 | g) + (1 | h)", *table, spec::Family::poisson(),
                                          "hessian", 1, std::nullopt, std::nullopt, std::nullopt,
                                          false, std::nullopt);
  EXPECT_TRUE(prepared.has_value());
  auto f = orchestrate::fit_lowered(*prepared, std::nullopt);
  EXPECT_TRUE(f.has_value());
  return f.has_value() ? *f : fit::Fit{};
}

// Both groupings above 500 levels: the fit driver takes the packed layout (on this design the
// general sparse factor, with scattered supernode updates and a dense trailing block).
TEST(PackedRoutes, WholeFitsAgreeAcrossRoutesAndRepeatBitForBit) {
  const CrossedIntercepts d(1600, 505, 540, 31007);
  testing::expect_fits_agree_across_routes([&] { return crossed_fit(d); });
}

}  // namespace
}  // namespace veltra::glmm::pirls::packed
