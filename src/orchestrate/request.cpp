/*
 * Turns a request's columns, formula and options into a fit. The columns become a table,
 * lower_with parses the formula against that table and writes the options into the resulting
 * model, and fit_lowered passes the model to the fit driver. A quadrature or REML request the
 * model cannot use is downgraded with a warning, while other unusable input ends the call with a
 * text. The warm-start check and the fit both need the lowered model, because the expected vector
 * lengths come from it.
 */
#include "orchestrate/request.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>
#include <unordered_set>

#include "fault.h"
#include "fit/checks.h"
#include "formula/parse.h"
#include "message/format.h"

namespace veltra::orchestrate {

// Rethrowing is how the type behind the pointer is recovered. The pointer must not be null; both
// callers pass std::current_exception() from inside a handler, where it is set.
std::string panic_message(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    return f.text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "veltra kernel panicked with a non-string payload";
  }
}

std::expected<void, std::string> check_dispersion(std::optional<double> dispersion) {
  // Testing for the good range and negating it also refuses NaN, and isfinite refuses infinity,
  // which a plain test for > 0 would let through.
  if (dispersion && !(std::isfinite(*dispersion) && *dispersion > 0.0)) {
    return std::unexpected(message::format("dispersion must be a finite number > 0, got {}", *dispersion));
  }
  return {};
}

std::expected<void, std::string> check_held_dispersion(spec::Family family,
                                                      std::optional<double> dispersion) {
  if (!dispersion) return {};
  std::string_view word;
  std::string_view reason;
  // The switch has no default: a family tag without a case here would reach the message with an
  // empty word and reason.
  switch (family.tag) {
    case spec::FamilyTag::Gamma:
    case spec::FamilyTag::InverseGaussian: return {};
    case spec::FamilyTag::Gaussian:
      word = "gaussian";
      reason = "its residual variance is estimated";
      break;
    case spec::FamilyTag::Binomial:
    case spec::FamilyTag::Poisson:
      // These families hold their dispersion at 1 already: holding it at 1 asks for nothing else.
      if (*dispersion == 1.0) return {};
      word = family.tag == spec::FamilyTag::Binomial ? "binomial" : "poisson";
      reason = "its dispersion is 1";
      break;
    case spec::FamilyTag::NegativeBinomial:
      word = "negativebinomial";
      reason = "its shape is estimated instead";
      break;
  }
  return std::unexpected(message::format(
      "a {} model cannot hold a dispersion of {}: {}; dispersion= applies to gamma and "
      "inversegaussian models",
      word, *dispersion, reason));
}

std::expected<formula::materialize::Table, std::string> table_of(NumericColumnMap numeric,
                                                                 FactorColumnMap factors) {
  using formula::materialize::Column;
  formula::materialize::Table table;
  table.columns.reserve(numeric.size() + factors.size());
  // The maps are taken by value, so moving names and values out of them empties only this
  // function's own copies.
  for (auto& [name, values] : numeric) {
    table.columns.emplace_back(std::move(name), Column::numeric(std::move(values)));
  }
  for (auto& [name, data] : factors) {
    const std::size_t n_levels = data.levels.size();
    for (std::uint32_t code : data.codes) {
      // Codes count from zero: with 3 levels, 0 to 2 pass and 3 is refused. An empty level list
      // therefore accepts only an empty code list.
      if (code >= n_levels) {
        return std::unexpected(message::format(
            "factor column {:?}: code {} is out of range for {} levels", name, code, n_levels));
      }
    }
    // Two levels of one name would give two design columns of one name that are different
    // columns; R's factor() refuses such a level list too.
    std::unordered_set<std::string_view> seen;
    // The set holds views into data.levels, so the levels may be moved into the column only after
    // the last lookup.
    seen.reserve(n_levels);
    for (const std::string& level : data.levels) {
      if (!seen.insert(level).second) {
        return std::unexpected(message::format(
            "factor column {:?}: level {:?} appears more than once in its level list", name, level));
      }
    }
    table.columns.emplace_back(std::move(name),
                               Column::factor(std::move(data.levels), std::move(data.codes)));
  }
  // A factor's row count is the number of its codes; its level list is usually much shorter.
  auto length = [](const Column& c) { return c.is_factor() ? c.codes.size() : c.values.size(); };
  // Without columns there is no length to take, so n_rows keeps the value it was constructed with.
  if (!table.columns.empty()) {
    const std::size_t n = length(table.columns.front().second);
    bool mismatch = std::any_of(table.columns.begin(), table.columns.end(),
                                [&](const auto& c) { return length(c.second) != n; });
    if (mismatch) {
      std::vector<std::string> entries;
      for (const auto& [name, column] : table.columns) {
        entries.push_back(message::format("{:?}: {}", name, length(column)));
      }
      // Sorting makes the message independent of the order in which the columns were given.
      std::sort(entries.begin(), entries.end());
      return std::unexpected(message::format(
          "columns have mismatched lengths ({}); all columns must have the same length",
          message::join(entries, ", ")));
    }
    table.n_rows = n;
  }
  return table;
}

namespace {

// Adaptive quadrature serves only single-grouping non-Gaussian mixed models of the four
// count/proportion/positive families with at most 3 random effects per group.
bool quadrature_eligible(const spec::ModelSpec& model) {
  if (!model.re) return false;
  auto tag = model.family.tag;
  bool family_ok = tag == spec::FamilyTag::Binomial || tag == spec::FamilyTag::Poisson ||
                   tag == spec::FamilyTag::Gamma || tag == spec::FamilyTag::NegativeBinomial;
  // Two slopes plus the intercept make the 3 random effects allowed per group.
  return family_ok && model.re->extra_groupings.empty() && model.re->primary_slopes.size() <= 2;
}

}  // namespace

