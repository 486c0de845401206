// The iteration of BOBYQA and the call around it: argument checks,
// the start point, restarts and the result.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "optim/bobyqa.h"

namespace veltra::optim::bobyqa {

namespace {

constexpr double kBoundLimit = std::numeric_limits<double>::max() / 4;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The start point is moved into the box and away from its bounds, so that every first step of
// length rhobeg stays feasible: within rhobeg/2 of a bound it goes onto the bound, otherwise
// within rhobeg it goes to distance rhobeg.
void shift_start(std::span<const double> x, std::span<const double> lower,
                 std::span<const double> upper, double rhobeg, std::span<double> out) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = std::min(std::max(x[i], lower[i]), upper[i]);
    if (v <= lower[i] + 0.5 * rhobeg) {
      v = lower[i];
    } else if (v < lower[i] + rhobeg) {
      v = lower[i] + rhobeg;
    }
    if (v >= upper[i] - 0.5 * rhobeg) {
      v = upper[i];
    } else if (v > upper[i] - rhobeg) {
      v = upper[i] - rhobeg;
    }
    out[i] = v;
  }
}

}  // namespace

Result Solver::minimize(EvalRef eval, std::span<double> x, std::span<const double> lower,
                        std::span<const double> upper) {
  Result result;  // status 5, value NaN, 0 evaluations
  const std::size_t n = n_;
  if (x.size() != n || lower.size() != n || upper.size() != n) return result;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) || std::isnan(lower[i]) || std::isnan(upper[i])) return result;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double lo = std::clamp(lower[i], -kBoundLimit, kBoundLimit);
    const double up = std::clamp(upper[i], -kBoundLimit, kBoundLimit);
    if (!(lo <= up) || up - lo < 2.0 * config_.rhobeg) return result;
  }
  for (std::size_t i = 0; i < n; ++i) {
    lower_[i] = std::clamp(lower[i], -kBoundLimit, kBoundLimit);
    upper_[i] = std::clamp(upper[i], -kBoundLimit, kBoundLimit);
  }

  eval_ = &eval;
  nf_ = 0;
  stop_requested_ = false;
  rebuilds_ = 0;
  have_best_ = false;
  best_f_ = 0.0;
  shift_start(x, lower_, upper_, config_.rhobeg, start_x_);
  std::optional<double> f_start;
  std::uint64_t restarts = 0;
  Status status;
  for (;;) {
    may_interrupt_ = config_.restart && restarts < config_.restart->max_restarts;
    if (may_interrupt_) {
      const double remaining = static_cast<double>(config_.maxfun - nf_);
      interrupt_at_ = nf_ + static_cast<std::uint64_t>(std::ceil(config_.restart->budget_fraction * remaining));
    }
    bool interrupted = false;
    status = run(start_x_, f_start, interrupted);
    if (!interrupted) break;
    ++restarts;
    shift_start(best_x_, lower_, upper_, config_.rhobeg, start_x_);
    f_start.reset();
    if (std::equal(start_x_.begin(), start_x_.end(), best_x_.begin())) f_start = best_f_;
  }
  eval_ = nullptr;
  std::copy(best_x_.begin(), best_x_.end(), x.begin());
  result.f = best_f_;
  result.evaluations = nf_;
  result.status = status;
  return result;
}

