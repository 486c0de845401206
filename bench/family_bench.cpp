// Per-row family formulas over 10^6 rows.
//
// ProbitScores/*: the probit score of every row, once through family::ProbitRows (densities
// 64 rows at a time with the 2-lane exponential) and once with std::exp per row; the rest of
// the arithmetic, the tail rows included, is the same, so the difference is what the window
// saves on the exponential. The argument is the spread of eta (see make_rows).
// RowScoreAndWeight/*: row_score plus observed_weight per row, for a few pairs and number
// types, to show the cost of the row formulas inlined into a pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "family/family.h"

namespace {

using veltra::family::ProbitRows;
using veltra::spec::Family;

constexpr std::size_t kRows = 1'000'000;

struct Rows {
  std::vector<double> eta, mu, y;
};

// Linear predictors N(0, sd^2): sd 1 leaves about one row in 10^4 in the tail (mu >= 0.9999 or
// <= 1e-12), sd 2 about one in 60, whose scores come from probit_side in both variants.
Rows make_rows(double sd) {
  const Family probit = Family::binomial(veltra::spec::BinomialLink::Probit);
  std::mt19937_64 rng(20261008);
  std::normal_distribution<double> normal(0.0, sd);
  std::bernoulli_distribution coin(0.4);
  Rows r;
  for (std::size_t i = 0; i < kRows; ++i) {
    const double eta = normal(rng);
    r.eta.push_back(eta);
    r.mu.push_back(veltra::family::link_inv(probit, eta));
    r.y.push_back(coin(rng) ? 1.0 : 0.0);
  }
  return r;
}

const Rows& probit_rows(std::int64_t sd) {
  static const Rows narrow = make_rows(1.0), wide = make_rows(2.0);
  return sd == 1 ? narrow : wide;
}

// Each score is written to its row, as the scatter steps of the passes do.
void ProbitScores_Window(benchmark::State& state) {
  const Rows& r = probit_rows(state.range(0));
  std::vector<double> out(kRows);
  for (auto _ : state) {
    ProbitRows rows(r.eta, r.mu);
    for (std::size_t i = 0; i < kRows; ++i) out[i] = rows.score(i, r.y[i], 1.0);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(ProbitScores_Window)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void ProbitScores_StdExp(benchmark::State& state) {
  const Rows& r = probit_rows(state.range(0));
  std::vector<double> out(kRows);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      const double mu = r.mu[i], eta = r.eta[i], y = r.y[i];
      if (mu > 1e-12 && mu < 0.9999) {
        const double phi = std::exp(eta * (eta * -0.5)) * 0.3989422804014327;
        out[i] = (y - mu) * (1.0 * phi) / (mu * (1.0 - mu));
      } else {
        out[i] = y * veltra::family::probit_side(eta)[1] -
                 (1.0 - y) * veltra::family::probit_side(-eta)[1];
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(ProbitScores_StdExp)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

template <class T>
void RowScoreAndWeight(benchmark::State& state, Family fam) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<T> eta, mu, W;
  std::vector<double> y;
  for (std::size_t i = 0; i < kRows; ++i) {
    const T e = veltra::scalar::variable<T>(normal(rng), 0);
    eta.push_back(e);
    mu.push_back(veltra::family::link_inv(fam, e));
    W.push_back(veltra::family::irls_weight_and_resid(fam, 1.5, 1.0, e).w);
    y.push_back(std::floor(2.0 * std::fabs(normal(rng))));
  }
  if (fam.tag == veltra::spec::FamilyTag::Binomial) {
    for (double& v : y) v = v > 0 ? 1.0 : 0.0;
  }
  for (auto _ : state) {
    T sum = veltra::scalar::constant<T>(0.0);
    for (std::size_t i = 0; i < kRows; ++i) {
      sum += veltra::family::row_score(fam, 1.5, y[i], 1.0, eta[i], mu[i]);
      sum += veltra::family::observed_weight(fam, 1.5, y[i], 1.0, eta[i], mu[i], W[i]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

const Family kLogit = Family::binomial(veltra::spec::BinomialLink::Logit);
const Family kProbit = Family::binomial(veltra::spec::BinomialLink::Probit);
const Family kNegBin = Family::negative_binomial();
void RowScoreAndWeight_Double(benchmark::State& state, Family fam) {
  RowScoreAndWeight<double>(state, fam);
}
void RowScoreAndWeight_Dual4(benchmark::State& state, Family fam) {
  RowScoreAndWeight<veltra::dual::Dual<4>>(state, fam);
}
void RowScoreAndWeight_HyperDual4(benchmark::State& state, Family fam) {
  RowScoreAndWeight<veltra::dual::HyperDual<4>>(state, fam);
}
BENCHMARK_CAPTURE(RowScoreAndWeight_Double, logit, kLogit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowScoreAndWeight_Double, probit, kProbit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowScoreAndWeight_Double, negbin, kNegBin)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowScoreAndWeight_Dual4, negbin, kNegBin)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowScoreAndWeight_HyperDual4, negbin, kNegBin)->Unit(benchmark::kMillisecond);

}  // namespace
