// Models of the exact-derivative tests: the references of glmm_hessian/ (written by
// tests/reference/glmm_hessian.R), the packed, blocked and structured reference designs with a
// workspace each, a simulated packed design, and the checks shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/reference.h"
#include "glmm/assembled/exact_entry.h"
#include "glmm/glmm_designs.h"
#include "glmm/pirls/packed.h"
#include "glmm/workspace/workspace.h"

namespace veltra::glmm::assembled::testmodels {

using workspace::GlmmWorkspace;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A reference of glmm_hessian/: the point, glmmTMB's exact gradient, numDeriv's Hessian of
// lme4's deviance function (canonical links; empty otherwise) and numDeriv's Jacobian of
// glmmTMB's gradient.
struct Reference {
  std::vector<double> x, g;
  Eigen::MatrixXd lme4, tmb;
};

inline Reference load_reference(const std::string& name) {
  const testing::Columns c = testing::read_csv("glmm_hessian/" + name + ".csv");
  const std::size_t p = c.names.size() - 2;
  Reference r;
  const auto pi = static_cast<Eigen::Index>(p);
  r.tmb.resize(pi, pi);
  const auto& kind = c.at("kind");
  const auto& row = c.at("i");
  if (std::count(kind.begin(), kind.end(), 2.0) > 0) r.lme4.resize(pi, pi);
  for (std::size_t k = 0; k < kind.size(); ++k) {
    for (std::size_t j = 0; j < p; ++j) {
      const double v = c.at("c_" + std::to_string(j))[k];
      const auto i = static_cast<Eigen::Index>(row[k]), jj = static_cast<Eigen::Index>(j);
      if (kind[k] == 0.0) r.x.push_back(v);
      if (kind[k] == 1.0) r.g.push_back(v);
      if (kind[k] == 2.0) r.lme4(i, jj) = v;
      if (kind[k] == 3.0) r.tmb(i, jj) = v;
    }
  }
  return r;
}

// A model: its data and a workspace over it (layout chosen by the case).
struct Model {
  spec::Family family;
  std::size_t n = 0, p = 0;
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  std::vector<std::vector<std::uint32_t>> extra;
  GlmmWorkspace ws;

  Model(spec::Family f, GlmmWorkspace w) : family(f), ws(std::move(w)) {}

  std::uint8_t hessian(std::span<double> grad, Eigen::MatrixXd& h) {
    const std::size_t np = ws.n_theta + p;
    h = Eigen::MatrixXd::Constant(static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(np), kNaN);
    return joint_hessian_columns(ws, linalg::view_of(x), y, g, extra, p, n, grad, linalg::mut_view_of(h));
  }
  // The exact gradient over doubles at the point (on the packed layout the Hessian route's
  // value parts, which the double assembly gives).
  std::vector<double> gradient() {
    std::vector<double> grad(ws.n_theta + p, kNaN);
    if (ws.layout == workspace::kLayoutPacked) {
      Eigen::MatrixXd h;
      EXPECT_EQ(hessian(grad, h), 0);
    } else {
      EXPECT_TRUE(gradient_f64_with_dev(ws, linalg::view_of(x), y, g, extra, p, n, grad, std::nullopt));
    }
    return grad;
  }
  void set_point(std::span<const double> point) { std::copy(point.begin(), point.end(), ws.params.begin()); }
};

// The two-grouping packed designs of glmm_packed/ (tests/reference/glmm_packed.R).
inline Model packed_design(const std::string& name) {
  const testing::CsvTable table("glmm_packed/designs.csv");
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (table.text(r, "design") != name) continue;
    const spec::Family fam = table.text(r, "family") == "poisson"
                                 ? spec::Family::poisson()
                                 : spec::Family::binomial(spec::BinomialLink::Logit);
    const auto n = static_cast<std::size_t>(table.num(r, "n"));
    const auto G = static_cast<std::size_t>(table.num(r, "G"));
    const auto H = static_cast<std::size_t>(table.num(r, "H"));
    const auto qg = static_cast<std::size_t>(table.num(r, "qg"));
    const auto qh = static_cast<std::size_t>(table.num(r, "qh"));
    const testing::Columns data = testing::read_csv("glmm_packed/" + name + ".csv");
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(G);
    shape.extra.push_back({qh - 1, 0u, static_cast<std::uint32_t>(H)});
    std::vector<std::size_t> ps;
    if (qg == 2) ps.push_back(1);
    std::vector<std::vector<std::size_t>> es{qh == 2 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{}};
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, ps, es);
    Model m(fam, GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), 2, n, 1,
                                               workspace::kLayoutPacked));
    m.n = n;
    m.p = 2;
    m.y = data.at("y");
    m.ws.prior_weights = data.at("w");
    m.ws.has_prior_weights = std::any_of(m.ws.prior_weights.begin(), m.ws.prior_weights.end(),
                                         [](double v) { return v != 1.0; });
    m.x.resize(static_cast<Eigen::Index>(n), 2);
    m.extra.resize(1);
    std::vector<double> slopes;
    for (std::size_t i = 0; i < n; ++i) {
      m.g.push_back(static_cast<std::uint32_t>(data.at("g")[i]));
      m.extra[0].push_back(static_cast<std::uint32_t>(data.at("h")[i]));
      const double xi = data.at("x")[i];
      m.x(static_cast<Eigen::Index>(i), 0) = 1.0;
      m.x(static_cast<Eigen::Index>(i), 1) = xi;
      if (qg == 2) slopes.push_back(xi);
      if (qh == 2) slopes.push_back(xi);
    }
    m.ws.z_slopes = slopes;
    pirls::packed::build_packed_layout(m.ws.packed, m.ws.groupings, m.g, m.extra, n);
    return m;
  }
  throw std::runtime_error("no packed design " + name);
}

