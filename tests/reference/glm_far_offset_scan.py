"""Reference optima of GLMs with one row offset far out, by Newton's method on the exact
negative log-likelihood (no clamps: e^-1000 is a number), with a Levenberg shift where the
Hessian is not positive definite and backtracking on the objective.

Cases:
- the reports' reproducers: logit y ~ 0 + x + g with a success offset to -1000 and -700
  (shared case logit_far_offset_converged), Gamma inverse and inverse Gaussian inverse-squared
  y ~ x + x2 with a row at -30 and -1000, Poisson y ~ x + x2 with a zero count at +100 and +300.
  Newton's method in mpmath (40 digits) from the statsmodels fits with and without the far
  row's offset, the least-squares fit of the linked response and zero, shifted where a start
  leaves an inverse link's eta at or below 0: the one of the lowest objective, and for the
  inverse Gaussian log link (not convex) every one, keeping the lowest stationary point.
  Writes glm_far_offset_scan/optima.json (data and optimum per case).
- with --scan, the seeded scan of glm_far_offset_scan_data (every family and link, 480 cases):
  Newton's method in long double (glm_far_rows) from zero and the least-squares fits of the
  linked response with and without the offsets, then in mpmath from the point it finds; the
  negative binomial's shape by the root in ln theta of its profile's derivative. Writes
  glm_far_offset_scan/scan.json: per case the optimum's coefficients, objective (the negative
  log-likelihood at unit dispersion without constants) and range of eta, the objective at
  beta = 0 and at the intercept-only optimum; only numbers, the data are generated again.

A case whose Newton runs find no stationary point (|gradient| over the sizes of its terms above
1e-25 after 200 steps in mpmath, 1e-14 after 3000 in long double) has no optimum within reach
and is written with "none" (null).

Run from the repository root: python tests/reference/glm_far_offset_scan.py [--reproducers |
--scan] (numpy, scipy, mpmath, statsmodels)."""
import json
import math
import os
import warnings

import mpmath as mp
import numpy as np

import glm_far_rows as fr

mp.mp.dps = 40

INVERSE = {("gamma", "inverse"), ("inversegaussian", "inverse_squared")}


def row_parts(family, link, y, e, theta=None):
    """Objective, first and second derivative in eta of one row (unit prior weight); the negative
    binomial's at the shape theta. An exponential link's linear predictor past +-2000 (+800 for
    the complementary log-log, whose mean is 1 - e^-e^eta) counts as out of reach: no optimum
    lies there that the doubles could hold, and mpmath's exponentials of such numbers grow
    without bound in memory."""
    if (link in ("log", "cloglog") and abs(e) > 2000) or (link == "cloglog" and e > 800) or \
            (link in ("logit", "probit") and abs(e) > 1e6):
        return mp.inf, mp.nan, mp.nan
    if family == "negativebinomial":
        m = mp.exp(e)
        L = mp.log(m + theta)
        # Without the difference of y and (y + theta) mu / (mu + theta), 1e100-sized at a
        # response of 1e100 (see glm_far_rows.py).
        f = -(mp.loggamma(y + theta) - mp.loggamma(theta) - y * mp.log1p(theta / m)
              + theta * (mp.log(theta) - L))
        return f, -theta * (y - m) / (m + theta), (y + theta) * m * theta / (m + theta) ** 2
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


def objective(family, link, X, y, off, b, theta=None):
    total, grad, hess, size = mp.mpf(0), [mp.mpf(0)] * len(b), None, [mp.mpf(0)] * len(b)
    p = len(b)
    hess = [[mp.mpf(0)] * p for _ in range(p)]
    for i in range(len(y)):
        e = sum(X[i][j] * b[j] for j in range(p)) + off[i]
        f, d1, d2 = row_parts(family, link, y[i], e, theta)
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


def value(family, link, X, y, off, b, theta=None):
    total = mp.mpf(0)
    for i in range(len(y)):
        e = sum(X[i][j] * b[j] for j in range(len(b))) + off[i]
        f = row_parts(family, link, y[i], e, theta)[0]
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


