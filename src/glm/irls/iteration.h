// glm::irls: one IRLS fit (glm/irls.h describes the algorithm), as one `Iteration` whose steps
// are member functions in a file per stage:
//
//   start.cpp        the data's constants, the start point, the evaluation of a point
//   solve.cpp        the Fisher and Newton solves, damping, the update
//   accept.cpp       acceptance of a point: the fallback, halving, convergence
//   newton_line.cpp  the Newton rerun with a line search, and the one step extension
//   finish.cpp       the ending: separation verdicts, the factor, variances, the outcome
//   offset_path.cpp  the offsets brought in along a path of fits, after a failed rerun
//   other_basins.cpp pivots of an inverse Gaussian log-link fit into other basins
//   own_responses.cpp a count fit's rerun from the rows' own responses, by rotations
//
// The order of the steps (`iterate`) is defined here, in the class. The steps are instantiated
// in their files for the two design maps of glm/irls.cpp (`VELTRA_IRLS_FOR_EACH_MAP`).
//
// Memory: the scratch is the caller's (glm::IrlsScratch); the Newton solution, its factor, a
// row tile, the change of basis and the variances' row are an IterationBuffers, allocated once
// per call of the fitter and lent to each of its runs (the first, the rerun, the fits of the
// offset path). Internal to glm/: only glm/irls.cpp and the stage files include it.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "glm/irls.h"
#include "lmm/kernel/design_qr.h"
#include "ols/spread_rows.h"
#include "simd_transcendental/family_pass.h"

namespace veltra::glm::irls {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps48 = 3.552713678800501e-15;  // 2^-48
constexpr double kLnTenth = -2.3025850929940455;
constexpr int kMaxIterations = 50;
// The log links hold eta within +-700.
constexpr double kClamp = 700.0;
constexpr int kMaxHalvings = 16;
// Iterations before a negative-binomial step may be extended (Iteration::extend), and the most
// doublings of one step.
constexpr std::uint32_t kPlainIterations = 8;
constexpr int kMaxExtensions = 30;
// Halvings of a Newton step under the line search (Iteration::newton_line).
constexpr int kMaxLineHalvings = 60;
// The largest first move of any eta along such a line (a tenth of the clamps' reach).
constexpr double kLineStep = 64.0;
// Under the line search, the steps a fit may take past a settled deviance towards balanced
// scores, and the balance asked: the column's score sum within 1e-10 of its terms' sizes
// (Newton's method from 5e-8 off the optimum gets there in one step or two).
constexpr int kMaxPolish = 4;
constexpr double kScoreBalance = 1e-10;
// A settled deviance outside the line search is taken as it stands where the scores balance to
// this (a fit stopped by its deviance at the optimum balances them to 1e-12 or better).
constexpr double kSettledBalance = 1e-8;
// A fit that settles with a column's scores summing to more than this of their sizes stopped
// away from the optimum, whatever its deviance did: it has not converged (finish).
constexpr double kFalseStop = 1e-5;
// Rounding of a score term, relative to the size of what it is formed from (64 units of 2^-52).
constexpr double kRounding = 0x1p-46;
// A column whose score terms sum to less than this of the largest column's cannot move the
// deviance (far_off_balance).
constexpr double kNegligibleColumn = 1e-8;
// A fit whose deviance settles while its last step still moved eta by more than this is not
// at an optimum (finish; the inverse links excepted).
constexpr double kStillRunning = 0.01;
constexpr std::size_t kTile = 256;
// The family pass floors every working weight here.
constexpr double kWeightFloor = 1e-300;
// A floored row's working residual is its score over its weight; the weight is raised where
// that quotient would pass 2^996, so the residual stays finite.
constexpr double kResidualCap = 0x1p-996;

using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
using ConstMap = Eigen::Map<const Eigen::MatrixXd, 0, Stride>;
using MutMap = Eigen::Map<Eigen::MatrixXd, 0, Stride>;
using Vec = Eigen::Map<Eigen::VectorXd>;
using ConstVec = Eigen::Map<const Eigen::VectorXd>;

inline Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

inline MutMap map_of(linalg::MutMatView v) {
  return MutMap(v.data, idx(v.rows), idx(v.cols), Stride(v.col_stride, v.row_stride));
}

enum class Class { ScoreOnly, NonCanonical, Inverse, Other };

inline Class class_of(spec::Family f) {
  const std::uint8_t l = f.link_code();
  switch (f.tag) {
    case spec::FamilyTag::Poisson: return Class::ScoreOnly;
    case spec::FamilyTag::Binomial: return l == 0 ? Class::ScoreOnly : Class::NonCanonical;
    case spec::FamilyTag::NegativeBinomial: return Class::NonCanonical;
    case spec::FamilyTag::Gamma: return l == 0 ? Class::NonCanonical : Class::Inverse;
    case spec::FamilyTag::InverseGaussian: return l == 1 ? Class::NonCanonical : Class::Inverse;
    case spec::FamilyTag::Gaussian: break;
  }
  return Class::Other;
}

inline bool log_link(spec::Family f) {
  const std::uint8_t l = f.link_code();
  return f.tag == spec::FamilyTag::Poisson || f.tag == spec::FamilyTag::NegativeBinomial ||
         (f.tag == spec::FamilyTag::Gamma && l == 0) ||
         (f.tag == spec::FamilyTag::InverseGaussian && l == 1);
}

inline bool may_separate(spec::FamilyTag t) {
  return t == spec::FamilyTag::Binomial || t == spec::FamilyTag::Poisson ||
         t == spec::FamilyTag::NegativeBinomial;
}

// The mean of log2 w over the positive finite prior weights (0 when there are none): where the
// weights sit on the scale of the doubles. A zero weight (a row left out) has no logarithm.
inline double mean_log2(std::span<const double> w, std::size_t n) {
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] > 0.0 && std::isfinite(w[i])) {
      sum += std::log2(w[i]);
      ++used;
    }
  }
  return used == 0 ? 0.0 : sum / static_cast<double>(used);
}

