"""The small-group binary cloglog GLMM of the sg_cloglog_43 line: its marginal log-likelihood at each
build's point and maximised from several starts, three ways: 5-node adaptive Gauss-Hermite centred on
each group's mode and scaled by the observed curvature there; the same scaled by the expected
information (the way glmer's PIRLS weights do for a non-canonical link; checks against glmer's
deviance function in weights_lmm_lines_R.txt); and the integral itself (adaptive quadrature, and 40-node adaptive Gauss-Hermite).
Usage: python sg_cloglog_lines.py FITS_9bf1731.json FITS_main.json > sg_cloglog_lines.txt"""
import json, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
from scipy.optimize import minimize
from scipy.integrate import quad

old, new = (json.load(open(f)) for f in sys.argv[1:3])
ID = "sg_cloglog_43"
des = new[ID]["design"]
y = np.array(des["num"]["y"]); x = np.array(des["num"]["x"]); g = np.array(des["fac"]["g"][1])
groups = [np.flatnonzero(g == j) for j in range(g.max() + 1)]
z5, w5 = np.polynomial.hermite_e.hermegauss(5); w5 = w5 / w5.sum()


def logp(eta, yy):
    m = np.exp(eta)
    return np.where(yy > 0, np.log(-np.expm1(-m)), -m)


def h_parts(u, e0, yy, s):
    """h(u) = sum log p(y | e0 + s u) - u^2/2, its derivative and the observed and expected curvature."""
    eta = e0 + s * u; m = np.exp(eta); mu = -np.expm1(-m)
    h = logp(eta, yy).sum() - u * u / 2
    # d log p / d eta = (y - mu) m exp(-m) / (mu (1 - mu)) ; expected information m^2 exp(-m) / mu
    d1 = np.where(yy > 0, m * np.exp(-m) / mu, -m)
    d2 = np.where(yy > 0, m * np.exp(-m) / mu * (1 - m - m * np.exp(-m) / mu), -m)
    fisher = m * m * np.exp(-m) / mu
    return h, s * d1.sum() - u, -(s * s * d2.sum()) + 1, s * s * fisher.sum() + 1


def agq_loglik(sigma, beta, curvature="observed", nodes=(z5, w5)):
    z, w = nodes; tot = 0.0
    for rows in groups:
        e0 = beta[0] + beta[1] * x[rows]; yy = y[rows]; u = 0.0
        for _ in range(100):
            h, d1, Ho, He = h_parts(u, e0, yy, sigma)
            step = d1 / Ho; u += step
            if abs(step) < 1e-14:
                break
        h, d1, Ho, He = h_parts(u, e0, yy, sigma)
        H = Ho if curvature == "observed" else He
        vals = [h_parts(u + zk / np.sqrt(H), e0, yy, sigma)[0] + zk * zk / 2 for zk in z]
        a = max(vals)
        tot += a + np.log(np.dot(w, np.exp(np.array(vals) - a))) - 0.5 * np.log(H)
    return tot


def exact_loglik(sigma, beta):
    tot = 0.0
    for rows in groups:
        e0 = beta[0] + beta[1] * x[rows]; yy = y[rows]
        f = lambda u: np.exp(logp(e0 + sigma * u, yy).sum() - u * u / 2)
        v = sum(quad(f, a, b, epsabs=0, epsrel=1e-13, limit=200)[0] for a, b in ((-np.inf, -3), (-3, 0), (0, 3), (3, np.inf)))
        tot += np.log(v / np.sqrt(2 * np.pi))
    return tot


GH40 = np.polynomial.hermite_e.hermegauss(40); GH40 = (GH40[0], GH40[1] / GH40[1].sum())
crit = {"agq5_observed": lambda p: agq_loglik(p[0], p[1:], "observed"),
        "agq5_expected": lambda p: agq_loglik(p[0], p[1:], "expected"),
        "integral_agq40": lambda p: agq_loglik(p[0], p[1:], "observed", GH40)}
pts = {}
for name, d in (("9bf1731", old), ("main", new)):
    f = d[ID]["fit"]
    pts[name] = np.array([np.sqrt(f["varcorr"][0][0])] + f["beta"])
    print(f"{name} point sd,beta {pts[name].tolist()} reported_loglik {f['loglik']!r} se {f['se']}")
for name, p in pts.items():
    print(f"at {name}: " + " ".join(f"{k} {c(p):.10f}" for k, c in crit.items())
          + f" integral_quad {exact_loglik(p[0], p[1:]):.10f}")
for k, c in crit.items():
    best = None
    for s0 in (0.5, 2.0, 4.5, 9.0):
        for p0 in [np.array([s0, 0.0, 0.0])] + [pts[n].copy() for n in pts]:
            p0 = p0.copy(); p0[0] = s0
            r = minimize(lambda p: -c([abs(p[0])] + list(p[1:])), p0, method="Nelder-Mead",
                         options=dict(xatol=1e-10, fatol=1e-13, maxiter=20000, maxfev=40000))
            r = minimize(lambda p: -c([abs(p[0])] + list(p[1:])), r.x, method="Nelder-Mead",
                         options=dict(xatol=1e-11, fatol=1e-14, maxiter=20000, maxfev=40000))
            print(f"  {k} start sd {s0} -> loglik {-r.fun:.10f} sd {abs(r.x[0]):.8f} beta {r.x[1]:.8f} {r.x[2]:.8f}")
            if best is None or -r.fun > best[0]:
                best = (-r.fun, r.x)
    # the profile in sd: does the criterion keep rising as the variance grows?
    prof = []
    for sd in (1.0, 2.0, 3.0, 4.5, 6.0, 9.0, 15.0, 30.0, 100.0):
        r = minimize(lambda b: -c([sd] + list(b)), best[1][1:], method="Nelder-Mead",
                     options=dict(xatol=1e-10, fatol=1e-13))
        prof.append(f"{sd}:{-r.fun:.6f}")
    print(f"MAX {k} loglik {best[0]:.10f} sd {abs(best[1][0]):.8f} beta {best[1][1]:.8f} {best[1][2]:.8f}"
          f" profile_in_sd {' '.join(prof)}")
    sys.stdout.flush()
