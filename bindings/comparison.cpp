/*
 * Builds the Python dictionary that reports a comparison of two fits, words the refusal when two
 * fits cannot be compared, and turns a fit kept by the caller back into the engine's model record.
 * The dictionary is put together from small helpers that each return a new dictionary or number,
 * which the builder takes in the order the keys should appear. The stored-fit path runs the other
 * way: words become codes, the fields are moved across, and only then is the whole record checked
 * and its columns read.
 */
#include "comparison.h"

#include <tuple>
#include <utility>

#include "convert.h"
#include "dicts.h"
#include "message/format.h"
#include "orchestrate/compare.h"
#include "orchestrate/family.h"

namespace veltra::bindings {

namespace {

Ref optional_float(const std::optional<double>& v) { return v ? py_float(*v) : py_none(); }

// The residual sum of squares comes from the caller, not from the side's own record. `aic` and
// `bic` become None when absent, so both keys are there either way.
Ref side_dict(const formula::anova::ModelInfo& side, double rss) {
  return DictBuilder()
      .set("formula", py_str(side.formula))
      .set("npar", py_uint(side.npar))
      .set("nobs", py_uint(side.nobs))
      .set("loglik", py_float(side.loglik))
      .set("aic", optional_float(side.aic))
      .set("bic", optional_float(side.bic))
      .set("rss", py_float(rss))
      .done();
}

Ref reference_dict(const inference::wald::Reference& reference) {
  using inference::wald::Reference;
  // One overload per kind of reference; std::visit does not compile if a kind has none. The "kind"
  // word tells the reader which keys follow: "exact" has no df, and only "f" gives its df as a
  // float.
  struct Visitor {
    Ref operator()(const Reference::Chisq& r) const {
      return DictBuilder().set("kind", py_str("chisq")).set("df", py_uint(r.df)).done();
    }
    Ref operator()(const Reference::Chibar& r) const {
      return DictBuilder().set("kind", py_str("chibar")).set("df", py_uint(r.df)).done();
    }
    Ref operator()(const Reference::Exact& r) const {
      return DictBuilder()
          .set("kind", py_str("exact"))
          .set("nsim", py_uint(r.nsim))
          .set("seed", py_uint(r.seed))
          .done();
    }
    Ref operator()(const Reference::F& r) const {
      return DictBuilder()
          .set("kind", py_str("f"))
          .set("df", py_float(r.df))
          .set("den_df", py_float(r.den_df))
          .done();
    }
  };
  return std::visit(Visitor{}, reference.kind);
}

}  // namespace

Ref comparison_dict(const formula::anova::Comparison& comparison, std::uint64_t nsim,
                    std::uint64_t seed, double rss0, double rss1) {
  DictBuilder d;
  Ref sides(check(PyList_New(0)));
  // PyList_Append takes its own reference, so the temporary dictionary can release its one at the
  // end of the statement.
  check_status(PyList_Append(sides.get(), side_dict(comparison.sides[0], rss0).get()));
  check_status(PyList_Append(sides.get(), side_dict(comparison.sides[1], rss1).get()));
  d.set("sides", std::move(sides));
  d.set("larger", py_uint(comparison.larger));
  // Any code other than the fixed and the random one reads as "both".
  const char* differs = comparison.differs == formula::anova::kDiffersFixed    ? "fixed"
                        : comparison.differs == formula::anova::kDiffersRandom ? "random"
                                                                               : "both";
  d.set("differs", py_str(differs));
  if (const auto* lr = std::get_if<formula::anova::LrTest>(&comparison.test.kind)) {
    const std::uint8_t code = lr->objective;
    // Code 3 reports one node whatever was stored, codes from 4 up report the stored count, and
    // lower codes report 0. With 7 stored, code 2 gives 0, code 3 gives 1 and code 5 gives 7.
    const std::uint64_t nodes = code == 3 ? 1 : code >= 4 ? lr->objective_nodes : 0;
    d.set("objective", py_str(orchestrate::objective_word(code)));
    d.set("objective_nodes", py_uint(nodes));
    d.set("test", py_str("lr"));
    d.set("statistic", py_float(lr->statistic));
    // Cast so that "df" is a Python float here as it is for the F test.
    d.set("df", py_float(static_cast<double>(lr->df)));
    d.set("p_value", py_float(lr->p_value));
    d.set("reference", reference_dict(lr->reference));
  } else {
    const auto& f = std::get<inference::wald::LinearTest>(comparison.test.kind);
    d.set("test", py_str("f"));
    d.set("statistic", py_float(f.statistic));
    d.set("df", py_float(f.df));
    d.set("p_value", py_float(f.p_value));
    d.set("reference", reference_dict(f.reference));
  }
  d.set("notes", text_list(comparison.note_lines()));
  // Set for either test and any reference; an exact reference also carries its own pair.
  d.set("nsim", py_uint(nsim));
  d.set("seed", py_uint(seed));
  return d.done();
}

std::string refusal_with_advice(const formula::anova::CompareError& error) {
  using E = formula::anova::CompareError;
  // Stays null for any other kind of refusal, whose text is then returned unchanged.
  const char* advice = nullptr;
  if (std::holds_alternative<E::RowCounts>(error.kind)) {
    advice = "Or use {}, which drops those rows once for both fits.";
  } else if (std::holds_alternative<E::ResponseValues>(error.kind)) {
    advice = "Or use {}, which fits both to the same data.";
  } else if (std::holds_alternative<E::Weights>(error.kind)) {
    advice = "Or use {}, which takes the weights once.";
  } else if (std::holds_alternative<E::Offsets>(error.kind)) {
    advice = "Or use {}, which takes the offset once.";
  } else if (std::holds_alternative<E::FamilyLink>(error.kind)) {
    advice = "Or use {}, which takes the family and link once.";
  } else if (std::holds_alternative<E::Method>(error.kind)) {
    advice = "Or use {}, which picks the estimator itself.";
  } else if (std::holds_alternative<E::RemlFixedEffects>(error.kind)) {
    advice = "Pass reml=False to both fits, or use {}, which fits both by ML.";
  }
  std::string text = error.display();
  if (advice != nullptr) {
    text += ' ';
    text += message::format(advice, "veltra.compare(data, f0, f1)");
  }
  return text;
}

// Moves the strings and vectors out of this object, so it can be called only once per stored fit.
formula::anova::Model StoredFit::model(orchestrate::StoredColumns& columns, bool second) && {
  // Must not return: the lines after each call dereference the result that was just found to be
  // empty.
  const auto refuse = [second](const std::string& text) {
    raise(PyExc_ValueError, orchestrate::of_stored_model(text, second));
  };
  auto fam = orchestrate::family_from_str(family, link);
  if (!fam) refuse(fam.error());
  auto objective_code = orchestrate::objective_from_parts(objective, objective_nodes);
  if (!objective_code) refuse(objective_code.error());
  formula::anova::Model m;
  m.formula = std::move(formula);
  m.family = *fam;
  m.loglik = loglik;
  m.npar = df;
  m.nobs = nobs;
  m.reml = reml;
  m.objective = objective_code->first;
  m.objective_nodes = objective_code->second;
  m.converged = converged;
  m.varcorr = std::move(varcorr);
  m.re_groups = std::move(re_groups);
  m.y = std::move(y);
  m.weights = std::move(weights);
  m.offset = std::move(offset);
  m.dispersion_held = dispersion_held;
  // Bound by reference, so the moves empty the stored vectors instead of copying them.
  if (design_summary) {
    auto& [counts, s, c] = *design_summary;
    m.design_summary = fit::DesignSummary{std::move(counts), std::move(s), std::move(c)};
  }
  m.rss = m.rss_scaled = rss;
  m.coef_names = std::move(coef_names);
  m.coef = std::move(coef);
  m.vcov = std::move(vcov);
  m.aliased = std::move(aliased);
  // Runs once the fields above are filled, since it judges the record as a whole.
  if (auto ok = orchestrate::check_stored_model(m); !ok) refuse(ok.error());
  // The formula is parsed once, for the reading of the names and for the comparison.
  if (auto parsed = formula::parse::parse(m.formula)) m.parsed = std::move(*parsed);
  // Comes after the parse, whose result it can find in the record. `columns` is assigned only on
  // success, so a refusal leaves the caller's value as it was.
  auto read = orchestrate::stored_columns(m);
  if (!read) refuse(read.error());
  columns = std::move(*read);
  orchestrate::stored_units(m);
  return m;
}

}  // namespace veltra::bindings
