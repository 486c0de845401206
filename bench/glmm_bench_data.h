// Shared set-up of the GLMM deviance benchmarks: a counting global operator new, so a benchmark
// can report heap allocations per evaluation, and the seeded one-factor GLMM generator of
// glmm_deviance_bench and glmm_profile_bench.
//
// The operator new / delete replacements are definitions: include this header from exactly one
// translation unit of each benchmark program.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "glmm/workspace/workspace.h"
#include "lmm/groupings.h"
#include "spec/model.h"

namespace glmm_bench {

inline std::atomic<std::uint64_t> g_allocations{0};

}  // namespace glmm_bench

void* operator new(std::size_t size) {
  glmm_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace glmm_bench {

// 100,000 rows in 2,000 groups, (1 | g) when q is 1 and (1 + x | g) when q is 2.
constexpr std::size_t kRows = 100000;
constexpr std::size_t kGroups = 2000;

struct OneFactorCase {
  const char* name;
  veltra::spec::Family family;
  std::size_t q;
  std::vector<double> theta;
  std::vector<double> beta;  // intercept, x
};

struct OneFactorData {
  Eigen::MatrixXd x;  // kRows x p, column-major: intercept, x, then the extra covariates
  std::vector<double> y;
  std::vector<std::uint32_t> g;
};

// Simulates the case's model with p - 2 further standard-normal covariates of effect 0.05
// (none when p is 2). Groups are assigned round-robin.
inline OneFactorData simulate(const OneFactorCase& c, std::size_t p) {
  OneFactorData d{Eigen::MatrixXd(kRows, p), std::vector<double>(kRows),
                  std::vector<std::uint32_t>(kRows)};
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> b0(kGroups), b1(kGroups);
  for (std::size_t k = 0; k < kGroups; ++k) {
    b0[k] = c.theta[0] * normal(rng);
    b1[k] = c.q == 2 ? c.theta[1] * b0[k] / c.theta[0] + c.theta[2] * normal(rng) : 0.0;
  }
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    d.g[i] = static_cast<std::uint32_t>(i % kGroups);
    d.x(r, 0) = 1.0;
    d.x(r, 1) = normal(rng);
    double eta = c.beta[0] + c.beta[1] * d.x(r, 1) + b0[d.g[i]] + b1[d.g[i]] * d.x(r, 1);
    for (std::size_t j = 2; j < p; ++j) {
      d.x(r, static_cast<Eigen::Index>(j)) = normal(rng);
      eta += 0.05 * d.x(r, static_cast<Eigen::Index>(j));
    }
    if (c.family.tag == veltra::spec::FamilyTag::Poisson) {
      d.y[i] = std::poisson_distribution<int>(std::exp(eta))(rng);
    } else {
      d.y[i] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-eta)))(rng) ? 1.0 : 0.0;
    }
  }
  return d;
}

// A blocked-layout workspace for the case's model on d, with d.x's columns as fixed effects and
// x as the slope column when q is 2.
inline veltra::glmm::workspace::GlmmWorkspace one_factor_workspace(const OneFactorCase& c,
                                                                   const OneFactorData& d) {
  using namespace veltra;
  lmm::ReShape shape;
  shape.primary_levels = kGroups;
  std::vector<std::size_t> slopes;
  if (c.q == 2) slopes.push_back(1);
  auto ws = glmm::workspace::GlmmWorkspace::from_groupings(
      lmm::LmmGroupings::from_shape(shape, kRows, slopes, {}), c.family.tag_code(),
      c.family.link_code(), static_cast<std::size_t>(d.x.cols()), kRows, 1,
      glmm::workspace::kLayoutBlocked);
  if (c.q == 2) ws.z_slopes.assign(d.x.col(1).data(), d.x.col(1).data() + kRows);
  return ws;
}

}  // namespace glmm_bench
