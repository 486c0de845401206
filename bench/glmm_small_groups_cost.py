"""What the look and the restarts after a binary optimum with levels at one end cost, for two
builds side by side: Laplace fits of one grouping with groups of 4-5 rows (60, 200 and 600 rows,
logit and probit), a 5-node quadrature probit fit y ~ x + z + f + (1 | a) with several such
levels, crossed fits (1 | a) + (1 + x | b) (probit and logit), and negative-binomial fits of one
grouping with ordinary prior weights (1-3, and all 2). Each round runs every build
once, in its own process pinned to one core; a process times the best of 5 calls of each fit
(bench/scale_checks_cost.py's harness). Then each build's evaluations and log-likelihoods.

Usage (from the repository root; each PYTHON an interpreter whose environment has a built
`veltra`): .venv/bin/python bench/glmm_small_groups_cost.py PYTHON_A PYTHON_B [rounds] [core]

Measured (8 cores shared with six other builds and R, load 10-17: ranges are wide; core 3, 5
interleaved rounds; medians, ms), 528d214 against the build with the look on every road:
60 rows logit 0.86 / 0.97 (21 / 27 evaluations), probit 0.95 / 1.10 (14 / 20); 200 rows logit
1.26 / 1.14 (12 / 16), probit 2.85 / 2.20 (14 / 17); 600 rows logit 3.78 / 3.73 (13 / 16),
probit 6.97 / 6.35 (12 / 15); quadrature probit 3.61 / 3.95 (10 / 21; the build before, with its
restarts after every such optimum of a quadrature fit, 205); crossed with a slope, probit 60.6
/ 61.7 (167 / 171; the build before 580), logit 45.6 / 45.5 (123 / 127). Log-likelihoods equal
to 1e-6 in every case.

Measured again (same machine, load 7-9; core 6; each build's mean over 150-1,000 calls in its
own process, three interleaved rounds, medians, ms), 528d214 against the build whose negative
binomial scales its log shape only from prior weights of mean 8: 60 rows logit 0.45 / 0.79
(21 / 28 evaluations), probit 0.55 / 0.82 (14 / 21); 200 rows logit 0.73 / 0.96 (12 / 17), probit
1.90 / 2.40 (14 / 18); 600 rows logit 2.32 / 2.79 (13 / 17), probit 4.65 / 4.93 (12 / 16);
quadrature probit 1.97 / 2.52 (10 / 23); negative binomial, weights 1-3, 4.96 / 4.82 (33 / 33),
all 2, 4.62 / 4.57 (36 / 36; the build before 41 and 56 evaluations, 1.37-1.45 times 528d214).
The look's points are the cost on the small binary fits: without them the 60-row logit fit
takes 1.08 times 528d214's; each point's solve of the exact profile from the settled modes costs
two to five of the search's evaluations.

Measured again with cloglog added (load 8-10; core 1; each build in its own process, the best of
5 batches of 20 calls, 12 interleaved rounds, the least of the rounds, ms), 528d214 / 734b3c2:
60 rows logit 0.432 / 0.583 (1.35x; 21 / 28 evaluations), probit 0.475 / 0.694 (1.46x; 14 / 21),
cloglog 0.962 / 1.516 (1.58x; 18 / 25); 200 rows logit 0.683 / 0.846 (1.24x), probit 1.430 /
1.695 (1.18x), cloglog 2.297 / 3.025 (1.32x); 600 rows logit 2.043 / 2.463 (1.21x), probit 3.744
/ 4.496 (1.20x), cloglog 6.452 / 7.985 (1.24x); quadrature probit 1.805 / 2.288 (1.27x; 10 / 23).
Log-likelihoods equal to 1e-9. Stopping each look point's solve once its side of the settled
value and of the ceiling is settled (and solving again in full where a point lies below) took
the 60-row logit look from 49 to 36 inner evaluations with every answer and evaluation count
unchanged on 2,443 seeded fits, but gained 3% there and lost 2% on the 60-row cloglog fit: most
of a point's cost is not in the iterations that such a stop saves.

Measured again after the profiled solve's row kernels were tightened with their arithmetic
unchanged (the logit's and cloglog's weight slopes written out, the dual-number route inlined,
per-row checks inline, sums in registers for up to four columns, one effect per group a
compile-time case; 1,538 seeded fits dumped in hex are identical to 3165121's: log-likelihoods,
estimates, SEs, notes and evaluation counts). Each build in its own process on core 4, the least
of 7 batches of 30 ms of calls, 11 interleaved rounds, load 3-6; medians (least) in ms,
528d214 / 3165121 / now: 60 rows logit 0.441 / 0.739 / 0.575 (0.424 / 0.699 / 0.509), probit
0.540 / 0.751 / 0.665 (0.487 / 0.728 / 0.645), cloglog 0.995 / 1.993 / 1.610 (0.957 / 1.937 /
1.577); 200 rows logit 0.705 / 0.907 / 0.766, probit 1.527 / 1.992 / 1.591, cloglog 2.401 /
3.276 / 2.866; 600 rows logit 2.136 / 2.566 / 2.265, probit 3.930 / 4.974 / 4.437, cloglog
7.475 / 8.145 / 7.461; quadrature probit 1.882 / 2.349 / 2.690 (least 1.772 / 2.270 / 2.256;
3165121 / now over 11 more rounds 2.315 / 2.277: unchanged). Crossed with a slope, 3165121 / now: probit 52.7 / 51.0, logit 37.6 /
38.0 (9 rounds; ranges overlap). perf (60-row logit): the covariance stage's samples fell by 31%
and the look's by 44%; the look still costs two thirds of the stage.

Measured again with the look's points that move one grouping alone (crossed fits whose fixed
effects alone hold a row of a level at one end far from its response) and the restart at a fifth
of the standard deviations after a round of restarts reached a higher point (core 6, three
interleaved rounds, medians, ms; e84534d / this build, then 528d214 / this build in a second
run): every case here keeps its evaluations and log-likelihood on all three builds; 60 rows logit
0.61 / 0.57 and 0.48 / 0.60, probit 0.74 / 0.69 and 0.55 / 0.72, cloglog 1.73 / 1.71 and 1.07 /
1.81; 200 rows logit 0.82 / 0.80 and 0.75 / 0.83, probit 1.72 / 1.64 and 1.55 / 1.71; crossed with
a slope, probit 51.4 / 50.0 and 51.6 / 51.2, logit 36.3 / 36.3 and 36.8 / 36.7. None of these
fits takes the new roads.

Measured again after the probit's densities (from the family pass) and the cloglog's e^eta,
mu' and tail sides were computed once per accepted point of the profiled solve and shared by its
kernels, the arithmetic unchanged (2,194 fits dumped in hex, identical to e84534d's). Each build
in its own process on core 4, the least of 7 batches of 30 ms of calls, 9 interleaved rounds,
load 2-3 from other builds (ranges wide); the least of the rounds in ms, 528d214 / e84534d /
now: 60 rows logit 0.455 / 0.530 / 0.544, probit 0.513 / 0.674 / 0.635, cloglog 0.989 / 1.620 /
1.138; 200 rows logit 0.706 / 0.788 / 0.772, probit 1.468 / 1.586 / 1.485, cloglog 2.325 / 2.823
/ 2.000; 600 rows logit 2.090 / 2.182 / 2.204, probit 3.807 / 4.314 / 3.937, cloglog 6.564 /
7.259 / 5.265; quadrature probit 1.836 / 2.282 / 2.265; crossed with a slope, probit 47.9 / 47.8
/ 46.7, logit 34.0 / 33.3 / 33.9; negative binomial 4.55 / 3.86 / 4.07 and 4.57 / 3.94 / 4.08
(no code of theirs changed: the spread of the rounds).

Measured again after the quadrature gradient took each node's share of a cluster once and read
the mode stage's row terms at the rule's node 0, and the quadrature look took the Laplace value
at the point without random effects where it lies clear of the threshold (every answer the same
bits on 795 fits of the small-group, separated-groups and far-offset families and these cases,
standard errors included; the 5-node probit fit 23 -> 22 evaluations). Three builds interleaved
on core 5, nine rounds, load 7-8 from other builds (ranges wide; medians not usable); the least
of the rounds in ms, 528d214 / bb86659 / now: quadrature probit 1.916 / 2.346 / 2.096 (1.09x
528d214; in runs of 15 and 21 rounds of its own 2.128 / 2.676 / 2.381 and 2.035 / 2.523 /
2.452); the Laplace, crossed and negative-binomial rows took no changed code and agree within
their ranges. perf (bb86659, this fit): the look 22% of the samples, of which the Laplace
profile's solves 59% and the quadrature evaluations 41% (their mode solves two thirds of those);
the gradient search and the Hessian by differences of the quadrature gradient 36% each.

Measured again after the profiled solve's kernels for one effect per group were given their own
forms, the arithmetic unchanged (a run of a group's rows summed in registers, p <= 4 fixed at
compile time, the calls moved out of the log-determinant's and the logit's sum loops, a border
tile of up to three columns summed in one pass; 1,508 fits dumped in hex, identical to
bb86659's). Each build in its own process on core 4, the least of 7 batches of 30 ms of calls, 9
interleaved rounds, load 4-7; the least of the rounds in ms, 528d214 / bb86659 / now: 60 rows
logit 0.444 / 0.534 / 0.466, probit 0.502 / 0.614 / 0.598, cloglog 0.994 / 1.159 / 1.110; 200
rows logit 0.688 / 0.778 / 0.663, probit 1.436 / 1.463 / 1.429, cloglog 2.322 / 1.989 / 1.940;
600 rows logit 2.124 / 2.218 / 1.882, probit 3.814 / 3.923 / 3.847, cloglog 6.565 / 5.074 /
5.121; quadrature probit 1.844 / 2.267 / 2.277; crossed with a slope, probit 47.6 / 48.5 / 49.1,
logit 33.7 / 34.0 / 34.7 (no code of theirs changed; an earlier, noisier run 54.7 / 56.8 / 55.7
and 40.0 / 40.4 / 41.8); negative binomial 4.45 / 3.90 / 3.95 and 4.54 / 3.98 / 3.91. The
probit's cost is its family pass and slopes (the normal density and the observed weight's
divisions), which these forms leave as they were; computing its scores a tile ahead of the sums
gained nothing measurable and was left out.

Measured again with the family pass, the block deviances' logarithms and the array exponential
and logarithms in their 4-lane form (AVX2 + FMA3, four rows per register; this machine, an
AVX-512 Xeon, takes that route; the same bits as the 2-lane form: 795 fits of these cases and the
small-group, separated-groups and far-offset families dumped in hex, identical to ad4a139's in
log-likelihood, estimates, variances, evaluations and notes). bench/family_pass_bench on one
core, rows per second, 4-lane / forced 2-lane: logit fast path 208M / 133M, logit 135M / 94M,
probit 49M / 34M, cloglog 33M / 30M, Poisson 84M / 67M, negative binomial 62M / 49M. Three builds
interleaved on core 4, the least of 7 batches of 30 ms of calls per process, 9 rounds, load 3
from other builds; the least (median) of the rounds in ms, 528d214 / ad4a139 / now: 60 rows logit
0.498 / 0.518 / 0.482 (0.603 / 0.561 / 0.498), probit 0.535 / 0.666 / 0.577 (0.577 / 0.702 /
0.642), cloglog 1.116 / 1.177 / 1.148 (1.172 / 1.335 / 1.183); 200 rows logit 0.749 / 0.755 /
0.675, probit 1.585 / 1.577 / 1.335, cloglog 2.588 / 2.090 / 1.924; 600 rows logit 2.253 / 2.080
/ 1.802, probit 4.173 / 4.167 / 3.525, cloglog 7.128 / 5.456 / 4.898; quadrature probit 1.980 /
2.262 / 2.022 (2.148 / 2.401 / 2.131); crossed with a slope, probit 50.2 / 51.3 / 48.9, logit
35.4 / 37.0 / 36.5; negative binomial 4.80 / 4.11 / 3.87 and 4.95 / 4.26 / 3.92. Against
528d214 (least): 60 rows logit 0.97x, probit 1.08x, cloglog 1.03x, quadrature 1.02x. A quieter
run right after (9 rounds), least (median): 60 rows logit 0.412 / 0.443 / 0.409, probit 0.487 /
0.585 / 0.515 (0.527 / 0.600 / 0.574), cloglog 0.967 / 1.056 / 0.987; quadrature probit 1.733 /
2.014 / 1.860 (1.872 / 2.120 / 1.908): 60 rows probit 1.06x (1.09x), cloglog 1.02x, quadrature
1.07x (1.02x) 528d214, 0.88x, 0.93x and 0.92x ad4a139. perf (60-row probit): the family pass's
general block 9.9% of the samples (17% on the 2-lane form), the block deviances' logarithms 2.1%
(3%). Large ordinary fits (bench/ordinary_fits_two_builds.py's 100,000-row designs, 5 rounds in
alternating order, the least of 3 calls), ad4a139 / now in ms: Poisson GLM 51.0 / 47.3, logit
GLM 47.3 / 36.8, Poisson GLMM 1,438 / 1,218, logit GLMM 427 / 381, logit GLMM with 5 nodes 871 /
783.

Measured again with an 8-lane form (AVX-512F + FMA3) of the same loops, which this machine now
takes (the same 795 fits dumped in hex, identical to ad4a139's). bench/family_pass_bench, ms per
million rows, 8-lane / forced 4-lane / forced 2-lane: logit fast path 2.77 / 3.70 / 6.58, logit
4.63 / 4.89 / 8.24, probit 11.8 / 13.7 / 21.4, cloglog 15.3 / 17.8 / 26.0, Poisson 8.95 / 8.74 /
10.9, negative binomial 11.8 / 13.4 / 18.4. Four builds interleaved on core 4 (the 4-lane build
as of the commit before), 9 rounds, the least (median) in ms, 528d214 / ad4a139 / 4-lane /
8-lane: 60 rows logit 0.415 / 0.449 / 0.411 / 0.390, probit 0.478 / 0.574 / 0.517 / 0.492 (0.487
/ 0.594 / 0.526 / 0.526), cloglog 0.929 / 1.073 / 0.998 / 0.945; 200 rows logit 0.664 / 0.639 /
0.590 / 0.567, probit 1.377 / 1.362 / 1.172 / 1.127, cloglog 2.178 / 1.880 / 1.674 / 1.635; 600
rows logit 1.942 / 1.795 / 1.646 / 1.584, probit 3.576 / 3.668 / 3.160 / 3.039, cloglog 6.068 /
4.892 / 4.305 / 4.120; quadrature probit 1.655 / 1.886 / 1.768 / 1.696 (1.781 / 2.051 / 1.840 /
1.810); crossed with a slope, probit 41.9 / 44.9 / 42.5 / 42.8, logit 32.0 / 32.6 / 31.5 / 32.5;
negative binomial 4.27 / 3.72 / 3.37 / 3.47 and 4.42 / 3.71 / 3.29 / 3.45 (medians 3.61 / 3.55
and 3.64 / 3.56). Against 528d214 (least): 60 rows logit 0.94x, probit 1.03x (median 1.08x),
cloglog 1.02x, quadrature 1.02x. The 100,000-row ordinary fits, 4-lane / 8-lane (5 rounds in
alternating order, the least of 3 calls): Poisson GLM 38.2 / 36.1, logit GLM 30.2 / 28.1,
Poisson GLMM 945 / 929, logit GLMM 290 / 284, 5 nodes 595 / 583: no slowdown from the wider
registers' clock.

Measured again with the screen's separation test proving most small-group designs unseparated by
pairs within the levels of their one grouping (src/glm/balanced_within_levels.cpp: a row of
response 1 and a row of response 0 of one level whose covariate differences take both signs),
before its dense design, QR and simplex (perf, 60-row probit on ad4a139: that test 5.7% of the
fit), and the family pass on eight lanes (AVX-512F + FMA3, this machine's route). 781 fits of
the small-group, separated-groups and far-offset families dumped in hex: identical to ad4a139's
(log-likelihoods, estimates, variances, evaluations, notes). Three builds interleaved on core 1,
each process the least of 7 batches of 30 ms of calls, 9 rounds, load 4-5 (a sanitizer run on
cores 4-7); the least of the rounds in ms, 528d214 / ad4a139 / now, and now / 528d214 least
(median): 60 rows logit 0.455 / 0.458 / 0.431, 0.95x (0.92x); probit 0.519 / 0.600 / 0.518,
1.00x (1.04x); cloglog 1.028 / 1.156 / 1.091, 1.06x (1.08x); 200 rows logit 0.708 / 0.700 /
0.632, probit 1.458 / 1.519 / 1.280, cloglog 2.400 / 2.058 / 1.745; 600 rows logit 2.108 / 1.930
/ 1.782, probit 3.881 / 3.962 / 3.467, cloglog 6.769 / 5.321 / 4.554; quadrature probit 1.875 /
2.222 / 1.899, 1.01x (1.05x); crossed with a slope, probit 47.9 / 50.5 / 47.4, logit 33.7 / 33.9
/ 34.2; negative binomial 4.48 / 3.86 / 3.61 and 4.70 / 3.99 / 3.65. The separation test alone
(before the wider lanes, same run conditions, 5 rounds): 60 rows probit 1.16x -> 1.09x and
cloglog 1.15x -> 1.09x 528d214; on the 60-row logit design that test was under 1% of the fit.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_checks_cost import compare_builds  # noqa: E402

CHILD = r"""
import json, math, sys, time
import numpy as np
from veltra import _native

