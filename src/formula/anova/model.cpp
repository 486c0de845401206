// The comparison record of a fresh fit, the per-side summary and the refusal texts.
#include <algorithm>
#include <cmath>
#include <limits>

#include "fit/weight_scale.h"
#include "formula/anova/compare.h"
#include "message/format.h"
#include "orchestrate/request.h"

namespace veltra::formula::anova {

namespace {

// Copies a finished fit into a Model, condenses a Model into the ModelInfo shown for one side of a
// comparison, and words a CompareError as a sentence. A Model has to exist before the other steps:
// ModelInfo::of reads nothing but its fields, and compare in nesting.cpp calls it for both sides
// once its checks have passed. A residual sum of squares is worked out here only for converged
// Gaussian fits without random effects, in scaled units and with the exponent that leads back to
// the caller's scale.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "{family} with {link} link" in the words of the refusal text.
std::string family_words(spec::Family family) {
  using spec::FamilyTag;
  // The number's meaning depends on the tag: 0 is logit for a binomial, log for a gamma and
  // inverse squared for an inverse Gaussian. The last word of a chain takes whatever value is
  // left, so a new link needs its own branch here or it is printed under another link's name.
  const unsigned link = family.link;
  switch (family.tag) {
    case FamilyTag::Gaussian:
      return "gaussian with identity link";
    case FamilyTag::Binomial: {
      const char* word = link == 0 ? "logit" : link == 1 ? "probit" : "cloglog";
      return message::format("binomial with {} link", word);
    }
    case FamilyTag::Poisson:
      return "poisson with log link";
    case FamilyTag::Gamma:
      return message::format("gamma with {} link", link == 0 ? "log" : "inverse");
    case FamilyTag::NegativeBinomial:
      return "negative binomial with log link";
    case FamilyTag::InverseGaussian:
      return message::format("inverse gaussian with {} link", link == 0 ? "inverse squared" : "log");
  }
  // Reached only by a tag that no case above handles.
  return "";
}

// The test is on presence, not on the number, so a dispersion held at 0 still counts as held. The
// phrase starts with its verb because the refusal text puts "the first model" or "the second" in
// front of it.
std::string dispersion_words(const std::optional<double>& held) {
  if (!held) return "does not hold the dispersion";
  return message::format("holds the dispersion at {}", *held);
}

// The flag is the `second` field of FormulaParse and BlockMismatch, which nesting and compare set
// to false for the first model.
const char* which(bool second) { return second ? "the second model" : "the first model"; }

}  // namespace

// The data, options and names come from `prepared` and the estimates from `fit`, so the two must
// belong to the same run: apart from the length of the fitted values, nothing here checks that
// they match.
Model Model::from_fit(const std::string& formula, const orchestrate::Prepared& prepared,
                      const fit::Fit& fit) {
  const materialize::Lowered& lowered = prepared.lowered;
  Model m;
  m.formula = formula;
  m.family = lowered.spec.family;
  // This is the value the caller fixed, if there was one, and not the estimate in fit.dispersion;
  // compare needs to tell a held dispersion from an estimated one.
  m.dispersion_held = lowered.options.dispersion;
  m.weights = lowered.options.weights;
  m.offset = lowered.options.offset;
  m.y = lowered.y;
  m.coef_names = lowered.names;
  m.columns = column_keys(lowered);
  // The order matters: blocks_match pairs the grouping at index i with the varcorr block at index
  // i.
  for (const materialize::ReGroupInfo& group : lowered.re_groups) {
    m.re_groups.emplace_back(group.group, group.terms);
  }
  m.coef = fit.beta;
  m.vcov = fit.vcov;
  m.coef_unit = fit.coef_unit;
  m.unit_vcov = fit.unit_vcov;
  m.aliased = fit.diagnostics.aliased;
  m.varcorr = fit.varcorr;
  m.design_summary = fit.design_summary;
  m.loglik = fit.loglik;
  m.npar = fit.df;
  m.nobs = fit.nobs;
  m.objective = fit.objective;
  m.objective_nodes = fit.objective_nodes;
  m.reml = fit.reml;
  m.converged = fit.diagnostics.converged;
  // NaN marks a fit that has no rss here, which keeps it apart from a perfect fit, whose rss is 0.
  m.rss = m.rss_scaled = kNaN;
  // The length check protects the loop below, which indexes fit.fitted by the rows of y.
  if (!lowered.spec.re && lowered.spec.family.tag == spec::FamilyTag::Gaussian && m.converged &&
      fit.fitted.size() == m.y.size()) {
    // The response over 2^e and the weights over 2^f, e and f the exponents of the largest of
    // each (the same for two fits of one data set): powers of two, so where nothing leaves the
    // doubles the rss is the one on the caller's scale to the bit.
    double top = 0.0;
    // An infinite value would become the largest and drive the scale of the finite rows to its
    // limit, so only finite values set it.
    for (double v : m.y) {
      if (std::isfinite(v)) top = std::max(top, std::fabs(v));
    }
    // A largest |y| of 1000 gives e = 9, and the rows are divided by 512. The clamp matters for
    // subnormal responses: an exponent of -1074 would make 2^-e overflow to infinity, while -1022
    // keeps it finite. A response of zeros has no usable exponent and takes 0.
    const int e = top > 0.0 ? std::clamp(std::ilogb(top), -1022, 1022) : 0;
    const int f = m.weights ? fit::weight_scale::largest_exponent(*m.weights) : 0;
    const double y_factor = std::ldexp(1.0, -e);
    const double w_factor = std::ldexp(1.0, -f);
    double rss = 0.0;
    for (std::size_t i = 0; i < m.y.size(); ++i) {
      // Both terms are scaled before the square is taken: an unscaled residual of 1e199 would
      // square to infinity.
      const double r = m.y[i] * y_factor - fit.fitted[i] * y_factor;
      // w r r in this order, as the fit dictionary's rss, so that a stored fit's rss and a fresh
      // one agree to the bit.
      rss += (m.weights ? (*m.weights)[i] * w_factor : 1.0) * r * r;
    }
    // Weights more than 2^52 apart: a heavy row's residual here is its rounding, times its
    // weight as large as the light rows' whole sum; the fit measured the sum itself, and its
    // residual variance carries it (as the fit dictionary's rss reads it).
    std::size_t kept = 0;
    // A coefficient past the end of `aliased` counts as kept, so an empty flag vector means that
    // none is aliased. Four coefficients with the second flagged give kept = 3.
    for (std::size_t j = 0; j < m.coef.size(); ++j) {
      kept += j < m.aliased.size() && m.aliased[j] ? 0 : 1;
    }
    // The size test keeps the unsigned difference below from wrapping and leaves at least one
    // residual degree of freedom.
    if (m.weights && fit::weight_scale::far_apart(*m.weights) && m.y.size() > kept) {
      // Variance times residual degrees of freedom is the sum on the caller's scale, so it is
      // shifted into the loop's units. With dispersion 2, 10 rows, 3 kept columns, e = 1 and f =
      // 0, the sum 14 becomes 3.5, and the shift back below returns 14.
      rss = std::ldexp(fit.dispersion * static_cast<double>(m.y.size() - kept), -2 * e - f);
    }
    // The scaled sum and its exponent are stored as well because the last shift can overflow or
    // underflow; the pair still holds the value when rss does not.
    m.rss_scaled = rss;
    m.rss_exponent = 2 * e + f;
    m.rss = std::ldexp(rss, m.rss_exponent);
  }
  return m;
}

ModelInfo ModelInfo::of(const Model& model) {
  ModelInfo info;
  info.formula = model.formula;
  info.coef_names = model.coef_names;
  info.npar = model.npar;
  info.nobs = model.nobs;
  info.loglik = model.loglik;
  info.objective = model.objective;
  info.objective_nodes = model.objective_nodes;
  // A REML fit leaves aic and bic as ModelInfo initialises them.
  if (!model.reml) {
    const double npar = static_cast<double>(model.npar);
    const double minus_2ll = -2.0 * model.loglik;
    // With loglik -100, 3 parameters and 50 rows, aic is 6 + 200 = 206 and bic is 200 + 3 log 50,
    // about 211.7.
    info.aic = 2.0 * npar + minus_2ll;
    info.bic = minus_2ll + std::log(static_cast<double>(model.nobs)) * npar;
  }
  return info;
}

// The visitor has one overload per kind of refusal, and std::visit needs one for every
// alternative, so a kind added without its text does not compile.
std::string CompareError::display() const {
  struct Visitor {
    std::string operator()(const NotConverged& e) const {
      // The last branch takes it that the second model failed, which holds because compare raises
      // this error only when at least one did. The phrase carries its own verb, as one model and
      // two need different forms.
      const char* who =
          e.first_failed && e.second_failed
              ? "neither model converged, so their log-likelihoods are"
          : e.first_failed ? "the first model did not converge, so its log-likelihood is"
                           : "the second model did not converge, so its log-likelihood is";
      return message::format(
          "{} not at a maximum and cannot be compared. Change the model until it converges (a "
          "simpler random part often helps), then compare again.",
          who);
    }
    std::string operator()(const RowCounts& e) const {
      return message::format(
          "the first model has {} rows and the second has {}; a comparison needs both fits on "
          "the same rows. Fit both models to the same rows, dropping the rows with a missing "
          "value in any variable of either formula first.",
          e.first, e.second);
    }
    // compare raises this only after the row counts have matched, which is why the text can say
    // that they agree.
    std::string operator()(const ResponseValues&) const {
      return "the two models have different responses y (the same row count, different "
             "values); a comparison needs both fits on the same data. Fit both models to the "
             "same data.";
    }
    std::string operator()(const Weights&) const {
      return "the two models were fitted with different weights; a comparison needs the same "
             "weights in both. Fit both models with the same weights.";
    }
    std::string operator()(const Offsets&) const {
      return "the two models were fitted with different offsets; a comparison needs the same "
             "offset in both. Fit both models with the same offset.";
    }
    std::string operator()(const FamilyLink& e) const {
      return message::format(
          "the first model was fitted as {} and the second as {}; a comparison needs the same "
          "family and link in both. Fit both models with the same family and link.",
          family_words(e.first), family_words(e.second));
    }
    std::string operator()(const Dispersion& e) const {
      return message::format(
          "the first model {} and the second {}; a comparison needs the same held dispersion in "
          "both. Fit both models with the same held dispersion.",
          dispersion_words(e.first), dispersion_words(e.second));
    }
    std::string operator()(const FormulaParse& e) const {
      return message::format("{}'s formula does not parse: {}", which(e.second),
                             e.error.display());
    }
    std::string operator()(const Responses& e) const {
      return message::format(
          "the two formulas have different responses ({} and {}), so neither model is nested in "
          "the other. Compare two models of the same response.",
          e.first, e.second);
    }
    std::string operator()(const NotNested& e) const {
      return message::format(
          "neither formula is nested in the other ({} against {}): each has a fixed term, a "
          "grouping or a random slope the other lacks. A likelihood-ratio test needs the smaller "
          "model's terms, groupings and slopes inside the larger model's; compare two nested "
          "models, or compare these two by AIC and BIC.",
          e.first, e.second);
    }
    // Only the first model's method is stored and the second is worded as its opposite, so this
    // error fits only a pair whose methods differ.
    std::string operator()(const Method& e) const {
      return message::format(
          "the first model was fitted by {} and the second by {}; a comparison needs both fitted "
          "the same way. Fit both models by maximum likelihood (ML), or both by REML when their "
          "fixed parts are the same.",
          e.first_is_ml ? "ML" : "REML", e.first_is_ml ? "REML" : "ML");
    }
    std::string operator()(const RemlFixedEffects&) const {
      return "the two models are REML fits with different fixed effects; the REML likelihood "
             "depends on the fixed effects, so a comparison needs ML fits. Fit both models by "
             "maximum likelihood (ML).";
    }
    std::string operator()(const SameParts&) const {
      return "the two models have the same fixed and random parts, so there is nothing to test. "
             "Compare two models that differ by at least one parameter.";
    }
    std::string operator()(const SameParameterCount& e) const {
      return message::format(
          "the two models have the same number of parameters ({}), so there is nothing to test: "
          "the larger formula adds no parameter to the smaller one. Compare two models that "
          "differ by at least one parameter.",
          e.npar);
    }
    std::string operator()(const BlockMismatch& e) const {
      return message::format(
          "{}'s random-effect groupings do not match its variance blocks: a comparison needs one "
          "grouping per block, with one term per dimension of the block. Copy them from the "
          "lowered model the fit was made on, then compare again.",
          which(e.second));
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace veltra::formula::anova
