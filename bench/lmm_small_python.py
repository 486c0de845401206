"""Times veltra._native.fit on the small LMM benchmark data (180 rows, 18 groups, REML,
correlated random intercept and slope) through the Python call.

Reads $VELTRA_LMM_BENCH_DIR/small.bin as bench/lmm_vs_lme4.R writes it (x row-major with an
intercept column, then y, then the group codes, all doubles) and prints the median seconds per
fit and the log-likelihood. veltra must be importable (installed, or on PYTHONPATH).
"""

import os
import statistics
import struct
import time

from veltra import _native

N, P = 180, 2


def main():
    path = os.path.join(os.environ["VELTRA_LMM_BENCH_DIR"], "small.bin")
    with open(path, "rb") as f:
        values = struct.unpack(f"<{N * P + 2 * N}d", f.read())
    x = [values[i * P + 1] for i in range(N)]
    y = list(values[N * P:N * P + N])
    g = [int(v) for v in values[N * P + N:]]
    args = dict(formula="y ~ x + (1 + x | g)", numeric_columns={"y": y, "x": x},
                factor_columns={"g": ([str(i) for i in range(max(g) + 1)], g)},
                family="gaussian", link="identity", wald_se="hessian", nagq=1,
                dispersion=None, weights=None, offset=None, warm_start=None,
                satterthwaite=False, reml=True)
    fit = _native.fit(**args)
    times = []
    for _ in range(7):
        reps = 200
        t0 = time.perf_counter()
        for _ in range(reps):
            _native.fit(**args)
        times.append((time.perf_counter() - t0) / reps)
    print(f"{statistics.median(times):.9f} {fit['loglik']:.9f}")


if __name__ == "__main__":
    main()
