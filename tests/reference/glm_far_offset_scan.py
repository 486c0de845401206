"""Reference optima of GLMs with one row offset far out, by Newton's method on the exact
negative log-likelihood in mpmath (40 digits, no clamps: e^-1000 is a number there), with a
Levenberg shift where the Hessian is not positive definite and backtracking on the objective.

Cases:
- the scan: every family and link but the negative binomial (its shape is estimated), 30
  seeded rows, designs y ~ x (2 columns), y ~ x + x2 (3), y ~ x + g (4, g of three levels), one
  row (the first) offset to -1000, -700, -300, -100, -30, 30, 100 or 300;
- the reports' reproducers: logit y ~ 0 + x + g with a success offset to -1000 and -700
  (shared case logit_far_offset_converged), Gamma inverse and inverse Gaussian inverse-squared
  y ~ x + x2 with a row at -30 and -1000, Poisson y ~ x + x2 with a zero count at +100 and +300.

Each case is started from the least-squares fit of the linked response, from the fits with and
without the far row's offset (statsmodels), and from zero, shifted where a start leaves an
inverse link's eta at or below 0: the one of the lowest objective (every objective but the
inverse Gaussian log link's is convex), and for that link every one, keeping the lowest
stationary point. A case whose Newton runs find no stationary point
(|gradient| over the sizes of its terms above 1e-25 after 200 steps) has no optimum within reach
and is written with "none".

Writes glm_far_offset_scan/optima.json: per case its key, the data (y, design columns, offsets)
as doubles, and the optimum's coefficients, objective and range of eta (or null).

Run from the repository root: python tests/reference/glm_far_offset_scan.py (numpy, mpmath,
statsmodels); with --reproducers, the reports' reproducers alone."""
import json
import math
import os
import warnings

import mpmath as mp
import numpy as np

mp.mp.dps = 40

FAMILIES = [("gaussian", "identity"), ("binomial", "logit"), ("binomial", "probit"),
            ("binomial", "cloglog"), ("poisson", "log"), ("gamma", "log"), ("gamma", "inverse"),
            ("inversegaussian", "log"), ("inversegaussian", "inverse_squared")]
OFFSETS = [-1000.0, -700.0, -300.0, -100.0, -30.0, 30.0, 100.0, 300.0]
DESIGNS = ["y ~ x", "y ~ x + x2", "y ~ x + g"]
INVERSE = {("gamma", "inverse"), ("inversegaussian", "inverse_squared")}


def scan_data(family, link, seed=93):
    """x, x2, g, y of the scan for one family and link (the same x, x2, g for all)."""
    rng = np.random.default_rng(seed)
    n = 30
    x = rng.normal(size=n)
    x2 = rng.normal(size=n)
    g = rng.integers(0, 3, n)
    eta = 0.3 + 0.4 * x - 0.3 * x2 + np.array([0.0, 0.3, -0.2])[g]
    r = np.random.default_rng(1000 + FAMILIES.index((family, link)))
    if family == "gaussian":
        y = eta + r.normal(size=n)
    elif family == "binomial":
        y = (r.random(n) < 1.0 / (1.0 + np.exp(-eta))) * 1.0
    elif family == "poisson":
        y = r.poisson(np.exp(eta)) * 1.0
    elif (family, link) in INVERSE:
        y = r.gamma(4.0, 1.0 / (1.0 + 0.15 * eta) / 4.0)
    else:
        y = r.gamma(4.0, np.exp(eta) / 4.0)
    return x, x2, g, y


def columns(design, x, x2, g):
    one = np.ones(len(x))
    if design == "y ~ x":
        return np.column_stack([one, x])
    if design == "y ~ x + x2":
        return np.column_stack([one, x, x2])
    return np.column_stack([one, x, (g == 1) * 1.0, (g == 2) * 1.0])


def row_parts(family, link, y, e):
    """Objective, first and second derivative in eta of one row (unit prior weight)."""
    if family == "gaussian":
        return (y - e) ** 2 / 2, e - y, mp.mpf(1)
    if family == "binomial":
        if link == "logit":
            m = 1 / (1 + mp.exp(-e))
            return -y * e + mp.log1p(mp.exp(e)) if e < 0 else (1 - y) * e + mp.log1p(mp.exp(-e)), m - y, m * (1 - m)
        if link == "probit":
            lam = lambda t: mp.npdf(t) / mp.ncdf(t)
            a, b = lam(e), lam(-e)
            f = -(y * mp.log(mp.ncdf(e)) + (1 - y) * mp.log(mp.ncdf(-e)))
            return f, -(y * a - (1 - y) * b), y * a * (e + a) + (1 - y) * b * (-e + b)
        u = mp.exp(e)
        a = u / mp.expm1(u)                           # (ln mu)' with mu = 1 - e^-u
        da_du = (mp.expm1(u) - u * mp.exp(u)) / mp.expm1(u) ** 2
        f = -(y * mp.log(-mp.expm1(-u)) - (1 - y) * u)
        return f, -(y * a - (1 - y) * u), -(y * u * da_du - (1 - y) * u)
    if family == "poisson":
        return mp.exp(e) - y * e, mp.exp(e) - y, mp.exp(e)
    if family == "gamma":
        if link == "log":
            r = y * mp.exp(-e)
            return r + e, 1 - r, r
        if e <= 0:
            return mp.inf, mp.nan, mp.nan
        return y * e - mp.log(e), y - 1 / e, 1 / e ** 2
    if link == "log":
        q = mp.exp(-e)
        gq = y * q - 1
        return gq ** 2 / (2 * y), -gq * q, 2 * y * q ** 2 - q
    if e <= 0:
        return mp.inf, mp.nan, mp.nan
    return (y * e - 2 * mp.sqrt(e) + 1 / y) / 2, (y - 1 / mp.sqrt(e)) / 2, e ** mp.mpf(-1.5) / 4


