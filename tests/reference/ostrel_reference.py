#!/usr/bin/env python3
"""Golden tables for the ostrel tests, computed with mpmath at 60 significant digits.

Writes CSV files into tests/reference/ostrel/ (read by tests/cpp/ostrel through
VELTRA_REFERENCE_DIR). Every argument is a double; the reference evaluates the function at that
exact double. Values are written with 17 significant digits; logarithms stand beside values that
underflow a double. Philox4x32-10 and the SplitMix64 finaliser are reimplemented here from their
published definitions, checked against the published known-answer vectors.

Run: python3 tests/reference/ostrel_reference.py
"""
import math
import os

import mpmath
from mpmath import mpf

from reference_io import write_csv

mpmath.mp.dps = 60
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ostrel")


def fmt(v):
    """A double-precision rendering of an mpmath or float value (17 digits, inf/nan spelled)."""
    if isinstance(v, str):
        return v
    if v is None:
        return "nan"
    if mpmath.isnan(v):
        return "nan"
    if mpmath.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(float(v)) if abs(v) > mpf("1e-308") or v == 0 else mpmath.nstr(v, 17, min_fixed=0, max_fixed=0)


def write(name, header, rows):
    write_csv(HERE, name, header, rows, fmt)


def ln(v):
    return mpmath.log(v) if v > 0 else mpf("-inf")


# ---------------------------------------------------------------- log-gamma, log-beta
def lgamma_table():
    xs = [1e-300, 1e-200, 1e-100, 1e-20, 1e-10, 1e-5, 1e-3, 0.1, 0.5, 0.69999, 0.7, 0.70001, 0.79999,
          0.8, 0.80001, 0.9, 0.99, 0.999999, 1.0, 1.000001, 1.01, 1.1, 1.5, 1.9, 1.99, 1.999999, 2.0,
          2.000001, 2.01, 2.2499999, 2.25, 2.2500001, 2.5, 3.0, 5.0, 7.5, 9.999999, 10.0, 10.000001, 20.0,
          50.5, 100.0, 171.6, 171.62, 1000.0, 1e5, 1e10, 1e50, 1e100, 1e300,
          # negative arguments: Gamma > 0 on (-2, -1), (-4, -3), ...; < 0 (NaN here) elsewhere
          -1.5, -1.25, -1.9, -3.5, -3.1, -1e-10, -0.5, -0.25, -2.5, -100.5, 0.0, -1.0, -2.0, -10.0]
    rows = []
    for x in xs:
        xm = mpf(x)
        if x <= 0 and x == math.floor(x):
            rows.append((x, mpf("inf")))
            continue
        g = mpmath.gamma(xm) if x < 0 else None
        if g is not None and g < 0:
            rows.append((x, None))
            continue
        rows.append((x, mpmath.re(mpmath.loggamma(xm))))
    write("lgamma.csv", ["x", "lgamma"], rows)


def lbeta_table():
    pairs = [(1, 1), (2, 3), (0.5, 0.5), (0.5, 2), (1e-300, 1), (1e-10, 1e-10), (1e-10, 1e10), (1e-3, 1e3),
             (0.1, 20), (1, 7.999), (7.9, 8.1), (8, 8), (7.999999, 8.000001), (50, 50), (100, 1e5),
             (1.5, 1e6), (3, 1e300), (1e5, 1e5), (171.6, 2.5), (1e10, 1e-3)]
    rows = []
    for a, b in pairs:
        am, bm = mpf(a), mpf(b)
        with mpmath.workdps(700):  # ln Gamma(1e300) has 303 digits before the point
            rows.append((a, b, mpmath.loggamma(am) + mpmath.loggamma(bm) - mpmath.loggamma(am + bm)))
    write("lbeta.csv", ["a", "b", "lbeta"], rows)


# ---------------------------------------------------------------- incomplete gamma
def gamma_inc_table():
    shapes = [1e-3, 0.01, 0.1, 0.5, 0.9, 1.0, 1.5, 3.0, 10.0, 50.0, 99.0, 100.0, 101.0, 300.0, 1000.0, 1e4]
    ratios = [1e-3, 1e-2, 0.1, 0.3, 0.59999, 0.6, 0.60001, 0.9, 0.99, 1.0, 1.01, 1.1, 1.39999, 1.4,
              1.40001, 2.0, 3.0, 10.0, 100.0, 1e3]
    rows = []
    for a in shapes:
        for r in ratios:
            x = a * r
            am, xm = mpf(a), mpf(x)
            P = mpmath.gammainc(am, 0, xm, regularized=True)
            Q = mpmath.gammainc(am, xm, mpmath.inf, regularized=True)
            rows.append((a, x, P, Q, *tail_logs(P, Q)))
    write("gamma_inc.csv", ["a", "x", "P", "Q", "lnP", "lnQ"], rows)


