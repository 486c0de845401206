// The choice and computation of a comparison's test, and the sentences of its notes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "formula/anova/anova.h"
#include "formula/anova/compare.h"
#include "fit/units.h"
#include "inference/rlrt.h"
#include "message/format.h"
#include "ostrel/dist/continuous.h"

namespace veltra::formula::anova {

namespace {

using inference::lr::LrNote;
using inference::wald::LinearTest;
using inference::wald::Reference;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2(l1 - l0) between this and 0 is round-off of two optimisations, not a failed one.
constexpr double kNotAtOptimum = -8e-05;

// Upper tail probability of F(a, b) at f. The guards run before the distribution is built: NaN, or
// degrees of freedom that are zero, negative or infinite, give NaN; a statistic of zero or less
// gives 1; +inf, as from a positive numerator over a zero residual, gives 0. NaN has to be tested
// first because it compares false in both later checks.
double f_p_value(double f, double a, double b) {
  const auto positive_finite = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (std::isnan(f) || !positive_finite(a) || !positive_finite(b)) return kNaN;
  if (f <= 0.0) return 1.0;
  if (f == HUGE_VAL) return 0.0;
  return ostrel::dist::continuous::FisherF{a, b}.cdf_sf(f).sf;
}

// A chi-squared variable on df degrees of freedom is a Gamma with shape df/2 and rate 0.5, so df =
// 4 gives shape 2 and mean 4. A df of 0 has no such Gamma, so both callers keep it out.
double chisq_sf(double x, double df) { return ostrel::dist::continuous::Gamma{df / 2.0, 0.5}.sf(x); }

// The dimension q of a packed block of m = q(q + 1)/2 entries.
std::size_t block_dim(std::size_t m) {
  // Solves q(q + 1)/2 = m for q. A block of 6 entries gives sqrt(49) = 7 and (7 - 1)/2 = 3; an
  // empty block gives sqrt(1) = 1 and so 0.
  const double root = std::sqrt(8.0 * static_cast<double>(m) + 1.0);
  return (static_cast<std::size_t>(root) - 1) / 2;
}

// Random-effect dimensions summed over the groupings: packed blocks of 3 and 1 entries give 2 + 1
// = 3. case_ chooses the reference distribution by the difference of this sum between the two
// models, not by the difference in parameter counts.
std::uint64_t total_dims(const Model& m) {
  std::uint64_t total = 0;
  for (const auto& block : m.varcorr) total += block_dim(block.size());
  return total;
}

// 1 for a Laplace fit, the node count of a quadrature fit, nothing for the other objectives.
std::optional<std::uint8_t> node_count(const Model& m) {
  // Counting Laplace as one node lets a Laplace fit and a one-node quadrature fit compare as
  // equal, so case_ adds no note about differing node counts for that pair.
  if (m.objective == fit::kObjectiveLaplace) return 1;
  if (m.objective == fit::kObjectiveAgq) return m.objective_nodes;
  return std::nullopt;
}

bool gamma_or_inverse_gaussian(spec::Family f) {
  return f.tag == spec::FamilyTag::Gamma || f.tag == spec::FamilyTag::InverseGaussian;
}

// The F test of two least-squares fits from their residual sums of squares.
LinearTest rss_f(const Model& larger, const Model& smaller) {
  // npar counts the dispersion as well as the coefficients, hence the - 1. With npar 5 and 3 on 20
  // observations, df1 is 4 - 2 = 2 and df2 is 20 - 4 = 16. Converting to double first lets a
  // difference fall below zero without unsigned wrap-around; f_p_value then answers NaN.
  const double df1 = (static_cast<double>(larger.npar) - 1.0) - (static_cast<double>(smaller.npar) - 1.0);
  const double df2 = static_cast<double>(larger.nobs) - (static_cast<double>(larger.npar) - 1.0);
  // Least squares on more columns never leaves a larger rss; a smaller model's rss below the
  // larger's is the rounding of two nearly equal sums, which adds nothing: F is 0, not negative.
  // Two fresh fits of one data set share the exponent of their scaled sums, whose ratio stays
  // finite where the sums themselves leave the doubles.
  const bool scaled = larger.rss_exponent == smaller.rss_exponent &&
                      !std::isnan(larger.rss_scaled) && !std::isnan(smaller.rss_scaled);
  // Both sums must come from the same representation, scaled or plain, since a ratio that mixed
  // them would be off by the scale factor.
  const double s_rss = scaled ? smaller.rss_scaled : smaller.rss;
  const double l_rss = scaled ? larger.rss_scaled : larger.rss;
  // With rss 120 and 80 on df 2 and 16 this is (40/2)/(80/16) = 4. The argument order of std::max
  // matters: it returns its first argument when the comparison is false, so a NaN from 0/0 stays
  // NaN and note_lines can explain it. Swapped, NaN would turn into an F of 0.
  const double f = std::max(((s_rss - l_rss) / df1) / (l_rss / df2), 0.0);
  LinearTest test{{}, Reference::f(df1, df2, inference::wald::kDenDfResidual)};
  test.statistic = f;
  test.df = df1;
  test.p_value = f_p_value(f, df1, df2);
  test.test = inference::wald::kTestF;
  return test;
}

// The shortest decimal mantissa that reads back to x, "e" and the bare exponent: -1.5e-4.
std::string scientific(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  const std::size_t e = text.find('e');
  // Infinity and NaN are written without an exponent and come back unchanged.
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // Strips the zero padding of the exponent: "04" becomes "4", and "00", which has no nonzero
  // digit, becomes "0". The sign was taken off earlier, and a plus is dropped.
  const std::size_t nonzero = exponent.find_first_not_of('0');
  exponent = nonzero == std::string::npos ? "0" : exponent.substr(nonzero);
  return text.substr(0, e) + "e" + sign + exponent;
}

// Sets the p-value and reference of the 50:50 mixture of chi-squared on df - 1 and on df, for one
// random dimension whose variance sits on its boundary under the smaller model. It reads
// test.statistic and test.df, so both must be set before the call.
void chibar_reference(LrTest& test, const Model& larger, const Model& smaller) {
  // The mixture is marked approximate when the larger model has more than one grouping, or when
  // the smaller model already has a variance estimated at exactly zero.
  bool approximate = larger.varcorr.size() > 1;
  for (const auto& block : smaller.varcorr) {
    const std::size_t q = block_dim(block.size());
    for (std::size_t j = 0; j < q; ++j) {
      // Position of the j-th diagonal entry in a lower triangle packed column by column: for q = 3
      // the variances are at 0, 3 and 5. At j = 0 the unsigned j - 1 wraps, but it is multiplied
      // by 0.
      const std::size_t at = j * q - j * (j - 1) / 2;
      if (at < block.size() && block[at] == 0.0) approximate = true;
    }
  }
  test.notes.push_back(LrNote{LrNote::Conservative{approximate}});
  const std::uint64_t df = test.df;
  if (std::isnan(test.statistic)) {
    test.p_value = kNaN;
  } else {
    const double stat = test.statistic;
    // Chi-squared on 0 degrees of freedom is a point mass at zero, so its half counts only when
    // the statistic is zero. With df = 1, a statistic of 0 gives 0.5 + 0.5 = 1, and 3.84 gives 0 +
    // 0.5 x 0.05 = 0.025.
    const double low = df <= 1 ? 0.5 * (stat <= 0.0 ? 1.0 : 0.0)
                               : 0.5 * chisq_sf(stat, static_cast<double>(df - 1));
    const double high = 0.5 * chisq_sf(stat, static_cast<double>(std::max<std::uint64_t>(df, 1)));
    test.p_value = low + high;
  }
  // The reference stores the lower of the two degrees of freedom, so df = 2 is recorded as 1.
  test.reference = Reference::chibar(df >= 1 ? df - 1 : 0);
}

void chisq_reference(LrTest& test) {
  test.reference = Reference::chisq(test.df);
  // With no difference in parameters there is no distribution to refer to, so the p-value is NaN
  // while the statistic is kept.
  test.p_value = std::isnan(test.statistic) || test.df == 0
                     ? kNaN
                     : chisq_sf(test.statistic, static_cast<double>(test.df));
}

// The sentence of a statistic left NaN by a log-likelihood that is not finite.
std::string non_finite_loglik_line(const ModelInfo& larger_side, const ModelInfo& smaller_side) {
  // The final branch names the larger model without checking it, so call this only once a
  // log-likelihood is known to be at fault.
  const bool smaller_bad = !std::isfinite(smaller_side.loglik);
  const bool larger_bad = !std::isfinite(larger_side.loglik);
  const char* who = smaller_bad && larger_bad ? "both models"
                    : smaller_bad             ? "the smaller model"
                                              : "the larger model";
  return message::format(
      "The log-likelihood of {} is not finite (a fit that failed or collapsed), so the statistic "
      "and its p-value are NaN.",
      who);
}

}  // namespace

// Tests that the coefficients the larger fit adds are all zero, using only the larger fit's
// estimates and covariance; the smaller fit serves to tell which columns were added. Absent when
// the stored arrays disagree in length, the columns cannot be matched or nothing is left to test,
// and case_ then falls back to the likelihood-ratio test.
std::optional<LinearTest> wald_f(const Model& larger, const Model& smaller) {
  const std::size_t p = larger.coef.size();
  if (larger.coef_names.size() != p || larger.aliased.size() != p || larger.vcov.size() != p) {
    return std::nullopt;
  }
  for (const auto& row : larger.vcov) {
    if (row.size() != p) return std::nullopt;
  }
  if (smaller.coef_names.size() != smaller.aliased.size()) return std::nullopt;
  // Columns are matched by what they are, never by their names: two columns of different terms
  // may bear one name.
  if (larger.columns.size() != p) return std::nullopt;
  const std::optional<std::vector<std::size_t>> found = added_columns(larger, smaller);
  if (!found) return std::nullopt;
  const std::vector<std::size_t>& tested = *found;
  if (tested.empty()) return std::nullopt;
  // One row per tested column, stored row after row, with a single 1 selecting that coefficient.
  // For p = 4 and tested columns 1 and 3, the ones are at l[1] and l[4 + 3].
  std::vector<double> l(tested.size() * p, 0.0);
  for (std::size_t r = 0; r < tested.size(); ++r) l[r * p + tested[r]] = 1.0;
  LinearTest wald =
      fit::units::wald_chisq(larger.coef, larger.aliased, larger.vcov, larger.coef_unit,
                             larger.unit_vcov, l, tested.size());
  // The divisor is the df the Wald test reports, not the number of rows asked for. A chi-squared
  // of 12 on 3 df becomes F = 4.
  const double r = wald.df;
  const double f = wald.statistic / r;
  const double den_df = static_cast<double>(larger.nobs) - (static_cast<double>(larger.npar) - 1.0);
  LinearTest out{std::move(wald.notes), Reference::f(r, den_df, inference::wald::kDenDfResidual)};
  out.statistic = f;
  out.df = r;
  out.p_value = f_p_value(f, r, den_df);
  out.test = inference::wald::kTestF;
  return out;
}

// True when each random term the larger model adds has an estimated variance of exactly zero, so
// that the larger fit has collapsed onto the smaller one. Any mismatch between terms and blocks
// answers false, which leaves case_ to compare the log-likelihoods.
bool dropped_at_zero(const Model& larger, const Model& smaller, std::uint8_t differs) {
  if (differs != kDiffersRandom) return false;
  if (larger.re_groups.size() != larger.varcorr.size() || larger.varcorr.empty()) return false;
  bool added = false;
  for (std::size_t g = 0; g < larger.re_groups.size(); ++g) {
    const auto& [name, terms] = larger.re_groups[g];
    const std::vector<double>& block = larger.varcorr[g];
    const std::size_t q = block_dim(block.size());
    if (terms.size() != q) return false;
    const VarSet key = vars(name);
    // Terms are pooled over all the smaller model's entries for this grouping, so a term counts as
    // shared whichever entry holds it.
    std::set<VarSet> shared;
    for (const auto& [other_name, other_terms] : smaller.re_groups) {
      if (vars(other_name) != key) continue;
      for (const std::string& term : other_terms) shared.insert(vars(term));
    }
    for (std::size_t j = 0; j < q; ++j) {
      if (shared.contains(vars(terms[j]))) continue;
      added = true;
      const std::size_t at = j * q - j * (j - 1) / 2;
      // Written as a negated equality; a NaN variance is refused by it just as a nonzero one is.
      if (!(block[at] == 0.0)) return false;
    }
  }
  // Stays false when no new term was found, so a pair without an added term is not reported as
  // dropped.
  return added;
}

// Picks the test in order: two least-squares fits get the residual F; two maximum-likelihood Gamma
// or inverse Gaussian fits with estimated dispersion get a Wald F where one can be formed; the
// rest get a likelihood ratio, whose reference depends on how many random dimensions were added.
// The `larger` code must be right, since degrees of freedom and signs follow from it.
ComparisonTest case_(const Model& first, const Model& second, std::uint8_t larger,
                     std::uint8_t differs, std::uint64_t nsim, std::uint64_t seed) {
  const Model& l_model = larger == kLargerSecond ? second : first;
  const Model& s_model = larger == kLargerSecond ? first : second;

  if (first.objective == fit::kObjectiveLeastSquares &&
      second.objective == fit::kObjectiveLeastSquares) {
    return ComparisonTest{rss_f(l_model, s_model)};
  }

  LrTest test;
  if (gamma_or_inverse_gaussian(first.family) && gamma_or_inverse_gaussian(second.family) &&
      first.objective == fit::kObjectiveMaximumLikelihood &&
      second.objective == fit::kObjectiveMaximumLikelihood && !first.dispersion_held &&
      !second.dispersion_held) {
    if (auto f = wald_f(l_model, s_model)) return ComparisonTest{std::move(*f)};
    LrNote::WaldFUnavailable note;
    for (const Model* m : {&first, &second}) {
      note.two_ways.insert(note.two_ways.end(), m->two_ways.begin(), m->two_ways.end());
    }
    test.notes.push_back(LrNote{std::move(note)});
  }

  const auto nodes0 = node_count(first);
  const auto nodes1 = node_count(second);
  if (nodes0 && nodes1 && *nodes0 != *nodes1) {
    test.notes.push_back(LrNote{LrNote::NodeCounts{*nodes0, *nodes1}});
  }

  // Clamped so that a supposedly larger model with fewer parameters gives 0 instead of a wrapped
  // unsigned difference.
  test.df = l_model.npar >= s_model.npar ? l_model.npar - s_model.npar : 0;

  const double l1 = l_model.loglik;
  const double l0 = s_model.loglik;
  const auto unusable = [](double v) { return std::isnan(v) || v == -HUGE_VAL; };
  // Two fits of what is then the same model differ in log-likelihood only by numerical noise, so
  // the statistic is set to exactly 0. Failed fits are excluded, or a failure would look like a
  // perfect agreement.
  if (dropped_at_zero(l_model, s_model, differs) && !unusable(l1) && !unusable(l0)) {
    test.statistic = 0.0;
  } else if (l0 == -HUGE_VAL || l1 == -HUGE_VAL) {
    test.statistic = kNaN;
  } else {
    const double d = (l1 - l0) + (l1 - l0);
    // Log-likelihoods of -100.00001 and -100 give d = -2e-5, which becomes 0 silently; -100.001
    // and -100 give -0.002, which becomes 0 with a note. NaN fails this comparison and reaches the
    // else branch.
    if (d <= 0.0) {
      test.statistic = 0.0;
      if (d < kNotAtOptimum) test.notes.push_back(LrNote{LrNote::NotAtOptimum{d}});
    } else {
      test.statistic = d;  // also NaN
    }
  }

  const std::uint64_t dims_l = total_dims(l_model);
  const std::uint64_t dims_s = total_dims(s_model);
  // Going from (1 | g) to (1 + x | g) adds one dimension but two parameters, a variance and a
  // covariance. So delta_q is 1 while test.df is 2, and the mixture is of 1 and 2 degrees of
  // freedom.
  const std::uint64_t delta_q = dims_l > dims_s ? dims_l - dims_s : 0;
  if (delta_q == 0) {
    chisq_reference(test);
  } else if (delta_q >= 2) {
    test.notes.push_back(LrNote{LrNote::BoundaryIgnored{}});
    // The simulated test needs a smaller model with no random effects at all, hence the
    // least-squares objective, and REML on both sides. Other single-dimension differences take the
    // mixture.
    chisq_reference(test);
  } else if (differs == kDiffersRandom && s_model.objective == fit::kObjectiveLeastSquares &&
             s_model.reml && l_model.reml) {
    if (!l_model.design_summary) {
      test.notes.push_back(LrNote{LrNote::NoDesignSummary{}});
      chibar_reference(test, l_model, s_model);
    } else {
      const fit::DesignSummary& ds = *l_model.design_summary;
      const std::span<const double> first_block =
          l_model.varcorr.empty() ? std::span<const double>() : l_model.varcorr.front();
      auto exact = inference::rlrt::exact_rlrt(ds.counts, ds.s, ds.c, first_block, l1, l0, nsim,
                                               seed);
      if (!exact) {
        test.notes.push_back(
            LrNote{LrNote::ExactNotComputed{inference::rlrt::decline_text(exact.error())}});
        chibar_reference(test, l_model, s_model);
      } else {
        test.reference = Reference::exact(exact->nsim, seed);
        // The statistic is replaced along with the p-value, so the two come from one computation
        // and not from the log-likelihood difference above.
        test.statistic = exact->statistic;
        test.p_value = exact->p_value;
      }
    }
  } else {
    chibar_reference(test, l_model, s_model);
  }

  test.objective = l_model.objective;
  test.objective_nodes = l_model.objective_nodes;
  if (std::isnan(test.statistic)) {
    // Notes that comment on the size of the statistic or on its p-value make no sense beside NaN
    // and are removed. Those on node counts or on why another test was not used remain, and the
    // reason for the NaN is added last.
    std::erase_if(test.notes, [](const LrNote& note) {
      return std::holds_alternative<LrNote::NotAtOptimum>(note.kind) ||
             std::holds_alternative<LrNote::Conservative>(note.kind) ||
             std::holds_alternative<LrNote::BoundaryIgnored>(note.kind);
    });
    test.notes.push_back(LrNote{LrNote::NonFiniteLoglik{}});
  }
  return ComparisonTest{std::move(test)};
}

// Renders the notes in the order they were added; one note may yield more than one line. The
// larger and smaller sides are picked by the same rule as in case_, so the sentences name the
// models the test was computed with.
std::vector<std::string> Comparison::note_lines() const {
  std::vector<std::string> lines;
  const ModelInfo& larger_side = sides[larger == kLargerSecond ? 1 : 0];
  const ModelInfo& smaller_side = sides[larger == kLargerSecond ? 0 : 1];
  if (const auto* f = std::get_if<LinearTest>(&test.kind)) {
    bool explained = false;
    for (const auto& note : f->notes) {
      lines.push_back(linear_note_line(note, larger_side.coef_names));
      // Only these two kinds of note account for a NaN statistic; with any other note the general
      // explanation below is still added.
      explained = explained || std::holds_alternative<inference::wald::LinearNote::Aliased>(note.kind) ||
                  std::holds_alternative<inference::wald::LinearNote::NoDf>(note.kind);
    }
    // An F statistic that is NaN without a note of why: two exact least-squares fits (0 / 0,
    // both log-likelihoods +inf), or a covariance with nothing to test.
    if (std::isnan(f->statistic) && !explained) {
      // A log-likelihood of +inf is an exact fit's, not a failure's: the F sentence says why.
      const auto failed = [](double loglik) { return std::isnan(loglik) || loglik == -kInf; };
      if (failed(larger_side.loglik) || failed(smaller_side.loglik)) {
        lines.push_back(non_finite_loglik_line(larger_side, smaller_side));
      } else {
        lines.emplace_back(
            "The F statistic is not finite (a covariance or residual sum of squares of zero or "
            "not finite), so the statistic and its p-value are NaN.");
      }
    }
    return lines;
  }
  const LrTest& lr = std::get<LrTest>(test.kind);
  // One overload per kind of note. std::visit requires a match for each alternative, so a new
  // LrNote kind will not compile until it has its sentence here.
  struct Visitor {
    std::vector<std::string>& out;
    const ModelInfo& larger_side;
    const ModelInfo& smaller_side;
    void operator()(const LrNote::NotAtOptimum& n) const {
      out.push_back(message::format(
          "The larger model did not reach its optimum: its log-likelihood is below the smaller "
          "model's by more than round-off, 2(l1 - l0) = {}. The statistic is set to 0.",
          scientific(n.value)));
    }
    void operator()(const LrNote::Conservative& n) const {
      out.emplace_back("Conservative: the true p-value is usually smaller.");
      if (n.approximate) {
        out.emplace_back(
            "Derived for one variance component at zero with every other parameter away from its "
            "boundary; with other groupings or components at zero it is approximate.");
      }
    }
    void operator()(const LrNote::BoundaryIgnored&) const {
      out.emplace_back(
          "The random parts differ by more than one dimension: the chi-squared reference ignores "
          "the boundary; conservative.");
    }
    void operator()(const LrNote::NoDesignSummary&) const {
      out.emplace_back(
          "The exact restricted likelihood-ratio test needs a summary of the larger model's "
          "design. A fit keeps one only when it is a Gaussian REML fit with at least one "
          "fixed-effect column and one unweighted (1 | g) as its only random term (weights all "
          "equal to 1 count as weights). This fit keeps none, so the 50:50 mixture is used.");
    }
    void operator()(const LrNote::ExactNotComputed& n) const {
      out.push_back(message::format(
          "The exact restricted likelihood-ratio test was not computed: {}. The 50:50 mixture is "
          "used.",
          n.reason));
    }
    void operator()(const LrNote::NodeCounts& n) const {
      out.push_back(message::format(
          "The two fits use different quadrature node counts, {} and {}; the likelihood-ratio "
          "test mixes two approximation errors.",
          unsigned{n.first}, unsigned{n.second}));
    }
    void operator()(const LrNote::WaldFUnavailable& n) const {
      // Names that read two ways are the more specific cause, so they are reported alone; the
      // general list of requirements is used only when there are none.
      if (!n.two_ways.empty()) {
        std::string names;
        for (const std::string& name : n.two_ways) {
          names += names.empty() ? "" : ", ";
          names += message::format("{:?}", name);
        }
        out.push_back(message::format(
            "The Wald F cannot be formed from the two fits' coefficients: the stored names {} "
            "read two ways as columns of the formula's terms, and the readings give different "
            "tests. The likelihood-ratio test is used, with an asymptotic chi-squared reference.",
            names));
        return;
      }
      out.emplace_back(
          "The Wald F cannot be formed from the two fits' coefficients: it needs the smaller "
          "fit's coefficients, aliased columns dropped, among the larger fit's, at least one more "
          "left to test, and each fit's names, coefficients, covariance and aliased flags of one "
          "length. The likelihood-ratio test is used, with an asymptotic chi-squared reference.");
    }
    void operator()(const LrNote::NonFiniteLoglik&) const {
      out.push_back(non_finite_loglik_line(larger_side, smaller_side));
    }
  };
  for (const LrNote& note : lr.notes) {
    std::visit(Visitor{lines, larger_side, smaller_side}, note.kind);
  }
  return lines;
}

}  // namespace veltra::formula::anova
