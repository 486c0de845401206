// The GLMM reference designs of tests/reference/glmm_deviance/ (written by glmm_deviance.R):
// data, parameter points and reference values, and a workspace set up for one of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/reference.h"
#include "glmm/deviance/laplace.h"
#include "glmm/workspace/workspace.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "spec/model.h"

namespace veltra::testing {

struct GlmmPoint {
  std::vector<double> params;  // theta, then beta
  double log_disp = 0.0;
  double objective = NAN;  // the engine's Laplace deviance (glmmTMB's 2 fn - constant)
  double tmb_2fn = NAN;
  double lme4_dev = NAN;
  double constant = NAN;
};

struct GlmmDesign {
  std::string name;
  spec::Family family;
  std::size_t n = 0, p = 0, q = 1, groups = 0, n_theta = 1;
  bool has_offset = false, has_disp = false, weighted = false;
  std::vector<double> y, w, offset, slopes;
  std::vector<std::uint32_t> g;
  Eigen::MatrixXd x;
  std::vector<GlmmPoint> points;
};

inline spec::Family family_named(const std::string& family, const std::string& link) {
  using spec::Family;
  if (family == "binomial") {
    if (link == "probit") return Family::binomial(spec::BinomialLink::Probit);
    if (link == "cloglog") return Family::binomial(spec::BinomialLink::Cloglog);
    return Family::binomial(spec::BinomialLink::Logit);
  }
  if (family == "poisson") return Family::poisson();
  if (family == "gamma") return Family::gamma(spec::GammaLink::Log);
  return Family::negative_binomial();
}

// The data of row r of a designs table in the folder dir: the design's size columns, then
// dir/<design>.csv (y, w, offset, g, X_j and, for q > 1, the slope columns Z_1 .. Z_{q-1},
// stored row by row in slopes).
inline GlmmDesign read_design_data(const CsvTable& designs, std::size_t r, const std::string& dir) {
  GlmmDesign d;
  d.name = designs.text(r, "design");
  d.family = family_named(designs.text(r, "family"), designs.text(r, "link"));
  d.n = static_cast<std::size_t>(designs.num(r, "n"));
  d.p = static_cast<std::size_t>(designs.num(r, "p"));
  d.q = static_cast<std::size_t>(designs.num(r, "q"));
  d.groups = static_cast<std::size_t>(designs.num(r, "groups"));
  d.n_theta = static_cast<std::size_t>(designs.num(r, "n_theta"));
  const Columns data = read_csv(dir + "/" + d.name + ".csv");
  d.y = data.at("y");
  d.w = data.at("w");
  d.offset = data.at("offset");
  for (double v : data.at("g")) d.g.push_back(static_cast<std::uint32_t>(v));
  d.x.resize(static_cast<Eigen::Index>(d.n), static_cast<Eigen::Index>(d.p));
  for (std::size_t j = 0; j < d.p; ++j) {
    const auto& col = data.at("X_" + std::to_string(j));
    for (std::size_t i = 0; i < d.n; ++i) d.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = col[i];
  }
  for (std::size_t i = 0; i < d.n; ++i)
    for (std::size_t k = 1; k < d.q; ++k) d.slopes.push_back(data.at("Z_" + std::to_string(k))[i]);
  return d;
}

inline std::vector<GlmmDesign> load_glmm_designs() {
  const CsvTable designs("glmm_deviance/designs.csv");
  std::vector<GlmmDesign> out;
  for (std::size_t r = 0; r < designs.size(); ++r) {
    GlmmDesign d = read_design_data(designs, r, "glmm_deviance");
    d.has_offset = designs.num(r, "has_offset") != 0.0;
    d.has_disp = designs.num(r, "has_disp") != 0.0;
    for (double v : d.w) d.weighted = d.weighted || v != 1.0;
    const Columns pts = read_csv("glmm_deviance/" + d.name + "_points.csv");
    for (std::size_t k = 0; k < pts.values[0].size(); ++k) {
      GlmmPoint pt;
      for (std::size_t j = 0; j < d.n_theta; ++j) pt.params.push_back(pts.at("theta_" + std::to_string(j))[k]);
      for (std::size_t j = 0; j < d.p; ++j) pt.params.push_back(pts.at("beta_" + std::to_string(j))[k]);
      if (d.has_disp) pt.log_disp = pts.at("log_disp")[k];
      pt.objective = pts.at("objective")[k];
      pt.tmb_2fn = pts.at("tmb_2fn")[k];
      pt.lme4_dev = pts.at("lme4_dev")[k];
      pt.constant = pts.at("constant")[k];
      d.points.push_back(pt);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The design of glmm_deviance/ with this name, loaded once; throws when there is none.
inline const GlmmDesign& glmm_design(const std::string& name) {
  static const std::vector<GlmmDesign> all = load_glmm_designs();
  for (const auto& d : all)
    if (d.name == name) return d;
  throw std::runtime_error("no design " + name);
}

// The groupings of the design: one primary grouping with the slopes of columns 1 .. q - 1.
inline lmm::LmmGroupings groupings_for(const GlmmDesign& d) {
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(d.groups);
  std::vector<std::size_t> slope_cols;
  for (std::size_t k = 1; k < d.q; ++k) slope_cols.push_back(k);
  return lmm::LmmGroupings::from_shape(shape, d.n, slope_cols, {});
}

// A workspace for the design with nagq quadrature nodes (1: Laplace).
inline glmm::workspace::GlmmWorkspace workspace_for(const GlmmDesign& d, std::uint8_t nagq = 1) {
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      groupings_for(d), d.family.tag_code(), d.family.link_code(), d.p, d.n, nagq,
      glmm::workspace::kLayoutBlocked);
  ws.prior_weights = d.w;
  ws.has_prior_weights = d.weighted ? 1 : 0;
  if (d.has_offset) ws.offset = d.offset;
  if (d.q >= 2) ws.z_slopes = d.slopes;
  return ws;
}

// The blocked-layout inputs of the design over these groupings (groupings_for(d)), the inner
// solve run to the given tolerance.
inline glmm::deviance::BlockedInputs blocked_inputs(const GlmmDesign& d,
                                                    const lmm::LmmGroupings& groupings,
                                                    double tolerance) {
  glmm::deviance::BlockedInputs in;
  in.family = d.family;
  in.groupings = &groupings;
  in.tolerance = tolerance;
  in.tolerance_given = true;
  in.slopes = d.slopes;
  in.x = linalg::view_of(d.x);
  in.y = d.y;
  in.prior_weights = d.w;
  in.rows_flag = d.weighted;
  in.cluster_ids = d.g;
  if (d.has_offset) in.offset = std::span<const double>(d.offset);
  in.n = d.n;
  return in;
}

// Sets the dispersion or the shape of the point's log_disp (Gamma: phi; negative binomial: k).
inline void set_dispersion(glmm::workspace::GlmmWorkspace& ws, const GlmmDesign& d, const GlmmPoint& pt) {
  if (d.family.tag == spec::FamilyTag::Gamma) ws.dispersion = std::exp(pt.log_disp);
  if (d.family.tag == spec::FamilyTag::NegativeBinomial) ws.nb_shape = std::exp(pt.log_disp);
}

}  // namespace veltra::testing
