"""The 5-node quadrature designs of the small-group family (tests/reference/
glmm_small_groups_data.py: 77 designs of one grouping, logit, probit and complementary log-log)
for two or more builds, interleaved: each round runs every build once, in its own process
pinned to one core; a process times the best of 3 calls of each design and prints the sum of
those times over the family, per link, with the evaluations. Then each build's medians over the
rounds, and the designs whose log-likelihood or evaluations differ between the first build and
the others.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`): .venv/bin/python bench/glmm_small_groups_quadrature_cost.py PYTHON... [--rounds R]
[--core K]

Measured (8-core Xeon, AVX-512 routes, shared with other builds, load 5; core 5, 11 interleaved
rounds; medians, ms), 528d214 / e84534d / the build whose quadrature look searches the fixed
effects under quadrature where the Laplace profile's lie far from them: all 77 designs 157.7 /
436.5 / 484.0 (logit 15.5 / 35.8 / 37.1, probit 47.3 / 228.0 / 259.5, cloglog 97.0 / 163.1 /
170.8); the 74 designs every build answers alike 146.1 / 236.0 / 244.2; evaluations 3,391 /
8,129 / 8,455 (on those 74: 3,300 / 6,281 / 6,395). Design 221 reaches -13.954225 for
-14.258702 (55 / 60 / 219 evaluations); 62 and 250 reach higher points than 528d214 on both
later builds. The search runs on 4 of the 77 designs (221, and 94, 225 and 250, where it finds
nothing below: 48-66 evaluations each, of fits of 1,200-1,400).

Measured again (core 5, three interleaved rounds, load 7-8 from other builds; medians, ms),
528d214 / bb86659 / the build whose quadrature gradient takes each node's share once and reads
the mode stage's row terms at the node 0, and whose look takes the Laplace value at the point
without random effects where it lies clear of the threshold: all 77 designs 174.2 / 501.8 /
469.5 (logit 17.0 / 39.6 / 35.3, probit 53.0 / 295.3 / 276.9, cloglog 104.2 / 166.4 / 175.7:
the gradient has no cloglog kernel, so those fits change by at most the look's one evaluation;
the rise is the spread of the rounds); evaluations 3,391 / 8,794 /
8,725, every log-likelihood the same on the last two builds.

Measured again (core 5, seven interleaved rounds, other builds' tests on cores 0-3; medians,
ms), 528d214 / c27bf8e / the build whose restarts 5 and 25 times further out search theta on a
scale of half the square root of their start's standard deviations: all 77 designs 122.0 /
381.7 / 284.0 (logit 11.8 / 26.0 / 21.3, probit 36.1 / 227.3 / 156.8, cloglog 74.3 / 128.9 /
106.4); the 74 designs every build answers alike 111.8 / 176.3 / 149.9 (1.34 times 528d214's);
evaluations 3,391 / 8,725 / 6,865 (on those 74: 3,300 / 6,329 / 5,250), every log-likelihood
the same on the last two builds (to 1e-12). The restarts of 94, 225 and 89 cost 420, 364 and
186 evaluations (709, 971 and 369 before); what is left of the gap to 528d214 is the look (52,
70 and 12 evaluations on those three) and 10-25 more evaluations on most of the other designs.

Measured again after the probit's tail rows formed only the side entries their callers read and
the blocked inner solve shared the probit's densities and the cloglog's exponentials between its
kernels, every answer the same bits (715 small-group and far-offset fits dumped in hex:
log-likelihoods, estimates, variances, standard errors, evaluations and notes). Three builds
interleaved, 11 rounds, medians in ms, 528d214 / 253fa9c / this build; on core 1 with the machine
nearly idle: all 77 designs 94.3 / 235.0 / 190.4 (logit 9.1 / 17.9 / 18.5, probit 28.1 / 129.2 /
95.5, cloglog 57.0 / 87.8 / 77.0), the 74 designs every build answers alike 86.2 / 124.4 / 109.7
(1.27 times 528d214's, from 1.44); on core 6 beside a sanitizer build: 97.9 / 235.0 / 190.0, the 74
89.6 / 123.7 / 108.3 (1.21 times, from 1.38). On those 74, per link (best of 5 calls, one run on
core 6, 528d214 / this build): probit 21.0 / 19.0 ms (0.90 times), logit 8.6 / 12.4 (1.44; 2.6 ms
of it design 89's restarts), cloglog 59.1 / 74.6 (1.26), of which designs 94 and 225 (restarts 5
and 25 times out, 546 and 481 more evaluations) take 17.4 ms more, the whole difference: without
94, 225 and 89 the other 71 designs take 74.9 / 72.3 ms (0.96 times). perf (cloglog designs): the mode solves 45% of the samples, the generic node loop 21%
(cloglog has no closed-form node sums), the shared values' exponentials 11%.

Measured again after quadrature fits restart 25 times further out only (core 6, seven
interleaved rounds, cores 0-3 busy with a sanitizer build; medians, ms), 528d214 / bdabff2 / this
build: all 77 designs 95.4 / 189.3 / 163.7 (logit 9.6 / 18.3 / 15.6, probit 28.5 / 95.6 / 77.1,
cloglog 57.3 / 76.8 / 69.9); the 74 designs every build answers alike 87.6 / 109.5 / 101.0 (1.15
times 528d214's, from 1.25); evaluations 3,391 / 6,865 / 6,051 (on those 74: 3,300 / 5,250 /
4,836). Every log-likelihood is the same as bdabff2's to 5e-13. Per design (best of 5 calls,
best of three rounds): 225 6.75 / 14.26 ms (280 / 619 evaluations), 94 5.98 / 10.53 (409 / 765),
89 0.60 / 2.19 (27 / 143), together the whole remaining difference on the 74 (82.4 / 96.2 ms):
their restart 25 times out comes back (222, 230 and 104 evaluations), and on 94 and 225 the
look's search over the fixed effects under quadrature at the settled point finds nothing (about
50 evaluations each).

Measured again after a quadrature restart whose search comes back next to its settled point
stops there (core 6, 11 interleaved rounds, the machine idle; medians, ms), 528d214 / 905cabd /
this build: all 77 designs 91.5 / 159.0 / 152.8 (logit 8.8 / 15.3 / 14.9, probit 27.2 / 75.6 /
71.7, cloglog 55.5 / 68.3 / 66.3); the 74 designs every build answers alike 83.7 / 98.5 / 96.4
(1.15 times 528d214's, from 1.18 on this run); evaluations 3,391 / 6,051 / 5,780 (on those 74:
3,300 / 4,836 / 4,686), every log-likelihood the same bits as 905cabd's. Per design (best of 5
calls, best of three rounds): 225 6.78 / 14.31 / 13.09 ms (280 / 619 / 548 evaluations), 94
5.98 / 10.63 / 9.60 (409 / 765 / 686), 89 0.61 / 2.19 / 2.18 (27 / 143 / 143: its restart ends
at another optimum, 1.2 lower, and does not come back); the 74 take 82.1 / 96.2 / 94.2 ms.

Measured again after a cloglog row's e^eta and expm1 serve both its mean and its tail forms (the
quadrature node's rows; the family pass's tail rows, whose weight and deviance each computed
them), every answer and evaluation count the same bits (core 6, 21 interleaved rounds, the
machine idle; medians, ms), 528d214 / 2baf545 / this build: all 77 designs 94.4 / 156.5 / 150.7
(cloglog 57.2 / 67.5 / 61.5); the 74 designs every build answers alike 86.6 / 98.6 / 93.8 (1.08
times 528d214's, from 1.14; an 11-round run, 84.9 / 99.4 / 92.4); evaluations 3,391 / 5,780 /
5,780. Per design (best of 5 calls, best of three rounds): 225 6.75 / 12.95 / 11.08 ms, 94 5.94 /
9.47 / 7.84.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from small_groups import DESIGNS, small_group_fit
designs = [k for k in sorted(DESIGNS) if DESIGNS[k][0]["nagq"] != "1"]
out = {"ms": {}, "fits": {}}
for k in designs:
    times = []
    for _ in range(3):
        t = time.perf_counter(); r = small_group_fit(k); times.append(time.perf_counter() - t)
    link = DESIGNS[k][0]["link"]
    out["ms"][link] = out["ms"].get(link, 0.0) + 1e3 * min(times)
    out["fits"][k] = [r["loglik"], r["n_eval"], 1e3 * min(times)]
out["ms"]["all"] = sum(out["ms"].values())
print(json.dumps(out))
"""


