"""GLMs with rows far from their responses: Gamma and inverse Gaussian log-link fits with one row
offset far below it (scipy, and the extended-precision optima of
tests/reference/log_link_far_offset.py), every row offset, and responses rescaled toward the ends
of the doubles: each fit is the optimum, or fails and says why."""
import math
import re

import numpy as np
import pytest

from test_fit_extremes import (BINARY_LINKS, COUNTS, COUNT_LINKS, OFFSETS, X, causes,
                               failed_because, fit, seeded_binary, seeded_counts)


def log_link_gradient(family, x, y, offset, beta):
    """The gradient of the Gamma or inverse Gaussian log-link deviance of y ~ x at beta, over
    the sum of the absolute sizes of its terms (0 at an optimum, 1 where every term pulls one
    way)."""
    design = np.column_stack([np.ones(len(x)), x])
    eta = design @ np.asarray(beta) + np.asarray(offset)
    ratio = np.asarray(y) * np.exp(-eta)
    if family == "gamma":
        terms, sizes = 2.0 * (1.0 - ratio), 2.0 * (1.0 + ratio)
    else:
        e = np.exp(-eta)
        terms, sizes = -2.0 * e * (ratio - 1.0), 2.0 * e * (ratio + 1.0)
    return np.max(np.abs(design.T @ terms) / (np.abs(design).T @ sizes))


# A Gamma log-link y ~ x whose first row is offset to -30 or -100 against its response failed
# "IRLS stopped without converging" (its start has y/mu = e^100, and the first Fisher step ran
# past the clamps); the optimum puts other rows at eta = 68 and 244.
@pytest.mark.parametrize("off", [-30.0, -100.0])
def test_gamma_log_row_offset_far_below_its_response(off):
    rng = np.random.default_rng(300)
    x = rng.standard_normal(25)
    y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
    offset = np.zeros(25)
    offset[0] = off
    r = fit("y ~ x", {"y": list(y), "x": list(x)}, family="gamma", link="log",
            offset=list(offset))
    assert r["converged"] is True, causes(r)
    assert log_link_gradient("gamma", x, y, offset, r["beta"]) < 1e-9


# Seeded Gamma and inverse Gaussian log-link designs, one row offset to -700 .. 700: a fit that
# says it converged is at a stationary point of the deviance (the Gamma deviance is convex in
# the coefficients: its optimum). Fits that stop are left to say so.
@pytest.mark.parametrize("family", ["gamma", "inversegaussian"])
def test_log_link_single_row_far_offset_scan(family):
    rng = np.random.default_rng(301)
    for _ in range(3):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        for row in (0, int(np.argmax(x)), int(np.argmin(x))):
            for off in [-700.0, -300.0, -100.0, -30.0, 30.0, 300.0, 700.0]:
                offset = np.zeros(25)
                offset[row] = off
                r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link="log",
                        offset=list(offset))
                if r["converged"]:
                    assert log_link_gradient(family, x, y, offset, r["beta"]) < 1e-6, (row, off)

# Gamma and inverse Gaussian log-link y ~ x, one row offset far below its response, on the seeded
# designs of tests/reference/log_link_far_offset.py (seed 300): these fits stopped with only
# "IRLS stopped without converging", blamed the clamps where the optimum lies within them, or
# converged to a point that is not the lowest optimum: a Gamma row at -30 5e-8 off it (its
# deviance settled first), inverse Gaussian rows at a local minimum 0.15-1.0 deviance units
# above it (rows 1/0 and 2/0: the line through the offset row drops to the high end of x where
# the lowest drops to the low end), at -300 inside the clamps where the lowest lies past them.
# Where the reference's lowest optimum (Newton's method in extended precision from many starts)
# keeps every eta within +-700, the fit reaches it; where it lies past the clamps, the fit fails
# and says so.
LOG_LINK_FAR_OFFSET_ROWS = {
    "gamma": [
        "0/0/-500", "0/23/-700", "1/0/-700", "1/10/-700", "1/11/-700", "1/11/-30", "2/0/-700",
        "2/0/-500", "2/14/-700", "2/9/-1000", "2/9/-700", "2/9/-300", "3/0/-500", "3/2/-700",
        "3/2/-200", "3/17/-700", "4/1/-700", "4/1/-500"],
    "inversegaussian": [
        "0/0/-300", "0/0/-200", "0/0/-100", "0/0/-50", "0/0/-30", "0/24/-700", "0/24/-500",
        "0/24/-300", "0/24/-200", "0/24/-50", "0/23/-700", "0/23/-500", "0/23/-300", "0/23/-200",
        "0/23/-100", "0/23/-50", "1/0/-300", "1/0/-200", "1/0/-100", "1/0/-50", "1/0/-30",
        "1/10/-700", "1/10/-500", "1/10/-300", "1/10/-200", "1/10/-100", "1/10/-50", "1/11/-700",
        "1/11/-500", "1/11/-300", "1/11/-200", "1/11/-100", "2/0/-300", "2/0/-200", "2/0/-100",
        "2/0/-50", "2/0/-30", "2/14/-700", "2/14/-500", "2/14/-300", "2/14/-200", "2/14/-100",
        "2/14/-50", "2/9/-1000", "2/9/-700", "2/9/-500", "2/9/-300", "2/9/-200", "2/9/-100",
        "2/9/-50", "3/0/-300", "3/0/-200", "3/0/-100", "3/0/-50", "3/2/-700", "3/2/-500",
        "3/2/-300", "3/2/-200", "3/2/-100", "3/17/-700", "3/17/-500", "3/17/-300", "3/17/-200",
        "3/17/-100", "3/17/-50", "4/0/-300", "4/0/-200", "4/0/-100", "4/0/-50", "4/0/-30",
        "4/4/-700", "4/4/-500", "4/4/-300", "4/4/-200", "4/4/-100", "4/1/-700", "4/1/-500",
        "4/1/-300", "4/1/-200", "4/1/-50"],
}
LOG_LINK_FAR_OFFSETS = [-1000, -700, -500, -300, -200, -100, -50, -30]


