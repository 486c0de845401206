"""Data of the seeded scan of nested and crossed LMMs under prior weights far apart, generated on
demand (nothing is stored but the optima).

Structures: nested `y ~ x + (1 | g/h)` on 72 rows (6 levels of g, 3 of h within each, 4 rows a
cell), crossed `y ~ x + (1 | g) + (1 | h)` and `y ~ x + (1 + x | g) + (1 | h)` on 96 rows (g of
12 levels, h of 8, drawn per row). Each by REML and ML, under one, two or three rows weighted
1.5 * 2^20, 1e9, 1e12 or 1e18 (the rest 1), or every weight drawn log-uniformly over 1e-4..1e4 or
1e-8..1e8: 84 cases, every case its own seeded data set. Four more cases are the first reports of
the faults these scans guard: crossed on 120 rows with one row at 1e7, nested with one at 2^21,
and a nested and a crossed design under weights spread over 1e-8..1e8 whose variances sit near
1e-3 of the residual's (REML).

tests/reference/lmm_weight_scan.py computes each case's optimum from these (60 digits),
tests/reference/lmm_weight_scan.R lme4's; the tests read the cases from here."""
import numpy as np

STRUCTURES = {
    "nested": "y ~ x + (1 | g/h)",
    "crossed": "y ~ x + (1 | g) + (1 | h)",
    "crossed_slope": "y ~ x + (1 + x | g) + (1 | h)",
}
HEAVY = {"w1p5x2e20": 1.5 * 2.0 ** 20, "w1e9": 1e9, "w1e12": 1e12, "w1e18": 1e18}
SPREAD = {"spread4": 4.0, "spread8": 8.0}
CRITERIA = ("reml", "ml")


def cases():
    """name -> (structure, criterion, weighting, heavy rows (1..3) or 0 for a spread)."""
    out = {}
    for s in STRUCTURES:
        for crit in CRITERIA:
            for wname in HEAVY:
                for k in (1, 2, 3):
                    out["%s_%s_%s_%d" % (s, crit, wname, k)] = (s, crit, wname, k)
            for wname in SPREAD:
                out["%s_%s_%s" % (s, crit, wname)] = (s, crit, wname, 0)
    return out


# The reports: name -> (structure, criterion, weighting, heavy rows).
REPORTS = {
    "report_crossed_1e7": ("crossed", "reml", "w1e7", 1),
    "report_nested_2e21": ("nested", "reml", "w2e21", 1),
    "report_nested_spread8": ("nested", "reml", "spread8", 0),
    "report_crossed_spread8": ("crossed", "reml", "spread8", 0),
}


def all_cases():
    return {**cases(), **REPORTS}


def spread_report_data(name):
    """The two designs whose variances sit near 1e-3 of the residual's under weights spread over
    1e-8..1e8 (nested: 15 groups of 6 rows, g:h cells drawn per row; crossed: 14 groups of 6
    rows and 6 levels of h), whose Satterthwaite df were first reported 10% and 4% off."""
    nested = name == "report_nested_spread8"
    rng = np.random.default_rng(8305 if nested else 8405)
    G = int(rng.integers(6, 16))
    H = int(rng.integers(3, 7))
    m = int(rng.integers(4, 10))
    n = G * m
    g = np.repeat(np.arange(G), m)
    h = rng.integers(0, H, n)
    A = rng.integers(0, 3, n)
    x = rng.normal(0, 1, n)
    u = rng.normal(0, 0.6, G)
    v = rng.normal(0, 0.4, H)
    rng.normal(0, 0.3, G)
    y = rng.normal(0.2 + 0.5 * x + 0.3 * (A == 1) + u[g] + v[h], 1.0)
    w = 10.0 ** rng.uniform(-8, 8, n)
    return y, x, g, h, w


def report_data(name):
    if name.endswith("_spread8"):
        return spread_report_data(name)
    if name == "report_crossed_1e7":
        rng = np.random.default_rng(77000)
        G, H, n = 12, 6, 120
        g = rng.integers(0, G, n)
        h = rng.integers(0, H, n)
        x = rng.normal(size=n)
        y = 1 + 0.5 * x + rng.normal(0, .7, G)[g] + rng.normal(0, .5, H)[h] + rng.normal(size=n)
        w = np.ones(n)
        w[int(rng.integers(0, n))] = 1e7
        return y, x, g, h, w
    rng = np.random.default_rng(1)
    n = 72
    g = np.repeat(np.arange(6), 12)
    h = np.tile(np.repeat(np.arange(3), 4), 6)
    x = rng.normal(size=n)
    y = 1 + 0.5 * x + rng.normal(0, 0.8, 6)[g] + rng.normal(0, 0.5, 18)[g * 3 + h] + rng.normal(0, 0.6, n)
    w = np.ones(n)
    w[10] = 2.0 ** 21
    return y, x, g, h, w


def data(name):
    """y, x, g, h (h of the nested structure numbered within g: 0..2), w of one case."""
    if name in REPORTS:
        return report_data(name)
    names = sorted(cases())
    structure, _, wname, k = cases()[name]
    rng = np.random.default_rng(99000 + names.index(name))
    if structure == "nested":
        n = 72
        g = np.repeat(np.arange(6), 12)
        h = np.tile(np.repeat(np.arange(3), 4), 6)
        x = rng.normal(size=n)
        y = (1 + 0.5 * x + rng.normal(0, 0.8, 6)[g] + rng.normal(0, 0.5, 18)[g * 3 + h]
             + rng.normal(0, 0.6, n))
    else:
        n = 96
        g = rng.integers(0, 12, n)
        h = rng.integers(0, 8, n)
        # Every level present.
        g[:12] = np.arange(12)
        h[12:20] = np.arange(8)
        x = rng.normal(size=n)
        y = 1 + 0.5 * x + rng.normal(0, 0.7, 12)[g] + rng.normal(0, 0.5, 8)[h] + rng.normal(size=n)
        if structure == "crossed_slope":
            y = y + rng.normal(0, 0.4, 12)[g] * x
    if wname in HEAVY:
        w = np.ones(n)
        w[rng.choice(n, k, replace=False)] = HEAVY[wname]
    else:
        e = SPREAD[wname]
        w = 10.0 ** rng.uniform(-e, e, n)
    return y, x, g, h, w
