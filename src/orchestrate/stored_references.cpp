// references_apart: two fits' columns whose factors' reference levels no one data set gives.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "orchestrate/stored_checks.h"

namespace veltra::orchestrate::detail {

namespace {

// One factor's main effect in one fit: the levels its columns code and those it estimates.
struct MainEffect {
  std::set<std::string> coded;
  std::set<std::string> estimated;
  bool all_estimated = true;
};

struct FitFactors {
  std::map<std::string, MainEffect> factors;
  bool intercept = false;  // an intercept column that is not aliased
};

FitFactors main_effects(const std::vector<formula::anova::ColumnKey>& columns,
                        const std::vector<bool>& aliased) {
  FitFactors out;
  for (std::size_t j = 0; j < columns.size() && j < aliased.size(); ++j) {
    const formula::anova::ColumnKey& key = columns[j];
    if (key.empty()) {
      out.intercept = out.intercept || !aliased[j];
      continue;
    }
    if (key.size() != 1 || key[0].second.empty()) continue;
    MainEffect& e = out.factors[key[0].first];
    e.coded.insert(key[0].second);
    if (aliased[j]) {
      e.all_estimated = false;
    } else {
      e.estimated.insert(key[0].second);
    }
  }
  return out;
}

// The levels of `a` that `b` lacks.
std::set<std::string> apart(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

// Beside an intercept, a fit codes a factor's main effect without its reference level, which no
// column names. The rows' levels are the same in both fits of one data set; each fit estimates
// the levels it codes that have rows, and codes every level it declares but its reference. So a
// level one fit estimates and the other does not code is the other's reference (one at most,
// which check_stored_columns refuses beyond). And where the intercept and every main-effect
// column of the factor are estimated, the fit's reference has rows too (with none, the intercept
// would be the sum of those columns, and one of them aliased): it is a level the other fit codes
// or the other's reference, and never one the fit itself codes.
bool references_apart(const std::vector<formula::anova::ColumnKey>& c0,
                      const std::vector<bool>& a0,
                      const std::vector<formula::anova::ColumnKey>& c1,
                      const std::vector<bool>& a1) {
  const FitFactors fits[2] = {main_effects(c0, a0), main_effects(c1, a1)};
  for (const auto& [var, e0] : fits[0].factors) {
    const auto other = fits[1].factors.find(var);
    if (other == fits[1].factors.end()) continue;
    const MainEffect* e[2] = {&e0, &other->second};
    // The reference of fit f where the other fit's estimates name it.
    const std::set<std::string> named[2] = {apart(e[1]->estimated, e[0]->coded),
                                            apart(e[0]->estimated, e[1]->coded)};
    for (int f = 0; f < 2; ++f) {
      if (named[f].size() > 1) return true;
      const int g = 1 - f;
      const bool rows = fits[f].intercept && e[f]->all_estimated && !e[f]->coded.empty();
      if (!rows || !named[f].empty()) continue;
      // Fit f's reference, a level with rows that f does not code: one g codes, or g's own
      // reference where that is not named as a level f codes.
      const bool g_reference_free = named[g].empty();
      if (!g_reference_free && apart(e[g]->coded, e[f]->coded).empty()) return true;
    }
  }
  return false;
}

}  // namespace veltra::orchestrate::detail
