"""Seeded least-squares and GLM fits with a few responses of 1e100 .. 1e308, and their optima.

Cases (generated here on demand, nothing stored): 30 rows (x normal, g of three levels), designs
y ~ x and y ~ x + g, for the Gaussian identity link (least squares), Poisson, negative binomial,
Gamma and inverse Gaussian (log, inverse, inverse-squared links), one or three seeded rows'
responses set to 1e100, 1e200, 1e300 or 1e308.

Optima: as tests/reference/glm_far_offset_scan.py finds them (Newton's method in long double,
whose exponents reach 1e4932, then in mpmath at 40 digits; the negative binomial's shape by the
root of its profile's derivative); "none" where no stationary point is found. The objective is
written as text: at these responses it lies past the doubles (a Gaussian's (y - mu)^2 / 2 of
1e616).

Writes glm_huge_response/optima.json. Run from the repository root:
python tests/reference/glm_huge_response.py [--only=KEY_PREFIX] (numpy, scipy, mpmath)."""
import json
import os

import numpy as np

FAMILIES = [("gaussian", "identity"), ("poisson", "log"), ("negativebinomial", "log"),
            ("gamma", "log"), ("gamma", "inverse"), ("inversegaussian", "log"),
            ("inversegaussian", "inverse_squared")]
DESIGNS = ["y ~ x", "y ~ x + g"]
HUGE = [1e100, 1e200, 1e300, 1e308]
COUNTS = [1, 3]
N = 30


def cases():
    """(key, family, link, design, rows set huge, their value), lazily."""
    for fi, (family, link) in enumerate(FAMILIES):
        for design in DESIGNS:
            for k in COUNTS:
                for v in HUGE:
                    yield f"{family}/{link}/{design}/{k}x{v:g}", family, link, design, k, v


def case_data(family, link, design, k, v):
    """y, X and the engine's inputs of one case."""
    fi = FAMILIES.index((family, link))
    rng = np.random.default_rng(9310 + fi)
    x = rng.normal(size=N)
    g = rng.integers(0, 3, N)
    eta = 0.3 + 0.4 * x + np.array([0.0, 0.3, -0.2])[g]
    if family == "gaussian":
        y = eta + rng.normal(size=N)
    elif family in ("poisson", "negativebinomial"):
        y = rng.poisson(rng.gamma(1.5, np.exp(eta) / 1.5)) * 1.0
    elif link == "log":
        y = rng.gamma(4.0, np.exp(eta) / 4.0)
    else:
        y = rng.gamma(4.0, 1.0 / (1.0 + 0.15 * eta) / 4.0)
    rows = np.random.default_rng(9320 + fi).choice(N, 3, replace=False)[:k]
    y[rows] = v
    one = np.ones(N)
    X = np.column_stack([one, x] + ([(g == 1) * 1.0, (g == 2) * 1.0] if "g" in design else []))
    num = {"y": [float(u) for u in y], "x": [float(u) for u in x]}
    fac = {"g": (["g0", "g1", "g2"], [int(u) for u in g])} if "g" in design else {}
    return y, X, num, fac


def reference(key, family, link, design, k, v):
    import glm_far_offset_scan as scan
    import glm_far_rows as fr
    y, X = case_data(family, link, design, k, v)[:2]
    off = np.zeros(N)
    theta = scan.nb_optimum(X, y, off) if family == "negativebinomial" else None
    if family == "negativebinomial" and theta is None:
        return {"key": key, "optimum": None}
    o = scan.polished(family, link, X, y, off, theta)
    if o is not None:
        o["objective"] = str(fr.value(family, link, X, y, off, o["beta"], theta))
    return {"key": key, "optimum": o}


def main():
    import multiprocessing
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_huge_response")
    os.makedirs(here, exist_ok=True)
    import sys
    path = os.path.join(here, "optima.json")
    todo = list(cases())
    # --only=PREFIX: only the cases whose key starts with PREFIX, merged into optima.json.
    only = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--only=")]
    done = {}
    if only:
        with open(path) as f:
            done = {r["key"]: r for r in json.load(f)}
        todo = [c for c in todo if c[0].startswith(only[0])]
    with multiprocessing.Pool(3, maxtasksperchild=1) as pool:
        for r in pool.starmap(reference, todo, chunksize=1):
            done[r["key"]] = r
    out = [done[c[0]] for c in cases()]
    with open(path, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(r) for r in out) + "\n]\n")


if __name__ == "__main__":
    main()