def log_link_far_offset_designs(seed):
    """The designs of tests/reference/log_link_far_offset.py: (design, row, offset) -> x, y,
    offsets."""
    rng = np.random.default_rng(seed)
    out = {}
    for d in range(5):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        for row in (0, int(np.argmax(x)), int(np.argmin(x))):
            for off in LOG_LINK_FAR_OFFSETS:
                offset = np.zeros(25)
                offset[row] = off
                out[f"{d}/{row}/{off}"] = (x, y, offset)
    return out


def log_link_far_offset_optima(family, seed):
    import json
    import os
    with open(os.path.join(os.path.dirname(__file__), "..", "reference", "log_link_far_offset",
                           "optima.json")) as f:
        return {f"{r['design']}/{r['row']}/{int(r['offset'])}": r["optimum"]
                for r in json.load(f) if r["family"] == family and r["seed"] == seed}


def check_log_link_far_offset(family, key, x, y, offset, o):
    """The fit of one row against the reference's lowest optimum o: its coefficients to 1e-8
    where o keeps every eta within the clamps, a failure that names them where it does not."""
    r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link="log",
            offset=list(offset))
    if -700.0 <= o["eta_min"] and o["eta_max"] <= 700.0:
        assert r["converged"] is True, (key, causes(r))
        assert r["beta"] == pytest.approx(o["beta"], rel=1e-8), key
    else:
        assert failed_because(r, "the iteration stopped at the link's clamps"), (key, causes(r))


@pytest.mark.parametrize("family", ["gamma", "inversegaussian"])
def test_log_link_far_offset_reaches_the_optimum_or_names_the_clamps(family):
    optima = log_link_far_offset_optima(family, 300)
    designs = log_link_far_offset_designs(300)
    for key in LOG_LINK_FAR_OFFSET_ROWS[family]:
        check_log_link_far_offset(family, key, *designs[key], optima[key])


# The same scan on three more seeds, every row: the lowest optimum, or the clamps named where it
# lies past them. Seeds 1 and 7 hold inverse Gaussian rows that converged to a higher local
# minimum (0.9-4.8 deviance units above the lowest), seed 7 a Gamma row at -30 that stopped
# 2e-8 off the optimum.
@pytest.mark.parametrize("family", ["gamma", "inversegaussian"])
@pytest.mark.parametrize("seed", [1, 2, 7])
def test_log_link_far_offset_scan_reaches_the_lowest_optimum(family, seed):
    optima = log_link_far_offset_optima(family, seed)
    for key, (x, y, offset) in log_link_far_offset_designs(seed).items():
        check_log_link_far_offset(family, key, x, y, offset, optima[key])


# Where the lowest optimum lies past the clamps, the fits that bring the offsets in by steps see
# their optimum run on a straight line past them long before they get there; the fit stops then
# and says where the line ends at the full offsets: the reference optimum's farthest eta, to 1%
# (these fits walked a hundred and more fits of the path first, and the cause named the clamps
# only). Rows whose first forecasts pass 700 and then settle inside (inverse Gaussian seed 1,
# 4/7 at -700: 706, then 698.3; seed 300, 2/9 at -1000: 700.5, then 684.4) and one inside by
# 18 (Gamma seed 300, 2/9 at -1000) go on to the optimum.
FORECAST_ROWS = [
    ("gamma", 300, "0/0/-1000"), ("gamma", 300, "0/0/-300"), ("gamma", 300, "2/14/-1000"),
    ("gamma", 300, "3/0/-500"), ("gamma", 1, "1/0/-700"), ("gamma", 1, "3/19/-1000"),
    ("inversegaussian", 300, "0/0/-700"), ("inversegaussian", 300, "4/4/-1000"),
    ("inversegaussian", 1, "3/0/-300"), ("inversegaussian", 1, "1/0/-700"),
    ("inversegaussian", 1, "4/7/-700"), ("inversegaussian", 300, "2/9/-1000"),
    ("gamma", 300, "2/9/-1000"),
]