def main(argv):
    rounds, core, builds = 5, "5", []
    it = iter(argv[1:])
    for a in it:
        if a == "--rounds":
            rounds = int(next(it))
        elif a == "--core":
            core = next(it)
        else:
            builds.append(a)
    tests = os.path.join(HERE, "..", "tests", "python")
    results = {b: [] for b in builds}
    for _ in range(rounds):
        for py in builds:
            out = subprocess.run(["taskset", "-c", core, py, "-c", CHILD, tests],
                                 capture_output=True, text=True, check=True, cwd="/tmp")
            results[py].append(json.loads(out.stdout))
    # The designs on which every build reaches the same log-likelihood (to 1e-6).
    fits = {py: results[py][0]["fits"] for py in builds}
    same = [k for k in fits[builds[0]]
            if all(abs(fits[py][k][0] - fits[builds[0]][k][0]) <= 1e-6 for py in builds)]
    for py in builds:
        print(py)
        for key in results[py][0]["ms"]:
            v = sorted(r["ms"][key] for r in results[py])
            print(f"  {key}: median {v[len(v) // 2]:.1f} ms, range {v[0]:.1f}-{v[-1]:.1f}")
        v = sorted(sum(r["fits"][k][2] for k in same) for r in results[py])
        print(f"  the {len(same)} designs with one answer: median {v[len(v) // 2]:.1f} ms")
        print(f"  evaluations: {sum(f[1] for f in fits[py].values())}, on those "
              f"{sum(fits[py][k][1] for k in same)}")
    for k in fits[builds[0]]:
        if k not in same:
            print(f"  design {k}: " + ", ".join(f"{fits[py][k][0]:.6f} ({fits[py][k][1]})"
                                                for py in builds))


if __name__ == "__main__":
    main(sys.argv)
