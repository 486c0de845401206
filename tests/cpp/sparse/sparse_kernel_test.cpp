#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "fault.h"
#include "lmm/kernel/deviance.h"
#include "lmm/lmm_kernel.h"
#include "sparse/recovery.h"
#include "sparse/schur.h"
#include "sparse/tail.h"
#include "sparse/workspace.h"
#include "sparse_fixture.h"

namespace veltra::sparse {
namespace {

using lmm::Criterion;
using testing::Data;
using testing::Extra;
using testing::Model;

const double kInf = std::numeric_limits<double>::infinity();

std::optional<std::span<const double>> factors_of(const Data& d) {
  if (d.row_factors.empty()) return std::nullopt;
  return std::span<const double>(d.row_factors);
}

SparseLmmWorkspace build_ws(const Model& m, const Data& d, Criterion crit,
                            std::size_t max_dense_tail = MAX_DENSE_TAIL) {
  const auto n = static_cast<std::size_t>(d.x.rows());
  const auto p = static_cast<std::size_t>(d.x.cols());
  return SparseLmmWorkspace::build(testing::layout_of(m, n), linalg::view_of(d.x), d.primary,
                                   d.extra, d.y, n, p, factors_of(d), crit, max_dense_tail);
}

// A kernel of the given variant with the data accumulated (dense: rotated statistics).
lmm::LmmKernel make_kernel(const Model& m, const Data& d, Criterion crit, lmm::KernelChoice choice) {
  const auto n = static_cast<std::size_t>(d.x.rows());
  const auto p = static_cast<std::size_t>(d.x.cols());
  lmm::LmmKernel k = lmm::LmmKernel::for_layout(p, testing::layout_of(m, n), crit, choice);
  if (k.is_dense()) {
    auto& dk = k.dense();
    dk.stats->reset();
    std::optional<std::span<const double>> w;
    if (!d.weights.empty()) w = std::span<const double>(d.weights);
    dk.stats->add_rows_multi(linalg::view_of(d.x), d.y, d.primary, d.extra, w);
    dk.stats->rotate_to_kernel_basis();
    lmm::kernel::precompute_balanced_collapse(*dk.stats, *dk.scratch);
    lmm::kernel::precompute_group_regressions(*dk.stats, *dk.scratch);
  } else {
    k.fill_sparse(linalg::view_of(d.x), d.primary, d.extra, d.y, n, p, factors_of(d));
  }
  return k;
}

// A few theta points for a layout: the cold start, a scaled one, one with off-diagonal entries
// and one with a block at zero.
std::vector<std::vector<double>> theta_points(const lmm::LmmGroupings& lay) {
  const std::size_t nt = lay.n_theta();
  std::vector<std::vector<double>> out;
  std::vector<double> t(nt, 0.0);
  for (std::size_t at : lay.theta_diag) t[at] = 1.0;
  out.push_back(t);
  for (std::size_t i = 0; i < nt; ++i) t[i] = t[i] != 0.0 ? 0.4 + 0.1 * static_cast<double>(i % 5) : 0.0;
  out.push_back(t);
  for (std::size_t i = 0; i < nt; ++i) {
    if (t[i] == 0.0) t[i] = 0.15 * (i % 2 == 0 ? 1.0 : -1.0);
  }
  out.push_back(t);
  t[0] = 0.0;
  out.push_back(t);
  return out;
}

struct Case {
  std::string name;
  Model model;
  std::size_t p;
  std::size_t rows_per_group;
  bool weighted;
};

// Layouts both kernels hold: the deviance agrees to 1e-10 (relative; both solve the same
// system in orthogonalised bases, so they differ by rounding only).
TEST(SparseKernel, AgreesWithDenseKernel) {
  const std::vector<Case> cases = {
      {"intercept", {40, {}, {}}, 2, 6, false},
      {"two slopes weighted", {30, {1, 2}, {}}, 3, 7, true},
      {"nested", {20, {}, {{1, 3, {}}}}, 2, 6, false},
      {"nested with slope", {20, {1}, {{1, 2, {}}}}, 2, 6, true},
      {"crossed small tail", {30, {1}, {{0, 12, {}}}}, 2, 5, false},
      {"two crossed", {40, {}, {{0, 9, {}}, {0, 5, {}}}}, 2, 5, true},
      {"nested and crossed", {25, {}, {{1, 2, {}}, {0, 7, {}}}}, 3, 6, false},
      {"crossed sparse tail", {60, {}, {{0, 150, {}}, {0, 30, {}}}}, 2, 6, false},
  };
  for (const auto& c : cases) {
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      SCOPED_TRACE(c.name + (crit == Criterion::Reml ? " REML" : " ML"));
      const Data d = testing::simulate(c.model, c.p, c.rows_per_group, 11, c.weighted);
      auto dense = make_kernel(c.model, d, crit, lmm::KernelChoice::Dense);
      auto sparse = make_kernel(c.model, d, crit, lmm::KernelChoice::Sparse);
      ASSERT_TRUE(dense.is_dense());
      ASSERT_FALSE(sparse.is_dense());
      for (const auto& theta : theta_points(testing::layout_of(c.model, d.y.size()))) {
        const double a = dense.deviance(theta);
        const double b = sparse.deviance(theta);
        ASSERT_TRUE(std::isfinite(a));
        EXPECT_NEAR(b, a, 1e-10 * std::abs(a));
        EXPECT_NEAR(sparse.sparse_workspace().sigma2, dense.dense().scratch->sigma2,
                    1e-10 * dense.dense().scratch->sigma2);
      }
    }
  }
}

// A kernel of the given variant filled from y + c with its response centred on the column of
// ones (column 0 of the simulated design) when `ones` is set. The dense variant also takes the
// least-squares recentring the fit road applies; true when it did.
bool fill_shifted(lmm::LmmKernel& k, const Data& d, std::span<const double> y,
                  std::optional<std::size_t> ones) {
  const auto n = static_cast<std::size_t>(d.x.rows());
  const auto p = static_cast<std::size_t>(d.x.cols());
  if (!k.is_dense()) {
    k.fill_sparse(linalg::view_of(d.x), d.primary, d.extra, y, n, p, factors_of(d), ones);
    return false;
  }
  auto& dk = k.dense();
  std::optional<std::span<const double>> w;
  if (!d.weights.empty()) w = std::span<const double>(d.weights);
  dk.stats->response_shift.centre_on(y, w, ones);
  auto accumulate = [&] {
    dk.stats->reset();
    dk.stats->add_rows_multi(linalg::view_of(d.x), y, d.primary, d.extra, w);
    EXPECT_TRUE(dk.stats->rotate_to_kernel_basis());
  };
  accumulate();
  const bool again = dk.stats->least_squares_shift(0x1p-10);
  if (again) accumulate();
  lmm::kernel::precompute_balanced_collapse(*dk.stats, *dk.scratch);
  lmm::kernel::precompute_group_regressions(*dk.stats, *dk.scratch);
  return again;
}

// The response rounded to multiples of 2^-20, so that y + c is exact for |y| < 2^32 and
// c <= 1e8 < 2^27: shifted data then differ from the originals by the constant alone.
std::vector<double> rounded_plus(const std::vector<double>& y, double c) {
  std::vector<double> out;
  for (double v : y) out.push_back(std::round(v * 0x1p20) * 0x1p-20 + c);
  return out;
}

// Both kernels centre the response on one of its values near the mean, so a constant added to
// an exactly shifted response reaches them as the same numbers: the deviance and sigma^2 agree
// to rounding, where the uncentred cross-products lost every digit at c = 1e8. Centred or not,
// the kernels agree with the dense kernel fed the raw response (the shift is exact).
TEST(ResponseShift, KernelsIgnoreAConstantAddedToTheResponse) {
  const std::vector<Case> cases = {
      {"intercept", {40, {}, {}}, 2, 6, false},
      {"slope weighted", {30, {1}, {}}, 2, 7, true},
      {"nested", {20, {}, {{1, 3, {}}}}, 2, 6, false},
      {"crossed", {30, {1}, {{0, 12, {}}}}, 2, 5, false},
      {"crossed sparse tail", {60, {}, {{0, 150, {}}, {0, 30, {}}}}, 2, 6, false},
  };
  for (const auto& c : cases) {
    const Data d = testing::simulate(c.model, c.p, c.rows_per_group, 23, c.weighted);
    const auto thetas = theta_points(testing::layout_of(c.model, d.y.size()));
    const std::vector<double> y0 = rounded_plus(d.y, 0.0);
    Data raw = d;
    raw.y = y0;
    auto reference = make_kernel(c.model, raw, Criterion::Reml, lmm::KernelChoice::Dense);
    for (lmm::KernelChoice choice : {lmm::KernelChoice::Dense, lmm::KernelChoice::Sparse}) {
      const bool dense = choice == lmm::KernelChoice::Dense;
      SCOPED_TRACE(c.name + (dense ? " dense" : " sparse"));
      auto base = lmm::LmmKernel::for_layout(c.p, testing::layout_of(c.model, d.y.size()),
                                             Criterion::Reml, choice);
      EXPECT_FALSE(fill_shifted(base, d, y0, 0));
      std::vector<double> want;
      for (const auto& theta : thetas) {
        want.push_back(base.deviance(theta));
        const double ref = reference.deviance(theta);
        ASSERT_TRUE(std::isfinite(ref));
        EXPECT_NEAR(want.back(), ref, 1e-10 * std::abs(ref));
      }
      for (double shift : {1e3, 1e6, 1e8}) {
        SCOPED_TRACE(shift);
        auto k = lmm::LmmKernel::for_layout(c.p, testing::layout_of(c.model, d.y.size()),
                                            Criterion::Reml, choice);
        const std::vector<double> y = rounded_plus(d.y, shift);
        EXPECT_FALSE(fill_shifted(k, d, y, 0));
        for (std::size_t t = 0; t < thetas.size(); ++t) {
          EXPECT_NEAR(k.deviance(thetas[t]), want[t], 1e-12 * std::abs(want[t]));
          base.deviance(thetas[t]);
          const double s0 = dense ? base.dense().scratch->sigma2 : base.sparse_workspace().sigma2;
          const double s1 = dense ? k.dense().scratch->sigma2 : k.sparse_workspace().sigma2;
          EXPECT_NEAR(s1, s0, 1e-12 * s0);
        }
      }
    }
  }
}

// Without a column of ones to centre on, the dense kernel recentres on the least-squares fit
// of a first accumulation when the fixed effects explain all but 2^-10 of the response, and
// the sparse kernel always does (from its Givens pass): y + 1e8 then agrees with y to rounding.
// (The design's first column is ones, so y + 1e8 - b_0 cancels exactly in the recentring; the
// least-squares coefficients themselves differ with c, which only moves the fixed effects.)
TEST(ResponseShift, LeastSquaresRecentringWithoutAColumnOfOnes) {
  const Model m{30, {1}, {{0, 12, {}}}};
  const Data d = testing::simulate(m, 2, 6, 29);
  const auto thetas = theta_points(testing::layout_of(m, d.y.size()));
  const std::vector<double> y0 = rounded_plus(d.y, 0.0);
  const std::vector<double> y = rounded_plus(d.y, 1e8);
  for (lmm::KernelChoice choice : {lmm::KernelChoice::Dense, lmm::KernelChoice::Sparse}) {
    const bool dense = choice == lmm::KernelChoice::Dense;
    SCOPED_TRACE(dense ? "dense" : "sparse");
    auto base = lmm::LmmKernel::for_layout(2, testing::layout_of(m, d.y.size()), Criterion::Ml,
                                           choice);
    auto far = lmm::LmmKernel::for_layout(2, testing::layout_of(m, d.y.size()), Criterion::Ml,
                                          choice);
    EXPECT_FALSE(fill_shifted(base, d, y0, std::nullopt));
    EXPECT_EQ(fill_shifted(far, d, y, std::nullopt), dense);
    for (const auto& theta : thetas) {
      const double want = base.deviance(theta);
      EXPECT_NEAR(far.deviance(theta), want, 1e-12 * std::abs(want));
    }
  }
}

// Layouts only the sparse kernel holds (slopes on extra groupings, large primary blocks),
// against the deviance of the explicitly formed system; both tail modes.
TEST(SparseKernel, MatchesBruteForce) {
  const std::vector<Case> cases = {
      {"crossed slope", {25, {}, {{0, 8, {1}}}}, 2, 6, false},
      {"crossed slope and intercept", {30, {1}, {{0, 10, {1}}, {0, 4, {}}}}, 3, 6, true},
      {"nested slope", {15, {1}, {{1, 3, {1}}}}, 2, 6, false},
      {"nested slope and crossed slope", {15, {}, {{1, 2, {1}}, {0, 6, {2}}}}, 3, 8, true},
      {"primary q = 4", {20, {1, 2, 3}, {}}, 4, 8, false},
      // Few families that each meet most crossed levels: the family downdates are gathered in
      // a dense accumulator (sparse tail only).
      {"dense accumulation", {10, {}, {{0, 150, {}}}}, 2, 300, false},
      // Many families that each meet few of many crossed levels: the downdates go to the
      // tail's entries a column at a time, with families of one effect or two. The tail's
      // factor has sparse columns before a dense block.
      {"downdate by column", {200, {}, {{0, 300, {}}}}, 2, 6, false},
      {"downdate by column, d = 2", {200, {1}, {{0, 300, {}}}}, 2, 6, true},
  };
  for (const auto& c : cases) {
    for (Criterion crit : {Criterion::Reml, Criterion::Ml}) {
      for (std::size_t max_dense : {MAX_DENSE_TAIL, std::size_t{0}}) {
        SCOPED_TRACE(c.name + (crit == Criterion::Reml ? " REML" : " ML") +
                     (max_dense == 0 ? " sparse tail" : " dense tail"));
        const Data d = testing::simulate(c.model, c.p, c.rows_per_group, 5, c.weighted);
        SparseLmmWorkspace ws = build_ws(c.model, d, crit, max_dense);
        if (c.name == "dense accumulation" && max_dense == MAX_DENSE_TAIL) {
          ASSERT_TRUE(ws.tail.has_value());
          EXPECT_TRUE(ws.tail->downdate.dense);
        }
        if (c.name == "downdate by column" || c.name == "downdate by column, d = 2") {
          ASSERT_TRUE(ws.tail.has_value());
          EXPECT_FALSE(ws.tail->downdate.dense);
          EXPECT_GT(ws.tail->factor.dense_from(), 0u);
          EXPECT_LT(ws.tail->factor.dense_from(), ws.tail->factor.dim());
        }
        for (const auto& theta : theta_points(ws.groupings)) {
          const double want = testing::brute_force(c.model, d, theta, crit).deviance;
          const double got = sparse_deviance(ws, theta);
          ASSERT_TRUE(std::isfinite(want));
          EXPECT_NEAR(got, want, 1e-9 * std::abs(want));
        }
      }
    }
  }
}

// The same data on both sides of the dense/sparse tail switch gives the same deviance and the
// same factors; the default switch sits between T = 128 and T = 129.
TEST(SparseKernel, TailSwitchGivesSameResult) {
  for (std::uint32_t levels : {128u, 129u}) {
    SCOPED_TRACE(levels);
    const Model m{50, {}, {{0, levels, {}}}};
    const Data d = testing::simulate(m, 2, 8, 3, true);
    SparseLmmWorkspace auto_ws = build_ws(m, d, Criterion::Reml);
    EXPECT_EQ(auto_ws.tail_mode, levels <= 128 ? TailMode::Dense : TailMode::Sparse);
    SparseLmmWorkspace dense_ws = build_ws(m, d, Criterion::Reml, 1000);
    SparseLmmWorkspace sparse_ws = build_ws(m, d, Criterion::Reml, 0);
    ASSERT_EQ(dense_ws.tail_mode, TailMode::Dense);
    ASSERT_EQ(sparse_ws.tail_mode, TailMode::Sparse);
    for (const auto& theta : theta_points(dense_ws.groupings)) {
      const double a = sparse_deviance(dense_ws, theta);
      const double b = sparse_deviance(sparse_ws, theta);
      EXPECT_NEAR(b, a, 1e-11 * std::abs(a));
      EXPECT_TRUE(dense_ws.r_factor.isApprox(sparse_ws.r_factor, 1e-11));
    }
  }
}

// A primary group without rows (and crossed levels without rows): its family system is the
// identity and adds nothing; the deviance is that of the full system with empty columns.
TEST(SparseKernel, GroupsWithoutRows) {
  const Model m{12, {1}, {{0, 160, {}}}};
  Data d = testing::simulate(m, 2, 5, 31);
  // Drop the rows of primary group 11 and of crossed level 7.
  Data k;
  k.x.resize(d.x.rows(), d.x.cols());
  k.extra.resize(1);
  Eigen::Index kept = 0;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    if (d.primary[i] == 11 || d.extra[0][i] == 7) continue;
    k.x.row(kept++) = d.x.row(static_cast<Eigen::Index>(i));
    k.y.push_back(d.y[i]);
    k.primary.push_back(d.primary[i]);
    k.extra[0].push_back(d.extra[0][i]);
  }
  k.x.conservativeResize(kept, d.x.cols());
  for (std::size_t max_dense : {MAX_DENSE_TAIL, std::size_t{0}}) {
    SparseLmmWorkspace ws = build_ws(m, k, Criterion::Reml, max_dense);
    EXPECT_EQ(ws.clique_ptr[11], ws.clique_ptr[12]);
    for (const auto& theta : theta_points(ws.groupings)) {
      const double want = testing::brute_force(m, k, theta, Criterion::Reml).deviance;
      EXPECT_NEAR(sparse_deviance(ws, theta), want, 1e-9 * std::abs(want));
    }
  }
}

