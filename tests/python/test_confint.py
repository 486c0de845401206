"""confint: t intervals on a finite positive df, normal ones elsewhere."""

import math

import pytest
from scipy import stats

from veltra import _native

T_975_10 = 2.2281388519862739  # upper 2.5% point of t on 10 df


def test_t_interval_on_finite_df():
    [[lo, hi]] = _native.confint([1.0], [0.5], [10.0], 0.95)
    assert lo == pytest.approx(1.0 - T_975_10 * 0.5, rel=1e-15, abs=1e-15)
    assert hi == pytest.approx(1.0 + T_975_10 * 0.5, rel=1e-15, abs=1e-15)


@pytest.mark.parametrize("df", [float("nan"), 0.0, -3.0, float("inf")])
def test_normal_interval_without_usable_df(df):
    [[lo, hi]] = _native.confint([2.0], [1.5], [df], 0.9)
    z = stats.norm.ppf(0.95)
    assert lo == pytest.approx(2.0 - z * 1.5, rel=1e-14)
    assert hi == pytest.approx(2.0 + z * 1.5, rel=1e-14)


def test_matches_scipy_across_levels_and_df():
    beta = [0.3, -1.2, 5.0, 0.0]
    se = [0.1, 2.0, 0.01, 1.0]
    for level in (0.5, 0.8, 0.95, 0.999):
        for df in (1.0, 2.5, 30.0, 1e6):
            got = _native.confint(beta, se, [df] * 4, level)
            q = stats.t.ppf(0.5 + level / 2, df)
            for (lo, hi), b, s in zip(got, beta, se):
                assert lo == pytest.approx(b - q * s, rel=1e-12, abs=1e-14)
                assert hi == pytest.approx(b + q * s, rel=1e-12, abs=1e-14)


def test_empty_and_nonfinite_values_pass_through():
    assert _native.confint([], [], [], 0.95) == []
    [[lo, hi]] = _native.confint([math.inf], [1.0], [5.0], 0.95)
    assert lo == math.inf and hi == math.inf


@pytest.mark.parametrize("level,text", [
    (1.0, "level must be a number strictly between 0 and 1, got 1"),
    (0.0, "level must be a number strictly between 0 and 1, got 0"),
    (float("nan"), "level must be a number strictly between 0 and 1, got NaN"),
])
def test_level_refusals(level, text):
    with pytest.raises(ValueError) as info:
        _native.confint([1.0], [0.5], [10.0], level)
    assert str(info.value) == text


def test_length_refusal_after_level_check():
    with pytest.raises(ValueError) as info:
        _native.confint([1.0, 2.0], [0.5, 0.5], [10.0, 10.0, 10.0], 0.95)
    assert str(info.value) == "beta, se and coef_df must have the same length, got 2, 2 and 3"
    with pytest.raises(ValueError, match="level"):
        _native.confint([1.0], [], [], 2.0)
