"""REML and ML optima and Satterthwaite df of the seeded LMM weight scan
(tests/reference/lmm_weight_scan_data.py) in 60-digit arithmetic (mpmath).

The criterion, the Newton search and the Satterthwaite df are those of
tests/reference/lmm_heavy_structures_exact.py: cross-products formed once at full precision, the
profiled REML or ML criterion exact in theta for any weights (a weight of 1e18 leaves the light
rows 42 digits), Newton on central differences from lme4's point (lmm_weight_scan/lme4.csv; else
from Nelder-Mead's in doubles) until the step is below 1e-16, df as lmerTest forms them from the
Hessian of the deviance in (theta, sigma). A case whose optimum lies on the boundary (a variance
of 0) or where Newton does not settle is written with its error. Cases already in exact.json are
kept; run lmm_weight_scan.R first.

Writes tests/reference/lmm_weight_scan/data.csv (case, y, x, g, h, w with 17 significant digits:
what lmm_weight_scan.R fits) and exact.json: case -> {beta, se, vc (per term: a variance,
or intercept variance, covariance, slope variance), sigma2, loglik, df} or {error}.

Run from the repository root: .venv/bin/python tests/reference/lmm_weight_scan.py [name parts]
"""

import csv
import json
import math
import os
import sys
from multiprocessing import Pool

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lmm_heavy_structures_exact as ex  # noqa: E402
import lmm_weight_scan_data as data  # noqa: E402

OUT = os.path.join("tests", "reference", "lmm_weight_scan")
TERMS = {
    "nested": [("a", False), ("ab", False)],
    "crossed": [("a", False), ("b", False)],
    "crossed_slope": [("a", True), ("b", False)],
}


def lme4_theta(name, terms):
    """lme4's theta for a case (lmm_weight_scan/lme4.csv), or None: Newton's start."""
    path = os.path.join(OUT, "lme4.csv")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        row = next((r for r in csv.DictReader(f) if r["case"] == name), None)
    if row is None or row["error"] or not row["vc"]:
        return None
    vc = [float(v) for v in row["vc"].split(";")]
    if terms[1][0] == "ab":  # lme4 lists the nested term first
        vc = vc[::-1]
    s2 = float(row["sigma2"])
    theta, at = [], 0
    for _, slope in terms:
        if slope:
            a, c, b = vc[at] / s2, vc[at + 1] / s2, vc[at + 2] / s2
            t11 = math.sqrt(a)
            t21 = c / t11
            theta += [t11, t21, math.sqrt(max(b - t21 * t21, 0.0))]
            at += 3
        else:
            theta.append(math.sqrt(vc[at] / s2))
            at += 1
    return theta


def newton(m, theta):
    f = lambda t: m.criterion(t)
    theta = [mp.mpf(v) for v in theta]
    for _ in range(40):
        g, H = ex.grad_hess(f, theta)
        step = mp.lu_solve(H, mp.matrix(g))
        theta = [theta[i] - step[i] for i in range(len(theta))]
        if max(abs(v) for v in step) < mp.mpf(10) ** -16:
            return theta
    raise RuntimeError("Newton did not settle")


def solve(design, w, criterion, start):
    """ex.solve with Newton from lme4's point (else from Nelder-Mead's), to a step of 1e-16."""
    m = ex.Model(design, w, criterion)
    if start is None:
        start = []
        for _, slope in m.terms:
            start += [1.0, 0.0, 0.5] if slope else [1.0]
        start = ex.minimize(ex.float_criterion(m, [min(v, 1e6) for v in w]), start,
                            method="Nelder-Mead",
                            options={"xatol": 1e-8, "fatol": 1e-12, "maxiter": 5000,
                                     "maxfev": 5000}).x
    theta = newton(m, start)
    f = lambda t: m.criterion(t)
    _, H = ex.grad_hess(f, theta)
    assert min(mp.eigsy(H)[0]) > 0, "not a minimum"
    beta, r2, _, xvx = m.profiled(theta)
    n, p = m.n, m.p
    sigma2 = r2 / (n - p) if m.reml else r2 / n
    sigma = mp.sqrt(sigma2)
    xinv = mp.inverse(xvx)
    se = [mp.sqrt(sigma2 * xinv[j, j]) for j in range(2)]
    vc, t0 = [], 0
    for _, slope in m.terms:
        if slope:
            t11, t21, t22 = theta[t0:t0 + 3]
            vc += [sigma2 * t11 * t11, sigma2 * t11 * t21, sigma2 * (t21 * t21 + t22 * t22)]
            t0 += 3
        else:
            vc.append(sigma2 * theta[t0] ** 2)
            t0 += 1
    # Satterthwaite in (theta, sigma), as lmerTest.
    k = len(theta)
    _, Hd = ex.grad_hess(lambda v: m.deviance(v[:k], v[k]), theta + [sigma])
    A = 2 * mp.inverse(Hd)
    df = []
    hv = mp.mpf(10) ** -15
    for j in range(2):
        gvec = []
        for i in range(k + 1):
            up = list(theta + [sigma])
            dn = list(theta + [sigma])
            up[i] += hv
            dn[i] -= hv
            gvec.append((m.coef_var(up[:k], up[k], j) - m.coef_var(dn[:k], dn[k], j)) / (2 * hv))
        gvec = mp.matrix(gvec)
        v0 = m.coef_var(theta, sigma, j)
        df.append(2 * v0 * v0 / (gvec.T * A * gvec)[0])
    return {"beta": list(beta), "se": se, "vc": vc, "sigma2": sigma2, "loglik": -f(theta) / 2,
            "df": df, "theta": theta}


def run_case(name):
    mp.mp.dps = 60
    structure, criterion, _, _ = data.all_cases()[name]
    y, x, g, h, w = data.data(name)
    design = (data.STRUCTURES[structure], [float(v) for v in y], [float(v) for v in x],
              [int(v) for v in g], [int(v) for v in h], TERMS[structure])
    try:
        r = solve(design, [float(v) for v in w], criterion, lme4_theta(name, TERMS[structure]))
    except Exception as e:  # a boundary optimum or no Newton settling
        print(name, "error", e, flush=True)
        return name, {"error": str(e)}
    out = {k: [float(v) for v in r[k]] for k in ("beta", "se", "vc", "df", "theta")}
    out["sigma2"] = float(r["sigma2"])
    out["loglik"] = float(r["loglik"])
    print(name, out, flush=True)
    return name, out


def write_data():
    with open(os.path.join(OUT, "data.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["case", "y", "x", "g", "h", "w"])
        for name in sorted(data.all_cases()):
            y, x, g, h, w = data.data(name)
            for i in range(len(y)):
                out.writerow([name, repr(float(y[i])), repr(float(x[i])), int(g[i]), int(h[i]),
                              repr(float(w[i]))])


def main():
    os.makedirs(OUT, exist_ok=True)
    write_data()
    path = os.path.join(OUT, "exact.json")
    done = {}
    if os.path.exists(path):
        with open(path) as f:
            done = json.load(f)
    only = sys.argv[1:]
    names = [c for c in sorted(data.all_cases())
             if c not in done and (not only or any(s in c for s in only))]
    with Pool(3) as pool:
        for name, row in pool.imap_unordered(run_case, names):
            done[name] = row
            with open(path, "w") as f:
                json.dump(done, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
