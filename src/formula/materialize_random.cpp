// The random half of materialization: groupings, group codes, crossed and nested relations,
// slope columns, labels and the notes of lowering.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "formula/materialize.h"
#include "message/format.h"

namespace veltra::formula::materialize {

namespace {

using parse::RandomEffect;

// Gives the one "a:b" spelling used both for row labels and for the slot labels that grouping_ids
// builds for nested terms, so the two forms agree.
std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back(':');
  out.append(b);
  return out;
}

// Tested before is_interaction_grouping wherever a grouping is resolved. A slopes term fails both
// tests even if its group name holds a ':', so its whole name is looked up as one column.
bool is_inner_nested(const RandomEffect& term) {
  return term.kind == RandomEffect::Kind::Intercept && term.nested_in.has_value();
}

// nested_in must be ruled out here because the group of an inner nested term can hold a ':' too
// ("g:h" within "g") and needs padded ids rather than plain joined levels.
bool is_interaction_grouping(const RandomEffect& term) {
  return term.kind == RandomEffect::Kind::Intercept && !term.nested_in &&
         term.group.find(':') != std::string::npos;
}

// The inner name of g:h nested in g: the group name without the "g:" prefix.
std::string_view inner_name(const RandomEffect& term) {
  // The caller must have checked is_inner_nested, since nested_in is dereferenced unconditionally.
  // The returned view points into term.group, not into this local prefix, so it stays valid as
  // long as the term does. A group without the prefix comes back whole.
  std::string prefix = *term.nested_in + ":";
  std::string_view group = term.group;
  if (group.starts_with(prefix)) group.remove_prefix(prefix.size());
  return group;
}

// Row labels of both sides of a:b (or of outer and inner), joined row by row as "a:b".
std::expected<std::vector<std::string>, Error> joined_row_labels(std::string_view left,
                                                                 std::string_view right,
                                                                 const Table& table) {
  auto a = grouping_row_labels(left, table);
  if (!a) return a;
  auto b = grouping_row_labels(right, table);
  if (!b) return b;
  // Sizing by the shorter side keeps both lookups below in range should the two columns differ in
  // length.
  std::vector<std::string> out(std::min(a->size(), b->size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = joined((*a)[i], (*b)[i]);
  return out;
}

std::size_t distinct_count(const std::vector<std::string>& labels) {
  std::unordered_set<std::string_view> seen(labels.begin(), labels.end());
  return seen.size();
}

// Step 2: the number of levels a term's grouping has in the data.
std::expected<std::size_t, Error> level_count(const RandomEffect& term, const Table& table) {
  // Pairs are counted from the joined row labels, so a combination of levels that never occurs
  // together in a row is not counted.
  if (is_inner_nested(term) || is_interaction_grouping(term)) {
    std::string_view left = is_inner_nested(term)
                                ? std::string_view(*term.nested_in)
                                : std::string_view(term.group).substr(0, term.group.find(':'));
    // The split is at the first ':', so "a:b:c" gives "a" on the left and "b:c" on the right, and
    // the right part is then looked up as a single column name.
    std::string_view right = is_inner_nested(term)
                                 ? inner_name(term)
                                 : std::string_view(term.group).substr(term.group.find(':') + 1);
    auto labels = joined_row_labels(left, right, table);
    if (!labels) return std::unexpected(std::move(labels.error()));
    return distinct_count(*labels);
  }
  auto factor = grouping_factor(term.group, table);
  if (!factor) return std::unexpected(std::move(factor.error()));
  // A factor may declare levels that no row uses, so the codes are counted instead of the level
  // list: levels a, b, c with codes 0, 2, 2 give 2.
  std::vector<bool> used(factor->levels.size(), false);
  std::size_t count = 0;
  for (std::uint32_t code : factor->codes) {
    if (!used[code]) {
      used[code] = true;
      ++count;
    }
  }
  return count;
}

// "1" for an intercept-only term, "1 + x + z" for slopes x and z.
std::string term_label(const RandomEffect& term) {
  if (term.kind == RandomEffect::Kind::Intercept) return "1";
  std::string out = "1";
  for (const std::string& slope : term.slopes) out += " + " + slope;
  return out;
}

// Saturates at the largest 32-bit value, where a bare cast would wrap a huge count round to a
// small one.
std::uint32_t capped_u32(std::size_t value) {
  constexpr std::size_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(value, cap));
}

// Groups the first `rows` codes can address: one more than the largest, and one when there
// are no rows.
std::size_t group_count(const std::vector<std::uint32_t>& codes, std::size_t rows) {
  // Without this check max_element would return the end iterator for an empty range, and
  // dereferencing it is undefined. The caller must keep rows within codes.size().
  if (rows == 0) return 1;
  return static_cast<std::size_t>(*std::max_element(codes.begin(), codes.begin() + rows)) + 1;
}

// The data rule for an intercept-only extra grouping: nested when every label stays within one
// primary group and padding to K slots per primary group at most doubles the slot count.
bool nested_by_data(const std::vector<std::uint32_t>& primary,
                    const std::vector<std::string>& labels) {
  std::size_t rows = std::min(primary.size(), labels.size());
  std::size_t groups = group_count(primary, rows);
  // Maps each label to the primary group of the first row that carries it. The keys are views into
  // labels, which must outlive the map.
  std::unordered_map<std::string_view, std::uint32_t> home;
  std::vector<std::size_t> per_group(groups, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    // emplace leaves an existing entry alone, so at->second is still the label's first group and
    // any other group on a later row proves crossing.
    auto [at, inserted] = home.emplace(labels[i], primary[i]);
    if (inserted) {
      ++per_group[primary[i]];
    } else if (at->second != primary[i]) {
      return false;  // crossed
    }
  }
  std::size_t k = *std::max_element(per_group.begin(), per_group.end());
  // Once every label has a single home, home.size() is the number of slots really filled and k *
  // groups the number after padding. Groups with 2, 2 and 1 labels give 2 * 3 = 6 <= 10, nested;
  // groups with 5, 1 and 1 give 5 * 3 = 15 > 14, so not nested. Primary codes that no row uses
  // still count as groups and add to the padding.
  return k * groups <= 2 * home.size();
}

}  // namespace

// A factor column is passed on unchanged, unused levels included. A numeric column becomes a
// factor whose levels are its distinct values, which must all be whole numbers.
std::expected<GroupingFactor, Error> grouping_factor(std::string_view name, const Table& table) {
  const Column* column = table.find(name);
  if (column == nullptr) return std::unexpected(Error::no_such_column(std::string(name)));
  if (column->is_factor()) return GroupingFactor{column->levels, column->codes};
  std::vector<double> values;
  values.reserve(column->values.size());
  for (double v : column->values) {
    // Infinity equals its own truncation, so the finiteness test is what rejects it. Keeping NaN
    // out also matters for the sort below, which needs a consistent ordering.
    if (!std::isfinite(v) || v != std::trunc(v)) {
      return std::unexpected(Error::wrong_kind(std::string(name), error::kGroupingKind));
    }
    values.push_back(v + 0.0);  // -0 and +0 are one level
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  GroupingFactor out;
  out.levels.reserve(sorted.size());
  // Levels follow numeric order, so 2 comes before 10; sorted_levels_and_codes orders text by
  // bytes and would put "10" first.
  for (double v : sorted) out.levels.push_back(message::fmt_float(v));
  out.codes.reserve(values.size());
  for (double v : values) {
    // Each value is present in sorted, so lower_bound lands exactly on it: 30, 10, 30 gives sorted
    // 10, 30 and codes 1, 0, 1.
    out.codes.push_back(static_cast<std::uint32_t>(
        std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin()));
  }
  return out;
}

std::expected<std::vector<std::string>, Error> grouping_row_labels(std::string_view name,
                                                                   const Table& table) {
  auto factor = grouping_factor(name, table);
  if (!factor) return std::unexpected(std::move(factor.error()));
  std::vector<std::string> labels;
  labels.reserve(factor->codes.size());
  // Every code must be a valid index into levels, as no range check is made here.
  for (std::uint32_t code : factor->codes) labels.push_back(factor->levels[code]);
  return labels;
}

// Levels are the distinct texts in byte order and each code is its text's position there: "b",
// "a", "b" gives levels a, b and codes 1, 0, 1. Since levels come from the rows themselves, none
// is unused.
std::pair<std::vector<std::string>, std::vector<std::uint32_t>> sorted_levels_and_codes(
    const std::vector<std::string>& texts) {
  std::vector<std::string> levels = texts;
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  std::vector<std::uint32_t> codes;
  codes.reserve(texts.size());
  for (const std::string& t : texts) {
    codes.push_back(static_cast<std::uint32_t>(std::lower_bound(levels.begin(), levels.end(), t) -
                                               levels.begin()));
  }
  return {std::move(levels), std::move(codes)};
}

// Gives every outer group the same number of slots, k, the largest count of distinct inner labels
// in any group. Outer group g then owns slots g * k to g * k + k - 1, and the outer group can be
// recovered from a slot as slot / k.
PaddedIds nested_padded_ids(const std::vector<std::uint32_t>& outer_codes,
                            const std::vector<std::string>& inner_labels) {
  std::size_t rows = std::min(outer_codes.size(), inner_labels.size());
  std::size_t groups = group_count(outer_codes, rows);

  // Inner labels seen in each outer group, ordered by bytes.
  std::vector<std::vector<std::string_view>> seen(groups);
  for (std::size_t i = 0; i < rows; ++i) seen[outer_codes[i]].push_back(inner_labels[i]);
  // Starting at 1 keeps slots_per_group above zero even without rows, which matters because
  // grouping_ids divides by it.
  std::size_t k = 1;
  for (auto& labels : seen) {
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    k = std::max(k, labels.size());
  }

  PaddedIds out;
  out.slots_per_group = k;
  // Slots start out empty, and those not filled below stay empty as the padding of groups with
  // fewer than k labels.
  out.slots.resize(groups * k);
  for (std::size_t g = 0; g < groups; ++g) {
    // The label is copied into the slot because seen only holds views into inner_labels, which the
    // result may outlive.
    for (std::size_t r = 0; r < seen[g].size(); ++r) out.slots[g * k + r] = std::string(seen[g][r]);
  }
  out.codes.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& labels = seen[outer_codes[i]];
    std::size_t rank = static_cast<std::size_t>(
        std::lower_bound(labels.begin(), labels.end(), std::string_view(inner_labels[i])) -
        labels.begin());
    // Outer codes 0, 0, 1 with inner labels x, y, x give k = 2, slots x, y, x, empty and codes 0,
    // 1, 2. The same inner label under two outer groups thus gets two different codes.
    out.codes[i] = static_cast<std::uint32_t>(outer_codes[i] * k + rank);
  }
  return out;
}

// Resolves a term to one code per row and one slot per code value, by one of three routes: padded
// for inner nested terms, joined labels for interactions, and the column's own factor otherwise.
// Only the last route can report empty levels.
std::expected<GroupingIds, Error> grouping_ids(const RandomEffect& term, const Table& table) {
  GroupingIds out;
  if (is_inner_nested(term)) {
    auto outer = grouping_factor(*term.nested_in, table);
    if (!outer) return std::unexpected(std::move(outer.error()));
    auto inner = grouping_row_labels(inner_name(term), table);
    if (!inner) return std::unexpected(std::move(inner.error()));
    PaddedIds padded = nested_padded_ids(outer->codes, *inner);
    for (std::size_t s = 0; s < padded.slots.size(); ++s) {
      if (padded.slots[s]) {
        // Dividing the slot by slots_per_group recovers the outer code: with 2 slots per group,
        // slot 3 belongs to outer level 1. This relies on padding with the same outer codes that
        // index outer->levels. Padding slots stay empty.
        padded.slots[s] = joined(outer->levels[s / padded.slots_per_group], *padded.slots[s]);
      }
    }
    out.codes = std::move(padded.codes);
    out.slots = std::move(padded.slots);
    return out;
  }
  if (is_interaction_grouping(term)) {
    std::size_t colon = term.group.find(':');
    auto labels = joined_row_labels(std::string_view(term.group).substr(0, colon),
                                    std::string_view(term.group).substr(colon + 1), table);
    if (!labels) return std::unexpected(std::move(labels.error()));
    auto [levels, codes] = sorted_levels_and_codes(*labels);
    out.codes = std::move(codes);
    out.slots.assign(levels.begin(), levels.end());
    return out;
  }
  auto factor = grouping_factor(term.group, table);
  if (!factor) return std::unexpected(std::move(factor.error()));
  // With no rows there is no largest code to take, so the result has neither codes nor slots.
  if (factor->codes.empty()) return out;
  std::uint32_t max_code = *std::max_element(factor->codes.begin(), factor->codes.end());
  std::vector<bool> used(static_cast<std::size_t>(max_code) + 1, false);
  for (std::uint32_t code : factor->codes) used[code] = true;
  // Slots stop at the largest code in use. Levels a, b, c, d with codes 0 and 2 give slots a, b, c
  // and report b as empty; d lies past the last code, so it gets no slot and is not reported.
  for (std::size_t s = 0; s <= max_code; ++s) {
    out.slots.emplace_back(factor->levels[s]);
    if (!used[s]) out.empty_levels.push_back(factor->levels[s]);
  }
  out.codes = std::move(factor->codes);
  return out;
}

// Turns the slope names into column numbers, in the order the term lists them. A factor slope adds
// the column of each of its dummies, and a name found in neither index is an error. An
// intercept-only term gives an empty list.
std::expected<std::vector<std::uint32_t>, Error> slope_cols(const RandomEffect& term,
                                                            const NumericIndex& numeric_index,
                                                            const FactorIndex& factor_index) {
  std::vector<std::uint32_t> columns;
  if (term.kind == RandomEffect::Kind::Intercept) return columns;
  for (const std::string& slope : term.slopes) {
    if (auto at = numeric_index.find(slope); at != numeric_index.end()) {
      columns.push_back(at->second);
    } else if (auto f = factor_index.find(slope); f != factor_index.end()) {
      for (const auto& dummy : f->second) columns.push_back(dummy.second);
    } else {
      return std::unexpected(Error::slope_not_fixed(slope));
    }
  }
  return columns;
}

// The terms list starts with the intercept and then expands factor slopes into their dummy names.
// lower_random_effects takes its size as the number of effects per level.
ReGroupInfo re_group_info(const RandomEffect& term, const FactorIndex& factor_index,
                          std::vector<std::optional<std::string>> slots) {
  ReGroupInfo info;
  info.group = term.group;
  info.terms.push_back("(Intercept)");
  if (term.kind == RandomEffect::Kind::Slopes) {
    for (const std::string& slope : term.slopes) {
      if (auto f = factor_index.find(slope); f != factor_index.end()) {
        for (const auto& dummy : f->second) info.terms.push_back(dummy.first);
      } else {
        info.terms.push_back(slope);
      }
    }
  }
  info.slots = std::move(slots);
  return info;
}

std::optional<fit::Note> unused_levels_note(std::string_view group,
                                            std::vector<std::string> empty_levels) {
  if (empty_levels.empty()) return std::nullopt;
  return fit::Note{fit::note::UnusedGroupingLevels{std::string(group), std::move(empty_levels)}};
}

std::expected<ReLowering, Error> lower_random_effects(const std::vector<RandomEffect>& terms,
                                                      const Table& table, std::uint8_t family_tag,
                                                      std::uint8_t family_link, std::size_t n,
                                                      const NumericIndex& numeric_index,
                                                      const FactorIndex& factor_index) {
  ReLowering out;
  // Set before the early returns, so a model left without random effects still carries its family.
  out.spec.family = spec::Family{static_cast<spec::FamilyTag>(family_tag), family_link};
  if (terms.empty()) return out;

  // 2. Level counts; a grouping with fewer than two levels in the data is dropped.
  std::vector<const RandomEffect*> kept;
  // Runs parallel to kept. out.re_groups is later filled in the same order, and step 6 indexes all
  // three with one t.
  std::vector<std::size_t> counts;
  std::vector<fit::Note> dropped_notes;
  for (const RandomEffect& term : terms) {
    auto count = level_count(term, table);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count < 2) {
      dropped_notes.push_back(fit::Note{fit::note::SingleLevelGroupingDropped{term.group}});
    } else {
      // The pointer refers into the caller's terms, which stay unchanged for the whole call.
      kept.push_back(&term);
      counts.push_back(*count);
    }
  }
  // 3. Nothing left: a model without random effects.
  if (kept.empty()) {
    out.notes = std::move(dropped_notes);
    return out;
  }

