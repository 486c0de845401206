"""Gamma and inverse Gaussian fits `y ~ x1 + f` with three rows weighted 1e20, 1e30 or 1e40, a
seeded family: 6 designs (seed 400 + d, n drawn from 40 .. 100, f on three levels, three heavy
rows drawn at random) under Gamma inverse, Gamma log, inverse Gaussian 1/mu^2 and inverse
Gaussian log, responses gamma(3, mean / 3) or Wald(mean, 5).

The deviance is minimised by Newton's method in mpmath at 150 digits until the step is below
1e-70 (the heavy rows' terms are 1e40 times the rest). The log-likelihood is the one the engine
reports: the full likelihood of the rows, each with shape (Gamma) or precision (inverse
Gaussian) its prior weight over the dispersion, maximised over the dispersion:
  Gamma: max over phi of -sum_i Q(w_i / phi) - D / (2 phi) - sum_i ln y_i,
         Q(z) = ln Gamma(z) - z ln z + z (log-gamma at the working precision);
  inverse Gaussian: -(D / phi + n ln(2 pi phi) + 3 sum ln y - sum ln w) / 2 at phi = D / n.
Standard errors: sqrt(phi_P diag(I^-1)), I the Fisher information X' diag(w mu'^2 / V) X at the
optimum and phi_P the Pearson dispersion sum w (y - mu)^2 / V / (n - p).

Writes glm_dispersion_heavy_rows/optima.json (the designs' data and the cases' optima). Run from the repository root:
python tests/reference/glm_dispersion_heavy_rows.py (numpy, mpmath)."""
import json
import os

import mpmath as mp
import numpy as np

DESIGNS = 6
WEIGHTS = [1e20, 1e30, 1e40]
PAIRS = [("gamma", "inverse"), ("gamma", "log"), ("inversegaussian", "inverse_squared"),
         ("inversegaussian", "log")]


def design(d, family, link):
    rng = np.random.default_rng(400 + d)
    n = int(rng.integers(40, 101))
    x1 = rng.normal(size=n)
    f = np.arange(n) % 3
    lev = np.array([0.0, 0.1, -0.1])[f]
    if link == "log":
        mean = np.exp(0.5 - 0.3 * x1 + lev)
    elif link == "inverse":
        mean = 1 / (0.5 + 0.1 * x1 + lev)
    else:
        mean = 1 / np.sqrt(0.5 + 0.1 * x1 + lev)
    if family == "gamma":
        y = rng.gamma(3.0, mean / 3.0)
    else:
        y = rng.wald(mean, 5.0)
    heavy = sorted(int(i) for i in rng.choice(n, size=3, replace=False))
    X = np.column_stack([np.ones(n), x1, (f == 1) * 1.0, (f == 2) * 1.0])
    return X, y, heavy, x1, f


def mean_of(link, eta):
    if link == "log":
        return mp.exp(eta)
    if link == "inverse":
        return 1 / eta
    return 1 / mp.sqrt(eta)


def row_dev(family, link, y, w, eta):
    """A row's deviance and its first two derivatives in eta (None outside the link's range)."""
    if link != "log" and eta <= 0:
        return None
    if family == "gamma":
        if link == "inverse":
            return (2 * w * (-mp.log(y * eta) + y * eta - 1), 2 * w * (y - 1 / eta),
                    2 * w / eta ** 2)
        e = mp.exp(-eta)
        return 2 * w * (eta - mp.log(y) + y * e - 1), 2 * w * (1 - y * e), 2 * w * y * e
    if link == "log":
        e = mp.exp(-eta)
        return (w * (y * e - 1) ** 2 / y, -2 * w * e * (y * e - 1), 2 * w * e * (2 * y * e - 1))
    s = mp.sqrt(eta)
    return w * (y * s - 1) ** 2 / y, w * (y - 1 / s), w / (2 * s ** 3)


def eta_of(row, b):
    return mp.fsum(xi * bi for xi, bi in zip(row, b))


def deviance(family, link, X, ys, ws, b):
    total = []
    for row, y, w in zip(X, ys, ws):
        r = row_dev(family, link, y, w, eta_of(row, b))
        if r is None:
            return None
        total.append(r[0])
    return mp.fsum(total)


def link_of(link, m):
    return mp.log(m) if link == "log" else (1 / m if link == "inverse" else 1 / m ** 2)


