// Models for the gradient-assembly tests: the reference designs of glmm_deviance/,
// glmm_gradient/ (one grouping factor) and glmm_structured/ (crossed or nested groupings), and
// seeded synthetic designs of every family and link; a Laplace solve over doubles or a dual
// type from a zero mode, and the assembly inputs of the solved state.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/reference.h"
#include "dual/dual.h"
#include "glmm/assembled/assemble.h"
#include "glmm/assembled/dual_step.h"
#include "glmm/glmm_designs.h"
#include "glmm/deviance/laplace.h"
#include "glmm/assembled/packed_assemble.h"
#include "glmm/pirls/structured.h"
#include "glmm/deviance/structured.h"
#include "glmm/deviance/structured_impl.h"
#include "glmm/workspace/workspace.h"
#include "lmm/groupings.h"
#include "scalar/scalar.h"

namespace veltra::testing {

// Holds one design with its data, shape and groupings. The solve and the assembly inputs refer to
// this data by pointer or view, so a model must outlive the inputs made from it. Here g counts the
// levels of the primary grouping and levels those of the extra one, whose code for each row is in
// codes.
struct AsmModel {
  std::string name;
  spec::Family family;
  std::size_t n = 0, p = 0, q = 1, g = 0, levels = 0;
  bool structured = false, nested = false, weighted = false;
  std::vector<double> y, w, slopes;
  std::optional<std::vector<double>> offset;
  std::vector<std::uint32_t> cluster;
  std::vector<std::vector<std::uint32_t>> codes;
  Eigen::MatrixXd x;
  lmm::LmmGroupings groupings;
  // Stays null until a sparse solve fills it. Copies of a model share the structure.
  std::shared_ptr<glmm::workspace::StructuredSchur> schur;
  double shape = 0.0;       // negative binomial
  double dispersion = 1.0;  // Gamma: divided into the prior weights

