// The smaller fit's columns read in the larger fit's coding of each factor, where the two fits
// code a factor from different reference levels (R's relevel).
#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "formula/anova/compare.h"

namespace veltra::formula::anova {

namespace {

// The key without its entry at `i`: the column's margin in that variable.
ColumnKey without(const ColumnKey& key, std::size_t i) {
  ColumnKey margin = key;
  margin.erase(margin.begin() + static_cast<std::ptrdiff_t>(i));
  return margin;
}

// Per factor, the levels that the fit's kept columns code from a reference level: those whose
// margin in the factor is a column of the fit too (the intercept for a main effect). A factor
// coded in full (an interaction whose margin the fit lacks) codes every level there, whatever
// the reference.
std::map<std::string, std::set<std::string>> contrast_levels(const Model& m,
                                                             const std::set<ColumnKey>& keys) {
  std::map<std::string, std::set<std::string>> out;
  for (std::size_t j = 0; j < m.columns.size(); ++j) {
    if (m.aliased[j]) continue;
    const ColumnKey& key = m.columns[j];
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto& [var, level] = key[i];
      if (level.empty()) continue;
      if (key.size() == 1 || keys.contains(without(key, i))) out[var].insert(level);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<ColumnKey>> in_larger_coding(const Model& larger, const Model& smaller) {
  // (the margins of interactions are looked up among the keys; main effects need none)
  const auto keys_of = [](const Model& m) {
    const bool any = std::any_of(m.columns.begin(), m.columns.end(),
                                 [](const ColumnKey& k) { return k.size() > 1; });
    return any ? std::set<ColumnKey>(m.columns.begin(), m.columns.end()) : std::set<ColumnKey>();
  };
  const std::set<ColumnKey> larger_keys = keys_of(larger);
  const std::set<ColumnKey> smaller_keys = keys_of(smaller);
  const auto in_larger = contrast_levels(larger, larger_keys);
  const auto in_smaller = contrast_levels(smaller, smaller_keys);
  // Per factor: the larger fit's reference level a (which the smaller fit codes) and the
  // smaller's b (which the larger codes), where that is all the two codings differ by.
  std::map<std::string, std::pair<std::string, std::string>> swap;
  for (const auto& [var, small] : in_smaller) {
    const auto other = in_larger.find(var);
    if (other == in_larger.end()) continue;
    const std::set<std::string>& large = other->second;
    std::vector<std::string> only_small, only_large;
    std::set_difference(small.begin(), small.end(), large.begin(), large.end(),
                        std::back_inserter(only_small));
    std::set_difference(large.begin(), large.end(), small.begin(), small.end(),
                        std::back_inserter(only_large));
    if (only_small.empty()) continue;
    if (only_small.size() != 1 || only_large.size() != 1) return std::nullopt;
    swap.emplace(var, std::pair{only_small[0], only_large[0]});
  }
  if (swap.empty()) return std::nullopt;
  // Column M 1[f = a] beside M (the same key without f) spans what M 1[f = b] beside M does,
  // since M is the sum of M 1[f = l] over every level l: the key takes level b where the
  // smaller fit estimates M itself. (Where the smaller fit has no column M, it codes f in full
  // there, as the larger does.)
  std::set<ColumnKey> kept;
  for (std::size_t j = 0; j < smaller.columns.size(); ++j) {
    if (!smaller.aliased[j]) kept.insert(smaller.columns[j]);
  }
  // Without an intercept column, a fit whose first factor enters as a main effect codes it in
  // full, and the sum of those columns is the intercept: the margin of every main effect.
  if (std::none_of(smaller.columns.begin(), smaller.columns.end(),
                   [](const ColumnKey& k) { return k.empty(); })) {
    const auto first = std::find_if(smaller.columns.begin(), smaller.columns.end(),
                                    [](const ColumnKey& k) {
                                      return std::any_of(k.begin(), k.end(), [](const auto& e) {
                                        return !e.second.empty();
                                      });
                                    });
    if (first != smaller.columns.end() && first->size() == 1) kept.insert(ColumnKey{});
  }
  // (each variable of an interaction is read against its margin in the smaller fit's own coding)
  std::vector<ColumnKey> out = smaller.columns;
  for (std::size_t j = 0; j < out.size(); ++j) {
    ColumnKey& key = out[j];
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto s = swap.find(key[i].first);
      if (s == swap.end() || key[i].second != s->second.first) continue;
      const ColumnKey margin = without(smaller.columns[j], i);
      if (key.size() > 1 && !smaller_keys.contains(margin)) continue;
      if (!kept.contains(margin)) return std::nullopt;
      key[i].second = s->second.second;
    }
  }
  return out;
}

}  // namespace veltra::formula::anova