lmm::LmmGroupings groupings_of(std::uint32_t primary_slopes, std::vector<Extra> extra) {
  Model m{10, {}, std::move(extra)};
  for (std::uint32_t i = 0; i < primary_slopes; ++i) m.slopes.push_back(1 + i);
  return testing::layout_of(m, 100);
}

TEST(SparseKernel, KernelChoiceRules) {
  struct Rule {
    std::string name;
    lmm::LmmGroupings layout;
    bool sparse;
  };
  const std::vector<Extra> six_small(6, Extra{0, 50, {}});
  std::vector<Extra> seven(7, Extra{0, 3, {}});
  std::vector<Extra> at_limit = six_small;
  at_limit[0].levels = 250;  // 250 + 5 * 50 = 500 crossed levels
  std::vector<Extra> over_limit = at_limit;
  over_limit[0].levels = 251;
  const std::vector<Rule> rules = {
      {"q = 9 (8 slopes)", groupings_of(8, {}), true},
      {"q = 8 (7 slopes)", groupings_of(7, {}), false},
      {"crossed slope", groupings_of(0, {{0, 5, {1}}}), true},
      {"nested slope", groupings_of(0, {{1, 2, {1}}}), true},
      {"501 crossed levels", groupings_of(0, {{0, 501, {}}}), true},
      {"500 crossed levels", groupings_of(0, {{0, 500, {}}}), false},
      {"7 slopes, 6 extras, 500 levels", groupings_of(7, at_limit), false},
      {"6 extras, 501 levels", groupings_of(0, over_limit), true},
      {"7 extra groupings", groupings_of(0, seven), true},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lmm::needs_sparse_kernel(r.layout), r.sparse);
    const auto k = lmm::LmmKernel::for_layout(2, r.layout, Criterion::Reml);
    EXPECT_EQ(k.is_dense(), !r.sparse);
  }
  EXPECT_THROW(lmm::LmmKernel::for_layout(2, groupings_of(8, {}), Criterion::Reml,
                                          lmm::KernelChoice::Dense),
               Fault);
}