  std::vector<fit::Note> level_notes;
  spec::ReStructure re;

  // 4. The primary grouping.
  const RandomEffect& primary = *kept[0];
  auto primary_slopes = slope_cols(primary, numeric_index, factor_index);
  if (!primary_slopes) return std::unexpected(std::move(primary_slopes.error()));
  auto primary_ids = grouping_ids(primary, table);
  if (!primary_ids) return std::unexpected(std::move(primary_ids.error()));
  re.primary_slopes = std::move(*primary_slopes);
  if (auto note = unused_levels_note(primary.group, std::move(primary_ids->empty_levels))) {
    level_notes.push_back(std::move(*note));
  }
  // Must be filled before the loop over the extra groupings, which tests and pads plain groupings
  // against these codes.
  out.ids.primary = std::move(primary_ids->codes);
  out.re_groups.push_back(re_group_info(primary, factor_index, std::move(primary_ids->slots)));

  // 5. The extra groupings.
  bool seen_nested = false;
  for (std::size_t t = 1; t < kept.size(); ++t) {
    const RandomEffect& term = *kept[t];
    auto slopes = slope_cols(term, numeric_index, factor_index);
    if (!slopes) return std::unexpected(std::move(slopes.error()));
    spec::Grouping grouping;
    grouping.slopes = std::move(*slopes);
    GroupingIds ids;
    bool decided = false;
    // Nesting stated in the formula is taken as given, without the data rule, and padded against
    // the column named in nested_in.
    if (is_inner_nested(term)) {
      auto got = grouping_ids(term, table);
      if (!got) return std::unexpected(std::move(got.error()));
      ids = std::move(*got);
      grouping.relation = spec::Relation::NestedWithin;
      decided = true;
    } else if (term.kind == RandomEffect::Kind::Intercept &&
               term.group.find(':') == std::string::npos && !seen_nested) {
      auto labels = grouping_row_labels(term.group, table);
      if (!labels) return std::unexpected(std::move(labels.error()));
      // Labels are compared here instead of codes because nested_padded_ids ranks the labels
      // within each primary group.
      if (nested_by_data(out.ids.primary, *labels)) {
        // Padding on the primary's own codes makes slot / K the primary group. The slots keep the
        // bare inner labels, unlike a term written as nested, whose slots read "outer:inner".
        PaddedIds padded = nested_padded_ids(out.ids.primary, *labels);
        ids.codes = std::move(padded.codes);
        ids.slots = std::move(padded.slots);
        grouping.relation = spec::Relation::NestedWithin;
        decided = true;
      }
    }
    // Reached by slope terms, names with a ':', plain groupings that fail the data rule and those
    // that come after a nested one.
    if (!decided) {
      auto got = grouping_ids(term, table);
      if (!got) return std::unexpected(std::move(got.error()));
      ids = std::move(*got);
      grouping.relation = spec::Relation::Crossed;
    }
    seen_nested = seen_nested || grouping.relation == spec::Relation::NestedWithin;
    if (auto note = unused_levels_note(term.group, std::move(ids.empty_levels))) {
      level_notes.push_back(std::move(*note));
    }
    re.extra_groupings.push_back(std::move(grouping));
    out.ids.extra.push_back(std::move(ids.codes));
    out.re_groups.push_back(re_group_info(term, factor_index, std::move(ids.slots)));
  }

