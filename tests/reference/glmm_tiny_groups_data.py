"""Seeded binary GLMMs whose groups hold 3 to 5 rows, for the tests and glmm_tiny_groups.R. With
groups this small most levels' responses are all 0 or all 1, and the likelihood of a variance can
have more than one maximum. Design k (0-based) draws:
- its link: logit, probit, cloglog by k % 3;
- its layout by (k // 3) % 3: y ~ x + (1 | g) by Laplace, the same by 5-node quadrature, or
  y ~ x + (1 | g) + (1 | h) by Laplace (h of 3-5 levels drawn row by row);
- offsets by (k // 9) % 2: none, or N(0, 0.3^2) on every row;
- 5-15 levels of g of 3-5 rows each, x ~ N(0, 1) and offsets in thousandths, g's effects
  ~ N(0, s^2) with s ~ U(0.5, 2), h's ~ N(0, 1), intercept ~ N(0, 0.5^2), slope ~ U(0.3, 1.5),
  and a 0/1 response from the link's mean.
Designs whose responses are all 0 or all 1, or whose h misses a level, are drawn again from the
next seed. Then (600 on) the designs that settled below the build before the round that moved
the rising-variance restarts (9bf1731), and two that ended with another verdict in another row
order (SETTLED_LOWER, separated_logit, ROW_ORDER).

A fresh family (--fresh) is drawn the same way from seeds 1530000 + 100 k on, none of which the
family above used: 150 designs (50 a layout, each with the three links), no extras. Its
references: glmm_tiny_groups_points.py OLD_PYTHON --family glmm_tiny_groups_fresh, then
glmm_tiny_groups.R --family=glmm_tiny_groups_fresh --default-only, then
glmm_tiny_groups_points.py --peer --family glmm_tiny_groups_fresh.

Writes glmm_tiny_groups/rows.csv (glmm_tiny_groups_fresh/rows.csv with --fresh): design, seed,
link, kind, nagq, y, x, offset (NaN without one), g, h (-1 when single). Run from the repository
root: python tests/reference/glmm_tiny_groups_data.py [--fresh]
"""
import csv
import math
import os
import sys

import numpy as np

LINKS = ("logit", "probit", "cloglog")
DESIGNS = 600
# (folder, first seed, designs, with the extras from 600 on)
FAMILY = ("glmm_tiny_groups", 910000, DESIGNS, True)
FRESH = ("glmm_tiny_groups_fresh", 1530000, 150, False)
LAYOUTS = (("single", 1), ("single", 5), ("crossed", 1))


def mean(link, eta):
    if link == "logit":
        return 1.0 / (1.0 + np.exp(-eta))
    if link == "probit":
        return 0.5 * (1.0 + np.vectorize(math.erf)(eta / math.sqrt(2.0)))
    return 1.0 - np.exp(-np.exp(eta))