  std::size_t n_theta() const { return groupings.n_theta(); }
  std::size_t n_params() const { return n_theta() + p; }
  // The side of the square block each cluster has in the system: its own q modes and, when the
  // extra grouping is nested, groupings.np more.
  std::size_t d() const { return q + (nested ? groupings.np : 0); }
  // The side of the tail block that the clusters share. It can be zero, which is why callers test
  // t() > 0 before they touch the sparse tail.
  std::size_t t() const { return glmm::pirls::blocked_extras::StructuredDims::of(groupings).t; }
  // Returns a scaled copy and leaves w alone, so changing the dispersion repeatedly does not
  // compound. With a dispersion of 0.5, a weight of 2 becomes 4.
  std::vector<double> pw() const {
    std::vector<double> v = w;
    for (double& e : v) e /= dispersion;
    return v;
  }
  bool own_system() const { return glmm::assembled::own_factor(family); }
  // Gamma dispersion / negative-binomial shape from a log value.
  void set_log_disp(double ld) {
    // For families other than these two the call changes nothing. A Gamma dispersion takes effect
    // at the next solve, which reads the weights through pw().
    if (family.tag == spec::FamilyTag::Gamma) dispersion = std::exp(ld);
    if (family.tag == spec::FamilyTag::NegativeBinomial) shape = std::exp(ld);
  }
};

// One grouping factor: a design of glmm_deviance/ or glmm_gradient/.
inline AsmModel blocked_model(const std::string& source, const std::string& name) {
  const CsvTable designs(source + "/designs.csv");
  for (std::size_t r = 0; r < designs.size(); ++r) {
    // The first row with this name is used, and a name that is not in the table ends in the
    // exception below.
    if (designs.text(r, "design") != name) continue;
    const GlmmDesign d = read_design_data(designs, r, source);
    AsmModel m;
    m.name = name;
    m.family = d.family;
    m.n = d.n;
    m.p = d.p;
    m.q = d.q;
    m.g = d.groups;
    m.y = d.y;
    m.w = d.w;
    // A single weight other than 1 is enough to mark the design as weighted.
    for (double v : d.w) m.weighted = m.weighted || v != 1.0;
    m.slopes = d.slopes;
    bool any = false;
    for (double v : d.offset) any = any || v != 0.0;
    // A column of zeros leaves the optional empty, so the solve is given no offset at all instead
    // of a vector of zeros.
    if (any) m.offset = d.offset;
    m.cluster = d.g;
    m.x = d.x;
    m.groupings = groupings_for(d);
    return m;
  }
  throw std::runtime_error("no design " + name);
}

// Builds the groupings from g, levels, q, n and nested, so those fields must be set before the
// call.
inline void finish_structured(AsmModel& m) {
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(m.g);
  // A nested grouping is described by its slots per cluster and a crossed one by its total level
  // count. With g = 20 and nested levels = 40, the value passed is 40 / 20 = 2.
  shape.extra.push_back({0, m.nested ? 1u : 0u,
                         static_cast<std::uint32_t>(m.nested ? m.levels / m.g : m.levels)});
  std::vector<std::size_t> slope_cols;
  // Slopes sit on columns 1 to q - 1 of x, so q = 1 leaves the list empty.
  for (std::size_t k = 1; k < m.q; ++k) slope_cols.push_back(k);
  m.groupings = lmm::LmmGroupings::from_shape(shape, m.n, slope_cols, {});
  m.structured = true;
}

// Crossed or nested groupings: a design of glmm_structured/ (nested: two slots per cluster).
inline AsmModel structured_model(const std::string& name) {
  const CsvTable designs("glmm_structured/designs.csv");
  for (std::size_t r = 0; r < designs.size(); ++r) {
    if (designs.text(r, "design") != name) continue;
    AsmModel m;
    m.name = name;
    m.family = family_named(designs.text(r, "family"), designs.text(r, "link"));
    m.n = static_cast<std::size_t>(designs.num(r, "n"));
    m.p = static_cast<std::size_t>(designs.num(r, "p"));
    m.q = static_cast<std::size_t>(designs.num(r, "q"));
    m.nested = designs.num(r, "nested") != 0.0;
    const Columns data = read_csv("glmm_structured/" + name + ".csv");
    m.y = data.at("y");
    m.w = data.at("w");
    for (double v : m.w) m.weighted = m.weighted || v != 1.0;
    if (m.q == 2) m.slopes = data.at("x");
    std::vector<std::uint32_t> e0;
    for (double v : data.at("g")) m.cluster.push_back(static_cast<std::uint32_t>(v));
    for (double v : data.at("e0")) e0.push_back(static_cast<std::uint32_t>(v));
    // Codes start at zero, so the level count is the highest code plus one: codes 0 to 11 give 12
    // levels.
    for (auto v : m.cluster) m.g = std::max<std::size_t>(m.g, v + 1);
    for (auto v : e0) m.levels = std::max<std::size_t>(m.levels, v + 1);
    // Replaces the count found from the codes. The total must be two per cluster even if the last
    // slot has no row, because finish_structured divides it by g again.
    if (m.nested) m.levels = 2 * m.g;
    m.codes.push_back(e0);
    m.x.resize(static_cast<Eigen::Index>(m.n), static_cast<Eigen::Index>(m.p));
    for (std::size_t j = 0; j < m.p; ++j) {
      const auto& col = data.at("X_" + std::to_string(j));
      for (std::size_t i = 0; i < m.n; ++i) m.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = col[i];
    }
    // Comes last because it reads the counts worked out above.
    finish_structured(m);
    return m;
  }
  throw std::runtime_error("no design " + name);
}

// The counterpart of finish_structured for a model with one grouping factor, so no extra grouping
// is added to the shape.
inline lmm::LmmGroupings groupings_for_shape(std::size_t g, std::size_t n, std::size_t q) {
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(g);
  std::vector<std::size_t> slope_cols;
  for (std::size_t k = 1; k < q; ++k) slope_cols.push_back(k);
  return lmm::LmmGroupings::from_shape(shape, n, slope_cols, {});
}

// A seeded synthetic design: G clusters of `per` rows, intercept and a covariate (and, for
// q = 2, a random slope on it), an offset and unequal prior weights (binomial: trials); with
// `crossed`, a crossed intercept grouping of `crossed` levels. Responses are drawn near the
// family's mean at a moderate linear predictor (positive for the inverse links).
inline AsmModel synthetic_model(spec::Family fam, std::size_t q, std::size_t crossed,
                                std::size_t g = 24, std::size_t per = 8) {
  AsmModel m;
  m.family = fam;
  m.name = "synthetic";
  m.n = g * per;
  m.p = 2;
  m.q = q;
  m.g = g;
  // Family, link and q enter the seed, so those settings draw different data while a repeated call
  // gives the same design again. The number of crossed levels does not enter it.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ (static_cast<std::uint64_t>(fam.tag_code()) * 131 + fam.link_code() * 7 + q);
  // A linear congruential generator whose unsigned arithmetic wraps modulo 2^64. The top 53 bits
  // times 2^-53 give a value from 0 up to but not including 1. Each call advances the state, so
  // adding or moving a draw changes every value after it.
  const auto unif = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  // These are the links whose mean is 1 / eta or 1 / sqrt(eta), as the response formulas below
  // show, so eta has to stay positive.
  const bool inverse_link = (fam.tag == spec::FamilyTag::Gamma && fam.link == 1) ||
                            (fam.tag == spec::FamilyTag::InverseGaussian && fam.link == 0);
  m.x.resize(static_cast<Eigen::Index>(m.n), 2);
  std::vector<std::uint32_t> e0;
  m.offset = std::vector<double>(m.n);
  // Without a crossed grouping re_c still has one element, so one draw is spent on it either way.
  std::vector<double> re(g), re_c(crossed > 0 ? crossed : 1);
  for (double& v : re) v = 0.6 * (unif() - 0.5);
  for (double& v : re_c) v = 0.4 * (unif() - 0.5);
  for (std::size_t i = 0; i < m.n; ++i) {
    const std::size_t c = i / per;
    const double xi = 2.0 * unif() - 1.0;
    m.x(static_cast<Eigen::Index>(i), 0) = 1.0;
    m.x(static_cast<Eigen::Index>(i), 1) = xi;
    m.cluster.push_back(static_cast<std::uint32_t>(c));
    if (q == 2) m.slopes.push_back(xi);
    (*m.offset)[i] = 0.1 * std::sin(static_cast<double>(i));
    // Without a crossed grouping the modulus is 1 and the level is 0. With 8 rows per cluster and
    // 6 levels, row 9 is in cluster 1 and gets level (63 + 1) % 6 = 4.
    const std::uint32_t lev = static_cast<std::uint32_t>((i * 7 + c) % (crossed > 0 ? crossed : 1));
    e0.push_back(lev);
    // The covariate adds at most 0.3 either way, the cluster 0.3 and the crossed level 0.2. For
    // the inverse links eta therefore lies between about 1.2 and 2.8, well away from zero.
    double eta = (inverse_link ? 2.0 : 0.2) + 0.3 * xi + re[c] + (crossed > 0 ? re_c[lev] : 0.0);
    if (fam.tag == spec::FamilyTag::InverseGaussian && fam.link == 0) eta = std::max(eta, 0.5);
    const double u = unif();
    // Drawn for every family, even though the binomial case replaces it, so that each row uses the
    // same number of draws.
    double w = 0.5 + unif();
    double y = 0.0;
    switch (fam.tag) {
      case spec::FamilyTag::Binomial: {
        // Trials run through 1, 2, 3, 4 and repeat.
        w = static_cast<double>(1 + (i % 4));
        // Link 0 is the logit, link 1 the probit, written through erfc, and any other code the
        // complementary log-log.
        const double mu = fam.link == 0 ? 1.0 / (1.0 + std::exp(-eta))
                          : fam.link == 1 ? 0.5 * std::erfc(-eta / std::sqrt(2.0))
                                          : 1.0 - std::exp(-std::exp(eta));
        // Adding u before rounding down gives a whole number of successes that averages w * mu.
        // With w = 3, mu = 0.5 and u = 0.7, floor(2.2) = 2 and y = 2/3. The next line keeps the
        // proportion within 0 and 1.
        y = std::floor(w * mu + u) / w;
        y = std::min(1.0, std::max(0.0, y));
        break;
      }
      case spec::FamilyTag::Poisson:
      case spec::FamilyTag::NegativeBinomial:
        // The factor runs from 0.3 to 1.7 around 1, and rounding down gives a whole count that may
        // be zero.
        y = std::floor(std::exp(eta) * (0.3 + 1.4 * u));
        break;
      case spec::FamilyTag::Gamma:
        // The factor runs from 0.4 to 1.6, so the response is strictly positive, as this family
        // requires.
        y = (fam.link == 0 ? std::exp(eta) : 1.0 / eta) * (0.4 + 1.2 * u);
        break;
      case spec::FamilyTag::InverseGaussian:
        y = (fam.link == 1 ? std::exp(eta) : 1.0 / std::sqrt(eta)) * (0.4 + 1.2 * u);
        break;
      default:
        y = eta + (u - 0.5);
    }
    m.y.push_back(y);
    m.w.push_back(w);
  }
  m.weighted = true;
  if (fam.tag == spec::FamilyTag::NegativeBinomial) m.shape = 3.0;
  if (crossed > 0) {
    // The level count and the codes go in before finish_structured, which needs the count to
    // describe the extra grouping.
    m.levels = crossed;
    m.codes.push_back(e0);
    finish_structured(m);
  } else {
    m.groupings = groupings_for_shape(g, m.n, q);
  }
  return m;
}

// The parameter vector of a synthetic model near its data.
inline std::vector<double> synthetic_point(const AsmModel& m) {
  // Must name the same links as the test in synthetic_model, or the point would lie far from the
  // data it is meant for.
  const bool inverse_link = (m.family.tag == spec::FamilyTag::Gamma && m.family.link == 1) ||
                            (m.family.tag == spec::FamilyTag::InverseGaussian && m.family.link == 0);
  std::vector<double> v;
  if (m.q == 2) {
    // Two random terms per cluster take three theta values, the lower triangle of a 2 x 2 factor.
    // One term takes a single value.
    v = {0.5, 0.1, 0.3};
  } else {
    v = {0.6};
  }
  // The crossed grouping adds one theta after those of the primary one, which keeps the length
  // equal to n_params().
  if (m.structured) v.push_back(0.4);
  if (inverse_link) {
    // Smaller scales keep the random effects from pulling eta towards zero under an inverse link:
    // 0.6 becomes 0.15.
    for (double& e : v) e *= 0.25;
  }
  // The intercept and the slope lie close to the values the data were drawn with, 2.0 or 0.2 and
  // 0.3.
  v.push_back(inverse_link ? 2.0 : 0.15);
  v.push_back(0.25);
  return v;
}

// Row `row` of a reference design's points file (<source>/<name>_points.csv): theta, then beta.
inline std::vector<double> reference_point(const std::string& source, const AsmModel& m, std::size_t row) {
  // Rows count from zero, and the caller must pass one that exists, since the row index is not
  // checked.
  const Columns pts = read_csv(source + "/" + m.name + "_points.csv");
  std::vector<double> x;
  for (std::size_t j = 0; j < m.n_theta(); ++j) x.push_back(pts.at("theta_" + std::to_string(j))[row]);
  for (std::size_t j = 0; j < m.p; ++j) x.push_back(pts.at("beta_" + std::to_string(j))[row]);
  return x;
}

// The solved state of one Laplace evaluation over T, with its own buffers.
template <class T>
struct AsmState {
  // assemble_inputs makes views into these buffers, so the state must live as long as the inputs
  // built from it.
  glmm::workspace::PirlsScratch<T> scratch;
  // Used by the structured layout. With one grouping factor the matching arrays are in scratch.
  std::vector<T> blocks, coupling, tail, zl, lambdas;
  glmm::workspace::StructuredPattern pattern;
  std::vector<T> beta;
  // The parameters without their derivative parts, because the assembly reads them as plain
  // doubles even when T is a dual type.
  std::vector<double> params_plain;
  // Kept here because pw() returns a temporary, and the solve and the assembly both refer to the
  // weights.
  std::vector<double> pw;
  glmm::deviance::LaplaceOutcome<T> outcome;
  bool sparse = false;
};

// The Laplace deviance at params from a zero mode, inner tolerance tol; sparse: the structured
// tail through the sparse structure (doubles).
template <class T>
std::unique_ptr<AsmState<T>> solve(const AsmModel& m, std::span<const T> params, double tol, bool sparse = false,
                                   glmm::pirls::DualStep<T>* step = nullptr) {
  auto s = std::make_unique<AsmState<T>>();
  const std::size_t nth = m.n_theta();
  // A grouping without modes still gets buffers for one.
  const std::size_t nm = std::max<std::size_t>(m.groupings.n_re, 1);
  s->scratch = glmm::workspace::PirlsScratch<T>::for_shape(m.n, nm, m.q, m.g, 1);
  // params holds theta first and beta after it. The solve takes beta as a separate vector as well.
  s->beta.assign(params.begin() + static_cast<std::ptrdiff_t>(nth), params.end());
  for (const T& v : params) s->params_plain.push_back(scalar::value(v));
  s->pw = m.pw();
  s->sparse = sparse;
  // The fields the blocked and the structured inputs share.
  const auto common = [&](auto& in) {
    in.family = m.family;
    in.groupings = &m.groupings;
    in.shape = m.shape;
    in.tolerance = tol;
    in.tolerance_given = true;
    in.slopes = m.slopes;
    in.x = linalg::view_of(m.x);
    in.y = m.y;
    in.prior_weights = s->pw;
    in.rows_flag = m.weighted;
    in.cluster_ids = m.cluster;
    if (m.offset) in.offset = std::span<const double>(*m.offset);
    in.n = m.n;
  };
  if (!m.structured) {
    glmm::deviance::BlockedInputs in;
    common(in);
    // Beta is held at the given values, so just the modes are solved for.
    s->outcome = glmm::deviance::blocked_laplace_deviance<T>(in, params, s->beta, s->scratch, step,
                                                             glmm::pirls::BetaStep::held(), {});
    return s;
  }
  const std::size_t d = m.d(), t = m.t();
  const T zero = scalar::constant<T>(0.0);
  // The extra element keeps each vector non-empty when a dimension is zero, for example the tail
  // when t = 0. The coupling and the index arrays below have room for six extra columns per row.
  s->blocks.assign(m.g * d * d + 1, zero);
  s->coupling.assign(d * 6 * m.n + 1, zero);
  s->tail.assign(t * t + 1, zero);
  s->zl.assign(m.n * d + 1, zero);
  s->lambdas.assign(6, zero);
  s->pattern.extra_cols.assign(6 * m.n, 0);
  s->pattern.extra_counts.assign(m.n, 0);
  s->pattern.coupling_cols.assign(6 * m.n, 0);
  // One entry more than there are clusters: cluster c owns the coupling columns from entry c up to
  // entry c + 1.
  s->pattern.coupling_ptr.assign(m.g + 1, 0);
  s->pattern.extra_slots.assign(6 * m.n, 0);
  glmm::deviance::StructuredInputs in;
  common(in);
  in.extra_codes = m.codes;
  // The sparse tail exists for doubles alone. For a dual T this branch is not compiled, and the
  // flag has no effect on the solve.
  if constexpr (std::is_same_v<T, double>) {
    if (sparse && t > 0) {
      // The structure of the full coupling pattern, as the fit builds it.
      glmm::workspace::build_packed_m<double>(m.groupings, params, m.slopes, m.codes, s->scratch.lambda,
                                              m.cluster, s->zl, s->lambdas, s->pattern.extra_cols,
                                              s->pattern.extra_counts, m.n);
      // Reads the column lists and counts that the call above has just filled. Its own column and
      // pointer arrays then feed the sparse structure below, so the three steps must keep this
      // order.
      glmm::pirls::build_coupling_csr(m.cluster, s->pattern.extra_cols, s->pattern.extra_counts, m.g, m.n,
                                      s->pattern.coupling_cols, s->pattern.coupling_ptr, s->pattern.extra_slots);
      // Stored on the model and not in the state, because gradient_at needs the same structure
      // after the solve has returned. Each sparse solve replaces it.
      const_cast<AsmModel&>(m).schur = std::make_shared<glmm::workspace::StructuredSchur>(
          glmm::workspace::build_structured_schur(t, s->pattern.coupling_cols, s->pattern.coupling_ptr, d));
      in.sparse_tail = m.schur.get();
    }
  }
  const glmm::deviance::StructuredBuffers<T> spans{s->blocks, s->coupling, s->tail, s->zl, s->lambdas};
  // Takes the pattern along with the buffers. The assembly later reads its column lists, so they
  // have to match the factors left in the spans.
  s->outcome = glmm::deviance::structured_laplace_deviance<T>(in, params, s->beta, s->scratch, spans, s->pattern,
                                                                step);
  return s;
}

// The assembly inputs of a solved state.
template <class T>
glmm::assembled::AssembleInputs<T> assemble_inputs(const AsmModel& m, const AsmState<T>& s) {
  // Copies no arrays of the solved state: eta, mu, weights, u and the factors are views of what
  // the last solve left in s. A new solve needs new inputs.
  glmm::assembled::AssembleInputs<T> in;
  in.groupings = &m.groupings;
  in.family = m.family;
  in.x = linalg::view_of(m.x);
  in.y = m.y;
  in.cluster = m.cluster;
  in.family_param = m.shape;
  in.nested_levels = m.codes;
  in.params = s.params_plain;
  in.slopes = m.slopes;
  in.prior_weights = s.pw;
  in.eta = std::span<const T>(s.scratch.eta);
  in.mu = std::span<const T>(s.scratch.mu);
  in.weights = std::span<const T>(s.scratch.weights);
  in.u = std::span<const T>(s.scratch.u);
  in.n_theta = m.n_theta();
  in.n_beta = m.p;
  in.n = m.n;
  if (!m.structured) {
    // With one grouping factor the factors and the rows of zl are in the scratch, and there is no
    // coupling or tail to pass on.
    in.zl = std::span<const T>(s.scratch.zl_rows);
    in.factors = std::span<const T>(s.scratch.blocks);
    return in;
  }
  in.zl = std::span<const T>(s.zl);
  in.factors = std::span<const T>(s.blocks);
  in.coupling = std::span<const T>(s.coupling);
  in.coupling_ptr = s.pattern.coupling_ptr;
  in.coupling_cols = s.pattern.coupling_cols;
  in.tail_factor = std::span<const T>(s.tail);
  in.extra_lambdas = std::span<const T>(s.lambdas);
  in.extra_cols = s.pattern.extra_cols;
  in.extra_slots = s.pattern.extra_slots;
  in.extra_counts = s.pattern.extra_counts;
  return in;
}

template <class T>
glmm::assembled::AssemblyBufs<T> assembly_bufs(const AsmModel& m) {
  // The sizes come from the model alone, so one set of buffers can serve several points of the
  // same model.
  const std::size_t nu = m.groupings.n_re;
  return glmm::assembled::AssemblyBufs<T>::for_shape_coup(m.n_params(), nu, m.n, m.g, m.d(), m.t(),
                                                          m.own_system(), 0);
}

// The Laplace deviance over doubles at params (inner tolerance tol, from a zero mode).
inline double laplace_at(const AsmModel& m, std::span<const double> params, double tol = 1e-12) {
  // The deviance is returned without a look at the convergence flag, unlike gradient_at, which
  // throws when the solve has not converged.
  return solve<double>(m, params, tol)->outcome.deviance;
}

// The assembled gradient over doubles at params; empty when the assembly fails.
inline std::vector<double> gradient_at(const AsmModel& m, std::span<const double> params, double tol = 1e-12,
                                       bool sparse = false) {
  // The state stays alive to the end of the function because the assembly inputs below are views
  // into it.
  auto s = solve<double>(m, params, tol, sparse);
  // The two failures are kept apart: a solve that does not converge throws with its deviances in
  // the message, while a failed assembly returns an empty vector.
  if (!s->outcome.converged)
    throw std::runtime_error(m.name + ": solve did not converge, deviance " + std::to_string(s->outcome.deviance) + " pdev " + std::to_string(s->outcome.penalized_deviance));
  auto in = assemble_inputs(m, *s);
  auto bufs = assembly_bufs<double>(m);
  if (sparse && m.t() > 0) {
    // The inverse of the tail is worked out from the sparse factor before the assembly and left in
    // its buffers. The flag below tells the assembly that it is already there, so it must not be
    // set without this call.
    glmm::pirls::blocked_extras::TailKernel<double>::tail_inverse(
        std::span<const double>(s->tail), m.t(), m.schur.get(), std::span<double>(bufs.tail_work),
        std::span<double>(bufs.tail_inv));
    in.tail_inverse_ready = true;
    in.sparse_tail = m.schur.get();
  }
  std::vector<double> g(m.n_params());
  if (!glmm::assembled::assemble<double>(in, bufs, g)) return {};
  return g;
}

}  // namespace veltra::testing