// 2^r, r = round(mean log2 w), halves away from zero: the scale of the prior weights.
inline double weight_power(std::span<const double> w, std::size_t n) {
  const double r = std::clamp(std::round(mean_log2(w, n)), -1074.0, 1023.0);
  return std::ldexp(1.0, static_cast<int>(r));
}

// The design maps the fitter runs on: the workspace's column-major design with unit row
// stride, and a general strided one.
using UnitStrideMap = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using StridedMap = ConstMap;

// Instantiates a step file's members for both design maps: M(UnitStrideMap) M(StridedMap).
#define VELTRA_IRLS_FOR_EACH_MAP(M) M(UnitStrideMap) M(StridedMap)

// Prior weights whose largest is more than 2^26 times the smallest: X'WX keeps less than half the
// digits of the lightest rows, and none of them in the directions that only the lighter rows
// fix once the heavy rows' entries round them away. Such fits solve by rotations.
constexpr double kSpreadWeights = 0x1p26;
// Up to 2^56 apart, the fit on X'WX goes first and the rotations answer only where it stops
// without an optimum: a binomial row of weight 1e16 whose working weight is a few hundred, or a
// Gamma row of weight 1e8, reach R's glm there under the deviance's step control, which the
// rotations' road cannot keep (its deviance is the heavy rows' rounding times their weight).
// Further apart, X'WX rounds the light rows' directions away and "converges" off the limit.
constexpr double kNormalFirstWeights = 0x1p56;
// From 2^48 apart the heavy rows' rounding in a column's score sum (their weight times 2^-52 of
// each term, units at 1e16) is the balance test's rounding floor, at or above what the light
// rows' scores still lack where the deviance settles (4e-6 off the optimum at 1e16): there the
// fit on X'WX settles only once its steps stop moving eta (kSpreadSettled), as under rotations.
constexpr double kEtaSettlesWeights = 0x1p48;
// Such a fit has settled when its last step moved no eta by more than 2^-36 of the largest: the
// rounding of the light rows' directions, solved beside rows 1e300 times heavier, stays below.
constexpr double kSpreadSettled = 0x1p-36;

// The memory of one call of the fitter that its runs borrow in turn: every run writes each
// buffer before it reads it (a Givens pass resets the change of basis first), so a run on
// buffers another has used gives the bits it gives on fresh ones.
struct IterationBuffers {
  explicit IterationBuffers(std::size_t p)
      : newton(p, 0.0),
        newton_factor(p * p, 0.0),
        tile(idx(kTile), idx(p)),
        tile_root(idx(kTile)),
        variance_row(p, 0.0) {}

