// Nesting of two formulas, and the comparison's checks of the pair.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formula/anova/compare.h"

namespace veltra::formula::anova {

namespace {

// Decides whether two fits may be compared and, if so, which is the larger and in which part they
// differ. compare runs its checks in a fixed order and returns the first refusal: the state of the
// fits, then their data and options, then the nesting of the formulas, then the estimation method
// and parameter count. Nesting is settled by set inclusion in both directions, on the fixed terms
// and on a map from grouping to random slopes, and it relies on the sorted order of those
// containers. Only a pair that passes reaches case_, which produces the test.
bool subset(const fixed_part::FixedPart& a, const fixed_part::FixedPart& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Each block of `m` holds d(d + 1)/2 entries for the d terms of its grouping, one block per
// grouping.
bool blocks_match(const Model& m) {
  // The counts must agree first, since the loop indexes varcorr by the position of the grouping.
  if (m.re_groups.size() != m.varcorr.size()) return false;
  for (std::size_t i = 0; i < m.re_groups.size(); ++i) {
    const std::size_t d = m.re_groups[i].second.size();
    if (m.varcorr[i].size() != d * (d + 1) / 2) return false;
  }
  return true;
}

// Comparing bytes lets a NaN match the same NaN, and makes 0.0 and -0.0 differ. The empty case is
// settled first because data() may then be null, which memcmp must not be given.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

}  // namespace

// A set drops order and repeats, so "a:b" and "b:a" give the same key and "a:a" gives that of "a".
// A name without a colon gives a set of one.
VarSet vars(std::string_view name) {
  VarSet out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = name.find(':', start);
    if (colon == std::string_view::npos) {
      out.emplace(name.substr(start));
      return out;
    }
    out.emplace(name.substr(start, colon - start));
    // After a trailing colon start equals the length, which substr accepts, giving an empty last
    // name.
    start = colon + 1;
  }
}

RandomPart random_part(const std::vector<parse::RandomEffect>& terms) {
  RandomPart part;
  for (const parse::RandomEffect& term : terms) {
    std::set<VarSet> slopes;
    // A term of another kind keeps an empty slope set, so its grouping still enters the map and
    // has to be found in the other model.
    if (term.kind == parse::RandomEffect::Kind::Slopes) {
      for (const std::string& slope : term.slopes) slopes.insert(vars(slope));
    }
    part[vars(term.group)] = std::move(slopes);
  }
  return part;
}

// Inclusion is judged grouping by grouping: g without slopes lies inside g with slope x, but not
// the reverse, and a slope under one grouping does not make up for its lack under another.
bool random_inside(const RandomPart& inner, const RandomPart& outer) {
  if (inner.empty()) return true;
  if (outer.empty()) return false;
  for (const auto& [key, slopes] : inner) {
    const auto it = outer.find(key);
    if (it == outer.end()) return false;
    if (!std::includes(it->second.begin(), it->second.end(), slopes.begin(), slopes.end())) {
      return false;
    }
  }
  return true;
}

namespace {

std::expected<Nesting, CompareError> parsed_nesting(const parse::ParsedFormula& p0,
                                                    const parse::ParsedFormula& p1,
                                                    std::string_view f0, std::string_view f1) {
  if (p0.response != p1.response) {
    return std::unexpected(CompareError{CompareError::Responses{p0.response, p1.response}});
  }
  const fixed_part::FixedPart fixed0 = fixed_part::fixed_terms(p0);
  const fixed_part::FixedPart fixed1 = fixed_part::fixed_terms(p1);
  const RandomPart random0 = random_part(p0.random);
  const RandomPart random1 = random_part(p1.random);
  const bool f0_in_f1 = subset(fixed0, fixed1);
  const bool f1_in_f0 = subset(fixed1, fixed0);
  const bool r0_in_r1 = random_inside(random0, random1);
  const bool r1_in_r0 = random_inside(random1, random0);
  Nesting out;
  // Both parts must point the same way. y ~ x against y ~ x + z makes the second larger, but y ~ x
  // + (1 | g) against y ~ x + z is refused, as the fixed part fits only inside the second and the
  // random part only inside the first.
  if (f0_in_f1 && r0_in_r1) {
    out.larger = f1_in_f0 && r1_in_r0 ? kLargerNeither : kLargerSecond;
  } else if (f1_in_f0 && r1_in_r0) {
    out.larger = kLargerFirst;
  } else {
    return std::unexpected(
        CompareError{CompareError::NotNested{std::string(f0), std::string(f1)}});
  }
  const bool same_random = r0_in_r1 && r1_in_r0;
  const bool same_fixed = f0_in_f1 && f1_in_f0;
  // Two identical formulas come out as kDiffersFixed, which means nothing for them; compare turns
  // kLargerNeither away before it reads this field.
  out.differs = same_random ? kDiffersFixed : same_fixed ? kDiffersRandom : kDiffersBoth;
  return out;
}

}  // namespace

// When neither formula parses, only the first one's error is reported.
std::expected<Nesting, CompareError> nesting(std::string_view f0, std::string_view f1) {
  auto p0 = parse::parse(f0);
  if (!p0) return std::unexpected(CompareError{CompareError::FormulaParse{false, p0.error()}});
  auto p1 = parse::parse(f1);
  if (!p1) return std::unexpected(CompareError{CompareError::FormulaParse{true, p1.error()}});
  return parsed_nesting(*p0, *p1, f0, f1);
}

std::expected<Nesting, CompareError> nesting(const Model& first, const Model& second) {
  // (a formula that did not parse is parsed again, for its error)
  if (first.parsed && second.parsed) {
    return parsed_nesting(*first.parsed, *second.parsed, first.formula, second.formula);
  }
  return nesting(first.formula, second.formula);
}

bool same_or_default(const std::optional<std::vector<double>>& a,
                     const std::optional<std::vector<double>>& b, std::size_t n,
                     double fallback) {
  // Numeric equality: a NaN never equals anything, itself included. An absent array is read as
  // its n copies of `fallback` without being made.
  const auto all_fallback = [fallback](const std::vector<double>& x) {
    return std::all_of(x.begin(), x.end(), [fallback](double v) { return v == fallback; });
  };
  if (a && b) return a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin());
  // Weights of 1 in all n rows therefore match a fit without weights, but an array of another
  // length does not.
  if (a) return a->size() == n && all_fallback(*a);
  if (b) return b->size() == n && all_fallback(*b);
  // Two absent arrays stand for equal copies of the fallback, which match unless the fallback is
  // NaN and there is at least one row.
  return n == 0 || !std::isnan(fallback);
}

