#!/usr/bin/env python3
"""Reference t and F contrast tests on least-squares fits, from statsmodels.

Reads the well-conditioned and weighted designs of ols/ (x, y, weights, offset), fits them with
statsmodels OLS/WLS, and writes contrast/<case>.txt with, per hypothesis i of the table below,
"L<i>" (rows x p, row after row), "rows<i>", and statsmodels' f_test F, df_num, df_denom and
p-value; and per coefficient j the t_test p-value "tp" and "tdf".

Run: python3 tests/reference/contrast_reference.py  (needs numpy, statsmodels)
"""
import os

import numpy as np
import statsmodels.api as sm

HERE = os.path.dirname(os.path.abspath(__file__))


def read(path):
    out = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            out[words[0]] = np.array([float(w) for w in words[1:]])
    return out


HYPOTHESES = [
    [[0, 1, 0, 0]],
    [[0, 1, 0, 0], [0, 0, 1, 0]],
    [[0, 1, -1, 0], [0, 0, 0, 1], [1, 0, 0, 0]],
    [[0, 1, 1, 0], [0, 2, 2, 0]],          # duplicated direction: rank 1 of 2
    [[0, 0, 0, 0], [0, 0, 1, 1]],          # a zero row next to a non-zero one
]


def main():
    os.makedirs(os.path.join(HERE, "contrast"), exist_ok=True)
    for case in ("well", "weighted"):
        ref = read(os.path.join(HERE, "ols", case + ".txt"))
        n, p = int(ref["n"][0]), int(ref["p"][0])
        x = ref["x"].reshape(n, p)
        y = ref["y"].copy()
        if "offset" in ref:
            y = y - ref["offset"]
        w = ref.get("weights")
        res = (sm.WLS(y, x, weights=w) if w is not None else sm.OLS(y, x)).fit()
        lines = []
        for i, hyp in enumerate(HYPOTHESES):
            L = np.array(hyp, dtype=float)
            if np.linalg.matrix_rank(L) < L.shape[0]:
                # statsmodels refuses rank-deficient L; test the row space instead
                u, s, vt = np.linalg.svd(L)
                Lr = vt[: np.linalg.matrix_rank(L)]
                ft = res.f_test(Lr)
            else:
                ft = res.f_test(L)
            lines.append(f"L{i} " + " ".join(repr(float(v)) for v in L.ravel()))
            lines.append(f"rows{i} {L.shape[0]}")
            lines.append(f"F{i} {float(np.squeeze(ft.fvalue))!r}")
            lines.append(f"dfnum{i} {float(ft.df_num)!r}")
            lines.append(f"dfden{i} {float(ft.df_denom)!r}")
            lines.append(f"p{i} {float(ft.pvalue)!r}")
        lines.append("tp " + " ".join(repr(float(v)) for v in res.pvalues))
        lines.append("tt " + " ".join(repr(float(v)) for v in res.tvalues))
        lines.append(f"tdf {float(res.df_resid)!r}")
        with open(os.path.join(HERE, "contrast", case + ".txt"), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
