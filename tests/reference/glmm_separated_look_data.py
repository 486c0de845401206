"""Binomial GLMMs with a level whose responses are all 0 or all 1, on which the fit from the
default start settles below a higher optimum, for glmm_separated_look.R and the tests. Five
designs whose groups separate the response (glmm_separated_data.draw, seeds below; the fifth's
higher optimum is the fit without random effects) and three ordinary ones (no separation asked
for: y ~ x + (1 | g), group effects ~ N(0, s^2) with s drawn from 0.5, 1 and 2; draws 77 and 80
of the stream of random.Random(7) below, draw 91 of random.Random(29)).

Writes glmm_separated/look_rows.csv: design, link, kind, y, x, g, h (0-based codes; h -1 when
single). Run from the repository root: python tests/reference/glmm_separated_look_data.py
"""
import csv
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glmm_separated_data as separated  # noqa: E402

SEPARATED = [("logit", True, 50533), ("cloglog", False, 52019), ("probit", False, 51016),
             ("probit", True, 51529), ("cloglog", False, 92018)]
ORDINARY = [(7, 77), (7, 80), (29, 91)]


def ordinary_designs(seed, draws):
    """The ordinary designs of the first `draws` draws of random.Random(seed), by draw (draws
    whose groups are not all present, or whose response is constant, are left out)."""
    rng = random.Random(seed)
    out = {}
    for k in range(draws):
        crossed = k % 3 == 0
        link = separated.LINKS[k % 3]
        n = rng.randrange(30, 300)
        G = rng.randrange(4, 20)
        g = [rng.randrange(G) for _ in range(n)]
        u = [rng.gauss(0, rng.choice([0.5, 1.0, 2.0])) for _ in range(G)]
        H = rng.randrange(3, 8) if crossed else 0
        h = [rng.randrange(H) for _ in range(n)] if crossed else [-1] * n
        v = [rng.gauss(0, 1.0) for _ in range(H)]
        x = [round(rng.gauss(0, 1), 2) for _ in range(n)]
        b0 = rng.gauss(-0.5, 0.8)
        y = [1 if rng.random() < separated.inv_link(
            link, b0 + 0.7 * x[i] + u[g[i]] + (v[h[i]] if crossed else 0)) else 0
             for i in range(n)]
        if len(set(g)) < G or (crossed and len(set(h)) < H) or sum(y) in (0, n):
            continue
        out[k] = dict(link=link, kind="crossed" if crossed else "single", y=y, x=x, g=g, h=h)
    return out


def designs():
    return ([separated.draw(seed, crossed, link) for link, crossed, seed in SEPARATED] +
            [ordinary_designs(seed, draw + 1)[draw] for seed, draw in ORDINARY])


if __name__ == "__main__":
    out_dir = os.path.join("tests", "reference", "glmm_separated")
    with open(os.path.join(out_dir, "look_rows.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["design", "link", "kind", "y", "x", "g", "h"])
        for k, d in enumerate(designs(), start=1):
            for i in range(len(d["y"])):
                w.writerow([k, d["link"], d["kind"], d["y"][i], f"{d['x'][i]:.2f}", d["g"][i],
                            d["h"][i]])
