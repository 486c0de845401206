"""Rows given many times, the same rows merged, and the rows shuffled: seeded designs and their
exact fits, for tests/python/test_repeats_invariance.py.

Every design has 8 to 20 light rows (weights 0.5..2) and one to four of them weighted 1e10 to
1e100, each heavy row given 2 to 40 times. Three layouts of one design:
  repeated  the rows in order, each heavy row's further copies after them;
  merged    each row once, a heavy row at its weight times its count (rounded to a double);
  shuffled  the repeated rows in a seeded order.
In exact arithmetic k copies of a row at weight w are that row once at k w, so the repeated and
shuffled layouts have one optimum and the merged one the same up to the rounding of k w; what
follows the row count (a residual variance, a Pearson dispersion) is each layout's own.

References, each from the layout's own rows:
  least squares: rational arithmetic (fractions): the weighted normal equations solved exactly,
    the residual sum of squares, and the standard errors sqrt(rss / (n - p) [(X'WX)^-1]_jj);
  GLMs (binomial logit; Poisson; Gamma log and inverse; inverse Gaussian inverse-squared and
    log): Fisher scoring (Newton near the optimum) in mpmath at 260 digits to a step below
    1e-60 (rows of weight 1e100 beside rows of weight 1 need some 100 digits more than the
    answer's 16), standard errors from the Fisher information at the optimum (times the
    Pearson dispersion sum w (y - mu)^2 / V(mu) / (n - p) for Gamma and inverse Gaussian), as
    R's glm reports them;
    null where no point of the link's domain balances the scores (an inverse link whose optimum
    would need a mean outside it): there is no optimum to report.
LMM designs (a random intercept) carry no reference: their rows are only the layouts.

Run: python3 tests/reference/repeats_invariance.py  (writes repeats_invariance/cases.json)
"""
import json
import math
import multiprocessing
import os
import random
from fractions import Fraction

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "repeats_invariance")

GLMS = [("binomial", "logit"), ("poisson", "log"),
        ("gamma", "log"), ("gamma", "inverse"), ("inversegaussian", "inverse_squared"),
        ("inversegaussian", "log")]
POWERS = [10, 20, 30, 45, 60, 80, 100]


def poisson_draw(rng, lam):
    # Inversion: lam stays below 30 here.
    u, k, p = rng.random(), 0, math.exp(-lam)
    s = p
    while u > s and k < 1000:
        k += 1
        p *= lam / k
        s += p
    return k


def inverse_gaussian_draw(rng, mu, lam):
    # Michael, Schucany & Haas (1976).
    v = rng.gauss(0.0, 1.0) ** 2
    x = mu + mu * mu * v / (2 * lam) - mu / (2 * lam) * math.sqrt(4 * mu * lam * v + (mu * v) ** 2)
    return x if rng.random() <= mu / (mu + x) else mu * mu / x


def response(rng, family, link, eta):
    if family == "gaussian":
        return eta + rng.gauss(0.0, 0.5)
    if family == "binomial":
        p = {"logit": lambda e: 1 / (1 + math.exp(-e)),
             "probit": lambda e: 0.5 * math.erfc(-e / math.sqrt(2)),
             "cloglog": lambda e: 1 - math.exp(-math.exp(e))}[link](eta)
        return 1.0 if rng.random() < p else 0.0
    mu = math.exp(eta) if link == "log" else (1 / eta if link == "inverse" else eta ** -0.5)
    if family == "poisson":
        return float(poisson_draw(rng, mu))
    if family == "gamma":
        return rng.gammavariate(2.0, mu / 2.0)
    return inverse_gaussian_draw(rng, mu, 4.0)


def linear_predictor(family, link, x):
    if family == "gaussian":
        return 1.0 + 0.5 * x
    if link in ("logit", "probit", "cloglog"):
        return 0.2 + 0.9 * x
    if link == "log":
        return 0.5 + 0.3 * x
    if link == "inverse":
        return 0.8 + 0.1 * x
    return 0.6 + 0.1 * x  # inverse squared