def newton(family, link, X, y, off, b0, theta=None):
    b = [mp.mpf(v) for v in b0]
    p = len(b)
    f, g, H, size = objective(family, link, X, y, off, b, theta)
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
            nf = value(family, link, X, y, off, nb, theta)
            if nf != mp.inf and nf <= f:
                break
            t /= 2
        else:
            return None
        b = nb
        f, g, H, size = objective(family, link, X, y, off, b, theta)
    return None


def starts(family, link, X, y, off):
    import statsmodels.api as sm
    out = [np.zeros(X.shape[1])]
    if family == "negativebinomial":
        family = "poisson"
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
    return lifted_starts(family, link, X, off, out)


def lifted_starts(family, link, X, off, points):
    """The finite starts, an inverse link's raised by its first column until every eta is above 0."""
    fixed = []
    for b in points:
        b = np.array(b, dtype=float)
        if not np.all(np.isfinite(b)):
            continue
        if (family, link) in INVERSE:
            e = X @ b + off
            if np.min(e) <= 0:
                b[0] += -np.min(e) + 0.1 * abs(np.median(X @ b)) + 1e-3
        fixed.append(b)
    return fixed


def optimum(family, link, X, y, off, theta=None, begin=None):
    Xm = [[mp.mpf(float(v)) for v in row] for row in X]
    ym = [mp.mpf(float(v)) for v in y]
    om = [mp.mpf(float(v)) for v in off]
    best = None
    if begin is not None:
        r = newton(family, link, Xm, ym, om, begin, theta)
        return None if r is None else point(Xm, om, *r)
    # Newton's method from the start of the lowest objective; the inverse Gaussian log link,
    # whose objective is not convex, from every start.
    ranked = sorted(starts(family, link, X, y, off),
                    key=lambda b: value(family, link, Xm, ym, om, [mp.mpf(v) for v in b], theta))
    if (family, link) != ("inversegaussian", "log"):
        ranked = ranked[:1]
    for b0 in ranked:
        r = newton(family, link, Xm, ym, om, b0, theta)
        if r is not None and (best is None or r[1] < best[1]):
            best = r
    if best is None:
        return None
    return point(Xm, om, *best)


def point(Xm, om, b, f):
    eta = [sum(Xm[i][j] * b[j] for j in range(len(b))) + om[i] for i in range(len(om))]
    return {"beta": [float(v) for v in b], "objective": float(f),
            "eta_min": float(min(eta)), "eta_max": float(max(eta))}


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


def fast_newton(family, link, X, y, off, b0, theta=None):
    """Newton's method in long double (glm_far_rows), as `newton`: a Levenberg shift where the
    Hessian is not positive definite, halving on the objective; a stationary point is a balance
    of the scores below 1e-14 within 3000 steps (a row at eta = -1000 of an
    exponential link comes back about one unit a step)."""
    b = np.asarray(b0, dtype=fr.LD)
    f, g, H, bal = fr.objective(family, link, X, y, off, b, theta)
    if not np.isfinite(f):
        return None
    stall = 0
    for _ in range(3000):
        if bal < 1e-14:
            return b, f
        # Scaled into the doubles by the Hessian's diagonal before the solve: a row at
        # eta = -1000 of a Gamma log link, or a response of 1e308, puts e^1000 or 1e308 into
        # some entries and not others; the direction does not depend on the scale.
        dg = np.diag(H)
        D = np.where((dg > 0) & np.isfinite(dg), 1 / np.sqrt(np.where(dg > 0, dg, 1)), fr.LD(1))
        Hd = np.asarray(H * D[:, None] * D[None, :], dtype=float)
        shift = 0.0
        while True:
            try:
                L = np.linalg.cholesky(Hd + shift * np.eye(len(b)))
                break
            except np.linalg.LinAlgError:
                shift = max(shift * 10, 1e-12)
                if shift > 1e300:
                    return None
        step = np.linalg.solve(L.T, np.linalg.solve(L, np.asarray(D * g, dtype=float)))
        d = D * step.astype(fr.LD)
        t = fr.LD(1)
        if link in ("log", "cloglog", "logit", "probit"):
            # A step that moves a linear predictor by more than 50 is cut to 50: a response of
            # 1e308 under a log link gives a first Newton step of that size.
            move = np.max(np.abs(np.asarray(X, dtype=fr.LD) @ d))
            if move > 50:
                t = fr.LD(50) / move
        # An inverse link's step halves until every eta is positive: down to 2^-1100 for a
        # response of 1e308, whose linear predictor is 1e-308.
        for _ in range(1100 if (family, link) in INVERSE else 100):
            nb = b - t * d
            nf = fr.value(family, link, X, y, off, nb, theta)
            if np.isfinite(nf) and nf <= f:
                break
            t /= 2
        else:
            return None
        if np.all(nb == b):
            return (b, f) if bal < 1e-10 else None
        # Far from any stationary point and no longer falling (a likelihood that rises toward
        # infinite coefficients): 100 steps that gain less than 1e-12 of the objective end it.
        stall = stall + 1 if f - nf <= 1e-12 * abs(f) and bal > 1e-6 else 0
        if stall >= 100:
            return None
        b = nb
        f, g, H, bal = fr.objective(family, link, X, y, off, b, theta)
    return None


