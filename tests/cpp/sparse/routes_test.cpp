// The sparse LMM kernel on every vector route the build has: the machine's own (on an AVX-512
// machine the 8-lane gather/scatter of the column downdate and the supernode scatter, and the
// 8-lane dense block), then the scalar gather/scatter loops, then those with the 4-lane and the
// Eigen dense routes. The design is a teaching survey in small: students (the families) rate
// lecturers mostly of their own department, which gives a sparse tail downdated by column,
// supernodes whose updates are scattered, and a dense block wider than one 128-column panel.
//
// Each route gives the same deviance bit for bit on every run; the gather/scatter routes give
// the same bits as each other (one multiply and one add per entry on each); the dense routes
// round differently, so between them deviances agree to rounding and whole fits to the
// optimizer's tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/forced_routes.h"
#include "common/route_fits.h"
#include "fit/fit.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "lmm/lmm_kernel.h"
#include "sparse/gather_scatter.h"
#include "sparse/workspace.h"

namespace veltra::sparse {
namespace {

struct Survey {
  std::size_t n = 0;
  std::vector<double> x;  // n x 2 row-major: intercept, service
  std::vector<double> y;
  std::vector<std::uint32_t> s, d, dept;
  std::uint32_t n_s = 0, n_d = 0, n_dept = 0;
};

Survey survey() {
  constexpr std::uint32_t kStudents = 900, kLecturers = 600, kDepts = 12;
  std::mt19937_64 rng(6102);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::poisson_distribution<int> ratings(9.0);
  std::vector<std::uint32_t> lecturer_dept(kLecturers);
  std::vector<std::vector<std::uint32_t>> by_dept(kDepts);
  for (std::uint32_t l = 0; l < kLecturers; ++l) {
    lecturer_dept[l] = l % kDepts;
    by_dept[lecturer_dept[l]].push_back(l);
  }
  std::vector<double> bs(kStudents), bd(kLecturers), bdept(kDepts);
  for (auto& v : bs) v = 0.3 * normal(rng);
  for (auto& v : bd) v = 0.5 * normal(rng);
  for (auto& v : bdept) v = 0.1 * normal(rng);
  Survey out;
  for (std::uint32_t st = 0; st < kStudents; ++st) {
    const auto home = static_cast<std::uint32_t>(rng() % kDepts);
    const int k = 1 + ratings(rng);
    for (int r = 0; r < k; ++r) {
      const std::uint32_t l = unit(rng) < 0.85 ? by_dept[home][rng() % by_dept[home].size()]
                                               : static_cast<std::uint32_t>(rng() % kLecturers);
      const double service = unit(rng) < 0.4 ? 1.0 : 0.0;
      out.x.push_back(1.0);
      out.x.push_back(service);
      out.y.push_back(3.2 + 0.1 * service + bs[st] + bd[l] + bdept[lecturer_dept[l]] + 1.2 * normal(rng));
      out.s.push_back(st);
      out.d.push_back(l);
      out.dept.push_back(lecturer_dept[l]);
    }
  }
  out.n = out.y.size();
  out.n_s = kStudents;
  out.n_d = kLecturers;
  out.n_dept = kDepts;
  return out;
}

spec::ModelSpec survey_model(const Survey& d) {
  spec::ModelSpec model;
  model.re = spec::ReStructure{};
  model.re->primary_levels = d.n_s;
  model.re->extra_groupings = {spec::Grouping{{}, spec::Relation::Crossed, d.n_d},
                               spec::Grouping{{}, spec::Relation::Crossed, d.n_dept}};
  model.family = spec::Family::gaussian();
  return model;
}

lmm::LmmKernel survey_kernel(const Survey& d) {
  lmm::LmmKernel kernel = lmm::LmmKernel::for_layout(
      2, lmm::LmmGroupings::from_cluster_spec_ext(survey_model(d), d.n, {}, {}), lmm::Criterion::Reml);
  const std::vector<std::vector<std::uint32_t>> extra = {d.d, d.dept};
  kernel.fill_sparse(linalg::MatView{d.x.data(), d.n, 2, 2, 1}, d.s, extra, d.y, d.n, 2, std::nullopt);
  return kernel;
}

const std::vector<std::vector<double>> kThetas = {{0.27, 0.44, 0.07}, {0.9, 0.2, 0.6}, {0.05, 1.5, 0.3}};

std::vector<double> deviances(lmm::LmmKernel& kernel) {
  std::vector<double> out;
  for (const auto& t : kThetas) out.push_back(kernel.deviance(t));
  return out;
}

fit::Fit survey_fit(const Survey& d) {
  ids::GroupIds ids;
  ids.primary = d.s;
  ids.extra = {d.d, d.dept};
  fit::FitOptions options = fit::FitOptions::for_design(2);
  options.reml = fit::kRemlYes;
  options.satterthwaite = false;
  return fit::fit_warm(d.x, d.y, d.n, 2, survey_model(d), ids, std::nullopt, options);
}

TEST(SparseRoutes, DesignReachesEveryScatteredStep) {
  const Survey d = survey();
  lmm::LmmKernel kernel = survey_kernel(d);
  ASSERT_FALSE(kernel.is_dense()) << "the fit driver must take the sparse kernel too";
  const SparseLmmWorkspace& ws = kernel.sparse_workspace();
  ASSERT_TRUE(ws.tail.has_value());
  EXPECT_FALSE(ws.tail->downdate.dense) << "the downdate must run by column";
  const TailFactor& f = ws.tail->factor;
  EXPECT_GT(f.dense_from(), 0u) << "sparse columns before the dense block";
  EXPECT_GT(f.dim() - f.dense_from(), 128u) << "a dense block wider than one panel";
}

TEST(SparseRoutes, DeviancesAgreeAcrossRoutesAndRepeatBitForBit) {
  const Survey d = survey();
  std::vector<double> machine;
  for (const testing::Routes& r : testing::route_cases()) {
    SCOPED_TRACE(r.name);
    const testing::ForcedRoutes forced(r);
    lmm::LmmKernel kernel = survey_kernel(d);
    const std::vector<double> first = deviances(kernel);
    const std::vector<double> again = deviances(kernel);
    lmm::LmmKernel fresh = survey_kernel(d);
    const std::vector<double> rebuilt = deviances(fresh);
    for (std::size_t k = 0; k < first.size(); ++k) {
      ASSERT_TRUE(std::isfinite(first[k]));
      EXPECT_EQ(first[k], again[k]) << "theta " << k;
      EXPECT_EQ(first[k], rebuilt[k]) << "theta " << k;
    }
    // The dense routes sum in other orders (and fuse or not): a few units in the last place of
    // each pivot, summed over a thousand log pivots.
    testing::hold_against_machine(r, first, machine, 1e-11);
  }
}

TEST(SparseRoutes, WholeFitsAgreeAcrossRoutesAndRepeatBitForBit) {
  const Survey d = survey();
  testing::expect_fits_agree_across_routes([&] { return survey_fit(d); });
}

}  // namespace
}  // namespace veltra::sparse
