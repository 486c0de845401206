// The two kinds of step of BOBYQA: the trust-region step in the box (TRSBOX) and the step that
// improves the geometry of the interpolation points (ALTMOV), after Powell's description.
#include <algorithm>
#include <cmath>

#include "optim/bobyqa.h"

namespace veltra::optim::bobyqa {

namespace {
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}  // namespace

// Approximately minimises the model over {|d| <= delta} intersected with the box, from xopt.
// Truncated conjugate gradients on the free variables; a variable that reaches a bound is fixed
// there and the iteration restarts. When the trust-region boundary is reached, the step is
// improved by rotations on the boundary within the plane of d and the reduced gradient.
// Writes d_, xnew_ = xopt + d (on the bounds exactly where fixed) and gnew_ (the model gradient
// at xnew); returns |d|^2. crvmin: the least curvature seen along a full CG step, 0 when the
// boundary was reached, -1 when neither.
double Solver::trsbox(double delta, double& crvmin) {
  const std::size_t n = n_;
  std::size_t nact = 0;
  for (std::size_t i = 0; i < n; ++i) {
    xbdi_[i] = 0;
    if (xopt_[i] <= sl_[i] && gopt_[i] >= 0.0) {
      xbdi_[i] = -1;
    } else if (xopt_[i] >= su_[i] && gopt_[i] <= 0.0) {
      xbdi_[i] = 1;
    }
    if (xbdi_[i] != 0) ++nact;
    d_[i] = 0.0;
    gnew_[i] = gopt_[i];
  }
  double delsq = delta * delta;
  double qred = 0.0, beta = 0.0, gredsq = 0.0, ggsav = 0.0;
  crvmin = -1.0;
  std::size_t iterc = 0, itermax = 0;
  bool on_boundary = false;

  // Conjugate gradients. The number of iterations is bounded by itermax between restarts and
  // by the number of variables that can become fixed.
  for (;;) {
    double stepsq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (xbdi_[i] != 0) {
        s_[i] = 0.0;
      } else {
        s_[i] = beta == 0.0 ? -gnew_[i] : beta * s_[i] - gnew_[i];
      }
      stepsq += s_[i] * s_[i];
    }
    if (!(stepsq > 0.0)) break;
    if (beta == 0.0) {
      gredsq = stepsq;
      itermax = iterc + n - nact;
    }
    if (gredsq * delsq <= 1e-4 * qred * qred) break;
    hess_times(s_, hs_);
    double resid = delsq, ds = 0.0, shs = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (xbdi_[i] != 0) continue;
      resid -= d_[i] * d_[i];
      ds += s_[i] * d_[i];
      shs += s_[i] * hs_[i];
    }
    if (resid <= 0.0) {
      on_boundary = true;
      break;
    }
    // Distance along s to the trust-region boundary, written to avoid cancellation.
    const double root = std::sqrt(stepsq * resid + ds * ds);
    const double blen = ds < 0.0 ? (root - ds) / stepsq : resid / (root + ds);
    double stplen = blen;
    if (shs > 0.0) stplen = std::min(blen, gredsq / shs);
    std::size_t iact = kNone;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] == 0.0) continue;
      const double xsum = xopt_[i] + d_[i];
      const double t = s_[i] > 0.0 ? (su_[i] - xsum) / s_[i] : (sl_[i] - xsum) / s_[i];
      if (t < stplen) {
        stplen = t;
        iact = i;
      }
    }
    double sdec = 0.0;
    if (stplen > 0.0) {
      ++iterc;
      const double curv = shs / stepsq;
      if (iact == kNone && curv > 0.0) {
        crvmin = crvmin == -1.0 ? curv : std::min(crvmin, curv);
      }
      ggsav = gredsq;
      gredsq = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        gnew_[i] += stplen * hs_[i];
        if (xbdi_[i] == 0) gredsq += gnew_[i] * gnew_[i];
        d_[i] += stplen * s_[i];
      }
      sdec = std::max(stplen * (ggsav - 0.5 * stplen * shs), 0.0);
      qred += sdec;
    }
    if (iact != kNone) {
      // A bound is reached: fix the variable there and restart the conjugate gradients.
      ++nact;
      xbdi_[iact] = s_[iact] < 0.0 ? -1 : 1;
      delsq -= d_[iact] * d_[iact];
      if (delsq <= 0.0) {
        on_boundary = true;
        break;
      }
      beta = 0.0;
      continue;
    }
    if (stplen < blen) {
      if (iterc >= itermax || sdec <= 0.01 * qred) break;
      beta = gredsq / ggsav;
      continue;
    }
    on_boundary = true;
    break;
  }

  if (on_boundary) {
    crvmin = 0.0;
    // Each pass starts from the current d and reduced gradient; a pass ends when a variable
    // reaches a bound (it is fixed and the pass restarts) or when the reduction stalls.
    const std::size_t max_passes = 2 * n + 2;
    std::size_t iterations = 0;
    bool again = true;
    for (std::size_t pass = 0; again && pass < max_passes; ++pass) {
      again = false;
      if (nact + 1 >= n) break;
      double dredsq = 0.0, dredg = 0.0;
      gredsq = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (xbdi_[i] == 0) {
          dredsq += d_[i] * d_[i];
          dredg += d_[i] * gnew_[i];
          gredsq += gnew_[i] * gnew_[i];
          s_[i] = d_[i];
        } else {
          s_[i] = 0.0;
        }
      }
      hess_times(s_, hred_);  // H times the free part of d
      while (++iterations <= 100 * (n + 1)) {
        double temp = gredsq * dredsq - dredg * dredg;
        if (temp <= 1e-4 * qred * qred) break;
        temp = std::sqrt(temp);
        // s: in the plane of d and the reduced gradient, orthogonal to d, |s| = |d|.
        for (std::size_t i = 0; i < n; ++i) {
          s_[i] = xbdi_[i] == 0 ? (dredg * d_[i] - dredsq * gnew_[i]) / temp : 0.0;
        }
        const double sredg = -temp;
        // The largest tan(theta/2) before d cos(theta) + s sin(theta) leaves the box.
        double angbd = 1.0;
        std::size_t iact = kNone;
        signed char xsav = 0;
        bool fixed_one = false;
        for (std::size_t i = 0; i < n && !fixed_one; ++i) {
          if (xbdi_[i] != 0) continue;
          const double tempa = xopt_[i] + d_[i] - sl_[i];
          const double tempb = su_[i] - xopt_[i] - d_[i];
          if (tempa <= 0.0 || tempb <= 0.0) {
            ++nact;
            xbdi_[i] = tempa <= 0.0 ? -1 : 1;
            fixed_one = true;
            break;
          }
          const double ssq = d_[i] * d_[i] + s_[i] * s_[i];
          double t = ssq - (xopt_[i] - sl_[i]) * (xopt_[i] - sl_[i]);
          if (t > 0.0) {
            t = std::sqrt(t) - s_[i];
            if (angbd * t > tempa) {
              angbd = tempa / t;
              iact = i;
              xsav = -1;
            }
          }
          t = ssq - (su_[i] - xopt_[i]) * (su_[i] - xopt_[i]);
          if (t > 0.0) {
            t = std::sqrt(t) + s_[i];
            if (angbd * t > tempb) {
              angbd = tempb / t;
              iact = i;
              xsav = 1;
            }
          }
        }
        if (fixed_one) {
          again = true;
          break;
        }
        hess_times(s_, hs_);
        double shs = 0.0, dhs = 0.0, dhd = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          if (xbdi_[i] != 0) continue;
          shs += s_[i] * hs_[i];
          dhs += d_[i] * hs_[i];
          dhd += d_[i] * hred_[i];
        }
        // Model reduction as a function of t = tan(theta/2), sampled on a grid over (0, angbd]
        // and refined by a parabola through the best sample and its neighbours:
        //   red(t) = sin(theta) (t dredg - sredg - sin(theta)/2 (shs + t (t dhd - 2 dhs))).
        auto reduction = [&](double t) {
          const double sth = (t + t) / (1.0 + t * t);
          return sth * (t * dredg - sredg - 0.5 * sth * (shs + t * (t * dhd - dhs - dhs)));
        };
        const int iu = static_cast<int>(17.0 * angbd + 3.1);
        double redmax = 0.0, redsav = 0.0, rdprev = 0.0, rdnext = 0.0;
        int isav = 0;
        for (int i = 1; i <= iu; ++i) {
          const double rednew = reduction(angbd * i / iu);
          if (rednew > redmax) {
            redmax = rednew;
            isav = i;
            rdprev = redsav;
          } else if (i == isav + 1) {
            rdnext = rednew;
          }
          redsav = rednew;
        }
        if (isav == 0) break;
        double angt = angbd * isav / iu;
        if (isav < iu) {
          const double den = redmax + redmax - rdprev - rdnext;
          if (den > 0.0) angt = angbd * (isav + 0.5 * (rdnext - rdprev) / den) / iu;
        }
        const double cth = (1.0 - angt * angt) / (1.0 + angt * angt);
        const double sth = (angt + angt) / (1.0 + angt * angt);
        const double sdec = reduction(angt);
        if (!(sdec > 0.0)) break;
        dredg = 0.0;
        gredsq = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          gnew_[i] += (cth - 1.0) * hred_[i] + sth * hs_[i];
          if (xbdi_[i] == 0) {
            d_[i] = cth * d_[i] + sth * s_[i];
            dredg += d_[i] * gnew_[i];
            gredsq += gnew_[i] * gnew_[i];
          }
          hred_[i] = cth * hred_[i] + sth * hs_[i];
        }
        qred += sdec;
        if (iact != kNone && isav == iu) {
          ++nact;
          xbdi_[iact] = xsav;
          again = true;
          break;
        }
        if (sdec <= 0.01 * qred) break;
      }
    }
  }

  double dsq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double x = std::max(std::min(xopt_[i] + d_[i], su_[i]), sl_[i]);
    if (xbdi_[i] == -1) x = sl_[i];
    if (xbdi_[i] == 1) x = su_[i];
    xnew_[i] = x;
    d_[i] = x - xopt_[i];
    dsq += d_[i] * d_[i];
  }
  return dsq;
}