def fast_optimum(family, link, X, y, off, theta=None, near=None):
    """The lowest stationary point from the starts: zero and the least-squares fits of the
    linked response with and without the offsets (raised where an inverse link's eta is not
    positive); every start for the inverse Gaussian log link, whose objective is not convex,
    the first that reaches a stationary point, in order of objective, for the others."""
    out = [np.zeros(X.shape[1])] + ([] if near is None else [np.asarray(near, dtype=float)])
    if family != "binomial":
        with np.errstate(divide="ignore"):
            lin = {"identity": y, "log": np.log(np.maximum(y, 0.5)), "inverse": 1 / y,
                   "inverse_squared": 1 / y ** 2}[link]
        out += [np.linalg.lstsq(X, lin - off, rcond=None)[0],
                np.linalg.lstsq(X, lin, rcond=None)[0]]
    # The optimum without the far row (rows offset by more than 20 left out), raised below:
    # where that row's pull is weak (a failure at +300, a count at -1000) the optimum is near it,
    # and for the inverse Gaussian log link it is the basin the other starts may miss.
    keep = np.abs(off) <= 20
    if not np.all(keep) and np.linalg.matrix_rank(X[keep]) == X.shape[1]:
        r = fast_optimum(family, link, X[keep], y[keep], off[keep], theta, near)
        if r is not None:
            out.append(np.asarray(r[0], dtype=float))
    begin = lifted_starts(family, link, X, off, out)
    begin.sort(key=lambda b: fr.value(family, link, X, y, off, b, theta))
    if near is not None and (family, link) != ("inversegaussian", "log"):
        # The optimum at a neighbouring shape: tried first (the objective is convex).
        r = fast_newton(family, link, X, y, off, near, theta)
        if r is not None:
            return r
    best = None
    for b0 in begin:
        r = fast_newton(family, link, X, y, off, b0, theta)
        if r is not None and (best is None or r[1] < best[1]):
            best = r
            if (family, link) != ("inversegaussian", "log"):
                break
    return best


def nb_shape_score(X, y, off, lt, near=None):
    """The profile objective's derivative in ln theta (the envelope: the partial derivative at
    the coefficients' optimum for that theta) and that optimum."""
    from scipy import special
    theta = math.exp(lt)
    r = fast_optimum("negativebinomial", "log", X, y, off, theta, near)
    if r is None:
        return None, None
    e = np.asarray(X, dtype=fr.LD) @ r[0] + np.asarray(off, dtype=fr.LD)
    L = np.logaddexp(e, fr.LD(lt))
    d = -np.sum(special.digamma(y + theta) - special.digamma(theta) + lt + 1 - L
                - (y + theta) / (np.exp(e) + theta))
    return float(d) * theta, r


NB_LOW, NB_HIGH = math.log(1e-3), math.log(1e4)   # the shape's range in the fit


