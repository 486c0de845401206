#!/usr/bin/env python3
"""Every number of least-squares, Gamma and inverse Gaussian fits with wide factors, and of the
many-term tables y ~ a0 * ... * a7, from two builds of the module: estimates, standard errors,
covariances, fitted values, every row of the type III and type II tables and the comparisons.
Each build runs in its own process (PYTHONPATH=DIR, DIR holding a `veltra` package); the dumps
are compared entry by entry and every entry whose relative difference passes the tolerance is
printed, with the largest difference per case.

Usage: .venv/bin/python bench/wide_factor_numbers_two_builds.py DIR_OLD DIR_NEW [--tol 1e-12]
"""
import argparse
import json
import math
import os
import subprocess
import sys

import numpy as np

FIT_ARGS = ("hessian", 1, None)


def wide(n, levels, seed, family="gaussian"):
    rng = np.random.default_rng(seed)
    f = np.arange(n) % levels
    rng.shuffle(f)
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    eta = 0.5 + 0.3 * x + 0.1 * z + rng.normal(0, 0.3, levels)[f]
    if family == "gaussian":
        y = eta + rng.normal(size=n)
    elif family == "gamma":
        mu = np.exp(eta)
        y = rng.gamma(4.0, mu / 4.0)
    else:
        mu = np.exp(eta)
        y = rng.wald(mu, 4.0)
    w = rng.uniform(0.5, 2.0, n)
    num = {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}
    fac = {"f": ([f"l{i}" for i in range(levels)], f.tolist())}
    return num, fac, w.tolist()


def many_terms(k, factor):
    rng = np.random.default_rng(20261213 + 2 + k)
    n = 500
    if factor:
        preds = {f"a{j}": rng.integers(0, 2, n) for j in range(k)}
        eta = sum(0.3 * (j % 3 - 1) * v for j, v in enumerate(preds.values()))
        y = eta + rng.normal(size=n)
        return {"y": y.tolist()}, {m: (["0", "1"], v.tolist()) for m, v in preds.items()}, preds
    preds = {f"x{j}": rng.normal(size=n) for j in range(k)}
    eta = sum(0.2 * (j % 3 - 1) * v for j, v in enumerate(preds.values()))
    y = eta + rng.normal(size=n)
    return {"y": y.tolist(), **{m: v.tolist() for m, v in preds.items()}}, {}, preds


def cases():
    out = []
    for n, levels in ((802, 399), (1000, 50), (1000, 200), (3000, 300), (20000, 50), (20000, 200)):
        for weighted in (False, True):
            out.append(("gaussian", n, levels, weighted, "y ~ f + x + z"))
    for fam in ("gamma", "inversegaussian"):
        for n, levels in ((802, 399), (2000, 100)):
            for weighted in (False, True):
                out.append((fam, n, levels, weighted, "y ~ f + x + z"))
    out.append(("gaussian", 2000, 60, False, "y ~ f * x + z"))
    return out


def dump():
    from veltra import _native

    links = {"gaussian": "identity", "gamma": "log", "inversegaussian": "log"}
    result = {}
    for fam, n, levels, weighted, formula in cases():
        num, fac, w = wide(n, levels, 7 + n + levels, fam)
        weights = w if weighted else None
        name = f"{fam} {n}x{levels}{' w' if weighted else ''} {formula}"
        result[name] = _native.fit(formula, num, fac, fam, links[fam], "hessian", 1, None, weights,
                                   None, None, False, None)
        if fam == "gaussian" and formula == "y ~ f + x + z":
            result[name + " compare"] = _native.compare("y ~ f + x", formula, num, fac, fam,
                                                        links[fam], 1, None, weights, None, None)
    for k, factor in ((8, True), (7, False)):
        num, fac, preds = many_terms(k, factor)
        formula = "y ~ " + " * ".join(preds)
        result[formula] = _native.fit(formula, num, fac, "gaussian", "identity", "hessian", 1, None,
                                      None, None, None, False, None)
    json.dump(result, sys.stdout)


def flat(x, path, out):
    if isinstance(x, dict):
        for k, v in x.items():
            flat(v, f"{path}.{k}", out)
    elif isinstance(x, (list, tuple)):
        for i, v in enumerate(x):
            flat(v, f"{path}[{i}]", out)
    else:
        out[path] = x


def rel(a, b):
    if isinstance(a, float) or isinstance(b, float):
        a, b = float(a), float(b)
        if math.isnan(a) and math.isnan(b):
            return 0.0
        if a == b:
            return 0.0
        if not (math.isfinite(a) and math.isfinite(b)):
            return math.inf
        return abs(a - b) / max(abs(a), abs(b))
    return 0.0 if a == b else math.inf


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        dump()
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("trees", nargs=2, metavar="DIR")
    ap.add_argument("--tol", type=float, default=1e-12)
    a = ap.parse_args()
    dumps = []
    for tree in a.trees:
        env = dict(os.environ, PYTHONPATH=tree, OPENBLAS_NUM_THREADS="1")
        p = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True,
                           text=True, check=True, cwd="/")
        dumps.append(json.loads(p.stdout))
    bad = 0
    for case in dumps[0]:
        old, new = {}, {}
        flat(dumps[0][case], "", old)
        flat(dumps[1].get(case, {}), "", new)
        worst, where = 0.0, ""
        for key in sorted(set(old) | set(new)):
            d = rel(old.get(key), new.get(key)) if key in old and key in new else math.inf
            if d > worst:
                worst, where = d, key
            if d > a.tol:
                bad += 1
                if bad <= 40:
                    print(f"  {case} {key}: {old.get(key)!r} -> {new.get(key)!r} ({d:.2e})")
        print(f"{case:45s} {len(old):7d} numbers, largest relative difference {worst:.2e} {where}")
    print("differences past the tolerance:", bad)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
