"""Writes the data of the LMMs whose group standard deviations lie 1 to 900 times above the
residual's (precise measurements of units that differ a lot: assays, repeated instrument readings,
growth of individuals), which lmm_variance_ratios.R fits with lme4 and lmerTest.

Five structures, each at the ratios 1, 10, 30, 100, 300 and 900, by REML and ML, without weights
and with weights drawn from 0.5..2 (120 fits):
  single   y ~ x + (1 | g)               6-9 groups of 4-8 rows
  slope    y ~ x + (1 + x | g)           6-9 groups of 5-8 rows, slope sd 0.3 of the intercept's
  nested   y ~ x + (1 | g/h)             6-9 groups of 3-4 cells of 2-4 rows
  crossed  y ~ x + (1 | g) + (1 | h)     6-9 x 4-5 levels, 1-3 rows a pair
  three    y ~ x + (1 | g/h) + (1 | k)   nested as above, and a crossed factor of 4 levels
The residual sd is 0.01; the outer sd 0.01 ratio and the inner (nested, crossed) 0.005 ratio.

Writes lmm_variance_ratios/data.csv (data, y, x, w, g, h, k; 17 significant digits) and
lmm_variance_ratios/designs.csv (design, data, formula, reml, weighted). Run from the repository root:
    python tests/reference/lmm_variance_ratios_data.py
"""
import csv
import os

import numpy as np

RATIOS = (1.0, 10.0, 30.0, 100.0, 300.0, 900.0)
FORMULAS = {
    "single": "y ~ x + (1 | g)",
    "slope": "y ~ x + (1 + x | g)",
    "nested": "y ~ x + (1 | g/h)",
    "crossed": "y ~ x + (1 | g) + (1 | h)",
    "three": "y ~ x + (1 | g/h) + (1 | k)",
}


def design(kind, seed, ratio, weighted):
    """One data set; drawn again from seed + 1000 while some component's drawn effects have a
    spread past 800 residual sds, so that every optimum lies inside the engine's theta bound of
    1000."""
    while True:
        d = draw(kind, seed, ratio, weighted)
        if max(np.std(e) for e in d.pop("effects")) <= 8.0:
            return d
        seed += 1000


def draw(kind, seed, ratio, weighted):
    rng = np.random.default_rng(seed)
    G = int(rng.integers(6, 10))
    outer = rng.normal(0, 0.01 * ratio, G)
    g, h, k = [], [], []
    if kind in ("single", "slope"):
        lo, hi = (4, 9) if kind == "single" else (5, 9)
        for i in range(G):
            for _ in range(int(rng.integers(lo, hi))):
                g.append(i); h.append(0); k.append(0)
    elif kind in ("nested", "three"):
        H = int(rng.integers(3, 5))
        for i in range(G):
            for j in range(H):
                for _ in range(int(rng.integers(2, 5))):
                    g.append(i); h.append(j); k.append(int(rng.integers(0, 4)))
    else:
        H = int(rng.integers(4, 6))
        for i in range(G):
            for j in range(H):
                for _ in range(int(rng.integers(1, 4))):
                    g.append(i); h.append(j); k.append(0)
    g, h, k = np.array(g), np.array(h), np.array(k)
    n = len(g)
    x = rng.normal(0, 1, n)
    u = outer[g]
    effects = [outer]
    if kind == "slope":
        effects.append(rng.normal(0, 0.003 * ratio, G))
        u = u + effects[-1][g] * x
    if kind in ("nested", "three"):
        effects.append(rng.normal(0, 0.005 * ratio, (G, int(h.max()) + 1)))
        u = u + effects[-1][g, h]
    if kind == "crossed":
        effects.append(rng.normal(0, 0.005 * ratio, int(h.max()) + 1))
        u = u + effects[-1][h]
    if kind == "three":
        effects.append(rng.normal(0, 0.005 * ratio, 4))
        u = u + effects[-1][k]
    y = 2 + 0.3 * x + u + rng.normal(0, 0.01, n)
    w = rng.uniform(0.5, 2.0, n) if weighted else np.ones(n)
    return dict(y=y, x=x, w=w, g=g, h=h, k=k, effects=effects)


def data_sets():
    """(name, kind, weighted, columns): one data set serves the REML and the ML fit."""
    out = []
    for a, kind in enumerate(FORMULAS):
        for b, ratio in enumerate(RATIOS):
            for weighted in (False, True):
                name = f"{kind}_{int(ratio)}_{'w' if weighted else 'u'}"
                seed = 7100 + 100 * a + 10 * b + (2 if weighted else 0)
                out.append((name, kind, weighted, design(kind, seed, ratio, weighted)))
    return out


def main():
    here = os.path.join("tests", "reference", "lmm_variance_ratios")
    os.makedirs(here, exist_ok=True)
    sets = data_sets()
    with open(os.path.join(here, "designs.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["design", "data", "formula", "reml", "weighted"])
        for name, kind, weighted, _ in sets:
            for reml in (True, False):
                out.writerow([f"{name}_{'reml' if reml else 'ml'}", name, FORMULAS[kind], int(reml),
                              int(weighted)])
    with open(os.path.join(here, "data.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["data", "y", "x", "w", "g", "h", "k"])
        for name, _, _, d in sets:
            for i in range(len(d["y"])):
                out.writerow([name, f"{d['y'][i]:.17g}", f"{d['x'][i]:.17g}", f"{d['w'][i]:.17g}",
                              int(d["g"][i]), int(d["h"][i]), int(d["k"][i])])


if __name__ == "__main__":
    main()