def draw(k, seed):
    rng = np.random.default_rng(seed)
    link = LINKS[k % 3]
    kind, nagq = LAYOUTS[(k // 3) % 3]
    G = int(rng.integers(5, 16))
    g = np.repeat(np.arange(G), rng.integers(3, 6, G))
    n = len(g)
    x = np.round(rng.normal(0, 1, n), 3)
    u = rng.normal(0, float(rng.uniform(0.5, 2.0)), G)
    H = int(rng.integers(3, 6))
    h = rng.integers(0, H, n)
    v = rng.normal(0, 1.0, H)
    off = np.round(rng.normal(0, 0.3, n), 3) if (k // 9) % 2 else np.full(n, np.nan)
    eta = float(rng.normal(0, 0.5)) + float(rng.uniform(0.3, 1.5)) * x + u[g]
    if kind == "crossed":
        eta = eta + v[h]
    else:
        h = np.full(n, -1)
    if (k // 9) % 2:
        eta = eta + off
    y = rng.binomial(1, np.clip(mean(link, eta), 1e-9, 1 - 1e-9))
    if y.sum() in (0, n) or (kind == "crossed" and len(set(h.tolist())) < H):
        return None
    return dict(link=link, kind=kind, nagq=nagq, y=y, x=x, off=off, g=g, h=h)


def seeded(link, seed, kind, nagq, sd=None, offsets=False, sizes=(5, 16)):
    """The generator of the designs that settled below the build before the round (600 on):
    as draw, with the slope U(0.3, 1.5), or with sd given, g's effects ~ N(0, sd^2), intercept
    0.2 and slope 0.8."""
    rng = np.random.default_rng(seed)
    G = int(rng.integers(*sizes))
    g = np.repeat(np.arange(G), rng.integers(3, 6, G))
    n = len(g)
    x = rng.normal(0, 1, n)
    u = rng.normal(0, float(rng.uniform(0.5, 2.0)) if sd is None else sd, G)
    h = rng.integers(0, 3, n)
    if sd is None:
        eta = float(rng.normal(0, 0.5)) + float(rng.uniform(0.3, 1.5)) * x + u[g]
    else:
        eta = 0.2 + 0.8 * x + u[g]
    y = rng.binomial(1, np.clip(mean(link, eta), 1e-9, 1 - 1e-9))
    off = rng.normal(0, 0.3, n) if offsets else np.full(n, np.nan)
    return dict(link=link, kind=kind, nagq=nagq, y=y, x=x, off=off, g=g,
                h=h if kind == "crossed" else np.full(n, -1), seed=seed)


def separated_logit():
    """Logit, 28 rows, every level's responses all 0 or all 1."""
    x = [-0.961, 1.071, 0.701, 0.705, 0.745, 1.104, 2.243, -0.611, 0.047, 1.754, -1.338, 0.326,
         -0.689, -0.02, 0.475, -1.931, -0.992, -1.405, -0.231, -0.689, 1.515, -0.603, 1.714, -0.406,
         0.271, 0.04, 0.012, -1.127]
    g = [0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 7]
    y = [0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1]
    n = len(y)
    return dict(link="logit", kind="single", nagq=1, y=np.array(y), x=np.array(x),
                off=np.full(n, np.nan), g=np.array(g), h=np.full(n, -1), seed=-1)


# Designs that settled below the build before the round, or ended with another verdict in
# another row order: (link, seed, kind, nodes, sd, offsets).
SETTLED_LOWER = [
    ("probit", 51053, "single", 5, None, False), ("probit", 51065, "single", 5, None, True),
    ("cloglog", 52101, "single", 5, None, False), ("cloglog", 52177, "single", 5, None, False),
    ("cloglog", 52193, "single", 5, None, False), ("cloglog", 5227, "single", 1, 1.2, False),
]
ROW_ORDER = [("cloglog", 93008, "single", 5, None, False),
             ("cloglog", 93027, "crossed", 1, None, False)]


def designs(base=FAMILY[1], count=FAMILY[2], extras=FAMILY[3]):
    out = []
    for k in range(count):
        seed = base + 100 * k
        while (d := draw(k, seed)) is None:
            seed += 1
        assert seed < base + 100 * (k + 1)
        d["seed"] = seed
        out.append(d)
    if not extras:
        return out
    for link, seed, kind, nagq, sd, offsets in SETTLED_LOWER:
        sizes = (6, 20) if sd is not None else (5, 16)
        out.append(seeded(link, seed, kind, nagq, sd, offsets, sizes))
    out.append(separated_logit())
    for link, seed, kind, nagq, sd, offsets in ROW_ORDER:
        out.append(seeded(link, seed, kind, nagq, sd, offsets))
    return out


if __name__ == "__main__":
    folder, base, count, extras = FRESH if "--fresh" in sys.argv[1:] else FAMILY
    out_dir = os.path.join("tests", "reference", folder)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "rows.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "seed", "link", "kind", "nagq", "y", "x", "offset", "g", "h"])
        for k, d in enumerate(designs(base, count, extras)):
            for i in range(len(d["y"])):
                o = d["off"][i]
                w.writerow([k, d["seed"], d["link"], d["kind"], d["nagq"], int(d["y"][i]),
                            repr(float(d["x"][i])), "NaN" if o != o else repr(float(o)),
                            int(d["g"][i]), int(d["h"][i])])
