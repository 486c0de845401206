"""Which fits the screen for restarts further out lets through, on seeded families: run with two
builds and compare, design by design, the log-likelihood reached and the evaluations spent.

Families (each drawn with tests/reference/glmm_separated_data.py's generator or, for ordinary
designs, y ~ x + (1 | g) [+ (1 | h)] with group effects of sd 0.5-2 and 30-300 rows; binomial
logit, probit and cloglog, single and crossed groupings; FAMILIES: the separated designs' first
seed and count per link and kind, the ordinary draws' random.Random seed and count):
    A: 30 separated designs per link and kind (seeds 50000+) and 120 ordinary draws (293 fits);
    B, C, D: 40 per link and kind and 200 ordinary draws (436, 431 and 434 fits).
A family E (210000, 40, 31, 200; 432 fits) was drawn after the screen was settled, to check it.

Usage (from the repository root):
    PYTHONPATH=<build A's package dir> .venv/bin/python bench/glmm_separated_screen_family.py A a.json
    PYTHONPATH=<build B's package dir> .venv/bin/python bench/glmm_separated_screen_family.py A b.json
    .venv/bin/python bench/glmm_separated_screen_family.py compare a.json b.json

Measured: against 3bb7400 (restarts after every interior fit with a level at one end), the
screen (rows held back, the other levels' rows separated, or the look along the exact profile)
reached a lower log-likelihood on no fit of A-E (0 of 2,026), and no higher one; evaluations in
all (ordinary designs), 71f7dff (no restarts) / 3bb7400 / now:
    A   71,838 (3,119) / 103,575 (9,003) / 95,226 (3,693)
    B   86,651 (3,242) / 124,675 (13,114) / 110,410 (4,083)
    C   67,608 (3,351) / 120,325 (13,179) / 104,621 (4,610)
    D  110,655 (4,871) / 145,558 (14,605) / 130,446 (6,074)
    E            -     / 120,053 (13,590) / 105,548 (5,440)
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "reference"))
import glmm_separated_data as separated  # noqa: E402
import glmm_separated_look_data as look  # noqa: E402

FAMILIES = {"A": (50000, 30, 7, 120), "B": (90000, 40, 11, 200), "C": (130000, 40, 23, 200),
            "D": (170000, 40, 29, 200)}


def designs(family):
    base, per_cell, ordinary_seed, ordinary_draws = FAMILIES[family]
    out = []
    for crossed in (False, True):
        for li, link in enumerate(separated.LINKS):
            seed = base + 1000 * li + (500 if crossed else 0)
            kept = 0
            while kept < per_cell:
                d = separated.draw(seed, crossed, link)
                seed += 1
                if d is not None:
                    out.append((f"S{link[:2]}{'x' if crossed else 's'}{seed}", d))
                    kept += 1
    for k, d in look.ordinary_designs(ordinary_seed, ordinary_draws).items():
        out.append((f"O{k}", d))
    return out


def run(family, path):
    from veltra import _native
    res = {}
    for name, d in designs(family):
        num = {"y": [float(v) for v in d["y"]], "x": d["x"]}
        fac = {"g": ([f"g{k}" for k in range(max(d["g"]) + 1)], d["g"])}
        formula = "y ~ x + (1 | g)"
        if d["kind"] == "crossed":
            fac["h"] = ([f"h{k}" for k in range(max(d["h"]) + 1)], d["h"])
            formula += " + (1 | h)"
        r = _native.fit(formula, num, fac, "binomial", d["link"], "hessian", 1, None, None, None,
                        None, False, None)
        res[name] = dict(loglik=r["loglik"], evaluations=r["n_eval"], converged=r["converged"])
    with open(path, "w") as f:
        json.dump(res, f)


def compare(path_a, path_b):
    with open(path_a) as f:
        a = json.load(f)
    with open(path_b) as f:
        b = json.load(f)
    lower = [k for k in a if b[k]["loglik"] < a[k]["loglik"] - 1e-6]
    higher = [k for k in a if b[k]["loglik"] > a[k]["loglik"] + 1e-6]
    total = lambda r, keys: sum(r[k]["evaluations"] for k in keys)
    ordinary = [k for k in a if k.startswith("O")]
    print(f"{len(a)} fits; lower in the second: {len(lower)} {lower}; higher: {len(higher)}")
    print(f"evaluations {total(a, a)} -> {total(b, a)}; ordinary designs {total(a, ordinary)} -> "
          f"{total(b, ordinary)}")


if __name__ == "__main__":
    if sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    else:
        run(sys.argv[1], sys.argv[2])
