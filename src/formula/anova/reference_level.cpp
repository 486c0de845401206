// The smaller fit's columns read in the larger fit's coding of each factor, where the two fits
// code a factor from different reference levels (R's relevel).
#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "formula/anova/compare.h"

namespace veltra::formula::anova {

namespace {

// Per factor, the levels some column of the fit codes.
std::map<std::string, std::set<std::string>> coded_levels(const Model& m) {
  std::map<std::string, std::set<std::string>> out;
  for (const ColumnKey& key : m.columns) {
    for (const auto& [var, level] : key) {
      if (!level.empty()) out[var].insert(level);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<ColumnKey>> in_larger_coding(const Model& larger, const Model& smaller) {
  const auto in_larger = coded_levels(larger);
  const auto in_smaller = coded_levels(smaller);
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
    if (only_small.empty() && only_large.empty()) continue;
    if (only_small.size() != 1 || only_large.size() != 1) return std::nullopt;
    swap.emplace(var, std::pair{only_small[0], only_large[0]});
  }
  if (swap.empty()) return std::nullopt;
  // Column M 1[f = a] beside M (the same key without f) spans what M 1[f = b] beside M does,
  // since M is the sum of M 1[f = l] over every level l: the key takes level b where the
  // smaller fit estimates M itself.
  std::set<ColumnKey> kept;
  for (std::size_t j = 0; j < smaller.columns.size(); ++j) {
    if (!smaller.aliased[j]) kept.insert(smaller.columns[j]);
  }
  std::vector<ColumnKey> out = smaller.columns;
  for (ColumnKey& key : out) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto s = swap.find(key[i].first);
      if (s == swap.end() || key[i].second != s->second.first) continue;
      ColumnKey margin = key;
      margin.erase(margin.begin() + static_cast<std::ptrdiff_t>(i));
      if (!kept.contains(margin)) return std::nullopt;
      key[i].second = s->second.second;
    }
  }
  return out;
}

}  // namespace veltra::formula::anova