def minimise(family, link, X, ys, ws):
    p = len(X[0])
    A = mp.zeros(p, p)
    r = mp.zeros(p, 1)
    for row, y, w in zip(X, ys, ws):
        for a in range(p):
            r[a] += w * row[a] * link_of(link, y)
            for c in range(p):
                A[a, c] += w * row[a] * row[c]
    b = list(mp.lu_solve(A, r))
    # Where that start leaves the link's range, move it toward the constant mean's start.
    const = [link_of(link, mp.fsum(ys) / len(ys))] + [mp.mpf(0)] * (p - 1)
    t = mp.mpf(1)
    while deviance(family, link, X, ys, ws, b) is None:
        t /= 2
        b = [t * bi + (1 - t) * ci for bi, ci in zip(b, const)]
    cur = deviance(family, link, X, ys, ws, b)
    for _ in range(500):
        g = mp.zeros(p, 1)
        H = mp.zeros(p, p)
        for row, y, w in zip(X, ys, ws):
            _, d1, d2 = row_dev(family, link, y, w, eta_of(row, b))
            for a in range(p):
                g[a] += d1 * row[a]
                for c in range(p):
                    H[a, c] += d2 * row[a] * row[c]
        step = mp.lu_solve(H, -g)
        if max(abs(s) for s in step) < mp.mpf(10) ** -70:
            return b, cur
        t = mp.mpf(1)
        # Near the optimum the full Newton step stands: there its change of the objective is
        # below the objective's own rounding (terms of 1e60 at 150 digits), which a comparison
        # of values cannot see.
        small = max(abs(s) for s in step) < mp.mpf(10) ** -20
        while True:
            nb = [bi + t * si for bi, si in zip(b, step)]
            val = deviance(family, link, X, ys, ws, nb)
            if small or (val is not None and val <= cur) or t < mp.mpf(10) ** -80:
                break
            t /= 2
        if val is None:
            raise RuntimeError("left the link's range")
        b, cur = nb, val
    raise RuntimeError("no convergence")


def Q(z):
    return mp.loggamma(z) - z * mp.log(z) + z


def loglik(family, ys, ws, D):
    n = len(ys)
    sly = mp.fsum(mp.log(y) for y in ys)
    if family == "inversegaussian":
        phi = D / n
        return -(D / phi + n * mp.log(2 * mp.pi * phi) + 3 * sly
                 - mp.fsum(mp.log(w) for w in ws)) / 2, phi

    def prof(a):
        phi = mp.exp(a)
        return -mp.fsum(Q(w / phi) for w in ws) - D / (2 * phi) - sly

    a = mp.findroot(lambda t: mp.diff(prof, t), mp.log(D / n))
    assert mp.diff(prof, a, 2) < 0
    return prof(a), mp.exp(a)


def standard_errors(family, link, X, ys, ws, b):
    p = len(X[0])
    info = mp.zeros(p, p)
    pearson = []
    for row, y, w in zip(X, ys, ws):
        eta = eta_of(row, b)
        m = mean_of(link, eta)
        V = m ** 2 if family == "gamma" else m ** 3
        dm = m if link == "log" else (-m ** 2 if link == "inverse" else -m ** 3 / 2)
        pearson.append(w * (y - m) ** 2 / V)
        for a in range(p):
            for c in range(p):
                info[a, c] += w * dm * dm / V * row[a] * row[c]
    phi = mp.fsum(pearson) / (len(ys) - p)
    inv = info ** -1
    return [mp.sqrt(phi * inv[j, j]) for j in range(p)]


def cases():
    for family, link in PAIRS:
        for d in range(DESIGNS):
            X, y, heavy, x1, f = design(d, family, link)
            for weight in WEIGHTS:
                w = np.ones(len(y))
                w[heavy] = weight
                yield f"{family}/{link}/d{d}/{weight:g}", family, link, d, weight, X, y, w, heavy, x1, f


def main():
    mp.mp.dps = 150
    out = []
    for key, family, link, d, weight, X, y, w, heavy, x1, f in cases():
        Xm = [[mp.mpf(float(v)) for v in row] for row in X]
        ys = [mp.mpf(float(v)) for v in y]
        ws = [mp.mpf(float(v)) for v in w]
        b, D = minimise(family, link, Xm, ys, ws)
        ll, phi_ml = loglik(family, ys, ws, D)
        se = standard_errors(family, link, Xm, ys, ws, b)
        out.append({"key": key, "family": family, "link": link, "design": d, "weight": weight,
                    "heavy": heavy, "beta": [float(v) for v in b], "se": [float(v) for v in se],
                    "deviance": float(D), "loglik": float(ll), "ml_dispersion": float(phi_ml)})
        print(key, len(y), heavy, mp.nstr(D, 15), mp.nstr(ll, 15), flush=True)
    designs = {}
    for family, link in PAIRS:
        for d in range(DESIGNS):
            X, y, heavy, x1, f = design(d, family, link)
            designs[f"{family}/{link}/d{d}"] = {"x1": x1.tolist(), "f": f.tolist(),
                                                "y": y.tolist(), "heavy": heavy}
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_dispersion_heavy_rows")
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "optima.json"), "w") as fh:
        json.dump({"designs": designs, "cases": out}, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
