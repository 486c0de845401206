"""What going on from an interior stop costs: the crossed Poisson fit of
tests/reference/glmm_interior (whose derivative-free stages stop short, with a Hessian that is not
positive definite, and run once more from there), and fits that end at their optimum on the first
pass (the crossed designs of tests/reference/glmm_packed, and the interior-stop rows started at
glmmTMB's optimum), whose cost must not change.

Usage (from the repository root):  .venv/bin/python bench/glmm_interior_stop.py [repetitions]

Measured (8-core machine shared with other jobs, load about 8; median of 5, two rounds agreeing
to 5%; seconds before / after, "before" the module built from the parent commit):
    interior_stop (cold)     0.64 / 1.41   (180 / 930 evaluations; loglik -3396.70233 / -3396.68912)
    interior_stop (warm)     0.51 / 0.49   (143 evaluations both)
    poisson_slopes           0.32 / 0.32   binary_crossed   0.13 / 0.13
    cbind_slope              0.056 / 0.055 nested           0.068 / 0.068
  (evaluation counts and log-likelihoods of the last five rows unchanged: the stages run once
  more only after a Hessian that is not positive definite.)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from timing import median_time  # noqa: E402

from veltra import _native  # noqa: E402
from test_fit_glmm_packed import CASES as PACKED, packed_args  # noqa: E402
from test_glmm_interior_stop import interior_stop_args  # noqa: E402


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    args, ref = interior_stop_args()
    rows = [("interior_stop (cold)", args)]
    warm = dict(args, warm_start=(list(ref["tmb_fixef"]), list(ref["theta"]), None))
    rows.append(("interior_stop (warm)", warm))
    rows += [(name, packed_args(name)[0]) for name in PACKED]
    for name, a in rows:
        t, r = median_time(lambda: _native.fit(**a), repeats)
        print(f"{name:24s} {t:7.3f} s  evaluations {r['n_eval']:5d}  loglik {r['loglik']:.5f}  "
              f"converged {r['converged']}")


if __name__ == "__main__":
    main()
