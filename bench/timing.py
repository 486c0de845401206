"""Wall-clock timing shared by the comparison scripts in bench/."""
import time

import numpy as np


def median_time(fn, repeats=5):
    """The median wall time of `repeats` calls of fn, in seconds, and the last call's result."""
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times)), out
