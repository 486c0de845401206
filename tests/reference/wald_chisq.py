"""Reference numbers for inference::wald::wald_chisq: statsmodels' Wald chi-square test.

A seeded least-squares fit gives the coefficients and their covariance; for each hypothesis L
statsmodels' wald_test (use_f=False) gives the statistic W = d' pinv(L V L') d. Its df is the
number of rows, so for rank-deficient hypotheses the p-value is taken from scipy's chi2 on the
rank instead (numpy.linalg.matrix_rank of L V L').

Run: python3 wald_chisq.py > wald_chisq.txt
Output: one item per line, "name rows cols v1 v2 ..." with the values row after row.
"""
import warnings

import numpy as np
import statsmodels.api as sm
from scipy import stats


def emit(name, m):
    m = np.atleast_2d(np.asarray(m, dtype=float))
    print(name, m.shape[0], m.shape[1], " ".join(repr(float(v)) for v in m.ravel()))


rng = np.random.default_rng(20261008)
n = 60
x = np.column_stack([np.ones(n), rng.normal(size=n), rng.normal(size=n), rng.uniform(size=n),
                     rng.normal(size=n)])
beta_true = np.array([1.0, 0.4, -0.3, 0.0, 0.15])
y = x @ beta_true + rng.normal(scale=0.9, size=n)
res = sm.OLS(y, x).fit()
emit("beta", res.params)
emit("vcov", res.cov_params())

hypotheses = {
    "single": [[0, 1, 0, 0, 0]],
    "pair": [[0, 1, 0, 0, 0], [0, 0, 1, 0, 0]],
    "combination": [[0, 1, -1, 0, 0], [0, 0, 0, 2, 1], [1, 0, 0, 0, 0.5]],
    "all": np.eye(5).tolist(),
    "duplicate": [[0, 0, 0, 1, 0], [0, 0, 0, 1, 0]],
    "dependent": [[0, 1, 0, 0, 0], [0, 0, 1, 0, 0], [0, 2, -3, 0, 0]],
    "tiny": [[0, 0, 0, 1e-3, 0]],
}
for name, rows in hypotheses.items():
    l = np.asarray(rows, dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        w = float(np.squeeze(res.wald_test(l, use_f=False, scalar=True).statistic))
    c = l @ res.cov_params() @ l.T
    rank = np.linalg.matrix_rank(c)
    emit(f"{name}.L", l)
    emit(f"{name}.out", [w, rank, stats.chi2.sf(w, rank)])