  // The Newton solution and its Cholesky factor.
  std::vector<double> newton;
  std::vector<double> newton_factor;
  // A row tile of W^1/2 X and the square roots of its weights.
  Eigen::MatrixXd tile;
  Eigen::VectorXd tile_root;
  // The change of basis of the Givens pass, made at the first badly conditioned solve.
  std::optional<lmm::kernel::DesignQr> qr;
  // A reported coefficient's row of the map to the caller's scale (report_variances); before
  // that, the per-column verdicts of far_off_balance.
  std::vector<double> variance_row;
  // The search of other basins (other_basins.cpp), sized there: the held outcome's
  // coefficients, variances, Wald values, means and factor, the fit it pivots, a start and the
  // rows' offsets.
  std::vector<double> kept_beta;
  std::vector<double> kept_var;
  std::vector<double> kept_wald;
  std::vector<double> kept_mu;
  std::vector<double> kept_factor;
  std::vector<double> anchor;
  std::vector<double> start;
  std::vector<double> rows;
  // Prior weights more than kSpreadWeights apart (kNormalFirstWeights): the runs solve by
  // rotations of the weighted rows (Iteration::spread_solve), in this scratch and triangle ((p+1) x (p+1)).
  bool spread = false;
  // The rerun from the model's point may take its steps from the rows rotated heaviest first
  // where X'WX has no factor (Iteration::rows_step); its scratch and triangle are sized then.
  bool rows_step = false;
  // Prior weights more than kEtaSettlesWeights apart, on the fit on X'WX (settled).
  bool eta_settles = false;
  ols::SpreadScratch spread_scratch;
  std::vector<double> triangle;
  // Steps judged row by row (Iteration::accept_judged, sized by the rerun that takes them): each
  // row's deviance at the last accepted point, and at the best point of an extension.
  std::vector<double> row_deviance;
  std::vector<double> best_row_deviance;
  // The balance tests' rounding floor (accept.cpp): each row's sum of the sizes of its terms of
  // eta (offset and x_ij beta_j), sized at the first test.
  std::vector<double> eta_terms;
};

// One fit past the early return: its inputs, the scratch seen through Eigen maps, and the
// iteration state shared by the steps. Each member function is one named step of the fit;
// `iterate` strings them together and `finish` writes the outcome.
template <class XMap>
struct Iteration {
  // X: the design map (n x p), a column-major map with unit row stride for the workspace's
  // design, a general strided one otherwise; x is the same design as a view.
  const XMap& X;
  spec::Family family;
  linalg::MatView x;
  std::span<const double> y;
  double theta;
  std::optional<std::span<const double>> prior_weights;
  std::optional<std::span<const double>> offset;
  const IrlsScratch& s;
  std::size_t n;
  std::size_t p;
  Class cls;
  spec::FamilyTag tag;
  bool inverse;
  bool logl;
  bool fast_logit;
  double ysum;

  // Constants of the data: the weighted mean of y, the null deviance, the intercept value of a
  // cold start and the denominator constant of the relative deviance changes.
  double wsum = 0.0;
  double ybar = 0.0;
  double null_dev = 0.0;
  double eta0 = 0.0;
  double c = 0.1;
  // A binomial cloglog fit's largest prior weight times response over its success rows (0 for
  // the other families): what the rounding of a success row's ln mu can move the deviance by
  // (evaluate).
  double heaviest_success = 0.0;

  Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>> WX;
  MutMap XtWX;
  MutMap F;
  Vec eta;
  Vec beta;
  Vec beta_prev;
  Vec cand;
  Vec last_step;
  Vec zv;
  Vec muv;