// Parsing comes before the check of wald_se, so a bad formula is reported ahead of a bad wald_se.
// The weights and offset conflicts can only be seen after materializing, which is when the
// formula's own weights or offset are known.
std::expected<Prepared, std::string> lower_with(const std::string& formula,
                                                const formula::materialize::Table& table,
                                                spec::Family family, const std::string& wald_se,
                                                std::uint8_t nagq, std::optional<double> dispersion,
                                                std::optional<std::vector<double>> weights,
                                                std::optional<std::vector<double>> offset,
                                                bool satterthwaite, std::optional<bool> reml) {
  Prepared prepared;
  // Parse and materialize are the first of the two fault sites of this road.
  try {
    auto parsed = formula::parse::parse(formula);
    if (!parsed) return std::unexpected(formula::error::Error::parse(parsed.error()).display());
    auto lowered = formula::materialize::materialize(*parsed, table, family.tag_code(), family.link);
    if (!lowered) return std::unexpected(lowered.error().display());
    prepared.lowered = std::move(*lowered);
  } catch (...) {
    return std::unexpected(panic_message(std::current_exception()));
  }
  auto& lowered = prepared.lowered;

  std::uint8_t wald_code;
  if (wald_se == "hessian") {
    wald_code = fit::kWaldSeHessian;
  } else if (wald_se == "rx") {
    wald_code = fit::kWaldSeRx;
  } else {
    return std::unexpected(message::format("unsupported wald_se {:?}", wald_se));
  }

  // Counts of 0 and 1 pass through unchanged. A count of 7 on a Gaussian model gets the warning
  // and becomes 1; the reset follows the message because the message quotes the caller's count.
  if (nagq >= 2 && !quadrature_eligible(lowered.spec)) {
    prepared.agq_warning = message::format(
        "nagq={} (adaptive quadrature) applies only to binomial/Poisson/negative-binomial/Gamma "
        "mixed models with a single grouping factor and at most 3 random effects per group; "
        "fitting with Laplace (nagq=1)",
        unsigned{nagq});
    nagq = 1;
  }

  // Three states are kept apart, so that an absent reml differs from an explicit false. Only an
  // explicit true on a non-Gaussian family is withdrawn below, and it then counts as not given.
  std::uint8_t reml_code = !reml ? fit::kRemlNotGiven : *reml ? fit::kRemlYes : fit::kRemlNo;
  if (reml.value_or(false) && family.tag != spec::FamilyTag::Gaussian) {
    prepared.reml_warning =
        "reml=true applies only to Gaussian models; it was ignored and the model fitted by "
        "maximum likelihood";
    reml_code = fit::kRemlNotGiven;
  }

  auto& options = lowered.options;
  options.wald_se = wald_code;
  options.nagq = nagq;
  options.dispersion = dispersion;
  options.satterthwaite = satterthwaite;
  options.reml = reml_code;
  // Fixed here for each request; no argument of this function changes it.
  options.parallel_inner = false;

  // Weights already present came from the formula's response. Two sources are refused rather than
  // one silently winning; when the argument is absent, the formula's weights stay. The offset
  // below follows the same rule.
  if (weights) {
    if (options.weights) {
      return std::unexpected(
          "weights given both as a cbind() response and as the weights= argument; use one");
    }
    options.weights = std::move(weights);
  }
  if (offset) {
    if (options.offset) {
      return std::unexpected(
          "offset given both as an offset() formula term and as the offset= argument; use one");
    }
    options.offset = std::move(offset);
  }
  return prepared;
}

std::expected<void, std::string> check_warm_start(const start::StartValues& start,
                                                  const formula::materialize::Lowered& lowered) {
  if (start.dispersion && !(std::isfinite(*start.dispersion) && *start.dispersion > 0.0)) {
    return std::unexpected(message::format(
        "warm-start dispersion must be a finite number > 0, got {}", *start.dispersion));
  }
  const std::size_t p = lowered.p;
  // An empty vector means a cold start for that part alone, so beta may be given without theta.
  // With p = 3, a beta of 0 or 3 entries passes and one of 2 is refused.
  if (!start.beta.empty() && start.beta.size() != p) {
    return std::unexpected(message::format(
        "warm-start beta has {} entries but the model has {} fixed-effect coefficients; give {}, "
        "or none to cold-start beta",
        start.beta.size(), p, p));
  }
  // A model without random effects is passed as a null pointer.
  const std::size_t w = fit::common::theta_width(lowered.spec.re ? &*lowered.spec.re : nullptr);
  if (!start.theta.empty() && start.theta.size() != w) {
    return std::unexpected(message::format(
        "warm-start theta has {} entries but the model has {} random-effect Cholesky entries; "
        "give {}, or none to cold-start theta",
        start.theta.size(), w, w));
  }
  return {};
}

std::expected<fit::Fit, std::string> fit_lowered(const Prepared& prepared,
                                                 const std::optional<start::StartValues>& start) {
  // The second fault site: anything the fit driver or an engine raises becomes the message.
  try {
    // The prepared request is only read here, since run_fit still moves it into flatten after the
    // fit.
    const auto& l = prepared.lowered;
    return fit::fit_warm(l.x, l.y, l.n, l.p, l.spec, l.ids, start, l.options);
  } catch (...) {
    return std::unexpected(panic_message(std::current_exception()));
  }
}

}  // namespace veltra::orchestrate
