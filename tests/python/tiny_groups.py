"""The seeded binary GLMMs with groups of 3-5 rows of tests/reference/glmm_tiny_groups_data.py,
read from their committed rows, and the engine's fit of one of them. `family` names the folder
of a family's files: the tiny-group family by default, glmm_tiny_groups_fresh for the one drawn
afresh."""
import csv
import math
import os

from veltra import _native

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference")
FAMILY, FRESH = "glmm_tiny_groups", "glmm_tiny_groups_fresh"


def read_csv(name, family=FAMILY):
    with open(os.path.join(REFERENCE, family, name)) as f:
        return list(csv.DictReader(f))


def read_designs(family=FAMILY):
    out = {}
    for row in read_csv("rows.csv", family):
        out.setdefault(int(row["design"]), []).append(row)
    return out


DESIGNS = read_designs()
FAMILIES = {FAMILY: DESIGNS}


def designs_of(family):
    if family not in FAMILIES:
        FAMILIES[family] = read_designs(family)
    return FAMILIES[family]


def design_args(design, order=None, family=FAMILY):
    """(formula, numeric columns, factors, offset, link, nodes) of a design, its rows in `order`
    (a permutation of their indices) where given."""
    rows = designs_of(family)[design]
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


def tiny_group_fit(design, warm=None, order=None, family=FAMILY):
    formula, num, fac, offset, link, nagq = design_args(design, order, family)
    return _native.fit(formula, num, fac, "binomial", link, "hessian", nagq, None, None, offset,
                       warm, False, None)
