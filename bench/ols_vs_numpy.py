#!/usr/bin/env python3
"""Least squares on n = 1,000,000 rows and p = 20 columns: veltra's fit entry against numpy's
lstsq and statsmodels OLS on the same data, in the same run, all single-threaded.

Usage: python3 bench/ols_vs_numpy.py BUILD_DIR   (BUILD_DIR configured with -DVELTRA_BENCH=ON,
with bench/ols_bench built). Prints the median times, their ratios and the largest relative
coefficient difference.
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import statsmodels.api as sm  # noqa: E402
from timing import median_time  # noqa: E402

N, P = 1_000_000, 20


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    binary = os.path.join(build, "bench", "ols_bench")
    rng = np.random.default_rng(20261212)
    X = np.column_stack([np.ones(N)] + [rng.normal(0.1 * j, 1.0, N) for j in range(1, P)])
    y = X @ (0.05 * np.arange(P)) + 1.0 + rng.normal(0.0, 1.0, N)

    with tempfile.NamedTemporaryFile(suffix=".f64", delete=False) as f:
        f.write(np.ascontiguousarray(X).tobytes())
        f.write(y.tobytes())
        path = f.name
    try:
        env = dict(os.environ, VELTRA_OLS_BENCH_DATA=path)
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true"],
                             env=env, check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    runs = json.loads(out.stdout)["benchmarks"]
    median = next(r for r in runs if r["aggregate_name"] == "median")
    t_veltra = median["real_time"] / 1e3  # reported in ms

    t_lstsq, (beta_np, *_rest) = median_time(lambda: np.linalg.lstsq(X, y, rcond=None))
    t_sm, res = median_time(lambda: sm.OLS(y, X).fit(), repeats=3)

    beta_v = np.array([median["beta0"], median["beta1"], median["beta2"]])
    diff = np.max(np.abs(beta_v - beta_np[:3]) / np.abs(beta_np[:3]))
    print(f"n={N} p={P}, single-threaded, median times")
    print(f"  veltra fit_warm     {t_veltra * 1e3:9.1f} ms")
    print(f"  numpy lstsq         {t_lstsq * 1e3:9.1f} ms   ratio veltra/numpy  {t_veltra / t_lstsq:.3f}")
    print(f"  statsmodels OLS     {t_sm * 1e3:9.1f} ms   ratio veltra/statsm {t_veltra / t_sm:.3f}")
    print(f"  max relative difference of beta[0:3] against lstsq: {diff:.2e}")
    print(f"  sigma2 veltra {median['sigma2']:.12g}  statsmodels {res.scale:.12g}")


if __name__ == "__main__":
    main()
