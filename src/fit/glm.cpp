#include "fit/glm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "family/likelihood.h"
#include "fault.h"
#include "fit/assembly.h"
#include "fit/weight_scale.h"
#include "message/format.h"

namespace veltra::fit::glm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLeastShare = 0x1p-1000;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

linalg::MutMatView mut(Eigen::MatrixXd& m, std::size_t rows, std::size_t cols) {
  return linalg::MutMatView::col_major(m.data(), rows, cols, static_cast<std::size_t>(m.rows()));
}

std::optional<std::span<const double>> opt_span(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return std::span<const double>(*v);
}

// The weights' power of two (`weight_scale::power_of_two`); 1 without weights.
double weight_power(std::optional<std::span<const double>> w, std::size_t n) {
  return w ? weight_scale::power_of_two(*w, n) : 1.0;
}

// Why an IRLS fit that stopped without an optimum stopped, where the data or the iteration say
// it: a complementary
// log-log success row offset near -700, a response whose reciprocal (Gamma, inverse link) or
// reciprocal square (inverse Gaussian, inverse-squared link) lies outside [1e-75, 1e75], the
// range of the linear predictor in which mu^4 and the working weights stay within the doubles,
// a last step cut back at the exponential's clamps (`clamped`, glm::IrlsOutcome), a deviance
// that settled off the balance of the scores (`unbalanced`), working weights too far apart for
// X'WX to have a factor (`no_factor`), the iterations running out, or a step that could not be
// formed. Nothing for a start that could not be evaluated (the caller
// says so).
std::optional<std::string> stop_reason(spec::Family family, std::span<const double> y,
                                       std::optional<std::span<const double>> w,
                                       std::optional<std::span<const double>> offset,
                                       std::size_t rows, bool clamped, double clamps_ahead,
                                       bool unbalanced, bool no_factor, bool running,
                                       std::uint32_t iterations) {
  const std::uint8_t link = family.link_code();
  if (offset && family.tag == spec::FamilyTag::Binomial &&
      family.link == static_cast<std::uint8_t>(spec::BinomialLink::Cloglog)) {
    // The link's exponential is held to eta >= -700, where a row with successes changes the
    // model: its mean e^eta is the doubles' least there.
    for (std::size_t i = 0; i < rows; ++i) {
      if (y[i] > 0.0 && (*offset)[i] < -600.0) {
        return message::format(
            "a row with successes has its offset at {}, near or past -700, where the "
            "complementary log-log link's exponential is clamped",
            (*offset)[i]);
      }
    }
  }
  const bool gamma_inverse = family.tag == spec::FamilyTag::Gamma && link != 0;
  const bool ig_inverse_squared = family.tag == spec::FamilyTag::InverseGaussian && link != 1;
  if (gamma_inverse || ig_inverse_squared) {
    double low = kInf;
    double high = -kInf;
    for (std::size_t i = 0; i < rows; ++i) {
      if (!(y[i] > 0.0)) continue;
      // ln of the linear predictor that fits the row, 1/y or 1/y^2, without forming it.
      const double e = (gamma_inverse ? -1.0 : -2.0) * std::log(y[i]);
      low = std::min(low, e);
      high = std::max(high, e);
    }
    const double lo_bound = std::log(1e-75);
    const double hi_bound = std::log(1e75);
    if (low < lo_bound || high > hi_bound) {
      return message::format(
          "the response's scale puts the linear predictor outside the doubles' reach of the "
          "{} link: {} reaches 1e{}, outside [1e-75, 1e75], where mu^4 and the working "
          "weights leave the doubles; a response in other units fits",
          gamma_inverse ? "inverse" : "inverse-squared", gamma_inverse ? "1/y" : "1/y^2",
          static_cast<long long>(std::round((low < lo_bound ? low : high) / std::log(10.0))));
    }
  }
  const bool exp_clamp =
      family.tag == spec::FamilyTag::Poisson || family.tag == spec::FamilyTag::NegativeBinomial ||
      (family.tag == spec::FamilyTag::Gamma && !gamma_inverse) ||
      (family.tag == spec::FamilyTag::InverseGaussian && !ig_inverse_squared) ||
      (family.tag == spec::FamilyTag::Binomial &&
       family.link == static_cast<std::uint8_t>(spec::BinomialLink::Cloglog));
  if (clamped && exp_clamp) {
    // The links whose exponential is held to eta in [-700, 700]. Said as what happened: the
    // optimum may lie beyond the clamps (a negative binomial row offset to -1000 whose fit has
    // a shape of 0.002 puts other rows at eta = 924), or a step from far away overshot. Where
    // the offset path stopped on its forecast no step was cut back: the forecast is what the
    // fit knows of the optimum, and it is said instead.
    if (std::isfinite(clamps_ahead)) {
      return message::format(
          "the iteration stopped at the link's clamps: the optimum of the fits that bring the "
          "offsets in by steps moves on a straight line that puts a linear predictor at {} "
          "when they are whole, past eta = +-700, where e^eta nears the ends of the doubles",
          static_cast<long long>(std::round(clamps_ahead)));
    }
    return std::string(
        "the iteration stopped at the link's clamps: its last step ran the linear predictor "
        "past eta = +-700, where e^eta nears the ends of the doubles, and was cut back");
  }
  if (unbalanced) {
    return std::string(
        "the deviance stopped moving at a point where the scores do not balance (a column's "
        "scores sum to more than 1e-5 of their sizes), which is not an optimum");
  }
  if (running) {
    return std::string(
        "the deviance stopped moving while the last step still moved the linear predictor by "
        "more than 0.01: the rows it moves weigh below the rounding of the deviance (responses "
        "far apart in size, as 1e100 beside a few), so the doubles cannot tell their fit from "
        "the deviance, and the iteration stopped short of the optimum");
  }
  if (no_factor) {
    // Where X'WX has no factor the rerun of an offset fit steps by the rows rotated heaviest
    // first; this is where they too leave a direction without a pivot (or no rerun ran).
    return std::string(
        "the weighted cross-product X'WX had no Cholesky factor (nor, in the rerun of a fit with "
        "an offset, did the weighted rows rotated heaviest first give a pivot in every "
        "direction): the working weights fix fewer directions than there are coefficients, or "
        "lie too far apart for the doubles");
  }
  if (iterations >= 50) {
    return std::string("the deviance did not settle within the 50 iterations");
  }
  if (iterations > 0) {
    return std::string(
        "a step could not be formed: the weighted cross-product X'WX had no Cholesky factor, "
        "the step was not finite, or it left the link's domain from a start outside it");
  }
  return std::nullopt;
}

