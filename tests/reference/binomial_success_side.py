#!/usr/bin/env python3
"""The success side of binomial rows near and away from mu = 1, with mpmath at 60 digits.

- cloglog_ln_mu.csv: ln mu = ln(1 - exp(-exp(eta))) of a complementary log-log row, and the unit
  binomial deviance 2 [y ln(y/mu) + (1 - y) ln((1 - y)/(1 - mu))] at y = 0, 1/4 and 1. The rows
  cover the series edge (e^eta = 1e-20), the subnormal exponentials (eta below -708), the switch
  at e^eta = ln 2, and the side near mu = 1 where 1 - mu = e^-u lies below the last bit of a
  double mu (eta 3.6 .. 6.5).
- success_near_one.csv: the unit deviance -2 ln mu of a y = 1 row under the logit and probit
  links (link 0, 1) where mu is within 1e-4 of 1, down to 1 - mu of 1e-300.

Every eta is the double given, evaluated exactly. Writes into tests/reference/family/ (read by
tests/cpp/family). Run: python3 tests/reference/binomial_success_side.py
"""
import os

import mpmath
from mpmath import mpf

from reference_io import write_csv

mpmath.mp.dps = 60
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "family")

ETAS = [-800.0, -745.0, -720.0, -708.5, -700.0, -46.1, -46.0, -20.0, -1.0,
        -0.36651292058166435, -0.3665129205816643, -0.36651292058166424, -0.1, 0.0, 0.5, 1.0,
        2.0, 2.8, 3.3, 3.6, 3.7, 3.9, 4.2, 5.0, 6.5]
YS = ["0", "0.25", "1"]
LOGIT_ETAS = [9.3, 12.0, 20.0, 27.6, 30.0, 36.8, 37.5, 40.0, 46.0, 50.0, 100.0, 690.0]
PROBIT_ETAS = [3.8, 5.0, 6.0, 7.0, 8.0, 8.3, 9.0, 10.0, 12.0, 20.0, 30.0, 37.0]


def ln_mu(eta):
    # Each side in the form that keeps the working precision: 1 - e^-u rounds to 1 at 60 digits
    # once u passes 138, and e^-u to 1 once u is below 1e-60.
    u = mpmath.exp(mpf(eta))
    return mpmath.log(-mpmath.expm1(-u)) if u < 1 else mpmath.log1p(-mpmath.exp(-u))


def unit_deviance(y, eta):
    y = mpf(y)
    u = mpmath.exp(mpf(eta))
    d = mpf(0)
    if y > 0:
        d += y * (mpmath.log(y) - ln_mu(eta))
    if y < 1:
        d += (1 - y) * (mpmath.log(1 - y) + u)
    return 2 * d


def fmt(v):
    if isinstance(v, str):
        return v
    return repr(float(v))


def main():
    rows = []
    for eta in ETAS:
        rows.append([repr(eta), ln_mu(eta)] + [unit_deviance(y, eta) for y in YS])
    write_csv(HERE, "cloglog_ln_mu.csv", ["eta", "ln_mu", "dev_y0", "dev_y025", "dev_y1"], rows,
              fmt)
    near = []
    for eta in LOGIT_ETAS:
        near.append(["0", repr(eta), 2 * mpmath.log1p(mpmath.exp(-mpf(eta)))])
    for eta in PROBIT_ETAS:
        near.append(["1", repr(eta), -2 * mpmath.log1p(-mpmath.ncdf(-mpf(eta)))])
    write_csv(HERE, "success_near_one.csv", ["link", "eta", "dev_y1"], near, fmt)


if __name__ == "__main__":
    main()