def phi(e):
    return 0.5 * (1 + np.vectorize(math.erf)(e / math.sqrt(2)))

def small_groups(n, link, seed):
    rng = np.random.default_rng(seed)
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(rng.integers(4, 6)))
    g = np.repeat(np.arange(len(sizes)), sizes)[:n]
    x = rng.normal(0, 1, n); u = rng.normal(0, 1.0, len(sizes))
    eta = -0.3 + 0.8 * x + u[g]
    if link == "cloglog":
        p = 1 - np.exp(-np.exp(eta))
    else:
        p = 1 / (1 + np.exp(-eta)) if link == "logit" else phi(eta)
    y = (rng.random(n) < p).astype(float)
    fac = {"g": ([f"g{k}" for k in range(len(sizes))], g.tolist())}
    return ("y ~ x + (1 | g)", {"y": y.tolist(), "x": x.tolist()}, fac, link, 1)

def quadrature():
    rng = np.random.default_rng(4298)
    n = int(rng.integers(100, 400)); La = int(rng.integers(8, 30)); Lb = int(rng.integers(6, 20))
    a = rng.permutation(np.arange(n) % La); b = rng.permutation(np.arange(n) % Lb)
    f = rng.integers(0, 3, n)
    x = rng.normal(0, 1, n); z = rng.normal(0, 1, n)
    ua = rng.normal(0, 0.5, La); rng.normal(0, 0.4, Lb); rng.normal(0, 0.25, Lb)
    eta = 0.3 * x - 0.2 * z + np.array([0, .3, -.2])[f] + ua[a]
    y = (rng.random(n) < phi(eta)).astype(float)
    fac = {"a": ([f"a{k}" for k in range(La)], a.tolist()), "f": (["f0", "f1", "f2"], f.tolist())}
    return ("y ~ x + z + f + (1 | a)", {"y": y.tolist(), "x": x.tolist(), "z": z.tolist()}, fac,
            "probit", 5)