// One run from `start` with radius rhobeg, until rho has come down to rhoend or another stop.
// `interrupted` is set when the restart policy ends the run early.
Status Solver::run(std::span<const double> start, std::optional<double> f_start,
                   bool& interrupted) {
  const std::size_t n = n_, npt = npt_;
  const double rhoend = config_.rhoend;
  for (std::size_t i = 0; i < n; ++i) {
    xbase_[i] = start[i];
    sl_[i] = lower_[i] - start[i];
    su_[i] = upper_[i] - start[i];
  }
  Status stop = Status::Converged;
  double rho = config_.rhobeg;
  if (!build_model(rho, f_start, rho, stop)) return stop;
  const bool use_alternative =
      !(config_.fully_quadratic && npt == (n + 1) * (n + 2) / 2);
  const bool decrease_stop = config_.rel_decrease_tol || config_.abs_decrease_tol;

  enum class Next { TrustRegion, Geometry, Prepare, Evaluate, FarPoints, ReduceRho, Rescue };
  double delta = rho;
  int ntrits = 0;  // trust-region steps since the last change of rho; 0 geometry; -1 short step
  std::uint64_t nfsav = nf_, nresc = nf_;
  double diffa = 0.0, diffb = 0.0, diffc = 0.0, ratio = 1.0;
  double dnorm = 0.0, dsq = 0.0, crvmin = 0.0, distsq = 0.0, adelt = 0.0;
  double alpha = 0.0, cauchy = 0.0, beta = 0.0, denom = 0.0;
  std::size_t knew = kNone, itest = 0;
  std::size_t reductions = 0;
  double f_at_reduction = fval_[kopt_];

  // Choose the point to drop for a trust-region step: the largest denominator, weighted by the
  // distance from `centre` so that far points go first. False when every denominator is tiny
  // compared with the Lagrange values (the inverse has lost its accuracy).
  auto choose_knew = [&](std::span<const double> centre, bool skip_kopt) {
    const double delsq = delta * delta;
    double scaden = 0.0, biglsq = 0.0;
    std::size_t best = kNone;
    double best_den = 0.0;
    for (std::size_t k = 0; k < npt; ++k) {
      if (skip_kopt && k == kopt_) continue;
      double hdiag = 0.0;
      for (std::size_t c = 0; c < nptm_; ++c) hdiag += zmat(k, c) * zmat(k, c);
      const double den = beta * hdiag + vlag_[k] * vlag_[k];
      double dist = 0.0;
      for (std::size_t j = 0; j < n; ++j) dist += (xpt(k, j) - centre[j]) * (xpt(k, j) - centre[j]);
      const double weight = std::max(1.0, (dist / delsq) * (dist / delsq));
      if (weight * den > scaden) {
        scaden = weight * den;
        best = k;
        best_den = den;
      }
      biglsq = std::max(biglsq, weight * vlag_[k] * vlag_[k]);
    }
    if (best == kNone || scaden <= 0.5 * biglsq) return false;
    knew = best;
    denom = best_den;
    return true;
  };

  Next next = Next::TrustRegion;
  for (;;) {
    switch (next) {
      case Next::TrustRegion: {
        if (!model_finite()) return Status::Degenerate;
        dsq = trsbox(delta, crvmin);
        dnorm = std::min(delta, std::sqrt(dsq));
        if (dnorm < 0.5 * rho) {
          // A short step: reduce rho when the model's recent errors are small and no variable
          // can gain from a step of length rho; otherwise improve the geometry first.
          ntrits = -1;
          distsq = (10.0 * rho) * (10.0 * rho);
          next = Next::FarPoints;
          if (nf_ <= nfsav + 2) break;
          const double errbig = std::max({diffa, diffb, diffc});
          const double frhosq = 0.125 * rho * rho;
          if (crvmin > 0.0 && errbig > frhosq * crvmin) break;
          const double bdtol = errbig / rho;
          bool improve = false;
          for (std::size_t j = 0; j < n && !improve; ++j) {
            double bdtest = bdtol;
            if (xnew_[j] == sl_[j]) bdtest = gnew_[j];
            if (xnew_[j] == su_[j]) bdtest = -gnew_[j];
            if (bdtest < bdtol) {
              double curv = hq(j, j);
              for (std::size_t k = 0; k < npt; ++k) curv += pq_[k] * xpt(k, j) * xpt(k, j);
              bdtest += 0.5 * curv * rho;
              if (bdtest < bdtol) improve = true;
            }
          }
          next = improve ? Next::FarPoints : Next::ReduceRho;
          break;
        }
        ++ntrits;
        if (dsq <= 1e-3 * xoptsq_) shift_base();
        next = Next::Prepare;
        break;
      }

      case Next::Geometry: {
        if (adelt * adelt <= 1e-3 * xoptsq_) shift_base();
        altmov(knew, adelt, alpha, cauchy);
        for (std::size_t i = 0; i < n; ++i) d_[i] = xnew_[i] - xopt_[i];
        next = Next::Prepare;
        break;
      }

      case Next::Prepare: {
        beta = vlag_and_beta();
        if (ntrits == 0) {
          denom = vlag_[knew] * vlag_[knew] + alpha * beta;
          if (denom < cauchy && cauchy > 0.0) {
            std::copy(xalt_.begin(), xalt_.end(), xnew_.begin());
            for (std::size_t i = 0; i < n; ++i) d_[i] = xnew_[i] - xopt_[i];
            cauchy = 0.0;
            break;  // Prepare again with the alternative step
          }
          next = denom <= 0.5 * vlag_[knew] * vlag_[knew] ? Next::Rescue : Next::Evaluate;
        } else {
          next = choose_knew(xopt_, true) ? Next::Evaluate : Next::Rescue;
        }
        break;
      }

      case Next::Rescue: {
        // The updating formula's denominator has been lost to rounding: rebuild the
        // interpolation set around the best point, once per evaluation since the last rebuild.
        if (nf_ <= nresc) return Status::Degenerate;
        for (std::size_t i = 0; i < n; ++i) {
          double v = xbase_[i] + xopt_[i];
          if (xopt_[i] == sl_[i]) v = lower_[i];
          if (xopt_[i] == su_[i]) v = upper_[i];
          v = std::min(std::max(v, lower_[i]), upper_[i]);
          xbase_[i] = v;
          sl_[i] = lower_[i] - v;
          su_[i] = upper_[i] - v;
        }
        ++rebuilds_;
        if (!build_model(rho, fval_[kopt_], rho, stop)) return stop;
        delta = std::max(delta, rho);
        nresc = nf_;
        nfsav = nf_;
        itest = 0;
        next = Next::TrustRegion;
        break;
      }

      case Next::Evaluate: {
        const bool finite_step =
            std::all_of(xnew_.begin(), xnew_.end(), [](double v) { return std::isfinite(v); });
        double f;
        if (!evaluate_rel(xnew_, rho, f, stop)) return stop;
        if (!finite_step) return Status::Degenerate;
        // The restart policy interrupts a run as soon as it has spent its share of the budget.
        if (may_interrupt_ && nf_ >= interrupt_at_ && config_.maxfun - nf_ > npt) {
          interrupted = true;
          return Status::Converged;
        }
        if (ntrits == -1) return Status::Converged;  // the last evaluation, at the short step
        const double fopt = fval_[kopt_];
        const double vquad = model_step_value();
        const double diff = f - fopt - vquad;
        diffc = diffb;
        diffb = diffa;
        diffa = std::abs(diff);
        if (dnorm > rho) nfsav = nf_;
        if (ntrits > 0) {
          if (!(vquad < 0.0)) return Status::Degenerate;  // the step failed to reduce the model
          ratio = (f - fopt) / vquad;
          if (ratio <= 0.1) {
            delta = std::min(0.5 * delta, dnorm);
          } else if (ratio <= 0.7) {
            delta = std::max(0.5 * delta, dnorm);
          } else {
            delta = std::max(0.5 * delta, dnorm + dnorm);
          }
          if (delta <= 1.5 * rho) delta = rho;
          if (f < fopt) {
            // xnew becomes the best point: the point to drop is chosen around it.
            const std::size_t ksav = knew;
            const double densav = denom;
            if (!choose_knew(xnew_, false)) {
              knew = ksav;
              denom = densav;
            }
          }
        }
        update_inverse(knew, beta, denom);
        update_model(knew, f, diff);
        if (f < fopt) {
          kopt_ = knew;
          for (std::size_t i = 0; i < n; ++i) xopt_[i] = xnew_[i];
          xoptsq_ = std::inner_product(xopt_.begin(), xopt_.end(), xopt_.begin(), 0.0);
          hess_times(d_, wstep_);
          for (std::size_t i = 0; i < n; ++i) gopt_[i] += wstep_[i];
        }
        if (ntrits > 0 && use_alternative) try_alternative_model(itest);
        if (ntrits == 0 || f <= fopt + 0.1 * vquad) {
          next = Next::TrustRegion;
          break;
        }
        distsq = std::max((2.0 * delta) * (2.0 * delta), (10.0 * rho) * (10.0 * rho));
        next = Next::FarPoints;
        break;
      }

      case Next::FarPoints: {
        // The point farthest from xopt beyond sqrt(distsq) is moved by a geometry step.
        knew = kNone;
        for (std::size_t k = 0; k < npt; ++k) {
          double sum = 0.0;
          for (std::size_t j = 0; j < n; ++j) sum += (xpt(k, j) - xopt_[j]) * (xpt(k, j) - xopt_[j]);
          if (sum > distsq) {
            knew = k;
            distsq = sum;
          }
        }
        if (knew != kNone) {
          const double dist = std::sqrt(distsq);
          if (ntrits == -1) {
            delta = std::min(0.1 * delta, 0.5 * dist);
            if (delta <= 1.5 * rho) delta = rho;
          }
          ntrits = 0;
          adelt = std::max(std::min(0.1 * dist, delta), rho);
          next = Next::Geometry;
        } else if (ntrits == -1) {
          next = Next::ReduceRho;
        } else if (ratio > 0.0 || std::max(delta, dnorm) > rho) {
          next = Next::TrustRegion;
        } else {
          next = Next::ReduceRho;
        }
        break;
      }

      case Next::ReduceRho: {
        if (rho > rhoend) {
          const double fopt = fval_[kopt_];
          if (decrease_stop) {
            const double tol = config_.abs_decrease_tol.value_or(0.0) +
                               config_.rel_decrease_tol.value_or(0.0) * std::max(std::abs(fopt), 1.0);
            if (reductions > 0 && f_at_reduction - fopt <= tol) return Status::DecreaseStop;
            f_at_reduction = fopt;
          }
          ++reductions;
          delta = 0.5 * rho;
          const double r = rho / rhoend;
          if (r <= 16.0) {
            rho = rhoend;
          } else if (r <= 250.0) {
            rho = std::sqrt(r) * rhoend;
          } else {
            rho = 0.1 * rho;
          }
          delta = std::max(delta, rho);
          ntrits = 0;
          nfsav = nf_;
          next = Next::TrustRegion;
          break;
        }
        if (ntrits == -1) {
          next = Next::Evaluate;
          break;
        }
        if (may_interrupt_ && nf_ >= interrupt_at_ && config_.maxfun - nf_ > npt) {
          interrupted = true;
        }
        return Status::Converged;
      }
    }
  }
}

