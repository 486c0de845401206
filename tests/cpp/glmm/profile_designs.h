// The designs of tests/reference/glmm_profile/ (written by glmm_profile.R): data and the
// profiled reference points (plain: lme4 with nAGQ = 0; exact: the minimum over beta of
// glmmTMB's Laplace objective at fixed theta).
#pragma once

#include <string>
#include <vector>

#include "common/reference.h"
#include "glmm/glmm_designs.h"

namespace veltra::testing {

struct ProfilePoint {
  bool exact = false;
  std::vector<double> theta, beta;
  double value = NAN;  // in the engine's units (reference minus twice the saturated log-lik)
};

struct ProfileDesign {
  GlmmDesign design;
  std::vector<ProfilePoint> points;
};

inline std::vector<ProfileDesign> load_profile_designs() {
  const CsvTable designs("glmm_profile/designs.csv");
  std::vector<ProfileDesign> out;
  for (std::size_t r = 0; r < designs.size(); ++r) {
    ProfileDesign pd;
    GlmmDesign& d = pd.design;
    d.name = designs.text(r, "design");
    d.family = family_named(designs.text(r, "family"), designs.text(r, "link"));
    d.n = static_cast<std::size_t>(designs.num(r, "n"));
    d.p = static_cast<std::size_t>(designs.num(r, "p"));
    d.q = static_cast<std::size_t>(designs.num(r, "q"));
    d.groups = static_cast<std::size_t>(designs.num(r, "groups"));
    d.n_theta = static_cast<std::size_t>(designs.num(r, "n_theta"));
    const Columns data = read_csv("glmm_profile/" + d.name + ".csv");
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
    const CsvTable pts("glmm_profile/" + d.name + "_points.csv");
    for (std::size_t k = 0; k < pts.size(); ++k) {
      ProfilePoint pt;
      pt.exact = pts.text(k, "kind") == "exact";
      for (std::size_t j = 0; j < d.n_theta; ++j) pt.theta.push_back(pts.num(k, "theta_" + std::to_string(j)));
      for (std::size_t j = 0; j < d.p; ++j) pt.beta.push_back(pts.num(k, "beta_" + std::to_string(j)));
      pt.value = pts.num(k, "value");
      pd.points.push_back(pt);
    }
    out.push_back(std::move(pd));
  }
  return out;
}

}  // namespace veltra::testing