def design(seed, family, link, mixed=False):
    rng = random.Random(seed)
    n = rng.randint(8, 20)
    x = [max(-3.0, min(3.0, rng.gauss(0.0, 1.0))) for _ in range(n)]
    while True:
        y = [response(rng, family, link, linear_predictor(family, link, xi)) for xi in x]
        if family != "binomial" or 2 <= sum(y) <= n - 2:
            break
    if family == "binomial":
        # No separation among the light rows: a 0 above a 1 in x.
        lo = max(xi for xi, yi in zip(x, y) if yi == 0)
        hi = min(xi for xi, yi in zip(x, y) if yi == 1)
        if lo < hi:
            i = max(range(n), key=lambda r: x[r] if y[r] == 0 else -9)
            j = min(range(n), key=lambda r: x[r] if y[r] == 1 else 9)
            y[i], y[j] = 1.0, 0.0
    w = [rng.uniform(0.5, 2.0) for _ in range(n)]
    heavy = rng.sample(range(n), rng.randint(1, 4))
    counts = {}
    for h in heavy:
        w[h] = rng.uniform(1.0, 9.99) * 10.0 ** rng.choice(POWERS)
        counts[h] = rng.randint(2, 40)
    g = [r % 3 for r in range(n)] if mixed else None
    if mixed:
        y = [yi + 0.7 * (gi - 1) for yi, gi in zip(y, g)]
    repeated = list(range(n)) + [h for h in heavy for _ in range(counts[h] - 1)]
    shuffled = list(repeated)
    rng.shuffle(shuffled)
    merged_w = list(w)
    for h in heavy:
        merged_w[h] = w[h] * counts[h]
    return dict(x=x, y=y, w=w, g=g, heavy=heavy, counts={str(h): counts[h] for h in heavy},
                repeated=repeated, shuffled=shuffled, merged_w=merged_w)


def layouts(d):
    """(name, rows, weights) of each layout: rows index the design's rows."""
    n = len(d["x"])
    return [("repeated", d["repeated"], [d["w"][r] for r in d["repeated"]]),
            ("merged", list(range(n)), d["merged_w"]),
            ("shuffled", d["shuffled"], [d["w"][r] for r in d["shuffled"]])]


def exact_least_squares(x, y, w):
    """beta, se, rss of y ~ 1 + x with weights w (floats), in rational arithmetic."""
    X = [[Fraction(1), Fraction(xi)] for xi in x]
    Y = [Fraction(yi) for yi in y]
    W = [Fraction(wi) for wi in w]
    p = 2
    G = [[sum(W[i] * X[i][a] * X[i][b] for i in range(len(Y))) for b in range(p)] for a in range(p)]
    c = [sum(W[i] * X[i][a] * Y[i] for i in range(len(Y))) for a in range(p)]
    det = G[0][0] * G[1][1] - G[0][1] * G[1][0]
    inv = [[G[1][1] / det, -G[0][1] / det], [-G[1][0] / det, G[0][0] / det]]
    beta = [inv[a][0] * c[0] + inv[a][1] * c[1] for a in range(p)]
    rss = sum(W[i] * (Y[i] - X[i][0] * beta[0] - X[i][1] * beta[1]) ** 2 for i in range(len(Y)))
    sigma2 = rss / (len(Y) - p)
    mp.mp.dps = 40
    se = [mp.sqrt(mp.mpf(sigma2.numerator) / sigma2.denominator * mp.mpf(inv[a][a].numerator)
                  / inv[a][a].denominator) for a in range(p)]
    return ([float(b) for b in beta], [float(s) for s in se],
            float(rss) if rss == 0 else float(mp.mpf(rss.numerator) / rss.denominator))


def row_terms(family, link, eta, y):
    """(mu, Fisher weight, score, unit deviance) of a row at unit prior weight, or None where
    eta is outside the link's range. Binomial rows carry 1 - mu from eta itself, so a mean
    within 1e-100 of 1 keeps its digits."""
    if abs(eta) > 1e6:
        return None  # past every mean the doubles hold: a step that went too far
    if family == "binomial":
        if link == "logit":
            m, q = 1 / (1 + mp.exp(-eta)), 1 / (1 + mp.exp(eta))
            d = m * q
        elif link == "probit":
            m, q, d = mp.ncdf(eta), mp.ncdf(-eta), mp.npdf(eta)
        else:
            m, q = -mp.expm1(-mp.exp(eta)), mp.exp(-mp.exp(eta))
            d = mp.exp(eta) * q
        if m == 0 or q == 0:
            return None
        v = m * q
        dev = 2 * ((y * mp.log(y / m) if y > 0 else 0)
                   + ((1 - y) * mp.log((1 - y) / q) if y < 1 else 0))
        return m, d * d / v, (y - m) * d / v, dev
    if link == "log":
        m = mp.exp(eta)
        d = m
    elif link == "inverse":
        if eta <= 0:
            return None
        m, d = 1 / eta, -1 / (eta * eta)
    else:
        if eta <= 0:
            return None
        m, d = 1 / mp.sqrt(eta), -mp.mpf(1) / 2 * eta ** mp.mpf(-1.5)
    v = {"poisson": m, "gamma": m * m, "inversegaussian": m ** 3}[family]
    if family == "poisson":
        dev = 2 * ((y * mp.log(y / m) if y > 0 else 0) - (y - m))
    elif family == "gamma":
        dev = 2 * (-mp.log(y / m) + (y - m) / m)
    else:
        dev = (y - m) ** 2 / (y * m * m)
    return m, d * d / v, (y - m) * d / v, dev