# ---------------------------------------------------------------- incomplete beta
def beta_fraction(a, b, x):
    """I_x(a, b) by its continued fraction (modified Lentz), for x < (a + 1)/(a + b + 2).

    I_x(a, b) = x^a (1-x)^b / (a B(a, b)) / (1 + d1/(1 + d2/(1 + ...))) with
    d_(2m+1) = -(a+m)(a+b+m) x / ((a+2m)(a+2m+1)) and d_(2m) = m(b-m) x / ((a+2m-1)(a+2m)).
    """
    tiny = mpf(10) ** -(mpmath.mp.dps * 4)
    eps = mpf(10) ** -(mpmath.mp.dps - 5)

    def guard(v):
        return tiny if abs(v) < tiny else v

    c = mpf(1)
    d = 1 / guard(1 - (a + b) * x / (a + 1))
    f = d
    for m in range(1, 2_000_000):
        m2 = 2 * m
        aa = m * (b - m) * x / ((a - 1 + m2) * (a + m2))
        d = 1 / guard(1 + aa * d)
        c = guard(1 + aa / c)
        f *= d * c
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1 + m2))
        d = 1 / guard(1 + aa * d)
        c = guard(1 + aa / c)
        delta = d * c
        f *= delta
        if abs(delta - 1) < eps:
            break
    else:
        raise RuntimeError("fraction did not converge")
    log_pre = a * mpmath.log(x) + b * mpmath.log1p(-x) - mpmath.log(a) - (
        mpmath.loggamma(a) + mpmath.loggamma(b) - mpmath.loggamma(a + b))
    return mpmath.exp(log_pre) * f


def beta_tails(a, b, x, y=None):
    """(I_x(a, b), 1 - I_x(a, b)); the tail on the fraction's side is computed directly.

    y = 1 - x may be passed when x is so close to 1 that 1 - x needs more digits."""
    am, bm, xm = mpf(a), mpf(b), mpf(x)
    ym = 1 - xm if y is None else mpf(y)
    if xm == 0:
        return mpf(0), mpf(1)
    if ym == 0:
        return mpf(1), mpf(0)
    if xm < (am + 1) / (am + bm + 2):
        lower = beta_fraction(am, bm, xm)
        return lower, 1 - lower
    upper = beta_fraction(bm, am, ym)
    return 1 - upper, upper


def tail_logs(lower, upper):
    """ln of both tails, the larger one as log1p of minus the smaller (which keeps its digits)."""
    if lower <= upper:
        return ln(lower), mpmath.log1p(-lower)
    return mpmath.log1p(-upper), ln(upper)


def beta_inc_table():
    shapes = [1e-10, 1e-3, 0.1, 0.5, 1.0, 2.0, 10.0, 99.0, 101.0, 1e3, 1e5]
    xs = [1e-5, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 0.99999]
    rows = []
    for a in shapes:
        for b in shapes:
            mean = a / (a + b)
            cases = list(xs) + [mean, mean * 0.99, min(mean * 1.01, 0.5 * (1 + mean))]
            for x in cases:
                if not 0 < x < 1:
                    continue
                lower, upper = beta_tails(a, b, x)
                rows.append((a, b, x, lower, upper, *tail_logs(lower, upper), "grid"))
    # One case per route of the dispatcher, and the subnormal rescalings.
    routes = [
        (0.5, 0.5, 0.1, "fraction direct"), (0.5, 0.5, 0.6, "fraction swapped"),
        (0.1, 0.5, 0.4, "series for y"), (0.5, 20.0, 0.2, "bgrat"), (0.5, 10.0, 0.2, "bup bgrat"),
        (300.0, 400.0, 0.43, "basym swapped"), (300.0, 400.0, 0.428, "basym direct"),
        (60.0, 0.5, 0.9, "bgrat large a"), (2.0, 3.0, 0.25, "fraction"), (5.0, 5.0, 0.3, "fraction"),
        (1e-310, 2.0, 0.3, "subnormal a"), (2.0, 1e-310, 0.3, "subnormal b"),
        (1e-310, 2.0, 1e-320, "subnormal a and x"), (0.5, 2.0, 1e-320, "subnormal x"),
        (0.05, 3.0, 1e-315, "subnormal x small a"), (1e-310, 1e-310, 0.3, "both subnormal"),
        (0.5, 1e4, 1e-6, "small a large b"), (1e5, 0.5, 0.99999, "large a small b"),
        (1e7, 1.5e7, 0.98 * 1e7 / 2.5e7, "basym large shapes lambda 0.02 a"),
        (1.5e7, 1e7, 0.6 * 1.02, "basym large shapes swapped"),
    ]
    for a, b, x, label in routes:
        lower, upper = beta_tails(a, b, x)
        rows.append((a, b, x, lower, upper, *tail_logs(lower, upper), label))
    write("beta_inc.csv", ["a", "b", "x", "I", "one_minus_I", "lnI", "ln_one_minus_I", "case"], rows)


