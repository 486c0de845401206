"""What the Hessian standard errors of a GLMM fit cost: each case of bench/glmm_vs_r.R (read from
the CSV files that script writes) is fitted with wald_se="hessian" and with wald_se="rx"; the rx
covariance is one Schur complement at the optimum, so the difference of the two median times is
the cost of the Hessian route, set against the rest of the fit (the optimisation).

Usage (from the repository root, after `Rscript bench/glmm_vs_r.R DIR`):
    .venv/bin/python bench/glmm_se_cost.py DIR [repetitions]

Measured (8-core machine shared with other jobs, 3 repetitions; seconds hessian / rx, the
standard-error step hessian - rx as a share of the optimisation, which the rx time stands for):
    poisson_slope5        0.595 / 0.565   5%      binary_slope5   0.078 / 0.058  36%
    binary                0.060 / 0.048  25%      poisson         0.115 / 0.100  14%
    crossed_slopes        1.763 / 1.588  11%      crossed_slopes_large  10.09 / 7.51  34%
    poisson_int           0.113 / 0.105   8%      gamma           0.219 / 0.201   9%
    nbinom                0.318 / 0.343  (within the noise)
  and on the data of bench/glmm_agq_vs_r.R (binary, 10,000 rows, 500 groups):
    (1 | g) nagq 7        0.118 / 0.075  58%      (1 + x1 | g) nagq 7   0.869 / 0.583  49%
    (1 + x1 + x2 | g) nagq 5  3.474 / 2.303  51%
"""
import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import median_time  # noqa: E402

from veltra import _native  # noqa: E402

CASES = {
    "poisson_slope5": ("y ~ x + x2 + x3 + x4 + (1 + x | g)", "poisson"),
    "binary_slope5": ("y ~ x + x2 + x3 + x4 + (1 + x | g)", "binomial"),
    "binary": ("y ~ x1 + x2 + x3 + x4 + (1 | g)", "binomial"),
    "poisson": ("y ~ x + (1 + x | g)", "poisson"),
    "crossed_slopes": ("y ~ x + (1 + x | g) + (1 + x | h)", "poisson"),
    "crossed_slopes_large": ("y ~ x + (1 + x | g) + (1 + x | h)", "poisson"),
    "poisson_int": ("y ~ x + (1 | g)", "poisson"),
    "gamma": ("y ~ x + (1 | g)", "gamma"),
    "nbinom": ("y ~ x + (1 | g)", "negativebinomial"),
}


def main():
    folder = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for name, (formula, family) in CASES.items():
        path = os.path.join(folder, name + ".csv")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            rows = list(csv.DictReader(f))
        cols = {k: [float(r[k]) for r in rows] for k in rows[0]}
        link = "logit" if family == "binomial" else "log"
        args = dict(formula=formula, numeric_columns=cols, factor_columns={}, family=family,
                    link=link, wald_se="hessian", nagq=1, dispersion=None, weights=None,
                    offset=None, warm_start=None, satterthwaite=False, reml=None)
        t_hess, fit = median_time(lambda: _native.fit(**args), reps)
        args["wald_se"] = "rx"
        t_rx, _ = median_time(lambda: _native.fit(**args), reps)
        se = t_hess - t_rx
        print(f"{name:22s} hessian {t_hess:8.4f} s  rx {t_rx:8.4f} s  se step {se:8.4f} s "
              f"({100 * se / t_rx:5.1f}% of the optimisation)  converged {fit['converged']}")


if __name__ == "__main__":
    main()