// Constants of the shape search over ln theta.
constexpr double kLnThetaLo = -6.907755278982137;  // ln 0.001
constexpr double kLnThetaHi = 9.210340371976184;   // ln 10000
constexpr double kGolden = 0.6180339887498949;
constexpr double kFirstC = -0.7511905742379206;
constexpr double kFirstD = 3.0537756672319674;
constexpr int kMaxCycles = 25;

}  // namespace

GlmScratchBuf GlmScratchBuf::make(std::size_t n, std::size_t p, std::size_t k) {
  const std::size_t n1 = std::max<std::size_t>(n, 1);
  const std::size_t p1 = std::max<std::size_t>(p, 1);
  const std::size_t k1 = std::max<std::size_t>(k, 1);
  GlmScratchBuf b;
  b.eta.assign(n1, 0.0);
  b.mu.assign(n1, 0.0);
  b.weights.assign(n1, 0.0);
  b.z.assign(n1, 0.0);
  b.beta.assign(p1, 0.0);
  b.candidate.assign(p1, 0.0);
  b.var.assign(k1, 0.0);
  b.wald.assign(k1, 0.0);
  b.last_step.assign(p1, 0.0);
  b.xtwx = Eigen::MatrixXd::Zero(idx(p1), idx(p1));
  b.beta_prev.assign(p1, 0.0);
  b.factor = Eigen::MatrixXd::Zero(idx(p1), idx(p1));
  b.wx = Eigen::MatrixXd::Zero(idx(n1), idx(p1));
  b.prior.assign(n1, 0.0);
  b.n = n;
  b.p = p;
  b.k = k;
  return b;
}

