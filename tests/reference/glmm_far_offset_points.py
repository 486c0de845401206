"""The 5-node quadrature log-likelihood of far-offset designs at fixed points (fixed effects and
standard deviation held), where an inner solve started from stale modes can stop at a point
that is not the conditional mode. Two independent evaluations: the numpy one of
glmm_far_offset.py (Newton's method on the exact Hessian from zero modes, then the adaptive rule
at the mode), and mpmath at 50 digits (each level's mode by a root of the derivative of its
log-integrand, the curvature by numerical differentiation, the 5-node rule written out there);
and, for scale, the exact integrals by mpmath.quad.

Writes glmm_far_offset/points.csv (name, design, offset, beta0, beta1, sd, numpy, mpmath,
exact, laplace: the numpy evaluation with one node) and glmm_far_offset/<name>.csv (the rows:
y, offset, x, g). Run from the repository root with the built veltra: .venv/bin/python tests/reference/glmm_far_offset_points.py (a minute).
"""
import csv
import math
import os
import sys

import mpmath as mp
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from far_offset import reference_case  # noqa: E402
from glmm_far_offset import fit_value  # noqa: E402

mp.mp.dps = 50

# name, design, offset, fixed effects, standard deviation. 62 at +700: a point where the far
# row's level has its mode at -2.78 (the row carried back to eta = -4.4) and a solve from
# modes well below that used to stop at 0, where that row's eta is +622.
POINTS = [("far62_700", 62, 700.0, (-77.634, -0.1125), 225.08)]


def gh5():
    """The 5-node Gauss-Hermite rule at 50 digits (nodes, weights)."""
    r = mp.sqrt(10)
    xs = [mp.mpf(0), mp.sqrt((5 - r) / 2), mp.sqrt((5 + r) / 2)]
    xs = [-xs[2], -xs[1], xs[0], xs[1], xs[2]]
    h4 = lambda x: 16 * x**4 - 48 * x**2 + 12
    return xs, [16 * mp.factorial(5) * mp.sqrt(mp.pi) / (25 * h4(x) ** 2) for x in xs]


def mp_values(case, beta, sd):
    """(5-node adaptive rule, exact integral) log-likelihoods; logit link, one grouping."""
    xs, ws = gh5()
    b0, b1, sd = mp.mpf(beta[0]), mp.mpf(beta[1]), mp.mpf(sd)
    agq = exact = mp.mpf(0)
    for k in range(case["levels"][0]):
        rows = [r for r in case["rows"] if r["g"] == k]

        def h(u):
            s = -u * u / 2
            for r in rows:
                eta = mp.mpf(r["offset"]) + b0 + b1 * mp.mpf(r["x"][1]) + sd * u
                s -= mp.log1p(mp.exp(-eta if r["s"] == 1 else eta))
            return s

        grid = [mp.mpf(t) / 100 for t in range(-1000, 1001)]
        i = max(range(len(grid)), key=lambda j: h(grid[j]))
        um = mp.findroot(lambda u: mp.diff(h, u), (grid[max(i - 1, 0)], grid[min(i + 1, 2000)]),
                         solver="anderson")
        sc = mp.sqrt(2 / -mp.diff(h, um, 2))
        hm = h(um)
        acc = sum(w * mp.exp(h(um + sc * z) - hm + z * z) for z, w in zip(xs, ws))
        agq += hm + mp.log(acc * sc / mp.sqrt(2 * mp.pi))
        whole = mp.quad(lambda u: mp.exp(h(u) - hm),
                        [-mp.inf, um - 20 * sc, um - sc, um, um + sc, um + 20 * sc, mp.inf])
        exact += hm + mp.log(whole / mp.sqrt(2 * mp.pi))
    return float(agq), float(exact)


def main():
    np.seterr(all="ignore")
    out_dir = os.path.join(HERE, "glmm_far_offset")
    lines = []
    for name, design, offset, beta, sd in POINTS:
        case = reference_case(design, offset)
        assert case["link"] == "logit" and case["nagq"] == 5 and case["levels"][1] == 0
        value, _ = fit_value(case, [*beta, math.log(sd)], np.zeros(case["levels"][0]))
        laplace, _ = fit_value(dict(case, nagq=1), [*beta, math.log(sd)],
                               np.zeros(case["levels"][0]))
        agq, exact = mp_values(case, beta, sd)
        lines.append([name, design, offset, *map(repr, beta), repr(sd), repr(float(value)),
                      repr(agq), repr(exact), repr(float(laplace))])
        print(*lines[-1], flush=True)
        with open(os.path.join(out_dir, name + ".csv"), "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(["y", "offset", "x", "g"])
            w.writerows([r["s"], repr(r["offset"]), repr(r["x"][1]), r["g"]] for r in case["rows"])
    with open(os.path.join(out_dir, "points.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["name", "design", "offset", "beta0", "beta1", "sd", "numpy", "mpmath", "exact",
                    "laplace"])
        w.writerows(lines)


if __name__ == "__main__":
    main()