TEST(SparseKernel, UnfilledKernelAndDegenerateShapes) {
  const Model m{10, {}, {{0, 3, {1}}}};
  auto k = lmm::LmmKernel::for_layout(2, testing::layout_of(m, 40), Criterion::Reml);
  ASSERT_FALSE(k.is_dense());
  const std::vector<double> theta(k.sparse().groupings->n_theta(), 1.0);
  try {
    k.deviance(theta);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "sparse LMM kernel used before accumulate_lmm_rows");
  }
  // n = p: +inf and sigma2 NaN, without a factorisation.
  const Model one{2, {}, {}};
  Data d = testing::simulate(one, 2, 1, 1);
  SparseLmmWorkspace ws = build_ws(one, d, Criterion::Ml);
  EXPECT_EQ(sparse_deviance(ws, std::vector<double>{1.0}), kInf);
  EXPECT_TRUE(std::isnan(ws.sigma2));
  // A response reproduced exactly by the fixed effects: r^2 at rounding level.
  const Model m2{6, {}, {{0, 4, {}}}};
  Data e = testing::simulate(m2, 2, 5, 2);
  for (std::size_t i = 0; i < e.y.size(); ++i) e.y[i] = 2.0 - 3.0 * e.x(static_cast<Eigen::Index>(i), 1);
  SparseLmmWorkspace ws2 = build_ws(m2, e, Criterion::Reml);
  EXPECT_EQ(sparse_deviance(ws2, std::vector<double>{0.5, 0.5}), kInf);
}

