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


# Cloglog, crossed, 18 rows; the first row, of a level whose responses are all 0, at offset
# +100 (the link's mean there is 1 to the last bit), which puts the deviance at the default
# start past what its rounding resolves.
CLAMPED = dict(
    y=[0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0],
    x=[-1.768, 2.461, -3.046, 1.531, 0.873, 0.22, 0.282, -0.443, 0.529, 0.77, 1.082, -0.021,
       1.581, -1.222, -0.151, -0.924, 1.612, -0.293],
    offset=[100.0, 0.465, 0.006, -0.216, 0.382, -0.977, -0.24, 0.38, -0.083, -0.336, 0.052,
            -0.371, 0.057, 0.548, 0.189, -0.452, 0.066, -0.367],
    g=[0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3],
    h=[2, 0, 0, 2, 2, 0, 2, 2, 2, 0, 0, 1, 1, 1, 1, 2, 2, 1])
