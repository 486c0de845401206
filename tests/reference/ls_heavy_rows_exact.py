"""Weighted least squares with a few rows weighted 1e20..1e60 above the rest, in 150-digit
arithmetic (mpmath): the closed form b = (X'WX)^-1 X'Wy, sigma2 = RSS / (n - p), Var(b) = sigma2
(X'WX)^-1, and the F of every term from the residual sums of squares of the fits without it.

Designs (written to tests/reference/ls_heavy_rows/data.csv with 17 significant digits, so the
tests need not regenerate them):
  level  y ~ x + f, 60 rows, f = 20 rows each of a, b, c, rows 20 .. 20+k-1 (level b) at weight W
         (k = 3, 5); the heavy rows fix b0 + b_b and the slope, the light rows the rest.
  single y ~ f + x1 + x0, 12 rows, row 0 at weight W; the fit's t^2 of x0, the F of the two fits'
         residual sums of squares and the type II/III F of x0 coincide.
  glm    the `level` design's x and f with a Poisson and a Gamma response (log link), rows 20..24
         at weight W: the maximum-likelihood fit by Fisher scoring to steps below 1e-120, standard
         errors from the inverse information (Gamma: times the Pearson dispersion, as R's
         summary.glm).
  pair   y ~ x + A, A with 3..6 levels, 20..80 rows of weight 1 and 2..6 further rows at weight
         W (1e20..1e40, or each within 10% of W) on two levels, each level's heavy rows one
         repeated row (one x, one y): the heavy rows fix two combinations of the intercept, the
         two levels' columns and x, not any single column, and fit exactly. Seeded draws (the
         design of seed s from numpy's default_rng(s)), one design per seed, their weights in the
         data's `w` column; `pair_line` is one more of them (seed 3) whose heavy rows on one level are
         three different rows on one exact line (x 0.25, 0.5, 0.75; y 1 + 2x), and `pair_many` the
         design of seed 9 with 40 heavy rows in place of its 6.
exact.csv holds, per case, the coefficients, standard errors, residual variance and residual sum
of squares (the dispersion for the GLMs), and for `single` the F of each term (f, x1, x0; with no interaction, type II and
type III agree) and the F of y ~ f + x1 against y ~ f + x1 + x0.

Run from the repository root: .venv/bin/python tests/reference/ls_heavy_rows_exact.py
"""

import csv
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 150
OUT = os.path.join("tests", "reference", "ls_heavy_rows")
LEVEL_WEIGHTS = ["1e20", "1e30", "1e45", "1e60"]
SINGLE_WEIGHTS = ["1e20", "1e31", "1e33", "1e60"]


def level_design():
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, 60)
    f = [0] * 20 + [1] * 20 + [2] * 20
    y = 1 + 0.5 * x + rng.normal(0, 1, 60)
    rng = np.random.default_rng(31)
    mu = np.exp(0.5 + 0.4 * x + np.array([0.0, 0.3, -0.2])[f])
    counts = rng.poisson(mu).astype(float)
    sizes = rng.gamma(3.0, mu / 3.0)
    return {"y": [float(v) for v in y], "x": [float(v) for v in x], "f": f,
            "y_poisson": [float(v) for v in counts], "y_gamma": [float(v) for v in sizes]}


def single_design():
    rng = np.random.default_rng(5)
    x0, x1 = rng.normal(size=12), rng.normal(size=12)
    y = 0.5 * x0 + 0.3 * x1 + rng.normal(size=12)
    f = rng.integers(0, 3, 12)
    f[:3] = 0, 1, 2
    return {"y": [float(v) for v in y], "x0": [float(v) for v in x0], "x1": [float(v) for v in x1],
            "f": [int(v) for v in f]}


PAIR_SEEDS = [0, 3, 6, 9, 25, 33, 35]


