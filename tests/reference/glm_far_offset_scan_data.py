"""Data of the seeded far-offset GLM scan, generated on demand (nothing is stored): for every
family and link, two seeded data sets of 30 rows (x, x2 normal, g of three levels), four designs
(y ~ x, y ~ x + x2, y ~ g, y ~ x + g: two to four columns, two with a factor) and one row offset
to -1000, -700, -30, 30, 100 or 300. The first data set offsets a row of the least response (a
zero count, a failure), the second a row of the largest (a success, the largest count).

tests/reference/glm_far_offset_scan.py computes each case's optimum from these; the tests read
the cases from here and the optima from glm_far_offset_scan/scan.json."""
import numpy as np

# family, link, and the response drawn from the linear predictor eta (0.3 + 0.4 x - 0.3 x2 +
# a level effect, within about [-1.5, 2]).
FAMILIES = [
    ("gaussian", "identity", lambda rng, eta: eta + rng.normal(size=eta.size)),
    ("binomial", "logit", lambda rng, eta: (rng.random(eta.size) < 1 / (1 + np.exp(-eta))) * 1.0),
    ("binomial", "probit",
     lambda rng, eta: (rng.random(eta.size) < 1 / (1 + np.exp(-1.7 * eta))) * 1.0),
    ("binomial", "cloglog", lambda rng, eta: (rng.random(eta.size) < 1 / (1 + np.exp(-eta))) * 1.0),
    ("poisson", "log", lambda rng, eta: rng.poisson(np.exp(eta)) * 1.0),
    ("negativebinomial", "log",
     lambda rng, eta: rng.poisson(rng.gamma(1.5, np.exp(eta) / 1.5)) * 1.0),
    ("gamma", "log", lambda rng, eta: rng.gamma(4.0, np.exp(eta) / 4.0)),
    ("gamma", "inverse", lambda rng, eta: rng.gamma(4.0, 1.0 / (1.0 + 0.15 * eta) / 4.0)),
    ("inversegaussian", "log", lambda rng, eta: rng.wald(np.exp(eta), 8.0)),
    ("inversegaussian", "inverse_squared",
     lambda rng, eta: rng.wald(1.0 / np.sqrt(1.0 + 0.15 * eta), 8.0)),
]
DESIGNS = ["y ~ x", "y ~ x + x2", "y ~ g", "y ~ x + g"]
OFFSETS = [-1000.0, -700.0, -30.0, 30.0, 100.0, 300.0]
SEEDS = [1, 2]
N = 30


def data_set(family, link, seed):
    """x, x2, g, y and the far row of one family, link and seed."""
    fi = [(f, l) for f, l, _ in FAMILIES].index((family, link))
    rng = np.random.default_rng(9300 + 10 * fi + seed)
    x = rng.normal(size=N)
    x2 = rng.normal(size=N)
    g = rng.integers(0, 3, N)
    eta = 0.3 + 0.4 * x - 0.3 * x2 + np.array([0.0, 0.3, -0.2])[g]
    y = FAMILIES[fi][2](rng, eta)
    row = int(np.argmin(y)) if seed == SEEDS[0] else int(np.argmax(y))
    return x, x2, g, y, row


def columns(design, x, x2, g):
    """The design matrix as the engine builds it: intercept, numeric columns, then the factor's
    levels after the first."""
    one = np.ones(len(x))
    cols = {"y ~ x": [one, x], "y ~ x + x2": [one, x, x2],
            "y ~ g": [one, (g == 1) * 1.0, (g == 2) * 1.0],
            "y ~ x + g": [one, x, (g == 1) * 1.0, (g == 2) * 1.0]}[design]
    return np.column_stack(cols)


def cases():
    """(key, family, link, design, seed, offset value), lazily."""
    for family, link, _ in FAMILIES:
        for seed in SEEDS:
            for design in DESIGNS:
                for o in OFFSETS:
                    yield f"{family}/{link}/s{seed}/{design}/{o:g}", family, link, design, seed, o


def case_data(family, link, design, seed, o):
    """y, X, offsets and the engine's inputs (numeric and factor columns) of one case."""
    x, x2, g, y, row = data_set(family, link, seed)
    off = np.zeros(N)
    off[row] = o
    num = {"y": [float(v) for v in y]}
    if "x" in design.split("~")[1].replace("x2", ""):
        num["x"] = [float(v) for v in x]
    if "x2" in design:
        num["x2"] = [float(v) for v in x2]
    fac = {"g": (["g0", "g1", "g2"], [int(v) for v in g])} if "g" in design else {}
    return y, columns(design, x, x2, g), off, num, fac
