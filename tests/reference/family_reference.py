#!/usr/bin/env python3
"""Golden tables for the family tests, computed with mpmath at 60 significant digits.

Writes CSV files into tests/reference/family/ (read by tests/cpp/family through
VELTRA_REFERENCE_DIR). Every argument is a double and is evaluated exactly as that double. The
row quantities are derivatives of the row log-likelihood l(eta) with respect to the linear
predictor, at unit prior weight and unit dispersion:

    Gaussian          l = -(y - mu)^2 / 2
    binomial          l = y ln mu + (1 - y) ln(1 - mu)      (y the success proportion)
    Poisson           l = y ln mu - mu
    Gamma             l = -y/mu - ln mu
    negative binomial l = y ln mu - (theta + y) ln(theta + mu)
    inverse Gaussian  l = -(y - mu)^2 / (2 y mu^2)

score = l', observed weight = -l'', its slope = -l''', Fisher weight W = mu'^2 / V(mu) and
d ln W/deta. Derivatives come from mpmath.diff at 600 digits, so that even quantities far smaller
than l itself keep every double digit.
Family codes: tag 0 Gaussian, 1 binomial, 2 Poisson, 3 Gamma, 4 negative binomial, 5 inverse
Gaussian; binomial links 0 logit, 1 probit, 2 cloglog; Gamma 0 log, 1 inverse; inverse Gaussian
0 inverse-squared, 1 log.

Run: python3 tests/reference/family_reference.py
"""
import os

import mpmath
from mpmath import mpf

from reference_io import write_csv

mpmath.mp.dps = 60
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "family")


def fmt(v):
    """A double-precision rendering of an mpmath value (17 digits; inf and nan spelled)."""
    if isinstance(v, (int, str)):
        return str(v)
    v = mpf(v)
    if mpmath.isnan(v):
        return "nan"
    if mpmath.isinf(v):
        return "inf" if v > 0 else "-inf"
    return repr(float(v))


def write(name, header, rows):
    write_csv(HERE, name, header, rows, fmt)


# ---------------------------------------------------------------- links and families
def ncdf(x):
    return mpmath.erfc(-x / mpmath.sqrt(2)) / 2


def npdf(x):
    return mpmath.exp(-x * x / 2) / mpmath.sqrt(2 * mpmath.pi)


def mean(tag, link, eta):
    if tag == 0:
        return eta
    if tag == 1:
        if link == 0:
            return 1 / (1 + mpmath.exp(-eta))
        if link == 1:
            return ncdf(eta)
        return -mpmath.expm1(-mpmath.exp(eta))
    if (tag == 3 and link == 1):
        return 1 / eta
    if (tag == 5 and link == 0):
        return 1 / mpmath.sqrt(eta)
    return mpmath.exp(eta)


def mean_deriv(tag, link, eta):
    if tag == 0:
        return mpf(1)
    if tag == 1:
        if link == 0:
            m = mean(tag, link, eta)
            return m * (1 - m)
        if link == 1:
            return npdf(eta)
        return mpmath.exp(eta - mpmath.exp(eta))
    if (tag == 3 and link == 1):
        return -1 / (eta * eta)
    if (tag == 5 and link == 0):
        return -mpf("0.5") * eta ** mpf("-1.5")
    return mpmath.exp(eta)


def variance(tag, theta, mu):
    return [lambda: mpf(1), lambda: mu * (1 - mu), lambda: mu, lambda: mu * mu,
            lambda: mu + mu * mu / theta, lambda: mu ** 3][tag]()


def loglik(tag, link, theta, y, eta):
    y = mpf(y)
    mu = mean(tag, link, eta)
    if tag == 0:
        return -(y - mu) ** 2 / 2
    if tag == 1:
        if link == 1:
            # both sides straight from the normal tails, so no 1 - mu loses digits
            return y * mpmath.log(ncdf(eta)) + (1 - y) * mpmath.log(ncdf(-eta))
        if link == 2:
            return y * mpmath.log(mu) + (1 - y) * (-mpmath.exp(eta))
        return y * mpmath.log(mu) + (1 - y) * mpmath.log(1 / (1 + mpmath.exp(eta)))
    if tag == 2:
        return y * mpmath.log(mu) - mu
    if tag == 3:
        return -y / mu - mpmath.log(mu)
    if tag == 4:
        return y * mpmath.log(mu) - (theta + y) * mpmath.log(theta + mu)
    return -(y - mu) ** 2 / (2 * y * mu * mu)


def fisher(tag, link, theta, eta):
    mu = mean(tag, link, eta)
    if tag == 1 and link == 0:
        return 1 / ((1 + mpmath.exp(-eta)) * (1 + mpmath.exp(eta)))
    if tag == 1 and link == 1:
        return npdf(eta) ** 2 / (ncdf(eta) * ncdf(-eta))
    if tag == 1 and link == 2:
        return mean_deriv(tag, link, eta) ** 2 / (mu * mpmath.exp(-mpmath.exp(eta)))
    return mean_deriv(tag, link, eta) ** 2 / variance(tag, theta, mu)