// Same codes refill the values in place; one changed code builds a new workspace.
TEST(SparseKernel, RefillReusesPatternOnlyForSameCodes) {
  const Model m{30, {}, {{0, 12, {1}}}};
  Data d = testing::simulate(m, 2, 5, 8);
  auto k = make_kernel(m, d, Criterion::Reml, lmm::KernelChoice::Auto);
  const std::vector<double> theta{0.7, 0.4, 0.2, 0.3};
  const double before = k.deviance(theta);
  const SparseLmmWorkspace* first = &k.sparse_workspace();
  const auto n = d.y.size();
  k.fill_sparse(linalg::view_of(d.x), d.primary, d.extra, d.y, n, 2, std::nullopt);
  EXPECT_EQ(&k.sparse_workspace(), first);
  EXPECT_EQ(k.deviance(theta), before);  // every sum restarts from zero
  d.extra[0][7] = (d.extra[0][7] + 1) % 12;
  k.fill_sparse(linalg::view_of(d.x), d.primary, d.extra, d.y, n, 2, std::nullopt);
  EXPECT_EQ(k.sparse_workspace().recorded_rows[n + 7], d.extra[0][7]);
  const double want = testing::brute_force(m, d, theta, Criterion::Reml).deviance;
  EXPECT_NEAR(k.deviance(theta), want, 1e-9 * std::abs(want));
}

