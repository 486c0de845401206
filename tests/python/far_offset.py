"""Binomial GLMMs with one row of a level whose responses are all 0 offset far out: the
small-group designs (small_groups.py) that hold a row at +40, with that row moved, and the
crossed complementary log-log design of small_groups.py (CLAMPED, 0/1 and as
cbind(2y, 2 - 2y)) with its first row moved."""
import math

from veltra import _native
from small_groups import CLAMPED, DESIGNS, binary_design

# The offsets the row is moved to.
OFFSETS = (300.0, 700.0, 1000.0, 3000.0, 10000.0)

def clamp_designs(link=None):
    """The small-group designs with a row at +40 (of the given link, or all)."""
    out = []
    for k in sorted(DESIGNS):
        rows = DESIGNS[k]
        if any(float(r["offset"]) == 40.0 for r in rows) and link in (None, rows[0]["link"]):
            out.append(k)
    return out


def case_of(design, offset, response="binary"):
    """(formula, numeric columns, factors, link, nagq, offsets) of a design with its far row at
    `offset`."""
    if design == "clamped":
        d = CLAMPED
        fac = {"g": ([f"g{k}" for k in range(4)], d["g"]),
               "h": ([f"h{k}" for k in range(3)], d["h"])}
        if response == "binary":
            formula = "y ~ x + (1 | g) + (1 | h)"
            num = {"y": [float(v) for v in d["y"]], "x": d["x"]}
        else:
            formula = "cbind(s, f) ~ x + (1 | g) + (1 | h)"
            num = {"s": [2.0 * v for v in d["y"]], "f": [2.0 - 2.0 * v for v in d["y"]],
                   "x": d["x"]}
        return formula, num, fac, "cloglog", 1, [offset] + d["offset"][1:]
    rows = DESIGNS[design]
    formula, num, fac = binary_design(rows)
    off = [float(r["offset"]) for r in rows]
    off[off.index(40.0)] = offset
    return formula, num, fac, rows[0]["link"], int(rows[0]["nagq"]), off


def far_offset_fit(design, offset, response="binary", warm=None):
    formula, num, fac, link, nagq, off = case_of(design, offset, response)
    return _native.fit(formula, num, fac, "binomial", link, "hessian", nagq, None, None, off,
                       warm, False, None)


def reference_case(design, offset, response="binary"):
    """The data in the shape of the reference evaluation: link, nagq, levels (G, H) and rows of
    (offset, fixed-effect row, successes, trials, g, h)."""
    formula, num, fac, link, nagq, off = case_of(design, offset, response)
    g = fac["g"][1]
    h = fac["h"][1] if "h" in fac else [0] * len(g)
    if "s" in num:
        s, m = num["s"], [a + b for a, b in zip(num["s"], num["f"])]
    else:
        s, m = num["y"], [1.0] * len(g)
    rows = [dict(offset=o, x=[1.0, xv], s=int(si), m=int(mi), g=gi, h=hi)
            for o, xv, si, mi, gi, hi in zip(off, num["x"], s, m, g, h)]
    levels = (len(fac["g"][0]), len(fac["h"][0]) if "h" in fac else 0)
    return dict(link=link, nagq=nagq, rows=rows, levels=levels)