def crossed(link, seed):
    rng = np.random.default_rng(seed)
    n = 240; La = 60; Lb = 12
    a = rng.permutation(np.arange(n) % La); b = rng.permutation(np.arange(n) % Lb)
    x = rng.normal(0, 1, n)
    eta = 0.2 + 0.5 * x + rng.normal(0, 1.0, La)[a] + rng.normal(0, 0.5, Lb)[b] + rng.normal(0, 0.3, Lb)[b] * x
    p = 1 / (1 + np.exp(-eta)) if link == "logit" else phi(eta)
    y = (rng.random(n) < p).astype(float)
    fac = {"a": ([f"a{k}" for k in range(La)], a.tolist()), "b": ([f"b{k}" for k in range(Lb)], b.tolist())}
    return ("y ~ x + (1 | a) + (1 + x | b)", {"y": y.tolist(), "x": x.tolist()}, fac, link, 1)

def nb_weighted(weights, seed):
    # Negative binomial counts in groups of 6, ordinary prior weights.
    rng = np.random.default_rng(seed)
    n = 240; L = 40
    g = np.repeat(np.arange(L), n // L); x = rng.normal(0, 1, n)
    mu = np.exp(0.5 + 0.4 * x + rng.normal(0, 0.6, L)[g])
    y = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    w = rng.integers(1, 4, n).astype(float) if weights == "1-3" else np.full(n, 2.0)
    fac = {"g": ([f"g{k}" for k in range(L)], g.tolist())}
    return ("y ~ x + (1 | g)", {"y": y.tolist(), "x": x.tolist()}, fac, "log", 1, w.tolist())

cases = {
    "laplace_60_logit": small_groups(60, "logit", 1), "laplace_60_probit": small_groups(60, "probit", 2),
    "laplace_200_logit": small_groups(200, "logit", 3), "laplace_200_probit": small_groups(200, "probit", 4),
    "laplace_600_logit": small_groups(600, "logit", 5), "laplace_600_probit": small_groups(600, "probit", 6),
    "laplace_60_cloglog": small_groups(60, "cloglog", 3), "laplace_200_cloglog": small_groups(200, "cloglog", 5),
    "laplace_600_cloglog": small_groups(600, "cloglog", 7),
    "quadrature_probit": quadrature(),
    "crossed_slope_probit": crossed("probit", 7), "crossed_slope_logit": crossed("logit", 8),
    "nb_weights_1to3": nb_weighted("1-3", 9), "nb_weights_2": nb_weighted("2", 10),
}

def fit(case):
    formula, num, fac, link, nagq = case[:5]
    family, weights = ("negativebinomial", case[5]) if len(case) > 5 else ("binomial", None)
    return _native.fit(formula, num, fac, family, link, "hessian", nagq, None, weights, None, None,
                       False, None)

if sys.argv[1:] == ["facts"]:
    print(json.dumps({k: [fit(c)["n_eval"], fit(c)["loglik"]] for k, c in cases.items()}))
else:
    def best(f):
        times = []
        for _ in range(5):
            t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
        return 1e3 * min(times)
    print(json.dumps({k: best(lambda c=c: fit(c)) for k, c in cases.items()}))
"""

if __name__ == "__main__":
    compare_builds(CHILD, sys.argv)
    for py in sys.argv[1:3]:
        out = subprocess.run([py, "-c", CHILD, "facts"], capture_output=True, text=True, check=True,
                             cwd="/tmp")
        print(py, "evaluations, log-likelihood:")
        for key, (evals, loglik) in json.loads(out.stdout).items():
            print(f"  {key}: {evals} {loglik:.6f}")