def pair_design(seed, heavy=None):
    """y ~ x + A with heavy rows repeating one row on each of two levels (module docstring);
    `heavy` rows in place of the drawn 2..6."""
    rng = np.random.default_rng(seed)
    levels, n = int(rng.integers(3, 7)), int(rng.integers(20, 80))
    f = rng.integers(0, levels, n)
    f[:levels] = np.arange(levels)
    x = rng.uniform(-1, 1, n)
    y = 1 + 0.5 * x + 0.3 * f + rng.normal(0, 1, n)
    k = int(rng.integers(2, 7))
    if heavy is not None:
        k = heavy
    pair = rng.choice(levels, 2, replace=False)
    mode = int(rng.integers(0, 3))  # 0 one weight, 1 weights within 10%, 2 one x on both levels
    big = 10 ** rng.uniform(20, 40)
    xs = rng.uniform(-1, 1, 2)
    if mode == 2:
        xs[1] = xs[0]
    ys = rng.normal(0, 1, 2) + 1
    w = np.ones(n)
    rows = list(range(levels, n))
    rng.shuffle(rows)
    for j in range(k):
        i = rows[j]
        f[i], x[i], y[i] = pair[j % 2], xs[j % 2], ys[j % 2]
        w[i] = big * (1 + (0.1 * rng.uniform() if mode == 1 else 0))
    return {"y": [float(v) for v in y], "x": [float(v) for v in x], "f": [int(v) for v in f],
            "w": [float(v) for v in w], "levels": levels, "k": k, "big": big}


def pair_line_design():
    """The design of seed 3 with the heavy rows of one level and one more row of that level at
    the same weight made three points of y = 1 + 2x."""
    d = pair_design(3)
    heavy = [i for i, v in enumerate(d["w"]) if v > 1]
    lev = d["f"][heavy[0]]
    rows = [i for i in heavy if d["f"][i] == lev]
    rows.append(next(i for i in range(d["levels"], len(d["y"]))
                     if d["f"][i] == lev and d["w"][i] == 1))
    for i, xv in zip(rows, (0.25, 0.5, 0.75)):
        d["x"][i], d["y"][i], d["w"][i] = xv, 1 + 2 * xv, d["w"][heavy[0]]
    d["k"] += 1
    return d


def factor_columns(d):
    """Treatment-coded rows of y ~ x + A: intercept, x, then A's levels after the first."""
    return [[mp.mpf(1), mp.mpf(d["x"][i])] +
            [mp.mpf(1 if d["f"][i] == lev else 0) for lev in range(1, d["levels"])]
            for i in range(len(d["y"]))]


def columns(d, terms):
    """Treatment-coded design rows: intercept, then each term's columns in order."""
    n = len(d["y"])
    rows = []
    for i in range(n):
        row = [mp.mpf(1)]
        for t in terms:
            if t == "f":
                row += [mp.mpf(1 if d["f"][i] == lev else 0) for lev in (1, 2)]
            else:
                row.append(mp.mpf(d[t][i]))
        rows.append(row)
    return rows


def wls(rows, y, w):
    n, p = len(rows), len(rows[0])
    xtx = mp.matrix(p, p)
    xty = mp.matrix(p, 1)
    for i in range(n):
        for a in range(p):
            xty[a] += w[i] * rows[i][a] * y[i]
            for b in range(p):
                xtx[a, b] += w[i] * rows[i][a] * rows[i][b]
    inv = mp.inverse(xtx)
    beta = inv * xty
    rss = mp.fsum(w[i] * (y[i] - mp.fsum(rows[i][a] * beta[a] for a in range(p))) ** 2
                  for i in range(n))
    sigma2 = rss / (n - p)
    se = [mp.sqrt(sigma2 * inv[a, a]) for a in range(p)]
    return [beta[a] for a in range(p)], se, sigma2, rss


def glm_log(rows, y, w, family):
    """Fisher scoring of a log-link Poisson or Gamma fit from the log of the mean response."""
    n, p = len(rows), len(rows[0])
    beta = mp.matrix(p, 1)
    beta[0] = mp.log(mp.fsum(y) / n)
    for _ in range(500):
        mu = [mp.exp(mp.fsum(rows[i][a] * beta[a] for a in range(p))) for i in range(n)]
        info = mp.matrix(p, p)
        score = mp.matrix(p, 1)
        for i in range(n):
            ww = w[i] * (mu[i] if family == "poisson" else 1)
            sc = w[i] * ((y[i] - mu[i]) if family == "poisson" else (y[i] - mu[i]) / mu[i])
            for a in range(p):
                score[a] += rows[i][a] * sc
                for b in range(p):
                    info[a, b] += ww * rows[i][a] * rows[i][b]
        step = mp.lu_solve(info, score)
        beta = beta + step
        if max(abs(v) for v in step) < mp.mpf(10) ** -120:
            break
    else:
        raise RuntimeError("Fisher scoring did not settle")
    inv = mp.inverse(info)
    phi = mp.mpf(1)
    if family == "gamma":
        phi = mp.fsum(w[i] * ((y[i] - mu[i]) / mu[i]) ** 2 for i in range(n)) / (n - p)
    return [beta[a] for a in range(p)], [mp.sqrt(phi * inv[a, a]) for a in range(p)], phi