// Checks the block equations of H W = I that involve only the stored parts of H (the row and
// column of the constant term are not stored): X Omega = 0; sum_k Xi1 = 0 and Y Xi1' = I;
// A Omega + Y' Xi1 - I and A Xi1' + Y' Upsilon1 have constant columns. Each error is relative to
// the sum of the magnitudes of its terms (at least 1).
double Solver::inverse_residual() const {
  const std::size_t n = n_, npt = npt_;
  double worst = 0.0;
  auto note = [&](double err, double scale) { worst = std::max(worst, std::abs(err) / std::max(scale, 1.0)); };
  auto a_entry = [&](std::size_t i, std::size_t j) {
    double t = 0.0;
    for (std::size_t l = 0; l < n; ++l) t += xpt(i, l) * xpt(j, l);
    return 0.5 * t * t;
  };
  auto omega = [&](std::size_t i, std::size_t j) {
    double t = 0.0;
    for (std::size_t c = 0; c < nptm_; ++c) t += zmat(i, c) * zmat(j, c);
    return t;
  };
  // A column h over the points: sum_k h_k = 0 and sum_k xpt(k, l) h_k = 1 for l == unit, else 0.
  auto column = [&](auto h, std::size_t unit) {
    double s = 0.0, sc = 0.0;
    for (std::size_t k = 0; k < npt; ++k) {
      s += h(k);
      sc += std::abs(h(k));
    }
    note(s, sc);
    for (std::size_t l = 0; l < n; ++l) {
      s = 0.0;
      sc = 0.0;
      for (std::size_t k = 0; k < npt; ++k) {
        s += xpt(k, l) * h(k);
        sc += std::abs(xpt(k, l) * h(k));
      }
      note(s - (l == unit ? 1.0 : 0.0), sc);
    }
  };
  // X Omega = 0 (no unit column), then the Xi1 conditions (Y Xi1' = I).
  for (std::size_t j = 0; j < npt; ++j) column([&](std::size_t k) { return omega(k, j); }, n);
  for (std::size_t i = 0; i < n; ++i) column([&](std::size_t k) { return bmat(k, i); }, i);
  // Constant columns of A Omega + Y' Xi1 - I (npt columns) and A Xi1' + Y' Upsilon1 (n columns).
  for (std::size_t j = 0; j < npt + n; ++j) {
    double first = 0.0, first_sc = 0.0;
    for (std::size_t i = 0; i < npt; ++i) {
      double s = 0.0, sc = 0.0;
      for (std::size_t k = 0; k < npt; ++k) {
        const double h = j < npt ? omega(k, j) : bmat(k, j - npt);
        s += a_entry(i, k) * h;
        sc += std::abs(a_entry(i, k) * h);
      }
      for (std::size_t l = 0; l < n; ++l) {
        const double h = j < npt ? bmat(j, l) : bmat(npt + l, j - npt);
        s += xpt(i, l) * h;
        sc += std::abs(xpt(i, l) * h);
      }
      if (j < npt && i == j) s -= 1.0;
      if (i == 0) {
        first = s;
        first_sc = sc;
      } else {
        note(s - first, sc + first_sc);
      }
    }
  }
  return worst;
}

}  // namespace veltra::optim::bobyqa
