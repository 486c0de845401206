// The closed-form gradient of the Laplace deviance: against lme4 (numDeriv of its deviance
// function) and glmmTMB (its automatic-differentiation gradient), written by
// tests/reference/glmm_gradient.R; against central differences of the engine's own deviance for
// every family and link; off the mode's stationarity against an independent one-grouping
// implementation; in dual numbers (values and Hessian columns); and its edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "glmm/assemble_models.h"
#include "family/family.h"
#include "fault.h"

namespace veltra::glmm::assembled {
namespace {

using testing::AsmModel;

double inf_norm(const std::vector<double>& v) {
  double m = 0.0;
  for (double e : v) m = std::max(m, std::abs(e));
  return m;
}

// Fourth-order central difference of f along parameter k.
template <class F>
double central(F&& f, std::vector<double> x, std::size_t k, double h) {
  const double x0 = x[k];
  const auto at = [&](double s) {
    x[k] = x0 + s * h;
    return f(x);
  };
  return (8.0 * (at(1) - at(-1)) - (at(2) - at(-2))) / (12.0 * h);
}

const AsmModel& model(const std::string& source, const std::string& name) {
  static std::deque<AsmModel> cache;
  for (const auto& m : cache)
    if (m.name == name) return m;
  cache.push_back(source == "glmm_structured" ? testing::structured_model(name)
                                              : testing::blocked_model(source, name));
  return cache.back();
}

// ---------------------------------------------------------------- references

TEST(AssembleReference, MatchesLme4AndGlmmTmb) {
  const testing::CsvTable refs("glmm_gradient/gradients.csv");
  ASSERT_GE(refs.size(), 40u);
  for (std::size_t r = 0; r < refs.size(); ++r) {
    const std::string source = refs.text(r, "source"), name = refs.text(r, "design");
    SCOPED_TRACE(name + " point " + refs.text(r, "point") + " " + refs.text(r, "ref"));
    AsmModel m = model(source, name);
    const double ld = refs.num(r, "log_disp");
    if (!std::isnan(ld)) m.set_log_disp(ld);
    const std::size_t k = m.n_params();
    ASSERT_EQ(k, static_cast<std::size_t>(refs.num(r, "n_theta") + refs.num(r, "p")));
    std::vector<double> par(k), ref(k);
    for (std::size_t j = 0; j < k; ++j) {
      par[j] = refs.num(r, "par_" + std::to_string(j));
      ref[j] = refs.num(r, "g_" + std::to_string(j));
    }
    const std::vector<double> g = testing::gradient_at(m, par);
    ASSERT_EQ(g.size(), k);
    // glmmTMB's automatic-differentiation gradient: 1e-6 relative per entry (absolute below 1).
    // lme4's deviance function differs from glmmTMB's objective by up to 2e-6 of the gradient's
    // scale (6.6e-5 of 39 on crossed_binary; 3e-5 at the binary design's optimum), where
    // glmmTMB and this assembly agree to 1e-9, so its rows are held to 2e-6 of that scale
    // (at least 25).
    const bool lme4 = refs.text(r, "ref") == "lme4";
    for (std::size_t j = 0; j < k; ++j) {
      const double tol = lme4 ? 2e-6 * std::max(25.0, inf_norm(ref)) : 1e-6 * std::max(1.0, std::abs(ref[j]));
      EXPECT_NEAR(g[j], ref[j], tol) << j;
    }
    if (m.t() > 0) {
      const std::vector<double> gs = testing::gradient_at(m, par, 1e-12, true);
      ASSERT_EQ(gs.size(), k);
      for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(gs[j], g[j], 1e-9 * std::max(1.0, inf_norm(g))) << j;
    }
  }
}

// ---------------------------------------------------------------- central differences

struct PairCase {
  const char* name;
  spec::Family family;
};

std::vector<PairCase> every_pair() {
  using spec::Family;
  return {{"gaussian", Family::gaussian()},
          {"binomial logit", Family::binomial(spec::BinomialLink::Logit)},
          {"binomial probit", Family::binomial(spec::BinomialLink::Probit)},
          {"binomial cloglog", Family::binomial(spec::BinomialLink::Cloglog)},
          {"poisson", Family::poisson()},
          {"gamma log", Family::gamma(spec::GammaLink::Log)},
          {"gamma inverse", Family::gamma(spec::GammaLink::Inverse)},
          {"negative binomial", Family::negative_binomial()},
          {"inverse gaussian inverse-squared", Family::inverse_gaussian(spec::InverseGaussianLink::InverseSquared)},
          {"inverse gaussian log", Family::inverse_gaussian(spec::InverseGaussianLink::Log)}};
}

void expect_central(const AsmModel& m, const std::vector<double>& x) {
  const std::vector<double> g = testing::gradient_at(m, x);
  ASSERT_EQ(g.size(), x.size());
  const double scale = std::max(1.0, inf_norm(g));
  const auto f = [&](const std::vector<double>& v) { return testing::laplace_at(m, v); };
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double h = 1e-3 * std::max(std::abs(x[k]), 0.1);
    EXPECT_NEAR(g[k], central(f, x, k, h), 1e-6 * scale) << "parameter " << k;
  }
}

TEST(AssembleCentral, EveryFamilyAndLinkWithOffsetAndWeights) {
  for (const PairCase& c : every_pair()) {
    for (const std::size_t crossed : {std::size_t{0}, std::size_t{6}}) {
      for (const std::size_t q : {std::size_t{1}, std::size_t{2}}) {
        if (crossed > 0 && q == 2) continue;
        SCOPED_TRACE(std::string(c.name) + (crossed ? ", crossed" : "") + ", q " + std::to_string(q));
        const AsmModel m = testing::synthetic_model(c.family, q, crossed);
        expect_central(m, testing::synthetic_point(m));
      }
    }
  }
}

TEST(AssembleCentral, ReferenceDesignsOfEveryLayout) {
  // Nested (no tail), crossed with the own system (probit, cloglog), a random slope with a
  // crossed tail, and Gamma with its dispersion divided into the prior weights.
  const std::vector<std::pair<std::string, std::string>> designs = {
      {"glmm_structured", "nested_poisson"}, {"glmm_structured", "probit_crossed"},
      {"glmm_structured", "cloglog_crossed"}, {"glmm_structured", "cbind_slope"},
      {"glmm_deviance", "gamma_log"},         {"glmm_gradient", "q3_binary"}};
  for (const auto& [source, name] : designs) {
    SCOPED_TRACE(name);
    AsmModel m = model(source, name);
    const std::vector<double> x = testing::reference_point(source, m, 1);
    const testing::Columns pts = testing::read_csv(source + "/" + name + "_points.csv");
    if (pts.count("log_disp") > 0) m.set_log_disp(pts.at("log_disp")[1]);
    expect_central(m, x);
  }
}

// ---------------------------------------------------------------- off stationarity

// One random intercept per cluster, written out independently: eta = X beta + off + lambda u_c,
// D(psi, u) = sum pw dev + |u|^2 + sum_c log(1 + lambda^2 sum_{i in c} W_i) (observed weights),
// and the mode u_r(psi) of g(psi, u) = r0, the residual of the given u held fixed.
struct Intercept {
  const AsmModel& m;
  std::vector<double> r0;

