"""The weighted LMM's REML criterion in 50-digit arithmetic, for the weights_lmm1/lmmslope lines of
the two-builds comparison: evaluated at each build's reported variance parameters and at lme4's, then
polished by Newton steps from the best of them; at the polished optimum the estimates, their SEs and
Satterthwaite df. Rows have residual variance sigma^2 / w_i; the random effects of group j are
sigma * Lambda u_j with u_j ~ N(0, I), Lambda lower triangular with entries theta (column-major).
Usage: python weights_lmm_lines_mp.py FITS_9bf1731.json FITS_main.json weights_lmm_lines_R.txt > OUT"""
import json, sys
import mpmath as mp

mp.mp.dps = 50
old, new = (json.load(open(f)) for f in sys.argv[1:3])
rtxt = open(sys.argv[3]).read().split("LINE ")[1:]
rtheta = {}
for blk in rtxt:
    lines = blk.splitlines()
    for ln in lines:
        if ln.startswith("R theta "):
            rtheta[lines[0].strip()] = [mp.mpf(v) for v in ln.split()[2:]]


def theta_of(fit):
    vc = fit["varcorr"][0]; s2 = mp.mpf(fit["dispersion"])
    if len(vc) == 1:
        return [mp.sqrt(mp.mpf(vc[0]) / s2)]
    v0, c, v1 = (mp.mpf(v) / s2 for v in vc)        # variance, covariance, variance
    l11 = mp.sqrt(v0); l21 = c / l11
    return [l11, l21, mp.sqrt(max(mp.mpf(0), v1 - l21 ** 2))]


class Line:
    def __init__(self, des):
        num, fac = des["num"], des["fac"]
        self.y = [mp.mpf(v) for v in num["y"]]; self.x = [mp.mpf(v) for v in num["x"]]
        self.w = [mp.mpf(v) for v in des["weights"]]
        self.g = fac["g"][1]; self.slope = "1 + x" in des["formula"]
        self.n = len(self.y); self.p = 2
        self.groups = {}
        for i, gi in enumerate(self.g):
            self.groups.setdefault(gi, []).append(i)

    def lam(self, th):
        if not self.slope:
            return mp.matrix([[th[0]]])
        return mp.matrix([[th[0], 0], [th[1], th[2]]])

    def parts(self, th):
        """log|V0|, X'V0^-1 X, X'V0^-1 y, y'V0^-1 y with V0 = W^-1 + Z Lambda Lambda' Z' (per group)."""
        L = self.lam(th); S = L * L.T
        logdet = mp.mpf(0); XtVX = mp.zeros(2, 2); XtVy = mp.zeros(2, 1); ytVy = mp.mpf(0)
        for rows in self.groups.values():
            m = len(rows)
            Z = mp.matrix([[1, self.x[i]] if self.slope else [1] for i in rows])
            V = Z * S * Z.T
            for a in range(m):
                V[a, a] += 1 / self.w[rows[a]]
            Vi = mp.inverse(V); logdet += mp.log(mp.det(V))
            X = mp.matrix([[1, self.x[i]] for i in rows]); y = mp.matrix([self.y[i] for i in rows])
            XtVX += X.T * Vi * X; XtVy += X.T * Vi * y; ytVy += (y.T * Vi * y)[0]
        return logdet, XtVX, XtVy, ytVy

    def gls(self, th):
        logdet, A, b, yy = self.parts(th)
        beta = mp.lu_solve(A, b)
        rss = yy - (b.T * beta)[0]
        return logdet, A, beta, rss

    def reml_loglik(self, th):
        """Profiled REML log-likelihood (sigma^2 = r'V0^-1 r / (n - p))."""
        logdet, A, beta, rss = self.gls(th)
        k = self.n - self.p
        s2 = rss / k
        return -(k * (1 + mp.log(2 * mp.pi * s2)) + logdet + mp.log(mp.det(A))) / 2

    def full_loglik(self, th, sigma):
        logdet, A, beta, rss = self.gls(th)
        k = self.n - self.p
        return -(k * mp.log(2 * mp.pi * sigma ** 2) + rss / sigma ** 2 + logdet + mp.log(mp.det(A))) / 2

    def vcov(self, th, sigma):
        logdet, A, beta, rss = self.gls(th)
        return sigma ** 2 * mp.inverse(A)


def grad_hess(f, x):
    k = len(x); g = [None] * k; H = mp.zeros(k, k)
    for i in range(k):
        o = [0] * k; o[i] = 1
        g[i] = mp.diff(lambda *a: f(list(a)), x, tuple(o))
        for j in range(i, k):
            o = [0] * k; o[i] += 1; o[j] += 1
            H[i, j] = H[j, i] = mp.diff(lambda *a: f(list(a)), x, tuple(o))
    return mp.matrix(g), H