// Conditional modes from the final evaluation's factors equal the solution of the full system
// at the GLS fixed effects, in both tail modes.
TEST(SparseRecovery, MatchesFullSolve) {
  const std::vector<Case> cases = {
      {"crossed slope", {25, {1}, {{0, 9, {1}}}}, 2, 6, true},
      {"nested and crossed", {20, {}, {{1, 3, {}}, {0, 40, {}}, {0, 6, {}}}}, 2, 7, false},
      {"no tail", {12, {1}, {{1, 2, {1}}}}, 2, 6, false},
  };
  for (const auto& c : cases) {
    for (std::size_t max_dense : {MAX_DENSE_TAIL, std::size_t{0}}) {
      SCOPED_TRACE(c.name + (max_dense == 0 ? " sparse tail" : " dense tail"));
      const Data d = testing::simulate(c.model, c.p, c.rows_per_group, 21, c.weighted);
      SparseLmmWorkspace ws = build_ws(c.model, d, Criterion::Reml, max_dense);
      const auto theta = theta_points(ws.groupings)[2];
      prepare_recovery_bufs(ws);
      ASSERT_TRUE(std::isfinite(sparse_deviance(ws, theta)));
      const std::size_t p = ws.p;
      std::vector<double> beta(p);
      for (std::size_t i = p; i-- > 0;) {
        const auto ii = static_cast<Eigen::Index>(i);
        double v = ws.r_factor(static_cast<Eigen::Index>(p), ii);
        for (std::size_t j = i + 1; j < p; ++j) v -= ws.r_factor(static_cast<Eigen::Index>(j), ii) * beta[j];
        beta[i] = v / ws.r_factor(ii, ii);
      }
      ASSERT_TRUE(recover_ranef(ws, beta));
      EXPECT_FALSE(ws.recovery_bufs.has_value());
      const auto want = testing::brute_force(c.model, d, theta, Criterion::Reml).u;
      ASSERT_EQ(ws.ranef.size(), static_cast<std::size_t>(want.size()));
      for (std::size_t i = 0; i < ws.ranef.size(); ++i) {
        EXPECT_NEAR(ws.ranef[i], want(static_cast<Eigen::Index>(i)), 1e-8) << "effect " << i;
      }
    }
  }
}

