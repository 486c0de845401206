"""formula_columns: what a formula reads, from one parse, and formula errors as ValueError."""

import pytest

from veltra import _native

CBIND = "cbind(s, f) ~ log(dose) + (1|site) + offset(log(t))"


@pytest.mark.parametrize("formula,available,expected", [
    (CBIND, ["s", "f", "dose", "site", "t"],
     (["dose", "f", "s", "site", "t"], [], ["s", "f", "t"])),
    (CBIND, ["s", "f", "dose", "site"],
     (["dose", "f", "s", "site"], ["t"], ["s", "f"])),
    ("y ~ x + (1|a:b)", ["y", "x", "a"], (["a", "x", "y"], ["b"], ["y"])),
    ("y ~ x*z + (1 + x|g)", ["y", "x", "z", "g"], (["g", "x", "y", "z"], [], ["y"])),
    ("y ~ x", [], ([], ["y", "x"], [])),
])
def test_columns(formula, available, expected):
    assert _native.formula_columns(formula, available) == expected


def test_accepts_tuple_of_names():
    used, missing, numeric_only = _native.formula_columns("y ~ x", ("x", "y"))
    assert (used, missing, numeric_only) == (["x", "y"], [], ["y"])


@pytest.mark.parametrize("formula,message", [
    ("y ~ x +", "formula syntax error at position 6: the formula ends with '+': a term is missing after it"),
    ("", "formula is empty"),
    ("y ~", "formula is empty"),
])
def test_parse_errors_raise_value_error(formula, message):
    with pytest.raises(ValueError) as info:
        _native.formula_columns(formula, ["y", "x"])
    assert message in str(info.value)


def test_conversion_notes():
    with pytest.raises(TypeError) as info:
        _native.formula_columns("y ~ x", "xy")
    assert info.value.__notes__ == ["while processing 'available'"]


def test_fault_while_scanning_is_the_value_error_fit_raises():
    # A 10 MB transform argument is more than the pattern matcher will scan: the parser's
    # internal fault must reach Python as the same ValueError from both functions, never as
    # the module's fault exception (a BaseException).
    formula = "y ~ log(" + "x" * 10_000_000 + ")"
    with pytest.raises(ValueError) as from_fit:
        _native.fit(formula, {"y": [1.0, 2.0, 3.0]}, {}, "gaussian", "identity", "hessian", 1,
                    None, None, None, None, True, None)
    with pytest.raises(ValueError) as from_columns:
        _native.formula_columns(formula, ["y"])
    assert str(from_columns.value) == str(from_fit.value)
    assert from_columns.value.args == from_fit.value.args