veltra::glm::IrlsScratch GlmScratchBuf::views(std::size_t rows) {
  if (rows > n) throw Fault("GlmScratchBuf: more rows than built for");
  return veltra::glm::IrlsScratch{
      .eta = std::span<double>(eta.data(), rows),
      .mu = std::span<double>(mu.data(), rows),
      .weights = std::span<double>(weights.data(), rows),
      .z = std::span<double>(z.data(), rows),
      .beta = std::span<double>(beta.data(), p),
      .candidate = std::span<double>(candidate.data(), p),
      .var = std::span<double>(var.data(), k),
      .wald = std::span<double>(wald.data(), k),
      .last_step = std::span<double>(last_step.data(), p),
      .xtwx = mut(xtwx, p, p),
      .beta_prev = std::span<double>(beta_prev.data(), p),
      .factor = mut(factor, p, p),
      .wx = mut(wx, rows, p),
      .prior = std::span<double>(prior.data(), rows),
  };
}

Fit glm_view_to_fit(const veltra::glm::IrlsOutcome& outcome, std::vector<double> beta,
                    std::span<const double> y, spec::Family family, std::size_t rows,
                    std::size_t p, double theta, const FitOptions& options,
                    const standardize::ColumnScaling& scaling) {
  const spec::FamilyTag tag = family.tag;
  const std::optional<std::span<const double>> w = opt_span(options.weights);
  if (y.size() < rows || (w && w->size() < rows) || beta.size() != p) {
    throw Fault("glm_view_to_fit: response, weights or coefficients do not match the fit");
  }
  const std::vector<std::uint32_t>& targets = options.targets;
  const bool scaled_family = tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::InverseGaussian;
  const bool held = options.dispersion.has_value();

  const veltra::glm::IrlsOutcome& o = outcome;

  FitDiagnostics record;
  record.min_pivot = o.min_pivot_ratio;
  record.min_pivot_col = o.min_pivot_column;
  record.ill_conditioned = o.min_pivot_ratio < 1e-12;
  record.outer_decrement = kNaN;
  record.outer_stop = kOuterStopNone;
  record.converged = o.converged;
  record.separated = o.separated;
  // A fit stopped short because its deviance cannot resolve the rows still moving.
  record.precision_limited = o.running;

  Fit fit;
  fit.beta = std::move(beta);
  // A fit that stopped without an optimum (and is not separated, whose coefficients show which
  // way it ran) reached no estimates: they are NaN, not where the iterations stopped.
  std::optional<note::FailureCause> stopped;
  if (!o.converged && !o.separated) {
    std::fill(fit.beta.begin(), fit.beta.end(), kNaN);
    if (rows <= p && !veltra::glm::fits_every_row(family)) {
      // The fitter returned at once: no residual is left to estimate the dispersion from.
      stopped = common::no_residual_df_cause(rows, p);
    } else {
      // No iteration means the start itself could not be evaluated (responses of 1e304 put its
      // linear predictor past the clamps that keep the means within the doubles).
      std::optional<std::string> reason =
          stop_reason(family, y, w, opt_span(options.offset), rows, o.clamped, o.clamps_ahead,
                      o.unbalanced, o.no_factor, o.running, o.iterations);
      stopped = note::FailureCause{
          reason ? message::format("IRLS stopped without converging after {} iterations: {}",
                                   o.iterations, *reason)
          : o.iterations == 0
              ? std::string("IRLS stopped without converging after 0 iterations: its starting "
                            "point has a linear predictor past the link's clamps or a deviance "
                            "that is not finite")
              : message::format("IRLS stopped without converging after {} iterations",
                                o.iterations),
          {}};
    }
  }
  fit.se.assign(p, kNaN);
  for (std::size_t t = 0; o.converged && t < targets.size() && t < o.var.size(); ++t) {
    const double v = o.var[t];
    if (targets[t] < p && std::isfinite(v) && v >= 0.0) fit.se[targets[t]] = std::sqrt(v);
  }

  double phi = kNaN;
  std::vector<std::vector<double>> all_vcov;
  if (o.converged) {
    phi = 1.0;
    if (scaled_family) {
      if (held) {
        phi = *options.dispersion;
      } else {
        // (y - mu)^2 / V(mu) with the relative residual formed first: ((y - mu)/mu)^2, over mu
        // once more for the inverse Gaussian. Squaring y - mu or forming mu^2, mu^3 first
        // overflows or underflows for responses far from 1 that the fit itself handles.
        double pearson = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
          const double m = o.mu[i];
          const double e = (y[i] - m) / m;
          const double term = tag == spec::FamilyTag::Gamma ? e * e : e * e / m;
          pearson += (w ? (*w)[i] : 1.0) * term;
        }
        // Past weights whose heavy rows' terms are their rounding, the fitter's statistic at
        // the optimum.
        if (std::isfinite(o.pearson)) pearson = o.pearson;
        phi = pearson / (static_cast<double>(rows) - static_cast<double>(p));
      }
      for (double& s : fit.se) {
        if (std::isfinite(s)) s *= std::sqrt(phi);
      }
    }
    if (scaling.has_units()) {
      // A column far from unit scale: standard errors and covariance from the covariance at
      // the coefficients' units, which the residual record below keeps.
      all_vcov = common::unit_vcov_from_chol(o.factor, p, common::all_columns(p), scaling, phi);
      common::set_units(fit, common::listed_vcov(all_vcov, targets), scaling, targets);
    } else if (scaled_family && !held) {  // the residual record below takes every column's
      all_vcov = common::vcov_from_chol(o.factor, p, common::all_columns(p), scaling, phi);
      fit.vcov = common::listed_vcov(all_vcov, targets);
    } else {
      fit.vcov = common::vcov_from_chol(o.factor, p, targets, scaling, phi);
    }
    fit.fitted.assign(o.mu.begin(), o.mu.begin() + static_cast<std::ptrdiff_t>(rows));
  } else {
    fit.vcov = common::nan_vcov(p);
  }
  fit.dispersion = phi;

  // Log-likelihood with every constant.
  double ll = kNaN;
  if (o.converged) {
    const double d = o.deviance;
    const double nd = static_cast<double>(rows);
    if (tag == spec::FamilyTag::Gamma) {
      const double h = weight_power(w, rows);
      std::vector<double> scaled;
      std::optional<std::span<const double>> sw;
      // A row whose weight is below 2^-1000 of the weights' scale (1e-200 beside 1e150) has a
      // shape w / phi past the doubles' reach, 0 here; its density at a shape x -> 0 gives the
      // dispersion's score 1/nu whatever x is, and the dispersion term -2 ln x + O(x ln x). The
      // row enters at weight 2^-1000, which gives the same score, and `shift` carries the
      // difference of the logarithms: 2 (ln 2^-1000 - ln (w / h)).
      double shift = 0.0;
      if (w) {
        scaled.resize(rows);
        for (std::size_t i = 0; i < rows; ++i) {
          scaled[i] = (*w)[i] / h;
          if ((*w)[i] > 0.0 && scaled[i] < kLeastShare) {
            shift += 2.0 * (std::log(kLeastShare) - (std::log((*w)[i]) - std::log(h)));
            scaled[i] = kLeastShare;
          }
        }
        sw = std::span<const double>(scaled);
      }
      const double phi_l = held ? *options.dispersion : h * family::gamma_ml_dispersion(sw, rows, d / h);
      if (phi_l == 0.0) {
        ll = kInf;
      } else {
        double sly = 0.0;
        for (std::size_t i = 0; i < rows; ++i) sly += std::log(y[i]);
        ll = -(d / phi_l + family::gamma_dispersion_term(sw, rows, std::log(phi_l / h), sly) +
               shift) /
             2.0;
      }
    } else if (tag == spec::FamilyTag::InverseGaussian) {
      const double phi_l = held ? *options.dispersion : d / nd;
      double sly = 0.0;
      double slw = 0.0;
      for (std::size_t i = 0; i < rows; ++i) {
        sly += std::log(y[i]);
        if (w) slw += std::log((*w)[i]);
      }
      ll = -(d / phi_l + nd * std::log(6.283185307179586 * phi_l) + 3.0 * sly - slw) / 2.0;
    } else {
      ll = family::saturated_loglik(tag, y.first(rows), w, theta) - d / 2.0;
    }
  }
  fit.loglik = ll;

  std::size_t df = 0;
  if (o.converged) {
    df = p;
    if (tag == spec::FamilyTag::Gaussian || tag == spec::FamilyTag::NegativeBinomial) df += 1;
    if (scaled_family && !held) df += 1;
  }
  fit.df = df;

  if (scaled_family && !held) {
    auto [coef_df, state] = common::residual_df(o.factor, rows, p, scaling, targets, o.converged,
                                                phi, &all_vcov);
    fit.coef_df = std::move(coef_df);
    fit.satterthwaite = std::move(state);
  } else {
    fit.coef_df.assign(p, kNaN);
  }
  fit.diagnostics = common::materialize_diagnostics(record, p, {});
  if (stopped) fit.diagnostics.notes.emplace_back(std::move(*stopped));
  fit.n_eval = 0;
  fit.deviance = kNaN;
  if (o.converged) fit.summed_deviance = o.deviance;
  fit.nobs = rows;
  fit.objective = kObjectiveMaximumLikelihood;
  fit.objective_nodes = 0;
  fit.reml = false;
  return fit;
}

