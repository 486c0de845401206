"""compare_fits on an exact pair against RLRsim::exactRLRT, and compare of an ML pair against two
lme4::lmer fits plus anova(), in the same run.

Data (simulated here, seeded): y = 1 + 0.5 x + u_g + e with a small between-group standard
deviation (0.15 against a residual 1), 10 rows per group, for 20 and for 100 groups; the ML pair
is the 30-group data of tests/reference/compare (y ~ x + (1 | g) against y ~ x + z + (1 | g)).
R runs single-threaded (OPENBLAS_NUM_THREADS=1) through bench/compare_vs_rlrsim.R; veltra times
compare_fits on the stored forms of the two fits compare() returned, so no fit is timed there.

Usage (from the repository root, veltra importable): python bench/compare_vs_rlrsim.py
"""

import os

# numpy's BLAS threads would spin beside the timed calls; both sides run on one thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import csv
import subprocess
import sys
import tempfile

import numpy as np

from veltra import _native
from timing import median_time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def simulate(groups, per, seed):
    rng = np.random.default_rng(seed)
    g = np.repeat(np.arange(groups), per)
    x = rng.normal(size=g.size)
    y = 1.0 + 0.5 * x + rng.normal(scale=0.15, size=groups)[g] + rng.normal(size=g.size)
    return {"y": y.tolist(), "x": x.tolist(), "g": g.astype(float).tolist()}


def write_csv(path, cols):
    names = list(cols)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(names)
        for row in zip(*(cols[k] for k in names)):
            w.writerow([repr(v) for v in row])


def read_csv(path):
    with open(path) as f:
        rows = list(csv.DictReader(f))
    return {k: [float(r[k]) for r in rows] for k in rows[0]}


def stored(fit, formula):
    ds = fit["design_summary"]
    return {
        "formula": formula, "family": "gaussian", "link": "identity", "loglik": fit["loglik"],
        "df": fit["df"], "nobs": fit["nobs"], "reml": fit["reml"], "objective": fit["objective"],
        "objective_nodes": fit["objective_nodes"], "converged": fit["converged"],
        "varcorr": fit["varcorr"], "re_groups": fit["re_groups"], "y": fit["y"],
        "weights": fit["weights"], "offset": fit["offset"], "dispersion_held": None,
        "design_summary": None if ds is None else (ds["counts"], ds["s"], ds["c"]),
        "rss": fit["rss"], "coef_names": fit["names"], "coef": fit["beta"], "vcov": fit["vcov"],
        "aliased": fit["aliased"],
    }


def compare(f0, f1, cols, nsim=None):
    return _native.compare(f0, f1, cols, {}, "gaussian", "identity", 1, None, None, nsim, None)


def main():
    # seeds whose fits sit off the boundary, with p-values near 0.24 and 0.08
    data = {"exact20": simulate(20, 10, 2), "exact100": simulate(100, 10, 1)}
    data["ml30"] = read_csv(os.path.join(ROOT, "tests", "reference", "compare", "groups30.csv"))
    with tempfile.TemporaryDirectory() as tmp:
        for name, cols in data.items():
            write_csv(os.path.join(tmp, name + ".csv"), cols)
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run(["Rscript", os.path.join(ROOT, "bench", "compare_vs_rlrsim.R"), tmp],
                             check=True, capture_output=True, text=True, env=env).stdout
    r_times = {}
    for line in out.split("\n"):
        if line.strip():
            name, seconds, p = line.split()
            r_times[name] = (float(seconds), float(p))

    print(f"{'case':<18}{'R (s)':>11}{'veltra (s)':>12}{'ratio':>8}{'p R':>10}{'p veltra':>10}")
    for name in ("exact20", "exact100"):
        pair = compare("y ~ x", "y ~ x + (1 | g)", data[name])
        m0, m1 = stored(pair["fit0"], "y ~ x"), stored(pair["fit1"], "y ~ x + (1 | g)")
        for nsim in (10000, 100000):
            result = _native.compare_fits(m0, m1, nsim, None)
            assert result["reference"]["kind"] == "exact", result["reference"]
            ours, _ = median_time(lambda: _native.compare_fits(m0, m1, nsim, None),
                                  7 if nsim == 10000 else 3)
            key = f"{name}_nsim{nsim}"
            theirs, p_r = r_times[key]
            print(f"{key:<18}{theirs:>11.4f}{ours:>12.4f}{theirs / ours:>8.1f}{p_r:>10.4f}"
                  f"{result['p_value']:>10.4f}")
    f0, f1 = "y ~ x + (1 | g)", "y ~ x + z + (1 | g)"
    result = compare(f0, f1, data["ml30"])
    ours, _ = median_time(lambda: compare(f0, f1, data["ml30"]), 11)
    theirs, p_r = r_times["ml30"]
    print(f"{'ml30 compare':<18}{theirs:>11.4f}{ours:>12.4f}{theirs / ours:>8.1f}{p_r:>10.3g}"
          f"{result['p_value']:>10.3g}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
