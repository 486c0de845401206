// Laplace deviance evaluations of the crossed Poisson slope model y ~ x + (1 + x | g) + (1 + x | h)
// in the packed-row layout (sparse form): 5,000 rows with 100 x 60 levels (320 modes) and
// 20,000 rows with 200 x 100 levels (600 modes), the designs of bench/glmm_vs_r.R simulated
// here with a seeded generator; and of the crossed intercept model y ~ x + (1 | g) + (1 | h) on
// 5,000 rows with 520 x 560 levels drawn at random (1,080 modes, the sparse factor with a dense
// trailing block; bench/glmm_vs_r.R's crossed_int shape). Each iteration evaluates at theta and
// at theta scaled by 1.01 in turn, each solve starting from the mode the previous one left, with
// the fixed effects held (Plain) or profiled (Profile). Counters: evaluations per second, heap
// allocations per evaluation (operator new; the solve takes nothing from malloc either, see
// tests/cpp/glmm/allocation_test.cpp) and numeric factorisations of the system per evaluation.
//   BM_PackedCrossedIntFit: the whole crossed-intercept fit as a Python fit(...) call runs it
//     (wald_se "hessian", anova_test "auto", no Satterthwaite), on the rows bench/glmm_vs_r.R
//     writes to $VELTRA_GLMM_BENCH_DIR/crossed_int.csv when present, else on this file's
//     random-levels design. Counters: log-likelihood, evaluations.
// VELTRA_BENCH_ROUTES=narrow runs everything on the routes of a machine without AVX-512
// (bench_routes.h). Measured on Zen 4 with AVX-512 (medians of 2 x 5 repetitions on an idle
// machine), with the whole 520-wide tail factored densely: crossed intercepts 3.2 ms an evaluation
// held on the machine's routes, 5.2 ms on the narrow ones (four fifths of it the dense tail's
// factorisation); the whole fit on glmm_vs_r.R's rows 0.43 s and 0.71 s, glmmTMB 0.87 s
// (OpenBLAS, one thread). On an Intel Xeon with AVX-512 (8 cores loaded by other tenants, medians
// of 3, pinned to one core), the same build: an evaluation 4.8 ms and 6.5-7.0 ms; the whole fit
// 0.63-0.67 s and 0.89 s, glmmTMB 1.40 s and glmer 4.39 s in the same run (glmmTMB 2.1-2.2x on
// the machine's routes, 1.56x on the narrow ones). Of that narrow fit, about three quarters is the
// tail's factorisation; the likelihood-ratio table's refit of the model without x takes 38% of
// the fit and the standard errors' Hessian 21%.
// With the tail's modes of few neighbours eliminated one at a time before its dense block (56 of
// the 520, leaving a 464-wide block: 1.68e7 multiply-adds and 1.0e5 scattered updates against
// 2.34e7), on the same Xeon, nine rounds of glmm_vs_r.R each followed by this fit on both routes:
// an evaluation 5.4-5.8 ms narrow; the whole fit 741-835 ms narrow (median 777) and 564-823 ms on
// the machine's routes (median 606), glmmTMB 1.52-1.79 s (median 1.59): 2.0x narrow (1.94-2.33x
// by round), 2.6x on the machine's routes.
// The narrow fit runs 615 factorisations of the dense block (462 wide on glmm_vs_r.R's rows; 125
// inner solves of 3-10 factorisations each), which take about two thirds of it. With the 4-lane
// block's depth loop unrolled and its software prefetches dropped (the factorisation 0.70 ms
// instead of 0.75), on the same Xeon, seven rounds of glmm_vs_r.R's crossed_int case (glmer and
// glmmTMB, 3 repetitions; the engine's Python call left out) each followed by this fit before
// and after on both routes (3 repetitions each): narrow 660-715 ms (median 675) against 684-727
// ms (697) before; the machine's routes 529-959 ms (539) against 530-669 ms (540); glmmTMB
// 1.35-1.47 s (median 1.38): 2.04x narrow (1.98x before), 2.56x on the machine's routes.
// With the sparse form's Newton steps solving with the factor in hand while every working weight
// stays within 0.1% of its value at that factor's point, on the same Xeon (load 4-5, core 5, five
// rounds interleaved with the tree before, medians): factorisations per evaluation 5.0 -> 3.0
// held and 6.0 -> 4.0 profiled on every design; an evaluation, machine's routes (narrow ones):
// 5k 1.51 -> 1.14 ms (1.54 -> 1.17) held, 2.59 -> 1.99 (2.64 -> 2.02) profiled; 20k 6.32 -> 4.75
// (6.85 -> 5.08), 10.4 -> 8.13 (11.2 -> 8.53); crossed intercepts 4.16 -> 2.80 (5.50 -> 3.53),
// 6.11 -> 4.40 (7.72 -> 5.34); the whole fit on glmm_vs_r.R's rows 550 -> 369 ms (700 -> 449 ms),
// the same 53 evaluations, log-likelihood within 1.3e-15 relative, estimates within 2.1e-9.
// With both changes together, the module built without exported engine functions, four rounds
// on one core of the same Xeon (load 4-8), each glmmTMB's fit (3 repetitions, OpenBLAS, one
// thread) then this fit on each route (3 repetitions): narrow 382-385 ms, the machine's routes
// 320-323 ms, glmmTMB 1.28-1.56 s (median 1.31 s): 3.4x narrow, 4.1x on the machine's routes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bench_routes.h"
#include "glmm_bench_data.h"
#include "glmm/deviance/laplace.h"
#include "glmm/pirls/packed.h"
#include "orchestrate/run.h"