def exact_glm(family, link, x, y, w):
    """beta and se of y ~ 1 + x by Fisher scoring (Newton near the optimum) in mpmath; None
    where no point of the link's domain balances the scores."""
    mp.mp.dps = 260
    X = [[mp.mpf(1), mp.mpf(xi)] for xi in x]
    Y = [mp.mpf(yi) for yi in y]
    W = [mp.mpf(wi) for wi in w]
    n, p = len(Y), 2

    def rows_at(b):
        out = []
        for i in range(n):
            t = row_terms(family, link, X[i][0] * b[0] + X[i][1] * b[1], Y[i])
            if t is None:
                return None
            out.append(t)
        return out

    def deviance(rows):
        return mp.inf if rows is None else sum(W[i] * rows[i][3] for i in range(n))

    # Start: the rows' plain mean on every row (the weighted one can sit at 1e-80 of it, from
    # where a first step runs off).
    ybar = sum(Y) / n
    start = {"logit": lambda: mp.log(ybar / (1 - ybar)),
             "cloglog": lambda: mp.log(-mp.log(1 - ybar)), "log": lambda: mp.log(ybar),
             "inverse": lambda: 1 / ybar, "inverse_squared": lambda: 1 / ybar ** 2}[link]()
    b = [start, mp.mpf(0)]
    rows = rows_at(b)
    dev = deviance(rows)

    def information(rows):
        A = [[mp.mpf(0)] * p for _ in range(p)]
        g = [mp.mpf(0)] * p
        for i in range(n):
            fw, s = W[i] * rows[i][1], W[i] * rows[i][2]
            for a in range(p):
                g[a] += X[i][a] * s
                for c in range(p):
                    A[a][c] += X[i][a] * fw * X[i][c]
        return A, g

    def newton(b, g):
        # The score's Jacobian by central differences (each to some 100 digits here): Newton
        # near the optimum, where Fisher scoring crawls on rows far in a non-canonical tail.
        J = mp.matrix(p, p)
        for c in range(p):
            h = mp.mpf(10) ** -80 * (1 + abs(b[c]))
            up, down = list(b), list(b)
            up[c] += h
            down[c] -= h
            ru, rd = rows_at(up), rows_at(down)
            if ru is None or rd is None:
                return None
            gu, gd = information(ru)[1], information(rd)[1]
            for a in range(p):
                J[a, c] = (gu[a] - gd[a]) / (2 * h)
        try:
            return mp.lu_solve(-J, mp.matrix(g))
        except ZeroDivisionError:
            return None

    for it in range(2000):
        A, g = information(rows)
        step = mp.lu_solve(mp.matrix(A), mp.matrix(g))
        if it >= 3:
            trial = newton(b, g)
            if trial is not None:
                nb = [b[a] + trial[a] for a in range(p)]
                nrows = rows_at(nb)
                if deviance(nrows) <= dev:
                    step = trial
        t = mp.mpf(1)
        while True:
            nb = [b[a] + t * step[a] for a in range(p)]
            nrows = rows_at(nb)
            nd = deviance(nrows)
            if nd <= dev:
                break
            t /= 2
            if t < mp.mpf(2) ** -1000:
                nrows = None
                break
        if nrows is None:
            break  # no lower point along the step: the optimum to the working precision
        b, rows, dev = nb, nrows, nd
        size = max(abs(step[a]) * t / (1 + abs(b[a])) for a in range(p))
        if size < mp.mpf(10) ** -60:
            break
    else:
        return None
    A, g = information(rows)
    gnorm = max(abs(g[a]) / (sum(abs(W[i] * rows[i][2] * X[i][a]) for i in range(n)) + 1)
                for a in range(p))
    if gnorm > mp.mpf(10) ** -30:
        return None  # no point of the link's domain balances the scores: no optimum there
    cov = mp.inverse(mp.matrix(A))
    phi = 1
    if family in ("gamma", "inversegaussian"):
        power = 2 if family == "gamma" else 3
        pearson = sum(W[i] * (Y[i] - rows[i][0]) ** 2 / rows[i][0] ** power for i in range(n))
        phi = pearson / (n - p)
    se = [mp.sqrt(phi * cov[a, a]) for a in range(p)]
    return [float(v) for v in b], [float(v) for v in se]


