// Deviance evaluations of the sparse kernel allocate nothing: every global allocation of this
// test binary is counted, and evaluations on a built workspace must leave the count unchanged
// (for every tail mode). Eigen's own buffers come from malloc directly and are not counted here;
// the kernel keeps its dense products in loops or in linalg::DenseLlt, which need none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sparse/schur.h"
#include "sparse/workspace.h"
#include "sparse_fixture.h"
#include "common/counting_allocator.h"


namespace veltra::sparse {
namespace {

TEST(SparseAllocation, EvaluationsAllocateNothing) {
  struct Case {
    std::string name;
    testing::Model model;
    std::size_t max_dense_tail;
  };
  const std::vector<Case> cases = {
      {"no tail", {20, {1}, {{1, 2, {}}}}, MAX_DENSE_TAIL},
      {"dense tail", {30, {}, {{0, 40, {1}}}}, MAX_DENSE_TAIL},
      {"sparse tail", {30, {}, {{0, 40, {1}}}}, 0},
      {"sparse tail, dense block", {200, {}, {{0, 150, {}}, {0, 5, {}}}}, MAX_DENSE_TAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Data d = testing::simulate(c.model, 2, 6, 2);
    const auto n = d.y.size();
    SparseLmmWorkspace ws = SparseLmmWorkspace::build(
        testing::layout_of(c.model, n), linalg::view_of(d.x), d.primary, d.extra, d.y, n, 2,
        std::nullopt, lmm::Criterion::Reml, c.max_dense_tail);
    std::vector<double> theta(ws.groupings.n_theta(), 0.3);
    for (std::size_t at : ws.groupings.theta_diag) theta[at] = 0.8;
    ASSERT_TRUE(std::isfinite(sparse_deviance(ws, theta)));
    const std::size_t before = veltra::testing::allocation_count();
    for (int k = 0; k < 3; ++k) {
      theta[0] = 0.5 + 0.1 * k;
      ASSERT_TRUE(std::isfinite(sparse_deviance(ws, theta)));
    }
    EXPECT_EQ(veltra::testing::allocation_count(), before);
  }
}

}  // namespace
}  // namespace veltra::sparse
