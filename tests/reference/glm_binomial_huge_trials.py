"""Log-likelihoods of binomial fits y ~ x1 with one row of 1e30 .. 1e60 trials: 60 rows,
rng = default_rng(5), x1 normal, y = 1 where a uniform falls below 1 / (1 + e^-(0.3 + 0.8 x1)),
then row 0 given the heavy weight and proportion 0.3; logit and cloglog links. The whole
log-likelihood with every constant (ln C(m, g) by log-gamma at non-integer g = 0.3 m) is
maximised by Newton's method with step halving in mpmath at 110 digits, so the heavy row's terms,
1e60 times the rest, keep 50 digits.

Writes glm_binomial_huge_trials/optima.json: per case its link, trials, the coefficients and
the maximum log-likelihood; also, as a check, the light rows' optimum constrained to the heavy
row's proportion plus -0.5 log(2 pi W p (1 - p)), which it must match to O(1/W).
Run from tests/reference: python glm_binomial_huge_trials.py (numpy, mpmath)."""
import json
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 110
N = 60
P = mp.mpf("0.3")
TRIALS = ["1e30", "1e40", "2e45", "1e60"]


def data():
    rng = np.random.default_rng(5)
    x1 = rng.normal(size=N)
    y = (rng.random(N) < 1 / (1 + np.exp(-(0.3 + 0.8 * x1)))).astype(float)
    return x1, y


def mean_and_slope(link, eta):
    if link == "logit":
        m = 1 / (1 + mp.exp(-eta))
        return m, m * (1 - m)
    t = mp.exp(eta)
    return -mp.expm1(-t), t * mp.exp(-t)


def link_of(link, m):
    return mp.log(m / (1 - m)) if link == "logit" else mp.log(-mp.log(1 - m))


def row_loglik(y, w, m):
    """w trials at proportion y, mean m: ln C(w, wy) + wy ln m + w(1-y) ln(1-m)."""
    g, h = w * y, w * (1 - y)
    out = mp.mpf(0)
    if g > 0 and h > 0:
        out += mp.loggamma(w + 1) - mp.loggamma(g + 1) - mp.loggamma(h + 1)
    if g > 0:
        out += g * mp.log(m)
    if h > 0:
        out += h * mp.log(1 - m)
    return out


def maximise(link, xs, ys, ws, b):
    def loglik(b):
        return mp.fsum(row_loglik(y, w, mean_and_slope(link, b[0] + b[1] * x)[0])
                       for x, y, w in zip(xs, ys, ws))

    cur = loglik(b)
    for _ in range(300):
        g = [mp.mpf(0), mp.mpf(0)]
        info = [[mp.mpf(0)] * 2 for _ in range(2)]
        for x, y, w in zip(xs, ys, ws):
            # Newton's method on the observed information: each row's log-likelihood in its eta,
            # differentiated by mpmath at the working precision.
            def row(e, x=x, y=y, w=w):
                return row_loglik(y, w, mean_and_slope(link, e)[0])
            e = b[0] + b[1] * x
            r = mp.diff(row, e, 1)
            f = -mp.diff(row, e, 2)
            xr = [1, x]
            for j in range(2):
                g[j] += r * xr[j]
                for k in range(2):
                    info[j][k] += f * xr[j] * xr[k]
        step = mp.lu_solve(mp.matrix(info), mp.matrix(g))
        if max(abs(step[0]), abs(step[1])) < mp.mpf(10) ** -50:
            return b, cur
        t = mp.mpf(1)
        while True:
            nb = [b[0] + t * step[0], b[1] + t * step[1]]
            val = loglik(nb)
            if val >= cur or t < mp.mpf(10) ** -60:
                break
            t /= 2
        b, cur = nb, val
    raise RuntimeError("no convergence")


def main():
    x1, y = data()
    xs = [mp.mpf(float(v)) for v in x1]
    out = []
    for link in ("logit", "cloglog"):
        g0 = link_of(link, P)
        for trials in TRIALS:
            W = mp.mpf(trials)
            ys = [P] + [mp.mpf(float(v)) for v in y[1:]]
            ws = [W] + [mp.mpf(1)] * (N - 1)
            b, ll = maximise(link, xs, ys, ws, [g0 - mp.mpf("0.8") * xs[0], mp.mpf("0.8")])
            # The check: the light rows alone with eta_0 held at the link of 0.3 (b0 = g0 - b1 x0).
            light = [(x - xs[0], yy) for x, yy in zip(xs[1:], ys[1:])]

            def constrained(b1):
                return mp.fsum(row_loglik(yy, 1, mean_and_slope(link, g0 + b1 * dx)[0])
                               for dx, yy in light)

            b1 = mp.findroot(lambda t: mp.diff(constrained, t), b[1])
            check = constrained(b1) - mp.log(2 * mp.pi * W * P * (1 - P)) / 2
            out.append({"link": link, "trials": float(W), "beta": [float(b[0]), float(b[1])],
                        "loglik": float(ll), "constrained_check": float(check)})
            print(link, trials, [mp.nstr(v, 12) for v in b], mp.nstr(ll, 15), mp.nstr(check, 15))
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_binomial_huge_trials")
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "optima.json"), "w") as fh:
        json.dump(out, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
