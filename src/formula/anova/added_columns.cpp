// The columns a larger model adds to a smaller one, matched by what they are (their keys), in the
// larger model's coding of each factor.
#include <algorithm>
#include <set>

#include "formula/anova/compare.h"

namespace veltra::formula::anova {

namespace {

// The larger model's kept columns whose keys are not among `small`'s kept ones, or nothing where
// some kept key of `small` is not a kept key of the larger model.
std::optional<std::vector<std::size_t>> outside(const Model& larger, const Model& smaller,
                                                const std::vector<ColumnKey>& small) {
  const std::size_t p = larger.columns.size();
  // Most often the smaller fit's kept columns stand among the larger's in the same order: one
  // merge finds them (a fit's columns have distinct keys, so a column the merge passes over is
  // one the smaller fit lacks).
  std::vector<std::size_t> tested;
  std::size_t next = 0;
  const auto skip_aliased = [&smaller, &small, &next] {
    while (next < small.size() && smaller.aliased[next]) ++next;
  };
  skip_aliased();
  for (std::size_t i = 0; i < p; ++i) {
    if (larger.aliased[i]) continue;
    if (next < small.size() && small[next] == larger.columns[i]) {
      ++next;
      skip_aliased();
    } else {
      tested.push_back(i);
    }
  }
  if (next == small.size()) return tested;
  tested.clear();
  // Otherwise the kept columns' keys, sorted (pointers into the models: no key is copied).
  const auto less = [](const ColumnKey* a, const ColumnKey* b) { return *a < *b; };
  const auto kept_columns = [&less](const std::vector<ColumnKey>& columns,
                                    const std::vector<bool>& aliased) {
    std::vector<const ColumnKey*> keys;
    keys.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!aliased[i]) keys.push_back(&columns[i]);
    }
    std::sort(keys.begin(), keys.end(), less);
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const ColumnKey* a, const ColumnKey* b) { return *a == *b; }),
               keys.end());
    return keys;
  };
  const std::vector<const ColumnKey*> in_larger = kept_columns(larger.columns, larger.aliased);
  const std::vector<const ColumnKey*> in_smaller = kept_columns(small, smaller.aliased);
  if (!std::includes(in_larger.begin(), in_larger.end(), in_smaller.begin(), in_smaller.end(),
                     less)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < p; ++i) {
    if (!larger.aliased[i] &&
        !std::binary_search(in_smaller.begin(), in_smaller.end(), &larger.columns[i], less)) {
      tested.push_back(i);
    }
  }
  return tested;
}

// Where the two fits alias different columns of one span (y ~ A:B codes the intercept and every
// cell, whose sum it is, and which cell goes depends on the order of the levels): every column
// `small` names, aliased or not, is a column of the larger model, so the smaller span lies in the
// larger one; the larger model's kept columns that `small` names lie in the smaller span and are
// independent, so where they are as many as the smaller fit's kept columns (the dimension of its
// span) they span it, and the rest of the larger model's kept columns are what it adds. Nothing
// where the counts differ (the fits' aliasing then says the spans are not nested this way).
std::optional<std::vector<std::size_t>> across_aliasing(const Model& larger, const Model& smaller,
                                                        const std::vector<ColumnKey>& small) {
  const std::set<ColumnKey> in_larger(larger.columns.begin(), larger.columns.end());
  const std::set<ColumnKey> in_smaller(small.begin(), small.end());
  if (in_smaller.size() != small.size()) return std::nullopt;
  for (const ColumnKey& key : in_smaller) {
    if (!in_larger.contains(key)) return std::nullopt;
  }
  const auto kept_small = static_cast<std::size_t>(
      std::count(smaller.aliased.begin(), smaller.aliased.end(), false));
  std::size_t shared = 0;
  std::vector<std::size_t> tested;
  for (std::size_t i = 0; i < larger.columns.size(); ++i) {
    if (larger.aliased[i]) continue;
    if (in_smaller.contains(larger.columns[i])) {
      ++shared;
    } else {
      tested.push_back(i);
    }
  }
  if (shared != kept_small) return std::nullopt;
  return tested;
}

}  // namespace

std::optional<std::vector<std::size_t>> added_columns(const Model& larger, const Model& smaller) {
  if (larger.columns.size() != larger.aliased.size() ||
      smaller.columns.size() != smaller.aliased.size()) {
    return std::nullopt;
  }
  std::optional<std::vector<std::size_t>> found = outside(larger, smaller, smaller.columns);
  if (found) return found;
  // A smaller fit that codes a factor from another reference level: its columns read in the
  // larger fit's coding (each in the smaller fit's span, and together spanning it).
  const std::optional<std::vector<ColumnKey>> recoded = in_larger_coding(larger, smaller);
  if (recoded) found = outside(larger, smaller, *recoded);
  if (!found) found = across_aliasing(larger, smaller, recoded ? *recoded : smaller.columns);
  return found;
}

}  // namespace veltra::formula::anova