// A blocked design of glmm_deviance/ at its first point (nagq quadrature nodes).
inline Model blocked_design(const std::string& name, std::uint8_t nagq = 1) {
  const testing::GlmmDesign& d = testing::glmm_design(name);
  Model m(d.family, testing::workspace_for(d, nagq));
  m.n = d.n;
  m.p = d.p;
  m.x = d.x;
  m.y = d.y;
  m.g = d.g;
  m.set_point(d.points[0].params);
  return m;
}

// A structured design of glmm_structured/ (one further grouping, crossed or nested).
inline Model structured_design(const std::string& name) {
  const testing::CsvTable designs("glmm_structured/designs.csv");
  for (std::size_t r = 0; r < designs.size(); ++r) {
    if (designs.text(r, "design") != name) continue;
    const spec::Family fam = testing::family_named(designs.text(r, "family"), designs.text(r, "link"));
    const auto n = static_cast<std::size_t>(designs.num(r, "n"));
    const auto p = static_cast<std::size_t>(designs.num(r, "p"));
    const auto q = static_cast<std::size_t>(designs.num(r, "q"));
    const bool nested = designs.num(r, "nested") != 0.0;
    const testing::Columns data = testing::read_csv("glmm_structured/" + name + ".csv");
    std::vector<std::uint32_t> cluster, e0;
    std::size_t groups = 0, levels = 0;
    for (double v : data.at("g")) cluster.push_back(static_cast<std::uint32_t>(v));
    for (double v : data.at("e0")) e0.push_back(static_cast<std::uint32_t>(v));
    for (auto v : cluster) groups = std::max<std::size_t>(groups, v + 1);
    for (auto v : e0) levels = std::max<std::size_t>(levels, v + 1);
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(groups);
    shape.extra.push_back({0, nested ? 1u : 0u, static_cast<std::uint32_t>(nested ? 2 : levels)});
    std::vector<std::size_t> slopes;
    if (q == 2) slopes.push_back(1);
    lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, slopes, {});
    Model m(fam, GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), p, n, 1,
                                               workspace::kLayoutStructured));
    m.n = n;
    m.p = p;
    m.y = data.at("y");
    m.ws.prior_weights = data.at("w");
    m.ws.has_prior_weights = std::any_of(m.ws.prior_weights.begin(), m.ws.prior_weights.end(),
                                         [](double v) { return v != 1.0; });
    if (q == 2) m.ws.z_slopes = data.at("x");
    m.g = cluster;
    m.extra = {e0};
    m.ws.extra_codes = m.extra;
    m.x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    for (std::size_t j = 0; j < p; ++j) {
      const auto& col = data.at("X_" + std::to_string(j));
      for (std::size_t i = 0; i < n; ++i) m.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = col[i];
    }
    return m;
  }
  throw std::runtime_error("no structured design " + name);
}

