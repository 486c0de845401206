"""What compare_fits costs on stored fits whose coefficient names read more than one way, for two
builds side by side: factors f beside f1 (f of 3, 17 or 60 levels "1", "2", ..., f1 of 2 to 4
levels), y ~ f against y ~ f + f1 in the plain coding and with the smaller fit coded from another
level, as least-squares fits (the F from the two residual sums of squares) and as Gamma GLMs (the
Wald F), on 600 rows. Each round runs every build once, in its own process pinned to one core; a
process times the best of 30 calls of each pair.

Usage (from the repository root; each PYTHON is an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/compare_fits_names_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (core 5 of 8 shared with other builds, 7 interleaved rounds; medians, ms), d6ddf54
against the build whose readings of two stored fits are settled with a smaller fit coded from
another reference level: least squares 0.025 / 0.025 (3 levels), 0.073 / 0.072 (17),
0.183 / 0.171 (60); Gamma 0.028 / 0.027, 0.087 / 0.087, 0.216 / 0.202. The smaller fit coded
from another level: 0.023 / 0.023, 0.064 / 0.067, 0.153 / 0.163; Gamma 0.031 / 0.030,
0.065 / 0.095, 0.258 / 0.272, where d6ddf54 refused the pairs of 17 levels ("two estimated
levels the other model's do not code") and this build answers them as R does. What the pairs
of 60 levels add is the look at each pair of readings by integer ids before one is read as keys.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_fits_cost import STORED  # noqa: E402
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = STORED + r"""
def best(f):
    times = []
    for _ in range(30):
        t = time.perf_counter()
        try:
            f()
        except ValueError:
            pass
        times.append(time.perf_counter() - t)
    return 1e3 * min(times)

out = {}
n = 600
for levels, second in ((3, ["1", "11"]), (17, ["q0", "q1", "q2", "q3"]), (60, ["1", "10", "11"])):
    rng = np.random.default_rng(levels)
    lf = [str(k) for k in range(1, levels + 1)]
    f = np.arange(n) % levels
    h = rng.integers(0, len(second), n)
    eta = 0.5 + rng.normal(0, 0.3, levels)[f] + 0.2 * h
    for kind, family, link, y in (("ls", "gaussian", "identity", eta + rng.normal(size=n)),
                                  ("gamma", "gamma", "log", rng.gamma(4.0, np.exp(eta) / 4.0))):
        num = {"y": y.tolist()}
        for coding in ("plain", "relevel"):
            small_levels = lf if coding == "plain" else [lf[-1]] + lf[:-1]
            fits = []
            for formula, fl in (("y ~ f", small_levels), ("y ~ f + f1", lf)):
                fac = {"f": (fl, [fl.index(lf[c]) for c in f]), "f1": (second, h.tolist())}
                r = _native.fit(formula, num, fac, family, link, "hessian", 1, None, None, None,
                                None, False, None)
                fits.append(stored(r, formula, family, link))
            m0, m1 = fits
            out[f"{kind}_{levels}_{coding}"] = best(lambda: _native.compare_fits(m0, m1, None, None))
print(json.dumps(out))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv, digits=3)