  double eta(const std::vector<double>& psi, const std::vector<double>& u, std::size_t i) const {
    double e = psi[0] * u[m.cluster[i]];
    for (std::size_t j = 0; j < m.p; ++j) e += m.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * psi[1 + j];
    if (m.offset) e += (*m.offset)[i];
    return e;
  }
  struct Row {
    double mu, s, w, dev;
  };
  Row row(const std::vector<double>& psi, const std::vector<double>& u, std::size_t i) const {
    const double e = eta(psi, u, i);
    const auto iw = family::irls_weight_and_resid<double>(m.family, m.shape, m.y[i], e);
    const double pw = m.w[i] / m.dispersion;
    const double s = family::row_score<double>(m.family, m.shape, m.y[i], pw, e, iw.mu);
    const double w = family::observed_weight<double>(m.family, m.shape, m.y[i], pw, e, iw.mu, pw * iw.w);
    return {iw.mu, s, w, pw * family::dev_resid<double>(m.family.tag, m.shape, m.y[i], iw.mu)};
  }
  // g(psi, u)_c = sum -2 s_i lambda + 2 u_c.
  std::vector<double> mode_gradient(const std::vector<double>& psi, const std::vector<double>& u) const {
    std::vector<double> g(m.g);
    for (std::size_t c = 0; c < m.g; ++c) g[c] = 2.0 * u[c];
    for (std::size_t i = 0; i < m.n; ++i) g[m.cluster[i]] -= 2.0 * row(psi, u, i).s * psi[0];
    return g;
  }
  std::vector<double> mode(const std::vector<double>& psi, std::vector<double> u) const {
    for (int it = 0; it < 60; ++it) {
      std::vector<double> g = mode_gradient(psi, u), h(m.g, 0.0);
      for (std::size_t i = 0; i < m.n; ++i) h[m.cluster[i]] += row(psi, u, i).w * psi[0] * psi[0];
      for (std::size_t c = 0; c < m.g; ++c) u[c] -= (g[c] - r0[c]) / (2.0 * (1.0 + h[c]));
    }
    return u;
  }
  double deviance(const std::vector<double>& psi, const std::vector<double>& u) const {
    double dev = 0.0;
    std::vector<double> h(m.g, 0.0);
    for (std::size_t i = 0; i < m.n; ++i) {
      const Row r = row(psi, u, i);
      dev += r.dev;
      h[m.cluster[i]] += r.w;
    }
    for (std::size_t c = 0; c < m.g; ++c) dev += u[c] * u[c] + std::log(1.0 + psi[0] * psi[0] * h[c]);
    return dev;
  }
};

TEST(AssembleOffMode, GivesTheTotalDerivativeAlongTheImplicitMode) {
  for (const auto& fam : {spec::Family::poisson(), spec::Family::binomial(spec::BinomialLink::Probit),
                          spec::Family::gamma(spec::GammaLink::Log)}) {
    SCOPED_TRACE(static_cast<int>(fam.tag));
    const AsmModel m = testing::synthetic_model(fam, 1, 0, 10, 6);
    const std::vector<double> psi = testing::synthetic_point(m);
    auto s = testing::solve<double>(m, psi, 1e-13);
    ASSERT_TRUE(s->outcome.converged);
    // Move the mode off stationarity and bring every row quantity and the factors to it.
    std::vector<double> u0(s->scratch.u.begin(), s->scratch.u.begin() + static_cast<std::ptrdiff_t>(m.g));
    for (std::size_t c = 0; c < m.g; ++c) u0[c] += 0.05 * std::cos(3.0 * static_cast<double>(c));
    Intercept ref{m, {}};
    std::vector<double> zero_r(m.g, 0.0);
    ref.r0 = ref.mode_gradient(psi, u0);
    EXPECT_GT(inf_norm(ref.r0), 1e-3);
    std::vector<double> h(m.g, 0.0);
    for (std::size_t i = 0; i < m.n; ++i) {
      const auto r = ref.row(psi, u0, i);
      s->scratch.eta[i] = ref.eta(psi, u0, i);
      s->scratch.mu[i] = r.mu;
      s->scratch.weights[i] = r.w;
      h[m.cluster[i]] += r.w;
    }
    for (std::size_t c = 0; c < m.g; ++c) {
      s->scratch.u[c] = u0[c];
      s->scratch.blocks[c] = std::sqrt(1.0 + psi[0] * psi[0] * h[c]);
    }
    auto in = testing::assemble_inputs(m, *s);
    auto bufs = testing::assembly_bufs<double>(m);
    std::vector<double> g(m.n_params());
    ASSERT_TRUE(assemble<double>(in, bufs, g));
    const auto f = [&](const std::vector<double>& v) { return ref.deviance(v, ref.mode(v, u0)); };
    for (std::size_t k = 0; k < psi.size(); ++k)
      EXPECT_NEAR(g[k], central(f, psi, k, 1e-4), 1e-6 * std::max(1.0, inf_norm(g))) << k;
  }
}

// ---------------------------------------------------------------- dual numbers

template <int N>
void check_dual(const AsmModel& m, const std::vector<double>& x) {
  using D = dual::Dual<N>;
  const std::size_t k = x.size();
  std::vector<D> xd;
  for (std::size_t j = 0; j < k; ++j)
    xd.push_back(j < static_cast<std::size_t>(N) ? scalar::variable<D>(x[j], j) : scalar::constant<D>(x[j]));
  const bool own = m.own_system();
  pirls::DualStep<D> step = m.structured ? pirls::DualStep<D>{} : block_dual_step<D>(m.g, m.q, own);
  if (m.structured && own) {
    const std::size_t d = m.d(), t = m.t();
    const D zero = scalar::constant<D>(0.0);
    step.cluster_blocks.assign(m.g * d * d + 1, zero);
    step.coupling.assign(d * 6 * m.n + 1, zero);
    step.tail.assign(t * t + 1, zero);
    step.step.assign(m.groupings.n_re + 1, zero);
  }
  step.enabled = own;
  step.min_evals = 6;
  auto s = testing::solve<D>(m, xd, 1e-14, false, &step);
  ASSERT_TRUE(s->outcome.converged);
  auto in = testing::assemble_inputs(m, *s);
  auto bufs = testing::assembly_bufs<D>(m);
  std::vector<D> gd(k);
  ASSERT_TRUE(assemble<D>(in, bufs, gd));

  // Value parts: the double assembly of the same inputs.
  testing::AsmState<double> sv;
  const auto values = [](const std::vector<D>& v) {
    std::vector<double> out;
    for (const D& e : v) out.push_back(e.val);
    return out;
  };
  sv.scratch.eta = values(s->scratch.eta);
  sv.scratch.mu = values(s->scratch.mu);
  sv.scratch.weights = values(s->scratch.weights);
  sv.scratch.u = values(s->scratch.u);
  sv.scratch.zl_rows = values(s->scratch.zl_rows);
  sv.scratch.blocks = values(s->scratch.blocks);
  sv.blocks = values(s->blocks);
  sv.coupling = values(s->coupling);
  sv.tail = values(s->tail);
  sv.zl = values(s->zl);
  sv.lambdas = values(s->lambdas);
  sv.pattern = s->pattern;
  sv.params_plain = s->params_plain;
  sv.pw = s->pw;
  auto inv = testing::assemble_inputs(m, sv);
  auto bv = testing::assembly_bufs<double>(m);
  std::vector<double> g(k);
  ASSERT_TRUE(assemble<double>(inv, bv, g));
  const double scale = std::max(1.0, inf_norm(g));
  for (std::size_t j = 0; j < k; ++j) EXPECT_NEAR(gd[j].val, g[j], 1e-13 * scale) << "value " << j;

  // Slots: differences of the double gradient (columns of the Hessian).
  for (std::size_t c = 0; c < std::min<std::size_t>(k, N); ++c) {
    const double h = 1e-4 * std::max(std::abs(x[c]), 0.1);
    std::vector<double> up = x, down = x;
    up[c] += h;
    down[c] -= h;
    const std::vector<double> gu = testing::gradient_at(m, up, 1e-13), gl = testing::gradient_at(m, down, 1e-13);
    double col = 0.0;
    for (std::size_t j = 0; j < k; ++j) col = std::max(col, std::abs(gd[j].grad[c]));
    for (std::size_t j = 0; j < k; ++j)
      EXPECT_NEAR(gd[j].grad[c], (gu[j] - gl[j]) / (2.0 * h), 1e-6 * std::max(1.0, col)) << "H(" << j << ", " << c << ")";
  }
}

TEST(AssembleDual, ValuesAndHessianColumnsAtEveryWidth) {
  struct DualCase {
    const char* source;
    const char* name;
    const char* what;
    void (*check)(const AsmModel&, const std::vector<double>&);
  };
  const DualCase cases[] = {
      {"glmm_deviance", "binary_slope", "width 5", check_dual<5>},
      {"glmm_deviance", "probit_slope", "own system, width 8", check_dual<8>},
      {"glmm_structured", "cbind_slope", "crossed, width 6", check_dual<6>},
      {"glmm_structured", "probit_crossed", "own system with a tail, width 4", check_dual<4>},
      {"glmm_gradient", "q3_poisson", "width 12", check_dual<12>},
      {"glmm_structured", "nested_poisson", "width 4 of 5 parameters", check_dual<4>}};
  for (const DualCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.what);
    const AsmModel& m = model(c.source, c.name);
    c.check(m, testing::reference_point(c.source, m, 1));
  }
}