// A simulated packed design: (1 + x | g) + (1 | h) with p fixed effects (intercept, x, then
// random columns), for the width, guard and cache tests.
inline Model simulated_packed(spec::Family fam, std::size_t p, std::uint64_t seed, std::size_t n = 240) {
  const std::size_t G = 12, H = 7;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> norm(0.0, 1.0);
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(G);
  shape.extra.push_back({0, 0u, static_cast<std::uint32_t>(H)});
  std::vector<std::vector<std::size_t>> es{{}};
  lmm::LmmGroupings gr = lmm::LmmGroupings::from_shape(shape, n, std::vector<std::size_t>{1}, es);
  Model m(fam, GlmmWorkspace::from_groupings(std::move(gr), fam.tag_code(), fam.link_code(), p, n, 1,
                                             workspace::kLayoutPacked));
  m.n = n;
  m.p = p;
  m.x.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  m.extra.assign(1, {});
  std::vector<double> bg(2 * G), bh(H);
  for (double& v : bg) v = 0.4 * norm(rng);
  for (double& v : bh) v = 0.3 * norm(rng);
  std::vector<double> slopes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto gi = static_cast<std::uint32_t>(i % G);
    const auto hi = static_cast<std::uint32_t>((i * 5 + i / G) % H);
    m.g.push_back(gi);
    m.extra[0].push_back(hi);
    const double xi = norm(rng);
    slopes.push_back(xi);
    const auto ii = static_cast<Eigen::Index>(i);
    m.x(ii, 0) = 1.0;
    if (p > 1) m.x(ii, 1) = xi;
    for (std::size_t j = 2; j < p; ++j) m.x(ii, static_cast<Eigen::Index>(j)) = 0.3 * norm(rng);
    const double eta = 0.3 + 0.2 * xi + bg[2 * gi] + bg[2 * gi + 1] * xi + bh[hi];
    if (fam.tag == spec::FamilyTag::Poisson) {
      m.y.push_back(std::poisson_distribution<int>(std::exp(eta))(rng));
    } else if (fam.tag == spec::FamilyTag::Gamma) {
      m.y.push_back(std::gamma_distribution<double>(2.0, std::exp(eta) / 2.0)(rng));
    } else {
      const double mu = fam.link_code() == 1 ? 0.5 * std::erfc(-eta / std::sqrt(2.0)) : 1.0 / (1.0 + std::exp(-eta));
      m.y.push_back(std::bernoulli_distribution(mu)(rng) ? 1.0 : 0.0);
    }
  }
  m.ws.z_slopes = slopes;
  pirls::packed::build_packed_layout(m.ws.packed, m.ws.groupings, m.g, m.extra, n);
  std::vector<double> point{0.5, 0.1, 0.3, 0.4, 0.2, 0.15};
  for (std::size_t j = 2; j < p; ++j) point.push_back(0.05 * static_cast<double>(j));
  point.resize(m.ws.n_theta + p);
  m.set_point(point);
  return m;
}

// |a - b| <= tol max(|ref|, 1) entrywise.
inline void expect_close(const Eigen::MatrixXd& a, const Eigen::MatrixXd& ref, double tol, const char* what) {
  ASSERT_EQ(a.rows(), ref.rows());
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index j = 0; j < a.cols(); ++j)
      EXPECT_LE(std::fabs(a(i, j) - ref(i, j)), tol * std::max(std::fabs(ref(i, j)), 1.0))
          << what << " (" << i << ", " << j << "): " << a(i, j) << " vs " << ref(i, j);
}

// Central differences of the exact gradient with one Richardson step (steps 2e-4 and 1e-4
// relative), each solve warm from the modes of the point.
inline Eigen::MatrixXd central_differences(Model& m, const std::vector<double>& x) {
  const std::size_t np = x.size();
  Eigen::MatrixXd fd(static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(np));
  const auto diff = [&](std::size_t j, double step) {
    std::vector<double> xp = x, xm = x;
    xp[j] += step;
    xm[j] -= step;
    m.set_point(xp);
    const std::vector<double> gp = m.gradient();
    m.set_point(xm);
    const std::vector<double> gm = m.gradient();
    std::vector<double> d(np);
    for (std::size_t i = 0; i < np; ++i) d[i] = (gp[i] - gm[i]) / (2.0 * step);
    return d;
  };
  for (std::size_t j = 0; j < np; ++j) {
    const double step = 1e-4 * std::max(std::fabs(x[j]), 1.0);
    const std::vector<double> coarse = diff(j, 2.0 * step), fine = diff(j, step);
    for (std::size_t i = 0; i < np; ++i)
      fd(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = (4.0 * fine[i] - coarse[i]) / 3.0;
  }
  m.set_point(x);
  return fd;
}

// The checks every exact Hessian must pass at its point: the reference, symmetry, central
// differences of the exact gradient, the gradient output against the double gradient, and the
// modes left as they were.
inline void check_against_reference(Model& m, const Reference& ref) {
  const std::size_t np = m.ws.n_theta + m.p;
  ASSERT_EQ(ref.x.size(), np);
  m.set_point(ref.x);
  m.ws.pirls_tol = 1e-12;
  const std::vector<double> u0(m.ws.pirls.u.begin(), m.ws.pirls.u.end());
  std::vector<double> grad(np, kNaN);
  Eigen::MatrixXd h;
  ASSERT_EQ(m.hessian(grad, h), 0);
  EXPECT_EQ(0, std::memcmp(u0.data(), m.ws.pirls.u.data(), u0.size() * sizeof(double)));
  ASSERT_TRUE(h.allFinite());
  // The Jacobian of glmmTMB's exact gradient is good to about 1e-7; lme4's deviance function
  // carries the noise of its inner solve into its second differences (the two references
  // differ by up to 5e-5 relative), so that comparison allows 1e-4.
  expect_close(h, ref.tmb, 1e-5, "glmmTMB Jacobian");
  if (ref.lme4.size() > 0) expect_close(h, ref.lme4, 1e-4, "lme4 Hessian");
  for (std::size_t k = 0; k < np; ++k)
    EXPECT_LE(std::fabs(grad[k] - ref.g[k]), 1e-6 * std::max(std::fabs(ref.g[k]), 1.0)) << "gradient " << k;
  expect_close(h, h.transpose(), 1e-7, "symmetry");
  expect_close(h, central_differences(m, ref.x), 1e-6, "central differences of the gradient");
}

}  // namespace veltra::glmm::assembled::testmodels