def polish(line, th, fixed_zero=()):
    """Newton on the profiled REML criterion over the free entries of theta."""
    free = [i for i in range(len(th)) if i not in fixed_zero]
    th = [mp.mpf(v) if i in free else mp.mpf(0) for i, v in enumerate(th)]

    def f(sub):
        t = list(th)
        for i, v in zip(free, sub):
            t[i] = v
        return line.reml_loglik(t)
    x = [th[i] for i in free]
    for _ in range(30):
        g, H = grad_hess(f, x)
        step = mp.lu_solve(H, -g)
        f0 = f(x); lam = mp.mpf(1)
        while lam > mp.mpf(2) ** -30:
            xn = [x[i] + lam * step[i] for i in range(len(x))]
            if f(xn) >= f0 - mp.mpf(10) ** -40:
                break
            lam /= 2
        x = xn
        if mp.norm(g) < mp.mpf(10) ** -30 or max(abs(lam * s) for s in step) < mp.mpf(10) ** -28:
            break
    for i, v in zip(free, x):
        th[i] = v
    g, H = grad_hess(f, x)
    return th, g, H


def satterthwaite(line, th):
    """df of each coefficient: 2 v^2 / (grad v' A grad v), v = var(beta_i) as a function of (theta, sigma),
    A = 2 H^-1 the asymptotic covariance of (theta, sigma) from the REML deviance's Hessian."""
    logdet, A, beta, rss = line.gls(th)
    sigma = mp.sqrt(rss / (line.n - line.p))
    par = list(th) + [sigma]
    dev = lambda q: -2 * line.full_loglik(q[:-1], q[-1])
    _, H = grad_hess(dev, par)
    Acov = 2 * mp.inverse(H)
    out = []
    for c in range(line.p):
        v = lambda q: line.vcov(q[:-1], q[-1])[c, c]
        gv = mp.matrix([mp.diff(lambda *a: v(list(a)), par, tuple(1 if j == i else 0 for j in range(len(par))))
                        for i in range(len(par))])
        out.append(2 * v(par) ** 2 / (gv.T * Acov * gv)[0])
    return out


def s(v, d=17):
    return mp.nstr(v, d)


for did in old:
    if not did.startswith("weights_"):
        continue
    line = Line(old[did]["design"])
    pts = {"9bf1731": theta_of(old[did]["fit"]), "main": theta_of(new[did]["fit"]), "lme4": rtheta[did]}
    print("LINE", did)
    vals = {}
    for k, th in pts.items():
        vals[k] = line.reml_loglik(th)
        rep = {"9bf1731": old, "main": new}.get(k)
        extra = f" reported {rep[did]['fit']['loglik']!r}" if rep else ""
        print(f"  reml_loglik_at_{k} {s(vals[k], 20)} theta {[s(t, 12) for t in th]}{extra}")
    best = max(vals, key=lambda k: vals[k])
    zero = (2,) if line.slope and min(abs(pts[k][2]) for k in pts) < 1e-6 else ()
    th, g, H = polish(line, pts[best], zero)
    top = line.reml_loglik(th)
    logdet, A, beta, rss = line.gls(th)
    sigma2 = rss / (line.n - line.p)
    se = [mp.sqrt(sigma2 * mp.inverse(A)[i, i]) for i in range(2)]
    print(f"  polished_from {best} fixed_zero {list(zero)} reml_loglik {s(top, 20)} theta {[s(t, 15) for t in th]}"
          f" grad_norm {s(mp.norm(g), 3)} hessian_eigs {[s(e, 6) for e in mp.eigsy(H)[0]]}")
    print(f"  optimum beta {[s(b) for b in beta]} se {[s(v) for v in se]} sigma2 {s(sigma2)}")
    if not zero:
        print(f"  optimum satterthwaite_df {[s(v, 12) for v in satterthwaite(line, th)]}")
    for k in ("9bf1731", "main"):
        f = (old if k == "9bf1731" else new)[did]["fit"]
        print(f"  {k} shortfall {s(top - vals[k], 6)} loglik_err {s(mp.mpf(f['loglik']) - top, 6)}"
              f" beta_err {[s(mp.mpf(b) - beta[i], 4) for i, b in enumerate(f['beta'])]}"
              f" se_relerr {[s(mp.mpf(v) / se[i] - 1, 4) for i, v in enumerate(f['se'])]}"
              f" df {[s(mp.mpf(v), 10) for v in f['coef_df']]}")
    sys.stdout.flush()
