// The family pass over 10^6 rows with the working response wanted, against
//   Streaming/*        a loop over the same arrays that reads eta and y and writes mu, w and z
//                      with one addition each: what memory alone costs;
//   Libm*/*            plain row loops with the system exp, log1p and erfc computing the same
//                      outputs (mean, weight, working response, deviance sum);
//   Pass/<pair>/<path> simd_transcendental::family_pass, path 0 the machine's (2-lane where the
//                      processor has it), 1 the forced row form.
// DualPass/* runs scalar::family_pass over HyperDual<12> (and Dual<4> for scale) on 2^14 rows;
// its items per second are rows per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "dual/dual.h"
#include "scalar/family_pass.h"
#include "simd_transcendental/family_pass.h"
#include "simd_transcendental/simd_transcendental.h"
#include "spec/model.h"

namespace {

namespace st = veltra::simd_transcendental;
using veltra::spec::Family;

constexpr std::size_t kRows = 1'000'000;

const Family kLogit = Family::binomial(veltra::spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(veltra::spec::BinomialLink::Probit);
const Family kCloglog = Family::binomial(veltra::spec::BinomialLink::Cloglog);
const Family kPoisson = Family::poisson();
const Family kNegBin = Family::negative_binomial();

struct Data {
  std::vector<double> eta, y;
  double s = 0.0;  // sum of y eta, for the logit fast path
};

// Binomial: eta ~ N(0, 1.5^2), y ~ Bernoulli(logistic(eta)). Counts: eta ~ N(1, 1), y ~ Poisson
// with that mean.
const Data& data(bool counts) {
  static const Data binary = [] {
    Data d;
    std::mt19937_64 rng(20261008);
    std::normal_distribution<double> normal(0.0, 1.5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < kRows; ++i) {
      const double eta = normal(rng);
      d.eta.push_back(eta);
      d.y.push_back(unit(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0);
      d.s += d.y.back() * eta;
    }
    return d;
  }();
  static const Data count = [] {
    Data d;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(1.0, 1.0);
    for (std::size_t i = 0; i < kRows; ++i) {
      const double eta = normal(rng);
      d.eta.push_back(eta);
      d.y.push_back(static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng)));
    }
    return d;
  }();
  return counts ? count : binary;
}

struct Out {
  std::vector<double> mu = std::vector<double>(kRows), w = std::vector<double>(kRows),
                      z = std::vector<double>(kRows);
};

void rows_per_second(benchmark::State& state, std::size_t rows) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// ---------------------------------------------------------------- memory alone

void Streaming(benchmark::State& state) {
  const Data& d = data(false);
  Out o;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      o.mu[i] = d.eta[i] + 1.0;
      o.w[i] = d.y[i] + 1.0;
      o.z[i] = d.eta[i] + d.y[i];
    }
    benchmark::DoNotOptimize(o.z.data());
    benchmark::ClobberMemory();
  }
  rows_per_second(state, kRows);
}
BENCHMARK(Streaming)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- the system library

// The fast path's outputs: mu, w = max(mu (1 - mu), 1e-300), z, and 2 (sum softplus - s).
void LibmLogit(benchmark::State& state) {
  const Data& d = data(false);
  Out o;
  for (auto _ : state) {
    double softplus = 0.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      const double eta = d.eta[i];
      const double e = std::exp(-std::fabs(eta));
      const double mu = (eta >= 0.0 ? 1.0 : e) / (1.0 + e);
      const double w = std::max(mu * (1.0 - mu), 1e-300);
      o.mu[i] = mu;
      o.w[i] = w;
      o.z[i] = eta + (d.y[i] - mu) / w;
      softplus += (eta >= 0.0 ? eta : 0.0) + std::log1p(e);
    }
    benchmark::DoNotOptimize(2.0 * (softplus - d.s));
    benchmark::ClobberMemory();
  }
  rows_per_second(state, kRows);
}
BENCHMARK(LibmLogit)->Unit(benchmark::kMillisecond);

// mu = e^eta, w = mu, z = eta + (y - mu)/mu, deviance 2 [y ln(y/mu) - (y - mu)].
void LibmPoisson(benchmark::State& state) {
  const Data& d = data(true);
  Out o;
  for (auto _ : state) {
    double deviance = 0.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      const double eta = std::clamp(d.eta[i], -700.0, 700.0);
      const double y = d.y[i];
      const double mu = std::exp(eta);
      o.mu[i] = mu;
      o.w[i] = std::max(mu, 1e-300);
      o.z[i] = eta + (y - mu) / mu;
      const double t = y > 0.0 ? y * (y >= mu / 2.0 ? std::log1p((y - mu) / mu)
                                                     : std::log(y) - std::log(mu))
                               : 0.0;
      deviance += 2.0 * (t - (y - mu));
    }
    benchmark::DoNotOptimize(deviance);
    benchmark::ClobberMemory();
  }
  rows_per_second(state, kRows);
}
BENCHMARK(LibmPoisson)->Unit(benchmark::kMillisecond);

