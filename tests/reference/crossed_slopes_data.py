"""Writes the data of the crossed Poisson designs with random slopes (s5, s6, s9) that
crossed_slopes.R fits with glmmTMB: crossed_slopes/<design>.csv, columns a, b, f (0-based codes),
x, z (17 significant digits) and y.

  s5: 1,130 rows, a with 230 levels, b with 328,  y ~ x + z + f + (1 | a) + (1 + x | b)
  s6:   680 rows, a with 140 levels, b with 260,  y ~ x + z + f + (1 + x | a) + (1 + x | b)
  s9: 2,000 rows, a with 380 levels, b with 290,  y ~ x + z + f + (1 + x | a) + (1 + x | b)
      (a few rows a level: b's 580 modes stay a dense tail once a's levels are eliminated)

Every level holds n // L or n // L + 1 rows. Run from the repository root (design names: only
those):
    python tests/reference/crossed_slopes_data.py [s9]
"""
import os
import sys

import numpy as np


def balanced(rng, n, levels):
    return rng.permutation(np.arange(n) % levels)


def design(seed, n, la, lb, b0, sa, sb, sbx, sax):
    rng = np.random.default_rng(seed)
    a = balanced(rng, n, la)
    b = balanced(rng, n, lb)
    x = rng.normal(size=n)
    z = rng.normal(size=n)
    f = rng.integers(0, 3, n)
    eta = (b0 + 0.3 * x - 0.2 * z + np.array([0, 0.3, -0.2])[f] + rng.normal(0, sa, la)[a]
           + rng.normal(0, sb, lb)[b] + rng.normal(0, sbx, lb)[b] * x + rng.normal(0, sax, la)[a] * x)
    return dict(a=a, b=b, f=f, x=x, z=z, y=rng.poisson(np.exp(eta)))


DESIGNS = {
    "s5": (dict(seed=5, n=1130, la=230, lb=328, b0=0.9, sa=0.7, sb=0.8, sbx=0.45, sax=0.0),
           "y ~ x + z + f + (1 | a) + (1 + x | b)"),
    "s6": (dict(seed=6, n=680, la=140, lb=260, b0=1.9, sa=0.1, sb=0.75, sbx=0.4, sax=0.3),
           "y ~ x + z + f + (1 + x | a) + (1 + x | b)"),
    "s9": (dict(seed=9, n=2000, la=380, lb=290, b0=0.3, sa=0.6, sb=0.5, sbx=0.25, sax=0.3),
           "y ~ x + z + f + (1 + x | a) + (1 + x | b)"),
}


def main(names):
    out = os.path.join("tests", "reference", "crossed_slopes")
    os.makedirs(out, exist_ok=True)
    for name in names or DESIGNS:
        args = DESIGNS[name][0]
        d = design(**args)
        with open(os.path.join(out, name + ".csv"), "w") as f:
            f.write("a,b,f,x,z,y\n")
            for i in range(len(d["y"])):
                f.write(f"{d['a'][i]},{d['b'][i]},{d['f'][i]},{d['x'][i]:.17g},{d['z'][i]:.17g},"
                        f"{d['y'][i]}\n")


if __name__ == "__main__":
    main(sys.argv[1:])
