"""What the Gamma and inverse Gaussian log-link fits with one row offset far below its response
cost on several builds, interleaved on one core: the seeded designs of
tests/reference/log_link_far_offset.py (seeds 300, 1, 2, 7), of the far-offset scan
(tests/reference/glm_far_offset_scan_data.py, y ~ x, y ~ x + x2, y ~ g, y ~ x + g) and of
test_fit_extremes.py's single-row scan (seed 301), and seeded designs beyond those (--random of
them: more columns, a factor, one or two far rows). Each round runs every build once, in its own
process pinned to one core; a process times the best of `calls` calls of each fit in thread CPU
time. The fits are grouped by each build's verdict (converged or failed, in the order the
builds are named), and each group's summed time is printed per build: the median and range over
the rounds, in ms. Then the fits whose verdict or coefficients differ between the last two
builds, and those slower on the last one by more than a fifth and 0.1 ms.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`):
    .venv/bin/python bench/log_link_far_offset_path_cost.py PY_A PY_B [PY_C ...] \
        [--rounds N] [--core C] [--calls K] [--random R]

Measured (8-core Xeon, load 6-8 from other builds, core 7; 3 rounds, best of 3 calls; sums in
ms, median and range), 9bf1731 / 25bccfd / the path that stops on its settled forecast, 400
seeded designs beyond the tests': the 476 fits that fail on all three 93.4 (89.3-95.4) / 10311
(9692-10404) / 833 (805-872), per fit median 0.17 / 20.6 / 1.05; the 1090 that converge on
the last two (and fail on 9bf1731) 194 / 3622 (3538-3732) / 3692 (3455-3858), no verdict or
coefficient moved. The core's thread times swung by 2x within a build in the same hour; the
converging fits run the same iterations on both builds (same coefficients to the bit), and an
A/B of four of them (10 interleaved runs, one build configuration, best of 9 calls) gave
8.76/8.92, 9.14/8.95, 4.79/4.85 and 6.44/6.56 ms. What the failing fits still pay beyond
9bf1731 is mostly the Newton line rerun before the path (50 iterations where it fails).
"""
import argparse
import json
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "tests", "reference")

