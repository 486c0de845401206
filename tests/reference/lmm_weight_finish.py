"""60-digit REML optima and Satterthwaite df of three seeded LMMs with a few rows weighted 2^20 to
2^40 above the rest, whose search ends where the deviance's rounding hides the optimum from it:
`y ~ x + (1 | g/h)` (seed 8311) and `y ~ x + (1 | g) + (1 | h)` (seeds 8402, 8407).

`design(seed)` draws the data (the tests read it from here); run as a script from the repository
root, it writes tests/reference/lmm_weight_finish.json: seed -> {beta, se, vc, df, loglik}, by the
Newton search and df of lmm_weight_scan.py started at `START`.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

FORMULAS = {8311: "y ~ x + (1 | g/h)", 8402: "y ~ x + (1 | g) + (1 | h)",
            8407: "y ~ x + (1 | g) + (1 | h)"}
START = {8311: [0.7785, 0.3783], 8402: [0.5126, 0.1717], 8407: [0.5353, 0.8612]}


def design(seed):
    """y, x, g, h, w: G groups of m rows, h drawn per row, one or three rows at 2^U(20, 40)."""
    nested = "g/h" in FORMULAS[seed]
    rng = np.random.default_rng(seed)
    G = int(rng.integers(6, 16)); H = int(rng.integers(3, 7)); m = int(rng.integers(4, 10))
    n = G * m
    g = np.repeat(np.arange(G), m); h = rng.integers(0, H, n); A = rng.integers(0, 3, n)
    x = rng.normal(0, 1, n); u = rng.normal(0, 0.6, G); v = rng.normal(0, 0.4, H)
    rng.normal(0, 0.3, G)
    y = rng.normal(0.2 + 0.5 * x + 0.3 * (A == 1) + u[g] + v[h], 1.0)
    w = np.ones(n)
    kind = (seed % 100) % 4
    rows = rng.choice(n, size=1, replace=False) if kind == 2 else \
        rng.choice(np.flatnonzero(A == 0), size=min(3, int((A == 0).sum())), replace=False)
    for i in rows:
        w[i] = 2.0 ** float(rng.uniform(20, 40))
    return y, x, g, h, w, nested


def main():
    # The tests import this module for `design` alone; the 60-digit search needs mpmath.
    import mpmath as mp
    sys.path.insert(0, HERE)
    import lmm_weight_scan as scan
    mp.mp.dps = 60
    out = {}
    for seed in FORMULAS:
        y, x, g, h, w, nested = design(seed)
        terms = scan.TERMS["nested" if nested else "crossed"]
        r = scan.solve(("", [float(v) for v in y], [float(v) for v in x], [int(v) for v in g],
                        [int(v) for v in h], terms), [float(v) for v in w], "reml", START[seed])
        out[str(seed)] = {k: [float(v) for v in r[k]] for k in ("beta", "se", "vc", "df")}
        out[str(seed)]["loglik"] = float(r["loglik"])
    with open(os.path.join("tests", "reference", "lmm_weight_finish.json"), "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
