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


def test_long_transform_is_scanned_and_refusals_match_fit():
    # A 10 MB transform argument once exhausted the pattern matcher and surfaced as the
    # module's fault exception (a BaseException) from formula_columns only. It is now scanned:
    # formula_columns names the unknown column and fit refuses it with a ValueError.
    formula = "y ~ log(" + "x" * 10_000_000 + ")"
    used, missing, _ = _native.formula_columns(formula, ["y"])
    assert missing == ["x" * 10_000_000]
    with pytest.raises(ValueError):
        _native.fit(formula, {"y": [1.0, 2.0, 3.0]}, {}, "gaussian", "identity", "hessian", 1,
                    None, None, None, None, True, None)
    # A formula both refuse carries the same ValueError text from each.
    bad = "y ~ I(" + "x" * 1000 + ")"
    with pytest.raises(ValueError) as from_fit:
        _native.fit(bad, {"y": [1.0, 2.0, 3.0]}, {}, "gaussian", "identity", "hessian", 1,
                    None, None, None, None, True, None)
    with pytest.raises(ValueError) as from_columns:
        _native.formula_columns(bad, ["y"])
    assert from_columns.value.args == from_fit.value.args


# Formulas of about a megabyte, one hostile shape each. Scanning them once took time in
# proportion to the square of their length (minutes for some shapes) or overran the pattern
# matcher's stack; each must be answered, parsed or refused, without a fault. Their parse times
# are measured in bench/formula_bench.cpp (BM_ParseHostileMegabyte), not here; the timeout only
# stops a hung run, as in the suite's other subprocess tests.
MEGABYTE = 1_000_000
HOSTILE = {
    "many random terms": "y ~ x + " + "+".join(f"(1|g{i})" for i in range(MEGABYTE // 10)),
    "nested random terms": "y ~ x + " + "+".join(f"(1|(1|a{i})b{i})" for i in range(MEGABYTE // 20)),
    "many main effects": "y ~ " + "+".join(f"x{i}" for i in range(MEGABYTE // 7)),
    "minus ones": "y ~ x" + "-1" * (MEGABYTE // 2),
    "zero terms": "y ~ x" + "+0" * (MEGABYTE // 2),
    "one terms": "y ~ x" + "+1" * (MEGABYTE // 2),
    "unclosed suppressions": "y ~ x + " + "(0+" * (MEGABYTE // 3) + "x)",
    "deep parentheses": "y ~ " + "(" * (MEGABYTE // 2) + "x" + ")" * (MEGABYTE // 2),
    "long name": "y ~ " + "x" * MEGABYTE,
    "long unicode name": "y ~ " + "\u00e9" * (MEGABYTE // 2),
    "long slope list": "y ~ x + (1+" + "+".join(f"z{i}" for i in range(MEGABYTE // 7)) + "|g)",
    "long offset argument": "y ~ x + offset(" + "a" * MEGABYTE + ")",
    "two offsets": "y ~ x + " + "+".join("offset(t)" for _ in range(MEGABYTE // 10)),
}


@pytest.mark.parametrize("shape", sorted(HOSTILE))
def test_megabyte_formulas_are_answered(shape):
    import subprocess
    import sys
    code = (
        "import sys\n"
        "from veltra import _native\n"
        "try:\n"
        "    _native.formula_columns(sys.stdin.read(), ['y', 'x'])\n"
        "except ValueError:\n"
        "    pass\n"
    )
    done = subprocess.run([sys.executable, "-c", code], input=HOSTILE[shape], text=True,
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr
