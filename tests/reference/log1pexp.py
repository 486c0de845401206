"""Reference numbers for scalar::log1pexp: log(1 + e^v) and the logistic sigma(v) = 1 / (1 + e^-v)
at 100-digit precision with mpmath, rounded to the nearest double.

Arguments at or below -700 are left out: there the engine holds the exponential at e^-700 by
design, so the mathematical value is not what it returns.

The curvature sigma(v)(1 - sigma(v)) is evaluated as sigma(v) sigma(-v): at 100 digits 1 - sigma(v)
itself rounds to 0 once e^-v is below 1e-100, which would put 0 where e^-300 belongs.

Run: python3 log1pexp.py > log1pexp.txt
Output: one line per argument, "v<i> v L(v) sigma(v) sigma(v)(1 - sigma(v))".
"""
import mpmath as mp

mp.mp.dps = 100

ARGS = [-699.5, -300.0, -40.0, -36.7, -30.0, -18.0, -5.0, -1.0, -0.5, -1e-3, -1e-12, 0.0, 1e-12,
        1e-3, 0.5, 1.0, 2.25, 5.0, 18.0, 30.0, 36.7, 40.0, 300.0, 699.5, 800.0, 20.0, 25.0, 50.0,
        100.0, 708.0]

for i, v in enumerate(ARGS):
    x = mp.mpf(v)
    value = mp.log1p(mp.exp(x))
    sigma = 1 / (1 + mp.exp(-x))
    sigma_minus = 1 / (1 + mp.exp(x))
    print(f"v{i}", repr(float(x)), repr(float(value)), repr(float(sigma)),
          repr(float(sigma * sigma_minus)))