double nb_saturated_row(double y, double theta, double c) {
  if (y <= 0.0) return 0.0;
  return (family::two_q(y + theta) - c - family::two_q(y)) / 2.0 - std::log(y);
}

double nb_profile_loglik(std::span<const double> y, std::span<const double> mu,
                         std::optional<std::span<const double>> weights, double theta) {
  const double c = family::two_q(theta);
  const std::size_t n = std::min(y.size(), mu.size());
  if (weights && weights->size() < n) throw Fault("nb_profile_loglik: weights shorter than n");
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double yi = y[i];
    const double m = mu[i];
    const double s = theta + yi;
    const double t = theta + m;
    const double l = nb_saturated_row(yi, theta, c);
    double u = 0.0;
    if (yi > 0.0) {
      u = (yi / s >= (m / t) / 2.0) ? yi * std::log1p(theta * (yi - m) / (s * m))
                                    : yi * (std::log(yi / s) - std::log(m / t));
    }
    const double v = s >= t / 2.0 ? std::log1p((yi - m) / t) : std::log(s) - std::log(t);
    double row = l - (u - theta * v);
    if (weights) row *= (*weights)[i];
    sum += row;
  }
  return sum;
}

double nb_saturated_loglik_grouped(std::span<const std::pair<double, double>> pairs,
                                   double theta) {
  const double c = family::two_q(theta);
  double sum = 0.0;
  for (const auto& [yv, mult] : pairs) sum += mult * nb_saturated_row(yv, theta, c);
  return sum;
}

