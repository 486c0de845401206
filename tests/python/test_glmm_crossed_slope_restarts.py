"""Crossed random slopes on a binary response whose fit settles with a variance at 0: the
restarts further out, from the look's point and inward all come back to the settled point, so
with two groupings of random slopes they run only from an interior optimum. The fit keeps its
point at the cost of the fit itself (9bf1731: 1,182 evaluations; restarting from the point with
the variance at 0, 6,280 to the same log-likelihood, -4.043759933470)."""
import pytest

from veltra import _native

Y = [1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0]
X = [-0.6727114301917697, 0.9837713387650895, 0.0009460355928437662, 0.9964793865808687,
     0.05569618241067508, -0.2762332418636903, -1.0269794318436365, -1.9809612594998216,
     0.5518503891564172, 1.259387527806688, 0.22247102477427813, 1.9422768240870127,
     0.25315262334827704, -1.5311040510746623, -1.419882798965497, 1.4059861885855165,
     -1.9600151454148598, -0.3186180487186127, 1.3465359200127802, -0.93224004257619]
B = [99, 76, 70, 31, 5, 61, 76, 58, 55, 75, 11, 23, 53, 97, 44, 49, 67, 88, 57, 42]


def test_crossed_slopes_settled_with_a_variance_at_0_keep_their_point():
    factors = {"a": ([f"a{k}" for k in range(20)], list(range(20))),
               "b": ([f"b{k}" for k in range(100)], B)}
    r = _native.fit("y ~ x + (1 + x|a) + (1 + x|b)", {"y": [float(v) for v in Y], "x": X},
                    factors, "binomial", "cloglog", "hessian", 1, None, None, None, None, False,
                    None)
    assert r["converged"] is True and r["boundary"] == "at_boundary"
    assert r["loglik"] == pytest.approx(-4.043759933470, abs=1e-6)
    assert r["n_eval"] <= 1500
