"""Optima of Gamma log-link fits y ~ x1 + f with one row offset far below the others and its
response tiny: the reproducer (offset -746, response 1e-300) and a grid of offsets -710 .. -900
by responses e^-690 .. e^-400 on the same data. The Gamma log-link deviance, y e^-eta + eta per
row (constants dropped), is convex in the coefficients; Newton's method with step halving in
mpmath at 60 digits (no clamps, no underflow) runs to a gradient below 1e-40.

Writes glm_gamma_far_offset/optima.json: per case its key, offset, log of the response, the
coefficients (intercept, x1, f1, f2), the far row's eta and the largest |eta| of the others.
Run from tests/reference: python glm_gamma_far_offset.py (numpy, mpmath)."""
import json
import os

import mpmath as mp
import numpy as np

mp.mp.dps = 60
N = 40
ROW = 1
OFFSETS = [-710, -746, -780, -820, -860, -900]
LOG_RESPONSES = [-690, -630, -570, -510, -450, -400]


def data():
    """x1, f and the responses of the reproducer's data (row ROW replaced per case)."""
    rng = np.random.default_rng(11)
    x1 = rng.normal(size=N)
    f = np.arange(N) % 3
    y = rng.gamma(3, np.exp(0.5 - 0.3 * x1 + np.array([0, 0.1, -0.2])[f]) / 3)
    return x1, f, y


def cases():
    """(key, offset, response as a double, log of the response as an mpf)."""
    yield "reproducer", -746.0, 1e-300, mp.log(mp.mpf(1e-300))
    for o in OFFSETS:
        for k in LOG_RESPONSES:
            yield f"offset{o}_log{k}", float(o), float(mp.exp(k)), mp.log(mp.mpf(float(mp.exp(k))))


def optimum(x1, f, y, offset, logy_row, start):
    X = [[mp.mpf(1), mp.mpf(float(x1[i])), mp.mpf(int(f[i] == 1)), mp.mpf(int(f[i] == 2))]
         for i in range(N)]
    logy = [mp.log(mp.mpf(float(v))) for v in y]
    logy[ROW] = logy_row
    off = [mp.mpf(0)] * N
    off[ROW] = mp.mpf(offset)

    def eta(b):
        return [sum(X[i][j] * b[j] for j in range(4)) + off[i] for i in range(N)]

    def objective(b):
        return sum(mp.exp(ly - e) + e for ly, e in zip(logy, eta(b)))

    b = mp.matrix(start)
    for _ in range(500):
        e = eta(b)
        r = [mp.exp(logy[i] - e[i]) for i in range(N)]
        g = mp.matrix([sum((1 - r[i]) * X[i][j] for i in range(N)) for j in range(4)])
        H = mp.matrix(4, 4)
        for j in range(4):
            for k in range(4):
                H[j, k] = sum(r[i] * X[i][j] * X[i][k] for i in range(N))
        if max(abs(v) for v in g) < mp.mpf(10) ** -40:
            break
        step = mp.lu_solve(H, g)
        f0 = objective(b)
        t = mp.mpf(1)
        # Near the optimum the objective's changes fall below its 60 digits: a rise within
        # them is level.
        while objective(b - t * step) > f0 + abs(f0) * mp.mpf(10) ** -55 and t > mp.mpf(10) ** -30:
            t /= 2
        b = b - t * step
    else:
        raise RuntimeError("no convergence")
    e = eta(b)
    return ([float(v) for v in b], float(e[ROW]),
            float(max(abs(e[i]) for i in range(N) if i != ROW)), float(max(abs(v) for v in g)))


def main():
    x1, f, y = data()
    out = []
    # From the mean's intercept for the reproducer; every other case from the reproducer's
    # optimum with the far row's level moved by the change of its response over its offset (the
    # Newton system at a cold start is singular to 60 digits: terms e^600 apart).
    start = [mp.log(mp.mpf(float(np.mean(y)))), 0, 0, 0]
    first = None
    for key, offset, response, logy_row in cases():
        if first is not None:
            start = list(first[0])
            start[2] = start[2] + float(logy_row - first[2]) - (offset - first[1])
        beta, eta_row, eta_rest, grad = optimum(x1, f, y, offset, logy_row, start)
        if first is None:
            first = (beta, offset, logy_row)
        out.append({"key": key, "offset": offset, "response": response, "beta": beta,
                    "eta_row": eta_row, "eta_rest": eta_rest, "gradient": grad})
        print(key, beta, eta_row, eta_rest)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glm_gamma_far_offset")
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "optima.json"), "w") as fh:
        json.dump(out, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
