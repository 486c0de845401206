"""Arguments whose own code (__float__, __index__, __getitem__, __len__) changes or empties the
containers being converted. Conversion must hold its own references to everything it reads:
before, a value's __float__ that emptied the numeric_columns dict freed the list being read and
the interpreter died. Each case runs in its own interpreter, so a crash fails the case instead
of the whole session, and repeats its call often enough for a freed object to be reused."""

import subprocess
import sys
import textwrap
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Shared by every case: the reference fit on the unmutated data, and small hostile types.
PRELUDE = """
import sys
from veltra import _native
from conftest import fit_args

Y = [1.0, 2.0, 2.5, 4.0, 5.5]
X = [0.0, 1.0, 2.0, 3.0, 4.0]
EXPECTED = _native.fit(**fit_args())["beta"]

class Emptier:
    # A number whose conversion empties the containers it was told about.
    def __init__(self, value, *victims):
        self.value, self.victims = value, victims
    def __float__(self):
        for v in self.victims:
            v.clear()
        return self.value

class IndexEmptier:
    # The same through __index__ (no __float__): float() falls back to it.
    def __init__(self, value, *victims):
        self.value, self.victims = value, victims
    def __index__(self):
        for v in self.victims:
            v.clear()
        return int(self.value)

class Seq:
    # A sequence that is not a list: its own __len__ and __getitem__, with a hook per read.
    def __init__(self, items, on_read=lambda i: None, length=None):
        self.items, self.on_read, self.length = items, on_read, length
    def __len__(self):
        return len(self.items) if self.length is None else self.length
    def __getitem__(self, i):
        self.on_read(i)
        return self.items[i]

def refused(call, exc_type, note):
    try:
        call()
    except exc_type as e:
        assert e.__notes__ == [note], e.__notes__
    else:
        raise AssertionError("no error")
"""

