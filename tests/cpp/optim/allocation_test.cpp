// The optimizers allocate nothing per evaluation: every global allocation of this test binary
// is counted, and a minimisation on a built solver (or a search on a sized BFGS state) must
// leave the count unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "optim/bfgs.h"
#include "optim/mod.h"
#include "optim/problems.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
  const std::size_t before = g_allocations.load();
  const bobyqa::Result r = bobyqa_minimize(*solver, fn, x, lower, upper);
  const std::size_t after = g_allocations.load();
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
  const std::size_t before = g_allocations.load();
  const bfgs::BfgsResult r = bfgs::minimize_projected(st, theta, lower, upper, value, gradient);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_GT(r.evaluations, 10u);
}

}  // namespace
}  // namespace veltra::optim
