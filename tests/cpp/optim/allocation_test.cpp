// The optimizers allocate nothing per evaluation: every global allocation of this test binary
// is counted, and a minimisation on a built solver (or a search on a sized BFGS state) must
// leave the count unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "optim/bfgs.h"
#include "optim/optim.h"
#include "optim/problems.h"
#include "common/counting_allocator.h"


namespace veltra::optim {
namespace {

TEST(Allocation, BobyqaMinimisationAllocatesNothing) {
  // Ten dimensions, a restart and enough iterations to shift the base point and replace every
  // interpolation point several times.
  bobyqa::Config c;
  c.npt = 21;
  c.rhobeg = 0.5;
  c.rhoend = 1e-8;
  c.maxfun = 600;
  c.restart = bobyqa::RestartPolicy{};
  auto solver = bobyqa::Solver::build(10, c);
  ASSERT_TRUE(solver.has_value());
  std::vector<double> x(10, 1.5), lower(10, -2.0), upper(10, 2.0);
  std::size_t evaluations = 0;
  ValueFn fn([&](std::span<const double> v, double) {
    ++evaluations;
    return testing::coupled_quartic(v);
  });
  const std::size_t before = veltra::testing::allocation_count();
  const bobyqa::Result r = bobyqa_minimize(*solver, fn, x, lower, upper);
  const std::size_t after = veltra::testing::allocation_count();
  EXPECT_EQ(after, before);
  EXPECT_GT(evaluations, 100u);
  EXPECT_EQ(r.evaluations, evaluations);
}

TEST(Allocation, BfgsSearchReusesTheState) {
  bfgs::BfgsState st;
  std::vector<double> at(2), lower(2, -5.0), upper(2, 5.0);
  auto value = [&](std::span<const double> x) {
    at[0] = x[0];
    at[1] = x[1];
    return testing::rosenbrock(x);
  };
  auto gradient = [&](std::span<double> g) {
    g[0] = -400.0 * at[0] * (at[1] - at[0] * at[0]) - 2.0 * (1.0 - at[0]);
    g[1] = 200.0 * (at[1] - at[0] * at[0]);
    return true;
  };
  std::vector<double> theta = {-1.2, 1.0};
  bfgs::minimize_projected(st, theta, lower, upper, value, gradient);
  theta = {-1.2, 1.0};
  const std::size_t before = veltra::testing::allocation_count();
  const bfgs::BfgsResult r = bfgs::minimize_projected(st, theta, lower, upper, value, gradient);
  EXPECT_EQ(veltra::testing::allocation_count(), before);
  EXPECT_GT(r.evaluations, 10u);
}

}  // namespace
}  // namespace veltra::optim