def row_quantities(tag, link, theta, y, eta):
    """[score, Fisher weight, d ln W/deta, observed weight, its slope, dW/deta]."""
    # Numerical differentiation loses digits to the size of l itself (l is about -231 where
    # l'' is about 1e-101), so it runs at 600 digits.
    with mpmath.workdps(600):
        q = _row_quantities(tag, link, theta, y, eta)
    return [+v for v in q]


def _row_quantities(tag, link, theta, y, eta):
    eta = mpf(eta)
    theta = mpf(theta)
    f = lambda e: loglik(tag, link, theta, y, e)
    w = lambda e: fisher(tag, link, theta, e)
    W = w(eta)
    dlogw = mpmath.diff(lambda e: mpmath.log(w(e)), eta)
    return [mpmath.diff(f, eta, 1), W, dlogw, -mpmath.diff(f, eta, 2), -mpmath.diff(f, eta, 3),
            W * dlogw]


def unit_deviance(tag, theta, y, mu):
    y = mpf(y)
    mu = mpf(mu)
    theta = mpf(theta)

    def ylogy(a, b):
        return a * mpmath.log(a / b) if a > 0 else mpf(0)

    if tag == 0:
        return (y - mu) ** 2
    if tag == 1:
        return 2 * (ylogy(y, mu) + ylogy(1 - y, 1 - mu))
    if tag == 2:
        return 2 * (ylogy(y, mu) - (y - mu))
    if tag == 3:
        return 2 * ((y - mu) / mu - mpmath.log(y / mu))
    if tag == 4:
        return 2 * (ylogy(y, mu) - (y + theta) * mpmath.log((y + theta) / (mu + theta)))
    return (y - mu) ** 2 / (y * mu * mu)


# ---------------------------------------------------------------- tables
def probit_side_table():
    xs = [-1e10, -1e3, -100.0, -40.0, -38.0, -20.0, -10.0, -7.0, -5.7, -5.656854249492381,
          -5.6568542494923815, -5.0, -3.0, -1.0, -0.5, 0.0, 0.5, 1.0, 3.0, 5.0, 8.0, 10.0, 20.0]
    rows = []
    for x in xs:
        # x + lambda cancels to about -1/x and lambda' + 1 to about 1/x^2: at x = -1e10 the
        # recurrences lose some 40 digits, so they run at 300.
        with mpmath.workdps(300):
            xm = mpf(x)
            Phi = ncdf(xm)
            lam = npdf(xm) / Phi
            lam1 = -lam * (xm + lam)
            lam2 = -lam1 * (xm + lam) - lam * (lam1 + 1)
            row = [x, mpmath.log(Phi), lam, lam1, lam2]
        rows.append([+v if not isinstance(v, float) else v for v in row])
    write("probit_side.csv", ["x", "ln_phi", "lambda", "lambda1", "lambda2"], rows)


# The reference rows of the tail forms, and further ones on both sides of the tail bounds.
TAIL_ROWS = [
    (1, 0, 0, 0.25, 0.0), (1, 0, 0, 1.0, 30.0), (1, 0, 0, 0.0, 800.0), (1, 0, 0, 1.0, -800.0),
    (1, 1, 0, 1.0, -10.0), (1, 2, 0, 0.0, 5.0), (1, 2, 0, 1.0, -30.0),
    (3, 0, 0, 2.0, 0.0), (3, 0, 0, 2.0, 231.0),
    (4, 0, 2, 3.0, 0.0), (4, 0, 2, 3.0, 231.0),
    (5, 1, 0, 2.0, 0.0), (5, 1, 0, 2.0, 400.0),
    # beyond the Part's table
    (1, 0, 0, 0.3, -35.0), (1, 1, 0, 0.0, 8.0), (1, 1, 0, 0.3, -12.0), (1, 1, 0, 1.0, 30.0),
    (1, 2, 0, 0.3, 3.0), (1, 2, 0, 0.0, -40.0), (3, 0, 0, 0.5, -300.0), (4, 0, 0.5, 0.0, -250.0),
    (4, 0, 5, 7.0, 300.0), (5, 1, 0, 0.25, -240.0), (5, 1, 0, 3.0, 250.0),
]


def tail_row_table():
    rows = []
    for tag, link, theta, y, eta in TAIL_ROWS:
        q = row_quantities(tag, link, theta, y, eta)
        rows.append([tag, link, theta, y, eta] + q[:5])
    write("tail_row.csv", ["tag", "link", "theta", "y", "eta", "score", "fisher", "dlogw",
                           "observed", "slope"], rows)


