// Cost of one p-value or quantile from ostrel, averaged over realistic argument mixes:
// t statistics 0.05 .. 12 on 3 .. 5000 (fractional, Satterthwaite-like) degrees of freedom,
// F statistics 0.1 .. 40 on (1 .. 8, 5 .. 5000) degrees of freedom.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ostrel/dist/continuous.h"

namespace {

namespace dc = ostrel::dist::continuous;

// The t grid leaves df2 at 0, and the t benchmarks do not read it.
struct Arg {
  double df1, df2, x;
};

// A deterministic spread of arguments (no allocation inside the timed loop).
std::vector<Arg> t_args() {
  std::vector<Arg> v;
  for (int i = 0; i < 64; ++i) {
    // Geometric spacing from 3.37 to 5000.37, so small degrees of freedom are covered as densely
    // as large ones on a log scale.
    const double df = 3.0 * std::pow(5000.0 / 3.0, i / 63.0) + 0.37;
    // The x values run from 0.05 to 12. The grid has 64 * 16 = 1024 entries, and the benchmarks'
    // index masks need that power of two.
    for (int j = 0; j < 16; ++j) v.push_back({df, 0.0, 0.05 * std::pow(240.0, j / 15.0)});
  }
  return v;
}

std::vector<Arg> f_args() {
  std::vector<Arg> v;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 8; ++k) {
      const double d2 = 5.0 * std::pow(1000.0, k / 7.0) + 0.41;
      // Here 8 * 8 * 16 again makes 1024 entries, so a change to any loop bound must keep the
      // product a power of two.
      for (int j = 0; j < 16; ++j) v.push_back({1.0 + i, d2, 0.1 * std::pow(400.0, j / 15.0)});
    }
  }
  return v;
}

void BM_t_two_sided_p(benchmark::State& state) {
  const std::vector<Arg> args = t_args();
  std::size_t i = 0;
  for (auto _ : state) {
    // Masking with 1023 wraps the index without a division: call 1024 returns to entry 0.
    const Arg& a = args[i++ & (args.size() - 1)];
    benchmark::DoNotOptimize(std::fmin(2.0 * dc::StudentT{a.df1}.sf(a.x), 1.0));
  }
}
BENCHMARK(BM_t_two_sided_p);

void BM_f_p(benchmark::State& state) {
  const std::vector<Arg> args = f_args();
  std::size_t i = 0;
  for (auto _ : state) {
    const Arg& a = args[i++ & (args.size() - 1)];
    benchmark::DoNotOptimize(dc::FisherF{a.df1, a.df2}.cdf_sf(a.x).sf);
  }
}
BENCHMARK(BM_f_p);

void BM_chisq_p(benchmark::State& state) {
  const std::vector<Arg> args = f_args();
  std::size_t i = 0;
  for (auto _ : state) {
    const Arg& a = args[i++ & (args.size() - 1)];
    // A chi-square with k degrees of freedom is a gamma with shape k/2 and rate 1/2, so df1 = 3
    // gives shape 1.5. df2 plays no part.
    benchmark::DoNotOptimize(dc::Gamma{0.5 * a.df1, 0.5}.sf(a.x));
  }
}
BENCHMARK(BM_chisq_p);

void BM_t_quantile_95(benchmark::State& state) {
  const std::vector<Arg> args = t_args();
  std::size_t i = 0;
  for (auto _ : state) {
    // The stride of 16 skips the x values, which a quantile does not need, and visits each of the
    // 64 degrees of freedom once before wrapping.
    const Arg& a = args[(i++ * 16) & (args.size() - 1)];
    benchmark::DoNotOptimize(dc::StudentT::solve_tail(a.df1, 0.025));
  }
}
BENCHMARK(BM_t_quantile_95);

}  // namespace
