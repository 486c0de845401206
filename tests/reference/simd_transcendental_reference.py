#!/usr/bin/env python3
"""Golden tables for the simd_transcendental tests: mpmath at 50 significant digits, and scipy's
log_ndtr for the log normal CDF.

Writes CSV files into tests/reference/simd_transcendental/ (read by tests/cpp/simd_transcendental
through VELTRA_REFERENCE_DIR). Arguments are seeded draws plus hand-picked points (region bounds,
clamp edges), written with repr so they read back as the same doubles; each reference is taken at
that exact double.

  exp.csv, ln.csv    x, the correctly rounded value, and the remainder (true - value) in units of
                     the value's ulp, so a test can measure ulp errors beyond double precision;
  erfc.csv           x, erfc(x) correctly rounded;
  ln_phi.csv         x, scipy.special.log_ndtr(x), and ln Phi(x) by mpmath correctly rounded;
  erfc_bounds.txt    Cody's rational functions at the region bounds 0.46875 and 4, evaluated in
                     IEEE double arithmetic (Python floats) in the published operation order:
                     which region a bound belongs to shows in the last bits.

The same tests check their quad-precision references (run over 10^6 arguments in the test itself)
against these tables.

Run: python3 tests/reference/simd_transcendental_reference.py
"""
import math
import os
import random
import struct

import mpmath
import scipy
import scipy.special
from mpmath import mpf

from reference_io import write_csv

mpmath.mp.dps = 50
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "simd_transcendental")
DRAWS = 2000


def write(name, header, rows):
    write_csv(HERE, name, header, rows)


def rounded_and_remainder(v):
    """The double nearest v and (v - that double) in units of its ulp (6 significant digits)."""
    hi = float(v)
    rem = (v - mpf(hi)) / mpf(math.ulp(hi))
    return repr(hi), mpmath.nstr(rem, 6, min_fixed=-1, max_fixed=1)


def uniform(rng, lo, hi, n):
    return [rng.uniform(lo, hi) for _ in range(n)]


def exp_table(rng):
    xs = [0.0, 700.0, -700.0, 1.0, -1.0, 0.5 * math.log(2), -0.5 * math.log(2), 1e-300, -1e-300,
          math.nextafter(700.0, 0.0), 354.89, -354.89, 1e-8] + uniform(rng, -700.0, 700.0, DRAWS)
    rows = [(repr(x), *rounded_and_remainder(mpmath.exp(mpf(x)))) for x in xs]
    write("exp.csv", ["x", "exp", "remainder_ulp"], rows)