  // 6. Groupings with about as many random effects as rows.
  std::vector<fit::Note> few_rows_notes;
  const bool gaussian = family_tag == static_cast<std::uint8_t>(spec::FamilyTag::Gaussian);
  for (std::size_t t = 0; t < kept.size(); ++t) {
    std::size_t q = out.re_groups[t].terms.size();
    // Uses the levels seen in the data, not the slots, so padding and unused levels do not raise
    // the number.
    std::size_t effects = q * counts[t];
    // A Gaussian model gets the note already at equality. With 1 + x over 10 levels there are 2 *
    // 10 = 20 effects, so 20 rows bring the note for Gaussian, while other families need 19 or
    // fewer.
    if (gaussian ? n <= effects : n < effects) {
      few_rows_notes.push_back(fit::Note{fit::note::FewRowsForRandomEffects{
          term_label(*kept[t]), kept[t]->group, capped_u32(effects), capped_u32(n)}});
    }
  }

  // 7. Result; notes in the order produced.
  out.spec.re = std::move(re);
  // Notes are grouped by kind rather than by term: dropped groupings first, then unused levels,
  // then few rows, each in the order of the terms.
  for (auto* list : {&dropped_notes, &level_notes, &few_rows_notes}) {
    for (fit::Note& note : *list) out.notes.push_back(std::move(note));
  }
  return out;
}

}  // namespace veltra::formula::materialize