CASES = {
    # The reported crash: a value's __float__ empties numeric_columns while its list is read.
    "float_empties_numeric_dict": """
        for _ in range(1000):
            d = {}
            d["y"] = [Emptier(1.0, d)] + Y[1:]
            d["x"] = list(X)
            assert _native.fit(**fit_args(numeric_columns=d))["beta"] == EXPECTED
    """,
    "index_empties_numeric_dict": """
        for _ in range(1000):
            d = {}
            d["y"] = [1.0, IndexEmptier(2.0, d)] + Y[2:]
            d["x"] = list(X)
            assert _native.fit(**fit_args(numeric_columns=d))["beta"] == EXPECTED
    """,
    # A sequence's __getitem__ empties the dict that holds it.
    "getitem_empties_numeric_dict": """
        for _ in range(1000):
            d = {}
            d["y"] = Seq(list(Y), on_read=lambda i: d.clear())
            d["x"] = list(X)
            assert _native.fit(**fit_args(numeric_columns=d))["beta"] == EXPECTED
    """,
    # The list being read is emptied or rewritten by one of its own items: the list as passed
    # is what is fitted.
    "float_empties_own_list": """
        for _ in range(1000):
            y = [1.0, 2.0] + Y[2:]
            y[0] = Emptier(1.0, y)
            assert _native.fit(**fit_args(numeric_columns={"y": y, "x": list(X)}))["beta"] == EXPECTED
    """,
    "float_rewrites_own_list": """
        class Rewriter:
            def __init__(self, lst):
                self.lst = lst
            def __float__(self):
                self.lst[:] = [object()] * 100
                return 1.0
        for _ in range(1000):
            y = [None] + Y[1:]
            y[0] = Rewriter(y)
            assert _native.fit(**fit_args(numeric_columns={"y": y, "x": list(X)}))["beta"] == EXPECTED
    """,
    # Factor columns: the codes' __getitem__ and a level-name sequence empty the factor dict.
    "getitem_empties_factor_dict": """
        numeric = {"y": Y + Y, "x": X + X}
        plain = _native.fit(**fit_args(formula="y ~ x + g", numeric_columns=numeric,
                                       factor_columns={"g": (["a", "b"], [0, 1] * 5)}))["beta"]
        for _ in range(500):
            f = {}
            f["g"] = (["a", "b"], Seq([0, 1] * 5, on_read=lambda i: f.clear()))
            f["h"] = (["u"], [0] * 10)
            got = _native.fit(**fit_args(formula="y ~ x + g", numeric_columns=numeric,
                                         factor_columns=f))["beta"]
            assert got == plain
            f = {}
            f["g"] = (Seq(["a", "b"], on_read=lambda i: f.clear()), [0, 1] * 5)
            got = _native.fit(**fit_args(formula="y ~ x + g", numeric_columns=numeric,
                                         factor_columns=f))["beta"]
            assert got == plain
    """,
    # Optional lists and the warm start: an item empties its own list mid-read.
    "float_empties_weights_and_warm_start": """
        plain = _native.fit(**fit_args(weights=[1.0] * 5, warm_start=([0.5, 1.0], [], None)))
        for _ in range(500):
            w = [1.0] * 5
            w[0] = Emptier(1.0, w)
            beta = [0.5, 1.0]
            beta[0] = Emptier(0.5, beta)
            got = _native.fit(**fit_args(weights=w, warm_start=(beta, [], None)))
            assert got["beta"] == plain["beta"]
    """,
    # confint's lists: the last one's item empties all three after the first two were read.
    "float_empties_confint_lists": """
        plain = _native.confint([1.0, 2.0], [0.5, 0.25], [10.0, 3.0], 0.9)
        for _ in range(1000):
            beta, se, df = [1.0, 2.0], [0.5, 0.25], [10.0, 3.0]
            df[0] = Emptier(10.0, beta, se, df)
            assert _native.confint(beta, se, df, 0.9) == plain
    """,
    # A stored fit whose values empty their own lists, or the mapping they came from. With the
    # lists emptied the reader reaches its end and the comparison refuses two identical models;
    # with the mapping emptied, the next key is missing. Neither touches freed memory.
    "float_empties_stored_fit": """
        def stored(victim):
            m = {"formula": "y ~ x", "family": "gaussian", "link": "identity", "loglik": -1.0,
                 "df": 4, "nobs": 3, "reml": False, "objective": "maximum_likelihood",
                 "objective_nodes": 0, "converged": True, "varcorr": [[1.0]],
                 "re_groups": [("g", ["a"])], "y": [1.0, 2.0, 4.0], "weights": None,
                 "offset": None, "dispersion_held": None,
                 "design_summary": ([3.0], [3.0], [3.0]), "rss": 0.5,
                 "coef_names": ["(Intercept)", "x"], "coef": [0.1, 1.0],
                 "vcov": [[1.0, 0.0], [0.0, 1.0]], "aliased": [False, False]}
            m["y"][0] = Emptier(1.0, m["y"], *([m] if victim == "mapping" else []))
            m["vcov"][0][0] = Emptier(1.0, m["vcov"])
            return m
        for _ in range(500):
            try:
                _native.compare_fits(stored("lists"), stored("lists"), None, None)
            except ValueError as e:
                assert str(e).startswith("the two models have the same fixed and random parts")
            else:
                raise AssertionError("no error")
            try:
                _native.compare_fits(stored("lists"), stored("mapping"), None, None)
            except ValueError as e:
                assert str(e).startswith("StoredFit.weights is missing")
                assert e.__notes__ == ["while processing 'm1'"]
            else:
                raise AssertionError("no error")
    """,
    # A sequence that is not a list answers for itself: one that shrinks while read, or whose
    # __len__ claims more than it has, ends with its own IndexError and the parameter's note,
    # never with an internal fault or an attempt to reserve sys.maxsize items.
    "sequences_that_lie_about_their_length": """
        for length in (sys.maxsize, 2**40, 6):
            refused(lambda: _native.fit(**fit_args(numeric_columns={"y": Seq(Y, length=length),
                                                                    "x": X})),
                    IndexError, "while processing 'numeric_columns'")
        shrinking = Seq(list(Y))
        shrinking.on_read = lambda i: shrinking.items.pop()
        refused(lambda: _native.formula_columns("y ~ x", Seq(["y", "x", "z"], on_read=lambda i: None, length=5)),
                IndexError, "while processing 'available'")
        refused(lambda: _native.fit(**fit_args(weights=shrinking)), IndexError,
                "while processing 'weights'")
    """,
    # A value's __float__ calls the module again, with the same hostile data, before returning.
    "reentrant_call_from_float": """
        class Reentrant:
            def __init__(self, d, depth):
                self.d, self.depth = d, depth
            def __float__(self):
                if self.depth:
                    inner = {"y": [Reentrant(self.d, self.depth - 1)] + Y[1:], "x": list(X)}
                    assert _native.fit(**fit_args(numeric_columns=inner))["beta"] == EXPECTED
                self.d.clear()
                return 1.0
        for _ in range(200):
            d = {}
            d["y"] = [Reentrant(d, 3)] + Y[1:]
            d["x"] = list(X)
            assert _native.fit(**fit_args(numeric_columns=d))["beta"] == EXPECTED
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_arguments(case):
    script = PRELUDE + textwrap.dedent(CASES[case]) + "\nprint('survived')\n"
    run = subprocess.run([sys.executable, "-c", script], cwd=HERE, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0 and run.stdout.strip().endswith("survived"), (
        f"exit {run.returncode}\n{run.stdout[-2000:]}\n{run.stderr[-4000:]}")
