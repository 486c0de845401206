"""Reference optima of Gamma and inverse Gaussian log-link GLMs y ~ x with one row offset far below
its response (seeded designs of tests/python/test_fit_extremes.py), by Newton's method on the
exact deviance in extended precision (numpy longdouble: a 64-bit mantissa and exponents to
1e4932, so y/mu = e^1000 is a number), with a Levenberg shift where the Hessian is not positive
definite and backtracking on the deviance. The inverse Gaussian deviance is not convex: it is
started from the least-squares fits of log y - offset, from a fan of lines through the
offset row's response and from the lines through it and each other row's response, and the
lowest stationary point whose Hessian is positive definite is kept. Seeds 300, 1, 2 and 7, one
process each. Writes log_link_far_offset/optima.json: per row the coefficients, the deviance and the
range of eta at the optimum (past +-700 is past the log link's clamps).

Run: python tests/reference/log_link_far_offset.py (numpy only)."""
import json
import multiprocessing
import os

import numpy as np

LD = np.longdouble
OFFSETS = [-1000.0, -700.0, -500.0, -300.0, -200.0, -100.0, -50.0, -30.0]


def designs(seed):
    rng = np.random.default_rng(seed)
    for d in range(5):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        for row in (0, int(np.argmax(x)), int(np.argmin(x))):
            for off in OFFSETS:
                offset = np.zeros(25)
                offset[row] = off
                yield d, row, off, x, y, offset


def parts(family, X, ly, off, b):
    eta = X @ b + off
    r = np.exp(ly - eta)
    if family == "gamma":
        return eta, 2 * (eta - ly + r - 1), 2 * (1 - r), 2 * r, 2 * (1 + r)
    yinv = np.exp(-ly)
    return (eta, yinv * (1 - r) ** 2, 2 * r * (1 - r) * yinv, 2 * r * (2 * r - 1) * yinv,
            2 * r * (1 + r) * yinv)


def spd_solve(A, rhs):
    k = A.shape[0]
    L = np.zeros_like(A)
    for j in range(k):
        s = A[j, j] - (L[j, :j] ** 2).sum()
        if not s > 0:
            return None
        L[j, j] = np.sqrt(s)
        for i in range(j + 1, k):
            L[i, j] = (A[i, j] - (L[i, :j] * L[j, :j]).sum()) / L[j, j]
    z = np.zeros(k, dtype=LD)
    for i in range(k):
        z[i] = (rhs[i] - (L[i, :i] * z[:i]).sum()) / L[i, i]
    out = np.zeros(k, dtype=LD)
    for i in reversed(range(k)):
        out[i] = (z[i] - (L[i + 1:, i] * out[i + 1:]).sum()) / L[i, i]
    return out


def newton(family, X, ly, off, b, max_iter):
    f = parts(family, X, ly, off, b)[1].sum()
    if not np.isfinite(f):
        return None
    for _ in range(max_iter):
        eta, d, d1, d2, size = parts(family, X, ly, off, b)
        g = X.T @ d1
        if np.max(np.abs(g) / (np.abs(X).T @ size)) < 1e-16:
            break
        H = (X * d2[:, None]).T @ X
        step = spd_solve(H, -g)
        shift = LD(1e-12) * (abs(H).max() + LD(1e-300))
        while step is None:
            step = spd_solve(H + shift * np.eye(len(b), dtype=LD), -g)
            shift *= 10
        t = LD(1)
        for _ in range(200):
            nb = b + t * step
            fn = parts(family, X, ly, off, nb)[1].sum()
            if np.isfinite(fn) and fn <= f + LD(1e-4) * t * (g @ step):
                break
            t /= 2
        else:
            break
        b, f = nb, fn
    eta, d, d1, d2, size = parts(family, X, ly, off, b)
    H = (X * d2[:, None]).T @ X
    return dict(beta=[float(v) for v in b], deviance=float(d.sum()), eta_max=float(eta.max()),
                eta_min=float(eta.min()),
                gradient=float(np.max(np.abs(X.T @ d1) / (np.abs(X).T @ size))),
                positive_definite=spd_solve(H, np.zeros(len(b), dtype=LD)) is not None)


def optimum(family, x, y, offset, row):
    n = len(y)
    X = np.column_stack([np.ones(n), x]).astype(LD)
    ly = np.log(np.asarray(y, dtype=LD))
    off = np.asarray(offset, dtype=LD)
    t = np.log(y) - offset
    starts = []
    for heavy in (1e6, 1.0):
        w = np.ones(n)
        w[row] = heavy
        sw = np.sqrt(w)
        starts.append(np.linalg.lstsq(np.column_stack([np.ones(n), x]) * sw[:, None], t * sw,
                                      rcond=None)[0])
    if family == "inversegaussian":
        starts += fan(x, t, offset, row)
        # The lines through the offset row's response and each other row's: the deviance's
        # minima put a few rows at their responses and the rest above them.
        for j in range(n):
            if j != row and x[j] != x[row]:
                slope = (t[j] - t[row]) / (x[j] - x[row])
                starts.append(np.array([t[row] - slope * x[row], slope]))
    best = lowest(family, X, ly, off, starts)
    if best is None and family == "gamma":
        # The Gamma deviance is convex, but a start far from its optimum can take Newton's
        # method more than its iterations (seed 7, row 7 at -500): lines through the offset
        # row's response reach it.
        best = lowest(family, X, ly, off, fan(x, t, offset, row))
    return best


def fan(x, t, offset, row):
    return [np.array([t[row] - slope * x[row], slope])
            for slope in np.linspace(-1.5, 1.5, 13) * abs(offset[row]) / (np.ptp(x) / 2)]


def lowest(family, X, ly, off, starts):
    best = None
    for s in starts:
        r = newton(family, X, ly, off, np.asarray(s, dtype=LD),
                   3000 if family == "gamma" else 600)
        if r is None or not r["positive_definite"] or not r["gradient"] < 1e-12:
            continue
        if best is None or r["deviance"] < best["deviance"]:
            best = r
    return best


SEEDS = (300, 1, 2, 7)


def seed_rows(seed):
    return [dict(family=family, seed=seed, design=d, row=row, offset=off,
                 optimum=optimum(family, x, y, offset, row))
            for family in ("gamma", "inversegaussian")
            for d, row, off, x, y, offset in designs(seed)]


def main():
    with multiprocessing.Pool(len(SEEDS)) as pool:
        rows = [r for part in pool.map(seed_rows, SEEDS) for r in part]
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "log_link_far_offset", "optima.json"), "w") as f:
        json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