// ---------------------------------------------------------------- edge cases

TEST(AssembleEdges, OwnSystemNotPositiveDefiniteLeavesTheOutputUntouched) {
  for (const bool crossed : {false, true}) {
    SCOPED_TRACE(crossed ? "crossed" : "blocked");
    const AsmModel m = testing::synthetic_model(spec::Family::binomial(spec::BinomialLink::Probit), 1, crossed ? 6 : 0);
    auto s = testing::solve<double>(m, testing::synthetic_point(m), 1e-12);
    ASSERT_TRUE(s->outcome.converged);
    // Weights far below zero make the rebuilt blocks indefinite (probit takes omega = W).
    for (double& w : s->scratch.weights) w = -50.0;
    auto in = testing::assemble_inputs(m, *s);
    auto bufs = testing::assembly_bufs<double>(m);
    std::vector<double> g(m.n_params(), 12345.0);
    EXPECT_FALSE(assemble<double>(in, bufs, g));
    for (double v : g) EXPECT_EQ(v, 12345.0);
  }
}

TEST(AssembleEdges, OneParameterGroupAtATime) {
  // n_beta = 0 (the fixed part moved into the offset) and n_theta = 0 (the covariance part
  // not assembled) give the matching entries of the full gradient.
  const AsmModel& full = model("glmm_structured", "cbind_slope");
  const std::vector<double> x = testing::reference_point("glmm_structured", full, 1);
  const std::vector<double> g = testing::gradient_at(full, x);
  auto s = testing::solve<double>(full, x, 1e-12);
  {
    auto in = testing::assemble_inputs(full, *s);
    in.n_theta = 0;
    in.x = linalg::MatView{full.x.data(), full.n, full.p, 1, static_cast<std::ptrdiff_t>(full.n)};
    auto bufs = AssemblyBufs<double>::for_shape_coup(full.p, full.groupings.n_re, full.n, full.g, full.d(),
                                                     full.t(), false, 0);
    std::vector<double> gb(full.p);
    ASSERT_TRUE(assemble<double>(in, bufs, gb));
    for (std::size_t j = 0; j < full.p; ++j) EXPECT_NEAR(gb[j], g[full.n_theta() + j], 1e-12 * inf_norm(g));
  }
  AsmModel no_beta = full;
  no_beta.offset = std::vector<double>(full.n);
  for (std::size_t i = 0; i < full.n; ++i)
    for (std::size_t j = 0; j < full.p; ++j) (*no_beta.offset)[i] += full.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * x[full.n_theta() + j];
  no_beta.x.resize(static_cast<Eigen::Index>(full.n), 0);
  no_beta.p = 0;
  const std::vector<double> theta(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(full.n_theta()));
  const std::vector<double> gt = testing::gradient_at(no_beta, theta);
  ASSERT_EQ(gt.size(), full.n_theta());
  for (std::size_t j = 0; j < gt.size(); ++j) EXPECT_NEAR(gt[j], g[j], 1e-8 * inf_norm(g));
}