  // Iteration state.
  double reference = kInf;
  double prev_dev = kNaN;
  double dstep = kInf;
  double thr = kNaN;
  bool have_fallback = false;
  bool increment = false;
  bool damping = false;
  int oscillations = 0;
  double last_norm2 = kNaN;
  IterationBuffers& buffers;
  std::optional<lmm::kernel::DesignQr>& qr;
  bool last_givens = false;
  bool newton_ok = false;
  // The last solve found a Cholesky factor of the Fisher X'WX (the reported factor).
  bool fisher_ok = true;
  std::uint32_t iterations = 0;
  bool failed = false;
  // The solve that ended the fit found no Cholesky factor of X'WX (finish: no_factor).
  bool no_factor = false;
  bool converged = false;
  // The last iteration found no better point and went back to the one before (dstep = 0): the
  // deviance stopped falling, which says nothing of whether eta would still run.
  bool stalled = false;
  // The verdict of glm::separable, once asked: the data's, so it is asked at most once a fit.
  std::optional<bool> separated_data;
  // The last iteration's step had to be cut back because it took eta past the clamps: the
  // point it stopped at is the clamps' edge, not the model's optimum.
  bool clamped = false;
  // Start at the model's point beta = 0 (eta = the offsets), its deviance the first reference.
  bool model_start = false;
  // Start from the rows' own responses, eta = log(y + 0.1) (response_start.cpp): not a point
  // of the model, so the first step is never turned back.
  bool response_start = false;
  // An inverse link's column start lifted above the offsets (offset_lift).
  bool lift_start = false;
  // Newton's method with a line search (newton_line): steps along the Newton direction only,
  // halved as far as it takes and extended while the deviance falls.
  bool newton_line = false;
  // The last accepted step was halved more than kMaxHalvings times (newton_line only).
  bool deep_cut = false;
  // The last accepted step was halved at all.
  bool cut = false;
  // Where X'WX has no factor the step comes from the rotated rows (rows_step): the rerun from
  // the model's point only, so that a fit the rerun brings home at its usual speed does not
  // crawl there by capped steps.
  bool rows_allowed = false;
  // Some step of the fit came from rows_step: from then on each step's first move of eta is
  // capped at kLineStep and a step that lowered the deviance is extended.
  bool rows_road = false;
  // Every Newton step from the rows weighted by their observed weights, rotated heaviest first
  // (rotated_newton), never from X'WX: the line rerun of a failed fit with an offset
  // (line_rerun), which sizes the rotations' scratch before its loop.
  bool rows_newton = false;
  // Under the line rerun, a Newton step that ran into the clamps from a point strictly inside
  // them is halved back within them rather than answered by the Fisher step (line_rerun's
  // second pass); fisher_from_inside records that the first pass answered one so.
  bool halve_from_inside = false;
  bool fisher_from_inside = false;
  // Steps solved by the rotated rows (buffers.spread) but judged by the deviance, extended while
  // it falls: the rerun from the rows' own responses (own_responses.cpp), where no prior weights
  // lie apart and a level comes down one unit of eta a step.
  bool judged = false;
  // Steps taken since the deviance settled while the scores did not balance (newton_line
  // only; settled).
  int polish = 0;
  double dev = kNaN;

  // The Newton solution and its factor, a row tile of W^1/2 X and its weights' roots.
  std::vector<double>& newton;
  std::vector<double>& newton_factor;
  Eigen::MatrixXd& tile_buf;
  Eigen::VectorXd& tile_root;
  Vec nb;
  std::span<const double> xtwx_span;
  std::span<double> factor_span;

  Iteration(const XMap& design_map, spec::Family fit_family, linalg::MatView design,
            std::span<const double> response, double shape,
            std::optional<std::span<const double>> weights,
            std::optional<std::span<const double>> offsets, const IrlsScratch& scratch,
            double response_sum, IterationBuffers& shared)
      : X(design_map),
        family(fit_family),
        x(design),
        y(response),
        theta(shape),
        prior_weights(weights),
        offset(offsets),
        s(scratch),
        n(scratch.eta.size()),
        p(design.cols),
        cls(class_of(fit_family)),
        tag(fit_family.tag),
        inverse(cls == Class::Inverse),
        logl(log_link(fit_family)),
        fast_logit(tag == spec::FamilyTag::Binomial && fit_family.link_code() == 0),
        ysum(response_sum),
        WX(scratch.wx.data, idx(n), idx(p), Eigen::OuterStride<>(scratch.wx.col_stride)),
        XtWX(map_of(linalg::MutMatView{scratch.xtwx.data, p, p, scratch.xtwx.row_stride,
                                       scratch.xtwx.col_stride})),
        F(map_of(linalg::MutMatView{scratch.factor.data, p, p, scratch.factor.row_stride,
                                    scratch.factor.col_stride})),
        eta(scratch.eta.data(), idx(n)),
        beta(scratch.beta.data(), idx(p)),
        beta_prev(scratch.beta_prev.data(), idx(p)),
        cand(scratch.candidate.data(), idx(p)),
        last_step(scratch.last_step.data(), idx(p)),
        zv(scratch.z.data(), idx(n)),
        muv(scratch.mu.data(), idx(n)),
        buffers(shared),
        qr(shared.qr),
        newton(shared.newton),
        newton_factor(shared.newton_factor),
        tile_buf(shared.tile),
        tile_root(shared.tile_root),
        nb(shared.newton.data(), idx(p)),
        xtwx_span(scratch.xtwx.data, p * p),
        factor_span(scratch.factor.data, p * p) {
    if (tag == spec::FamilyTag::Binomial &&
        fit_family.link_code() == static_cast<std::uint8_t>(spec::BinomialLink::Cloglog)) {
      for (std::size_t i = 0; i < n; ++i) {
        heaviest_success = std::max(heaviest_success, pw(i) * y[i]);
      }
    }
  }

