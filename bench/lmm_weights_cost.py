"""What LMM fits with prior weights cost on two builds, interleaved on one core: `y ~ x + (1 | g)`,
`y ~ x + (1 | g/h)` and `y ~ x + (1 | g) + (1 | h)` at 100, 1,000, 10,000 and 100,000 rows, under
weights uniform on 0.5..2 (ordinary), one row at 1e9 and weights spread over 1e-8..1e8 (the last
two measure the deviance's error at the optimum on the nested and crossed structures), REML with
Satterthwaite df.

Each round runs every build once, in its own process pinned to one core; a process takes each
fit's best wall time of `calls` calls. The table gives each build's least time over the rounds and
the ratio new / old.

Usage: python bench/lmm_weights_cost.py OLD_PYTHON NEW_PYTHON [rounds] [calls] [core]
"""
import json
import subprocess
import sys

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
    y = 1 + 0.5 * x + rng.normal(0, .7, G)[g] + rng.normal(0, .4, 15)[c] + rng.normal(size=n)
    weights = {"ordinary": rng.uniform(0.5, 2, n), "spread8": 10 ** rng.uniform(-8, 8, n)}
    heavy = np.ones(n); heavy[n // 3] = 1e9; weights["one_1e9"] = heavy
    fac = {"g": ([f"g{i}" for i in range(G)], g.tolist()), "h": (["a", "b", "c"], h.tolist()),
           "c": ([f"c{i}" for i in range(15)], c.tolist())}
    for form in ("y ~ x + (1 | g)", "y ~ x + (1 | g/h)", "y ~ x + (1 | g) + (1 | c)"):
        for wn, w in weights.items():
            best = float("inf")
            for _ in range(calls):
                t0 = time.perf_counter()
                _native.fit(form, {"y": y.tolist(), "x": x.tolist()}, fac, "gaussian", "identity",
                            "hessian", 1, None, w.tolist(), None, None, True, True)
                best = min(best, time.perf_counter() - t0)
            out["%s | %s | %d" % (form, wn, n)] = best * 1e3
print(json.dumps(out))
'''


def compare_builds(child, header):
    """Times `child` (a script printing {case: best ms}) under two interpreters, interleaved on one
    core: argv is OLD_PY NEW_PY [ROUNDS] [CALLS] [CORE]."""
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    calls = sys.argv[4] if len(sys.argv) > 4 else "5"
    core = sys.argv[5] if len(sys.argv) > 5 else "6"
    best = {"old": {}, "new": {}}
    for _ in range(rounds):
        for tag, py in (("old", old), ("new", new)):
            res = json.loads(subprocess.run(["taskset", "-c", core, py, "-c", child, calls],
                                            capture_output=True, text=True, check=True).stdout)
            for k, v in res.items():
                best[tag][k] = min(best[tag].get(k, float("inf")), v)
    print("%-48s %10s %10s %7s" % (header, "old ms", "new ms", "ratio"))
    for k in best["old"]:
        o, nw = best["old"][k], best["new"][k]
        print("%-48s %10.3f %10.3f %7.3f" % (k, o, nw, nw / o))


def main():
    compare_builds(CHILD, "fit | weights | rows")


if __name__ == "__main__":
    main()