std::expected<Comparison, CompareError> compare(const Model& first, const Model& second,
                                                std::uint64_t nsim, std::uint64_t seed) {
  using E = CompareError;
  if (!first.converged || !second.converged) {
    return std::unexpected(E{E::NotConverged{!first.converged, !second.converged}});
  }
  if (!blocks_match(first)) return std::unexpected(E{E::BlockMismatch{false}});
  if (!blocks_match(second)) return std::unexpected(E{E::BlockMismatch{true}});
  if (first.nobs != second.nobs) return std::unexpected(E{E::RowCounts{first.nobs, second.nobs}});
  if (!same_bits(first.y, second.y)) return std::unexpected(E{E::ResponseValues{}});
  const auto n = static_cast<std::size_t>(first.nobs);
  if (!same_or_default(first.weights, second.weights, n, 1.0)) {
    return std::unexpected(E{E::Weights{}});
  }
  if (!same_or_default(first.offset, second.offset, n, 0.0)) {
    return std::unexpected(E{E::Offsets{}});
  }
  if (!(first.family == second.family)) {
    return std::unexpected(E{E::FamilyLink{first.family, second.family}});
  }
  // A held value never matches an absent one here, even if the estimate came out the same.
  if (!same_bits(first.dispersion_held, second.dispersion_held)) {
    return std::unexpected(E{E::Dispersion{first.dispersion_held, second.dispersion_held}});
  }
  auto nested = nesting(first, second);
  if (!nested) return std::unexpected(nested.error());
  const std::uint8_t larger = nested->larger;
  const std::uint8_t differs = nested->differs;

  // Two least-squares fits skip the REML rules below: neither their reml flags nor a difference in
  // fixed effects stops them.
  if (first.objective == fit::kObjectiveLeastSquares &&
      second.objective == fit::kObjectiveLeastSquares) {
    if (larger == kLargerNeither) return std::unexpected(E{E::SameParts{}});
  } else if (first.reml) {
    if (!second.reml) return std::unexpected(E{E::Method{false}});
    // This has to come before the next check: identical formulas are marked kDiffersFixed and
    // would otherwise be refused for different fixed effects.
    if (larger == kLargerNeither) return std::unexpected(E{E::SameParts{}});
    if (differs != kDiffersRandom) return std::unexpected(E{E::RemlFixedEffects{}});
  } else if (second.reml) {
    return std::unexpected(E{E::Method{true}});
  } else if (larger == kLargerNeither) {
    return std::unexpected(E{E::SameParts{}});
  }
  // Nested formulas can still have equal parameter counts, which would leave the test no degrees
  // of freedom.
  if (first.npar == second.npar) return std::unexpected(E{E::SameParameterCount{first.npar}});

  Comparison out;
  // The sides stay in the caller's order, so a reader needs `larger` to tell which one is the
  // bigger model.
  out.sides = {ModelInfo::of(first), ModelInfo::of(second)};
  out.test = case_(first, second, larger, differs, nsim, seed);
  out.larger = larger;
  out.differs = differs;
  return out;
}

}  // namespace veltra::formula::anova
