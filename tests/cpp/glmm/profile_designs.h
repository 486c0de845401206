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
    ProfileDesign pd{read_design_data(designs, r, "glmm_profile"), {}};
    const GlmmDesign& d = pd.design;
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
