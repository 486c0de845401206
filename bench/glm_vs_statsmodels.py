#!/usr/bin/env python3
"""Logistic and Poisson regression on n = 1,000,000 rows and p = 20 columns: veltra's fit entry
against statsmodels GLM (and glum with alpha = 0, when it is importable) on the same data, in
the same run, all single-threaded.

Usage: python3 bench/glm_vs_statsmodels.py BUILD_DIR   (BUILD_DIR configured with
-DVELTRA_BENCH=ON, with bench/glm_bench built). Prints the median times, their ratios, the IRLS
iteration counts and the largest relative coefficient difference against each reference.
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import statsmodels.api as sm  # noqa: E402
from timing import median_time  # noqa: E402

try:
    import glum  # noqa: E402
except ImportError:
    glum = None

N, P = 1_000_000, 20


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    binary = os.path.join(build, "bench", "glm_bench")
    rng = np.random.default_rng(20261212)
    Z = rng.normal(size=(N, P - 1))
    X = np.column_stack([np.ones(N), Z])
    coef = 0.02 * np.arange(1, P) * np.where(np.arange(1, P) % 2 == 0, 1.0, -1.0)
    eta = -0.2 + Z @ coef
    y_bin = (rng.uniform(size=N) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    y_pois = rng.poisson(np.exp(0.5 * eta)).astype(float)

    with tempfile.NamedTemporaryFile(suffix=".f64", delete=False) as f:
        f.write(np.ascontiguousarray(X).tobytes())
        f.write(y_bin.tobytes())
        f.write(y_pois.tobytes())
        path = f.name
    try:
        env = dict(os.environ, VELTRA_GLM_BENCH_DATA=path)
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true"],
                             env=env, check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    runs = json.loads(out.stdout)["benchmarks"]

    print(f"n={N} p={P}, single-threaded, median times")
    for name, y, family in (("Logistic", y_bin, sm.families.Binomial()),
                            ("Poisson", y_pois, sm.families.Poisson())):
        med = next(r for r in runs
                   if r["run_name"].startswith(f"BM_{name}FitWarm")
                   and r["aggregate_name"] == "median")
        t_v = med["real_time"] / 1e3
        beta_v = np.array([med[f"beta{j}"] for j in range(P)])
        t_sm, res = median_time(lambda: sm.GLM(y, X, family=family).fit(tol=1e-12), 3)
        d_sm = np.max(np.abs(beta_v - res.params) / np.abs(res.params))
        print(f"{name}: veltra {int(med['iterations'])} IRLS iterations, statsmodels "
              f"{res.fit_history['iteration']}")
        print(f"  veltra fit_warm   {t_v * 1e3:9.1f} ms")
        print(f"  statsmodels GLM   {t_sm * 1e3:9.1f} ms   statsmodels/veltra {t_sm / t_v:6.2f}"
              f"   max rel diff of beta {d_sm:.1e}")
        if glum is not None:
            dist = "binomial" if name == "Logistic" else "poisson"

            def run_glum():
                m = glum.GeneralizedLinearRegressor(family=dist, alpha=0.0, fit_intercept=False,
                                                    gradient_tol=1e-12, max_iter=100)
                return m.fit(X, y)
            t_g, m = median_time(run_glum, 5)
            d_g = np.max(np.abs(beta_v - m.coef_) / np.abs(m.coef_))
            print(f"  glum (alpha 0)    {t_g * 1e3:9.1f} ms   glum/veltra        {t_g / t_v:6.2f}"
                  f"   max rel diff of beta {d_g:.1e}   iterations {m.n_iter_}")


if __name__ == "__main__":
    main()
