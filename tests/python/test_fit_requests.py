"""Refusals of a fit request, before any engine runs, reach Python as ValueError with their text."""

import math

import pytest

from veltra import _native
from conftest import fit_args

Y = [1.0, 2.0, 2.5, 4.0]
X = [0.0, 1.0, 2.0, 4.0]
AB = (["a", "b"], [0, 1, 0, 1])


def refusal(**overrides):
    overrides.setdefault("numeric_columns", {"y": Y, "x": X})
    with pytest.raises(ValueError) as info:
        _native.fit(**fit_args(**overrides))
    return str(info.value)


@pytest.mark.parametrize("overrides,text", [
    (dict(anova_test="lrt"), 'anova_test must be "auto", "Wald" or "LRT", got "lrt"'),
    (dict(family="Poisson"), 'unknown family "Poisson"'),
    (dict(family="poisson", link="identity"), 'unsupported poisson link "identity"'),
    (dict(family="binomial", link="log"), 'unsupported binomial link "log"'),
    (dict(family="gamma", link="sqrt"), 'unsupported gamma link "sqrt"'),
    (dict(family="negativebinomial", link="identity"), 'unsupported negativebinomial link "identity"'),
    (dict(family="inversegaussian", link="inverse"), 'unsupported inversegaussian link "inverse"'),
    (dict(dispersion=0.0), "dispersion must be a finite number > 0, got 0"),
    (dict(dispersion=-0.0), "dispersion must be a finite number > 0, got -0"),
    (dict(dispersion=math.nan), "dispersion must be a finite number > 0, got NaN"),
    (dict(dispersion=math.inf), "dispersion must be a finite number > 0, got inf"),
    (dict(numeric_columns={"b": [1.0] * 4, "a": [1.0] * 3}),
     'columns have mismatched lengths ("a": 3, "b": 4); all columns must have the same length'),
    # the code check runs before the length check
    (dict(numeric_columns={"y": Y, "x": X[:3]}, factor_columns={"f": (["a", "b"], [0, 2, 0, 1])}),
     'factor column "f": code 2 is out of range for 2 levels'),
    # a level named twice would make two design columns of one name (R's factor() refuses it)
    (dict(formula="y ~ f", factor_columns={"f": (["a", "b", "b"], [0, 1, 2, 0])}),
     'factor column "f": level "b" appears more than once in its level list'),
    (dict(formula="y ~ x + (1 | g)", factor_columns={"g": (["g1", "g2", "g1"], [0, 1, 2, 0])}),
     'factor column "g": level "g1" appears more than once in its level list'),
    (dict(formula="y ~ z"), "unknown column: z"),
    (dict(formula="y ~ log(f)", factor_columns={"f": AB}), "column 'f' is not numeric"),
    (dict(formula="f ~ x", factor_columns={"f": AB}), "response column 'f' is not numeric"),
    (dict(formula="y ~ 0"), "the fixed design has no columns: '- 1' / '0 +' with no fixed-effect term"),
    (dict(formula="y ~ f", factor_columns={"f": (["a"], [0, 0, 0, 0])}),
     "column 'f': contrasts can be applied only to factors with 2 or more levels"),
    (dict(formula="y ~ log(x)"), "term 'log(x)' is not finite at row 0"),
    (dict(formula="cbind(y, x) ~ 1"), "cbind(successes, failures) needs family = binomial"),
    (dict(wald_se="Hessian"), 'unsupported wald_se "Hessian"'),
    (dict(formula="y ~ x + (z|g)", numeric_columns={"y": Y, "x": X, "z": [1.0, 0.0, 1.0, 0.0]},
          factor_columns={"g": AB}),
     "random-slope variable 'z' is not a numeric fixed term in the design"),
    (dict(formula="y ~ x + (1|g)", numeric_columns={"y": Y, "x": X, "g": [1.5, 2.0, 1.0, 2.0]}),
     "column 'g' is not a factor or a column of whole numbers (grouping variable)"),
    (dict(formula="y ~ x +"), "formula syntax error at position 6: the formula ends with '+': a term is missing after it"),
    (dict(warm_start=([1.0, 2.0, 3.0], [], None)),
     "warm-start beta has 3 entries but the model has 2 fixed-effect coefficients; give 2, or none to cold-start beta"),
    (dict(warm_start=([], [1.0], None)),
     "warm-start theta has 1 entries but the model has 0 random-effect Cholesky entries; give 0, or none to cold-start theta"),
    (dict(warm_start=([], [], 0.0)), "warm-start dispersion must be a finite number > 0, got 0"),
    (dict(formula="cbind(y, x) ~ 1", family="binomial", link="logit", weights=[1.0] * 4),
     "weights given both as a cbind() response and as the weights= argument; use one"),
    (dict(formula="y ~ x + offset(x)", offset=[0.0] * 4),
     "offset given both as an offset() formula term and as the offset= argument; use one"),
])
def test_refusal_texts(overrides, text):
    assert refusal(**overrides) == text


def test_checks_run_in_order():
    # anova_test before family before dispersion before the table
    assert refusal(anova_test="x", family="nope").startswith("anova_test")
    assert refusal(family="nope", dispersion=0.0).startswith("unknown family")
    assert refusal(dispersion=0.0, numeric_columns={"a": [1.0], "b": []}).startswith("dispersion")


def test_gaussian_ignores_the_link_word():
    d = _native.fit(**fit_args(link="logit"))
    assert d["objective"] == "least_squares"


def test_no_columns_is_an_empty_table():
    assert refusal(numeric_columns={}) == "unknown column: y"


def test_downgrade_warnings():
    d = _native.fit(**fit_args(nagq=5))
    assert d["agq_warning"] == (
        "nagq=5 (adaptive quadrature) applies only to binomial/Poisson/negative-binomial/Gamma "
        "mixed models with a single grouping factor and at most 3 random effects per group; "
        "fitting with Laplace (nagq=1)")
    assert d["reml_warning"] is None
    assert _native.fit(**fit_args())["agq_warning"] is None