TEST(SparseRecovery, WithoutBuffersGivesNothing) {
  const Model m{10, {}, {{0, 4, {1}}}};
  const Data d = testing::simulate(m, 2, 5, 4);
  SparseLmmWorkspace ws = build_ws(m, d, Criterion::Reml);
  ASSERT_TRUE(std::isfinite(sparse_deviance(ws, std::vector<double>{1.0, 1.0, 0.0, 1.0})));
  EXPECT_FALSE(recover_ranef(ws, std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(ws.ranef.empty());
}

TEST(SparseWorkspace, StructureOfSmallLayouts) {
  // Two crossed groupings meeting in rows: one pair per co-occurrence plus the diagonal pairs,
  // sorted by column block then row block.
  const Model m{3, {}, {{0, 2, {}}, {0, 2, {}}}};
  Data d = testing::simulate(m, 1, 2, 1);
  d.extra[0] = {0, 0, 1, 1, 0, 1};
  d.extra[1] = {0, 1, 0, 0, 0, 0};
  SparseLmmWorkspace ws = build_ws(m, d, Criterion::Reml);
  // Blocks: primary 0..2, first grouping 3..4, second 5..6.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {3, 3}, {5, 3}, {6, 3}, {4, 4}, {5, 4}, {5, 5}, {6, 6}};
  EXPECT_EQ(ws.a22_pairs, want);
  EXPECT_EQ(ws.clique, (std::vector<std::uint32_t>{3, 5, 6, 4, 5, 3, 4, 5}));
  EXPECT_EQ(ws.clique_ptr, (std::vector<std::size_t>{0, 3, 5, 8}));
  EXPECT_EQ(ws.tail_mode, TailMode::Dense);
  // Nested sizes: G = 3, q = 2, two nested intercept slots: d = 4, 10 values per family.
  const Model nm{3, {1}, {{1, 2, {}}}};
  const Data nd = testing::simulate(nm, 2, 4, 1);
  SparseLmmWorkspace nws = build_ws(nm, nd, Criterion::Reml);
  EXPECT_EQ(nws.d, 4u);
  EXPECT_EQ(nws.fam_stride(), 10u);
  EXPECT_EQ(nws.tail_mode, TailMode::None);
  EXPECT_TRUE(nws.coupling.empty());
  // Unweighted intercept-only design: col_scale sqrt(n), gram of (1, y - b) with the response
  // recentred on its least-squares fit b = mean(y): 1'(y - b) = 0, (y - b)'(y - b) = SS about
  // the mean.
  const Model im{4, {}, {{0, 200, {}}}};
  const Data id = testing::simulate(im, 1, 10, 9);
  SparseLmmWorkspace iws = build_ws(im, id, Criterion::Reml);
  EXPECT_EQ(iws.tail_mode, TailMode::Sparse);
  EXPECT_NEAR(iws.design_qr.col_scale(0), std::sqrt(40.0), 1e-12);
  double sy = 0.0;
  for (double v : id.y) sy += v;
  const double mean = sy / 40.0;
  double ss = 0.0;
  for (double v : id.y) ss += (v - mean) * (v - mean);
  ASSERT_TRUE(iws.response_shift.has_coef);
  EXPECT_NEAR(iws.response_shift.coef[0], mean, 1e-12 * std::abs(mean));
  EXPECT_NEAR(iws.xy_gram(0, 0), 40.0, 1e-12);
  EXPECT_NEAR(iws.xy_gram(1, 0), 0.0, 1e-12 * std::abs(sy));
  EXPECT_NEAR(iws.xy_gram(1, 1), ss, 1e-12 * ss);
  // Every level has a diagonal, even those that occur in no row.
  EXPECT_EQ(iws.tail->diag_pos.size(), 200u);
}

TEST(SparseHelpers, LambdaAndLogdet) {
  const Model m{2, {1}, {}};
  const auto lay = testing::layout_of(m, 4);
  std::vector<double> dst(4, 9.0);
  fill_lambda_small(std::vector<double>{2.0, 3.0, 5.0}, lay, dst);
  EXPECT_EQ(dst, (std::vector<double>{2.0, 0.0, 3.0, 5.0}));
  EXPECT_THROW(fill_lambda_small(std::vector<double>{2.0}, lay, dst), Fault);

  const std::vector<int> outer1{0, 1};
  const std::vector<int> inner1{0};
  EXPECT_DOUBLE_EQ(logdet_llt(outer1, inner1, std::vector<double>{2.0}), 2.0 * std::log(2.0));
  EXPECT_EQ(logdet_llt(std::vector<int>{0}, {}, {}), 0.0);
  EXPECT_EQ(logdet_llt(outer1, inner1, std::vector<double>{0.0}), kInf);
  EXPECT_EQ(logdet_llt(outer1, inner1, std::vector<double>{-1.0}), kInf);
  // A column without its diagonal entry counts as a non-positive pivot.
  EXPECT_EQ(logdet_llt(std::vector<int>{0, 1, 2}, std::vector<int>{1, 1}, std::vector<double>{1.0, 1.0}), kInf);
}

}  // namespace
}  // namespace veltra::sparse