def weights(n, heavy, big):
    w = [mp.mpf(1)] * n
    for i in heavy:
        w[i] = mp.mpf(big)
    return w


def main():
    os.makedirs(OUT, exist_ok=True)
    level, single = level_design(), single_design()
    pairs = {"pair_%d" % seed: pair_design(seed) for seed in PAIR_SEEDS}
    pairs["pair_line"] = pair_line_design()
    pairs["pair_many"] = pair_design(9, heavy=40)
    with open(os.path.join(OUT, "data.csv"), "w", newline="") as fh:
        out = csv.writer(fh, lineterminator="\n")
        out.writerow(["design", "y", "x", "x0", "x1", "f", "y_poisson", "y_gamma", "w"])
        for i in range(60):
            out.writerow(["level", repr(level["y"][i]), repr(level["x"][i]), "", "", level["f"][i],
                          repr(level["y_poisson"][i]), repr(level["y_gamma"][i]), ""])
        for i in range(12):
            out.writerow(["single", repr(single["y"][i]), "", repr(single["x0"][i]),
                          repr(single["x1"][i]), single["f"][i], "", "", ""])
        for name, d in pairs.items():
            for i in range(len(d["y"])):
                out.writerow([name, repr(d["y"][i]), repr(d["x"][i]), "", "", d["f"][i], "", "",
                              repr(d["w"][i])])

    rows_out = []
    y = [mp.mpf(v) for v in level["y"]]
    for k in (3, 5):
        for big in LEVEL_WEIGHTS:
            w = weights(60, range(20, 20 + k), big)
            beta, se, sigma2, rss = wls(columns(level, ["x", "f"]), y, w)
            rows_out.append(["level_k%d_w%s" % (k, big), "level", k, big, beta, se, sigma2, rss, []])
    for family in ("poisson", "gamma"):
        y = [mp.mpf(v) for v in level["y_" + family]]
        for big in ("1e20", "1e60"):
            w = weights(60, range(20, 25), big)
            beta, se, phi = glm_log(columns(level, ["x", "f"]), y, w, family)
            rows_out.append(["glm_%s_w%s" % (family, big), "glm_" + family, 5, big, beta, se, phi,
                             mp.nan, []])
    y = [mp.mpf(v) for v in single["y"]]
    terms = ["f", "x1", "x0"]
    for big in SINGLE_WEIGHTS:
        w = weights(12, [0], big)
        beta, se, sigma2, rss = wls(columns(single, terms), y, w)
        n, p = 12, len(beta)
        fs = []
        for drop, df in (("f", 2), ("x1", 1), ("x0", 1)):
            _, _, _, rss0 = wls(columns(single, [t for t in terms if t != drop]), y, w)
            fs.append(((rss0 - rss) / df) / (rss / (n - p)))
        rows_out.append(["single_w%s" % big, "single", 1, big, beta, se, sigma2, rss, fs])

    for name, d in pairs.items():
        beta, se, sigma2, rss = wls(factor_columns(d), [mp.mpf(v) for v in d["y"]],
                                    [mp.mpf(v) for v in d["w"]])
        rows_out.append([name, name, d["k"], "%.3g" % d["big"], beta, se, sigma2, rss, []])

    def s(v):
        return mp.nstr(v, 20, min_fixed=1, max_fixed=0)

    with open(os.path.join(OUT, "exact.csv"), "w", newline="") as fh:
        out = csv.writer(fh, lineterminator="\n")
        out.writerow(["case", "design", "heavy_rows", "weight", "beta", "se", "dispersion", "rss",
                      "term_f"])
        for name, design, k, big, beta, se, sigma2, rss, fs in rows_out:
            out.writerow([name, design, k, big, " ".join(s(v) for v in beta),
                          " ".join(s(v) for v in se), s(sigma2), s(rss), " ".join(s(v) for v in fs)])


if __name__ == "__main__":
    main()