@pytest.mark.parametrize("family, seed, key", FORECAST_ROWS)
def test_log_link_far_offset_cause_says_where_the_optimum_runs(family, seed, key):
    o = log_link_far_offset_optima(family, seed)[key]
    x, y, offset = log_link_far_offset_designs(seed)[key]
    r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link="log",
            offset=list(offset))
    far = o["eta_max"] if abs(o["eta_max"]) >= abs(o["eta_min"]) else o["eta_min"]
    if abs(far) <= 700.0:
        assert r["converged"] is True, (key, causes(r))
        assert r["beta"] == pytest.approx(o["beta"], rel=1e-8), key
        return
    assert failed_because(r, "the iteration stopped at the link's clamps: the optimum of the "
                          "fits that bring the offsets in by steps"), (key, causes(r))
    # 1%: the forecast is the line through the path's last two fits, and the optimum still
    # bends off it by up to 0.65% further on (Gamma seed 300, 0/0 at -500); the rounding to a
    # whole eta adds at most 0.5 in 700.
    said = re.search(r"puts a linear predictor at (-?\d+) when", causes(r)[0])
    assert said and int(said.group(1)) == pytest.approx(far, rel=1e-2), (key, causes(r), far)


# Every row offset by the same -300 .. -1000: the intercept takes it up and nothing else moves.
@pytest.mark.parametrize("family, link", BINARY_LINKS + COUNT_LINKS + [
    ("gamma", "log"), ("inversegaussian", "log")])
def test_all_rows_far_offset_scan(family, link):
    rng = np.random.default_rng(1000)
    for _ in range(3):
        n = int(rng.integers(20, 31))
        if family == "binomial":
            x, y = seeded_binary(rng, n)
        else:
            x, y = seeded_counts(rng, n)
            if family in ("gamma", "inversegaussian"):
                y = y + 0.5
        plain = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link)
        assert plain["converged"] is True, causes(plain)
        for off in OFFSETS:
            r = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link,
                    offset=[off] * n)
            assert r["converged"] is True, (family, link, off, causes(r))
            assert r["beta"][0] == pytest.approx(plain["beta"][0] - off, rel=1e-12, abs=1e-6)
            assert r["beta"][1] == pytest.approx(plain["beta"][1], rel=1e-6, abs=1e-8)
            assert r["se"] == pytest.approx(plain["se"], rel=1e-6)


# ------------------------------------------------------------------ responses past the doubles

# A Gamma inverse-link or inverse Gaussian inverse-squared GLM whose response is beyond 1e+-80
# (1e+-40) failed "IRLS stopped without converging after 1 iterations". Its linear predictor,
# 1/mu or 1/mu^2, would lie outside [1e-75, 1e75], where the working weights leave the doubles:
# the cause says so. The log links fit at every scale: the intercept takes ln s up (the inverse
# Gaussian's dispersion goes as 1/s).
@pytest.mark.parametrize("family, link", [("gamma", "inverse"), ("inversegaussian", "inverse_squared"),
                                          ("gamma", "log"), ("inversegaussian", "log")])
def test_response_scale_scan(family, link):
    rng = np.random.default_rng(300)
    for _ in range(3):
        x = rng.standard_normal(25)
        y = rng.gamma(4.0, 1.0 / 4.0, 25) * np.exp(0.3 * x)
        plain = fit("y ~ x", {"y": list(y), "x": list(x)}, family=family, link=link)
        assert plain["converged"] is True, causes(plain)
        for e in [100, -100, 150, -150, 200, -200, 250, -250, 300, -300]:
            s = 10.0 ** e
            r = fit("y ~ x", {"y": list(y * s), "x": list(x)}, family=family, link=link)
            if link == "log":
                assert r["converged"] is True, (family, e, causes(r))
                assert r["beta"][0] == pytest.approx(plain["beta"][0] + math.log(s), rel=1e-9)
                assert r["beta"][1] == pytest.approx(plain["beta"][1], rel=1e-6, abs=1e-9)
                assert r["se"] == pytest.approx(plain["se"], rel=1e-6)
            elif r["converged"]:
                power = 1 if family == "gamma" else 2
                assert r["beta"] == pytest.approx([b / s ** power for b in plain["beta"]],
                                                  rel=1e-6)
            else:
                assert failed_because(r, "the response's scale puts the linear predictor"), (
                    family, e, causes(r))


@pytest.mark.parametrize("family, link, scale", [
    ("gamma", "inverse", 1e150), ("gamma", "inverse", 1e-150),
    ("inversegaussian", "inverse_squared", 1e50), ("inversegaussian", "inverse_squared", 1e-50)])
def test_inverse_link_response_past_the_doubles_says_so(family, link, scale):
    y = [(c + 1.0) * scale for c in COUNTS]
    r = fit("y ~ x", {"y": y, "x": X}, family=family, link=link)
    assert failed_because(r, "the response's scale puts the linear predictor outside")
