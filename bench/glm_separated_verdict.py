#!/usr/bin/env python3
"""Time to the "separated" verdict of binomial GLMs on 50,000 rows: complete separation
(y = 1 exactly when x1 > 0) and quasi-complete separation (one level of a factor all 0), and, as
a guard, the same designs with noisy responses that are not separated. One module per call
(the `veltra` found on sys.path), so that two builds can be timed interleaved:

    for i in 1 2 3; do
      PYTHONPATH=OLD taskset -c K python3 bench/glm_separated_verdict.py old
      PYTHONPATH=NEW taskset -c K python3 bench/glm_separated_verdict.py new
    done

Prints, per design, the median of 7 calls in ms, the verdict and the iteration-independent
log-likelihood of the fits that are not separated.
"""
import os
import sys
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
from veltra import _native  # noqa: E402

N = 50_000


def designs():
    rng = np.random.default_rng(20261214)
    x1 = rng.normal(size=N)
    x2 = rng.normal(size=N)
    f = rng.integers(0, 3, N)
    p = 1.0 / (1.0 + np.exp(-(0.8 * x1 - 0.5 * x2)))
    noisy = (rng.uniform(size=N) < p).astype(float)
    complete = (x1 > 0).astype(float)
    quasi = noisy.copy()
    quasi[f == 2] = 0.0
    fac = {"f": (["a", "b", "c"], [int(v) for v in f])}
    num = {"x1": list(x1), "x2": list(x2)}
    yield "complete", "y ~ x1 + x2", dict(num, y=list(complete)), {}
    yield "quasi-complete", "y ~ x1 + x2 + f", dict(num, y=list(quasi)), fac
    yield "not separated", "y ~ x1 + x2 + f", dict(num, y=list(noisy)), fac


def main():
    label = sys.argv[1] if len(sys.argv) > 1 else ""
    for name, formula, num, fac in designs():
        times = []
        for _ in range(7):
            t0 = time.perf_counter()
            r = _native.fit(formula, num, fac, "binomial", "logit", "hessian", 1, None, None,
                            None, None, False, None)
            times.append(time.perf_counter() - t0)
        verdict = "separated" if any(n["kind"] == "separated" for n in r["notes"]) else (
            "converged" if r["converged"] else "failed")
        print(f"{label:4s} {name:15s} {1e3 * float(np.median(times)):8.1f} ms  {verdict}"
              f"  {r['loglik']:.6f}")


if __name__ == "__main__":
    main()
