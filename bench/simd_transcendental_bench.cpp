// The engine's own exp, log, erfc and ln Phi kernels against loops of the system library over
// 10^6 values, on the path this machine takes and on the forced row form. Every loop works in
// place on blocks of 128 values copied from the arguments (as the family pass works on blocks
// in L1), so all pay the same copying. Counter: ns per value. bench/ln_phi_vs_scipy.py times
// scipy's log_ndtr on the same kind of arguments.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "simd_transcendental/simd_transcendental.h"

namespace {

namespace st = veltra::simd_transcendental;

constexpr std::size_t kValues = 1000000;

std::vector<double> uniform(double lo, double hi, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(kValues);
  for (double& x : v) x = u(rng);
  return v;
}

// Positive normal doubles, every binade alike.
std::vector<double> positive_normals(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(kValues);
  for (double& x : v) x = std::bit_cast<double>(((1 + rng() % 2046) << 52) | (rng() >> 12));
  return v;
}

void per_value(benchmark::State& state) {
  state.counters["ns/value"] = benchmark::Counter(
      static_cast<double>(kValues) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs body(block) on every block of 128 arguments (10^6 = 7812 blocks and one of 64), each
// copied into the same buffer; range(0) == 1 forces the row form, 2 the 2-lane form, 3 the 4-lane
// form.
template <typename Body>
void run(benchmark::State& state, const std::vector<double>& args, Body body) {
  std::array<double, 128> buf;
  st::force_row_form(state.range(0) == 1);
  st::force_two_lane_form(state.range(0) == 2);
  st::force_four_lane_form(state.range(0) == 3);
  for (auto _ : state) {
    for (std::size_t i = 0; i < args.size(); i += buf.size()) {
      const std::size_t n = std::min(buf.size(), args.size() - i);
      std::copy_n(args.begin() + static_cast<std::ptrdiff_t>(i), n, buf.begin());
      body(std::span<double>(buf.data(), n));
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
  }
  st::force_row_form(false);
  st::force_two_lane_form(false);
  st::force_four_lane_form(false);
  per_value(state);
}

void BM_GlibcExp(benchmark::State& state) {
  const auto args = uniform(-700, 700, 1);
  run(state, args, [](std::span<double> v) {
    for (double& x : v) x = std::exp(x);
  });
}
BENCHMARK(BM_GlibcExp)->Arg(0)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_ExpFill(benchmark::State& state) {
  const auto args = uniform(-700, 700, 1);
  run(state, args, [](std::span<double> v) { st::exp_fill(v); });
}
BENCHMARK(BM_ExpFill)->Arg(0)->Arg(3)->Arg(2)->Arg(1)->ArgName("route")->Unit(benchmark::kMillisecond);

void BM_GlibcLog(benchmark::State& state) {
  const auto args = positive_normals(2);
  run(state, args, [](std::span<double> v) {
    for (double& x : v) x = std::log(x);
  });
}
BENCHMARK(BM_GlibcLog)->Arg(0)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_LnPosFill(benchmark::State& state) {
  const auto args = positive_normals(2);
  run(state, args, [](std::span<double> v) { st::ln_pos_fill(v, v.size()); });
}
BENCHMARK(BM_LnPosFill)->Arg(0)->Arg(3)->Arg(2)->Arg(1)->ArgName("route")->Unit(benchmark::kMillisecond);

// log1p at the logit node sums' arguments t = p (e^x - 1), p <= 1/2: mostly in (-1/2, 3/2).
void BM_GlibcLog1p(benchmark::State& state) {
  const auto args = uniform(-0.45, 1.5, 5);
  run(state, args, [](std::span<double> v) {
    for (double& x : v) x = std::log1p(x);
  });
}
BENCHMARK(BM_GlibcLog1p)->Arg(0)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_Log1pFill(benchmark::State& state) {
  const auto args = uniform(-0.45, 1.5, 5);
  run(state, args, [](std::span<double> v) { st::log1p_fill(v, v.size()); });
}
BENCHMARK(BM_Log1pFill)->Arg(0)->Arg(3)->Arg(2)->Arg(1)->ArgName("route")->Unit(benchmark::kMillisecond);

// erfc at the probit rows' arguments, -eta/sqrt2 for eta in about [-8.5, 8.5].
void BM_ErfcCodyLoop(benchmark::State& state) {
  const auto args = uniform(-6, 6, 3);
  run(state, args, [](std::span<double> v) {
    for (double& x : v) x = st::erfc_cody(x);
  });
}
BENCHMARK(BM_ErfcCodyLoop)->Arg(0)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_GlibcErfc(benchmark::State& state) {
  const auto args = uniform(-6, 6, 3);
  run(state, args, [](std::span<double> v) {
    for (double& x : v) x = std::erfc(x);
  });
}
BENCHMARK(BM_GlibcErfc)->Arg(0)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_ErfcBlendFill(benchmark::State& state) {
  const auto args = uniform(-6, 6, 3);
  run(state, args, [](std::span<double> v) { st::erfc_blend_fill(v); });
}
BENCHMARK(BM_ErfcBlendFill)->Arg(0)->Arg(1)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_ScalarErfcBlendLoop(benchmark::State& state) {
  const auto args = uniform(-6, 6, 3);
  run(state, args, [](std::span<double> v) {
    for (double& x : v) x = st::scalar_erfc_blend(x);
  });
}
BENCHMARK(BM_ScalarErfcBlendLoop)->Arg(0)->Arg(1)->ArgName("row")->Unit(benchmark::kMillisecond);

void BM_LnPhiFill(benchmark::State& state) {
  const auto args = uniform(-37, 8, 4);
  std::array<double, 128> scratch;
  run(state, args, [&](std::span<double> v) { st::ln_phi_fill(v, v.size(), scratch); });
}
BENCHMARK(BM_LnPhiFill)->Arg(0)->Arg(1)->ArgName("row")->Unit(benchmark::kMillisecond);

}  // namespace