namespace {

using namespace veltra;
using glmm_bench::g_allocations;
namespace workspace = veltra::glmm::workspace;
namespace deviance = veltra::glmm::deviance;

struct Problem {
  Eigen::MatrixXd x;
  std::vector<double> y;
  std::vector<std::uint32_t> g;
  std::vector<std::vector<std::uint32_t>> h;  // the second grouping's codes
  workspace::GlmmWorkspace ws;
  std::vector<double> theta;

  // q = 2: random intercepts and slopes of x on both groupings; q = 1: intercepts only.
  static workspace::GlmmWorkspace make(std::size_t n, std::size_t groups, std::size_t levels,
                                       std::size_t q) {
    lmm::ReShape shape;
    shape.primary_levels = static_cast<std::uint32_t>(groups);
    shape.extra.push_back({q - 1, 0, static_cast<std::uint32_t>(levels)});
    const std::vector<std::size_t> slope = q == 2 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{};
    const std::vector<std::vector<std::size_t>> extra{slope};
    return workspace::GlmmWorkspace::from_groupings(
        lmm::LmmGroupings::from_shape(shape, n, slope, extra), spec::Family::poisson().tag_code(),
        spec::Family::poisson().link_code(), 2, n, 1, workspace::kLayoutPacked);
  }

  // random: codes drawn at random (every level at least once), else the regular crossing.
  Problem(std::size_t n, std::size_t groups, std::size_t levels, std::size_t q, bool random)
      : x(static_cast<Eigen::Index>(n), 2), y(n), g(n), h(1, std::vector<std::uint32_t>(n)),
        ws(make(n, groups, levels, q)) {
    std::mt19937_64 rng(31003);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> bg(2 * groups), bh(2 * levels), slopes;
    for (std::size_t k = 0; k < groups; ++k) {
      const double z0 = normal(rng), z1 = normal(rng);
      bg[2 * k] = 0.5 * z0;
      bg[2 * k + 1] = q == 2 ? -0.1 * z0 + 0.25 * z1 : 0.0;
    }
    for (std::size_t k = 0; k < levels; ++k) {
      const double z0 = normal(rng), z1 = normal(rng);
      bh[2 * k] = 0.4 * z0;
      bh[2 * k + 1] = q == 2 ? 0.1 * z0 + 0.2 * z1 : 0.0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto r = static_cast<Eigen::Index>(i);
      if (random) {
        g[i] = static_cast<std::uint32_t>(i < groups ? i : rng() % groups);
        h[0][i] = static_cast<std::uint32_t>(i < levels ? (i * 3) % levels : rng() % levels);
      } else {
        g[i] = static_cast<std::uint32_t>(i % groups);
        h[0][i] = static_cast<std::uint32_t>((i * 7 + i / groups) % levels);
      }
      const double xi = normal(rng);
      x(r, 0) = 1.0;
      x(r, 1) = xi;
      if (q == 2) slopes.insert(slopes.end(), {xi, xi});
      const double eta = 0.3 + 0.4 * xi + bg[2 * g[i]] + bg[2 * g[i] + 1] * xi +
                         bh[2 * h[0][i]] + bh[2 * h[0][i] + 1] * xi;
      y[i] = std::poisson_distribution<int>(std::exp(eta))(rng);
    }
    ws.z_slopes = slopes;
    glmm::pirls::packed::build_packed_layout(ws.packed, ws.groupings, g, h, n);
    theta = q == 2 ? std::vector<double>{0.5, -0.1, 0.25, 0.4, 0.1, 0.2} : std::vector<double>{0.5, 0.4};
  }
};

void run(benchmark::State& state, std::size_t n, std::size_t groups, std::size_t levels,
         std::uint8_t mode, std::size_t q = 2, bool random = false) {
  Problem pb(n, groups, levels, q, random);
  const deviance::DevianceData data = deviance::deviance_data(pb.ws, linalg::view_of(pb.x), pb.y, pb.g);
  const std::vector<double>& theta = pb.theta;
  std::vector<double> scaled = theta;
  for (double& v : scaled) v *= 1.01;
  std::vector<double> at(theta), at_scaled(scaled);
  for (double b : {0.3, 0.4}) {
    at.push_back(b);
    at_scaled.push_back(b);
  }
  benchmark::DoNotOptimize(deviance::laplace_deviance(pb.ws, data, at, mode));
  std::uint64_t evaluations = 0;
  const std::uint64_t before = g_allocations.load();
  const std::size_t factored = pb.ws.packed.sparse ? pb.ws.packed.sparse->factorisations : 0;
  bool flip = false;
  for (auto _ : state) {
    pb.ws.beta[0] = 0.3;
    pb.ws.beta[1] = 0.4;
    benchmark::DoNotOptimize(deviance::laplace_deviance(pb.ws, data, flip ? at_scaled : at, mode));
    flip = !flip;
    ++evaluations;
  }
  state.counters["evals_per_s"] = benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
  state.counters["allocs_per_eval"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(evaluations);
  if (pb.ws.packed.sparse) {
    state.counters["factorisations_per_eval"] =
        static_cast<double>(pb.ws.packed.sparse->factorisations - factored) / static_cast<double>(evaluations);
  }
}

void BM_Packed5k_Plain(benchmark::State& s) { run(s, 5000, 100, 60, 0); }
void BM_Packed5k_Profile(benchmark::State& s) { run(s, 5000, 100, 60, 1); }
void BM_Packed20k_Plain(benchmark::State& s) { run(s, 20000, 200, 100, 0); }
void BM_Packed20k_Profile(benchmark::State& s) { run(s, 20000, 200, 100, 1); }
void BM_PackedCrossedInt_Plain(benchmark::State& s) { run(s, 5000, 520, 560, 0, 1, true); }
void BM_PackedCrossedInt_Profile(benchmark::State& s) { run(s, 5000, 520, 560, 1, 1, true); }

// The crossed-intercept rows: y, x, g, h from the CSV bench/glmm_vs_r.R writes, else the
// random-levels design above.
orchestrate::NumericColumnMap crossed_int_columns() {
  std::vector<double> y, x, g, h;
  if (const char* dir = std::getenv("VELTRA_GLMM_BENCH_DIR")) {
    std::ifstream in(std::string(dir) + "/crossed_int.csv");
    std::string line;
    if (in && std::getline(in, line) && line == "y,x,g,h") {
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string f[4];
        for (auto& v : f) std::getline(row, v, ',');
        y.push_back(std::stod(f[0]));
        x.push_back(std::stod(f[1]));
        g.push_back(std::stod(f[2]));
        h.push_back(std::stod(f[3]));
      }
    }
  }
  if (y.empty()) {
    Problem pb(5000, 520, 560, 1, true);
    for (std::size_t i = 0; i < pb.y.size(); ++i) {
      y.push_back(pb.y[i]);
      x.push_back(pb.x(static_cast<Eigen::Index>(i), 1));
      g.push_back(pb.g[i]);
      h.push_back(pb.h[0][i]);
    }
  }
  return {{"y", y}, {"x", x}, {"g", g}, {"h", h}};
}

void BM_PackedCrossedIntFit(benchmark::State& state) {
  orchestrate::FitRequest req;
  req.formula = "y ~ x + (1 | g) + (1 | h)";
  req.numeric_columns = crossed_int_columns();
  req.family = "poisson";
  req.link = "log";
  req.wald_se = "hessian";
  req.satterthwaite = false;
  double loglik = 0.0, evals = 0.0;
  for (auto _ : state) {
    auto r = orchestrate::run_fit(req);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    loglik = r->loglik;
    evals = static_cast<double>(r->n_eval);
  }
  state.counters["loglik"] = loglik;
  state.counters["n_eval"] = evals;
}

BENCHMARK(BM_Packed5k_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Packed5k_Profile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Packed20k_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Packed20k_Profile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedCrossedInt_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedCrossedInt_Profile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedCrossedIntFit)->Unit(benchmark::kMillisecond);

}  // namespace
