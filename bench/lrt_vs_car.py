#!/usr/bin/env python3
"""Both likelihood-ratio per-term tables (types III and II) of a Poisson GLM "y ~ a * b + x + z"
on n = 100,000 rows (a with 4 levels, b with 3): veltra against car::Anova(type = 2 and 3,
test.statistic = "LR") on the same data, in the same run, single-threaded. Then the refits
warm and cold, from bench/lrt_bench.

Usage: python3 bench/lrt_vs_car.py [BUILD_DIR]   with the veltra module importable (make install)
and, for the warm/cold numbers, BUILD_DIR (default build/bench, from `make bench`) holding
bench/lrt_bench. Needs Rscript with the car package.

veltra's table time is the difference of two whole fit() calls on the same arguments, one with
anova_test="LRT" and one with "Wald" (the Wald tables are built in both); medians of 5.
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

from veltra import _native  # noqa: E402
from timing import median_time  # noqa: E402

N = 100_000
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    rng = np.random.default_rng(20261224)
    a = rng.integers(0, 4, N)
    b = rng.integers(0, 3, N)
    x = rng.normal(size=N)
    z = rng.uniform(-1, 1, N)
    eta = (0.3 + np.array([0, 0.2, -0.1, 0.15])[a] + np.array([0, -0.2, 0.1])[b]
           + 0.05 * ((a == 1) & (b == 2)) + 0.3 * x - 0.2 * z)
    y = rng.poisson(np.exp(eta)).astype(float)
    y_nb = rng.poisson(np.exp(eta) * rng.gamma(2.0, 0.5, N)).astype(float)

    args = dict(formula="y ~ a * b + x + z",
                numeric_columns={"y": y.tolist(), "x": x.tolist(), "z": z.tolist()},
                factor_columns={"a": (["0", "1", "2", "3"], a.tolist()),
                                "b": (["0", "1", "2"], b.tolist())},
                family="poisson", link="log", wald_se="hessian", nagq=1, dispersion=None,
                weights=None, offset=None, warm_start=None, satterthwaite=True, reml=None)
    t_wald, _ = median_time(lambda: _native.fit(**args, anova_test="Wald"), 5)
    t_lrt, r = median_time(lambda: _native.fit(**args, anova_test="LRT"), 5)
    t_tables = t_lrt - t_wald

    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "lrt.csv")
        with open(csv, "w") as f:
            f.write("a,b,x,z,y\n")
            for row in zip(a, b, x, z, y):
                f.write("%d,%d,%.17g,%.17g,%.17g\n" % row)
        out = subprocess.run(["Rscript", os.path.join(HERE, "lrt_vs_car.R"), csv, "3"],
                             check=True, capture_output=True, text=True).stdout
        ref = {w[0]: [float(v) for v in w[1:]] for w in (line.split() for line in out.splitlines())}

        binary = os.path.join(build, "bench", "lrt_bench")
        runs = None
        if os.path.exists(binary):
            path = os.path.join(tmp, "lrt.f64")
            np.concatenate([a.astype(float), b.astype(float), x, z, y, y_nb]).tofile(path)
            env = dict(os.environ, VELTRA_LRT_BENCH_DATA=path)
            bench = subprocess.run([binary, "--benchmark_format=json",
                                    "--benchmark_repetitions=3",
                                    "--benchmark_report_aggregates_only=true"],
                                   env=env, check=True, capture_output=True, text=True)
            runs = json.loads(bench.stdout)["benchmarks"]

    t_car = ref["time_type2"][0] + ref["time_type3"][0]
    print(f"Poisson GLM y ~ a * b + x + z, n = {N}, single-threaded, median times")
    print(f"  veltra fit(anova_test='Wald')  {t_wald * 1e3:8.1f} ms")
    print(f"  veltra fit(anova_test='LRT')   {t_lrt * 1e3:8.1f} ms")
    print(f"  veltra both LR tables          {t_tables * 1e3:8.1f} ms   (difference of the two)")
    print(f"  car::Anova type 2 LR           {ref['time_type2'][0] * 1e3:8.1f} ms")
    print(f"  car::Anova type 3 LR           {ref['time_type3'][0] * 1e3:8.1f} ms")
    print(f"  car (2 + 3) / veltra tables    {t_car / t_tables:8.1f}x")
    print(f"  car (2 + 3) / veltra whole LRT fit {t_car / t_lrt:5.1f}x")
    for key, name in (("stat2", "term_table_type2_lrt"), ("stat3", "term_table_type3_lrt")):
        ours = np.array(r[name]["statistic"])
        theirs = np.array(ref[key])
        print(f"  {name}: max relative difference from car {np.max(np.abs(ours / theirs - 1)):.1e}")

    if runs is None:
        print(f"(no {build}/bench/lrt_bench: run `make bench` for the warm and cold refits)")
        return
    med = {r["run_name"]: r for r in runs if r["aggregate_name"] == "median"}
    print("Both tables' refits through lrt_rows (bench/lrt_bench), median of 3")
    for fam in ("poisson", "negative_binomial"):
        parent = med[f"BM_ParentFit/{fam}"]["real_time"]
        tables = med[f"BM_LrtTables/{fam}"]
        warm = med[f"BM_LrtRefits/{fam}_warm"]["real_time"]
        cold = med[f"BM_LrtRefits/{fam}_cold"]["real_time"]
        print(f"  {fam:18s} parent fit {parent:7.1f} ms   tables {tables['real_time']:7.1f} ms "
              f"({int(tables['cached_subsets'])} cached subsets)   refits warm {warm:7.1f} ms   "
              f"cold {cold:7.1f} ms   cold/warm {cold / warm:4.2f}")


if __name__ == "__main__":
    main()