# ---------------------------------------------------------------- distributions
def t_sf(nu, t):
    nu, t = mpf(nu), mpf(t)
    x = nu / (nu + t * t)
    y = t * t / (nu + t * t)
    tail = beta_tails(nu / 2, mpf(1) / 2, x, y)[0] / 2
    return tail if t >= 0 else 1 - tail


def t_table():
    nus = [0.01, 0.5, 1.0, 2.0, 3.5, 10.0, 30.0, 100.0, 1e3, 1e6]
    ts = [0.0, 0.1, 1.0, 2.5, 5.0, 10.0, 100.0, 1e5, 1e10, 1e50, 1e154, -2.5]
    rows = []
    for nu in nus:
        for t in ts:
            s = t_sf(nu, t)
            rows.append((nu, t, s, tail_logs(s, t_sf(nu, -t))[0] if t != 0 else ln(s)))
    write("student_t_sf.csv", ["nu", "t", "sf", "ln_sf"], rows)


def t_quantile(nu, p):
    p = mpf(p)
    lp = mpmath.log(p)
    f = lambda lt: mpmath.log(t_sf(nu, mpmath.exp(lt))) - lp
    # start from the normal or the Cauchy-like tail, then bracket in log t
    lo, hi = mpf(-50), mpf(800)
    for _ in range(400):
        mid = (lo + hi) / 2
        if f(mid) > 0:
            lo = mid
        else:
            hi = mid
        if hi - lo < mpf("1e-25"):
            break
    return mpmath.exp(mpmath.findroot(f, (lo + hi) / 2))


def t_quantile_table():
    nus = [0.5, 1.0, 1.5, 2.0, 3.0, 10.0, 30.0, 201.0, 1e3, 1e6]
    ps = [0.4999, 0.3, 0.25, 0.1, 0.025, 1e-3, 1e-10, 1e-50, 1e-300]
    rows = []
    for nu in nus:
        for p in ps:
            rows.append((nu, p, t_quantile(nu, p)))
    write("student_t_quantile.csv", ["nu", "p", "t"], rows)


def f_table():
    dfs = [(1.0, 10.0), (2.0, 2.0), (3.0, 20.0), (5.0, 5.0), (0.5, 3.0), (10.0, 0.7), (4.0, 1e4),
           (100.0, 100.0), (1e3, 50.0), (1.0, 1e6)]
    xs = [1e-20, 1e-5, 0.1, 0.5, 1.0, 2.5, 6.25, 10.0, 100.0, 1e5, 1e60, 1e300]
    rows = []
    for d1, d2 in dfs:
        for x in xs:
            a, b = mpf(d1) / 2, mpf(d2) / 2
            xm = mpf(x)
            xd = mpf(d1) * xm / (mpf(d2) + mpf(d1) * xm)
            yd = mpf(d2) / (mpf(d2) + mpf(d1) * xm)
            cdf, sf = beta_tails(a, b, xd, yd)
            rows.append((d1, d2, x, cdf, sf, *tail_logs(cdf, sf)))
    write("fisher_f.csv", ["d1", "d2", "x", "cdf", "sf", "ln_cdf", "ln_sf"], rows)


