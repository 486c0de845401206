"""Standard errors at the mpmath optima of the Poisson `y ~ x + g` fits beside one or three
responses of 1e100 .. 1e300 (tests/reference/glm_huge_response.py's cases, the optima of
glm_level_runs_far/optima.json): the inverse of the Fisher information X' diag(mu) X at the
optimum, in mpmath at 700 digits (the information spans 1e300 .. 1e-1, and its inverse needs
every one of those digits).

Writes glm_huge_response/standard_errors.json. Run from the repository root:
python tests/reference/glm_huge_response_se.py (numpy, mpmath)."""
import json
import os
import sys

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import glm_huge_response as data  # noqa: E402


def main():
    mp.mp.dps = 700
    with open(os.path.join(HERE, "glm_level_runs_far", "optima.json")) as f:
        optima = {c["key"]: c["optimum"] for c in json.load(f)}
    out = []
    for key, family, link, design, k, v in data.cases():
        if not key.startswith("poisson/log/y ~ x + g/") or key.endswith("1e+308"):
            continue
        y, X = data.case_data(family, link, design, k, v)[:2]
        b = [mp.mpf(s) for s in optima[key]["beta"]]
        p = len(b)
        info = mp.zeros(p, p)
        for i in range(len(y)):
            row = [mp.mpf(float(X[i, j])) for j in range(p)]
            m = mp.exp(sum(r * c for r, c in zip(row, b)))
            for a in range(p):
                for c in range(p):
                    info[a, c] += m * row[a] * row[c]
        inv = info ** -1
        out.append({"key": key, "se": [mp.nstr(mp.sqrt(inv[j, j]), 20) for j in range(p)]})
    with open(os.path.join(HERE, "glm_huge_response", "standard_errors.json"), "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
