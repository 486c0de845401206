"""The fault barrier: what a function body throws becomes a Python exception, and the
interpreter carries on. No call of veltra._native reaches the barrier with an internal fault on
purpose (the engine's faults are caught on the way and arrive as ValueError), so the test-only
module veltra._fault_probe, built with the tests, throws each kind of failure through the same
barrier."""

import os
import subprocess
import sys

import pytest

from veltra import _native
from conftest import fit_args

probe = pytest.importorskip("veltra._fault_probe")

NON_TEXT = "veltra kernel panicked with a non-string payload"


def _raised(call):
    try:
        call()
    except BaseException as e:  # the fault type is deliberately not an Exception
        return e
    raise AssertionError("no exception")


@pytest.mark.parametrize("call,text", [
    (lambda: probe.text_fault("broken invariant: 3 > 2"), "broken invariant: 3 > 2"),
    (lambda: probe.text_fault(""), ""),
    (lambda: probe.text_fault("é\u2211 ünïcode"), "é\u2211 ünïcode"),
    (lambda: probe.library_fault("vector::reserve"), "vector::reserve"),
    (probe.non_text_fault, NON_TEXT),
])
def test_faults_raise_the_fault_type_with_their_text(call, text):
    err = _raised(call)
    kind = type(err)
    assert kind.__name__ == "PanicException" and kind.__module__ == "veltra._native"
    assert issubclass(kind, BaseException) and not issubclass(kind, Exception)
    assert err.args == (text,)
    # one type for every fault of the process
    assert type(_raised(probe.non_text_fault)) is kind


def test_other_failures_keep_their_own_types():
    assert isinstance(_raised(probe.out_of_memory), MemoryError)
    err = _raised(lambda: probe.python_error("kept"))
    assert type(err) is KeyError and err.args == ("kept",)
    assert probe.no_fault() == "fine"


def test_interpreter_survives_faults():
    # In a separate interpreter: many faults of every kind, then ordinary work and a clean exit.
    script = """
import gc
from veltra import _fault_probe as probe, _native
from conftest import fit_args
for i in range(2000):
    for call in (lambda: probe.text_fault("f%d" % i), probe.non_text_fault, probe.out_of_memory,
                 lambda: probe.python_error("e")):
        try:
            call()
        except BaseException:
            pass
gc.collect()
print(probe.no_fault(), len(_native.fit(**fit_args())["beta"]))
"""
    run = subprocess.run([sys.executable, "-c", script], cwd=os.path.dirname(os.path.abspath(__file__)),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.split() == ["fine", "2"]
    # and in this one
    for _ in range(3):
        _raised(probe.non_text_fault)
    assert _native.fit(**fit_args())["converged"] is True
