"""The binomial cloglog optimum of design 8 with its five heavy rows (config full5) at 1e6 and
1e8, in 50-digit arithmetic (mpmath): Newton's method with step halving on the log-likelihood,
from R's point, until the step is below 1e-35.

R's glm stops elsewhere on these fits: its cloglog inverse link holds mu within
[2^-52, 1 - 2^-52], so a light row at eta = 4.5 (1 - mu = e^-95) enters with ln(1 - mu) = -36
instead of -95, and R maximises that clamped likelihood (its point is 9441 and 614 below the
optimum of the model). The model's optimum has every score balanced.

Reads tests/reference/glm_heavy_rows/data.csv and results.csv; writes
tests/reference/glm_heavy_rows/cloglog_exact.csv (ratio, b0..b3, loglik without the binomial
coefficients). Run from the repository root: python tests/reference/glm_heavy_rows_cloglog_exact.py
"""

import csv
import os

import mpmath as mp

mp.mp.dps = 50
DIR = os.path.join("tests", "reference", "glm_heavy_rows")
DESIGN, CONFIG, TRIALS = 8, "full5", 6


def read(name):
    with open(os.path.join(DIR, name)) as f:
        return list(csv.DictReader(f))


def main():
    rows = [r for r in read("data.csv") if int(r["design"]) == DESIGN]
    X = [[mp.mpf(1), mp.mpf(r["x"]), mp.mpf(r["f"] == "b"), mp.mpf(r["f"] == "c")] for r in rows]
    y = [mp.mpf(r["y"]) for r in rows]
    heavy = [r[CONFIG] == "1" for r in rows]
    results = read("results.csv")
    out = []
    for ratio in ("1000000", "100000000"):
        w = [TRIALS * (mp.mpf(ratio) if h else 1) for h in heavy]

        def loglik(b):
            total = mp.mpf(0)
            for xi, yi, wi in zip(X, y, w):
                u = mp.exp(sum(a * c for a, c in zip(xi, b)))
                total += wi * (yi * mp.log(-mp.expm1(-u)) - (1 - yi) * u)
            return total

        ref = [r for r in results if int(r["design"]) == DESIGN and r["config"] == CONFIG
               and r["link"] == "cloglog" and float(r["ratio"]) == float(ratio)][0]
        b = mp.matrix([mp.mpf(ref[f"b{j}"]) for j in range(4)])
        ll = loglik(b)
        for _ in range(500):
            g = mp.matrix(4, 1)
            h = mp.matrix(4, 4)
            for xi, yi, wi in zip(X, y, w):
                eta = sum(a * c for a, c in zip(xi, b))
                f = lambda e: yi * mp.log(-mp.expm1(-mp.exp(e))) - (1 - yi) * mp.exp(e)
                d1 = mp.diff(f, eta, 1)
                d2 = mp.diff(f, eta, 2)
                for j in range(4):
                    g[j] += wi * d1 * xi[j]
                    for k in range(4):
                        h[j, k] -= wi * d2 * xi[j] * xi[k]
            step = mp.lu_solve(h, g)
            t = mp.mpf(1)
            while True:
                cand = b + t * step
                new = loglik(cand)
                if new >= ll or t < mp.mpf(2) ** -60:
                    break
                t /= 2
            b, ll = cand, new
            if mp.norm(t * step) < mp.mpf(10) ** -35:
                break
        else:
            raise RuntimeError(f"ratio {ratio}: Newton did not settle")
        out.append([ratio] + [mp.nstr(v, 20) for v in b] + [mp.nstr(ll, 20)])
        print(out[-1])
    with open(os.path.join(DIR, "cloglog_exact.csv"), "w", newline="") as f:
        wr = csv.writer(f)
        wr.writerow(["ratio", "b0", "b1", "b2", "b3", "loglik"])
        wr.writerows(out)


if __name__ == "__main__":
    main()
