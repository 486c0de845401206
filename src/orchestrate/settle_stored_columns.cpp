// The readings of two stored fits' names settled against each other (settle_stored_columns), and
// the columns no two fits of one data set have (check_stored_columns).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "message/format.h"
#include "orchestrate/compare.h"

namespace veltra::orchestrate {

namespace {

// Comparisons of reading pairs past this much work (readings of one fit times readings of the
// other times their names) are not worth making: the names are left unread.
constexpr std::uint64_t kSettleBudget = 50000000;

// What makes two fits' columns no two fits of one data set have (see check_stored_columns), as
// the refusal's text; nothing when they agree.
std::optional<std::string> columns_contradiction(
    const std::vector<formula::anova::ColumnKey>& c0, const std::vector<std::string>& names0,
    const std::vector<formula::anova::ColumnKey>& c1, const std::vector<std::string>& names1) {
  // Per variable of one fit: its levels (empty for a numeric column) and the first name that
  // carries each.
  using Levels = std::map<std::string, std::map<std::string, std::size_t>>;
  const auto levels_of = [](const std::vector<formula::anova::ColumnKey>& columns) {
    Levels out;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      for (const auto& [var, level] : columns[j]) {
        auto& levels = out[var];
        if (!level.empty()) levels.try_emplace(level, j);
      }
    }
    return out;
  };
  const Levels l0 = levels_of(c0);
  const Levels l1 = levels_of(c1);
  const std::vector<std::string>* names[2] = {&names0, &names1};
  const char* which[2] = {"first", "second"};
  for (const auto& [var, a] : l0) {
    const auto other = l1.find(var);
    if (other == l1.end()) continue;
    const auto& b = other->second;
    // One data set: a variable is a numeric column in both fits or a factor in both.
    if (a.empty() != b.empty()) {
      const int f = a.empty() ? 1 : 0;
      std::size_t j = static_cast<std::size_t>(-1);
      for (const auto& [level, at] : (f == 0 ? a : b)) j = std::min(j, at);
      return message::format(
          "StoredFit.coef_names of the {} model read {} as a factor ({:?} at index {}), where "
          "the {} model's read it as a numeric column; two fits of one data set agree on it",
          which[f], var, (*names[f])[j], j, which[1 - f]);
    }
    // A factor's coded levels are all its levels, or all but the first: two fits' differ by at
    // most that first level.
    const auto extra = [](const std::map<std::string, std::size_t>& x,
                          const std::map<std::string, std::size_t>& y)
        -> std::vector<std::size_t> {
      std::vector<std::size_t> out;
      for (const auto& [level, j] : x) {
        if (!y.contains(level)) out.push_back(j);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::size_t> in0 = extra(a, b);
    const std::vector<std::size_t> in1 = extra(b, a);
    if ((in0.empty() && in1.size() <= 1) || (in1.empty() && in0.size() <= 1)) continue;
    // The side with a level the other lacks, where the other has one it lacks too or two such.
    const int f = !in0.empty() && (in0.size() > 1 || !in1.empty()) && (in1.size() <= in0.size())
                      ? 0
                      : 1;
    const std::size_t j = (f == 0 ? in0 : in1).front();
    return message::format(
        "StoredFit.coef_names of the {} model give the factor {} a level the {} model's do not "
        "({:?} at index {}); two fits of one data set code the same levels, all of them or all "
        "but the first",
        which[f], var, which[1 - f], (*names[f])[j], j);
  }
  return std::nullopt;
}

std::vector<formula::anova::ColumnKey> keys_of(const StoredColumns& r, std::size_t reading) {
  std::vector<formula::anova::ColumnKey> out;
  out.reserve(r.readings[reading].size());
  for (std::uint32_t id : r.readings[reading]) out.push_back(r.table[id]);
  return out;
}

}  // namespace

void settle_stored_columns(formula::anova::Model& m0, StoredColumns r0, formula::anova::Model& m1,
                           StoredColumns r1) {
  const auto one = [](const StoredColumns& r) { return r.readings.size() == 1; };
  if (one(r0) && one(r1)) {
    m0.columns = keys_of(r0, 0);
    m1.columns = keys_of(r1, 0);
    return;
  }
  const auto names_of = [](const formula::anova::Model& m, const StoredColumns& r) {
    std::vector<std::string> out;
    for (std::size_t j : r.two_ways) out.push_back(m.coef_names[j]);
    return out;
  };
  const auto unread = [&] {
    m0.two_ways = names_of(m0, r0);
    m1.two_ways = names_of(m1, r1);
  };
  // Names of a fit that could not be read at all (too many readings) leave no test to form.
  if (r0.readings.empty() || r1.readings.empty()) return unread();
  // The larger model as the comparison decides it; a pair it refuses needs no columns.
  auto nested = formula::anova::nesting(m0, m1);
  if (!nested || nested->larger == formula::anova::kLargerNeither) return;
  const bool second_larger = nested->larger == formula::anova::kLargerSecond;
  formula::anova::Model& larger = second_larger ? m1 : m0;
  formula::anova::Model& smaller = second_larger ? m0 : m1;
  StoredColumns& rl = second_larger ? r1 : r0;
  StoredColumns& rs = second_larger ? r0 : r1;
  const std::uint64_t work = static_cast<std::uint64_t>(rl.readings.size()) *
                             rs.readings.size() *
                             (larger.coef_names.size() + smaller.coef_names.size() + 1);
  if (work > kSettleBudget) return unread();
  // One id per distinct key of the two fits: the smaller fit's table first, then the larger's
  // keys that it lacks.
  std::map<formula::anova::ColumnKey, std::uint32_t> ids;
  std::vector<std::uint32_t> small_id(rs.table.size());
  std::vector<std::uint32_t> large_id(rl.table.size());
  for (std::size_t i = 0; i < rs.table.size(); ++i) {
    small_id[i] = ids.try_emplace(rs.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  for (std::size_t i = 0; i < rl.table.size(); ++i) {
    large_id[i] = ids.try_emplace(rl.table[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  // Per smaller reading, its kept columns' ids marked with the reading's stamp; per pair, the
  // larger reading's kept columns that carry no mark are tested, and the pair covers when every
  // marked id is met.
  std::vector<std::size_t> mark(ids.size(), 0);
  std::vector<std::size_t> met(ids.size(), 0);
  std::size_t stamp = 0;
  std::optional<std::pair<std::size_t, std::size_t>> chosen;
  std::optional<std::pair<std::size_t, std::size_t>> first_covering;
  std::vector<std::size_t> chosen_tested;
  std::vector<std::size_t> tested;
  for (std::size_t b = 0; b < rs.readings.size(); ++b) {
    const std::vector<std::uint32_t>& small = rs.readings[b];
    const std::size_t base = ++stamp;
    std::size_t wanted = 0;
    for (std::size_t j = 0; j < small.size() && j < smaller.aliased.size(); ++j) {
      if (smaller.aliased[j]) continue;
      const std::uint32_t id = small_id[small[j]];
      if (mark[id] != base) ++wanted;
      mark[id] = base;
    }
    for (std::size_t a = 0; a < rl.readings.size(); ++a) {
      const std::vector<std::uint32_t>& large = rl.readings[a];
      const std::size_t seen = ++stamp;
      std::size_t hits = 0;
      tested.clear();
      for (std::size_t j = 0; j < large.size() && j < larger.aliased.size(); ++j) {
        if (larger.aliased[j]) continue;
        const std::uint32_t id = large_id[large[j]];
        if (mark[id] != base) {
          tested.push_back(j);
        } else if (met[id] != seen) {
          met[id] = seen;
          ++hits;
        }
      }
      if (hits != wanted) continue;
      // Two readings that no two fits of one data set have (a variable a factor in one and
      // numeric in the other, a factor's levels apart) are not the fits' columns.
      if (columns_contradiction(keys_of(rl, a), larger.coef_names, keys_of(rs, b),
                                smaller.coef_names)) {
        if (!first_covering) first_covering = std::pair{a, b};
        continue;
      }
      if (!chosen) {
        chosen = std::pair{a, b};
        chosen_tested = tested;
      } else if (tested != chosen_tested) {
        return unread();
      }
    }
  }
  // No pair of readings agrees: the first that covers, whose contradiction the check of the
  // columns refuses; no pair covers: the Wald F cannot be formed on any of them, as on the first.
  if (!chosen) chosen = first_covering;
  const auto [a, b] = chosen.value_or(std::pair<std::size_t, std::size_t>{0, 0});
  larger.columns = keys_of(rl, a);
  smaller.columns = keys_of(rs, b);
}

std::expected<void, std::string> check_stored_columns(const formula::anova::Model& m0,
                                                      const formula::anova::Model& m1) {
  if (m0.columns.size() != m0.coef_names.size() || m1.columns.size() != m1.coef_names.size()) {
    return {};
  }
  if (auto text = columns_contradiction(m0.columns, m0.coef_names, m1.columns, m1.coef_names)) {
    return std::unexpected(std::move(*text));
  }
  return {};
}

}  // namespace veltra::orchestrate
