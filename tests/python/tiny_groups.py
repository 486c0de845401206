"""The seeded binary GLMMs with groups of 3-5 rows of tests/reference/glmm_tiny_groups_data.py,
read from their committed rows, and the engine's fit of one of them."""
import csv
import math
import os

from veltra import _native

REF_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference",
                       "glmm_tiny_groups")


def read_csv(name):
    with open(os.path.join(REF_DIR, name)) as f:
        return list(csv.DictReader(f))


DESIGNS = {}
for _row in read_csv("rows.csv"):
    DESIGNS.setdefault(int(_row["design"]), []).append(_row)


def design_args(design, order=None):
    """(formula, numeric columns, factors, offset, link, nodes) of a design, its rows in `order`
    (a permutation of their indices) where given."""
    rows = DESIGNS[design]
    if order is not None:
        rows = [rows[i] for i in order]
    num = {"y": [float(r["y"]) for r in rows], "x": [float(r["x"]) for r in rows]}
    g = [int(r["g"]) for r in rows]
    fac = {"g": ([f"g{k}" for k in range(max(g) + 1)], g)}
    formula = "y ~ x + (1 | g)"
    if rows[0]["kind"] == "crossed":
        h = [int(r["h"]) for r in rows]
        fac["h"] = ([f"h{k}" for k in range(max(h) + 1)], h)
        formula += " + (1 | h)"
    off = [float(r["offset"]) for r in rows]
    offset = None if math.isnan(off[0]) else off
    return formula, num, fac, offset, rows[0]["link"], int(rows[0]["nagq"])


def tiny_group_fit(design, warm=None, order=None):
    formula, num, fac, offset, link, nagq = design_args(design, order)
    return _native.fit(formula, num, fac, "binomial", link, "hessian", nagq, None, None, offset,
                       warm, False, None)
