"""The module door: registration, signatures, argument conversion and the fault barrier."""

import inspect
import random

import pytest

from veltra import _native
from conftest import fit_args

FUNCTIONS = ["fit", "formula_columns", "confint", "f_table_refusal", "compare_fits", "compare"]


def test_registration_order_and_constant():
    assert _native.__all__ == FUNCTIONS + ["MAX_NSIM"]
    assert _native.MAX_NSIM == 1000000 and type(_native.MAX_NSIM) is int
    for name in FUNCTIONS:
        assert callable(getattr(_native, name))


def test_signatures():
    params = {name: list(inspect.signature(getattr(_native, name)).parameters.values())
              for name in FUNCTIONS}
    assert [p.name for p in params["fit"]] == [
        "formula", "numeric_columns", "factor_columns", "family", "link", "wald_se", "nagq",
        "dispersion", "weights", "offset", "warm_start", "satterthwaite", "reml", "anova_test"]
    assert params["fit"][-1].default == "auto"
    assert all(p.default is inspect.Parameter.empty for p in params["fit"][:-1])
    assert [p.name for p in params["compare"]] == [
        "f0", "f1", "numeric_columns", "factor_columns", "family", "link", "nagq", "weights",
        "offset", "nsim", "seed"]
    assert [p.name for p in params["confint"]] == ["beta", "se", "coef_df", "level"]
    assert [p.name for p in params["f_table_refusal"]] == ["asked", "den_df_kind"]
    assert [p.name for p in params["compare_fits"]] == ["m0", "m1", "nsim", "seed"]
    assert [p.name for p in params["formula_columns"]] == ["formula", "available"]


@pytest.mark.parametrize("asked,kind,text", [
    ("Wald", "residual", "per-term tests on this fit are F tests on the residual df; Wald chi-squared rows are not available, so leave the test at its default."),
    ("Wald", "satterthwaite", "per-term tests on a Gaussian mixed model are F tests; Wald chi-squared rows are not available, so leave the test at its default."),
    ("LRT", "residual", "per-term tests on this fit are F tests on the residual df; likelihood-ratio rows are not available, so leave the test at its default."),
    ("LRT", "satterthwaite", "per-term tests on a Gaussian mixed model are F tests; likelihood-ratio rows are not available, so leave the test at its default."),
])
def test_f_table_refusal_texts(asked, kind, text):
    assert _native.f_table_refusal(asked, kind) == text
    assert _native.f_table_refusal(den_df_kind=kind, asked=asked) == text


@pytest.mark.parametrize("asked,kind,message", [
    ("wald", "residual", 'no refusal for test "wald"'),
    ("LRT", "Satterthwaite", 'unknown df source "Satterthwaite"'),
    ("x\"y", "nope", 'no refusal for test "x\\"y"'),  # asked is checked first, quoted
    ("Wald", "a\nb", 'unknown df source "a\\nb"'),
])
def test_f_table_refusal_refusals(asked, kind, message):
    with pytest.raises(ValueError) as info:
        _native.f_table_refusal(asked, kind)
    assert str(info.value) == message


def _refusal(call, exc_type):
    with pytest.raises(exc_type) as info:
        call()
    return info.value


@pytest.mark.parametrize("override,exc_type,param", [
    (dict(nagq=300), OverflowError, "nagq"),
    (dict(nagq=-1), OverflowError, "nagq"),
    (dict(nagq=1.0), TypeError, "nagq"),
    (dict(satterthwaite=1), TypeError, "satterthwaite"),
    (dict(reml=0), TypeError, "reml"),
    (dict(anova_test=None), TypeError, "anova_test"),
    (dict(formula=None), TypeError, "formula"),
    (dict(dispersion="1"), TypeError, "dispersion"),
    (dict(weights="1 2 3"), TypeError, "weights"),
    (dict(weights={1.0, 2.0}), TypeError, "weights"),
    (dict(offset=iter([1.0])), TypeError, "offset"),
    (dict(numeric_columns={"y": "abc"}), TypeError, "numeric_columns"),
    (dict(numeric_columns=[("y", [1.0])]), TypeError, "numeric_columns"),
    (dict(numeric_columns={1: [1.0]}), TypeError, "numeric_columns"),
    (dict(factor_columns={"g": [["a"], [0]]}), TypeError, "factor_columns"),
    (dict(factor_columns={"g": (["a"], [-1])}), OverflowError, "factor_columns"),
    (dict(factor_columns={"g": (["a"], [2**32])}), OverflowError, "factor_columns"),
    (dict(factor_columns={"g": (["a"], [0], [0])}), ValueError, "factor_columns"),
    (dict(warm_start=([1.0], [])), ValueError, "warm_start"),
    (dict(warm_start=[[1.0], [], None]), TypeError, "warm_start"),
])
def test_fit_conversion_refusals(override, exc_type, param):
    err = _refusal(lambda: _native.fit(**fit_args(**override)), exc_type)
    assert err.__notes__ == [f"while processing '{param}'"]


def test_conversion_stops_at_first_bad_parameter():
    err = _refusal(lambda: _native.fit(**fit_args(nagq=-1, satterthwaite=1)), OverflowError)
    assert err.__notes__ == ["while processing 'nagq'"]


def test_compare_conversion_refusals():
    args = dict(f0="y ~ 1", f1="y ~ x", numeric_columns={}, factor_columns={}, family="gaussian",
                link="identity", nagq=1, weights=None, offset=None, nsim=None, seed=None)
    err = _refusal(lambda: _native.compare(**{**args, "nsim": -5}), OverflowError)
    assert err.__notes__ == ["while processing 'nsim'"]
    err = _refusal(lambda: _native.compare(**{**args, "seed": 1.5}), TypeError)
    assert err.__notes__ == ["while processing 'seed'"]
    # nsim and seed are required even though None is accepted
    partial = {k: v for k, v in args.items() if k not in ("nsim", "seed")}
    with pytest.raises(TypeError, match="compare"):
        _native.compare(**partial)


