"""Seeded binomial GLMMs with small groups (4-5 rows per level of g), for glmm_small_groups.R and
the tests. With groups this small nearly every draw has levels whose responses are all 0 or all
1. Each design draws its link (logit, probit, cloglog), one grouping g or g crossed with h (3-5
levels), x ~ N(0, 1) (in thousandths), group effects ~ N(0, s^2) with s drawn from 0.5, 1, 2
and 3, and a 0/1 response from the link's mean. Offsets: none, small ones (N(0, 0.3^2)), or small
ones with one row of a level whose responses are all 0 moved to +40 (the link's clamp). Fits by
Laplace, and by quadrature with 5 nodes for the single groupings.

Writes glmm_small_groups/rows.csv: design, link, kind, nagq, y, x, offset (NaN without one), g,
h (0-based codes; h -1 when single). Run from the repository root:
python tests/reference/glmm_small_groups_data.py
"""
import csv
import math
import os

import numpy as np

LINKS = ("logit", "probit", "cloglog")
DESIGNS = 330


def inv_link(link, eta):
    eta = np.clip(eta, -30.0, 30.0)
    if link == "logit":
        return 1.0 / (1.0 + np.exp(-eta))
    if link == "probit":
        return 0.5 * (1.0 + np.vectorize(math.erf)(eta / math.sqrt(2.0)))
    return 1.0 - np.exp(-np.exp(eta))


def draw(k):
    rng = np.random.default_rng(7100 + k)
    link = LINKS[k % 3]
    crossed = (k // 3) % 3 == 2
    nagq = 5 if not crossed and (k // 9) % 3 == 1 else 1
    offsets = ("none", "small", "clamp")[(k // 27) % 3]
    G = int(rng.integers(4, 13))
    size = rng.integers(4, 6, G)
    g = np.repeat(np.arange(G), size)
    n = len(g)
    x = np.round(rng.normal(0, 1, n), 3)
    u = rng.normal(0, rng.choice([0.5, 1.0, 2.0, 3.0]), G)
    H = int(rng.integers(3, 6)) if crossed else 0
    h = rng.integers(0, H, n) if crossed else np.full(n, -1)
    v = rng.normal(0, rng.choice([0.5, 1.0, 2.0]), H) if crossed else np.zeros(0)
    off = np.round(rng.normal(0, 0.3, n), 3) if offsets != "none" else np.full(n, np.nan)
    eta = rng.normal(-0.3, 0.8) + rng.normal(0.8, 0.5) * x + u[g] + (v[h] if crossed else 0.0)
    if offsets != "none":
        eta = eta + off
    y = (rng.random(n) < inv_link(link, eta)).astype(int)
    if offsets == "clamp":
        zero = [l for l in range(G) if not y[g == l].any()]
        if zero:
            off[int(np.flatnonzero(g == zero[0])[0])] = 40.0
    if y.sum() in (0, n) or (crossed and len(set(h.tolist())) < H):
        return None
    return dict(link=link, kind="crossed" if crossed else "single", nagq=nagq, y=y, x=x, off=off,
                g=g, h=h)


def designs():
    out = []
    k = 0
    while len(out) < DESIGNS:
        d = draw(k)
        k += 1
        if d is not None:
            out.append(d)
    return out


if __name__ == "__main__":
    out_dir = os.path.join("tests", "reference", "glmm_small_groups")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "rows.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "link", "kind", "nagq", "y", "x", "offset", "g", "h"])
        for k, d in enumerate(designs(), start=1):
            for i in range(len(d["y"])):
                o = d["off"][i]
                w.writerow([k, d["link"], d["kind"], d["nagq"], int(d["y"][i]), f"{d['x'][i]:.3f}",
                            "NaN" if o != o else f"{o:.3f}", int(d["g"][i]), int(d["h"][i])])