std::pair<Fit, double> fit_glm_nb(linalg::MatView x, std::span<const double> y, std::size_t n,
                                  std::size_t p, std::optional<double> start_theta,
                                  const FitOptions& options,
                                  const standardize::ColumnScaling& scaling) {
  if (y.size() < n || x.rows < n || x.cols != p) throw Fault("fit_glm_nb: index out of range");
  const std::optional<std::span<const double>> w = opt_span(options.weights);
  const std::optional<std::span<const double>> off = opt_span(options.offset);
  const spec::Family family = spec::Family::negative_binomial();

  // 1. Starting shape: the moment estimate unless given.
  std::vector<double> m(std::max<std::size_t>(n, 1), 0.0);
  double theta = 0.0;
  if (start_theta) {
    theta = *start_theta;
  } else {
    double ysum = 0.0;
    for (std::size_t i = 0; i < n; ++i) ysum += y[i];
    const double nd = static_cast<double>(n);
    if (off) {
      double es = 0.0;
      for (std::size_t i = 0; i < n; ++i) es += std::exp((*off)[i]);
      double top = 0.0;
      if (!(es > 0.0) || !std::isfinite(es)) {
        // Offsets of -850 on every row underflow every e^o (of +750 overflow it): the shares
        // about the largest offset.
        top = -kInf;
        for (std::size_t i = 0; i < n; ++i) top = std::max(top, (*off)[i]);
        if (!std::isfinite(top)) top = 0.0;
        es = 0.0;
        for (std::size_t i = 0; i < n; ++i) es += std::exp((*off)[i] - top);
      }
      for (std::size_t i = 0; i < n; ++i) m[i] = ysum / es * std::exp((*off)[i] - top);
    } else {
      for (std::size_t i = 0; i < n; ++i) m[i] = ysum / nd;
    }
    double m2 = 0.0;
    double mm = 0.0;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      m2 += m[i] * m[i];
      mm += m[i];
      ss += (y[i] - m[i]) * (y[i] - m[i]);
    }
    m2 /= nd;
    mm /= nd;
    const double denom = std::max(ss / std::max(nd - 1.0, 1.0) - mm, 1e-6);
    theta = std::clamp(m2 / denom, 0.001, 10000.0);
  }

  // 2. A complete record for an early end.
  Fit fit;
  fit.beta.assign(p, kNaN);
  fit.se.assign(p, kNaN);
  fit.vcov = common::nan_vcov(p);

  GlmScratchBuf scratch = GlmScratchBuf::make(n, p, options.targets.size());
  const veltra::glm::IrlsScratch views = scratch.views(n);
  std::vector<double> warm(p, 0.0);
  bool have_warm = false;

  auto run = [&](double th) {
    std::optional<std::span<const double>> start;
    if (have_warm) start = std::span<const double>(warm);
    const veltra::glm::IrlsOutcome o = veltra::glm::glm_irls_fit_mapped(
        family, x, y, options.targets, th, start, w, off, views, scaling);
    std::vector<double> caller(o.beta.begin(), o.beta.end());
    scaling.beta_to_caller(caller);
    fit = glm_view_to_fit(o, std::move(caller), y, family, n, p, th, options, scaling);
    if (o.converged) {
      std::copy(o.beta.begin(), o.beta.end(), warm.begin());
      have_warm = true;
    }
    return o.converged;
  };
  auto finish = [&](double th) {
    if (fit.diagnostics.converged) fit.dispersion = th;
    return std::pair<Fit, double>{std::move(fit), th};
  };

  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  const Eigen::Map<const Eigen::MatrixXd, 0, Stride> X(
      x.data, idx(n), idx(p), Stride(x.col_stride, x.row_stride));
  Eigen::Map<Eigen::VectorXd> mv(m.data(), idx(n));
  auto profile = [&](double ln_theta) {
    return nb_profile_loglik(y.first(n), std::span<const double>(m.data(), n), w,
                             std::exp(ln_theta));
  };

  for (int cycle = 1;; ++cycle) {
    if (!run(theta)) return {std::move(fit), theta};
    // Means at the new coefficients.
    mv.noalias() = X * Eigen::Map<const Eigen::VectorXd>(warm.data(), idx(p));
    for (std::size_t i = 0; i < n; ++i) {
      m[i] = std::exp(std::clamp(m[i] + (off ? (*off)[i] : 0.0), -700.0, 700.0));
    }
    // Golden-section search for the maximum over ln theta.
    double a = kLnThetaLo;
    double b = kLnThetaHi;
    double c = kFirstC;
    double d = kFirstD;
    double fc = profile(c);
    double fd = profile(d);
    for (int it = 0; it < 200; ++it) {
      if (fc > fd) {
        b = d;
        d = c;
        fd = fc;
        c = b - kGolden * (b - a);
        if (b - a < 1e-7) break;
        fc = profile(c);
      } else {
        a = c;
        c = d;
        fc = fd;
        d = a + kGolden * (b - a);
        if (b - a < 1e-7) break;
        fd = profile(d);
      }
    }
    const double theta_new = std::exp((a + b) / 2.0);
    if (std::abs(theta_new - theta) / theta < 1e-6) {
      run(theta_new);
      return finish(theta_new);
    }
    theta = theta_new;
    if (cycle >= kMaxCycles) {
      if (run(theta)) fit.diagnostics.notes.emplace_back(note::NbShapeUnsettled{kMaxCycles});
      return finish(theta);
    }
  }
}

}  // namespace veltra::fit::glm
