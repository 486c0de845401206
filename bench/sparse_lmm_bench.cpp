// Linear mixed model with three crossed random intercepts, REML, shaped like a university
// teaching-evaluation survey: about 73,000 ratings, students (about 3,000 levels, the primary
// grouping), lecturers (about 1,100) and departments (14), and a two-level fixed factor (service
// lecture or not):  y ~ service + (1 | s) + (1 | d) + (1 | dept).
//   BM_SparseLmmSurvey: one whole fit per iteration through the fit entry: validation, the
//     sparse workspace (pattern, ordering and symbolic factorisation of the lecturer/department
//     tail, the values), BOBYQA, estimates and random effects. Counters: deviance evaluations,
//     the REML deviance (for the comparison script) and the peak resident memory of the process
//     before and after the fits; with the data directory set, the deviance is also written there
//     in full precision (veltra_deviance.txt).
//   BM_SparseLmmSurveyDeviance: one deviance evaluation, the cost per optimizer step. Counters:
//     the tail's dimension, its first dense column and the entries of its factor.
//   BM_SparseLmmSurveyDowndate: the tail's column downdate alone (S22 -= sum_c W~_c'W~_c from
//     the W~ rows one evaluation left), repeated on the same values. Counters: the products it
//     forms (pairs) and the nanoseconds per pair (ns_per_pair, printed with an "s" suffix).
//   BM_SparseLmmSurveyBuild: the workspace alone.
//
// Measured on lme4's InstEval (AMD EPYC Zen 4 with AVX-512, an 8-core machine shared with other
// builds; medians of 3 x 5 repetitions at a quiet moment, wall and CPU time alike):
//   one evaluation  5.1 ms on the machine's routes, 4.3 ms with the scalar gather/scatter loops
//                   and the 8-lane dense route, 5.6 ms with the scalar loops and the 4-lane dense
//                   route (what a machine with AVX2 but no AVX-512 takes);
//   the downdate    1.83 million pairs: 1.05 ns a pair by 8-lane gather/scatter, 0.77 ns by the
//                   scalar loop (on this core the scatter instruction is the slower way);
//   the whole fit   0.735 s (machine's routes), 0.805 s (narrow routes); lmer 3.2 s with
//                   OpenBLAS on one thread (about 11 s with R's reference BLAS).
// On an Intel Xeon with AVX-512 (2.6 GHz nominal, 8 cores shared with two builds; medians of
// 5 repetitions pinned to one core, the fits timed by bench/sparse_lmm_vs_lme4.R, two runs each):
//   one evaluation  7.10 ms on the machine's routes, 8.19 ms on the narrow ones (1.15x);
//   the downdate    1.10 ns a pair by gather/scatter, 1.06 ns by the scalar loop;
//   the whole fit   1.01-1.04 s (machine's routes) against lmer 5.6-6.0 s in the same run
//                   (5.4-5.9x); 1.14-1.19 s (narrow routes) against 5.7-5.9 s (4.9-5.0x).
//
// VELTRA_BENCH_ROUTES=narrow runs everything on the routes of a machine without AVX-512
// (bench_routes.h), so that both figures come from one build.
//
// The data come from $VELTRA_SPARSE_BENCH_DIR/survey.bin when present (columns y, service, s, d,
// dept as doubles, one column after another), as bench/sparse_lmm_vs_lme4.R writes them;
// otherwise from a seeded generator of the same shape.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_routes.h"
#include "fit/fit.h"
#include "linalg/view.h"
#include "lmm/groupings.h"
#include "lmm/lmm_kernel.h"
#include "sparse/schur.h"
#include "sparse/workspace.h"