  double pw(std::size_t i) const { return prior_weights ? (*prior_weights)[i] : 1.0; }
  double off(std::size_t i) const { return offset ? (*offset)[i] : 0.0; }

  void set_eta(Vec& dst, const Vec& b) {
    dst.noalias() = X * b;
    if (offset) dst += ConstVec(offset->data(), idx(n));
  }

  // The step size below which eta counts as settled: 2^-48 of the largest |eta|, floored at 1
  // except for the inverse links, whose eta can be tiny throughout.
  double thr_of() const {
    const double m = n == 0 ? 0.0 : eta.cwiseAbs().maxCoeff();
    return inverse ? kEps48 * m : kEps48 * std::max(m, 1.0);
  }

  linalg::MatView factor_view() const {
    return linalg::MatView{s.factor.data, p, p, s.factor.row_stride, s.factor.col_stride};
  }

  // The solution the update moves to: the Newton step when it is valid, else the Fisher step.
  const Vec& target() const { return newton_ok ? nb : cand; }

  // start.cpp: the constants of the data, the start, evaluation.
  void null_deviance();
  void intercept_and_denominator();
  bool start_point(std::optional<std::span<const double>> start);
  bool inverse_link_start();
  double offset_lift(std::size_t col) const;
  simd_transcendental::FamilyPassResult evaluate();
  void match_floored_rows();
  void evaluate_start(bool from_xbeta);
  void offset_start();

  // solve.cpp: the solves, damping and the update.
  void normal_equations();
  void refactor_if_ill_conditioned();
  bool newton_step();
  bool solve();
  bool spread_solve();
  bool rotated_newton();
  bool rows_step(bool in_increments);
  void damp();
  void update();

  // accept.cpp: acceptance and convergence.
  bool take_fallback();
  void halve();
  bool accept();
  bool scores_balance(double tolerance = kScoreBalance) const;
  std::span<const double> eta_term_sizes() const;
  bool far_off_balance() const;
  bool settled();

  // own_responses.cpp: steps judged by the deviance and, where it cannot tell, by its light
  // rows.
  double row_deviance(std::size_t i) const;
  int judge(double total, std::span<const double> against, double against_total) const;
  void keep_rows(std::vector<double>& into) const;
  bool accept_judged();

  // newton_line.cpp: the line search's Newton system by rows, and the step extension of every
  // road that extends (judged steps included).
  bool newton_by_rows();
  void extend();

  // resolved_deviance.cpp: the deviance at the optimum where the heaviest rows' terms are
  // their rounding.
  // With fisher_rss (Gamma and inverse Gaussian), also the Pearson statistic at that optimum
  // where the last evaluation's weights were the Fisher weights (NaN where they were not).
  bool resolved_deviance(double& resolved, double* fisher_rss = nullptr) const;
  double fisher_weight(std::size_t i) const;
  // The Pearson statistic at that optimum (Gamma and inverse Gaussian), over the weights' scale.
  bool resolved_pearson(double& resolved) const;
  // The root of the weighted regression residual sum of squares the two above share.
  double working_regression_root(const std::vector<double>& e, const std::vector<double>& wt) const;

  // finish.cpp: the ending.
  bool data_separated();
  void report_factor();
  void report_variances(std::span<const std::uint32_t> reported,
                        const standardize::ColumnScaling& scaling, std::span<const double> b_std);
  bool rows_at_their_edge() const;
  IrlsOutcome finish(IrlsOutcome out, std::span<const std::uint32_t> reported,
                     const standardize::ColumnScaling& scaling, double weight_scale);

