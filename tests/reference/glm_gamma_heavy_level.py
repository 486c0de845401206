"""The maximum log-likelihood of a Gamma log-link fit y ~ x + A (32 rows) whose three rows of
level A0 are weighted 8.7e31, 5.2e34 and 1.0e40: they lie in two directions (intercept and x)
and cannot all be fitted, so their misfit, at those weights, is most of the deviance (5.6e29).
Newton's method in mpmath at 100 digits from the given coefficients, then the dispersion that
maximises the whole Gamma likelihood, sum_i log dgamma(y_i; w_i / phi, mu_i phi / w_i).

Reads and writes glm_gamma_heavy_level/case.json (the data, and the optimum this adds).
Run from tests/reference: python glm_gamma_heavy_level.py (mpmath)."""
import json
import os

import mpmath as mp

mp.mp.dps = 100
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_gamma_heavy_level")


def main():
    with open(os.path.join(HERE, "case.json")) as fh:
        case = json.load(fh)
    y = [mp.mpf(v) for v in case["y"]]
    w = [mp.mpf(v) for v in case["w"]]
    X = [[1, mp.mpf(xv), int(a == 1), int(a == 2)] for xv, a in zip(case["x"], case["A"])]
    n = len(y)
    b = mp.matrix([mp.mpf(v) for v in case["start"]])
    for _ in range(100):
        g = mp.matrix(4, 1)
        H = mp.matrix(4, 4)
        for i in range(n):
            r = y[i] * mp.exp(-sum(X[i][j] * b[j] for j in range(4)))
            for j in range(4):
                g[j] += w[i] * (1 - r) * X[i][j]
                for k in range(4):
                    H[j, k] += w[i] * r * X[i][j] * X[i][k]
        step = mp.lu_solve(H, g)
        b = b - step
        if max(abs(v) for v in step) < mp.mpf(10) ** -60:
            break
    else:
        raise RuntimeError("no convergence")
    mu = [mp.exp(sum(X[i][j] * b[j] for j in range(4))) for i in range(n)]
    dev = sum(2 * w[i] * (-mp.log(y[i] / mu[i]) + (y[i] - mu[i]) / mu[i]) for i in range(n))

    def loglik(lphi):
        phi = mp.exp(lphi)
        total = 0
        for i in range(n):
            nu = w[i] / phi
            total += (nu * mp.log(nu * y[i] / mu[i]) - nu * y[i] / mu[i] - mp.log(y[i])
                      - mp.loggamma(nu))
        return total

    lphi = mp.findroot(lambda t: mp.diff(loglik, t), mp.log(dev / n))
    case["optimum"] = {"beta": [float(v) for v in b], "deviance": float(dev),
                       "loglik": float(loglik(lphi))}
    print(case["optimum"])
    with open(os.path.join(HERE, "case.json"), "w") as fh:
        json.dump(case, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
