#!/usr/bin/env python3
"""Type III tables of many-term products on 500 rows: veltra's whole least-squares fit (which
builds the type III and type II tables) against R's lm + car::Anova(type = 3) with sum-to-zero
contrasts, single-threaded, side by side in one run, with each side's peak memory.

Cases: y ~ a0 * ... * a{k-1} with two-level factors (k = 8, 9, 10, 12) and y ~ x0 * ... * x11
with twelve numeric covariates (4,096 columns).

Usage: python3 bench/many_term_tables_vs_r.py [CASE ...]   with the veltra module importable
(e.g. PYTHONPATH=build/stage) and Rscript with car. A case is f8, f9, f10, f12 or x12; the
default runs all of them. An R run longer than R_LIMIT seconds (environment, default 300) is
abandoned and reported as such. Each side runs in its own process under /usr/bin/time -v, so the peak
resident size is that process's (the Python interpreter and data included for veltra, the R
session for R). veltra's time is one fit() call in that process after the data are built.
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import re  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

N = 500
HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ("f8", "f9", "f10", "f12", "x12")
R_LIMIT = int(os.environ.get("R_LIMIT", "300"))  # seconds one R run may take


def data(case):
    """The predictors (name -> values) and the response of a case."""
    rng = np.random.default_rng(20261213 + len(case) + int(case[1:]))
    k = int(case[1:])
    if case[0] == "f":
        preds = {f"a{j}": rng.integers(0, 2, N) for j in range(k)}
        eta = sum(0.3 * (j % 3 - 1) * v for j, v in enumerate(preds.values()))
    else:
        preds = {f"x{j}": rng.normal(size=N) for j in range(k)}
        eta = sum(0.2 * (j % 3 - 1) * v for j, v in enumerate(preds.values()))
    y = eta + rng.normal(size=N)
    return preds, y


def run_veltra(case):
    """Child process: one fit, prints its time and the type III F statistics."""
    from veltra import _native

    preds, y = data(case)
    if case[0] == "f":
        numeric = {"y": y.tolist()}
        factors = {n: (["0", "1"], v.tolist()) for n, v in preds.items()}
    else:
        numeric = {"y": y.tolist(), **{n: v.tolist() for n, v in preds.items()}}
        factors = {}
    formula = "y ~ " + " * ".join(preds)
    t0 = time.perf_counter()
    r = _native.fit(formula=formula, numeric_columns=numeric, factor_columns=factors,
                    family="gaussian", link="identity", wald_se="hessian", nagq=1,
                    dispersion=None, weights=None, offset=None, warm_start=None,
                    satterthwaite=True, reml=None)
    elapsed = time.perf_counter() - t0
    table = r["term_table_type3"]
    stats = table.get("statistic", []) if isinstance(table, dict) else []
    print("time", elapsed)
    print("stat", " ".join(repr(float(s)) for s in stats))


def timed(cmd, limit=None):
    """Runs cmd under /usr/bin/time -v: (stdout, peak resident MB). Past `limit` seconds the
    run is abandoned (subprocess.TimeoutExpired) and its whole process group killed: killing
    /usr/bin/time alone would leave R running and loading the machine under later timings."""
    proc = subprocess.Popen(["/usr/bin/time", "-v", *cmd], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {stderr[-2000:]}")
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    return stdout, int(peak.group(1)) / 1024.0


def fields(text):
    return {w[0]: w[1:] for w in (line.split() for line in text.splitlines()) if w}


def main():
    cases = sys.argv[1:] or CASES
    print(f"n = {N}, single-threaded; veltra: whole fit() (type III and II tables included); "
          "R: lm + car::Anova(type = 3)")
    print(f"{'case':5s} {'veltra s':>9s} {'MB':>7s} {'R lm s':>8s} {'R Anova s':>10s} {'MB':>7s}"
          f" {'R / veltra':>11s} {'max rel F diff':>15s}")
    with tempfile.TemporaryDirectory() as tmp:
        for case in cases:
            preds, y = data(case)
            csv = os.path.join(tmp, case + ".csv")
            with open(csv, "w") as f:
                f.write(",".join(["y", *preds]) + "\n")
                cols = [y, *preds.values()]
                for i in range(N):
                    f.write(",".join(repr(float(c[i])) if c.dtype.kind == "f" else str(c[i])
                                     for c in cols) + "\n")
            v_out, v_mb = timed([sys.executable, __file__, "--veltra", case])
            v = fields(v_out)
            t_v = float(v["time"][0])
            kind = "factor" if case[0] == "f" else "numeric"
            try:
                r_out, r_mb = timed(["Rscript", os.path.join(HERE, "many_term_tables_vs_r.R"),
                                     csv, kind], R_LIMIT)
                r = fields(r_out)
                t_fit, t_anova = float(r["time_fit"][0]), float(r["time_anova"][0])
                ours = np.array([float(s) for s in v.get("stat", [])])
                theirs = np.array([float(s) for s in r.get("stat", [])])
                ok = np.isfinite(ours) & np.isfinite(theirs) if ours.size == theirs.size else None
                diff = (f"{np.max(np.abs(ours[ok] / theirs[ok] - 1)):.1e}"
                        if ok is not None and ok.any() else "n/a")
                print(f"{case:5s} {t_v:9.3f} {v_mb:7.0f} {t_fit:8.2f} {t_anova:10.2f} {r_mb:7.0f}"
                      f" {(t_fit + t_anova) / t_v:10.1f}x {diff:>15s}")
            except subprocess.TimeoutExpired:
                print(f"{case:5s} {t_v:9.3f} {v_mb:7.0f}   R did not finish in {R_LIMIT} s "
                      f"(> {R_LIMIT / t_v:.0f}x)")
            except RuntimeError as e:
                print(f"{case:5s} {t_v:9.3f} {v_mb:7.0f}   R failed: {str(e).splitlines()[-1]}")
            sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--veltra":
        run_veltra(sys.argv[2])
    else:
        main()
