#!/usr/bin/env python3
"""scipy.special.log_ndtr per value on 10^6 arguments uniform on [-37, 8], the comparison for
BM_LnPhiFill in simd_transcendental_bench (same range; numpy's generator, not the same draws).

Run: .venv/bin/python bench/ln_phi_vs_scipy.py
"""
import time

import numpy as np
import scipy
import scipy.special


def main():
    x = np.random.default_rng(4).uniform(-37.0, 8.0, 1_000_000)
    out = np.empty_like(x)
    scipy.special.log_ndtr(x, out=out)  # warm-up
    best = min(_timed(x, out) for _ in range(20))
    print(f"scipy {scipy.__version__} log_ndtr: {best / x.size * 1e9:.2f} ns per value "
          f"(best of 20 runs over {x.size} values)")


def _timed(x, out):
    t0 = time.perf_counter()
    scipy.special.log_ndtr(x, out=out)
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
