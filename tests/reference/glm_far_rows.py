"""A GLM's negative log-likelihood (unit dispersion, constants dropped) with its first and second
derivatives in the linear predictor, row by row, in numpy's long double (a 64-bit mantissa and
exponents to 1e4932, so e^1000 and e^-1000 are numbers) with formulas that stay exact in the
tails: a row offset to -1000 or +300 contributes its true terms, not clamped ones. The probit
link's tails use scipy's log_ndtr in doubles (its ratios are exact there to about 1e-10).

Used by tests/reference/glm_far_offset_scan.py to find the scan's optima and by the tests to
measure a fit against them (objective and balance of the scores at the fit's coefficients)."""
import numpy as np
from scipy import special

LD = np.longdouble


def rows(family, link, y, e, theta=None):
    """(objective, d/deta, d2/deta2) per row; +inf objective where the mean leaves the family's
    range (an inverse link's eta <= 0) or an exponential link's linear predictor is past +-2000."""
    y = np.asarray(y, dtype=LD)
    e = np.asarray(e, dtype=LD)
    with np.errstate(all="ignore"):
        if family == "gaussian":
            f, d1, d2 = (y - e) ** 2 / 2, e - y, np.ones_like(e)
        elif family == "binomial" and link == "logit":
            m = 1 / (1 + np.exp(-e))
            f, d1, d2 = np.logaddexp(LD(0), e) - y * e, m - y, m * (1 - m)
        elif family == "binomial" and link == "probit":
            t = np.asarray(e, dtype=float)
            # phi(t)/Phi(t) = sqrt(2/pi) / erfcx(-t/sqrt 2) without cancellation in the lower
            # tail (a difference of two numbers of -t^2/2 loses t^2 eps there); in the upper
            # tail phi(t) itself, Phi(t) being 1.
            def ratio(t):
                return np.where(t < 0, np.sqrt(2 / np.pi) / special.erfcx(-t / np.sqrt(2)),
                                np.exp(-t ** 2 / 2 - 0.5 * np.log(2 * np.pi) - special.log_ndtr(t)))
            la, lb = ratio(t), ratio(-t)
            yd = np.asarray(y, dtype=float)
            f = -(yd * special.log_ndtr(t) + (1 - yd) * special.log_ndtr(-t))
            d1 = -(yd * la - (1 - yd) * lb)
            d2 = yd * la * (t + la) + (1 - yd) * lb * (-t + lb)
            f, d1, d2 = LD(1) * f, LD(1) * d1, LD(1) * d2
        elif family == "binomial":
            u = np.exp(e)
            em = np.expm1(u)
            # ln(1 - e^-u) and its derivatives; below eta = -30, u is under 1e-13 and
            # ln(1 - e^-u) = eta - u/2 to the last digit.
            # Above eta = 3, u/(e^u - 1) and its derivative in eta are u e^-u and
            # u e^-u (1 - u) to within e^-u, without forming e^u (past the range at eta = 9.4).
            small, big = e < -30, e > 3
            logmu = np.where(small, e - u / 2, np.log(-np.expm1(-u)))
            a = np.where(small, 1 - u / 2, np.where(big, u * np.exp(-u), u / em))
            da = np.where(small, -u / 2, np.where(big, u * np.exp(-u) * (1 - u),
                                                  u * (em - u * np.exp(u)) / em ** 2))
            f = -(y * logmu - (1 - y) * u)
            d1 = -(y * a - (1 - y) * u)
            d2 = -(y * da - (1 - y) * u)
        elif family == "poisson":
            f, d1, d2 = np.exp(e) - y * e, np.exp(e) - y, np.exp(e)
        elif family == "negativebinomial":
            th = LD(theta)
            L = np.logaddexp(e, np.log(th))
            m = np.exp(e)
            lg = special.gammaln(np.asarray(y + th, dtype=float)) - special.gammaln(float(th))
            # y (e - L) and the score without the difference of y and (y + theta) mu / (mu +
            # theta): at y = 1e100 both are 1e100-sized numbers whose difference is the row's
            # whole score.
            f = -(LD(1) * lg - y * np.log1p(th * np.exp(-e)) + th * (np.log(th) - L))
            d1, d2 = -th * (y - m) / (m + th), (y + th) * m * th / (m + th) ** 2
        elif family == "gamma" and link == "log":
            r = y * np.exp(-e)
            f, d1, d2 = r + e, 1 - r, r
        elif family == "gamma":
            f, d1, d2 = y * e - np.log(e), y - 1 / e, 1 / e ** 2
            f = np.where(e > 0, f, np.inf)
        elif link == "log":
            q = np.exp(-e)
            gq = y * q - 1
            f, d1, d2 = gq ** 2 / (2 * y), -gq * q, 2 * y * q ** 2 - q
        else:
            f = (y * e - 2 * np.sqrt(e) + 1 / y) / 2
            d1, d2 = (y - 1 / np.sqrt(e)) / 2, e ** LD(-1.5) / 4
            f = np.where(e > 0, f, np.inf)
        if link in ("log", "cloglog"):
            f = np.where(np.abs(e) > 2000, np.inf, f)
    return f, d1, d2


def objective(family, link, X, y, off, b, theta=None):
    """The objective, its gradient and Hessian in the coefficients, and the balance of the
    scores: each column's |sum of terms| over the sum of the terms' sizes."""
    X = np.asarray(X, dtype=LD)
    e = X @ np.asarray(b, dtype=LD) + np.asarray(off, dtype=LD)
    f, d1, d2 = rows(family, link, y, e, theta)
    total = np.sum(f)
    if not np.isfinite(total):
        return np.inf, None, None, np.inf
    g = X.T @ d1
    H = (X * d2[:, None]).T @ X
    size = np.abs(X).T @ np.abs(d1)
    bal = np.max(np.where(size > 0, np.abs(g) / np.where(size > 0, size, 1), 0))
    return total, g, H, bal


def value(family, link, X, y, off, b, theta=None):
    e = np.asarray(X, dtype=LD) @ np.asarray(b, dtype=LD) + np.asarray(off, dtype=LD)
    return np.sum(rows(family, link, y, e, theta)[0])


def resolved_balance(family, link, X, y, off, b, theta=None):
    """The balance of the scores beyond what the doubles can resolve: each column's |sum of
    terms|, less what moving every row's eta by its rounding changes it (2^-44 of the sizes of
    the terms eta is formed from, times the row's curvature), over the sum of the terms' sizes.
    A level whose rows run to e^699 has scores of 1e-304 that no double coefficient balances
    against a row at eta 1: the nearest one moves that row's score by 1e-16."""
    X = np.asarray(X, dtype=LD)
    b = np.asarray(b, dtype=LD)
    off = np.asarray(off, dtype=LD)
    f, d1, d2 = rows(family, link, y, X @ b + off, theta)
    if not np.isfinite(np.sum(f)):
        return np.inf
    g = X.T @ d1
    size = np.abs(X).T @ np.abs(d1)
    allow = np.abs(X).T @ (np.abs(d2) * LD(2.0) ** -44 * (np.abs(X) @ np.abs(b) + np.abs(off)))
    excess = np.maximum(np.abs(g) - allow, 0)
    return np.max(np.where(size > 0, excess / np.where(size > 0, size, 1), 0))
