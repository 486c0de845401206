// Column queries of `formula_columns`: they only read names, never data.
#include <algorithm>
#include <unordered_set>

#include "formula/materialize.h"

namespace veltra::formula::materialize {

namespace {

// Reports which table columns a parsed formula uses and which names it needs that the table lacks.
// Both queries walk the formula through one visitor and differ in their callbacks: the first keeps
// names that resolve and returns them sorted, the second keeps those that don't, in visiting
// order. A variable is matched whole before it is tried as a transform.
bool is_available(std::string_view name, std::span<const std::string> available) {
  return std::find(available.begin(), available.end(), name) != available.end();
}

// Visits every variable (response side, fixed terms, slopes, offset) and every grouping
// piece in the order both queries report them.
template <typename OnVariable, typename OnGroupingPiece>
void visit(const parse::ParsedFormula& formula, OnVariable on_variable,
           OnGroupingPiece on_grouping_piece) {
  if (formula.cbind) {
    on_variable(formula.cbind->first);
    on_variable(formula.cbind->second);
  } else {
    on_variable(formula.response);
  }
  for (const parse::Term& term : formula.fixed) {
    for (const std::string& name : term.names) on_variable(name);
  }
  for (const parse::RandomEffect& effect : formula.random) {
    std::string_view group = effect.group;
    while (true) {
      // For a:b:c the pieces are a, b and c. At the last piece colon is npos, so substr takes the
      // rest; the break must precede remove_prefix, because npos + 1 wraps to 0 and the loop would
      // never end.
      std::size_t colon = group.find(':');
      on_grouping_piece(group.substr(0, colon));
      if (colon == group.npos) break;
      group.remove_prefix(colon + 1);
    }
    if (effect.kind == parse::RandomEffect::Kind::Slopes) {
      for (const std::string& slope : effect.slopes) on_variable(slope);
    }
  }
  if (formula.offset) on_variable(*formula.offset);
}

}  // namespace

void push_resolved(std::vector<std::string>& list, std::string_view text,
                   std::span<const std::string> available) {
  if (is_available(text, available)) {
    list.emplace_back(text);
    return;
  }
  // Text that resolves neither way is dropped without an error, and repeats are kept for the
  // caller to remove.
  if (auto transform = parse::parse_transform(text)) {
    if (is_available(transform->second, available)) list.emplace_back(transform->second);
  }
}

std::vector<std::string> referenced_columns(const parse::ParsedFormula& formula,
                                            std::span<const std::string> available) {
  std::vector<std::string> used;
  visit(
      formula, [&](std::string_view v) { push_resolved(used, v, available); },
      [&](std::string_view piece) {
        // Grouping pieces must match a column exactly; they are not tried as transforms.
        if (is_available(piece, available)) used.emplace_back(piece);
      });
  // std::unique removes adjacent repeats only, so the sort has to come first.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

std::vector<std::string> unresolved_columns(const parse::ParsedFormula& formula,
                                            std::span<const std::string> available) {
  std::vector<std::string> missing;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view name) {
    std::string owned(name);
    // The set stores its own copy, which leaves owned free to be moved into the result.
    if (seen.insert(owned).second) missing.push_back(std::move(owned));
  };
  visit(
      formula,
      [&](std::string_view v) {
        if (is_available(v, available)) return;
        if (auto transform = parse::parse_transform(v)) {
          // A transform reports its inner name, not its full text, and returns even when that name
          // is found.
          if (!is_available(transform->second, available)) add(transform->second);
          return;
        }
        add(v);
      },
      [&](std::string_view piece) {
        if (!is_available(piece, available)) add(piece);
      });
  return missing;
}

}  // namespace veltra::formula::materialize