def objective(family, link, X, y, off, b):
    total, grad, hess, size = mp.mpf(0), [mp.mpf(0)] * len(b), None, [mp.mpf(0)] * len(b)
    p = len(b)
    hess = [[mp.mpf(0)] * p for _ in range(p)]
    for i in range(len(y)):
        e = sum(X[i][j] * b[j] for j in range(p)) + off[i]
        f, d1, d2 = row_parts(family, link, y[i], e)
        if f == mp.inf:
            return mp.inf, None, None, None
        total += f
        for j in range(p):
            grad[j] += X[i][j] * d1
            size[j] += abs(X[i][j] * d1)
            for k in range(j + 1):
                hess[j][k] += X[i][j] * X[i][k] * d2
    for j in range(p):
        for k in range(j):
            hess[k][j] = hess[j][k]
    return total, grad, hess, size


def value(family, link, X, y, off, b):
    total = mp.mpf(0)
    for i in range(len(y)):
        e = sum(X[i][j] * b[j] for j in range(len(b))) + off[i]
        f = row_parts(family, link, y[i], e)[0]
        if f == mp.inf:
            return mp.inf
        total += f
    return total


def chol_solve(L, g):
    p = len(g)
    z = [mp.mpf(0)] * p
    for i in range(p):
        z[i] = (g[i] - sum(L[i, k] * z[k] for k in range(i))) / L[i, i]
    d = [mp.mpf(0)] * p
    for i in reversed(range(p)):
        d[i] = (z[i] - sum(L[k, i] * d[k] for k in range(i + 1, p))) / L[i, i]
    return d


def newton(family, link, X, y, off, b0):
    b = [mp.mpf(v) for v in b0]
    p = len(b)
    f, g, H, size = objective(family, link, X, y, off, b)
    if f == mp.inf:
        return None
    for _ in range(200):
        bal = max(abs(g[j]) / size[j] if size[j] > 0 else 0 for j in range(p))
        if bal < mp.mpf("1e-25"):
            return b, f
        shift = mp.mpf(0)
        while True:
            A = mp.matrix(H) + shift * mp.eye(p)
            try:
                L = mp.cholesky(A)
                break
            except (ZeroDivisionError, ValueError):
                shift = max(shift * 10, mp.mpf("1e-12") * max(abs(H[j][j]) for j in range(p)) + mp.mpf("1e-30"))
        d = chol_solve(L, g)
        t = mp.mpf(1)
        for _ in range(200):
            nb = [b[j] - t * d[j] for j in range(p)]
            nf = value(family, link, X, y, off, nb)
            if nf != mp.inf and nf <= f:
                break
            t /= 2
        else:
            return None
        b = nb
        f, g, H, size = objective(family, link, X, y, off, b)
    return None


def starts(family, link, X, y, off):
    import statsmodels.api as sm
    out = [np.zeros(X.shape[1])]
    fam = {"gaussian": sm.families.Gaussian(),
           "binomial": sm.families.Binomial(
               {"logit": sm.families.links.Logit(), "probit": sm.families.links.Probit(),
                "cloglog": sm.families.links.CLogLog()}.get(link, sm.families.links.Logit())),
           "poisson": sm.families.Poisson(),
           "gamma": sm.families.Gamma(sm.families.links.Log() if link == "log" else
                                      sm.families.links.InversePower()),
           "inversegaussian": sm.families.InverseGaussian(
               sm.families.links.Log() if link == "log" else
               sm.families.links.InverseSquared())}[family]
    for o in (np.zeros(len(y)), off):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                out.append(np.asarray(sm.GLM(y, X, family=fam, offset=o).fit(maxiter=200).params))
        except Exception:
            pass
    if family != "binomial":
        lin = {"identity": y, "log": np.log(np.maximum(y, 0.5)), "inverse": 1 / y,
               "inverse_squared": 1 / y ** 2}[link]
        out.append(np.linalg.lstsq(X, lin - off, rcond=None)[0])
    fixed = []
    for b in out:
        b = np.array(b, dtype=float)
        if not np.all(np.isfinite(b)):
            continue
        if (family, link) in INVERSE:
            e = X @ b + off
            if np.min(e) <= 0:
                b[0] += -np.min(e) + 0.1 * abs(np.median(X @ b)) + 1e-3
        fixed.append(b)
    return fixed


