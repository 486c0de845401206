// The GLMM reference designs of tests/reference/glmm_deviance/ (written by glmm_deviance.R):
// data, parameter points and reference values, and a workspace set up for one of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/reference.h"
#include "glmm/laplace_deviance.h"
#include "glmm/workspace.h"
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

inline std::vector<GlmmDesign> load_glmm_designs() {
  const CsvTable designs("glmm_deviance/designs.csv");
  std::vector<GlmmDesign> out;
  for (std::size_t r = 0; r < designs.size(); ++r) {
    GlmmDesign d;
    d.name = designs.text(r, "design");
    d.family = family_named(designs.text(r, "family"), designs.text(r, "link"));
    d.n = static_cast<std::size_t>(designs.num(r, "n"));
    d.p = static_cast<std::size_t>(designs.num(r, "p"));
    d.q = static_cast<std::size_t>(designs.num(r, "q"));
    d.groups = static_cast<std::size_t>(designs.num(r, "groups"));
    d.n_theta = static_cast<std::size_t>(designs.num(r, "n_theta"));
    d.has_offset = designs.num(r, "has_offset") != 0.0;
    d.has_disp = designs.num(r, "has_disp") != 0.0;
    const Columns data = read_csv("glmm_deviance/" + d.name + ".csv");
    d.y = data.at("y");
    d.w = data.at("w");
    d.offset = data.at("offset");
    for (double v : data.at("g")) d.g.push_back(static_cast<std::uint32_t>(v));
    d.x.resize(static_cast<Eigen::Index>(d.n), static_cast<Eigen::Index>(d.p));
    for (std::size_t j = 0; j < d.p; ++j) {
      const auto& col = data.at("X_" + std::to_string(j));
      for (std::size_t i = 0; i < d.n; ++i) d.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = col[i];
    }
    if (d.q == 2) d.slopes = data.at("Z_1");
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

// A workspace for the design, from the groupings of one primary grouping with q - 1 slopes.
inline glmm::workspace::GlmmWorkspace workspace_for(const GlmmDesign& d) {
  lmm::ReShape shape;
  shape.primary_levels = static_cast<std::uint32_t>(d.groups);
  std::vector<std::size_t> slope_cols;
  if (d.q == 2) slope_cols.push_back(1);
  lmm::LmmGroupings groupings = lmm::LmmGroupings::from_shape(shape, d.n, slope_cols, {});
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      std::move(groupings), d.family.tag_code(), d.family.link_code(), d.p, d.n, 1,
      glmm::workspace::kLayoutBlocked);
  ws.prior_weights = d.w;
  ws.has_prior_weights = d.weighted ? 1 : 0;
  if (d.has_offset) ws.offset = d.offset;
  if (d.q == 2) ws.z_slopes = d.slopes;
  return ws;
}

// Sets the dispersion or the shape of the point's log_disp (Gamma: phi; negative binomial: k).
inline void set_dispersion(glmm::workspace::GlmmWorkspace& ws, const GlmmDesign& d, const GlmmPoint& pt) {
  if (d.family.tag == spec::FamilyTag::Gamma) ws.dispersion = std::exp(pt.log_disp);
  if (d.family.tag == spec::FamilyTag::NegativeBinomial) ws.nb_shape = std::exp(pt.log_disp);
}

}  // namespace veltra::testing