  // The fit: constants, start, then solve, damp, update and accept until converged, failed or
  // out of iterations.
  void iterate(std::optional<std::span<const double>> start) {
    null_deviance();
    intercept_and_denominator();
    const bool from_xbeta = start_point(start);
    thr = thr_of();
    last_step.setZero();
    evaluate_start(from_xbeta);
    while (!failed) {
      if (!solve()) {
        failed = true;
        no_factor = !fisher_ok && !buffers.spread;
        break;
      }
      damp();
      update();
      if (!accept()) {
        failed = true;
        break;
      }
      reference = dev;
      if (settled()) {
        converged = true;
        break;
      }
      if (iterations >= kMaxIterations) break;
      // Rows running to the edge of their range are how separation shows: asked then, the data
      // give the verdict at once, where the iteration would spend tens of steps (each halved
      // up to 16 times at the deviance's rounding floor) walking them out.
      if (!inverse && may_separate(tag) && !separated_data && rows_at_their_edge() &&
          data_separated()) {
        break;
      }
      prev_dev = dev;
    }
  }
};

// The rerun of a failed offset fit from the model's point beta = 0 (newton_line.cpp); `first`
// gives the inputs, `second` is the unfinished outcome to fill.
template <class XMap>
IrlsOutcome rerun_from_model_point(const Iteration<XMap>& first, IrlsOutcome second,
                                   std::span<const std::uint32_t> reported,
                                   const standardize::ColumnScaling& scaling, double weight_scale);

// Whether a failed rerun gets the line rerun, and that rerun (newton_line.cpp).
template <class XMap>
bool takes_line_rerun(const Iteration<XMap>& first);
template <class XMap>
IrlsOutcome line_rerun(const Iteration<XMap>& first, std::optional<std::span<const double>> start,
                       IrlsOutcome blank,
                       std::span<const std::uint32_t> reported,
                       const standardize::ColumnScaling& scaling, double weight_scale);

// Whether a count fit whose deviance settled while its steps still moved eta gets the rerun
// from the rows' own responses, and that rerun (own_responses.cpp).
template <class XMap>
bool takes_response_rerun(const Iteration<XMap>& first);
template <class XMap>
IrlsOutcome response_rerun(const Iteration<XMap>& first, std::span<const double> failed_at,
                           IrlsOutcome blank,
                           std::span<const std::uint32_t> reported,
                           const standardize::ColumnScaling& scaling, double weight_scale);

// Whether a count fit whose first run ended at the clamps gets the rerun from the rows' own
// responses as its start, and that rerun (response_start.cpp).
template <class XMap>
bool takes_response_start(const Iteration<XMap>& first,
                          std::optional<std::span<const double>> start);
template <class XMap>
IrlsOutcome response_start_rerun(const Iteration<XMap>& first, IrlsOutcome blank,
                                 std::span<const std::uint32_t> reported,
                                 const standardize::ColumnScaling& scaling, double weight_scale);

// The line rerun of a failed Gamma or inverse Gaussian log-link offset fit from the rows' own
// responses (response_line.cpp); the blank outcome where no start inside the clamps is found.
template <class XMap>
IrlsOutcome response_line_rerun(const Iteration<XMap>& first, IrlsOutcome blank,
                                std::span<const std::uint32_t> reported,
                                const standardize::ColumnScaling& scaling, double weight_scale);

// The offsets brought in along a path of fits (offset_path.cpp), after a failed rerun.
template <class XMap>
IrlsOutcome follow_offsets(const Iteration<XMap>& first, IrlsOutcome blank,
                           std::span<const std::uint32_t> reported,
                           const standardize::ColumnScaling& scaling, double weight_scale);

// The lowest of the inverse Gaussian log-link deviance's basins that pivots of a converged
// rerun or path fit reach (other_basins.cpp); other fits pass through unchanged.
template <class XMap>
IrlsOutcome other_basins(const Iteration<XMap>& first, IrlsOutcome found, IrlsOutcome blank,
                         std::span<const std::uint32_t> reported,
                         const standardize::ColumnScaling& scaling, double weight_scale);

}  // namespace veltra::glm::irls
