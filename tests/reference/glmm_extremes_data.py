"""Writes the binary and count designs that glmm_extremes.R fits with lme4's adaptive quadrature:
glmm_extremes/<family>_<seed>.csv, columns y, x (17 significant digits), g (0-based codes) and
off, which is -30 on one row with a response (the row the far offsets move) and 0 elsewhere.
The designs are those of tests/python/test_glmm_extremes.py (binary_design, count_design,
pulled_row). Run from the repository root:
    python tests/reference/glmm_extremes_data.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from test_glmm_extremes import binary_design, count_design, pulled_row  # noqa: E402

for family, make in [("binomial", binary_design), ("poisson", count_design)]:
    for seed in (100, 101, 102):
        num, fac = make(seed)
        codes = fac["g"][1]
        row = pulled_row(num["y"], codes)
        with open(os.path.join(HERE, "glmm_extremes", f"{family}_{seed}.csv"), "w") as f:
            f.write("y,x,g,off\n")
            for i, (y, x) in enumerate(zip(num["y"], num["x"])):
                f.write(f"{y:.17g},{x:.17g},{codes[i]},{-30.0 if i == row else 0.0:.17g}\n")
