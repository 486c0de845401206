import csv
import os

import pytest

from veltra import _native


@pytest.fixture
def native():
    return _native


def fit_args(**overrides):
    """A complete, valid argument set for fit() on a tiny data set."""
    args = dict(
        formula="y ~ x",
        numeric_columns={"y": [1.0, 2.0, 2.5, 4.0, 5.5], "x": [0.0, 1.0, 2.0, 3.0, 4.0]},
        factor_columns={},
        family="gaussian",
        link="identity",
        wald_se="hessian",
        nagq=1,
        dispersion=None,
        weights=None,
        offset=None,
        warm_start=None,
        satterthwaite=True,
        reml=None,
    )
    args.update(overrides)
    return args


REFERENCE_DIR = os.path.join(os.path.dirname(__file__), "..", "reference")


def load_reference(folder, name):
    """Data columns of <folder>/<name>.csv and the "key v1 v2 ..." lines of <name>_results.txt,
    as the R scripts in tests/reference wrote them."""
    with open(os.path.join(REFERENCE_DIR, folder, name + ".csv")) as f:
        rows = list(csv.DictReader(f))
    cols = {k: [float(r[k]) for r in rows] for k in rows[0]}
    return cols, load_reference_results(folder, name)[1]


def load_reference_results(folder, name):
    """(None, the "key v1 v2 ..." lines of <folder>/<name>_results.txt) for a script that read
    its data from another folder."""
    ref = {}
    with open(os.path.join(REFERENCE_DIR, folder, name + "_results.txt")) as f:
        for line in f:
            words = line.split()
            ref[words[0]] = [float(w) for w in words[1:]]
    return None, ref
