"""What ordinary LMM fits (no prior weights) cost on two builds, interleaved on one core:
`y ~ x + (1 | g)`, `y ~ x + (1 + x | g)`, `y ~ x + (1 | g/h)` and `y ~ x + (1 | g) + (1 | c)` at
100, 1,000, 10,000 and 100,000 rows, REML, with and without Satterthwaite df. Every fit now
evaluates the deviance once more, at every variance 0, before its final evaluation.

Each round runs every build once, in its own process pinned to one core; a process takes each
fit's best wall time of `calls` calls. The table gives each build's least time over the rounds and
the ratio new / old.

Usage: python bench/lmm_ordinary_cost.py OLD_PYTHON NEW_PYTHON [rounds] [calls] [core]
"""
import sys
from lmm_weights_cost import compare_builds

CHILD = r'''
import json, sys, time
import numpy as np
from veltra import _native
calls = int(sys.argv[1])
out = {}
for n in (100, 1000, 10000, 100000):
    rng = np.random.default_rng(n)
    G = max(5, n // 20)
    g = rng.integers(0, G, n); h = rng.integers(0, 3, n); c = rng.integers(0, 15, n)
    x = rng.normal(size=n)
    y = (1 + 0.5 * x + rng.normal(0, .7, G)[g] + rng.normal(0, .3, G)[g] * x
         + rng.normal(0, .4, 15)[c] + rng.normal(size=n))
    fac = {"g": ([f"g{i}" for i in range(G)], g.tolist()), "h": (["a", "b", "c"], h.tolist()),
           "c": ([f"c{i}" for i in range(15)], c.tolist())}
    for form in ("y ~ x + (1 | g)", "y ~ x + (1 + x | g)", "y ~ x + (1 | g/h)",
                 "y ~ x + (1 | g) + (1 | c)"):
        for satt in (False, True):
            best = float("inf")
            for _ in range(calls):
                t0 = time.perf_counter()
                _native.fit(form, {"y": y.tolist(), "x": x.tolist()}, fac, "gaussian", "identity",
                            "hessian", 1, None, None, None, None, satt, True)
                best = min(best, time.perf_counter() - t0)
            out["%s | %s | %d" % (form, "df" if satt else "-", n)] = best * 1e3
print(json.dumps(out))
'''


def main():
    compare_builds(CHILD, "fit | df | rows")


if __name__ == "__main__":
    main()