def nb_optimum(X, y, off):
    """The negative binomial's shape at the joint optimum in the coefficients and the shape,
    within the fit's range [1e-3, 1e4]: the root in ln theta of the profile's derivative,
    bracketed on a grid over the range and found by Brent's method, or the end of the range
    toward which the profile keeps falling (counts no more spread than Poisson counts run to
    1e4); none where no grid point has an optimum in the coefficients."""
    from scipy import optimize
    grid = [NB_LOW] + [float(t) for t in range(-6, 10)] + [NB_HIGH]
    prev, near, seen = None, None, []
    for lt in grid:
        d, r = nb_shape_score(X, y, off, lt, near)
        if d is None:
            prev = None
            continue
        seen.append(d)
        if prev is not None and prev[1] < 0 <= d:
            start = prev[2]
            lt = optimize.brentq(lambda t: nb_shape_score(X, y, off, t, start)[0], prev[0], lt,
                                 xtol=1e-12)
            return math.exp(lt)
        prev, near = (lt, d, r[0]), r[0]
    if seen and all(d < 0 for d in seen):
        return 1e4
    if seen and all(d > 0 for d in seen):
        return 1e-3
    return None


def polished(family, link, X, y, off, theta=None):
    """The optimum: found in long double, then Newton's method in mpmath from there (balance
    1e-25 at 40 digits); where mpmath's run does not settle, none."""
    r = fast_optimum(family, link, X, y, off, theta)
    if r is None:
        return None
    o = optimum(family, link, X, y, off, None if theta is None else mp.mpf(theta),
                [float(v) for v in r[0]])
    if o is not None and theta is not None:
        o["theta"] = theta
    return o


def scan_reference(key, family, link, design, seed, o):
    """One scan case: its optimum (null where Newton's method finds none), the objective at
    beta = 0 and the intercept-only optimum (the negative binomial's at the optimum's shape)."""
    import glm_far_offset_scan_data as data
    y, X, off = data.case_data(family, link, design, seed, o)[:3]
    theta = nb_optimum(X, y, off) if family == "negativebinomial" else None
    if family == "negativebinomial" and theta is None:
        return {"key": key, "optimum": None, "zero": None, "intercept": None}
    opt = polished(family, link, X, y, off, theta)
    zero = fr.value(family, link, X, y, off, np.zeros(X.shape[1]), theta)
    one = fast_optimum(family, link, X[:, :1], y, off, theta)
    # The objective at zero may lie past the doubles (a Gamma log-link row at eta = -1000):
    # written as Infinity then.
    return {"key": key, "optimum": opt, "zero": float(zero),
            "intercept": None if one is None else float(one[1])}


def main():
    import multiprocessing
    import sys
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_far_offset_scan")
    os.makedirs(here, exist_ok=True)
    if "--scan" in sys.argv:
        # The seeded scan: its cases are generated from glm_far_offset_scan_data, so only the
        # numbers are written. One process per case, recycled, so no worker grows.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import glm_far_offset_scan_data as data
        # --redo=PREFIX: only the cases of scan.json without an optimum and those whose key
        # starts with PREFIX, merged into it.
        path = os.path.join(here, "scan.json")
        cases = list(data.cases())
        done = {}
        redo = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--redo=")]
        if redo:
            with open(path) as f:
                done = {r["key"]: r for r in json.load(f)}
            cases = [c for c in cases if done[c[0]]["optimum"] is None or c[0].startswith(redo[0])]
        with multiprocessing.Pool(3, maxtasksperchild=1) as pool:
            for r in pool.starmap(scan_reference, cases, chunksize=1):
                done[r["key"]] = r
        out = [done[c[0]] for c in data.cases()]
        with open(path, "w") as f:
            f.write("[\n" + ",\n".join(json.dumps(r) for r in out) + "\n]\n")
        return
    cases = list(reproducer_cases())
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
    with open(os.path.join(here, "optima.json"), "w") as f:
        json.dump(out, f, indent=0)
        f.write("\n")


if __name__ == "__main__":
    main()