namespace {

using namespace veltra;

struct Survey {
  std::size_t n = 0;
  std::vector<double> x;  // n x 2 row-major: intercept, service
  std::vector<double> y;
  std::vector<std::uint32_t> s, d, dept;
  std::uint32_t n_s = 0, n_d = 0, n_dept = 0;
};

std::uint32_t levels_of(const std::vector<std::uint32_t>& codes) {
  std::uint32_t m = 0;
  for (std::uint32_t c : codes) m = std::max(m, c + 1);
  return m;
}

// Students rate lecturers mostly of their home department; each lecturer belongs to one
// department, the rating's department is the lecturer's.
Survey generate() {
  constexpr std::uint32_t kStudents = 2972, kLecturers = 1128, kDepts = 14;
  std::mt19937_64 rng(20261212);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::poisson_distribution<int> ratings(24.7);
  std::vector<std::uint32_t> lecturer_dept(kLecturers);
  std::vector<std::vector<std::uint32_t>> by_dept(kDepts);
  for (std::uint32_t l = 0; l < kLecturers; ++l) {
    lecturer_dept[l] = static_cast<std::uint32_t>(rng() % kDepts);
    by_dept[lecturer_dept[l]].push_back(l);
  }
  std::vector<double> bs(kStudents), bd(kLecturers), bdept(kDepts);
  for (auto& v : bs) v = 0.32 * normal(rng);
  for (auto& v : bd) v = 0.52 * normal(rng);
  for (auto& v : bdept) v = 0.08 * normal(rng);
  Survey out;
  for (std::uint32_t st = 0; st < kStudents; ++st) {
    const auto home = static_cast<std::uint32_t>(rng() % kDepts);
    const int k = std::max(1, ratings(rng));
    for (int r = 0; r < k; ++r) {
      std::uint32_t l = 0;
      if (unit(rng) < 0.9 && !by_dept[home].empty()) {
        l = by_dept[home][rng() % by_dept[home].size()];
      } else {
        l = static_cast<std::uint32_t>(rng() % kLecturers);
      }
      const double service = unit(rng) < 0.4 ? 1.0 : 0.0;
      out.x.push_back(1.0);
      out.x.push_back(service);
      out.y.push_back(3.2 + 0.1 * service + bs[st] + bd[l] + bdept[lecturer_dept[l]] +
                      1.18 * normal(rng));
      out.s.push_back(st);
      out.d.push_back(l);
      out.dept.push_back(lecturer_dept[l]);
    }
  }
  out.n = out.y.size();
  return out;
}

Survey load_or_generate() {
  if (const char* dir = std::getenv("VELTRA_SPARSE_BENCH_DIR")) {
    std::ifstream in(std::string(dir) + "/survey.bin", std::ios::binary | std::ios::ate);
    if (in) {
      const auto bytes = static_cast<std::size_t>(in.tellg());
      const std::size_t n = bytes / (5 * sizeof(double));
      std::vector<double> raw(5 * n);
      in.seekg(0);
      in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(bytes));
      if (in && n > 0) {
        Survey out;
        out.n = n;
        for (std::size_t i = 0; i < n; ++i) {
          out.y.push_back(raw[i]);
          out.x.push_back(1.0);
          out.x.push_back(raw[n + i]);
          out.s.push_back(static_cast<std::uint32_t>(raw[2 * n + i]));
          out.d.push_back(static_cast<std::uint32_t>(raw[3 * n + i]));
          out.dept.push_back(static_cast<std::uint32_t>(raw[4 * n + i]));
        }
        return out;
      }
    }
  }
  return generate();
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const Survey& survey() {
  static const Survey data = [] {
    Survey d = load_or_generate();
    d.n_s = levels_of(d.s);
    d.n_d = levels_of(d.d);
    d.n_dept = levels_of(d.dept);
    return d;
  }();
  return data;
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

// The REML kernel on the survey rows, its sparse layout built.
lmm::LmmKernel survey_kernel(const Survey& d) {
  lmm::LmmKernel kernel = lmm::LmmKernel::for_layout(
      2, lmm::LmmGroupings::from_cluster_spec_ext(survey_model(d), d.n, {}, {}),
      lmm::Criterion::Reml);
  const std::vector<std::vector<std::uint32_t>> extra = {d.d, d.dept};
  kernel.fill_sparse(linalg::MatView{d.x.data(), d.n, 2, 2, 1}, d.s, extra, d.y, d.n, 2,
                     std::nullopt);
  return kernel;
}

// One REML deviance evaluation near the optimum (the cost per optimizer step, free of the
// evaluation count, which rounding can move by tens either way).
void BM_SparseLmmSurveyDeviance(benchmark::State& state) {
  const Survey& d = survey();
  lmm::LmmKernel kernel = survey_kernel(d);
  const std::vector<double> theta = {0.27, 0.44, 0.07};
  double dev = 0.0;
  for (auto _ : state) {
    dev = kernel.deviance(theta);
    benchmark::DoNotOptimize(dev);
  }
  state.counters["deviance"] = dev;
  const auto& ws = kernel.sparse_workspace();
  if (ws.tail) {
    state.counters["tail_dim"] = static_cast<double>(ws.tail->factor.dim());
    state.counters["dense_from"] = static_cast<double>(ws.tail->factor.dense_from());
    state.counters["factor_nnz"] = static_cast<double>(ws.tail->factor.factor_nnz());
  }
}
BENCHMARK(BM_SparseLmmSurveyDeviance)->Unit(benchmark::kMillisecond);

// The column downdate alone, on the W~ rows of one evaluation near the optimum.
void BM_SparseLmmSurveyDowndate(benchmark::State& state) {
  const Survey& d = survey();
  lmm::LmmKernel kernel = survey_kernel(d);
  benchmark::DoNotOptimize(kernel.deviance(std::vector<double>{0.27, 0.44, 0.07}));
  sparse::SparseLmmWorkspace& ws = kernel.sparse_workspace();
  if (!ws.tail || ws.tail->downdate.dense) {
    state.SkipWithError("the tail is not downdated by column");
    return;
  }
  double pairs = 0.0;
  for (const auto& [from, end] : ws.tail->downdate.col_runs) pairs += static_cast<double>(end - from);
  for (auto _ : state) {
    sparse::sparse_tail_column_downdate(*ws.tail, ws.d);
    benchmark::ClobberMemory();
  }
  state.counters["pairs"] = pairs;
  state.counters["ns_per_pair"] = benchmark::Counter(
      pairs * static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SparseLmmSurveyDowndate)->Unit(benchmark::kMicrosecond);

// The workspace alone: pattern, ordering, symbolic factorisation and the values.
void BM_SparseLmmSurveyBuild(benchmark::State& state) {
  const Survey& d = survey();
  for (auto _ : state) {
    lmm::LmmKernel kernel = survey_kernel(d);
    benchmark::DoNotOptimize(kernel);
  }
}
BENCHMARK(BM_SparseLmmSurveyBuild)->Unit(benchmark::kMillisecond);

void BM_SparseLmmSurvey(benchmark::State& state) {
  const Survey& d = survey();
  const spec::ModelSpec model = survey_model(d);
  ids::GroupIds ids;
  ids.primary = d.s;
  ids.extra = {d.d, d.dept};
  fit::FitOptions options = fit::FitOptions::for_design(2);
  options.reml = fit::kRemlYes;
  options.satterthwaite = false;
  const double rss_before = peak_rss_mb();
  fit::Fit f;
  for (auto _ : state) {
    f = fit::fit_warm(d.x, d.y, d.n, 2, model, ids, std::nullopt, options);
    benchmark::DoNotOptimize(f);
  }
  state.counters["rows"] = static_cast<double>(d.n);
  state.counters["n_eval"] = static_cast<double>(f.n_eval);
  state.counters["deviance"] = -2.0 * f.loglik;
  state.counters["converged"] = f.diagnostics.converged ? 1.0 : 0.0;
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  // The counters print six digits; the comparison script reads the deviance from here.
  if (const char* dir = std::getenv("VELTRA_SPARSE_BENCH_DIR")) {
    std::ofstream out(std::string(dir) + "/veltra_deviance.txt");
    out.precision(17);
    out << -2.0 * f.loglik << "\n";
  }
}
BENCHMARK(BM_SparseLmmSurvey)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
