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
