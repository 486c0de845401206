// Whole fits and deviances on every route case of forced_routes.h, held against the machine's
// own routes.
// Each route's fit is run twice and must repeat bit for bit. The scalar gather/scatter loops
// change no rounding, so with the machine's dense route they must give the machine's fit bit for
// bit; a narrower dense route rounds differently, which moves the optimizer's path, so there
// the optima need only agree to the optimizer's tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/forced_routes.h"
#include "fit/fit.h"

namespace veltra::testing {

template <class FitOnce>
void expect_fits_agree_across_routes(FitOnce fit_once) {
  fit::Fit machine;
  bool have_machine = false;
  for (const Routes& r : route_cases()) {
    SCOPED_TRACE(r.name);
    const ForcedRoutes forced(r);
    const fit::Fit a = fit_once();
    const fit::Fit b = fit_once();
    ASSERT_TRUE(a.diagnostics.converged);
    EXPECT_EQ(a.loglik, b.loglik);
    EXPECT_EQ(a.beta, b.beta);
    EXPECT_EQ(a.se, b.se);
    EXPECT_EQ(a.tau2, b.tau2);
    EXPECT_EQ(a.n_eval, b.n_eval);
    if (!have_machine) {
      machine = a;
      have_machine = true;
      continue;
    }
    if (!r.dense) {
      EXPECT_EQ(a.loglik, machine.loglik);
      EXPECT_EQ(a.beta, machine.beta);
      continue;
    }
    EXPECT_NEAR(a.loglik, machine.loglik, 1e-7 * std::fabs(machine.loglik));
    ASSERT_EQ(a.beta.size(), machine.beta.size());
    ASSERT_EQ(a.se.size(), machine.se.size());
    ASSERT_EQ(a.tau2.size(), machine.tau2.size());
    for (std::size_t j = 0; j < a.beta.size(); ++j) EXPECT_NEAR(a.beta[j], machine.beta[j], 1e-5);
    for (std::size_t j = 0; j < a.se.size(); ++j) {
      EXPECT_NEAR(a.se[j], machine.se[j], 1e-5 * machine.se[j]);
    }
    for (std::size_t j = 0; j < a.tau2.size(); ++j) {
      EXPECT_NEAR(a.tau2[j], machine.tau2[j], 1e-4 * machine.tau2[j]);
    }
  }
}

// Deviances of route case r held against the machine's: the first case (the machine's own
// routes) sets `machine`; the scalar gather/scatter loops with the machine's dense route must
// match it bit for bit, a narrower dense route within `rel` of each value.
inline void hold_against_machine(const Routes& r, const std::vector<double>& got,
                                 std::vector<double>& machine, double rel) {
  if (machine.empty()) {
    machine = got;
    return;
  }
  ASSERT_EQ(got.size(), machine.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (!r.dense) {
      EXPECT_EQ(got[k], machine[k]) << "value " << k;
    } else {
      EXPECT_NEAR(got[k], machine[k], rel * std::fabs(machine[k])) << "value " << k;
    }
  }
}

}  // namespace veltra::testing