namespace veltra::sparse {
namespace {

// The tail factor against a dense Cholesky (log-determinant, solve, and the forward solve done
// during the factorisation) for several splits between its sparse and dense columns (forced,
// or chosen by either rule): on a random
// sparse SPD matrix with a dense-ish corner, and on a full one, whose sparse columns reach deep
// into the dense block (exactly one and more than one group of them leave it through the blocked
// update); a dense block of one column. The work estimate of the least-work split is no more than
// that of the dense-share split (the first of `splits` must be the chosen one) unless it leaves a
// dense block too small to keep and the factor goes sparse whole; a wholly dense factor's is
// t^3 / 6.
void check_tail_factor(std::size_t t, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries,
                       const Eigen::MatrixXd& a, std::span<const std::optional<std::size_t>> splits) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd rhs(static_cast<Eigen::Index>(t), 3);
  for (Eigen::Index i = 0; i < rhs.size(); ++i) rhs.data()[i] = u(rng);
  const Eigen::LLT<Eigen::MatrixXd> llt(a);
  const Eigen::MatrixXd want = llt.solve(rhs);
  double want_logdet = 0.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) want_logdet += 2.0 * std::log(llt.matrixLLT()(i, i));

  double dense_share_work = 0.0;
  for (std::size_t run = 0; run < splits.size() + 1; ++run) {
    // Each forced split, then the split the least-work rule chooses (the last run).
    const std::optional<std::size_t> split = run < splits.size() ? splits[run] : std::nullopt;
    const SplitRule rule = run < splits.size() ? SplitRule::DenseShare : SplitRule::LeastWork;
    SCOPED_TRACE(split ? std::to_string(*split) : std::string(run < splits.size() ? "dense share" : "least work"));
    TailFactor f;
    f.analyze(t, entries, 3, split, rule);
    if (run == 0) dense_share_work = f.work();
    if (run == splits.size() && f.dense_from() < t) {
      EXPECT_LE(f.work(), dense_share_work);
    }
    if (f.dense_from() == 0) {
      const double td = static_cast<double>(t);
      EXPECT_DOUBLE_EQ(f.work(), td * td * td / 6.0);
    }
    const auto fill = [&] {
      f.clear_values();
      std::span<double> values = f.values();
      for (std::size_t c = 0; c < t; ++c) {
        for (std::size_t r = c; r < t; ++r) {
          if (const auto pos = f.position(r, c)) {
            values[*pos] = a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
          }
        }
      }
    };
    // The forward solve comes out of the factorisation (z'z = rhs' A^-1 rhs) and the backward
    // solve finishes it; a second factorisation starts from clean buffers.
    for (int rep = 0; rep < 2; ++rep) {
      fill();
      ASSERT_TRUE(f.factorize(rhs));
      EXPECT_NEAR(f.logdet(), want_logdet, 1e-10 * std::abs(want_logdet));
      const Eigen::MatrixXd z = f.forward_solution();
      EXPECT_LT((z.transpose() * z - rhs.transpose() * want).cwiseAbs().maxCoeff(), 1e-11);
      Eigen::MatrixXd x(rhs.rows(), rhs.cols());
      f.backward_into(x);
      EXPECT_LT((x - want).cwiseAbs().maxCoeff(), 1e-12);
    }
  }
}