CHILD = r"""
import json, sys, time
import numpy as np
from veltra import _native
sys.path.insert(0, REFERENCE)
import glm_far_offset_scan_data as scan

OFFSETS = [-1000, -700, -500, -300, -200, -100, -50, -30]

def reference_designs(seed):
    rng = np.random.default_rng(seed)
    for d in range(5):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        for row in (0, int(np.argmax(x)), int(np.argmin(x))):
            for off in OFFSETS:
                o = np.zeros(25); o[row] = off
                yield f"{d}/{row}/{off}", x, y, o

def single_row_designs():
    rng = np.random.default_rng(301)
    for d in range(3):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        for row in (0, int(np.argmax(x)), int(np.argmin(x))):
            for off in [-700.0, -300.0, -100.0, -30.0, 30.0, 300.0, 700.0]:
                o = np.zeros(25); o[row] = off
                yield f"{d}/{row}/{off:g}", x, y, o

cases = []
for fam in ("gamma", "inversegaussian"):
    for seed in (300, 1, 2, 7):
        for k, x, y, o in reference_designs(seed):
            cases.append((f"ref/{fam}/{seed}/{k}", "y ~ x", {"y": list(y), "x": list(x)}, {},
                          fam, list(o)))
    for k, x, y, o in single_row_designs():
        cases.append((f"row/{fam}/{k}", "y ~ x", {"y": list(y), "x": list(x)}, {}, fam, list(o)))
for key, family, link, design, seed, o in scan.cases():
    if link == "log" and family in ("gamma", "inversegaussian"):
        y, X, off, num, fac = scan.case_data(family, link, design, seed, o)
        cases.append(("scan/" + key, design, num, fac, family, list(off)))

# Seeded designs beyond the tests': 12-60 rows, one to three covariates, a factor in two of
# five, one or two rows offset by 20..1100 (below their response in most, above in the rest).
for s in range(RANDOM):
    rng = np.random.default_rng(50000 + s)
    fam = ["gamma", "inversegaussian"][s % 2]
    n = int(rng.integers(12, 60)); p = int(rng.integers(1, 4))
    X = rng.normal(size=(n, p))
    eta = 0.2 + X @ rng.normal(0, 0.4, p)
    y = rng.gamma(4.0, np.exp(eta) / 4.0) if fam == "gamma" else rng.wald(np.exp(eta), 8.0)
    off = np.zeros(n)
    k = int(rng.integers(1, 3))
    rows = rng.choice(n, k, replace=False)
    off[rows] = -rng.uniform(20, 1100, k) * (1 if rng.random() < 0.85 else -1)
    num = {"y": y.tolist()}
    terms = []
    for j in range(p):
        num[f"x{j}"] = X[:, j].tolist(); terms.append(f"x{j}")
    fac = {}
    if rng.random() < 0.4:
        g = rng.integers(0, 3, n); fac = {"g": (["a", "b", "c"], g.tolist())}; terms.append("g")
    cases.append((f"random/{fam}/{s}", "y ~ " + " + ".join(terms), num, fac, fam, off.tolist()))

out = {}
for key, formula, num, fac, family, off in cases:
    best, conv = float("inf"), None
    for _ in range(CALLS):
        t = time.thread_time()
        r = _native.fit(formula, num, fac, family, "log", "hessian", 1, None, None, off, None,
                        False, None)
        best = min(best, time.thread_time() - t)
        conv = bool(r["converged"])
    out[key] = [1e3 * best, conv, [float(b) for b in r["beta"]] if conv else None]
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pythons", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--core", default="7")
    ap.add_argument("--calls", type=int, default=3)
    ap.add_argument("--random", type=int, default=400)
    a = ap.parse_args()
    # The children run in a scratch directory: a relative interpreter path is taken from here.
    a.pythons = [os.path.abspath(py) if os.path.exists(py) else py for py in a.pythons]
    child = (f"REFERENCE = {os.path.abspath(REFERENCE)!r}\nCALLS = {a.calls}\n"
             f"RANDOM = {a.random}\n" + CHILD)
    runs = {py: [] for py in a.pythons}
    with tempfile.TemporaryDirectory() as cwd:
        for _ in range(a.rounds):
            for py in a.pythons:
                out = subprocess.run(["taskset", "-c", a.core, py, "-c", child],
                                     capture_output=True, text=True, check=True, cwd=cwd)
                runs[py].append(json.loads(out.stdout))
    keys = list(runs[a.pythons[0]][0])
    # A fit's verdict on a build (the same in every round) and its median time there.
    verdict = {py: {k: runs[py][0][k][1] for k in keys} for py in a.pythons}
    median = {py: {k: sorted(r[k][0] for r in runs[py])[len(runs[py]) // 2] for k in keys}
              for py in a.pythons}
    groups = {}
    for k in keys:
        tag = " ".join("conv" if verdict[py][k] else "fail" for py in a.pythons)
        groups.setdefault(tag, []).append(k)
    print("builds:", " | ".join(a.pythons))
    for tag, ks in sorted(groups.items()):
        print(f"{tag}: {len(ks)} fits")
        for py in a.pythons:
            sums = sorted(sum(r[k][0] for k in ks) for r in runs[py])
            per = sorted(median[py][k] for k in ks)
            print(f"  {py}: sum median {sums[len(sums) // 2]:.1f} ms (range {sums[0]:.1f}-"
                  f"{sums[-1]:.1f}); per fit median {per[len(per) // 2]:.3f}, largest "
                  f"{per[-1]:.3f} ms")
    if len(a.pythons) >= 2:
        old, new = a.pythons[-2], a.pythons[-1]
        # Fits whose verdict or coefficients differ between the last two builds.
        moved = [k for k in keys if runs[old][0][k][1:] != runs[new][0][k][1:]]
        print(f"verdict or coefficients differ between the last two builds: {len(moved)}")
        for k in moved[:20]:
            print(f"  {k}: {runs[old][0][k][1:]} -> {runs[new][0][k][1:]}")
        # Fits slower on the last build than on the one before it by more than a fifth and 0.1 ms.
        slower = [(k, median[old][k], median[new][k]) for k in keys
                  if median[new][k] > 1.2 * median[old][k] + 0.1]
        print(f"slower on the last build than the one before: {len(slower)}")
        for k, o, n in sorted(slower, key=lambda s: s[1] - s[2])[:20]:
            print(f"  {k}: {o:.3f} -> {n:.3f} ms ({verdict[old][k]} -> {verdict[new][k]})")


if __name__ == "__main__":
    main()