def line_case(case, x, y, w, counts, seed):
    """A least-squares line whose heavy rows (index: copies) are given several times, its rows
    shuffled by random.Random(seed), with every layout's exact fit."""
    repeated = list(range(len(x))) + [h for h in counts for _ in range(counts[h] - 1)]
    shuffled = list(repeated)
    random.Random(seed).shuffle(shuffled)
    merged_w = list(w)
    for h, k in counts.items():
        merged_w[h] = w[h] * k
    d = dict(x=x, y=y, w=w, g=None, heavy=list(counts),
             counts={str(h): k for h, k in counts.items()}, repeated=repeated, shuffled=shuffled,
             merged_w=merged_w)
    exact = {}
    for name, rows, wts in layouts(d):
        beta, se, rss = exact_least_squares([x[r] for r in rows], [y[r] for r in rows], wts)
        exact[name] = dict(beta=beta, se=se, rss=rss)
    return dict(case=case, family="gaussian", link="identity", exact=exact, **d)


def two_heavy_rows_line():
    """A line through two rows of weights 7e99 and 1e100, given 2 and 10 times, beside four light
    rows: the heavy rows fix it, the light rows its residual sum of squares (1.1432e-6)."""
    x = [0.9165108218028646, -2.163612823391202, 1.288805838570671, -0.26422257293202717,
         -0.33718120759986564, 1.339485209776237]
    y = [0.0002095696926790193, 0.0010168612111784668, -0.0005275796596362045,
         0.0008063724514725779, 0.0005530202633329776, -8.191670726298218e-05]
    w = [7e99, 1.0188130767684775, 1.7017022826485309, 1e100, 0.6467106169282747,
         0.5749717761865782]
    return line_case("gaussian_identity_two_heavy_rows", x, y, w, {0: 2, 3: 10}, 7)


def far_response_line():
    """40 rows of a response near 1e50, the first two weighted 7e29 and given 2 and 19 times."""
    rng = random.Random(3)
    x = [rng.gauss(0.0, 1.0) for _ in range(40)]
    y = [1e50 * rng.gauss(0.0, 1.0) for _ in range(40)]
    w = [7e29, 7e29] + [1.0] * 38
    return line_case("gaussian_identity_far_response", x, y, w, {0: 2, 1: 19}, 11)


def glm_case(job):
    j, family, link, s = job
    d = design(2000 + 100 * j + s, family, link)
    exact = {}
    for name, rows, wts in layouts(d):
        if name == "shuffled":
            exact[name] = exact["repeated"]  # the same rows: one optimum
            continue
        found = exact_glm(family, link, [d["x"][r] for r in rows], [d["y"][r] for r in rows], wts)
        exact[name] = None if found is None else dict(beta=found[0], se=found[1])
    print(f"{family}_{link}_{s}", exact["repeated"], flush=True)
    return dict(case=f"{family}_{link}_{s}", family=family, link=link, exact=exact, **d)


def main():
    cases = []
    for s in range(18):
        d = design(1000 + s, "gaussian", "identity")
        exact = {}
        for name, rows, wts in layouts(d):
            beta, se, rss = exact_least_squares([d["x"][r] for r in rows],
                                                [d["y"][r] for r in rows], wts)
            exact[name] = dict(beta=beta, se=se, rss=rss)
        cases.append(dict(case=f"gaussian_identity_{s}", family="gaussian", link="identity",
                          exact=exact, **d))
    cases.append(two_heavy_rows_line())
    cases.append(far_response_line())
    jobs = [(j, family, link, s) for j, (family, link) in enumerate(GLMS) for s in range(3)]
    with multiprocessing.Pool(3) as pool:
        cases += pool.map(glm_case, jobs)
    for s in range(6):
        d = design(3000 + s, "gaussian", "identity", mixed=True)
        cases.append(dict(case=f"lmm_{s}", family="gaussian", link="identity", exact=None, **d))
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump(cases, f, indent=0)
        f.write("\n")


if __name__ == "__main__":
    main()