// mu = Phi(eta) held to [1e-12, 1 - 1e-12], w = phi^2/(mu (1 - mu)), z = eta + (y - mu)/phi,
// deviance -2 ln mu or -2 ln(1 - mu) for the 0/1 responses.
void LibmProbit(benchmark::State& state) {
  const Data& d = data(false);
  Out o;
  for (auto _ : state) {
    double deviance = 0.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      const double eta = d.eta[i];
      const double y = d.y[i];
      const double mu =
          std::clamp(0.5 * std::erfc(-0.7071067811865476 * eta), 1e-12, 0.999999999999);
      const double phi = 0.3989422804014327 * std::exp(-0.5 * eta * eta);
      o.mu[i] = mu;
      o.w[i] = std::max(phi * phi / (mu * (1.0 - mu)), 1e-300);
      o.z[i] = eta + (y - mu) / phi;
      deviance += -2.0 * (y > 0.5 ? std::log(mu) : std::log1p(-mu));
    }
    benchmark::DoNotOptimize(deviance);
    benchmark::ClobberMemory();
  }
  rows_per_second(state, kRows);
}
BENCHMARK(LibmProbit)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- the pass

void Pass(benchmark::State& state, Family fam, bool general, bool counts) {
  const Data& d = data(counts);
  std::vector<double> eta = d.eta;
  Out o;
  // 0: the machine's path, 1: the forced row form, 2: the forced 2-lane form, 3: the forced
  // 4-lane form.
  st::force_row_form(state.range(0) == 1);
  st::force_two_lane_form(state.range(0) == 2);
  st::force_four_lane_form(state.range(0) == 3);
  for (auto _ : state) {
    const st::FamilyPassResult r =
        st::family_pass(fam, eta, d.y, {}, 2.0, d.s, general, o.mu, o.w, o.z);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetLabel(state.range(0) == 1   ? "row form"
                 : state.range(0) == 2 ? "2-lane form (forced)"
                                       : st::path_description());
  st::force_row_form(false);
  st::force_two_lane_form(false);
  st::force_four_lane_form(false);
  rows_per_second(state, kRows);
}
#define VELTRA_PASS_BENCH(name, fam, general, counts) \
  BENCHMARK_CAPTURE(Pass, name, fam, general, counts)->Arg(0)->Arg(3)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)
VELTRA_PASS_BENCH(logit_fast, kLogit, false, false);
VELTRA_PASS_BENCH(logit_general, kLogit, true, false);
VELTRA_PASS_BENCH(probit, kProbit, true, false);
VELTRA_PASS_BENCH(cloglog, kCloglog, true, false);
VELTRA_PASS_BENCH(poisson, kPoisson, true, true);
VELTRA_PASS_BENCH(negative_binomial, kNegBin, true, true);

// ---------------------------------------------------------------- over dual numbers

constexpr std::size_t kDualRows = 1 << 14;

template <class T>
void DualPass(benchmark::State& state, Family fam, bool counts) {
  const Data& d = data(counts);
  std::vector<T> eta, mu(kDualRows), W(kDualRows);
  T s = veltra::scalar::constant<T>(0.0);
  for (std::size_t i = 0; i < kDualRows; ++i) {
    eta.push_back(veltra::scalar::variable<T>(d.eta[i], i % T::width));
    s += veltra::scalar::constant<T>(d.y[i]) * eta.back();
  }
  const std::span<const double> y(d.y.data(), kDualRows);
  for (auto _ : state) {
    const auto r = veltra::scalar::family_pass<T>(fam, eta, y, {}, 2.0, s, true, mu, W);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  rows_per_second(state, kDualRows);
}
void DualPass_HyperDual12(benchmark::State& state, Family fam, bool counts) {
  DualPass<veltra::dual::HyperDual<12>>(state, fam, counts);
}
void DualPass_Dual4(benchmark::State& state, Family fam, bool counts) {
  DualPass<veltra::dual::Dual<4>>(state, fam, counts);
}
BENCHMARK_CAPTURE(DualPass_HyperDual12, logit, kLogit, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DualPass_HyperDual12, poisson, kPoisson, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DualPass_Dual4, logit, kLogit, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DualPass_Dual4, poisson, kPoisson, true)->Unit(benchmark::kMillisecond);

}  // namespace