# A few rows per pair, ordinary and in the tail, for the scores and weights and their
# eta-derivatives.
ROW_POINTS = {
    (0, 0, 0): [(1.5, 0.25), (-3.0, 2.0)],
    (1, 0, 0): [(0.0, 0.3), (1.0, -2.0), (0.7, 4.0), (1.0, 30.0), (0.0, -40.0)],
    (1, 1, 0): [(0.0, 0.3), (1.0, -2.0), (0.7, 2.5), (1.0, -10.0), (0.2, 6.0)],
    (1, 2, 0): [(0.0, 0.3), (1.0, -2.0), (0.7, 1.5), (0.0, 5.0), (0.0, -35.0)],
    (2, 0, 0): [(0.0, 0.5), (3.0, 1.0), (7.0, -2.0), (2.0, 300.0)],
    (3, 0, 0): [(2.0, 0.0), (0.5, 1.5), (3.0, -2.0), (1.0, 231.0), (2.0, -240.0)],
    (3, 1, 0): [(2.0, 0.5), (0.5, 3.0)],
    (4, 0, 2): [(0.0, 0.5), (3.0, 0.0), (7.0, 2.5), (3.0, 231.0), (0.0, -231.0)],
    (4, 0, 0.5): [(1.0, -1.0), (12.0, 3.0)],
    (5, 0, 0): [(2.0, 0.5), (0.5, 3.0)],
    (5, 1, 0): [(2.0, 0.0), (0.5, 1.5), (3.0, -2.0), (2.0, 240.0), (0.5, -231.0)],
}


def row_table():
    rows = []
    for (tag, link, theta), points in ROW_POINTS.items():
        for y, eta in points:
            q = row_quantities(tag, link, theta, y, eta)
            rows.append([tag, link, theta, y, eta, q[0], q[1], q[5], q[3], q[4]])
    write("rows.csv", ["tag", "link", "theta", "y", "eta", "score", "fisher", "dfisher",
                       "observed", "dobserved"], rows)


def deviance_table():
    # unit deviances at a given mean
    by_mu = [(0, 0, 3.0, 1.0), (1, 0, 1.0, 0.25), (1, 0, 0.0, 0.25), (1, 0, 0.3, 0.6),
             (2, 0, 0.0, 2.5), (2, 0, 3.0, 2.0), (2, 0, 1.0, 4.0), (3, 0, 2.0, 1.0),
             (4, 2, 0.0, 3.0), (4, 2, 5.0, 3.0), (4, 0.5, 2.0, 40.0),
             (5, 0, 2.0, 1.0), (5, 0, 0.5, 0.7)]
    write("dev_resid.csv", ["tag", "theta", "y", "mu", "deviance"],
          [[t, th, y, mu, unit_deviance(t, th, y, mu)] for t, th, y, mu in by_mu])
    # tail-stable deviances at a given eta, the mean following from the link
    by_eta = [(1, 0, 0, 0.0, 40.0), (1, 1, 0, 1.0, -10.0), (1, 2, 0, 0.0, 5.0),
              (3, 0, 0, 1.0, 231.0), (5, 1, 0, 2.0, 400.0), (1, 0, 0, 0.3, -30.0),
              (1, 1, 0, 0.3, 9.0), (1, 2, 0, 1.0, -31.0), (3, 0, 0, 2.0, -235.0),
              (4, 0, 2, 3.0, 240.0), (5, 1, 0, 0.5, -300.0)]
    rows = []
    for tag, link, theta, y, eta in by_eta:
        ym = mpf(y)
        if tag == 1:
            # the binomial deviance from the two log-probabilities of eta
            if link == 0:
                l1, l0 = -mpmath.log1p(mpmath.exp(-eta)), -mpmath.log1p(mpmath.exp(eta))
            elif link == 1:
                l1, l0 = mpmath.log(ncdf(eta)), mpmath.log(ncdf(-eta))
            else:
                l1, l0 = mpmath.log(-mpmath.expm1(-mpmath.exp(eta))), -mpmath.exp(eta)
            d = 0
            if y > 0:
                d += ym * (mpmath.log(ym) - l1)
            if y < 1:
                d += (1 - ym) * (mpmath.log(1 - ym) - l0)
            dev = 2 * d
        else:
            dev = unit_deviance(tag, theta, y, mpmath.exp(eta))
        rows.append([tag, link, theta, y, eta, dev])
    write("dev_resid_at.csv", ["tag", "link", "theta", "y", "eta", "deviance"], rows)


def link_table():
    # (tag, link, eta, eta where the link is evaluated after its clamp)
    cases = [(2, 0, 800.0, 700.0), (2, 0, -800.0, -700.0), (2, 0, 700.0, 700.0),
             (1, 0, -800.0, -800.0), (1, 0, 3.0, 3.0), (1, 1, -10.0, -10.0), (1, 1, 1.5, 1.5),
             (1, 2, -3.0, -3.0), (3, 1, 0.5, 0.5), (5, 0, 0.0, 1e-75), (5, 0, 2.0, 2.0),
             # means close to, but inside, the clamps [1e-12, 0.999999999999]
             (1, 1, 6.0, 6.0), (1, 1, -6.9, -6.9), (1, 2, 3.0, 3.0), (1, 2, -25.0, -25.0)]
    rows = []
    for tag, link, eta, at in cases:
        a = mpf(at)
        rows.append([tag, link, eta, mean(tag, link, a), mean_deriv(tag, link, a)])
    write("links.csv", ["tag", "link", "eta", "mu", "mu_eta"], rows)


if __name__ == "__main__":
    probit_side_table()
    tail_row_table()
    row_table()
    deviance_table()
    link_table()
