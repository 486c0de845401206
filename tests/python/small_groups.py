"""The seeded small-group binomial GLMMs of tests/reference/glmm_small_groups_data.py, read from
their committed rows, and the engine's fit of one of them."""
import csv
import math
import os

from veltra import _native

REF_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference",
                       "glmm_small_groups")


def read_csv(name):
    with open(os.path.join(REF_DIR, name)) as f:
        return list(csv.DictReader(f))


DESIGNS = {}
for _row in read_csv("rows.csv"):
    DESIGNS.setdefault(int(_row["design"]), []).append(_row)


def binary_design(rows):
    """(formula, numeric columns, factors) of a design's rows: y ~ x + (1 | g), and + (1 | h)
    where the design is crossed."""
    num = {"y": [float(r["y"]) for r in rows], "x": [float(r["x"]) for r in rows]}
    g = [int(r["g"]) for r in rows]
    fac = {"g": ([f"g{k}" for k in range(max(g) + 1)], g)}
    formula = "y ~ x + (1 | g)"
    if rows[0]["kind"] == "crossed":
        h = [int(r["h"]) for r in rows]
        fac["h"] = ([f"h{k}" for k in range(max(h) + 1)], h)
        formula += " + (1 | h)"
    return formula, num, fac


def small_group_fit(design, warm=None):
    rows = DESIGNS[design]
    formula, num, fac = binary_design(rows)
    off = [float(r["offset"]) for r in rows]
    offset = None if math.isnan(off[0]) else off
    return _native.fit(formula, num, fac, "binomial", rows[0]["link"], "hessian",
                       int(rows[0]["nagq"]), None, None, offset, warm, False, None)


def restart_sds(fit, factor):
    """The fit's standard deviations, floored at 0.1, times `factor`."""
    return [factor * max(max(v[0], 0.0) ** 0.5, 0.1) if v[0] == v[0] else factor
            for v in fit["varcorr"]]