// A step from xopt, of length at most adelt and inside the box, that makes the Lagrange
// function of point knew large in modulus, so that replacing point knew keeps the updating
// formula's denominator well away from zero. Two candidates: xnew_, the best point on the lines
// through xopt and the other interpolation points; xalt_, a Cauchy-like step along the
// projected gradient of +-(Lagrange function). alpha: the diagonal entry of Omega for knew;
// cauchy: the square of the Lagrange value predicted at xalt_.
void Solver::altmov(std::size_t knew, double adelt, double& alpha, double& cauchy) {
  const std::size_t n = n_, npt = npt_;
  std::fill(hcol_.begin(), hcol_.end(), 0.0);
  for (std::size_t c = 0; c < nptm_; ++c) {
    const double t = zmat(knew, c);
    for (std::size_t k = 0; k < npt; ++k) hcol_[k] += t * zmat(k, c);
  }
  alpha = hcol_[knew];
  const double ha = 0.5 * alpha;
  // Gradient of the Lagrange function at xopt.
  for (std::size_t i = 0; i < n; ++i) glag_[i] = bmat(knew, i);
  for (std::size_t k = 0; k < npt; ++k) {
    double t = 0.0;
    for (std::size_t j = 0; j < n; ++j) t += xpt(k, j) * xopt_[j];
    t *= hcol_[k];
    for (std::size_t i = 0; i < n; ++i) glag_[i] += t * xpt(k, i);
  }

  // Lines through xopt and y_k: along xopt + s (y_k - xopt) the Lagrange function is
  // s (1 - s) l'(0) for k != knew and s l'(0) + s^2 (1 - l'(0)) for k = knew.
  double presav = 0.0, stpsav = 0.0;
  std::size_t ksav = kNone;
  long ibdsav = 0;  // 0: no bound; -(i+1): lower bound i; i+1: upper bound i
  for (std::size_t k = 0; k < npt; ++k) {
    if (k == kopt_) continue;
    double dderiv = 0.0, distsq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = xpt(k, i) - xopt_[i];
      dderiv += glag_[i] * t;
      distsq += t * t;
    }
    double subd = adelt / std::sqrt(distsq);
    double slbd = -subd;
    long ilbd = 0, iubd = 0;
    const double sumin = std::min(1.0, subd);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = xpt(k, i) - xopt_[i];
      const long id = static_cast<long>(i) + 1;
      if (t > 0.0) {
        if (slbd * t < sl_[i] - xopt_[i]) {
          slbd = (sl_[i] - xopt_[i]) / t;
          ilbd = -id;
        }
        if (subd * t > su_[i] - xopt_[i]) {
          subd = std::max(sumin, (su_[i] - xopt_[i]) / t);
          iubd = id;
        }
      } else if (t < 0.0) {
        if (slbd * t > su_[i] - xopt_[i]) {
          slbd = (su_[i] - xopt_[i]) / t;
          ilbd = id;
        }
        if (subd * t < sl_[i] - xopt_[i]) {
          subd = std::max(sumin, (sl_[i] - xopt_[i]) / t);
          iubd = -id;
        }
      }
    }
    double step, vlag;
    long isbd;
    if (k == knew) {
      const double diff = dderiv - 1.0;
      step = slbd;
      vlag = slbd * (dderiv - slbd * diff);
      isbd = ilbd;
      const double temp = subd * (dderiv - subd * diff);
      if (std::abs(temp) > std::abs(vlag)) {
        step = subd;
        vlag = temp;
        isbd = iubd;
      }
      const double tempd = 0.5 * dderiv;
      const double tempa = tempd - diff * slbd, tempb = tempd - diff * subd;
      if (tempa * tempb < 0.0) {
        const double t = tempd * tempd / diff;
        if (std::abs(t) > std::abs(vlag)) {
          step = tempd / diff;
          vlag = t;
          isbd = 0;
        }
      }
    } else {
      step = slbd;
      vlag = slbd * (1.0 - slbd);
      isbd = ilbd;
      const double temp = subd * (1.0 - subd);
      if (std::abs(temp) > std::abs(vlag)) {
        step = subd;
        vlag = temp;
        isbd = iubd;
      }
      if (subd > 0.5 && std::abs(vlag) < 0.25) {
        step = 0.5;
        vlag = 0.25;
        isbd = 0;
      }
      vlag *= dderiv;
    }
    // Predicted denominator: tau^2 + alpha beta with beta estimated from the step length.
    const double temp = step * (1.0 - step) * distsq;
    const double predsq = vlag * vlag * (vlag * vlag + ha * temp * temp);
    if (predsq > presav) {
      presav = predsq;
      ksav = k;
      stpsav = step;
      ibdsav = isbd;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double t = ksav == kNone ? xopt_[i] : xopt_[i] + stpsav * (xpt(ksav, i) - xopt_[i]);
    xnew_[i] = std::max(sl_[i], std::min(su_[i], t));
  }
  if (ibdsav < 0) xnew_[static_cast<std::size_t>(-ibdsav - 1)] = sl_[static_cast<std::size_t>(-ibdsav - 1)];
  if (ibdsav > 0) xnew_[static_cast<std::size_t>(ibdsav - 1)] = su_[static_cast<std::size_t>(ibdsav - 1)];

  // Cauchy-like steps for +l and -l: along the negative projected gradient, with variables that
  // would cross a bound fixed on it, scaled to length adelt, then shortened to the maximiser of
  // the quadratic along the step when that lies inside.
  const double big = adelt + adelt;
  double csave = 0.0;
  for (int sign_pass = 0; sign_pass < 2; ++sign_pass) {
    double wfixsq = 0.0, ggfree = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      wstep_[i] = 0.0;
      xbdi_[i] = 0;
      const double tempa = std::min(xopt_[i] - sl_[i], glag_[i]);
      const double tempb = std::max(xopt_[i] - su_[i], glag_[i]);
      if (tempa > 0.0 || tempb < 0.0) {
        xbdi_[i] = 1;  // free to move along -glag
        wstep_[i] = big;
        ggfree += glag_[i] * glag_[i];
      }
    }
    if (ggfree == 0.0) {
      cauchy = 0.0;
    } else {
      double step = 0.0;
      for (;;) {
        const double temp = adelt * adelt - wfixsq;
        if (!(temp > 0.0)) break;
        const double wsqsav = wfixsq;
        step = std::sqrt(temp / ggfree);
        ggfree = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          if (xbdi_[i] != 1) continue;
          const double t = xopt_[i] - step * glag_[i];
          if (t <= sl_[i]) {
            xbdi_[i] = 2;
            wstep_[i] = sl_[i] - xopt_[i];
            wfixsq += wstep_[i] * wstep_[i];
          } else if (t >= su_[i]) {
            xbdi_[i] = 2;
            wstep_[i] = su_[i] - xopt_[i];
            wfixsq += wstep_[i] * wstep_[i];
          } else {
            ggfree += glag_[i] * glag_[i];
          }
        }
        if (!(wfixsq > wsqsav && ggfree > 0.0)) break;
      }
      double gw = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (xbdi_[i] == 1) {
          wstep_[i] = -step * glag_[i];
          xalt_[i] = std::max(sl_[i], std::min(su_[i], xopt_[i] + wstep_[i]));
        } else if (xbdi_[i] == 0) {
          xalt_[i] = xopt_[i];
        } else {
          xalt_[i] = glag_[i] > 0.0 ? sl_[i] : su_[i];
        }
        gw += glag_[i] * wstep_[i];
      }
      double curv = 0.0;
      for (std::size_t k = 0; k < npt; ++k) {
        double t = 0.0;
        for (std::size_t j = 0; j < n; ++j) t += xpt(k, j) * wstep_[j];
        curv += hcol_[k] * t * t;
      }
      if (sign_pass == 1) curv = -curv;
      if (curv > -gw && curv < -(1.0 + std::sqrt(2.0)) * gw) {
        const double scale = -gw / curv;
        for (std::size_t i = 0; i < n; ++i) {
          xalt_[i] = std::max(sl_[i], std::min(su_[i], xopt_[i] + scale * wstep_[i]));
        }
        cauchy = (0.5 * gw * scale) * (0.5 * gw * scale);
      } else {
        cauchy = (gw + 0.5 * curv) * (gw + 0.5 * curv);
      }
    }
    if (sign_pass == 0) {
      for (std::size_t i = 0; i < n; ++i) glag_[i] = -glag_[i];
      std::copy(xalt_.begin(), xalt_.end(), xsav_.begin());
      csave = cauchy;
    }
  }
  if (csave > cauchy) {
    std::copy(xsav_.begin(), xsav_.end(), xalt_.begin());
    cauchy = csave;
  }
}

}  // namespace veltra::optim::bobyqa