def positive_normal(rng):
    """A positive normal double with a uniform exponent field and a uniform significand."""
    bits = (rng.randrange(1, 2047) << 52) | rng.getrandbits(52)
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def ln_table(rng):
    sqrt2 = 1.4142135623730951
    xs = [1.0, 2.0, 0.5, sqrt2, sqrt2 / 2, sqrt2 * 2.0 ** 100, sqrt2 * 2.0 ** -1000,
          math.nextafter(sqrt2, 0.0), math.nextafter(sqrt2, 2.0), 2.2250738585072014e-308,
          1.7976931348623157e308, math.nextafter(1.0, 0.0), math.nextafter(1.0, 2.0), 1.0 + 1e-10,
          1.0 - 1e-10, 3.0, 10.0, 1e300, 1e-300]
    xs += [positive_normal(rng) for _ in range(DRAWS)]
    xs += uniform(rng, 0.5, 2.0, DRAWS // 4)  # near 1, where ln x is small and ulps are fine
    rows = [(repr(x), *rounded_and_remainder(mpmath.log(mpf(x)))) for x in xs]
    write("ln.csv", ["x", "ln", "remainder_ulp"], rows)


def erfc_table(rng):
    bounds = [0.46875, 4.0, 26.0, 1.11e-16, 1e-17]
    xs = [0.0, -0.0]
    for b in bounds:
        for v in (b, math.nextafter(b, 0.0), math.nextafter(b, math.inf)):
            xs += [v, -v]
    xs += [0.5, 1.0, 2.0, 3.9, 4.1, 5.0, 6.0, -6.0, 10.0, 20.0, 25.9, 26.0]
    xs += uniform(rng, -6.0, 26.0, DRAWS)
    xs = [x for x in xs if -6.0 <= x <= 26.0]
    rows = [(repr(x), repr(float(mpmath.erfc(mpf(x))))) for x in xs]
    write("erfc.csv", ["x", "erfc"], rows)


def ln_phi_table(rng):
    xs = [0.0, -0.0, 1.0, -1.0, 8.0, -37.0, -5.656854249492381, 5.656854249492381, -0.6629126073623883,
          0.6629126073623883, -36.9, -30.0, -20.0, -10.0, 3.0, 5.0, 7.5]
    xs += uniform(rng, -37.0, 8.0, DRAWS)
    rows = []
    for x in xs:
        scipy_value = float(scipy.special.log_ndtr(x))
        exact = mpmath.log(mpmath.erfc(-mpf(x) / mpmath.sqrt(2)) / 2)
        rows.append((repr(x), repr(scipy_value), repr(float(exact))))
    write("ln_phi.csv", ["x", "log_ndtr", "ln_phi"], rows)


# Cody's coefficients (Math. Comp. 23 (1969), tables for erf on [0, 0.5], erfc on [0.46875, 4]
# and on [4, inf)), as the module carries them.
CODY_A = [3.1611237438705655, 113.86415415105016, 377.485237685302, 3209.3775891384694,
          0.18577770618460315]
CODY_B = [23.601290952344122, 244.02463793444417, 1282.6165260773723, 2844.236833439171]
CODY_C = [0.5641884969886701, 8.883149794388377, 66.11919063714163, 298.6351381974001,
          881.952221241769, 1712.0476126340707, 2051.0783778260716, 1230.3393547979972,
          2.1531153547440383e-08]
CODY_D = [15.744926110709835, 117.6939508913125, 537.1811018620099, 1621.3895745666903,
          3290.7992357334597, 4362.619090143247, 3439.3676741437216, 1230.3393548037495]
CODY_P = [0.30532663496123236, 0.36034489994980445, 0.12578172611122926, 0.016083785148742275,
          0.0006587491615298378, 0.016315387137302097]
CODY_Q = [2.568520192289822, 1.8729528499234604, 0.5279051029514285, 0.06051834131244132,
          0.0023352049762686918]


def cody_region1(x):
    """1 - erf(x) with erf(x) = x N1(x^2)/D1(x^2)."""
    y = x * x
    num, den = CODY_A[4] * y, y
    for i in range(3):
        num, den = (num + CODY_A[i]) * y, (den + CODY_B[i]) * y
    return 1.0 - x * (num + CODY_A[3]) / (den + CODY_B[3])


def cody_region2_ratio(a):
    """N2(a)/D2(a), erfc(a) = exp(-a^2) N2(a)/D2(a)."""
    num, den = CODY_C[8] * a, a
    for i in range(7):
        num, den = (num + CODY_C[i]) * a, (den + CODY_D[i]) * a
    return (num + CODY_C[7]) / (den + CODY_D[7])


def cody_region3_ratio(a):
    """(1/sqrt(pi) - z N3(z)/D3(z))/a, z = 1/a^2, erfc(a) = exp(-a^2) times this."""
    z = 1.0 / (a * a)
    num, den = CODY_P[5] * z, z
    for i in range(4):
        num, den = (num + CODY_P[i]) * z, (den + CODY_Q[i]) * z
    r = z * (num + CODY_P[4]) / (den + CODY_Q[4])
    return (0.5641895835477563 - r) / a


def erfc_bounds_table():
    rows = [("region1_at_0.46875", repr(cody_region1(0.46875))),
            ("region1_at_-0.46875", repr(cody_region1(-0.46875))),
            ("region2_ratio_at_0.46875", repr(cody_region2_ratio(0.46875))),
            ("region2_ratio_at_4", repr(cody_region2_ratio(4.0))),
            ("region3_ratio_at_4", repr(cody_region3_ratio(4.0)))]
    with open(os.path.join(HERE, "erfc_bounds.txt"), "w") as f:
        for name, value in rows:
            f.write(f"{name} {value}\n")


def main():
    rng = random.Random(20260318)
    exp_table(rng)
    ln_table(rng)
    erfc_table(rng)
    ln_phi_table(rng)
    erfc_bounds_table()
    with open(os.path.join(HERE, "VERSIONS"), "w") as f:
        f.write(f"mpmath {mpmath.__version__}\nscipy {scipy.__version__}\n")


if __name__ == "__main__":
    main()
