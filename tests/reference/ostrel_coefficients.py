#!/usr/bin/env python3
"""Regenerates the coefficient tables of ostrel from their definitions (exact rationals and mpmath).

* The reciprocal-gamma Taylor series 1/Gamma(z) = sum c_k z^k about z = 0, c_2 .. c_27.
* Temme's coefficient polynomials C_k(eta) of the uniform expansion of the incomplete gamma
  ratio (DLMF 8.12.7-8.12.9): lambda = x/a, eta^2/2 = lambda - 1 - ln(lambda),
  C_0 = 1/(lambda - 1) - 1/eta, C_k = (1/eta) dC_(k-1)/deta + (-1)^k g_k/(lambda - 1),
  with g_k the coefficients of Stirling's series Gamma(a) ~ sqrt(2 pi/a) a^a e^-a sum g_k a^-k.

The script checks the digits that the library's documentation quotes and prints C++ arrays.
Run: python3 tests/reference/ostrel_coefficients.py > /dev/null  (exit status 0 = checks pass)
"""
from fractions import Fraction as F
import sys

import mpmath

mpmath.mp.dps = 50
ORDER = 24  # power-series order kept throughout


def mul(p, q):
    r = [F(0)] * ORDER
    for i, pi in enumerate(p):
        if pi == 0:
            continue
        for j in range(ORDER - i):
            r[i + j] += pi * q[j]
    return r


def inv(p):
    # 1/p for p[0] != 0
    r = [F(0)] * ORDER
    r[0] = 1 / p[0]
    for n in range(1, ORDER):
        s = sum(p[k] * r[n - k] for k in range(1, n + 1))
        r[n] = -s / p[0]
    return r


def sqrt_series(p):
    # sqrt(p) with p[0] == 1
    r = [F(0)] * ORDER
    r[0] = F(1)
    for n in range(1, ORDER):
        s = sum(r[k] * r[n - k] for k in range(1, n))
        r[n] = (p[n] - s) / 2
    return r


def compose(p, q):
    # p(q(eta)) where q has no constant term
    r = [F(0)] * ORDER
    power = [F(1)] + [F(0)] * (ORDER - 1)
    for k in range(ORDER):
        for i in range(ORDER):
            r[i] += p[k] * power[i]
        power = mul(power, q)
    return r


def temme_polynomials():
    # mu = lambda - 1; eta = mu * sqrt(2 (mu - ln(1 + mu)) / mu^2), a series in mu
    inner = [F(0)] * ORDER  # 2 (mu - ln(1+mu)) / mu^2 = sum_{n>=2} 2 (-1)^n mu^(n-2) / n
    for n in range(2, ORDER + 2):
        inner[n - 2] = F(2 * (-1) ** n, n)
    eta_of_mu = [F(0)] + sqrt_series(inner)[: ORDER - 1]
    # revert: mu(eta) = sum b_k eta^k, b_1 = 1
    mu = [F(0)] * ORDER
    mu[1] = F(1)
    for n in range(2, ORDER):
        got = compose(eta_of_mu, mu)
        mu[n] = -got[n]
    # 1/mu as a Laurent series: 1/mu = (1/eta) * 1/(mu/eta)
    mu_over_eta = mu[1:] + [F(0)]
    recip = inv(mu_over_eta)  # 1/mu = sum recip[k] eta^(k-1)
    # Stirling coefficients g_k of Gamma(a) = sqrt(2 pi / a) a^a e^-a * sum g_k a^-k
    g = [F(1), F(1, 12), F(1, 288), F(-139, 51840), F(-571, 2488320),
         F(163879, 209018880), F(5246819, 75246796800), F(-534703531, 902961561600),
         F(-4483131259, 86684309913600)]
    polys = []
    # C_0 = 1/mu - 1/eta : drop the 1/eta term
    c = recip[1:] + [F(0)]
    polys.append(c)
    for k in range(1, 8):
        # (1/eta) dC/deta has the Laurent term c_1/eta; (-1)^k g_k / mu has (-1)^k g_k / eta
        pole = c[1] + (-1) ** k * g[k] * recip[0]
        assert pole == 0, (k, pole)
        new = [F(0)] * ORDER
        for n in range(2, ORDER):
            new[n - 2] += n * c[n]
        for n in range(1, ORDER):
            new[n - 1] += (-1) ** k * g[k] * recip[n]
        c = new
        polys.append(c)
    return polys


def rgamma_series():
    coeffs = mpmath.taylor(mpmath.rgamma, 0, 27)
    return [coeffs[k] for k in range(2, 28)]


def check(name, got, quoted):
    for i, q in enumerate(quoted):
        if q is None:
            continue
        if abs(float(got[i]) - q) > 1e-15 * abs(q) + 1e-30:
            sys.exit(f"{name}[{i}] = {float(got[i])!r}, quoted {q!r}")


def main():
    lengths = [19, 17, 15, 13, 11, 8, 6, 1]
    polys = temme_polynomials()
    check("C0", polys[0], [-1 / 3, 1 / 12, -0.014814814814814815, 0.0011574074074074073]
          + [None] * 14 + [-5.0276692801141755e-12])
    check("C1", polys[1], [-0.001851851851851852, -0.003472222222222222, 0.0026455026455026454]
          + [None] * 13 + [-8.56390702649298e-11])
    check("C2", polys[2], [0.004133597883597883, -0.0026813271604938273])
    check("C3", polys[3], [0.0006494341563786008, 0.00022947209362139917])
    check("C4", polys[4], [-0.0008618882909167117, 0.0007840392217200666])
    check("C5", polys[5], [-0.00033679855336635813, -6.972813758365857e-05])
    check("C6", polys[6], [0.0005313079364639922, -0.0005921664373536939, 0.0002708782096718045,
                           7.902353232660328e-07, -8.153969367561969e-05, 5.61168275310625e-05])
    check("C7", polys[7], [0.00034436760689237765])
    rg = rgamma_series()
    check("rgamma", rg, [0.5772156649015329, -0.6558780715202539, -0.04200263503409524,
                         0.16653861138229148] + [None] * 20
          + [-1.1812593016974588e-16, 1.1866922547516004e-18])
    for k, (p, n) in enumerate(zip(polys, lengths)):
        body = ", ".join(repr(float(v)) for v in p[:n])
        print(f"constexpr double kTemmeC{k}[{n}] = {{{body}}};")
    body = ", ".join(repr(float(v)) for v in rg)
    print(f"constexpr double kRgammaSeries[26] = {{{body}}};")


if __name__ == "__main__":
    main()