def optimum(family, link, X, y, off):
    Xm = [[mp.mpf(float(v)) for v in row] for row in X]
    ym = [mp.mpf(float(v)) for v in y]
    om = [mp.mpf(float(v)) for v in off]
    best = None
    # Newton's method from the start of the lowest objective; the inverse Gaussian log link,
    # whose objective is not convex, from every start.
    ranked = sorted(starts(family, link, X, y, off),
                    key=lambda b: value(family, link, Xm, ym, om, [mp.mpf(v) for v in b]))
    if (family, link) != ("inversegaussian", "log"):
        ranked = ranked[:1]
    for b0 in ranked:
        r = newton(family, link, Xm, ym, om, b0)
        if r is not None and (best is None or r[1] < best[1]):
            best = r
    if best is None:
        return None
    b, f = best
    eta = [sum(Xm[i][j] * b[j] for j in range(len(b))) + om[i] for i in range(len(ym))]
    return {"beta": [float(v) for v in b], "objective": float(f),
            "eta_min": float(min(eta)), "eta_max": float(max(eta))}


def scan_cases():
    for family, link in FAMILIES:
        x, x2, g, y = scan_data(family, link)
        for design in DESIGNS:
            X = columns(design, x, x2, g)
            for o in OFFSETS:
                off = np.zeros(len(y))
                off[0] = o
                yield f"{family}/{link}/{design}/{o:g}", family, link, design, X, y, off, x, x2, g


def reproducer_cases():
    y = [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0]
    x = [0.32330105280936877, -0.7636519452395307, 1.421789689053271, 0.18390607854698796,
         -0.8054766155492495, 0.24466110332211072, 0.5383835697168824, 0.5065115162562913,
         -0.07311046916962406, 0.8126864255594021, -0.27108931734698416, 0.21661177596965797,
         0.21549281712022159, 1.4547790841810324, -1.5347602459254968, 2.409003272376738,
         -0.21015659778764362, -0.2041201167710426]
    g = np.array([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0])
    X = np.column_stack([x, (g == 0) * 1.0, (g == 1) * 1.0])
    for o in (-1000.0, -700.0):
        off = np.zeros(18)
        off[0] = o
        yield f"logit_far_offset/{o:g}", "binomial", "logit", "y ~ 0 + x + g", X, np.array(y), off, np.array(x), None, g
    rng = np.random.default_rng(1)
    n = 30
    x = rng.normal(size=n)
    x2 = rng.normal(size=n)
    y = rng.gamma(4.0, 1 / (0.8 + 0.05 * x + 0.03 * x2) / 4.0)
    X = np.column_stack([np.ones(n), x, x2])
    for family, link in [("gamma", "inverse"), ("inversegaussian", "inverse_squared")]:
        for o in (-30.0, -1000.0):
            off = np.zeros(n)
            off[0] = o
            yield f"{family}_{link}_offset/{o:g}", family, link, "y ~ x + x2", X, y, off, x, x2, None
    rng = np.random.default_rng(3)
    x = rng.normal(size=n)
    x2 = rng.normal(size=n)
    y = rng.poisson(np.exp(0.5 + 0.3 * x - 0.2 * x2)).astype(float)
    y[0] = 0.0
    X = np.column_stack([np.ones(n), x, x2])
    for o in (100.0, 300.0):
        off = np.zeros(n)
        off[0] = o
        yield f"poisson_zero_offset/{o:g}", "poisson", "log", "y ~ x + x2", X, y, off, x, x2, None


def main():
    import multiprocessing
    import sys
    cases = list(reproducer_cases())
    if "--reproducers" not in sys.argv:
        cases += list(scan_cases())
    with multiprocessing.Pool(3) as pool:
        optima = pool.starmap(optimum, [(c[1], c[2], c[4], c[5], c[6]) for c in cases])
    out = []
    for c, o in zip(cases, optima):
        key, family, link, design, X, y, off, x, x2, g = c
        out.append({"key": key, "family": family, "link": link, "design": design,
                    "y": [float(v) for v in y], "x": [float(v) for v in x],
                    "x2": None if x2 is None else [float(v) for v in x2],
                    "g": None if g is None else [int(v) for v in g],
                    "offset": [float(v) for v in off], "optimum": o})
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_far_offset_scan")
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "optima.json"), "w") as f:
        json.dump(out, f, indent=0)
        f.write("\n")


if __name__ == "__main__":
    main()