// A synthetic crossed Poisson model whose 48 tail levels form one component of 40 levels
// (clusters 0 .. 19) and four of two (clusters 20 .. 23, two levels each): the largest
// component is inverted in blocks of rows in the inverse's own buffer, the others by unit
// solves, and neither may overwrite what the other wrote.
AsmModel split_tail_model() {
  AsmModel m = testing::synthetic_model(spec::Family::poisson(), 1, 48);
  for (std::size_t i = 0; i < m.n; ++i) {
    const std::uint32_t c = m.cluster[i];
    m.codes[0][i] = c < 20 ? static_cast<std::uint32_t>((i * 7 + c) % 40)
                           : static_cast<std::uint32_t>(40 + 2 * (c - 20) + i % 2);
  }
  testing::finish_structured(m);
  return m;
}

TEST(AssembleEdges, TailInverseHandedOverOrComputedGivesOneGradient) {
  struct Case {
    std::string name;
    AsmModel m;
    std::vector<double> x;
  };
  std::vector<Case> cases;
  {
    const AsmModel& m = model("glmm_structured", "crossed_poisson");
    cases.push_back({"crossed_poisson (unit solves)", m, testing::reference_point("glmm_structured", m, 1)});
  }
  {
    AsmModel m = testing::synthetic_model(spec::Family::poisson(), 1, 40);
    std::vector<double> x = testing::synthetic_point(m);
    cases.push_back({"one 40-level component (blocked)", std::move(m), std::move(x)});
  }
  {
    AsmModel m = split_tail_model();
    std::vector<double> x = testing::synthetic_point(m);
    cases.push_back({"a 40-level component and four small ones", std::move(m), std::move(x)});
  }
  {
    // Two levels a cluster along a ring of 40: the few coupled pairs are read one by one; the
    // denser components above are inverted whole.
    AsmModel m = testing::synthetic_model(spec::Family::poisson(), 1, 40, 40, 8);
    for (std::size_t i = 0; i < m.n; ++i) m.codes[0][i] = static_cast<std::uint32_t>((m.cluster[i] + i % 2) % 40);
    testing::finish_structured(m);
    std::vector<double> x = testing::synthetic_point(m);
    cases.push_back({"a 40-level ring, two levels a cluster (pairs)", std::move(m), std::move(x)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AsmModel& m = c.m;
    auto s = testing::solve<double>(m, c.x, 1e-12);
    ASSERT_TRUE(s->outcome.converged);
    auto in = testing::assemble_inputs(m, *s);
    auto bufs = testing::assembly_bufs<double>(m);
    std::vector<double> computed(m.n_params()), ready(m.n_params());
    ASSERT_TRUE(assemble<double>(in, bufs, computed));
    // The dense tail's full inverse written by the tail kernel, then handed over: the component
    // lists are not touched.
    auto bufs2 = testing::assembly_bufs<double>(m);
    pirls::blocked_extras::TailKernel<double>::tail_inverse(std::span<const double>(s->tail), m.t(), nullptr,
                                                            std::span<double>(bufs2.tail_work),
                                                            std::span<double>(bufs2.tail_inv));
    std::fill(bufs2.comp_start.begin(), bufs2.comp_start.end(), 77u);
    in.tail_inverse_ready = true;
    ASSERT_TRUE(assemble<double>(in, bufs2, ready));
    for (std::uint32_t v : bufs2.comp_start) EXPECT_EQ(v, 77u);
    for (std::size_t j = 0; j < computed.size(); ++j)
      EXPECT_NEAR(ready[j], computed[j], 1e-11 * std::max(1.0, inf_norm(computed))) << j;
  }
}

TEST(AssembleEdges, SchurRowFormSkipsColumnsOutsideTheCluster) {
  // One cluster (d = 1) coupled to tail columns {1, 3} of T = 4; K and M set by hand.
  AssemblyBufs<double> b = AssemblyBufs<double>::for_shape_coup(1, 5, 4, 1, 1, 4, false, 0);
  b.blocks[0] = 0.5;                 // M_0
  b.coupling[0] = 0.2;               // K_0[0][0] (column 1)
  b.coupling[1] = -0.3;              // K_0[0][1] (column 3)
  b.tail_inv[1 * 4 + 1] = 2.0;
  b.tail_inv[1 * 4 + 3] = 0.25;
  b.tail_inv[3 * 4 + 1] = 0.25;
  b.tail_inv[3 * 4 + 3] = 1.5;
  const std::vector<std::uint32_t> ptr = {0, 2}, cols = {1, 3};
  const std::vector<double> x = {1.5}, y = {-0.5};
  const std::vector<std::uint32_t> entries = {3, 2};  // 2 is not coupled to cluster 0
  const std::vector<double> a = {0.7, 9.0}, bb = {0.4, 9.0};
  const auto r = schur_row_form<double>(b, 1, 4, ptr, cols, 0, x, y, entries, a, bb);
  const double form_m = 1.5 * 0.5 * -0.5;
  const double cross = (1.5 * -0.3) * 0.4 + (-0.3 * -0.5) * 0.7;
  const double tail = 0.7 * 1.5 * 0.4;
  EXPECT_DOUBLE_EQ(r.cross, cross);
  EXPECT_DOUBLE_EQ(r.tail, tail);
  EXPECT_NEAR(r.form, form_m - cross + tail, 1e-15);
  // A cluster coupled to one column is found by direct comparison.
  const std::vector<std::uint32_t> ptr1 = {0, 1}, cols1 = {3};
  const auto r1 = schur_row_form<double>(b, 1, 4, ptr1, cols1, 0, x, y, std::vector<std::uint32_t>{3}, a, bb);
  EXPECT_DOUBLE_EQ(r1.cross, (1.5 * 0.2) * 0.4 + (0.2 * -0.5) * 0.7);
}

}  // namespace
}  // namespace veltra::glmm::assembled
