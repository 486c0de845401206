// A least-squares fit on every route of the dense kernels, which sum its X'X and fold the
// aliasing test's triangle: the vector routes (8 and 4 lanes, with either gather/scatter loop)
// give every sum the same fused multiply-adds in the same order and so the machine's fit bit for
// bit; Eigen's route rounds otherwise and agrees to rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include "common/forced_routes.h"
#include "fit/fit.h"

namespace veltra {
namespace {

TEST(LeastSquaresRoutes, VectorRoutesGiveTheMachinesFitBitForBit) {
  // An intercept, 3-level dummies with their products and covariates: 45 columns (one panel of
  // the triangle) over 700 rows (tiles of 256 rows and a short one), and 70 columns (two panels).
  for (std::size_t p : {45u, 70u}) {
    const std::size_t n = 700;
    std::mt19937_64 rng(p);
    std::normal_distribution<double> z;
    std::uniform_int_distribution<int> level(0, 2);
    std::vector<double> x(n * p), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      double* row = x.data() + i * p;
      row[0] = 1.0;
      for (std::size_t j = 1; j < p; ++j) {
        row[j] = j % 3 == 0 ? z(rng) + 0.5 : (level(rng) == 0 ? 1.0 : 0.0);
      }
      y[i] = 1.0 + 0.3 * row[1] - 0.2 * row[3] + z(rng);
    }
    auto fit_once = [&]() {
      return fit::fit_warm(x, y, n, p, spec::ModelSpec{std::nullopt, spec::Family::gaussian()},
                           ids::GroupIds{}, std::nullopt, fit::FitOptions::for_design(p));
    };
    std::optional<fit::Fit> machine;
    for (const auto& routes : veltra::testing::route_cases()) {
      SCOPED_TRACE(::testing::Message() << routes.name << ", " << p << " columns");
      veltra::testing::ForcedRoutes forced(routes);
      const fit::Fit f = fit_once();
      ASSERT_TRUE(f.diagnostics.converged);
      if (!machine) {
        machine = f;
        continue;
      }
      if (routes.dense != linalg::DenseLlt::Route::Plain) {
        EXPECT_EQ(f.beta, machine->beta);
        EXPECT_EQ(f.se, machine->se);
        EXPECT_EQ(f.loglik, machine->loglik);
        continue;
      }
      for (std::size_t j = 0; j < p; ++j) {
        EXPECT_NEAR(f.beta[j], machine->beta[j], 1e-12 * std::max(1.0, std::abs(machine->beta[j])));
        EXPECT_NEAR(f.se[j], machine->se[j], 1e-12 * machine->se[j]);
      }
      EXPECT_NEAR(f.loglik, machine->loglik, 1e-12 * std::abs(machine->loglik));
    }
  }
}

}  // namespace
}  // namespace veltra