TEST(TailFactor, EverySplitMatchesDenseCholesky) {
  using Split = std::optional<std::size_t>;
  {
    SCOPED_TRACE("sparse");
    const std::size_t t = 150;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(t, t);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t i = 0; i < t; ++i) entries.emplace_back(i, i);
    for (int k = 0; k < 600; ++k) {
      auto r = static_cast<std::uint32_t>(rng() % t);
      auto c = static_cast<std::uint32_t>(rng() % (k % 3 == 0 ? 20 : t));  // a busy corner
      if (r == c) continue;
      if (r < c) std::swap(r, c);
      entries.emplace_back(r, c);
      const double v = 0.3 * u(rng);
      a(r, c) += v;
      a(c, r) += v;
    }
    for (std::uint32_t i = 0; i < t; ++i) a(i, i) = 2.0 + a.row(i).cwiseAbs().sum();
    const Split splits[] = {Split{}, Split{0}, Split{75}, Split{t - 1}, Split{t}};
    check_tail_factor(t, entries, a, splits);
  }
  {
    SCOPED_TRACE("full");
    const std::size_t t = 170;
    std::mt19937_64 rng(19);
    std::normal_distribution<double> z;
    Eigen::MatrixXd g(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(t));
    for (Eigen::Index i = 0; i < g.size(); ++i) g.data()[i] = z(rng);
    const Eigen::MatrixXd a = g * g.transpose() / static_cast<double>(t) +
                              Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(t));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t c = 0; c < t; ++c) {
      for (std::uint32_t r = c; r < t; ++r) entries.emplace_back(r, c);
    }
    const Split splits[] = {Split{}, Split{64}, Split{100}, Split{150}};
    check_tail_factor(t, entries, a, splits);
  }
  {
    // Band of width 3 with 30 dense last rows: the elimination tree is a chain, so the columns
    // merge into supernodes holding explicit zeros, whose updates reach later supernodes and
    // the dense block.
    SCOPED_TRACE("band");
    const std::size_t t = 200;
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(t, t);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t c = 0; c < t; ++c) {
      for (std::uint32_t r = c; r < t; ++r) {
        if (r - c > 3 && r < t - 30) continue;
        entries.emplace_back(r, c);
        const double v = r == c ? 0.0 : 0.3 * u(rng);
        a(r, c) = v;
        a(c, r) = v;
      }
    }
    for (std::uint32_t i = 0; i < t; ++i) a(i, i) = 1.0 + a.row(i).cwiseAbs().sum();
    const Split splits[] = {Split{}, Split{0}, Split{100}, Split{171}, Split{t}};
    check_tail_factor(t, entries, a, splits);
  }
}

// A matrix that is not positive definite fails the factorisation at every split, its
// log-determinant +inf (a negative pivot late in the sparse columns or in the dense block).
TEST(TailFactor, IndefiniteFailsAtEverySplit) {
  const std::size_t t = 120;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (std::uint32_t c = 0; c < t; ++c) {
    for (std::uint32_t r = c; r < t; ++r) entries.emplace_back(r, c);
  }
  Eigen::MatrixXd a = Eigen::MatrixXd::Constant(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(t), 0.5);
  a.diagonal().setOnes();
  a(t - 1, t - 1) = 0.4;  // below the Schur complement of the rest: the last pivot is negative
  const Eigen::MatrixXd rhs = Eigen::MatrixXd::Ones(static_cast<Eigen::Index>(t), 1);
  for (const std::optional<std::size_t>& split :
       {std::optional<std::size_t>{}, std::optional<std::size_t>{0}, std::optional<std::size_t>{60},
        std::optional<std::size_t>{t}}) {
    SCOPED_TRACE(split ? std::to_string(*split) : std::string("chosen"));
    for (const SplitRule rule : {SplitRule::DenseShare, SplitRule::LeastWork}) {
      TailFactor f;
      f.analyze(t, entries, 1, split, rule);
      f.load_lower(std::span<const double>(a.data(), a.size()), t);
      EXPECT_FALSE(f.factorize(rhs));
      EXPECT_EQ(f.logdet(), std::numeric_limits<double>::infinity());
    }
  }
}

}  // namespace
}  // namespace veltra::sparse
