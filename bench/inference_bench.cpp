// Per-term test costs: one Wald chi-square row and one multi-row Satterthwaite F row, on
// coefficient counts typical of a factor-heavy model.
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <random>
#include <vector>

#include "inference/contest.h"
#include "inference/evd.h"
#include "inference/wald.h"
#include "linalg/view.h"

namespace {

// Returns B * B' / n for an n x (n + 2) matrix B of standard normal draws. The two extra columns
// keep the product positive definite with probability one. The same seed and n give the same
// matrix on each call, so runs are comparable.
Eigen::MatrixXd random_spd(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z;
  Eigen::MatrixXd b(n, n + 2);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n + 2; ++j) b(i, j) = z(gen);
  }
  return b * b.transpose() / n;
}

void BM_WaldChisq(benchmark::State& state) {
  const auto p = static_cast<int>(state.range(0));
  const auto rows = static_cast<std::size_t>(state.range(1));
  const Eigen::MatrixXd v = random_spd(p, 1);
  std::vector<std::vector<double>> vcov(static_cast<std::size_t>(p));
  for (int i = 0; i < p; ++i)
    vcov[static_cast<std::size_t>(i)].assign(v.row(i).begin(), v.row(i).end());
  const std::vector<double> beta(static_cast<std::size_t>(p), 0.3);
  const std::vector<bool> aliased(static_cast<std::size_t>(p), false);
  std::vector<double> l(rows * static_cast<std::size_t>(p), 0.0);
  // Row-major contrast matrix: row r tests coefficient r + 1 alone, leaving out coefficient 0.
  // With p = 10 and rows = 3 the ones land at 1, 12 and 23. This needs rows < p, or the last write
  // falls outside its row.
  for (std::size_t r = 0; r < rows; ++r) l[r * static_cast<std::size_t>(p) + r + 1] = 1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(veltra::inference::wald::wald_chisq(beta, aliased, vcov, l, rows));
  }
}
// The argument pairs are (coefficients, contrast rows).
BENCHMARK(BM_WaldChisq)->Args({10, 3})->Args({40, 8});

void BM_ContestMd(benchmark::State& state) {
  const auto k = static_cast<int>(state.range(0));
  const auto q = static_cast<int>(state.range(1));
  const Eigen::MatrixXd v = random_spd(k, 2);
  const Eigen::VectorXd beta = Eigen::VectorXd::Constant(k, 0.3);
  const Eigen::MatrixXd a = random_spd(4, 3);
  std::vector<Eigen::MatrixXd> jac;
  // Four k x k matrices to go with the 4 x 4 matrix above; seeds 10 to 13 make them differ from
  // each other and from v.
  for (unsigned m = 0; m < 4; ++m) jac.push_back(random_spd(k, 10 + m));
  const veltra::inference::contest::View view{beta, v, a, jac};
  Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(q, k);
  // Same contrasts as in the Wald case, so q must stay below k.
  for (int r = 0; r < q; ++r) rows(r, r + 1) = 1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(veltra::inference::contest::contest_md(view, rows));
  }
}
BENCHMARK(BM_ContestMd)->Args({10, 3})->Args({40, 8});

void BM_PsdPseudoInverse(benchmark::State& state) {
  // Full rank by construction, so rank-deficient input is not timed here.
  const Eigen::MatrixXd a = random_spd(static_cast<int>(state.range(0)), 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        veltra::inference::evd::psd_pseudo_inverse(veltra::linalg::view_of(a)));
  }
}
BENCHMARK(BM_PsdPseudoInverse)->Arg(4)->Arg(40);

}  // namespace