def chisq_table():
    dfs = [0.002, 0.5, 1.0, 2.0, 3.0, 10.0, 100.0, 1e4]
    xs = [1e-300, 1e-20, 1e-3, 0.5, 1.0, 3.841458820694124, 10.0, 100.0, 1e3, 1e4, 1e5]
    rows = []
    for df in dfs:
        for x in xs:
            k, xm = mpf(df) / 2, mpf(x) / 2
            P = mpmath.gammainc(k, 0, xm, regularized=True)
            Q = mpmath.gammainc(k, xm, mpmath.inf, regularized=True)
            rows.append((df, x, Q, tail_logs(P, Q)[0]))
    write("chisq.csv", ["df", "x", "sf", "ln_cdf"], rows)


# ---------------------------------------------------------------- Philox and draws
M32 = 0xFFFFFFFF


def philox4x32_10(ctr, key):
    c0, c1, c2, c3 = ctr
    k0, k1 = key
    for r in range(10):
        if r:
            k0, k1 = (k0 + 0x9E3779B9) & M32, (k1 + 0xBB67AE85) & M32
        p0, p1 = 0xD2511F53 * c0, 0xCD9E8D57 * c2
        c0, c1, c2, c3 = (p1 >> 32) ^ c1 ^ k0, p1 & M32, (p0 >> 32) ^ c3 ^ k1, p0 & M32
    return (c0, c1, c2, c3)


KAT = [  # published known-answer vectors of Philox4x32-10 (Random123)
    ((0, 0, 0, 0), (0, 0), (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)),
    ((M32,) * 4, (M32, M32), (0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD)),
    ((0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344), (0xA4093822, 0x299F31D0),
     (0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1)),
]


def splitmix64_finalize(z):
    M64 = (1 << 64) - 1
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def random_table():
    for ctr, key, out in KAT:
        assert philox4x32_10(ctr, key) == out, (ctr, key)
    seed = 20261008
    k = splitmix64_finalize(seed)
    key = (k & M32, k >> 32)
    # the stream of draw 0: counter (0, 0, low, high) of 0 XOR 0x524c52544e554c4c
    tag = 0 ^ 0x524C52544E554C4C
    ctr = (0, 0, tag & M32, tag >> 32)
    words = philox4x32_10(ctr, key)
    u = (mpf(words[0]) + mpf("0.5")) * mpf(2) ** -32
    z = mpmath.sqrt(2) * mpmath.erfinv(2 * u - 1)
    rows = [("splitmix64_key", str(k)), ("key0", str(key[0])), ("key1", str(key[1])),
            ("counter2", str(ctr[2])), ("counter3", str(ctr[3]))]
    rows += [(f"word{i}", str(w)) for i, w in enumerate(words)]
    rows += [("first_normal", fmt(z))]
    rows += [("normal_word0", fmt(mpmath.sqrt(2) * mpmath.erfinv(2 * (mpf("0.5") * mpf(2) ** -32) - 1))),
             ("normal_word_max", fmt(mpmath.sqrt(2) * mpmath.erfinv(2 * ((mpf(M32) + mpf("0.5")) * mpf(2) ** -32) - 1)))]
    write_csv(HERE, "random.csv", ["name", "value"], rows)


def normal_quantile_table():
    ps = [1e-300, 1e-100, 1e-20, 1e-10, 1e-5, 0.001, 0.02, 0.02425, 0.025, 0.1, 0.3, 0.5, 0.7, 0.975, 0.97575,
          0.99, 0.999999]
    rows = []
    ys = [2 * p for p in ps] + [1e-310, 4.450147717014403e-308, 4.450147717014402e-308, 1e-320]
    for y in ys:
        ym = mpf(y)
        if ym < mpf("1e-3"):
            # solve ln erfc(x) = ln y: 1 - y has no digits of y left here
            x = mpmath.findroot(lambda t: mpmath.log(mpmath.erfc(t)) - mpmath.log(ym),
                                mpmath.sqrt(-mpmath.log(ym)))
        else:
            x = mpmath.erfinv(1 - ym)
        rows.append((y, x))
    write("erfc_inv.csv", ["y", "erfc_inv"], rows)


if __name__ == "__main__":
    lgamma_table()
    lbeta_table()
    gamma_inc_table()
    beta_inc_table()
    t_table()
    t_quantile_table()
    f_table()
    chisq_table()
    normal_quantile_table()
    random_table()