@pytest.mark.parametrize("call", [
    lambda: _native.fit(),
    lambda: _native.fit(*fit_args().values(), "auto", "extra"),
    lambda: _native.fit(**fit_args(), bogus=1),
    lambda: _native.fit("y ~ x", **fit_args()),
    lambda: _native.confint([1.0], [1.0], [1.0]),
    lambda: _native.f_table_refusal("Wald", "residual", asked="Wald"),
    lambda: _native.formula_columns("y ~ x"),
])
def test_argument_count_errors_name_the_function(call):
    with pytest.raises(TypeError) as info:
        call()
    assert any(name in str(info.value) for name in FUNCTIONS)


def _stored(**overrides):
    fit = {
        "formula": "y ~ x", "family": "gaussian", "link": "identity", "loglik": -1.0, "df": 3,
        "nobs": 5, "reml": False, "objective": "least_squares", "objective_nodes": 0,
        "converged": True, "varcorr": [], "re_groups": [], "y": [1.0, 2.0], "weights": None,
        "offset": None, "dispersion_held": None, "design_summary": None, "rss": 0.5,
        "coef_names": ["(Intercept)", "x"], "coef": [0.1, 1.0], "vcov": [[1.0, 0.0], [0.0, 1.0]],
        "aliased": [False, False],
    }
    fit.update(overrides)
    return fit


def test_stored_fit_reader():
    # A mapping without one of the keys is no stored fit: a ValueError naming the key, the
    # lookup's own error as its cause (it once was the bare KeyError).
    for key in ("formula", "dispersion_held", "aliased"):
        missing = _stored()
        del missing[key]
        err = _refusal(lambda: _native.compare_fits(_stored(), missing, None, None), ValueError)
        assert str(err).startswith(f"StoredFit.{key} is missing: a stored fit holds the 22 keys")
        assert err.__notes__ == ["while processing 'm1'"]
        assert isinstance(err.__cause__, KeyError) and err.__cause__.args == (key,)
    # An object without item access keeps its own TypeError.
    _refusal(lambda: _native.compare_fits([1, 2], _stored(), None, None), TypeError)

    bad = _stored(design_summary={"counts": [], "s": [], "c": []})
    err = _refusal(lambda: _native.compare_fits(_stored(), bad, None, None), TypeError)
    assert str(err) == "failed to extract field StoredFit.design_summary"
    assert err.__notes__ == ["while processing 'm1'"]
    assert isinstance(err.__cause__, TypeError)

    err = _refusal(lambda: _native.compare_fits(_stored(df=-1), _stored(), None, None), TypeError)
    assert str(err) == "failed to extract field StoredFit.df"
    assert isinstance(err.__cause__, OverflowError)


@pytest.mark.parametrize("nsim", [0, 1000001])
def test_compare_fits_nsim_range(nsim):
    with pytest.raises(ValueError) as info:
        _native.compare_fits(_stored(), _stored(family="poisson"), nsim, None)
    assert str(info.value) == f"nsim must be a whole number from 1 to 1000000, got {nsim}"


def test_compare_fits_negative_nsim_is_a_conversion_error():
    err = _refusal(lambda: _native.compare_fits(_stored(), _stored(), -1, None), OverflowError)
    assert err.__notes__ == ["while processing 'nsim'"]


# Values of every shape the converters might meet; none may crash the interpreter.
_WILD = [None, True, 0, -1, 2**70, 1.5, float("nan"), "", "y ~ x", b"y", [], [1.0], ["a"], (),
         ([], []), ([1.0], [], None), {}, {"y": [1.0]}, {"g": (["a"], [0])}, {1, 2}, object(),
         [[1.0, 2.0]], iter([1]), range(3), {"y": [None]}, {"g": ("a", [0])}]


def test_random_arguments_never_crash():
    rng = random.Random(20261212)
    arity = {"fit": 14, "formula_columns": 2, "confint": 4, "f_table_refusal": 2,
             "compare_fits": 4, "compare": 11}
    for _ in range(3000):
        name = rng.choice(FUNCTIONS)
        n = arity[name] + rng.choice([-1, 0, 0, 0, 1])
        args = [rng.choice(_WILD) for _ in range(max(n, 0))]
        try:
            getattr(_native, name)(*args)
        except Exception:
            pass


@pytest.mark.parametrize("name", ["level\x00junk", "level\x00", "leve", "levels", "LEVEL",
                                  "level\ud800", "\x00"])
def test_keyword_names_compare_whole(name):
    # A keyword is a parameter only if it is the parameter's name exactly, byte for byte and
    # of the same length; anything else is refused as Python functions refuse it.
    with pytest.raises(TypeError) as info:
        _native.confint([1.0], [0.5], [10.0], **{name: 0.95})
    assert str(info.value) == f"confint() got an unexpected keyword argument '{name}'"


def test_keyword_with_nul_is_not_its_prefix():
    # Before, "formula\0" matched formula and was reported as a second value for it, and an
    # optional parameter named with a NUL suffix was taken silently.
    with pytest.raises(TypeError) as info:
        _native.fit(**fit_args(), **{"formula\x00": "y ~ 1"})
    assert str(info.value) == "fit() got an unexpected keyword argument 'formula\x00'"
    with pytest.raises(TypeError, match="unexpected keyword"):
        _native.fit(**fit_args(), **{"anova_test\x00x": "auto"})
